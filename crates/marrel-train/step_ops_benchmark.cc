// One Adam step of the transforms group (ten values per splat) over 1 M
// splats: dense, and visible-only with 10 % of the splats in view, on the
// GPU device beside the CPU reference of the same arithmetic.
//
//   CORVANE_ALLOW_CPU_GPU=1 build/crates/marrel-train/marrel_train_benchmark
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "crates/marrel-train/adam_reference.h"
#include "crates/marrel-train/step_ops.h"
#include "platform/tensor/benchmark_device.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
using pt::testing::BenchDevice;

constexpr uint32_t kSplats = 1 << 20;
constexpr uint32_t kWidth = 10;

struct Inputs {
  uint32_t visible = 0;
  reference::Group group;
  std::vector<float> grad, grad_sq, opacities, visible_f;
  std::vector<uint32_t> cfg, gfc;
};

// The generator has a fixed seed, so calls with the same fraction build the same scene and the GPU
// and CPU runs start from equal data.
Inputs MakeInputs(double fraction) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> val(-1, 1);
  Inputs in;
  // The cast rounds down: 0.1 of 1,048,576 gives 104,857 visible splats and so 104,858 gradient
  // rows.
  in.visible = static_cast<uint32_t>(kSplats * fraction);
  in.group.param.resize(size_t{kSplats} * kWidth);
  for (float& x : in.group.param) x = val(rng);
  in.group.moment_1.assign(in.group.param.size(), 0.01f);
  in.group.moment_2.assign(in.group.param.size(), 0.001f);
  std::vector<uint32_t> order(kSplats);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  in.cfg.assign(kSplats, 0);
  // The head of a shuffled order picks distinct splats at random; sorting then makes the compact
  // rows ascend by splat index.
  in.gfc.assign(order.begin(), order.begin() + in.visible);
  std::sort(in.gfc.begin(), in.gfc.end());
  // Inverts gfc with an offset of one, since 0 means hidden: if gfc[0] is 7, cfg[7] becomes 1.
  for (uint32_t c = 0; c < in.visible; ++c) in.cfg[in.gfc[c]] = c + 1;
  in.grad.resize(size_t{in.visible + 1} * kWidth);
  for (float& x : in.grad) x = 0.1f * val(rng);
  // Clears row 0, which the cfg entries of hidden splats point at.
  std::fill_n(in.grad.begin(), kWidth, 0.0f);
  in.grad_sq.assign(in.visible + 1, 0.0f);
  in.opacities.assign(kSplats, 0.5f);
  in.visible_f.assign(kSplats, 0.0f);
  for (uint32_t g : in.gfc) in.visible_f[g] = 1.0f;
  return in;
}

AdamStepSettings Settings(const Inputs& in, bool selective) {
  AdamStepSettings s;
  // Columns 0 to 6 use 1e-3 and columns 7 to 9 use 5e-3, with no decay.
  s.rates = {3, 7, 1e-3f, 1e-3f, 5e-3f, 1.0f};
  s.visible_count = in.visible;
  s.selective = selective;
  // Bias factors of a first step, about 10 and 1000, which stay fixed over all iterations.
  s.bias_1 = 1.0f / (1.0f - 0.9f);
  s.bias_2 = 1.0f / (1.0f - 0.999f);
  return s;
}

void GpuStep(benchmark::State& state, double fraction, bool selective) {
  const Inputs in = MakeInputs(fraction);
  const pt::Device& d = BenchDevice();
  const pt::Shape shape{kSplats, kWidth};
  Tensor param = Tensor::FromHost(d, in.group.param, shape);
  Tensor m1 = Tensor::FromHost(d, in.group.moment_1, shape);
  Tensor m2 = Tensor::FromHost(d, in.group.moment_2, shape);
  const Tensor grad = Tensor::FromHost(d, in.grad, {in.visible + 1, kWidth});
  const Tensor grad_sq = Tensor::FromHost(d, in.grad_sq, {in.visible + 1});
  const Tensor cfg = Tensor::FromHost(d, std::span<const uint32_t>(in.cfg), {kSplats});
  const Tensor gfc = Tensor::FromHost(d, std::span<const uint32_t>(in.gfc), {in.gfc.size()});
  const Tensor opac = Tensor::FromHost(d, in.opacities, {kSplats});
  const Tensor vis = Tensor::FromHost(d, in.visible_f, {kSplats});
  const AdamStepSettings s = Settings(in, selective);
  // Waits for the uploads so that they do not count in the timed loop.
  d.Sync();
  for (auto _ : state) {
    // Moving the three tensors in lets the selective step update them in place; the results go
    // back for the next iteration. vis also fills the last_step slot, as catch-up is off.
    AdamStepResult r = adam_step(std::move(param), std::move(m1), std::move(m2), grad, grad_sq,
                                 cfg, gfc, opac, vis, vis, s);
    param = std::move(r.param), m1 = std::move(r.moment_1), m2 = std::move(r.moment_2);
    d.Sync();
  }
  // Counts the whole group even in the selective case, so the dense and selective rates compare
  // per step.
  state.SetItemsProcessed(state.iterations() * kSplats);
}

void CpuStep(benchmark::State& state, double fraction, bool selective) {
  const Inputs in = MakeInputs(fraction);
  const AdamStepSettings s = Settings(in, selective);
  // The same builders serve adam_step, so both sides work with equal uniforms.
  const AdamUniforms u = adam_step_uniforms(s, kSplats, kWidth);
  const CatchUpUniforms c = adam_step_catch_up(s);
  reference::Group g = in.group;
  for (auto _ : state) {
    if (selective) {
      reference::AdamSelective(g, in.grad, in.grad_sq, in.gfc, in.opacities, in.visible_f,
                               in.visible_f, u, c, false, false, false);
    } else {
      g = reference::AdamDense(g, in.grad, in.grad_sq, in.cfg, in.opacities, in.visible_f, u,
                               false, false);
    }
    benchmark::DoNotOptimize(g.param.data());
  }
  state.SetItemsProcessed(state.iterations() * kSplats);
}

// The GPU cases use real time because work on the device does not show in the calling thread's CPU
// time.
BENCHMARK_CAPTURE(GpuStep, dense, 0.1, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(GpuStep, visible_only_10pct, 0.1, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(CpuStep, dense, 0.1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CpuStep, visible_only_10pct, 0.1, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marrel::train
