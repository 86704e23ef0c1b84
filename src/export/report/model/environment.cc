/*
 * Builds the environment part of the report from the project chunk, the export coordinate system
 * and the hardware data, and defines how that part is written as JSON. environment_section turns
 * the hardware data into display texts and leaves the processing settings to Settings, which adds
 * a row only for steps that the chunk says were done. Fixed choices travel as text keys, while
 * numbers and names travel as finished text. The second half lists the JSON fields of each record
 * and instantiates the JSON code for them.
 */
#include "src/export/report/model/environment.h"

#include <fmt/format.h>

#include "src/common/json_fields.h"
#include "src/export/report/format.h"
#include "src/export/report/model/cameras.h"

namespace corvane::exports::report::model {
namespace {

using format::format_bytes;
using format::format_thousands;

// Sets value_key and leaves value unset, for settings whose wording is looked up by key. ValueRow
// below does the reverse, so each row carries one of the two.
SettingRow KeyRow(std::string label_key, std::string value_key) {
  SettingRow row;
  row.label_key = std::move(label_key);
  row.value_key = std::move(value_key);
  return row;
}

SettingRow ValueRow(std::string label_key, std::string value) {
  SettingRow row;
  row.label_key = std::move(label_key);
  row.value = std::move(value);
  return row;
}

// The key ends in the enum's name as common::enum_name gives it, so renaming an enumerator there
// changes the key, and the texts stored under the old key no longer match.
template <typename E>
std::string EnumKey(std::string_view prefix, E value) {
  return fmt::format("{}{}", prefix, common::enum_name(value));
}

std::vector<SettingRow> Settings(const common::ProjectChunk& chunk,
                                 const common::ExportCrsOptions& crs) {
  const common::ReconstructionInfo& reconstruction = chunk.reconstruction_info;
  const common::SplatInfo& splat = chunk.splat_info;
  std::vector<SettingRow> rows;
  rows.push_back(KeyRow("env.deviceType", EnumKey("device.type.", chunk.image_origin_device_type)));
  rows.push_back(KeyRow("env.deviceMake", EnumKey("device.make.", chunk.image_origin_make)));
  // Either dense result, the plain one or the georeferenced one, is enough to show the rows. The
  // values come from reconstruction_info in both cases.
  if (reconstruction.is_dense_reconstructed || chunk.georeference_info.is_dense_reconstructed) {
    rows.push_back(KeyRow("env.densifyQuality",
                          EnumKey("densify.quality.",
                                  reconstruction.densify_image_undistortion_quality)));
    rows.push_back(KeyRow("env.densifyMode", EnumKey("densify.mode.", reconstruction.densify_mode)));
    rows.push_back(KeyRow("env.densifyRefinement",
                          EnumKey("densify.refinement.", reconstruction.densify_refinement)));
  }
  if (splat.is_splatted || splat.is_geo_splatted) {
    rows.push_back(ValueRow("env.shDegree", std::to_string(splat.sh_degree)));
    // The plain and the georeferenced training have counters of their own. A counter at zero gets
    // no row, so a splat may show its degree with one, both or neither of them.
    if (splat.current_training_iter != 0) {
      rows.push_back(ValueRow("env.trainingIter", format_thousands(splat.current_training_iter)));
    }
    if (splat.current_enu_training_iter != 0) {
      rows.push_back(
          ValueRow("env.geoTrainingIter", format_thousands(splat.current_enu_training_iter)));
    }
  }
  // An orthophoto whose ground sampling distance is zero or negative gets no row, so no
  // meaningless distance is printed.
  if (chunk.tiling_info.has_orthophoto && chunk.tiling_info.orthophoto_gsd > 0.0) {
    rows.push_back(ValueRow("env.orthoGsd", format::format_gsd(chunk.tiling_info.orthophoto_gsd)));
  }
  // A specific code such as 32632 is shown as "EPSG:32632". Without one, the row is still written,
  // with the fixed text.
  const std::optional<std::uint32_t> epsg = crs.specific_epsg();
  rows.push_back(ValueRow("env.exportCrs", epsg ? fmt::format("EPSG:{}", *epsg) : "WGS84 / ENU"));
  return rows;
}

}  // namespace

// Shared by the overall and the GPU tier, so both draw on the same set of keys.
std::string hardware_tier_key(common::HardwareTier tier) {
  return fmt::format("hardware.tier.{}", common::tier_json(tier));
}

EnvironmentSection environment_section(const common::ProjectChunk& chunk,
                                       const common::ExportCrsOptions& crs,
                                       const common::HardwareInfo& system,
                                       const common::HardwareCapability& capability,
                                       NoteList& notes) {
  // Added on every call, whatever the hardware data holds. Notes already in the list are kept.
  notes.push_back(
      note("note.hardwareReportMachine", NoteSeverity::kInfo, ReportScope::kEnvironment));
  EnvironmentSection section;
  HardwareInfo& hardware = section.hardware;
  // Trimming removes the joining blank when the name or the version is empty.
  hardware.os = cameras::trim_white_space(system.os_name + " " + system.os_version);
  // An empty version leaves the optional field unset, so that it can be told from a real text.
  if (!system.kernel_version.empty()) hardware.kernel = system.kernel_version;
  // The frequency gets a thousands separator: 3600 is shown as "3,600 MHz".
  hardware.cpu = fmt::format("{} \u2014 {} cores / {} threads @ {} MHz ({})", system.cpu_name,
                             system.cpu_cores, system.cpu_threads,
                             format_thousands(system.cpu_frequency), system.cpu_architecture);
  hardware.memory = fmt::format("{} total, {} available", format_bytes(system.total_ram),
                                format_bytes(system.available_ram));
  // The tiers come from the capability argument, while the texts around them come from the system
  // argument. The caller has to pass two values that describe the same machine.
  hardware.hardware_tier_key = hardware_tier_key(capability.hardware_classification);
  hardware.gpu_tier_key = hardware_tier_key(capability.gpu_classification);
  // Lets a reader tell a failed probe from a machine without a dedicated GPU, as both can leave
  // the list below empty.
  hardware.gpu_probe_failed = system.gpu_probe_failed;
  for (const common::ConnectedGpu& gpu : system.dedicated_connected_gpu) {
    GpuRow row;
    row.description = fmt::format("{} ({}) \u2014 {} VRAM, driver {}, API {}", gpu.name,
                                  gpu.vendor, format_bytes(gpu.total_vram), gpu.driver_version,
                                  gpu.api_version);
    row.supports_cuda = gpu.supports_cuda;
    hardware.gpus.push_back(std::move(row));
  }
  for (const common::StorageDevice& device : system.connected_storage_devices) {
    // The free space comes before the total in the text, so the order of the arguments matters:
    // both are plain byte counts, and swapping them would still compile.
    hardware.storage.push_back(fmt::format("{} \u2014 {} free of {}", device.name,
                                           format_bytes(device.available_space),
                                           format_bytes(device.total_space)));
  }
  section.settings = Settings(chunk, crs);
  return section;
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::EnvironmentSection;
using exports::report::model::GpuRow;
using exports::report::model::SettingRow;
using ReportHardware = exports::report::model::HardwareInfo;

template <>
struct RecordFields<GpuRow> {
  static constexpr std::string_view kName = "GpuRow";
  static const auto& Rows() {
    using R = GpuRow;
    // The tuple is built on the first call and shared afterwards. It pairs each JSON name with its
    // member, so a new member appears in the output only once it has a line here.
    static const auto rows = std::tuple{
        Required<Text>("description", &R::description),
        Required<Bool>("supportsCuda", &R::supports_cuda),
    };
    return rows;
  }
};

// Uses the alias because the plain name HardwareInfo means common's own type in this namespace.
template <>
struct RecordFields<ReportHardware> {
  static constexpr std::string_view kName = "HardwareInfo";
  static const auto& Rows() {
    using R = ReportHardware;
    static const auto rows = std::tuple{
        Required<Text>("os", &R::os),
        Opt<Text>("kernel", &R::kernel),
        Required<Text>("cpu", &R::cpu),
        Required<Text>("memory", &R::memory),
        Required<Text>("hardwareTierKey", &R::hardware_tier_key),
        Required<Text>("gpuTierKey", &R::gpu_tier_key),
        Required<Bool>("gpuProbeFailed", &R::gpu_probe_failed),
        Required<List<Record<GpuRow>>>("gpus", &R::gpus),
        Required<List<Text>>("storage", &R::storage),
    };
    return rows;
  }
};

template <>
struct RecordFields<SettingRow> {
  static constexpr std::string_view kName = "SettingRow";
  static const auto& Rows() {
    using R = SettingRow;
    // Both value fields are optional because a row fills just one of them.
    static const auto rows = std::tuple{
        Required<Text>("labelKey", &R::label_key),
        Opt<Text>("value", &R::value),
        Opt<Text>("valueKey", &R::value_key),
    };
    return rows;
  }
};

// The specializations of the nested records stand above this one, since C++ wants a specialization
// declared before the first use that would instantiate the template.
template <>
struct RecordFields<EnvironmentSection> {
  static constexpr std::string_view kName = "EnvironmentSection";
  static const auto& Rows() {
    using R = EnvironmentSection;
    static const auto rows = std::tuple{
        Required<Record<ReportHardware>>("hardware", &R::hardware),
        Required<List<Record<SettingRow>>>("settings", &R::settings),
    };
    return rows;
  }
};

// Explicit instantiation emits the JsonRecord code here, so other sources can link to it without
// seeing the field tables. It has to follow the specializations it relies on.
template struct JsonRecord<GpuRow>;
template struct JsonRecord<ReportHardware>;
template struct JsonRecord<SettingRow>;
template struct JsonRecord<EnvironmentSection>;

}  // namespace corvane::common
