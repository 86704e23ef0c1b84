/*
 * Finds which way is up in a finished reconstruction and turns the model so that this direction
 * becomes +z, with the centre of its points at the origin. OrientReconstruction drives it:
 * BuildOrientationInput gathers cameras and a sample of points, OrientModel picks an up axis from
 * the cloud plane, a ground band or the cameras and settles its sign by votes, and
 * BuildUprightRotation makes a rotation of it. Small models and those OrientModel declines are
 * laid on their principal plane without votes. Sorted ids and a fixed random seed keep the result
 * repeatable.
 */
#include "sfmkit/hsfm/orientation.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "sfmkit/geometry/sim3.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit::hsfm {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Inlier share of every principal-plane fit here.
constexpr double kPlaneQuantile = 0.95;

// Exactly zero gives 0, so a camera lying in the plane abstains from the votes below.
double Sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

// Index of the component of largest magnitude; an earlier one wins ties.
int LargestComponent(const Eigen::Vector3d& v) {
  int largest = 0;
  for (int axis = 1; axis < 3; ++axis) {
    if (std::abs(v(axis)) > std::abs(v(largest))) largest = axis;
  }
  return largest;
}

// Rotates the model about the origin by R and then moves it by t.
void ApplyRigid(const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                Reconstruction* reconstruction) {
  // Scale 1 keeps the model's size. Normalizing removes the rounding error of the matrix, which
  // would otherwise make the quaternion slightly non-unit.
  reconstruction->Transform(Sim3d(1.0, Eigen::Quaterniond(R).normalized(), t));
}

}  // namespace

OrientationInput BuildOrientationInput(const Reconstruction& reconstruction) {
  OrientationInput input;
  std::vector<image_t> image_ids = reconstruction.RegImageIds();
  // Sorting makes the camera order, and with it the order of all later sums, independent of how
  // the reconstruction stores its images.
  std::sort(image_ids.begin(), image_ids.end());
  std::unordered_map<image_t, int32_t> camera_index;
  input.cameras.reserve(image_ids.size());
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    OrientationCamera camera;
    camera.center = image.ProjectionCenter();
    // The rows of this matrix are the camera's axes in world coordinates: row 0 points right in
    // the image, row 1 down and row 2 along the view. The code below relies on this.
    camera.rotation = image.CamFromWorld().rotation.toRotationMatrix();
    camera_index.emplace(image_id, static_cast<int32_t>(input.cameras.size()));
    input.cameras.push_back(camera);
  }

  const size_t num_points = reconstruction.NumPoints3D();
  // Rounds up, aiming at about a million points at most: 2,500,000 points give a stride of 3.
  size_t stride = (num_points + 999999) / 1000000;
  // An empty model gives 0 above, which would make the modulo below undefined.
  if (stride < 2) stride = 1;
  std::vector<point3D_t> point_ids;
  point_ids.reserve(num_points / stride + 1);
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    // Selecting by id and not by position gives the same subset in any iteration order. Ids may
    // have gaps, so the number kept is only roughly the count divided by the stride.
    if (point3D_id % stride == 0) point_ids.push_back(point3D_id);
  }
  std::sort(point_ids.begin(), point_ids.end());
  input.points.reserve(point_ids.size());
  input.observer_offsets.reserve(point_ids.size() + 1);
  // The observers of point i are the entries from offset i up to, but not including, offset i + 1.
  // Two points with 3 and 2 observers give the offsets 0, 3, 5.
  input.observer_offsets.push_back(0);
  for (const point3D_t point3D_id : point_ids) {
    const Point3D& point3D = reconstruction.Point3D(point3D_id);
    input.points.push_back(point3D.xyz);
    for (const TrackElement& element : point3D.track.Elements()) {
      const auto it = camera_index.find(element.image_id);
      if (it != camera_index.end()) input.observer_cameras.push_back(it->second);
    }
    // Written even for a point without registered observers, so there is always one more offset
    // than points; OrientModel checks this.
    input.observer_offsets.push_back(input.observer_cameras.size());
  }
  return input;
}

double AxisAngleDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // The absolute value makes an axis and its opposite equal, so results run from 0 to 90 degrees.
  // The cap keeps rounding from pushing the cosine above 1, where acos is undefined.
  const double cosine = std::min(1.0, std::abs(a.dot(b)) / (a.norm() * b.norm()));
  return std::acos(cosine) * 180.0 / kPi;
}

PrincipalAxes ComputePrincipalAxes(const std::vector<Eigen::Vector3d>& points) {
  PrincipalAxes axes;
  if (points.empty()) return axes;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& p : points) mean += p;
  mean /= static_cast<double>(points.size());
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (const Eigen::Vector3d& p : points) covariance += (p - mean) * (p - mean).transpose();
  covariance /= static_cast<double>(points.size());
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
  if (solver.info() != Eigen::Success) return axes;
  // Rounding can make a zero eigenvalue slightly negative. Eigen sorts them in ascending order, so
  // column 0 is the direction of least spread, the reverse of PrincipalPlaneFrame, whose normal is
  // column 2.
  axes.eigenvalues = solver.eigenvalues().cwiseMax(0.0);
  axes.eigenvectors = solver.eigenvectors();
  return axes;
}

WeightedAxis DominantNormal(const std::vector<Eigen::Vector3d>& points) {
  WeightedAxis axis;
  if (points.size() <= 2) return axis;
  const PrincipalAxes principal = ComputePrincipalAxes(points);
  const Eigen::Vector3d& l = principal.eigenvalues;
  axis.direction = principal.eigenvectors.col(0);
  // Points on one line, or all in one place, have no definite normal, so the weight keeps its
  // initial value.
  if (l(2) >= 1e-12 && l(1) >= std::max(1e-12, l(2) * 1e-9)) {
    // Variances of (0.01, 1, 4) give a weight of 0.99; equal spread in the two smallest directions
    // gives 0.
    axis.weight = std::max(0.0, 1.0 - l(0) / l(1));
  }
  return axis;
}

CameraUpEstimate EstimateCameraUp(const std::vector<OrientationCamera>& cameras) {
  CameraUpEstimate estimate;
  const size_t n = cameras.size();
  std::vector<Eigen::Vector3d> centers, x_axes, view_dirs;
  centers.reserve(n);
  x_axes.reserve(n);
  view_dirs.reserve(n);
  for (const OrientationCamera& camera : cameras) {
    centers.push_back(camera.center);
    // A camera held without roll has a horizontal x axis whatever its pitch. Up is therefore
    // sought as the direction most nearly perpendicular to all x axes.
    x_axes.push_back(camera.rotation.row(0).transpose());
    view_dirs.push_back(camera.rotation.row(2).transpose());
  }

  std::vector<WeightedAxis> priors;
  std::optional<Eigen::Vector3d> line;
  const PrincipalAxes spread = ComputePrincipalAxes(centers);
  // A variance ratio below 0.05 means the path is less than about 0.22 times as wide as it is
  // long. The normal of such a path is unreliable, so only its direction is used, as something up
  // should be perpendicular to.
  if (spread.eigenvalues(2) > 0 && spread.eigenvalues(1) / spread.eigenvalues(2) < 0.05) {
    line = spread.eigenvectors.col(2);
  } else {
    const WeightedAxis plane = DominantNormal(centers);
    if (plane.weight > 0) priors.push_back(plane);
  }
  const WeightedAxis views = DominantNormal(view_dirs);
  if (views.weight > 0) priors.push_back(views);

  // Ties the pull of each prior to the number of cameras: at full weight it counts as much as half
  // of them.
  const double half_n = 0.5 * static_cast<double>(n);
  const double sin5 = std::sin(5.0 * kPi / 180.0);
  std::vector<double> weights(n, 1.0);
  // Iteratively reweighted least squares: each round solves for up, then lowers the weight of
  // cameras whose x axis disagrees with it.
  for (int iteration = 0; iteration < 8; ++iteration) {
    Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < n; ++i) M += weights[i] * x_axes[i] * x_axes[i].transpose();
    for (const WeightedAxis& prior : priors) {
      // The projector is zero along the prior's direction and one across it, so it penalizes an up
      // that leans away from the prior. The line term below does the opposite and penalizes an up
      // along the path.
      M += half_n * prior.weight * prior.weight *
           (Eigen::Matrix3d::Identity() - prior.direction * prior.direction.transpose());
    }
    if (line) M += half_n * (*line) * line->transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(M);
    if (solver.info() != Eigen::Success) break;
    estimate.up = solver.eigenvectors().col(0);
    const Eigen::Vector3d l = solver.eigenvalues();
    // A small gap means that a second direction fits nearly as well, so up is poorly determined.
    estimate.gap = (l(1) - l(0)) / std::max(l(2), 1e-12);
    for (size_t i = 0; i < n; ++i) {
      const double r = x_axes[i].dot(estimate.up) / sin5;
      // An x axis tilted 5 degrees out of the horizontal gets weight 0.5, one tilted 15 degrees
      // about 0.1.
      weights[i] = 1.0 / (1.0 + r * r);
    }
  }
  return estimate;
}

double Quantile(std::vector<double> values, double q) {
  THROW_CHECK(!values.empty());
  const size_t n = values.size();
  // Interpolates between neighbours: for 10, 20, 30, 40, 50 and q = 0.9 the position is 3.6,
  // giving 40 + 0.6 * 10 = 46.
  const double pos = q * static_cast<double>(n - 1);
  const size_t r = static_cast<size_t>(std::floor(pos));
  // Only element r reaches its sorted place, with nothing smaller after it. This reorders the
  // vector, which is why it is taken by value.
  std::nth_element(values.begin(), values.begin() + r, values.end());
  const double v = values[r];
  if (r + 1 >= n) return v;
  // The next order statistic is the smallest of the upper part.
  const double next = *std::min_element(values.begin() + r + 1, values.end());
  return v + (pos - static_cast<double>(r)) * (next - v);
}

double RobustExtent(const std::vector<Eigen::Vector3d>& points) {
  Eigen::Vector3d spans;
  std::vector<double> values(points.size());
  for (int axis = 0; axis < 3; ++axis) {
    for (size_t i = 0; i < points.size(); ++i) values[i] = points[i](axis);
    // Cutting one percent at each end keeps a few stray points from inflating the extent. An empty
    // point list fails the check in Quantile.
    spans(axis) = Quantile(values, 0.99) - Quantile(values, 0.01);
  }
  return spans.norm();
}

std::vector<size_t> FitPlaneRansac(const std::vector<Eigen::Vector3d>& points,
                                   const std::vector<size_t>& candidates, double d) {
  const size_t m = candidates.size();
  if (m < 3) return {};
  // The raw generator output is reduced by modulo because the standard distributions may give
  // different sequences in different libraries.
  std::mt19937 generator(0);
  bool found = false;
  size_t best_count = 0;
  Eigen::Vector3d best_normal, best_point;
  for (int iteration = 0; iteration < 300; ++iteration) {
    // The draws index `candidates`, not `points`. With at least three candidates the redraw loops
    // can find distinct ones.
    const size_t a = generator() % m;
    size_t b = generator() % m;
    while (b == a) b = generator() % m;
    size_t c = generator() % m;
    while (c == a || c == b) c = generator() % m;
    const Eigen::Vector3d& pa = points[candidates[a]];
    Eigen::Vector3d normal =
        (points[candidates[b]] - pa).cross(points[candidates[c]] - pa);
    // Three nearly collinear points define no plane; the draw is skipped but still counts as an
    // iteration.
    if (normal.norm() < 1e-12) continue;
    normal.normalize();
    size_t count = 0;
    for (const size_t i : candidates) {
      if (std::abs((points[i] - pa).dot(normal)) < d) ++count;
    }
    // The strict comparison lets the earliest of equally good planes win.
    if (!found || count > best_count) {
      found = true;
      best_count = count;
      best_normal = normal;
      best_point = pa;
    }
  }
  std::vector<size_t> inliers;
  if (!found) return inliers;
  // The inliers are collected once for the winning plane, as indices into `points`.
  for (const size_t i : candidates) {
    if (std::abs((points[i] - best_point).dot(best_normal)) < d) inliers.push_back(i);
  }
  return inliers;
}

double PlaneFlatness(const PrincipalPlaneFrame& frame) {
  // Compares the thickness along the normal with the second in-plane spread. Spreads of (10, 5, 1)
  // give (1 / 5)^2 = 0.04.
  const double ratio = frame.spread(2) / frame.spread(1);
  return ratio * ratio;
}

const char* UpSourceName(UpSource source) {
  switch (source) {
    case UpSource::kCloudPlane:
      return "cloud plane";
    case UpSource::kGroundBand:
      return "ground band";
    case UpSource::kCamerasOnly:
      return "cameras only";
  }
  return "unknown";
}

std::optional<OrientationResult> OrientModel(const OrientationInput& input) {
  const std::vector<Eigen::Vector3d>& points = input.points;
  const std::vector<OrientationCamera>& cameras = input.cameras;
  THROW_CHECK(input.observer_offsets.empty() ||
              input.observer_offsets.size() == points.size() + 1);
  if (cameras.size() < 3) return std::nullopt;
  const std::optional<PrincipalPlaneFrame> cloud =
      EstimatePrincipalPlaneFrame(points, kPlaneQuantile);
  // The cloud's centroid is part of every result, so this is required even when up later comes
  // from the cameras alone.
  if (!cloud) return std::nullopt;

  OrientationResult result;
  const CameraUpEstimate camera_up = EstimateCameraUp(cameras);
  result.camera_up = camera_up.up;
  result.camera_gap = camera_up.gap;
  result.centroid = cloud->centroid;
  result.cloud_normal = cloud->axes.col(2);
  result.cloud_flatness = PlaneFlatness(*cloud);

  Eigen::Vector3d normal, anchor;
  std::vector<size_t> support;
  // Flatness alone is not enough: a model of a single wall is flat too, but its normal lies far
  // from the cameras' up.
  if (result.cloud_flatness < 0.1 && AxisAngleDeg(cloud->axes.col(2), camera_up.up) < 10) {
    result.source = UpSource::kCloudPlane;
    normal = cloud->axes.col(2);
    anchor = cloud->centroid;
    support.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) support[i] = i;
  } else {
    double image_up_sum = 0;
    for (const OrientationCamera& camera : cameras) {
      // Row 1 points down in the image, hence the minus. The axis needs a provisional sign here,
      // because the lowest points can only be found once up and down are told apart.
      image_up_sum += -camera.rotation.row(1).dot(camera_up.up.transpose());
    }
    const Eigen::Vector3d signed_up = image_up_sum >= 0 ? camera_up.up : -camera_up.up;
    std::vector<double> heights(points.size());
    for (size_t i = 0; i < points.size(); ++i) heights[i] = points[i].dot(signed_up);
    const double q = Quantile(heights, 0.1);
    std::vector<size_t> band;
    for (size_t i = 0; i < points.size(); ++i) {
      // The comparison is strict, so the band is empty when all heights are equal; the fallback
      // below handles that.
      if (heights[i] < q) band.push_back(i);
    }
    const double d = 0.005 * RobustExtent(points);
    std::vector<size_t> inliers = FitPlaneRansac(points, band, d);
    bool ground = false;
    // The plane must hold more than half of the band. An empty band fails this as well, since 0 >
    // 0 is false.
    if (2 * inliers.size() > band.size()) {
      std::vector<Eigen::Vector3d> inlier_points;
      inlier_points.reserve(inliers.size());
      for (const size_t i : inliers) inlier_points.push_back(points[i]);
      const std::optional<PrincipalPlaneFrame> band_plane =
          EstimatePrincipalPlaneFrame(inlier_points, kPlaneQuantile);
      if (band_plane) {
        // Recorded before the test, so the log shows it even if the band is then rejected.
        result.band_flatness = PlaneFlatness(*band_plane);
        if (result.band_flatness < 0.05 &&
            AxisAngleDeg(band_plane->axes.col(2), camera_up.up) < 10) {
          result.source = UpSource::kGroundBand;
          normal = band_plane->axes.col(2);
          anchor = band_plane->centroid;
          support = std::move(inliers);
          ground = true;
        }
      }
    }
    if (!ground) {
      result.source = UpSource::kCamerasOnly;
      normal = camera_up.up;
      support = band;
      // Averaging an empty band would divide by zero, so the cloud's centroid stands in.
      if (band.empty()) {
        anchor = cloud->centroid;
      } else {
        anchor = Eigen::Vector3d::Zero();
        for (const size_t i : band) anchor += points[i];
        anchor /= static_cast<double>(band.size());
      }
    }
  }

  const double num_cameras = static_cast<double>(cameras.size());
  for (const OrientationCamera& camera : cameras) {
    // Each camera votes +1 when it lies on the side the normal points to and -1 on the other, so
    // the mean lies between -1 and 1.
    result.vote_cameras += Sign((camera.center - anchor).dot(normal));
    result.vote_image_up += -Sign(camera.rotation.row(1).dot(normal.transpose()));
  }
  result.vote_cameras /= num_cameras;
  result.vote_image_up /= num_cameras;
  if (!support.empty() && !input.observer_offsets.empty()) {
    // Rounds up to sample at most 1500 support points: 4000 points give a stride of 3 and 1334
    // samples.
    const size_t stride = (support.size() + 1499) / 1500;
    double sum = 0;
    size_t count = 0;
    for (size_t s = 0; s < support.size(); s += stride) {
      const size_t i = support[s];
      for (uint64_t k = input.observer_offsets[i]; k < input.observer_offsets[i + 1]; ++k) {
        const size_t camera = static_cast<size_t>(input.observer_cameras[k]);
        THROW_CHECK_LT(camera, cameras.size());
        // Asks for each observation whether the camera sees the point from the normal's side, so
        // points with long tracks count more.
        sum += Sign((cameras[camera].center - points[i]).dot(normal));
        ++count;
      }
    }
    if (count != 0) result.vote_ground = sum / static_cast<double>(count);
  }

  // Votes of +0.8 ground, +0.4 cameras and -1 image up sum to 0.8 + 0.4 - 0.5 = 0.7, so the normal
  // keeps its sign. A tie keeps it too.
  const double score = result.vote_ground + result.vote_cameras + 0.5 * result.vote_image_up;
  result.up = score >= 0 ? normal : -normal;
  if (result.up.norm() > 0) result.up.normalize();
  return result;
}

Eigen::Matrix3d BuildUprightRotation(const OrientationInput& input, const Eigen::Vector3d& up) {
  Eigen::Vector3d z = up;
  if (z.norm() > 0) z.normalize();
  std::vector<Eigen::Vector3d> projected;
  projected.reserve(input.points.size());
  // Removing the height leaves the horizontal layout, whose longest direction becomes the new x
  // axis.
  for (const Eigen::Vector3d& p : input.points) projected.push_back(p - p.dot(z) * z);
  Eigen::Vector3d x = Eigen::Vector3d::Zero();
  if (const std::optional<PrincipalPlaneFrame> frame =
          EstimatePrincipalPlaneFrame(projected, kPlaneQuantile)) {
    const Eigen::Vector3d u = frame->axes.col(0);
    x = u - u.dot(z) * z;
  }
  if (x.norm() < 1e-6) {
    // Without a usable direction, takes the coordinate axis least parallel to up. For up = (0, 0,
    // 1) that is j = 0, giving x = (1, 0, 0).
    int j = std::abs(z(1)) < std::abs(z(0)) ? 1 : 0;
    if (std::abs(z(2)) < std::abs(z(0)) && std::abs(z(2)) < std::abs(z(1))) j = 2;
    x = Eigen::Vector3d::Unit(j) - z(j) * z;
  }
  if (x.norm() > 0) x.normalize();
  // A principal axis has no natural sign; making its largest component positive fixes one.
  if (x(LargestComponent(x)) < 0) x = -x;
  Eigen::Matrix3d R;
  R.row(0) = x.transpose();
  // z cross x completes a right-handed frame, so R is a rotation and not a mirror image, and it
  // maps `up` to (0, 0, 1).
  R.row(1) = z.cross(x).transpose();
  R.row(2) = z.transpose();
  return R;
}

void OrientReconstruction(size_t model_index, Reconstruction* reconstruction) {
  if (reconstruction == nullptr || reconstruction->NumRegFrames() == 0) return;
  const size_t num_images = reconstruction->NumRegImages();
  std::vector<Eigen::Vector3d> plane_points;
  if (num_images >= 11) {
    OrientationInput input = BuildOrientationInput(*reconstruction);
    if (const std::optional<OrientationResult> result = OrientModel(input)) {
      const Eigen::Matrix3d R = BuildUprightRotation(input, result->up);
      // A point p goes to R * (p - centroid), which puts the centroid at the origin.
      ApplyRigid(R, -R * result->centroid, reconstruction);
      LOG(INFO) << FormatString(
          "dorvik orientation: model %zu (%zu images) up from the %s, %.2f deg off up and "
          "%.2f deg off normal; votes cameras/ground/image up %+.2f/%+.2f/%+.2f; flatness "
          "cloud/band %.3g/%.3g; camera gap %.3g",
          model_index, num_images, UpSourceName(result->source),
          AxisAngleDeg(result->up, result->camera_up),
          AxisAngleDeg(result->up, result->cloud_normal), result->vote_cameras,
          result->vote_ground, result->vote_image_up, result->cloud_flatness,
          result->band_flatness, result->camera_gap);
      return;
    }
    // Reached when OrientModel declines; the points already gathered are reused for the plane fit.
    plane_points = std::move(input.points);
  } else {
    plane_points = SubsamplePointPositions(*reconstruction);
  }
  const std::optional<PrincipalPlaneFrame> frame =
      EstimatePrincipalPlaneFrame(plane_points, kPlaneQuantile);
  if (!frame) {
    LOG(WARNING) << FormatString(
        "dorvik orientation: model %zu (%zu points) spans no plane; left in its merge frame",
        model_index, reconstruction->NumPoints3D());
    return;
  }
  // The columns of `axes` become the rows of R, so the two in-plane axes map to x and y and the
  // normal to z. No vote is taken on this path, so the normal keeps the sign the fit gave it.
  const Eigen::Matrix3d R = frame->axes.transpose();
  ApplyRigid(R, -R * frame->centroid, reconstruction);
  LOG(INFO) << FormatString(
      "dorvik orientation: model %zu (%zu images) rotated onto its principal plane, spread "
      "along u/v/up %.3g/%.3g/%.3g",
      model_index, num_images, frame->spread(0), frame->spread(1), frame->spread(2));
}

}  // namespace sfmkit::hsfm
