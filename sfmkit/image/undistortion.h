// Undistortion of cameras, images and sparse models into ideal pinhole views,
// rectification of stereo pairs, and the controllers that write undistorted
// images for dense reconstruction and for outside multi-view stereo tools.
//
// UndistortCamera turns a camera of any model into a PINHOLE camera (no
// camera id, no prior focal length) that covers the same view: the borders
// of the distorted image are mapped into the pinhole camera and the image
// size is chosen between "no blank pixels" (blank_pixels = 0, source pixels
// cropped) and "every source pixel kept" (blank_pixels = 1), the per-axis
// scale clamped to [min_scale, max_scale]; focal lengths are kept, so the
// field of view follows the size. An optional region of interest (fractions
// of the distorted size) crops first, and max_image_size bounds the result.
//
// The free functions are stateless and reentrant. Broken preconditions
// (invalid options, a camera that does not fit its bitmap, a non-pinhole
// camera given to rectification) throw std::invalid_argument after logging
// "Check failed: ..." and before any output is modified.
//
// The controllers are built, run once on the calling thread (per-image work
// on a thread pool with one worker per hardware thread) and destroyed. They
// never resume: every run rewrites its outputs. Image names are joined to
// the output folder, so a name that is absolute or has a ".." component is
// refused, naming the image, before anything is written. An image that
// cannot be read is logged ("Cannot read image at path ...") and left out;
// an error inside a task is raised again when its result is awaited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/util/base_controller.h"
#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/bitmap.h"

namespace sfmkit {

struct UndistortCameraOptions {
  // Blend in [0, 1] between the size without blank pixels (0) and the size
  // keeping every source pixel (1).
  double blank_pixels = 0.0;
  // Bounds of the scale factor of each image axis.
  double min_scale = 0.2;
  double max_scale = 2.0;
  // Largest width and height of the undistorted camera when positive;
  // negative: no limit; 0 is invalid.
  int max_image_size = -1;
  // Region of interest as fractions of the distorted size; enabled when it
  // is smaller than the whole image on any side.
  double roi_min_x = 0.0;
  double roi_min_y = 0.0;
  double roi_max_x = 1.0;
  double roi_max_y = 1.0;

  bool RoiEnabled() const {
    return roi_min_x > 0.0 || roi_min_y > 0.0 || roi_max_x < 1.0 || roi_max_y < 1.0;
  }
};

// The undistorted PINHOLE camera of a distorted camera.
Camera UndistortCamera(const UndistortCameraOptions& options, const Camera& distorted_camera);

// Resamples the bitmap into UndistortCamera(options, distorted_camera); the
// output carries a copy of the input's metadata with the new size.
void UndistortImage(const UndistortCameraOptions& options, const Bitmap& distorted_bitmap,
                    const Camera& distorted_camera, Bitmap* undistorted_bitmap,
                    Camera* undistorted_camera);

// Replaces every camera that has distortion (or is resized by the options)
// by its undistorted camera under the same id, and maps every 2-D point of
// every image through its old and new camera ((NaN, NaN) when a mapping
// fails). 3-D points, tracks and poses are not touched.
void UndistortReconstruction(const UndistortCameraOptions& options,
                             Reconstruction* reconstruction);

// Rectifying homographies of two pinhole cameras (pixels of camera k to
// pixels of the common rectified camera, whose rows agree for corresponding
// points) and the 4x4 disparity-to-depth matrix Q: for a rectified pixel
// (x, y) of image 1 with disparity d = x1 - x2, Q (x, y, d, 1) is the
// homogeneous point in the rectified frame of camera 1 (OpenCV's convention,
// as cv::reprojectImageTo3D uses it).
void RectifyStereoCameras(const Camera& camera1, const Camera& camera2,
                          const Rigid3d& cam2_from_cam1, Eigen::Matrix3d* H1,
                          Eigen::Matrix3d* H2, Eigen::Matrix4d* Q);

// Undistorts both images into UndistortCamera(options, distorted_camera1)
// and rectifies them; both rectified images share that camera.
void RectifyAndUndistortStereoImages(const UndistortCameraOptions& options,
                                     const Bitmap& distorted_image1,
                                     const Bitmap& distorted_image2,
                                     const Camera& distorted_camera1,
                                     const Camera& distorted_camera2,
                                     const Rigid3d& cam2_from_cam1, Bitmap* undistorted_image1,
                                     Bitmap* undistorted_image2, Camera* undistorted_camera,
                                     Eigen::Matrix4d* Q);

// Writes the optional header line and the three rows of P = K [R | t] of a
// PINHOLE camera and the image's cam_from_world ("%g"-style numbers).
void WriteProjectionMatrix(const std::filesystem::path& path, const Camera& camera,
                           const Image& image, const std::string& header);

// Throws std::invalid_argument naming the image when its name is empty,
// absolute or has a "." or ".." component, so that joining it to an output
// folder stays inside that folder.
void CheckImageNameStaysInside(const std::string& image_name);

// The path with ".list.txt" appended to its whole text.
std::string BundlerListFileName(const std::string& path);

// Writes the stereo folder's configuration files: "patch-match.cfg" (per
// image its name, then "__auto__, <num_patch_match_src_images>") and
// "fusion.cfg" (one name per line), in the order given. Both are written
// whole or neither is: a failure leaves the earlier files as they were.
void WriteStereoConfigs(const std::filesystem::path& stereo_path,
                        const std::vector<std::string>& image_names,
                        int num_patch_match_src_images);

// The names, in list order, of the images of `image_ids` (every registered
// image when empty) that are not files under `image_path`. An undistorter
// skips such an image but writes the model with it, so a workspace made
// without them lists images it lacks. A name that is absolute or leaves its
// folder fails CheckImageNameStaysInside.
std::vector<std::string> MissingImageFiles(const Reconstruction& reconstruction,
                                           const std::filesystem::path& image_path,
                                           const std::vector<image_t>& image_ids = {});

// What a dense workspace undistorter does with an image that needs no
// undistortion.
enum class CopyPolicy : int { COPY = 0, HARD_LINK = 1, SOFT_LINK = 2 };

// Writes a dense workspace: "images" (undistorted images under their model
// names, or the copied or linked source files), "sparse" (the undistorted
// model, binary) and "stereo" with empty "depth_maps", "normal_maps",
// "consistency_graphs" folders, "patch-match.cfg" and "fusion.cfg" listing
// the images undistorted successfully, in list order. Prints one progress
// line "QUENDAR: {...}" per image. The output folder must exist.
class SFMKITUndistorter : public BaseController {
 public:
  // Empty image_ids: every registered image.
  SFMKITUndistorter(const UndistortCameraOptions& options, const Reconstruction& reconstruction,
                    std::string image_path, std::string output_path,
                    int num_patch_match_src_images, CopyPolicy copy_policy,
                    std::vector<image_t> image_ids = {});

  void Run() override;

  // Names of the images written by the last run, in list order.
  const std::vector<std::string>& ImageNames() const { return image_names_; }

 private:
  bool Undistort(image_t image_id) const;

  UndistortCameraOptions options_;
  std::filesystem::path image_path_;
  std::filesystem::path output_path_;
  CopyPolicy copy_policy_;
  int num_patch_match_src_images_;
  const Reconstruction& reconstruction_;
  std::vector<image_t> image_ids_;
  std::vector<std::string> image_names_;
};

// Writes the input folder of PMVS/CMVS under output/"pmvs" (numbered images
// and projection matrices, the Bundler model, "vis.dat", "option-all") and
// the scripts "run-pmvs.sh" and "run-cmvs-pmvs.sh" beside it.
class PMVSUndistorter : public BaseController {
 public:
  PMVSUndistorter(const UndistortCameraOptions& options, const Reconstruction& reconstruction,
                  std::string image_path, std::string output_path);

  void Run() override;

 private:
  bool Undistort(size_t reg_image_idx) const;
  void WriteVisibilityData(const std::filesystem::path& path) const;
  void WriteOptionFile(const std::filesystem::path& path) const;
  void WritePMVSScript(const std::filesystem::path& path) const;
  void WriteCMVSPMVSScript(const std::filesystem::path& path) const;

  UndistortCameraOptions options_;
  std::filesystem::path image_path_;
  std::filesystem::path output_path_;
  const Reconstruction& reconstruction_;
  std::vector<image_t> reg_image_ids_;
};

// Writes "%05d.jpg" and "%05d_P.txt" (numbered from 1) for CMP-MVS directly
// into the output folder.
class CMPMVSUndistorter : public BaseController {
 public:
  CMPMVSUndistorter(const UndistortCameraOptions& options, const Reconstruction& reconstruction,
                    std::string image_path, std::string output_path);

  void Run() override;

 private:
  bool Undistort(size_t reg_image_idx) const;

  UndistortCameraOptions options_;
  std::filesystem::path image_path_;
  std::filesystem::path output_path_;
  const Reconstruction& reconstruction_;
  std::vector<image_t> reg_image_ids_;
};

// Undistorts a list of (image name, camera) into the output folder under the
// same names, without a model.
class PureImageUndistorter : public BaseController {
 public:
  PureImageUndistorter(const UndistortCameraOptions& options, std::string image_path,
                       std::string output_path,
                       const std::vector<std::pair<std::string, Camera>>& image_names_and_cameras);

  void Run() override;

 private:
  bool Undistort(size_t idx) const;

  UndistortCameraOptions options_;
  std::filesystem::path image_path_;
  std::filesystem::path output_path_;
  const std::vector<std::pair<std::string, Camera>>& image_names_and_cameras_;
};

// Writes, per image pair, a folder "M1-M2" (names with "/" replaced by "-")
// holding both rectified images and "Q.txt".
class StereoImageRectifier : public BaseController {
 public:
  StereoImageRectifier(const UndistortCameraOptions& options, std::string image_path,
                       std::string output_path,
                       const std::vector<std::pair<image_t, image_t>>& stereo_pairs,
                       const Reconstruction& reconstruction);

  void Run() override;

 private:
  void Rectify(image_t image_id1, image_t image_id2) const;

  UndistortCameraOptions options_;
  std::filesystem::path image_path_;
  std::filesystem::path output_path_;
  const std::vector<std::pair<image_t, image_t>>& stereo_pairs_;
  const Reconstruction& reconstruction_;
};

}  // namespace sfmkit
