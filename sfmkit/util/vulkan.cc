/*
 * Two separate routes lead to the physical devices. The selection route loads one shared instance
 * under a lock, summarises its devices, drops repeated UUIDs and returns the enumeration indices
 * of the discrete GPUs, throwing when there are none. The description route creates a short-lived
 * instance, resolves its functions by name, filters and describes the devices, then destroys that
 * instance without touching the shared one. Both routes use the same UUID formatting and type
 * names, and both read the CPU-device variable anew on each call.
 */
#include "sfmkit/util/vulkan.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/gpuenv.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Only the exact string "1" admits the CPU device; "true", "01" or an unset variable do not. The
// value is not cached, so a change of the environment takes effect at the next selection or
// enumeration.
bool CpuDeviceAllowed() {
  const char* value = std::getenv("CORVANE_ALLOW_CPU_GPU");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Discrete GPUs, and the CPU device when the suite's variable admits it.
bool CountsAsDiscrete(int32_t type) {
  // Narrower than IsDescribedVulkanDevice: an integrated "Apple M" GPU, or an AMD or NVIDIA device
  // of type OTHER, is described there but does not count here.
  return type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ||
         (type == VK_PHYSICAL_DEVICE_TYPE_CPU && CpuDeviceAllowed());
}

// Two lower-case digits per byte with a leading zero, so byte 10 gives "0a" and the length is
// always 2 * n. UUID comparison relies on this fixed form.
std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += FormatString("%02x", bytes[i]);
  return out;
}

// Gigabytes are decimal (1e9 bytes), so a heap of 8 GiB, 8589934592 bytes, prints as "8.6 GB".
std::string Entry(const VulkanDeviceSummary& d) {
  return FormatString("%s [%s, %.1f GB]", d.name.c_str(), VulkanDeviceTypeName(d.device_type).c_str(),
                      static_cast<double>(d.device_local_memory) / 1e9);
}

}  // namespace

bool LoadVulkanApi() {
  static std::mutex mutex;
  // The check and the load must happen under one lock; otherwise two threads could both see no
  // instance and both start loading.
  std::lock_guard<std::mutex> lock(mutex);
  // The load runs only while no instance exists. A failure is not remembered, so a later call
  // tries again.
  if (gpuenv_getInstance() == VK_NULL_HANDLE && gpusift_loadVulkan() != GPUSIFT_SUCCESS) {
    LOG(ERROR) << "Failed to load the Vulkan API";
    return false;
  }
  return gpuenv_getInstance() != VK_NULL_HANDLE;
}

std::vector<VkPhysicalDevice> VulkanPhysicalDevices() {
  if (!LoadVulkanApi()) return {};
  VkInstance instance = gpuenv_getInstance();
  uint32_t count = 0;
  // The first call only asks for the number of devices, so that the vector can be sized for the
  // second.
  if (vkEnumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS || count == 0) return {};
  std::vector<VkPhysicalDevice> handles(count);
  // VK_INCOMPLETE is not VK_SUCCESS either, so if devices appear between the two calls the result
  // is an empty list, not a partial one.
  if (vkEnumeratePhysicalDevices(instance, &count, handles.data()) != VK_SUCCESS) return {};
  // The second call writes back how many handles it filled in; trimming to that drops unused null
  // entries.
  handles.resize(count);
  return handles;
}

std::vector<VulkanDeviceSummary> ListVulkanDevices() {
  const std::vector<VkPhysicalDevice> handles = VulkanPhysicalDevices();
  std::vector<VulkanDeviceSummary> devices;
  for (uint32_t i = 0; i < handles.size(); ++i) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(handles[i], &props);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(handles[i], &memory);
    VulkanDeviceSummary d;
    // The index is taken before duplicates are dropped, so it keeps matching the order of
    // VulkanPhysicalDevices even when the returned list has gaps, such as 0, 2, 3.
    d.index = i;
    d.name = props.deviceName;
    d.device_type = props.deviceType;
    d.device_uuid = FormatUuidHex(vkGetPhysicalDeviceProperties2, handles[i]).device_uuid;
    // A device may expose several device-local heaps; their sizes are added up, and heaps without
    // the flag are left out.
    for (uint32_t h = 0; h < memory.memoryHeapCount; ++h)
      if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
        d.device_local_memory += memory.memoryHeaps[h].size;
    devices.push_back(d);
  }
  return DeduplicateVulkanDevices(devices);
}

// Each device is compared with those already kept, so the first report of a GPU wins and the input
// order is preserved.
std::vector<VulkanDeviceSummary> DeduplicateVulkanDevices(
    const std::vector<VulkanDeviceSummary>& devices) {
  std::vector<VulkanDeviceSummary> kept;
  for (const auto& d : devices) {
    bool repeated = false;
    // An empty UUID means the identity is unknown, not equal: two devices without UUIDs are both
    // kept.
    for (const auto& k : kept) repeated |= !d.device_uuid.empty() && k.device_uuid == d.device_uuid;
    if (repeated) {
      LOG(WARNING) << "Vulkan reported physical device " << d.index << " (" << d.name
                   << ") more than once; it shares deviceUUID " << d.device_uuid
                   << " with an earlier entry and is being ignored. This usually means the GPU "
                      "driver is registered as more than one ICD.";
      continue;
    }
    kept.push_back(d);
  }
  return kept;
}

std::string FormatVulkanDeviceList(const std::vector<VulkanDeviceSummary>& devices) {
  std::string out;
  for (size_t i = 0; i < devices.size(); ++i) out += (i > 0 ? ", " : "") + Entry(devices[i]);
  return out;
}

std::vector<int> SelectDiscreteGpus(bool use_all, const std::string& stage_name) {
  return SelectDiscreteGpusFrom(ListVulkanDevices(), use_all, stage_name);
}

std::vector<int> SelectDiscreteGpusFrom(const std::vector<VulkanDeviceSummary>& devices,
                                        bool use_all, const std::string& stage_name) {
  // Entries are copied with their original index, which is what the function returns; a position
  // in this filtered list would name the wrong GPU.
  std::vector<VulkanDeviceSummary> discrete;
  for (const auto& d : devices)
    if (CountsAsDiscrete(d.device_type)) discrete.push_back(d);
  if (discrete.empty()) {
    std::string message = stage_name + " requires a discrete GPU, but none is available. ";
    message += devices.empty()
                   ? "No Vulkan device was found at all -- check that GPU drivers are installed."
                   : "Devices found: " + FormatVulkanDeviceList(devices);
    // The hint about the variable is added once, however many CPU devices there are, and not at
    // all when the list has none.
    for (const auto& d : devices) {
      if (d.device_type != VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
      message += ". A CPU device is used only when CORVANE_ALLOW_CPU_GPU=1 is set (slow).";
      break;
    }
    LOG(ERROR) << message;
    throw std::invalid_argument(message);
  }
  std::vector<int> indices;
  if (use_all) {
    LOG(INFO) << stage_name << ": using " << discrete.size()
              << " discrete GPU(s): " << FormatVulkanDeviceList(discrete);
    for (const auto& d : discrete) indices.push_back(static_cast<int>(d.index));
    return indices;
  }
  // The list cannot be empty here, because that case has thrown above. The comparison is strict,
  // so among equal sizes the earliest device stays: 8 GB and 8 GB picks the first.
  const VulkanDeviceSummary* best = &discrete[0];
  for (const auto& d : discrete)
    if (d.device_local_memory > best->device_local_memory) best = &d;
  LOG(INFO) << stage_name << ": using " << Entry(*best) << " out of " << devices.size()
            << " Vulkan device(s)";
  return {static_cast<int>(best->index)};
}

bool IsDescribedVulkanDevice(const VkPhysicalDeviceProperties& p) {
  switch (p.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return true;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      // Compares the first seven characters, so "Apple M2" passes and "Intel UHD" does not.
      return std::strncmp(p.deviceName, "Apple M", 7) == 0;
    case VK_PHYSICAL_DEVICE_TYPE_OTHER:
      // The vendors that VulkanVendorName calls AMD and NVIDIA; type OTHER from any other vendor
      // is refused.
      return p.vendorID == 4098 || p.vendorID == 4318;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return CpuDeviceAllowed();
    default:
      return false;
  }
}

// Failures to load, create or resolve are logged and give an empty result instead of an exception,
// unlike SelectDiscreteGpus.
std::vector<VulkanDeviceDescription> EnumerateVulkanDevices() {
  // The loader may already be open for the shared instance.
  if (vkCreateInstance == nullptr && volkInitialize() != VK_SUCCESS) {
    LOG(ERROR) << "Warning: Could not load Vulkan library.";
    LOG(ERROR) << "This usually means Vulkan drivers are not installed.";
    return {};
  }
  uint32_t loader_version = 0;
  // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion, so the pointer is tested before the
  // call.
  const bool has_13 = vkEnumerateInstanceVersion != nullptr &&
                      vkEnumerateInstanceVersion(&loader_version) == VK_SUCCESS &&
                      loader_version >= VK_API_VERSION_1_3;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "SFMKIT";
  app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
  app.pEngineName = "SFMKIT";
  app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
  // A 1.0 implementation may reject an instance that asks for a newer version, so 1.3 is requested
  // only when the loader reports at least that.
  app.apiVersion = has_13 ? VK_API_VERSION_1_3 : VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  const VkResult result = vkCreateInstance(&info, nullptr, &instance);
  if (result != VK_SUCCESS) {
    LOG(ERROR) << "Warning: Could not create Vulkan instance (VkResult " << result << ").";
    return {};
  }
  // Resolved from this instance by name: the process-wide entry points of
  // volk belong to the shared instance and stay untouched.
  auto resolve = [&](const char* name) { return vkGetInstanceProcAddr(instance, name); };
  // May be null on a 1.0 instance. It is left out of the check below because FormatUuidHex accepts
  // null and then returns an empty identity.
  const auto properties2 =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(resolve("vkGetPhysicalDeviceProperties2"));
  const auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(resolve("vkDestroyInstance"));
  const auto enumerate =
      reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(resolve("vkEnumeratePhysicalDevices"));
  const auto properties =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(resolve("vkGetPhysicalDeviceProperties"));
  VulkanInstanceFunctions functions;
  functions.get_properties2 = properties2;
  functions.get_memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      resolve("vkGetPhysicalDeviceMemoryProperties"));
  functions.get_queue_family_properties =
      reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
          resolve("vkGetPhysicalDeviceQueueFamilyProperties"));
  if (destroy == nullptr || enumerate == nullptr || properties == nullptr ||
      functions.get_memory_properties == nullptr || functions.get_queue_family_properties == nullptr) {
    LOG(ERROR) << "Warning: Could not resolve Vulkan instance functions.";
    // The instance already exists at this point, so this early exit has to release it as well.
    if (destroy != nullptr) destroy(instance, nullptr);
    return {};
  }
  std::vector<VulkanDeviceDescription> out;
  uint32_t count = 0;
  std::vector<VkPhysicalDevice> handles;
  if (enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
    handles.resize(count);
    if (enumerate(instance, &count, handles.data()) != VK_SUCCESS) handles.clear();
    // After a failed call the vector is empty and stays so; after a successful one it shrinks to
    // the number written. Taking the minimum keeps it from growing with null handles.
    handles.resize(std::min<size_t>(handles.size(), count));
  }
  for (VkPhysicalDevice handle : handles) {
    VkPhysicalDeviceProperties p{};
    properties(handle, &p);
    // Filtering comes first, so heaps and queues are queried only for devices that will be
    // considered for the result.
    if (!IsDescribedVulkanDevice(p)) continue;
    VulkanDeviceDescription d = DescribeVulkanDevice(functions, handle, p);
    bool duplicate = false;
    // The same rule as in DeduplicateVulkanDevices: the first report wins and empty UUIDs never
    // match.
    for (const auto& e : out) duplicate |= !d.device_uuid.empty() && e.device_uuid == d.device_uuid;
    if (duplicate) {
      LOG(WARNING) << "Ignoring a duplicate report of GPU '" << d.name << "' (deviceUUID "
                   << d.device_uuid
                   << "); the driver appears to be registered as more than one Vulkan ICD.";
      continue;
    }
    out.push_back(std::move(d));
  }
  // The handles die with the instance, so this must follow the last query. The descriptions hold
  // only strings and numbers and stay valid.
  destroy(instance, nullptr);
  return out;
}

// The memory and queue functions must not be null; get_properties2 may be, which leaves the UUIDs
// and the LUID empty. The properties come from the caller and must belong to the same device.
VulkanDeviceDescription DescribeVulkanDevice(const VulkanInstanceFunctions& functions,
                                             VkPhysicalDevice device,
                                             const VkPhysicalDeviceProperties& p) {
  VulkanDeviceDescription d;
  d.name = p.deviceName;
  d.vendor = VulkanVendorName(p.vendorID);
  d.vendor_id = p.vendorID;
  d.device_id = p.deviceID;
  d.device_type_id = p.deviceType;
  d.device_type = VulkanDeviceTypeName(p.deviceType);
  d.driver_version = DecodeVulkanDriverVersion(p.vendorID, p.driverVersion);
  d.api_version = DecodeVulkanApiVersion(p.apiVersion);
  d.is_apple_silicon = std::strncmp(p.deviceName, "Apple M", 7) == 0;
  const VulkanDeviceIdentity identity = FormatUuidHex(functions.get_properties2, device);
  d.device_uuid = identity.device_uuid;
  d.driver_uuid = identity.driver_uuid;
  d.device_luid = identity.device_luid;
  VkPhysicalDeviceMemoryProperties memory{};
  functions.get_memory_properties(device, &memory);
  for (uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
    const VkMemoryHeap& heap = memory.memoryHeaps[h];
    VulkanMemoryHeapInfo info;
    info.size = heap.size;
    info.flags = heap.flags;
    // Bit 1 is VK_MEMORY_HEAP_DEVICE_LOCAL_BIT and bit 2 is VK_MEMORY_HEAP_MULTI_INSTANCE_BIT; a
    // heap can carry both names.
    info.is_device_local = (heap.flags & 1u) != 0;
    if (heap.flags & 1u) info.flag_names.push_back("DEVICE_LOCAL");
    if (heap.flags & 2u) info.flag_names.push_back("MULTI_INSTANCE");
    // Every heap counts as accessible, but only device-local ones as VRAM: 8 GB local plus 16 GB
    // host gives 24 GB and 8 GB.
    d.total_accessible_memory += heap.size;
    if (info.is_device_local) d.total_vram += heap.size;
    d.memory_heaps.push_back(std::move(info));
  }
  uint32_t families = 0;
  functions.get_queue_family_properties(device, &families, nullptr);
  std::vector<VkQueueFamilyProperties> props(families);
  functions.get_queue_family_properties(device, &families, props.data());
  for (uint32_t f = 0; f < families; ++f) {
    // Bits 1, 2 and 4 are graphics, compute and transfer. A family adds its queues to each kind it
    // supports, so the three totals overlap and must not be summed: 16 queues with all three bits
    // add 16 to each.
    if (props[f].queueFlags & 2u) d.compute_queues += props[f].queueCount;
    if (props[f].queueFlags & 1u) d.graphics_queues += props[f].queueCount;
    if (props[f].queueFlags & 4u) d.transfer_queues += props[f].queueCount;
  }
  return d;
}

VulkanDeviceIdentity FormatUuidHex(PFN_vkGetPhysicalDeviceProperties2 get_properties2,
                                   VkPhysicalDevice device) {
  VulkanDeviceIdentity identity;
  if (get_properties2 == nullptr) return identity;
  VkPhysicalDeviceIDProperties id{};
  id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
  VkPhysicalDeviceProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // The driver fills the ID structure only through this chain, and it recognises each structure by
  // its sType, so both types must be set before the call.
  props.pNext = &id;
  get_properties2(device, &props);
  identity.device_uuid = Hex(id.deviceUUID, VK_UUID_SIZE);
  identity.driver_uuid = Hex(id.driverUUID, VK_UUID_SIZE);
  // The LUID bytes mean something only when the driver sets the valid flag; otherwise the string
  // stays empty.
  if (id.deviceLUIDValid) identity.device_luid = Hex(id.deviceLUID, VK_LUID_SIZE);
  return identity;
}

// The cases are vendor IDs in decimal: 4318 is 0x10DE and 32902 is 0x8086.
std::string VulkanVendorName(uint32_t vendor_id) {
  switch (vendor_id) {
    case 4098: return "AMD";
    case 4112: return "ImgTec";
    case 4203: return "Apple";
    case 4318: return "NVIDIA";
    case 5045: return "ARM";
    case 20803: return "Qualcomm";
    case 32902: return "Intel";
    default: return "Unknown";
  }
}

// The numbers are the VkPhysicalDeviceType values. Taking a plain integer lets values outside the
// enumeration, such as -1, end in "UNKNOWN".
std::string VulkanDeviceTypeName(int32_t type) {
  switch (type) {
    case 0: return "OTHER";
    case 1: return "INTEGRATED_GPU";
    case 2: return "DISCRETE_GPU";
    case 3: return "VIRTUAL_GPU";
    case 4: return "CPU";
    default: return "UNKNOWN";
  }
}

std::string DecodeVulkanDriverVersion(uint32_t vendor_id, uint32_t v) {
  if (vendor_id == 4098) return FormatString("%u.%u.%u", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
  if (vendor_id == 4318)
    return FormatString("%u.%u.%u.%u", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
  return FormatString("%u.%u.%u", (v >> 22) & 0x7F, (v >> 12) & 0x3FF, v & 0xFFF);
}

std::string DecodeVulkanApiVersion(uint32_t a) {
  // The top three bits hold the API variant. The value exceeds 0x1FFFFFFF exactly when the variant
  // is not zero, and only then is it printed as a leading fourth part.
  if (a > 0x1FFFFFFF)
    return FormatString("%u.%u.%u.%u", a >> 29, (a >> 22) & 0x7F, (a >> 12) & 0x3FF, a & 0xFFF);
  return FormatString("%u.%u.%u", (a >> 22) & 0x7F, (a >> 12) & 0x3FF, a & 0xFFF);
}

}  // namespace sfmkit
