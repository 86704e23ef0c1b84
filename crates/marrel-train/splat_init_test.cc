// The starting splats: neighbour scales, the robust bounds, defaults of
// point data and the random splats in front of the cameras.
#include "crates/marrel-train/splat_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;
using pt::testing::SharedTestDevice;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MedianOfThree, TotalOrder) {
  struct Case {
    std::array<float, 3> v;
    float median;
  };
  for (const Case& c : std::vector<Case>{{{0.5f, 4, 1}, 1},
                                         {{1, 2, 3}, 2},
                                         {{3, 1, 2}, 2},
                                         {{-1, -0.0f, 0.0f}, -0.0f},
                                         {{kInf, 1, -kInf}, 1}}) {
    const float m = median_of_three(c.v);
    EXPECT_EQ(m, c.median);
    // EXPECT_EQ treats -0 and +0 as equal, so only the sign bit shows that -0 was chosen as the
    // middle of -1, -0 and +0.
    EXPECT_EQ(std::signbit(m), std::signbit(c.median));
  }
  // A positive NaN sorts above everything, so two finite values stay.
  EXPECT_EQ(median_of_three({kNaN, 1, 2}), 2);
  // A NaN with the sign bit set sorts below everything, so the middle moves from 2 to 1.
  EXPECT_EQ(median_of_three({-kNaN, 1, 2}), 1);
}

// A box is the default one as soon as an axis has no finite value, while a single point gives its
// own position with extent 0. In the non-finite case x keeps 0 and 1, and p = 0 puts both ranks at
// 2 × 0.5 = 1, so the centre is 1 and the extent 0.
TEST(BoundsFromPoints, QuantilesAndFallbacks) {
  struct Case {
    const char* name;
    std::vector<float> xyz;
    float p;
    SceneBounds expected;
  };
  // Ten points with x = 0 to 9, y twice that and z constant. Ranks 0 and 9 give x a centre and
  // half-size of 4.5, and the constant axis an extent of 0.
  std::vector<float> ten;
  for (int i = 0; i < 10; ++i) ten.insert(ten.end(), {float(i), float(2 * i), 5});
  const std::vector<Case> cases = {
      {"empty", {}, 0.8f, {{0, 0, 0}, {1, 1, 1}}},
      {"all z NaN", {1, 2, kNaN, 3, 4, kNaN}, 0.8f, {{0, 0, 0}, {1, 1, 1}}},
      {"one point", {1, 2, 3}, 0.8f, {{1, 2, 3}, {0, 0, 0}}},
      // ranks 0 and 9 of ten values: in f32, 10 × (1 − 0.8) / 2 truncates to 0
      {"ten", ten, 0.8f, {{4.5f, 9, 5}, {4.5f, 9, 0}}},
      {"trailing values ignored", {1, 2, 3, 7, 7}, 0.8f, {{1, 2, 3}, {0, 0, 0}}},
      {"non-finite dropped per axis", {0, 0, 0, kInf, 2, 0, 1, kNaN, 0}, 0.0f,
       {{1, 2, 0}, {0, 0, 0}}},
      {"three points", {0, 0, 0, 1, 0, 0, 0, 2, 0}, 0.75f, {{0.5f, 1, 0}, {0.5f, 1, 0}}},
  };
  for (const Case& c : cases) {
    const SceneBounds b = bounds_from_points(c.xyz, c.p);
    for (int a = 0; a < 3; ++a) {
      EXPECT_FLOAT_EQ(b.centre[a], c.expected.centre[a]) << c.name << " axis " << a;
      EXPECT_FLOAT_EQ(b.extent[a], c.expected.extent[a]) << c.name << " axis " << a;
    }
  }
}

// The three points have half-extents 0.5, 1 and 0, so s = 2 × 0.5 = 1 and the limit is 0.1. The
// first point has neighbours at 1 and 2, so its value of 0.75 is cut to that limit; the other two
// start higher still. Seven floats hold two whole points, which give six zeros.
TEST(KnnScales, SmallSetsAndTheWorkedCase) {
  struct Case {
    const char* name;
    std::vector<float> means;
    std::vector<float> expected;
  };
  const float ln01 = std::log(0.1f);
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one point", {1, 2, 3}, {0, 0, 0}},
      {"two points and a stray value", {1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 0}},
      // scene size 1, so every v is cut to 0.1
      {"three points", {0, 0, 0, 1, 0, 0, 0, 2, 0},
       {ln01, ln01, ln01, ln01, ln01, ln01, ln01, ln01, ln01}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = compute_knn_scales(c.means);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << c.name;
  }
  EXPECT_NEAR(ln01, -2.3025851f, 1e-6f);
}

// Brute-force reference of the same rule.
std::vector<float> BruteKnn(const std::vector<float>& m) {
  const size_t n = m.size() / 3;
  // The bounds come from the function under test as well, so this reference checks the neighbour
  // search and the clamping independently, but not the box.
  const SceneBounds b = bounds_from_points(m, 0.75f);
  const float s2 = 2.0f * median_of_three(b.extent);
  const float s = s2 > 0.01f ? s2 : 0.01f;
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> d;
    for (size_t j = 0; j < n; ++j) {
      const float dx = m[3 * i] - m[3 * j], dy = m[3 * i + 1] - m[3 * j + 1],
                  dz = m[3 * i + 2] - m[3 * j + 2];
      d.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    std::sort(d.begin(), d.end());
    // d includes the distance of the point to itself, so after sorting d[0] is 0 and the
    // neighbours are d[1] and d[2].
    const float v = std::clamp((d[1] + d[2]) * 0.25f, 0.001f, 0.1f * s);
    for (int k = 0; k < 3; ++k) out.push_back(std::log(v));
  }
  return out;
}

// The seed is fixed, so the 1000 points follow the same engine sequence on each run. The two
// coincident groups cover ties, where the search may return a duplicate ahead of the query point
// without changing the distances.
TEST(KnnScales, MatchesBruteForce) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3, 3);
  std::vector<float> means(3000);
  for (float& v : means) v = u(rng);
  // A duplicate pair, and a triple at one place (d1 = d2 = 0, so v = 0.001).
  for (int k = 0; k < 3; ++k) means[3 + k] = means[k];
  // Floats 30 to 38 are points 10, 11 and 12, so got[30] below is the first log-scale of a point
  // with two neighbours at distance 0.
  for (int k = 0; k < 3; ++k) means[30 + k] = means[33 + k] = means[36 + k] = 0.25f;
  const std::vector<float> got = compute_knn_scales(means);
  const std::vector<float> want = BruteKnn(means);
  ASSERT_EQ(got.size(), want.size());
  // The values are logarithms, so an absolute tolerance of 1e-5 is a relative one on the scales.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
  EXPECT_FLOAT_EQ(got[30], std::log(0.001f));
}

TEST(SplatsFromInitData, DefaultsAndRefusal) {
  InitSplatData data;
  data.means = {0, 0, 0, 1, 0, 0, 0, 2, 0};
  // data is passed by copy, so its absent lists are still absent when it is used again below.
  auto splats = splats_from_init_data(data, mr::SplatRenderMode::Default, SharedTestDevice());
  ASSERT_TRUE(splats.has_value()) << splats.error().message();
  EXPECT_EQ(splats->num_splats(), 3u);
  const std::vector<float> t = pt::ReadF32(splats->transforms.value().tensor());
  const std::vector<float> c = pt::ReadF32(splats->sh_coeffs.value().tensor());
  const std::vector<float> o = pt::ReadF32(splats->raw_opacities.value().tensor());
  // A transform row has ten floats: position at 0 to 2, rotation at 3 to 6 and log-scales at 7 to
  // 9. The points are those of the worked scale case, hence ln 0.1.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::vector<float>(t.begin() + 10 * i + 3, t.begin() + 10 * i + 7),
              (std::vector<float>{1, 0, 0, 0}));
    for (int k = 7; k < 10; ++k) EXPECT_FLOAT_EQ(t[10 * i + k], std::log(0.1f));
    EXPECT_EQ(o[i], 0.0f);
  }
  EXPECT_EQ(c, std::vector<float>(9, 0.5f));

  // Two floats make no whole point, so this is refused just as an empty list would be.
  data.means = {1, 2};
  auto empty = splats_from_init_data(data, mr::SplatRenderMode::Default, SharedTestDevice());
  ASSERT_FALSE(empty.has_value());
}

// Takes each splat back into camera coordinates and checks depth, viewing angle, rotation norm,
// scale and opacity. One camera without a given scale means c = 1, so depths lie in [0.05, 1).
TEST(RandomSplats, InFrontOfTheCameraAndInItsView) {
  mr::RenderCamera cam;
  // Turned a quarter about y and moved, so the camera axes differ from the
  // world axes.
  cam.rotation = {0, std::sin(0.7f), 0, std::cos(0.7f)};
  cam.position = {1, -2, 3};
  cam.fov_x = 1.0;
  cam.fov_y = 0.6;
  const uint32_t n = 10000;
  auto rng = platform::random::ChaCha12Rng::FromSeed(42);
  auto splats = random_splats(n, {&cam, 1}, std::nullopt, rng, mr::SplatRenderMode::Default,
                              SharedTestDevice());
  ASSERT_TRUE(splats.has_value());
  ASSERT_EQ(splats->num_splats(), n);
  const std::vector<float> t = pt::ReadF32(splats->transforms.value().tensor());
  const std::vector<float> o = pt::ReadF32(splats->raw_opacities.value().tensor());
  // Camera axes: rotation by 1.4 rad about y.
  const float ang = 1.4f;
  // These axes are written from the angle, not from the quaternion, so they check the quaternion's
  // column formulas and signs. The y axis is unchanged by a turn about y, which is why cy is
  // simply the y offset.
  const float xa[3] = {std::cos(ang), 0, -std::sin(ang)};
  const float za[3] = {std::sin(ang), 0, std::cos(ang)};
  for (uint32_t i = 0; i < n; ++i) {
    const float d[3] = {t[10 * i] - 1, t[10 * i + 1] + 2, t[10 * i + 2] - 3};
    const float cz = d[0] * za[0] + d[1] * za[1] + d[2] * za[2];
    const float cx = d[0] * xa[0] + d[1] * xa[1] + d[2] * xa[2];
    const float cy = d[1];
    ASSERT_GE(cz, 0.05f * 0.9999f) << i;
    ASSERT_LT(cz, 1.0001f) << i;
    // Sideways offset over depth is the tangent of the drawn angle, at most half the field of
    // view: 0.5 rad here and 0.3 rad for y. The factors near 1 leave room for f32 rounding.
    ASSERT_LE(std::abs(cx / cz), std::tan(0.5f) * 1.0001f) << i;
    ASSERT_LE(std::abs(cy / cz), std::tan(0.3f) * 1.0001f) << i;
    float norm = 0;
    for (int k = 3; k < 7; ++k) norm += t[10 * i + k] * t[10 * i + k];
    ASSERT_NEAR(norm, 1.0f, 1e-5f);
    // ln(1 / cbrt(10000)) = ln(1 / 21.544) = -3.0701.
    for (int k = 7; k < 10; ++k) ASSERT_NEAR(t[10 * i + k], -3.0701f, 1e-4f);
    // The sigmoid turns the raw value back into an opacity.
    const float alpha = 1.0f / (1.0f + std::exp(-o[i]));
    ASSERT_GE(alpha, 0.1f - 1e-6f);
    ASSERT_LT(alpha, 0.25f + 1e-6f);
  }
  // The same seed repeats the set.
  auto rng2 = platform::random::ChaCha12Rng::FromSeed(42);
  auto again = random_splats(n, {&cam, 1}, std::nullopt, rng2, mr::SplatRenderMode::Default,
                             SharedTestDevice());
  EXPECT_EQ(pt::ReadF32(again->transforms.value().tensor()), t);
}

// The log-scale reveals c directly, since it is ln(c / cbrt(200)), and the depth range confirms
// it. The given scale of 0.5 shows that the lower limit of 1 applies only to a scale derived from
// the cameras.
TEST(RandomSplats, SceneScaleAndRefusals) {
  mr::RenderCamera a, b;
  b.position = {2, 0, 0};
  a.fov_x = a.fov_y = b.fov_x = b.fov_y = 3.0;  // half-angles capped at 1.2
  const mr::RenderCamera cams[2] = {a, b};
  struct Case {
    std::optional<float> scale;
    float c;
  };
  // Two cameras 2 apart: 3 × 2 = 6; a given scale is used as it is.
  for (const Case& k : std::vector<Case>{{std::nullopt, 6.0f}, {10.0f, 10.0f}, {0.5f, 0.5f}}) {
    auto rng = platform::random::ChaCha12Rng::FromSeed(1);
    auto splats = random_splats(200, cams, k.scale, rng, mr::SplatRenderMode::Default,
                                SharedTestDevice());
    ASSERT_TRUE(splats.has_value());
    const std::vector<float> t = pt::ReadF32(splats->transforms.value().tensor());
    for (uint32_t i = 0; i < 200; ++i) {
      EXPECT_NEAR(t[10 * i + 7], std::log(k.c / std::cbrt(200.0f)), 1e-5f);
      // Identity rotations: depth along +z, tan of at most 1.2 rad sideways.
      const float z = t[10 * i + 2];
      EXPECT_GE(z, 0.05f * k.c * 0.9999f);
      EXPECT_LT(z, k.c * 1.0001f);
      // The cameras differ in x, so the x offset would depend on which one was drawn; y does not.
      EXPECT_LE(std::abs(t[10 * i + 1] / z), std::tan(1.2f) * 1.0001f);
    }
  }
  auto rng = platform::random::ChaCha12Rng::FromSeed(1);
  // The refusal comes before the first draw, so no camera is looked up in the empty list.
  EXPECT_FALSE(random_splats(10, {}, std::nullopt, rng, mr::SplatRenderMode::Default,
                             SharedTestDevice())
                   .has_value());
}

}  // namespace
}  // namespace marrel::train
