// Vulkan device discovery of the engine: loads the shared Vulkan instance of
// the GPU feature library, lists the physical devices, chooses the discrete
// GPU(s) a GPU stage runs on and describes the usable GPUs in detail for the
// GPU-information command.
//
// A CPU device (Mesa's lavapipe) counts as a discrete GPU only when the
// environment variable CORVANE_ALLOW_CPU_GPU is "1".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <volk.h>

namespace sfmkit {

// One physical device of the shared instance.
struct VulkanDeviceSummary {
  uint32_t index = 0;  // position in the driver's enumeration: the GPU index
  std::string name;
  int32_t device_type = 0;  // VkPhysicalDeviceType
  uint64_t device_local_memory = 0;
  std::string device_uuid;  // 32 lower-case hex digits, or empty
};

// Device, driver UUIDs (32 hex digits) and LUID (16 digits, only when valid).
struct VulkanDeviceIdentity {
  std::string device_uuid;
  std::string driver_uuid;
  std::string device_luid;
};

struct VulkanMemoryHeapInfo {
  uint64_t size = 0;
  uint32_t flags = 0;
  std::vector<std::string> flag_names;  // "DEVICE_LOCAL", "MULTI_INSTANCE"
  bool is_device_local = false;
};

// One usable GPU as the GPU-information command writes it.
struct VulkanDeviceDescription {
  std::string name;
  std::string vendor;
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  int32_t device_type_id = 0;
  std::string device_type;
  std::string driver_version;
  std::string api_version;
  std::string device_uuid;
  std::string driver_uuid;
  std::string device_luid;
  uint64_t total_vram = 0;
  uint64_t total_accessible_memory = 0;
  std::vector<VulkanMemoryHeapInfo> memory_heaps;
  uint32_t compute_queues = 0;
  uint32_t graphics_queues = 0;
  uint32_t transfer_queues = 0;
  bool is_apple_silicon = false;
};

// The instance functions DescribeVulkanDevice needs; properties2 may be null.
struct VulkanInstanceFunctions {
  PFN_vkGetPhysicalDeviceProperties2 get_properties2 = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties get_memory_properties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties get_queue_family_properties = nullptr;
};

// True when the shared instance exists, loading it on the first call.
bool LoadVulkanApi();

// The physical devices of the shared instance in the driver's enumeration
// order (the GPU indices); empty without Vulkan.
std::vector<VkPhysicalDevice> VulkanPhysicalDevices();

// Devices of the shared instance without repeated UUIDs; empty without Vulkan.
std::vector<VulkanDeviceSummary> ListVulkanDevices();

// Drops later entries that repeat an earlier device UUID, with a warning.
std::vector<VulkanDeviceSummary> DeduplicateVulkanDevices(
    const std::vector<VulkanDeviceSummary>& devices);

// "name [TYPE, 8.0 GB], ..." for messages.
std::string FormatVulkanDeviceList(const std::vector<VulkanDeviceSummary>& devices);

// GPU indices for the stage `stage_name`: every discrete GPU with `use_all`,
// else the one with the most device-local memory. Throws
// std::invalid_argument when there is no discrete GPU.
std::vector<int> SelectDiscreteGpus(bool use_all, const std::string& stage_name);
// The same rules over a given device list.
std::vector<int> SelectDiscreteGpusFrom(const std::vector<VulkanDeviceSummary>& devices,
                                        bool use_all, const std::string& stage_name);

// Descriptions of the usable GPUs, from an instance of its own.
std::vector<VulkanDeviceDescription> EnumerateVulkanDevices();

// Whether EnumerateVulkanDevices describes a device of these properties.
bool IsDescribedVulkanDevice(const VkPhysicalDeviceProperties& properties);

VulkanDeviceDescription DescribeVulkanDevice(const VulkanInstanceFunctions& functions,
                                             VkPhysicalDevice device,
                                             const VkPhysicalDeviceProperties& properties);

VulkanDeviceIdentity FormatUuidHex(PFN_vkGetPhysicalDeviceProperties2 get_properties2,
                                   VkPhysicalDevice device);

std::string VulkanVendorName(uint32_t vendor_id);
std::string VulkanDeviceTypeName(int32_t type);
std::string DecodeVulkanDriverVersion(uint32_t vendor_id, uint32_t version);
std::string DecodeVulkanApiVersion(uint32_t version);

}  // namespace sfmkit
