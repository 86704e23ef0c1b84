/*
 * Allocates one descriptor set from a pool sized exactly for its layout, and points its bindings
 * at buffers and images. The static makers build Descriptor values, Write turns them into Vulkan
 * writes, and CommandBatch::Dispatch binds the resulting set. A set holds only handles, so the
 * resources must outlive the work that uses it.
 */
#include "sfmkit/gpu/descriptor_set.h"

#include <map>

#include "sfmkit/gpu/buffer.h"
#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/descriptor_layout.h"
#include "sfmkit/gpu/image.h"
#include "sfmkit/gpu/sampler.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::gpu {

Descriptor Descriptor::Of(const Buffer& buffer, VkDescriptorType type) {
  Descriptor d;
  d.type = type;
  d.buffer = {buffer.handle(), 0, VK_WHOLE_SIZE};
  return d;
}

Descriptor Descriptor::Sampled(const Image& image, const Sampler& sampler, VkImageLayout layout) {
  Descriptor d;
  d.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  // `layout` must be the layout the image is really in when the shader reads it; nothing here
  // changes it.
  d.image = {sampler.handle(), image.view(), layout};
  return d;
}

Descriptor Descriptor::Storage(const Image& image) {
  Descriptor d;
  d.type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  // Storage access uses no sampler, so that field stays null.
  d.image = {VK_NULL_HANDLE, image.view(), VK_IMAGE_LAYOUT_GENERAL};
  return d;
}

DescriptorSet::DescriptorSet(const Context& context, const DescriptorLayout& layout)
    : device_(context.device()) {
  std::map<VkDescriptorType, uint32_t> counts;
  // A pool is sized per type, not per binding: two storage buffers and one storage image give
  // sizes of 2 and 1.
  for (const VkDescriptorType type : layout.types()) ++counts[type];
  std::vector<VkDescriptorPoolSize> sizes;
  for (const auto& [type, count] : counts) sizes.push_back({type, count});
  VkDescriptorPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool.maxSets = 1;
  pool.poolSizeCount = static_cast<uint32_t>(sizes.size());
  pool.pPoolSizes = sizes.data();
  VkCheck(vkCreateDescriptorPool(device_, &pool, nullptr, pool_.ptr()), "vkCreateDescriptorPool");
  try {
    const VkDescriptorSetLayout handle = layout.handle();
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool_;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &handle;
    VkCheck(vkAllocateDescriptorSets(device_, &alloc, set_.ptr()), "vkAllocateDescriptorSets");
  } catch (...) {
    // The destructor does not run when the constructor throws, so the pool is freed here.
    Reset();
    throw;
  }
}

DescriptorSet::~DescriptorSet() { Reset(); }

void DescriptorSet::Reset() {
  set_.release();  // freed with its pool
  if (VkDescriptorPool pool = pool_.release()) vkDestroyDescriptorPool(device_, pool, nullptr);
}

void DescriptorSet::Write(const std::vector<Descriptor>& descriptors) const {
  std::vector<VkWriteDescriptorSet> writes(descriptors.size());
  for (size_t i = 0; i < descriptors.size(); ++i) {
    // A reference, not a copy: the write keeps pointers into `descriptors`, which must stay valid
    // until vkUpdateDescriptorSets returns.
    const Descriptor& d = descriptors[i];
    VkWriteDescriptorSet& w = writes[i];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set_;
    w.dstBinding = static_cast<uint32_t>(i);
    w.descriptorCount = 1;
    w.descriptorType = d.type;
    // Storage and uniform buffers use the buffer record; any other type is taken as an image.
    if (d.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ||
        d.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
      THROW_CHECK(d.buffer.buffer != VK_NULL_HANDLE) << "binding " << i << " has no buffer";
      w.pBufferInfo = &d.buffer;
    } else {
      THROW_CHECK(d.image.imageView != VK_NULL_HANDLE) << "binding " << i << " has no image";
      w.pImageInfo = &d.image;
    }
  }
  // Reached only once every descriptor has passed its check, so a null resource throws before any
  // binding changes. Vulkan forbids updating a set that pending work still uses.
  vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                         nullptr);
}

}  // namespace sfmkit::gpu
