// The commands that edit a chunk's ground control points and import them
// from a file.
//
// The back end keeps no GCP state: every command takes the whole chunk,
// changes its copy and sends the copy back in "<command>_result"; a refusal
// sends a fatal record of the "Ground Control" context in "<command>_error"
// and changes nothing. Once its arguments decode a call resolves with null.
// No job is registered and nothing can be cancelled.
//
// - Adding a GCP trims its id and name (Unicode white space; a blank name
//   becomes the id), refuses an empty or taken id, converts the coordinate
//   to WGS84 (`reproject_points`), appends the point with the palette colour
//   of the list length, sets "originalCrs" while there is none and marks
//   the visibility stale.
// - Removing drops every GCP of the id; toggling flips the first one's
//   kind; the observation commands act on the first GCP of the id, compare
//   image names byte for byte, recompute its status from the observation
//   count (overriding "used" and "failed") and mark triangulation and error
//   estimation stale. Only adding trims anything.
// - The file import reads the file by its layout, converts one position per
//   GCP in one call, replaces the GCP list, clears the reports, their paths
//   and the stale flags and writes "originalCrs" from the layout.
//
// The four engine runs (georegistration, error estimation, triangulation
// report, visibility filter) share one shape: a ground-control job for the
// chunk (cancel title "Ground Control"), the checks, the engine's input
// files in the chunk's "ground_control" folder, "<engine command>_step_update"
// with the chunk as received and "<engine command>_started", the engine in
// the job (progress marker "QUENDAR:"), the report parsed back, and
// "<command>_result" with the updated chunk or "<command>_error". A failed
// engine run carries the last three lines of the engine's error output.
// Log target "corvane_lib::ground_control::ground_control_command".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/argument_records.h"
#include "src/common/column_import.h"
#include "src/common/crs_reproject/crs_reproject.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/ground_control/error_estimation.h"
#include "src/ground_control/ground_control_files.h"
#include "src/ground_control/ground_control_parser.h"

namespace corvane::ground_control {

inline constexpr std::string_view kGroundControlCommandTarget =
    "corvane_lib::ground_control::ground_control_command";

// The updated chunk, or the record of the refusal.
using ChunkOutcome = std::expected<common::ProjectChunk, common::FrontendErrorMessage>;

ChunkOutcome add_gcp(const common::AppHandle& app, common::ProjectChunk chunk,
                     std::string_view gcp_id, std::string_view name,
                     common::GroundControlPointKind kind,
                     const common::GcpCoordinateInput& coordinate);
ChunkOutcome remove_gcp(common::ProjectChunk chunk, std::string_view gcp_id);
ChunkOutcome toggle_gcp_kind(common::ProjectChunk chunk, std::string_view gcp_id);
ChunkOutcome add_gcp_observation(common::ProjectChunk chunk, std::string_view gcp_id,
                                 std::string_view image_name, double pixel_x, double pixel_y);
ChunkOutcome update_gcp_observation(common::ProjectChunk chunk, std::string_view gcp_id,
                                    std::string_view image_name, double pixel_x, double pixel_y);
ChunkOutcome remove_gcp_observation(common::ProjectChunk chunk, std::string_view gcp_id,
                                    std::string_view image_name);
ChunkOutcome load_gcp_file(const common::AppHandle& app, common::ProjectChunk chunk,
                           std::string_view gcp_file_path,
                           const common::ColumnImportConfig& config);

// The chunk's record of the source system: the mode's name and copies.
common::GcpOriginalCrs original_crs_of(const common::ImportSourceCrs& crs);

// The surveyed position of each id that has coordinates, its first row's,
// converted in one call; no call at all when no row has coordinates.
std::expected<SurveyedPositions, common::CrsReprojectError> reproject_gcp_rows(
    const common::AppHandle& app, std::span<const GcpImportRow> rows,
    const common::ColumnImportConfig& config);

// The import's record of a reader failure (1349GCP, 596GC, 1373GCP).
common::FrontendErrorMessage gcp_import_error_record(const common::ColumnImportError& error);

// The bodies of the seven commands.
void add_gcp_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                     command::DecodedArgs& args);
void remove_gcp_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                        command::DecodedArgs& args);
void set_gcp_kind_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                          command::DecodedArgs& args);
void add_gcp_observation_command(const common::AppHandleRef& app,
                                 ::platform::webview::Call& call, command::DecodedArgs& args);
void update_gcp_observation_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call, command::DecodedArgs& args);
void remove_gcp_observation_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call, command::DecodedArgs& args);
void load_gcp_file_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                           command::DecodedArgs& args);

// ---------------------------------------------------------------------------
// Engine runs.

// The model the triangulation report measures: the georeferenced ENU model
// when the chunk is georeferenced and names it, else the sparse model.
std::filesystem::path report_model_path(const common::ProjectChunk& chunk);

// The visibility filter's target list: two comment lines, then "id lat lon
// alt std_e std_n std_u" per GCP (a missing deviation is 0).
std::expected<void, std::string> write_target_list(
    const std::filesystem::path& path, std::span<const common::GroundControlPoint* const> targets);

// The visibility filter's reference images: four comment lines, then
// "name lat lon alt h h v" (9 and 5 decimals; accuracies 1 without
// accuracy information) per image with a GPS prior other than (0, 0, 0)
// whose name holds no white space or control character. Answers the number
// of image lines.
std::expected<std::size_t, std::string> write_visibility_reference(
    const std::filesystem::path& path, const common::ProjectChunk& chunk);

// A failure of the solve on GCPs together with the images' GPS positions.
struct CombinedSolveError {
  enum class Kind : std::uint8_t {
    kReferenceFile,     // detail
    kTooFewPriors,      // required, found
    kRunFailed,         // detail
    kRunFailedSilently,
    kAligner,           // record
  };
  Kind kind = Kind::kRunFailedSilently;
  std::string detail;
  std::size_t required = 0, found = 0;
  std::optional<common::FrontendErrorMessage> record;

  std::string text() const;
};

// Writes the image priors, runs the geo model refiner with the GCP file and
// answers the refined camera intrinsics of the aligned model (empty when
// they cannot be read).
std::expected<std::vector<common::CameraIntrinsics>, CombinedSolveError> solve_with_image_gps(
    const common::AppHandleRef& app, const common::ProjectChunk& chunk,
    const std::filesystem::path& engine, const std::filesystem::path& gcp_file);

common::FrontendErrorMessage georegistration_error_record(const CombinedSolveError& error);

void gcp_georegistration_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args);
void gcp_error_estimation_command(const common::AppHandleRef& app,
                                  ::platform::webview::Call& call, command::DecodedArgs& args);
void gcp_triangulation_report_command(const common::AppHandleRef& app,
                                      ::platform::webview::Call& call, command::DecodedArgs& args);
void gcp_visibility_filter_command(const common::AppHandleRef& app,
                                   ::platform::webview::Call& call, command::DecodedArgs& args);

}  // namespace corvane::ground_control
