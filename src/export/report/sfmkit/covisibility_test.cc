/*
 * Writes small points files and checks the pair counts, the thinning of long tracks and the errors
 * for missing or cut files.
 */
#include "src/export/report/sfmkit/covisibility.h"

#include <gtest/gtest.h>

#include "src/common/model_files_testing.h"
#include "src/common/testing.h"

namespace corvane::exports::report::sfmkit {
namespace {

using testutil::PointsFile;
using testutil::TestPoint3D;

// The second number of each element is 0 throughout, as the count goes by image ids alone.
TestPoint3D Track(std::vector<std::uint32_t> image_ids) {
  TestPoint3D point;
  for (std::uint32_t id : image_ids) point.track.push_back({id, 0});
  return point;
}

TEST(CovisibilityTest, PairsThinningAndRepeats) {
  testutil::ScratchDir dir;
  std::vector<std::uint32_t> long_track;
  for (std::uint32_t id = 1; id <= 130; ++id) long_track.push_back(id);
  // Exactly 64 ids sit on the limit, the longest track that keeps every element.
  std::vector<std::uint32_t> exact(long_track.begin(), long_track.begin() + 64);
  const auto path = dir.WriteText(
      "points3D.bin", PointsFile({Track({3, 1, 3}), Track({7}), Track(long_track)}));
  const auto table = covisibility_pairs(path);
  ASSERT_TRUE(table) << table.error().message;
  // The long track keeps ids 1, 4, ..., 130 (stride 3): 44 ids, 946 pairs;
  // the first track adds (1, 3).
  EXPECT_EQ(table->size(), 947u);
  EXPECT_EQ(table->at(image_pair_key(1, 3)), 2u);  // twice within one track, the repeat adds none
  // Id 130 is at index 129 = 43 * 3, so the stride of 3 keeps it; id 2 at index 1 is dropped.
  EXPECT_EQ(table->at(image_pair_key(1, 130)), 1u);
  EXPECT_FALSE(table->contains(image_pair_key(1, 2)));

  const auto exact_table =
      covisibility_pairs(dir.WriteText("exact.bin", PointsFile({Track(exact)})));
  ASSERT_TRUE(exact_table);
  EXPECT_EQ(exact_table->size(), 64u * 63u / 2u);  // not thinned
}

TEST(CovisibilityTest, ReadErrors) {
  testutil::ScratchDir dir;
  EXPECT_FALSE(covisibility_pairs(dir.Path("missing.bin")));
  const std::string bytes = PointsFile({Track({1, 2})});
  // The last track element takes 8 bytes. Cutting 3 leaves its image id whole and 1 byte of the
  // following index, so the pass fails while skipping that index.
  const auto cut = covisibility_pairs(dir.WriteText("cut.bin", bytes.substr(0, bytes.size() - 3)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, common::FileIoError::Kind::kUnexpectedEof);
}

}  // namespace
}  // namespace corvane::exports::report::sfmkit
