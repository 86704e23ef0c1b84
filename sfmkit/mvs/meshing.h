// The input of Delaunay meshing: the points to triangulate, each with the
// number of images that see it, and the registered images, each with its
// projection centre and the points it sees. Filled once by a reader and then
// only read (also by several threads at once).
//
// Images are numbered by their position in `images`: the registered images
// of the model in its order of registered images (registered frames in
// order, within a frame its camera data ids), which is also the image index
// of the dense model (model.h) that a fused cloud's visibility file stores.
// Points are numbered by their position in `points`; every entry of an
// image's point_indices is such a position. num_views is not cross-checked
// against the lists that hold the point, and a dense point may appear twice
// in one image's list when its visibility record repeats the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace sfmkit::mvs {

struct MeshingImage {
  Eigen::Vector3f camera_center = Eigen::Vector3f::Zero();
  std::vector<uint64_t> point_indices;
};

struct MeshingPoint {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  uint32_t num_views = 0;
};

struct MeshingInput {
  std::vector<MeshingImage> images;
  std::vector<MeshingPoint> points;

  // From a sparse model folder: every 3D point (num_views = track length)
  // in the model's iteration order; each image lists the points of its 2D
  // points that have one, in 2D point order. An observation of a 3D point
  // the model does not hold raises std::out_of_range.
  static MeshingInput ReadSparse(const std::filesystem::path& path);

  // From a dense workspace: the model of "<path>/sparse" for the images,
  // "<path>/<pointcloud_name>.ply" for the points and
  // "<path>/<pointcloud_name>.ply.vis" (u64 N, then per point u32 k and k
  // 32-bit image indices, little-endian) for num_views and the images'
  // lists. Fails when the visibility file cannot be opened ("Check failed:
  // (vis_file).is_open() Could not open ..."), when N differs from the PLY's
  // vertex count ("Check failed: vis_num_points == ply_points.size() (N vs.
  // M) "), or when it ends early or holds a count larger than its remaining
  // bytes allow (std::invalid_argument naming the file and the point); an
  // image index outside the image list raises std::out_of_range. Bytes after
  // the last record are not read.
  static MeshingInput ReadDense(const std::filesystem::path& path,
                                const std::string& pointcloud_name = "fused");
};

}  // namespace sfmkit::mvs
