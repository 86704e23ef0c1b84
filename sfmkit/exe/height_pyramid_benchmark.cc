// Occlusion queries over a 4096 x 4096 DSM of buildings (0.1 m cells, all 16
// tile rows resident): the hierarchical ray march against the plain
// full-resolution march on the same rays, and the footprint test per tile
// (256 x 256 cells, level 8) and per 16 x 16 block (level 4). Reported:
// rays or footprints per second and the share found occluded or clear.
//
//   sfmkit_exe_benchmark --benchmark_filter='Occlu|Footprint|BruteForce'
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "sfmkit/exe/height_pyramid.h"
#include "sfmkit/exe/height_pyramid_testing.h"

namespace sfmkit {
namespace {

using testing_dsm::MemoryDsm;

// The window keeps a pointer to the pyramid beside it, so the declaration order matters and a
// copied or moved Scene would still point into the old one.
struct Scene {
  MemoryDsm dsm;
  HeightPyramid pyramid;
  DsmTileWindow window;
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> rays;
  std::vector<Eigen::Vector3d> cameras;

  Scene()
      : dsm(testing_dsm::MakeBuildingsDsm(4096, 4096, 0.1, 150, 1000, 300, 3, 0.1)),
        pyramid(dsm.Pyramid()),
        window(&pyramid, 8) {
    // Radius 8 around row 8 asks for rows 0 to 16, clipped to the 16 that exist, so no ray falls
    // back to the coarse maxima.
    window.EnsureResident(8, dsm.Loader());
    std::mt19937 random(1);
    std::uniform_int_distribution<int> cell(0, 4095);
    std::uniform_real_distribution<double> plan(0, 409.6);
    std::uniform_real_distribution<double> height(80, 150);
    // The engine has a fixed seed, so runs of one build test the same rays. Cells without surface
    // are drawn again, which leaves exactly 8192 rays.
    while (rays.size() < 8192) {
      const int r = cell(random), c = cell(random);
      if (std::isnan(dsm.At(r, c))) continue;
      const Eigen::Vector3d camera(plan(random), plan(random), height(random));
      rays.emplace_back(dsm.CellPoint(r, c, dsm.At(r, c)), camera);
      cameras.push_back(camera);
    }
  }
};

const Scene& TheScene() {
  // Built on the first call, which each benchmark makes before its timed loop, and shared by them
  // all.
  static const Scene scene;
  return scene;
}

constexpr double kTolerance = 0.5;

void BM_IsOccluded(benchmark::State& state) {
  const Scene& scene = TheScene();
  size_t i = 0;
  OcclusionStats stats;
  for (auto _ : state) {
    const auto& [from, to] = scene.rays[i++ % scene.rays.size()];
    benchmark::DoNotOptimize(scene.window.IsOccluded(from, to, kTolerance, &stats));
  }
  state.SetItemsProcessed(state.iterations());
  // The share covers the iterations run, so below 8192 iterations it describes just the first
  // rays.
  state.counters["occluded"] =
      static_cast<double>(stats.rays_occluded) / static_cast<double>(stats.rays_tested);
}
BENCHMARK(BM_IsOccluded);

void BM_BruteForceMarch(benchmark::State& state) {
  const Scene& scene = TheScene();
  size_t i = 0;
  uint64_t occluded = 0;
  for (auto _ : state) {
    const auto& [from, to] = scene.rays[i++ % scene.rays.size()];
    const double clearance = testing_dsm::BruteForceClearance(scene.dsm, from, to, kTolerance);
    // A negative clearance is this march's sign for a blocked ray.
    occluded += clearance < 0;
    benchmark::DoNotOptimize(clearance);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["occluded"] =
      static_cast<double>(occluded) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BruteForceMarch);

// Argument: block side in cells (256: whole tiles at level 8, 16: blocks at
// level 4).
void BM_IsFootprintClear(benchmark::State& state) {
  const Scene& scene = TheScene();
  const int side = static_cast<int>(state.range(0));
  const int per_axis = 4096 / side;
  std::vector<DsmBlock> blocks;
  for (int by = 0; by < per_axis; ++by) {
    for (int bx = 0; bx < per_axis; ++bx) {
      // The level is chosen so that an aligned block fills one cell: 2^8 = 256 and 2^4 = 16. The
      // inverted bounds survive in a block without data, which the test then reports as clear.
      DsmBlock block{by * side, bx * side, side, side, side == 256 ? 8 : 4,
                     std::numeric_limits<float>::infinity(),
                     -std::numeric_limits<float>::infinity()};
      for (int r = block.first_row; r < block.first_row + side; ++r) {
        for (int c = block.first_col; c < block.first_col + side; ++c) {
          const float h = scene.dsm.At(r, c);
          if (std::isnan(h)) continue;
          block.min_height = std::min(block.min_height, h);
          block.max_height = std::max(block.max_height, h);
        }
      }
      blocks.push_back(block);
    }
  }
  size_t i = 0;
  uint64_t clear = 0;
  for (auto _ : state) {
    // Blocks and cameras wrap separately: with 256 blocks each meets 32 of the 8192 cameras before
    // pairs repeat, while 65536 blocks reuse each camera 8 times.
    const DsmBlock& block = blocks[i % blocks.size()];
    const Eigen::Vector3d& camera = scene.cameras[i % scene.cameras.size()];
    ++i;
    clear += scene.window.IsFootprintClear(block, camera, kTolerance);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["clear"] = static_cast<double>(clear) / static_cast<double>(state.iterations());
}
// A side other than 256 gets level 4, so a further argument above 16 also needs its own level in
// the block setup.
BENCHMARK(BM_IsFootprintClear)->Arg(256)->Arg(16);

}  // namespace
}  // namespace sfmkit
