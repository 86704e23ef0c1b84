// One training iteration at 100 k, 1 M and 3 M splats of degree 3 on a
// 128 × 128 view: the whole step (render forward and backward, loss,
// optimiser step, refine statistics), the render with its backward pass
// alone (reporting the loss and whether every gradient is finite), beside
// the CPU reference compositor on the screen records the render made of the
// same splats and the CPU reference Adam over their three parameter groups.
// The splats first take one training step, so every figure is of splats the
// trainer produced. At 3 M splats the coefficients and their moments pass
// the CPU Vulkan driver's largest storage binding.
//
//   CORVANE_ALLOW_CPU_GPU=1 build/crates/marrel-train/marrel_train_benchmark
//   --benchmark_filter=Iteration
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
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

constexpr uint32_t kSize = 128;
constexpr uint32_t kDegree = 3;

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

// Splats of degree 3 after one training step on the benchmark's view, made
// once per count.
const mr::Splats& TrainedSplats(uint32_t n) {
  static std::map<uint32_t, mr::Splats> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  TrainConfig config = Defaults();
  config.total_train_iters = 1000;
  auto trainer = SplatTrainer::create(config, BenchDevice(), SceneBounds{}, 1);
  TrainStepOutput out =
      train_step(*trainer, ViewSplats(n).with_sh_degree(kDegree), Batch(), BenchDevice());
  return made.emplace(n, std::move(out.splats)).first->second;
}

bool AllFinite(const pt::Tensor& t) {
  for (float v : pt::ReadF32(t)) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

void BM_IterationWholeStep(benchmark::State& state) {
  TrainConfig config = Defaults();
  config.total_train_iters = 1000;
  auto trainer = SplatTrainer::create(config, BenchDevice(), SceneBounds{}, 1);
  mr::Splats splats = TrainedSplats(static_cast<uint32_t>(state.range(0))).clone();
  const dataset::SceneBatch batch = Batch();
  for (auto _ : state) {
    TrainStepOutput out = train_step(*trainer, splats, batch, BenchDevice());
    pt::ReadF32(pt::Slice(out.splats.raw_opacities.value().tensor(), 0, 0, 1));
    state.counters["visible"] = out.num_visible;
    state.PauseTiming();
    state.counters["finite"] = AllFinite(out.splats.transforms.value().tensor()) &&
                               AllFinite(out.splats.sh_coeffs.value().tensor()) &&
                               AllFinite(out.splats.raw_opacities.value().tensor());
    state.ResumeTiming();
  }
}

void BM_IterationRenderForwardBackward(benchmark::State& state) {
  const mr::Splats& splats = TrainedSplats(static_cast<uint32_t>(state.range(0)));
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
    const pt::Var loss = loss::fused_image_loss(out.image, pt::Var(gt), cfg);
    pt::Gradients grads = pt::Backward(loss);
    pt::ReadF32(pt::Slice(*grads.Get(tracked.raw_opacities.value()), 0, 0, 1));
    state.PauseTiming();
    state.counters["loss"] = pt::ReadF32(loss.tensor())[0];
    bool finite = true;
    for (const pt::Param* p : {&tracked.transforms, &tracked.sh_coeffs, &tracked.raw_opacities}) {
      const auto g = grads.Get(p->value());
      finite = finite && g && AllFinite(*g);
    }
    state.counters["finite"] = finite;
    state.ResumeTiming();
  }
}

// The screen records, visible count and depth order of a forward render of
// the trained splats.
struct ScreenRecords {
  std::vector<float> records;
  std::vector<uint32_t> gfc;
  uint32_t visible = 0;
};

ScreenRecords RenderRecords(const mr::Splats& splats) {
  const pt::Device& d = BenchDevice();
  mr::RenderInputs in;
  in.transforms = splats.transforms.value().tensor();
  in.sh_coeffs = splats.sh_coeffs.value().tensor();
  in.raw_opacities = splats.raw_opacities.value().tensor();
  in.min_scale = pt::Placeholder(d);
  in.refine_weight = pt::Placeholder(d);
  in.coeffs_grad_sq = pt::Placeholder(d);
  mr::RenderSettings settings;
  settings.img_size = {kSize, kSize};
  const mr::RenderOutput out = mr::render_forward(in, Batch().camera, settings);
  const pt::Tensor reads[] = {out.aux.projected_splats, out.aux.global_from_compact_gid};
  const auto host = pt::ReadBack(reads);
  return {host[0].f32(), host[1].u32(), out.aux.num_visible};
}

void BM_IterationReferenceComposite(benchmark::State& state) {
  const ScreenRecords r = RenderRecords(TrainedSplats(static_cast<uint32_t>(state.range(0))));
  const mr::reference::TileGrid grid{kSize, kSize};
  for (auto _ : state) {
    const auto isect = mr::reference::MapIntersections(r.records, r.visible, grid);
    const auto offsets = mr::reference::TileOffsets(isect.tile_id_from_isect, grid.num_tiles());
    const auto image = mr::reference::CompositeTiles(r.records, isect.compact_gid_from_isect,
                                                     offsets, r.gfc, r.visible, grid, {});
    benchmark::DoNotOptimize(image.rgba.data());
  }
  state.counters["visible"] = r.visible;
}

void BM_IterationReferenceAdam(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const mr::Splats& splats = TrainedSplats(n);
  AdamUniforms u;
  u.count = n;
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
  std::vector<uint32_t> cfg(n);
  for (uint32_t i = 0; i < n; ++i) cfg[i] = i + 1;
  const std::vector<float> opac(n, 0.5f), vis(n, 1.0f);
  // The three groups as the trainer holds them: transforms, coefficients,
  // raw opacities, each with its moments and one gradient row per splat.
  struct HostGroup {
    reference::Group group;
    std::vector<float> grad;
    uint32_t width;
  };
  std::vector<HostGroup> groups;
  for (const pt::Param* p : {&splats.transforms, &splats.sh_coeffs, &splats.raw_opacities}) {
    std::vector<float> values = pt::ReadF32(p->value().tensor());
    const uint32_t width = static_cast<uint32_t>(values.size() / n);
    std::vector<float> grad(size_t{n + 1} * width, 0.1f);
    groups.push_back({{std::move(values), std::vector<float>(size_t{n} * width, 0.01f),
                       std::vector<float>(size_t{n} * width, 0.001f)},
                      std::move(grad),
                      width});
  }
  for (auto _ : state) {
    for (HostGroup& g : groups) {
      u.width = g.width;
      g.group = reference::AdamDense(g.group, g.grad, {}, cfg, opac, vis, u, false, false);
      benchmark::DoNotOptimize(g.group.param.data());
    }
  }
}

// Each pass at 1 M and 3 M splats takes seconds on the CPU device.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->Arg(3000000)->Iterations(2)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_IterationWholeStep)->Apply(Sizes);
BENCHMARK(BM_IterationRenderForwardBackward)->Apply(Sizes);
BENCHMARK(BM_IterationReferenceComposite)->Apply(Sizes);
BENCHMARK(BM_IterationReferenceAdam)->Apply(Sizes);

}  // namespace
}  // namespace marrel::train
