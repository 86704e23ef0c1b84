// The dense steps' view of the undistorted sparse model of a dense
// workspace: stereo images (image index = position in `images`), 3D points
// with tracks of image indices, the name <-> index lookups, and the per-image
// statistics that configure dense stereo.
//
// Statistics (all computed on demand, in single precision where the dense
// steps use them):
// - depth ranges: per image (0.75 * 1st percentile, 1.25 * 99th percentile)
//   of the positive depths of its track points, (-1, -1) without any;
// - shared points: per image pair, the number of observation pairs of a
//   point in the two images;
// - triangulation angles: per image pair, a percentile of the angles of the
//   shared points seen from the two projection centres;
// - overlapping images: per image, the images sharing the most points with
//   it among those with a large enough triangulation angle (ties in no
//   defined order);
// - scale ratios: per image pair with at least 10 shared points in front of
//   both, the median of focal/depth in the other image over focal/depth in
//   this one.
// A model is read once and then only read from; it holds no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sfmkit/mvs/image.h"

namespace sfmkit::mvs {

class Model {
 public:
  struct Point {
    float x = 0;
    float y = 0;
    float z = 0;
    std::vector<int> track;
  };

  // Fills an empty model from path/sparse_path (the sparse model) with the
  // image files under path/images_path. Images are those of the registered
  // frames, in the model's order of registered images.
  void Read(const std::string& path, const std::string& sparse_path,
            const std::string& images_path);

  int GetImageIdx(const std::string& name) const;
  const std::string& GetImageName(int image_idx) const;

  std::vector<std::pair<float, float>> ComputeDepthRanges() const;
  std::vector<std::map<int, int>> ComputeSharedPoints() const;
  // Angles in radians; `percentile` in [0, 100].
  std::vector<std::map<int, float>> ComputeTriangulationAngles(float percentile = 50) const;
  std::vector<std::vector<int>> GetMaxOverlappingImages(size_t num_images,
                                                        double min_triangulation_angle) const;
  std::vector<std::map<int, float>> ComputeScaleRatios() const;

  std::vector<Image> images;
  std::vector<Point> points;

 private:
  std::vector<std::string> image_names_;
  std::unordered_map<std::string, int> image_name_to_idx_;
};

}  // namespace sfmkit::mvs
