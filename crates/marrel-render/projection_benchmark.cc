// The forward projection (pass 1) and the visible projection (pass 5) of a
// render on the device, and the CPU reference of both, for 100k and 1M
// random splats (SH degree 1), one run each
// after an untimed run that compiles the kernels. Run by hand:
//   CORVANE_ALLOW_CPU_GPU=1 marrel_render_benchmark
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/tensor/benchmark_device.h"
#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/kernels.h"
#include "crates/marrel-render/projection_reference.h"
#include "platform/tensor/ops.h"

namespace {

namespace pt = platform::tensor;
using namespace marrel::render;

using platform::tensor::testing::BenchDevice;

// Flat host arrays laid out as both projections read them: 10 transform values and 12 coefficients
// (4 basis functions times 3 channels at degree 1) per splat.
struct Scene {
  std::vector<float> transforms, coeffs, raw, min_scale;
  ProjectUniforms u;
};

// The generator has a fixed seed, so the device and reference benchmarks project the same splats
// at equal n.
Scene MakeScene(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> xy(-6, 6), z(-2, 12), ls(-4, -1), q(-1, 1), raw(-3, 3),
      sh(-0.5f, 0.5f);
  Scene s;
  for (size_t i = 0; i < n; ++i) {
    // Braced lists evaluate left to right, which keeps the draws reproducible. The order is
    // position, quaternion with w first, then log scales; a log scale of -4 to -1 is a scale of
    // about 0.018 to 0.37.
    s.transforms.insert(s.transforms.end(), {xy(rng), xy(rng), z(rng), q(rng), q(rng), q(rng),
                                             q(rng), ls(rng), ls(rng), ls(rng)});
    for (int k = 0; k < 12; ++k) s.coeffs.push_back(sh(rng));
    s.raw.push_back(raw(rng));
  }
  // One entry is enough because the reference runs with default options, where has_min_scale is
  // false and the span is not indexed.
  s.min_scale = {0};
  RenderCamera cam;
  cam.fov_x = 1.2;
  cam.fov_y = 0.9;
  s.u = MakeProjectUniforms(cam, 1280, 720, 1, static_cast<uint32_t>(n), 0);
  return s;
}

void BM_DeviceProjection(benchmark::State& state) {
  const size_t n = state.range(0);
  const Scene s = MakeScene(n);
  const pt::Device& d = BenchDevice();
  const pt::Tensor transforms = pt::Tensor::FromHost(d, s.transforms, {n, 10});
  const pt::Tensor coeffs = pt::Tensor::FromHost(d, s.coeffs, {n, 4, 3});
  const pt::Tensor raw = pt::Tensor::FromHost(d, s.raw, {n});
  const pt::Tensor placeholder = pt::Placeholder(d);
  d.Sync();
  const auto run_passes = [&] {
    // The counter has to start from zero, since its first element is read back below as the number
    // of visible splats.
    const pt::Tensor counts = pt::Tensor::Zeros(d, {2}, pt::DType::kU32);
    const pt::Tensor gids = pt::Tensor::Empty(d, {n}, pt::DType::kU32);
    const pt::Tensor cfg = pt::Tensor::Empty(d, {n}, pt::DType::kU32);
    kernels::ProjectForwardKernel::launch(
        {false, false, true, transforms, raw, placeholder, gids, cfg,
         pt::Tensor::Empty(d, {n}, pt::DType::kF32), pt::Tensor::Empty(d, {n}, pt::DType::kU32),
         counts, pt::Tensor::Empty(d, {n}, pt::DType::kU32),
         pt::Tensor::Empty(d, {n}, pt::DType::kF32), pt::Tensor::Empty(d, {n}, pt::DType::kF32),
         s.u});
    ProjectUniforms u = s.u;
    // This readback has to sit between the passes: the count goes into the second pass's uniforms
    // and sizes its output.
    u.num_visible = pt::ReadU32(counts)[0];
    // The output has nine floats per visible splat, with at least one row so that the tensor is
    // not empty when nothing is visible.
    kernels::ProjectVisibleKernel::launch(
        {false, false, true, 1, transforms, coeffs, raw, placeholder, gids, cfg,
         pt::Tensor::Empty(d, {std::max<uint64_t>(u.num_visible, 1), 9}, pt::DType::kF32), u});
    // Syncing inside the lambda counts the second pass's device work in the timed iteration.
    d.Sync();
    return u.num_visible;
  };
  // An untimed first run compiles the two kernels.
  run_passes();
  for (auto _ : state) state.counters["visible"] = run_passes();
}

void BM_ReferenceProjection(benchmark::State& state) {
  const size_t n = state.range(0);
  const Scene s = MakeScene(n);
  for (auto _ : state) {
    // Empty options mean no mip splatting and no minimum-scale filter.
    auto r = reference::Project(s.transforms, s.coeffs, s.raw, s.min_scale, s.u, {});
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_DeviceProjection)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceProjection)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
