/*
 * Implements the image commands: picking frames from a video, deleting or filtering images of a
 * model, and rectifying or undistorting images. Each command binds its options to local variables,
 * stops with 1 when they do not parse, then reads its input, works on it and writes the result.
 * The video command streams frames through a short buffer so that it can choose a sharper
 * neighbour of each target without holding the whole video. The model commands change a
 * reconstruction in memory and write it to the output path, while the undistorters hand the work
 * to controller objects once their inputs are checked.
 */
#include "sfmkit/exe/image.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/image/undistortion.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// A buffered video frame that may be chosen for a target. It owns its pixels, since the reading
// loop stores a clone.
struct Candidate {
  int64_t index = 0;
  cv::Mat frame;
  // Negative means not scored yet. A real score is a sum of squares with positive weights and so
  // is at least 0, which keeps the marker unambiguous.
  double score = -1.0;
};

// Frames written so far, as (file name, frame index) in writing order.
class FrameWriter {
 public:
  explicit FrameWriter(fs::path dir) : dir_(std::move(dir)) {}

  // A frame whose file cannot be written is left out of the list.
  void Write(const cv::Mat& frame, int64_t index) {
    const std::string name = VideoFrameName(index);
    // imwrite can fail by returning false or by throwing. Both ways end in the check below, so one
    // bad frame does not end the extraction.
    bool written = false;
    try {
      written = cv::imwrite((dir_ / name).string(), frame, {cv::IMWRITE_JPEG_QUALITY, 100});
    } catch (const cv::Exception& error) {
      LOG(WARNING) << "Failed to write frame " << index << ": " << error.what();
    }
    if (!written) {
      LOG(WARNING) << "Failed to write frame image " << (dir_ / name);
      return;
    }
    // Reached only after a successful write, so the list made from these entries names no file
    // that failed.
    frames_.emplace_back(name, index);
  }

  const std::vector<std::pair<std::string, int64_t>>& frames() const { return frames_; }

 private:
  fs::path dir_;
  std::vector<std::pair<std::string, int64_t>> frames_;
};

// Computes the score once and keeps it in the candidate. With overlapping windows a frame can be
// compared for several targets, and the image filtering is the expensive part.
double Score(Candidate& candidate, const cv::Mat& weights) {
  if (candidate.score >= 0) return candidate.score;
  // A frame of another size than the first one gets weights of its own size.
  if (candidate.frame.cols != weights.cols || candidate.frame.rows != weights.rows) {
    candidate.score = VideoFrameSharpness(
        candidate.frame, VideoFrameCenterWeights(candidate.frame.cols, candidate.frame.rows));
  } else {
    candidate.score = VideoFrameSharpness(candidate.frame, weights);
  }
  return candidate.score;
}

// Writes the sharpest buffered frame within `window` frames of `target`;
// ties keep the earlier frame, a lone candidate is taken unscored.
void SelectForTarget(int64_t target, int window, std::deque<Candidate>& buffer,
                     const cv::Mat& weights, FrameWriter& writer) {
  Candidate* best = nullptr;
  for (Candidate& candidate : buffer) {
    // The buffer may reach beyond this target's window when another target is also waiting, so the
    // bounds are tested here. Near the start or end of the video the window is simply cut short:
    // target 0 with window 5 sees frames 0 to 5.
    if (candidate.index < target - window || candidate.index > target + window) continue;
    if (best == nullptr) {
      best = &candidate;
      continue;
    }
    // The first candidate gets its score only when a second one turns up. Strictly greater is what
    // lets the earlier frame win a tie.
    if (Score(candidate, weights) > Score(*best, weights)) best = &candidate;
  }
  // With nothing in the window no frame is written for this target.
  if (best != nullptr) writer.Write(best->frame, best->index);
}

}  // namespace

// Ten digits with leading zeros make names sort in frame order: 42 gives 0000000042.jpg and 100
// gives 0000000100.jpg.
std::string VideoFrameName(int64_t frame_index) {
  return FormatString("%010lld.jpg", static_cast<long long>(frame_index));
}

// Builds a bell-shaped weight that peaks in the image centre, so that detail in the middle counts
// more than detail at the border. Two one-dimensional curves are multiplied, which needs width +
// height exponentials instead of width * height.
cv::Mat VideoFrameCenterWeights(int width, int height) {
  cv::Mat gx(1, width, CV_32F);
  cv::Mat gy(height, 1, CV_32F);
  for (int x = 0; x < width; ++x) {
    // The centre lies at (width - 1) / 2 and the spread is 0.3 of the width. For width 5 the
    // centre is 2 and the spread 1.5, so x = 0 gives d = -1.33 and a weight of about 0.41, while x
    // = 2 gives 1.
    const double d = (x - (width - 1) / 2.0) / (0.3 * width);
    gx.at<float>(0, x) = static_cast<float>(std::exp(-0.5 * d * d));
  }
  for (int y = 0; y < height; ++y) {
    const double d = (y - (height - 1) / 2.0) / (0.3 * height);
    gy.at<float>(y, 0) = static_cast<float>(std::exp(-0.5 * d * d));
  }
  // A column times a row gives the full height by width matrix, with entry (y, x) = gy(y) * gx(x).
  // Swapping the factors would not give an image-sized result.
  return gy * gx;
}

// Sums the squared brightness gradient over the frame, weighted by position. Blur flattens edges
// and lowers the sum, so a larger value means a sharper frame of the same scene. The weights must
// have the frame's size and be 32-bit floats, or the product fails.
double VideoFrameSharpness(const cv::Mat& frame, const cv::Mat& weights) {
  cv::Mat gray;
  // The gradient needs one channel. A frame that is already grey shares its pixels here without a
  // copy, and nothing below writes to them.
  if (frame.channels() > 1) {
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  } else {
    gray = frame;
  }
  cv::Mat gx;
  cv::Mat gy;
  // The output is floating point because gradients can be negative; an 8-bit result would clip
  // those to 0 and lose every edge from bright to dark.
  cv::Sobel(gray, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_DEFAULT);
  cv::Sobel(gray, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_DEFAULT);
  const cv::Mat energy = weights.mul(gx.mul(gx) + gy.mul(gy));
  return cv::sum(energy)[0];
}

// Takes evenly spaced frames from a video and lists them in frame_offsets.txt. In plain mode a
// target frame is written at once. In sharper mode a target waits until the frames after it have
// been read, then the sharpest frame around it is written.
int RunVideoFrameExtractor(int argc, char** argv) {
  fs::path input_video_path;
  fs::path output_dir_path;
  int target_frames_per_second = 2;
  bool sharper = false;
  int sharper_window = 5;
  OptionManager options;
  options.AddRequiredOption("input_video_path", &input_video_path);
  options.AddRequiredOption("output_dir_path", &output_dir_path);
  // Because the option is required, the initial value of 2 never serves as a default.
  options.app->add_option("--target_frames_per_second", target_frames_per_second, "")
      ->required();
  options.AddDefaultOption("sharper", &sharper);
  options.AddDefaultOption("sharper_window", &sharper_window);
  // A command line that does not parse leaves the paths unset; stop there.
  if (!options.Parse(argc, argv)) return 1;

  if (!fs::exists(output_dir_path)) {
    std::error_code error;
    fs::create_directories(output_dir_path, error);
    if (error || !ExistsDir(output_dir_path)) {
      LOG(ERROR) << "Failed to create output directory";
      return 1;
    }
  }

  cv::VideoCapture video(input_video_path.string(), cv::CAP_ANY);
  if (!video.isOpened()) {
    LOG(ERROR) << "Error opening video file.\n";
    return 1;
  }
  const double fps = video.get(cv::CAP_PROP_FPS);
  // Written as a negated comparison so that a NaN rate is refused too; fps <= 0 would let it
  // through.
  if (!(fps > 0)) {
    LOG(ERROR) << "Invalid original FPS.\n";
    return 1;
  }
  const int target_fps = target_frames_per_second;
  // A target rate above the video's would need more than one target per frame, which the loop
  // below cannot give. The comparison is exact: 30 is refused for a video at 29.97.
  if (target_fps <= 0 || target_fps > fps) {
    LOG(ERROR) << "Target FPS must be > 0 and <= original FPS.\n";
    return 1;
  }
  const int window = sharper_window;
  if (sharper) {
    if (window < 0) {
      LOG(ERROR) << "sharper_window must be >= 0.\n";
      return 1;
    }
    // Two windows touch when twice the window reaches the spacing. At 30 frames per second and a
    // target of 2 the spacing is 15, so window 5 passes with 10 and window 8 warns with 16. The
    // run goes on either way.
    const double spacing = fps / target_fps;
    if (2.0 * window >= spacing) {
      LOG(WARNING) << "sharper_window (" << window << ") is large relative to the ~" << spacing
                   << " frame spacing between targets; selection windows may overlap and a "
                      "frame could be picked for two targets.";
    }
  }

  FrameWriter writer(output_dir_path);
  // Targets whose window is not complete yet, oldest first. More than one can wait when windows
  // overlap.
  std::deque<int64_t> pending;
  std::deque<Candidate> buffer;
  cv::Mat weights;
  int64_t num_targets = 0;
  cv::Mat frame;
  // An unreadable or empty frame ends the loop just as the end of the video does.
  for (int64_t i = 0; video.read(frame) && !frame.empty(); ++i) {
    // Compares the frame's time with the time of the next target, computed afresh from the
    // counters so that rounding errors do not add up. At 25 frames per second and a target of 2,
    // targets fall on frames 0, 13, 25 and 38: frame 12 is at 0.48 s, still before 0.5 s.
    const bool is_target = static_cast<double>(i) / fps >=
                           static_cast<double>(num_targets) / target_fps;
    if (is_target) ++num_targets;
    if (!sharper) {
      if (is_target) writer.Write(frame, i);
      continue;
    }
    // Built from the first frame and then reused, since the weights depend on the size alone.
    if (weights.empty()) weights = VideoFrameCenterWeights(frame.cols, frame.rows);
    if (is_target) pending.push_back(i);
    // The clone is needed because copying a Mat shares its pixels, and the next read may overwrite
    // them.
    buffer.push_back({i, frame.clone(), -1.0});
    // Frames are dropped only when they lie before the oldest waiting target's window; later
    // targets have later windows and need nothing older. With no target waiting, the last few
    // frames are kept because the next frame may be one. This holds the buffer to at most 2 *
    // window + 1 frames.
    const int64_t front = pending.empty() ? i : pending.front();
    while (!buffer.empty() && buffer.front().index < front - window) buffer.pop_front();
    // A target is settled once the last frame of its window is in the buffer: target 15 with
    // window 5 waits for frame 20. With window 0 it is settled at once, from the target frame
    // itself.
    while (!pending.empty() && i >= pending.front() + window) {
      SelectForTarget(pending.front(), window, buffer, weights, writer);
      pending.pop_front();
    }
  }
  // Targets near the end never see their full window, so they are settled with the frames that
  // were read. Without this loop the last ones would be lost.
  while (!pending.empty()) {
    SelectForTarget(pending.front(), window, buffer, weights, writer);
    pending.pop_front();
  }
  video.release();

  // The list appears whole or not at all.
  const fs::path list_path = output_dir_path / "frame_offsets.txt";
  const fs::path tmp_path = MakeTempPath(list_path);
  {
    // The inner block closes the file before the rename below.
    std::ofstream file(tmp_path, std::ios::trunc);
    if (file.is_open()) {
      for (const auto& [name, index] : writer.frames()) file << name << ", " << index << "\n";
      // Buffered text can fail as late as the flush, so it is forced out here, where the check
      // below still notices a full disk.
      file.flush();
    }
    if (!file.is_open() || !file.good()) {
      std::error_code error;
      fs::remove(tmp_path, error);
      LOG(ERROR) << "Failed to write frame list: " << list_path;
      return 1;
    }
  }
  std::error_code error;
  fs::rename(tmp_path, list_path, error);
  if (error) {
    fs::remove(tmp_path, error);
    LOG(ERROR) << "Failed to write frame list: " << list_path;
    return 1;
  }
  return 0;
}

namespace {

// Removes the whole frame the image belongs to, so other images of the same frame leave the model
// with it.
void DeleteImageFrame(const Image& image, Reconstruction* reconstruction) {
  LOG(INFO) << FormatString("Deleting image_id=%u, image_name=%s, frame_id=%u from reconstruction",
                            image.ImageId(), image.Name().c_str(), image.FrameId());
  reconstruction->DeRegisterFrame(image.FrameId());
}

}  // namespace

// Applies the id list first and then the name list to the same model, and writes the result even
// when neither list is given. An entry the model lacks is skipped with a warning.
int RunImageDeleter(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  fs::path image_ids_path;
  fs::path image_names_path;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("image_ids_path", &image_ids_path);
  options.AddDefaultOption("image_names_path", &image_names_path);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  if (!image_ids_path.empty()) {
    for (const std::string& line : ReadTextFileLines(image_ids_path)) {
      // A line that does not start with a number makes stoi throw, which ends the command before
      // anything is written. Only unknown ids are skipped.
      const image_t image_id = static_cast<image_t>(std::stoi(line));
      if (!reconstruction.ExistsImage(image_id)) {
        LOG(WARNING) << FormatString(
            "Skipping image_id=%s, because it does not exist in the reconstruction", line.c_str());
        continue;
      }
      DeleteImageFrame(reconstruction.Image(image_id), &reconstruction);
    }
  }
  if (!image_names_path.empty()) {
    for (const std::string& line : ReadTextFileLines(image_names_path)) {
      const Image* image = reconstruction.FindImageWithName(line);
      if (image == nullptr) {
        LOG(WARNING) << FormatString(
            "Skipping image_name=%s, because it does not exist in the reconstruction",
            line.c_str());
        continue;
      }
      DeleteImageFrame(*image, &reconstruction);
    }
  }

  reconstruction.WriteBinary(output_path.string());
  return 0;
}

// Removes frames in two passes, first by camera parameters and then by observation count. The
// input model stays in memory only and the result goes to the output path.
int RunImageFilterer(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  double min_focal_length_ratio = 0.1;
  double max_focal_length_ratio = 10.0;
  double max_extra_param = 100.0;
  uint64_t min_num_observations = 10;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("min_focal_length_ratio", &min_focal_length_ratio);
  options.AddDefaultOption("max_focal_length_ratio", &max_focal_length_ratio);
  options.AddDefaultOption("max_extra_param", &max_extra_param);
  options.AddDefaultOption("min_num_observations", &min_num_observations);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  // Taken before the filters run, because the message reports the difference: 100 images before
  // and 93 after gives 7 filtered.
  const size_t num_reg_images = reconstruction.NumRegImages();
  ObservationManager(reconstruction, nullptr)
      .FilterFrames(min_focal_length_ratio, max_focal_length_ratio, max_extra_param);
  // Runs second, so the observations are counted on what the camera filter has left.
  DeregisterFramesWithFewObservations(min_num_observations, &reconstruction);
  LOG(INFO) << FormatString("Filtered %d images from a total of %d images",
                            static_cast<int>(num_reg_images - reconstruction.NumRegImages()),
                            static_cast<int>(num_reg_images));

  reconstruction.WriteBinary(output_path.string());
  return 0;
}

namespace {

// The undistortion options every undistorter command registers after its
// own; the rectifier has no region of interest.
void AddUndistortionOptions(OptionManager* options, UndistortCameraOptions* undistortion,
                            bool with_roi) {
  options->AddDefaultOption("blank_pixels", &undistortion->blank_pixels);
  options->AddDefaultOption("min_scale", &undistortion->min_scale);
  options->AddDefaultOption("max_scale", &undistortion->max_scale);
  options->AddDefaultOption("max_image_size", &undistortion->max_image_size);
  // The rectifier returns here, which makes a region option on its command line an unknown option
  // instead of one that is silently ignored.
  if (!with_roi) return;
  options->AddDefaultOption("roi_min_x", &undistortion->roi_min_x);
  options->AddDefaultOption("roi_min_y", &undistortion->roi_min_y);
  options->AddDefaultOption("roi_max_x", &undistortion->roi_max_x);
  options->AddDefaultOption("roi_max_y", &undistortion->roi_max_y);
}

}  // namespace

// Rectifies the listed pairs of images. Names are resolved to ids for the whole list before any
// image is processed, so a bad line stops the command before it produces output.
int RunImageRectifier(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  fs::path stereo_pairs_list;
  UndistortCameraOptions undistortion;
  OptionManager options;
  options.AddImageOptions();
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddRequiredOption("stereo_pairs_list", &stereo_pairs_list);
  AddUndistortionOptions(&options, &undistortion, /*with_roi=*/false);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  std::vector<std::pair<image_t, image_t>> stereo_pairs;
  for (const std::string& line : ReadTextFileLines(stereo_pairs_list)) {
    const std::vector<std::string> names = SplitString(line, " ");
    // A line must split into exactly two names at the space, so a name that contains a space
    // cannot be listed.
    THROW_CHECK_EQ(names.size(), 2);
    const Image* image1 = reconstruction.FindImageWithName(names[0]);
    // Unlike the deleter, which skips unknown names, a pair is useless without both images, so a
    // missing one ends the command.
    THROW_CHECK_NOTNULL(image1);
    const Image* image2 = reconstruction.FindImageWithName(names[1]);
    THROW_CHECK_NOTNULL(image2);
    stereo_pairs.emplace_back(image1->ImageId(), image2->ImageId());
  }

  StereoImageRectifier rectifier(undistortion, options.image_path->string(),
                                 output_path.string(), stereo_pairs, reconstruction);
  rectifier.Run();
  return 0;
}

// Prepares a workspace for dense reconstruction. The copy policy, the output type and the presence
// of the image files are all checked before Run, so these mistakes show up before the long work
// starts.
int RunImageUndistorter(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  std::string output_type = "SFMKIT";
  fs::path image_list_path;
  std::string copy_policy = "copy";
  int num_patch_match_src_images = 20;
  UndistortCameraOptions undistortion;
  OptionManager options;
  options.AddImageOptions();
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("output_type", &output_type);
  options.AddDefaultOption("image_list_path", &image_list_path);
  options.AddDefaultOption("copy_policy", &copy_policy);
  options.AddDefaultOption("num_patch_match_src_images", &num_patch_match_src_images);
  AddUndistortionOptions(&options, &undistortion, /*with_roi=*/true);
  if (!options.Parse(argc, argv)) return 1;

  CreateDirIfNotExists(output_path);

  PrintHeading1("Reading reconstruction");
  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());
  LOG(INFO) << FormatString("=> Reconstruction with %d images and %d points",
                            static_cast<int>(reconstruction.NumImages()),
                            static_cast<int>(reconstruction.NumPoints3D()));

  std::vector<image_t> image_ids;
  if (!image_list_path.empty()) {
    // A listed name the model lacks is only warned about; the images that were found are still
    // used.
    for (const std::string& image_name : ReadTextFileLines(image_list_path)) {
      const Image* image = reconstruction.FindImageWithName(image_name);
      if (image != nullptr) {
        image_ids.push_back(image->ImageId());
      } else {
        LOG(WARNING) << "Cannot find image " << image_name;
      }
    }
  }

  // Lets the policy be given in any case, so Hard-Link works. The output type is compared as
  // typed, and pmvs is refused.
  StringToLower(&copy_policy);
  CopyPolicy copy_type;
  if (copy_policy == "copy") {
    copy_type = CopyPolicy::COPY;
  } else if (copy_policy == "hard-link") {
    copy_type = CopyPolicy::HARD_LINK;
  } else if (copy_policy == "soft-link") {
    copy_type = CopyPolicy::SOFT_LINK;
  } else {
    LOG(ERROR) << "Invalid `copy_policy` - supported values are "
                  "{'copy', 'soft-link', 'hard-link'}.";
    return 1;
  }

  const std::string image_path = options.image_path->string();
  // The three undistorters share a base class, so the checks and the Run call below are written
  // once. Only the SFMKIT one receives the image list, the copy policy and the number of source
  // images.
  std::unique_ptr<BaseController> undistorter;
  if (output_type == "SFMKIT") {
    undistorter = std::make_unique<SFMKITUndistorter>(
        undistortion, reconstruction, image_path, output_path.string(),
        num_patch_match_src_images, copy_type, image_ids);
  } else if (output_type == "PMVS") {
    undistorter = std::make_unique<PMVSUndistorter>(undistortion, reconstruction, image_path,
                                                    output_path.string());
  } else if (output_type == "CMP-MVS") {
    undistorter = std::make_unique<CMPMVSUndistorter>(undistortion, reconstruction, image_path,
                                                      output_path.string());
  } else {
    LOG(ERROR) << "Invalid `output_type` - supported values are "
                  "{'SFMKIT', 'PMVS', 'CMP-MVS'}.";
    return 1;
  }
  // The undistorters skip an image they cannot read but keep it in the
  // model they write, so a workspace made without some images would list
  // images it lacks.
  const std::vector<std::string> missing = MissingImageFiles(
      reconstruction, image_path, output_type == "SFMKIT" ? image_ids : std::vector<image_t>());
  if (!missing.empty()) {
    // The total has to describe the same set that was searched: the listed images when the SFMKIT
    // type has a list, otherwise the registered images of the model.
    const size_t num_images =
        output_type == "SFMKIT" && !image_ids.empty() ? image_ids.size()
                                                      : reconstruction.NumRegImages();
    constexpr size_t kMaxNamesShown = 5;
    std::string names;
    // Shows at most five names, so a wrong folder does not flood the log. Seven missing files give
    // five names followed by an ellipsis; exactly five give no ellipsis.
    for (size_t i = 0; i < std::min(missing.size(), kMaxNamesShown); ++i) {
      names += (i > 0 ? ", " : "") + missing[i];
    }
    if (missing.size() > kMaxNamesShown) names += ", ...";
    LOG(ERROR) << FormatString("%zu of the %zu images to undistort are missing from %s: %s",
                               missing.size(), num_images, image_path.c_str(), names.c_str());
    return 1;
  }
  undistorter->Run();
  return 0;
}

// Undistorts images without a reconstruction, with the cameras taken from a text file. A line
// holds the image name, the camera model name, width, height and then the parameters, separated by
// blanks. The whole file is parsed before the first image is processed.
int RunImageUndistorterStandalone(int argc, char** argv) {
  fs::path input_file;
  fs::path output_path;
  UndistortCameraOptions undistortion;
  OptionManager options;
  options.AddImageOptions();
  options.AddRequiredOption("input_file", &input_file);
  options.AddRequiredOption("output_path", &output_path);
  AddUndistortionOptions(&options, &undistortion, /*with_roi=*/true);
  if (!options.Parse(argc, argv)) return 1;

  CreateDirIfNotExists(output_path);

  std::ifstream file(input_file);
  THROW_CHECK_FILE_OPEN(file, input_file);
  std::vector<std::pair<std::string, Camera>> image_names_and_cameras;
  std::string line;
  while (std::getline(file, line)) {
    StringTrim(&line);
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string image_name;
    std::string model_name;
    fields >> image_name >> model_name;
    // Tested before the name is turned into an id, so an unknown or absent model name ends with a
    // readable message and status 1.
    if (!ExistsCameraModelWithName(model_name)) {
      LOG(ERROR) << "Camera model " << model_name << " does not exist";
      return 1;
    }
    Camera camera;
    camera.model_id = CameraModelNameToId(model_name);
    THROW_CHECK(static_cast<bool>(fields >> camera.width >> camera.height))
        << "Cannot read the image size of " << image_name;
    // The number of parameters depends on the camera model, so values are read until none is left.
    // With "a.jpg MODEL 640 480 500 320 240" the size is 640 by 480 and the parameters are 500,
    // 320 and 240.
    double param = 0;
    while (fields >> param) camera.params.push_back(param);
    // The loop above also stops at text that is not a number. Only at the true end of the line is
    // eof set, so "500 x 240" fails here instead of passing as a camera with one parameter.
    THROW_CHECK(fields.eof()) << "Cannot read the camera parameters of " << image_name;
    // Catches lines whose values are readable but do not fit the camera model.
    THROW_CHECK(camera.VerifyParams());
    // The list keeps the file's order, and each image carries its own camera even when several
    // lines repeat the same values.
    image_names_and_cameras.emplace_back(image_name, camera);
  }

  PureImageUndistorter undistorter(undistortion, options.image_path->string(),
                                   output_path.string(), image_names_and_cameras);
  undistorter.Run();
  return 0;
}

}  // namespace sfmkit
