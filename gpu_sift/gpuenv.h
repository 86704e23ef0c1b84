// The Vulkan environment of GpuSift: the process-wide instance, device choice
// and creation, the routines shared by the SIFT memory, detector and matcher
// (one-shot command buffers, embedded shaders, compute pipelines, images,
// buffers, result names) and the library's coloured log function.
//
// Every function reports failure by returning false (or a null handle) after
// logging the reason at error level; partial objects are destroyed first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <volk.h>

// Log function of the whole library: one line on standard output,
// "<colour>[gpuenv:<tag>] <reset><message>", when 1 <= level <= log level.
void GpuSiftLog(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void gpuenv_setLogLevel(int level);
int gpuenv_getLogLevel();

// The process-wide instance (null when none exists) and the rendering flag:
// true when the instance was made with the surface extensions.
VkInstance gpuenv_getInstance();
bool gpuenv_renderingSupported();
void gpuenv_setRenderingSupported(bool supported);

struct gpuenv_InstanceConfig {
  const char* application_name = "";
  uint32_t application_version = 0;
  const char* engine_name = "";
  uint32_t engine_version = 0;
  uint32_t api_version = VK_API_VERSION_1_3;
  uint32_t layer_count = 0;
  const char* const* layer_names = nullptr;
  uint32_t extension_count = 0;
  const char* const* extension_names = nullptr;
};

bool gpuenv_createInstance(const gpuenv_InstanceConfig& config);
// Destroys the instance if there is one; safe to call when nothing exists.
void gpuenv_destroyInstance();

struct gpuenv_Context_Config {
  uint32_t extension_count = 0;
  const char* const* extension_names = nullptr;
  uint32_t general_queue_count = 1;
  uint32_t async_compute_queue_count = 0;
  uint32_t async_transfer_queue_count = 0;
  int32_t target_device_idx = -1;
  // Further feature records to enable, chained after the library's own
  // (a VkPhysicalDeviceFeatures2 may be among them); null for none.
  void* features_next = nullptr;
};

struct gpuenv_Device {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceMemoryProperties memory_properties{};
  std::vector<VkQueue> general_queues;
  uint32_t general_family = 0;
  bool async_compute_available = false;
  std::vector<VkQueue> async_compute_queues;
  uint32_t async_compute_family = 0;
  bool async_transfer_available = false;
  std::vector<VkQueue> async_transfer_queues;
  uint32_t async_transfer_family = 0;
};

bool gpuenv_createDevice(gpuenv_Device** slot, const gpuenv_Context_Config& config);
void gpuenv_destroyDevice(gpuenv_Device** slot);

// First family (in index order) whose flags hold every required bit and no
// excluded bit and that has at least `min_count` queues; min_count 0 fails.
bool gpuenv_findQueueFamily(VkPhysicalDevice physical_device, uint32_t* index,
                            VkQueueFlags required, VkQueueFlags excluded, uint32_t min_count);
bool gpuenv_findQueueFamilyIn(const std::vector<VkQueueFamilyProperties>& families,
                              uint32_t* index, VkQueueFlags required, VkQueueFlags excluded,
                              uint32_t min_count);

// What device scoring needs to know of a physical device; filled from the
// driver by gpuenv_queryDeviceFacts, or by hand in tests.
struct gpuenv_DeviceFacts {
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  std::vector<VkQueueFamilyProperties> queue_families;
  std::vector<std::string> extensions;
  std::vector<VkMemoryHeap> heaps;
};
gpuenv_DeviceFacts gpuenv_queryDeviceFacts(VkPhysicalDevice physical_device);

float gpuenv_scoreDevice(VkPhysicalDevice physical_device, uint32_t extension_count,
                         const char* const* extension_names, uint32_t general_count,
                         uint32_t compute_count, uint32_t transfer_count);
float gpuenv_scoreDeviceFacts(const gpuenv_DeviceFacts& facts, uint32_t extension_count,
                              const char* const* extension_names, uint32_t general_count,
                              uint32_t compute_count, uint32_t transfer_count);
// Index of the best of `scores` (the first of equal scores), or -1 when the
// best is not above 0.
int gpuenv_pickBestScore(const std::vector<float>& scores);
// True when CORVANE_ALLOW_CPU_GPU=1 admits Mesa's CPU device as a GPU.
bool gpuenv_cpuDeviceAllowed();

bool gpuenv_beginInstantCommandBuffer(VkDevice device, VkCommandPool pool, VkCommandBuffer* cmd);
bool gpuenv_endInstantCommandBuffer(VkDevice device, VkQueue queue, VkCommandPool pool,
                                    VkCommandBuffer cmd);

// Paths of the embedded shaders in lookup order.
const std::vector<std::string>& gpuenv_embeddedShaderPaths();
bool LoadEmbeddedShaderModule(VkDevice device, const char* path, VkShaderModule* module);
bool CreateComputePipeline(VkDevice device, VkShaderModule module, VkDescriptorSetLayout layout,
                           uint32_t push_constant_size, VkPipelineLayout* pipeline_layout,
                           VkPipeline* pipeline);
bool CreateImage(VkImage* image, VkDevice device, VkFormat format, VkExtent3D extent,
                 uint32_t array_layers, VkImageUsageFlags usage);
const char* VkResultToString(VkResult code);

// First memory type allowed by `type_bits` whose flags contain `flags`, or -1.
int gpuenv_findMemoryType(const VkPhysicalDeviceMemoryProperties& properties,
                          uint32_t type_bits, VkMemoryPropertyFlags flags);
// A buffer with its own memory of the given properties, bound at offset 0.
bool gpuenv_createBuffer(const gpuenv_Device* device, VkDeviceSize size,
                         VkBufferUsageFlags usage, VkMemoryPropertyFlags memory_flags,
                         VkBuffer* buffer, VkDeviceMemory* memory);

// After a failed submission the fence of that submission never signals; it
// is replaced by a new signalled fence so that later waits return.
void gpuenv_replaceWithSignalledFence(VkDevice device, VkFence* fence);

// Debug markers of one device: both entry points or none.
struct gpuenv_DebugMarkers {
  PFN_vkCmdDebugMarkerBeginEXT begin = nullptr;
  PFN_vkCmdDebugMarkerEndEXT end = nullptr;
  bool enabled = false;
};
gpuenv_DebugMarkers gpuenv_loadDebugMarkers(VkDevice device);
void gpuenv_beginMarker(const gpuenv_DebugMarkers& markers, VkCommandBuffer cmd,
                        const char* label);
void gpuenv_endMarker(const gpuenv_DebugMarkers& markers, VkCommandBuffer cmd);

// Queue-family ownership hand-over of buffer ranges in one pipeline barrier.
struct gpuenv_BufferRange {
  VkBuffer buffer;
  VkDeviceSize offset;
  VkDeviceSize size;
};
void gpuenv_ownershipBarrier(VkCommandBuffer cmd, const std::vector<gpuenv_BufferRange>& ranges,
                             uint32_t src_family, uint32_t dst_family,
                             VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage);

// Image and buffer barriers collected and recorded as one pipeline barrier.
// Image barriers keep the general layout unless told otherwise and cover one
// mip level; queue families are ignored.
class gpuenv_Barriers {
 public:
  gpuenv_Barriers& Image(VkImage image, uint32_t base_layer, uint32_t layer_count,
                         VkAccessFlags src, VkAccessFlags dst,
                         VkImageLayout old_layout = VK_IMAGE_LAYOUT_GENERAL,
                         VkImageLayout new_layout = VK_IMAGE_LAYOUT_GENERAL);
  gpuenv_Barriers& Buffer(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                          VkAccessFlags src, VkAccessFlags dst);
  void Record(VkCommandBuffer cmd, VkPipelineStageFlags src_stage,
              VkPipelineStageFlags dst_stage);

 private:
  std::vector<VkImageMemoryBarrier> images_;
  std::vector<VkBufferMemoryBarrier> buffers_;
};

// vkCmdDispatch split along x into several dispatches (with a base group)
// so that no dispatch exceeds the device's maxComputeWorkGroupCount[0]. The
// pipeline must have been created by CreateComputePipeline.
void gpuenv_dispatch(VkCommandBuffer cmd, const VkPhysicalDeviceLimits& limits,
                     uint32_t groups_x, uint32_t groups_y, uint32_t groups_z);

// Debug window. Window surfaces are not supported on this platform: creation
// logs so and fails.
struct gpuenv_ExternalWindowInfo {
  void* instance_handle = nullptr;
  void* window_handle = nullptr;
};
struct gpuenv_DebugPresenter;
bool gpuenv_Context_create(gpuenv_Device* device, gpuenv_DebugPresenter** presenter,
                           const gpuenv_ExternalWindowInfo& window);
void gpuenv_destroyDebugPresenter(gpuenv_Device* device, gpuenv_DebugPresenter** presenter);
bool gpuenv_presentDebugFrame(gpuenv_Device* device, gpuenv_DebugPresenter* presenter);
