// Dense per-pixel float maps and their files: the generic Mat, the depth map
// (one value per pixel, 0 or less = no depth, with the depth range it was
// computed for) and the normal map (three values per pixel, a unit normal in
// the camera frame, (0, 0, 0) = none).
//
// Values are stored row by row; the k-th value of pixel (row, col) is at
// depth * (row * width + col) + k. Normal maps are therefore interleaved
// (x, y, z per pixel) in memory and in their files, for every writer and
// reader of the dense steps.
//
// Map file: the ASCII header "<width>&<height>&<depth>&" followed directly
// by width * height * depth little-endian 32-bit floats in the order of the
// values; nothing after them. Maps are plain values without locks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace sfmkit::mvs {

class Mat {
 public:
  Mat() : Mat(0, 0, 1) {}
  // width * height * depth zeros.
  Mat(size_t width, size_t height, size_t depth);

  size_t GetWidth() const { return width_; }
  size_t GetHeight() const { return height_; }
  size_t GetDepth() const { return depth_; }
  size_t GetNumBytes() const { return data_.size() * sizeof(float); }

  float Get(size_t row, size_t col, size_t slice = 0) const {
    return data_.at(depth_ * (row * width_ + col) + slice);
  }
  void Set(size_t row, size_t col, size_t slice, float value) {
    data_.at(depth_ * (row * width_ + col) + slice) = value;
  }
  void Set(size_t row, size_t col, float value) { Set(row, col, 0, value); }
  void Fill(float value);

  const std::vector<float>& GetData() const { return data_; }
  std::vector<float>& GetData() { return data_; }

  // Replaces sizes and values by those of the file. The header is checked
  // against the bytes in the file before any value is allocated; a short
  // file fails "Truncated map file: <path>", a header without three positive
  // sizes "Invalid map file header: <path>". Bytes after the values are
  // ignored, and the value count per pixel is taken from the file (the depth
  // and normal maps' own readers insist on theirs).
  void ReadMapFile(const std::filesystem::path& path);
  // Writes the file, replacing any file there ("Failed to write map file: "
  // when the stream fails).
  void WriteMapFile(const std::filesystem::path& path) const;

 protected:
  size_t width_ = 0;
  size_t height_ = 0;
  size_t depth_ = 0;
  std::vector<float> data_;
};

class DepthMap : public Mat {
 public:
  DepthMap() : Mat(0, 0, 1) {}
  DepthMap(size_t width, size_t height, float depth_min, float depth_max)
      : Mat(width, height, 1), depth_min_(depth_min), depth_max_(depth_max) {}
  DepthMap(const Mat& mat, float depth_min, float depth_max)
      : Mat(mat), depth_min_(depth_min), depth_max_(depth_max) {}

  float GetDepthMin() const { return depth_min_; }
  float GetDepthMax() const { return depth_max_; }

  // Mat::ReadMapFile, refusing a file with more than one value per pixel.
  void ReadMapFile(const std::filesystem::path& path);

  // Shrinks the map to fit max_width x max_height (smoothed and resampled);
  // never enlarges.
  void Downsize(size_t max_width, size_t max_height);

 private:
  // The range the map was computed for; -1 for maps read from files.
  float depth_min_ = -1;
  float depth_max_ = -1;
};

class NormalMap : public Mat {
 public:
  NormalMap() : Mat(0, 0, 3) {}
  NormalMap(size_t width, size_t height) : Mat(width, height, 3) {}
  explicit NormalMap(const Mat& mat) : Mat(mat) {}

  // Mat::ReadMapFile, refusing a file whose pixels do not hold three values.
  void ReadMapFile(const std::filesystem::path& path);

  // Shrinks the map to fit max_width x max_height; never enlarges.
  void Downsize(size_t max_width, size_t max_height);
  // Downsamples each component by the factor (at most 1) and renormalises
  // every non-zero normal.
  void Rescale(float factor);
};

}  // namespace sfmkit::mvs
