// The outlier and cluster stages on synthetic splats: dense blobs with
// sparse floaters, 1 and 4 million splats. The stages use every processor
// the process may run on; run under `taskset -c 0` for the one-thread
// figures. Reported: seconds per run and splats per second.
//
//   corvane_velmora_benchmark
//   taskset -c 0 corvane_velmora_benchmark
#include <benchmark/benchmark.h>

#include <map>
#include <numeric>
#include <random>

#include "src/velmora/velmora_clean_stages.h"

namespace corvane::velmora {
namespace {

// Eight dense blobs and 0.1 % floaters spread over the whole scene.
const SplatColumns& Splats(int millions) {
  static std::map<int, SplatColumns> cache;
  auto it = cache.find(millions);
  if (it != cache.end()) return it->second;
  SplatColumns columns;
  const std::size_t n = static_cast<std::size_t>(millions) * 1000000;
  columns.positions.reserve(n);
  columns.opacities.reserve(n);
  std::mt19937 rng(7);
  std::normal_distribution<float> blob(0.0f, 1.0f);
  std::uniform_real_distribution<float> scene(-40.0f, 40.0f);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 1000 == 0) {
      columns.positions.push_back({scene(rng), scene(rng), scene(rng)});
    } else {
      const float cx = static_cast<float>((i % 8) * 10) - 35.0f;
      columns.positions.push_back({cx + blob(rng), blob(rng), blob(rng)});
    }
    columns.opacities.push_back(2.0f);
  }
  return cache.emplace(millions, std::move(columns)).first->second;
}

std::vector<std::uint32_t> AllOf(std::size_t n) {
  std::vector<std::uint32_t> kept(n);
  std::iota(kept.begin(), kept.end(), 0u);
  return kept;
}

void BM_KnnOutlierFilter(benchmark::State& state) {
  const SplatColumns& columns = Splats(static_cast<int>(state.range(0)));
  const std::vector<std::uint32_t> kept = AllOf(columns.positions.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(knn_outlier_filter(columns, kept, SplatCleanSettings()));
  }
  state.counters["splats_per_s"] =
      benchmark::Counter(static_cast<double>(kept.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KnnOutlierFilter)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_ClusterFilter(benchmark::State& state) {
  const SplatColumns& columns = Splats(static_cast<int>(state.range(0)));
  const std::vector<std::uint32_t> kept = AllOf(columns.positions.size());
  const double scale = robust_scene_scale(columns.positions, kept);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cluster_filter(columns, kept, scale, SplatCleanSettings()));
  }
  state.counters["splats_per_s"] =
      benchmark::Counter(static_cast<double>(kept.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClusterFilter)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvane::velmora
