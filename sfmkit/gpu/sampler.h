// A Vulkan sampler: filter, addressing and the levels it reads.
#pragma once

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

class Context;

struct SamplerDesc {
  VkFilter filter = VK_FILTER_NEAREST;
  VkSamplerMipmapMode mipmap_mode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  VkSamplerAddressMode address_mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkBorderColor border_color = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  // Upper clamp on the level of detail; the default 0 keeps reads on the view's base level, so
  // sampling further mip levels needs a larger value.
  float max_lod = 0.0f;
};

class Sampler {
 public:
  Sampler() = default;
  Sampler(const Context& context, const SamplerDesc& desc);
  ~Sampler();
  Sampler(Sampler&&) = default;
  Sampler& operator=(Sampler&&) = default;

  VkSampler handle() const { return sampler_; }
  void Reset();

 private:
  // Destruction needs the creating device, so it moves together with the sampler.
  Handle<VkDevice> device_;
  Handle<VkSampler> sampler_;
};

}  // namespace sfmkit::gpu
