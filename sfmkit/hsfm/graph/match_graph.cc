/*
 * Turns the pairwise correspondences of a database cache into a weighted image graph and sums that
 * into a graph between frames. Build first lists images and frames, then tallies matches and
 * occupied grid cells per image pair, weighs the pairs that have enough matches, and finally adds
 * up their weights per frame pair. Ordered maps and sorting keep the result independent of the
 * cache's iteration order. FrameImages and SampleCalibrationPairs only read what the last Build
 * stored, so they must run after it.
 */
#include "sfmkit/hsfm/graph/match_graph.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <map>

#include "sfmkit/scene/correspondence_graph.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Evidence gathered for one image pair. The bitsets record which cells are hit, so many matches
// crowded into one cell raise count but not coverage.
struct PairAccumulator {
  uint64_t count = 0;
  std::bitset<kMaxCoverageCells> cells1;
  std::bitset<kMaxCoverageCells> cells2;
};

}  // namespace

bool MatchGraphOptions::Check() const {
  CHECK_OPTION_GT(min_num_matches, 0);
  CHECK_OPTION_GE(coverage_grid_size, 1);
  // The largest grid side that passes is 16 (256 cells); 17 would need 289. Build relies on this
  // bound, since setting a bit outside the bitset throws.
  CHECK_OPTION_LE(coverage_grid_size * coverage_grid_size, static_cast<int>(kMaxCoverageCells));
  CHECK_OPTION_GE(coverage_exponent, 0.0);
  CHECK_OPTION_GT(max_calib_pairs_per_group, 0);
  CHECK_OPTION_GE(prior_veto_separation_sigmas, 0.0);
  CHECK_OPTION_GE(prior_veto_min_distance_m, 0.0);
  CHECK_OPTION_GT(prior_veto_penalty, 0.0);
  return true;
}

// Cells are numbered row by row. With an 80 x 80 image and a grid of 8, the position (25, 47)
// falls into column 2 and row 4, which is cell 8 x 4 + 2 = 34.
size_t CoverageCell(double x, double y, uint64_t width, uint64_t height, int grid_size) {
  if (width == 0 || height == 0) return 0;
  const double g = static_cast<double>(grid_size);
  const auto cell = [&](double v, uint64_t size) {
    const double c = std::trunc(g * v / static_cast<double>(size));
    // Clamping happens while the value is still a double, because a negative one must not reach
    // the unsigned cast. It also puts a position exactly on the far border, where c equals g, into
    // the last cell.
    return static_cast<size_t>(std::clamp(c, 0.0, g - 1));
  };
  return static_cast<size_t>(grid_size) * cell(y, height) + cell(x, width);
}

void MatchGraph::Build(const DatabaseCache& cache, const MatchGraphOptions& options,
                       const PosePriors& pose_priors) {
  // Options are checked before anything is cleared, so invalid ones leave the previous graph
  // intact.
  THROW_CHECK(options.Check());
  image_edges.clear();
  frame_edges.clear();
  frames.clear();
  image_to_frame.clear();
  frame_images.clear();
  frame_degrees.clear();
  const CorrespondenceGraph* correspondence_graph = cache.CorrespondenceGraph().get();
  THROW_CHECK_NOTNULL(correspondence_graph);

  // Images without any correspondence are entered too, so they still appear as isolated nodes.
  for (const auto& [image_id, image] : cache.Images()) {
    image_to_frame[image_id] = image.FrameId();
    frame_images[image.FrameId()].push_back(image_id);
  }
  for (auto& [frame_id, images] : frame_images) {
    std::sort(images.begin(), images.end());
    frames.push_back(frame_id);
  }
  std::sort(frames.begin(), frames.end());

  const int g = options.coverage_grid_size;
  // Iterating this map by ascending id pair fixes the order of image_edges.
  std::map<std::pair<uint32_t, uint32_t>, PairAccumulator> pairs;
  for (const auto& [image_id, image] : cache.Images()) {
    if (!correspondence_graph->ExistsImage(image_id)) continue;
    const Camera& camera = cache.Camera(image.CameraId());
    for (point2D_t i = 0; i < image.NumPoints2D(); ++i) {
      for (const auto& correspondence : correspondence_graph->FindCorrespondences(image_id, i)) {
        // A match can be reached from both of its images. Taking it only from the smaller id
        // counts it once and guarantees image_id1 < image_id2 in the edges. Partners outside the
        // cache are skipped because their keypoints and camera are looked up below.
        if (correspondence.image_id <= image_id || !cache.ExistsImage(correspondence.image_id)) {
          continue;
        }
        const Image& other = cache.Image(correspondence.image_id);
        const Camera& other_camera = cache.Camera(other.CameraId());
        PairAccumulator& acc = pairs[{image_id, correspondence.image_id}];
        ++acc.count;
        const Eigen::Vector2d& xy1 = image.Point2D(i).xy;
        const Eigen::Vector2d& xy2 = other.Point2D(correspondence.point2D_idx).xy;
        acc.cells1.set(CoverageCell(xy1.x(), xy1.y(), camera.width, camera.height, g));
        acc.cells2.set(
            CoverageCell(xy2.x(), xy2.y(), other_camera.width, other_camera.height, g));
      }
    }
  }

  // Zero means no veto and remains so without priors. Otherwise a median sigma of 5 m gives max(50
  // x 5, 200) = 250 m, while 0.5 m gives 25 m and the minimum of 200 m applies.
  double veto_distance = 0;
  if (pose_priors.has_priors) {
    const double s =
        options.prior_veto_separation_sigmas > 0 ? options.prior_veto_separation_sigmas : 50;
    veto_distance = std::max(s * pose_priors.median_sigma_m, options.prior_veto_min_distance_m);
  }
  size_t num_vetoed = 0;
  const double num_cells = static_cast<double>(g * g);
  for (const auto& [ids, acc] : pairs) {
    if (acc.count < static_cast<uint64_t>(options.min_num_matches)) continue;
    // Mean of the occupied fractions of both images: 16 of 64 cells in one and 32 in the other
    // give (0.25 + 0.5) / 2 = 0.375.
    const double coverage = (static_cast<double>(acc.cells1.count()) / num_cells +
                             static_cast<double>(acc.cells2.count()) / num_cells) /
                            2;
    // An exponent of 0 makes the weight the plain match count; larger exponents punish poor
    // coverage harder.
    double weight = std::pow(std::max(coverage, 1e-6), options.coverage_exponent) *
                    static_cast<double>(acc.count);
    if (options.prior_veto_enabled && veto_distance > 0) {
      auto p1 = pose_priors.priors.find(ids.first);
      auto p2 = pose_priors.priors.find(ids.second);
      // A pair is judged only if both images have a prior. A vetoed edge stays in the graph with a
      // smaller weight, so a veto alone does not disconnect images.
      if (p1 != pose_priors.priors.end() && p2 != pose_priors.priors.end() &&
          (p1->second.position - p2->second.position).norm() > veto_distance) {
        weight *= options.prior_veto_penalty;
        ++num_vetoed;
      }
    }
    image_edges.push_back({ids.first, ids.second, acc.count, coverage, weight});
  }

  std::map<std::pair<uint32_t, uint32_t>, FrameEdge> frame_pairs;
  for (const ImageEdge& edge : image_edges) {
    const uint32_t f1 = image_to_frame.at(edge.image_id1);
    const uint32_t f2 = image_to_frame.at(edge.image_id2);
    // Pairs inside one frame remain image edges, and can still serve calibration, but add nothing
    // between frames.
    if (f1 == f2) continue;
    // Image order does not imply frame order: images 3 and 7 may lie in frames 9 and 2. Sorting
    // the frame ids collects both directions under one key, whose entry starts at zero.
    FrameEdge& frame_edge = frame_pairs[{std::min(f1, f2), std::max(f1, f2)}];
    frame_edge.frame_id1 = std::min(f1, f2);
    frame_edge.frame_id2 = std::max(f1, f2);
    frame_edge.weight += edge.weight;
    frame_edge.num_matches += edge.num_matches;
  }
  for (const auto& [ids, edge] : frame_pairs) {
    frame_edges.push_back(edge);
    // A frame without edges gets no entry here, so readers have to handle a missing key.
    frame_degrees[edge.frame_id1] += edge.weight;
    frame_degrees[edge.frame_id2] += edge.weight;
  }
  LOG(INFO) << FormatString(
      "dorvik match graph: %zu images, %zu frames, %zu image edges, %zu frame edges%s",
      image_to_frame.size(), frames.size(), image_edges.size(), frame_edges.size(),
      num_vetoed == 0
          ? ""
          : FormatString(" (%zu edges down-weighted by the prior veto)", num_vetoed).c_str());
}

const std::vector<uint32_t>& MatchGraph::FrameImages(uint32_t frame_id) const {
  // Static, so that the returned reference stays valid for an unknown frame.
  static const std::vector<uint32_t> kEmpty;
  auto it = frame_images.find(frame_id);
  return it == frame_images.end() ? kEmpty : it->second;
}

std::vector<image_pair_t> MatchGraph::SampleCalibrationPairs(const CalibrationGroups& groups,
                                                             int max_pairs_per_group) const {
  // Holds pointers into image_edges, which this const method leaves unchanged.
  std::map<int64_t, std::vector<const ImageEdge*>> candidates;
  for (const ImageEdge& edge : image_edges) {
    const int64_t a = groups.GroupOfImage(edge.image_id1);
    const int64_t b = groups.GroupOfImage(edge.image_id2);
    // A negative group index marks an image that cannot be used here.
    if (a < 0 || a != b) continue;
    auto group = groups.groups.find(static_cast<uint32_t>(a));
    if (group != groups.groups.end() && group->second.lens_kind == LensKind::kSphere) continue;
    candidates[a].push_back(&edge);
  }
  std::vector<image_pair_t> pair_ids;
  for (auto& [group_id, edges] : candidates) {
    // A limit of zero or less still yields one pair per group that has candidates.
    const size_t k = std::min<size_t>(static_cast<size_t>(std::max(1, max_pairs_per_group)),
                                      edges.size());
    // Only the best k need ordering. The id comparisons break weight ties, so the same pairs are
    // selected on each run.
    std::partial_sort(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(k), edges.end(),
                      [](const ImageEdge* x, const ImageEdge* y) {
                        if (x->weight != y->weight) return x->weight > y->weight;
                        if (x->image_id1 != y->image_id1) return x->image_id1 < y->image_id1;
                        return x->image_id2 < y->image_id2;
                      });
    for (size_t i = 0; i < k; ++i) {
      pair_ids.push_back(ImagePairToPairId(edges[i]->image_id1, edges[i]->image_id2));
    }
  }
  // This final order drops the ranking by weight; callers get a set of pairs, not a best-first
  // list.
  std::sort(pair_ids.begin(), pair_ids.end());
  return pair_ids;
}

}  // namespace sfmkit
