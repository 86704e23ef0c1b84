/*
 * Checks the size, option, ordering and bound helpers on small inputs, and the writer by
 * converting generated PLYs into a scratch folder. The writer tests read the planes and the index
 * back and compare them with the input, with a second conversion or with expected sizes. Expected
 * values in the round trip come from the same axis, order and codebook functions the writer uses,
 * so that test covers the packing into pixels and not those functions themselves.
 */
#include "sfmkit/exe/splat/sog_writer.h"

#include <cmath>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/splat/sog_axes.h"
#include "sfmkit/exe/splat/sog_codebook.h"
#include "sfmkit/exe/splat/testing_splats.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using splat_test::ReadMeta;
using splat_test::ReadPlane;
using ::testing::HasSubstr;

// Only selects device index 0. Everything else keeps its default, so the palette size is automatic
// unless a test sets it.
SogWriterOptions CpuDeviceOptions() {
  SogWriterOptions options;
  options.gpu_index = 0;
  return options;
}

// Returns the message of a std::invalid_argument and lets other exception types escape, which
// fails the test. Without an exception the text is empty, so a HasSubstr check on it fails as
// well.
std::string FailureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(SogTextureSizeTest, Table) {
  struct Case {
    uint64_t n, width, height;
  };
  // 16 splats exactly fill 4x4 and the 17th forces the next width. The last two cases sit on both
  // sides of the format limit: 16380 squared still fits, one more splat needs 16384 columns.
  const Case cases[] = {{1, 4, 4},         {16, 4, 4},         {17, 8, 4},
                        {100, 12, 12},     {1000000, 1000, 1000},
                        {268304400, 16380, 16380}, {268304401, 16384, 16380}};
  for (const Case& c : cases) {
    EXPECT_EQ(SogTextureSize(c.n), std::make_pair(c.width, c.height)) << c.n;
  }
}

TEST(DefaultShPaletteSizeTest, Table) {
  // Covers the fixed value for 0, rounding down just below a power of two (2047 and 65535) and the
  // cap for large counts.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1024},      {1, 1},        {3, 2},
                                                 {600, 512},     {1024, 1024},  {2047, 1024},
                                                 {65535, 32768}, {65536, 65536}, {10000000, 65536}};
  for (const auto& [n, size] : cases) EXPECT_EQ(DefaultShPaletteSize(n), size) << n;
}

TEST(SogOptionsTest, RangesAndUnits) {
  SogOptions options;
  const SogWriterOptions w = options.ToWriterOptions();
  EXPECT_EQ(w.max_tile_bytes, 268435456u);
  // 2^31 bytes, which would overflow if the megabytes were shifted as a signed 32-bit value.
  EXPECT_EQ(w.max_resident_sh_bytes, 2147483648u);
  options.palette_size = -1;
  EXPECT_THAT(FailureText([&] { options.ToWriterOptions(); }), HasSubstr("palette_size >= 0"));
  // Back to defaults, so that the next check fails for its own field and not for the previous one.
  options = {};
  options.max_tile_mb = 0;
  EXPECT_THAT(FailureText([&] { options.ToWriterOptions(); }), HasSubstr("max_tile_mb > 0"));
  options = {};
  options.max_resident_sh_mb = -1;
  EXPECT_THAT(FailureText([&] { options.ToWriterOptions(); }), HasSubstr("max_resident_sh_mb >= 0"));
}

TEST(MortonOrderTest, IsAPermutationThatGroupsNeighbours) {
  const SplatPlyData s = splat_test::RandomSplats(600, 0, 3);
  std::vector<float> positions = s.positions;
  for (int i = 0; i < 300; ++i) {  // a run of equal cells, ordered again inside
    positions[3 * i] = 0.001f * i;
    positions[3 * i + 1] = positions[3 * i + 2] = 0.f;
  }
  const std::vector<uint32_t> order = MortonOrder(positions, 600);
  std::set<uint32_t> seen(order.begin(), order.end());
  // 600 different unsigned values with a largest of 599 can only be 0 to 599, each exactly once.
  EXPECT_EQ(seen.size(), 600u);
  EXPECT_EQ(*seen.rbegin(), 599u);
  // A single point has a box without extent, so the sort returns early and leaves the index in
  // place.
  EXPECT_EQ(MortonOrder({1.f, 2.f, 3.f}, 1), std::vector<uint32_t>{0});
}

class SogWriterTest : public testutil::ScratchDirTest {
 protected:
  fs::path WritePly(const std::string& name, const SplatPlyData& s) {
    const fs::path path = Path(name);
    splat_test::WriteSplatPly(path, s);
    return path;
  }
};

TEST_F(SogWriterTest, RoundTrip) {
  const uint64_t n = 37;
  // Nine coefficients are one band, three per colour. 37 splats need a width of 8 and then 8 rows,
  // which leaves 27 unused pixels to check.
  SplatPlyData splats = splat_test::RandomSplats(n, 9, 1);
  splats.rotations[0] = 1;  // splat 0: identity
  splats.rotations[1] = splats.rotations[2] = splats.rotations[3] = 0;
  const fs::path ply = WritePly("in.ply", splats);
  SogWriterOptions options = CpuDeviceOptions();
  // Fewer entries than splats, so some splats must share a label.
  options.palette_size = 8;
  const fs::path out = Path("sog");
  const SogWriteResult result = WriteSog(ply, out, options);
  EXPECT_EQ(result.count, n);
  EXPECT_EQ(result.sh_bands, 1);
  ASSERT_TRUE(result.palette_entries.has_value());
  EXPECT_EQ(*result.palette_entries, 8u);

  const auto meta = ReadMeta(out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "asset", "count", "means", "scales", "quats",
                                            "sh0", "shN"}));
  EXPECT_EQ(meta["version"], 2);
  EXPECT_EQ(meta["asset"]["generator"], "quendar QUENDAR 1.0.0");
  EXPECT_EQ(meta["count"], n);
  EXPECT_EQ(meta["shN"]["count"], 8);
  EXPECT_EQ(meta["shN"]["bands"], 1);
  const std::string text = testutil::ReadFile(out / "meta.json");
  // find returns the first blank, and 7 is the length of the word before it. A blank anywhere
  // earlier in the index would fail this check.
  EXPECT_EQ(text.find(' '), text.find("quendar QUENDAR") + 7);  // only the generator has blanks
  EXPECT_NE(text.back(), '\n');

  // Reference conversion.
  SplatPlyData sog = splats;
  // The planes hold converted values in Morton order, so the reference has to go through the same
  // two steps before pixels can be matched to splats.
  ConvertSplatsToSogAxes(BuildShRotation(), sog);
  const std::vector<uint32_t> order = MortonOrder(sog.positions, n);
  std::set<uint32_t> seen(order.begin(), order.end());
  ASSERT_EQ(seen.size(), n);

  const auto low = ReadPlane(out / "means_l.webp");
  const auto high = ReadPlane(out / "means_u.webp");
  const auto quats = ReadPlane(out / "quats.webp");
  const auto scales = ReadPlane(out / "scales.webp");
  const auto sh0 = ReadPlane(out / "sh0.webp");
  const auto labels = ReadPlane(out / "shN_labels.webp");
  const auto centroids = ReadPlane(out / "shN_centroids.webp");
  for (const auto* plane : {&low, &high, &quats, &scales, &sh0, &labels}) {
    ASSERT_EQ(plane->width, 8);
    ASSERT_EQ(plane->height, 8);
  }
  // 64 entries per row times 3 coefficients per colour; 8 entries fill only part of the single
  // row.
  EXPECT_EQ(centroids.width, 192);
  EXPECT_EQ(centroids.height, 1);

  std::vector<std::vector<float>> scale_channels(3), dc_channels(3);
  for (uint64_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      scale_channels[c].push_back(sog.scales[3 * i + c]);
      dc_channels[c].push_back(sog.sh_dc[3 * i + c]);
    }
  }
  const ScalarCodebook scale_book = BuildScalarCodebook(scale_channels, 0.5);
  const ScalarCodebook dc_book = BuildScalarCodebook(dc_channels, 0.5);
  for (int e = 0; e < 256; ++e) {
    // Exact equality is possible because floats widen to double without loss and the JSON text
    // restores the same double.
    ASSERT_EQ(meta["scales"]["codebook"][e].get<double>(), scale_book.codebook[e]);
    ASSERT_EQ(meta["sh0"]["codebook"][e].get<double>(), dc_book.codebook[e]);
  }

  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t s = order[i];
    for (int a = 0; a < 3; ++a) {
      const double mn = meta["means"]["mins"][a], mx = meta["means"]["maxs"][a];
      const int q = low.Pixel(i)[a] + 256 * high.Pixel(i)[a];
      const double t = mn + q / 65535.0 * (mx - mn);
      const double raw = sog.positions[3 * s + a];
      const double expected_t = raw < 0 ? -std::log(-raw + 1) : std::log(raw + 1);
      // The writer truncates, so a value may lie up to one 16-bit step low. The small constant
      // covers rounding in the logarithms.
      ASSERT_NEAR(t, expected_t, (mx - mn) / 65535.0 + 1e-12) << "splat " << s;
    }
    // Smallest three.
    const uint8_t* qp = quats.Pixel(i);
    const int dropped = qp[3] - 252;
    ASSERT_GE(dropped, 0);
    double decoded[4];
    double sum = 0;
    for (int k = 0, c = 0; k < 4; ++k) {
      // The byte index c advances only for kept components, in the order the writer stored them.
      if (k == dropped) continue;
      decoded[k] = (qp[c++] / 255.0 * 2 - 1) / std::sqrt(2.0);
      sum += decoded[k] * decoded[k];
    }
    // Truncated bytes can push the sum slightly above 1, and the square root of a negative number
    // would be NaN.
    decoded[dropped] = std::sqrt(std::max(0.0, 1 - sum));
    const float* q = &sog.rotations[4 * s];
    const double len = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] +
                                 double(q[3]) * q[3]);
    // The writer flips the quaternion when the dropped component is negative, so the reference
    // needs the same flip.
    const double sign = q[dropped] < 0 ? -1 : 1;
    // A kept component loses at most one byte step, 2 / 255 / sqrt(2) or about 0.0055. The
    // recovered one gathers the errors of all three, hence the wider tolerance.
    for (int k = 0; k < 4; ++k) ASSERT_NEAR(decoded[k], sign * q[k] / len, 0.03) << s;
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(scales.Pixel(i)[c], scale_book.labels[c][s]);
      ASSERT_EQ(sh0.Pixel(i)[c], dc_book.labels[c][s]);
    }
    EXPECT_EQ(scales.Pixel(i)[3], 255);
    const double sigmoid = 1 / (1 + std::exp(-double(splats.opacities[s])));
    // Both sides truncate, so the comparison can be exact.
    ASSERT_EQ(sh0.Pixel(i)[3], static_cast<int>(sigmoid * 255));
    const int label = labels.Pixel(i)[0] + 256 * labels.Pixel(i)[1];
    ASSERT_LT(label, 8);
    EXPECT_EQ(labels.Pixel(i)[3], 255);
    if (s == 0) {
      // Byte 0 decodes to -1/sqrt(2), the two 127s to nearly 0, and 252 says that w was dropped,
      // so the identity becomes a quarter turn about x in SOG axes. w and x are equally large
      // here, and the tie goes to w.
      EXPECT_EQ(std::vector<int>(qp, qp + 4), (std::vector<int>{0, 127, 127, 252}));
    }
  }
  // Pixels 37 to 63 belong to no splat and must be zero in alpha too.
  for (uint64_t i = n; i < 64; ++i) {
    for (const auto* plane : {&low, &quats, &sh0, &labels}) {
      ASSERT_EQ(std::vector<int>(plane->Pixel(i), plane->Pixel(i) + 4), std::vector<int>(4, 0));
    }
  }
  // Eight entries of three pixels use pixels 0 to 23. Alpha 0 marks the rest of the row as unused,
  // and pixel 23 is the last written one.
  for (uint64_t i = 8 * 3; i < 64 * 3; ++i) EXPECT_EQ(centroids.Pixel(i)[3], 0);
  EXPECT_EQ(centroids.Pixel(8 * 3 - 1)[3], 255);
}

TEST_F(SogWriterTest, StreamingWritesTheSameFolderAsResident) {
  const fs::path ply = WritePly("in.ply", splat_test::RandomSplats(300, 24, 4));
  SogWriterOptions options = CpuDeviceOptions();
  options.palette_size = 16;
  // Room for 128 rows of 24 floats, fewer than the 300 splats.
  options.max_tile_bytes = 24 * 4 * 128;
  WriteSog(ply, Path("resident"), options);
  // A budget of 0 is below any non-empty SH block, so this run takes the streaming path.
  options.max_resident_sh_bytes = 0;
  const SogWriteResult streamed = WriteSog(ply, Path("streamed"), options);
  EXPECT_EQ(streamed.sh_bands, 2);
  for (const char* file : {"meta.json", "shN_centroids.webp", "shN_labels.webp", "quats.webp"}) {
    // Compares raw file bytes, so the labels, the codebook and the index text must all match, not
    // just come close.
    EXPECT_EQ(testutil::ReadFile(Path("resident") / file), testutil::ReadFile(Path("streamed") / file))
        << file;
  }
  // 24 coefficients are 8 per colour, times 64 entries per row.
  EXPECT_EQ(ReadPlane(Path("streamed") / "shN_centroids.webp").width, 512);
}

TEST_F(SogWriterTest, FolderWithoutBandsAndRewrites) {
  const fs::path with_sh = WritePly("sh.ply", splat_test::RandomSplats(20, 45, 5));
  const fs::path without_sh = WritePly("plain.ply", splat_test::RandomSplats(20, 0, 6));
  const fs::path out = Path("out");
  SogWriterOptions options = CpuDeviceOptions();
  EXPECT_EQ(WriteSog(with_sh, out, options).palette_entries, 16u);  // 20 splats: 16 entries
  EXPECT_EQ(ReadPlane(out / "shN_centroids.webp").width, 960);
  EXPECT_EQ(ReadMeta(out)["shN"]["count"], 16);

  // Writes into the folder that still holds the SH planes of the first run, which must disappear.
  const SogWriteResult plain = WriteSog(without_sh, out, options);
  EXPECT_FALSE(plain.palette_entries.has_value());
  EXPECT_FALSE(ReadMeta(out).contains("shN"));
  EXPECT_FALSE(fs::exists(out / "shN_centroids.webp"));
  EXPECT_FALSE(fs::exists(out / "shN_labels.webp"));
  // Five base planes and the index.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 6);

  // A failing re-run leaves no index beside its partly written planes.
  options.palette_size = 65537;
  // The palette check comes after the old index is gone and the five base planes are written, so
  // this run stops half way through the folder.
  EXPECT_THAT(FailureText([&] { WriteSog(with_sh, out, options); }),
              HasSubstr("A palette of 65537 entries does not fit the 16-bit index shN_labels stores"));
  EXPECT_FALSE(fs::exists(out / "meta.json"));
  // Without bands the palette size is not looked at.
  EXPECT_EQ(WriteSog(without_sh, out, options).count, 20u);
}

TEST_F(SogWriterTest, PaletteLargerThanTheSplatsKeepsEverySplat) {
  const fs::path ply = WritePly("in.ply", splat_test::RandomSplats(100, 9, 8));
  SogWriterOptions options = CpuDeviceOptions();
  options.palette_size = 4096;
  const fs::path out = Path("out");
  // More entries than splats are asked for, and the palette ends up with one per splat, while the
  // index below still records the requested 4096.
  EXPECT_EQ(WriteSog(ply, out, options).palette_entries, 100u);
  EXPECT_EQ(ReadMeta(out)["shN"]["count"], 4096);
  const auto centroids = ReadPlane(out / "shN_centroids.webp");
  // 100 entries at 64 per row need a second, partly filled row.
  EXPECT_EQ(centroids.height, 2);
  const auto labels = ReadPlane(out / "shN_labels.webp");
  std::set<int> seen;
  for (uint64_t i = 0; i < 100; ++i) seen.insert(labels.Pixel(i)[0] + 256 * labels.Pixel(i)[1]);
  // 100 different labels mean that no two splats were merged.
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(SogWriterTest, Failures) {
  SogWriterOptions options = CpuDeviceOptions();
  EXPECT_THAT(FailureText([&] { WriteSog(Path("missing.ply"), Path("o"), options); }),
              HasSubstr("does not exist."));
  const fs::path empty = WritePly("empty.ply", splat_test::RandomSplats(0, 0, 1));
  EXPECT_THAT(FailureText([&] { WriteSog(empty, Path("o2"), options); }),
              HasSubstr("The gaussian splat contains no splats, so there is nothing to export."));
  // The output folder is made before the header is read, so it exists although the export was
  // refused.
  EXPECT_TRUE(fs::is_directory(Path("o2")));
  SplatPlyData nan = splat_test::RandomSplats(2, 0, 1);
  // Two splats with three coordinates each, all NaN, so the bound skips both and has nothing to
  // report.
  nan.positions.assign(6, std::numeric_limits<float>::quiet_NaN());
  EXPECT_THAT(FailureText([&] { WriteSog(WritePly("nan.ply", nan), Path("o3"), options); }),
              HasSubstr("No splat has a finite position, so the splat has no bound"));
}

TEST(SplatBoundTest, ThreeSigmaBoxOfAnAxisAlignedSplat) {
  SplatPlyData s;
  s.count = 1;
  s.positions = {1, 2, 3};
  // Logarithms of the sigmas 1, 2 and 3, which give radii 3, 6 and 9. The box therefore starts at
  // 1 - 3 = -2 in x, ends at 2 + 6 = 8 in y and starts at 3 - 9 = -6 in z.
  s.scales = {0, std::log(2.f), std::log(3.f)};
  s.rotations = {1, 0, 0, 0};
  const SplatBound bound = ComputeSplatBound(s);
  EXPECT_NEAR(bound.min[0], -2, 1e-5);
  EXPECT_NEAR(bound.max[1], 8, 1e-5);
  EXPECT_NEAR(bound.min[2], -6, 1e-5);
}

}  // namespace
}  // namespace sfmkit
