/*
 * Samples the visible surface of a synthetic scene through its views, then measures what share of
 * such samples a point cloud reaches. The samples from the first step are meant as input to the
 * second, which buckets the cloud in a hash grid to avoid comparing all pairs.
 */
#include "sfmkit/testing/surface_coverage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace sfmkit {

std::vector<Eigen::Vector3d> SeenSurfaceSamples(const SyntheticScene& scene,
                                                const std::vector<SyntheticView>& views,
                                                int step) {
  std::vector<Eigen::Vector3d> samples;
  for (const SyntheticView& view : views) {
    // The step must be positive or the loops would not advance. A step of 4 visits rows 2, 6, 10
    // and so on.
    for (int r = step / 2; r < view.height; r += step) {
      for (int c = step / 2; c < view.width; c += step) {
        const std::optional<Eigen::Vector3d> sample =
            ScenePointAtPixel(scene, view, Eigen::Vector2d(c + 0.5, r + 0.5));
        if (sample) samples.push_back(*sample);
      }
    }
  }
  return samples;
}

double CoveredShare(const std::vector<Eigen::Vector3d>& cloud,
                    const std::vector<Eigen::Vector3d>& samples, double radius) {
  if (samples.empty()) return 0;
  // A hash grid of cells of side `radius`: a covering point lies in the
  // sample's cell or one of its 26 neighbours.
  const auto cell_of = [&](const Eigen::Vector3d& v) {
    // Floor keeps cells equally wide across zero; truncation would merge -0.5 and 0.5 into one
    // cell. The radius must be positive.
    return Eigen::Vector3i(static_cast<int>(std::floor(v.x() / radius)),
                           static_cast<int>(std::floor(v.y() / radius)),
                           static_cast<int>(std::floor(v.z() / radius)));
  };
  // Different cells may share a key. That only adds candidates, because the distance test below
  // decides.
  const auto key = [](const Eigen::Vector3i& c) {
    return (static_cast<int64_t>(c.x()) * 73856093) ^ (static_cast<int64_t>(c.y()) * 19349663) ^
           (static_cast<int64_t>(c.z()) * 83492791);
  };
  std::unordered_map<int64_t, std::vector<size_t>> grid;
  for (size_t p = 0; p < cloud.size(); ++p) grid[key(cell_of(cloud[p]))].push_back(p);
  const auto covered = [&](const Eigen::Vector3d& sample) {
    const Eigen::Vector3i center = cell_of(sample);
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) {
          const auto it = grid.find(key(center + Eigen::Vector3i(dx, dy, dz)));
          if (it == grid.end()) continue;
          for (const size_t p : it->second) {
            if ((cloud[p] - sample).norm() <= radius) return true;
          }
        }
      }
    }
    return false;
  };
  // Each sample counts at most once, however many cloud points lie near it.
  const auto num_covered = std::count_if(samples.begin(), samples.end(), covered);
  return static_cast<double>(num_covered) / static_cast<double>(samples.size());
}

}  // namespace sfmkit
