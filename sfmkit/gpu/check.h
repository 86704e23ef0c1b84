// The one check of the engine's Vulkan calls.
#pragma once

#include <volk.h>

namespace sfmkit::gpu {

// Throws std::invalid_argument "<call> failed: <result name>" unless
// `result` is VK_SUCCESS.
void VkCheck(VkResult result, const char* call);

}  // namespace sfmkit::gpu
