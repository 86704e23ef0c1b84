/*
 * Wraps Vulkan set-up calls so that a caller gets a usable index or handle, or an exception. The
 * functions share no state, and the caller owns the shader module and the pool it receives and has
 * to destroy them.
 */
#include "sfmkit/mvs/vulkan_util.h"

#include "gpu_sift/gpuenv.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {

uint32_t FindMemoryType(VkPhysicalDevice physical, uint32_t type_bits,
                        VkMemoryPropertyFlags flags) {
  VkPhysicalDeviceMemoryProperties properties{};
  vkGetPhysicalDeviceMemoryProperties(physical, &properties);
  const int type = gpuenv_findMemoryType(properties, type_bits, flags);
  // A negative index is the search's sign for no match; it has to be caught before the cast, which
  // would turn -1 into 4294967295.
  if (type < 0) THROW_ERROR() << "Failed to find suitable memory type";
  return static_cast<uint32_t>(type);
}

VkShaderModule CreateShaderModule(VkDevice device, std::span<const uint32_t> code,
                                  const std::string& name) {
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants the size in bytes while the span counts 32-bit words: 100 words give 400.
  info.codeSize = code.size() * sizeof(uint32_t);
  info.pCode = code.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) {
    THROW_ERROR() << "vkCreateShaderModule failed for " << name;
  }
  return module;
}

void CreateCommandPoolAndBuffer(VkDevice device, uint32_t queue_family, VkCommandPool* pool,
                                VkCommandBuffer* command_buffer) {
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Without this flag Vulkan forbids resetting a single buffer, also implicitly by beginning it
  // again.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = queue_family;
  VkResult result = vkCreateCommandPool(device, &pool_info, nullptr, pool);
  if (result != VK_SUCCESS) {
    THROW_ERROR() << "vkCreateCommandPool failed: " << VkResultToString(result);
  }
  VkCommandBufferAllocateInfo alloc_info{};
  alloc_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  // The buffer belongs to this pool, so destroying the pool frees it too.
  alloc_info.commandPool = *pool;
  alloc_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc_info.commandBufferCount = 1;
  result = vkAllocateCommandBuffers(device, &alloc_info, command_buffer);
  if (result != VK_SUCCESS) {
    THROW_ERROR() << "vkAllocateCommandBuffers failed: " << VkResultToString(result);
  }
}

}  // namespace sfmkit::mvs
