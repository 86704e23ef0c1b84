// Footprint counts of a rendered view against a CPU walk of the same
// bookkeeping, their refusals, and the scaling of scores by their maximum.
#include "crates/marrel-train/view_score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/render.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;
using pt::testing::SharedTestDevice;

// A side of 32 gives a 2 × 2 grid of 16-pixel tiles and 1024 pixels, so the tests cover tile
// indexing both across and down.
constexpr uint32_t kSize = 32;

// `n` splats of degree 0 in front of a camera at the origin (or, with
// `behind`, behind it), a few pixels across on a 32 × 32 view.
mr::Splats SceneSplats(uint32_t n, bool behind) {
  // The fixed seed makes equal arguments give an equal scene, so tests can rebuild one instead of
  // sharing it.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> xy(-0.9f, 0.9f), z(3.5f, 6), ls(-2.4f, -1.4f),
      q(-1, 1), raw(-1, 2.5f), dc(0.5f, 2);
  std::vector<float> transforms, coeffs, opac;
  for (uint32_t i = 0; i < n; ++i) {
    // The x and y below are scaled by this depth, so x / z stays within ±0.36 however far away a
    // splat lies, and a negative depth moves the same layout behind the camera.
    const float zz = behind ? -z(rng) : z(rng);
    // A braced list is evaluated left to right, which fixes the order of the random draws. The
    // first of the four q values is shifted to at least 0.5, so the four can never all be zero.
    transforms.insert(transforms.end(), {xy(rng) * zz / 2.5f, xy(rng) * zz / 2.5f, zz,
                                         q(rng) + 1.5f, q(rng), q(rng), q(rng), ls(rng), ls(rng),
                                         ls(rng)});
    for (int k = 0; k < 3; ++k) coeffs.push_back(dc(rng));
    opac.push_back(raw(rng));
  }
  const pt::Device& d = SharedTestDevice();
  mr::Splats s;
  s.transforms = pt::Param(Tensor::FromHost(d, transforms, {n, 10}), true);
  s.sh_coeffs = pt::Param(Tensor::FromHost(d, coeffs, {n, 1, 3}), true);
  s.raw_opacities = pt::Param(Tensor::FromHost(d, opac, {n}), true);
  return s;
}

// The pass decides what the auxiliary output holds: Backward keeps one pixel_last_isect value per
// pixel, while Forward leaves a single element, which the refusal test relies on.
mr::RenderOutput RenderScene(uint32_t n, mr::RenderPass pass) {
  const mr::RenderInputs in = render_inputs_of(SceneSplats(n, false));
  mr::RenderSettings settings;
  settings.img_size = {kSize, kSize};
  settings.pass = pass;
  mr::RenderCamera cam;
  cam.fov_x = cam.fov_y = 0.9;
  return mr::render_forward(in, cam, settings);
}

// The count of every splat by walking each bad pixel's composited range.
std::vector<float> CpuCounts(const mr::RenderAux& a, const std::vector<float>& error,
                             uint32_t num_splats, float threshold) {
  // The indices into `host` below follow the order of this list, so the two must change together.
  const Tensor reads[] = {a.compact_gid_from_isect, a.tile_offsets, a.pixel_last_isect,
                          a.projected_splats, a.global_from_compact_gid};
  const auto host = pt::ReadBack(reads);
  const auto gid = host[0].u32(), offsets = host[1].u32(), last = host[2].u32(),
             gfc = host[4].u32();
  const auto proj = host[3].f32();
  std::vector<float> counts(num_splats, 0.0f);
  const uint32_t tile_bw = (kSize + 15) / 16;
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const uint32_t p = y * kSize + x;
      // The negated comparison also skips NaN errors, which `error[p] <= threshold` would let
      // through.
      if (!(error[p] > threshold)) continue;
      // Tiles are numbered row by row: pixel (20, 17) falls in tile 1 + 1 * 2 = 3.
      const uint32_t t = x / 16 + (y / 16) * tile_bw;
      // Offsets come in pairs per tile, and the first of a pair is the start. The end is the
      // pixel's own exclusive bound, so entries past it are not credited to this pixel.
      for (uint32_t i = offsets[2 * t]; i < last[p]; ++i) {
        // Each projected splat takes nine floats: 0 and 1 are the centre, 2 to 4 the symmetric
        // quadratic form, and 5 the peak alpha.
        const float* r = &proj[9 * gid[i]];
        const float dx = (static_cast<float>(x) + 0.5f) - r[0];
        const float dy = (static_cast<float>(y) + 0.5f) - r[1];
        // The cross term isn't halved because it occurs twice in the form. With r[2] = r[4] = 1,
        // r[3] = 0 and dx = dy = 1, sigma is 1 and the falloff about 0.37.
        const float sigma = ((r[2] * dx) * dx + (r[4] * dy) * dy) * 0.5f + (r[3] * dx) * dy;
        const float alpha = std::min(0.999f, r[5] * std::exp(-sigma));
        // A negative sigma would make the falloff grow with distance, so it is rejected. The list
        // holds compact indices, and gfc turns them into indices of the whole scene before
        // counting.
        if (sigma >= 0.0f && alpha >= 0.003921569f) counts[gfc[gid[i]]] += 1.0f;
      }
    }
  }
  return counts;
}

// Passes the bookkeeping through unchanged, so a test varies just the error map, the splat count
// and the threshold.
Tensor Counts(const mr::RenderAux& a, Tensor error, uint32_t n, float threshold) {
  return footprint_counts(std::move(error), a.compact_gid_from_isect, a.tile_offsets,
                          a.pixel_last_isect, a.projected_splats, a.global_from_compact_gid, n,
                          kSize, kSize, threshold);
}

TEST(FootprintCounts, EqualACpuWalkOfTheRenderBookkeeping) {
  const uint32_t n = 40;
  const mr::RenderOutput r = RenderScene(n, mr::RenderPass::Backward);
  // With few visible splats, the comparison below could pass on counts that are nearly all zero.
  ASSERT_GT(r.aux.num_visible, 10u);
  std::vector<float> error(kSize * kSize);
  // Seven shares no factor with ten, so the errors cycle through 0.0 to 0.9. About four pixels in
  // ten exceed 0.5, nine in ten exceed 0, and none exceeds 1.
  for (uint32_t p = 0; p < error.size(); ++p) error[p] = static_cast<float>((p * 7) % 10) / 10.0f;
  error[5] = 0.5f;  // exactly the threshold: not counted
  // NaN exceeds no threshold, so this pixel must not count even at 0.
  error[6] = NAN;
  const Tensor e = Tensor::FromHost(SharedTestDevice(), error, {kSize, kSize});
  for (float threshold : {0.5f, 0.0f, 1.0f}) {
    const std::vector<float> want = CpuCounts(r.aux, error, n, threshold);
    // Counts are small whole numbers, which floats hold exactly, so exact equality is fair here.
    EXPECT_EQ(pt::ReadF32(Counts(r.aux, e, n, threshold)), want) << "threshold " << threshold;
    if (threshold >= 1.0f) {
      EXPECT_EQ(want, std::vector<float>(n, 0.0f));
    }
  }
  // Guards against both sides agreeing merely because nothing was counted.
  float total = 0;
  for (float c : CpuCounts(r.aux, error, n, 0.0f)) total += c;
  EXPECT_GT(total, 100.0f) << "the scene covers many bad pixels";
}

TEST(FootprintCounts, RefuseMapsAndBookkeepingThatDoNotFit) {
  const mr::RenderOutput backward = RenderScene(6, mr::RenderPass::Backward);
  const mr::RenderOutput forward = RenderScene(6, mr::RenderPass::Forward);
  // Returns the message, or a marker text when nothing is thrown, so a missing refusal shows up as
  // a failed comparison.
  const auto fault = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const InternalFault& e) {
      return e.what();
    }
    return "(no fault)";
  };
  const pt::Device& d = SharedTestDevice();
  const Tensor one_more = Tensor::Zeros(d, {kSize * kSize + 1}, pt::DType::kF32);
  // This map is flat rather than 32 × 32; the check concerns the number of elements.
  const Tensor right = Tensor::Zeros(d, {kSize * kSize}, pt::DType::kF32);
  EXPECT_EQ(fault([&] { Counts(backward.aux, one_more, 6, 0.5f); }),
            "the error map has one value per pixel (1025 elements, expected 1024)");
  EXPECT_EQ(fault([&] { Counts(forward.aux, right, 6, 0.5f); }),
            "the forward must have kept its per-pixel bookkeeping (a Backward pass) (1 elements, "
            "expected 1024)");
  // The float error map stands in for the offsets here. It is the type that must be refused,
  // before any value is used as an index.
  EXPECT_EQ(fault([&] {
              footprint_counts(right, backward.aux.compact_gid_from_isect, right,
                               backward.aux.pixel_last_isect, backward.aux.projected_splats,
                               backward.aux.global_from_compact_gid, 6, kSize, kSize, 0.5f);
            }),
            "input tensor `tile_offsets` of `footprint_counts` must be integer but is f32");
  // An error map wrapped as a leaf variable is refused, whereas the plain tensors above are
  // accepted.
  EXPECT_EQ(fault([&] {
              footprint_counts(pt::Var::Leaf(right, true), backward.aux.compact_gid_from_isect,
                               backward.aux.tile_offsets, backward.aux.pixel_last_isect,
                               backward.aux.projected_splats,
                               backward.aux.global_from_compact_gid, 6, kSize, kSize, 0.5f);
            }),
            "not implemented: Backend not supported for custom op `footprint_counts`");
  // No splats: an empty result.
  EXPECT_EQ(Counts(backward.aux, right, 0, 0.5f).shape(), pt::Shape{0});
}

TEST(NormaliseByMax, ScalesByTheLargestValue) {
  // The sizes sit just below, at and above 1024, plus a single value and a length that is no
  // multiple of it.
  for (uint32_t n : {1u, 1023u, 1024u, 1025u, 3000u}) {
    std::vector<float> v(n);
    // These values reach 100 at most, so the 500 set below is the sole maximum. Missing the last
    // element would scale by a far smaller number.
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 37) % 101);
    // The largest value sits in the tail (or the last row).
    v[n - 1] = 500.0f;
    const std::vector<float> got =
        pt::ReadF32(normalise_by_max(Tensor::FromHost(SharedTestDevice(), v, {n})));
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_FLOAT_EQ(got[i], v[i] / 500.0f) << n << " values, element " << i;
    }
  }
  // Dividing by a maximum of zero would give NaN, which never compares equal, so this demands
  // plain zeros.
  const std::vector<float> zeros(1025, 0.0f);
  EXPECT_EQ(pt::ReadF32(normalise_by_max(Tensor::FromHost(SharedTestDevice(), zeros, {1025}))),
            zeros);
}


// With `constant`, all pixels share one colour and the seed has no effect on them; otherwise the
// seed alone decides the picture.
ScoringView View(uint32_t seed, bool constant) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> words(kSize * kSize);
  for (uint32_t& w : words) w = constant ? 0xFF336699u : (rng() | 0xFF000000u);
  ScoringView v;
  v.camera.fov_x = v.camera.fov_y = 0.9;
  v.gt_packed = Tensor::FromHost(SharedTestDevice(), std::span<const uint32_t>(words),
                                 {kSize, kSize});
  return v;
}

// The splats lie behind the camera, so the render shows none of them and the flat target differs
// from it equally everywhere. Both scores must then be zero, not NaN.
TEST(ScoreViews, ConstantErrorCreditsNothing) {
  const ScoringView views[] = {View(1, true)};
  for (float ssim : {0.0f, 0.2f}) {
    const auto [densify, prune] =
        score_views(SceneSplats(20, true), views, ScoringSettings{0.0f, ssim, {0, 0, 0}});
    EXPECT_EQ(pt::ReadF32(densify), std::vector<float>(20, 0.0f));
    EXPECT_EQ(pt::ReadF32(prune), std::vector<float>(20, 0.0f));
  }
}

TEST(ScoreViews, WholeDensifyScoreAndUnitPruneMaximum) {
  const ScoringView views[] = {View(1, false), View(2, false), View(3, false)};
  for (float ssim : {0.0f, 0.2f}) {
    const auto [densify, prune] =
        score_views(SceneSplats(40, false), views, ScoringSettings{0.1f, ssim, {0.2f, 0.3f, 0.4f}});
    const std::vector<float> d = pt::ReadF32(densify), p = pt::ReadF32(prune);
    ASSERT_EQ(d.size(), 40u);
    float max_p = 0, max_d = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      // Densify scores must be whole numbers, while prune scores are merely non-negative here.
      EXPECT_EQ(d[i], std::floor(d[i])) << i;
      EXPECT_GE(p[i], 0.0f);
      max_p = std::max(max_p, p[i]);
      max_d = std::max(max_d, d[i]);
    }
    // A maximum divided by itself is exactly 1 in floating point, so no tolerance is needed.
    EXPECT_EQ(max_p, 1.0f);
    EXPECT_GT(max_d, 0.0f);
  }
}

TEST(ScoreViews, NeedsAView) {
  try {
    score_views(SceneSplats(3, false), {}, ScoringSettings{});
    // Reached when nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "scored without views";
  } catch (const InternalFault& e) {
    EXPECT_EQ(std::string(e.what()), "scoring needs at least one view");
  }
}

}  // namespace
}  // namespace marrel::train
