/*
 * Creates an image in three dependent steps, the image, its bound memory and a view over it, and
 * takes them apart in reverse. The constructor, the destructor and callers share Reset, which
 * empties each handle as it destroys the object, so repeated calls are harmless.
 */
#include "sfmkit/gpu/image.h"

#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/context.h"

namespace sfmkit::gpu {

Image::Image(const Context& context, const ImageDesc& desc) : device_(context.device()), desc_(desc) {
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = desc.format;
  info.extent = {desc.width, desc.height, 1};
  info.mipLevels = desc.mip_levels;
  info.arrayLayers = desc.layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = desc.usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkCheck(vkCreateImage(device_, &info, nullptr, image_.ptr()), "vkCreateImage");
  // The destructor does not run for an object whose constructor throws, and Handle destroys
  // nothing itself, so whatever exists by then must be released here before rethrowing.
  try {
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device_, image_, &requirements);
    memory_ = context.Allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkCheck(vkBindImageMemory(device_, image_, memory_, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image_;
    view.viewType = desc.array_view ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    view.format = desc.format;
    view.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    // Reads desc_, so it covers the same levels and layers the image was created with.
    view.subresourceRange = range();
    VkCheck(vkCreateImageView(device_, &view, nullptr, view_.ptr()), "vkCreateImageView");
  } catch (...) {
    Reset();
    throw;
  }
}

Image::~Image() { Reset(); }

VkImageSubresourceRange Image::range() const {
  return {desc_.aspect, 0, desc_.mip_levels, 0, desc_.layers};
}

void Image::Reset() {
  // Default-constructed and moved-from images have no device and own nothing.
  if (device_ == VK_NULL_HANDLE) return;
  // The view refers to the image and the image is bound to the memory, hence this order.
  if (VkImageView view = view_.release()) vkDestroyImageView(device_, view, nullptr);
  if (VkImage image = image_.release()) vkDestroyImage(device_, image, nullptr);
  if (VkDeviceMemory memory = memory_.release()) vkFreeMemory(device_, memory, nullptr);
}

}  // namespace sfmkit::gpu
