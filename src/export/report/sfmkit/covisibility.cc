/*
 * Streams through the points file once and, for each point, counts the image pairs in its track.
 * Any failed read ends the pass with that error, and no partial table is returned.
 */
#include "src/export/report/sfmkit/covisibility.h"

#include <vector>

namespace corvane::exports::report::sfmkit {

std::expected<CovisibilityTable, common::FileIoError> covisibility_pairs(
    const std::filesystem::path& path) {
  auto reader = common::BinaryReader::Open(path);
  if (!reader) return std::unexpected(reader.error());
  const auto count = reader->read_u64_le();
  if (!count) return std::unexpected(count.error());

  CovisibilityTable table;
  std::vector<std::uint32_t> ids;
  for (std::uint64_t point = 0; point < *count; ++point) {
    // id, x y z, colour and error.
    if (auto skipped = reader->skip(4 * 8 + 3 + 8); !skipped) {
      return std::unexpected(skipped.error());
    }
    const auto length = reader->read_u64_le();
    if (!length) return std::unexpected(length.error());
    // Rounds up: 130 elements give 193 / 64 = 3, which keeps 44 ids.
    const std::uint64_t stride = *length > kMaxTrackIds ? (*length + kMaxTrackIds - 1) / kMaxTrackIds : 1;
    ids.clear();
    // Thinned-out elements are still read, since the next point starts right after the last one.
    for (std::uint64_t element = 0; element < *length; ++element) {
      const auto image_id = reader->read_u32_le();
      if (!image_id) return std::unexpected(image_id.error());
      if (auto skipped = reader->skip(4); !skipped) return std::unexpected(skipped.error());
      if (element % stride == 0) ids.push_back(*image_id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) {
        if (ids[i] != ids[j]) ++table[image_pair_key(ids[i], ids[j])];
      }
    }
  }
  return table;
}

}  // namespace corvane::exports::report::sfmkit
