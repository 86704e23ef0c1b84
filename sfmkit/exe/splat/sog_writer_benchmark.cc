// Conversion time of generated splat PLYs, and the palette assignment on the
// GPU against the same assignment done by a plain CPU loop.
//
//   CORVANE_ALLOW_CPU_GPU=1 sfmkit_exe_splat_benchmark   (on a machine
//   without a GPU; the CPU device then stands in for the GPU)
#include <filesystem>
#include <limits>

#include <benchmark/benchmark.h>

#include "sfmkit/exe/splat/sog_writer.h"
#include "sfmkit/exe/splat/testing_splats.h"
#include "sfmkit/mvs/sog_palette_clusterer.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// The file is kept between runs and its name carries only n. After a change to the generator or
// its other arguments, the old file must be deleted by hand or it is used again.
fs::path BenchmarkPly(uint64_t n) {
  const fs::path path = fs::temp_directory_path() / ("sog_benchmark_" + std::to_string(n) + ".ply");
  if (!fs::exists(path)) splat_test::WriteSplatPly(path, splat_test::RandomSplats(n, 45, 1));
  return path;
}

// Arguments: splat count, palette size.
void BM_WriteSog(benchmark::State& state) {
  // Generated before the loop, so creating the PLY is not part of the measured time.
  const fs::path ply = BenchmarkPly(state.range(0));
  const fs::path out = fs::temp_directory_path() / "sog_benchmark_out";
  SogWriterOptions options;
  options.gpu_index = 0;
  options.palette_size = state.range(1);
  options.iterations = 2;
  // Each pass covers the whole conversion, including reading the PLY and encoding the planes.
  for (auto _ : state) WriteSog(ply, out, options);
  fs::remove_all(out);
}
BENCHMARK(BM_WriteSog)->Args({100000, 1024})->Args({1000000, 1024})->Unit(benchmark::kSecond)
    ->Iterations(1);

// Repeatable values from -1 to 0.998 in steps of 0.002. For i = 1 the remainder is 761, which
// gives 0.522.
std::vector<float> Rows(uint64_t n, uint64_t dims) {
  std::vector<float> rows(n * dims);
  for (uint64_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>((i * 2654435761u) % 1000) / 500.f - 1.f;
  return rows;
}

// Squared lengths, not lengths, summed in double to limit rounding over many coefficients.
std::vector<float> Norms(const std::vector<float>& centroids, uint64_t dims) {
  std::vector<float> norms(centroids.size() / dims, 0.f);
  for (uint64_t j = 0; j < norms.size(); ++j) {
    double sum = 0;
    for (uint64_t d = 0; d < dims; ++d) sum += double(centroids[j * dims + d]) * centroids[j * dims + d];
    norms[j] = static_cast<float>(sum);
  }
  return norms;
}

// One assignment pass over n rows of 45 coefficients against k entries.
void BM_AssignGpu(benchmark::State& state) {
  const uint64_t n = state.range(0), k = state.range(1), dims = 45;
  const std::vector<float> rows = Rows(n, dims);
  const std::vector<float> centroids = Rows(k, dims);
  mvs::SogPaletteClusterer clusterer(0, dims, k, n, uint64_t{256} << 20);
  clusterer.SetCentroids(centroids, Norms(centroids, dims));
  std::vector<uint32_t> labels(n);
  for (auto _ : state) {
    // Walks the rows in tiles of the size the clusterer chose. The last tile may be shorter, so
    // its row count is cut to what is left.
    for (uint64_t f = 0; f < n; f += clusterer.tile_rows()) {
      clusterer.AssignTile(&rows[f * dims], std::min(clusterer.tile_rows(), n - f), &labels[f]);
    }
  }
}

void BM_AssignCpuLoop(benchmark::State& state) {
  const uint64_t n = state.range(0), k = state.range(1), dims = 45;
  const std::vector<float> rows = Rows(n, dims);
  const std::vector<float> centroids = Rows(k, dims);
  const std::vector<float> norms = Norms(centroids, dims);
  std::vector<uint32_t> labels(n);
  for (auto _ : state) {
    for (uint64_t i = 0; i < n; ++i) {
      float best = std::numeric_limits<float>::infinity();
      uint32_t label = 0;
      for (uint64_t j = 0; j < k; ++j) {
        float dot = 0;
        for (uint64_t d = 0; d < dims; ++d) dot += rows[i * dims + d] * centroids[j * dims + d];
        // The squared distance without the row's own squared length, which is equal for all
        // entries and cannot change the winner. The value may be negative, so the search starts
        // from infinity.
        const float dist = norms[j] - 2 * dot;
        // Strict, so the lowest index wins a tie.
        if (dist < best) {
          best = dist;
          label = static_cast<uint32_t>(j);
        }
      }
      labels[i] = label;
    }
    // Nothing else reads the labels, so without this the compiler could drop the loop being timed.
    benchmark::DoNotOptimize(labels.data());
  }
}
BENCHMARK(BM_AssignGpu)->Args({100000, 1024})->Args({1000000, 1024})->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Uses the same sizes as the GPU benchmark, so the two results can be compared pair by pair.
BENCHMARK(BM_AssignCpuLoop)->Args({100000, 1024})->Args({1000000, 1024})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace sfmkit
