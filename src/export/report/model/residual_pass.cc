/*
 * Reads the model's reprojection residuals and turns them into display-ready text and grids for
 * the report's camera rows and image ranking. residual_pass does the read, finds the row of each
 * summarised camera by id and calls residual_grid for its vector field; the images then become the
 * ranking rows. The closing part gives WorstImageRow its JSON field table and instantiates its
 * record code.
 */
#include "src/export/report/model/residual_pass.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/common/json_fields.h"
#include "src/common/log.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/export/report/format.h"
#include "src/export/report/model/overview.h"

namespace corvane::exports::report::model::cameras {
namespace {

constexpr std::string_view kCamerasTarget = "corvane_lib::export::report::model::cameras";

}  // namespace

common::ResidualGrid residual_grid(const sfmkit::CameraResidualSummary& summary) {
  common::ResidualGrid grid;
  const double cell_width =
      static_cast<double>(summary.image_width) / static_cast<double>(sfmkit::kResidualGridColumns);
  const double cell_height =
      static_cast<double>(summary.image_height) / static_cast<double>(sfmkit::kResidualGridRows);
  // Centres lie half a cell in from the edge: with cells 100 pixels wide, xs holds 50, 150, 250
  // and so on.
  for (std::size_t k = 0; k < sfmkit::kResidualGridColumns; ++k) {
    grid.xs.push_back((static_cast<double>(k) + 0.5) * cell_width);
  }
  for (std::size_t j = 0; j < sfmkit::kResidualGridRows; ++j) {
    grid.ys.push_back((static_cast<double>(j) + 0.5) * cell_height);
  }
  grid.directions = summary.mean_vectors;
  grid.magnitudes = summary.mean_magnitudes;
  const double m = summary.max_magnitude;
  grid.max_magnitude = m;
  grid.max_magnitude_label = format::format_fixed(m, 2);
  // Cells of 100 by 80 with a largest mean of 4 give 80 * 0.9 / 4 = 18. Without a positive maximum
  // the scale is 1, which avoids dividing by zero.
  grid.arrow_scale = m > 0.0 ? std::min(cell_width, cell_height) * 0.9 / m : 1.0;
  const double rounded = std::round(grid.arrow_scale);
  // The label is at least 1: a scale of 0.4 rounds to 0 and shows as 1. An infinite scale also
  // becomes 1, since casting it to an integer would be undefined.
  grid.arrow_scale_label = format::format_thousands(
      rounded >= 1.0 && std::isfinite(rounded) ? static_cast<std::uint64_t>(rounded) : 1);
  grid.image_width = summary.image_width;
  grid.image_height = summary.image_height;
  return grid;
}

ResidualPassResult residual_pass(std::vector<common::ReportCameraEntry>& rows,
                                 const std::vector<common::CameraIntrinsics>& cameras,
                                 const std::filesystem::path& folder, NoteList& notes) {
  const auto pass = common::read_model_for_report(folder, cameras);
  // Returns before rows or notes are touched, so a failed read changes neither.
  if (!pass) {
    log::Warn(kCamerasTarget, "Residual pass failed, figures omitted: {}", pass.error().message);
    return {};
  }
  log::Debug(kCamerasTarget, "Residual pass: {} observations projected over {} cameras",
             pass->observation_count, pass->cameras.size());
  for (std::uint32_t id : pass->sphere_camera_ids) {
    notes.push_back(note_with_params("note.residualsUnsupportedModel", NoteSeverity::kInfo,
                                     ReportScope::kCameras, {{"id", std::to_string(id)}}));
  }
  for (const sfmkit::CameraResidualSummary& summary : pass->cameras) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
      return r.camera_id == summary.camera_id;
    });
    // A summary whose camera has no row is skipped.
    if (row == rows.end()) continue;
    common::ReportResidualSummary& residuals = row->residuals.emplace();
    residuals.camera_id = summary.camera_id;
    residuals.rms = format::format_fixed(summary.rms, 2);
    residuals.median = format::format_fixed(summary.median, 2);
    residuals.p95 = format::format_fixed(summary.p95, 2);
    residuals.p99 = format::format_fixed(summary.p99, 2);
    residuals.observation_count = format::format_thousands(summary.count);
    residuals.quality_class = reprojection_class(summary.rms);
    residuals.grid = residual_grid(summary);
  }
  ResidualPassResult result;
  // Keeps the order in which the read gave the images. Nothing here sorts, so the ranking and the
  // prefix taken below rest on that order.
  for (const common::ImageResidual& image : pass->images) {
    WorstImageRow row;
    row.image_name = image.name;
    row.rms = format::format_fixed(image.rms, 2);
    row.observation_count = format::format_thousands(image.count);
    row.quality_class = reprojection_class(image.rms);
    result.all_images.push_back(std::move(row));
  }
  // The min keeps the end iterator inside the list: three images give three worst rows.
  result.worst_images.assign(
      result.all_images.begin(),
      result.all_images.begin() + static_cast<std::ptrdiff_t>(
                                      std::min(kWorstImages, result.all_images.size())));
  return result;
}

}  // namespace corvane::exports::report::model::cameras

namespace corvane::common {

using namespace fields;
using exports::report::model::cameras::WorstImageRow;

template <>
struct RecordFields<WorstImageRow> {
  static constexpr std::string_view kName = "WorstImageRow";
  static const auto& Rows() {
    using R = WorstImageRow;
    // Built once, on the first call, and handed out by reference.
    static const auto rows = std::tuple{
        Required<Text>("imageName", &R::image_name),
        Required<Text>("rms", &R::rms),
        Required<Text>("observationCount", &R::observation_count),
        Required<Enum<QualityClass>>("class", &R::quality_class),
    };
    return rows;
  }
};

// The definition behind the header's extern template declaration, which stops other users of the
// header from instantiating it implicitly.
template struct JsonRecord<WorstImageRow>;

}  // namespace corvane::common
