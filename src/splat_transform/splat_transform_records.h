// The JSON records exchanged with the splat-transform tool: the job records
// written into the job file, the events of its "SPLAT_TRANSFORM:" lines,
// its GPU probe answer and the progress record sent to the front end.
//
// Job records and the progress record are written as compact JSON with
// their keys in declaration order; events and the probe answer are read by
// the record rules of json_record.h (any key order, unknown keys ignored,
// or the array form).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/json_record.h"
#include "src/common/splat_output_options.h"
#include "src/common/tagged_records.h"

namespace corvane::splat_transform {

// Whether the tool may, must or must not use a GPU.
enum class GpuMode : std::uint8_t { kAuto, kRequire, kOff };

// The job of "info" and "stats".
struct InputJob : common::JsonRecord<InputJob> {
  std::string input;
  bool operator==(const InputJob&) const = default;
};

struct MergeJob : common::JsonRecord<MergeJob> {
  std::vector<std::string> inputs;
  std::string output;
  bool operator==(const MergeJob&) const = default;
};

// "options" holds only the options that are set ({} when none is).
struct ConvertJob : common::JsonRecord<ConvertJob> {
  std::string input;
  std::string output;  // its name tells the tool the wanted format
  common::OutputOptions options;
  GpuMode gpu = GpuMode::kAuto;
  bool operator==(const ConvertJob&) const = default;
};

struct CleanJob : common::JsonRecord<CleanJob> {
  std::string input;
  std::string output;
  std::vector<common::CleanAction> actions;
  GpuMode gpu = GpuMode::kAuto;
  bool operator==(const CleanJob&) const = default;
};

// The events of the tool's lines, tagged by "event".
struct StageEvent : common::JsonRecord<StageEvent> {
  std::string name;
  std::string state;
  bool operator==(const StageEvent&) const = default;
};
struct ProgressEvent : common::JsonRecord<ProgressEvent> {
  std::string name;
  double current = 0.0;
  double total = 0.0;
  bool operator==(const ProgressEvent&) const = default;
};
struct LogEvent : common::JsonRecord<LogEvent> {
  std::string level;
  std::string text;
  bool operator==(const LogEvent&) const = default;
};
struct ResultEvent : common::JsonRecord<ResultEvent> {
  nlohmann::json data;
  bool operator==(const ResultEvent&) const = default;
};
struct ErrorEvent : common::JsonRecord<ErrorEvent> {
  std::string message;
  std::string code;
  bool operator==(const ErrorEvent&) const = default;
};

// One "SPLAT_TRANSFORM:" payload: "stage", "progress", "log", "result" or
// "error".
struct SidecarEvent {
  std::variant<StageEvent, ProgressEvent, LogEvent, ResultEvent, ErrorEvent> event;

  static common::JsonResult<SidecarEvent> from_json_value(const nlohmann::json& value);
  // The whole text is one JSON value (blanks around it allowed).
  static common::JsonResult<SidecarEvent> from_json_text(std::string_view text);

  bool operator==(const SidecarEvent&) const = default;
};

// The data of the probe's "result" event.
struct GpuProbe : common::JsonRecord<GpuProbe> {
  bool gpu_available = false;
  std::optional<std::string> adapter;  // none: no adapter name
  bool operator==(const GpuProbe&) const = default;
};

// The payload of "splat_transform_progress"; no fraction is written as null.
struct SplatTransformProgress : common::JsonRecord<SplatTransformProgress> {
  std::string verb;
  std::string name;
  std::optional<double> fraction;
  bool operator==(const SplatTransformProgress&) const = default;
};

}  // namespace corvane::splat_transform

namespace corvane::common {
template <>
struct EnumNames<splat_transform::GpuMode> {
  static constexpr std::array<std::string_view, 3> kNames = {"auto", "require", "off"};
};
extern template struct JsonRecord<splat_transform::InputJob>;
extern template struct JsonRecord<splat_transform::MergeJob>;
extern template struct JsonRecord<splat_transform::ConvertJob>;
extern template struct JsonRecord<splat_transform::CleanJob>;
extern template struct JsonRecord<splat_transform::StageEvent>;
extern template struct JsonRecord<splat_transform::ProgressEvent>;
extern template struct JsonRecord<splat_transform::LogEvent>;
extern template struct JsonRecord<splat_transform::ResultEvent>;
extern template struct JsonRecord<splat_transform::ErrorEvent>;
extern template struct JsonRecord<splat_transform::GpuProbe>;
extern template struct JsonRecord<splat_transform::SplatTransformProgress>;
}  // namespace corvane::common
