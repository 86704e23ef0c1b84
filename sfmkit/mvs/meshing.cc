/*
 * Builds the meshing input from one of two sources: a sparse model, or a dense workspace with a
 * fused cloud and its visibility file. Both readers walk the registered image ids in order and
 * append points one by one, so a position in either vector serves as the number of the image or
 * point. The sparse reader loads points first and links images to them through a map from model id
 * to position. The dense reader loads images first, because the visibility records name images by
 * position. Those records pass through a small reader that keeps a running budget of the bytes
 * left.
 */
#include "sfmkit/mvs/meshing.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/ply.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;

// Reads little-endian values from a file of known length and refuses any
// read past its end, so a short file fails instead of yielding garbage.
class VisibilityReader {
 public:
  // The length is measured by seeking to the end and back; it becomes the budget that Read draws
  // down.
  explicit VisibilityReader(const fs::path& path) : path_(path) {
    file_.open(path, std::ios::binary);
    // The check prints the text of its argument, so this alias is what makes the message say
    // "(vis_file).is_open()".
    std::ifstream& vis_file = file_;
    THROW_CHECK_FILE_OPEN(vis_file, path.string());
    file_.seekg(0, std::ios::end);
    const std::streamoff size = file_.tellg();
    file_.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, which the unsigned conversion below would turn into a huge
    // budget.
    THROW_CHECK(file_.good() && size >= 0) << "Cannot read " << path.string();
    num_bytes_left_ = static_cast<uint64_t>(size);
  }

  uint64_t NumBytesLeft() const { return num_bytes_left_; }
  const fs::path& Path() const { return path_; }

  // False when fewer than sizeof(T) bytes are left or the read fails.
  template <typename T>
  bool Read(T* value) {
    // Bytes are copied straight into the value, which gives the right number only when the host's
    // byte order is that of the file.
    static_assert(std::endian::native == std::endian::little);
    if (num_bytes_left_ < sizeof(T)) return false;
    if (!file_.read(reinterpret_cast<char*>(value), sizeof(T))) return false;
    num_bytes_left_ -= sizeof(T);
    return true;
  }

 private:
  fs::path path_;
  std::ifstream file_;
  uint64_t num_bytes_left_ = 0;
};

}  // namespace

MeshingInput MeshingInput::ReadSparse(const fs::path& path) {
  Reconstruction reconstruction;
  reconstruction.Read(path.string());

  MeshingInput input;
  // Model point ids are not positions, so the 2D points' references are translated through this
  // map.
  std::unordered_map<point3D_t, uint64_t> point_indices;
  point_indices.reserve(reconstruction.NumPoints3D());
  input.points.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    // Taken before the push_back, so the current size is the position the point is about to get.
    point_indices[point3D_id] = input.points.size();
    MeshingPoint point;
    point.position = point3D.xyz.cast<float>();
    point.num_views = static_cast<uint32_t>(point3D.track.Length());
    input.points.push_back(point);
  }

  for (const image_t image_id : reconstruction.RegImageIds()) {
    const Image& image = reconstruction.Image(image_id);
    MeshingImage meshing_image;
    meshing_image.camera_center = image.ProjectionCenter().cast<float>();
    for (const Point2D& point2D : image.Points2D()) {
      if (!point2D.HasPoint3D()) continue;
      meshing_image.point_indices.push_back(point_indices.at(point2D.point3D_id));
    }
    input.images.push_back(std::move(meshing_image));
  }
  return input;
}

MeshingInput MeshingInput::ReadDense(const fs::path& path, const std::string& pointcloud_name) {
  Reconstruction reconstruction;
  reconstruction.Read((path / "sparse").string());

  MeshingInput input;
  // The lists start empty and are filled from the visibility records, whose indices are checked
  // against the size this vector reaches here.
  for (const image_t image_id : reconstruction.RegImageIds()) {
    MeshingImage meshing_image;
    meshing_image.camera_center = reconstruction.Image(image_id).ProjectionCenter().cast<float>();
    input.images.push_back(std::move(meshing_image));
  }

  const std::vector<PlyPoint> ply_points = ReadPly(path / (pointcloud_name + ".ply"));
  VisibilityReader reader(path / (pointcloud_name + ".ply.vis"));
  const std::string vis_name = reader.Path().string();

  uint64_t vis_num_points = 0;
  THROW_CHECK(reader.Read(&vis_num_points))
      << "Visibility file " << vis_name << " ends before its point count";
  // Records carry no point id and are paired with the PLY vertices by order alone, so the two
  // counts have to agree.
  THROW_CHECK_EQ(vis_num_points, ply_points.size());

  input.points.reserve(ply_points.size());
  for (size_t k = 0; k < ply_points.size(); ++k) {
    uint32_t num_visible_images = 0;
    THROW_CHECK(reader.Read(&num_visible_images))
        << "Visibility file " << vis_name << " ends before the record of point " << k;
    // Each index takes four bytes, so a count beyond the bytes left is
    // forged or truncated: refuse it before reading or storing anything.
    THROW_CHECK_LE(static_cast<uint64_t>(num_visible_images), reader.NumBytesLeft() / 4)
        << "Visibility file " << vis_name << " lists more images for point " << k
        << " than it holds";
    for (uint32_t n = 0; n < num_visible_images; ++n) {
      int32_t image_idx = 0;
      THROW_CHECK(reader.Read(&image_idx))
          << "Visibility file " << vis_name << " ends inside the record of point " << k;
      if (image_idx < 0 || static_cast<size_t>(image_idx) >= input.images.size()) {
        throw std::out_of_range("Visibility file " + vis_name + ": point " + std::to_string(k) +
                                " names image index " + std::to_string(image_idx) +
                                " outside the " + std::to_string(input.images.size()) +
                                " images of the model");
      }
      input.images[static_cast<size_t>(image_idx)].point_indices.push_back(k);
    }
    MeshingPoint point;
    point.position = Eigen::Vector3f(ply_points[k].x, ply_points[k].y, ply_points[k].z);
    // This is the record's own count with repeats included: a record of 0, 2, 2 gives 3.
    point.num_views = num_visible_images;
    input.points.push_back(point);
  }
  return input;
}

}  // namespace sfmkit::mvs
