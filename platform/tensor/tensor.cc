/*
 * Keeps each tensor's layout on the host and its elements in a device buffer. Creating a tensor
 * checks the rank, makes a buffer and, unless the contents stay uninitialised, queues an upload or
 * a fill. Views and reshapes only build new handles over the same storage, with their own shape,
 * strides and offset. A strided view becomes row-major through a queued copy kernel, and read-back
 * puts its tensors through that step first, so that each is one range of bytes. Broken
 * preconditions, such as a wrong element count, end in marrel::Fault.
 */
#include "platform/tensor/tensor.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/tensor/gpu_internal.h"
#include "platform_tensor_shaders.h"

namespace platform::tensor {
namespace {

void CheckShape(const Shape& shape) {
  if (shape.size() > kMaxRank) {
    marrel::Fault(fmt::format("tensors have at most {} dimensions, got {}", kMaxRank,
                              shape.size()));
  }
}

// Built on the first call and kept until the program ends, so the pointer that Contiguous() puts
// in its launch stays valid.
const KernelSpec& StridedCopyKernel() {
  static const KernelSpec spec = [] {
    KernelSpec s;
    s.type_name = "platform::tensor::StridedCopyKernel";
    s.device_name = "strided_copy";
    s.spirv = *shaders::FindShader("strided_copy");
    s.args = {ArgKind::kTensorWords, ArgKind::kTensorWords};
    // Ten scalars: the element count, the offset, four sizes and four strides. Contiguous() pushes
    // them in this order, so the two lists must change together.
    for (int i = 0; i < 2 + 2 * static_cast<int>(kMaxRank); ++i) {
      s.args.push_back(ArgKind::kScalarU32);
    }
    return s;
  }();
  return spec;
}

template <typename T>
Tensor Upload(const Device& device, std::span<const T> data, const Shape& shape, DType dtype) {
  // Checked before Empty() so that a mismatch faults without creating a buffer.
  if (ElementCount(shape) != data.size()) {
    marrel::Fault(fmt::format("{} host values do not fill a tensor of {} elements", data.size(),
                              ElementCount(shape)));
  }
  Tensor t = Tensor::Empty(device, shape, dtype);
  device.impl().QueueUpload(t.buffer(), std::as_bytes(data));
  return t;
}

}  // namespace

const char* DTypeName(DType dtype) {
  switch (dtype) {
    case DType::kF32:
      return "f32";
    case DType::kU32:
      return "u32";
    case DType::kI32:
      return "i32";
    case DType::kBool:
      return "bool";
  }
  return "?";
}

Strides ContiguousStrides(const Shape& shape) {
  Strides strides(shape.size(), 1);
  // Works back from the last dimension: {2, 3, 4} gives 1, then 1 * 4 = 4, then 4 * 3 = 12, so
  // {12, 4, 1}. Ranks 0 and 1 skip the loop.
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

uint64_t ElementCount(const Shape& shape) {
  // Starting from 1 gives a rank 0 tensor one element; a dimension of 0 makes the count 0.
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

Tensor::Tensor(Device device, Storage storage, DType dtype, Shape shape, Strides strides,
               uint64_t offset)
    : device_(std::move(device)),
      storage_(std::move(storage)),
      dtype_(dtype),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset) {}

Tensor Tensor::Empty(const Device& device, const Shape& shape, DType dtype) {
  CheckShape(shape);
  auto buffer = device.impl().CreateBuffer(ElementCount(shape) * kElementBytes);
  // The new outer shared_ptr starts a handle count of its own, which is_exclusive() reads.
  return Tensor(device, std::make_shared<const std::shared_ptr<Buffer>>(std::move(buffer)), dtype,
                shape, ContiguousStrides(shape), 0);
}

Tensor Tensor::Zeros(const Device& device, const Shape& shape, DType dtype) {
  Tensor t = Empty(device, shape, dtype);
  device.impl().QueueFill(t.buffer(), 0);
  return t;
}

Tensor Tensor::FromHost(const Device& device, std::span<const float> data, const Shape& shape) {
  return Upload(device, data, shape, DType::kF32);
}

Tensor Tensor::FromHost(const Device& device, std::span<const uint32_t> data,
                        const Shape& shape) {
  return Upload(device, data, shape, DType::kU32);
}

Tensor Tensor::FromHost(const Device& device, std::span<const int32_t> data, const Shape& shape) {
  return Upload(device, data, shape, DType::kI32);
}

const Device& Tensor::device() const {
  if (!defined()) marrel::Fault("use of an undefined tensor");
  return device_;
}

bool Tensor::SameDevice(const Tensor& other) const { return device() == other.device(); }

uint64_t Tensor::dim(size_t i) const {
  if (i >= shape_.size()) {
    marrel::Fault(fmt::format("dimension {} of a tensor of rank {}", i, shape_.size()));
  }
  return shape_[i];
}

// Compares strides exactly and ignores the offset. Shape {1, 4} with strides {9, 1} therefore
// counts as strided, although its elements are adjacent, because the row-major strides are {4, 1}.
bool Tensor::is_contiguous() const { return strides_ == ContiguousStrides(shape_); }

bool Tensor::is_exclusive() const { return storage_ != nullptr && storage_.use_count() == 1; }

const std::shared_ptr<Buffer>& Tensor::buffer() const {
  if (!defined()) marrel::Fault("use of an undefined tensor");
  return *storage_;
}

uint64_t Tensor::BindingLength() const {
  // Leaves early because shape_[i] - 1 would wrap around for a dimension of 0.
  if (num_elements() == 0) return 0;
  uint64_t last = 0;
  // Strides are unsigned, so the last element has the highest index: shape {4, 3} with strides {1,
  // 4} reaches 3 * 1 + 2 * 4 = 11, a length of 12.
  for (size_t i = 0; i < shape_.size(); ++i) last += (shape_[i] - 1) * strides_[i];
  return last + 1;
}

Tensor Tensor::View(const Shape& shape, const Strides& strides, uint64_t offset) const {
  CheckShape(shape);
  if (shape.size() != strides.size()) marrel::Fault("a view needs one stride per dimension");
  // The offset counts from the start of the buffer, not from this tensor's own offset, which is
  // why Reshape() passes offset_ on.
  Tensor view(device(), storage_, dtype_, shape, strides, offset);
  if (view.num_elements() > 0 &&
      (offset + view.BindingLength()) * kElementBytes > buffer()->bytes()) {
    marrel::Fault("a view must lie inside its buffer");
  }
  return view;
}

Tensor Tensor::Reshape(const Shape& shape) const {
  if (!is_contiguous()) marrel::Fault("only a contiguous tensor can be reshaped");
  if (ElementCount(shape) != num_elements()) {
    marrel::Fault(fmt::format("cannot reshape {} elements into {}", num_elements(),
                              ElementCount(shape)));
  }
  return View(shape, ContiguousStrides(shape), offset_);
}

Tensor Tensor::Contiguous() const {
  // The result shares storage with this tensor here, so neither handle is exclusive while both
  // live.
  if (is_contiguous()) return *this;
  Tensor out = Empty(device(), shape_, dtype_);
  const uint64_t count = num_elements();
  if (count == 0) return out;
  // The kernel takes its offset as a 32-bit scalar, so the highest source index must fit in 32
  // bits.
  if (offset_ + BindingLength() > UINT32_MAX) marrel::Fault("tensor too large to copy");
  // The source is bound whole so that any offset works; the kernel walks the
  // view's strides from its offset. Leading dimensions are padded with 1.
  const uint64_t words = buffer()->bytes() / kElementBytes;
  Tensor whole(device_, storage_, dtype_, {words}, {1}, 0);
  Launch launch;
  launch.kernel = &StridedCopyKernel();
  // Rounds up so that a partial block of 256 elements still gets work: 60 elements give 1, 257
  // give 2.
  launch.grid = device_.GridFor((count + 255) / 256);
  launch.tensors = {whole, out};
  launch.scalars = {static_cast<uint32_t>(count), static_cast<uint32_t>(offset_)};
  // Shape {4, 3} with strides {1, 4} has pad 2 and is passed as sizes {1, 1, 4, 3} and strides {0,
  // 0, 1, 4}.
  const size_t pad = kMaxRank - shape_.size();
  for (size_t i = 0; i < kMaxRank; ++i) {
    launch.scalars.push_back(static_cast<uint32_t>(i < pad ? 1 : shape_[i - pad]));
  }
  for (size_t i = 0; i < kMaxRank; ++i) {
    launch.scalars.push_back(static_cast<uint32_t>(i < pad ? 0 : strides_[i - pad]));
  }
  device_.Queue(launch);
  return out;
}

std::vector<float> HostData::f32() const {
  if (dtype != DType::kF32) marrel::Fault(fmt::format("read {} data as f32", DTypeName(dtype)));
  std::vector<float> out(words.size());
  std::memcpy(out.data(), words.data(), words.size() * 4);
  return out;
}

std::vector<uint32_t> HostData::u32() const {
  // Bool elements are stored as whole words, so they are read through here too.
  if (dtype != DType::kU32 && dtype != DType::kBool) {
    marrel::Fault(fmt::format("read {} data as u32", DTypeName(dtype)));
  }
  return words;
}

std::vector<int32_t> HostData::i32() const {
  if (dtype != DType::kI32) marrel::Fault(fmt::format("read {} data as i32", DTypeName(dtype)));
  std::vector<int32_t> out(words.size());
  std::memcpy(out.data(), words.data(), words.size() * 4);
  return out;
}

std::vector<HostData> ReadBack(std::span<const Tensor> tensors) {
  if (tensors.empty()) return {};
  const Device& device = tensors[0].device();
  // These handles keep the temporary copies alive until Read() has returned.
  std::vector<Tensor> contiguous;
  std::vector<Device::Impl::ReadRange> ranges;
  for (const Tensor& t : tensors) {
    if (!t.SameDevice(tensors[0])) marrel::Fault("a batched read-back spans one device");
    Tensor c = t.Contiguous();
    // A contiguous tensor can still start inside a larger buffer, so its offset is part of the
    // range.
    ranges.push_back({c.buffer(), c.offset() * kElementBytes, c.num_elements() * kElementBytes});
    contiguous.push_back(std::move(c));
  }
  auto words = device.impl().Read(ranges);
  std::vector<HostData> out;
  for (size_t i = 0; i < tensors.size(); ++i) {
    out.push_back(HostData{tensors[i].dtype(), tensors[i].shape(), std::move(words[i])});
  }
  return out;
}

HostData ReadBack(const Tensor& tensor) { return std::move(ReadBack(std::span(&tensor, 1))[0]); }

}  // namespace platform::tensor
