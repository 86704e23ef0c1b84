// The tile mapping and tile offsets kernels against the CPU reference, on
// random screen records and on hand-made lists.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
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
using pt::testing::SharedTestDevice;

struct Mapped {
  std::vector<uint32_t> tile_ids, gids;
};

// Runs the mapping kernel with the given slice ends (inclusive running sum).
Mapped RunMapping(const pt::Device& d, const std::vector<float>& projected,
                  const std::vector<uint32_t>& cum, const reference::TileGrid& grid) {
  const uint32_t v = static_cast<uint32_t>(cum.size());
  const uint64_t total = std::max<uint64_t>(v == 0 ? 0 : cum.back(), 1);
  const uint32_t sentinel = 0xDEADBEEF;
  const pt::Tensor ids = pt::Full(d, {total}, sentinel, pt::DType::kU32);
  const pt::Tensor gids = pt::Full(d, {total}, sentinel, pt::DType::kU32);
  const std::vector<uint32_t> cum1 = cum.empty() ? std::vector<uint32_t>{0} : cum;
  kernels::MapGaussiansToIntersectKernel::launch(
      {pt::Tensor::FromHost(d, projected, {projected.size() / 9, 9}),
       pt::Tensor::FromHost(d, cum1, {cum1.size()}), ids, gids, grid.tile_bw(), grid.tile_bh(),
       v});
  const pt::Tensor reads[] = {ids, gids};
  const auto host = pt::ReadBack(reads);
  return {host[0].u32(), host[1].u32()};
}

std::vector<uint32_t> RunOffsets(const pt::Device& d, const std::vector<uint32_t>& sorted_ids,
                                 uint32_t num_tiles, uint64_t spare_words = 0) {
  const std::vector<uint32_t> ids = sorted_ids.empty() ? std::vector<uint32_t>{0} : sorted_ids;
  // The offsets are a view at the front of a larger buffer whose tail must
  // stay as it is.
  std::vector<uint32_t> init(2 * size_t{num_tiles} + spare_words, 7);
  std::fill(init.begin(), init.begin() + 2 * num_tiles, 0);
  const pt::Tensor whole = pt::Tensor::FromHost(d, init, {init.size()});
  const pt::Tensor offsets = whole.View({2 * uint64_t{num_tiles}}, {1}, 0);
  kernels::GetTileOffsets::launch({static_cast<uint32_t>(sorted_ids.size()), num_tiles,
                                   pt::Tensor::FromHost(d, ids, {ids.size()}), offsets});
  auto got = pt::ReadBack(whole).u32();
  for (uint64_t i = 2 * uint64_t{num_tiles}; i < got.size(); ++i) EXPECT_EQ(got[i], 7u);
  got.resize(2 * size_t{num_tiles});
  return got;
}

std::vector<uint32_t> InclusiveSum(const std::vector<uint32_t>& counts) {
  std::vector<uint32_t> cum(counts.size());
  std::inclusive_scan(counts.begin(), counts.end(), cum.begin());
  return cum;
}

// Few thousand random records on two grids: with the reference's counts the
// kernel writes every slot once, exactly the reference's tiles in order, and
// the offsets of the sorted list are the list's run boundaries.
TEST(TileMapping, RandomRecordsOnTwoGrids) {
  const pt::Device& d = SharedTestDevice();
  const reference::TileGrid grids[] = {{17 * 16, 16 * 16}, {33 * 16 - 5, 40 * 16 - 9}};
  uint32_t seed = 1;
  for (const reference::TileGrid& grid : grids) {
    const uint32_t v = 3000;
    const std::vector<float> projected = reference::RandomRecords(v, grid, seed++);
    const reference::Intersections ref = reference::MapIntersections(projected, v, grid);
    const std::vector<uint32_t> cum = InclusiveSum(ref.hits_per_splat);
    ASSERT_GT(cum.back(), 5 * v);
    const Mapped got = RunMapping(d, projected, cum, grid);
    // Unsorted, the list is the splats' tiles one slice after the other.
    std::vector<uint32_t> want_ids, want_gids;
    for (uint32_t g = 0; g < v; ++g) {
      for (uint32_t t : reference::SplatTiles(std::span<const float, 9>(&projected[9 * g], 9), grid)) {
        want_ids.push_back(t);
        want_gids.push_back(g);
      }
    }
    EXPECT_EQ(got.tile_ids, want_ids);
    EXPECT_EQ(got.gids, want_gids);

    const std::vector<uint32_t> offsets = RunOffsets(d, ref.tile_id_from_isect, grid.num_tiles());
    EXPECT_EQ(offsets, reference::TileOffsets(ref.tile_id_from_isect, grid.num_tiles()));
  }
}

TEST(TileMapping, SliceCases) {
  const pt::Device& d = SharedTestDevice();
  const reference::TileGrid grid{64, 48};  // 4 × 3 tiles, filler id 12
  // A round splat at (20, 20) of radius about 10 px reaches tiles 0, 1, 4, 5.
  const std::vector<float> round = {20, 20, 0.1f, 0, 0.1f, 0.9f, 0, 0, 0};
  // A determinant of 0: extent −1, one tile at most, here the centre's.
  const std::vector<float> flat = {40, 8, 1, 1, 1, 0.9f, 0, 0, 0};
  // Far left of the image: an empty tile box.
  const std::vector<float> outside = {-500, 20, 0.05f, 0, 0.05f, 0.9f, 0, 0, 0};
  struct Case {
    std::string name;
    std::vector<float> record;
    uint32_t reserved;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {
      {"exact count", round, 4, {0, 1, 4, 5}},
      {"count short: the first tiles only", round, 2, {0, 1}},
      {"count long: filler tail", round, 6, {0, 1, 4, 5, 12, 12}},
      {"det 0", flat, 1, {2}},
      {"empty box: filler only", outside, 3, {12, 12, 12}},
      {"count 0 writes nothing", round, 0, {}},
  };
  for (const Case& c : cases) {
    // The splat under test is compact index 1, after one with a single slot.
    std::vector<float> projected = flat;
    projected.insert(projected.end(), c.record.begin(), c.record.end());
    const Mapped got = RunMapping(d, projected, {1, 1 + c.reserved}, grid);
    ASSERT_EQ(got.tile_ids.size(), std::max<size_t>(1 + c.reserved, 1)) << c.name;
    EXPECT_EQ(got.tile_ids[0], 2u) << c.name;
    EXPECT_EQ(std::vector<uint32_t>(got.tile_ids.begin() + 1, got.tile_ids.end()), c.ids) << c.name;
    for (size_t i = 0; i < got.gids.size(); ++i) {
      EXPECT_EQ(got.gids[i], i == 0 ? 0u : 1u) << c.name;
    }
  }
}

TEST(TileOffsets, ListCases) {
  const pt::Device& d = SharedTestDevice();
  const auto pairs = [](std::vector<std::pair<uint32_t, std::array<uint32_t, 2>>> set) {
    std::vector<uint32_t> o(16, 0);  // 8 tiles
    for (const auto& [t, r] : set) {
      o[2 * t] = r[0];
      o[2 * t + 1] = r[1];
    }
    return o;
  };
  struct Case {
    std::string name;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"3 3 5", {3, 3, 5}, pairs({{3, {0, 2}}, {5, {2, 3}}})},
      {"one intersection", {6}, pairs({{6, {0, 1}}})},
      {"no intersection", {}, pairs({})},
      // The first filler entry closes the last real tile's run.
      {"filler after the last tile", {1, 1, 2, 8, 8}, pairs({{1, {0, 2}}, {2, {2, 3}}})},
      {"filler only", {8, 8, 9}, pairs({})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunOffsets(d, c.ids, 8, 4), c.want) << c.name;
    EXPECT_EQ(reference::TileOffsets(c.ids, 8), c.want) << c.name;
  }
}

// A small workgroup-count limit folds the grids into y and z.
TEST(TileOffsets, FoldedGridsGiveTheSameResults) {
  pt::DeviceOptions options;
  options.workgroup_count_cap = {2, 1, 65535};
  const pt::Device folded = pt::testing::OpenTestDevice(options);
  const reference::TileGrid grid{33 * 16, 40 * 16};
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> tile(0, grid.num_tiles() - 1);
  std::vector<uint32_t> ids(9000);
  for (uint32_t& t : ids) t = tile(rng);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(RunOffsets(folded, ids, grid.num_tiles()),
            reference::TileOffsets(ids, grid.num_tiles()));
  // 600 splats: 3 workgroups over a 2 × 1 × 2 grid.
  const std::vector<float> projected = reference::RandomRecords(600, grid, 9);
  const reference::Intersections ref = reference::MapIntersections(projected, 600, grid);
  const Mapped got = RunMapping(folded, projected, InclusiveSum(ref.hits_per_splat), grid);
  EXPECT_EQ(std::count(got.tile_ids.begin(), got.tile_ids.end(), grid.num_tiles()), 0);
  EXPECT_EQ(std::count(got.gids.begin(), got.gids.end(), 599u), ref.hits_per_splat.back());
  folded.Sync();
}

}  // namespace
}  // namespace marrel::render
