/*
 * Runs the image and video commands through RunQuendar with command-line arguments and checks exit
 * status, error text and the files left on disk. Each test builds its input in its own ScratchDir:
 * the video tests encode small synthetic clips, the model tests write a synthetic reconstruction,
 * and the undistortion tests add matching image files. The helpers near each group turn frame
 * numbers, models or folders into sorted lists or sets, so a whole output can be compared in one
 * assertion. Table-driven tests reuse one input over several cases, so cases that share an output
 * path must remove it before the next one. Two tests call the frame naming and sharpness functions
 * directly.
 */
#include "sfmkit/exe/image.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/sensor/bitmap.h"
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
  // cv::Size takes width then height, while the cv::Mat below takes rows then columns; both must
  // describe the same 64 x 48 frame. MJPEG compresses each frame on its own, so equal input frames
  // decode to equal pixels, which the tie cases of the sharpness test need.
  cv::VideoWriter writer(path.string(), cv::CAP_OPENCV_MJPEG,
                         cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(64, 48));
  EXPECT_TRUE(writer.isOpened());
  cv::Mat pattern(48, 64, CV_8UC3);
  // The fixed seed gives every video the same noise, so scores do not change from run to run.
  cv::setRNGSeed(7);
  cv::randu(pattern, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat blurred;
  // The blur removes most of the gradient energy, so a sharp frame clearly outscores a blurred one
  // even after JPEG compression.
  cv::GaussianBlur(pattern, blurred, cv::Size(9, 9), 3);
  for (int i = 0; i < num_frames; ++i) {
    writer.write(all_sharp || sharp.count(i) > 0 ? pattern : blurred);
  }
  // Closes the file before its path is handed out, so the command reads a finished video.
  writer.release();
  return path;
}

// Builds the expected "frame_offsets.txt" in the order given, one line a frame: frame 15 gives
// "0000000015.jpg, 15". A frame listed twice gives two lines.
std::string OffsetsFor(const std::vector<int>& frames) {
  std::string text;
  for (const int frame : frames) text += VideoFrameName(frame) + ", " + std::to_string(frame) + "\n";
  return text;
}

// Builds the expected listing of an output folder: one JPEG name a frame plus the offsets file,
// sorted to match ListDir. Duplicates are kept, so it suits only lists of distinct frames, as a
// folder holds a name once.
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
  // An index of 11 digits is neither cut nor padded, and it exceeds the 32-bit range, so it would
  // break if the parameter were narrowed to int.
  EXPECT_EQ(VideoFrameName(12345678901), "12345678901.jpg");
}

// For a 5 x 3 frame the centre is column 2, row 1, and the deviations are 0.3 * 5 = 1.5 and 0.3 *
// 3 = 0.9. The corner lies 2 columns and 1 row away, so its weight is about 0.411 * 0.539 = 0.222.
TEST(VideoFrameSharpness, CenterWeightsAndBlur) {
  const cv::Mat weights = VideoFrameCenterWeights(5, 3);
  EXPECT_FLOAT_EQ(weights.at<float>(1, 2), 1.0f);
  // Each factor is rounded to float before the product, as for a separable kernel made of two
  // float vectors.
  EXPECT_FLOAT_EQ(weights.at<float>(0, 0),
                  static_cast<float>(std::exp(-0.5 * (2 / 1.5) * (2 / 1.5))) *
                      static_cast<float>(std::exp(-0.5 * (1 / 0.9) * (1 / 0.9))));
  cv::Mat pattern(20, 20, CV_8UC1);
  cv::randu(pattern, 0, 255);
  cv::Mat blurred;
  cv::GaussianBlur(pattern, blurred, cv::Size(5, 5), 2);
  const cv::Mat w = VideoFrameCenterWeights(20, 20);
  EXPECT_GT(VideoFrameSharpness(pattern, w), VideoFrameSharpness(blurred, w));
  // A constant frame has no gradient, at its border either, so the sum is exactly zero and needs
  // no tolerance.
  EXPECT_EQ(VideoFrameSharpness(cv::Mat(20, 20, CV_8UC1, cv::Scalar(9)), w), 0.0);
}

// Targets lie fps / target frames apart and a fractional one is rounded up. At 25 fps and 3 a
// second the spacing is 8.33, so 8.33, 16.67, 25 and 33.33 give frames 9, 17, 25 and 34; the next,
// 41.67, lies past the 40 frames. Equal rates keep every frame.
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
    // Neither "outN" nor "nested" exists yet, so the command has to create the whole path.
    const fs::path out = dir / ("out" + std::to_string(i)) / "nested";
    const RunResult r = RunQuendar({"video_frame_extractor", "--input_video_path", video.string(),
                                    "--output_dir_path", out.string(),
                                    "--target_frames_per_second", std::to_string(c.target)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the full listing also catches extra files, which the offsets file alone would not
    // show.
    EXPECT_EQ(ListDir(out), NamesFor(c.frames)) << i;
    EXPECT_EQ(ReadFile(out / "frame_offsets.txt"), OffsetsFor(c.frames)) << i;
  }
}

TEST(VideoFrameExtractor, ListsOnlyTheFramesThatWereWritten) {
  const ScratchDir scratch("video_unwritable");
  const fs::path dir = scratch.path();
  // At 30 fps and 2 frames a second the targets are frames 0, 15 and 30.
  const fs::path video = WriteVideo(dir / "v.avi", 30, 40, {});
  // A folder in the place of frame 15's file makes that one write fail.
  fs::create_directories(dir / "out" / VideoFrameName(15));
  const RunResult r = RunQuendar({"video_frame_extractor", "--input_video_path", video.string(),
                                  "--output_dir_path", (dir / "out").string(),
                                  "--target_frames_per_second", "2"});
  // One failed write does not fail the command; the frame is just left out of the offsets file.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out" / "frame_offsets.txt"), OffsetsFor({0, 30}));
  // No temporary list may stay behind next to the final one.
  EXPECT_FALSE(fs::exists(dir / "out" / "frame_offsets.txt.tmp"));
}

// With a window of 5 the targets 0, 15 and 30 search frames 0-5, 10-20 and 25-35. The sharp frames
// 3, 12 and 33 fall into one window each and win there. A window of 0 leaves only the target
// itself, so the result equals that of the plain mode.
TEST(VideoFrameExtractor, SharpestFrameMode) {
  const ScratchDir scratch("video_sharper");
  const fs::path dir = scratch.path();
  const fs::path video = WriteVideo(dir / "v.avi", 30, 40, {3, 12, 33});
  // All 40 frames are identical, so every score ties and the result depends on the tie rule alone.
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
  // With 7 frames at 30 fps and 10 a second, the targets are 0, 3 and 6. A window of 2 gives the
  // ranges 0-2, 1-5 and 4-6, the last one cut at the end of the video. Sharp frame 2 lies in the
  // first two ranges and wins both.
  const RunResult r = RunQuendar(
      {"video_frame_extractor", "--input_video_path", WriteVideo(dir / "o.avi", 30, 7, {2}).string(),
       "--output_dir_path", out.string(), "--target_frames_per_second", "10", "--sharper", "1",
       "--sharper_window", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "sharper_window (2) is large relative to the ~3 frame spacing"))
      << r.err;
  // Only the offsets are compared: frame 2 is listed twice but is a single file, so NamesFor would
  // not match the folder.
  EXPECT_EQ(ReadFile(out / "frame_offsets.txt"), OffsetsFor({2, 2, 4}));
}

// The video runs at 30 fps, so 31 is just above the highest rate accepted and 0 just below the
// lowest. Each refusal must give status 1 and its own message.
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
    // fs::is_empty throws for a path that does not exist, so this also requires that the output
    // folder was created before the command gave up.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

////////////////////////////////////////////////////////////////////////////////
// image_deleter and image_filterer

// 12 single-camera frames (images 1-12) and two rig frames (images 13/14
// and 15/16), 40 points seen by every image.
Reconstruction MakeImageCommandModel() {
  // Gives 12 + 2 * 2 = 16 images, a total both the deleter and the filterer test rely on. The rig
  // frames are there because deregistering works on frames, not on single images.
  AdjustmentSceneOptions scene;
  scene.num_single_frames = 12;
  scene.num_rig_frames = 2;
  scene.num_points = 40;
  scene.pixel_noise = 0;
  return MakeAdjustmentScene(scene);
}

// Returns a set so that models compare by which images are registered, whatever order the ids come
// in.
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
  // The id lines cover a plain number, one with a leading space and trailing letters that still
  // reads as 12, an empty line that is skipped, and an id the model lacks.
  WriteFile(ids, "3\n 12abc\n\n99\n");
  // image14.jpg belongs to a rig frame, and image3.jpg is already listed by id.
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
  // Image 13 is in neither list; it goes because it shares a frame with image 14.
  for (const image_t image_id : {3u, 12u, 13u, 14u}) expected.erase(image_id);
  EXPECT_EQ(RegisteredImages(ReadModel(output)), expected);
}

// "abc" has no leading digits, so std::stoi throws, unlike for "12abc", where it stops at the
// first letter. The exception's text reaches the error output.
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
  // The valid id 3 comes first, yet no model is written: a bad line further down discards the
  // whole run.
  EXPECT_TRUE(ListDir(output).empty());
}

// Prepares one model with three kinds of images to drop: those of a camera with an implausible
// focal length, one without observations and one with only 5. It is written once and filtered with
// two bounds, so the sparse image alone tells the two results apart.
TEST(ImageFilterer, BogusCamerasEmptyFramesAndTheObservationBound) {
  ScratchDir dir;
  Reconstruction model = MakeImageCommandModel();
  // Camera 2's focal length far below the image size: its frames go.
  std::set<image_t> bogus;
  for (const auto& [image_id, image] : model.Images()) {
    if (image.CameraId() == 2) bogus.insert(image_id);
  }
  // Without this check the camera part of the test could pass with nothing to remove.
  ASSERT_FALSE(bogus.empty());
  Camera& camera2 = model.Camera(2);
  // Sets every focal length parameter the camera model has, be it one or two, to a single pixel.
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
    // Observations from this index on are deleted: the sparse image keeps its first 5 and the
    // empty one keeps none.
    const point2D_t keep = image_id == sparse_image ? 5 : 0;
    for (point2D_t idx = keep; idx < image.NumPoints2D(); ++idx) {
      // Only a 2D point linked to a 3D point is an observation that can be deleted.
      if (image.Point2D(idx).HasPoint3D()) model.DeleteObservation(image_id, idx);
    }
  }
  // Confirms that the first 5 points were all linked to 3D points; otherwise fewer than 5
  // observations would be left.
  ASSERT_EQ(model.Image(sparse_image).NumPoints3D(), 5u);
  const std::string input = WriteModel(model, dir.path(), "input");

  struct Case {
    std::string min_num_observations;
    std::set<image_t> removed;
  };
  // An image that observes nothing goes even with a bound of 0. With a bound of 10 the image with
  // 5 observations goes too, so the second set is one larger.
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
    // The in-memory model is what was written as input, so its images less the removed ones are
    // what the output must hold.
    std::set<image_t> expected = RegisteredImages(model);
    for (const image_t image_id : c.removed) expected.erase(image_id);
    EXPECT_EQ(RegisteredImages(ReadModel(output)), expected);
  }
}

// An unknown option must end each of these commands with status 1.
TEST(ImageCommands, FailedParseExitsOne) {
  for (const char* command : {"image_deleter", "image_filterer", "image_rectifier",
                              "image_undistorter", "image_undistorter_standalone"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunQuendar({command, "--input_path", "/nonexistent", "--bogus", "1"});
    EXPECT_EQ(r.status, 1);
  }
}

////////////////////////////////////////////////////////////////////////////////
// image_undistorter, image_undistorter_standalone and image_rectifier

// A 3 x 3 grid seen by two 640 x 480 images, the second one's name in a
// subfolder, and their image files (a grey ramp) under `dir`/"images".
// With `distorted`, the camera is SIMPLE_RADIAL with some distortion.
struct UndistortionInput {
  // Passed to the commands as --input_path.
  std::string model_path;
  // The folder that image names are relative to, passed as --image_path.
  fs::path image_path;
};

UndistortionInput WriteUndistortionInput(const fs::path& dir, bool distorted,
                                         const std::string& second_name = "sub/img2.jpg") {
  Reconstruction model = exe_test::MakeGridModel(3, 3, 10, 2);
  // The rename must come before the model and the image files are written, as both take the name
  // from here. A name with ".." puts the file outside "images".
  model.Image(2).SetName(second_name);
  if (distorted) {
    Camera& camera = model.Camera(1);
    // The model id and the parameters must change together, since the id fixes their number and
    // meaning: here focal length, principal point x and y, and one radial term. The point (320,
    // 240) is the middle of the 640 x 480 image.
    camera.model_id = CameraModelId::kSimpleRadial;
    camera.params = {500, 320, 240, 0.05};
  }
  UndistortionInput input;
  input.model_path = WriteModel(model, dir, "model");
  input.image_path = dir / "images";
  for (const image_t image_id : {1u, 2u}) {
    const fs::path path = input.image_path / model.Image(image_id).Name();
    // A name such as "sub/img2.jpg" needs its subfolder before the bitmap can be written.
    fs::create_directories(path.parent_path());
    Bitmap bitmap(640, 480, /*as_rgb=*/true);
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        // The ramp wraps at 256: pixel (200, 100) gets 300 % 256 = 44.
        const uint8_t v = static_cast<uint8_t>((x + y) % 256);
        bitmap.SetPixel(x, y, BitmapColor<uint8_t>(v, v, v));
      }
    }
    EXPECT_TRUE(bitmap.Write(path.string()));
  }
  return input;
}

// Lists files and folders at every depth, relative to the root. Directory iteration has no fixed
// order, so the names are sorted before they are compared. A missing root throws.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the occurrences of `part`, not lines: two on one line count twice. The search resumes one
// character after each match, so overlapping matches count as well.
int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

// Uses a distorted camera, so the images have to be resampled. The subfolder of the second image
// must reappear under "images" and under each of the three stereo folders.
TEST(ImageUndistorter, DenseWorkspace) {
  ScratchDir dir;
  const UndistortionInput input = WriteUndistortionInput(dir.path(), /*distorted=*/true);
  const fs::path out = dir.path() / "dense";
  const RunResult r = RunQuendar({"image_undistorter", "--image_path", input.image_path.string(),
                                  "--input_path", input.model_path, "--output_path",
                                  out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tree(out),
            (std::vector<std::string>{
                "images", "images/img1.jpg", "images/sub", "images/sub/img2.jpg", "sparse",
                "sparse/cameras.bin", "sparse/frames.bin", "sparse/images.bin",
                "sparse/points3D.bin", "sparse/rigs.bin", "stereo", "stereo/consistency_graphs",
                "stereo/consistency_graphs/sub", "stereo/depth_maps", "stereo/depth_maps/sub",
                "stereo/fusion.cfg", "stereo/normal_maps", "stereo/normal_maps/sub",
                "stereo/patch-match.cfg"}));
  // Two lines an image, its name and its source image rule; 20 is the count used when no option
  // sets it.
  EXPECT_EQ(ReadFile(out / "stereo" / "patch-match.cfg"),
            "img1.jpg\n__auto__, 20\nsub/img2.jpg\n__auto__, 20\n");
  EXPECT_EQ(ReadFile(out / "stereo" / "fusion.cfg"), "img1.jpg\nsub/img2.jpg\n");
  // One progress line is expected for each undistorted image.
  EXPECT_EQ(CountLines(r.err, "QUENDAR: {\"current_image_undistorted\": "), 2) << r.err;
  EXPECT_TRUE(Contains(r.err, "=> Reconstruction with 2 images and 9 points")) << r.err;
  const Reconstruction undistorted = ReadModel(out / "sparse");
  // The SIMPLE_RADIAL input camera must come out as a PINHOLE one, as the written images no longer
  // have distortion.
  for (const auto& [camera_id, camera] : undistorted.Cameras()) {
    EXPECT_EQ(camera.model_id, CameraModelId::kPinhole);
  }
}

// The camera has no distortion, so the input files can be copied or linked unchanged, and the
// output must equal them byte for byte. The mixed-case policies check that case is ignored. The
// second half covers image lists that name absent images.
TEST(ImageUndistorter, CopyPoliciesAndMissingImages) {
  ScratchDir dir;
  const UndistortionInput input = WriteUndistortionInput(dir.path(), /*distorted=*/false);
  struct Case {
    std::string policy;
    fs::file_type type;
    uintmax_t links;
  };
  const std::vector<Case> cases = {{"copy", fs::file_type::regular, 1},
                                   {"Hard-Link", fs::file_type::regular, 2},
                                   {"Soft-Link", fs::file_type::symlink, 1}};
  for (const Case& c : cases) {
    const fs::path out = dir.path() / ("dense_" + c.policy);
    const RunResult r = RunQuendar(
        {"image_undistorter", "--image_path", input.image_path.string(), "--input_path",
         input.model_path, "--output_path", out.string(), "--copy_policy", c.policy});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path image = out / "images" / "sub" / "img2.jpg";
    // symlink_status looks at the link itself; fs::status would follow it and report a regular
    // file.
    EXPECT_EQ(fs::symlink_status(image).type(), c.type) << c.policy;
    // Counted on the input file: only a hard link raises its count, from 1 to 2.
    EXPECT_EQ(fs::hard_link_count(input.image_path / "sub" / "img2.jpg"), c.links) << c.policy;
    EXPECT_EQ(ReadFile(image), ReadFile(input.image_path / "sub" / "img2.jpg"));
    // Removing the output drops the hard link again; otherwise the count would still be 2 in the
    // soft-link case, which expects 1.
    fs::remove_all(out);
  }

  // An image list naming one image the folder lacks and one the model
  // lacks: the workspace would list an image it does not hold, so the run
  // fails before writing anything into the output folder.
  fs::remove(input.image_path / "img1.jpg");
  const fs::path list = dir.path() / "list.txt";
  WriteFile(list, "img1.jpg\nnope.jpg\nsub/img2.jpg\n");
  const fs::path out = dir.path() / "dense";
  RunResult r = RunQuendar({"image_undistorter", "--image_path", input.image_path.string(),
                            "--input_path", input.model_path, "--output_path", out.string(),
                            "--image_list_path", list.string(), "--num_patch_match_src_images",
                            "5"});
  EXPECT_EQ(r.status, 1) << r.err;
  // A name the model lacks is only reported and does not count, hence "1 of the 2 images" below
  // for a list of three.
  EXPECT_TRUE(Contains(r.err, "Cannot find image nope.jpg")) << r.err;
  EXPECT_TRUE(Contains(r.err, "1 of the 2 images to undistort are missing from " +
                                  input.image_path.string() + ": img1.jpg"))
      << r.err;
  EXPECT_TRUE(ListDir(out).empty());

  // The list of the images that are there is undistorted.
  WriteFile(list, "nope.jpg\nsub/img2.jpg\n");
  // img1.jpg is still in the model and still has no file, but it is not listed, so it does not
  // stop the run. nope.jpg is again passed over.
  r = RunQuendar({"image_undistorter", "--image_path", input.image_path.string(), "--input_path",
                  input.model_path, "--output_path", out.string(), "--image_list_path",
                  list.string(), "--num_patch_match_src_images", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(out / "stereo" / "patch-match.cfg"), "sub/img2.jpg\n__auto__, 5\n");
  EXPECT_EQ(ReadFile(out / "stereo" / "fusion.cfg"), "sub/img2.jpg\n");
  EXPECT_FALSE(fs::exists(out / "images" / "img1.jpg"));
}

// Both layouts replace the image names with numbers, so "sub" disappears: PMVS counts from 0 with
// 8 digits, CMP-MVS from 1 with 5.
TEST(ImageUndistorter, PmvsAndCmpMvsLayouts) {
  ScratchDir dir;
  const UndistortionInput input = WriteUndistortionInput(dir.path(), /*distorted=*/true);
  const fs::path pmvs = dir.path() / "pmvs_out";
  RunResult r = RunQuendar({"image_undistorter", "--image_path", input.image_path.string(),
                            "--input_path", input.model_path, "--output_path", pmvs.string(),
                            "--output_type", "PMVS"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tree(pmvs), (std::vector<std::string>{
                            "pmvs", "pmvs/bundle.rd.out", "pmvs/bundle.rd.out.list.txt",
                            "pmvs/models", "pmvs/option-all", "pmvs/txt", "pmvs/txt/00000000.txt",
                            "pmvs/txt/00000001.txt", "pmvs/vis.dat", "pmvs/visualize",
                            "pmvs/visualize/00000000.jpg", "pmvs/visualize/00000001.jpg",
                            "run-cmvs-pmvs.sh", "run-pmvs.sh"}));
  EXPECT_EQ(ReadFile(pmvs / "pmvs" / "vis.dat"), "VISDATA\n2\n0 1 2\n1 1 1\n");
  EXPECT_TRUE(ReadFile(pmvs / "pmvs" / "txt" / "00000000.txt").starts_with("CONTOUR\n"));

  const fs::path cmp = dir.path() / "cmp_out";
  r = RunQuendar({"image_undistorter", "--image_path", input.image_path.string(), "--input_path",
                  input.model_path, "--output_path", cmp.string(), "--output_type", "CMP-MVS"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tree(cmp),
            (std::vector<std::string>{"00001.jpg", "00001_P.txt", "00002.jpg", "00002_P.txt"}));
}

// The first case mixes two camera models and has an empty line and spaces around an entry, all
// accepted. The others each spoil one line: a PINHOLE camera with 3 parameters instead of 4, an
// unknown model, a parameter that is no number, and a name that leaves the folder.
TEST(ImageUndistorterStandalone, CameraList) {
  ScratchDir dir;
  const UndistortionInput input = WriteUndistortionInput(dir.path(), /*distorted=*/false);
  struct Case {
    std::string list;
    int status;
    std::string message;  // Empty: the images are written.
  };
  const std::vector<Case> cases = {
      {"img1.jpg PINHOLE 640 480 500 500 320 240\n\n  sub/img2.jpg RADIAL 640 480 500 320 240 "
       "0.05 0.01  \n",
       0, ""},
      {"img1.jpg PINHOLE 640 480 500 500 320\n", 1, "Check failed: camera.VerifyParams()"},
      {"img1.jpg FOO 640 480 500\n", 1, "Camera model FOO does not exist"},
      {"img1.jpg PINHOLE 640 480 500 500 320 abc\n", 1, "Cannot read the camera parameters"},
      {"../img1.jpg PINHOLE 640 480 500 500 320 240\n", 1,
       "Image name \"../img1.jpg\" is absolute or leaves its folder"},
  };
  for (const Case& c : cases) {
    const fs::path list = dir.path() / "cameras.txt";
    WriteFile(list, c.list);
    const fs::path out = dir.path() / "out";
    const RunResult r = RunQuendar({"image_undistorter_standalone", "--image_path",
                                    input.image_path.string(), "--input_file", list.string(),
                                    "--output_path", out.string()});
    EXPECT_EQ(r.status, c.status) << c.list << r.err;
    if (c.message.empty()) {
      // Names go directly into the output folder; a subfolder of a name is
      // not created, so that image is not written.
      EXPECT_EQ(Tree(out), (std::vector<std::string>{"img1.jpg"}));
    } else {
      EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
      // The folder must exist but be empty, since fs::is_empty throws on a missing path.
      EXPECT_TRUE(fs::is_empty(out)) << c.list;
      // This is where "../img1.jpg" would land if it were joined to the output folder.
      EXPECT_FALSE(fs::exists(dir.path() / "img1.jpg"));
    }
    // The next case starts without an output folder, so files of an earlier case cannot affect its
    // listing.
    fs::remove_all(out);
  }
  const RunResult r = RunQuendar({"image_undistorter_standalone", "--image_path",
                                  input.image_path.string(), "--input_file",
                                  (dir.path() / "none.txt").string(), "--output_path",
                                  (dir.path() / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Check failed: (file).is_open() Could not open \"" +
                                  (dir.path() / "none.txt").string() + "\"."))
      << r.err;
}

// A pair line must hold exactly two names, and both must be in the model; the message tells which
// of the two was not found. A slash in a name becomes a dash, so "sub/img2.jpg" adds no folder
// level to the pair folder or to the file in it.
TEST(ImageRectifier, PairFoldersAndBadPairLines) {
  ScratchDir dir;
  const UndistortionInput input = WriteUndistortionInput(dir.path(), /*distorted=*/false);
  struct Case {
    std::string pairs;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"img1.jpg sub/img2.jpg\n", 0, ""},
      {"img1.jpg\n", 1, "Check failed: names.size() == 2"},
      {"img1.jpg sub/img2.jpg img1.jpg\n", 1, "Check failed: names.size() == 2"},
      {"nope.jpg sub/img2.jpg\n", 1, "'image1' Must be non NULL"},
      {"img1.jpg nope.jpg\n", 1, "'image2' Must be non NULL"},
  };
  for (const Case& c : cases) {
    const fs::path pairs = dir.path() / "pairs.txt";
    WriteFile(pairs, c.pairs);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const RunResult r = RunQuendar({"image_rectifier", "--image_path", input.image_path.string(),
                                    "--input_path", input.model_path, "--output_path",
                                    out.string(), "--stereo_pairs_list", pairs.string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message.empty()) {
      EXPECT_EQ(Tree(out), (std::vector<std::string>{
                               "img1.jpg-sub-img2.jpg", "img1.jpg-sub-img2.jpg/Q.txt",
                               "img1.jpg-sub-img2.jpg/img1.jpg",
                               "img1.jpg-sub-img2.jpg/sub-img2.jpg"}));
      // Four line ends, one for each row of the matrix.
      EXPECT_EQ(CountLines(ReadFile(out / "img1.jpg-sub-img2.jpg" / "Q.txt"), "\n"), 4);
    } else {
      EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
      // A bad pair must not leave a started pair folder behind.
      EXPECT_TRUE(fs::is_empty(out));
    }
    fs::remove_all(out);
  }
}

TEST(ImageUndistorter, Refusals) {
  ScratchDir dir;
  const UndistortionInput input = WriteUndistortionInput(dir.path(), /*distorted=*/false);
  // Has its own folder so that its files do not overwrite those of the first input; its second
  // image lands beside its "images" folder, not in it.
  const UndistortionInput traversal =
      WriteUndistortionInput(dir.path() / "traversal", /*distorted=*/true, "../escape.jpg");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unlike the copy policy, the output type depends on case: "pmvs" is refused although "PMVS" is
  // valid.
  const std::vector<Case> cases = {
      {{"--input_path", (dir.path() / "missing").string()}, "missing"},
      {{"--input_path", input.model_path, "--copy_policy", "move"},
       "Invalid `copy_policy` - supported values are {'copy', 'soft-link', 'hard-link'}."},
      {{"--input_path", input.model_path, "--output_type", "pmvs"},
       "Invalid `output_type` - supported values are {'SFMKIT', 'PMVS', 'CMP-MVS'}."},
      {{"--input_path", traversal.model_path},
       "Image name \"../escape.jpg\" is absolute or leaves its folder"},
  };
  for (const Case& c : cases) {
    const fs::path out = dir.path() / "work" / "dense";
    // Only the parent is created here; the command makes "dense" itself.
    fs::create_directories(out.parent_path());
    std::vector<std::string> args = {"image_undistorter", "--image_path",
                                     input.image_path.string(), "--output_path", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunQuendar(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    // Only the (empty) output folder exists afterwards.
    EXPECT_EQ(Tree(dir.path() / "work"), std::vector<std::string>{"dense"}) << c.message;
    // Clears the whole work folder, so a file left by one case cannot show up in the listing of
    // the next.
    fs::remove_all(dir.path() / "work");
  }
}

}  // namespace
}  // namespace sfmkit
