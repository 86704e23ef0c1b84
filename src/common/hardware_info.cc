/*
 * Ties the members of the three hardware records to their JSON keys and codecs. The shared
 * templates of json_fields.h walk these tables to read, write and print a record, so a member
 * without a row would be left out of the JSON. Row order sets both the order of the written keys
 * and the positions in the array form. Each row is required, so reading fails when a key is
 * missing.
 */
#include "src/common/hardware_info.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<ConnectedGpu> {
  // Used in error texts, for example "struct ConnectedGpu" when the value is neither an object nor
  // an array.
  static constexpr std::string_view kName = "ConnectedGpu";
  static const auto& Rows() {
    using R = ConnectedGpu;
    // Built once, on the first call, and then shared by reference.
    static const auto rows = std::tuple{
        Required<Text>("name", &R::name),
        Required<Text>("vendor", &R::vendor),
        Required<Bool>("supportsCuda", &R::supports_cuda),
        Required<U32>("vendorId", &R::vendor_id),
        Required<U32>("deviceId", &R::device_id),
        Required<Text>("driverVersion", &R::driver_version),
        Required<Text>("apiVersion", &R::api_version),
        Required<U64>("totalVram", &R::total_vram),
        Required<U64>("totalAccessibleVram", &R::total_accessible_vram),
    };
    return rows;
  }
};

template <>
struct RecordFields<StorageDevice> {
  static constexpr std::string_view kName = "StorageDevice";
  static const auto& Rows() {
    using R = StorageDevice;
    static const auto rows = std::tuple{
        Required<Text>("name", &R::name),
        Required<U64>("totalSpace", &R::total_space),
        Required<U64>("availableSpace", &R::available_space),
        Required<Bool>("isRemovable", &R::is_removable),
    };
    return rows;
  }
};

template <>
struct RecordFields<HardwareInfo> {
  static constexpr std::string_view kName = "HardwareInfo";
  static const auto& Rows() {
    using R = HardwareInfo;
    // The two lists read and print their items through the tables above; an empty list is written
    // as [] and is still required when reading.
    static const auto rows = std::tuple{
        Required<Text>("osName", &R::os_name),
        Required<Text>("osVersion", &R::os_version),
        Required<Text>("kernelVersion", &R::kernel_version),
        Required<Text>("cpuName", &R::cpu_name),
        Required<U64>("cpuCores", &R::cpu_cores),
        Required<U64>("cpuThreads", &R::cpu_threads),
        Required<U64>("cpuFrequency", &R::cpu_frequency),
        Required<Text>("cpuArchitecture", &R::cpu_architecture),
        Required<U64>("totalRam", &R::total_ram),
        Required<U64>("availableRam", &R::available_ram),
        Required<List<Record<ConnectedGpu>>>("dedicatedConnectedGpu",
                                             &R::dedicated_connected_gpu),
        Required<List<Record<StorageDevice>>>("connectedStorageDevices",
                                              &R::connected_storage_devices),
        Required<Bool>("gpuProbeFailed", &R::gpu_probe_failed),
    };
    return rows;
  }
};

// The operations are defined in json_fields.h, which users of the records do not include. Without
// these instantiations their calls would not link.
template struct JsonRecord<ConnectedGpu>;
template struct JsonRecord<StorageDevice>;
template struct JsonRecord<HardwareInfo>;

}  // namespace corvane::common
