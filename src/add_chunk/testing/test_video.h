// Tiny test videos for the video import tests: MPEG-4 ("mp4v") files of
// 64 x 48 pixels with a bar that moves one step per frame, written with
// OpenCV's FFmpeg writer and tagged with the real ExifTool. Linked by tests
// only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "src/exif/exif_testing.h"

namespace corvane::add_chunk::testing {

inline constexpr int kVideoWidth = 64;
inline constexpr int kVideoHeight = 48;

// Writes `frames` frames at `fps` and then, when `tags` is not empty, runs
// ExifTool with them ("-QuickTime:CreateDate=2024:01:15 10:30:00",
// "-Keys:Make=...", "-XMP-GSpherical:Spherical=true"). True when both
// worked.
inline bool WriteTestVideo(const std::filesystem::path& path, double fps, int frames,
                           std::vector<std::string> tags = {}) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                         cv::Size(kVideoWidth, kVideoHeight));
  if (!writer.isOpened()) return false;
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame(kVideoHeight, kVideoWidth, CV_8UC3, cv::Scalar(40, 90, 160));
    const int x = (i * 2) % kVideoWidth;
    cv::rectangle(frame, cv::Rect(x, 0, 6, kVideoHeight), cv::Scalar(230, 230, 230), cv::FILLED);
    cv::line(frame, cv::Point(0, i % kVideoHeight), cv::Point(kVideoWidth - 1, i % kVideoHeight),
             cv::Scalar(0, 0, 0));
    writer.write(frame);
  }
  writer.release();
  if (tags.empty()) return true;
  tags.insert(tags.begin(), "-overwrite_original");
  tags.push_back(path.string());
  return exif::testing::RunExifTool(std::move(tags)) == 0;
}

}  // namespace corvane::add_chunk::testing
