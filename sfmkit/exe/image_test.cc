#include "sfmkit/exe/image.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/testing/adjustment_scene.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ListDir;
using exe_test::ScratchDir;
using exe_test::ReadFile;
using exe_test::RunQuendar;
using exe_test::ReadModel;
using exe_test::RunResult;
using exe_test::WriteModel;
using exe_test::WriteFile;

// Writes an MJPEG video of `num_frames` 64 x 48 frames: the same noise
// pattern, blurred except for the frames listed in `sharp` (all sharp when
// `all_sharp`).
fs::path WriteVideo(const fs::path& path, double fps, int num_frames,
                    const std::set<int>& sharp, bool all_sharp = false) {
  cv::VideoWriter writer(path.string(), cv::CAP_OPENCV_MJPEG,
                         cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(64, 48));
  EXPECT_TRUE(writer.isOpened());
  cv::Mat pattern(48, 64, CV_8UC3);
  cv::setRNGSeed(7);
  cv::randu(pattern, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat blurred;
  cv::GaussianBlur(pattern, blurred, cv::Size(9, 9), 3);
  for (int i = 0; i < num_frames; ++i) {
    writer.write(all_sharp || sharp.count(i) > 0 ? pattern : blurred);
  }
  writer.release();
  return path;
}

std::string OffsetsFor(const std::vector<int>& frames) {
  std::string text;
  for (const int frame : frames) text += VideoFrameName(frame) + ", " + std::to_string(frame) + "\n";
  return text;
}

std::vector<std::string> NamesFor(const std::vector<int>& frames) {
  std::vector<std::string> names;
  for (const int frame : frames) names.push_back(VideoFrameName(frame));
  names.push_back("frame_offsets.txt");
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VideoFrameName, PaddedToTenDigits) {
  EXPECT_EQ(VideoFrameName(0), "0000000000.jpg");
  EXPECT_EQ(VideoFrameName(123), "0000000123.jpg");
  EXPECT_EQ(VideoFrameName(12345678901), "12345678901.jpg");
}

TEST(VideoFrameSharpness, CenterWeightsAndBlur) {
  const cv::Mat weights = VideoFrameCenterWeights(5, 3);
  EXPECT_FLOAT_EQ(weights.at<float>(1, 2), 1.0f);
  EXPECT_FLOAT_EQ(weights.at<float>(0, 0),
                  static_cast<float>(std::exp(-0.5 * (2 / 1.5) * (2 / 1.5))) *
                      static_cast<float>(std::exp(-0.5 * (1 / 0.9) * (1 / 0.9))));
  cv::Mat pattern(20, 20, CV_8UC1);
  cv::randu(pattern, 0, 255);
  cv::Mat blurred;
  cv::GaussianBlur(pattern, blurred, cv::Size(5, 5), 2);
  const cv::Mat w = VideoFrameCenterWeights(20, 20);
  EXPECT_GT(VideoFrameSharpness(pattern, w), VideoFrameSharpness(blurred, w));
  EXPECT_EQ(VideoFrameSharpness(cv::Mat(20, 20, CV_8UC1, cv::Scalar(9)), w), 0.0);
}

TEST(VideoFrameExtractor, PlainModeTargets) {
  const ScratchDir scratch("video_plain");
  const fs::path dir = scratch.path();
  struct Case {
    double fps;
    int target;
    int num_frames;
    std::vector<int> frames;
  };
  const std::vector<Case> cases = {
      {30, 2, 40, {0, 15, 30}},
      {25, 3, 40, {0, 9, 17, 25, 34}},
      {10, 10, 4, {0, 1, 2, 3}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path video = WriteVideo(dir / ("v" + std::to_string(i) + ".avi"), c.fps, c.num_frames, {});
    const fs::path out = dir / ("out" + std::to_string(i)) / "nested";
    const RunResult r = RunQuendar({"video_frame_extractor", "--input_video_path", video.string(),
                                    "--output_dir_path", out.string(),
                                    "--target_frames_per_second", std::to_string(c.target)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListDir(out), NamesFor(c.frames)) << i;
    EXPECT_EQ(ReadFile(out / "frame_offsets.txt"), OffsetsFor(c.frames)) << i;
  }
}

TEST(VideoFrameExtractor, ListsOnlyTheFramesThatWereWritten) {
  const ScratchDir scratch("video_unwritable");
  const fs::path dir = scratch.path();
  const fs::path video = WriteVideo(dir / "v.avi", 30, 40, {});
  // A folder in the place of frame 15's file makes that one write fail.
  fs::create_directories(dir / "out" / VideoFrameName(15));
  const RunResult r = RunQuendar({"video_frame_extractor", "--input_video_path", video.string(),
                                  "--output_dir_path", (dir / "out").string(),
                                  "--target_frames_per_second", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out" / "frame_offsets.txt"), OffsetsFor({0, 30}));
  EXPECT_FALSE(fs::exists(dir / "out" / "frame_offsets.txt.tmp"));
}

TEST(VideoFrameExtractor, SharpestFrameMode) {
  const ScratchDir scratch("video_sharper");
  const fs::path dir = scratch.path();
  const fs::path video = WriteVideo(dir / "v.avi", 30, 40, {3, 12, 33});
  const fs::path same = WriteVideo(dir / "same.avi", 30, 40, {}, /*all_sharp=*/true);
  struct Case {
    fs::path video;
    int window;
    std::vector<int> frames;
  };
  const std::vector<Case> cases = {
      {video, 5, {3, 12, 33}},
      {video, 0, {0, 15, 30}},
      // Equal scores keep the earliest frame of each window.
      {same, 5, {0, 10, 25}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path out = dir / ("out" + std::to_string(i));
    const RunResult r = RunQuendar(
        {"video_frame_extractor", "--input_video_path", c.video.string(), "--output_dir_path",
         out.string(), "--target_frames_per_second", "2", "--sharper", "1", "--sharper_window",
         std::to_string(c.window)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListDir(out), NamesFor(c.frames)) << i;
    EXPECT_EQ(ReadFile(out / "frame_offsets.txt"), OffsetsFor(c.frames)) << i;
  }

  // Windows wider than the spacing: warned, and a frame may serve two targets
  // (frames 4 to 6 tie, so the last target takes frame 4).
  const fs::path out = dir / "overlap";
  const RunResult r = RunQuendar(
      {"video_frame_extractor", "--input_video_path", WriteVideo(dir / "o.avi", 30, 7, {2}).string(),
       "--output_dir_path", out.string(), "--target_frames_per_second", "10", "--sharper", "1",
       "--sharper_window", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "sharper_window (2) is large relative to the ~3 frame spacing"))
      << r.err;
  EXPECT_EQ(ReadFile(out / "frame_offsets.txt"), OffsetsFor({2, 2, 4}));
}

TEST(VideoFrameExtractor, Refusals) {
  const ScratchDir scratch("video_refusals");
  const fs::path dir = scratch.path();
  const fs::path video = WriteVideo(dir / "v.avi", 30, 5, {});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--input_video_path", (dir / "missing.avi").string(), "--target_frames_per_second", "2"},
       "Error opening video file."},
      {{"--input_video_path", video.string(), "--target_frames_per_second", "31"},
       "Target FPS must be > 0 and <= original FPS."},
      {{"--input_video_path", video.string(), "--target_frames_per_second", "0"},
       "Target FPS must be > 0 and <= original FPS."},
      {{"--input_video_path", video.string(), "--target_frames_per_second", "2", "--sharper", "1",
        "--sharper_window", "-1"},
       "sharper_window must be >= 0."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"video_frame_extractor", "--output_dir_path",
                                     (dir / "out").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunQuendar(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

////////////////////////////////////////////////////////////////////////////////
// image_deleter and image_filterer

// 12 single-camera frames (images 1-12) and two rig frames (images 13/14
// and 15/16), 40 points seen by every image.
Reconstruction MakeImageCommandModel() {
  AdjustmentSceneOptions scene;
  scene.num_single_frames = 12;
  scene.num_rig_frames = 2;
  scene.num_points = 40;
  scene.pixel_noise = 0;
  return MakeAdjustmentScene(scene);
}

std::set<image_t> RegisteredImages(const Reconstruction& model) {
  const std::vector<image_t> ids = model.RegImageIds();
  return std::set<image_t>(ids.begin(), ids.end());
}

TEST(ImageDeleter, ByIdAndByName) {
  ScratchDir dir;
  const Reconstruction model = MakeImageCommandModel();
  ASSERT_EQ(model.NumRegImages(), 16u);
  const std::string input = WriteModel(model, dir.path(), "input");
  const fs::path ids = dir.path() / "ids.txt";
  const fs::path names = dir.path() / "names.txt";
  WriteFile(ids, "3\n 12abc\n\n99\n");
  WriteFile(names, "image14.jpg\nnope.jpg\nimage3.jpg\n");
  const std::string output = (dir.path() / "output").string();
  fs::create_directories(output);

  const RunResult r = RunQuendar({"image_deleter", "--input_path", input, "--output_path", output,
                                  "--image_ids_path", ids.string(), "--image_names_path",
                                  names.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Deleting image_id=12, image_name=image12.jpg, frame_id=12 from "
                              "reconstruction"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "Skipping image_id=99, because it does not exist in the "
                              "reconstruction"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "Skipping image_name=nope.jpg, because it does not exist in the "
                              "reconstruction"))
      << r.err;
  // One image of the rig takes its whole frame; image 3, listed twice, goes once.
  std::set<image_t> expected = RegisteredImages(model);
  for (const image_t image_id : {3u, 12u, 13u, 14u}) expected.erase(image_id);
  EXPECT_EQ(RegisteredImages(ReadModel(output)), expected);
}

TEST(ImageDeleter, AnIdThatIsNoNumberEndsTheCommand) {
  ScratchDir dir;
  const std::string input = WriteModel(MakeImageCommandModel(), dir.path(), "input");
  const fs::path ids = dir.path() / "ids.txt";
  WriteFile(ids, "3\nabc\n");
  const std::string output = (dir.path() / "output").string();
  fs::create_directories(output);
  const RunResult r = RunQuendar({"image_deleter", "--input_path", input, "--output_path", output,
                                  "--image_ids_path", ids.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "stoi")) << r.err;
  EXPECT_TRUE(ListDir(output).empty());
}

TEST(ImageFilterer, BogusCamerasEmptyFramesAndTheObservationBound) {
  ScratchDir dir;
  Reconstruction model = MakeImageCommandModel();
  // Camera 2's focal length far below the image size: its frames go.
  std::set<image_t> bogus;
  for (const auto& [image_id, image] : model.Images()) {
    if (image.CameraId() == 2) bogus.insert(image_id);
  }
  ASSERT_FALSE(bogus.empty());
  Camera& camera2 = model.Camera(2);
  for (const size_t idx : camera2.FocalLengthIdxs()) camera2.params[idx] = 1;
  // Among camera 1's images: one observes nothing, one only 5 points.
  std::vector<image_t> camera1_images;
  for (const image_t image_id : model.RegImageIds()) {
    if (model.Image(image_id).CameraId() == 1) camera1_images.push_back(image_id);
  }
  ASSERT_GE(camera1_images.size(), 2u);
  const image_t empty_image = camera1_images[0];
  const image_t sparse_image = camera1_images[1];
  for (const image_t image_id : {empty_image, sparse_image}) {
    const Image& image = model.Image(image_id);
    const point2D_t keep = image_id == sparse_image ? 5 : 0;
    for (point2D_t idx = keep; idx < image.NumPoints2D(); ++idx) {
      if (image.Point2D(idx).HasPoint3D()) model.DeleteObservation(image_id, idx);
    }
  }
  ASSERT_EQ(model.Image(sparse_image).NumPoints3D(), 5u);
  const std::string input = WriteModel(model, dir.path(), "input");

  struct Case {
    std::string min_num_observations;
    std::set<image_t> removed;
  };
  std::set<image_t> removed0 = bogus;
  removed0.insert(empty_image);
  std::set<image_t> removed10 = removed0;
  removed10.insert(sparse_image);
  const Case cases[] = {{"0", removed0}, {"10", removed10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_num_observations);
    const std::string output = (dir.path() / ("out" + c.min_num_observations)).string();
    fs::create_directories(output);
    const RunResult r =
        RunQuendar({"image_filterer", "--input_path", input, "--output_path", output,
                    "--min_num_observations", c.min_num_observations});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Filtered " + std::to_string(c.removed.size()) +
                                    " images from a total of 16 images"))
        << r.err;
    std::set<image_t> expected = RegisteredImages(model);
    for (const image_t image_id : c.removed) expected.erase(image_id);
    EXPECT_EQ(RegisteredImages(ReadModel(output)), expected);
  }
}

TEST(ImageCommands, FailedParseExitsOne) {
  for (const char* command : {"image_deleter", "image_filterer"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunQuendar({command, "--input_path", "/nonexistent", "--bogus", "1"});
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace sfmkit
