/*
 * Tests the pixel table, the file format and the refusal of bad input. Valid graphs are queried at
 * each pixel and their files compared byte by byte with independently built contents. Corrupt
 * lists must fail with the message of the check they break, and write errors must be reported both
 * on opening and on flushing. Files go to the fixture's directory.
 */
#include "sfmkit/mvs/consistency_graph.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using ::testing::HasSubstr;

class ConsistencyGraphTest : public testutil::ScratchDirTest {};

// Builds the expected bytes lowest first by shifting, so the result does not depend on the host's
// byte order.
std::string LittleEndian(const std::vector<int32_t>& values) {
  std::string bytes;
  for (const int32_t value : values) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>((bits >> (8 * k)) & 0xff);
  }
  return bytes;
}

TEST_F(ConsistencyGraphTest, TableAndFileBytes) {
  struct Case {
    size_t width, height;
    std::vector<int32_t> data;
    // (row, col) -> expected image indices; every other pixel has none.
    std::vector<std::pair<std::pair<int, int>, std::vector<int32_t>>> pixels;
  };
  const std::vector<Case> cases = {
      {4, 2, {}, {}},
      {4, 2, {3, 1, 2, 7, 9}, {{{1, 3}, {7, 9}}}},
      {4, 2, {0, 0, 0, 2, 1, 1, 5}, {{{1, 2}, {5}}}},
      // A later record of the same pixel replaces the earlier one.
      {3, 1, {1, 0, 1, 4, 1, 0, 2, -3, 8}, {{{0, 1}, {-3, 8}}}},
  };
  for (const Case& c : cases) {
    const ConsistencyGraph graph(c.width, c.height, c.data);
    for (int row = 0; row < static_cast<int>(c.height); ++row) {
      for (int col = 0; col < static_cast<int>(c.width); ++col) {
        std::vector<int32_t> expected;
        for (const auto& [pixel, idxs] : c.pixels) {
          if (pixel == std::make_pair(row, col)) expected = idxs;
        }
        // Starts at an impossible count, so a lookup that wrote nothing would not pass for an
        // empty pixel.
        int num_images = -1;
        const int32_t* idxs = nullptr;
        graph.GetImageIdxs(row, col, &num_images, &idxs);
        // For a pixel without a record this is a null pointer with count 0, which forms an empty
        // range.
        EXPECT_EQ(std::vector<int32_t>(idxs, idxs + num_images), expected) << row << "," << col;
      }
    }
    const auto path = dir_ / "graph.bin";
    graph.Write(path);
    EXPECT_EQ(testutil::ReadFile(path), std::to_string(c.width) + "&" +
                                            std::to_string(c.height) + "&1&" +
                                            LittleEndian(c.data));
  }
  // The example of a 4 x 2 image: ten header bytes would be for 640 x 480.
  ConsistencyGraph(4, 2, {3, 1, 2, 7, 9}).Write(dir_ / "g.bin");
  // The header "4&2&1&" takes 6 bytes and the five integers 4 bytes each.
  EXPECT_EQ(testutil::ReadFile(dir_ / "g.bin").size(), 6u + 20u);
}

TEST_F(ConsistencyGraphTest, CorruptRecordsAreRefused) {
  struct Case {
    std::vector<int32_t> data;
    std::string error;
  };
  // All are read as 4 x 2 graphs, so column 4 and row 2 are the first ones outside. In the second
  // case the first record fills offsets 0 to 3, which leaves two of the three header fields at
  // offset 4. In the last, no entries remain for the huge count.
  const std::vector<Case> cases = {
      {{3, 1}, "Corrupt consistency graph: insufficient data at offset 0"},
      {{3, 1, 1, 7, 0, 0}, "Corrupt consistency graph: insufficient data at offset 4"},
      {{3, 1, -1}, "Corrupt consistency graph: negative num_images at offset 0"},
      {{-1, 1, 0}, "col >= 0"},
      {{4, 1, 0}, "col < static_cast<int>(width)"},
      {{0, -1, 0}, "row >= 0"},
      {{0, 2, 0}, "row < static_cast<int>(height)"},
      // The last record claims more image indices than the list holds.
      {{3, 1, 3, 7, 9}, "Corrupt consistency graph: truncated image list at offset 0"},
      {{0, 0, 1, 5, 3, 1, 2147483647}, "truncated image list at offset 4"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(testutil::ThrownMessage([&] { ConsistencyGraph(4, 2, c.data); }),
                HasSubstr(c.error));
  }
}

TEST_F(ConsistencyGraphTest, FailedWritesAreReported) {
  const ConsistencyGraph graph(4, 2, {3, 1, 2, 7, 9});
  // Opening a file for writing does not create its parent directory.
  EXPECT_THAT(testutil::ThrownMessage([&] { graph.Write(dir_ / "missing" / "g.bin"); }),
              HasSubstr("Could not open"));
  // A full device fails the write itself.
  if (std::filesystem::exists("/dev/full")) {
    // This device opens normally but refuses the data. So small a graph may stay in the stream's
    // buffer until the file is closed, so the error can appear as late as that.
    EXPECT_THAT(testutil::ThrownMessage([&] { graph.Write("/dev/full"); }),
                HasSubstr("Failed to write consistency graph"));
  }
}

}  // namespace
}  // namespace sfmkit::mvs
