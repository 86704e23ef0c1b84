/*
 * Condenses what the residual pass collected for one camera into the figures of the report. The
 * grid gives the means per cell and the largest of them, and the magnitude list gives the count,
 * RMS and percentiles.
 */
#include "src/export/report/sfmkit/residuals.h"

#include <algorithm>
#include <cmath>

#include "src/common/distribution_stats.h"

namespace corvane::exports::report::sfmkit {

std::optional<CameraResidualSummary> camera_residual_summary(const common::CameraIntrinsics& camera,
                                                             const ResidualGrids& grids,
                                                             ResidualMagnitudes& magnitudes) {
  const auto grid = grids.find(camera.camera_id);
  const auto list = magnitudes.find(camera.camera_id);
  if (grid == grids.end() || !grid->second || list == magnitudes.end()) return std::nullopt;

  CameraResidualSummary summary;
  summary.camera_id = camera.camera_id;
  summary.image_width = camera.width;
  summary.image_height = camera.height;
  summary.mean_vectors.assign(kResidualGridRows, {});
  summary.mean_magnitudes.assign(kResidualGridRows, {});
  for (std::size_t row = 0; row < kResidualGridRows; ++row) {
    summary.mean_vectors[row].resize(kResidualGridColumns);
    summary.mean_magnitudes[row].resize(kResidualGridColumns);
    for (std::size_t column = 0; column < kResidualGridColumns; ++column) {
      // Cells lie row by row: row 2, column 5 is cell 2 * 60 + 5 = 125.
      const ResidualCell& cell = (*grid->second)[row * kResidualGridColumns + column];
      // Leaves both entries of the cell without a value and avoids a division by zero.
      if (cell.count == 0) continue;
      const double count = static_cast<double>(cell.count);
      const double mean = cell.sum_magnitude / count;
      // Opposite residuals cancel here but not in the mean magnitude: (1, 0) and (-1, 0) give the
      // vector (0, 0) and the magnitude 1.
      summary.mean_vectors[row][column] = std::array{cell.sum_x / count, cell.sum_y / count};
      summary.mean_magnitudes[row][column] = mean;
      summary.max_magnitude = std::max(summary.max_magnitude, mean);
    }
  }

  // The pass keeps finite magnitudes only, so the plain sort is safe.
  std::vector<double>& values = list->second;
  std::sort(values.begin(), values.end());
  summary.count = values.size();
  double squares = 0.0;
  for (double m : values) squares += m * m;
  // The divisor is at least 1, so an empty list gives 0 and not NaN. Magnitudes 3 and 4 give the
  // root of 25 / 2, about 3.54.
  summary.rms = std::sqrt(squares / static_cast<double>(std::max<std::size_t>(values.size(), 1)));
  // For an empty list the median and the percentiles keep their initial 0.
  if (!values.empty()) {
    summary.median = common::quantile(values, 0.5);
    summary.p95 = common::quantile(values, 0.95);
    summary.p99 = common::quantile(values, 0.99);
  }
  return summary;
}

}  // namespace corvane::exports::report::sfmkit
