// Index builds of 1, 4 and 16 million random points on one and on four
// processors (the node phase runs one worker per available processor, at
// most four), beside one plain streaming pass over the same file, the floor
// of any build that reads the cloud.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <map>

#include "src/common/testing.h"
#include "src/pointcloud/cloud_testing.h"
#include "src/pointcloud/index_build.h"

namespace corvane::pointcloud {
namespace {

namespace fs = std::filesystem;

// The clouds and their indexes, removed when the program ends.
const fs::path& Folder() {
  struct Scratch {
    Scratch()
        : path(fs::temp_directory_path() /
               ("corvane_index_benchmark_" + std::to_string(::getpid()))) {
      fs::create_directories(path);
    }
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path path;
  };
  static const Scratch scratch;
  return scratch.path;
}

// A cloud of `count` random points, written once per size.
fs::path Cloud(std::size_t count) {
  static std::map<std::size_t, fs::path> clouds;
  auto found = clouds.find(count);
  if (found != clouds.end()) return found->second;
  testing::Lcg random(count);
  std::vector<testing::TestPoint> points(count);
  for (auto& p : points)
    p = {random.Next() * 100, random.Next() * 100, random.Next() * 20, 1, 2, 3};
  const fs::path path = Folder() / ("cloud_" + std::to_string(count) + ".ply");
  testing::WriteBinaryCloud(path, points);
  return clouds[count] = path;
}

// Runs on the first `cpus` processors while it lives.
class Affinity {
 public:
  explicit Affinity(int cpus) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
    ::sched_setaffinity(0, sizeof set, &set);
  }
  ~Affinity() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

void BM_StreamingPass(benchmark::State& state) {
  const auto cloud = read_point_cloud(Cloud(static_cast<std::size_t>(state.range(0)))).value();
  for (auto _ : state) {
    double sum = 0;
    auto status =
        read_points_streaming(cloud, [&sum](std::span<const CloudPoint> chunk) -> PlyStatus {
          for (const CloudPoint& p : chunk) sum += p.x;
          return {};
        });
    benchmark::DoNotOptimize(sum);
    if (!status) state.SkipWithError(status.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_IndexBuild(benchmark::State& state) {
  const fs::path cloud = Cloud(static_cast<std::size_t>(state.range(0)));
  const Affinity affinity(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto built = index_build::build_index(cloud, {}, nullptr, nullptr);
    if (!built) state.SkipWithError(built.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_StreamingPass)
    ->Arg(1000000)
    ->Arg(4000000)
    ->Arg(16000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBuild)
    ->ArgsProduct({{1000000, 4000000, 16000000}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane::pointcloud
