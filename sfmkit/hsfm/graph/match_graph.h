// The match graphs the hierarchical mapper plans with: an image graph whose
// edges weigh how many matches two images share by how well those matches
// cover both images (a coarse grid of cells), and the frame graph of the
// rigs' frames that the partition cuts into clusters. Pairs whose position
// priors lie too far apart can be down-weighted (likely false matches on
// repeated structure). Built once after ingest and only read afterwards.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class DatabaseCache;

// Each image's occupied coverage cells fit a 256-bit set.
inline constexpr size_t kMaxCoverageCells = 256;

struct MatchGraphOptions {
  // Image pairs with fewer correspondences get no edge.
  int min_num_matches = 15;
  // Cells per image side of the coverage grid.
  int coverage_grid_size = 8;
  double coverage_exponent = 1.0;
  // Pairs sampled per calibration group for two-view self-calibration.
  int max_calib_pairs_per_group = 200;
  bool prior_veto_enabled = false;
  // Veto distance in units of the priors' median sigma; 0 means 50.
  double prior_veto_separation_sigmas = 0.0;
  double prior_veto_min_distance_m = 200.0;
  // Factor on the weight of a vetoed edge.
  double prior_veto_penalty = 0.25;

  bool Check() const;
};

struct ImageEdge {
  uint32_t image_id1 = 0;
  uint32_t image_id2 = 0;
  uint64_t num_matches = 0;
  double coverage = 0;
  double weight = 0;
};

struct FrameEdge {
  uint32_t frame_id1 = 0;
  uint32_t frame_id2 = 0;
  double weight = 0;
  uint64_t num_matches = 0;
};

// The cell index in [0, g^2) of a pixel position; 0 for an empty image size.
size_t CoverageCell(double x, double y, uint64_t width, uint64_t height, int grid_size);

class MatchGraph {
 public:
  // Replaces the content. Throws std::invalid_argument for invalid options or
  // a cache without correspondence graph.
  void Build(const DatabaseCache& cache, const MatchGraphOptions& options,
             const PosePriors& pose_priors);

  // The frame's sorted images; empty for an unknown frame.
  const std::vector<uint32_t>& FrameImages(uint32_t frame_id) const;

  // Up to max_pairs_per_group best pairs (by weight, then smaller ids) whose
  // images both belong to one non-spherical group, as ascending pair ids.
  std::vector<image_pair_t> SampleCalibrationPairs(const CalibrationGroups& groups,
                                                   int max_pairs_per_group) const;

  std::vector<ImageEdge> image_edges;
  std::vector<FrameEdge> frame_edges;
  std::vector<uint32_t> frames;
  std::unordered_map<uint32_t, uint32_t> image_to_frame;
  std::unordered_map<uint32_t, std::vector<uint32_t>> frame_images;
  std::unordered_map<uint32_t, double> frame_degrees;
};

}  // namespace sfmkit
