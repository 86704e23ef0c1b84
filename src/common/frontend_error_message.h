// The user-facing error record: the one form in which the desktop
// application's operations report a failure to the web front end.
//
// A record carries a stable code (a decimal number and two or three capital
// letters naming the raising area, "164PB"), the complete English message,
// the operation it belongs to (`ErrorContext`: its title and its key),
// named parameters for the front end's catalogue text and two flags. The
// front end looks the code up in its catalogue, fills the placeholders from
// the parameters and falls back to the English message.
//
// JSON form: one object with exactly the keys "isFatal", "isWarning",
// "userFriendlyMessage", "userFriendlyContext", "errorCode", "params",
// "contextCode" in this order; "params" lists its entries in byte order of
// their keys ({} when empty), a number in the shortest form that reads back
// ("12.0"), a non-finite number as null; "contextCode" is null when the
// record has none.
//
// Records are plain values built where the failure is found: one builder,
// then one call per parameter (inserting or replacing), and consumed by
// `emit_frontend_error` or `into_invoke_error`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle.h"

namespace corvane::common {

inline constexpr std::string_view kFrontendErrorTarget =
    "corvane_lib::common::frontend_error_message";

// The operation a record belongs to.
enum class ErrorContext : std::uint8_t {
  kAddImageFolder,
  kAddVideoSegment,
  kEditCamera,
  kNmeaGeoreferencing,
  kExifGeoreferencing,
  kGeoreferencing,
  kSparseReconstruction,
  kFeatureExtraction,
  kFeatureMatching,
  kPointCloudDensification,
  kDensifyUndistortion,
  kDensifyPatchMatch,
  kDensifyFusion,
  kOrthophotoGeneration,
  kOrthophotoDsm,
  kOrthophotoOrthorectification,
  kHillshadeGeneration,
  kContourGeneration,
  kGeoidModel,
  kMeshGeneration,
  kMeshDelaunay,
  kMeshRefinement,
  kMeshPreSimplification,
  kMeshPostSimplification,
  kMeshDecimation,
  kMeshTexturing,
  kGaussianSplatGeneration,
  kGaussianSplatView,
  kSplatConversion,
  kSegmentReport,
  kExport,
  kProjectExport,
  kProjectImport,
  kGroundControl,
  kGroundControlErrorEstimation,
  kGroundControlGeoregistration,
  kGroundControlTriangulationReport,
  kGroundControlVisibilityFilter,
};
inline constexpr std::size_t kErrorContextCount = 38;

// "projectExport": the key the front end receives as "contextCode".
std::string_view context_key(ErrorContext context);
// "Project Export": the title it shows as "userFriendlyContext".
std::string_view context_title(ErrorContext context);

// A parameter value: a number or a text.
using ParamValue = std::variant<double, std::string>;

struct FrontendErrorMessage {
  bool is_fatal = false;
  bool is_warning = false;
  std::string user_friendly_message;
  std::string user_friendly_context;
  std::string error_code;
  std::map<std::string, ParamValue> params;
  std::optional<std::string> context_code;

  // A record of `context` with the message taken over.
  static FrontendErrorMessage New(ErrorContext context, bool is_fatal, bool is_warning,
                                  std::string_view error_code, std::string message);
  // The same with a fixed message, copied.
  static FrontendErrorMessage FromText(ErrorContext context, bool is_fatal, bool is_warning,
                                       std::string_view error_code, std::string_view message);

  // Inserts or replaces one parameter.
  FrontendErrorMessage with_param(std::string key, std::string value) &&;
  FrontendErrorMessage with_param_value(std::string key, ParamValue value) &&;
  template <typename T>
  FrontendErrorMessage with_param_display(std::string key, const T& value) && {
    return std::move(*this).with_param(std::move(key), fmt::format("{}", value));
  }

  // The JSON form as a value tree and as compact text.
  nlohmann::ordered_json to_json_value() const;
  std::string serialize() const;

  bool operator==(const FrontendErrorMessage&) const = default;
};

// The source of the process-wide "a user's cancel is under way" flag. The
// process registry owns the flag; start-up installs its reader here. Until
// then no cancel is ever under way.
void set_cancel_in_progress_source(bool (*source)());

// Sends `payload`, an error record's JSON text, as the payload of `event` to
// every window, unless a user's cancel is under way: then it is dropped and
// only "Suppressing '<event>' (<what>)" is logged at info level. A failed
// send is logged as a warning.
void emit_error_payload(AppHandle& app, std::string_view event, std::string payload,
                        std::string_view what);

// Sends `record` by emit_error_payload, named by its error code in the log.
void emit_frontend_error(AppHandle& app, std::string_view event,
                         FrontendErrorMessage record);

// The value a command call is rejected with: the record's JSON text.
std::string into_invoke_error(FrontendErrorMessage record);

}  // namespace corvane::common
