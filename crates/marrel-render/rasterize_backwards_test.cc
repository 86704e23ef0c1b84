// The compositing backward on screen records: its ten gradient sums per
// splat against central differences of the reference compositing loss, and
// the same bits from two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "crates/marrel-render/backward_kernels.h"
#include "crates/marrel-render/backward_reference.h"
#include "crates/marrel-render/composite_reference.h"
#include "crates/marrel-render/render_bwd.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

// Input of one compositing case; mapped must be set for any splat to reach a tile list, as it
// defaults to zero.
struct Scene {
  std::string name;
  reference::TileGrid grid;
  std::vector<float> records;  // 9 per compact splat
  bool smooth_cutoff = false;
  std::array<float, 3> background{0.3f, 0.2f, 0.1f};
  // Records past this count are in no tile list.
  uint32_t mapped = 0;
};

// `count` splats of radius 1.5 to 4 pixels, colours 0.1 to 1 except one
// negative channel, opacities 0.1 to 0.9.
std::vector<float> Records(uint32_t count, const reference::TileGrid& grid, uint32_t seed,
                           float max_opacity = 0.9f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(2, grid.img_w - 2.0f), y(2, grid.img_h - 2.0f),
      size(1.5f, 4), rho(-0.6f, 0.6f), opacity(0.1f, max_opacity), colour(0.1f, 1);
  std::vector<float> out;
  for (uint32_t i = 0; i < count; ++i) {
    const float sx = size(rng), sy = size(rng), r = rho(rng);
    // Builds a covariance from two radii and a correlation and stores its inverse. With the
    // correlation within 0.6, det is at least 0.64 * xx * yy, so the conic is positive definite.
    // Radii of 2 and no correlation give 0.25, 0, 0.25.
    const float xx = sx * sx, xy = r * sx * sy, yy = sy * sy;
    const float det = xx * yy - xy * xy;
    out.insert(out.end(), {x(rng), y(rng), yy / det, -xy / det, xx / det, opacity(rng), colour(rng),
                           i == 1 ? -0.3f : colour(rng), colour(rng)});
  }
  return out;
}

// The device's gradients together with the reference forward result and trace they are judged
// against.
struct SceneRun {
  std::vector<float> v_splats;
  reference::Composite forward;
  reference::CompositeTrace trace;
};

// With `strided`, the image gradient arrives as a channel-major buffer seen
// through a pixel-major view.
SceneRun RunScene(const Scene& s, const std::vector<float>& weights, bool strided = false,
                  const pt::Device& d = SharedTestDevice()) {
  const uint32_t rows = static_cast<uint32_t>(s.records.size() / 9);
  const auto isect = reference::MapIntersections(s.records, s.mapped, s.grid);
  const auto offsets = reference::TileOffsets(isect.tile_id_from_isect, s.grid.num_tiles());
  // The records stand for themselves here, so the global-from-compact map is the identity.
  std::vector<uint32_t> gfc(rows);
  for (uint32_t i = 0; i < rows; ++i) gfc[i] = i;
  SceneRun run;
  // The reference forward pass supplies the image, tile offsets and last intersections that the
  // device backward reads, so a failure points at the backward and not at a device forward.
  run.forward = reference::CompositeTiles(s.records, isect.compact_gid_from_isect, offsets, gfc,
                                          rows, s.grid, {true, s.smooth_cutoff, s.background});
  // The trace is taken at the unperturbed records and reused for every shifted loss, so the list
  // of contributing pairs stays fixed while a record moves.
  run.trace = reference::TraceComposite(s.records, isect.compact_gid_from_isect, offsets, s.grid,
                                        s.smooth_cutoff);
  std::vector<uint32_t> ids = isect.compact_gid_from_isect;
  // With no intersections a single dummy id keeps the tensor from being empty; the tile lists stay
  // empty.
  if (ids.empty()) ids.push_back(0);
  const uint64_t h = s.grid.img_h, w = s.grid.img_w;
  pt::Tensor v_output = pt::Tensor::FromHost(d, weights, {h, w, 4});
  if (strided) {
    std::vector<float> planes(weights.size());
    for (size_t p = 0; p < h * w; ++p) {
      for (size_t c = 0; c < 4; ++c) planes[c * h * w + p] = weights[4 * p + c];
    }
    // Channel c of pixel p lies at c * h * w + p, which the strides {w, 1, h * w} express. At 40
    // by 24, element (1, 2, 3) is at 40 + 2 + 2880 = 2922.
    v_output = pt::Tensor::FromHost(d, planes, {4, h, w}).View({h, w, 4}, {w, 1, h * w}, 0);
  }
  const pt::Tensor v = rasterize_bwd(
      pt::Tensor::FromHost(d, run.forward.rgba, {h, w, 4}),
      pt::Tensor::FromHost(d, s.records, {rows, 9}), pt::Tensor::FromHost(d, ids, {ids.size()}),
      pt::Tensor::FromHost(d, run.forward.tile_offsets, {run.forward.tile_offsets.size()}),
      pt::Tensor::FromHost(d, run.forward.pixel_last_isect, {h * w}), s.background, s.grid.img_w,
      s.grid.img_h, v_output, s.smooth_cutoff);
  run.v_splats = pt::ReadF32(v);
  return run;
}

std::vector<reference::Record> AsRecords(const std::vector<float>& f) {
  std::vector<reference::Record> r(f.size() / 9);
  for (size_t i = 0; i < f.size(); ++i) r[i / 9][i % 9] = f[i];
  return r;
}

// Row slot of the gradient of record entry k: mean, conic, colour, opacity.
constexpr int kSlotOfRecord[9] = {0, 1, 2, 3, 4, 8, 5, 6, 7};

// Checks all nine record gradients of every splat, then its refine weight, which has no
// counterpart in the loss and is rebuilt from per-pixel differences.
void ExpectMatchesDifferences(const Scene& s, const std::vector<float>& weights,
                              const SceneRun& run) {
  const auto base = AsRecords(s.records);
  const double hstep = 1e-4;
  double scale = 0;
  std::vector<std::array<double, 9>> want(base.size());
  for (size_t g = 0; g < base.size(); ++g) {
    for (int k = 0; k < 9; ++k) {
      auto up = base, down = base;
      up[g][k] += hstep;
      down[g][k] -= hstep;
      want[g][k] = (reference::CompositeLoss(up, run.trace, weights, s.background) -
                    reference::CompositeLoss(down, run.trace, weights, s.background)) /
                   (2 * hstep);
      // The largest gradient in the scene sets the absolute part of the tolerance. With a scale of
      // 100, an expected 0 may be off by 0.01 and an expected 10 by 0.03. The comparison therefore
      // waits for a second loop, once the scale is known.
      scale = std::max(scale, std::abs(want[g][k]));
    }
  }
  // Without this, a loss that reacts to no record would let an all-zero gradient pass.
  ASSERT_GT(scale, 0.0) << s.name;
  const double W = s.grid.img_w, H = s.grid.img_h;
  for (size_t g = 0; g < base.size(); ++g) {
    for (int k = 0; k < 9; ++k) {
      EXPECT_NEAR(run.v_splats[10 * g + kSlotOfRecord[k]], want[g][k],
                  2e-3 * std::abs(want[g][k]) + 1e-4 * scale)
          << s.name << " splat " << g << " record entry " << k;
    }
    // The refine weight: Σ over the pixels the splat reaches uncapped of the
    // screen-scaled length of the pixel's mean gradient over its alpha.
    std::vector<double> lx_up, lx_down, ly_up, ly_down;
    // Moves one record entry and collects the loss per pixel through the last argument, not just
    // the total.
    auto shifted = [&](int k, double delta, std::vector<double>* out) {
      auto r = base;
      r[g][k] += delta;
      reference::CompositeLoss(r, run.trace, weights, s.background, out);
    };
    // Entries 0 and 1 are the mean's x and y, the two that the refine weight depends on.
    shifted(0, hstep, &lx_up);
    shifted(0, -hstep, &lx_down);
    shifted(1, hstep, &ly_up);
    shifted(1, -hstep, &ly_down);
    double refine = 0;
    for (size_t p = 0; p < run.trace.pixels.size(); ++p) {
      const auto& pairs = run.trace.pixels[p];
      // Pixels where the splat is absent or capped add nothing to the weight, even if their loss
      // changes with the mean.
      const bool reached = std::any_of(pairs.begin(), pairs.end(),
                                       [&](const auto& q) { return q.record == g && !q.capped; });
      if (!reached) continue;
      const double gx = (lx_up[p] - lx_down[p]) / (2 * hstep);
      const double gy = (ly_up[p] - ly_down[p]) / (2 * hstep);
      // Scaling by the image size comes before the length: gx = 0.01 at W = 40 with gy = 0 gives
      // 0.4, and over an alpha of 0.5 the pixel adds 0.8. The floor of 1e-5 guards nearly
      // transparent pixels.
      refine += std::sqrt(gx * W * gx * W + gy * H * gy * H) /
                std::max<double>(run.forward.rgba[4 * p + 3], 1e-5);
    }
    EXPECT_NEAR(run.v_splats[10 * g + 9], refine, 2e-3 * refine + 1e-4)
        << s.name << " splat " << g << " refine weight";
  }
}

// The order matters: other tests take the scene at index 1, and the 33-splat scene is recognised
// by its name.
std::vector<Scene> Scenes() {
  std::vector<Scene> scenes;
  // One grid is a single tile; the other is 3 by 2 tiles whose last column and last row are 8
  // pixels short.
  const reference::TileGrid one{16, 16}, edges{40, 24};
  scenes.push_back({"one splat", one, Records(1, one, 1), false, {0.3f, 0.2f, 0.1f}, 1});
  scenes.push_back({"five splats, partial edge tiles", edges, Records(5, edges, 2)});
  scenes.back().mapped = 5;
  scenes.push_back({"smooth cutoff", edges, Records(5, edges, 3), true});
  scenes.back().mapped = 5;
  // 33 faint splats in one tile: two batches, the second with one splat.
  scenes.push_back({"33 intersections", one, Records(33, one, 4, 0.12f)});
  scenes.back().mapped = 33;
  // The last record is in no tile list: its row stays zero.
  scenes.push_back({"unmapped splat", edges, Records(3, edges, 5), false, {0, 0, 0}, 2});
  return scenes;
}

TEST(RasterizeBackwards, MatchesCentralDifferencesOfTheReferenceLoss) {
  uint32_t seed = 40;
  for (const Scene& s : Scenes()) {
    // Four weights per pixel, one for each output channel, with a fresh seed per scene.
    const auto weights = reference::RandomWeights(4 * size_t{s.grid.img_w} * s.grid.img_h, seed++);
    const SceneRun run = RunScene(s, weights);
    // Offset 1 is the end of the first tile's list. This confirms that all 33 splats landed there,
    // without which the second batch would go untested.
    if (s.name == "33 intersections") {
      ASSERT_EQ(run.forward.tile_offsets[1], 33u);
    }
    ExpectMatchesDifferences(s, weights, run);
    // Rows past mapped must be zero in all ten slots, including the refine weight.
    for (size_t g = s.mapped; g < s.records.size() / 9; ++g) {
      for (int k = 0; k < 10; ++k) EXPECT_EQ(run.v_splats[10 * g + k], 0.0f) << s.name;
    }
  }
}

// The sums are added in a fixed order, so two runs agree to the bit.
TEST(RasterizeBackwards, TwoRunsGiveTheSameBits) {
  uint32_t seed = 60;
  for (const Scene& s : Scenes()) {
    const auto weights = reference::RandomWeights(4 * size_t{s.grid.img_w} * s.grid.img_h, seed++);
    const SceneRun first = RunScene(s, weights);
    const SceneRun second = RunScene(s, weights);
    // The scale only serves the tolerance check below, which shows how large a mismatch is; the
    // exact comparison after it is the stricter one.
    float scale = 0;
    for (float v : second.v_splats) scale = std::max(scale, std::abs(v));
    ASSERT_EQ(first.v_splats.size(), second.v_splats.size());
    for (size_t i = 0; i < second.v_splats.size(); ++i) {
      EXPECT_NEAR(first.v_splats[i], second.v_splats[i], 1e-5f * std::max(scale, 1.0f))
          << s.name << " " << i;
      EXPECT_EQ(first.v_splats[i], second.v_splats[i]) << s.name << " " << i;
    }
  }
}

// The same weights in two memory layouts must give matching gradients, which fails if the strides
// of the view are ignored.
TEST(RasterizeBackwards, StridedImageGradient) {
  const Scene s = Scenes()[1];
  const auto weights = reference::RandomWeights(4 * size_t{s.grid.img_w} * s.grid.img_h, 8);
  const SceneRun plain = RunScene(s, weights);
  const SceneRun strided = RunScene(s, weights, true);
  for (size_t i = 0; i < plain.v_splats.size(); ++i) {
    EXPECT_NEAR(strided.v_splats[i], plain.v_splats[i],
                1e-5f * std::max(1.0f, std::abs(plain.v_splats[i])))
        << i;
  }
}

TEST(RasterizeBackwards, OneCompiledKernelPerCutoffSetting) {
  // A device of its own keeps kernels compiled by other tests on the shared device out of the
  // counts.
  const pt::Device d = pt::testing::OpenTestDevice();
  Scene s = Scenes()[1];
  const auto weights = reference::RandomWeights(4 * size_t{s.grid.img_w} * s.grid.img_h, 9);
  RunScene(s, weights, false, d);
  // Recording the count after a first run avoids assuming how many helper kernels a run compiles;
  // the checks look only at the growth from here.
  const size_t hard = d.compiled_kernel_count();
  RunScene(s, weights, false, d);
  EXPECT_EQ(d.compiled_kernel_count(), hard);
  s.smooth_cutoff = true;
  RunScene(s, weights, false, d);
  // Changing the cutoff may add exactly one kernel, so the rest have to be reused from the
  // hard-cutoff run.
  EXPECT_EQ(d.compiled_kernel_count(), hard + 1);
  RunScene(s, weights, false, d);
  EXPECT_EQ(d.compiled_kernel_count(), hard + 1);
  d.Sync();
}

TEST(RasterizeBackwards, NothingToCompositeAddsNothing) {
  // No splat reaches the view: every tile is empty.
  Scene s{"empty", {40, 24}, Records(2, {40, 24}, 7), false, {0.5f, 0.5f, 0.5f}, 0};
  // The image gradient is not zero, so the zeros expected below come from the empty tile lists.
  // Two splats with ten slots make the 20 values.
  const auto weights = reference::RandomWeights(4 * 40 * 24, 3);
  const SceneRun run = RunScene(s, weights);
  EXPECT_EQ(run.v_splats, std::vector<float>(20, 0.0f));
}

// The per-splat sums of per-intersection rows: each splat's rows added in
// list order from zero, bit for bit as the CPU adds them, over several
// workgroups of splats and many tiles; splats in no tile list get zeros.
TEST(SumSplatGradients, AddsEachSplatsRowsInListOrder) {
  const pt::Device& d = SharedTestDevice();
  struct Case {
    reference::TileGrid grid;
    uint32_t records, mapped;
  };
  uint32_t seed = 70;
  // One splat in one tile, a small case with one unlisted splat, and a large one with ten unlisted
  // among 700.
  for (const Case c : {Case{{16, 16}, 1, 1}, Case{{40, 24}, 3, 2}, Case{{120, 90}, 700, 690}}) {
    const std::vector<float> records = Records(c.records, c.grid, seed++);
    const auto isect = reference::MapIntersections(records, c.mapped, c.grid);
    const auto offsets = reference::TileOffsets(isect.tile_id_from_isect, c.grid.num_tiles());
    const uint32_t entries = static_cast<uint32_t>(isect.compact_gid_from_isect.size());
    // Every mapped splat has an entry; on the large grid some have several.
    ASSERT_GE(entries, c.mapped);
    // Makes sure the large case really adds several rows for some splat instead of just copying
    // one.
    if (c.records > 100) {
      ASSERT_GT(entries, c.mapped);
    }
    std::mt19937 rng(seed++);
    std::uniform_real_distribution<float> value(-3, 3);
    std::vector<float> rows(10 * size_t{entries});
    // Exponents from -10 to 9 mix values of very different size, so the rounding depends on the
    // order of addition and a wrong order shows up in the bits.
    for (float& v : rows) v = std::ldexp(value(rng), static_cast<int>(rng() % 20) - 10);
    std::vector<float> want(10 * size_t{c.records}, 0.0f);
    for (uint32_t i = 0; i < entries; ++i) {
      const uint32_t g = isect.compact_gid_from_isect[i];
      // The sum is kept in float and in list order because the result is compared bit for bit; a
      // double accumulator would round differently.
      for (int k = 0; k < 10; ++k) want[10 * g + k] += rows[10 * i + k];
    }
    // The output is allocated without being filled, so the kernel itself has to write the zeros of
    // unlisted splats.
    const pt::Tensor v_splats = pt::Tensor::Empty(d, {c.records, 10}, pt::DType::kF32);
    kernels::SumSplatGradientsKernel::launch(
        {pt::Tensor::FromHost(d, isect.compact_gid_from_isect, {entries}),
         pt::Tensor::FromHost(d, offsets, {offsets.size()}),
         pt::Tensor::FromHost(d, records, {c.records, 9}),
         pt::Tensor::FromHost(d, rows, {entries, 10}), v_splats, c.grid.img_w, c.grid.img_h});
    const std::vector<float> got = pt::ReadF32(v_splats);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Comparing bit patterns also tells -0 from +0, which a float comparison would accept as
      // equal.
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
          << c.records << " records, entry " << i;
    }
  }
}

}  // namespace
}  // namespace marrel::render
