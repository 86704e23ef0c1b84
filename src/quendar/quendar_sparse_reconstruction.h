// The hierarchical mapping run "dorvik_mapper" over the matched database,
// writing the sparse model into the chunk's sparse folder; with GPS
// positions for at least 90 per cent of the images it first writes the
// pose prior file and hands it to the mapper. The same file serves the
// spatial matcher.
//
// Pose prior file "pose_prior_information.txt": four "#" header lines, then
// per image with a usable position (`hasGeoPrior` and not all of latitude,
// longitude and altitude exactly 0) "NAME LAT LON ALT DX DY DZ" (9 decimals
// for the position, 5 for the 1-sigma metres, 10/10/15 without accuracy).
// The name is one word on the line, so a name holding white space or a
// control character gets no line: it is warned about and counted skipped.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"
#include "src/common/project_chunk.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_context.h"

namespace corvane::quendar {

inline constexpr std::string_view kSparseReconstructionTarget =
    "corvane_lib::quendar::quendar_sparse_reconstruction";
inline constexpr std::string_view kPosePriorFileName = "pose_prior_information.txt";

// Whether the image has a usable GPS position.
bool has_usable_gps(const common::ImageExtractedInformation& image);
// The share of images with a usable position (0 without images).
double usable_gps_coverage(std::span<const common::ImageExtractedInformation> images);
// The image's line of the pose prior file (without its line feed), or none
// when it gets no line.
std::optional<std::string> pose_prior_line(const common::ImageExtractedInformation& image);

// Writes the pose prior file; the error is the writer's message.
std::expected<void, std::string> write_pose_prior_file(
    std::span<const common::ImageExtractedInformation> images, const std::filesystem::path& path);

std::expected<void, StepError> run_mapper(const std::filesystem::path& database,
                                          const std::filesystem::path& sparse_folder,
                                          const EngineContext& context,
                                          std::span<const common::ImageExtractedInformation> images,
                                          common::AppHandleRef app);

namespace quendar_sparse_reconstruction {
// The line handler of the mapping run: the text after "QUENDAR:".
process::LineAnswer handle_progress_line(std::string_view text);
}  // namespace quendar_sparse_reconstruction

}  // namespace corvane::quendar
