/*
 * Turns a sparse reconstruction into flat arrays of images and points, and derives statistics per
 * image and per image pair from the point tracks. Read numbers the images consecutively and
 * rewrites the tracks to those numbers, which index the result vectors of all the statistics. The
 * pair statistics share ForEachTrackPair and store each value under both images.
 * GetMaxOverlappingImages joins the shared point counts with the angles, which works because both
 * visit the same pairs and so have the same keys.
 */
#include "sfmkit/mvs/model.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <Eigen/Core>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;

// The z coordinate of the point in the image's camera.
float DepthOf(const Image& image, const Model::Point& point) {
  // The rotation is stored row by row, so elements 6 to 8 are its third row. The result is
  // negative for a point behind the camera.
  const float* R = image.GetR();
  return R[6] * point.x + R[7] * point.y + R[8] * point.z + image.GetT()[2];
}

// Calls fn(a, b, k, l) for every pair of track positions l < k whose image
// indices a = track[k] and b = track[l] differ.
template <typename Fn>
void ForEachTrackPair(const Model::Point& point, Fn&& fn) {
  // An image that occurs twice in a track takes part twice. The track {0, 0, 3} skips the pair (0,
  // 0) and calls fn(3, 0) two times, so such a point counts double in the statistics.
  for (size_t k = 0; k < point.track.size(); ++k) {
    for (size_t l = 0; l < k; ++l) {
      if (point.track[k] != point.track[l]) fn(point.track[k], point.track[l], k, l);
    }
  }
}

}  // namespace

void Model::Read(const std::string& path, const std::string& sparse_path,
                 const std::string& images_path) {
  Reconstruction reconstruction;
  reconstruction.Read((fs::path(path) / sparse_path).string());

  // Maps the ids of the reconstruction, which may have gaps, to positions in `images`.
  std::unordered_map<image_t, int> image_id_to_idx;
  for (const image_t image_id : reconstruction.RegImageIds()) {
    const sfmkit::Image& image = reconstruction.Image(image_id);
    const Camera& camera = reconstruction.Camera(image.CameraId());
    const std::string image_path = (fs::path(path) / images_path / image.Name()).string();
    // Row-major storage matters because the raw data pointers are passed on, and DepthOf reads the
    // rotation row by row.
    const Eigen::Matrix<float, 3, 3, Eigen::RowMajor> K = camera.CalibrationMatrix().cast<float>();
    const Rigid3d cam_from_world = image.CamFromWorld();
    const Eigen::Matrix<float, 3, 3, Eigen::RowMajor> R =
        cam_from_world.rotation.toRotationMatrix().cast<float>();
    const Eigen::Vector3f T = cam_from_world.translation.cast<float>();
    // Taken before the image is appended, so it equals the new position. The names grow in step
    // with `images`, which holds only if the model was empty at the start.
    const int image_idx = static_cast<int>(images.size());
    images.emplace_back(image_path, camera.width, camera.height, K.data(), R.data(), T.data());
    image_id_to_idx.emplace(image_id, image_idx);
    image_names_.push_back(image.Name());
    // With emplace, a repeated name keeps the index of its first image.
    image_name_to_idx_.emplace(image.Name(), image_idx);
  }

  points.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    Point point;
    point.x = static_cast<float>(point3D.xyz.x());
    point.y = static_cast<float>(point3D.xyz.y());
    point.z = static_cast<float>(point3D.xyz.z());
    point.track.reserve(point3D.track.Length());
    for (const TrackElement& element : point3D.track.Elements()) {
      const auto it = image_id_to_idx.find(element.image_id);
      // A track that names an image outside the registered ones ends the read with an exception,
      // and what was loaded up to then stays in the model.
      if (it == image_id_to_idx.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
      point.track.push_back(it->second);
    }
    points.push_back(std::move(point));
  }
}

int Model::GetImageIdx(const std::string& name) const {
  THROW_CHECK(image_name_to_idx_.count(name) > 0)
      << "Image with name `" << name << "` does not exist";
  return image_name_to_idx_.at(name);
}

const std::string& Model::GetImageName(int image_idx) const {
  // Both bounds are checked before the cast, which would turn -1 into a huge index.
  THROW_CHECK_GE(image_idx, 0);
  THROW_CHECK_LT(image_idx, image_names_.size());
  return image_names_[static_cast<size_t>(image_idx)];
}

std::vector<std::pair<float, float>> Model::ComputeDepthRanges() const {
  std::vector<std::vector<float>> depths(images.size());
  for (const Point& point : points) {
    for (const int image_idx : point.track) {
      // The checked access also covers the unchecked one on the next line, as both vectors have
      // the same size.
      const float depth = DepthOf(images.at(static_cast<size_t>(image_idx)), point);
      if (depth > 0) depths[static_cast<size_t>(image_idx)].push_back(depth);
    }
  }
  std::vector<std::pair<float, float>> depth_ranges(images.size(), {-1.0f, -1.0f});
  for (size_t image_idx = 0; image_idx < depths.size(); ++image_idx) {
    std::vector<float>& image_depths = depths[image_idx];
    if (image_depths.empty()) continue;
    std::sort(image_depths.begin(), image_depths.end());
    const float num_depths = static_cast<float>(image_depths.size());
    // The indices are cut to whole numbers, without interpolation. For the 100 depths 1 to 100
    // they are 1 and 99, so the depths are 2 and 100 and the range is (1.5, 125). A single depth
    // serves as both ends.
    const float min_depth = image_depths[static_cast<size_t>(num_depths * 0.01f)];
    const float max_depth = image_depths[static_cast<size_t>(num_depths * 0.99f)];
    depth_ranges[image_idx] = {0.75f * min_depth, 1.25f * max_depth};
  }
  return depth_ranges;
}

std::vector<std::map<int, int>> Model::ComputeSharedPoints() const {
  std::vector<std::map<int, int>> shared_points(images.size());
  for (const Point& point : points) {
    ForEachTrackPair(point, [&](int a, int b, size_t, size_t) {
      // A missing entry starts at 0, and pairs without a common point get no entry at all.
      shared_points.at(static_cast<size_t>(a))[b] += 1;
      shared_points.at(static_cast<size_t>(b))[a] += 1;
    });
  }
  return shared_points;
}

std::vector<std::map<int, float>> Model::ComputeTriangulationAngles(float percentile) const {
  std::vector<Eigen::Vector3d> centers(images.size());
  for (size_t image_idx = 0; image_idx < images.size(); ++image_idx) {
    Eigen::Vector3f center;
    // Centres are computed once per image, since each one is used for many points.
    ProjectionCenterOf(images[image_idx].GetR(), images[image_idx].GetT(), center.data());
    centers[image_idx] = center.cast<double>();
  }

  std::vector<std::map<int, std::vector<double>>> all_angles(images.size());
  for (const Point& point : points) {
    const Eigen::Vector3d xyz(point.x, point.y, point.z);
    ForEachTrackPair(point, [&](int a, int b, size_t, size_t) {
      const Eigen::Vector3d& center_a = centers.at(static_cast<size_t>(a));
      const Eigen::Vector3d& center_b = centers.at(static_cast<size_t>(b));
      // The angle is rounded to float before it is stored as double, so the percentile works on
      // single-precision values.
      const double angle = static_cast<float>(CalculateTriangulationAngle(
          (center_a - center_b).squaredNorm(), center_a, center_b, xyz));
      all_angles[static_cast<size_t>(a)][b].push_back(angle);
      all_angles[static_cast<size_t>(b)][a].push_back(angle);
    });
  }

  std::vector<std::map<int, float>> angles(images.size());
  for (size_t image_idx = 0; image_idx < all_angles.size(); ++image_idx) {
    for (const auto& [other_idx, other_angles] : all_angles[image_idx]) {
      // An entry exists only after an angle was pushed, so the percentile is never taken of an
      // empty list.
      angles[image_idx].emplace(other_idx,
                                static_cast<float>(Percentile(other_angles, percentile)));
    }
  }
  return angles;
}

std::vector<std::vector<int>> Model::GetMaxOverlappingImages(
    size_t num_images, double min_triangulation_angle) const {
  const float min_angle_rad = static_cast<float>(min_triangulation_angle * 0.017453292519943295);
  const std::vector<std::map<int, int>> shared_points = ComputeSharedPoints();
  // With the 75th percentile, a pair passes if roughly a quarter of its shared points are seen
  // under the minimum angle or more.
  const std::vector<std::map<int, float>> angles = ComputeTriangulationAngles(75);

  std::vector<std::vector<int>> overlapping_images(images.size());
  for (size_t image_idx = 0; image_idx < images.size(); ++image_idx) {
    std::vector<std::pair<int, int>> candidates;
    for (const auto& [other_idx, count] : shared_points[image_idx]) {
      if (angles[image_idx].at(other_idx) >= min_angle_rad) candidates.emplace_back(other_idx, count);
    }
    // The middle iterator of partial_sort must not pass the end. With no candidates or num_images
    // = 0 the list stays empty.
    const size_t num_kept = std::min(num_images, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(num_kept),
                      candidates.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < num_kept; ++i) {
      overlapping_images[image_idx].push_back(candidates[i].first);
    }
  }
  return overlapping_images;
}

std::vector<std::map<int, float>> Model::ComputeScaleRatios() const {
  std::vector<float> focals(images.size());
  for (size_t image_idx = 0; image_idx < images.size(); ++image_idx) {
    const float* K = images[image_idx].GetK();
    // The geometric mean of the two focal lengths gives one scale for pixels that are not square.
    focals[image_idx] = std::sqrt(K[0] * K[4]);
  }

  std::vector<std::map<int, std::vector<double>>> all_ratios(images.size());
  std::vector<float> scales;
  for (const Point& point : points) {
    // A scale of 0 marks an observation without positive depth. The buffer is reset for each point
    // and runs parallel to its track.
    scales.assign(point.track.size(), 0.0f);
    for (size_t k = 0; k < point.track.size(); ++k) {
      const size_t image_idx = static_cast<size_t>(point.track[k]);
      const float depth = DepthOf(images.at(image_idx), point);
      if (depth > 0) scales[k] = focals[image_idx] / depth;
    }
    ForEachTrackPair(point, [&](int a, int b, size_t k, size_t l) {
      if (scales[k] <= 0 || scales[l] <= 0) return;
      // The value stored for an image is the other image's scale over its own. At depth 10, focal
      // lengths 100 and 200 give scales 10 and 20, so the first image gets 2 and the second 0.5.
      all_ratios[static_cast<size_t>(a)][b].push_back(scales[l] / scales[k]);
      all_ratios[static_cast<size_t>(b)][a].push_back(scales[k] / scales[l]);
    });
  }

  std::vector<std::map<int, float>> ratios(images.size());
  for (size_t image_idx = 0; image_idx < all_ratios.size(); ++image_idx) {
    for (const auto& [other_idx, other_ratios] : all_ratios[image_idx]) {
      // Pairs below ten ratios get no entry, so a lookup has to allow for a missing key.
      if (other_ratios.size() < 10) continue;
      ratios[image_idx].emplace(other_idx, static_cast<float>(Percentile(other_ratios, 50)));
    }
  }
  return ratios;
}

}  // namespace sfmkit::mvs
