/*
 * Turns images of distorted cameras into images of pinhole cameras and writes them out for dense
 * matchers, as plain image lists or as rectified stereo pairs. UndistortCamera is the common root:
 * it derives the pinhole camera from the options and the distorted camera alone, so the pixels
 * (UndistortImage) and the model (UndistortReconstruction) get the same camera from separate
 * calls. The controllers share one pattern: Run queues a task per image or pair on a local thread
 * pool and waits in submission order; the dense workspace and PMVS then write model and
 * configuration files. The tasks are const methods that read the shared options and model without
 * changing them.
 */
#include "sfmkit/image/undistortion.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "sfmkit/image/warp.h"
#include "sfmkit/scene/reconstruction_io.h"
#include "sfmkit/scene/reconstruction_io_utils.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// A running [min, max] interval, empty until widened.
struct Interval {
  // The bounds start inverted, so the first value given to Widen becomes both min and max. Samples
  // that fail to map are left out and do not disturb the interval.
  double min = std::numeric_limits<double>::max();
  double max = std::numeric_limits<double>::lowest();
  void Widen(double v) {
    min = std::min(min, v);
    max = std::max(max, v);
  }
};

// Maps a pixel of the distorted camera into the pinhole camera under
// construction.
std::optional<Eigen::Vector2d> MapBorderPoint(const Camera& distorted, const Camera& undistorted,
                                              double x, double y) {
  // CamFromImg removes the distortion and homogeneous() appends a depth of 1, which makes the
  // result a point ImgFromCam can project. A failure in either direction yields nullopt:
  // UndistortCamera then skips the border sample, and UndistortReconstruction marks the keypoint
  // as NaN.
  const std::optional<Eigen::Vector2d> cam = distorted.CamFromImg(Eigen::Vector2d(x, y));
  if (!cam) return std::nullopt;
  return undistorted.ImgFromCam(cam->homogeneous());
}

// The scale may come from a division by zero or by a negative number. Infinity ends at max_scale,
// and a negative value ends at min_scale, which UndistortCamera has checked to be positive.
double ClampScale(double scale, const UndistortCameraOptions& options) {
  scale = (scale > options.max_scale) ? options.max_scale : scale;
  // Written so that a NaN scale becomes min_scale.
  scale = (options.min_scale < scale) ? scale : options.min_scale;
  return scale;
}

// Gives the undistorted bitmap a copy of the distorted bitmap's metadata,
// described with its own size and channels.
void CopyMetaData(const Bitmap& from, Bitmap* to) {
  // If either bitmap carries no metadata, the target is left as it was.
  const Bitmap::MetaData* source = from.GetMetaData();
  Bitmap::MetaData* target = to->GetMetaData();
  if (source == nullptr || target == nullptr) return;
  OIIOMetaData* meta = AsOIIOMetaData(target);
  *meta = *AsOIIOMetaData(source);
  // The assignment above brought in the source's whole spec, including its size, so the size
  // fields must be set after it. They are read from the target bitmap, which therefore has to be
  // allocated by the warp before this runs.
  meta->spec.width = to->Width();
  meta->spec.height = to->Height();
  meta->spec.nchannels = to->Channels();
  meta->spec.full_width = to->Width();
  meta->spec.full_height = to->Height();
}

// Looks at the values of the extra parameters, not at the model: a model without extra parameters,
// or one whose coefficients all lie within 1e-8 of zero, gives false.
bool HasDistortion(const Camera& camera) {
  for (const size_t idx : camera.ExtraParamsIdxs()) {
    if (std::abs(camera.params.at(idx)) > 1e-8) return true;
  }
  return false;
}

// Reads a colour bitmap, logging the path when it cannot be read.
bool ReadColorBitmap(const fs::path& path, Bitmap* bitmap) {
  if (bitmap->Read(path.string(), /*as_rgb=*/true)) return true;
  LOG(ERROR) << "Cannot read image at path " << path.string();
  return false;
}

// Waits for the tasks in submission order, logging "<label> [i/n]" before
// each; a stop request ends the waiting. Returns the results awaited.
std::vector<bool> AwaitTasks(const BaseController& controller, const char* label,
                             std::vector<std::future<bool>>& futures) {
  // One entry per future awaited. After a stop the vector is shorter than `futures`, which is how
  // PMVSUndistorter::Run notices the interruption.
  std::vector<bool> results;
  for (size_t i = 0; i < futures.size(); ++i) {
    // Tested before each wait, so a stop request takes effect once the task being awaited has
    // finished.
    if (controller.CheckIfStopped()) break;
    LOG(INFO) << FormatString("%s [%zu/%zu]", label, i + 1, futures.size());
    // Blocks until the task is done and rethrows an exception stored in its future, which then
    // leaves the calling Run.
    results.push_back(futures[i].get());
  }
  return results;
}

// Replaces an existing file and throws if the path cannot be opened, so callers can write to the
// returned stream without testing it first.
std::ofstream OpenForWriting(const fs::path& path) {
  std::ofstream file(path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, path.string());
  return file;
}

}  // namespace

// Builds the pinhole camera in four steps: copy focal lengths and principal point, crop to the
// region of interest, resize the canvas from where the distorted borders land, then apply the size
// limit. The border step keeps the focal lengths and changes the image size instead, so the
// resolution near the principal point is preserved until the final limit.
Camera UndistortCamera(const UndistortCameraOptions& options, const Camera& distorted_camera) {
  // blank_pixels is a blending weight between the two scale bounds computed below, hence the range
  // 0 to 1.
  THROW_CHECK_GE(options.blank_pixels, 0);
  THROW_CHECK_LE(options.blank_pixels, 1);
  THROW_CHECK_GT(options.min_scale, 0.0);
  THROW_CHECK_LE(options.min_scale, options.max_scale);
  // Zero would be a meaningless limit and is rejected; a negative value switches the limit off.
  THROW_CHECK_NE(options.max_image_size, 0);
  THROW_CHECK_GE(options.roi_min_x, 0.0);
  THROW_CHECK_GE(options.roi_min_y, 0.0);
  THROW_CHECK_LE(options.roi_max_x, 1.0);
  THROW_CHECK_LE(options.roi_max_y, 1.0);
  THROW_CHECK_LT(options.roi_min_x, options.roi_max_x);
  THROW_CHECK_LT(options.roi_min_y, options.roi_max_y);

  Camera camera;
  camera.model_id = CameraModelId::kPinhole;
  camera.width = distorted_camera.width;
  camera.height = distorted_camera.height;
  camera.params.assign(4, 0.0);

  // With a single shared focal length, front() and back() are the same index, so fx and fy receive
  // the same value.
  const std::span<const size_t> focal_length_idxs = distorted_camera.FocalLengthIdxs();
  THROW_CHECK_LE(focal_length_idxs.size(), 2)
      << "Not more than two focal length parameters supported.";
  camera.params[0] = distorted_camera.params.at(focal_length_idxs.front());
  camera.params[1] = distorted_camera.params.at(focal_length_idxs.back());
  camera.params[2] = distorted_camera.PrincipalPointX();
  camera.params[3] = distorted_camera.PrincipalPointY();

  const uint64_t W = distorted_camera.width;
  const uint64_t H = distorted_camera.height;
  // The kept region is half open, [x0, x1) by [y0, y1), in pixels of the distorted image. Without
  // a region of interest it covers the full image.
  uint64_t x0 = 0, y0 = 0, x1 = W, y1 = H;
  if (options.RoiEnabled()) {
    const auto round = [](double v) { return static_cast<uint64_t>(std::round(v)); };
    // The clamps keep at least one column and one row after rounding. For W = 100 and roi_min_x =
    // 0.998 the product rounds to 100 and is cut to 99; x1 is then at least 100, which leaves a
    // width of 1.
    x0 = std::min(round(options.roi_min_x * W), W - 1);
    y0 = std::min(round(options.roi_min_y * H), H - 1);
    x1 = std::max(round(options.roi_max_x * W), x0 + 1);
    y1 = std::max(round(options.roi_max_y * H), y0 + 1);
    camera.width = x1 - x0;
    camera.height = y1 - y0;
    // Cropping moves the origin to the region's corner, so the principal point shifts with it. For
    // W = 1000, a region from 0.25 to 0.75 and cx = 500, x0 is 250, the width 500 and the new cx
    // 250.
    camera.params[2] -= static_cast<double>(x0);
    camera.params[3] -= static_cast<double>(y0);
  }

  const bool is_pinhole = distorted_camera.model_id == CameraModelId::kSimplePinhole ||
                          distorted_camera.model_id == CameraModelId::kPinhole;
  // A pinhole input without a region of interest needs no border fit; its size can then change
  // only through max_image_size.
  if (options.RoiEnabled() || !is_pinhole) {
    Interval left, right, top, bottom;
    const double w = static_cast<double>(W);
    const double h = static_cast<double>(H);
    // Follows the outermost pixel columns through the mapping, over the rows of the region. Pixel
    // centres lie at half coordinates, hence 0.5 and w - 0.5. A distorted border maps to a curve,
    // so both its extremes are recorded.
    for (uint64_t y = y0; y < y1; ++y) {
      const double v = static_cast<double>(y) + 0.5;
      if (const auto p = MapBorderPoint(distorted_camera, camera, 0.5, v)) left.Widen(p->x());
      if (const auto p = MapBorderPoint(distorted_camera, camera, w - 0.5, v)) {
        right.Widen(p->x());
      }
    }
    // The same for the top and bottom rows, over the columns of the region; here the y coordinate
    // tells how far the border bends.
    for (uint64_t x = x0; x < x1; ++x) {
      const double u = static_cast<double>(x) + 0.5;
      if (const auto p = MapBorderPoint(distorted_camera, camera, u, 0.5)) top.Widen(p->y());
      if (const auto p = MapBorderPoint(distorted_camera, camera, u, h - 0.5)) {
        bottom.Widen(p->y());
      }
    }

    // Kept aside because the principal point is overwritten below, while the formulas need the
    // values from before the resize.
    const double cx = camera.params[2];
    const double cy = camera.params[3];
    const double w1 = static_cast<double>(camera.width);
    const double h1 = static_cast<double>(camera.height);
    // The "min" bounds keep every distorted pixel, the "max" bounds leave no
    // blank pixel.
    const double min_scale_x = std::min(cx / (cx - left.min), (w1 - 0.5 - cx) / (right.max - cx));
    // Uses the innermost point of each border, and the larger ratio, so that the side needing the
    // tighter crop decides.
    const double max_scale_x = std::max(cx / (cx - left.max), (w1 - 0.5 - cx) / (right.min - cx));
    const double min_scale_y = std::min(cy / (cy - top.min), (h1 - 0.5 - cy) / (bottom.max - cy));
    const double max_scale_y = std::max(cy / (cy - top.max), (h1 - 0.5 - cy) / (bottom.min - cy));

    // The bounds are zoom factors; the reciprocal turns their blend into a factor for the image
    // size. With blank_pixels = 1 and min_scale_x = 0.8325 it is about 1.2012, and with
    // blank_pixels = 0 max_scale_x alone counts. The two axes are handled separately, so the
    // aspect ratio may change.
    const double scale_x = ClampScale(
        1.0 / (min_scale_x * options.blank_pixels + max_scale_x * (1.0 - options.blank_pixels)),
        options);
    const double scale_y = ClampScale(
        1.0 / (min_scale_y * options.blank_pixels + max_scale_y * (1.0 - options.blank_pixels)),
        options);

    // The cast truncates, and the lower limit of 1 prevents an empty image. Continuing the
    // example, 1.2012 * 1000 gives a width of 1201.
    camera.width = static_cast<uint64_t>(std::max(1.0, scale_x * w1));
    camera.height = static_cast<uint64_t>(std::max(1.0, scale_y * h1));
    // Uses the truncated size rather than scale_x, so the principal point keeps its exact relative
    // position: 500 * 1201 / 1000 = 600.5. The border point that was at -100, or 600 pixels left
    // of the centre, now lies at 0.5, just inside the image.
    camera.params[2] = cx * static_cast<double>(camera.width) / w1;
    camera.params[3] = cy * static_cast<double>(camera.height) / h1;
  }

  if (options.max_image_size > 0) {
    const double max_size = static_cast<double>(options.max_image_size);
    // The smaller ratio belongs to the longer side. A 4000 x 3000 camera with a limit of 2000
    // gives min(0.667, 0.5) = 0.5. Ratios of 1 or more are ignored, so the limit does not enlarge
    // an image.
    const double scale = std::min(max_size / static_cast<double>(camera.height),
                                  max_size / static_cast<double>(camera.width));
    if (scale < 1.0) camera.Rescale(scale);
  }
  return camera;
}

// Computes the camera, warps the pixels into it and copies the metadata last, since CopyMetaData
// reads the size of the finished bitmap.
void UndistortImage(const UndistortCameraOptions& options, const Bitmap& distorted_bitmap,
                    const Camera& distorted_camera, Bitmap* undistorted_bitmap,
                    Camera* undistorted_camera) {
  // The intrinsics are in pixels of the camera's stated size, so a bitmap of another size would be
  // warped with the wrong geometry.
  THROW_CHECK_EQ(distorted_camera.width, distorted_bitmap.Width());
  THROW_CHECK_EQ(distorted_camera.height, distorted_bitmap.Height());
  *undistorted_camera = UndistortCamera(options, distorted_camera);
  WarpImageBetweenCameras(distorted_camera, *undistorted_camera, distorted_bitmap,
                          undistorted_bitmap);
  CopyMetaData(distorted_bitmap, undistorted_bitmap);
}

// Replaces the cameras in place and moves the 2D keypoints along with them; poses, 3D points and
// tracks are not edited.
void UndistortReconstruction(const UndistortCameraOptions& options,
                             Reconstruction* reconstruction) {
  // This must be a copy: the loop below overwrites the cameras, and the keypoints still have to be
  // mapped out of the old ones afterwards.
  const std::unordered_map<camera_t, Camera> distorted_cameras = reconstruction->Cameras();
  for (const auto& [camera_id, distorted_camera] : distorted_cameras) {
    // Such a camera keeps its model and parameters. Its keypoints still pass through the loop
    // below, out of and back into the same camera.
    if (!HasDistortion(distorted_camera) && options.max_image_size < 0 && !options.RoiEnabled()) {
      continue;
    }
    const Camera undistorted = UndistortCamera(options, distorted_camera);
    // The fields are assigned one by one because the camera returned by UndistortCamera does not
    // have its id set; replacing the whole object would lose what the model's camera holds besides
    // these fields.
    Camera& camera = reconstruction->Camera(camera_id);
    camera.model_id = undistorted.model_id;
    camera.width = undistorted.width;
    camera.height = undistorted.height;
    camera.params = undistorted.params;
    camera.has_prior_focal_length = false;
  }

  std::vector<image_t> image_ids;
  image_ids.reserve(reconstruction->NumImages());
  for (const auto& [image_id, image] : reconstruction->Images()) image_ids.push_back(image_id);
  for (const image_t image_id : image_ids) {
    // Goes over the images of the whole model, registered or not, so that keypoints and cameras
    // stay consistent throughout.
    Image& image = reconstruction->Image(image_id);
    const auto it = distorted_cameras.find(image.CameraId());
    if (it == distorted_cameras.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    const Camera& distorted = it->second;
    const Camera& undistorted = reconstruction->Camera(image.CameraId());
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      Eigen::Vector2d& xy = image.Point2D(idx).xy;
      const std::optional<Eigen::Vector2d> mapped =
          MapBorderPoint(distorted, undistorted, xy.x(), xy.y());
      // A keypoint that cannot be mapped becomes NaN instead of being removed, because tracks
      // refer to keypoints by index and a removal would shift those that follow.
      xy = mapped ? *mapped
                  : Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
    }
  }
}

// Finds homographies H1 and H2 that take pixels of the two pinhole cameras to rectified images in
// which matching points share a row, and the matrix Q that turns a pixel and its disparity into a
// 3D point. The translation must not be zero, since Q divides by its x component.
void RectifyStereoCameras(const Camera& camera1, const Camera& camera2,
                          const Rigid3d& cam2_from_cam1, Eigen::Matrix3d* H1,
                          Eigen::Matrix3d* H2, Eigen::Matrix4d* Q) {
  THROW_CHECK(camera1.model_id == SimplePinholeCameraModel::model_id ||
              camera1.model_id == PinholeCameraModel::model_id);
  THROW_CHECK(camera2.model_id == SimplePinholeCameraModel::model_id ||
              camera2.model_id == PinholeCameraModel::model_id);

  // Half of the relative rotation on each side, in opposite directions.
  const Eigen::AngleAxisd rotation(cam2_from_cam1.rotation.normalized());
  // Without rotation the axis carries no information; a fixed one makes the half rotations below
  // the identity.
  const Eigen::Vector3d axis =
      rotation.angle() == 0 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d(rotation.axis());
  // For a relative rotation of 10 degrees, camera 2 turns by -5 and camera 1 by +5 degrees about
  // the same axis. R2 times the relative rotation then equals R1, so both cameras face the same
  // way and differ by the translation t alone.
  Eigen::Matrix3d R2 = Eigen::AngleAxisd(-0.5 * rotation.angle(), axis).toRotationMatrix();
  Eigen::Matrix3d R1 = R2.transpose();
  Eigen::Vector3d t = R2 * cam2_from_cam1.translation;

  // Turn the baseline onto the x axis.
  Eigen::Vector3d e = Eigen::Vector3d::UnitX();
  // Choosing the x direction nearer to t keeps the turn at 90 degrees or less. As a result t.x is
  // negative afterwards if t pointed towards negative x.
  if (t.dot(e) < 0) e = -e;
  const Eigen::Vector3d baseline_axis = t.cross(e);
  Eigen::Matrix3d Rx = Eigen::Matrix3d::Identity();
  // If t is already parallel to the x axis, the cross product vanishes and gives no rotation axis,
  // so Rx stays the identity.
  if (baseline_axis.norm() >= std::numeric_limits<double>::epsilon()) {
    // Rounding can lift the cosine slightly above 1, for which acos would return NaN.
    const double angle = std::acos(std::min(1.0, std::abs(t.dot(e)) / (t.norm() * e.norm())));
    Rx = Eigen::AngleAxisd(angle, baseline_axis.normalized()).toRotationMatrix();
  }
  // The same Rx is applied to both sides, which keeps the orientations equal while t becomes (t.x,
  // 0, 0) up to rounding. With no offset in y or z, a point projects to the same row in both
  // images.
  R1 = Rx * R1;
  R2 = Rx * R2;
  t = Rx * t;

  // One K serves both images; different focal lengths or vertical centres would put matching
  // points on different rows again.
  Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
  const double f = std::min(camera2.MeanFocalLength(), camera1.MeanFocalLength());
  K(0, 0) = f;
  K(1, 1) = f;
  // With the same horizontal centre on both sides, points at infinity have zero disparity, and the
  // last entry of Q can stay zero. For f = 500, t.x = -0.1 and a disparity of 10, Q yields z = 500
  // and w = 10 * 10 = 100, so the depth is 5.
  K(0, 2) = camera1.PrincipalPointX();
  K(1, 2) = 0.5 * (camera2.PrincipalPointY() + camera1.PrincipalPointY());

  *H1 = K * R1 * camera1.CalibrationMatrix().inverse();
  *H2 = K * R2 * camera2.CalibrationMatrix().inverse();

  // Both rectified cameras share K and differ by the baseline t.x along x:
  // depth = f * |t.x| / disparity, sign included through -1 / t.x.
  Q->setZero();
  (*Q)(0, 0) = 1;
  (*Q)(0, 3) = -K(0, 2);
  (*Q)(1, 1) = 1;
  (*Q)(1, 3) = -K(1, 2);
  (*Q)(2, 3) = f;
  (*Q)(3, 2) = -1.0 / t.x();
}

// Both images are brought into the frame of one pinhole camera, derived from the first distorted
// camera, and rectified in the same warp, so the pixels are resampled once.
void RectifyAndUndistortStereoImages(const UndistortCameraOptions& options,
                                     const Bitmap& distorted_image1,
                                     const Bitmap& distorted_image2,
                                     const Camera& distorted_camera1,
                                     const Camera& distorted_camera2,
                                     const Rigid3d& cam2_from_cam1, Bitmap* undistorted_image1,
                                     Bitmap* undistorted_image2, Camera* undistorted_camera,
                                     Eigen::Matrix4d* Q) {
  THROW_CHECK_EQ(distorted_camera1.width, distorted_image1.Width());
  THROW_CHECK_EQ(distorted_camera1.height, distorted_image1.Height());
  THROW_CHECK_EQ(distorted_camera2.width, distorted_image2.Width());
  THROW_CHECK_EQ(distorted_camera2.height, distorted_image2.Height());

  *undistorted_camera = UndistortCamera(options, distorted_camera1);
  Eigen::Matrix3d H1, H2;
  // Since both images target the same pinhole camera, it is passed for both sides; the intrinsics
  // of the second distorted camera enter through its warp below.
  RectifyStereoCameras(*undistorted_camera, *undistorted_camera, cam2_from_cam1, &H1, &H2, Q);

  // H1 leads from unrectified to rectified pixels. The warp receives the inverse, which leads from
  // a pixel of the output back towards its source.
  WarpImageWithHomographyBetweenCameras(H1.inverse(), distorted_camera1, *undistorted_camera,
                                        distorted_image1, undistorted_image1);
  CopyMetaData(distorted_image1, undistorted_image1);
  WarpImageWithHomographyBetweenCameras(H2.inverse(), distorted_camera2, *undistorted_camera,
                                        distorted_image2, undistorted_image2);
  CopyMetaData(distorted_image2, undistorted_image2);
}

// Writes P = K [R | t], which maps world points to pixels, as three rows of four numbers, after a
// header line if one is given.
void WriteProjectionMatrix(const fs::path& path, const Camera& camera, const Image& image,
                           const std::string& header) {
  // The four parameters are read below as fx, fy, cx, cy; a model with another layout would fill K
  // with the wrong values.
  THROW_CHECK(camera.model_id == PinholeCameraModel::model_id);
  std::ofstream file = OpenForWriting(path);
  Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
  K(0, 0) = camera.params[0];
  K(1, 1) = camera.params[1];
  K(0, 2) = camera.params[2];
  K(1, 2) = camera.params[3];
  const Eigen::Matrix<double, 3, 4> P = K * image.CamFromWorld().ToMatrix();
  if (!header.empty()) file << header << '\n';
  for (int r = 0; r < 3; ++r) {
    file << P(r, 0) << ' ' << P(r, 1) << ' ' << P(r, 2) << ' ' << P(r, 3) << '\n';
  }
}

// Throws unless the name, joined to a folder, stays below it. The check works on the text alone
// and does not consult the file system.
void CheckImageNameStaysInside(const std::string& image_name) {
  const fs::path name(image_name);
  // has_root_name covers names such as "C:a.jpg" on Windows, which have a drive but are not
  // absolute.
  bool inside = !image_name.empty() && !name.is_absolute() && !name.has_root_name();
  // Whole path components are compared: "a..b.jpg" passes, while "a/../b.jpg" is refused although
  // it would resolve to a place inside the folder.
  for (const fs::path& part : name) {
    if (part == "..") inside = false;
  }
  if (!inside) {
    THROW_ERROR() << "Image name \"" << image_name
                  << "\" is absolute or leaves its folder; refusing to write it";
  }
}

// Appends to the full name without replacing the extension: "bundle.rd.out" becomes
// "bundle.rd.out.list.txt".
std::string BundlerListFileName(const std::string& path) { return path + ".list.txt"; }

// ---------------------------------------------------------------------------
// Dense workspace.

SFMKITUndistorter::SFMKITUndistorter(const UndistortCameraOptions& options,
                                     const Reconstruction& reconstruction,
                                     std::string image_path, std::string output_path,
                                     int num_patch_match_src_images, CopyPolicy copy_policy,
                                     std::vector<image_t> image_ids)
    : options_(options),
      image_path_(std::move(image_path)),
      output_path_(std::move(output_path)),
      copy_policy_(copy_policy),
      num_patch_match_src_images_(num_patch_match_src_images),
      reconstruction_(reconstruction),
      image_ids_(std::move(image_ids)) {}

// Checks the names, creates the folders, undistorts the images in parallel, then writes the sparse
// model and the stereo configuration. The folders have to exist before the first task starts,
// because the tasks write into them.
void SFMKITUndistorter::Run() {
  PrintHeading1("Image undistortion");
  Timer timer;
  timer.Start();

  // Every model name becomes a path under the workspace (images and the
  // folders mirrored under the map folders).
  for (const auto& [image_id, image] : reconstruction_.Images()) {
    CheckImageNameStaysInside(image.Name());
  }

  // Parents are created before their children: `stereo` first, then the map folders inside it.
  const fs::path stereo = output_path_ / "stereo";
  CreateDirIfNotExists(output_path_ / "images");
  CreateDirIfNotExists(output_path_ / "sparse");
  CreateDirIfNotExists(stereo);
  CreateDirIfNotExists(stereo / "depth_maps");
  CreateDirIfNotExists(stereo / "normal_maps");
  CreateDirIfNotExists(stereo / "consistency_graphs");
  reconstruction_.CreateImageDirs((output_path_ / "images").string());
  reconstruction_.CreateImageDirs((stereo / "depth_maps").string());
  reconstruction_.CreateImageDirs((stereo / "normal_maps").string());
  reconstruction_.CreateImageDirs((stereo / "consistency_graphs").string());

  // An empty selection stands for the registered images. The order of this vector also links each
  // future to its image below.
  const std::vector<image_t> image_ids =
      image_ids_.empty() ? reconstruction_.RegImageIds() : image_ids_;
  ThreadPool thread_pool;
  std::vector<std::future<bool>> futures;
  futures.reserve(image_ids.size());
  for (const image_t image_id : image_ids) {
    futures.push_back(thread_pool.AddTask([this, image_id] { return Undistort(image_id); }));
  }

  // Cleared so that a repeated Run does not list names twice.
  image_names_.clear();
  for (size_t i = 0; i < futures.size(); ++i) {
    // A stop ends the waiting but not the method: the model and the configuration are still
    // written, with the configuration limited to the images awaited so far.
    if (CheckIfStopped()) break;
    LOG(INFO) << FormatString(
        "QUENDAR: {\"current_image_undistorted\": %zu, \"total_images_to_be_undistorted\": %zu}",
        i + 1, futures.size());
    // An image that could not be read or written returns false and is left out, so the
    // configuration does not refer to it.
    if (futures[i].get()) image_names_.push_back(reconstruction_.Image(image_ids[i]).Name());
  }

  LOG(INFO) << "Writing reconstruction...";
  // Works on a copy because Undistort needs the distorted cameras in reconstruction_, and after a
  // stop some tasks may still be running.
  Reconstruction undistorted = reconstruction_;
  UndistortReconstruction(options_, &undistorted);
  undistorted.WriteBinary((output_path_ / "sparse").string());

  LOG(INFO) << "Writing configuration...";
  WriteStereoConfigs(output_path_ / "stereo", image_names_, num_patch_match_src_images_);

  timer.PrintMinutes();
}

// Runs on pool threads. Returns false if the image cannot be read or the result cannot be written;
// file system errors in the copy branch throw instead.
bool SFMKITUndistorter::Undistort(image_t image_id) const {
  const Image& image = reconstruction_.Image(image_id);
  const Camera& camera = reconstruction_.Camera(image.CameraId());
  const fs::path input_path = image_path_ / image.Name();
  const fs::path output_path = output_path_ / "images" / image.Name();

  if (!HasDistortion(camera) && options_.max_image_size < 0 && ExistsFile(input_path)) {
    LOG(INFO) << "Undistorted image found; copying to location: " << output_path.string();
    // These calls do not overwrite: if the output path already exists they throw, and the image is
    // not processed further.
    switch (copy_policy_) {
      case CopyPolicy::COPY:
        fs::copy_file(input_path, output_path);
        break;
      case CopyPolicy::HARD_LINK:
        fs::create_hard_link(input_path, output_path);
        break;
      case CopyPolicy::SOFT_LINK:
        // An absolute target, so that the link resolves from inside the
        // workspace whatever the current folder was.
        fs::create_symlink(fs::absolute(input_path), output_path);
        break;
    }
    return true;
  }

  Bitmap distorted_bitmap;
  if (!ReadColorBitmap(input_path, &distorted_bitmap)) return false;
  Bitmap undistorted_bitmap;
  Camera undistorted_camera;
  // The camera computed here is used for the warp and then dropped. Run obtains an equal one for
  // the sparse model from the same options and distorted camera.
  UndistortImage(options_, distorted_bitmap, camera, &undistorted_bitmap, &undistorted_camera);
  return undistorted_bitmap.Write(output_path.string());
}

// Returns the names without a file under image_path, in the order of the ids. As in
// SFMKITUndistorter::Run, an empty id list stands for the registered images.
std::vector<std::string> MissingImageFiles(const Reconstruction& reconstruction,
                                           const fs::path& image_path,
                                           const std::vector<image_t>& image_ids) {
  std::vector<std::string> missing;
  for (const image_t image_id : image_ids.empty() ? reconstruction.RegImageIds() : image_ids) {
    const std::string& name = reconstruction.Image(image_id).Name();
    // A name that leaves the folder is refused before any file is probed.
    CheckImageNameStaysInside(name);
    if (!ExistsFile(image_path / name)) missing.push_back(name);
  }
  return missing;
}

void WriteStereoConfigs(const fs::path& stereo_path, const std::vector<std::string>& image_names,
                        int num_patch_match_src_images) {
  // Both files are staged first, so that a failure leaves the earlier pair.
  WriteFilesAtomically(
      {{stereo_path / "patch-match.cfg", false,
        [&](std::ostream& file) {
          // Two lines per image: its name, then the source selection, for instance "__auto__, 20"
          // when num_patch_match_src_images is 20.
          for (const std::string& name : image_names) {
            file << name << '\n' << "__auto__, " << num_patch_match_src_images << '\n';
          }
        }},
       {stereo_path / "fusion.cfg", false, [&](std::ostream& file) {
          for (const std::string& name : image_names) file << name << '\n';
        }}});
}

// ---------------------------------------------------------------------------
// PMVS / CMVS.

namespace {

// Undistorts registered image `idx` of a model into a numbered image and
// projection matrix file.
bool UndistortNumbered(const UndistortCameraOptions& options, const Reconstruction& reconstruction,
                       image_t image_id, const fs::path& image_path, const fs::path& proj_path,
                       const fs::path& output_image_path) {
  // If the bitmap cannot be read, the function returns before writing anything, so no projection
  // matrix is left without its image.
  const Image& image = reconstruction.Image(image_id);
  const fs::path input_path = image_path / image.Name();
  Bitmap distorted_bitmap;
  if (!ReadColorBitmap(input_path, &distorted_bitmap)) return false;
  Bitmap undistorted_bitmap;
  Camera undistorted_camera;
  UndistortImage(options, distorted_bitmap, *image.CameraPtr(), &undistorted_bitmap,
                 &undistorted_camera);
  // The matrix has to come from the undistorted camera, because it must describe the pixels of the
  // image written next; hence its place after UndistortImage.
  WriteProjectionMatrix(proj_path, undistorted_camera, image, "CONTOUR");
  return undistorted_bitmap.Write(output_image_path.string());
}

}  // namespace

PMVSUndistorter::PMVSUndistorter(const UndistortCameraOptions& options,
                                 const Reconstruction& reconstruction, std::string image_path,
                                 std::string output_path)
    : options_(options),
      image_path_(std::move(image_path)),
      output_path_(std::move(output_path)),
      reconstruction_(reconstruction),
      reg_image_ids_(reconstruction.RegImageIds()) {}

// Undistorts the images first, then writes the bundle, visibility and option files and the two
// scripts. These are written after a stop as well, and they cover the full set of registered
// images.
void PMVSUndistorter::Run() {
  PrintHeading1("Image undistortion (CMVS/PMVS)");
  Timer timer;
  timer.Start();

  const fs::path pmvs = output_path_ / "pmvs";
  CreateDirIfNotExists(pmvs);
  CreateDirIfNotExists(pmvs / "txt");
  CreateDirIfNotExists(pmvs / "visualize");
  CreateDirIfNotExists(pmvs / "models");

  ThreadPool thread_pool;
  std::vector<std::future<bool>> futures;
  for (size_t i = 0; i < reg_image_ids_.size(); ++i) {
    // The task receives the position in reg_image_ids_, not the image id, because the position
    // becomes the number in the file names.
    futures.push_back(thread_pool.AddTask([this, i] { return Undistort(i); }));
  }
  const std::vector<bool> results = AwaitTasks(*this, "Undistorting image", futures);
  // Fewer results than futures means that a stop request ended the waiting.
  if (results.size() < futures.size()) {
    thread_pool.Stop();
    LOG(WARNING) << "Stopped the undistortion process. Image point locations and camera "
                    "parameters for not yet processed images in the Bundler output file is "
                    "probably wrong.";
  }

  LOG(INFO) << "Writing bundle file...";
  // The member keeps its distorted cameras, which the tasks use; the undistorted copy serves the
  // bundle file.
  Reconstruction undistorted = reconstruction_;
  UndistortReconstruction(options_, &undistorted);
  const std::string bundle_path = (pmvs / "bundle.rd.out").string();
  WriteBundlerModel(undistorted, bundle_path, BundlerListFileName(bundle_path),
                    /*skip_distortion=*/false);

  LOG(INFO) << "Writing visibility file...";
  WriteVisibilityData(pmvs / "vis.dat");
  LOG(INFO) << "Writing option file...";
  WriteOptionFile(pmvs / "option-all");
  LOG(INFO) << "Writing scripts...";
  WritePMVSScript(output_path_ / "run-pmvs.sh");
  WriteCMVSPMVSScript(output_path_ / "run-cmvs-pmvs.sh");

  timer.PrintMinutes();
}

// Files are numbered from zero with eight digits: index 12 gives txt/00000012.txt and
// visualize/00000012.jpg. The option file lists the images by the same numbers.
bool PMVSUndistorter::Undistort(size_t reg_image_idx) const {
  const fs::path pmvs = output_path_ / "pmvs";
  return UndistortNumbered(
      options_, reconstruction_, reg_image_ids_[reg_image_idx], image_path_,
      pmvs / "txt" / FormatString("%08zu.txt", reg_image_idx),
      pmvs / "visualize" / FormatString("%08zu.jpg", reg_image_idx));
}

void PMVSUndistorter::WriteVisibilityData(const fs::path& path) const {
  std::ofstream file = OpenForWriting(path);
  file << "VISDATA\n" << reg_image_ids_.size() << '\n';
  for (size_t i = 0; i < reg_image_ids_.size(); ++i) {
    const Image& image = reconstruction_.Image(reg_image_ids_[i]);
    // A set, because two images usually share many points but must be counted once; it also makes
    // the output order fixed. The image itself appears in its own tracks and is excluded.
    std::set<image_t> visible;
    for (const Point2D& point2D : image.Points2D()) {
      if (!point2D.HasPoint3D()) continue;
      for (const TrackElement& el : reconstruction_.Point3D(point2D.point3D_id).track.Elements()) {
        if (el.image_id != image.ImageId()) visible.insert(el.image_id);
      }
    }
    file << i << ' ' << visible.size();
    for (const image_t image_id : visible) file << ' ' << image_id;
    file << '\n';
  }
}

// Lists the images by position as a count followed by the numbers; three images give "timages 3 0
// 1 2". The setting "useVisData 1" makes pmvs2 use the vis.dat written by WriteVisibilityData.
void PMVSUndistorter::WriteOptionFile(const fs::path& path) const {
  std::ofstream file = OpenForWriting(path);
  file << "# Generated by SFMKIT - all images, no clustering.\n"
       << "level 1\ncsize 2\nthreshold 0.7\nwsize 7\nminImageNum 3\n"
       << "CPU " << GetEffectiveNumThreads(-1) << '\n'
       << "setEdge 0\nuseBound 0\nuseVisData 1\nsequence -1\nmaxAngle 10\nquad 2.0\n"
       << "timages " << reg_image_ids_.size();
  for (size_t i = 0; i < reg_image_ids_.size(); ++i) file << ' ' << i;
  file << "\noimages 0\n";
}

namespace {

// Put at the top of both scripts: they read the variable but do not set it, so the user has to
// export it beforehand.
constexpr const char* kPMVSScriptHeader =
    "# You must set $PMVS_EXE_PATH to \n"
    "# the directory containing the CMVS-PMVS executables.\n";

}  // namespace

// The script uses the relative path "pmvs/", so it has to be started from the output folder.
void PMVSUndistorter::WritePMVSScript(const fs::path& path) const {
  std::ofstream file = OpenForWriting(path);
  file << kPMVSScriptHeader << "$PMVS_EXE_PATH/pmvs2 pmvs/ option-all\n";
}

// Writes a script that clusters the images with cmvs, lets genOption create an option file per
// cluster and runs pmvs2 on these in sorted order. option-all is skipped because it covers the
// whole image set and would repeat the work without clusters. basename is needed since pmvs2 takes
// the option name relative to "pmvs/".
void PMVSUndistorter::WriteCMVSPMVSScript(const fs::path& path) const {
  std::ofstream file = OpenForWriting(path);
  file << kPMVSScriptHeader << "$PMVS_EXE_PATH/cmvs pmvs/\n"
       << "$PMVS_EXE_PATH/genOption pmvs/\n"
       << "find pmvs/ -iname \"option-*\" | sort | while read file_name\n"
       << "do\n"
       << "    option_name=$(basename \"$file_name\")\n"
       << "    if [ \"$option_name\" = \"option-all\" ]; then\n"
       << "        continue\n"
       << "    fi\n"
       << "    $PMVS_EXE_PATH/pmvs2 pmvs/ $option_name\n"
       << "done\n";
}

// ---------------------------------------------------------------------------
// CMP-MVS.

CMPMVSUndistorter::CMPMVSUndistorter(const UndistortCameraOptions& options,
                                     const Reconstruction& reconstruction,
                                     std::string image_path, std::string output_path)
    : options_(options),
      image_path_(std::move(image_path)),
      output_path_(std::move(output_path)),
      reconstruction_(reconstruction),
      reg_image_ids_(reconstruction.RegImageIds()) {}

// Writes straight into output_path_, which has to exist beforehand. The results are not evaluated:
// an unreadable image leaves a log entry and a gap in the numbering, and the others continue.
void CMPMVSUndistorter::Run() {
  PrintHeading1("Image undistortion (CMP-MVS)");
  Timer timer;
  timer.Start();
  ThreadPool thread_pool;
  std::vector<std::future<bool>> futures;
  for (size_t i = 0; i < reg_image_ids_.size(); ++i) {
    futures.push_back(thread_pool.AddTask([this, i] { return Undistort(i); }));
  }
  AwaitTasks(*this, "Undistorting image", futures);
  timer.PrintMinutes();
}

bool CMPMVSUndistorter::Undistort(size_t reg_image_idx) const {
  return UndistortNumbered(options_, reconstruction_, reg_image_ids_[reg_image_idx], image_path_,
                           output_path_ / FormatString("%05zu_P.txt", reg_image_idx + 1),
                           output_path_ / FormatString("%05zu.jpg", reg_image_idx + 1));
}

// ---------------------------------------------------------------------------
// Plain image lists.

PureImageUndistorter::PureImageUndistorter(
    const UndistortCameraOptions& options, std::string image_path, std::string output_path,
    const std::vector<std::pair<std::string, Camera>>& image_names_and_cameras)
    : options_(options),
      image_path_(std::move(image_path)),
      output_path_(std::move(output_path)),
      image_names_and_cameras_(image_names_and_cameras) {}

// Works from pairs of name and camera without a model, so no poses or projection matrices are
// involved. The names are checked together before the output folder is created, so one bad name
// stops the run before anything is written.
void PureImageUndistorter::Run() {
  PrintHeading1("Image undistortion");
  Timer timer;
  timer.Start();
  for (const auto& [name, camera] : image_names_and_cameras_) CheckImageNameStaysInside(name);
  CreateDirIfNotExists(output_path_);
  ThreadPool thread_pool;
  std::vector<std::future<bool>> futures;
  for (size_t i = 0; i < image_names_and_cameras_.size(); ++i) {
    futures.push_back(thread_pool.AddTask([this, i] { return Undistort(i); }));
  }
  AwaitTasks(*this, "Undistorting image", futures);
  timer.PrintMinutes();
}

// The output keeps the input's name under output_path_. The paired camera must have the size of
// the bitmap, otherwise UndistortImage throws.
bool PureImageUndistorter::Undistort(size_t idx) const {
  const auto& [name, camera] = image_names_and_cameras_[idx];
  Bitmap distorted_bitmap;
  if (!ReadColorBitmap(image_path_ / name, &distorted_bitmap)) return false;
  Bitmap undistorted_bitmap;
  Camera undistorted_camera;
  UndistortImage(options_, distorted_bitmap, camera, &undistorted_bitmap, &undistorted_camera);
  return undistorted_bitmap.Write((output_path_ / name).string());
}

// ---------------------------------------------------------------------------
// Stereo pairs.

StereoImageRectifier::StereoImageRectifier(
    const UndistortCameraOptions& options, std::string image_path, std::string output_path,
    const std::vector<std::pair<image_t, image_t>>& stereo_pairs,
    const Reconstruction& reconstruction)
    : options_(options),
      image_path_(std::move(image_path)),
      output_path_(std::move(output_path)),
      stereo_pairs_(stereo_pairs),
      reconstruction_(reconstruction) {}

// Both names of each pair are checked before the first task starts, so a bad name in a late pair
// does not leave earlier pairs half done.
void StereoImageRectifier::Run() {
  PrintHeading1("Stereo rectification");
  Timer timer;
  timer.Start();
  for (const auto& [image_id1, image_id2] : stereo_pairs_) {
    CheckImageNameStaysInside(reconstruction_.Image(image_id1).Name());
    CheckImageNameStaysInside(reconstruction_.Image(image_id2).Name());
  }
  ThreadPool thread_pool;
  std::vector<std::future<bool>> futures;
  for (const auto& [image_id1, image_id2] : stereo_pairs_) {
    // The ids are captured by value because the task may run after the loop has moved on.
    futures.push_back(thread_pool.AddTask([this, image_id1, image_id2] {
      Rectify(image_id1, image_id2);
      // Rectify returns nothing; the constant makes the task fit the futures AwaitTasks expects,
      // so true means that the pair was handled, not that its files exist.
      return true;
    }));
  }
  AwaitTasks(*this, "Rectifying image pair", futures);
  timer.PrintMinutes();
}

// Creates one folder per pair, holding the two rectified images and Q.txt. If either image cannot
// be read, the method returns early and the folder stays without them.
void StereoImageRectifier::Rectify(image_t image_id1, image_t image_id2) const {
  const Image& image1 = reconstruction_.Image(image_id1);
  const Image& image2 = reconstruction_.Image(image_id2);
  const Camera& camera1 = reconstruction_.Camera(image1.CameraId());
  const Camera& camera2 = reconstruction_.Camera(image2.CameraId());

  // Slashes are replaced so that a name forms a single path component. "left/a.jpg" and
  // "right/a.jpg" give the folder "left-a.jpg-right-a.jpg" with the files "left-a.jpg" and
  // "right-a.jpg".
  const std::string name1 = StringReplace(image1.Name(), "/", "-");
  const std::string name2 = StringReplace(image2.Name(), "/", "-");
  const fs::path pair_path = output_path_ / FormatString("%s-%s", name1.c_str(), name2.c_str());
  CreateDirIfNotExists(pair_path);

  Bitmap distorted_image1;
  if (!ReadColorBitmap(image_path_ / image1.Name(), &distorted_image1)) return;
  Bitmap distorted_image2;
  if (!ReadColorBitmap(image_path_ / image2.Name(), &distorted_image2)) return;

  // Read from right to left: from camera 1 to the world, then from the world to camera 2. Swapping
  // the images would invert the transform and flip the sign of the baseline in Q.
  const Rigid3d cam2_from_cam1 = image2.CamFromWorld() * Inverse(image1.CamFromWorld());
  Bitmap undistorted_image1, undistorted_image2;
  Camera undistorted_camera;
  Eigen::Matrix4d Q;
  RectifyAndUndistortStereoImages(options_, distorted_image1, distorted_image2, camera1, camera2,
                                  cam2_from_cam1, &undistorted_image1, &undistorted_image2,
                                  &undistorted_camera, &Q);
  undistorted_image1.Write((pair_path / name1).string());
  undistorted_image2.Write((pair_path / name2).string());

  const fs::path q_path = pair_path / "Q.txt";
  std::ofstream Q_file(q_path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(Q_file, q_path.string());
  // One matrix row per line. Q multiplies the column (x, y, disparity, 1), and dividing the result
  // by its fourth component gives the point in the rectified frame of the first camera.
  for (int r = 0; r < 4; ++r) {
    Q_file << Q(r, 0) << ' ' << Q(r, 1) << ' ' << Q(r, 2) << ' ' << Q(r, 3) << '\n';
  }
}

}  // namespace sfmkit
