// Stereo fusion of the fixture's true geometric maps: eight views of the
// default scene (ground, wall and boxes) at four image sizes, from about
// 1 thousand to about 1 million fused points, with one worker and with one
// per hardware thread, default options. A run includes loading the
// workspace's images and maps. Reported: seconds per run, fused points and
// points per second.
//
//   sfmkit_mvs_benchmark --benchmark_filter=StereoFusion
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "sfmkit/mvs/fusion.h"
#include "sfmkit/testing/dense_workspace.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;

// The workspaces written so far, one per image width, removed at exit.
class Workspaces {
 public:
  ~Workspaces() {
    std::error_code ignored;
    for (const auto& [width, folder] : folders_) fs::remove_all(folder, ignored);
  }

  const fs::path& Get(int width) {
    auto it = folders_.find(width);
    if (it != folders_.end()) return it->second;
    const fs::path folder = fs::temp_directory_path() /
                            ("fusion_benchmark_" + std::to_string(::getpid()) + "_" +
                             std::to_string(width));
    const int height = width * 3 / 4;
    const SyntheticScene scene = SyntheticScene::Make({});
    const std::vector<SyntheticView> views = MakeArcViews(
        8, width, height, 0.875 * width, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5, 50);
    DenseWorkspaceOptions options;
    options.write_maps = true;
    options.images.render.supersampling = 1;
    WriteDenseWorkspace(scene, views, options, folder);
    return folders_.emplace(width, folder).first->second;
  }

 private:
  std::map<int, fs::path> folders_;
};

Workspaces& AllWorkspaces() {
  static Workspaces workspaces;
  return workspaces;
}

// Arguments: image width, threads (0: one per hardware thread).
void BM_StereoFusion(benchmark::State& state) {
  const fs::path& workspace = AllWorkspaces().Get(static_cast<int>(state.range(0)));
  StereoFusionOptions options;
  options.num_threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                           : static_cast<int>(std::thread::hardware_concurrency());
  size_t num_points = 0;
  for (auto _ : state) {
    StereoFusion fusion(options, workspace.string());
    fusion.Run();
    num_points = fusion.GetFusedPoints().size();
  }
  const int height = static_cast<int>(state.range(0)) * 3 / 4;
  state.counters["pixels"] = 8.0 * static_cast<double>(state.range(0)) * height;
  state.counters["points"] = static_cast<double>(num_points);
  state.counters["threads"] = options.num_threads;
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(num_points),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StereoFusion)
    ->ArgsProduct({{160, 480, 1280, 2400}, {1, 0}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace sfmkit::mvs
