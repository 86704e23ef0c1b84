// GPU memory of one GpuSift instance: the input image, the scale-space
// pyramid, the feature buffers with their per-octave counts, the match
// buffers, the indirect-dispatch buffers and the host-visible staging
// buffers, with the transfers between them and the host.
//
// Operations return true on success and log failures with the tag
// "SiftMemory". The pyramid follows the input resolution, reusing image
// memory as long as the new images fit.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/gpuenv.h"

constexpr uint32_t kSiftFeatureBytes = sizeof(gpusift_Feature);
constexpr uint32_t kSiftMatchBytes = sizeof(gpusift_Match);
constexpr VkDeviceSize kSplitKPartialBytes = 2097152;

// One image with its view and the memory that backs it; the memory outlives
// the image and is reused by later images that fit.
struct SiftImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize memory_size = 0;
};

struct SiftOctave {
  SiftImage blurred;  // S + 3 layers
  SiftImage dog;      // S + 2 layers
  SiftImage blur_tmp; // 1 layer
};

// Per-octave sections of one feature buffer, computed for one resolution.
struct SiftBufferLayout {
  bool packed = false;
  uint32_t packed_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> capacity;        // M entries
  std::vector<VkDeviceSize> offset;      // byte offset of the section
  std::vector<VkDeviceSize> section_size;
};

struct SiftMemory {
  gpuenv_Device* device = nullptr;

  // Fixed at creation.
  uint32_t max_side = 0;        // x = ceil(sqrt(input_image_max_size))
  uint32_t max_pixels = 0;      // x * x
  uint32_t nb_scales = 0;       // S
  uint32_t nb_buffers = 0;      // B
  uint32_t buffer_capacity = 0; // C
  bool upsampling = false;
  uint32_t pyramid_precision = 0;
  VkFormat pyramid_format = VK_FORMAT_R32_SFLOAT;
  uint32_t max_octaves = 0;     // M
  VkDeviceSize alignment = 1;   // minStorageBufferOffsetAlignment

  // Current input resolution and pyramid.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t nb_octaves = 0;
  std::vector<VkExtent2D> octave_resolution;  // M entries, first nb_octaves used

  std::vector<SiftOctave> octaves;  // M entries
  SiftImage input;
  SiftImage conversion;
  VkExtent2D conversion_extent{0, 0};

  std::vector<VkBuffer> sift_buffers;
  std::vector<VkDeviceMemory> sift_memories;
  VkDeviceSize sift_buffer_size = 0;
  std::vector<VkBuffer> count_buffers;
  std::vector<VkDeviceMemory> count_memories;
  std::vector<uint32_t*> count_mapped;
  std::vector<SiftBufferLayout> layouts;

  VkBuffer image_staging = VK_NULL_HANDLE;
  VkDeviceMemory image_staging_memory = VK_NULL_HANDLE;
  VkDeviceSize image_staging_size = 0;
  uint8_t* image_staging_mapped = nullptr;
  VkBuffer sift_staging = VK_NULL_HANDLE;
  VkDeviceMemory sift_staging_memory = VK_NULL_HANDLE;
  uint8_t* sift_staging_mapped = nullptr;
  VkBuffer match_result = VK_NULL_HANDLE;
  VkDeviceMemory match_result_memory = VK_NULL_HANDLE;
  VkBuffer match_staging = VK_NULL_HANDLE;
  VkDeviceMemory match_staging_memory = VK_NULL_HANDLE;
  uint8_t* match_staging_mapped = nullptr;
  VkBuffer split_k_partial = VK_NULL_HANDLE;
  VkDeviceMemory split_k_partial_memory = VK_NULL_HANDLE;
  VkBuffer indirect_orientation = VK_NULL_HANDLE;
  VkDeviceMemory indirect_orientation_memory = VK_NULL_HANDLE;
  VkBuffer indirect_descriptor = VK_NULL_HANDLE;
  VkDeviceMemory indirect_descriptor_memory = VK_NULL_HANDLE;
  VkDeviceSize indirect_buffer_size = 0;
  std::vector<VkDeviceSize> dispatch_offset;  // M entries

  uint32_t match_count = 0;

  VkCommandPool general_pool = VK_NULL_HANDLE;
  VkCommandPool transfer_pool = VK_NULL_HANDLE;
  VkCommandBuffer transfer_cmd = VK_NULL_HANDLE;
  VkFence transfer_fence = VK_NULL_HANDLE;
  VkQueue general_queue = VK_NULL_HANDLE;
  VkQueue transfer_queue = VK_NULL_HANDLE;  // null without async transfer
};

enum class SiftPyramidKind { kBlurred, kDoG };

// Pure sizing rules, shared with the tests.
uint32_t SiftMemory_maxSide(uint32_t input_image_max_size);
uint32_t SiftMemory_maxOctaves(uint32_t side, bool upsampling, uint32_t max_nb_octaves);
// Octave count of a width x height input (may be 0 or negative for tiny
// inputs, which the interface refuses), not yet lowered to M.
int SiftMemory_octaveCount(uint32_t width, uint32_t height, bool upsampling);
VkExtent2D SiftMemory_octaveResolution(uint32_t width, uint32_t height, uint32_t octave,
                                       bool upsampling);
std::vector<uint32_t> SiftMemory_octaveCapacities(uint32_t capacity, uint32_t nb_octaves);

bool SiftMemory_create(gpuenv_Device* device, const gpusift_Config& config, SiftMemory** slot);
void SiftMemory_destroy(SiftMemory** slot);
bool SiftMemory_prepareDetection(SiftMemory* memory, const uint8_t* image, uint32_t width,
                                 uint32_t height, uint32_t buffer, bool* changed);
bool SiftMemory_pack(SiftMemory* memory, uint32_t buffer);
// Kept count of every octave of a sectioned buffer after invalidating its count
// memory; `lost` receives the features that did not fit.
bool SiftMemory_readCounts(SiftMemory* memory, uint32_t buffer, std::vector<uint32_t>* kept,
                           uint64_t* lost);
bool SiftMemory_downloadFeatures(SiftMemory* memory, uint32_t buffer, gpusift_Feature* out);
bool SiftMemory_uploadFeatures(SiftMemory* memory, uint32_t buffer,
                               const gpusift_Feature* features, uint32_t count);
bool SiftMemory_downloadPyramidImage(SiftMemory* memory, uint32_t octave, uint32_t layer,
                                     SiftPyramidKind kind, float* out);
