/*
 * Loads, stores and shrinks dense float maps. Reading parses three text sizes, compares them with
 * the bytes left in the file and only then allocates and fills the values; the depth and normal
 * readers run this same path and check the value count afterwards. Downsizing uses one factor for
 * both axes and resamples into fresh buffers, storing values and sizes together at the end because
 * the resampling still needs the old ones.
 */
#include "sfmkit/mvs/mat.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "sfmkit/image/warp.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;

// Reads "<number><separator>", blanks skipped before both; 0 when no number
// can be read.
size_t ReadHeaderField(std::ifstream& file) {
  size_t value = 0;
  char separator = 0;
  if (!(file >> value)) return 0;
  // Any single character passes as separator. Exactly one is consumed, so after the third field
  // the stream stands on the first byte of the float data.
  file >> separator;
  return value;
}

// Measures by seeking to the end and back, so the caller can go on reading where it was. On a
// stream that has already failed both positions are -1 and the result is 0.
std::streamoff RemainingBytes(std::ifstream& file) {
  const std::streamoff position = file.tellg();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(position);
  return end - position;
}

// round(size * factor) in single precision, halves away from zero.
size_t ScaledSize(size_t size, float factor) {
  return static_cast<size_t>(std::round(static_cast<float>(size) * factor));
}

// The smaller of the two ratios, so that both sides fit: 40 x 30 into 20 x 20 gives min(20 / 30,
// 20 / 40) = 0.5 and a 20 x 15 map.
float DownsizeFactor(size_t width, size_t height, size_t max_width, size_t max_height) {
  return std::min(static_cast<float>(max_height) / static_cast<float>(height),
                  static_cast<float>(max_width) / static_cast<float>(width));
}

}  // namespace

Mat::Mat(size_t width, size_t height, size_t depth)
    : width_(width), height_(height), depth_(depth), data_(width * height * depth, 0.0f) {}

void Mat::Fill(float value) { std::fill(data_.begin(), data_.end(), value); }

void Mat::ReadMapFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  THROW_CHECK_FILE_OPEN(file, path);
  width_ = ReadHeaderField(file);
  height_ = ReadHeaderField(file);
  depth_ = ReadHeaderField(file);
  // The sizes must be known to be positive before the test below divides by height and depth. A
  // header that does not start with a number leaves the stream failed, so all three fields are 0
  // and the width is reported.
  THROW_CHECK_GT(width_, 0) << "Invalid map file header: " << path;
  THROW_CHECK_GT(height_, 0) << "Invalid map file header: " << path;
  THROW_CHECK_GT(depth_, 0) << "Invalid map file header: " << path;

  // The header is compared with what the file holds before anything is
  // allocated, so a forged header cannot ask for an absurd amount of memory
  // (and the count cannot overflow).
  const std::streamoff remaining = RemainingBytes(file);
  const size_t available = remaining > 0 ? static_cast<size_t>(remaining) / sizeof(float) : 0;
  // Dividing first avoids wraparound: for 4 x 2 x 1 and 8 values, 4 <= 8 / 2 and 8 <= 8 / 1 hold.
  // The product is formed only once the first test has bounded it.
  const bool fits = width_ <= available / height_ && width_ * height_ <= available / depth_;
  THROW_CHECK(fits) << "Truncated map file: " << path;

  const size_t num_values = width_ * height_ * depth_;
  data_.assign(num_values, 0.0f);
  const std::streamsize num_bytes = static_cast<std::streamsize>(num_values * sizeof(float));
  file.read(reinterpret_cast<char*>(data_.data()), num_bytes);
  THROW_CHECK_EQ(file.gcount(), num_bytes) << "Truncated map file: " << path;
}

void Mat::WriteMapFile(const fs::path& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, path);
  file << width_ << '&' << height_ << '&' << depth_ << '&';
  file.write(reinterpret_cast<const char*>(data_.data()),
             static_cast<std::streamsize>(data_.size() * sizeof(float)));
  // Closing flushes what is still buffered, so a write error that shows up only then is also seen
  // by the check below.
  file.close();
  THROW_CHECK(!file.fail()) << "Failed to write map file: " << path;
}

// Not virtual: a call through a Mat reference runs the generic reader and skips the value count
// check.
void DepthMap::ReadMapFile(const fs::path& path) {
  Mat::ReadMapFile(path);
  THROW_CHECK_EQ(depth_, 1) << "A depth map holds one value per pixel: " << path;
}

void NormalMap::ReadMapFile(const fs::path& path) {
  Mat::ReadMapFile(path);
  THROW_CHECK_EQ(depth_, 3) << "A normal map holds three values per pixel: " << path;
}

void DepthMap::Downsize(size_t max_width, size_t max_height) {
  if (height_ <= max_height && width_ <= max_width) return;
  const float factor = DownsizeFactor(width_, height_, max_width, max_height);
  if (width_ * height_ == 0) return;
  const size_t new_width = ScaledSize(width_, factor);
  const size_t new_height = ScaledSize(height_, factor);
  std::vector<float> downsampled(new_width * new_height);
  DownsampleFloatImage(data_.data(), static_cast<int>(height_), static_cast<int>(width_),
                       static_cast<int>(new_height), static_cast<int>(new_width),
                       downsampled.data());
  data_ = std::move(downsampled);
  width_ = new_width;
  height_ = new_height;
}

void NormalMap::Downsize(size_t max_width, size_t max_height) {
  if (height_ <= max_height && width_ <= max_width) return;
  Rescale(DownsizeFactor(width_, height_, max_width, max_height));
}

void NormalMap::Rescale(float factor) {
  if (width_ * height_ == 0) return;
  const size_t new_width = ScaledSize(width_, factor);
  const size_t new_height = ScaledSize(height_, factor);
  const size_t num_pixels = width_ * height_;
  const size_t new_num_pixels = new_width * new_height;
  std::vector<float> plane(num_pixels);
  std::vector<float> new_plane(new_num_pixels);
  std::vector<float> rescaled(new_num_pixels * 3);
  // Each component is downsampled as a plane of its own, then interleaved
  // again.
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < num_pixels; ++i) plane[i] = data_[3 * i + k];
    DownsampleFloatImage(plane.data(), static_cast<int>(height_), static_cast<int>(width_),
                         static_cast<int>(new_height), static_cast<int>(new_width),
                         new_plane.data());
    for (size_t i = 0; i < new_num_pixels; ++i) rescaled[3 * i + k] = new_plane[i];
  }
  for (size_t i = 0; i < new_num_pixels; ++i) {
    float* n = &rescaled[3 * i];
    const float squared_norm = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // Averaging differing unit normals shortens them, so the length is restored. A zero normal
    // means none and must skip the division, which would turn it into NaN.
    if (squared_norm > 0) {
      const float norm = std::sqrt(squared_norm);
      n[0] /= norm;
      n[1] /= norm;
      n[2] /= norm;
    }
  }
  data_ = std::move(rescaled);
  width_ = new_width;
  height_ = new_height;
}

}  // namespace sfmkit::mvs
