// The consistency graph of a reference image: for every pixel, the source
// images whose depth agreed with the pixel's in the geometric pass.
//
// The graph is a flat list of pixel records, each
//   col, row, n, image index 1, ..., image index n
// (image indices of the dense model), and a per-pixel table holding the
// position of each pixel's count field in that list, or -1 for a pixel
// without a record (or whose record has n = 0). A later record for the same
// pixel replaces an earlier one in the table.
//
// Graph file: the ASCII header "<width>&<height>&1&" followed directly by
// every integer of the record list as a little-endian 32-bit value; nothing
// after them. A graph is a plain value without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace sfmkit::mvs {

class ConsistencyGraph {
 public:
  ConsistencyGraph() = default;
  // Takes over the record list and builds the pixel table. A record whose
  // header fields run past the end ("Corrupt consistency graph: insufficient
  // data at offset <i>"), whose count is negative, whose pixel lies outside
  // width x height, or whose image indices run past the end ("Corrupt
  // consistency graph: truncated image list at offset <i>") is refused with
  // an invalid-argument error.
  ConsistencyGraph(size_t width, size_t height, std::vector<int32_t> data);

  size_t GetWidth() const { return width_; }
  size_t GetHeight() const { return height_; }
  const std::vector<int32_t>& GetData() const { return data_; }

  // The consistent source images of the pixel: nothing for a pixel without
  // a record.
  void GetImageIdxs(int row, int col, int* num_images, const int32_t** image_idxs) const;

  // Writes the graph file, replacing any file there. A stream that cannot be
  // opened, or that fails while writing, is an invalid-argument error.
  void Write(const std::filesystem::path& path) const;

 private:
  size_t width_ = 0;
  size_t height_ = 0;
  std::vector<int32_t> data_;
  // height x width, row by row.
  std::vector<int32_t> map_;
};

}  // namespace sfmkit::mvs
