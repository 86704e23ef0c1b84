// The per-camera summary of the report's reprojection residuals.
//
// The residual pass (`common::read_model_for_report`) adds every residual
// that falls inside a camera's image to one of the 40 x 60 cells of that
// camera's grid (row-major: cell = row * 60 + column) and keeps the
// magnitudes of all of the camera's residuals. The summary turns them into
// the report's figures: the mean residual vector and mean magnitude of each
// filled cell, the largest cell mean, and the RMS, median, 95th and 99th
// percentiles of the magnitudes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::exports::report::sfmkit {

inline constexpr std::size_t kResidualGridRows = 40;
inline constexpr std::size_t kResidualGridColumns = 60;

struct ResidualCell {
  double sum_x = 0.0;
  double sum_y = 0.0;
  double sum_magnitude = 0.0;
  std::uint64_t count = 0;
};
using ResidualGrid = std::array<ResidualCell, kResidualGridRows * kResidualGridColumns>;

// The pass's state per camera id.
using ResidualGrids = std::unordered_map<std::uint32_t, std::unique_ptr<ResidualGrid>>;
using ResidualMagnitudes = std::unordered_map<std::uint32_t, std::vector<double>>;

struct CameraResidualSummary {
  std::uint32_t camera_id = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  // 40 rows of 60 cells; an empty cell holds nothing.
  std::vector<std::vector<std::optional<std::array<double, 2>>>> mean_vectors;
  std::vector<std::vector<std::optional<double>>> mean_magnitudes;
  double max_magnitude = 0.0;  // largest cell mean magnitude
  std::uint64_t count = 0;     // residuals of the camera
  double rms = 0.0;
  double median = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;

  bool operator==(const CameraResidualSummary&) const = default;
};

// The summary of `camera`, or none unless the camera has both a grid and a
// magnitude list (a camera whose residuals all fell outside its image has
// no grid). The camera's magnitude list is sorted in place.
std::optional<CameraResidualSummary> camera_residual_summary(const common::CameraIntrinsics& camera,
                                                             const ResidualGrids& grids,
                                                             ResidualMagnitudes& magnitudes);

}  // namespace corvane::exports::report::sfmkit
