/*
 * Gives the library its Vulkan layer: one process-wide instance, the choice and opening of a GPU,
 * and small helpers for shaders, pipelines, memory, barriers and dispatches. gpuenv_createInstance
 * must succeed before gpuenv_createDevice, and devices must be destroyed before the instance.
 * Choosing a GPU runs from collected facts through a score to the best index, and the queue
 * families found on the way are stored in the device for opening it. Failures are logged through
 * GpuSiftLog and come back as false, a null handle or a negative index. The instance, the
 * rendering flag and the log level are plain globals without a lock.
 */
#include "gpu_sift/gpuenv.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu_sift_shaders.h"

namespace {

// Null means that no instance exists. gpuenv_createInstance refuses to run while it is set, and
// gpuenv_createDevice fails while it is not.
VkInstance g_instance = VK_NULL_HANDLE;
bool g_rendering = false;
// The highest level that is printed. At 3, levels 1 to 3 appear and 4 is dropped; 0 silences
// everything.
int g_log_level = 3;

constexpr const char* kDeviceTag = "VulkanDevice";
constexpr const char* kUtilsTag = "VulkanUtils";

// Names must match in full. An empty list offers nothing, which is how a failed query shows up
// here.
bool HasExtension(const std::vector<std::string>& available, const char* name) {
  for (const auto& a : available)
    if (a == name) return true;
  return false;
}

// Asks for the count, then for the records. Any failure returns an empty list, so every required
// extension then counts as missing and the device is refused, not accepted unchecked.
std::vector<std::string> DeviceExtensions(VkPhysicalDevice physical) {
  uint32_t count = 0;
  std::vector<std::string> names;
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS)
    return names;
  std::vector<VkExtensionProperties> props(count);
  // VK_INCOMPLETE also lands here: a list that grew between the two calls is treated as a failure,
  // not as a shorter list.
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, props.data()) !=
      VK_SUCCESS)
    return names;
  // The second call may lower count, so the loop follows it and not the size of the vector.
  for (uint32_t i = 0; i < count; ++i) names.emplace_back(props[i].extensionName);
  return names;
}

std::vector<VkQueueFamilyProperties> QueueFamilies(VkPhysicalDevice physical) {
  uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  return families;
}

// Required names not offered by the device, in their order.
std::vector<const char*> MissingExtensions(const std::vector<std::string>& available,
                                           uint32_t count, const char* const* names) {
  // Holds the caller's own pointers and copies no text, so the result is valid as long as the
  // names passed in.
  std::vector<const char*> missing;
  for (uint32_t i = 0; i < count; ++i)
    if (!HasExtension(available, names[i])) missing.push_back(names[i]);
  return missing;
}

}  // namespace

void GpuSiftLog(int level, const char* tag, const char* format, ...) {
  // The first two tests keep the level inside the colour table, whose usable entries are 1 to 4.
  // The third applies the current log level.
  if (level < 1 || level > 4 || level > g_log_level) return;
  static const char* const kColours[] = {"", "\x1b[31m", "\x1b[93m", "\x1b[32m", "\x1b[34m"};
  std::fputs(kColours[level], stdout);
  // The reset code follows the tag, so just the tag is coloured and the message keeps the
  // terminal's own colour.
  std::printf("[gpuenv:%s] \x1b[0m", tag);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  // Pushes the line out at once, so it is not left in the buffer if the process dies in the next
  // driver call.
  std::fflush(stdout);
}

void gpuenv_setLogLevel(int level) { g_log_level = level; }
int gpuenv_getLogLevel() { return g_log_level; }
VkInstance gpuenv_getInstance() { return g_instance; }
bool gpuenv_renderingSupported() { return g_rendering; }
void gpuenv_setRenderingSupported(bool supported) { g_rendering = supported; }

// The value must be exactly "1"; unset, "0" or "true" all mean no. It is read on each call, so a
// change to the environment counts from the next scoring on.
bool gpuenv_cpuDeviceAllowed() {
  const char* value = std::getenv("CORVANE_ALLOW_CPU_GPU");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Returns string literals, which the caller must not free.
const char* VkResultToString(VkResult code) {
  switch (code) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_EVENT_SET: return "VK_EVENT_SET";
    case VK_EVENT_RESET: return "VK_EVENT_RESET";
    case VK_INCOMPLETE: return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_UNKNOWN: return "VK_ERROR_UNKNOWN";
    default:
      // The returned text is the same for all unlisted codes, so the number itself goes to the log
      // here.
      GpuSiftLog(1, kUtilsTag, "#Unexpected VkResult value: %d#", static_cast<int>(code));
      return "#Unexpected VkResult value#";
  }
}

// Goes through the loader, the extensions and the layers before creating anything. A missing
// extension ends the attempt, while a missing layer costs a warning and is left out. The global
// handle is set at the very end, so a failed call leaves no instance behind.
bool gpuenv_createInstance(const gpuenv_InstanceConfig& config) {
  // Returns directly and not through fail(), which would destroy the instance that is already in
  // use.
  if (g_instance != VK_NULL_HANDLE) {
    GpuSiftLog(1, kDeviceTag,
               "gpuenv_createInstance() failure: a Vulkan instance has already been created.");
    return false;
  }
  // volk's function pointers are null until this has run, so it must come before the first Vulkan
  // call.
  if (volkInitialize() != VK_SUCCESS) {
    GpuSiftLog(1, kDeviceTag,
               "gpuenv_createInstance() failure: volk failed to load the Vulkan library at "
               "runtime.");
    GpuSiftLog(1, kDeviceTag,
               "This can happen when the Vulkan library cannot be found in the system "
               "(vulkan-1.dll on Windows, libvulkan.so or libvulkan.so.1 on Linux, "
               "libvulkan.dylib or libMoltenVK.dylib on Apple platforms)");
    return false;
  }
  // At every point where this is called the global is still null, so the destroy call has nothing
  // to release and just leaves it null.
  auto fail = [] {
    GpuSiftLog(1, kDeviceTag, "gpuenv_createInstance() failure");
    gpuenv_destroyInstance();
    return false;
  };

  uint32_t count = 0;
  std::vector<std::string> available;
  // If the listing fails, available stays empty and each extension the caller asked for is
  // reported as missing.
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS) {
    std::vector<VkExtensionProperties> props(count);
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, props.data()) == VK_SUCCESS)
      for (uint32_t i = 0; i < count; ++i) available.emplace_back(props[i].extensionName);
  }
  const auto missing =
      MissingExtensions(available, config.extension_count, config.extension_names);
  if (!missing.empty()) {
    GpuSiftLog(1, kDeviceTag,
               "Could not create VulkanInstance. The following required extensions are not "
               "supported: ");
    for (const char* name : missing) GpuSiftLog(1, kDeviceTag, "\t - %s", name);
    return fail();
  }
  std::vector<const char*> extensions(config.extension_names,
                                      config.extension_names + config.extension_count);
  VkInstanceCreateFlags flags = 0;
  // Newer loaders hide devices that implement Vulkan only in part, such as MoltenVK on Apple
  // platforms, unless this extension and the flag below are both given. It builds on the
  // properties2 extension, hence the double test.
  if (HasExtension(available, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME) &&
      HasExtension(available, VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME)) {
    extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
    extensions.push_back(VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);
    flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  }

  std::vector<const char*> layers;
  if (config.layer_count > 0) {
    // The layers are listed just when some were asked for. If the listing fails, the list is empty
    // and every requested layer gets the warning.
    uint32_t layer_count = 0;
    std::vector<VkLayerProperties> layer_props;
    if (vkEnumerateInstanceLayerProperties(&layer_count, nullptr) == VK_SUCCESS) {
      layer_props.resize(layer_count);
      if (vkEnumerateInstanceLayerProperties(&layer_count, layer_props.data()) != VK_SUCCESS)
        layer_props.clear();
    }
    for (uint32_t i = 0; i < config.layer_count; ++i) {
      bool found = false;
      for (const auto& p : layer_props) found |= std::strcmp(p.layerName, config.layer_names[i]) == 0;
      if (found) {
        layers.push_back(config.layer_names[i]);
      } else {
        GpuSiftLog(2, kDeviceTag,
                   "The requested layer %s is not supported by the Vulkan runtime and will not "
                   "be used",
                   config.layer_names[i]);
      }
    }
  }

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = config.application_name;
  app.applicationVersion = config.application_version;
  app.pEngineName = config.engine_name;
  app.engineVersion = config.engine_version;
  app.apiVersion = config.api_version;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.flags = flags;
  info.pApplicationInfo = &app;
  info.enabledLayerCount = static_cast<uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  VkInstance instance = VK_NULL_HANDLE;
  // Goes into a local first, so that the global changes on success alone.
  const VkResult result = vkCreateInstance(&info, nullptr, &instance);
  if (result != VK_SUCCESS) {
    GpuSiftLog(1, kDeviceTag, "Vulkan instance creation failed (vkCreateInstance: %s)",
               VkResultToString(result));
    return fail();
  }
  g_instance = instance;
  // Loads the functions that need an instance, among them those that list the GPUs. volk loads the
  // device functions here too, routed through the loader, so one set of pointers serves several
  // devices.
  volkLoadInstance(instance);
  return true;
}

// Vulkan requires all devices made from the instance to be gone first. Calling it again does
// nothing, since the handle is null by then.
void gpuenv_destroyInstance() {
  if (g_instance != VK_NULL_HANDLE) vkDestroyInstance(g_instance, nullptr);
  // The volk shipped here cannot release the loader library; dropping the
  // instance handle makes every later use start from a fresh instance.
  g_instance = VK_NULL_HANDLE;
}

// Takes the first family that has all required flags, none of the excluded ones and enough queues.
// With families graphics+compute+transfer, compute+transfer and transfer, asking for compute
// without graphics gives index 1. On failure *index keeps its old value.
bool gpuenv_findQueueFamilyIn(const std::vector<VkQueueFamilyProperties>& families,
                              uint32_t* index, VkQueueFlags required, VkQueueFlags excluded,
                              uint32_t min_count) {
  // Wanting zero queues counts as not found, so a kind nobody asked for is reported as
  // unavailable.
  if (min_count == 0) return false;
  for (uint32_t i = 0; i < families.size(); ++i) {
    const VkQueueFlags f = families[i].queueFlags;
    // The first test needs every required bit, while in the second a single excluded bit is enough
    // to reject the family.
    if ((f & required) == required && (f & excluded) == 0 && families[i].queueCount >= min_count) {
      *index = i;
      return true;
    }
  }
  return false;
}

bool gpuenv_findQueueFamily(VkPhysicalDevice physical_device, uint32_t* index,
                            VkQueueFlags required, VkQueueFlags excluded, uint32_t min_count) {
  // Gives the answer that the search would give, without querying the device.
  if (min_count == 0) return false;
  return gpuenv_findQueueFamilyIn(QueueFamilies(physical_device), index, required, excluded,
                                  min_count);
}

namespace {
// As a required mask, a family must have both bits. As an excluded mask, either bit alone rules a
// family out.
constexpr VkQueueFlags kGeneralFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;

// A family index means something only when its flag is true. Otherwise it stays 0, which is also a
// valid index, so check the flag first.
struct QueueSearch {
  bool general = false, compute = false, transfer = false;
  uint32_t general_family = 0, compute_family = 0, transfer_family = 0;
};

// The three searches cannot return the same family: general needs graphics and compute, compute
// forbids graphics, and transfer forbids both. CreateLogicalDevice relies on that.
QueueSearch SearchQueues(const std::vector<VkQueueFamilyProperties>& families, uint32_t g,
                         uint32_t c, uint32_t t) {
  QueueSearch s;
  s.general = gpuenv_findQueueFamilyIn(families, &s.general_family, kGeneralFlags, 0, g);
  s.compute = gpuenv_findQueueFamilyIn(families, &s.compute_family, VK_QUEUE_COMPUTE_BIT,
                                       VK_QUEUE_GRAPHICS_BIT, c);
  s.transfer = gpuenv_findQueueFamilyIn(families, &s.transfer_family, VK_QUEUE_TRANSFER_BIT,
                                        kGeneralFlags, t);
  return s;
}
}  // namespace

// Copies all that the scoring reads, so gpuenv_scoreDeviceFacts makes no Vulkan call and can be
// given invented facts.
gpuenv_DeviceFacts gpuenv_queryDeviceFacts(VkPhysicalDevice physical_device) {
  gpuenv_DeviceFacts facts;
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(physical_device, &props);
  facts.type = props.deviceType;
  facts.queue_families = QueueFamilies(physical_device);
  facts.extensions = DeviceExtensions(physical_device);
  VkPhysicalDeviceMemoryProperties mem{};
  vkGetPhysicalDeviceMemoryProperties(physical_device, &mem);
  // The heap array has a fixed size, and just the first memoryHeapCount entries are filled in.
  facts.heaps.assign(mem.memoryHeaps, mem.memoryHeaps + mem.memoryHeapCount);
  return facts;
}

// Adds the device type, 1000 for each kind of queue and the local memory in gigabytes; 0 means
// unusable. A discrete GPU with all three kinds and 8 GB gets 20000 + 3000 + 8 = 23008. An
// integrated one with the same gets 13008, so type outweighs queues, and queues outweigh memory.
float gpuenv_scoreDeviceFacts(const gpuenv_DeviceFacts& facts, uint32_t extension_count,
                              const char* const* extension_names, uint32_t general_count,
                              uint32_t compute_count, uint32_t transfer_count) {
  float score = 0.0f;
  switch (facts.type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      score = 20000.0f;
      GpuSiftLog(3, kDeviceTag, "\t\t -> Valid GPU type (DISCRETE_GPU)");
      break;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      score = 10000.0f;
      GpuSiftLog(3, kDeviceTag, "\t\t -> Valid GPU type (INTEGRATED_GPU)");
      break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      // Mesa's CPU device counts, below every real GPU, only when admitted.
      if (gpuenv_cpuDeviceAllowed()) {
        // With all its queue kinds a CPU device reaches 3001 plus its memory, still far below the
        // 11000 or more of a usable integrated GPU.
        score = 1.0f;
        GpuSiftLog(3, kDeviceTag, "\t\t -> Valid GPU type (CPU, admitted by CORVANE_ALLOW_CPU_GPU)");
        break;
      }
      GpuSiftLog(3, kDeviceTag,
                 "\t\t -> Invalid GPU type (CPU; admitted only with CORVANE_ALLOW_CPU_GPU=1)");
      return 0.0f;
    default:
      GpuSiftLog(3, kDeviceTag, "\t\t -> Invalid GPU type");
      return 0.0f;
  }
  const QueueSearch q =
      SearchQueues(facts.queue_families, general_count, compute_count, transfer_count);
  // A general family is a must. Asking for zero general queues ends here as well, because the
  // search then reports none.
  if (!q.general) {
    GpuSiftLog(3, kDeviceTag,
               "\t\t -> No general purpose queue family available or queue count requirement "
               "not met");
    return 0.0f;
  }
  // Here the general family is known to exist, so the bonus is 1000, 2000 or 3000. The dedicated
  // families are optional and raise the rank without being required.
  score += (1.0f + (q.compute ? 1.0f : 0.0f) + (q.transfer ? 1.0f : 0.0f)) * 1000.0f;
  GpuSiftLog(3, kDeviceTag, "\t\t -> General-purpose queue family available");
  if (q.compute) GpuSiftLog(3, kDeviceTag, "\t\t -> Support requirements on async-compute queues");
  if (q.transfer)
    GpuSiftLog(3, kDeviceTag, "\t\t -> Support requirements on async-transfer queues");
  // Whatever was scored so far is dropped if one extension is missing.
  const auto missing = MissingExtensions(facts.extensions, extension_count, extension_names);
  if (!missing.empty()) {
    GpuSiftLog(3, kDeviceTag, "\t\t -> Missing required device extension(s):");
    for (const char* name : missing) GpuSiftLog(3, kDeviceTag, "\t\t\t\"%s\"", name);
    return 0.0f;
  }
  GpuSiftLog(3, kDeviceTag, "\t\t -> Required device extensions supported");
  // Summed as a double, because heap sizes in bytes exceed what a float holds exactly.
  double local = 0.0;
  for (const auto& heap : facts.heaps)
    if (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) local += static_cast<double>(heap.size);
  // Decimal gigabytes. Next to a score above 16384 a float resolves about 0.002, so memory sizes
  // closer than some 2 MB may tie.
  const float gbytes = static_cast<float>(local) / 1e9f;
  GpuSiftLog(3, kDeviceTag, "\t\t -> Device local memory size %f Gbytes", gbytes);
  return score + gbytes;
}

float gpuenv_scoreDevice(VkPhysicalDevice physical_device, uint32_t extension_count,
                         const char* const* extension_names, uint32_t general_count,
                         uint32_t compute_count, uint32_t transfer_count) {
  return gpuenv_scoreDeviceFacts(gpuenv_queryDeviceFacts(physical_device), extension_count,
                                 extension_names, general_count, compute_count, transfer_count);
}

// Returns the index of the highest score, or -1 if none is above zero. For 0, 13008, 23008, 23008
// the answer is 2, as the first of equal scores wins.
int gpuenv_pickBestScore(const std::vector<float>& scores) {
  int best = -1;
  float best_score = 0.0f;
  for (size_t i = 0; i < scores.size(); ++i) {
    // The first entry is taken whatever its score, which gives the later ones something to beat.
    if (best < 0 || scores[i] > best_score) {
      best = static_cast<int>(i);
      best_score = scores[i];
    }
  }
  // A list of zeros leaves index 0 as the best, so the score is tested again before it is
  // returned.
  return best_score > 0.0f ? best : -1;
}

namespace {

// Fills in the physical half of the device record: handle, properties, memory types and queue
// families. A negative target index picks by score, any other names one device in Vulkan's listing
// order.
bool SelectPhysicalDevice(gpuenv_Device* dev, const gpuenv_Context_Config& config) {
  uint32_t count = 0;
  std::vector<VkPhysicalDevice> devices;
  if (vkEnumeratePhysicalDevices(g_instance, &count, nullptr) == VK_SUCCESS && count > 0) {
    devices.resize(count);
    if (vkEnumeratePhysicalDevices(g_instance, &count, devices.data()) != VK_SUCCESS)
      devices.clear();
    devices.resize(count);
  }
  if (devices.empty()) {
    GpuSiftLog(1, kDeviceTag, "No GPU with Vulkan support found.");
    return false;
  }
  VkPhysicalDevice chosen = VK_NULL_HANDLE;
  if (config.target_device_idx < 0) {
    GpuSiftLog(3, kDeviceTag, "Looking for GPU candidates:");
    std::vector<float> scores;
    for (size_t i = 0; i < devices.size(); ++i) {
      VkPhysicalDeviceProperties p{};
      vkGetPhysicalDeviceProperties(devices[i], &p);
      GpuSiftLog(3, kDeviceTag, "\t Device %d (name: %s, device ID: %d,vendor ID: %d)",
                 static_cast<int>(i), p.deviceName, static_cast<int>(p.deviceID),
                 static_cast<int>(p.vendorID));
      // The score uses the same queue counts as the final search below, so the families that were
      // rated are the ones that get used.
      const float s = gpuenv_scoreDevice(devices[i], config.extension_count,
                                         config.extension_names, config.general_queue_count,
                                         config.async_compute_queue_count,
                                         config.async_transfer_queue_count);
      GpuSiftLog(3, kDeviceTag, "\t\t -> Device score: %f (%s)", s, s != 0.0f ? "Valid" : "Invalid");
      scores.push_back(s);
    }
    const int best = gpuenv_pickBestScore(scores);
    if (best < 0) {
      GpuSiftLog(1, kDeviceTag,
                 "No valid GPU found (a CPU device counts only with CORVANE_ALLOW_CPU_GPU=1).");
      return false;
    }
    chosen = devices[best];
  } else {
    // The index is not negative here, so the cast keeps its value. With two devices, 0 and 1 pass
    // and 2 is refused.
    if (static_cast<uint32_t>(config.target_device_idx) >= devices.size()) {
      GpuSiftLog(1, kDeviceTag,
                 "Provided target_device_idx(%d) in gpuenv_Context_Config is invalid (out of "
                 "available GPU range)",
                 config.target_device_idx);
      return false;
    }
    chosen = devices[config.target_device_idx];
    // A device named by index gets no score, so the two needs that scoring would enforce,
    // extensions and a general queue family, are checked here.
    const auto missing = MissingExtensions(DeviceExtensions(chosen), config.extension_count,
                                           config.extension_names);
    if (!missing.empty()) {
      GpuSiftLog(1, kDeviceTag, "GPU selection is invalid. Missing required device extension(s):");
      for (const char* name : missing) GpuSiftLog(1, kDeviceTag, "\t -> %s", name);
      return false;
    }
    // The index found is not kept, because the search after both branches finds it again.
    uint32_t family = 0;
    if (!gpuenv_findQueueFamily(chosen, &family, kGeneralFlags, 0, config.general_queue_count)) {
      GpuSiftLog(1, kDeviceTag,
                 "GPU selection is invalid. No general purpose queue family available or queue "
                 "count requirement not met.");
      return false;
    }
  }
  dev->physical_device = chosen;
  vkGetPhysicalDeviceProperties(chosen, &dev->properties);
  vkGetPhysicalDeviceMemoryProperties(chosen, &dev->memory_properties);
  // Both branches have shown by now that a general family exists, so its index can be stored
  // without another test.
  const QueueSearch q =
      SearchQueues(QueueFamilies(chosen), config.general_queue_count,
                   config.async_compute_queue_count, config.async_transfer_queue_count);
  dev->general_family = q.general_family;
  // Missing async families are no error: the flag goes false, and CreateLogicalDevice then asks
  // for no such queues. The flag is also false when the requested count is zero.
  dev->async_compute_available = q.compute;
  dev->async_compute_family = q.compute_family;
  dev->async_transfer_available = q.transfer;
  dev->async_transfer_family = q.transfer_family;
  GpuSiftLog(3, kDeviceTag, "Selected GPU: %s [device ID=%d][vendor ID=%d]",
             dev->properties.deviceName, static_cast<int>(dev->properties.deviceID),
             static_cast<int>(dev->properties.vendorID));
  if (config.async_compute_queue_count > 0)
    GpuSiftLog(3, kDeviceTag, "GPU async compute support: %d", dev->async_compute_available);
  if (config.async_transfer_queue_count > 0)
    GpuSiftLog(3, kDeviceTag, "GPU async transfer support: %d", dev->async_transfer_available);
  return true;
}

// Needs the families and flags that SelectPhysicalDevice stored. It opens the device with the
// queues that are really available and then fetches their handles.
bool CreateLogicalDevice(gpuenv_Device* dev, const gpuenv_Context_Config& config) {
  std::vector<const char*> extensions(config.extension_names,
                                      config.extension_names + config.extension_count);
  // Vulkan demands that this extension be enabled on any device that offers it, so it is added
  // without the caller asking.
  if (HasExtension(DeviceExtensions(dev->physical_device), "VK_KHR_portability_subset"))
    extensions.push_back("VK_KHR_portability_subset");
  // Falls to zero without a dedicated family, so neither a creation entry nor a handle is
  // requested for it below.
  const uint32_t compute_count = dev->async_compute_available ? config.async_compute_queue_count : 0;
  const uint32_t transfer_count =
      dev->async_transfer_available ? config.async_transfer_queue_count : 0;
  const uint32_t max_count =
      std::max(config.general_queue_count, std::max(compute_count, transfer_count));
  // One list serves all entries, each reading as many values as it has queues, so it must be as
  // long as the largest count. Counts of 1, 2 and 1 give two values. It has to stay alive until
  // vkCreateDevice, since the entries hold pointers into it.
  const std::vector<float> priorities(std::max(max_count, 1u), 1.0f);
  std::vector<VkDeviceQueueCreateInfo> queues;
  auto add_queue = [&](uint32_t family, uint32_t count) {
    VkDeviceQueueCreateInfo q{};
    q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    q.queueFamilyIndex = family;
    q.queueCount = count;
    q.pQueuePriorities = priorities.data();
    queues.push_back(q);
  };
  // Vulkan wants each family at most once in this list. The flags used by SearchQueues keep the
  // three families apart.
  add_queue(dev->general_family, config.general_queue_count);
  if (compute_count > 0) add_queue(dev->async_compute_family, compute_count);
  if (transfer_count > 0) add_queue(dev->async_transfer_family, transfer_count);

  VkPhysicalDeviceVulkan13Features supported{};
  supported.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  VkPhysicalDeviceFeatures2 features2{};
  features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features2.pNext = &supported;
  vkGetPhysicalDeviceFeatures2(dev->physical_device, &features2);
  // Tested beforehand, as enabling an unsupported feature would make vkCreateDevice fail with a
  // less telling code.
  if (!supported.shaderIntegerDotProduct) {
    GpuSiftLog(1, kDeviceTag,
               "The selected GPU does not support shaderIntegerDotProduct (Vulkan 1.3), "
               "required by the SIFT matching shaders");
    return false;
  }
  // A second structure, not the queried one, because passing that back would switch on every 1.3
  // feature the device has.
  VkPhysicalDeviceVulkan13Features enabled{};
  enabled.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  enabled.shaderIntegerDotProduct = VK_TRUE;
  // The caller's chain hangs behind this one. It must not contain another structure of this type,
  // since Vulkan allows each type once in a chain.
  enabled.pNext = config.features_next;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &enabled;
  info.queueCreateInfoCount = static_cast<uint32_t>(queues.size());
  info.pQueueCreateInfos = queues.data();
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult result = vkCreateDevice(dev->physical_device, &info, nullptr, &dev->device);
  if (result != VK_SUCCESS) {
    // Keeps gpuenv_destroyDevice from calling vkDestroyDevice on a handle that was not created.
    dev->device = VK_NULL_HANDLE;
    GpuSiftLog(1, kDeviceTag, "Failed to create logical device (vkCreateDevice: %s)",
               VkResultToString(result));
    return false;
  }
  // Queue handles belong to the device and vanish with it, so they are stored but not released one
  // by one.
  dev->general_queues.resize(config.general_queue_count);
  for (uint32_t j = 0; j < config.general_queue_count; ++j)
    vkGetDeviceQueue(dev->device, dev->general_family, j, &dev->general_queues[j]);
  dev->async_compute_queues.resize(compute_count);
  for (uint32_t j = 0; j < compute_count; ++j)
    vkGetDeviceQueue(dev->device, dev->async_compute_family, j, &dev->async_compute_queues[j]);
  dev->async_transfer_queues.resize(transfer_count);
  for (uint32_t j = 0; j < transfer_count; ++j)
    vkGetDeviceQueue(dev->device, dev->async_transfer_family, j, &dev->async_transfer_queues[j]);
  return true;
}

}  // namespace

// The record is allocated first, because both steps write into it. Whatever *slot held before is
// overwritten, so it should be empty on entry. After a failure it is null.
bool gpuenv_createDevice(gpuenv_Device** slot, const gpuenv_Context_Config& config) {
  *slot = new gpuenv_Device();
  // The order matters: selection needs the instance, and opening needs the selected device. The
  // first failure skips the rest.
  if (g_instance == VK_NULL_HANDLE || !SelectPhysicalDevice(*slot, config) ||
      !CreateLogicalDevice(*slot, config)) {
    GpuSiftLog(1, kDeviceTag, "gpuenv_Device creation failed");
    gpuenv_destroyDevice(slot);
    return false;
  }
  return true;
}

// A null slot or an empty one is ignored, which allows repeated calls. Everything made from the
// device must be destroyed before this, and its queues must have finished their work.
void gpuenv_destroyDevice(gpuenv_Device** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  if ((*slot)->device != VK_NULL_HANDLE) vkDestroyDevice((*slot)->device, nullptr);
  delete *slot;
  *slot = nullptr;
}

// Starts a command buffer for one submission. After success, hand it to
// gpuenv_endInstantCommandBuffer with the same pool, which submits it and gives it back.
bool gpuenv_beginInstantCommandBuffer(VkDevice device, VkCommandPool pool, VkCommandBuffer* cmd) {
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkResult r = vkAllocateCommandBuffers(device, &alloc, cmd);
  if (r != VK_SUCCESS) {
    GpuSiftLog(1, kUtilsTag,
               "Failed to allocate command buffer in gpuenv_beginInstantCommandBuffer "
               "(vkAllocateCommandBuffers: %s)",
               VkResultToString(r));
    return false;
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  r = vkBeginCommandBuffer(*cmd, &begin);
  if (r != VK_SUCCESS) {
    GpuSiftLog(1, kUtilsTag,
               "Failed to begin command buffer in gpuenv_beginInstantCommandBuffer "
               "(vkBeginCommandBuffer: %s)",
               VkResultToString(r));
    // Returns the buffer to the pool, so the caller has nothing to clean up after a false.
    vkFreeCommandBuffers(device, pool, 1, cmd);
    return false;
  }
  return true;
}

// Submits the recorded commands and blocks until they are done, so their results can be used as
// soon as this returns true.
bool gpuenv_endInstantCommandBuffer(VkDevice device, VkQueue queue, VkCommandPool pool,
                                    VkCommandBuffer cmd) {
  VkResult r = vkEndCommandBuffer(cmd);
  if (r != VK_SUCCESS) {
    GpuSiftLog(1, kUtilsTag,
               "Failed to end command buffer in gpuenv_endInstantCommandBuffer "
               "(vkEndCommandBuffer: %s)",
               VkResultToString(r));
    return false;
  }
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  r = vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
  if (r != VK_SUCCESS) {
    GpuSiftLog(1, kUtilsTag,
               "Failed to submit command buffer in gpuenv_endInstantCommandBuffer "
               "(vkQueueSubmit: %s)",
               VkResultToString(r));
    return false;
  }
  // Waits for the whole queue, including work that others submitted to it, so this suits setup and
  // transfers more than a busy queue.
  r = vkQueueWaitIdle(queue);
  if (r != VK_SUCCESS) {
    GpuSiftLog(1, kUtilsTag,
               "vkQueueWaitIdle failed in gpuenv_endInstantCommandBuffer (vkQueueWaitIdle: %s)",
               VkResultToString(r));
    return false;
  }
  // Allowed only because the wait has ended: a command buffer must not be freed while the GPU may
  // still run it.
  vkFreeCommandBuffers(device, pool, 1, &cmd);
  return true;
}

namespace {
// Links the path that callers ask for to the name under which the compiled code is embedded. No
// file is opened at run time.
struct ShaderEntry {
  const char* path;
  const char* embedded_name;
};
// The twelve shaders, the variants that declare their storage images r16f
// for the 16-bit pyramid format, then the matching shaders' one-query form
// that devices other than CPU devices run, and the CPU form that reads the
// SIFT buffers as texels.
constexpr ShaderEntry kShaders[] = {
    {"shaders/GaussianBlur.comp.spv", "GaussianBlur"},
    {"shaders/GaussianBlurInterpolated.comp.spv", "GaussianBlurInterpolated"},
    {"shaders/Downsample.comp.spv", "Downsample"},
    {"shaders/DifferenceOfGaussian.comp.spv", "DifferenceOfGaussian"},
    {"shaders/ExtractKeypoints.comp.spv", "ExtractKeypoints"},
    {"shaders/ComputeOrientation.comp.spv", "ComputeOrientation"},
    {"shaders/ComputeDescriptors.comp.spv", "ComputeDescriptors"},
    {"shaders/Get2NearestNeighbors.comp.spv", "Get2NearestNeighbors"},
    {"shaders/Get2NearestNeighborsGuided.comp.spv", "Get2NearestNeighborsGuided"},
    {"shaders/Get2NearestNeighborsGuidedSphere.comp.spv", "Get2NearestNeighborsGuidedSphere"},
    {"shaders/Get2NearestNeighborsSplitK.comp.spv", "Get2NearestNeighborsSplitK"},
    {"shaders/Reduce2NN.comp.spv", "Reduce2NN"},
    {"shaders/GaussianBlur.r16f.comp.spv", "GaussianBlur_r16f"},
    {"shaders/GaussianBlurInterpolated.r16f.comp.spv", "GaussianBlurInterpolated_r16f"},
    {"shaders/Downsample.r16f.comp.spv", "Downsample_r16f"},
    {"shaders/DifferenceOfGaussian.r16f.comp.spv", "DifferenceOfGaussian_r16f"},
    {"shaders/ExtractKeypoints.r16f.comp.spv", "ExtractKeypoints_r16f"},
    {"shaders/ComputeOrientation.r16f.comp.spv", "ComputeOrientation_r16f"},
    // The descriptor shader's form for CPU devices.
    {"shaders/ComputeDescriptors.private_bins.comp.spv", "ComputeDescriptors_private_bins"},
    {"shaders/Get2NearestNeighbors.one_query.comp.spv", "Get2NearestNeighbors_one_query"},
    {"shaders/Get2NearestNeighborsGuided.one_query.comp.spv",
     "Get2NearestNeighborsGuided_one_query"},
    {"shaders/Get2NearestNeighborsGuidedSphere.one_query.comp.spv",
     "Get2NearestNeighborsGuidedSphere_one_query"},
    {"shaders/Get2NearestNeighborsSplitK.one_query.comp.spv",
     "Get2NearestNeighborsSplitK_one_query"},
    {"shaders/Get2NearestNeighbors.texels.comp.spv", "Get2NearestNeighbors_texels"},
    {"shaders/Get2NearestNeighborsGuided.texels.comp.spv", "Get2NearestNeighborsGuided_texels"},
    {"shaders/Get2NearestNeighborsGuidedSphere.texels.comp.spv",
     "Get2NearestNeighborsGuidedSphere_texels"},
    {"shaders/Get2NearestNeighborsSplitK.texels.comp.spv", "Get2NearestNeighborsSplitK_texels"},
};
}  // namespace

const std::vector<std::string>& gpuenv_embeddedShaderPaths() {
  // Built on the first call, which C++ makes thread-safe for a local static, and kept until the
  // process ends, so the returned reference stays valid.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    for (const auto& e : kShaders) p.emplace_back(e.path);
    return p;
  }();
  return paths;
}

// The path must match a table entry exactly. The caller owns the module and may destroy it as soon
// as its pipelines exist.
bool LoadEmbeddedShaderModule(VkDevice device, const char* path, VkShaderModule* module) {
  for (const auto& entry : kShaders) {
    if (std::strcmp(entry.path, path) != 0) continue;
    const auto code = gpusift_shaders::FindShader(entry.embedded_name);
    // A table entry without embedded code leaves the loop and gets the same "Failed to find"
    // message as an unknown path.
    if (!code) break;
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes although pCode points to 32-bit words, so an element count
    // would be four times too small.
    info.codeSize = code->size_bytes();
    info.pCode = code->data();
    const VkResult r = vkCreateShaderModule(device, &info, nullptr, module);
    if (r != VK_SUCCESS) {
      GpuSiftLog(1, kUtilsTag, "Failed to create shader module from file %s (vkCreateShaderModule: %s)",
                 path, VkResultToString(r));
      return false;
    }
    return true;
  }
  GpuSiftLog(1, kUtilsTag, "Failed to find %s in the embedded shaders code", path);
  return false;
}

// Builds a pipeline with one descriptor set and at most one block of push constants starting at
// offset 0. The layout comes back separately, because it is needed again when binding sets and
// pushing constants.
bool CreateComputePipeline(VkDevice device, VkShaderModule module, VkDescriptorSetLayout layout,
                           uint32_t push_constant_size, VkPipelineLayout* pipeline_layout,
                           VkPipeline* pipeline) {
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_constant_size};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &layout;
  // Vulkan forbids a range of size zero, so a shader without push constants gets no range at all.
  layout_info.pushConstantRangeCount = push_constant_size > 0 ? 1 : 0;
  layout_info.pPushConstantRanges = push_constant_size > 0 ? &range : nullptr;
  VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, pipeline_layout);
  if (r != VK_SUCCESS) {
    *pipeline_layout = VK_NULL_HANDLE;
    GpuSiftLog(1, kUtilsTag, "Pipeline layout creation failed (vkCreatePipelineLayout: %s)",
               VkResultToString(r));
    return false;
  }
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = *pipeline_layout;
  info.flags = VK_PIPELINE_CREATE_DISPATCH_BASE_BIT;  // lets gpuenv_dispatch split
  info.basePipelineIndex = -1;
  // The layout already exists at this point. If this call fails it stays in *pipeline_layout and
  // still has to be destroyed.
  r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, pipeline);
  if (r != VK_SUCCESS) {
    *pipeline = VK_NULL_HANDLE;
    GpuSiftLog(1, kUtilsTag, "Compute pipeline creation failed (vkCreateComputePipelines: %s)",
               VkResultToString(r));
    return false;
  }
  return true;
}

// Creates the image without any memory; the caller must allocate and bind some before using it or
// making views.
bool CreateImage(VkImage* image, VkDevice device, VkFormat format, VkExtent3D extent,
                 uint32_t array_layers, VkImageUsageFlags usage) {
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = extent;
  info.mipLevels = 1;
  info.arrayLayers = array_layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  // The memory layout is the driver's own, so pixels go in and out through copies or shaders, not
  // by mapping.
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The first barrier on the image must start from the undefined layout, and the contents mean
  // nothing until something writes them.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const VkResult r = vkCreateImage(device, &info, nullptr, image);
  if (r != VK_SUCCESS) {
    *image = VK_NULL_HANDLE;
    GpuSiftLog(1, kUtilsTag, "Failed to create image (vkCreateImage: %s)", VkResultToString(r));
    return false;
  }
  return true;
}

// Returns the first type allowed by type_bits that has all the wanted flags. With type_bits 6,
// types 1 and 2 are allowed; if only type 2 is host visible, asking for that gives 2. Extra flags
// on a type do no harm.
int gpuenv_findMemoryType(const VkPhysicalDeviceMemoryProperties& properties,
                          uint32_t type_bits, VkMemoryPropertyFlags flags) {
  // Vulkan has at most 32 memory types, so the shift stays inside the 32-bit mask.
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i)
    if ((type_bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags)
      return static_cast<int>(i);
  return -1;
}

// Creates a buffer with an allocation of its own. A failure after the first step releases nothing
// here: what was made stays in *buffer and *memory, so set both to null beforehand and destroy
// what is not null.
bool gpuenv_createBuffer(const gpuenv_Device* device, VkDeviceSize size,
                         VkBufferUsageFlags usage, VkMemoryPropertyFlags memory_flags,
                         VkBuffer* buffer, VkDeviceMemory* memory) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  // One queue family owns the buffer at a time, so moving its contents to another family takes
  // gpuenv_ownershipBarrier.
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = vkCreateBuffer(device->device, &info, nullptr, buffer);
  if (r != VK_SUCCESS) {
    *buffer = VK_NULL_HANDLE;
    GpuSiftLog(1, kUtilsTag, "Failed to create buffer (vkCreateBuffer: %s)", VkResultToString(r));
    return false;
  }
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(device->device, *buffer, &req);
  // The buffer must exist before this, because the driver reports the allowed memory types per
  // buffer.
  const int type = gpuenv_findMemoryType(device->memory_properties, req.memoryTypeBits, memory_flags);
  if (type < 0) {
    GpuSiftLog(1, kUtilsTag, "No memory type with the required properties for a buffer of %llu bytes",
               static_cast<unsigned long long>(size));
    return false;
  }
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The required size can be larger than the requested one because of alignment, so allocating
  // just size bytes could be too little.
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = static_cast<uint32_t>(type);
  r = vkAllocateMemory(device->device, &alloc, nullptr, memory);
  if (r != VK_SUCCESS) {
    *memory = VK_NULL_HANDLE;
    GpuSiftLog(1, kUtilsTag, "Failed to allocate buffer memory (vkAllocateMemory: %s)",
               VkResultToString(r));
    return false;
  }
  // Offset 0 meets any alignment, as the allocation holds this buffer alone.
  r = vkBindBufferMemory(device->device, *buffer, *memory, 0);
  if (r != VK_SUCCESS) {
    GpuSiftLog(1, kUtilsTag, "Failed to bind buffer memory (vkBindBufferMemory: %s)",
               VkResultToString(r));
    return false;
  }
  return true;
}

// The host cannot signal a fence, only reset it or wait for it. Swapping in one that is born
// signalled lets the next wait return at once, for example after a failed submission. The old
// fence must not belong to work still running.
void gpuenv_replaceWithSignalledFence(VkDevice device, VkFence* fence) {
  if (*fence != VK_NULL_HANDLE) vkDestroyFence(device, *fence, nullptr);
  VkFenceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  // On failure the slot holds null, not the handle just destroyed, so callers must test it before
  // waiting.
  if (vkCreateFence(device, &info, nullptr, fence) != VK_SUCCESS) {
    *fence = VK_NULL_HANDLE;
    GpuSiftLog(1, kUtilsTag, "Failed to create a Vulkan fence");
  }
}

// vkGetDeviceProcAddr returns null for a command whose extension is not enabled on the device, so
// the lookup itself tells whether markers can be used.
gpuenv_DebugMarkers gpuenv_loadDebugMarkers(VkDevice device) {
  gpuenv_DebugMarkers m;
  m.begin = reinterpret_cast<PFN_vkCmdDebugMarkerBeginEXT>(
      vkGetDeviceProcAddr(device, "vkCmdDebugMarkerBeginEXT"));
  m.end = reinterpret_cast<PFN_vkCmdDebugMarkerEndEXT>(
      vkGetDeviceProcAddr(device, "vkCmdDebugMarkerEndEXT"));
  // Both functions are needed: with just one of them, labels would be opened and not closed, or
  // the reverse.
  m.enabled = m.begin != nullptr && m.end != nullptr;
  return m;
}

// Must be paired with gpuenv_endMarker on the same command buffer. Both look at the same flag, so
// either both record something or neither does.
void gpuenv_beginMarker(const gpuenv_DebugMarkers& markers, VkCommandBuffer cmd,
                        const char* label) {
  if (!markers.enabled) return;
  VkDebugMarkerMarkerInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_MARKER_MARKER_INFO_EXT;
  info.pMarkerName = label;
  markers.begin(cmd, &info);
}

void gpuenv_endMarker(const gpuenv_DebugMarkers& markers, VkCommandBuffer cmd) {
  if (markers.enabled) markers.end(cmd);
}

// Moves buffer ranges from one queue family to another. Vulkan needs this recorded twice, first on
// a queue of the source family and then on one of the target family, with the same ranges and
// families, and a semaphore to order the two submissions.
void gpuenv_ownershipBarrier(VkCommandBuffer cmd, const std::vector<gpuenv_BufferRange>& ranges,
                             uint32_t src_family, uint32_t dst_family,
                             VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  std::vector<VkBufferMemoryBarrier> barriers;
  for (const auto& r : ranges) {
    VkBufferMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    b.srcQueueFamilyIndex = src_family;
    b.dstQueueFamilyIndex = dst_family;
    b.buffer = r.buffer;
    b.offset = r.offset;
    b.size = r.size;
    barriers.push_back(b);
  }
  // All ranges share one stage pair, so ranges that need different stages take separate calls.
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr,
                       static_cast<uint32_t>(barriers.size()), barriers.data(), 0, nullptr);
}

// Queues a barrier and returns the object, so calls can be chained. Nothing reaches the command
// buffer until Record.
gpuenv_Barriers& gpuenv_Barriers::Image(VkImage image, uint32_t base_layer, uint32_t layer_count,
                                        VkAccessFlags src, VkAccessFlags dst,
                                        VkImageLayout old_layout, VkImageLayout new_layout) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = old_layout;
  b.newLayout = new_layout;
  // Ignored families mean that the queue owner stays the same; the barrier covers memory access
  // and layout alone.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // One mip level, matching CreateImage, and a run of layers: base 2 with count 3 covers layers 2,
  // 3 and 4.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, base_layer, layer_count};
  images_.push_back(b);
  return *this;
}

// Works like Image but without a layout, because buffers have none. The range must lie within the
// buffer.
gpuenv_Barriers& gpuenv_Barriers::Buffer(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                                         VkAccessFlags src, VkAccessFlags dst) {
  VkBufferMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer;
  b.offset = offset;
  b.size = size;
  buffers_.push_back(b);
  return *this;
}

// Sends everything queued in one command, so all of it shares the same pair of stages. With
// nothing queued the command still makes the later stages wait for the earlier ones.
void gpuenv_Barriers::Record(VkCommandBuffer cmd, VkPipelineStageFlags src_stage,
                             VkPipelineStageFlags dst_stage) {
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr,
                       static_cast<uint32_t>(buffers_.size()), buffers_.data(),
                       static_cast<uint32_t>(images_.size()), images_.data());
  // Emptied so that the object can be filled again without repeating old barriers.
  images_.clear();
  buffers_.clear();
}

// Splits a dispatch along X when it exceeds the device limit. With a limit of 65535, 150000 groups
// become runs of 65535, 65535 and 18930 starting at 0, 65535 and 131070. Y and Z are not split and
// must fit the limit. The pipeline needs the dispatch base flag that CreateComputePipeline sets.
void gpuenv_dispatch(VkCommandBuffer cmd, const VkPhysicalDeviceLimits& limits,
                     uint32_t groups_x, uint32_t groups_y, uint32_t groups_z) {
  // An empty dispatch records nothing, so callers may pass a computed count of zero.
  if (groups_x == 0 || groups_y == 0 || groups_z == 0) return;
  // At least 1, because a step of zero would keep the loop below from ending.
  const uint32_t max_x = std::max(1u, limits.maxComputeWorkGroupCount[0]);
  // The base is added to gl_WorkGroupID, so shaders see the same ids as in one large dispatch.
  // gl_NumWorkGroups holds the size of each run, so shaders must not take the total from it.
  for (uint32_t base = 0; base < groups_x; base += max_x)
    vkCmdDispatchBase(cmd, base, 0, 0, std::min(max_x, groups_x - base), groups_y, groups_z);
}

struct gpuenv_DebugPresenter {
  uint32_t width = 300;
  uint32_t height = 100;
};

// Returns false on every path, so a debug window cannot be had through this function. A valid
// presenter pointer is set to null, which leaves the caller nothing to destroy.
bool gpuenv_Context_create(gpuenv_Device* /*device*/, gpuenv_DebugPresenter** presenter,
                           const gpuenv_ExternalWindowInfo& /*window*/) {
  if (presenter == nullptr) {
    GpuSiftLog(1, "DebugPresenter",
               "gpuenv_Context_create(): debug_presenter argument must not be NULL");
    return false;
  }
  GpuSiftLog(1, "VulkanSurface",
             "Failed to create the VkSurface object (error code: %s): window surfaces of the "
             "debug window are not supported on this platform",
             VkResultToString(VK_ERROR_EXTENSION_NOT_PRESENT));
  GpuSiftLog(1, "DebugPresenter", "Failed to create the gpuenv_DebugPresenter.");
  *presenter = nullptr;
  return false;
}

// Takes the address of the pointer so that it can be cleared after the delete; a second call then
// logs an error and does not delete twice. Callers without a presenter should skip the call, as
// null is reported as an error.
void gpuenv_destroyDebugPresenter(gpuenv_Device* /*device*/, gpuenv_DebugPresenter** presenter) {
  if (presenter == nullptr) {
    GpuSiftLog(1, "DebugPresenter",
               "gpuenv_destroyDebugPresenter() called with a NULL gpuenv_DebugPresenter pointer");
    return;
  }
  if (*presenter == nullptr) {
    GpuSiftLog(1, "DebugPresenter",
               "gpuenv_destroyDebugPresenter() called with a NULL gpuenv_DebugPresenter");
    return;
  }
  delete *presenter;
  *presenter = nullptr;
}

// False tells the caller that no frame was shown. Neither argument is looked at, so null is
// accepted for both.
bool gpuenv_presentDebugFrame(gpuenv_Device* /*device*/, gpuenv_DebugPresenter* /*presenter*/) {
  return false;
}
