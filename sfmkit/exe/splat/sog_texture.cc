#include "sfmkit/exe/splat/sog_texture.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Calls the image writer; returns whether it succeeded and fills `crash`
// with a description of a crash inside the encoder when one was recorded.
// Linux has no structured exceptions to record, so the description stays
// empty and an exception of the library counts as a failed write.
bool GuardedImageWrite(const std::string& path, const cv::Mat& image, std::string* crash) {
  crash->clear();
  try {
    return cv::imwrite(path, image);
  } catch (const cv::Exception& e) {
    LOG(ERROR) << "The image library failed: " << e.what();
    return false;
  }
}

}  // namespace

uint64_t WriteSogTexture(const std::filesystem::path& output_dir, const std::string& file_name,
                         const std::vector<uint8_t>& bgra, uint64_t width, uint64_t height) {
  THROW_CHECK(bgra.size() == width * height * 4);
  const cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC4,
                      const_cast<uint8_t*>(bgra.data()));
  const std::filesystem::path path = output_dir / file_name;
  std::string crash;
  const bool written = GuardedImageWrite(path.string(), image, &crash);
  THROW_CHECK(written) << "Failed to encode the SOG texture " << path << crash;
  return std::filesystem::file_size(path);
}

}  // namespace sfmkit
