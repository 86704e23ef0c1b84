// The residual pass of the processing report: the reprojection residuals
// of the kept cameras, summarised per camera (statistics, grade and a
// vector field over the image) and per image (ranked by their RMS).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/common/report_camera_records.h"
#include "src/export/report/model/notes.h"
#include "src/export/report/sfmkit/residuals.h"

namespace corvane::exports::report::model::cameras {

inline constexpr std::size_t kWorstImages = 5;

// One image of the residual ranking.
struct WorstImageRow : common::JsonRecord<WorstImageRow> {
  std::string image_name;
  std::string rms;
  std::string observation_count;
  common::QualityClass quality_class = common::QualityClass::kUnrated;

  bool operator==(const WorstImageRow&) const = default;
};

struct ResidualPassResult {
  std::vector<WorstImageRow> worst_images;  // the first five of `all_images`
  std::vector<WorstImageRow> all_images;    // largest RMS first
};

// The drawn vector field of a camera's residual summary: cell centres,
// cell means, the largest mean and the arrow scale that draws it at 0.9
// of the smaller cell side.
common::ResidualGrid residual_grid(const sfmkit::CameraResidualSummary& summary);

// Fills the residuals of `rows` from the model in `folder`, projected with
// `cameras` (the kept cameras), and ranks the images. Never fails: an
// unreadable model leaves the rows as they are and gives empty lists.
ResidualPassResult residual_pass(std::vector<common::ReportCameraEntry>& rows,
                                 const std::vector<common::CameraIntrinsics>& cameras,
                                 const std::filesystem::path& folder, NoteList& notes);

}  // namespace corvane::exports::report::model::cameras

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::cameras::WorstImageRow>;
}  // namespace corvane::common
