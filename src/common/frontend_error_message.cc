/*
 * Builds error records, turns them into JSON and sends them to the front end. New looks up the
 * operation's title and key in one table, and the with_param calls then add parameters to the same
 * record. to_json_value fixes the form, serialize prints it, and both the emitted event and the
 * rejected command call carry that text. Just before a send, emit_error_payload asks the installed
 * cancel source whether the error should be dropped; that function pointer is the one piece of
 * mutable state shared by the process.
 */
#include "src/common/frontend_error_message.h"

#include <array>
#include <atomic>
#include <cmath>

#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::common {
namespace {

struct ContextRow {
  std::string_view key;
  std::string_view title;
};

// Indexed by the numeric value of ErrorContext, so the rows must stand in the order of the
// enumerators: kEditCamera is 2 and finds the third row. Too few rows would still compile and
// leave empty texts at the end.
constexpr std::array<ContextRow, kErrorContextCount> kContexts = {{
    {"addImageFolder", "Add Image Folder"},
    {"addVideoSegment", "Add Video Segment"},
    {"editCamera", "Edit Camera"},
    {"nmeaGeoreferencing", "NMEA Georeferencing"},
    {"exifGeoreferencing", "EXIF Georeferencing"},
    {"georeferencing", "Georeferencing"},
    {"sparseReconstruction", "Sparse Reconstruction"},
    {"featureExtraction", "Feature Extraction"},
    {"featureMatching", "Feature Matching"},
    {"pointCloudDensification", "Point Cloud Densification"},
    {"densifyUndistortion", "Point Cloud Densification — Image Undistortion"},
    {"densifyPatchMatch", "Point Cloud Densification — Patch Match Stereo"},
    {"densifyFusion", "Point Cloud Densification — Stereo Fusion"},
    {"orthophotoGeneration", "Orthophoto Generation"},
    {"orthophotoDsm", "Orthophoto Generation — DSM"},
    {"orthophotoOrthorectification", "Orthophoto Generation — Orthorectification"},
    {"hillshadeGeneration", "Hillshade Generation"},
    {"contourGeneration", "Contour Line Generation"},
    {"geoidModel", "Geoid Model"},
    {"meshGeneration", "Mesh Generation"},
    {"meshDelaunay", "Mesh Generation — Delaunay Meshing"},
    {"meshRefinement", "Mesh Generation — Mesh Refinement"},
    {"meshPreSimplification", "Mesh Generation — Pre-refinement Simplification"},
    {"meshPostSimplification", "Mesh Generation — Post-refinement Simplification"},
    {"meshDecimation", "Mesh Generation — Decimation"},
    {"meshTexturing", "Mesh Generation — Texturing"},
    {"gaussianSplatGeneration", "Gaussian Splat Generation"},
    {"gaussianSplatView", "Gaussian Splat View"},
    {"splatConversion", "Splat Conversion"},
    {"segmentReport", "Segment Report"},
    {"export", "Export"},
    {"projectExport", "Project Export"},
    {"projectImport", "Project Import"},
    {"groundControl", "Ground Control"},
    {"groundControlErrorEstimation", "Ground Control — Error Estimation"},
    {"groundControlGeoregistration", "Ground Control — Georegistration"},
    {"groundControlTriangulationReport", "Ground Control — Triangulation Report"},
    {"groundControlVisibilityFilter", "Ground Control — Visibility Filter"},
}};

// A plain function pointer in an atomic, so installing a source and reading it from another thread
// do not race. Null means that no cancel is under way.
std::atomic<bool (*)()> cancel_source{nullptr};

}  // namespace

// The index is not range-checked; `context` must be one of the declared enumerators.
std::string_view context_key(ErrorContext context) {
  return kContexts[static_cast<std::size_t>(context)].key;
}

std::string_view context_title(ErrorContext context) {
  return kContexts[static_cast<std::size_t>(context)].title;
}

FrontendErrorMessage FrontendErrorMessage::New(ErrorContext context, bool is_fatal,
                                               bool is_warning, std::string_view error_code,
                                               std::string message) {
  FrontendErrorMessage record;
  record.is_fatal = is_fatal;
  record.is_warning = is_warning;
  record.user_friendly_message = std::move(message);
  record.user_friendly_context = std::string(context_title(context));
  record.error_code = std::string(error_code);
  record.context_code = std::string(context_key(context));
  return record;
}

FrontendErrorMessage FrontendErrorMessage::FromText(ErrorContext context, bool is_fatal,
                                                    bool is_warning, std::string_view error_code,
                                                    std::string_view message) {
  // The copy made here lets the caller pass a literal or a short-lived view.
  return New(context, is_fatal, is_warning, error_code, std::string(message));
}

// Callable on an rvalue only, so that builder calls chain on one record: its strings and map are
// moved along from call to call, not copied.
FrontendErrorMessage FrontendErrorMessage::with_param(std::string key, std::string value) && {
  return std::move(*this).with_param_value(std::move(key), ParamValue(std::move(value)));
}

FrontendErrorMessage FrontendErrorMessage::with_param_value(std::string key,
                                                            ParamValue value) && {
  // A key given twice keeps the later value, where a plain insert would keep the first.
  params.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

nlohmann::ordered_json FrontendErrorMessage::to_json_value() const {
  // The ordered variant keeps the order of insertion, so the order of these assignments is the
  // order of the keys in the text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["isFatal"] = is_fatal;
  out["isWarning"] = is_warning;
  out["userFriendlyMessage"] = user_friendly_message;
  out["userFriendlyContext"] = user_friendly_context;
  out["errorCode"] = error_code;
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  // The std::map yields its keys in byte order, which gives "params" its fixed order whatever the
  // order of the builder calls.
  for (const auto& [key, value] : params) {
    if (const double* number = std::get_if<double>(&value)) {
      // JSON has no NaN or infinity, so null stands in for them already in the value tree, not
      // just in the printed text.
      entries[key] = std::isfinite(*number) ? nlohmann::ordered_json(*number) : nullptr;
    } else {
      entries[key] = std::get<std::string>(value);
    }
  }
  out["params"] = std::move(entries);
  out["contextCode"] = context_code ? nlohmann::ordered_json(*context_code) : nullptr;
  return out;
}

std::string FrontendErrorMessage::serialize() const { return PrintJson(to_json_value()); }

void set_cancel_in_progress_source(bool (*source)()) { cancel_source.store(source); }

void emit_error_payload(AppHandle& app, std::string_view event, std::string payload,
                        std::string_view what) {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // installs a new source in between.
  bool (*source)() = cancel_source.load();
  if (source != nullptr && source()) {
    log::Info(kFrontendErrorTarget,
              "Suppressing '{}' ({}) — the operation was cancelled by the user", event, what);
    return;
  }
  // A failed send ends in the log; the caller gets no result to check.
  auto sent = app.Emit(event, std::move(payload));
  if (!sent) {
    log::Warn(kFrontendErrorTarget, "Failed to emit '{}' to the frontend: {}", event,
              sent.error());
  }
}

void emit_frontend_error(AppHandle& app, std::string_view event,
                         FrontendErrorMessage record) {
  // The view of error_code stays valid during the call because `record` is a parameter of this
  // function.
  emit_error_payload(app, event, record.serialize(), record.error_code);
}

std::string into_invoke_error(FrontendErrorMessage record) { return record.serialize(); }

}  // namespace corvane::common
