// Vulkan set-up steps shared by the GPU stages of dense reconstruction
// (patch-match stereo and mesh refinement). Each throws on a failed call,
// naming the call and the Vulkan result.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <volk.h>

namespace sfmkit::mvs {

// The first memory type of `physical` allowed by `type_bits` whose flags
// contain `flags`; throws when there is none.
uint32_t FindMemoryType(VkPhysicalDevice physical, uint32_t type_bits,
                        VkMemoryPropertyFlags flags);

// A shader module of SPIR-V `code`; `name` identifies the shader in the error.
VkShaderModule CreateShaderModule(VkDevice device, std::span<const uint32_t> code,
                                  const std::string& name);

// A command pool on `queue_family` whose buffers can be reset one by one, and
// one primary command buffer from it. Each handle is stored as soon as it
// exists, so the caller's clean-up frees the pool when the allocation fails.
void CreateCommandPoolAndBuffer(VkDevice device, uint32_t queue_family, VkCommandPool* pool,
                                VkCommandBuffer* command_buffer);

}  // namespace sfmkit::mvs
