// The compositing kernel against the CPU reference compositor, on tiny
// hand-made scenes and a random one, in both modes, both cutoffs and both
// divider forms.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-render/composite_reference.h"
#include "crates/marrel-render/tile_kernels.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using kernels::DividerForm;
using pt::testing::SharedTestDevice;

struct Scene {
  std::string name;
  reference::TileGrid grid;
  std::vector<float> projected;  // compact order
  std::array<float, 3> background{0.2f, 0.4f, 0.6f};
};

uint32_t Count(const Scene& s) { return static_cast<uint32_t>(s.projected.size() / 9); }

// The tile list of a scene and the global index of each compact splat
// (reversed, so that the two orders differ).
struct Lists {
  reference::Intersections isect;
  std::vector<uint32_t> offsets, global_from_compact;
};

Lists ListsOf(const Scene& s) {
  Lists l;
  l.isect = reference::MapIntersections(s.projected, Count(s), s.grid);
  l.offsets = reference::TileOffsets(l.isect.tile_id_from_isect, s.grid.num_tiles());
  for (uint32_t g = 0; g < Count(s); ++g) l.global_from_compact.push_back(Count(s) - 1 - g);
  return l;
}

template <typename T>
std::vector<T> AtLeastOne(std::vector<T> v) {
  if (v.empty()) v.push_back(T{});
  return v;
}

// The kernel's outputs, read back; `tile_offsets` is a view at the front of
// a larger buffer whose last words are sentinels.
reference::Composite RunKernel(const pt::Device& d, const Scene& s, const Lists& l,
                               const reference::CompositeOptions& o, DividerForm form) {
  const uint32_t w = s.grid.img_w, h = s.grid.img_h, n = Count(s);
  const uint64_t pixels = uint64_t{w} * h;
  std::vector<uint32_t> offsets_init = l.offsets;
  for (int i = 0; i < 8; ++i) offsets_init.push_back(0xABCD0000u + i);
  const pt::Tensor offsets_whole = pt::Tensor::FromHost(d, offsets_init, {offsets_init.size()});
  const pt::Tensor offsets = offsets_whole.View({l.offsets.size()}, {1}, 0);
  const pt::Tensor img = pt::Full(d, {pixels * 4}, -1, pt::DType::kF32);
  const pt::Tensor packed = pt::Full(d, {pixels}, 0, pt::DType::kU32);
  const pt::Tensor last = pt::Full(d, {pixels}, 0xFFFFFFFFu, pt::DType::kU32);
  const pt::Tensor visible = pt::Tensor::Zeros(d, {std::max<uint64_t>(n, 1)}, pt::DType::kF32);
  kernels::RasterizeKernel::launch(
      {o.bwd_info, o.smooth_cutoff,
       pt::Tensor::FromHost(d, AtLeastOne(l.isect.compact_gid_from_isect),
                            {std::max<uint64_t>(l.isect.compact_gid_from_isect.size(), 1)}),
       offsets, pt::Tensor::FromHost(d, AtLeastOne(s.projected), {std::max<uint64_t>(n, 1), 9}),
       packed, img, pt::Tensor::FromHost(d, AtLeastOne(l.global_from_compact), {std::max<uint64_t>(n, 1)}),
       visible, last, kernels::RasterizeUniforms{s.grid.tile_bw(), w, h, s.background},
       kernels::MakeTileDivider(s.grid.tile_bw(), form)});
  const pt::Tensor reads[] = {img, packed, last, visible, offsets_whole};
  const auto host = pt::ReadBack(reads);
  reference::Composite c;
  c.rgba = host[0].f32();
  c.packed = host[1].u32();
  c.pixel_last_isect = host[2].u32();
  c.visible = host[3].f32();
  c.tile_offsets = host[4].u32();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(c.tile_offsets[l.offsets.size() + i], 0xABCD0000u + i) << s.name << " sentinel";
  }
  c.tile_offsets.resize(l.offsets.size());
  c.visible.resize(n);
  return c;
}

bool NearByteBoundary(float v) {
  const double x = double{v} * 255.0;
  return std::abs(x - std::round(x)) < 255e-5;
}

void ExpectMatches(const reference::Composite& got, const reference::Composite& want,
                   const reference::CompositeOptions& o, const std::string& label) {
  const size_t pixels = want.packed.size();
  if (o.bwd_info) {
    for (size_t i = 0; i < 4 * pixels; ++i) {
      ASSERT_NEAR(got.rgba[i], want.rgba[i], 1e-5) << label << " pixel " << i / 4 << "." << i % 4;
    }
    EXPECT_EQ(got.pixel_last_isect, want.pixel_last_isect) << label;
    EXPECT_EQ(got.visible, want.visible) << label;
    EXPECT_EQ(got.tile_offsets, want.tile_offsets) << label;
  } else {
    for (size_t p = 0; p < pixels; ++p) {
      for (int k = 0; k < 4; ++k) {
        if (NearByteBoundary(want.rgba[4 * p + k])) continue;
        ASSERT_EQ((got.packed[p] >> (8 * k)) & 0xFF, (want.packed[p] >> (8 * k)) & 0xFF)
            << label << " pixel " << p << " channel " << k;
      }
    }
    // Nothing of the training outputs is written.
    EXPECT_EQ(got.tile_offsets, want.tile_offsets) << label;
    EXPECT_TRUE(std::all_of(got.visible.begin(), got.visible.end(), [](float v) { return v == 0; }));
  }
}

std::vector<float> Record(float x, float y, float a, float b, float c, float o,
                          std::array<float, 3> rgb) {
  return {x, y, a, b, c, o, rgb[0], rgb[1], rgb[2]};
}

std::vector<float> Join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Scene> Scenes() {
  std::vector<Scene> s;
  // An opaque splat on a pixel centre: alpha capped at 0.999.
  s.push_back({"opaque cap", {16, 16}, Record(8.5f, 8.5f, 0.05f, 0, 0.05f, 1, {1, 0.5f, 0.25f})});
  // Behind it a second opaque one: it would bring T below 1e-4 near the
  // centre and ends those pixels.
  s.push_back({"termination", {17, 16},
               Join({Record(8.5f, 8.5f, 0.05f, 0, 0.05f, 1, {1, 0.5f, 0.25f}),
                     Record(9, 8, 0.02f, 0.01f, 0.03f, 0.95f, {0, 1, 0})})});
  // A conic that is not positive definite (σ < 0 in places) beside a
  // splat with negative colours.
  s.push_back({"negative sigma and colours", {40, 33},
               Join({Record(20, 20, 0.05f, 0.2f, 0.05f, 0.8f, {0.9f, 0.9f, 0.9f}),
                     Record(25, 10, 0.01f, 0.002f, 0.02f, 0.7f, {-0.5f, 0.3f, -2}),
                     Record(36, 30, 0.1f, 0, 0.1f, 0.5f, {2, 2, 2})})});
  // Empty tiles whose background packs to 254 (0.999) and 255 (1.5).
  s.push_back({"empty tiles", {40, 33}, Record(5, 5, 0.2f, 0, 0.2f, 0.5f, {0, 0, 1}),
               {0.999f, 1.5f, 0}});
  // One tile column (tile_bw = 1).
  s.push_back({"one tile column", {16, 40},
               Join({Record(8, 12, 0.03f, 0, 0.03f, 0.9f, {1, 0, 0}),
                     Record(8, 30, 0.01f, 0, 0.02f, 0.6f, {0, 1, 0})})});
  // 300 faint splats in one tile: two batches, the second partial.
  {
    Scene many{"more than 256 in a tile", {16, 16}, {}};
    for (int i = 0; i < 300; ++i) {
      const auto r = Record(2 + (i % 13), 3 + (i % 11), 0.02f, 0, 0.02f, 0.03f,
                            {0.01f * (i % 7), 0.5f, 1});
      many.projected.insert(many.projected.end(), r.begin(), r.end());
    }
    s.push_back(many);
  }
  s.push_back({"random", {40, 33}, reference::RandomRecords(60, {40, 33}, 4)});
  return s;
}

TEST(RasterizeKernel, MatchesReferenceCompositor) {
  const pt::Device& d = SharedTestDevice();
  for (const Scene& s : Scenes()) {
    const Lists l = ListsOf(s);
    for (const bool bwd : {false, true}) {
      for (const bool smooth : {false, true}) {
        for (const DividerForm form : {DividerForm::Fallback, DividerForm::Fast}) {
          const reference::CompositeOptions o{bwd, smooth, s.background};
          const std::string label = s.name + (bwd ? " bwd" : " fwd") + (smooth ? " smooth" : "") +
                                    (form == DividerForm::Fast ? " fast" : " fallback");
          const reference::Composite want =
              reference::CompositeTiles(s.projected, l.isect.compact_gid_from_isect, l.offsets,
                                        l.global_from_compact, Count(s), s.grid, o);
          ExpectMatches(RunKernel(d, s, l, o, form), want, o, label);
        }
      }
    }
  }
}

// What the scenes are meant to show, read off the reference and the kernel.
TEST(RasterizeKernel, EdgeCasesOfTheScenes) {
  const pt::Device& d = SharedTestDevice();
  const std::vector<Scene> scenes = Scenes();
  const auto run = [&](const Scene& s, bool bwd) {
    const Lists l = ListsOf(s);
    return RunKernel(d, s, l, {bwd, false, s.background}, DividerForm::Fallback);
  };
  const auto pixel = [](const reference::Composite& c, const Scene& s, uint32_t x, uint32_t y) {
    const size_t p = x + size_t{y} * s.grid.img_w;
    return std::array<float, 4>{c.rgba[4 * p], c.rgba[4 * p + 1], c.rgba[4 * p + 2],
                                c.rgba[4 * p + 3]};
  };
  {
    const Scene& s = scenes[0];
    const auto c = run(s, true);
    const auto px = pixel(c, s, 8, 8);
    EXPECT_NEAR(px[3], 0.999f, 1e-6);
    EXPECT_NEAR(px[0], 0.999f * 1 + 0.001f * 0.2f, 1e-6);
    EXPECT_NEAR(px[2], 0.999f * 0.25f + 0.001f * 0.6f, 1e-6);
  }
  {
    const Scene& s = scenes[1];
    const auto c = run(s, true);
    // The centre pixel ends at the first splat; the second is not drawn.
    EXPECT_EQ(c.pixel_last_isect[8 + 8 * 17], 1u);
    EXPECT_NEAR(pixel(c, s, 8, 8)[3], 0.999f, 1e-6);
    EXPECT_EQ(c.visible, (std::vector<float>{1, 1}));
  }
  {
    const Scene& s = scenes[3];
    const auto c = run(s, false);
    // Tile (2, 2) holds no splat: background, alpha byte 0, 0.999 → 254.
    EXPECT_EQ(c.packed[38 + 32 * 40], 254u | (255u << 8));
  }
  {
    const Scene& s = scenes[5];
    const Lists l = ListsOf(s);
    ASSERT_EQ(l.offsets[1], 300u);
    const auto c = run(s, true);
    EXPECT_GT(*std::max_element(c.pixel_last_isect.begin(), c.pixel_last_isect.end()), 256u);
  }
}

// A forced small workgroup-count limit folds the grid into y and z with
// surplus workgroups; the image and the training outputs stay the same,
// and nothing after `tile_offsets` is touched.
TEST(RasterizeKernel, FoldedGridGivesTheSameImage) {
  pt::DeviceOptions options;
  options.workgroup_count_cap = {2, 1, 65535};
  const pt::Device folded = pt::testing::OpenTestDevice(options);
  for (const Scene& s : Scenes()) {
    if (s.grid.num_tiles() < 3) continue;
    const Lists l = ListsOf(s);
    for (const bool bwd : {false, true}) {
      const reference::CompositeOptions o{bwd, false, s.background};
      const reference::Composite want =
          reference::CompositeTiles(s.projected, l.isect.compact_gid_from_isect, l.offsets,
                                    l.global_from_compact, Count(s), s.grid, o);
      ExpectMatches(RunKernel(folded, s, l, o, DividerForm::Fast), want, o, s.name + " folded");
    }
  }
  folded.Sync();
}

TEST(RasterizeKernel, TileDividerForms) {
  for (uint32_t d : {1u, 2u, 3u, 7u, 16u, 33u, 1000u, 65537u}) {
    const kernels::TileDivider div = kernels::MakeTileDivider(d, DividerForm::Fast);
    if (d == 1) {
      EXPECT_EQ(div.shift, 0u);
      EXPECT_EQ(div.multiplier, 1u);
    }
    for (uint32_t n : {0u, 1u, d - 1, d, d + 1, 5 * d + 3, 1u << 20, (1u << 24) + 17}) {
      const uint32_t hi = static_cast<uint32_t>((uint64_t{n} * div.multiplier) >> 32);
      EXPECT_EQ((hi + n) >> div.shift, n / d) << d << " " << n;
    }
  }
}

}  // namespace
}  // namespace marrel::render
