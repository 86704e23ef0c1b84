// The engine's measurement of a chunk's model against its GCPs, shared by
// the error estimation command, the GCP georegistration and the Control-GCP
// check that the georeference commands run afterwards.
//
// `run_error_estimation` either lets the engine fit the sparse model onto
// the Orientation GCPs first (at least three usable ones: coordinates and
// three or more observations) or, when the model is already georeferenced,
// measures the ENU model as it stands. It writes the Orientation and
// Control GCP files of the kinds that have observations (default standard
// deviation 0.005), runs "gcp_error_estimation" in the calling thread's job
// and parses "error_report.txt" of the chunk's "ground_control" folder.
//
// `check_control_gcps` measures a freshly georeferenced chunk against its
// Control GCPs only. It never fails its caller: a chunk without a usable
// Control GCP, or a failed run, is logged and left unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/ground_control/ground_control_parser.h"

namespace corvane::ground_control {

// A failure of `run_error_estimation`.
struct GcpErrorEstimationError {
  enum class Kind : std::uint8_t {
    kNotEnoughOrientationGcps,  // required, min_observations, found
    kNoMeasurableGcp,           // min_observations
    kNoGeoreferencedModel,
    kModelNotFound,    // path
    kOutputFolder,     // detail
    kEngineNotFound,   // detail
    kOrientationFile,  // detail
    kControlFile,      // detail
    kRunFailed,        // detail
    kRunFailedSilently,
    kReportUnparsable,  // detail
  };
  Kind kind = Kind::kRunFailedSilently;
  std::size_t required = 0, min_observations = 0, found = 0;
  std::string path;
  std::string detail;

  // The user-facing message.
  std::string text() const;
};

struct ErrorEstimation {
  std::vector<common::GcpErrorReportRow> rows;
  std::filesystem::path report;
};

// Whether the chunk's georeferenced ENU model is the one to measure: it is
// georeferenced and names its "sparseEnuDirPath".
bool is_already_georeferenced(const common::ProjectChunk& chunk);

std::expected<ErrorEstimation, GcpErrorEstimationError> run_error_estimation(
    const common::AppHandleRef& app, const common::ProjectChunk& chunk,
    double min_triangulation_angle_deg, bool already_georeferenced);

// The record of the "Ground Control" context (53GCE ... 133GCE, 531GC).
common::FrontendErrorMessage gcp_error_estimation_error_record(
    const GcpErrorEstimationError& error);

void check_control_gcps(const common::AppHandleRef& app, common::ProjectChunk& chunk);

}  // namespace corvane::ground_control
