// A descriptor set of one layout, from a pool of its own, and the
// descriptors written into it (binding i takes the i-th descriptor).
#pragma once

#include <vector>

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

class Buffer;
class Context;
class DescriptorLayout;
class Image;
class Sampler;

// One descriptor of a set write.
struct Descriptor {
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  VkDescriptorImageInfo image{};
  VkDescriptorBufferInfo buffer{};

  // The whole of a storage (or, with `type`, uniform) buffer.
  static Descriptor Of(const Buffer& buffer,
                       VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  // An image read through a sampler in `layout`.
  static Descriptor Sampled(const Image& image, const Sampler& sampler,
                            VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // A storage image in the general layout.
  static Descriptor Storage(const Image& image);
};

class DescriptorSet {
 public:
  DescriptorSet() = default;
  DescriptorSet(const Context& context, const DescriptorLayout& layout);
  ~DescriptorSet();
  DescriptorSet(DescriptorSet&&) = default;
  DescriptorSet& operator=(DescriptorSet&&) = default;

  VkDescriptorSet handle() const { return set_; }
  // Points bindings 0, 1, ... at `descriptors`; a null buffer or image is
  // an internal fault.
  void Write(const std::vector<Descriptor>& descriptors) const;
  void Reset();

 private:
  Handle<VkDevice> device_;
  Handle<VkDescriptorPool> pool_;
  Handle<VkDescriptorSet> set_;
};

}  // namespace sfmkit::gpu
