// Mapping time against image count, the whole hierarchical mapper on
// databases written from synthetic scenes, in one run on one machine. Run by
// hand.
//
// BM_HierarchicalMapper: ring scenes of 12, 30, 60 and 120 views (1000
// points per 12 views, 0.5 px keypoint noise), where every point is seen by
// a large share of the views. Each size reports its registered images and
// mean reprojection error as counters beside the time.
//
// BM_SurveyMapper: drone surveys of 100, 250, 500 and 1000 photographs
// (nadir and oblique over flat ground with buildings, 70 % forward and 60 %
// side overlap, GPS position priors with 1 m noise, 0.5 px keypoint noise),
// where each ground point is seen by a roughly constant number of
// photographs. The stages run one at a time on a budget of 8 threads; each
// size prints a table of the stages' wall and CPU time, peak resident
// memory, share of bundle adjustment in the stage's thread time and CPU
// utilisation of the thread budget, and reports as counters the registered images, the mean
// reprojection error, the largest camera-centre error after a similarity
// onto the truth (share of the survey's extent) and the peak memory. With
// HSFM_BENCHMARK_KEEP_DATABASES set to a folder, each survey's database is
// also copied there as survey_<images>.db (to run the mapper command on it).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/pipeline.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/testing/mapper_scene.h"

namespace {

namespace fs = std::filesystem;

fs::path BenchmarkDatabasePath(const char* kind, int size) {
  return fs::temp_directory_path() / ("hsfm_benchmark_" + std::to_string(::getpid()) + "_" +
                                      kind + "_" + std::to_string(size) + ".db");
}

sfmkit::HsfmOptions MapperOptions(const fs::path& database_path) {
  sfmkit::HsfmOptions options;
  options.database_path = database_path;
  options.extract_colors = false;
  return options;
}

void RemoveDatabase(const fs::path& path) {
  std::error_code error;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, error);
}

void BM_HierarchicalMapper(benchmark::State& state) {
  const int num_views = static_cast<int>(state.range(0));
  sfmkit::MapperSceneOptions scene_options;
  scene_options.num_frames = num_views;
  scene_options.num_points = 1000 * num_views / 12;
  const sfmkit::MapperScene scene = sfmkit::MakeMapperScene(scene_options);
  const fs::path path = BenchmarkDatabasePath("ring", num_views);
  RemoveDatabase(path);
  {
    sfmkit::Database database(path.string());
    sfmkit::WriteMapperSceneDatabase(scene, {}, &database);
  }

  size_t registered = 0;
  double error = 0;
  for (auto _ : state) {
    auto manager = std::make_shared<sfmkit::ReconstructionManager>();
    sfmkit::hsfm::HsfmPipeline pipeline(MapperOptions(path), manager);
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
  RemoveDatabase(path);
}
BENCHMARK(BM_HierarchicalMapper)
    ->Arg(12)
    ->Arg(30)
    ->Arg(60)
    ->Arg(120)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's peak resident set since the last ResetPeakResidentMemory,
// MiB (0 where /proc is missing).
double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void ResetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct StageFigures {
  const char* name;
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mib = 0;
  double ba_share = 0;
  double utilisation = 0;
};

// Runs `stage` and measures it; `callers` is the number of threads that run
// bundle adjustments side by side in it (the share is of their thread time).
StageFigures Measure(const char* name, int budget, int callers, const std::function<void()>& stage) {
  ResetPeakResidentMemory();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  const double ba_start = sfmkit::BundleAdjustmentSolveSeconds();
  stage();
  StageFigures figures{name};
  figures.wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.peak_mib = PeakResidentMiB();
  const double wall = std::max(figures.wall_s, 1e-9);
  figures.ba_share = (sfmkit::BundleAdjustmentSolveSeconds() - ba_start) / (wall * callers);
  figures.cpu_s = CpuSeconds() - cpu_start;
  figures.utilisation = figures.cpu_s / (wall * budget);
  return figures;
}

void BM_SurveyMapper(benchmark::State& state) {
  const int num_images = static_cast<int>(state.range(0));
  sfmkit::MapperSceneOptions scene_options;
  scene_options.layout = sfmkit::MapperSceneLayout::kSurvey;
  scene_options.num_frames = num_images;
  scene_options.num_points = 60 * num_images;
  const sfmkit::MapperScene scene = sfmkit::MakeMapperScene(scene_options);
  const fs::path path = BenchmarkDatabasePath("survey", num_images);
  RemoveDatabase(path);
  {
    sfmkit::MapperSceneDatabaseOptions database_options;
    database_options.pose_priors = true;
    database_options.prior_position_stddev = 1.0;
    database_options.wgs84_origin = Eigen::Vector3d(47.0, 8.0, 400.0);
    sfmkit::Database database(path.string());
    sfmkit::WriteMapperSceneDatabase(scene, database_options, &database);
  }
  if (const char* keep = std::getenv("HSFM_BENCHMARK_KEEP_DATABASES")) {
    fs::create_directories(keep);
    fs::copy_file(path, fs::path(keep) / ("survey_" + std::to_string(num_images) + ".db"),
                  fs::copy_options::overwrite_existing);
  }

  constexpr int kThreadBudget = 8;
  sfmkit::MapperSceneComparison comparison;
  double error = 0;
  double peak_mib = 0;
  for (auto _ : state) {
    sfmkit::HsfmOptions options = MapperOptions(path);
    options.max_num_threads = kThreadBudget;
    auto manager = std::make_shared<sfmkit::ReconstructionManager>();
    sfmkit::hsfm::HsfmPipeline pipeline(options, manager);
    const int workers = pipeline.options().num_workers;
    bool ingested = false;
    std::vector<StageFigures> stages;
    stages.push_back(
        Measure("ingest", kThreadBudget, 1, [&] { ingested = pipeline.Ingest(); }));
    if (!ingested) {
      state.SkipWithError("nothing ingested");
      break;
    }
    stages.push_back(Measure("self-calibration", kThreadBudget, 1, [&] {
      pipeline.BuildMatchGraph();
      pipeline.RunCalibrationPilots();
    }));
    stages.push_back(Measure("partition", kThreadBudget, 1, [&] { pipeline.Partition(); }));
    const int cluster_tasks =
        std::min(workers, static_cast<int>(pipeline.partition().clusters.size()));
    stages.push_back(Measure("clusters", kThreadBudget, std::max(1, cluster_tasks),
                             [&] { pipeline.ReconstructClusters(); }));
    stages.push_back(Measure("merge", kThreadBudget, 1, [&] { pipeline.Merge(); }));
    stages.push_back(Measure("root refinement", kThreadBudget, 1, [&] { pipeline.Finalize(); }));
    stages.push_back(Measure("finalize", kThreadBudget, 1, [&] {
      pipeline.Orient();
      pipeline.Report();
    }));
    if (manager->Size() == 0) {
      state.SkipWithError("no model");
      break;
    }
    comparison = sfmkit::CompareWithTruth(scene, *manager->Get(0));
    error = sfmkit::hsfm::MeanReprojectionError(*manager->Get(0));

    double total = 0;
    double total_cpu = 0;
    std::fprintf(stderr, "\nsurvey of %d images (%zu clusters, %d workers):\n", num_images,
                 pipeline.partition().clusters.size(), workers);
    std::fprintf(stderr, "  %-17s %9s %9s %10s %9s %12s\n", "stage", "time [s]", "cpu [s]",
                 "peak [MiB]", "BA share", "utilisation");
    for (const StageFigures& figures : stages) {
      total += figures.wall_s;
      total_cpu += figures.cpu_s;
      peak_mib = std::max(peak_mib, figures.peak_mib);
      std::fprintf(stderr, "  %-17s %9.2f %9.2f %10.0f %8.0f%% %11.0f%%\n", figures.name,
                   figures.wall_s, figures.cpu_s, figures.peak_mib, 100 * figures.ba_share,
                   100 * figures.utilisation);
    }
    std::fprintf(stderr, "  %-17s %9.2f %9.2f %10.0f\n", "total", total, total_cpu, peak_mib);
  }
  state.counters["images"] = num_images;
  state.counters["registered"] = static_cast<double>(comparison.num_registered_images);
  state.counters["error_px"] = error;
  state.counters["centre_err"] = comparison.max_centre_error;
  state.counters["peak_MiB"] = peak_mib;
  RemoveDatabase(path);
}
BENCHMARK(BM_SurveyMapper)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
