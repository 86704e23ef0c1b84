/*
 * Makes a descriptor set layout from a list of types, where the position in the list is the
 * binding number. The list is kept, since DescriptorSet later sizes its pool from it.
 */
#include "sfmkit/gpu/descriptor_layout.h"

#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/context.h"

namespace sfmkit::gpu {

DescriptorLayout::DescriptorLayout(const Context& context, std::vector<VkDescriptorType> types,
                                   VkShaderStageFlags stages)
    : device_(context.device()), types_(std::move(types)) {
  // `types` has been moved from by now, so the loop reads types_. Two types give bindings 0 and 1,
  // each visible to all of `stages`.
  std::vector<VkDescriptorSetLayoutBinding> bindings(types_.size());
  for (size_t i = 0; i < types_.size(); ++i) {
    bindings[i].binding = static_cast<uint32_t>(i);
    bindings[i].descriptorType = types_[i];
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = stages;
  }
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = static_cast<uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  VkCheck(vkCreateDescriptorSetLayout(device_, &info, nullptr, layout_.ptr()),
          "vkCreateDescriptorSetLayout");
}

DescriptorLayout::~DescriptorLayout() { Reset(); }

void DescriptorLayout::Reset() {
  if (VkDescriptorSetLayout layout = layout_.release()) {
    vkDestroyDescriptorSetLayout(device_, layout, nullptr);
  }
}

}  // namespace sfmkit::gpu
