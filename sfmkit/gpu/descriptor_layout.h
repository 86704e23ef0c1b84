// A descriptor set layout: binding i holds one descriptor of types[i].
#pragma once

#include <vector>

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

// Owns a set layout together with its type list, so that pipelines take the handle and descriptor
// sets take both.
class Context;

class DescriptorLayout {
 public:
  DescriptorLayout() = default;
  DescriptorLayout(const Context& context, std::vector<VkDescriptorType> types,
                   VkShaderStageFlags stages = VK_SHADER_STAGE_COMPUTE_BIT);
  ~DescriptorLayout();
  DescriptorLayout(DescriptorLayout&&) = default;
  DescriptorLayout& operator=(DescriptorLayout&&) = default;

  VkDescriptorSetLayout handle() const { return layout_; }
  // Index i is binding i; DescriptorSet counts these types to size its pool.
  const std::vector<VkDescriptorType>& types() const { return types_; }
  void Reset();

 private:
  Handle<VkDevice> device_;
  Handle<VkDescriptorSetLayout> layout_;
  std::vector<VkDescriptorType> types_;
};

}  // namespace sfmkit::gpu
