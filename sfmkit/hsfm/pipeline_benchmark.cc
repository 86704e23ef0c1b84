// Mapping time against image count: the whole hierarchical mapper on
// databases written from synthetic ring scenes of 12, 30, 60 and 120 views
// (1000 points per 12 views, 0.5 px keypoint noise), in one run on one
// machine. Each size reports its registered images and mean reprojection
// error as counters beside the time. Run by hand.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/pipeline.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/testing/mapper_scene.h"

namespace {

namespace fs = std::filesystem;

void BM_HierarchicalMapper(benchmark::State& state) {
  const int num_views = static_cast<int>(state.range(0));
  sfmkit::MapperSceneOptions scene_options;
  scene_options.num_frames = num_views;
  scene_options.num_points = 1000 * num_views / 12;
  const sfmkit::MapperScene scene = sfmkit::MakeMapperScene(scene_options);
  const fs::path path = fs::temp_directory_path() /
                        ("hsfm_benchmark_" + std::to_string(::getpid()) + "_" +
                         std::to_string(num_views) + ".db");
  fs::remove(path);
  {
    sfmkit::Database database(path.string());
    sfmkit::WriteMapperSceneDatabase(scene, {}, &database);
  }

  size_t registered = 0;
  double error = 0;
  for (auto _ : state) {
    sfmkit::HsfmOptions options;
    options.database_path = path;
    options.extract_colors = false;
    auto manager = std::make_shared<sfmkit::ReconstructionManager>();
    sfmkit::hsfm::HsfmPipeline pipeline(options, manager);
    pipeline.Run();
    if (manager->Size() == 0) {
      state.SkipWithError("no model");
      break;
    }
    registered = manager->Get(0)->NumRegImages();
    error = sfmkit::hsfm::MeanReprojectionError(*manager->Get(0));
  }
  state.counters["registered"] = static_cast<double>(registered);
  state.counters["views"] = num_views;
  state.counters["error_px"] = error;
  fs::remove(path);
}
BENCHMARK(BM_HierarchicalMapper)
    ->Arg(12)
    ->Arg(30)
    ->Arg(60)
    ->Arg(120)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
