// Test files for the metadata tests: tiny images and videos written with
// OpenCV, tagged with the real ExifTool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "platform/process/process.h"

namespace corvane::exif::testing {

// A grey image of `width` x `height` in the format of the path's extension.
inline std::filesystem::path WriteImage(const std::filesystem::path& path, int width,
                                        int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::imwrite(path.string(), image);
  return path;
}

inline std::filesystem::path WriteJpeg(const std::filesystem::path& path, int width, int height) {
  return WriteImage(path, width, height);
}

// A few frames of MPEG-4 video ("mp4v") at `fps`.
inline bool WriteMp4(const std::filesystem::path& path, int width, int height, double fps) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                         cv::Size(width, height));
  if (!writer.isOpened()) return false;
  for (int i = 0; i < 5; ++i) {
    writer.write(cv::Mat(height, width, CV_8UC3, cv::Scalar(10 * i, 60, 200)));
  }
  writer.release();
  return true;
}

// Runs the real ExifTool with `args` (no shell) and answers its exit code.
inline int RunExifTool(std::vector<std::string> args) {
  ::platform::process::Command command;
  command.program = "exiftool";
  command.args = std::move(args);
  command.stdin_mode = ::platform::process::Stdio::kNull;
  command.stdout_mode = ::platform::process::Stdio::kNull;
  auto child = ::platform::process::Spawn(command);
  if (!child) return -1;
  auto status = child->Wait();
  return status ? status->code : -1;
}

}  // namespace corvane::exif::testing
