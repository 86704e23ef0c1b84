// Images per second through ExifTool: one start per 300 images against one
// start per image, over the same 1,200 tiny JPEGs. Run by hand.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/testing.h"
#include "src/exif/exif_testing.h"
#include "src/exif/exiftool_processor.h"

namespace corvane::exif {
namespace {

namespace fs = std::filesystem;

// The list is built on the first call and shared by both benchmarks, so creating the images falls
// outside the timed loop. Files already in the temporary folder are kept as they are, so a change
// to the image size takes effect only once the old ones are deleted.
const std::vector<fs::path>& Photos() {
  static const fs::path dir = fs::temp_directory_path() / "corvane_exif_benchmark";
  static const std::vector<fs::path> photos = [] {
    fs::create_directories(dir);
    std::vector<fs::path> made;
    for (int i = 0; i < 1200; ++i) {
      const fs::path path = dir / ("photo_" + std::to_string(i) + ".jpg");
      if (!fs::exists(path)) testing::WriteJpeg(path, 32, 24);
      made.push_back(path);
    }
    return made;
  }();
  return photos;
}

// A new processor per slice, with the slice length as its batch size, makes each process_files
// call one start with one batch: 1,200 photos give 4 starts at 300 and 1,200 starts at 1.
void Run(benchmark::State& state, std::size_t per_start) {
  const auto& photos = Photos();
  const fs::path cache = fs::temp_directory_path() / "corvane_exif_benchmark_cache";
  for (auto _ : state) {
    std::size_t records = 0;
    for (std::size_t begin = 0; begin < photos.size(); begin += per_start) {
      const ExifToolProcessor processor{{"exiftool", {}}, cache, per_start};
      const std::size_t count = std::min(per_start, photos.size() - begin);
      auto batch = processor.process_files(std::span(photos).subspan(begin, count));
      if (!batch) state.SkipWithError(batch.error().text().c_str());
      records += batch ? batch->size() : 0;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * photos.size()));
}

void BM_OneStartPer300Images(benchmark::State& state) { Run(state, 300); }
void BM_OneStartPerImage(benchmark::State& state) { Run(state, 1); }

// The work happens in a child process, so wall time is measured; this process's CPU time would
// miss it.
BENCHMARK(BM_OneStartPer300Images)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneStartPerImage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace corvane::exif
