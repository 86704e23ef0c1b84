/*
 * Checks the conversion through its visible effects. The band matrices are read back by rotating
 * unit vectors and compared with closed-form values, rows of each supported width are rotated to
 * check band 1 in all channels, and a few splats go through the whole conversion, including
 * unusable quaternions.
 */
#include "sfmkit/exe/splat/sog_axes.h"

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// The dense matrix of one band: column j is the band's image of unit vector j.
std::vector<std::vector<double>> BandMatrix(const std::vector<ShBandRotation>& rotations, int band) {
  const uint64_t c = 15;
  const ShBandRotation& r = rotations[band - 1];
  std::vector<std::vector<double>> m(r.size, std::vector<double>(r.size));
  for (uint64_t j = 0; j < r.size; ++j) {
    std::vector<float> row(3 * c, 0.f);
    // Only the red channel is set and read. A single 1 at place j makes the rotated band equal to
    // column j of its matrix.
    row[r.offset + j] = 1.f;
    ApplyShRotation(rotations, c, row.data(), 1);
    for (uint64_t i = 0; i < r.size; ++i) m[i][j] = row[r.offset + i];
  }
  return m;
}

TEST(ShRotationTest, BandsMatchTheTurnAboutX) {
  const auto rotations = BuildShRotation();
  ASSERT_EQ(rotations.size(), 3u);
  // The counts show that the fit's noise was dropped: a stray tiny entry would raise them without
  // visibly changing the matrices below.
  EXPECT_EQ(rotations[0].entries.size(), 3u);
  EXPECT_EQ(rotations[1].entries.size(), 7u);
  EXPECT_EQ(rotations[2].entries.size(), 13u);
  // The rows of the expected matrices are unit vectors, which ties these constants together: h * h
  // + 0.25 = 1, a * a + b * b = 1 and d * d + 0.0625 = 1.
  const double h = 0.8660254037844386, a = 0.7905694150420949, b = 0.6123724356957945,
               d = 0.9682458365518543;
  const std::vector<std::vector<double>> expected[3] = {
      {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 0, -1, 0},
       {0, -1, 0, 0, 0},
       {0, 0, -0.5, 0, -h},
       {1, 0, 0, 0, 0},
       {0, 0, -h, 0, 0.5}},
      {{0, 0, 0, a, 0, -b, 0},
       {0, -1, 0, 0, 0, 0, 0},
       {0, 0, 0, b, 0, a, 0},
       {-a, 0, -b, 0, 0, 0, 0},
       {0, 0, 0, 0, -0.25, 0, -d},
       {b, 0, -a, 0, 0, 0, 0},
       {0, 0, 0, 0, -d, 0, 0.25}},
  };
  for (int band = 1; band <= 3; ++band) {
    const auto m = BandMatrix(rotations, band);
    for (size_t i = 0; i < m.size(); ++i)
      for (size_t j = 0; j < m.size(); ++j)
        EXPECT_NEAR(m[i][j], expected[band - 1][i][j], 1e-6) << "band " << band << " (" << i
                                                             << ", " << j << ")";
  }
}

TEST(ShRotationTest, OnlyTheBandsACarriesAreRotated) {
  const auto rotations = BuildShRotation();
  for (uint64_t c : {3u, 8u, 15u}) {
    std::vector<float> row(3 * c);
    // Distinct values from 1 to 3 * c reveal a mix-up of places or channels.
    for (uint64_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i + 1);
    const std::vector<float> before = row;
    ApplyShRotation(rotations, c, row.data(), 1);
    // Band 1 of every channel: new = (-old[1], old[0], old[2]).
    for (uint64_t ch = 0; ch < 3; ++ch) {
      // Exact comparison works because the error of the fit, held small by the check in
      // BuildShRotation, vanishes in the rounding to float.
      EXPECT_EQ(row[ch * c + 0], -before[ch * c + 1]);
      EXPECT_EQ(row[ch * c + 1], before[ch * c + 0]);
      EXPECT_EQ(row[ch * c + 2], before[ch * c + 2]);
    }
  }
}

TEST(ConvertSplatsTest, PositionsAndQuaternions) {
  SplatPlyData s;
  s.count = 3;
  s.positions = {1, 2, 3, 0, 0, 0, 0, 0, 0};
  // The identity, an all-zero quaternion and one with a NaN; the last two are replaced by the
  // identity, so all three must give the same result.
  s.rotations = {1, 0, 0, 0, 0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0};
  s.scales = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  ConvertSplatsToSogAxes(BuildShRotation(), s);
  EXPECT_EQ(s.positions[0], 1.f);
  EXPECT_EQ(s.positions[1], 3.f);
  EXPECT_EQ(s.positions[2], -2.f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.rotations[4 * i], 0.70710677f);
    EXPECT_EQ(s.rotations[4 * i + 1], -0.70710677f);
    EXPECT_EQ(s.rotations[4 * i + 2], 0.f);
    EXPECT_EQ(s.rotations[4 * i + 3], 0.f);
  }
  // A turn does not alter the extent of a splat along its own axes, so the scales must stay as
  // they were.
  EXPECT_EQ(s.scales, (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

}  // namespace
}  // namespace sfmkit
