// Texture view selection on a terrain-like mesh: an n x n grid of cells over
// [0, 100]^2 with gentle relief (2 n^2 faces), seen by 12 cameras looking
// down from 60 m, on one thread and on every hardware thread; and the BVH's
// segment queries alone. Reported: seconds per run and faces (queries) per
// second.
//
//   sfmkit_mvs_benchmark --benchmark_filter='SelectFaceViews|MeshBvh'
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sfmkit/mvs/texture_mapping.h"
#include "sfmkit/testing/synthetic_scene.h"

namespace sfmkit::mvs {
namespace {

PlyMesh Terrain(int n) {
  PlyMesh mesh;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) {
      PlyMeshVertex v;
      v.x = 100.0f * i / n;
      v.y = 100.0f * j / n;
      v.z = 3.0f * std::sin(v.x / 7.0f) * std::cos(v.y / 11.0f);
      mesh.vertices.push_back(v);
    }
  }
  const auto idx = [n](int i, int j) { return static_cast<uint64_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      mesh.faces.push_back({idx(i, j), idx(i + 1, j), idx(i + 1, j + 1)});
      mesh.faces.push_back({idx(i, j), idx(i + 1, j + 1), idx(i, j + 1)});
    }
  }
  return mesh;
}

std::vector<Image> Cameras() {
  std::vector<Image> views;
  for (int k = 0; k < 12; ++k) {
    const double x = 15 + 35 * (k % 3);
    const double y = 15 + 23 * (k / 3);
    const Rigid3d pose = LookAt({x, y, 60}, {x + 5, y, 0}, Eigen::Vector3d::UnitY());
    const Eigen::Matrix<float, 3, 3, Eigen::RowMajor> R =
        pose.rotation.toRotationMatrix().cast<float>();
    const Eigen::Vector3f T = pose.translation.cast<float>();
    const float K[9] = {1200, 0, 800, 0, 1200, 600, 0, 0, 1};
    views.emplace_back("view.png", 1600, 1200, K, R.data(), T.data());
  }
  return views;
}

// Arguments: cells per side, threads (0: all).
void BM_SelectFaceViews(benchmark::State& state) {
  const PlyMesh mesh = Terrain(static_cast<int>(state.range(0)));
  const std::vector<Image> views = Cameras();
  const auto normals = ComputeFaceNormals(mesh);
  const auto adjacency = ComputeFaceAdjacency(mesh);
  MeshTextureMappingOptions options;
  options.num_threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                           : static_cast<int>(std::thread::hardware_concurrency());
  for (auto _ : state) {
    benchmark::DoNotOptimize(SelectFaceViews(mesh, normals, adjacency, views, options));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mesh.faces.size()));
}
BENCHMARK(BM_SelectFaceViews)
    ->Args({100, 1})
    ->Args({100, 0})
    ->Args({300, 0})
    ->Unit(benchmark::kMillisecond);

// Argument: cells per side. Segments from above the terrain to random
// points below it (all blocked) and to its vertices (none blocked).
void BM_MeshBvhSegments(benchmark::State& state) {
  const PlyMesh mesh = Terrain(static_cast<int>(state.range(0)));
  MeshBvh bvh;
  bvh.Build(mesh);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> coordinate(5, 95);
  std::vector<std::pair<Eigen::Vector3f, Eigen::Vector3f>> segments;
  for (int i = 0; i < 4096; ++i) {
    const Eigen::Vector3f from(coordinate(rng), coordinate(rng), 60);
    const PlyMeshVertex& v = mesh.vertices[rng() % mesh.vertices.size()];
    const Eigen::Vector3f to = i % 2 == 0 ? Eigen::Vector3f(coordinate(rng), coordinate(rng), -10)
                                          : Eigen::Vector3f(v.x, v.y, v.z);
    segments.emplace_back(from, to);
  }
  for (auto _ : state) {
    int blocked = 0;
    for (const auto& [from, to] : segments) blocked += bvh.IsSegmentOccluded(from, to);
    benchmark::DoNotOptimize(blocked);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(segments.size()));
}
BENCHMARK(BM_MeshBvhSegments)->Arg(100)->Arg(300);

}  // namespace
}  // namespace sfmkit::mvs
