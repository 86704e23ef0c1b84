// A Vulkan handle that a move leaves null, so that classes owning handles
// can default their moves: a move assignment swaps, so the moved-from object
// (the owner's device handle included, being one of these) destroys what the
// target held before.
#pragma once

#include <utility>

namespace sfmkit::gpu {

template <typename T>
class Handle {
 public:
  Handle() = default;
  Handle(T value) : value_(value) {}  // NOLINT: implicit by design
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  operator T() const { return value_; }  // NOLINT: implicit by design
  T* ptr() { return &value_; }
  T release() { return std::exchange(value_, T{}); }

 private:
  T value_{};
};

}  // namespace sfmkit::gpu
