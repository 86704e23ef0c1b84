// Delaunay meshing of points sampled on the default scene (ground, wall and
// boxes) with their true visibility from eight views, at about 10 thousand,
// 100 thousand and 1 million points, with one worker per hardware thread.
// Each run is split into its stages; reported as counters (seconds):
// triangulation (with adjacency and hull hierarchy), integration, max-flow
// (capacities and GraphCut::Compute), extraction (labels to faces), and the
// same graph solved by boost's Boykov-Kolmogorov max-flow for comparison;
// and, outside the runs, the time the scene's sampling took (sampling_s).
// The 1 million row takes about half an hour on six loaded cores, most of
// it in integration.
//
//   sfmkit_mvs_benchmark --benchmark_filter=DelaunayMeshing
#include <atomic>
#include <chrono>
#include <map>

#include <benchmark/benchmark.h>

#include "sfmkit/mvs/delaunay_meshing.h"
#include "sfmkit/mvs/graph_cut_reference.h"
#include "sfmkit/mvs/meshing_test_scene.h"

namespace sfmkit::mvs {
namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct SampledInput {
  MeshingInput input;
  double seconds = 0;
};

const SampledInput& SceneInput(int num_points) {
  static std::map<int, SampledInput> inputs;
  auto it = inputs.find(num_points);
  if (it == inputs.end()) {
    const auto start = std::chrono::steady_clock::now();
    const SyntheticScene scene = SyntheticScene::Make({});
    const std::vector<SyntheticView> views =
        MakeArcViews(8, 640, 480, 560, Eigen::Vector3d(0, 0.5, 0.5), 6.0, 3.0, 70);
    SampledInput sampled{testing::SampleSceneInput(scene, views, num_points, 1), 0};
    sampled.seconds = Seconds(start);
    it = inputs.emplace(num_points, std::move(sampled)).first;
  }
  return it->second;
}

double BoostMaxFlow(const GraphCut& graph, const CellAdjacency& adjacency) {
  std::vector<double> terminals;
  std::vector<testing::ReferenceArc> arcs;
  for (uint32_t i = 0; i < graph.NumNodes(); ++i) {
    terminals.push_back(graph.TerminalResidual(i));
    for (int s = 0; s < 4; ++s) {
      const int d = adjacency.Neighbor(i, s);
      if (d >= 0) arcs.push_back({i, static_cast<uint32_t>(d), graph.ArcResidual(i, s)});
    }
  }
  return testing::BoostMaxFlow(terminals, arcs);
}

void BM_DelaunayMeshing(benchmark::State& state) {
  const SampledInput& sampled = SceneInput(static_cast<int>(state.range(0)));
  const MeshingInput& input = sampled.input;
  const DelaunayMeshingOptions options;
  double triangulation_s = 0, integration_s = 0, maxflow_s = 0, extraction_s = 0, boost_s = 0;
  double flow = 0, boost_flow = 0;
  size_t num_faces = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<double> coordinates;
    const auto triangulation = TriangulatePoints(input, 0.0, &coordinates);
    const uint32_t nb_cells = static_cast<uint32_t>(triangulation->NumCells());
    const CellAdjacency adjacency = CellAdjacency::Build(*triangulation, nb_cells);
    CellRayTracer tracer(*triangulation, nb_cells, adjacency);
    tracer.CollectHullFacets();
    tracer.BuildHullBvh();
    triangulation_s += Seconds(start);

    start = std::chrono::steady_clock::now();
    const IntegrationSigmas sigmas = ComputeIntegrationSigmas(
        *triangulation, nb_cells, options.visibility_sigma, options.distance_sigma_factor);
    ThreadPool pool(GetEffectiveNumThreads(options.num_threads));
    std::atomic<uint64_t> not_located{0}, behind_not_located{0};
    IntegrationContext context{&input,    &tracer,     &sigmas,      triangulation.get(),
                               nb_cells, &adjacency, &not_located, &behind_not_located};
    const std::vector<CellWeights> weights = IntegrateImages(context, &pool);
    integration_s += Seconds(start);

    start = std::chrono::steady_clock::now();
    GraphCut graph(nb_cells, reinterpret_cast<const uint32_t*>(adjacency.neighbors.data()),
                   adjacency.mirror_slots.data());
    SetSurfaceCapacities(*triangulation, nb_cells, adjacency, options.quality_regularization,
                         weights, &pool, &graph);
    const auto boost_start = std::chrono::steady_clock::now();
    boost_flow = BoostMaxFlow(graph, adjacency);
    boost_s += Seconds(boost_start);
    const auto flow_start = std::chrono::steady_clock::now();
    flow = graph.Compute();
    // Max-flow: the capacity set-up and GraphCut::Compute.
    maxflow_s += Seconds(flow_start) + std::chrono::duration<double>(boost_start - start).count();

    start = std::chrono::steady_clock::now();
    size_t faces = 0;
    for (uint32_t c = 0; c < nb_cells; ++c) {
      for (int k = 0; k < 4; ++k) {
        const int d = adjacency.Neighbor(c, k);
        if (d > static_cast<int>(c) && graph.IsSourceSide(c) != graph.IsSourceSide(d)) ++faces;
      }
    }
    num_faces = faces;
    extraction_s += Seconds(start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["points"] = static_cast<double>(input.points.size());
  state.counters["sampling_s"] = sampled.seconds;
  state.counters["triangulation_s"] = triangulation_s / runs;
  state.counters["integration_s"] = integration_s / runs;
  state.counters["maxflow_s"] = maxflow_s / runs;
  state.counters["extraction_s"] = extraction_s / runs;
  state.counters["boost_maxflow_s"] = boost_s / runs;
  state.counters["flow"] = flow;
  state.counters["boost_flow"] = boost_flow;
  state.counters["faces"] = static_cast<double>(num_faces);
}
BENCHMARK(BM_DelaunayMeshing)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
}  // namespace sfmkit::mvs
