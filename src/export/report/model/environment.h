// The environment section of the processing report: the machine the report
// was made on (as the start-up hardware probe found it and how it was
// classified) and the processing settings of the segment's products.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/common/export_request_records.h"
#include "src/common/hardware_classification.h"
#include "src/common/hardware_info.h"
#include "src/common/project_chunk.h"
#include "src/export/report/model/notes.h"

namespace corvane::exports::report::model {

struct GpuRow : common::JsonRecord<GpuRow> {
  std::string description;
  bool supports_cuda = false;

  bool operator==(const GpuRow&) const = default;
};

// The machine as the report shows it (display texts and tier keys).
struct HardwareInfo : common::JsonRecord<HardwareInfo> {
  std::string os;
  std::optional<std::string> kernel;
  std::string cpu;
  std::string memory;
  std::string hardware_tier_key;
  std::string gpu_tier_key;
  bool gpu_probe_failed = false;
  std::vector<GpuRow> gpus;
  std::vector<std::string> storage;

  bool operator==(const HardwareInfo&) const = default;
};

// One processing setting: a label key and either a literal value or a
// translation key of the value.
struct SettingRow : common::JsonRecord<SettingRow> {
  std::string label_key;
  std::optional<std::string> value;
  std::optional<std::string> value_key;

  bool operator==(const SettingRow&) const = default;
};

struct EnvironmentSection : common::JsonRecord<EnvironmentSection> {
  HardwareInfo hardware;
  std::vector<SettingRow> settings;

  bool operator==(const EnvironmentSection&) const = default;
};

// "hardware.tier.belowSupported", "hardware.tier.minimum" or
// "hardware.tier.supported".
std::string hardware_tier_key(common::HardwareTier tier);

// The section for `chunk` exported with `crs` on the machine `system` of
// class `capability`; appends "note.hardwareReportMachine".
EnvironmentSection environment_section(const common::ProjectChunk& chunk,
                                       const common::ExportCrsOptions& crs,
                                       const common::HardwareInfo& system,
                                       const common::HardwareCapability& capability,
                                       NoteList& notes);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::GpuRow>;
extern template struct JsonRecord<exports::report::model::HardwareInfo>;
extern template struct JsonRecord<exports::report::model::SettingRow>;
extern template struct JsonRecord<exports::report::model::EnvironmentSection>;
}  // namespace corvane::common
