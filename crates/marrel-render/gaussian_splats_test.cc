/*
 * Checks the splat parameter container on a two-splat scene: packing raw host arrays into one
 * record, folding in a minimum scale, uniform scaling, changing the SH degree, and moving between
 * plain and gradient-tracked values. TwoSplats builds the input, and ReadF32 brings results back
 * to the host for comparison. Beside the numbers, the tests compare parameter ids, which must stay
 * the same when a value is replaced, and buffers, whose equality shows that nothing was copied.
 * Changes are applied to s.clone(), so the source remains available as the reference.
 */
#include "crates/marrel-render/gaussian_splats.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-render/sh.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

Splats TwoSplats(uint32_t coeffs_per_channel) {
  std::vector<float> sh(2 * coeffs_per_channel * 3);
  // A ramp gives every coefficient its own value, so a swapped or misplaced one shows up. With 16
  // coefficients per channel it runs from 0.01 to 0.96 over 96 floats.
  for (size_t i = 0; i < sh.size(); ++i) sh[i] = 0.01f * static_cast<float>(i + 1);
  auto s = Splats::from_raw(std::vector<float>{0, 1, 2, 3, 4, 5},
                            std::vector<float>{1, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f},
                            std::vector<float>{-1, -2, -3, 0, 0.5f, 1}, sh,
                            std::vector<float>{20, -20}, SplatRenderMode::Mip,
                            SharedTestDevice());
  // The result is dereferenced without a check, so the arrays above must stay consistent: 3
  // position, 4 rotation, 3 log-scale and 1 opacity value per splat.
  return std::move(*s);
}

TEST(Splats, FromRawLaysOutTheRecord) {
  const Splats s = TwoSplats(16);
  EXPECT_EQ(s.transforms.value().shape(), (pt::Shape{2, 10}));
  EXPECT_EQ(s.sh_coeffs.value().shape(), (pt::Shape{2, 16, 3}));
  EXPECT_EQ(s.sh_degree(), 3u);
  EXPECT_EQ(s.render_mode, SplatRenderMode::Mip);
  EXPECT_TRUE(s.transforms.requires_grad());
  EXPECT_FALSE(s.min_scale.has_value());
  // The three separate arrays are interleaved per splat: columns 0-2 hold the position, 3-6 the
  // rotation and 7-9 the log scales. Splat 1 therefore starts at index 10 with 3, 4, 5.
  EXPECT_EQ(pt::ReadF32(s.transforms.value().tensor()),
            (std::vector<float>{0, 1, 2, 1, 0, 0, 0, -1, -2, -3, 3, 4, 5, 0.5f, 0.5f, 0.5f, 0.5f,
                                0, 0.5f, 1}));
  const auto empty = Splats::from_raw({}, {}, {}, {}, {}, SplatRenderMode::Default,
                                      SharedTestDevice());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Splats::from_raw needs at least one splat");
}

TEST(Splats, MinScaleFold) {
  Splats s = TwoSplats(1);
  const auto [zero, has] = s.min_scale_or_zeros();
  EXPECT_FALSE(has);
  EXPECT_EQ(pt::ReadF32(zero), std::vector<float>{0});
  // Without a minimum scale the values pass unchanged, and baking keeps the
  // record.
  const auto [t0, r0] = s.apply_min_scale();
  EXPECT_EQ(t0.tensor().buffer(), s.transforms.value().tensor().buffer());
  EXPECT_EQ(r0.tensor().buffer(), s.raw_opacities.value().tensor().buffer());

  // m = 0 keeps the scales, but clamps the opacities.
  const auto [t, r] = fold_min_scale(s.transforms.value(), s.raw_opacities.value(),
                                     pt::Tensor::Zeros(SharedTestDevice(), {2}, pt::DType::kF32));
  const auto tv = pt::ReadF32(t.tensor());
  // Indices 7 and 19 are the first log scale of splat 0 and the last of splat 1, the two ends of
  // the scale data.
  EXPECT_NEAR(tv[7], -1, 1e-6);
  EXPECT_NEAR(tv[19], 1, 1e-6);
  const auto rv = pt::ReadF32(r.tensor());
  // The sigmoid of 20 is about 1 - 2e-9, which rounds to 1 in float and would have an infinite
  // logit. Clamping to 0.999999 gives a logit near 13.8; likewise -20 is raised to 1e-6, giving
  // about -13.8.
  EXPECT_NEAR(rv[0], std::log(0.999999f / (1 - 0.999999f)), 1e-2);
  EXPECT_NEAR(rv[1], std::log(1e-6 / (1 - 1e-6)), 1e-3);

  // A large minimum scale: every axis near m, the opacity floored.
  s.min_scale = pt::Tensor::FromHost(SharedTestDevice(), std::vector<float>{100, 0.5f}, {2});
  const pt::ParamId tid = s.transforms.id(), rid = s.raw_opacities.id();
  const Splats baked = s.clone().bake_min_scale();
  EXPECT_FALSE(baked.min_scale.has_value());
  EXPECT_EQ(baked.transforms.id(), tid);
  EXPECT_EQ(baked.raw_opacities.id(), rid);
  const auto bt = pt::ReadF32(baked.transforms.value().tensor());
  // The splat's own scales are exp(-1), exp(-2) and exp(-3), at most 0.37, so beside 100 they
  // vanish and all three log scales land at ln 100, about 4.605.
  for (int k = 7; k < 10; ++k) EXPECT_NEAR(bt[k], std::log(100.0), 1e-3);
  EXPECT_NEAR(pt::ReadF32(baked.raw_opacities.value().tensor())[0], std::log(1e-6 / (1 - 1e-6)),
              1e-2);
  // The clone is untouched.
  EXPECT_TRUE(s.min_scale.has_value());
}

TEST(Splats, ScaleAndShDegree) {
  Splats s = TwoSplats(16);
  s.min_scale = pt::Tensor::FromHost(SharedTestDevice(), std::vector<float>{1, 2}, {2});
  const auto before = pt::ReadF32(s.transforms.value().tensor());
  const pt::ParamId id = s.transforms.id();
  const Splats same = s.clone().scaled_by(1);
  EXPECT_EQ(pt::ReadF32(same.transforms.value().tensor()), before);
  const Splats twice = s.clone().scaled_by(2);
  EXPECT_EQ(twice.transforms.id(), id);
  const auto after = pt::ReadF32(twice.transforms.value().tensor());
  for (int i = 0; i < 20; ++i) {
    const int col = i % 10;
    // Positions scale linearly, rotations stay, and log scales shift by ln 2 because they are
    // stored as logarithms. For splat 1, x goes from 3 to 6; for splat 0, the first log scale goes
    // from -1 to about -0.307.
    const double want = col < 3 ? 2 * before[i] : col >= 7 ? before[i] + std::log(2.0) : before[i];
    EXPECT_NEAR(after[i], want, 1e-6) << i;
  }
  // The minimum scale is stored linearly, so it is multiplied by the factor rather than shifted.
  EXPECT_EQ(pt::ReadF32(*twice.min_scale), (std::vector<float>{2, 4}));

  // Degree 3 to 1 keeps the first 4 of 16 coefficients per channel; to 3
  // leaves the value alone.
  const auto coeffs = pt::ReadF32(s.sh_coeffs.value().tensor());
  const pt::ParamId sh_id = s.sh_coeffs.id();
  const Splats one = s.clone().with_sh_degree(1);
  EXPECT_EQ(one.sh_coeffs.id(), sh_id);
  EXPECT_EQ(one.sh_coeffs.value().shape(), (pt::Shape{2, 4, 3}));
  const auto kept = pt::ReadF32(one.sh_coeffs.value().tensor());
  for (int g = 0; g < 2; ++g) {
    // Truncation happens within each splat: the strides are 4 · 3 = 12 floats after and 16 · 3 =
    // 48 before, so splat 1 must start from old index 48, not 12.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(kept[12 * g + i], coeffs[48 * g + i]);
  }
  EXPECT_EQ(s.clone().with_sh_degree(3).sh_coeffs.value().tensor().buffer(),
            s.sh_coeffs.value().tensor().buffer());
  // Degree 0 to 3 appends 15 zero coefficients per channel.
  const Splats dc = TwoSplats(1);
  const Splats three = dc.clone().with_sh_degree(3);
  EXPECT_EQ(three.sh_coeffs.id(), dc.sh_coeffs.id());
  EXPECT_EQ(three.sh_coeffs.requires_grad(), dc.sh_coeffs.requires_grad());
  const auto grown = pt::ReadF32(three.sh_coeffs.value().tensor());
  ASSERT_EQ(grown.size(), 96u);
  const auto dcv = pt::ReadF32(dc.sh_coeffs.value().tensor());
  for (int g = 0; g < 2; ++g) {
    // The first three floats of each 48-float block are the old degree-0 colour; padding the end
    // of the whole array instead would misplace splat 1.
    for (int i = 0; i < 48; ++i) EXPECT_EQ(grown[48 * g + i], i < 3 ? dcv[3 * g + i] : 0.0f);
  }
}

TEST(Splats, ShDegreeOfCoefficientCounts) {
  const uint64_t counts[] = {1, 4, 9, 16, 25};
  // The accepted counts are the squares (d + 1)², so 16 maps to degree 3.
  for (uint32_t d = 0; d < 5; ++d) EXPECT_EQ(sh_degree_from_coeffs(counts[d]), d);
  try {
    sh_degree_from_coeffs(2);
    ADD_FAILURE();
  } catch (const marrel::InternalFault& f) {
    EXPECT_STREQ(f.what(), "Invalid nr. of sh bases 2");
  }
}

TEST(Splats, GraphMoves) {
  const Splats s = TwoSplats(1);
  const Splats detached = s.detach();
  EXPECT_FALSE(detached.transforms.value().requires_grad());
  EXPECT_EQ(detached.transforms.id(), s.transforms.id());
  // Detaching clears tracking on the value, while the parameter keeps its own requires_grad flag.
  // That flag lets into_autodiff restore tracking afterwards.
  EXPECT_TRUE(detached.transforms.requires_grad());
  const Splats attached = detached.clone().into_autodiff();
  EXPECT_TRUE(attached.transforms.value().requires_grad());
  EXPECT_TRUE(attached.raw_opacities.value().requires_grad());
  EXPECT_EQ(attached.sh_coeffs.id(), s.sh_coeffs.id());
  EXPECT_EQ(attached.transforms.value().tensor().buffer(), s.transforms.value().tensor().buffer());
}

}  // namespace
}  // namespace marrel::render
