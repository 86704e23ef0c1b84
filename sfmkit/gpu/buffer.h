// A Vulkan buffer with a memory block of its own, bound at offset 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

class Context;

class Buffer {
 public:
  Buffer() = default;
  // A buffer of `bytes` (at least 4) in memory with the `required` flags,
  // preferring a type that also has `preferred`. Host-visible memory stays
  // mapped while the buffer lives. Nothing is left allocated when it throws.
  Buffer(const Context& context, uint64_t bytes, VkBufferUsageFlags usage,
         VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred = 0);
  ~Buffer();
  Buffer(Buffer&&) = default;
  Buffer& operator=(Buffer&&) = default;

  VkBuffer handle() const { return buffer_; }
  uint64_t bytes() const { return bytes_; }
  explicit operator bool() const { return buffer_ != VK_NULL_HANDLE; }
  // The host address of the memory (host-visible buffers only).
  std::byte* mapped() const { return static_cast<std::byte*>(static_cast<void*>(mapped_)); }
  // Frees the buffer (a null buffer stays null).
  void Reset();

 private:
  Handle<VkDevice> device_;
  Handle<VkBuffer> buffer_;
  Handle<VkDeviceMemory> memory_;
  Handle<void*> mapped_;
  uint64_t bytes_ = 0;
};

}  // namespace sfmkit::gpu
