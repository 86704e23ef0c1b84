// Sorting rates of the GPU radix sort and of std::stable_sort on the CPU, for
// 1, 4 and 16 million key-value pairs. Run by hand:
//   CORVANE_ALLOW_CPU_GPU=1 marrel_sort_benchmark
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "crates/marrel-sort/radix_sort.h"
#include "platform/tensor/benchmark_device.h"
#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace {

using platform::tensor::Device;
using platform::tensor::Tensor;

// Xorshift from a fixed nonzero state, so both benchmarks sort the same keys for a given n. A zero
// state would yield nothing but zeros.
std::vector<uint32_t> RandomKeys(size_t n) {
  std::vector<uint32_t> keys(n);
  uint32_t state = 12345;
  for (auto& k : keys) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    k = state;
  }
  return keys;
}

using platform::tensor::testing::BenchDevice;

// Times the full 32-bit sort, which is four passes, including the wait for the device.
void BM_GpuRadixSort(benchmark::State& state) {
  const Device& device = BenchDevice();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint32_t> keys = RandomKeys(n);
  std::vector<uint32_t> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<uint32_t>(i);
  const Tensor key_tensor = Tensor::FromHost(device, std::span<const uint32_t>(keys), {n});
  const Tensor value_tensor = Tensor::FromHost(device, std::span<const uint32_t>(values), {n});
  // Compiles the kernels before the timed runs.
  marrel::sort::radix_sort(key_tensor.View({1024}, {1}, 0), value_tensor.View({1024}, {1}, 0), 32);
  // Waits for the warm-up sort, so that its work does not run into the first timed iteration.
  device.Sync();
  for (auto _ : state) {
    // The sort writes to new tensors, so each iteration starts from the same unsorted input.
    auto sorted = marrel::sort::radix_sort(key_tensor, value_tensor, 32);
    // radix_sort only queues work; without this wait the loop would time the queueing alone.
    device.Sync();
    benchmark::DoNotOptimize(sorted);
  }
  // Counts key-value pairs, so the reported rate is pairs per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.SetLabel(device.properties().name);
}

void BM_CpuStableSort(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint32_t> keys = RandomKeys(n);
  std::vector<std::pair<uint32_t, uint32_t>> pairs(n);
  for (auto _ : state) {
    // stable_sort works in place, so the pairs are refilled each time, with the clock stopped to
    // keep the copy out of the result.
    state.PauseTiming();
    for (size_t i = 0; i < n; ++i) pairs[i] = {keys[i], static_cast<uint32_t>(i)};
    state.ResumeTiming();
    // Only the keys are compared; equal keys stay in index order through the stability of the
    // sort, as on the GPU.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// Wall-clock time is used because the CPU time of this thread would leave out work done elsewhere
// while it waits.
BENCHMARK(BM_GpuRadixSort)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuStableSort)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
