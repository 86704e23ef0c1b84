// A 2-D Vulkan image (optionally layered and mipmapped) with a memory block
// of its own and one view over all its levels and layers.
#pragma once

#include <cstdint>

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

class Context;

struct ImageDesc {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t layers = 1;
  uint32_t mip_levels = 1;
  VkFormat format = VK_FORMAT_R8_UNORM;
  VkImageUsageFlags usage = 0;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  // A 2-D array view (also for one layer) rather than a 2-D view.
  bool array_view = false;
};

class Image {
 public:
  Image() = default;
  // Device-local; nothing is left allocated when it throws.
  Image(const Context& context, const ImageDesc& desc);
  ~Image();
  Image(Image&&) = default;
  Image& operator=(Image&&) = default;

  VkImage handle() const { return image_; }
  VkImageView view() const { return view_; }
  const ImageDesc& desc() const { return desc_; }
  explicit operator bool() const { return image_ != VK_NULL_HANDLE; }
  // The subresource range of every level and layer.
  VkImageSubresourceRange range() const;
  void Reset();

 private:
  Handle<VkDevice> device_;
  ImageDesc desc_;
  Handle<VkImage> image_;
  Handle<VkDeviceMemory> memory_;
  Handle<VkImageView> view_;
};

}  // namespace sfmkit::gpu
