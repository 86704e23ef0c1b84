// The machine as the hardware probe found it: operating system, processor,
// memory and the graphics cards that the engine listed. Built by the probe
// (src/system_info), classified by common/hardware_classification, kept in
// the application state and sent to the front end in its JSON form.
//
// JSON form: compact, every member in declaration order under the camelCase
// keys below, integers exact; nothing is ever omitted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/common/json_record.h"

namespace corvane::common {

// One graphics card. "supportsCuda" is true exactly for the vendor text
// "NVIDIA"; a unified-memory device reports three quarters of the host's
// memory in both memory fields.
struct ConnectedGpu : JsonRecord<ConnectedGpu> {
  std::string name;
  std::string vendor;
  bool supports_cuda = false;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::string driver_version;
  std::string api_version;
  std::uint64_t total_vram = 0;             // bytes
  std::uint64_t total_accessible_vram = 0;  // bytes

  bool operator==(const ConnectedGpu&) const = default;
};

// One storage device (the probe leaves the list empty).
struct StorageDevice : JsonRecord<StorageDevice> {
  std::string name;
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
  bool is_removable = false;

  bool operator==(const StorageDevice&) const = default;
};

inline constexpr const char* kUnknownText = "Unknown";

struct HardwareInfo : JsonRecord<HardwareInfo> {
  std::string os_name;
  std::string os_version;
  std::string kernel_version;
  std::string cpu_name;  // the processor's vendor identification ("GenuineIntel")
  std::uint64_t cpu_cores = 0;  // physical cores
  std::uint64_t cpu_threads = 0;
  std::uint64_t cpu_frequency = 0;  // MHz
  std::string cpu_architecture;
  std::uint64_t total_ram = 0;      // bytes
  std::uint64_t available_ram = 0;  // bytes
  std::vector<ConnectedGpu> dedicated_connected_gpu;
  std::vector<StorageDevice> connected_storage_devices;
  bool gpu_probe_failed = false;

  bool operator==(const HardwareInfo&) const = default;
};

}  // namespace corvane::common
