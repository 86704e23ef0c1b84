/*
 * Exercises camera arithmetic on the host: parameter checks, clamp limits, the half angle of view,
 * tile counts, focal lengths, inverse distortion, the view matrix and the words handed to kernels.
 * Expected values come from closed formulas written out in the tests, from hand-worked numbers, or
 * from a round trip through the inverse function. The tests share no state and can run in any
 * order. Geometry is mostly compared within a tolerance, while the word layouts are compared
 * exactly, since there the bits themselves are the result.
 */
#include "crates/marrel-render/camera.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace marrel::render {
namespace {

// The largest finite float, which lim_r holds when no radius limit applies.
constexpr float kFloatMax = 3.4028235e38f;

TEST(ScaramuzzaParams, LargestUsableRadius) {
  // An empty s_max means the coefficients must be refused; a tolerance of 0 demands the exact
  // value.
  struct Case {
    float a2, a3, a4, c, d, e;
    std::optional<double> s_max;
    double tolerance;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0, 0, 0, 1, 0, 0, 16.0, 0},             // every radius usable
      {0, 0, 0, 2, 1, 2, std::nullopt, 0},     // c = d·e: singular sensor matrix
      {inf, 0, 0, 1, 0, 0, std::nullopt, 0},   // non-finite coefficient
      {0, 0, 0, 1, 0, NAN, std::nullopt, 0},
      {1, 0, 0, 1, 0, 0, 1.0, 1e-6},           // f(r) = r·f'(r) at r = 1
      {1e7f, 0, 0, 1, 0, 0, std::nullopt, 0},  // about 0.000316, below 0.001
      {0, 0, -1, 1, 0, 0, 1.087, 2e-3},        // the 110-degree limit
  };
  for (const Case& c : cases) {
    const auto got = make_scaramuzza_params(c.a2, c.a3, c.a4, c.c, c.d, c.e);
    // This has to be an ASSERT: on a mismatch it leaves the test before an empty result is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.s_max.has_value()) << c.a2 << " " << c.a4;
    if (c.s_max) {
      EXPECT_NEAR(got->s_max, *c.s_max, c.tolerance) << c.a2 << " " << c.a4;
    }
  }
  // The 110-degree limit lies where atan2(r, 1 - r⁴) is 110 degrees.
  const auto s = *make_scaramuzza_params(0, 0, -1, 1, 0, 0);
  const double r = s.s_max;
  // atan2 is needed because 1 - r⁴ is negative here: r near 1.087 gives about -0.40, an angle past
  // 90 degrees.
  EXPECT_NEAR(std::atan2(r, 1 - r * r * r * r), 1.9198621771937625, 1e-6);
}

TEST(JacobianClampLimits, PerModel) {
  const double fov = 1.2;
  RenderCamera cam;
  cam.fov_x = fov;
  cam.fov_y = 0.9;
  const auto [fx, fy] = focal_lengths_from_fov(cam, 640, 480);
  // The principal point at the image centre makes the limits symmetric. Half the width over fx is
  // tan(0.6), about 0.684, and the factor 1.3 puts the limit 30 % outside the image edge, at about
  // 0.889.
  const PinholeParams pin{fx, fy, 320, 240};
  const JacobianClampLimits pinhole = compute_jacobian_clamp_limits(640, 480, pin, PinholeModel{});
  EXPECT_NEAR(pinhole.lim_pos_x, 1.3 * std::tan(fov / 2), 1e-5);
  EXPECT_NEAR(pinhole.lim_neg_x, -1.3 * std::tan(fov / 2), 1e-5);
  EXPECT_NEAR(pinhole.lim_pos_y, 1.3 * std::tan(0.45), 1e-5);
  EXPECT_EQ(pinhole.lim_r, kFloatMax);

  // A Brown camera without distortion: the pinhole limits, with the radius
  // limit the hypotenuse of the widest limits.
  const JacobianClampLimits brown = compute_jacobian_clamp_limits(640, 480, pin, BrownParams{});
  EXPECT_NEAR(brown.lim_pos_x, pinhole.lim_pos_x, 1e-6);
  EXPECT_NEAR(brown.lim_neg_y, pinhole.lim_neg_y, 1e-6);
  EXPECT_NEAR(brown.lim_r, std::hypot(pinhole.lim_pos_x, pinhole.lim_pos_y), 1e-5);
  // A radius beyond 16 has no radius limit.
  const PinholeParams tiny{1, 1, 320, 240};
  // With fx = fy = 1 the widest limits are 1.3·320 = 416 and 1.3·240 = 312, whose hypotenuse is
  // 520.
  EXPECT_EQ(compute_jacobian_clamp_limits(640, 480, tiny, BrownParams{}).lim_r, kFloatMax);

  const JacobianClampLimits sc = compute_jacobian_clamp_limits(640, 480, pin, ScaramuzzaParams{});
  EXPECT_EQ(sc, (JacobianClampLimits{0, 0, 0, 0, kFloatMax}));
}

TEST(HalfMaxRenderFov, CapAndScale) {
  RenderCamera cam;
  cam.fov_x = cam.fov_y = 5;
  // Half the diagonal widened by 5 % would be 0.5·1.05·5·√2, about 3.71, so the cap just below pi
  // applies.
  EXPECT_FLOAT_EQ(compute_half_max_render_fov(cam), 3.1415923f);
  cam.fov_x = cam.fov_y = 1;
  EXPECT_NEAR(compute_half_max_render_fov(cam), 0.5 * 1.05 * std::sqrt(2.0), 1e-6);
  // Scaramuzza without distortion: the angle of the farthest corner, widened
  // by 5 %.
  cam.model = ScaramuzzaParams{};
  // For this model the fields are linear extents, so the corner lies at (1, 0.5), 1.118 from the
  // axis; widened it is 1.174, an angle of about 0.865.
  cam.fov_x = 2;
  cam.fov_y = 1;
  EXPECT_NEAR(compute_half_max_render_fov(cam), std::atan(1.05 * std::hypot(1.0, 0.5)), 1e-6);
}

TEST(TileBounds, RoundsUp) {
  EXPECT_EQ(TileBounds(17, 16), (std::array<uint32_t, 2>{2, 1}));
  EXPECT_EQ(TileBounds(16, 16), (std::array<uint32_t, 2>{1, 1}));
  // 1080 / 16 is 67.5, so the half-covered last row still counts, while 1920 divides evenly and
  // gains no extra column.
  EXPECT_EQ(TileBounds(1920, 1080), (std::array<uint32_t, 2>{120, 68}));
  EXPECT_EQ(TileBounds(1, 1), (std::array<uint32_t, 2>{1, 1}));
}

TEST(FocalLengths, RoundTripEveryModel) {
  const RenderCameraModel models[] = {PinholeModel{},
                                      BrownParams{0.1f, -0.02f, 0.001f, 0, 0.01f, 0, 0, 0, 0},
                                      *make_scaramuzza_params(-0.1f, 0.01f, 0, 1, 0, 0)};
  for (const RenderCameraModel& model : models) {
    for (double focal : {300.0, 800.0}) {
      RenderCamera cam;
      cam.model = model;
      cam.fov_x = fov_from_focal(focal, 640, model);
      // The y focal length differs from the x one so that swapped axes would fail.
      cam.fov_y = fov_from_focal(focal * 1.1, 480, model);
      const auto [fx, fy] = focal_lengths_from_fov(cam, 640, 480);
      EXPECT_NEAR(fx, focal, 1e-3 * focal) << ModelTag(model);
      EXPECT_NEAR(fy, focal * 1.1, 1e-3 * focal) << ModelTag(model);
    }
  }
  // Scaramuzza fields of view are linear extents.
  EXPECT_DOUBLE_EQ(fov_from_focal(400, 800, ScaramuzzaParams{}), 2.0);
}

TEST(BrownInverse, UndoesTheRadialFactor) {
  const BrownParams b{0.2f, 0.05f, 0, 0, 0.1f, 0, 0, 0, 0};
  for (double t : {0.0, 0.1, 0.7, 1.5}) {
    const double x = t * brown_radial_factor(t, b);
    EXPECT_NEAR(brown_undistort_radius(x, b), t, 1e-9) << t;
    EXPECT_NEAR(*brown_undistort_search(x, b), t, 1e-9) << t;
  }
  // A target beyond every distorted radius up to 16 is not found.
  const BrownParams shrinking{-0.9f, 0, 0, 0, 5, 0, 0, 0, 0};
  EXPECT_FALSE(brown_undistort_search(100, shrinking).has_value());
}

TEST(ViewMatrix, InvertsThePose) {
  // 90 degrees about z, camera at (1, 2, 3).
  const float s = std::sqrt(0.5f);
  const auto m = ViewMatrix({0, 0, s, s}, {1, 2, 3});
  // The camera centre maps to the origin; the world x axis to camera -y.
  const auto apply = [&](float x, float y, float z, int row) {
    // The matrix is stored column by column: entry (row, column) is at 4·column + row, and the
    // translation sits in words 12 to 14.
    return m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
  };
  for (int row = 0; row < 3; ++row) EXPECT_NEAR(apply(1, 2, 3, row), 0, 1e-6);
  EXPECT_NEAR(apply(2, 2, 3, 0), 0, 1e-6);
  EXPECT_NEAR(apply(2, 2, 3, 1), -1, 1e-6);
  EXPECT_EQ(m[15], 1);
  EXPECT_EQ(m[3], 0);
}

TEST(CameraOptionWords, FoldedMultiplesAndIdentity) {
  const BrownParams b{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.01f, 0.02f};
  const auto w = CameraOptionWords(b);
  EXPECT_EQ(w[0], 1u);
  // Derived words are compared bit for bit, so the expected value must repeat the same float
  // operations.
  EXPECT_EQ(std::bit_cast<float>(w[17]), 0.01f + 0.01f);
  EXPECT_EQ(std::bit_cast<float>(w[20]), 6.0f * 0.02f);
  const ScaramuzzaParams s{0.1f, 0.2f, 0.3f, 1, 0, 0, 2};
  const auto ws = CameraOptionWords(s);
  EXPECT_EQ(ws[0], 2u);
  // This is 1 + a2·s² + a3·s³ + a4·s⁴ at s_max = 2, about 7.8. The grouping fixes the rounding and
  // must match the production expression.
  EXPECT_EQ(std::bit_cast<float>(ws[29]), (0.3f * 4.0f) * 4.0f + ((0.2f * 4.0f) * 2.0f + (0.1f * 4.0f + 1.0f)));
  // Model equality is the float comparison; option words are bit patterns.
  EXPECT_EQ(RenderCameraModel(BrownParams{0.0f}), RenderCameraModel(BrownParams{-0.0f}));
  EXPECT_NE(CameraOptionWords(BrownParams{0.0f}), CameraOptionWords(BrownParams{-0.0f}));
  EXPECT_NE(RenderCameraModel(BrownParams{NAN}), RenderCameraModel(BrownParams{NAN}));
}

TEST(KernelRecord, ScalarOrder) {
  RenderCamera cam;
  cam.position = {1, 2, 3};
  ProjectUniforms u = MakeProjectUniforms(cam, 40, 20, 2, 7, 0.5f);
  // The visible count is no argument of MakeProjectUniforms and is set afterwards; it lands in
  // word 31.
  u.num_visible = 5;
  const auto w = KernelRecordWords(u);
  EXPECT_EQ(std::bit_cast<float>(w[12]), u.half_max_render_fov);
  EXPECT_EQ(std::bit_cast<float>(w[13]), u.pinhole_params.fx);
  EXPECT_EQ(std::bit_cast<float>(w[15]), 20.0f);  // cx
  EXPECT_EQ(std::bit_cast<float>(w[21]), u.jacobian_clamp_limits.lim_r);
  EXPECT_EQ(std::bit_cast<float>(w[24]), 3.0f);
  // Image size, then the tile grid (40 and 20 pixels round up to 3 and 2 tiles), the two integer
  // arguments, and num_visible.
  const uint32_t ints[] = {40, 20, 3, 2, 2, 7, 5};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(w[25 + i], ints[i]) << i;
  EXPECT_EQ(std::bit_cast<float>(w[32]), 0.5f);
}

}  // namespace
}  // namespace marrel::render
