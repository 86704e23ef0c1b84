// Balanced bisection of undirected graphs with non-negative integer edge
// weights: two sides of nearly equal vertex weight with a small total weight
// of edges between them.
//
// A multilevel scheme: the graph is coarsened by heavy-edge matching, several
// randomised greedy-grown bisections of the coarsest graph are refined and
// the best is kept, and the result is projected back level by level with a
// refinement pass at every level. A graph of several connected components is
// first split by whole components. Each call owns its random generator,
// seeded from the options, so the same input and seed give the same labels.
#pragma once

#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace sfmkit {

struct GraphPartitionOptions {
  // Allowed relative excess of a side over its target weight; >= 0.
  double max_imbalance = 0.03;
  // Randomised initial bisections tried on the coarsest graph (at least 1).
  int32_t num_initial_trials = 8;
  // Upper bound on refinement passes; 0 or less means no refinement.
  int32_t num_refinement_passes = 10;
  // Coarsening stops once a graph has at most this many vertices; >= 2.
  int32_t coarsest_num_vertices = 200;
  uint64_t random_seed = 0;
};

// Labels 0 or 1, one per vertex 0 ... num_vertices - 1. `edges` are vertex
// index pairs in any orientation, `weights` one per edge; self-loops are
// ignored and repeated edges add up.
std::vector<int32_t> ComputeGraphPartition(int32_t num_vertices,
                                           const std::vector<std::pair<int, int>>& edges,
                                           const std::vector<int>& weights,
                                           const GraphPartitionOptions& options);

// Compressed adjacency: the slots of vertex v run from offsets[v] up to
// offsets[v + 1]; an undirected edge has one slot at each endpoint, both with
// its weight. No self-loops, no repeated neighbour within a vertex's slots.
struct PartitionGraph {
  std::vector<int32_t> offsets;
  std::vector<int32_t> neighbors;
  std::vector<int64_t> edge_weights;
  std::vector<int64_t> vertex_weights;

  int32_t num_vertices() const { return static_cast<int32_t>(vertex_weights.size()); }
};

// Target and largest allowed weight of side 0 and side 1.
struct BisectionTargets {
  int64_t target0 = 0;
  int64_t target1 = 0;
  int64_t max0 = 0;
  int64_t max1 = 0;
};

// The random generator every step of one partition draws from.
using PartitionRng = std::mt19937_64;

// A graph of unit vertex weights with every neighbour range ascending.
PartitionGraph BuildPartitionGraph(int32_t num_vertices,
                                   const std::vector<std::pair<int, int>>& edges,
                                   const std::vector<int>& weights);

int64_t TotalVertexWeight(const PartitionGraph& graph);

// The subgraph induced by the vertices labelled `label`; `vertex_ids`
// receives each subgraph vertex's index in `graph`, ascending.
PartitionGraph ExtractSubgraph(const PartitionGraph& graph, const std::vector<int32_t>& labels,
                               int32_t label, std::vector<int32_t>* vertex_ids);

BisectionTargets ComputeBisectionTargets(int64_t total_weight, int64_t target0,
                                         double max_imbalance);

// Quality of a bisection, smaller is better: (weight above the sides'
// maxima, cut weight, deviation of side 0 from its target).
std::tuple<int64_t, int64_t, int64_t> BisectionQuality(const PartitionGraph& graph,
                                                       const BisectionTargets& targets,
                                                       const std::vector<int32_t>& labels);

// One level of heavy-edge matching; `coarse_map` receives the coarse vertex
// of every vertex of `graph`.
PartitionGraph CoarsenByMatching(const PartitionGraph& graph, int64_t max_vertex_weight,
                                 PartitionRng& rng, std::vector<int32_t>* coarse_map);

// Greedily grows side 0 from side 1 until it reaches its target.
std::vector<int32_t> GrowInitialBisection(const PartitionGraph& graph,
                                          const BisectionTargets& targets, PartitionRng& rng);

// Boundary moves with rollback to the best prefix, up to `num_passes` passes.
void RefineBisection(const PartitionGraph& graph, const BisectionTargets& targets,
                     int32_t num_passes, std::vector<int32_t>* labels);

// Bisection of a connected graph.
std::vector<int32_t> MultilevelBisection(const PartitionGraph& graph,
                                         const BisectionTargets& targets,
                                         const GraphPartitionOptions& options, PartitionRng& rng);

// Bisection of a graph of at least two vertices whose side 0 should weigh
// `target0`.
std::vector<int32_t> BisectGraph(const PartitionGraph& graph, int64_t target0,
                                 const GraphPartitionOptions& options, PartitionRng& rng);

// Splits the graph into `num_parts` parts labelled first_label ... and writes
// each vertex's label into `labels` at its identifier in `vertex_ids`.
void RecursiveBisection(const PartitionGraph& graph, const std::vector<int32_t>& vertex_ids,
                        int32_t num_parts, int32_t first_label,
                        const GraphPartitionOptions& options, PartitionRng& rng,
                        std::vector<int32_t>* labels);

}  // namespace sfmkit
