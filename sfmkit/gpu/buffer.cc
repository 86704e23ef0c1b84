/*
 * Creates a Vulkan buffer, backs it with its own memory allocation and, when host-visible memory
 * is required, maps it for the object's lifetime. Construction failures and destruction share one
 * teardown path.
 */
#include "sfmkit/gpu/buffer.h"

#include <algorithm>

#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/context.h"

namespace sfmkit::gpu {

Buffer::Buffer(const Context& context, uint64_t bytes, VkBufferUsageFlags usage,
               VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred)
    : device_(context.device()), bytes_(bytes) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Vulkan forbids zero-sized buffers, so a request for 0 bytes creates 4, while bytes_ still
  // holds 0.
  info.size = std::max<uint64_t>(bytes, 4);
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkCheck(vkCreateBuffer(device_, &info, nullptr, buffer_.ptr()), "vkCreateBuffer");
  try {
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device_, buffer_, &requirements);
    memory_ = context.Allocate(requirements, required, preferred);
    VkCheck(vkBindBufferMemory(device_, buffer_, memory_, 0), "vkBindBufferMemory");
    // Tests `required` only: host visibility that is merely preferred leaves the buffer unmapped.
    if (required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
      VkCheck(vkMapMemory(device_, memory_, 0, VK_WHOLE_SIZE, 0, mapped_.ptr()), "vkMapMemory");
    }
  } catch (...) {
    // A throwing constructor never runs the destructor, so partly created handles are released
    // here.
    Reset();
    throw;
  }
}

Buffer::~Buffer() { Reset(); }

void Buffer::Reset() {
  if (device_ == VK_NULL_HANDLE) return;
  if (mapped_.release() != nullptr) vkUnmapMemory(device_, memory_);
  if (VkBuffer buffer = buffer_.release()) vkDestroyBuffer(device_, buffer, nullptr);
  if (VkDeviceMemory memory = memory_.release()) vkFreeMemory(device_, memory, nullptr);
  bytes_ = 0;
}

}  // namespace sfmkit::gpu
