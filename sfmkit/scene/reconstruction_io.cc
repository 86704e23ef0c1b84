/*
 * Exports a Reconstruction to the exchange formats NVM, CAM, Recon3D, Bundler, PLY and VRML; the
 * functions only read the model and share no state. The NVM, Recon3D and Bundler writers list the
 * registered images in RegImageIds order, then the points, whose observations name a camera by its
 * position in that list instead of its image id. The CAM writer makes one file per image and
 * leaves the points out. These four return false at the first camera whose distortion the format
 * cannot hold, unless skip_distortion is set, and what was written by then stays on disk. The PLY
 * and VRML writers ignore camera models and return nothing.
 */
#include "sfmkit/scene/reconstruction_io.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

// Seventeen significant digits let a double go to text and back unchanged. The setting belongs to
// a stream, so it takes effect only where precision() is called with it.
constexpr int kPrecision = 17;

// True for the models that have no distortion term. The writers ask this after the radial models
// they support, so a pinhole camera passes with its coefficients left at zero and other models are
// rejected.
bool IsPinhole(CameraModelId model_id) {
  return model_id == CameraModelId::kSimplePinhole || model_id == CameraModelId::kPinhole;
}

// Position of every registered image in the written camera list.
std::unordered_map<image_t, size_t> ImageIndices(const std::vector<image_t>& image_ids) {
  // Positions count from 0: the ids 7, 3, 9 in that order map to 0, 1, 2. The list must be the one
  // the cameras are written from, or observations would point at the wrong camera.
  std::unordered_map<image_t, size_t> indices;
  for (size_t i = 0; i < image_ids.size(); ++i) indices.emplace(image_ids[i], i);
  return indices;
}

// The track elements of the first observation in each image, in track order.
std::vector<TrackElement> FirstPerImage(const Track& track) {
  std::vector<TrackElement> elements;
  // A track of (image 4, keypoint 10), (7, 2), (4, 11) yields (4, 10), (7, 2). Searching the kept
  // elements each time is quadratic in the track length but preserves the order.
  for (const TrackElement& el : track.Elements()) {
    if (std::none_of(elements.begin(), elements.end(),
                     [&](const TrackElement& e) { return e.image_id == el.image_id; })) {
      elements.push_back(el);
    }
  }
  return elements;
}

// Strips the separator that ends a line built from "value " pieces. It drops whatever character is
// last, so the text has to end in that separator; a point without elements gives "0 " and becomes
// "0".
std::string WithoutLastChar(const std::string& text) {
  return text.empty() ? text : text.substr(0, text.size() - 1);
}

// The path with everything from its last "." removed.
std::string WithoutExtension(const std::string& path) {
  // "left/img.01.jpg" becomes "left/img.01": the folder and earlier dots of the file name stay. A
  // path without a dot comes back whole.
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

// Each camera takes one line: name, mean focal length, quaternion with w first, centre, k and a
// closing 0. There is a single radial coefficient per camera, so a kRadial camera is turned down
// here although the CAM, Recon3D and Bundler writers accept it. With skip_distortion any model is
// written with k = 0.
bool WriteNVMModel(const Reconstruction& reconstruction, const std::string& path,
                   bool skip_distortion) {
  std::ofstream file(path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, path);
  file.precision(kPrecision);

  const std::vector<image_t> image_ids = reconstruction.RegImageIds();
  const std::unordered_map<image_t, size_t> indices = ImageIndices(image_ids);

  file << "NVM_V3 \n \n";
  file << image_ids.size() << "  \n";
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    const Camera& camera = *image.CameraPtr();
    double k = 0;
    if (!skip_distortion) {
      if (camera.model_id == CameraModelId::kSimpleRadial) {
        // The sign is flipped, as in WriteRecon3DModel but not in WriteCAMModel or
        // WriteBundlerModel: a coefficient of 0.05 is written as -0.05.
        k = -camera.params[3];
      } else if (!IsPinhole(camera.model_id)) {
        LOG(WARNING) << "NVM only supports `SIMPLE_RADIAL` and pinhole camera models.\n";
        return false;
      }
    }
    const Rigid3d cam_from_world = image.CamFromWorld();
    // The record holds the camera's position in the world, not the translation of cam_from_world;
    // for rotation R and centre c that translation is -R c.
    const Eigen::Vector3d center = image.ProjectionCenter();
    file << image.Name() << " " << camera.MeanFocalLength() << " "
         << cam_from_world.rotation.w() << " " << cam_from_world.rotation.x() << " "
         << cam_from_world.rotation.y() << " " << cam_from_world.rotation.z() << " "
         << center(0) << " " << center(1) << " " << center(2) << " " << k << " " << 0 << "\n";
  }

  file << "\n" << reconstruction.NumPoints3D() << "\n";
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    // The colour channels are bytes, which a stream would print as characters (65 as "A"), hence
    // the casts to int.
    file << point3D.xyz(0) << " " << point3D.xyz(1) << " " << point3D.xyz(2) << " "
         << static_cast<int>(point3D.color(0)) << " " << static_cast<int>(point3D.color(1))
         << " " << static_cast<int>(point3D.color(2)) << " ";
    // An image may observe a point through several keypoints; keeping the first lets each camera
    // occur once per point. The count on the line has to come from this filtered list, not from
    // the track length.
    const std::vector<TrackElement> elements = FirstPerImage(point3D.track);
    std::ostringstream line;
    line << elements.size() << " ";
    for (const TrackElement& el : elements) {
      const Point2D& point2D = reconstruction.Image(el.image_id).Point2D(el.point2D_idx);
      // at() throws std::out_of_range for an element whose image is not registered, so tracks may
      // refer to registered images only. The keypoint coordinates go out as stored, without
      // subtracting the principal point.
      line << indices.at(el.image_id) << " " << el.point2D_idx << " " << point2D.xy(0) << " "
           << point2D.xy(1) << " ";
    }
    file << WithoutLastChar(line.str()) << "\n";
  }
  return true;
}

// Each image gets a file of two lines, the pose and then the intrinsics, named like the image with
// ".cam" as extension. A file is opened before its camera model is checked, so a false return
// leaves an empty file for the rejected image beside the finished ones.
bool WriteCAMModel(const Reconstruction& reconstruction, const std::string& path,
                   bool skip_distortion) {
  // An ofstream creates files but not folders, so the sub-folders in names such as "left/img.jpg"
  // must exist before the loop opens anything.
  reconstruction.CreateImageDirs(path);
  for (const image_t image_id : reconstruction.RegImageIds()) {
    const Image& image = reconstruction.Image(image_id);
    const std::string cam_path =
        (std::filesystem::path(path) / (WithoutExtension(image.Name()) + ".cam")).string();
    std::ofstream file(cam_path, std::ios::trunc);
    THROW_CHECK_FILE_OPEN(file, cam_path);
    file.precision(kPrecision);

    const Camera& camera = *image.CameraPtr();
    double k1 = 0;
    double k2 = 0;
    if (!skip_distortion) {
      if (camera.model_id == CameraModelId::kSimpleRadial) {
        k1 = camera.params[3];
      } else if (camera.model_id == CameraModelId::kRadial) {
        k1 = camera.params[3];
        k2 = camera.params[4];
      } else if (!IsPinhole(camera.model_id)) {
        LOG(WARNING)
            << "CAM only supports `SIMPLE_RADIAL`, `RADIAL`, and pinhole camera models.\n";
        return false;
      }
      // Readers of this format treat k2 = 0 as "no distortion at all".
      if (k1 != 0 && k2 == 0) k2 = 1e-10;
    }

    const double fx = camera.FocalLengthX();
    const double fy = camera.FocalLengthY();
    const double width = static_cast<double>(camera.width);
    const double height = static_cast<double>(camera.height);
    // Picks the smaller of fx / width and fy / height, comparing by cross-multiplication. For 4000
    // x 3000 with fx = fy = 3000, 9e6 > 12e6 is false, giving 3000 / 4000 = 0.75; the same camera
    // at 3000 x 4000 takes fy / height, again 0.75.
    const double focal_length = height * fx > width * fy ? fy / height : fx / width;

    const Rigid3d cam_from_world = image.CamFromWorld();
    const Eigen::Matrix3d R = cam_from_world.rotation.toRotationMatrix();
    // The order is translation first, then the rotation row by row.
    file << cam_from_world.translation(0) << " " << cam_from_world.translation(1) << " "
         << cam_from_world.translation(2) << " " << R(0, 0) << " " << R(0, 1) << " " << R(0, 2)
         << " " << R(1, 0) << " " << R(1, 1) << " " << R(1, 2) << " " << R(2, 0) << " "
         << R(2, 1) << " " << R(2, 2) << "\n";
    // Nothing on this line depends on the resolution: fy / fx is a ratio and the principal point
    // is a fraction of the image size, so 2000 in a width of 4000 becomes 0.5.
    file << focal_length << " " << k1 << " " << k2 << " " << fy / fx << " "
         << camera.PrincipalPointX() / width << " " << camera.PrincipalPointY() / height << "\n";
  }
  return true;
}

// Fills three files in the "Recon" folder in step: cameras and points, image names with sizes, and
// camera indices. One loop writes all three, so the n-th entry of each belongs to the same image;
// an image skipped in one would shift the others.
bool WriteRecon3DModel(const Reconstruction& reconstruction, const std::string& path,
                       bool skip_distortion) {
  CreateDirIfNotExists(path);
  const std::filesystem::path base = std::filesystem::path(path) / "Recon";
  CreateDirIfNotExists(base);
  const std::string synth_path = (base / "synth_0.out").string();
  const std::string image_list_path = (base / "urd-images.txt").string();
  const std::string image_map_path = (base / "imagemap_0.txt").string();
  std::ofstream synth_file(synth_path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(synth_file, synth_path);
  std::ofstream image_list_file(image_list_path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(image_list_file, image_list_path);
  std::ofstream image_map_file(image_map_path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(image_map_file, image_map_path);
  synth_file.precision(kPrecision);

  const std::vector<image_t> image_ids = reconstruction.RegImageIds();
  const std::unordered_map<image_t, size_t> indices = ImageIndices(image_ids);

  synth_file << "sfmkit 1.0\n";
  synth_file << image_ids.size() << " " << reconstruction.NumPoints3D() << "\n";
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    const Camera& camera = *image.CameraPtr();
    double k1 = 0;
    double k2 = 0;
    if (!skip_distortion) {
      if (camera.model_id == CameraModelId::kSimpleRadial) {
        k1 = -camera.params[3];
      } else if (camera.model_id == CameraModelId::kRadial) {
        k1 = -camera.params[3];
        k2 = -camera.params[4];
      } else if (!IsPinhole(camera.model_id)) {
        LOG(WARNING)
            << "Recon3D only supports `SIMPLE_RADIAL`, `RADIAL`, and pinhole camera models.";
        return false;
      }
    }
    // Lengths are divided by the longer image side, so a focal length of 3200 in a 4000 x 3000
    // image is written as 0.8. The observations below must use the same factor to match their
    // camera.
    const double scale =
        1.0 / static_cast<double>(std::max(camera.width, camera.height));
    const Rigid3d cam_from_world = image.CamFromWorld();
    synth_file << camera.MeanFocalLength() * scale << " " << k1 << " " << k2 << "\n";
    synth_file << cam_from_world.rotation.toRotationMatrix() << "\n";
    // Transposed so that the vector prints on one line; Eigen prints a column vector one value per
    // line.
    synth_file << cam_from_world.translation.transpose() << "\n";

    image_list_file << image.Name() << "\n" << camera.width << " " << camera.height << "\n";
    image_map_file << indices.at(image_id) << "\n";
  }

  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    synth_file << point3D.xyz(0) << " " << point3D.xyz(1) << " " << point3D.xyz(2) << "\n";
    synth_file << static_cast<int>(point3D.color(0)) << " " << static_cast<int>(point3D.color(1))
               << " " << static_cast<int>(point3D.color(2)) << "\n";
    const std::vector<TrackElement> elements = FirstPerImage(point3D.track);
    std::ostringstream line;
    line << elements.size() << " ";
    for (const TrackElement& el : elements) {
      const Image& image = reconstruction.Image(el.image_id);
      const Camera& camera = *image.CameraPtr();
      const double scale =
          1.0 / static_cast<double>(std::max(camera.width, camera.height));
      const Point2D& point2D = image.Point2D(el.point2D_idx);
      // Keypoints are taken relative to the principal point and then scaled: x = 3000 with a
      // principal point at 2000 and a longer side of 4000 gives 0.25.
      line << indices.at(el.image_id) << " " << el.point2D_idx << " -1.0 "
           << (point2D.xy(0) - camera.PrincipalPointX()) * scale << " "
           << (point2D.xy(1) - camera.PrincipalPointY()) * scale << " ";
    }
    synth_file << WithoutLastChar(line.str()) << "\n";
  }
  return true;
}

// Writes cameras and points to one file and the image names to a second. Bundler cameras look
// along -z with y up, while the model's look along +z with y down, so poses and keypoints are both
// converted; changing only one of them would break the projections.
bool WriteBundlerModel(const Reconstruction& reconstruction, const std::string& path,
                       const std::string& list_path, bool skip_distortion) {
  std::ofstream file(path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, path);
  std::ofstream list_file(list_path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(list_file, list_path);
  file.precision(kPrecision);

  const std::vector<image_t> image_ids = reconstruction.RegImageIds();
  const std::unordered_map<image_t, size_t> indices = ImageIndices(image_ids);

  file << "# Bundle file v0.3\n";
  file << image_ids.size() << " " << reconstruction.NumPoints3D() << "\n";
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    const Camera& camera = *image.CameraPtr();
    double k1 = 0;
    double k2 = 0;
    if (!skip_distortion) {
      if (camera.model_id == CameraModelId::kSimpleRadial) {
        k1 = camera.params[3];
      } else if (camera.model_id == CameraModelId::kRadial) {
        k1 = camera.params[3];
        k2 = camera.params[4];
      } else if (!IsPinhole(camera.model_id)) {
        LOG(WARNING)
            << "Bundler only supports `SIMPLE_RADIAL`, `RADIAL`, and pinhole camera models.\n";
        return false;
      }
    }
    const Rigid3d cam_from_world = image.CamFromWorld();
    const Eigen::Matrix3d R = cam_from_world.rotation.toRotationMatrix();
    // Refers into cam_from_world, which therefore has to outlive the uses of t below.
    const Eigen::Vector3d& t = cam_from_world.translation;
    file << camera.MeanFocalLength() << " " << k1 << " " << k2 << "\n";
    file << R(0, 0) << " " << R(0, 1) << " " << R(0, 2) << "\n";
    // Negating the second and third rows of R, and likewise t(1) and t(2), turns the camera axes
    // by half a turn about x. The result is still a rotation, because two sign changes keep the
    // determinant at 1.
    file << -R(1, 0) << " " << -R(1, 1) << " " << -R(1, 2) << "\n";
    file << -R(2, 0) << " " << -R(2, 1) << " " << -R(2, 2) << "\n";
    file << t(0) << " " << -t(1) << " " << -t(2) << "\n";
    // Names carry no index, so their order has to stay that of the camera records.
    list_file << image.Name() << "\n";
  }

  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    file << point3D.xyz(0) << " " << point3D.xyz(1) << " " << point3D.xyz(2) << "\n";
    file << static_cast<int>(point3D.color(0)) << " " << static_cast<int>(point3D.color(1))
         << " " << static_cast<int>(point3D.color(2)) << "\n";
    std::ostringstream line;
    // Unlike in the NVM and Recon3D writers, the whole track is written, so the count is its full
    // length and an image can occur more than once.
    line << point3D.track.Length() << " ";
    for (const TrackElement& el : point3D.track.Elements()) {
      const Image& image = reconstruction.Image(el.image_id);
      const Camera& camera = *image.CameraPtr();
      const Point2D& point2D = image.Point2D(el.point2D_idx);
      // Offsets from the principal point with y turned upwards, matching the flipped pose:
      // keypoint (2100, 1400) with principal point (2000, 1500) becomes (100, 100).
      line << indices.at(el.image_id) << " " << el.point2D_idx << " "
           << point2D.xy(0) - camera.PrincipalPointX() << " "
           << camera.PrincipalPointY() - point2D.xy(1) << " ";
    }
    file << WithoutLastChar(line.str()) << "\n";
  }
  return true;
}

// Copies position and colour of each point and leaves the writing to WritePlyPoints. Coordinates
// narrow to float, about seven significant digits, and the points come in the map's unspecified
// order without their ids.
void WriteModelPly(const Reconstruction& reconstruction, const std::string& path) {
  std::vector<PlyPoint> points;
  points.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    PlyPoint point;
    point.x = static_cast<float>(point3D.xyz(0));
    point.y = static_cast<float>(point3D.xyz(1));
    point.z = static_cast<float>(point3D.xyz(2));
    point.r = point3D.color(0);
    point.g = point3D.color(1);
    point.b = point3D.color(2);
    points.push_back(point);
  }
  WritePlyPoints(path, points, /*write_normals=*/false);
}

// Draws posed images as small frustums in one file and the points as a coloured set in another.
// image_scale sets the frustum size in world units; image_rgb is written unscaled, so its channels
// must already lie in VRML's range of 0 to 1.
void WriteVRMLModel(const Reconstruction& reconstruction, const std::string& images_path,
                    const std::string& points_path, double image_scale,
                    const Eigen::Vector3d& image_rgb) {
  std::ofstream images_file(images_path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(images_file, images_path);
  const double six = image_scale * 0.15;
  const double fiv = image_scale * 0.1;
  const double dep = image_scale * 0.3;
  Eigen::Matrix<double, 9, 3> frustum;
  // Vertices in camera coordinates, looking along +z: 0 to 3 are the corners of the image
  // rectangle, 4 is the projection centre, and 5 to 8 are a rectangle a third as large at the same
  // depth. With image_scale 1 the large one spans 0.3 by 0.2 at depth 0.3.
  frustum << -six, -fiv, dep,  //
      six, -fiv, dep,          //
      six, fiv, dep,           //
      -six, fiv, dep,          //
      0, 0, 0,                 //
      -six / 3, -fiv / 3, dep, //
      six / 3, -fiv / 3, dep,  //
      six / 3, fiv / 3, dep,   //
      -six / 3, fiv / 3, dep;

  for (const auto& [image_id, image] : reconstruction.Images()) {
    // This loop runs over all images, not the registered list, so those without a pose have to be
    // passed over before CamFromWorld is used.
    if (!image.HasPose()) continue;
    images_file << "Shape{\n";
    images_file << " appearance Appearance {\n";
    images_file << "  material DEF Default-ffRffGffB Material {\n";
    images_file << "  ambientIntensity 0\n";
    images_file << "  diffuseColor " << " " << image_rgb(0) << " " << image_rgb(1) << " "
                << image_rgb(2) << "\n";
    images_file << "  emissiveColor 0.1 0.1 0.1 } }\n";
    images_file << " geometry IndexedFaceSet {\n";
    images_file << " solid FALSE \n";
    images_file << " colorPerVertex TRUE \n";
    images_file << " ccw TRUE \n";
    images_file << " coord Coordinate {\n";
    images_file << " point [\n";
    // The vertices are in the camera's frame and the scene is in world coordinates, so the pose is
    // needed in its inverse direction.
    const Rigid3d world_from_cam = Inverse(image.CamFromWorld());
    for (int i = 0; i < 9; ++i) {
      const Eigen::Vector3d p = world_from_cam * Eigen::Vector3d(frustum.row(i).transpose());
      images_file << p(0) << " " << p(1) << " " << p(2) << "\n";
    }
    images_file << " ] }\n";
    images_file << "color Color {color [\n";
    for (int i = 0; i < 9; ++i) {
      images_file << " " << image_rgb(0) << " " << image_rgb(1) << " " << image_rgb(2) << "\n";
    }
    images_file << "\n] }\n";
    images_file << "coordIndex [\n";
    // Each face lists vertex indices and ends with -1. This one is the image rectangle; the four
    // triangles after it join the edges of the small rectangle to the centre, vertex 4. Reordering
    // the frustum rows means changing these indices.
    images_file << " 0, 1, 2, 3, -1\n";
    images_file << " 5, 6, 4, -1\n";
    images_file << " 6, 7, 4, -1\n";
    images_file << " 7, 8, 4, -1\n";
    images_file << " 8, 5, 4, -1\n";
    images_file << " \n] \n";
    images_file << " texCoord TextureCoordinate { point [\n";
    images_file << "  1 1,\n";
    images_file << "  0 1,\n";
    images_file << "  0 0,\n";
    images_file << "  1 0,\n";
    // Five fillers after the four corner entries bring the texture coordinates to nine, one per
    // vertex.
    for (int i = 0; i < 5; ++i) images_file << "  0 0,\n";
    images_file << " ] }\n";
    images_file << "} }\n";
  }

  std::ofstream points3D_file(points_path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(points3D_file, points_path);
  points3D_file << "#VRML V2.0 utf8\n";
  points3D_file << "Background { skyColor [1.0 1.0 1.0] } \n";
  points3D_file << "Shape{ appearance Appearance {\n";
  points3D_file << " material Material {emissiveColor 1 1 1} }\n";
  points3D_file << " geometry PointSet {\n";
  points3D_file << " coord Coordinate {\n";
  points3D_file << "  point [\n";
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    points3D_file << point3D.xyz(0) << ", " << point3D.xyz(1) << ", " << point3D.xyz(2) << "\n";
  }
  points3D_file << " ] }\n";
  points3D_file << " color Color { color [\n";
  // A PointSet pairs colours with coordinates by position. This second pass matches the first
  // because an unordered_map that is not modified keeps its iteration order.
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    // VRML colours run from 0 to 1, so 51 becomes 0.2 and 255 becomes 1. Dividing by a double also
    // makes the byte print as a number.
    points3D_file << point3D.color(0) / 255.0 << ", " << point3D.color(1) / 255.0 << ", "
                  << point3D.color(2) / 255.0 << "\n";
  }
  points3D_file << " ] } } }\n";
}

}  // namespace sfmkit
