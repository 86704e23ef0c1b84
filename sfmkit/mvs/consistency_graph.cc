/*
 * Indexes a flat list of pixel records so that the images of a pixel are found without a search.
 * The constructor walks the list once, checks each record before stepping over it and notes the
 * position of its count; lookups then rely on those checks. Writing needs only the list, not the
 * table.
 */
#include "sfmkit/mvs/consistency_graph.h"

#include <fstream>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {

ConsistencyGraph::ConsistencyGraph(size_t width, size_t height, std::vector<int32_t> data)
    : width_(width), height_(height), data_(std::move(data)), map_(width * height, -1) {
  // The loop reads data_, since the `data` parameter has been moved from.
  size_t i = 0;
  while (i < data_.size()) {
    THROW_CHECK(i + 2 < data_.size())
        << "Corrupt consistency graph: insufficient data at offset " << i;
    const int32_t col = data_[i];
    const int32_t row = data_[i + 1];
    const int32_t num_images = data_[i + 2];
    THROW_CHECK(num_images >= 0)
        << "Corrupt consistency graph: negative num_images at offset " << i;
    THROW_CHECK(col >= 0);
    THROW_CHECK(col < static_cast<int>(width));
    THROW_CHECK(row >= 0);
    THROW_CHECK(row < static_cast<int>(height));
    // A last record whose image list runs past the end would make readers
    // of the table walk off the list.
    THROW_CHECK(static_cast<size_t>(num_images) <= data_.size() - i - 3)
        << "Corrupt consistency graph: truncated image list at offset " << i;
    if (num_images > 0) {
      // With width 4, the list {3, 1, 2, 7, 9} sets entry 1 * 4 + 3 = 7 to 2, the position of the
      // count.
      map_[static_cast<size_t>(row) * width + static_cast<size_t>(col)] =
          static_cast<int32_t>(i + 2);
    }
    i += 3 + static_cast<size_t>(num_images);
  }
}

// The pointer handed out leads into data_, so it must not outlive the graph.
void ConsistencyGraph::GetImageIdxs(int row, int col, int* num_images,
                                    const int32_t** image_idxs) const {
  const int32_t position = map_.at(static_cast<size_t>(row) * width_ + static_cast<size_t>(col));
  if (position < 0) {
    *num_images = 0;
    *image_idxs = nullptr;
    return;
  }
  *num_images = data_[static_cast<size_t>(position)];
  *image_idxs = data_.data() + position + 1;
}

void ConsistencyGraph::Write(const std::filesystem::path& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, path);
  file << width_ << '&' << height_ << '&' << 1 << '&';
  for (const int32_t value : data_) {
    // Shifting an unsigned value gives the same byte order on any host.
    const uint32_t bits = static_cast<uint32_t>(value);
    const char bytes[4] = {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
                           static_cast<char>((bits >> 16) & 0xff),
                           static_cast<char>((bits >> 24) & 0xff)};
    file.write(bytes, 4);
  }
  // Closing flushes the buffer, so an error that shows only then is still seen by the check.
  file.close();
  THROW_CHECK(!file.fail()) << "Failed to write consistency graph: " << path;
}

}  // namespace sfmkit::mvs
