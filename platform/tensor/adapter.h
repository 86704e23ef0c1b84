// The graphics layer's adapters as the trainer names them.
//
// An adapter record holds the name, the PCI bus id ("dddd:bb:dd.f", empty
// when the driver lacks VK_EXT_pci_bus_info), the backend (always Vulkan
// here), the device type and the deviceUUID (absent before Vulkan 1.1 or
// when all zero). A DeviceSelector names the adapter to open: the n-th
// adapter of a device type in list order, the CPU adapter, or the default
// (the best usable device).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crates/marrel-error/error.h"

namespace platform::tensor {

enum class Backend { kNoop, kVulkan, kMetal, kDx12, kGl, kBrowserWebGpu };
enum class DeviceType { kOther, kIntegratedGpu, kDiscreteGpu, kVirtualGpu, kCpu };

// "Vulkan", "DiscreteGpu", ...
std::string_view BackendName(Backend backend);
std::string_view DeviceTypeName(DeviceType type);

using DeviceUuid = std::array<uint8_t, 16>;

struct AdapterInfo {
  std::string name;
  std::string pci_bus_id;
  Backend backend = Backend::kVulkan;
  DeviceType device_type = DeviceType::kOther;
  std::optional<DeviceUuid> uuid;
};

struct DeviceSelector {
  enum class Kind {
    kDiscreteGpu,
    kIntegratedGpu,
    kVirtualGpu,
    kOther,
    kCpu,
    kDefaultDevice,
    kExisting,  // a device made elsewhere; `index` is its id
  };
  Kind kind = Kind::kDefaultDevice;
  uint64_t index = 0;

  static DeviceSelector Default() { return {}; }
  // "DiscreteGpu(1)", "Cpu", "DefaultDevice", "Existing(3)".
  std::string ToString() const;
  bool operator==(const DeviceSelector& other) const {
    return kind == other.kind && (HasIndex() ? index == other.index : true);
  }
  bool HasIndex() const { return kind != Kind::kCpu && kind != Kind::kDefaultDevice; }
};

// Each adapter's selector, counting per device type in list order.
std::vector<DeviceSelector> SelectorsOf(const std::vector<AdapterInfo>& adapters);

// The adapters of the Vulkan instance, in the order the loader lists them.
marrel::Result<std::vector<AdapterInfo>> ListAdapters();

}  // namespace platform::tensor
