/*
 * Runs the three commands on small synthetic models and checks the exit status, the log text and
 * the model read back from the output folder. The scenes are built in memory, altered in a known
 * way and written to a scratch folder, so each expected result follows from the alteration. The
 * adjuster tests share a fixture that keeps both the true and the perturbed model, while the other
 * tests build their own. Output folders are created before a command is expected to succeed.
 */
#include "sfmkit/exe/model_tools.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "sfmkit/estimators/bundle_adjustment_test_scenes.h"
#include "sfmkit/exe/test_utils.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ListDir;
using exe_test::ReadModel;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::ScratchDir;
using exe_test::WriteModel;

// Largest distance between matching projection centres. It walks the registered images of `b` and
// looks each one up in `a`, so `a` must hold them too. Both models must already share one
// coordinate frame, as nothing is aligned here. The result is 0 when `b` has no registered images.
double MaxCentreDistance(const Reconstruction& a, const Reconstruction& b) {
  double max_distance = 0;
  for (const image_t image_id : b.RegImageIds()) {
    max_distance = std::max(
        max_distance,
        (a.Image(image_id).ProjectionCenter() - b.Image(image_id).ProjectionCenter()).norm());
  }
  return max_distance;
}

////////////////////////////////////////////////////////////////////////////////
// bundle_adjuster

class BundleAdjusterTest : public ::testing::Test {
 protected:
  BundleAdjusterTest() {
    AdjustmentSceneOptions scene;
    scene.num_single_frames = 14;
    scene.num_rig_frames = 3;
    scene.num_points = 150;
    scene.pixel_noise = 0.5;
    truth_ = MakeAdjustmentScene(scene);
    // The perturbation is applied to a copy, so the true model stays available as the reference
    // for the refined one.
    perturbed_ = truth_;
    PerturbAdjustmentScene(AdjustmentPerturbation(), &perturbed_);
    input_ = WriteModel(perturbed_, dir_.path(), "input");
    output_ = (dir_.path() / "output").string();
    fs::create_directories(output_);
  }

  // The paths are read at call time, so a test can point `input_` at another model before calling
  // this. Extra options follow the required ones.
  RunResult Run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"bundle_adjuster", "--input_path", input_, "--output_path",
                                     output_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuendar(args);
  }

  ScratchDir dir_;
  Reconstruction truth_;
  Reconstruction perturbed_;
  std::string input_;
  std::string output_;
};

TEST_F(BundleAdjusterTest, RefinesAPerturbedModelWithARig) {
  ASSERT_GT(perturbed_.NumRigs(), 2u);
  // Guards the later bounds: unless the start is clearly worse than 0.8 pixels, a low final error
  // would prove nothing.
  ASSERT_GT(test::RmsReprojectionError(perturbed_), 5.0);
  const RunResult r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Global bundle adjustment")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Bundle adjustment report")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Elapsed time: ")) << r.err;
  EXPECT_TRUE(Contains(r.err, " [minutes]")) << r.err;

  Reconstruction refined = ReadModel(output_);
  EXPECT_LT(test::RmsReprojectionError(refined), 0.8);
  // The keypoints carry 0.5 pixels of noise, which the adjustment cannot fit away entirely, so an
  // error near zero would be as suspicious as a large one.
  EXPECT_GT(test::RmsReprojectionError(refined), 0.2);
  // Moving, turning or scaling a whole model leaves its reprojection errors unchanged, so the
  // refined model may sit in a different frame from the truth. Both models are aligned to the
  // truth before their centres are compared.
  refined.Transform(test::AlignCentres(refined, truth_));
  Reconstruction start = perturbed_;
  start.Transform(test::AlignCentres(start, truth_));
  EXPECT_LT(MaxCentreDistance(refined, truth_), 0.02);
  EXPECT_GT(MaxCentreDistance(start, truth_), 0.05);
}

TEST_F(BundleAdjusterTest, OptionsReachTheRun) {
  RunResult r = Run({"--BundleAdjustment.refine_focal_length", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  Reconstruction refined = ReadModel(output_);
  for (const auto& [camera_id, camera] : perturbed_.Cameras()) {
    for (const size_t idx : camera.FocalLengthIdxs()) {
      // Exact equality is intended: a focal length held constant must come through the run and the
      // binary files bit for bit.
      EXPECT_EQ(refined.Camera(camera_id).params[idx], camera.params[idx]) << camera_id;
    }
  }
  // The other parameters must still be refined, as the perturbed model starts above 5 pixels.
  EXPECT_LT(test::RmsReprojectionError(refined), 5.0);

  // With no iterations the model should come out as it went in, so the centres are compared
  // without alignment and the tolerance only covers rounding. This run replaces the model that the
  // first one wrote to the same folder.
  r = Run({"--BundleAdjustment.max_num_iterations", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  refined = ReadModel(output_);
  EXPECT_LT(MaxCentreDistance(refined, perturbed_), 1e-9);
  for (const auto& [point3D_id, point3D] : perturbed_.Points3D()) {
    EXPECT_LT((refined.Point3D(point3D_id).xyz - point3D.xyz).norm(), 1e-9);
  }
}

TEST_F(BundleAdjusterTest, ObservationBehindItsCameraIsRemoved) {
  Reconstruction model = truth_;
  const point3D_t point3D_id = model.Image(1).Point2D(0).point3D_id;
  ASSERT_NE(point3D_id, kInvalidPoint3DId);
  // Places the point on the line from the origin through the camera centre, half as far again out:
  // a centre at (4, 0, 0) gives (6, 0, 0). That is behind a camera facing the origin.
  model.Point3D(point3D_id).xyz = 1.5 * model.Image(1).ProjectionCenter();
  input_ = WriteModel(model, dir_.path(), "behind");
  // No iterations, so the solver cannot move the point back in front of the camera and hide the
  // case.
  const RunResult r = Run({"--BundleAdjustment.max_num_iterations", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Reconstruction refined = ReadModel(output_);
  EXPECT_FALSE(refined.Image(1).Point2D(0).HasPoint3D());
  // Only the observation may go; its image has to stay registered.
  EXPECT_EQ(refined.NumRegImages(), model.NumRegImages());
}

TEST_F(BundleAdjusterTest, BadInputAdjustsAndWritesNothing) {
  Reconstruction unregistered = truth_;
  // Iterates over a copy of the ids, because deregistering a frame changes the registered set that
  // the loop would otherwise be walking.
  for (const frame_t frame_id : std::vector<frame_t>(unregistered.RegFrameIds())) {
    unregistered.DeRegisterFrame(frame_id);
  }
  const std::string unregistered_path = WriteModel(unregistered, dir_.path(), "unregistered");
  const std::string truncated_path = WriteModel(truth_, dir_.path(), "truncated");
  const fs::path points_file = fs::path(truncated_path) / "points3D.bin";
  // Cutting the file in half leaves a model folder that exists and passes the directory check but
  // fails while its points are being read.
  fs::resize_file(points_file, fs::file_size(points_file) / 2);
  const std::string missing = (dir_.path() / "missing").string();

  struct Case {
    std::string input;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {missing, output_, "`input_path` is not a directory"},
      {input_, missing, "`output_path` is not a directory"},
      {unregistered_path, output_, "Need at least one registered frame."},
      {truncated_path, output_, "failed"},
  };
  // The cases share one output folder. It must still be empty after each of them, including the
  // case that names a missing output path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult r = RunQuendar(
        {"bundle_adjuster", "--input_path", c.input, "--output_path", c.output});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
    EXPECT_FALSE(Contains(r.err, "Bundle adjustment report")) << r.err;
    EXPECT_TRUE(ListDir(output_).empty());
  }
}

////////////////////////////////////////////////////////////////////////////////
// point_filtering

struct FilterFixture {
  Reconstruction model;
  // Points with one observation each; together with the two-view count this gives the expected
  // filter totals.
  size_t num_single_view = 0;
  size_t num_two_view = 0;
};

// Appends a keypoint at the projection of `xyz` to the image; returns its
// index.
point2D_t AddKeypoint(Reconstruction* model, image_t image_id, const Eigen::Vector3d& xyz) {
  Image& image = model->Image(image_id);
  std::vector<Eigen::Vector2d> points;
  for (const Point2D& point2D : image.Points2D()) points.push_back(point2D.xy);
  // The dereference needs a valid projection, so `xyz` must lie in front of this camera. Using the
  // exact projection gives the new observation no reprojection error, which keeps the error filter
  // from removing it.
  points.push_back(*image.ProjectPoint(xyz));
  image.SetPoints2D(points);
  // The new keypoint goes last, so indices already used by tracks keep their meaning. An image
  // with 10 keypoints returns 10.
  return static_cast<point2D_t>(points.size() - 1);
}

// The exact small adjustment scene plus points seen by one image and points
// seen by two images far apart on the ring.
FilterFixture MakeFilterFixture() {
  FilterFixture fixture;
  fixture.model = MakeAdjustmentScene(test::SmallScene());
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d xyz(0.1 * i, 0.2, -0.1 * i);
    Track track;
    // The keypoint has to exist before the point is added, since the track refers to it by index.
    track.AddElement(2, AddKeypoint(&fixture.model, 2, xyz));
    fixture.model.AddPoint3D(xyz, track);
    ++fixture.num_single_view;
  }
  for (int i = 0; i < 2; ++i) {
    const Eigen::Vector3d xyz(-0.2 * i, 0.1, 0.3);
    Track track;
    // Images 1 and 4 see the point from widely different directions, so it passes the angle filter
    // and only the track length can remove it.
    track.AddElement(1, AddKeypoint(&fixture.model, 1, xyz));
    track.AddElement(4, AddKeypoint(&fixture.model, 4, xyz));
    fixture.model.AddPoint3D(xyz, track);
    ++fixture.num_two_view;
  }
  return fixture;
}

TEST(PointFiltering, TrackLengthAndErrorFilters) {
  ScratchDir dir;
  const FilterFixture fixture = MakeFilterFixture();
  const std::string input = WriteModel(fixture.model, dir.path(), "input");
  const size_t num_points = fixture.model.NumPoints3D();
  const size_t n1 = fixture.num_single_view;
  const size_t n2 = fixture.num_two_view;

  struct Case {
    std::string min_track_len;
    size_t filtered;
    size_t points_left;
  };
  // With 3 single-view and 2 two-view points, a minimum of 2 filters 3 observations. A minimum of
  // 0 gives the same, because the error and angle filter already drops points seen once. A minimum
  // of 3 also removes the two-view points, so 3 + 2 * 2 = 7 observations go but only 5 points.
  const Case cases[] = {
      {"2", n1, num_points - n1},
      {"0", n1, num_points - n1},
      {"3", n1 + 2 * n2, num_points - n1 - n2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_track_len);
    const std::string output = (dir.path() / ("out" + c.min_track_len)).string();
    fs::create_directories(output);
    const RunResult r = RunQuendar({"point_filtering", "--input_path", input, "--output_path",
                                    output, "--min_track_len", c.min_track_len});
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline ends the number, so an expected 3 cannot match a logged 30.
    EXPECT_TRUE(Contains(r.err, "Filtered observations: " + std::to_string(c.filtered) + "\n"))
        << r.err;
    EXPECT_EQ(ReadModel(output).NumPoints3D(), c.points_left);
  }
}

TEST(PointFiltering, LargeErrorObservationGoesAndACleanModelStays) {
  ScratchDir dir;
  Reconstruction model = MakeAdjustmentScene(test::SmallScene());
  const std::string clean = WriteModel(model, dir.path(), "clean");
  // Done after the clean model is written, so only the noisy one has the shift. An error of about
  // 20 pixels is above the default limit of 4 and below the 100 used in the last case.
  model.Image(3).Point2D(0).xy += Eigen::Vector2d(20, 0);
  const std::string noisy = WriteModel(model, dir.path(), "noisy");

  struct Case {
    std::string input;
    std::vector<std::string> extra;
    std::string filtered;
    bool image3_keeps_observation;
  };
  const Case cases[] = {
      {clean, {}, "0", true},
      {noisy, {}, "1", false},
      {noisy, {"--max_reproj_error", "100"}, "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.filtered);
    const std::string output = (dir.path() / "out").string();
    // The cases reuse one folder, so it is emptied first; otherwise a model left by the previous
    // case could be taken for this one's output.
    fs::remove_all(output);
    fs::create_directories(output);
    std::vector<std::string> args = {"point_filtering", "--input_path", c.input, "--output_path",
                                     output};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = RunQuendar(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Filtered observations: " + c.filtered + "\n")) << r.err;
    const Reconstruction filtered = ReadModel(output);
    EXPECT_EQ(filtered.Image(3).Point2D(0).HasPoint3D(), c.image3_keeps_observation);
    // A model with nothing to filter must keep its tracks and positions exactly, not just its
    // number of points.
    if (c.input == clean) {
      const Reconstruction input = ReadModel(clean);
      for (const auto& [point3D_id, point3D] : input.Points3D()) {
        EXPECT_EQ(filtered.Point3D(point3D_id).track, point3D.track);
        EXPECT_EQ(filtered.Point3D(point3D_id).xyz, point3D.xyz);
      }
    }
  }
}

////////////////////////////////////////////////////////////////////////////////
// color_extractor

TEST(ColorExtractor, MeanColourOfTheImageSamples) {
  ScratchDir dir;
  const Reconstruction model = MakeAdjustmentScene(test::SmallScene());
  const std::string input = WriteModel(model, dir.path(), "input");
  const fs::path images = dir.path() / "images";
  fs::create_directories(images);
  // Every image one flat colour; image 2 is missing.
  std::map<image_t, Eigen::Vector3d> colours;
  for (const auto& [image_id, image] : model.Images()) {
    if (image_id == 2) continue;
    const Camera& camera = *image.CameraPtr();
    // Red and green depend on the image id, so a point's mean reveals which images contributed:
    // image 1 is (10, 195, 100) and image 3 is (30, 185, 100).
    const Eigen::Vector3d rgb(10.0 * image_id, 200 - 5.0 * image_id, 100);
    colours[image_id] = rgb;
    // OpenCV stores channels as blue, green, red, hence the reversed order.
    cv::Mat bgr(static_cast<int>(camera.height), static_cast<int>(camera.width), CV_8UC3,
                cv::Scalar(rgb.z(), rgb.y(), rgb.x()));
    ASSERT_TRUE(
        cv::imwrite((images / image.Name()).string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 100}));
  }
  const std::string output = (dir.path() / "output").string();
  fs::create_directories(output);
  const RunResult r = RunQuendar({"color_extractor", "--image_path", images.string(),
                                  "--input_path", input, "--output_path", output});
  ASSERT_EQ(r.status, 0) << r.err;
  // The missing image is named in the log, yet the command still succeeds.
  EXPECT_TRUE(Contains(r.err, "image2.jpg")) << r.err;
  const Reconstruction coloured = ReadModel(output);
  for (const auto& [point3D_id, point3D] : coloured.Points3D()) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    int count = 0;
    for (const TrackElement& el : point3D.track.Elements()) {
      // The missing image adds neither colour nor weight. A track over images 1, 2 and 3 is
      // expected to average 1 and 3 only, giving (20, 190, 100).
      if (el.image_id == 2) continue;
      sum += colours.at(el.image_id);
      ++count;
    }
    // Protects the division below and confirms that each point is seen by some image other than
    // the missing one.
    ASSERT_GT(count, 0);
    const Eigen::Vector3d mean = sum / count;
    for (int c = 0; c < 3; ++c) {
      // Flat JPEG blocks decode to within a level of their colour.
      EXPECT_NEAR(point3D.color(c), mean(c), 1.5) << point3D_id;
    }
  }
}

}  // namespace
}  // namespace sfmkit
