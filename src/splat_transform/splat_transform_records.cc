/*
 * Describes the JSON records exchanged with the tool as tables of rows, and reads its tagged
 * events. A row joins a JSON key, a value codec such as Path or F64, and the struct member that
 * holds the value; the JsonRecord templates instantiated further down work from these tables. An
 * event goes from from_json_text to from_json_value, which picks the variant alternative by its
 * tag and returns the event or an error string. The RecordFields specialisations must stand before
 * the explicit instantiations, since a specialisation has to be declared before its first use.
 */
#include "src/splat_transform/splat_transform_records.h"

#include "src/common/json_fields.h"
#include "src/common/json_tagged.h"
#include "src/common/json_text.h"

namespace corvane::common {

using namespace fields;
namespace st = splat_transform;

namespace {

// The options of a convert job: only the options that are set.
struct JobOptions {
  using Value = OutputOptions;
  static JsonResult<Value> Read(const nlohmann::json& v) { return OutputOptions::from_json_value(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    // Both writing paths start from job_json(), so the JSON value and the printed text hold the
    // same options. With nothing set that is {}, and with only unbundled set it is
    // {"unbundled":true}.
    out = J(v.job_json());
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    out.Value(v.job_json());
    return {};
  }
};

}  // namespace

template <>
struct RecordFields<st::InputJob> {
  static constexpr std::string_view kName = "InputJob";
  // Built on the first call and shared afterwards, so the returned reference stays valid for later
  // calls.
  static const auto& Rows() {
    // Writing a Path can fail: a path holding the byte 0xff, which is not valid UTF-8, gives an
    // error and no job text, rather than a job that names a different file.
    static const auto rows = std::tuple{Required<Path>("input", &st::InputJob::input)};
    return rows;
  }
};
template <>
struct RecordFields<st::MergeJob> {
  static constexpr std::string_view kName = "MergeJob";
  static const auto& Rows() {
    using R = st::MergeJob;
    // The order of the rows is the order of the written keys, so moving a row changes the job
    // text.
    static const auto rows = std::tuple{Required<List<Path>>("inputs", &R::inputs),
                                        Required<Path>("output", &R::output)};
    return rows;
  }
};
template <>
struct RecordFields<st::ConvertJob> {
  static constexpr std::string_view kName = "ConvertJob";
  static const auto& Rows() {
    using R = st::ConvertJob;
    // The gpu value is written by name, taken from EnumNames<GpuMode> in enumerator order, and
    // kAuto is written out as "auto" instead of being left out.
    static const auto rows = std::tuple{
        Required<Path>("input", &R::input), Required<Path>("output", &R::output),
        Required<JobOptions>("options", &R::options), Required<Enum<st::GpuMode>>("gpu", &R::gpu)};
    return rows;
  }
};
template <>
struct RecordFields<st::CleanJob> {
  static constexpr std::string_view kName = "CleanJob";
  static const auto& Rows() {
    using R = st::CleanJob;
    // An empty action list is still written, as "actions":[].
    static const auto rows = std::tuple{Required<Path>("input", &R::input),
                                        Required<Path>("output", &R::output),
                                        Required<List<Record<CleanAction>>>("actions", &R::actions),
                                        Required<Enum<st::GpuMode>>("gpu", &R::gpu)};
    return rows;
  }
};
template <>
struct RecordFields<st::StageEvent> {
  static constexpr std::string_view kName = "variant SidecarEvent::Stage";
  static const auto& Rows() {
    using R = st::StageEvent;
    static const auto rows =
        std::tuple{Required<Text>("name", &R::name), Required<Text>("state", &R::state)};
    return rows;
  }
};
template <>
struct RecordFields<st::ProgressEvent> {
  static constexpr std::string_view kName = "variant SidecarEvent::Progress";
  static const auto& Rows() {
    using R = st::ProgressEvent;
    // In the array form the tag comes first and the rows follow by position:
    // ["progress","sort",1,4] gives name "sort", current 1.0 and total 4.0. Swapping two rows of
    // the same type would silently swap their values for such input.
    static const auto rows =
        std::tuple{Required<Text>("name", &R::name), Required<F64>("current", &R::current),
                   Required<F64>("total", &R::total)};
    return rows;
  }
};
template <>
struct RecordFields<st::LogEvent> {
  static constexpr std::string_view kName = "variant SidecarEvent::Log";
  static const auto& Rows() {
    using R = st::LogEvent;
    static const auto rows =
        std::tuple{Required<Text>("level", &R::level), Required<Text>("text", &R::text)};
    return rows;
  }
};
template <>
struct RecordFields<st::ResultEvent> {
  static constexpr std::string_view kName = "variant SidecarEvent::Result";
  static const auto& Rows() {
    static const auto rows = std::tuple{Required<AnyJson>("data", &st::ResultEvent::data)};
    return rows;
  }
};
template <>
struct RecordFields<st::ErrorEvent> {
  static constexpr std::string_view kName = "variant SidecarEvent::Error";
  static const auto& Rows() {
    using R = st::ErrorEvent;
    static const auto rows =
        std::tuple{Required<Text>("message", &R::message), Required<Text>("code", &R::code)};
    return rows;
  }
};
template <>
struct RecordFields<st::GpuProbe> {
  static constexpr std::string_view kName = "GpuProbe";
  static const auto& Rows() {
    using R = st::GpuProbe;
    // A missing adapter and a null one are both accepted, but a missing gpuAvailable is an error,
    // so an incomplete answer is not mistaken for "no GPU".
    static const auto rows = std::tuple{Required<Bool>("gpuAvailable", &R::gpu_available),
                                        Opt<Text>("adapter", &R::adapter)};
    return rows;
  }
};
template <>
struct RecordFields<st::SplatTransformProgress> {
  static constexpr std::string_view kName = "SplatTransformProgress";
  static const auto& Rows() {
    using R = st::SplatTransformProgress;
    static const auto rows = std::tuple{Required<Text>("verb", &R::verb),
                                        Required<Text>("name", &R::name),
                                        Opt<F64>("fraction", &R::fraction)};
    return rows;
  }
};

// These are the definitions behind the extern template declarations in the header. A new record
// needs a line in both places, or code that uses it through the header may fail to link.
template struct JsonRecord<st::InputJob>;
template struct JsonRecord<st::MergeJob>;
template struct JsonRecord<st::ConvertJob>;
template struct JsonRecord<st::CleanJob>;
template struct JsonRecord<st::StageEvent>;
template struct JsonRecord<st::ProgressEvent>;
template struct JsonRecord<st::LogEvent>;
template struct JsonRecord<st::ResultEvent>;
template struct JsonRecord<st::ErrorEvent>;
template struct JsonRecord<st::GpuProbe>;
template struct JsonRecord<st::SplatTransformProgress>;

}  // namespace corvane::common

namespace corvane::splat_transform {
namespace {

// The names stand in the order of the alternatives of SidecarEvent::event. A new event has to be
// added at the same position in both.
constexpr std::array<std::string_view, 5> kEventKinds = {"stage", "progress", "log", "result",
                                                         "error"};

}  // namespace

common::JsonResult<SidecarEvent> SidecarEvent::from_json_value(const nlohmann::json& value) {
  auto event = common::fields::ReadTagged<decltype(SidecarEvent::event)>(
      value, "event", kEventKinds, "internally tagged enum SidecarEvent");
  // The reader's message is passed on unchanged, for example "missing field `event`" or "unknown
  // variant `other`".
  if (!event) return std::unexpected(std::move(event.error()));
  return SidecarEvent{std::move(*event)};
}

common::JsonResult<SidecarEvent> SidecarEvent::from_json_text(std::string_view text) {
  nlohmann::json value;
  try {
    // The parser demands that the whole text is one value, so {"event":"result","data":1} followed
    // by "tail" is a parse error and not a result event.
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return from_json_value(value);
}

}  // namespace corvane::splat_transform
