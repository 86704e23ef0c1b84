/*
 * Checks camera, image and model undistortion, stereo rectification, the stereo configuration
 * files and the image name check. Expected values come from hand-computed cameras, from pinhole
 * renderings of a synthetic scene, or from the scene's own geometry. The image tests render a
 * view, pass it through the library and compare the result with what the scene says it should be.
 * The rectification test goes one step further and lets OpenCV match the rectified pair, so that
 * H1, H2 and Q are tested together as a consumer would use them.
 */
#include "sfmkit/image/undistortion.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parameters are stored as given, in the order of the model: focal length or lengths,
// principal point, then distortion. The fixed id 1 lets a test see whether an output camera
// dropped it, and is the id under which a model finds the camera again.
Camera MakeCamera(CameraModelId model_id, std::vector<double> params, uint64_t width,
                  uint64_t height) {
  Camera camera;
  camera.camera_id = 1;
  camera.model_id = model_id;
  camera.width = width;
  camera.height = height;
  camera.params = std::move(params);
  return camera;
}

TEST(UndistortCamera, PinholeCamerasKeepTheirView) {
  const Camera pinhole = MakeCamera(CameraModelId::kPinhole, {100, 110, 40, 30}, 80, 60);
  const Camera out = UndistortCamera({}, pinhole);
  EXPECT_EQ(out.model_id, CameraModelId::kPinhole);
  // The input has id 1, so an invalid id here shows that the result is a new camera and not a copy
  // of the input.
  EXPECT_EQ(out.camera_id, kInvalidCameraId);
  EXPECT_EQ(out.width, 80u);
  EXPECT_EQ(out.height, 60u);
  EXPECT_THAT(out.params, ElementsAre(100, 110, 40, 30));

  const Camera simple = MakeCamera(CameraModelId::kSimplePinhole, {90, 40, 30}, 80, 60);
  // The single focal length 90 has to appear twice, since a PINHOLE camera stores one per axis.
  EXPECT_THAT(UndistortCamera({}, simple).params, ElementsAre(90, 90, 40, 30));

  // The longer side sets the scale: 1000 / 4000 = 0.25, so the height becomes 750, the focal
  // lengths 2000 * 0.25 = 500 and the principal point (500, 375).
  UndistortCameraOptions bounded;
  bounded.max_image_size = 1000;
  const Camera big = UndistortCamera(
      bounded, MakeCamera(CameraModelId::kPinhole, {2000, 2000, 2000, 1500}, 4000, 3000));
  EXPECT_EQ(big.width, 1000u);
  EXPECT_EQ(big.height, 750u);
  EXPECT_THAT(big.params, ElementsAre(500, 500, 500, 375));

  UndistortCameraOptions roi;
  // The region starts at 0.9999 * 80 = 79.992 and leaves less than one pixel of width; the result
  // must still be one pixel wide, not empty.
  roi.roi_min_x = 0.9999;
  EXPECT_EQ(UndistortCamera(roi, pinhole).width, 1u);
}

// Each case breaks one rule on otherwise default options, and the thrown message must contain the
// text of that very check, so a failure for another reason does not pass.
TEST(UndistortCamera, InvalidOptionsFailTheirChecks) {
  struct Case {
    std::function<void(UndistortCameraOptions&)> change;
    std::string check;
  };
  // Some cases rely on the defaults: min_scale = 3 is wrong only because max_scale stays at 2, and
  // equal ROI bounds of 0.5 describe an empty region.
  const std::vector<Case> cases = {
      {[](auto& o) { o.blank_pixels = -0.1; }, "options.blank_pixels >= 0"},
      {[](auto& o) { o.blank_pixels = 1.5; }, "options.blank_pixels <= 1"},
      {[](auto& o) { o.min_scale = 0; }, "options.min_scale > 0.0"},
      {[](auto& o) { o.min_scale = 3; }, "options.min_scale <= options.max_scale"},
      {[](auto& o) { o.max_image_size = 0; }, "options.max_image_size != 0"},
      {[](auto& o) { o.roi_max_y = 1.2; }, "options.roi_max_y <= 1.0"},
      {[](auto& o) { o.roi_min_x = 0.5, o.roi_max_x = 0.5; },
       "options.roi_min_x < options.roi_max_x"},
  };
  const Camera camera = MakeCamera(CameraModelId::kSimpleRadial, {100, 40, 30, 0.1}, 80, 60);
  for (const Case& c : cases) {
    UndistortCameraOptions options;
    c.change(options);
    EXPECT_THAT(testutil::ThrownMessage([&] { UndistortCamera(options, camera); }),
                HasSubstr(c.check));
  }
}

TEST(UndistortCamera, BlankPixelsChooseBetweenCroppingAndKeepingEverything) {
  // A negative coefficient pulls points towards the centre, so the corner at distorted radius 0.5
  // belongs to an undistorted radius of about 0.53. Keeping all source pixels thus needs at least
  // as large an image as cropping the blank ones.
  const Camera camera = MakeCamera(CameraModelId::kSimpleRadial, {100, 40, 30, -0.2}, 80, 60);
  UndistortCameraOptions none, all;
  all.blank_pixels = 1;
  const Camera cropped = UndistortCamera(none, camera);
  const Camera kept = UndistortCamera(all, camera);
  EXPECT_LE(cropped.width, kept.width);
  EXPECT_LE(cropped.height, kept.height);
  for (const Camera& c : {cropped, kept}) {
    // With the default scale limits 0.2 and 2, a width of 80 may become 16 to 160; the lower bound
    // gives one pixel for rounding.
    EXPECT_GE(c.width, 0.2 * 80 - 1);
    EXPECT_LE(c.width, 2.0 * 80);
  }
}

struct DistortedCase {
  CameraModelId model_id;
  std::vector<double> params;
};

// A view of the synthetic scene through a distorted camera, undistorted,
// against a pinhole rendering with the undistorted camera. The undistorted
// pixels are bilinear samples between source pixels, which blur a fine
// texture against a direct rendering: on this coarse texture even a camera
// without distortion (cropped by one pixel) differs by about 3 grey levels on
// average, and undistorting with the wrong sign of distortion gives 8 to 110.
TEST(UndistortImage, MatchesAPinholeRenderingOfTheSameView) {
  SyntheticSceneOptions scene_options;
  scene_options.texture_density = 1;
  const SyntheticScene scene = SyntheticScene::Make(scene_options);
  const std::vector<DistortedCase> cases = {
      {CameraModelId::kSimpleRadial, {70, 48, 36, -0.08}},
      {CameraModelId::kRadial, {70, 48, 36, -0.05, 0.01}},
      {CameraModelId::kOpenCV, {70, 72, 48, 36, -0.06, 0.01, 0.001, -0.001}},
  };
  for (const DistortedCase& c : cases) {
    SyntheticView view;
    view.model_id = c.model_id;
    view.params = c.params;
    view.width = 96;
    view.height = 72;
    view.cam_from_world = LookAt(Eigen::Vector3d(0, -6, 3), Eigen::Vector3d(0, 0, 0.5));
    const Bitmap distorted = RenderSyntheticImage(scene, view);
    const Camera camera = MakeCamera(c.model_id, c.params, 96, 72);

    Bitmap undistorted;
    Camera undistorted_camera;
    UndistortImage({}, distorted, camera, &undistorted, &undistorted_camera);
    // The reference below is rendered at the size of the camera, so the bitmap has to agree with
    // it before pixels are compared.
    ASSERT_EQ(undistorted.Width(), static_cast<int>(undistorted_camera.width));

    // Copying the view keeps the pose, so the two images can differ only by projection and
    // resampling.
    SyntheticView pinhole_view = view;
    pinhole_view.model_id = CameraModelId::kPinhole;
    pinhole_view.params = undistorted_camera.params;
    pinhole_view.width = static_cast<int>(undistorted_camera.width);
    pinhole_view.height = static_cast<int>(undistorted_camera.height);
    const Bitmap truth = RenderSyntheticImage(scene, pinhole_view);

    double sum = 0;
    int count = 0;
    // The outermost ring of pixels is left out of the comparison.
    for (int r = 1; r + 1 < truth.Height(); ++r) {
      for (int col = 1; col + 1 < truth.Width(); ++col) {
        BitmapColor<uint8_t> a, b;
        undistorted.GetPixel(col, r, &a);
        truth.GetPixel(col, r, &b);
        if (a.r == 0) continue;  // Not covered by the distorted image.
        sum += std::abs(static_cast<int>(a.r) - static_cast<int>(b.r));
        ++count;
      }
    }
    // Requiring more than half of the pixels keeps a mostly blank result from passing on a few
    // good ones, and also keeps the mean below from dividing by zero.
    ASSERT_GT(count, truth.Width() * truth.Height() / 2) << static_cast<int>(c.model_id);
    // The limit lies between the 3 grey levels that resampling alone costs and the 8 or more of a
    // wrong distortion sign.
    EXPECT_LT(sum / count, 6.0) << static_cast<int>(c.model_id);
  }
}

TEST(UndistortReconstruction, KeypointsReprojectTheirPointsInTheUndistortedCameras) {
  AdjustmentSceneOptions options;
  options.num_single_frames = 4;
  options.num_points = 20;
  // Without noise the keypoints are exact projections, so after undistortion any remaining
  // distance is an error of the mapping and the tolerance can be as small as 1e-6.
  options.pixel_noise = 0;
  Reconstruction model = MakeAdjustmentScene(options);
  Reconstruction undistorted = model;
  UndistortReconstruction({}, &undistorted);

  for (const auto& [camera_id, camera] : undistorted.Cameras()) {
    EXPECT_EQ(camera.model_id, CameraModelId::kPinhole) << camera_id;
  }
  int checked = 0;
  for (const auto& [image_id, image] : undistorted.Images()) {
    for (const Point2D& point2D : image.Points2D()) {
      // A keypoint without a 3-D point has no projection to be compared with.
      if (!point2D.HasPoint3D()) continue;
      const auto projected = image.ProjectPoint(undistorted.Point3D(point2D.point3D_id).xyz);
      ASSERT_TRUE(projected);
      EXPECT_NEAR((*projected - point2D.xy).norm(), 0, 1e-6);
      ++checked;
    }
  }
  // Guards against a loop that passes because it compared almost nothing.
  EXPECT_GT(checked, 50);

  // A camera without distortion is kept; the smallest coefficient above the
  // threshold replaces it.
  Reconstruction tiny;
  tiny.AddCamera(MakeCamera(CameraModelId::kSimpleRadial, {100, 40, 30, 0}, 80, 60));
  Reconstruction replaced = tiny;
  // Index 3 is the radial coefficient, after the focal length and the principal point. The two
  // models differ in this value alone.
  replaced.Camera(1).params[3] = 1e-7;
  UndistortReconstruction({}, &tiny);
  UndistortReconstruction({}, &replaced);
  // The undistorted camera keeps its original model here; it is not converted to PINHOLE just for
  // uniformity.
  EXPECT_EQ(tiny.Camera(1).model_id, CameraModelId::kSimpleRadial);
  EXPECT_EQ(replaced.Camera(1).model_id, CameraModelId::kPinhole);
}

// Two pinhole views 0.5 m apart along their x axes, slightly converging,
// looking at the wall of the synthetic scene.
struct StereoPair {
  // Both views share these intrinsics.
  Camera camera;
  SyntheticView view1, view2;
};

StereoPair MakeStereoPair() {
  StereoPair pair;
  pair.camera = MakeCamera(CameraModelId::kPinhole, {120, 120, 80, 60}, 160, 120);
  for (SyntheticView* view : {&pair.view1, &pair.view2}) {
    view->model_id = CameraModelId::kPinhole;
    view->params = pair.camera.params;
    view->width = 160;
    view->height = 120;
  }
  // The cameras stand at x = -0.25 and 0.25 but aim at x = 0.05 and -0.05, so seen from above
  // their axes cross. The targets also differ in height, 1.4 against 1.5, which tilts the views
  // differently, so rows do not agree until the images are rectified.
  pair.view1.cam_from_world = LookAt(Eigen::Vector3d(-0.25, -1, 1.5), Eigen::Vector3d(0.05, 4, 1.4));
  pair.view2.cam_from_world = LookAt(Eigen::Vector3d(0.25, -1, 1.5), Eigen::Vector3d(-0.05, 4, 1.5));
  return pair;
}

TEST(RectifyStereoCameras, CorrespondencesShareRowsAndQGivesTheDepth) {
  SyntheticSceneOptions scene_options;
  scene_options.num_boxes = 0;
  scene_options.texture_density = 8;
  const SyntheticScene scene = SyntheticScene::Make(scene_options);
  const StereoPair pair = MakeStereoPair();
  // Chains camera 1 to world to camera 2; the reverse order would not give the relative pose.
  const Rigid3d cam2_from_cam1 = pair.view2.cam_from_world * Inverse(pair.view1.cam_from_world);

  Eigen::Matrix3d H1, H2;
  Eigen::Matrix4d Q;
  RectifyStereoCameras(pair.camera, pair.camera, cam2_from_cam1, &H1, &H2, &Q);
  int checked = 0;
  // The grid has 6 * 8 = 48 pixels, of which more than 20 must have a correspondence in the second
  // view.
  for (int y = 10; y < 120; y += 20) {
    for (int x = 10; x < 160; x += 20) {
      // Pixel centres lie at half-integer coordinates, hence the 0.5 here and in the depth check
      // below.
      const Eigen::Vector2d p1(x + 0.5, y + 0.5);
      const auto p2 = TrueCorrespondence(scene, pair.view1, pair.view2, p1);
      if (!p2) continue;
      const Eigen::Vector2d r1 = (H1 * p1.homogeneous()).hnormalized();
      const Eigen::Vector2d r2 = (H2 * p2->homogeneous()).hnormalized();
      EXPECT_LT(std::abs(r1.y() - r2.y()), 0.5) << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);

  // Disparities of the rectified pair by OpenCV's semi-global matcher,
  // reprojected with Q, against the true depth in the rectified frame.
  const Bitmap image1 = RenderSyntheticImage(scene, pair.view1);
  const Bitmap image2 = RenderSyntheticImage(scene, pair.view2);
  Bitmap rect1, rect2;
  Camera rect_camera;
  Eigen::Matrix4d Q2;
  RectifyAndUndistortStereoImages({}, image1, image2, pair.camera, pair.camera, cam2_from_cam1,
                                  &rect1, &rect2, &rect_camera, &Q2);
  // The inputs are already pinhole cameras and the options are defaults, so undistortion leaves
  // the intrinsics alone and both routes must give the same Q.
  EXPECT_TRUE(Q2.isApprox(Q));
  const auto to_mat = [](const Bitmap& b) {
    // The cv::Mat constructor only wraps the buffer, and takes a non-const pointer; the clone
    // gives the result its own pixels. This relies on one byte per pixel and rows without padding.
    return cv::Mat(b.Height(), b.Width(), CV_8U, const_cast<uint8_t*>(b.RowMajorData().data()))
        .clone();
  };
  cv::Mat disparity16;
  // Searches disparities 0 to 63 with 5x5 blocks. A point about 5 m away has roughly 120 * 0.5 / 5
  // = 12 pixels, well inside that range.
  cv::StereoSGBM::create(0, 64, 5)->compute(to_mat(rect1), to_mat(rect2), disparity16);
  cv::Mat disparity;
  // The matcher returns fixed-point values with four fractional bits: a stored 200 means 12.5
  // pixels. Q expects real pixels.
  disparity16.convertTo(disparity, CV_32F, 1.0 / 16);
  cv::Mat Q_cv(4, 4, CV_64F);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) Q_cv.at<double>(r, c) = Q(r, c);
  }
  cv::Mat xyz;
  cv::reprojectImageTo3D(disparity, xyz, Q_cv);

  // Rectified camera 1 = K R1 K^-1 applied to camera 1: its rays are R1
  // times camera 1's rays.
  const Eigen::Matrix3d K = rect_camera.CalibrationMatrix();
  const Eigen::Matrix3d R1 = K.inverse() * H1 * K;
  std::vector<double> errors;
  for (int y = 30; y < 90; y += 6) {
    for (int x = 50; x < 120; x += 6) {
      // Pixels without a match come out as -1 after scaling and are dropped here, as are
      // disparities so small that their depth would be very uncertain.
      if (disparity.at<float>(y, x) <= 1) continue;
      // Goes from the rectified pixel to its ray and back into the frame of camera 1; the
      // transpose is the inverse of the rotation R1.
      const Eigen::Vector3d ray1 = R1.transpose() * K.inverse() * Eigen::Vector3d(x + 0.5, y + 0.5, 1);
      const Eigen::Vector2d p1 = (pair.camera.CalibrationMatrix() * ray1).hnormalized();
      const auto world = ScenePointAtPixel(scene, pair.view1, p1);
      if (!world) continue;
      // Q yields points in the rectified frame, so the true point is rotated by R1 before its z is
      // taken; the depth in camera 1 itself would differ slightly.
      const double true_depth = (R1 * (pair.view1.cam_from_world * *world)).z();
      const double depth = xyz.at<cv::Vec3f>(y, x)[2];
      errors.push_back(std::abs(depth - true_depth) / true_depth);
    }
  }
  ASSERT_GT(errors.size(), 20u);
  std::sort(errors.begin(), errors.end());
  // The median tolerates single wrong matches, which would spoil a mean or a maximum.
  EXPECT_LT(errors[errors.size() / 2], 0.05);
}

TEST(RectifyStereoCameras, RefusesDistortedCamerasAndFlipsANegativeBaseline) {
  const Camera radial = MakeCamera(CameraModelId::kSimpleRadial, {100, 40, 30, 0.1}, 80, 60);
  const Camera pinhole = MakeCamera(CameraModelId::kPinhole, {100, 100, 40, 30}, 80, 60);
  Eigen::Matrix3d H1, H2;
  Eigen::Matrix4d Q;
  EXPECT_THAT(testutil::ThrownMessage(
                  [&] { RectifyStereoCameras(radial, pinhole, Rigid3d(), &H1, &H2, &Q); }),
              HasSubstr("camera1.model_id == SimplePinholeCameraModel::model_id"));
  // A translation of -2 puts camera 2 at x = +2 as seen from camera 1. The views are already
  // aligned, so H1 is the identity, Q(3, 2) is 1 / 2 and Q(2, 3) the focal length. A disparity of
  // 10 then gives the depth 100 / (0.5 * 10) = 20, positive as it must be.
  const Rigid3d along_minus_x(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-2, 0, 0));
  RectifyStereoCameras(pinhole, pinhole, along_minus_x, &H1, &H2, &Q);
  EXPECT_TRUE(H1.isApprox(Eigen::Matrix3d::Identity()));
  EXPECT_DOUBLE_EQ(Q(3, 2), 0.5);
  EXPECT_DOUBLE_EQ(Q(2, 3), 100);
}

// The two stereo configuration files are written whole and together: a
// fusion.cfg that cannot be replaced (a folder stands there) leaves the
// earlier patch-match.cfg as it was and no temporary behind.
TEST(WriteStereoConfigs, WritesBothFilesOrNeither) {
  testutil::ScratchDir dir;
  WriteStereoConfigs(dir.Path(""), {"a.jpg", "b.jpg"}, 3);
  EXPECT_EQ(testutil::ReadFile(dir.Path("patch-match.cfg")),
            "a.jpg\n__auto__, 3\nb.jpg\n__auto__, 3\n");
  EXPECT_EQ(testutil::ReadFile(dir.Path("fusion.cfg")), "a.jpg\nb.jpg\n");

  testutil::ScratchDir blocked;
  testutil::WriteFile(blocked.Path("patch-match.cfg"), "old\n");
  // A folder under the target name makes the second file impossible to replace, while the first
  // one alone could be written.
  fs::create_directory(blocked.Path("fusion.cfg"));
  EXPECT_ANY_THROW(WriteStereoConfigs(blocked.Path(""), {"c.jpg"}, 5));
  EXPECT_EQ(testutil::ReadFile(blocked.Path("patch-match.cfg")), "old\n");
  EXPECT_TRUE(fs::is_directory(blocked.Path("fusion.cfg")));
  // The iteration looks for leftovers: an entry with another extension, such as a temporary file,
  // fails the test.
  for (const fs::directory_entry& entry : fs::directory_iterator(blocked.Path(""))) {
    EXPECT_EQ(entry.path().extension(), ".cfg") << entry.path();
  }
}

TEST(CheckImageNameStaysInside, RefusesNamesThatLeaveTheFolder) {
  // Two dots inside a component, as in "a..b.jpg", are part of an ordinary name; only a whole
  // component ".." climbs a folder.
  for (const std::string name : {"a.jpg", "sub/a.jpg", "a..b.jpg"}) {
    EXPECT_NO_THROW(CheckImageNameStaysInside(name)) << name;
  }
  // "sub/../../a.jpg" begins inside the folder but ends one level above it, and an empty name
  // would stand for the folder itself.
  for (const std::string name : {"/etc/a.jpg", "../a.jpg", "sub/../../a.jpg", ""}) {
    EXPECT_THAT(testutil::ThrownMessage([&] { CheckImageNameStaysInside(name); }),
                HasSubstr("Image name \"" + name + "\""))
        << name;
  }
}

}  // namespace
}  // namespace sfmkit
