// The cameras section of the processing report: one row per camera of the
// sparse model (spherical cameras excepted, at most six) with its make and
// model, image and sensor size, image count, model family and intrinsic
// parameters before and after the optimisation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/common/report_camera_records.h"
#include "src/export/report/model/notes.h"

namespace corvane::exports::report::model::cameras {

inline constexpr std::size_t kMaxCameraRows = 6;

struct CameraSectionResult {
  std::vector<common::ReportCameraEntry> rows;  // in model order
  // The model cameras the residual pass looks at: the spherical ones and
  // those with a kept row, in model order.
  std::vector<common::CameraIntrinsics> cameras;
};

// The parameter keys of a camera model, in the order of its parameters.
std::vector<std::string_view> parameter_keys(common::CameraModel model);

// The non-empty make-model texts of `images`, trimmed, in list order.
std::vector<std::string> collect_make_models(
    const std::vector<common::ImageExtractedInformation>& images);

// The section of the model in `folder`, or "Failed to read cameras.bin in
// {folder}: {error}" (also for a camera model the report does not know).
std::expected<CameraSectionResult, std::string> cameras_section(
    const common::ProjectChunk& chunk, const std::filesystem::path& folder, NoteList& notes);

}  // namespace corvane::exports::report::model::cameras
