/*
 * Implements the C interface of the SIFT library: it checks arguments, waits where needed and
 * hands the work to the memory, detector and matcher objects of an instance. Vulkan is loaded
 * first, then instances are created, used and destroyed. Detection and matching are submitted and
 * not awaited; the fences of detector and matcher tell when they are done, and later calls that
 * need the results wait on them. Failures while using an instance are logged and passed to its
 * error callback, since functions such as gpusift_detectFeatures return nothing.
 */
#include "gpu_sift/gpu_sift.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu_sift/gpu_sift_instance.h"

namespace {

constexpr const char* kTag = "GpuSift";

void Report(gpusift_Instance instance, gpusift_Result kind) {
  if (instance->on_error != nullptr) instance->on_error(kind);
}

void InvalidInput(gpusift_Instance instance, const char* function_line) {
  GpuSiftLog(1, kTag, "%s", function_line);
  Report(instance, GPUSIFT_INVALID_INPUT);
}

void VulkanError(gpusift_Instance instance, const char* message) {
  GpuSiftLog(1, kTag, "%s", message);
  Report(instance, GPUSIFT_VULKAN_ERROR);
}

// Logs just the detail; the caller still has to log its own line and report, as InvalidInput does.
// The valid range is 0 to nb_buffers - 1.
bool CheckBufferIndex(gpusift_Instance instance, uint32_t index) {
  if (index < instance->memory->nb_buffers) return true;
  GpuSiftLog(1, kTag, "Provided target buffer index is (%d) but the number of reserved buffers is (%d).",
             static_cast<int>(index), static_cast<int>(instance->memory->nb_buffers));
  return false;
}

// Waits without time limit; a failed wait (a lost device) is logged for the
// calling function, which then reports a Vulkan error.
bool Wait(VkDevice device, VkFence fence, const char* function) {
  const VkResult r = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
  if (r == VK_SUCCESS) return true;
  GpuSiftLog(1, kTag, "%s error: waiting for the GPU failed (vkWaitForFences: %s)", function,
             VkResultToString(r));
  return false;
}

// Waits for the detector first and, if that succeeds, for the matcher. After true neither has
// submitted work left on the GPU, so memory they share may be changed.
bool WaitBoth(gpusift_Instance instance, const char* function) {
  VkDevice dev = instance->device->device;
  return Wait(dev, instance->detector->fence, function) &&
         Wait(dev, instance->matcher->fence, function);
}

// Unsignalled and failed fences both count as work in progress; the wait
// that follows reports a failure.
bool FenceSignalled(VkDevice device, VkFence fence) {
  return vkGetFenceStatus(device, fence) == VK_SUCCESS;
}

// Returns at once for a free buffer, even while work on other buffers goes on; otherwise it waits
// for both detector and matcher, whichever holds the buffer. False means a failed wait, already
// logged but not yet reported.
bool WaitIfInUse(gpusift_Instance instance, uint32_t buffer, const char* function) {
  if (gpusift_isBufferAvailable(instance, buffer)) return true;
  return WaitBoth(instance, function);
}

// Matching needs both buffers packed. A buffer that failed to pack still
// holds per-octave sections whose first count may exceed the capacity, so the
// matching is not started on it.
bool PrepareMatching(gpusift_Instance instance, uint32_t a, uint32_t b, const char* invalid_line,
                     const char* function) {
  if (!CheckBufferIndex(instance, a) || !CheckBufferIndex(instance, b)) {
    InvalidInput(instance, invalid_line);
    return false;
  }
  // Packing changes the layout of the buffers, so no detection or matching may still run on them.
  if (!WaitBoth(instance, function)) {
    Report(instance, GPUSIFT_VULKAN_ERROR);
    return false;
  }
  // Results of an earlier matching stop being readable from here on.
  SiftMemory* m = instance->memory;
  m->match_count = 0;
  if (!SiftMemory_pack(m, a) || !SiftMemory_pack(m, b)) {
    GpuSiftLog(1, kTag, "%s error: Failed to pack the SIFT buffers before matching.", function);
    Report(instance, GPUSIFT_VULKAN_ERROR);
    return false;
  }
  // One match record is counted for each feature of the first buffer: 500 features in a and 800 in
  // b give 500. The number is known here, before the GPU has run.
  m->match_count = m->layouts[a].packed_count;
  return true;
}

}  // namespace

// Logs one line for either of the two error kinds and returns, so execution continues in the
// function that reported the error.
void gpusift_abortOnError(gpusift_Result error_kind) {
  if (error_kind == GPUSIFT_INVALID_INPUT)
    GpuSiftLog(4, kTag, "Aborting after invalid input error...");
  else if (error_kind == GPUSIFT_VULKAN_ERROR)
    GpuSiftLog(4, kTag, "Aborting after Vulkan error...");
}

// On Windows the first try asks for the debug and window surface extensions, and a failure leads
// to a second try without any. The flag behind gpuenv_renderingSupported records which one
// succeeded, and gpusift_createInstance reads it to decide on the swapchain extension and the
// debug window.
gpusift_Result gpusift_loadVulkan(void) {
  static const char* const kExtensions[] = {"VK_EXT_debug_utils", "VK_KHR_surface",
                                            "VK_KHR_win32_surface"};
  gpuenv_InstanceConfig config;
  config.application_name = "GpuSift";
  config.application_version = VK_MAKE_VERSION(1, 0, 0);
  config.engine_name = "";
  config.engine_version = VK_MAKE_VERSION(1, 0, 0);
  config.api_version = VK_API_VERSION_1_3;
  // Window surfaces of the debug presenter exist only on Windows; elsewhere
  // the instance is made without extensions from the start.
#ifdef _WIN32
  gpuenv_setRenderingSupported(true);
  config.extension_count = 3;
  config.extension_names = kExtensions;
  if (gpuenv_createInstance(config)) {
    GpuSiftLog(3, kTag, "gpusift_loadVulkan() success");
    return GPUSIFT_SUCCESS;
  }
  gpuenv_setRenderingSupported(false);
  GpuSiftLog(2, kTag,
             "Could not initialize Vulkan instance with swapchain extensions. Trying without any "
             "extensions...");
#else
  (void)kExtensions;
  gpuenv_setRenderingSupported(false);
#endif
  config.extension_count = 0;
  config.extension_names = nullptr;
  if (!gpuenv_createInstance(config)) {
    GpuSiftLog(1, kTag, "gpusift_loadVulkan() failure when seting up the Vulkan instance.");
    return GPUSIFT_VULKAN_ERROR;
  }
  GpuSiftLog(3, kTag, "gpusift_loadVulkan() success");
  return GPUSIFT_SUCCESS;
}

void gpusift_unloadVulkan(void) { gpuenv_destroyInstance(); }

// Works in two calls. With infos null, count receives the number of devices; with an array, count
// gives its length on entry and the number of filled entries on return. Without a loaded Vulkan
// instance, or on failure, count becomes 0.
void gpusift_getAvailableGPUs(uint32_t* count, gpusift_GpuInfo* infos) {
  VkInstance instance = gpuenv_getInstance();
  if (instance == VK_NULL_HANDLE) {
    *count = 0;
    return;
  }
  if (infos == nullptr) {
    if (vkEnumeratePhysicalDevices(instance, count, nullptr) != VK_SUCCESS) *count = 0;
    return;
  }
  std::vector<VkPhysicalDevice> devices(*count);
  const VkResult r = vkEnumeratePhysicalDevices(instance, count, devices.data());
  // VK_INCOMPLETE means that there are more devices than the array holds; those that fit are still
  // valid, so it is no failure.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    *count = 0;
    return;
  }
  for (uint32_t i = 0; i < *count; ++i) {
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(devices[i], &p);
    std::snprintf(infos[i].gpu_name, sizeof(infos[i].gpu_name), "%s", p.deviceName);
  }
}

// On return count is the number of discrete GPUs found, even if the array was too small. With room
// for 1 and discrete devices at positions 0 and 2, indices[0] becomes 0 and count becomes 2, so
// count can exceed the entries written.
void gpusift_getDiscreteGPUIndices(uint32_t* count, uint32_t* indices) {
  // Saved first, because count is both input and output and is reset on the next line. A null
  // array counts as no room.
  const uint32_t capacity = indices != nullptr ? *count : 0;
  *count = 0;
  VkInstance instance = gpuenv_getInstance();
  if (instance == VK_NULL_HANDLE) return;
  uint32_t n = 0;
  if (vkEnumeratePhysicalDevices(instance, &n, nullptr) != VK_SUCCESS || n == 0) return;
  std::vector<VkPhysicalDevice> devices(n);
  if (vkEnumeratePhysicalDevices(instance, &n, devices.data()) != VK_SUCCESS) return;
  for (uint32_t i = 0; i < n; ++i) {
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(devices[i], &p);
    if (p.deviceType != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) continue;
    // The index is the position in Vulkan's full device list, not among the discrete devices.
    if (*count < capacity) indices[*count] = i;
    ++*count;
  }
}

void gpusift_setLogLevel(gpusift_LogLevel level) {
  if (level > GPUSIFT_LOG_DEBUG) {
    GpuSiftLog(1, kTag, "gpusift_LogLevel in gpusift_setLogLevel() is not handled");
    return;
  }
  gpuenv_setLogLevel(static_cast<int>(level));
}

gpusift_Config gpusift_getDefaultConfig(void) {
  // Zeroes the whole struct first, so a field without a line below is 0 rather than undefined.
  gpusift_Config c{};
  c.input_image_max_size = 2073600;
  c.nb_sift_buffers = 2;
  c.max_nb_sift_per_buffer = 100000;
  c.use_input_upsampling = 1;
  c.max_nb_octaves = 0;
  c.nb_scales_per_octave = 3;
  c.input_image_blur_level = 0.5f;
  // The two sigmas must fit together: with upsampling on, ValidateConfig needs at least 0.5 * 2 =
  // 1.0 here, and 1.6 meets that.
  c.seed_scale_sigma = 1.6f;
  c.dog_intensity_threshold = 0.04f;
  c.dog_edge_threshold = 10.0f;
  c.max_nb_orientations = 4;
  c.orientation_sense = 0;
  c.descriptor_normalization = 0;
  c.use_domain_size_pooling = 1;
  c.dsp_min_scale = 0.5f;
  c.dsp_max_scale = 1.5f;
  c.dsp_nb_scales = 15;
  c.dsp_clamp_ratio = 0.067f;
  c.gpu_device_idx = -1;
  c.use_hardware_interpolated_blur = 1;
  c.pyramid_precision = 0;
  c.on_error_callback = gpusift_abortOnError;
  c.use_debug_window = 0;
  c.debug_window_instance = nullptr;
  c.debug_window_handle = nullptr;
  return c;
}

namespace {

// Runs through all rules without stopping, so one call logs each broken one.
bool ValidateConfig(const gpusift_Config& c) {
  bool ok = true;
  auto rule = [&](bool broken, const char* message) {
    if (!broken) return;
    GpuSiftLog(1, kTag, "%s", message);
    ok = false;
  };
  rule(c.input_image_max_size < 1024,
       "Invalid configuration: input image size must be greater than or equal to 1024");
  rule(c.nb_sift_buffers == 0, "Invalid configuration: number of SIFT buffers must be greater than zero");
  rule(c.max_nb_sift_per_buffer == 0,
       "Invalid configuration: number of SIFT features per buffers must be greater than zero");
  rule(c.nb_scales_per_octave == 0,
       "Invalid configuration: number of scales per octave must be greater than zero");
  // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false.
  rule(!(c.input_image_blur_level >= 0.0f),
       "Invalid configuration: input image blur level cannot be negative");
  rule(!(c.seed_scale_sigma >= 0.0f), "Invalid configuration: seed scale blur level cannot be negative");
  // Upsampling doubles the input blur. With a seed sigma of 1.6, an input blur of 0.9 passes
  // without upsampling but counts as 1.8 and fails with it.
  rule(c.seed_scale_sigma < c.input_image_blur_level * (c.use_input_upsampling ? 2.0f : 1.0f),
       "Invalid configuration: the input image blur level (2x if upscaling activated) must be "
       "less than the seed scale blur level");
  rule(!(c.dog_intensity_threshold >= 0.0f),
       "Invalid configuration: the DoG intensity threshold cannot be negative");
  rule(!(c.dog_edge_threshold >= 0.0f), "Invalid configuration: the DoG edge threshold cannot be negative");
  rule(c.on_error_callback == nullptr,
       "Invalid configuration: the error callback function must not be NULL");
  rule(c.descriptor_normalization > 1, "Invalid configuration: unknown descriptor normalization");
  rule(c.pyramid_precision > 1,
       "Invalid configuration: invalid scale-space pyramid format precision specified)");
  return ok;
}

}  // namespace

// Builds the device first, then the memory, then the detector and matcher that use both, and last
// the optional debug presenter. The two early returns leave the caller's handle as it was; a later
// failure tears everything down and sets it to null. Failures here are logged and returned, not
// sent to the callback.
gpusift_Result gpusift_createInstance(gpusift_Instance* instance, const gpusift_Config* config) {
  if (gpuenv_getInstance() == VK_NULL_HANDLE) {
    GpuSiftLog(1, kTag,
               "gpusift_createInstance() failure: Vulkan API not available. gpusift_loadVulkan() "
               "must be called before using this function.");
    return GPUSIFT_VULKAN_ERROR;
  }
  if (!ValidateConfig(*config)) {
    GpuSiftLog(1, kTag, "gpusift_createInstance() failure: Invalid configuration detected.");
    return GPUSIFT_INVALID_INPUT;
  }
  // Stored in the caller's handle before the steps that can fail, because fail hands that handle
  // to gpusift_destroyInstance.
  gpusift_Instance inst = new gpusift_InstanceRecord();
  *instance = inst;
  inst->on_error = config->on_error_callback;
  auto fail = [&](const char* message) {
    GpuSiftLog(1, kTag, "%s", message);
    gpusift_destroyInstance(instance);
    return GPUSIFT_VULKAN_ERROR;
  };
  static const char* const kSwapchain[] = {"VK_KHR_swapchain"};
  gpuenv_Context_Config device_config;
  // The swapchain extension is requested only if gpusift_loadVulkan got its window surface
  // extensions.
  device_config.extension_count = gpuenv_renderingSupported() ? 1 : 0;
  device_config.extension_names = gpuenv_renderingSupported() ? kSwapchain : nullptr;
  device_config.general_queue_count = 1;
  device_config.async_compute_queue_count = 0;
  device_config.async_transfer_queue_count = 2;
  device_config.target_device_idx = config->gpu_device_idx;
  if (!gpuenv_createDevice(&inst->device, device_config))
    return fail("gpusift_createInstance() failure: An error occured when creating the Vulkan device");
  if (!SiftMemory_create(inst->device, *config, &inst->memory))
    return fail("gpusift_createInstance() failure: Failed to setup the required memory objects");
  if (!SiftDetector_create(inst->device, inst->memory, *config, &inst->detector))
    return fail("gpusift_createInstance() failure: Failed to setup the SIFT detector");
  if (!SiftMatcher_create(inst->device, inst->memory, &inst->matcher))
    return fail("gpusift_createInstance() failure: Failed to setup the SIFT matcher");
  if (config->use_debug_window) {
    if (!gpuenv_renderingSupported())
      return fail(
          "gpusift_createInstance() failure: external window information specified but Vulkan "
          "instance doesn't support rendering.");
    const gpuenv_ExternalWindowInfo window{config->debug_window_instance,
                                           config->debug_window_handle};
    if (!gpuenv_Context_create(inst->device, &inst->presenter, window))
      return fail("gpusift_createInstance() failure: An error occured when preparing the debug window");
  }
  GpuSiftLog(3, kTag, "gpusift_createInstance() success");
  return GPUSIFT_SUCCESS;
}

// Also cleans up a half-built instance for gpusift_createInstance, so the device and the presenter
// may be missing. A null handle does nothing, and the handle is set to null at the end, so a
// second call has no effect.
void gpusift_destroyInstance(gpusift_Instance* instance) {
  if (instance == nullptr || *instance == nullptr) return;
  gpusift_Instance inst = *instance;
  // The GPU must have stopped using the objects before they are freed.
  if (inst->device != nullptr && inst->device->device != VK_NULL_HANDLE)
    vkDeviceWaitIdle(inst->device->device);
  SiftMatcher_destroy(&inst->matcher);
  SiftDetector_destroy(&inst->detector);
  SiftMemory_destroy(&inst->memory);
  if (inst->presenter != nullptr) gpuenv_destroyDebugPresenter(inst->device, &inst->presenter);
  // The device goes last, since the objects above were created from it.
  gpuenv_destroyDevice(&inst->device);
  delete inst;
  *instance = nullptr;
}

// Does not block. A buffer is taken if a fence is not signalled and the buffer is the one the
// detector, or one of the two the matcher, was given last. With a detection running on buffer 0,
// that buffer is unavailable, while buffer 1 is free unless a matching uses it. The index itself
// is not checked here.
bool gpusift_isBufferAvailable(gpusift_Instance instance, uint32_t buffer_idx) {
  VkDevice dev = instance->device->device;
  if (!FenceSignalled(dev, instance->detector->fence) && instance->detector->buffer == buffer_idx)
    return false;
  if (!FenceSignalled(dev, instance->matcher->fence) &&
      (instance->matcher->buffer_a == buffer_idx || instance->matcher->buffer_b == buffer_idx))
    return false;
  return true;
}

// Checks the input, waits for earlier work, prepares the memory and submits; it returns while the
// GPU may still be detecting. Invalid input is refused before any waiting and leaves the buffers
// alone.
void gpusift_detectFeatures(gpusift_Instance instance, const uint8_t* image, uint32_t width,
                            uint32_t height, uint32_t target_buffer_idx) {
  const char* kInvalid = "gpusift_detectFeatures() error: invalid input.";
  if (!CheckBufferIndex(instance, target_buffer_idx)) return InvalidInput(instance, kInvalid);
  // Widened before multiplying: 65536 * 65536 would wrap to 0 in 32 bits and pass the maximum
  // check.
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  const uint32_t max_pixels = instance->memory->max_pixels;
  if (pixels > max_pixels) {
    GpuSiftLog(1, kTag,
               "Provided input image size (%d*%d=%d) is greater than the configured maximum image "
               "size (%d).",
               static_cast<int>(width), static_cast<int>(height), static_cast<int>(pixels),
               static_cast<int>(max_pixels));
    return InvalidInput(instance, kInvalid);
  }
  // The area alone lets narrow images through, such as 2048 x 1; the octave check below refuses
  // those by their smaller side.
  if (pixels < 1024) {
    GpuSiftLog(1, kTag,
               "Invalid input image size (%d*%d=%d). Input image size must be greater than or "
               "equal to 1024",
               static_cast<int>(width), static_cast<int>(height), static_cast<int>(pixels));
    return InvalidInput(instance, kInvalid);
  }
  // The pyramid needs at least one octave of at least 3 x 3 pixels.
  if (SiftMemory_octaveCount(width, height, instance->memory->upsampling) < 1) {
    GpuSiftLog(1, kTag,
               "Invalid input image size (%d*%d): the smaller side must be at least %d pixels",
               static_cast<int>(width), static_cast<int>(height),
               instance->memory->upsampling ? 16 : 32);
    return InvalidInput(instance, kInvalid);
  }
  // Waits for both even if the target buffer is free, because the instance has one pyramid and one
  // detector for all buffers.
  if (!WaitBoth(instance, "gpusift_detectFeatures()")) return Report(instance, GPUSIFT_VULKAN_ERROR);
  // Filled in by SiftMemory_prepareDetection and needed by SiftDetector_submit, so the preparation
  // must come first.
  bool changed = false;
  if (!SiftMemory_prepareDetection(instance->memory, image, width, height, target_buffer_idx,
                                   &changed))
    return VulkanError(instance,
                       "gpusift_detectFeatures() error: Failed to prepare the SiftMemory instance "
                       "for the input image and target buffer");
  if (!SiftDetector_submit(instance->detector, target_buffer_idx, changed))
    return VulkanError(instance, "gpusift_detectFeatures() error: Failed to start the detection pipeline.");
}

// Blocks if the buffer is in use. A packed buffer has its count in the layout; otherwise the
// counts of the octave sections are read and added, so that 300, 120 and 30 give 450. An error
// returns 0 after the callback has been told, while 0 without a callback means no features.
uint32_t gpusift_getFeaturesNumber(gpusift_Instance instance, uint32_t buffer_idx) {
  if (!CheckBufferIndex(instance, buffer_idx)) {
    InvalidInput(instance, "gpusift_getFeaturesNumber() error: invalid input.");
    return 0;
  }
  if (!WaitIfInUse(instance, buffer_idx, "gpusift_getFeaturesNumber()")) {
    Report(instance, GPUSIFT_VULKAN_ERROR);
    return 0;
  }
  SiftMemory* m = instance->memory;
  const SiftBufferLayout& layout = m->layouts[buffer_idx];
  // Leaves before the checks below, so the warnings about lost features and the dispatch limit
  // appear only while the buffer is unpacked.
  if (layout.packed) return layout.packed_count;
  std::vector<uint32_t> kept;
  uint64_t lost = 0;
  if (!SiftMemory_readCounts(m, buffer_idx, &kept, &lost)) {
    VulkanError(instance, "gpusift_getFeaturesNumber() error when retrieving the number of detected SIFT features.");
    return 0;
  }
  uint32_t total = 0;
  for (uint32_t k : kept) total += k;
  if (lost > 0)
    GpuSiftLog(1, "SiftMemory",
               "%d feature(s) lost because the SIFT buffer was full, consider increasing the "
               "maximum number of SIFT features per buffer in the configuration.",
               static_cast<int>(lost));
  // Vulkan limits the work groups per dimension of one dispatch, also of an indirect one. Each
  // octave is judged by itself: with a limit of 65535, sections of 40000 and 50000 pass although
  // their sum is larger. The warning leaves the total unchanged.
  const uint32_t limit = instance->device->properties.limits.maxComputeWorkGroupCount[0];
  for (uint32_t o = 0; o < kept.size(); ++o)
    if (kept[o] > limit)
      GpuSiftLog(1, "SiftMemory",
                 "Octave section %u produced %u features, above maxComputeWorkGroupCount[0]=%u of "
                 "%s: the orientation/descriptor indirect dispatch of this detection exceeded the "
                 "device limit, so the features of this octave are unreliable (undefined "
                 "behaviour). Lower max_nb_sift_per_buffer or raise the detection thresholds.",
                 o, kept[o], limit, instance->device->properties.deviceName);
  return total;
}

// No array length is passed, so the caller must provide the room beforehand, sized by
// gpusift_getFeaturesNumber for the same buffer.
void gpusift_downloadFeatures(gpusift_Instance instance, gpusift_Feature* features,
                              uint32_t buffer_idx) {
  if (!CheckBufferIndex(instance, buffer_idx))
    return InvalidInput(instance, "gpusift_downloadFeatures() error: invalid input.");
  if (!WaitIfInUse(instance, buffer_idx, "gpusift_downloadFeatures()"))
    return Report(instance, GPUSIFT_VULKAN_ERROR);
  if (!SiftMemory_downloadFeatures(instance->memory, buffer_idx, features))
    VulkanError(instance, "gpusift_downloadFeatures() error when downloading detection results.");
}

uint8_t gpusift_getScaleSpaceNbOctaves(gpusift_Instance instance) {
  return static_cast<uint8_t>(instance->memory->nb_octaves);
}

void gpusift_getScaleSpaceOctaveResolution(gpusift_Instance instance, uint8_t octave,
                                           uint32_t* width, uint32_t* height) {
  const uint32_t n = instance->memory->nb_octaves;
  // For an octave out of range, width and height keep their old values.
  if (octave >= n) {
    GpuSiftLog(1, kTag,
               "gpusift_getScaleSpaceOctaveResolution() error: invalid input. Requested octave idx "
               "is %d but the current number of octave is %d",
               static_cast<int>(octave), static_cast<int>(n));
    Report(instance, GPUSIFT_INVALID_INPUT);
    return;
  }
  *width = instance->memory->octave_resolution[octave].width;
  *height = instance->memory->octave_resolution[octave].height;
}

namespace {

// Shared path of the two public download functions below; kind selects the layer count and the
// error texts. Octave and scale are checked before the wait.
void DownloadPyramid(gpusift_Instance instance, uint8_t octave, uint8_t scale, float* pixels,
                     SiftPyramidKind kind) {
  const bool blurred = kind == SiftPyramidKind::kBlurred;
  const char* invalid = blurred ? "gpusift_downloadScaleSpaceImage() error: invalid input."
                                : "gpusift_downloadDoGImage() error: invalid input.";
  const uint32_t n = instance->memory->nb_octaves;
  // Each DoG layer is the difference of two neighbouring blurred ones, so there is one fewer. With
  // nb_scales at 3, valid scale indices are 0 to 5 for blurred and 0 to 4 for DoG images.
  const uint32_t layers = instance->memory->nb_scales + (blurred ? 3 : 2);
  if (octave >= n) {
    GpuSiftLog(1, kTag, "Requested octave idx is %d but the current number of octaves is %d",
               static_cast<int>(octave), static_cast<int>(n));
    return InvalidInput(instance, invalid);
  }
  if (scale >= layers) {
    GpuSiftLog(1, kTag, "Requested scale idx is %d but the number of %s scales is %d",
               static_cast<int>(scale), blurred ? "blurred" : "DoG", static_cast<int>(layers));
    return InvalidInput(instance, invalid);
  }
  // The pyramid belongs to detection, so the matcher's fence is not waited for.
  if (!Wait(instance->device->device, instance->detector->fence,
            blurred ? "gpusift_downloadScaleSpaceImage()" : "gpusift_downloadDoGImage()"))
    return Report(instance, GPUSIFT_VULKAN_ERROR);
  if (!SiftMemory_downloadPyramidImage(instance->memory, octave, scale, kind, pixels))
    VulkanError(instance,
                blurred ? "gpusift_downloadScaleSpaceImage() error when downloading pyramid "
                          "blurred image from GPU memory."
                        : "gpusift_downloadDoGImage() error when downloading pyramid DoG image "
                          "from GPU memory.");
}

}  // namespace

void gpusift_downloadScaleSpaceImage(gpusift_Instance instance, uint8_t octave, uint8_t scale,
                                     float* pixels) {
  DownloadPyramid(instance, octave, scale, pixels, SiftPyramidKind::kBlurred);
}

void gpusift_downloadDoGImage(gpusift_Instance instance, uint8_t octave, uint8_t scale,
                              float* pixels) {
  DownloadPyramid(instance, octave, scale, pixels, SiftPyramidKind::kDoG);
}

void gpusift_uploadFeatures(gpusift_Instance instance, const gpusift_Feature* features,
                            uint32_t count, uint32_t target_buffer_idx) {
  const char* kInvalid = "gpusift_uploadFeatures() error: invalid input.";
  if (!CheckBufferIndex(instance, target_buffer_idx)) return InvalidInput(instance, kInvalid);
  if (count > instance->memory->buffer_capacity) {
    GpuSiftLog(1, kTag,
               "Provided features count (%d) is greater than the configured maximum number of "
               "features per GPU buffer size (%d).",
               static_cast<int>(count), static_cast<int>(instance->memory->buffer_capacity));
    return InvalidInput(instance, kInvalid);
  }
  // The buffer must not be overwritten while the GPU uses it.
  if (!WaitIfInUse(instance, target_buffer_idx, "gpusift_uploadFeatures()"))
    return Report(instance, GPUSIFT_VULKAN_ERROR);
  if (!SiftMemory_uploadFeatures(instance->memory, target_buffer_idx, features, count))
    VulkanError(instance, "gpusift_uploadFeatures() error when uploading SIFT features to GPU memory.");
}

// Returns once the matching is submitted; gpusift_waitForMatchingCompletion and
// gpusift_downloadMatches wait for its end.
void gpusift_matchFeatures(gpusift_Instance instance, uint32_t buffer_a, uint32_t buffer_b) {
  if (!PrepareMatching(instance, buffer_a, buffer_b, "gpusift_matchFeatures() error: invalid input.",
                       "gpusift_matchFeatures()"))
    return;
  if (!SiftMatcher_submitMatching(instance->matcher, buffer_a, buffer_b))
    VulkanError(instance, "gpusift_matchFeatures() error: Failed to start the matching pipeline.");
}

void gpusift_matchFeaturesGuided(gpusift_Instance instance, uint32_t buffer_a, uint32_t buffer_b,
                                 const float* epipolar_matrix, const float* homography,
                                 uint32_t mode, float threshold) {
  const char* kInvalid = "gpusift_matchFeaturesGuided() error: invalid input.";
  if (!CheckBufferIndex(instance, buffer_a) || !CheckBufferIndex(instance, buffer_b))
    return InvalidInput(instance, kInvalid);
  // At least one of the two lowest bits must be set: 1, 2, 3 and 5 pass, 4 is refused. Tested
  // before PrepareMatching, which would drop the results of an earlier matching.
  if ((mode & 3u) == 0) return InvalidInput(instance, kInvalid);
  if (!PrepareMatching(instance, buffer_a, buffer_b, kInvalid, "gpusift_matchFeaturesGuided()"))
    return;
  // The matcher receives the threshold squared, 2.0 as 4.0; callers pass it unsquared.
  if (!SiftMatcher_submitGuidedMatching(instance->matcher, buffer_a, buffer_b, epipolar_matrix,
                                        homography, static_cast<int32_t>(mode),
                                        threshold * threshold))
    VulkanError(instance,
                "gpusift_matchFeaturesGuided() error: Failed to start the guided matching pipeline.");
}

void gpusift_matchFeaturesGuidedSphere(gpusift_Instance instance, uint32_t buffer_a,
                                       uint32_t buffer_b, const float* essential_matrix,
                                       float cx_a, float cy_a, float size_a, float cx_b,
                                       float cy_b, float size_b, float angular_threshold,
                                       float max_abs_sin_latitude) {
  if (!PrepareMatching(instance, buffer_a, buffer_b,
                       "gpusift_matchFeaturesGuidedSphere() error: invalid input.",
                       "gpusift_matchFeaturesGuidedSphere()"))
    return;
  // The matcher receives the sine of the angle, which grows only up to a right angle. Without the
  // upper bound, an angle of 2.0 would give about 0.91 and be stricter than pi/2, which gives 1.
  // Negative angles become 0.
  const float angle = std::clamp(angular_threshold, 0.0f, static_cast<float>(M_PI / 2));
  if (!SiftMatcher_submitSphereGuidedMatching(instance->matcher, buffer_a, buffer_b,
                                              essential_matrix, cx_a, cy_a, size_a, cx_b, cy_b,
                                              size_b, std::sin(angle), max_abs_sin_latitude))
    VulkanError(instance,
                "gpusift_matchFeaturesGuidedSphere() error: Failed to start the sphere guided "
                "matching pipeline.");
}

// Does not wait: the count was fixed when the matching was prepared, and it is 0 after a failed
// packing.
uint32_t gpusift_getMatchesNumber(gpusift_Instance instance) { return instance->memory->match_count; }

void gpusift_waitForMatchingCompletion(gpusift_Instance instance) {
  if (!Wait(instance->device->device, instance->matcher->fence, "gpusift_waitForMatchingCompletion()"))
    Report(instance, GPUSIFT_VULKAN_ERROR);
}

// Waits for the matcher, then copies from the mapped staging memory. The caller must provide room
// for as many records as gpusift_getMatchesNumber returns.
void gpusift_downloadMatches(gpusift_Instance instance, gpusift_Match* matches) {
  SiftMemory* m = instance->memory;
  if (!Wait(instance->device->device, instance->matcher->fence, "gpusift_downloadMatches()"))
    return Report(instance, GPUSIFT_VULKAN_ERROR);
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = m->match_staging_memory;
  range.size = VK_WHOLE_SIZE;
  // If the mapped memory is not host-coherent, the CPU could read stale data without this step. It
  // must come after the wait and before the copy.
  if (vkInvalidateMappedMemoryRanges(instance->device->device, 1, &range) != VK_SUCCESS) {
    GpuSiftLog(1, "SiftMemory", "Failed to invalidate the SIFT matches staging buffer memory");
    return VulkanError(instance, "gpusift_downloadMatches() error when downloading SIFT matches from GPU memory.");
  }
  // With no matches nothing is copied, so the array may then be null.
  if (m->match_count > 0)
    std::memcpy(matches, m->match_staging_mapped, static_cast<size_t>(m->match_count) * kSiftMatchBytes);
}

void gpusift_presentDebugFrame(gpusift_Instance instance) {
  // A missing debug window gives a warning in the log; the error callback is not called.
  if (instance->presenter == nullptr) {
    GpuSiftLog(2, kTag, "gpusift_presentDebugFrame() was called but instance has no external window configured.");
    return;
  }
  if (!gpuenv_presentDebugFrame(instance->device, instance->presenter))
    VulkanError(instance, "gpusift_presentDebugFrame(): error when rendering a debug frame to the provided window.");
}
