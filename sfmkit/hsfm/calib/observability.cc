/*
 * Measures, for each calibration group, how varied its registered images and observations are, as
 * evidence for which intrinsics the data can determine. One pass over the images adds viewing
 * directions, image axes, depth spreads, radial positions and altitudes to an accumulator per
 * group; a second pass reduces each accumulator to a record. Radii are kept both as exact values,
 * for the overall extent, and as histograms per image quadrant, for the extents and gaps. Groups
 * without a registered image get no record.
 */
#include "sfmkit/hsfm/calib/observability.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "sfmkit/math/percentile.h"
#include "sfmkit/scene/projection.h"

namespace sfmkit {
namespace {

// Width of a histogram bin in units of the normalising radius. Binning and reading back both use
// it, so the two stay consistent.
constexpr double kBinWidth = 0.001;

struct Accumulator {
  uint64_t num_images = 0;
  Eigen::Matrix3d axis_outer_sum = Eigen::Matrix3d::Zero();
  uint64_t num_axes = 0;
  Eigen::Vector3d x_axis_sum = Eigen::Vector3d::Zero();
  Eigen::Vector3d y_axis_sum = Eigen::Vector3d::Zero();
  uint64_t num_plane_axes = 0;
  std::vector<double> log_depth_std_devs;
  std::vector<double> radii;
  std::array<RadialHistogram, 4> quadrants{};
  std::array<uint64_t, 4> quadrant_counts = {0, 0, 0, 0};
  std::vector<double> altitudes;
};

double SquaredError(const Eigen::Vector2d& xy, const Eigen::Vector3d& cam_point,
                    const Camera& camera) {
  if (camera.model_id == CameraModelId::kSphereCamera) {
    return CalculateSquaredAngularError(xy, cam_point, camera);
  }
  const std::optional<Eigen::Vector2d> projected = camera.ImgFromCam(cam_point);
  // A point that does not project gets the largest double, so any ordinary error threshold rejects
  // it.
  if (!projected) return std::numeric_limits<double>::max();
  return (*projected - xy).squaredNorm();
}

// Walks from the outermost bin inwards until m observations are passed and returns that bin's
// lower edge, so a few outlying points cannot set the extent. With count 1000, k4 5 and tail_frac
// 0.01, m is 10; if the tenth outermost point lies in bin 742, the result is 0.742. Fewer than k4
// points give 0.
double QuadrantExtent(const RadialHistogram& histogram, uint64_t count, uint64_t k4,
                      double tail_frac) {
  if (count < k4) return 0;
  const uint64_t m = std::min<uint64_t>(
      std::max<uint64_t>(k4, static_cast<uint64_t>(static_cast<double>(count) * tail_frac)), count);
  uint64_t sum = 0;
  for (int bin = kNumRadialBins - 1; bin >= 0; --bin) {
    sum += histogram[static_cast<size_t>(bin)];
    if (sum >= m) return bin * kBinWidth;
  }
  return 0;
}

}  // namespace

// Splits 0 to D_r into bands and returns the longest run of neighbouring bands with too few
// observations. The quadrants are pooled, so a hole in just one of them does not show. Without a
// measured extent the result is a full radius, 1.0; a band width of zero or less turns the measure
// off and gives 0.
double LongestRadialGap(const std::array<RadialHistogram, 4>& quadrants, double D_r,
                        const CalibGateOptions& options) {
  if (D_r <= 0) return 1.0;
  const double w = options.radial_gap_band_width;
  if (w <= 0) return 0;
  const size_t num_bands = static_cast<size_t>(std::ceil(D_r / w));
  std::vector<uint64_t> bands(num_bands, 0);
  for (int i = 0; i < kNumRadialBins; ++i) {
    const double centre = (i + 0.5) * kBinWidth;
    if (centre >= D_r) break;
    // The cap keeps a centre near D_r inside the vector if the division rounds up.
    const size_t band = std::min(static_cast<size_t>(centre / w), num_bands - 1);
    for (const RadialHistogram& quadrant : quadrants) bands[band] += quadrant[static_cast<size_t>(i)];
  }
  const uint64_t min_count = static_cast<uint64_t>(std::max(options.radial_gap_band_min_count, 1));
  double longest = 0;
  double run = 0;
  for (size_t j = 0; j < num_bands; ++j) {
    if (bands[j] < min_count) {
      // The last band may be narrower than w: with D_r 0.95 and w 0.1 there are ten bands, and the
      // tenth adds only about 0.05.
      run += std::min(D_r - static_cast<double>(j) * w, w);
      longest = std::max(longest, run);
    } else {
      run = 0;
    }
  }
  return longest;
}

std::unordered_map<uint32_t, GroupObservability> ComputeGroupObservability(
    const Reconstruction& reconstruction, const CalibrationGroups& groups,
    const CalibGateOptions& options) {
  std::map<uint32_t, Accumulator> accumulators;
  const double max_error = options.gate_max_reproj_error_px;
  for (const image_t image_id : reconstruction.RegImageIds()) {
    const Image& image = reconstruction.Image(image_id);
    int64_t group_id = groups.GroupOfImage(image_id);
    // The image's own group takes precedence; the group of its camera is the fallback, and an
    // image with neither is left out.
    if (group_id < 0) group_id = groups.GroupOfCamera(image.CameraId());
    if (group_id < 0) continue;
    Accumulator& acc = accumulators[static_cast<uint32_t>(group_id)];
    ++acc.num_images;

    const Rigid3d cam_from_world = image.CamFromWorld();
    // A zero quaternion cannot be normalised, so it is replaced by the identity rotation.
    const Eigen::Matrix3d rotation = cam_from_world.rotation.norm() > 0
                                         ? cam_from_world.rotation.normalized().toRotationMatrix()
                                         : Eigen::Matrix3d::Identity();
    // The rows of a world-to-camera rotation are the camera's axes in world coordinates; row 2 is
    // the viewing direction.
    const Eigen::Vector3d axis = rotation.row(2).transpose();
    if (axis.norm() > 0) {
      const Eigen::Vector3d unit = axis.normalized();
      // The outer product is the same for a direction and its opposite, so only the line of sight
      // counts, not its sign.
      acc.axis_outer_sum += unit * unit.transpose();
      ++acc.num_axes;
    }
    // The image axes are summed with their sign, unlike the viewing axis, so that images rolled by
    // 180 degrees cancel out.
    acc.x_axis_sum += rotation.row(0).transpose();
    acc.y_axis_sum += rotation.row(1).transpose();
    ++acc.num_plane_axes;
    auto altitude = groups.image_altitudes.find(image_id);
    if (altitude != groups.image_altitudes.end()) acc.altitudes.push_back(altitude->second);

    const Camera& camera = reconstruction.Camera(image.CameraId());
    const double radius =
        NormalizingRadius(LensKindOfModel(camera.model_id), camera.width, camera.height);
    const CameraParamLayout layout(camera.model_id);
    auto param = [&camera](int32_t pos, double fallback) {
      return pos >= 0 && static_cast<size_t>(pos) < camera.params.size()
                 ? camera.params[static_cast<size_t>(pos)]
                 : fallback;
    };
    const Eigen::Vector2d pp(param(layout.cx, static_cast<double>(camera.width) / 2),
                             param(layout.cy, static_cast<double>(camera.height) / 2));
    std::vector<double> log_depths;
    for (const Point2D& point2D : image.Points2D()) {
      if (!point2D.HasPoint3D()) continue;
      const Eigen::Vector3d cam_point =
          cam_from_world * reconstruction.Point3D(point2D.point3D_id).xyz;
      // A limit of zero or less switches the error gate off and keeps every observation that has a
      // 3D point.
      if (max_error > 0 && SquaredError(point2D.xy, cam_point, camera) > max_error * max_error) {
        continue;
      }
      if (radius > 0) {
        const Eigen::Vector2d d = point2D.xy - pp;
        const double r = d.norm() / radius;
        acc.radii.push_back(r);
        // Quadrants are numbered 0 for x and y both non-negative, 1 for negative x, 2 for negative
        // y and 3 for both negative. An offset of (-3, 5) gives 0 + 1 = 1.
        const size_t quadrant = (d.y() >= 0 ? 0 : 2) + (d.x() >= 0 ? 0 : 1);
        // Radii past the histogram's end land in the last bin, so the quadrant counts still match
        // the bin sums.
        const size_t bin =
            r > 0 ? std::min<size_t>(static_cast<size_t>(r / kBinWidth), kNumRadialBins - 1) : 0;
        ++acc.quadrants[quadrant][bin];
        ++acc.quadrant_counts[quadrant];
      }
      // A spherical camera also sees points behind it, where z is negative, so distance serves as
      // its depth.
      const double depth =
          camera.model_id == CameraModelId::kSphereCamera ? cam_point.norm() : cam_point.z();
      // Logarithms make the spread independent of scene scale: multiplying all depths by a factor
      // only shifts them by a constant.
      if (depth > 0) log_depths.push_back(std::log(depth));
    }
    acc.log_depth_std_devs.push_back(SampleStdDev(log_depths));
  }

  std::unordered_map<uint32_t, GroupObservability> records;
  for (auto& [group_id, acc] : accumulators) {
    GroupObservability record;
    if (acc.num_axes > 0) {
      // The averaged matrix has trace 1. Parallel viewing axes give a largest eigenvalue of 1 and
      // D_rot 0; axes split evenly between two perpendicular directions give 0.5 and D_rot 0.5.
      // The clamp removes small negative rounding results.
      Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(
          acc.axis_outer_sum / static_cast<double>(acc.num_axes), Eigen::EigenvaluesOnly);
      if (solver.info() == Eigen::Success) {
        record.D_rot = std::max(1 - solver.eigenvalues().maxCoeff(), 0.0);
      }
    }
    if (!acc.log_depth_std_devs.empty()) record.D_z = Percentile(acc.log_depth_std_devs, 50);

    const uint64_t k = static_cast<uint64_t>(std::max(options.radial_extent_min_count, 1));
    const uint64_t n = acc.radii.size();
    if (n >= k) {
      // D_r is the m-th largest radius. With n 1000, k 20 and a tail fraction of 0.05, m is 50, so
      // 49 entries can lie further out without moving it.
      const uint64_t m = std::min<uint64_t>(
          std::max<uint64_t>(k, static_cast<uint64_t>(static_cast<double>(n) *
                                                      options.radial_extent_tail_frac)),
          n);
      auto nth = acc.radii.begin() + static_cast<std::ptrdiff_t>(m - 1);
      std::nth_element(acc.radii.begin(), nth, acc.radii.end(), std::greater<double>());
      record.D_r = *nth;
    }
    // A quarter of the minimum count, rounded up: k 10 gives 3, and k 1 still requires one point.
    const uint64_t k4 = (k + 3) / 4;
    for (size_t q = 0; q < 4; ++q) {
      record.quadrant_extents[q] = QuadrantExtent(acc.quadrants[q], acc.quadrant_counts[q], k4,
                                                  options.radial_extent_tail_frac);
    }
    record.radial_gap = LongestRadialGap(acc.quadrants, record.D_r, options);
    if (acc.num_plane_axes > 0) {
      Eigen::Matrix<double, 3, 2> axes;
      axes.col(0) = acc.x_axis_sum / static_cast<double>(acc.num_plane_axes);
      axes.col(1) = acc.y_axis_sum / static_cast<double>(acc.num_plane_axes);
      // With equal orientations the mean axes stay orthonormal, so s is 1 and D_pp 0. An even mix
      // of rolls 0 and 180 about one viewing axis cancels them and gives 1; rolls 0 and 90 give s
      // squared 0.5 and D_pp 0.5.
      const double s = Eigen::JacobiSVD<Eigen::Matrix<double, 3, 2>>(axes).singularValues()(0);
      record.D_pp = std::min(std::max(1 - s * s, 0.0), 1.0);
    }
    const size_t num_altitudes = acc.altitudes.size();
    if (num_altitudes >= 2) {
      std::sort(acc.altitudes.begin(), acc.altitudes.end());
      const double q = std::clamp(options.altitude_range_quantile, 0.0, 0.5);
      const double last = static_cast<double>(num_altitudes - 1);
      // Both indices round outwards, so short lists keep their ends. Eleven altitudes with q 0.1
      // give indices 1 and 9, dropping one value at each end; two altitudes give 0 and 1 for any
      // q.
      const size_t lo = static_cast<size_t>(std::floor(last * q));
      const size_t hi = static_cast<size_t>(std::ceil(last * (1 - q)));
      record.altitude_range = acc.altitudes[std::max(lo, hi)] - acc.altitudes[std::min(lo, hi)];
    }
    record.num_altitudes = num_altitudes;
    record.num_images = acc.num_images;
    // Counts the observations that passed the error gate in images with a positive radius, not all
    // points of the group.
    record.num_observations = n;
    records.emplace(group_id, record);
  }
  return records;
}

}  // namespace sfmkit
