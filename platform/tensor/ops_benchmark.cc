// Rates of element-wise operations and reductions on the device and as a
// plain CPU loop, side by side, over 1 and 16 million f32. Run by hand:
//   CORVANE_ALLOW_CPU_GPU=1 platform_tensor_benchmark
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/tensor/benchmark_device.h"
#include "platform/tensor/ops.h"

namespace {

using platform::tensor::Device;
using platform::tensor::Tensor;

using platform::tensor::testing::BenchDevice;

// Fills a ramp that repeats every 1000 elements and stays in [-1, 1): i = 0 gives -1, i = 500
// gives about 0 and i = 999 about 0.998. Device and CPU runs of one size get identical input, and
// exp and sigmoid stay far from overflow.
std::vector<float> Values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) * 0.002f - 1.0f;
  return v;
}

void RunDevice(benchmark::State& state, const std::function<Tensor(const Tensor&)>& op) {
  const Device& device = BenchDevice();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> host = Values(n);
  const Tensor t = Tensor::FromHost(device, std::span<const float>(host), {n});
  // Waits for queued work such as the upload, so that it is not charged to the first timed
  // iteration.
  device.Sync();
  for (auto _ : state) {
    Tensor out = op(t);
    // The operation only queues its kernels, so without this wait the loop would time the queueing
    // and not the work.
    device.Sync();
    benchmark::DoNotOptimize(out);
  }
  // Elements per second: the iterations run times the n elements handled in each.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <typename F>
void RunCpuMap(benchmark::State& state, F f) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> a = Values(n);
  // Allocated once outside the timed loop, so the rate covers the loop over f and not the
  // allocation.
  std::vector<float> out(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) out[i] = f(a[i]);
    // Exposing the pointer and then clobbering memory makes the compiler carry out the writes to
    // `out`, which nothing reads afterwards.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <typename F>
void RunCpuReduce(benchmark::State& state, F f, float init) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<float> a = Values(n);
  for (auto _ : state) {
    // Starts afresh from `init` in each iteration; it must be neutral for f, as 0 is for a sum and
    // -infinity for a maximum.
    float acc = init;
    for (size_t i = 0; i < n; ++i) acc = f(acc, a[i]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_DeviceAdd(benchmark::State& s) { RunDevice(s, [](const Tensor& t) { return t + t; }); }
void BM_CpuAdd(benchmark::State& s) { RunCpuMap(s, [](float x) { return x + x; }); }
void BM_DeviceExp(benchmark::State& s) { RunDevice(s, [](const Tensor& t) { return Exp(t); }); }
void BM_CpuExp(benchmark::State& s) { RunCpuMap(s, [](float x) { return std::exp(x); }); }
void BM_DeviceSigmoid(benchmark::State& s) {
  RunDevice(s, [](const Tensor& t) { return Sigmoid(t); });
}
void BM_CpuSigmoid(benchmark::State& s) {
  RunCpuMap(s, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}
void BM_DeviceSum(benchmark::State& s) { RunDevice(s, [](const Tensor& t) { return Sum(t); }); }
void BM_CpuSum(benchmark::State& s) {
  RunCpuReduce(s, [](float acc, float x) { return acc + x; }, 0.0f);
}
void BM_DeviceMax(benchmark::State& s) { RunDevice(s, [](const Tensor& t) { return Max(t); }); }
void BM_CpuMax(benchmark::State& s) {
  RunCpuReduce(s, [](float acc, float x) { return std::max(acc, x); }, -INFINITY);
}

// A binary million, 1048576, so the larger size is 16777216 elements.
constexpr int64_t kMillion = 1 << 20;
// Real time is used because the CPU time of the calling thread would leave out what the GPU does
// while the thread waits; the CPU loops use it too, so the rates compare.
BENCHMARK(BM_DeviceAdd)->Arg(kMillion)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuAdd)->Arg(kMillion)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceExp)->Arg(kMillion)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuExp)->Arg(kMillion)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceSigmoid)->Arg(kMillion)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuSigmoid)->Arg(kMillion)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
// The reductions run at the large size only.
BENCHMARK(BM_DeviceSum)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuSum)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceMax)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuMax)->Arg(16 * kMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
