// The GCP files the engine reads, and the operations every ground-control
// engine run shares.
//
// The chunk record is the only source of the GCPs: the files are written
// again from its "gcpList" right before each run and never read back. A GCP
// file is two comment lines, then one line per observation of every
// selected GCP, "id image_name pixel_x pixel_y lat lon alt std_e std_n
// std_u", one space apart. Numbers are plain decimals (number_text.h); a
// missing coordinate is 0 and a missing standard deviation the caller's
// default. Files are written in place under their final names.
//
// The engine splits its input files into lines, so an id or image name
// that holds a line break or another control character is refused with the
// name in the error and the file is not written. A name with a space is
// written as it stands: the engine counts the extra column and says so.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/project_chunk.h"
#include "src/process/subprocess_runner.h"

namespace corvane::ground_control {

inline constexpr std::string_view kGroundControlFilesTarget =
    "corvane_lib::ground_control::ground_control_command";

// Which GCPs a file holds.
enum class GcpSelection : std::uint8_t { kAll, kOrientation, kControl };

// The GCPs of the selection, in list order.
std::vector<const common::GroundControlPoint*> select_gcps(
    std::span<const common::GroundControlPoint> points, GcpSelection selection);

// The chunk's "ground_control" folder.
std::filesystem::path ground_control_folder(const common::ProjectChunk& chunk);

// None when `name` can stand in a line of an engine input file, else the
// reason ("GCP id “…” holds a line break or control character").
std::optional<std::string> engine_field_problem(std::string_view what, std::string_view name);

// Writes `file_name` in the chunk's "ground_control" folder (created with
// its parents) and answers its path, or the reason it could not be written.
std::expected<std::filesystem::path, std::string> write_gcp_files(const common::ProjectChunk& chunk,
                                                                  std::string_view file_name,
                                                                  GcpSelection selection,
                                                                  double default_std);

// Writes `text` to `path` in place (an existing file is truncated), or
// answers "Failed to create/write {path}: {reason}".
std::expected<void, std::string> write_engine_input(const std::filesystem::path& path,
                                                    const std::string& text);

// Debug logging only: how many of the GCPs carry all three coordinates and
// their ranges.
void summarize_gcps(std::string_view label,
                    std::span<const common::GroundControlPoint* const> gcps);

// Emits `event` with the chunk as payload; a failure is logged only.
void emit_step_update(common::AppHandle& app, std::string_view event,
                      const common::ProjectChunk& chunk);

// For a child that failed with a status: its last three non-blank lines of
// error output, trimmed, in order, joined by " · " (none when it said
// nothing). For any other runner failure the failure's own text.
std::optional<std::string> subprocess_failure_detail(const process::SubprocessError& error);

// The usable GCPs of one kind (`count_usable_gcps` over that kind).
std::size_t count_usable_gcps_of_kind(std::span<const common::GroundControlPoint> points,
                                      common::GroundControlPointKind kind);
// Whether a GCP of the kind has at least one observation.
bool has_observed_gcp_of_kind(std::span<const common::GroundControlPoint> points,
                              common::GroundControlPointKind kind);

}  // namespace corvane::ground_control
