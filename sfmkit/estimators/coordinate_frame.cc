/*
 * Computes new world axes for a reconstruction from camera orientations, from the spread of its
 * points or from its position on the Earth. The two alignment functions put the new axes in the
 * rows of a rotation, turn it into a similarity that moves the point centroid to the origin, store
 * that in *tform and apply it to the reconstruction in place. When they return false, both are
 * left as they were. The estimators only read their input and return a result.
 */
#include "sfmkit/estimators/coordinate_frame.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/geometry/pose.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Mean of all 3D point positions.
Eigen::Vector3d PointCentroid(const Reconstruction& reconstruction) {
  return std::get<2>(reconstruction.ComputeBoundsAndCentroid(0, 1, /*use_images=*/false));
}

// The similarity with the given rotation rows that maps `centroid` to 0.
Sim3d RotationAboutCentroid(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& centroid,
                            double scale = 1) {
  // A point x maps to scale * R * x + t, so this t cancels the image of the centroid exactly. The
  // quaternion can only hold a proper rotation, so the rows must form a right-handed orthonormal
  // set.
  return Sim3d(scale, Eigen::Quaterniond(rotation), -scale * rotation * centroid);
}

}  // namespace

// Row 1 of a camera-from-world rotation is the camera's y axis in world coordinates, which points
// down the image. If most images were taken roughly upright, these axes cluster around gravity and
// tilted ones drop out in the consensus. Without registered images the result is the zero vector.
Eigen::Vector3d EstimateGravityFromImageAxes(const Reconstruction& reconstruction,
                                             double max_axis_distance) {
  std::vector<Eigen::Vector3d> axes;
  axes.reserve(reconstruction.NumRegImages());
  for (const image_t image_id : reconstruction.RegImageIds()) {
    const Eigen::Matrix3d rotation =
        reconstruction.Image(image_id).CamFromWorld().rotation.toRotationMatrix();
    axes.push_back(rotation.row(1).transpose());
  }
  return FindConsensusAxis(axes, max_axis_distance);
}

Eigen::Vector3d FindConsensusAxis(const std::vector<Eigen::Vector3d>& axes,
                                  double max_axis_distance) {
  if (axes.empty()) return Eigen::Vector3d::Zero();
  std::vector<size_t> best_set;
  double best_sum = std::numeric_limits<double>::max();
  std::vector<size_t> set;
  for (size_t i = 0; i < axes.size(); ++i) {
    set.clear();
    double sum = 0;
    for (size_t j = 0; j < axes.size(); ++j) {
      if (j == i) {
        set.push_back(j);
        continue;
      }
      const double distance = 1 - axes[j].dot(axes[i]);
      // A NaN distance fails the comparison and never joins.
      if (distance <= max_axis_distance) {
        set.push_back(j);
        sum += distance;
      }
    }
    // Equal group sizes are decided by the smaller distance sum, and a full tie keeps the earlier
    // candidate. The first candidate always wins over the empty set, so the division below never
    // sees zero.
    if (set.size() > best_set.size() || (set.size() == best_set.size() && sum < best_sum)) {
      best_set = set;
      best_sum = sum;
    }
  }
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const size_t idx : best_set) mean += axes[idx];
  // The mean is not renormalized; for unit axes that differ, it is shorter than 1.
  return mean / static_cast<double>(best_set.size());
}

bool AlignReconstructionToPrincipalPlane(Reconstruction* reconstruction, Sim3d* tform) {
  THROW_CHECK_GT(reconstruction->NumRegFrames(), 0);
  const size_t num_points = reconstruction->NumPoints3D();
  // Fewer than two points leave the decomposition without a second singular
  // direction: there is no plane to align to.
  if (num_points < 2) return false;

  const Eigen::Vector3d centroid = PointCentroid(*reconstruction);
  Eigen::Matrix3Xd offsets(3, num_points);
  size_t col = 0;
  for (const auto& [point3D_id, point3D] : reconstruction->Points3D()) {
    offsets.col(col++) = point3D.xyz - centroid;
  }
  // Singular values come in decreasing order, so the first two left vectors span the plane of
  // greatest spread.
  const Eigen::JacobiSVD<Eigen::Matrix3Xd> svd(offsets, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::Vector3d c0 = svd.matrixU().col(0);
  const Eigen::Vector3d c1 = svd.matrixU().col(1);
  Eigen::Matrix3d rotation;
  rotation.row(0) = c0.transpose();
  rotation.row(1) = c1.transpose();
  rotation.row(2) = c0.cross(c1).transpose();
  *tform = RotationAboutCentroid(rotation, centroid);

  // Only the first image of the first registered frame decides which side of
  // the plane is up.
  const Frame& frame0 = reconstruction->Frame(reconstruction->RegFrameIds().front());
  auto frame0_image_ids = frame0.ImageIds();
  THROW_CHECK(frame0_image_ids.begin() != frame0_image_ids.end());
  const Image& image0 = reconstruction->Image(*frame0_image_ids.begin());
  const Eigen::Vector3d proj_center =
      Inverse(TransformPoseSim3d(*tform, image0.CamFromWorld())).translation;
  // Negating both the second axis and the normal is a half turn about c0, which keeps the rotation
  // proper. Negating the normal alone would make a reflection.
  if (proj_center.z() < 0) {
    const Eigen::Vector3d flipped_c1 = -c1;
    rotation.row(1) = flipped_c1.transpose();
    rotation.row(2) = c0.cross(flipped_c1).transpose();
    *tform = RotationAboutCentroid(rotation, centroid);
  }
  reconstruction->Transform(*tform);
  return true;
}

// Expects Earth-centred, Earth-fixed coordinates. With `unscaled`, *tform is also an input: its
// scale must be set and nonzero on entry.
bool AlignReconstructionToEnuPlane(Reconstruction* reconstruction, Sim3d* tform, bool unscaled) {
  // Without points the centroid is the Earth's centre, where latitude and
  // longitude are undefined.
  if (reconstruction->NumPoints3D() == 0) return false;
  const Eigen::Vector3d centroid = PointCentroid(*reconstruction);
  const GPSTransform gps_transform(GPSTransform::GRS80);
  const Eigen::Vector3d lla = gps_transform.ECEFToEllipsoid({centroid})[0];
  const double lat = lla(0) * kDegToRad;
  const double lon = lla(1) * kDegToRad;

  // The rows are east, north and up at the centroid. At latitude 0 and longitude 0, up is the
  // Earth-fixed x axis.
  Eigen::Matrix3d rotation;
  rotation << -std::sin(lon), std::cos(lon), 0,                                       //
      -std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat),  //
      std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat);
  // Read before *tform is overwritten; an incoming scale of 2 gives 0.5 here.
  const double scale = unscaled ? 1 / tform->scale : 1;
  *tform = RotationAboutCentroid(rotation, centroid, scale);
  reconstruction->Transform(*tform);
  return true;
}

// Fits the plane to the points nearest the per-axis median, so that far outliers affect neither
// centre nor axes. The axes are returned as columns, ordered by decreasing spread.
std::optional<PrincipalPlaneFrame> EstimatePrincipalPlaneFrame(
    const std::vector<Eigen::Vector3d>& points, double inlier_quantile) {
  THROW_CHECK_GT(inlier_quantile, 0.0);
  THROW_CHECK_LE(inlier_quantile, 1.0);
  const size_t n = points.size();
  if (n < 3) return std::nullopt;

  // One scratch array serves the three median selections and the distance
  // threshold.
  std::vector<double> scratch(n);
  Eigen::Vector3d median;
  for (int axis = 0; axis < 3; ++axis) {
    for (size_t i = 0; i < n; ++i) scratch[i] = points[i](axis);
    // For an even count this takes the upper middle value: with n = 4, the third smallest.
    std::nth_element(scratch.begin(), scratch.begin() + n / 2, scratch.end());
    median(axis) = scratch[n / 2];
  }

  for (size_t i = 0; i < n; ++i) scratch[i] = (points[i] - median).squaredNorm();
  // With n = 10 and a quantile of 0.75, k is 8 and the threshold is the eighth smallest squared
  // distance. The positive quantile keeps k at least 1, so k - 1 cannot wrap.
  const size_t k =
      std::min(n, static_cast<size_t>(std::ceil(static_cast<double>(n) * inlier_quantile)));
  std::nth_element(scratch.begin(), scratch.begin() + (k - 1), scratch.end());
  const double threshold = scratch[k - 1];

  size_t count = 0;
  Eigen::Vector3d offset_sum = Eigen::Vector3d::Zero();
  Eigen::Matrix3d outer_sum = Eigen::Matrix3d::Zero();
  for (const Eigen::Vector3d& point : points) {
    const Eigen::Vector3d d = point - median;
    // Points tied with the threshold stay in, so the count can exceed k.
    if (d.squaredNorm() > threshold) continue;
    ++count;
    offset_sum += d;
    outer_sum += d * d.transpose();
  }
  if (count < 3) return std::nullopt;

  const double num = static_cast<double>(count);
  const Eigen::Vector3d mean = offset_sum / num;
  // Summing offsets from the median rather than raw positions limits cancellation when the points
  // lie far from the origin.
  const Eigen::Matrix3d covariance = outer_sum / num - mean * mean.transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance,
                                                              Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return std::nullopt;
  // Eigenvalues are in increasing order, so column 0 is the plane normal. Rounding can make a tiny
  // one negative, which would turn the square roots below into NaN.
  const Eigen::Vector3d eigenvalues = solver.eigenvalues().cwiseMax(0.0);
  // Points on a line or at one place span no plane.
  if (!(eigenvalues(1) > eigenvalues(2) * 1e-12)) return std::nullopt;

  Eigen::Vector3d up = solver.eigenvectors().col(0);
  if (up.z() < 0) up = -up;
  Eigen::Vector3d u = solver.eigenvectors().col(2);
  int largest = 0;
  for (int axis = 1; axis < 3; ++axis) {
    if (std::abs(u(axis)) > std::abs(u(largest))) largest = axis;
  }
  // An eigenvector's sign is arbitrary; making its largest component positive gives a repeatable
  // direction.
  if (u(largest) < 0) u = -u;
  // This order makes u, v and up right-handed.
  const Eigen::Vector3d v = up.cross(u);

  PrincipalPlaneFrame frame;
  frame.centroid = median + mean;
  frame.axes.col(0) = u;
  frame.axes.col(1) = v;
  frame.axes.col(2) = up;
  frame.spread = Eigen::Vector3d(std::sqrt(eigenvalues(2)), std::sqrt(eigenvalues(1)),
                                 std::sqrt(eigenvalues(0)));
  return frame;
}

std::vector<Eigen::Vector3d> SubsamplePointPositions(const Reconstruction& reconstruction) {
  const size_t num_points = reconstruction.NumPoints3D();
  // Rounds up: 2,500,000 points give a stride of 3, while up to a million keep every point. With
  // no points it yields 0, which the next line raises to 1.
  size_t stride = (num_points + 999999) / 1000000;
  if (stride < 2) stride = 1;
  std::vector<Eigen::Vector3d> positions;
  positions.reserve(num_points / stride + 1);
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    // Selection goes by id rather than position, so gaps in the ids can make the number kept
    // differ from the reserved estimate.
    if (point3D_id % stride == 0) positions.push_back(point3D.xyz);
  }
  return positions;
}

}  // namespace sfmkit
