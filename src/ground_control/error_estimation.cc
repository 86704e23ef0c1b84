/*
 * Checks that a chunk can be measured, prepares the engine's input files, runs the engine and
 * turns its report into rows. Each step of run_error_estimation returns at its first failure with
 * a GcpErrorEstimationError, which text() words for the user and gcp_error_estimation_error_record
 * turns into a coded record. check_control_gcps runs the same path on a reduced copy of the chunk
 * and writes the results back only on success. run_error_estimation itself takes the chunk as
 * const, so storing its rows is left to the caller.
 */
#include "src/ground_control/error_estimation.h"

#include <fmt/format.h>

#include <system_error>

#include "src/common/engine_path.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/ground_control/ground_control_files.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_context.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
using Kind = GcpErrorEstimationError::Kind;
using common::GroundControlPointKind;
constexpr std::string_view kTarget = kGroundControlFilesTarget;
constexpr std::size_t kMinGcps = 3;
constexpr std::size_t kMinObservations = 3;
constexpr double kDefaultStd = 0.005;

// Fills only the kind and the detail; a kind that reports counts or a path has those fields set by
// the caller before the error is returned.
GcpErrorEstimationError Failure(Kind kind, std::string detail = {}) {
  GcpErrorEstimationError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

}  // namespace

// Reads only the fields that belong to the kind, so a kind built without its counts would show
// zeros in the message. The switch has no default, and the empty string at the end is reached only
// by a value outside the enum.
std::string GcpErrorEstimationError::text() const {
  switch (kind) {
    case Kind::kNotEnoughOrientationGcps:
      return fmt::format(
          "GCP error estimation needs at least {} Orientation GCPs with surveyed coordinates and "
          "{} or more observations each to georeference; found {}. Mark more GCPs as Orientation "
          "or add observations.",
          required, min_observations, found);
    case Kind::kNoMeasurableGcp:
      return fmt::format(
          "GCP error estimation failed: no GCP carries surveyed coordinates and {} or more "
          "observations, so there is nothing to measure against the georeferenced model.",
          min_observations);
    case Kind::kNoGeoreferencedModel:
      return "GCP error estimation failed: the segment has no georeferenced sparse model to "
             "measure against.";
    case Kind::kModelNotFound:
      return fmt::format(
          "GCP error estimation failed: the reconstruction to measure was not found at {}.", path);
    case Kind::kOutputFolder:
      return fmt::format("Failed to create the output directory for the GCP error report: {}",
                         detail);
    case Kind::kEngineNotFound:
      return fmt::format(
          "Failed to locate the reconstruction tool ({}). The application may be corrupted or "
          "incompletely installed.",
          detail);
    case Kind::kOrientationFile:
      return fmt::format("Failed to write the Orientation GCP file for the reconstruction tool: {}",
                         detail);
    case Kind::kControlFile:
      return fmt::format("Failed to write the Control GCP file for the reconstruction tool: {}",
                         detail);
    case Kind::kRunFailed:
      return fmt::format("GCP error estimation failed: {}", detail);
    case Kind::kRunFailedSilently:
      return "GCP error estimation failed: the reconstruction tool exited without reporting a "
             "reason.";
    case Kind::kReportUnparsable:
      return fmt::format("The GCP error report was produced but could not be parsed: {}", detail);
  }
  return {};
}

// Both conditions are needed: a chunk flagged as georeferenced but without an ENU folder counts as
// not georeferenced, so a caller passing this result on gets the sparse model measured instead.
bool is_already_georeferenced(const common::ProjectChunk& chunk) {
  return chunk.georeference_info.is_georeferenced &&
         !chunk.georeference_info.sparse_enu_dir_path.empty();
}

// The flag already_georeferenced selects the model folder, the minimum number of GCPs and the
// engine's options together. It is the caller's statement and is not compared with the chunk's own
// flag. The checks on the chunk come before any folder or file is written, so a refusal there
// leaves the disk untouched.
std::expected<ErrorEstimation, GcpErrorEstimationError> run_error_estimation(
    const common::AppHandleRef& app, const common::ProjectChunk& chunk,
    double min_triangulation_angle_deg, bool already_georeferenced) {
  const auto& gcps = chunk.georeference_info.ground_control_info.gcp_list;
  const std::size_t orientation =
      count_usable_gcps_of_kind(gcps, GroundControlPointKind::kOrientation);
  std::string model;
  if (!already_georeferenced) {
    // The engine has to fit the model first, and only Orientation GCPs count towards that. Two
    // usable Orientation GCPs and ten Control GCPs are still refused, with found = 2.
    if (orientation < kMinGcps) {
      GcpErrorEstimationError error = Failure(Kind::kNotEnoughOrientationGcps);
      error.required = kMinGcps;
      error.min_observations = kMinObservations;
      error.found = orientation;
      return std::unexpected(std::move(error));
    }
    model = chunk.reconstruction_info.sparse_dir_path;
  } else {
    const std::size_t control = count_usable_gcps_of_kind(gcps, GroundControlPointKind::kControl);
    // Nothing is fitted here, so a single usable GCP of either kind is enough.
    if (orientation == 0 && control == 0) {
      GcpErrorEstimationError error = Failure(Kind::kNoMeasurableGcp);
      error.min_observations = kMinObservations;
      return std::unexpected(std::move(error));
    }
    model = chunk.georeference_info.sparse_enu_dir_path;
    // Reached when the caller passes true for a chunk that names no ENU folder. Tested before the
    // directory check so that the user gets this reason and not a "not found" message with an
    // empty path.
    if (model.empty()) return std::unexpected(Failure(Kind::kNoGeoreferencedModel));
  }
  std::error_code code;
  // The error_code overload returns false instead of throwing when the path cannot be examined, so
  // that case is also reported as model not found.
  if (!fs::is_directory(model, code)) {
    GcpErrorEstimationError error = Failure(Kind::kModelNotFound);
    error.path = model;
    return std::unexpected(std::move(error));
  }
  const fs::path folder = ground_control_folder(chunk);
  // A folder left by an earlier run is not an error, and the report in it has a fixed name, so
  // runs for the same chunk share one report path.
  fs::create_directories(folder, code);
  if (code) {
    return std::unexpected(Failure(Kind::kOutputFolder,
                                   fmt::format("{} (os error {})", code.message(), code.value())));
  }
  const fs::path report = folder / "error_report.txt";
  auto engine = common::resolve_engine_path(*app);
  if (!engine) return std::unexpected(Failure(Kind::kEngineNotFound, engine.error().text()));

  std::vector<std::string> args = {"gcp_error_estimation",
                                   "--input_path",
                                   model,
                                   "--output_path",
                                   report.string(),
                                   "--min_triangulation_angle_deg",
                                   common::FormatPlainDecimal(min_triangulation_angle_deg)};
  // The option is added only for an ENU model; without it the engine gets no word that the model
  // is already in place.
  if (already_georeferenced) {
    args.push_back("--already_georeferenced");
    args.push_back("true");
  }
  // This tests for observed GCPs, not for the usable ones counted above. A kind without
  // observations gets neither a file nor an option, so the engine is never pointed at a file that
  // was not written in this run.
  if (has_observed_gcp_of_kind(gcps, GroundControlPointKind::kOrientation)) {
    auto file = write_gcp_files(chunk, "gcp_normalized_orient.txt", GcpSelection::kOrientation,
                                kDefaultStd);
    if (!file) return std::unexpected(Failure(Kind::kOrientationFile, file.error()));
    args.push_back("--orientation_gcp_path");
    args.push_back(file->string());
  }
  // Control GCPs go into a file and option of their own, which keeps them apart from the
  // Orientation GCPs.
  if (has_observed_gcp_of_kind(gcps, GroundControlPointKind::kControl)) {
    auto file =
        write_gcp_files(chunk, "gcp_normalized_control.txt", GcpSelection::kControl, kDefaultStd);
    if (!file) return std::unexpected(Failure(Kind::kControlFile, file.error()));
    args.push_back("--control_gcp_path");
    args.push_back(file->string());
  }

  const process::SubprocessRunner runner =
      process::ground_control_runner(app, "gcp_error_estimation");
  auto ran = runner.run(quendar::engine_command(*engine, std::move(args)),
                        process::not_recognised_handler());
  if (!ran) {
    // An empty detail means the failure carries no reason to show, so it gets its own kind rather
    // than a message that ends after the colon.
    if (auto detail = subprocess_failure_detail(ran.error())) {
      return std::unexpected(Failure(Kind::kRunFailed, *detail));
    }
    return std::unexpected(Failure(Kind::kRunFailedSilently));
  }
  auto rows = parse_report_rows(report);
  if (!rows) return std::unexpected(Failure(Kind::kReportUnparsable, rows.error().text()));
  return ErrorEstimation{std::move(*rows), report};
}

common::FrontendErrorMessage gcp_error_estimation_error_record(
    const GcpErrorEstimationError& error) {
  // Indexed by the numeric value of Kind, so the order must match the enum: kModelNotFound is 3
  // and gets "80GCE". A new kind needs its code at the same position, or later kinds shift to
  // wrong codes.
  static constexpr std::string_view kCodes[] = {"53GCE", "65GCE",  "75GCE",  "80GCE",
                                                "89GCE", "97GCE",  "106GCE", "114GCE",
                                                "531GC", "128GCE", "133GCE"};
  common::FrontendErrorMessage record =
      common::FrontendErrorMessage::New(common::ErrorContext::kGroundControl, true, false,
                                        kCodes[static_cast<std::size_t>(error.kind)], error.text());
  switch (error.kind) {
    case Kind::kNotEnoughOrientationGcps:
      return std::move(record)
          .with_param_value("required", static_cast<double>(error.required))
          .with_param_value("minObservations", static_cast<double>(error.min_observations))
          .with_param_value("found", static_cast<double>(error.found));
    case Kind::kNoMeasurableGcp:
      return std::move(record).with_param_value("minObservations",
                                                static_cast<double>(error.min_observations));
    case Kind::kModelNotFound:
      return std::move(record).with_param("path", error.path);
    case Kind::kNoGeoreferencedModel:
    case Kind::kRunFailedSilently:
      return record;
    // The remaining kinds all carry a detail. A new kind with other fields needs its own case, or
    // it would be sent with a detail parameter only.
    default:
      return std::move(record).with_param("detail", error.detail);
  }
}

void check_control_gcps(const common::AppHandleRef& app, common::ProjectChunk& chunk) {
  auto& info = chunk.georeference_info.ground_control_info;
  if (count_usable_gcps_of_kind(info.gcp_list, GroundControlPointKind::kControl) == 0) {
    log::Info(kTarget,
              "Control GCP check requested but the chunk has no usable Control GCPs; skipping");
    return;
  }
  // The Orientation GCPs are removed from a copy, so the caller's list keeps them. With none left
  // in the copy, no Orientation file is written for the engine.
  common::ProjectChunk control_only = chunk;
  std::erase_if(control_only.georeference_info.ground_control_info.gcp_list, [](const auto& point) {
    return point.kind == GroundControlPointKind::kOrientation;
  });
  // Passing true means that a chunk without an ENU folder fails inside the call and ends in the
  // warning below.
  auto measured = run_error_estimation(app, control_only, 2.0, true);
  if (!measured) {
    log::Warn(kTarget, "Control GCP check failed; georeference kept: {}", measured.error().text());
    return;
  }
  // Results are stored only from here on, so a failed check keeps the earlier report, RMSE and
  // stale flag.
  info.last_error_report_list = std::move(measured->rows);
  info.last_error_report_file_path = measured->report.string();
  // Computed from the stored list, so it has to follow the move above; measured->rows no longer
  // holds the rows.
  info.last_solve_rmse_meters = check_point_rmse(info.last_error_report_list);
  info.error_estimation_stale = false;
  log::Info(kTarget, "Control GCP check: absolute RMSE {:.3f} m over {} Control GCPs",
            info.last_solve_rmse_meters, info.last_error_report_list.size());
}

}  // namespace corvane::ground_control
