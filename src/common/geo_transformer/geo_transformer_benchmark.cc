// Run by hand: a 2,000,000-vertex binary PLY to UTM 32N, and 1,000,000
// geoid positions sampled directly and through the lattice (built-in
// EGM96 beside the built corvane).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "src/common/geo_transformer/geo_transformer.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
const fs::path kResources = fs::path(CORVANE_RESOURCES);
const fs::path kGdal = kResources / "binaries/gdal-linux-x86_64";

// Only the transform is timed: the input cloud is written once before the loop, and the output is
// overwritten in the same folder, which is removed at the end.
void BM_PlyToUtm(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / "geo_transformer_benchmark";
  fs::create_directories(folder);
  const fs::path input = folder / "cloud.ply";
  const int count = static_cast<int>(state.range(0));
  {
    // The inner block closes the stream, so buffered rows reach the disk before the transform
    // opens the file.
    std::ofstream out(input, std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << count
        << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    for (int i = 0; i < count; ++i) {
      // A grid 2000 points wide with a spacing of 0.5: vertex 4001 lies at (0.5, 1.0, 4).
      const float v[3] = {static_cast<float>(i % 2000) * 0.5f, static_cast<float>(i / 2000) * 0.5f,
                          static_cast<float>(i % 7)};
      // Rows are the raw 12 bytes of three floats, which match the declared little-endian format
      // only on a little-endian host.
      out.write(reinterpret_cast<const char*>(v), sizeof v);
    }
  }
  const CrsTarget target{{47.5, 8.25, 400}, 32632, kGdal / "gdaltransform", kGdal, nullptr};
  for (auto _ : state) {
    auto done = transform_splat_ply(input, target, folder / "utm.ply", std::nullopt);
    if (!done) state.SkipWithError(done.error().c_str());
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_PlyToUtm)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Geoid(benchmark::State& state) {
  geoid::GeoidSampler sampler;
  sampler.model.name = "EGM96";
  sampler.raster = kResources / "static/geoid/us_nga_egm96_15.tif";
  sampler.tools.folder = kGdal;
  sampler.program = kGdal / "gdallocationinfo";
  std::vector<geoid::GeoPosition> positions;
  for (int i = 0; i < 1000000; ++i) {
    // A 1000 by 1000 grid in steps of 1e-5 degrees: position 2003 is (47.50003, 8.25002).
    positions.push_back({47.5 + (i % 1000) * 1e-5, 8.25 + (i / 1000) * 1e-5});
  }
  for (auto _ : state) {
    // Argument 0 samples the positions directly and 1 goes through the lattice, both over the same
    // list.
    auto values = state.range(0) ? geoid::sample_on_lattice(sampler, positions)
                                 : geoid::run_gdallocationinfo(sampler, positions);
    if (!values) state.SkipWithError(values.error().text().c_str());
  }
}
BENCHMARK(BM_Geoid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace corvane::common
