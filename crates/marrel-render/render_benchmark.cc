// A whole forward render of one 256 × 256 view on the device, beside the CPU
// reference of the tile passes (mapping, offsets, compositing) applied to the
// screen records of the same render, for 10k and 100k random splats (SH
// degree 0), one timed run each after an untimed run that compiles the
// kernels. Run by hand:
//   CORVANE_ALLOW_CPU_GPU=1 marrel_render_benchmark --benchmark_filter=Render
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/tensor/benchmark_device.h"
#include "crates/marrel-render/composite_reference.h"
#include "crates/marrel-render/render.h"
#include "platform/tensor/ops.h"

namespace {

namespace pt = platform::tensor;
using namespace marrel::render;

using platform::tensor::testing::BenchDevice;

constexpr uint32_t kSize = 256;

struct View {
  RenderInputs inputs;
  RenderCamera camera;
  RenderSettings settings;
};

View MakeView(size_t n) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> xy(-4, 4), z(2, 12), ls(-4.5f, -2), q(-1, 1), raw(-3, 3),
      sh(-0.5f, 0.5f);
  std::vector<float> transforms, coeffs, raws;
  for (size_t i = 0; i < n; ++i) {
    transforms.insert(transforms.end(), {xy(rng), xy(rng), z(rng), q(rng), q(rng), q(rng), q(rng),
                                         ls(rng), ls(rng), ls(rng)});
    for (int k = 0; k < 3; ++k) coeffs.push_back(sh(rng));
    raws.push_back(raw(rng));
  }
  const pt::Device& d = BenchDevice();
  View v;
  v.inputs = {pt::Tensor::FromHost(d, transforms, {n, 10}),
              pt::Tensor::FromHost(d, coeffs, {n, 1, 3}),
              pt::Tensor::FromHost(d, raws, {n}),
              pt::Placeholder(d),
              pt::Placeholder(d),
              pt::Placeholder(d)};
  v.camera.fov_x = v.camera.fov_y = 1.0;
  v.settings.img_size = {kSize, kSize};
  return v;
}

void BM_DeviceRender(benchmark::State& state) {
  const View v = MakeView(state.range(0));
  const auto run = [&] {
    const RenderOutput out = render_forward(v.inputs, v.camera, v.settings);
    BenchDevice().Sync();
    return out.aux.num_intersections;
  };
  run();
  for (auto _ : state) state.counters["intersections"] = run();
}

void BM_ReferenceTilePasses(benchmark::State& state) {
  const View v = MakeView(state.range(0));
  const RenderOutput out = render_forward(v.inputs, v.camera, v.settings);
  const std::vector<float> projected = pt::ReadBack(out.aux.projected_splats).f32();
  const reference::TileGrid grid{kSize, kSize};
  const std::vector<uint32_t> gfc(out.aux.num_visible, 0);
  for (auto _ : state) {
    const reference::Intersections isect =
        reference::MapIntersections(projected, out.aux.num_visible, grid);
    const auto offsets = reference::TileOffsets(isect.tile_id_from_isect, grid.num_tiles());
    auto img = reference::CompositeTiles(projected, isect.compact_gid_from_isect, offsets, gfc, 1,
                                         grid, {});
    benchmark::DoNotOptimize(img);
  }
}

BENCHMARK(BM_DeviceRender)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceTilePasses)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
