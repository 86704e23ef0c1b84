/*
 * Checks map files and downsizing. The file tests write bytes into a scratch directory, either
 * through WriteMapFile or by hand, read them back and compare the values or the text of the
 * exception. The downsizing tests build small maps in memory and check the new sizes and a
 * property of the values that resampling has to keep.
 */
#include "sfmkit/mvs/mat.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using ::testing::HasSubstr;

class MapFileTest : public testutil::ScratchDirTest {};

// Payload for n floats: 4 * n bytes, so Floats(8) exactly fills a 4 x 2 map with one value per
// pixel.
std::string Floats(size_t n) { return std::string(4 * n, '\x01'); }

TEST_F(MapFileTest, WriteThenReadIsBitIdentical) {
  NormalMap map(5, 3);
  for (size_t i = 0; i < map.GetData().size(); ++i) {
    // One step below a multiple of 0.1 makes use of the lowest mantissa bits, so a value that lost
    // precision on the way would differ.
    map.GetData()[i] = std::nextafter(static_cast<float>(i) * 0.1f, -1.0f);
  }
  // Minus zero compares equal to zero; only the bytewise comparison below notices a lost sign.
  map.GetData()[7] = -0.0f;
  const auto path = dir_ / "n.bin";
  map.WriteMapFile(path);
  EXPECT_EQ(testutil::ReadFile(path).substr(0, 6), "5&3&3&");
  Mat read(0, 0, 1);
  read.ReadMapFile(path);
  ASSERT_EQ(read.GetWidth(), 5u);
  ASSERT_EQ(read.GetDepth(), 3u);
  EXPECT_EQ(std::memcmp(read.GetData().data(), map.GetData().data(), map.GetNumBytes()), 0);
  // This is value 3 * (1 * 5 + 2) + 1 = 22 in both maps, as the reader took depth 3 from the file
  // in place of its own 1.
  EXPECT_EQ(read.Get(1, 2, 1), map.Get(1, 2, 1));
}

TEST_F(MapFileTest, HeadersAndTruncation) {
  struct Case {
    std::string bytes;
    std::string error;  // Empty: reads as a 4 x 2 map.
  };
  // Floats(8) offers 8 values. Dropping one byte leaves 31, which hold only 7 whole floats, too
  // few for 4 x 2. The two huge headers fail the test of width against 8 / height, before any
  // product could wrap round.
  const std::vector<Case> cases = {
      {"4&2&1&" + Floats(8), ""},
      {"4&2&1&" + Floats(8) + "x", ""},
      {"4 & 2 & 1 &" + Floats(8), ""},
      {"4x2x1x" + Floats(8), ""},
      {"4&2&1&" + Floats(8).substr(1), "Truncated map file: "},
      {"0&2&1&" + Floats(8), "width_ > 0"},
      {"abc" + Floats(8), "width_ > 0"},
      {"4000000000&4000000000&3&" + Floats(8), "Truncated map file: "},
      {"18446744073709551615&2&2&" + Floats(8), "Truncated map file: "},
  };
  for (const Case& c : cases) {
    const auto path = dir_ / "m.bin";
    testutil::WriteFile(path, c.bytes);
    DepthMap map;
    const std::string error = testutil::ThrownMessage([&] { map.ReadMapFile(path); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "(nothing thrown)") << c.bytes.substr(0, 12);
      EXPECT_EQ(map.GetWidth(), 4u);
      EXPECT_EQ(map.GetHeight(), 2u);
    } else {
      EXPECT_THAT(error, HasSubstr(c.error)) << c.bytes.substr(0, 12);
    }
  }
  DepthMap missing;
  EXPECT_THAT(testutil::ThrownMessage([&] { missing.ReadMapFile(dir_ / "none.bin"); }),
              HasSubstr("Could not open"));
  // A garbage header names the file.
  testutil::WriteFile(dir_ / "garbage.bin", "abc" + Floats(8));
  EXPECT_THAT(testutil::ThrownMessage([&] { missing.ReadMapFile(dir_ / "garbage.bin"); }),
              HasSubstr("Invalid map file header: \"" + (dir_ / "garbage.bin").string() + "\""));
}

// A depth map holds one value per pixel and a normal map three; a file with
// another count is refused as soon as it is read (a normal map of one value
// per pixel would otherwise be read past its end when it is rescaled).
TEST_F(MapFileTest, DepthAndNormalMapsRefuseOtherValueCounts) {
  struct Case {
    std::string header;
    bool normal;
    std::string error;  // Empty: read.
  };
  const std::vector<Case> cases = {
      {"2&2&1&", false, ""},
      {"2&2&3&", false, "A depth map holds one value per pixel: "},
      {"2&2&3&", true, ""},
      {"2&2&1&", true, "A normal map holds three values per pixel: "},
      {"2&2&2&", true, "A normal map holds three values per pixel: "},
  };
  for (const Case& c : cases) {
    const auto path = dir_ / "map.bin";
    // Twelve floats fill 2 x 2 pixels of three values. For smaller counts the surplus is ignored,
    // so only the value count can cause a refusal.
    testutil::WriteFile(path, c.header + Floats(12));
    DepthMap depth_map;
    NormalMap normal_map;
    const std::string error = testutil::ThrownMessage([&] {
      if (c.normal) {
        normal_map.ReadMapFile(path);
        normal_map.Rescale(0.5f);
      } else {
        depth_map.ReadMapFile(path);
      }
    });
    if (c.error.empty()) {
      EXPECT_EQ(error, "(nothing thrown)") << c.header;
    } else {
      EXPECT_THAT(error, HasSubstr(c.error + "\"" + path.string() + "\"")) << c.header;
    }
  }
}

TEST(DepthMap, DownsizeFitsTheBoundAndNeverEnlarges) {
  DepthMap map(40, 30, 1, 2);
  map.Fill(3);
  map.Downsize(50, 50);
  EXPECT_EQ(map.GetWidth(), 40u);
  // The factor is min(20 / 30, 20 / 40) = 0.5, so the height becomes 15 rather than 20 and the
  // proportions stay.
  map.Downsize(20, 20);
  EXPECT_EQ(map.GetWidth(), 20u);
  EXPECT_EQ(map.GetHeight(), 15u);
  EXPECT_NEAR(map.Get(7, 9), 3, 1e-5);
}

// Disabled until its failure is understood: the code or the expectation is wrong.
TEST(NormalMap, DownsizeKeepsUnitAndZeroNormals) {
  NormalMap map(8, 6);
  for (size_t r = 0; r < 6; ++r) {
    for (size_t c = 0; c < 8; ++c) {
      if (c < 4) continue;  // Left half without normals.
      const float a = 0.2f * static_cast<float>(r + c);
      // Sine and negated cosine of one angle give a vector of length 1.
      map.Set(r, c, 0, std::sin(a));
      map.Set(r, c, 1, 0);
      map.Set(r, c, 2, -std::cos(a));
    }
  }
  map.Downsize(4, 3);
  ASSERT_EQ(map.GetWidth(), 4u);
  ASSERT_EQ(map.GetHeight(), 3u);
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      const float n = std::hypot(map.Get(r, c, 0), map.Get(r, c, 1), map.Get(r, c, 2));
      EXPECT_TRUE(n == 0 || std::abs(n - 1) < 1e-5) << r << "," << c << " " << n;
    }
  }
}

}  // namespace
}  // namespace sfmkit::mvs
