// One training iteration at 10 k and 100 k splats on a 256 × 256 view: the
// whole step (render forward and backward, loss, optimiser step, refine
// statistics), the render with its backward pass alone, beside the CPU
// reference compositor and the CPU reference Adam on the same splat counts.
//
//   CORVANE_ALLOW_CPU_GPU=1 build/crates/marrel-train/marrel_train_benchmark
//   --benchmark_filter=Iteration
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "crates/marrel-loss/lib.h"
#include "crates/marrel-render/composite_reference.h"
#include "crates/marrel-render/render_bwd.h"
#include "crates/marrel-train/adam_reference.h"
#include "crates/marrel-train/testing.h"
#include "crates/marrel-train/train_step.h"
#include "platform/tensor/benchmark_device.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;
using pt::testing::BenchDevice;

constexpr uint32_t kSize = 256;

mr::Splats ViewSplats(uint32_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> xy(-1.5f, 1.5f), z(3, 6), c(0, 1), q(-1, 1);
  std::vector<float> means, rotations, scales, coeffs, opacities;
  for (uint32_t i = 0; i < n; ++i) {
    means.insert(means.end(), {xy(rng), xy(rng), z(rng)});
    rotations.insert(rotations.end(), {1.5f + q(rng), q(rng), q(rng), q(rng)});
    scales.insert(scales.end(), {-4.0f, -4.0f, -4.0f});
    coeffs.insert(coeffs.end(), {c(rng), c(rng), c(rng)});
    opacities.push_back(0);
  }
  return *mr::Splats::from_raw(means, rotations, scales, coeffs, opacities,
                               mr::SplatRenderMode::Default, BenchDevice());
}

dataset::SceneBatch Batch() {
  dataset::SceneBatch b;
  b.camera.fov_x = b.camera.fov_y = 0.9;
  b.width = b.height = kSize;
  std::vector<uint32_t> words(kSize * kSize);
  for (uint32_t i = 0; i < words.size(); ++i) words[i] = 0xFF000000u | (i * 2654435761u >> 8);
  b.packed_image = std::make_shared<const std::vector<uint32_t>>(std::move(words));
  return b;
}

TrainConfig Defaults() { return *testing::ParsedDefaults(); }

void BM_IterationWholeStep(benchmark::State& state) {
  TrainConfig config = Defaults();
  config.total_train_iters = 1000;
  auto trainer = SplatTrainer::create(config, BenchDevice(), SceneBounds{}, 1);
  mr::Splats splats = ViewSplats(static_cast<uint32_t>(state.range(0)));
  const dataset::SceneBatch batch = Batch();
  for (auto _ : state) {
    TrainStepOutput out = train_step(*trainer, splats, batch, BenchDevice());
    pt::ReadF32(pt::Slice(out.splats.raw_opacities.value().tensor(), 0, 0, 1));
    state.counters["visible"] = out.num_visible;
  }
}
BENCHMARK(BM_IterationWholeStep)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_IterationRenderForwardBackward(benchmark::State& state) {
  mr::Splats splats = ViewSplats(static_cast<uint32_t>(state.range(0)));
  const dataset::SceneBatch batch = Batch();
  const pt::Tensor gt = pt::Tensor::FromHost(BenchDevice(),
                                             std::span<const uint32_t>(*batch.packed_image),
                                             {kSize, kSize});
  loss::ImageLossConfig cfg;
  cfg.l1_weight = 1;
  for (auto _ : state) {
    mr::Splats tracked = splats.clone().into_autodiff();
    mr::RenderSplatsOutput out = mr::render_splats(tracked.clone(), batch.camera, {kSize, kSize},
                                                   {0, 0, 0}, mr::RenderPass::BackwardCompact);
    pt::Gradients grads = pt::Backward(loss::fused_image_loss(out.image, pt::Var(gt), cfg));
    pt::ReadF32(pt::Slice(*grads.Get(tracked.raw_opacities.value()), 0, 0, 1));
  }
}
BENCHMARK(BM_IterationRenderForwardBackward)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_IterationReferenceComposite(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const mr::reference::TileGrid grid{kSize, kSize};
  const std::vector<float> records = mr::reference::RandomRecords(n, grid, 7);
  std::vector<uint32_t> gfc(n);
  for (uint32_t i = 0; i < n; ++i) gfc[i] = i;
  for (auto _ : state) {
    const auto isect = mr::reference::MapIntersections(records, n, grid);
    const auto offsets = mr::reference::TileOffsets(isect.tile_id_from_isect, grid.num_tiles());
    const auto image = mr::reference::CompositeTiles(records, isect.compact_gid_from_isect,
                                                     offsets, gfc, n, grid, {});
    benchmark::DoNotOptimize(image.rgba.data());
  }
}
BENCHMARK(BM_IterationReferenceComposite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_IterationReferenceAdam(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  reference::Group group{std::vector<float>(size_t{n} * 10, 0.5f),
                         std::vector<float>(size_t{n} * 10, 0.01f),
                         std::vector<float>(size_t{n} * 10, 0.001f)};
  std::vector<float> grad(size_t{n + 1} * 10, 0.1f), grad_sq(n + 1, 0.0f), opac(n, 0.5f),
      vis(n, 1.0f);
  std::vector<uint32_t> cfg(n);
  for (uint32_t i = 0; i < n; ++i) cfg[i] = i + 1;
  AdamUniforms u;
  u.count = n;
  u.width = 10;
  u.beta_1 = 0.9f;
  u.beta_2 = 0.999f;
  u.one_minus_beta_1 = 0.1f;
  u.one_minus_beta_2 = 0.001f;
  u.bias_1 = 10;
  u.bias_2 = 1000;
  u.epsilon = 1e-15f;
  u.lr_0 = u.lr_1 = u.lr_2 = 0.01f;
  u.split_0 = 3;
  u.split_1 = 7;
  for (auto _ : state) {
    group = reference::AdamDense(group, grad, {}, cfg, opac, vis, u, false, false);
    benchmark::DoNotOptimize(group.param.data());
  }
}
BENCHMARK(BM_IterationReferenceAdam)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marrel::train
