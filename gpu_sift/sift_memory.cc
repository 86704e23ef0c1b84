/*
 * Owns the Vulkan images, buffers and mapped staging memory used by SIFT detection and matching,
 * and moves pictures, features and pyramid layers between host and device. Creation sizes them for
 * a square of the largest input, and preparing a detection rebuilds images and section offsets
 * only when the resolution changes. A feature buffer holds either one section per octave, as a
 * detection leaves it, or one continuous list after packing or an upload; the packed flag of its
 * layout tells the readers which. Feature transfers share one command buffer, one fence and one
 * staging buffer, so they must not overlap.
 */
#include "gpu_sift/sift_memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

constexpr const char* kTag = "SiftMemory";
constexpr VkImageUsageFlags kPyramidUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
// Coherence is not requested, so the host has to call Invalidate before it reads what the device
// wrote, and Flush after it writes what the device will read.
constexpr VkMemoryPropertyFlags kHostCached =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
// Packing moves an octave's records in pieces no longer than the gap to their
// destination; past this many pieces it moves them through the staging buffer.
constexpr VkDeviceSize kMaxPackPieces = 64;

// Rounds v up to a multiple of a, for instance 100 with a = 64 to 163 / 64 * 64 = 128. It divides
// instead of masking, so a need not be a power of two, but it must not be zero; creation keeps the
// alignment at 1 or more.
VkDeviceSize AlignUp(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

bool Check(VkResult r, const char* call, const char* message) {
  if (r == VK_SUCCESS) return true;
  GpuSiftLog(1, kTag, "%s (%s: %s)", message, call, VkResultToString(r));
  return false;
}

// Derives the octave count and sizes from the current width and height. The count is clamped at
// both ends: a small image gives a negative value (8 pixels give 3 - 4 = -1), and the upper bound
// keeps indices inside the arrays, which hold max_octaves entries. Entries past nb_octaves stay at
// 0 x 0.
void ComputeOctaveResolutions(SiftMemory* m) {
  const int n = SiftMemory_octaveCount(m->width, m->height, m->upsampling);
  m->nb_octaves = static_cast<uint32_t>(std::clamp(n, 0, static_cast<int>(m->max_octaves)));
  m->octave_resolution.assign(m->max_octaves, VkExtent2D{0, 0});
  for (uint32_t i = 0; i < m->nb_octaves; ++i) {
    m->octave_resolution[i] = SiftMemory_octaveResolution(m->width, m->height, i, m->upsampling);
    GpuSiftLog(4, kTag, "Octave %d resolution: (%d, %d)", static_cast<int>(i),
               static_cast<int>(m->octave_resolution[i].width),
               static_cast<int>(m->octave_resolution[i].height));
  }
}

// Divides feature buffer b into one section per octave, each an 8-byte header followed by room for
// its capacity of records. It resets the packed state as well, so whatever list the buffer held is
// no longer described by the layout. Octaves past nb_octaves keep capacity 0, which is how
// SiftMemory_readCounts knows to skip them.
void ComputeLayout(SiftMemory* m, uint32_t b) {
  SiftBufferLayout& l = m->layouts[b];
  l.packed = false;
  l.packed_count = 0;
  l.width = m->width;
  l.height = m->height;
  l.capacity.assign(m->max_octaves, 0);
  l.offset.assign(m->max_octaves, 0);
  l.section_size.assign(m->max_octaves, 0);
  auto caps = SiftMemory_octaveCapacities(m->buffer_capacity, m->nb_octaves);
  // Orientation and descriptor passes run one workgroup per stored keypoint
  // through indirect dispatches, so no section holds more keypoints than one
  // dispatch may have workgroups; the rest count as lost.
  for (auto& c : caps) c = std::min(c, m->device->properties.limits.maxComputeWorkGroupCount[0]);
  VkDeviceSize total = 0;
  for (uint32_t i = 0; i < m->nb_octaves; ++i) {
    l.capacity[i] = caps[i];
    l.offset[i] = total;
    l.section_size[i] = static_cast<VkDeviceSize>(caps[i]) * kSiftFeatureBytes + 8;
    // Each section starts at a multiple of the storage buffer offset alignment so that it can be
    // bound on its own. A first section of 1000 bytes with an alignment of 64 puts the second at
    // 1024, leaving 24 bytes of padding.
    total = AlignUp(total + l.section_size[i], m->alignment);
    GpuSiftLog(4, kTag, "Octave %d max number of features: %d", static_cast<int>(i),
               static_cast<int>(caps[i]));
  }
}

// (Re)allocates device-local memory for `img` when `required` exceeds what it
// already has, and binds it.
bool BindImageMemory(SiftMemory* m, SiftImage* img, VkDeviceSize required, uint32_t type_bits,
                     const char* what) {
  VkDevice dev = m->device->device;
  // Memory only ever grows: an image that needs no more than the block already held is bound to
  // that block, which makes going back to a smaller resolution cheap. The old block is freed
  // before the new one is allocated, so the image that was bound to it must already be destroyed.
  // Size and handle are cleared first, so that after a failure the next attempt allocates again.
  if (required > img->memory_size) {
    if (img->memory != VK_NULL_HANDLE) vkFreeMemory(dev, img->memory, nullptr);
    img->memory = VK_NULL_HANDLE;
    img->memory_size = 0;
    const int type = gpuenv_findMemoryType(m->device->memory_properties, type_bits,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) {
      GpuSiftLog(1, kTag, "No device-local memory type for the %s", what);
      return false;
    }
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = required;
    alloc.memoryTypeIndex = static_cast<uint32_t>(type);
    if (!Check(vkAllocateMemory(dev, &alloc, nullptr, &img->memory), "vkAllocateMemory",
               "Failed to allocate image memory")) {
      img->memory = VK_NULL_HANDLE;
      return false;
    }
    img->memory_size = required;
  }
  return Check(vkBindImageMemory(dev, img->image, img->memory, 0), "vkBindImageMemory",
               "Failed to bind image memory");
}

// Largest memory requirement over four common shapes of the same pixel count,
// so that later inputs of other aspect ratios usually fit.
bool HighestRequirement(SiftMemory* m, VkFormat format, VkExtent2D extent, uint32_t layers,
                        VkImageUsageFlags usage, VkMemoryRequirements* best) {
  const double pixels = static_cast<double>(extent.width) * extent.height;
  const float ratios[] = {1.0f, 4.0f / 3.0f, 16.0f / 9.0f, 1.6f};
  *best = VkMemoryRequirements{};
  // Both sides are rounded up, so no trial shape has fewer pixels than the real one. One million
  // pixels give 1000 x 1000 for ratio 1 and 1334 x 751 for 16:9. The trial images are never bound
  // to memory; they exist just long enough to be asked for their requirements.
  for (float r : ratios) {
    const uint32_t w = static_cast<uint32_t>(std::ceil(std::sqrt(r * pixels)));
    const uint32_t h = static_cast<uint32_t>(std::ceil(w / r));
    VkImage tmp = VK_NULL_HANDLE;
    if (!CreateImage(&tmp, m->device->device, format, VkExtent3D{w, h, 1}, layers, usage)) {
      GpuSiftLog(1, kTag, "Failed to create a VkImage in findHighestMemoryRequirementImage()");
      return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(m->device->device, tmp, &req);
    vkDestroyImage(m->device->device, tmp, nullptr);
    if (req.size >= best->size) *best = req;
  }
  return true;
}

// Creates the image, gives it memory and makes a view over all its layers. With creation_sizing
// the allocation is raised to the largest of the trial shapes, which costs some memory once but
// spares later reallocations. On failure the handles made so far stay in img, and the caller has
// to release them through one of the destroy functions.
bool CreateSiftImage(SiftMemory* m, SiftImage* img, VkFormat format, VkExtent2D extent,
                     uint32_t layers, VkImageUsageFlags usage, bool creation_sizing,
                     const char* what, VkImageViewType view_type) {
  VkDevice dev = m->device->device;
  if (!CreateImage(&img->image, dev, format, VkExtent3D{extent.width, extent.height, 1}, layers,
                   usage))
    return false;
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(dev, img->image, &req);
  if (creation_sizing) {
    VkMemoryRequirements highest{};
    if (!HighestRequirement(m, format, extent, layers, usage, &highest)) return false;
    req.size = std::max(req.size, highest.size);
  }
  if (req.size > img->memory_size) GpuSiftLog(4, kTag, "%s allocation", what);
  if (!BindImageMemory(m, img, req.size, req.memoryTypeBits, what)) return false;
  VkImageViewCreateInfo view{};
  view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view.image = img->image;
  view.viewType = view_type;
  view.format = format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
  return Check(vkCreateImageView(dev, &view, nullptr, &img->view), "vkCreateImageView",
               "Failed to create image view");
}

// Leaves the memory block and its recorded size in place so that BindImageMemory can reuse them
// for the next image. The view goes before the image it refers to.
void DestroyImageKeepMemory(VkDevice dev, SiftImage* img) {
  if (img->view != VK_NULL_HANDLE) vkDestroyImageView(dev, img->view, nullptr);
  if (img->image != VK_NULL_HANDLE) vkDestroyImage(dev, img->image, nullptr);
  img->view = VK_NULL_HANDLE;
  img->image = VK_NULL_HANDLE;
}

void DestroyImage(VkDevice dev, SiftImage* img) {
  DestroyImageKeepMemory(dev, img);
  if (img->memory != VK_NULL_HANDLE) vkFreeMemory(dev, img->memory, nullptr);
  img->memory = VK_NULL_HANDLE;
  img->memory_size = 0;
}

// Walks all max_octaves entries and not just nb_octaves, because SiftMemory_prepareDetection has
// already replaced nb_octaves by the new resolution's count when it calls this. Going from 6
// octaves to 4 would otherwise leave the images of the last two alive. Null handles are skipped,
// so calling it twice does no harm. The conversion image is left alone, as it is kept until it is
// outgrown.
void DestroyPyramidImages(SiftMemory* m) {
  VkDevice dev = m->device->device;
  DestroyImageKeepMemory(dev, &m->input);
  for (auto& o : m->octaves) {
    DestroyImageKeepMemory(dev, &o.blur_tmp);
    DestroyImageKeepMemory(dev, &o.blurred);
    DestroyImageKeepMemory(dev, &o.dog);
  }
}

// Moves freshly created images out of the undefined layout in one barrier batch. Starting from
// undefined discards the contents, so this must not be applied to an image whose pixels are still
// needed. After it the images stay in the general layout, which the transfers below name in their
// copy and blit commands.
bool TransitionToGeneral(SiftMemory* m, const std::vector<VkImage>& images) {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (!gpuenv_beginInstantCommandBuffer(m->device->device, m->general_pool, &cmd)) return false;
  std::vector<VkImageMemoryBarrier> barriers;
  for (VkImage image : images) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
    barriers.push_back(b);
  }
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, static_cast<uint32_t>(barriers.size()),
                       barriers.data());
  return gpuenv_endInstantCommandBuffer(m->device->device, m->general_queue, m->general_pool, cmd);
}

// Creates the input image, the conversion image when it no longer fits, and
// every current octave's images, then moves them to the general layout.
bool SetupImages(SiftMemory* m, bool creation_sizing) {
  const VkImageUsageFlags input_usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  char what[128];
  std::snprintf(what, sizeof(what), "Input image (%d,%d)", static_cast<int>(m->width),
                static_cast<int>(m->height));
  if (!CreateSiftImage(m, &m->input, VK_FORMAT_R8_UNORM, {m->width, m->height}, 1, input_usage,
                       creation_sizing, what, VK_IMAGE_VIEW_TYPE_2D)) {
    GpuSiftLog(1, kTag, "An error occured when setting up the input image");
    return false;
  }
  std::vector<VkImage> images{m->input.image};
  // The 16-bit pyramid is converted through this image; it grows to the widest
  // and tallest octave 0 seen so far.
  if (m->nb_octaves > 0) {
    const VkExtent2D o0 = m->octave_resolution[0];
    if (o0.width > m->conversion_extent.width || o0.height > m->conversion_extent.height) {
      DestroyImageKeepMemory(m->device->device, &m->conversion);
      // Each side grows separately: an octave 0 of 600 x 900 after one of 800 x 600 gives 800 x
      // 900. The extent therefore never shrinks, and switching between landscape and portrait
      // inputs settles after one rebuild.
      const VkExtent2D extent{std::max(o0.width, m->conversion_extent.width),
                              std::max(o0.height, m->conversion_extent.height)};
      if (!CreateSiftImage(m, &m->conversion, VK_FORMAT_R32_SFLOAT, extent, 1,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                               VK_IMAGE_USAGE_STORAGE_BIT,
                           false, "Conversion image", VK_IMAGE_VIEW_TYPE_2D)) {
        GpuSiftLog(1, kTag, "An error occured when setting up the output image");
        return false;
      }
      m->conversion_extent = extent;
      images.push_back(m->conversion.image);
    }
  }
  const uint32_t S = m->nb_scales;
  struct Kind {
    SiftImage SiftOctave::*member;
    uint32_t layers;
    const char* label;
    const char* error;
  };
  // With S scales per octave, S + 3 blurred layers give S + 2 differences of neighbouring layers,
  // and S of those have a difference both above and below to be compared with. Three scales need 6
  // blurred and 5 DoG layers. The temporary blur image needs a single layer.
  const Kind kinds[] = {
      {&SiftOctave::blur_tmp, 1, "Blur tmp image",
       "An error occured when setting up the temporary blur result images"},
      {&SiftOctave::blurred, S + 3, "Octave image", "An error occured when setting up the octave images"},
      {&SiftOctave::dog, S + 2, "Octave DoG image",
       "An error occured when setting up the DoG octave images"},
  };
  for (const Kind& kind : kinds) {
    for (uint32_t o = 0; o < m->nb_octaves; ++o) {
      const VkExtent2D e = m->octave_resolution[o];
      std::snprintf(what, sizeof(what), "%s (oct %d) (%d,%d)", kind.label, static_cast<int>(o),
                    static_cast<int>(e.width), static_cast<int>(e.height));
      SiftImage* img = &(m->octaves[o].*kind.member);
      if (!CreateSiftImage(m, img, m->pyramid_format, e, kind.layers, kPyramidUsage,
                           creation_sizing, what, VK_IMAGE_VIEW_TYPE_2D_ARRAY)) {
        GpuSiftLog(1, kTag, "%s", kind.error);
        return false;
      }
      images.push_back(img->image);
    }
  }
  if (!TransitionToGeneral(m, images)) {
    GpuSiftLog(1, kTag, "An error occured when setting up the initial layout for the images");
    return false;
  }
  return true;
}

bool CreateBuffer(SiftMemory* m, VkDeviceSize size, VkBufferUsageFlags usage,
                  VkMemoryPropertyFlags flags, VkBuffer* buffer, VkDeviceMemory* memory,
                  const char* error) {
  if (gpuenv_createBuffer(m->device, size, usage, flags, buffer, memory)) return true;
  GpuSiftLog(1, kTag, "%s", error);
  return false;
}

// Makes device writes visible to host reads through the mapping. It has to come after the wait for
// the work that wrote the data, and the memory must be mapped. Using the whole size avoids
// rounding a range to the device's non-coherent atom size.
bool Invalidate(SiftMemory* m, VkDeviceMemory memory, const char* error) {
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = memory;
  range.size = VK_WHOLE_SIZE;
  return Check(vkInvalidateMappedMemoryRanges(m->device->device, 1, &range),
               "vkInvalidateMappedMemoryRanges", error);
}

// The counterpart of Invalidate: pushes host writes out to where the device can see them, so it
// must run after the last memcpy and before the submission that reads the data.
bool Flush(SiftMemory* m, VkDeviceMemory memory, const char* error) {
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = memory;
  range.size = VK_WHOLE_SIZE;
  return Check(vkFlushMappedMemoryRanges(m->device->device, 1, &range),
               "vkFlushMappedMemoryRanges", error);
}

// Log texts for the three stages at which RunTransfer can fail. The one-shot path on the general
// queue reports its submission and its wait together under the submit text.
struct TransferMessages {
  const char* record;
  const char* submit;
  const char* wait;
};

// Records `body` between barriers that order it after earlier work and make
// its writes visible to later work and the host, submits it alone and waits.
// Feature-buffer transfers use the transfer command buffer on the async
// transfer queue when there is one (the detector and matcher hand those
// buffers over); pyramid images are only ever used by the general-purpose
// family, so their transfers run there in a one-shot command buffer. The
// access masks are valid on transfer-only queues.
bool RunTransfer(SiftMemory* m, const TransferMessages& msg,
                 const std::function<void(VkCommandBuffer)>& body, bool on_general = false) {
  VkDevice dev = m->device->device;
  VkCommandBuffer cmd = m->transfer_cmd;
  if (on_general) {
    if (!gpuenv_beginInstantCommandBuffer(dev, m->general_pool, &cmd)) {
      GpuSiftLog(1, kTag, "%s", msg.record);
      return false;
    }
  } else {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // Resetting is allowed here because the previous call waited on the fence before it returned,
    // so the command buffer is no longer pending. This also needs the pool's per-buffer reset flag
    // set at creation.
    VkResult r = vkResetCommandBuffer(cmd, 0);
    if (r == VK_SUCCESS) r = vkBeginCommandBuffer(cmd, &begin);
    if (!Check(r, "vkBeginCommandBuffer", msg.record)) return false;
  }
  VkMemoryBarrier before{};
  before.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  before.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  before.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                       1, &before, 0, nullptr, 0, nullptr);
  body(cmd);
  VkMemoryBarrier after{};
  after.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  after.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  after.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                       &after, 0, nullptr, 0, nullptr);
  if (on_general) {
    if (gpuenv_endInstantCommandBuffer(dev, m->general_queue, m->general_pool, cmd)) return true;
    GpuSiftLog(1, kTag, "%s", msg.submit);
    return false;
  }
  if (!Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer", msg.record)) return false;
  // The fence is reset only once recording has succeeded, so an earlier return leaves it
  // signalled.
  if (!Check(vkResetFences(dev, 1, &m->transfer_fence), "vkResetFences", msg.submit)) return false;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  VkQueue queue = m->transfer_queue != VK_NULL_HANDLE ? m->transfer_queue : m->general_queue;
  if (!Check(vkQueueSubmit(queue, 1, &submit, m->transfer_fence), "vkQueueSubmit", msg.submit)) {
    // The fence was reset but no submission will ever signal it, so any later wait on it would
    // block for good. It is swapped for a signalled one to keep the memory object usable after the
    // error.
    gpuenv_replaceWithSignalledFence(dev, &m->transfer_fence);
    return false;
  }
  return Check(vkWaitForFences(dev, 1, &m->transfer_fence, VK_TRUE, UINT64_MAX),
               "vkWaitForFences", msg.wait);
}

// Orders one transfer command after another in the same command buffer. It covers a read followed
// by a write as well as a write followed by a read, and packing depends on both: a piece may
// overwrite bytes that the piece before it has just read.
void TransferBarrier(VkCommandBuffer cmd) {
  VkMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                       &b, 0, nullptr, 0, nullptr);
}

bool MapMemory(SiftMemory* m, VkDeviceMemory memory, void** out) {
  return vkMapMemory(m->device->device, memory, 0, VK_WHOLE_SIZE, 0, out) == VK_SUCCESS;
}

}  // namespace

// Side of the smallest square with whole-pixel sides that holds the given number of pixels:
// 1000000 gives 1000, and 2000000 gives 1415, since the root of 1414.2 is rounded up.
uint32_t SiftMemory_maxSide(uint32_t input_image_max_size) {
  return static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<float>(input_image_max_size))));
}

// The fraction is cut off, so a side of 1415 gives log2 = 10.47, minus 4, hence 6 octaves, or 7
// with upsampling. Values at or below zero become 0 before the conversion to unsigned, where a
// negative float would have no defined result. A max_nb_octaves of 0 means that no limit is set.
uint32_t SiftMemory_maxOctaves(uint32_t side, bool upsampling, uint32_t max_nb_octaves) {
  const float v = std::log2(static_cast<float>(side)) - 4.0f + (upsampling ? 1.0f : 0.0f);
  uint32_t m = v > 0.0f ? static_cast<uint32_t>(v) : 0;
  if (max_nb_octaves != 0 && max_nb_octaves < m) m = max_nb_octaves;
  return m;
}

// Uses the shorter side, so that a long, narrow image does not get octaves that are too thin.
// Subtracting 4 keeps the last octave at 32 pixels or more: 512 gives 5 octaves, and octave 4 is
// 512 / 16 = 32. The result can be negative for small images, and ComputeOctaveResolutions clamps
// it.
int SiftMemory_octaveCount(uint32_t width, uint32_t height, bool upsampling) {
  const float v =
      std::log2(static_cast<float>(std::min(width, height))) - 4.0f + (upsampling ? 1.0f : 0.0f);
  return static_cast<int>(v);
}

// Octave 0 has the input size, or twice that with upsampling, and each further octave halves it.
// Fractions are cut off, so 641 x 480 without upsampling gives 320 x 240 for octave 1.
VkExtent2D SiftMemory_octaveResolution(uint32_t width, uint32_t height, uint32_t octave,
                                       bool upsampling) {
  const float s = upsampling ? 0.5f : 1.0f;
  const float g = 1.0f / (std::exp2(static_cast<float>(octave)) * s);
  return VkExtent2D{static_cast<uint32_t>(static_cast<float>(width) * g),
                    static_cast<uint32_t>(static_cast<float>(height) * g)};
}

// Shares the capacity so that each octave gets half as much as the one before, scaled so that the
// shares add up to about the whole. For 1000 features and 3 octaves, q is 0.125 and the scale 1000
// / 875 = 1.143, which gives 571, 285 and 142. Rounding down loses a few slots, here 2, and helps
// the sections stay within the space the buffer was created with.
std::vector<uint32_t> SiftMemory_octaveCapacities(uint32_t capacity, uint32_t nb_octaves) {
  std::vector<uint32_t> caps(nb_octaves, 0);
  const float D = static_cast<float>(capacity);
  const float q = std::pow(0.5f, static_cast<float>(nb_octaves));
  for (uint32_t i = 0; i < nb_octaves; ++i)
    caps[i] = static_cast<uint32_t>(
        std::floor(std::pow(0.5f, static_cast<float>(i + 1)) * D * (D / (D - q * D))));
  return caps;
}

bool SiftMemory_create(gpuenv_Device* device, const gpusift_Config& config, SiftMemory** slot) {
  // The slot is filled before anything can fail, because the failure path calls SiftMemory_destroy
  // on it to release whatever exists by then. That works only while every handle not yet created
  // is null, which is why handles are put back to null after a failed create call.
  SiftMemory* m = new SiftMemory();
  *slot = m;
  m->device = device;
  m->max_side = SiftMemory_maxSide(config.input_image_max_size);
  m->max_pixels = m->max_side * m->max_side;
  m->nb_scales = config.nb_scales_per_octave;
  m->nb_buffers = config.nb_sift_buffers;
  m->buffer_capacity = config.max_nb_sift_per_buffer;
  m->upsampling = config.use_input_upsampling != 0;
  m->pyramid_precision = config.pyramid_precision;
  m->pyramid_format =
      config.pyramid_precision == 1 ? VK_FORMAT_R16_SFLOAT : VK_FORMAT_R32_SFLOAT;
  m->max_octaves = SiftMemory_maxOctaves(m->max_side, m->upsampling, config.max_nb_octaves);
  m->alignment = std::max<VkDeviceSize>(1, device->properties.limits.minStorageBufferOffsetAlignment);
  m->width = m->max_side;
  m->height = m->max_side;
  m->octaves.resize(m->max_octaves);
  m->layouts.resize(m->nb_buffers);
  ComputeOctaveResolutions(m);
  for (uint32_t b = 0; b < m->nb_buffers; ++b) ComputeLayout(m, b);

  VkDevice dev = device->device;
  auto fail = [&](const char* message) {
    if (message != nullptr) GpuSiftLog(1, kTag, "%s", message);
    SiftMemory_destroy(slot);
    return false;
  };
  m->general_queue = device->general_queues[0];
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = device->general_family;
  if (vkCreateCommandPool(dev, &pool, nullptr, &m->general_pool) != VK_SUCCESS) {
    m->general_pool = VK_NULL_HANDLE;
    return fail("Sift memory creation failed: could not setup the general purpose command pool");
  }
  if (device->async_transfer_available) {
    m->transfer_queue = device->async_transfer_queues[0];
    pool.queueFamilyIndex = device->async_transfer_family;
    if (vkCreateCommandPool(dev, &pool, nullptr, &m->transfer_pool) != VK_SUCCESS) {
      m->transfer_pool = VK_NULL_HANDLE;
      return fail(
          "Sift memory creation failed: could not setup the asynchronous transfer command pool");
    }
  }
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  // The command buffer has to come from a pool of the family whose queue RunTransfer submits to,
  // so this choice and the queue choice there must stay in step.
  alloc.commandPool = m->transfer_pool != VK_NULL_HANDLE ? m->transfer_pool : m->general_pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(dev, &alloc, &m->transfer_cmd) != VK_SUCCESS) {
    m->transfer_cmd = VK_NULL_HANDLE;
    return fail("Sift memory creation failed: failed to allocate the transfer command buffer");
  }

  constexpr VkBufferUsageFlags kTransfer =
      VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  // Sized for the largest use, a full octave 0 read back as 4-byte floats; the 8-bit input picture
  // needs less. A side of 1415 with upsampling gives 2830 * 2830 * 4 = 32035600 bytes. The 2ull
  // makes the doubling happen in 64 bits.
  const VkDeviceSize octave0_side = m->upsampling ? 2ull * m->max_side : m->max_side;
  m->image_staging_size = octave0_side * octave0_side * 4;
  const VkDeviceSize C = m->buffer_capacity;
  const VkDeviceSize M = m->max_octaves;
  bool ok = CreateBuffer(m, m->image_staging_size, kTransfer, kHostCached, &m->image_staging,
                         &m->image_staging_memory,
                         "An error occured when setting up the image staging buffer");
  if (ok) {
    const VkExtent2D o0 = SiftMemory_octaveResolution(m->max_side, m->max_side, 0, m->upsampling);
    ok = CreateSiftImage(m, &m->conversion, VK_FORMAT_R32_SFLOAT, o0, 1,
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                             VK_IMAGE_USAGE_STORAGE_BIT,
                         false, "Conversion image", VK_IMAGE_VIEW_TYPE_2D);
    if (ok) m->conversion_extent = o0;
    else GpuSiftLog(1, kTag, "An error occured when setting up the output image");
  }
  // Room for all records plus, for each octave, its 8-byte header and up to one alignment step of
  // padding. ComputeLayout relies on this bound and does not check the total against it.
  m->sift_buffer_size = M * (m->alignment + 8) + C * kSiftFeatureBytes;
  // All handle lists get their full length filled with nulls first, so when a loop below stops
  // halfway, the destroy function can still walk every entry.
  m->sift_buffers.assign(m->nb_buffers, VK_NULL_HANDLE);
  m->sift_memories.assign(m->nb_buffers, VK_NULL_HANDLE);
  m->count_buffers.assign(m->nb_buffers, VK_NULL_HANDLE);
  m->count_memories.assign(m->nb_buffers, VK_NULL_HANDLE);
  m->count_mapped.assign(m->nb_buffers, nullptr);
  // Also readable as texels: the matcher's fastest read on CPU devices.
  for (uint32_t b = 0; ok && b < m->nb_buffers; ++b)
    ok = CreateBuffer(m, m->sift_buffer_size,
                      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                          VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | kTransfer,
                      kLocal, &m->sift_buffers[b], &m->sift_memories[b],
                      "An error occured when setting up the SIFT buffers");
  for (uint32_t b = 0; ok && b < m->nb_buffers; ++b)
    ok = CreateBuffer(m, std::max<VkDeviceSize>(M, 1) * 4, kTransfer, kHostCached,
                      &m->count_buffers[b], &m->count_memories[b],
                      "An error occured when setting up the SIFT info buffer");
  // Holds a complete packed buffer, header included. An upload needs that, and so does packing,
  // which parks records here at their final offsets.
  ok = ok && CreateBuffer(m, C * kSiftFeatureBytes + 8, kTransfer, kHostCached, &m->sift_staging,
                          &m->sift_staging_memory,
                          "An error occured when setting up the SIFT staging buffer");
  ok = ok && CreateBuffer(m, C * kSiftMatchBytes,
                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          kLocal, &m->match_result, &m->match_result_memory,
                          "An error occured when setting up the match result buffer");
  ok = ok && CreateBuffer(m, kSplitKPartialBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kLocal,
                          &m->split_k_partial, &m->split_k_partial_memory,
                          "An error occured when setting up the split-K partial match buffer");
  ok = ok && CreateBuffer(m, C * kSiftMatchBytes, kTransfer, kHostCached, &m->match_staging,
                          &m->match_staging_memory,
                          "An error occured when setting up the match result staging buffer");
  // One 12-byte dispatch command, three 32-bit group counts, per octave plus alignment padding.
  // Taking at least one octave avoids a buffer of size zero, which Vulkan does not allow.
  m->indirect_buffer_size = std::max<VkDeviceSize>(M, 1) * (m->alignment + 12);
  constexpr VkBufferUsageFlags kIndirect = VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
                                           VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | kTransfer;
  ok = ok && CreateBuffer(m, m->indirect_buffer_size, kIndirect, kLocal, &m->indirect_orientation,
                          &m->indirect_orientation_memory,
                          "An error occured when setting up the indirect orientation dispatch buffer");
  ok = ok && CreateBuffer(m, m->indirect_buffer_size, kIndirect, kLocal, &m->indirect_descriptor,
                          &m->indirect_descriptor_memory,
                          "An error occured when setting up the indirect descriptor dispatch buffer");
  if (!ok) return fail("Failed to create the SiftMemory instance");

  // Commands are spaced so that each can be bound at its own storage offset: with an alignment of
  // 64 they start at 0, 64, 128 and so on, and with an alignment of 4 they sit back to back at 0,
  // 12 and 24.
  m->dispatch_offset.assign(m->max_octaves, 0);
  for (uint32_t o = 1; o < m->max_octaves; ++o)
    m->dispatch_offset[o] = AlignUp(m->dispatch_offset[o - 1] + 12, m->alignment);

  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (vkCreateFence(dev, &fence, nullptr, &m->transfer_fence) != VK_SUCCESS) {
    m->transfer_fence = VK_NULL_HANDLE;
    GpuSiftLog(1, kTag, "An error occured when creating the transfer fence");
    return fail("Failed to create the SiftMemory instance");
  }
  void* p = nullptr;
  ok = MapMemory(m, m->image_staging_memory, &p);
  m->image_staging_mapped = static_cast<uint8_t*>(p);
  ok = ok && MapMemory(m, m->sift_staging_memory, &p);
  // The variable p is reused and may still hold the previous mapping when a map fails, so the
  // pointer is stored only on success. Otherwise the destroy function would unmap memory that was
  // never mapped.
  if (ok) m->sift_staging_mapped = static_cast<uint8_t*>(p);
  ok = ok && MapMemory(m, m->match_staging_memory, &p);
  if (ok) m->match_staging_mapped = static_cast<uint8_t*>(p);
  for (uint32_t b = 0; ok && b < m->nb_buffers; ++b) {
    ok = MapMemory(m, m->count_memories[b], &p);
    if (ok) {
      // A buffer that never saw a detection reads as empty.
      m->count_mapped[b] = static_cast<uint32_t*>(p);
      std::memset(p, 0, std::max<VkDeviceSize>(M, 1) * 4);
      ok = Flush(m, m->count_memories[b], "Failed to flush the SIFT count buffer memory");
    }
  }
  if (!ok) {
    GpuSiftLog(1, kTag, "An error occured when mapping the staging buffers");
    return fail("Failed to create the SiftMemory instance");
  }
  if (!SetupImages(m, true)) return fail("Failed to create the SiftMemory instance");
  return true;
}

// Accepts a null slot, an empty slot or a partly built object, and clears the slot at the end, so
// a second call does nothing. It does not wait for the device: work that uses these buffers or
// images must have finished before. The gpuenv device must still exist, since its handle is used
// throughout. Command buffers are not freed one by one because they go with their pools.
void SiftMemory_destroy(SiftMemory** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  SiftMemory* m = *slot;
  VkDevice dev = m->device->device;
  auto unmap = [&](VkDeviceMemory memory, const void* mapped) {
    if (memory != VK_NULL_HANDLE && mapped != nullptr) vkUnmapMemory(dev, memory);
  };
  unmap(m->image_staging_memory, m->image_staging_mapped);
  unmap(m->sift_staging_memory, m->sift_staging_mapped);
  unmap(m->match_staging_memory, m->match_staging_mapped);
  for (size_t b = 0; b < m->count_memories.size(); ++b)
    unmap(m->count_memories[b], m->count_mapped[b]);
  auto buffer = [&](VkBuffer buf, VkDeviceMemory memory) {
    if (buf != VK_NULL_HANDLE) vkDestroyBuffer(dev, buf, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(dev, memory, nullptr);
  };
  buffer(m->image_staging, m->image_staging_memory);
  for (size_t b = 0; b < m->sift_buffers.size(); ++b) buffer(m->sift_buffers[b], m->sift_memories[b]);
  for (size_t b = 0; b < m->count_buffers.size(); ++b)
    buffer(m->count_buffers[b], m->count_memories[b]);
  buffer(m->sift_staging, m->sift_staging_memory);
  buffer(m->match_result, m->match_result_memory);
  buffer(m->split_k_partial, m->split_k_partial_memory);
  buffer(m->match_staging, m->match_staging_memory);
  buffer(m->indirect_orientation, m->indirect_orientation_memory);
  buffer(m->indirect_descriptor, m->indirect_descriptor_memory);
  DestroyImage(dev, &m->input);
  DestroyImage(dev, &m->conversion);
  for (auto& o : m->octaves) {
    DestroyImage(dev, &o.blur_tmp);
    DestroyImage(dev, &o.blurred);
    DestroyImage(dev, &o.dog);
  }
  if (m->transfer_fence != VK_NULL_HANDLE) vkDestroyFence(dev, m->transfer_fence, nullptr);
  if (m->general_pool != VK_NULL_HANDLE) vkDestroyCommandPool(dev, m->general_pool, nullptr);
  if (m->transfer_pool != VK_NULL_HANDLE) vkDestroyCommandPool(dev, m->transfer_pool, nullptr);
  delete m;
  *slot = nullptr;
}

// Makes the images, the section layout and the staged picture ready for a detection into the given
// buffer. Nothing here waits, so earlier work on the images or the staging buffer must be
// complete. The staging buffer keeps its size from creation, so width * height must fit in it.
// When changed comes back true, image handles or section offsets that the caller recorded earlier
// are out of date.
bool SiftMemory_prepareDetection(SiftMemory* m, const uint8_t* image, uint32_t width,
                                 uint32_t height, uint32_t buffer, bool* changed) {
  *changed = false;
  if (width != m->width || height != m->height) {
    m->width = width;
    m->height = height;
    ComputeOctaveResolutions(m);
    DestroyPyramidImages(m);
    *changed = true;
    if (!SetupImages(m, false)) {
      // Forget the resolution so that the next detection rebuilds the images.
      DestroyPyramidImages(m);
      // No real input is 0 x 0, so the next call sees a different size and goes through the
      // rebuild even if it brings the same resolution again.
      m->width = 0;
      m->height = 0;
      m->nb_octaves = 0;
      GpuSiftLog(1, kTag, "Failed to update the Vulkan images for the new input resolution");
      return false;
    }
  }
  // Every buffer remembers the resolution it was laid out for, independently of the images. If
  // buffer 0 was laid out for 640 x 480 and an 800 x 600 picture then went to buffer 1, the next
  // 800 x 600 picture for buffer 0 needs no new images but does need new sections.
  SiftBufferLayout& layout = m->layouts[buffer];
  if (layout.width != m->width || layout.height != m->height) {
    ComputeLayout(m, buffer);
    *changed = true;
  }
  if (!Invalidate(m, m->image_staging_memory,
                  "Failed to invalidate staging mapped memory when copying new image data"))
    return false;
  std::memcpy(m->image_staging_mapped, image, static_cast<size_t>(width) * height);
  if (!Flush(m, m->image_staging_memory,
             "Failed to flush staging mapped memory when copying new image data"))
    return false;
  // Cleared only after the picture is staged, so if a copy step fails and the layout did not
  // change, a packed list in this buffer can still be read.
  layout.packed = false;
  return true;
}

// Reads the per-octave counts that the last detection left in host memory, so that detection must
// have finished. A count may exceed the section's capacity: 1200 found with room for 1000 gives
// 1000 kept and adds 200 to lost. Uploading and packing do not update these counts, so for a
// packed buffer they do not describe the contents; the callers below test the packed flag first.
bool SiftMemory_readCounts(SiftMemory* m, uint32_t buffer, std::vector<uint32_t>* kept,
                           uint64_t* lost) {
  if (!Invalidate(m, m->count_memories[buffer], "Failed to invalidate the SIFT count buffer memory"))
    return false;
  const SiftBufferLayout& l = m->layouts[buffer];
  kept->assign(m->max_octaves, 0);
  *lost = 0;
  // Octaves beyond the layout's own were not written by its detection.
  for (uint32_t o = 0; o < m->max_octaves; ++o) {
    if (l.capacity[o] == 0) continue;
    const uint32_t count = m->count_mapped[buffer][o];
    (*kept)[o] = std::min(count, l.capacity[o]);
    if (count > l.capacity[o]) *lost += count - l.capacity[o];
  }
  return true;
}

// Turns the per-octave sections into one list that starts at byte 8, behind a header with the
// total and the capacity. Calling it on a packed buffer costs nothing. Afterwards the section
// offsets no longer say where records are, and the flag is set only once the transfer has
// succeeded.
bool SiftMemory_pack(SiftMemory* m, uint32_t buffer) {
  SiftBufferLayout& l = m->layouts[buffer];
  if (l.packed) return true;
  std::vector<uint32_t> kept;
  uint64_t lost = 0;
  if (!SiftMemory_readCounts(m, buffer, &kept, &lost)) return false;
  uint32_t total = 0;
  for (uint32_t k : kept) total += k;

  // Every octave's move; a later octave's destination lies at or below its
  // source and the ranges may overlap, so moves go in pieces no longer than
  // the gap (ordered by barriers), or, when that needs too many pieces,
  // through the staging buffer.
  struct Move {
    VkDeviceSize src, dst, size;
  };
  std::vector<Move> moves;
  bool hop = false;
  // Octave 0 begins at offset 0, so its records already sit right behind the header and are never
  // moved. The variable end is the byte where the next octave's records will go.
  VkDeviceSize end = 8 + static_cast<VkDeviceSize>(kept[0]) * kSiftFeatureBytes;
  for (uint32_t o = 1; o < m->max_octaves; ++o) {
    if (kept[o] == 0) continue;
    const Move mv{l.offset[o] + 8, end, static_cast<VkDeviceSize>(kept[o]) * kSiftFeatureBytes};
    // This cannot wrap below zero. Kept counts are limited to the capacities, so the packed
    // records take no more space than the sections before this one, and each of those sections
    // also had its own header. When the earlier sections are full, the gap is just those headers
    // plus padding, which is when a move needs the most pieces.
    const VkDeviceSize gap = mv.src - mv.dst;
    // A zero gap would divide by zero in the piece count below and give pieces of length zero,
    // with which the copy loop would never advance.
    if (gap == 0) {
      end += mv.size;
      continue;
    }
    // Counts the pieces, rounded up, for a move that overlaps its own source. With a gap of 100
    // bytes, 6400 bytes take 64 pieces and are still moved directly, while 6500 take 65 and go
    // through staging. One such move sends all of them that way.
    if (gap < mv.size && (mv.size + gap - 1) / gap > kMaxPackPieces) hop = true;
    moves.push_back(mv);
    end += mv.size;
  }
  VkBuffer sift = m->sift_buffers[buffer];
  const uint32_t header[2] = {total, m->buffer_capacity};
  const bool ok = RunTransfer(
      m,
      {"Failed to record the GPU->GPU (packing) SIFT buffer transfer command buffer",
       "Failed to submit the GPU->GPU (packing) SIFT buffer transfer command buffer",
       "Error when waiting for GPU->GPU (packing) SIFT buffer transfer to complete"},
      [&](VkCommandBuffer cmd) {
        if (hop) {
          std::vector<VkBufferCopy> out;
          for (const Move& mv : moves) out.push_back({mv.src, mv.dst, mv.size});
          if (!out.empty()) {
            vkCmdCopyBuffer(cmd, sift, m->sift_staging, static_cast<uint32_t>(out.size()), out.data());
            TransferBarrier(cmd);
            // After the first copy, staging holds each range at its final offset, so the way back
            // uses the same offset on both sides. The source is read completely before any of it
            // is overwritten, hence overlaps do not matter.
            for (auto& c : out) c.srcOffset = c.dstOffset;
            vkCmdCopyBuffer(cmd, m->sift_staging, sift, static_cast<uint32_t>(out.size()), out.data());
          }
        } else {
          for (const Move& mv : moves) {
            // A move without overlap has a gap of at least its size and goes in one piece.
            // Otherwise, moving 250 bytes from 300 to 200 gives 300 to 200, 400 to 300 and 500 to
            // 400, the last with 50 bytes. Each piece writes where the one before it read, so the
            // pieces must run in ascending order with a barrier after each.
            const VkDeviceSize piece = std::min(mv.size, mv.src - mv.dst);
            for (VkDeviceSize done = 0; done < mv.size; done += piece) {
              VkBufferCopy c{mv.src + done, mv.dst + done, std::min(piece, mv.size - done)};
              vkCmdCopyBuffer(cmd, sift, sift, 1, &c);
              TransferBarrier(cmd);
            }
          }
        }
        vkCmdUpdateBuffer(cmd, sift, 0, sizeof(header), header);
      });
  if (!ok) return false;
  l.packed = true;
  l.packed_count = total;
  return true;
}

// Writes the records to out without gaps, in octave order, which is the same order packing
// produces, and leaves the buffer in the state it was in. The caller must provide room for the
// packed count, or for the sum of the kept counts.
bool SiftMemory_downloadFeatures(SiftMemory* m, uint32_t buffer, gpusift_Feature* out) {
  SiftBufferLayout& l = m->layouts[buffer];
  std::vector<VkBufferCopy> copies;
  VkDeviceSize total = 0;
  if (l.packed) {
    // A packed buffer holds one list from byte 8.
    total = l.packed_count;
    if (total > 0) copies.push_back({8, 0, total * kSiftFeatureBytes});
  } else {
    std::vector<uint32_t> kept;
    uint64_t lost = 0;
    if (!SiftMemory_readCounts(m, buffer, &kept, &lost)) return false;
    for (uint32_t o = 0; o < m->max_octaves; ++o) {
      if (kept[o] == 0) continue;
      copies.push_back({l.offset[o] + 8, total * kSiftFeatureBytes,
                        static_cast<VkDeviceSize>(kept[o]) * kSiftFeatureBytes});
      total += kept[o];
    }
  }
  // An empty buffer is a success that leaves out untouched. It has to return here because a copy
  // command needs at least one region.
  if (copies.empty()) return true;
  const bool ok = RunTransfer(m,
                              {"Failed to record the GPU->CPU SIFT buffer transfer command buffer",
                               "Failed to submit the GPU->CPU SIFT buffer transfer command buffer",
                               "Error when waiting for GPU->CPU SIFT buffer transfer to complete"},
                              [&](VkCommandBuffer cmd) {
                                vkCmdCopyBuffer(cmd, m->sift_buffers[buffer], m->sift_staging,
                                                static_cast<uint32_t>(copies.size()), copies.data());
                              });
  if (!ok) return false;
  if (!Invalidate(m, m->sift_staging_memory, "Failed to invalidate the SIFT staging buffer memory"))
    return false;
  std::memcpy(out, m->sift_staging_mapped, total * kSiftFeatureBytes);
  return true;
}

// Replaces the buffer's contents by a packed list. The count must not exceed the buffer capacity,
// since staging and device buffer have room for no more and nothing here checks it. With a count
// of 0 the features pointer is not read, but the header is still sent, so the buffer becomes a
// valid empty list.
bool SiftMemory_uploadFeatures(SiftMemory* m, uint32_t buffer, const gpusift_Feature* features,
                               uint32_t count) {
  if (!Invalidate(m, m->sift_staging_memory, "Failed to invalidate the SIFT staging buffer memory"))
    return false;
  const uint32_t header[2] = {count, m->buffer_capacity};
  std::memcpy(m->sift_staging_mapped, header, sizeof(header));
  if (count > 0)
    std::memcpy(m->sift_staging_mapped + 8, features,
                static_cast<size_t>(count) * kSiftFeatureBytes);
  if (!Flush(m, m->sift_staging_memory, "Failed to flush the SIFT staging buffer memory"))
    return false;
  const VkBufferCopy copy{0, 0, static_cast<VkDeviceSize>(count) * kSiftFeatureBytes + 8};
  const bool ok = RunTransfer(m,
                              {"Failed to record the CPU->GPU SIFT buffer transfer command buffer",
                               "Failed to submit the CPU->GPU SIFT buffer transfer command buffer",
                               "Error when waiting for CPU->GPU SIFT buffer transfer to complete"},
                              [&](VkCommandBuffer cmd) {
                                vkCmdCopyBuffer(cmd, m->sift_staging, m->sift_buffers[buffer], 1,
                                                &copy);
                              });
  if (!ok) return false;
  // Set only after the transfer has completed, so that a failure before submission leaves the
  // layout describing the old contents.
  m->layouts[buffer].packed = true;
  m->layouts[buffer].packed_count = count;
  return true;
}

// Copies one pyramid layer to out as tightly packed 32-bit floats, whatever the pyramid's own
// format. The octave must be below the current octave count and the layer must exist in the chosen
// image; neither is checked. The caller provides width * height floats for that octave.
bool SiftMemory_downloadPyramidImage(SiftMemory* m, uint32_t octave, uint32_t layer,
                                     SiftPyramidKind kind, float* out) {
  const SiftOctave& o = m->octaves[octave];
  VkImage source = kind == SiftPyramidKind::kBlurred ? o.blurred.image : o.dog.image;
  const VkExtent2D e = m->octave_resolution[octave];
  const bool ok = RunTransfer(
      m,
      {"Failed to record the GPU->CPU pyramid image transfer command buffer",
       "Failed to submit the GPU->CPU pyramid image transfer command buffer",
       "Error when waiting for GPU->CPU pyramid image transfer to complete"},
      [&](VkCommandBuffer cmd) {
        // The zeroed row length and image height tell Vulkan that rows follow each other without
        // padding, which the single memcpy at the end depends on.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
        copy.imageExtent = {e.width, e.height, 1};
        if (m->pyramid_format == VK_FORMAT_R32_SFLOAT) {
          vkCmdCopyImageToBuffer(cmd, source, VK_IMAGE_LAYOUT_GENERAL, m->image_staging, 1, &copy);
          return;
        }
        // 16-bit layers are converted to 32-bit floats by a blit first.
        VkImageBlit blit{};
        // Source and destination rectangles have the same size, so the blit changes only the
        // format and the linear filter does not mix neighbouring pixels. The conversion image may
        // be larger than this octave; just its top left corner is written and then read.
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
        blit.srcOffsets[1] = {static_cast<int32_t>(e.width), static_cast<int32_t>(e.height), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.dstOffsets[1] = blit.srcOffsets[1];
        vkCmdBlitImage(cmd, source, VK_IMAGE_LAYOUT_GENERAL, m->conversion.image,
                       VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_LINEAR);
        TransferBarrier(cmd);
        // The conversion image has a single layer, so the layer index used for the pyramid image
        // must not carry over to this copy.
        copy.imageSubresource.baseArrayLayer = 0;
        vkCmdCopyImageToBuffer(cmd, m->conversion.image, VK_IMAGE_LAYOUT_GENERAL, m->image_staging,
                               1, &copy);
      },
      /*on_general=*/true);
  if (!ok) return false;
  if (!Invalidate(m, m->image_staging_memory, "Failed to invalidate the image staging buffer memory"))
    return false;
  std::memcpy(out, m->image_staging_mapped, static_cast<size_t>(e.width) * e.height * 4);
  return true;
}
