// Typed device tensors: a shared handle over a device buffer with an element
// type, a shape of rank 0 to 4, strides and an offset (both in elements).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/tensor/device.h"

namespace platform::tensor {

enum class DType { kF32, kU32, kI32, kBool };
const char* DTypeName(DType dtype);
// Every element type occupies 4 bytes on the device (bool as a u32 0 or 1).
constexpr uint64_t kElementBytes = 4;
constexpr size_t kMaxRank = 4;

using Shape = std::vector<uint64_t>;
using Strides = std::vector<uint64_t>;

// Row-major strides of `shape`.
Strides ContiguousStrides(const Shape& shape);
uint64_t ElementCount(const Shape& shape);

class Buffer;

class Tensor {
 public:
  Tensor() = default;

  // Uninitialised storage for `shape`.
  static Tensor Empty(const Device& device, const Shape& shape, DType dtype);
  static Tensor Zeros(const Device& device, const Shape& shape, DType dtype);
  static Tensor FromHost(const Device& device, std::span<const float> data, const Shape& shape);
  static Tensor FromHost(const Device& device, std::span<const uint32_t> data,
                         const Shape& shape);
  static Tensor FromHost(const Device& device, std::span<const int32_t> data, const Shape& shape);

  bool defined() const { return storage_ != nullptr; }
  const Device& device() const;
  bool SameDevice(const Tensor& other) const;

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  const Strides& strides() const { return strides_; }
  uint64_t offset() const { return offset_; }
  size_t rank() const { return shape_.size(); }
  // Extent of dimension `i`; an internal fault when there is no such one.
  uint64_t dim(size_t i) const;
  uint64_t num_elements() const { return ElementCount(shape_); }
  bool is_contiguous() const;
  // True when no other live handle shares this tensor's buffer, so a kernel
  // may update it in place.
  bool is_exclusive() const;

  // A handle over the same buffer with another layout; the view must lie
  // inside the buffer.
  Tensor View(const Shape& shape, const Strides& strides, uint64_t offset) const;
  // Same elements with another shape; the tensor must be contiguous.
  Tensor Reshape(const Shape& shape) const;
  // This tensor when contiguous, else a contiguous copy (queued on the device).
  Tensor Contiguous() const;

  // The underlying buffer and the extent (in elements, from offset()) that a
  // kernel binding of this tensor covers.
  const std::shared_ptr<Buffer>& buffer() const;
  uint64_t BindingLength() const;

 private:
  // Tensor handles share `Storage`; queued work holds the buffer itself, so
  // the handle count tells whether another tensor aliases the buffer.
  using Storage = std::shared_ptr<const std::shared_ptr<Buffer>>;
  Tensor(Device device, Storage storage, DType dtype, Shape shape, Strides strides,
         uint64_t offset);

  Device device_{nullptr};
  Storage storage_;
  DType dtype_ = DType::kF32;
  Shape shape_;
  Strides strides_;
  uint64_t offset_ = 0;
};

// Host copy of a tensor's elements in row-major order.
struct HostData {
  DType dtype = DType::kF32;
  Shape shape;
  std::vector<uint32_t> words;

  std::vector<float> f32() const;
  std::vector<uint32_t> u32() const;
  std::vector<int32_t> i32() const;
};

// Reads several tensors back in one transfer, waiting for the queued work
// that writes them.
std::vector<HostData> ReadBack(std::span<const Tensor> tensors);
HostData ReadBack(const Tensor& tensor);

}  // namespace platform::tensor
