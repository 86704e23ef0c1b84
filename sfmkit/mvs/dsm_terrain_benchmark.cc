// The cloth ground filter on the synthetic survey laid out over larger
// areas at one density (about 13 points per square metre): 1, 4 and 16
// million points, under lattices of 1 m and 0.5 m, on one thread and on
// every hardware thread. Reported: seconds per run and points per second.
//
//   sfmkit_mvs_benchmark --benchmark_filter=ClothGroundFilter
#include <cmath>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "sfmkit/mvs/dsm_terrain.h"
#include "sfmkit/testing/ground_survey.h"

namespace sfmkit {
namespace {

// The survey of about `millions` million points: a square of survey blocks.
const GroundSurvey& Survey(int millions) {
  static std::map<int, GroundSurvey> surveys;
  auto it = surveys.find(millions);
  if (it == surveys.end()) {
    // 16 blocks of 80 m x 60 m hold one million points at this spacing.
    const int side = static_cast<int>(std::lround(4 * std::sqrt(millions)));
    it = surveys.emplace(millions, MakeGroundSurvey(0.2771, 0.02, side, side)).first;
  }
  return it->second;
}

// Arguments: million points, lattice spacing in decimetres, threads (0: all).
void BM_ClothGroundFilter(benchmark::State& state) {
  const GroundSurvey& survey = Survey(static_cast<int>(state.range(0)));
  const ClothGrid grid = MakeClothGrid(0, 0, survey.size_x, survey.size_y, state.range(1) / 10.0);
  const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2))
                                         : static_cast<int>(std::thread::hardware_concurrency());
  int iterations = 0;
  for (auto _ : state) {
    const ClothGroundResult result =
        ClothGroundFilter(survey.points, grid, ClothGroundFilterOptions(), threads, {});
    iterations = result.iterations;
  }
  state.counters["points"] = static_cast<double>(survey.points.size());
  state.counters["nodes"] = static_cast<double>(grid.NumParticles());
  state.counters["threads"] = threads;
  state.counters["steps"] = iterations;
  state.counters["points/s"] = benchmark::Counter(
      static_cast<double>(survey.points.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ClothGroundFilter)
    ->ArgsProduct({{1, 4, 16}, {10, 5}, {1, 0}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace sfmkit
