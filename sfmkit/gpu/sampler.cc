/*
 * Turns a SamplerDesc into a Vulkan sampler and destroys it through Reset, which the destructor
 * shares.
 */
#include "sfmkit/gpu/sampler.h"

#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/context.h"

namespace sfmkit::gpu {

Sampler::Sampler(const Context& context, const SamplerDesc& desc) : device_(context.device()) {
  // Zero initialization leaves anisotropy, depth comparison and LOD bias off.
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = desc.filter;
  info.minFilter = desc.filter;
  info.mipmapMode = desc.mipmap_mode;
  info.addressModeU = desc.address_mode;
  info.addressModeV = desc.address_mode;
  info.addressModeW = desc.address_mode;
  info.borderColor = desc.border_color;
  info.unnormalizedCoordinates = VK_FALSE;
  info.minLod = 0.0f;
  info.maxLod = desc.max_lod;
  VkCheck(vkCreateSampler(device_, &info, nullptr, sampler_.ptr()), "vkCreateSampler");
}

Sampler::~Sampler() { Reset(); }

void Sampler::Reset() {
  // A null sampler skips the call, so an empty object never passes its null device to Vulkan.
  if (VkSampler sampler = sampler_.release()) vkDestroySampler(device_, sampler, nullptr);
}

}  // namespace sfmkit::gpu
