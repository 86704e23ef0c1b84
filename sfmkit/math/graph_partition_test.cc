/*
 * Checks the partitioner from the outside through ComputeGraphPartition and then one stage at a
 * time: building, targets, matching, growth, refinement, extraction and recursive splitting.
 * Inputs are described as plain edge lists, which the helpers either hand to the public entry
 * point or turn into a PartitionGraph for a single stage. Cuts are recounted from that edge list,
 * so the results are judged independently of the compressed adjacency. Where the random seed may
 * change which side a vertex lands on, the tests assert cut weight and side sizes instead of exact
 * labels.
 */
#include "sfmkit/math/graph_partition.h"

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using Edges = std::vector<std::pair<int, int>>;

// The three arguments of a partition call kept together. Entry i of `weights` belongs to entry i
// of `edges`, so edges should be appended through Add, which keeps both vectors the same length.
struct WeightedGraph {
  int num_vertices = 0;
  Edges edges;
  std::vector<int> weights;

  // Leaves num_vertices alone. The test has to set it above every index used here, or the range
  // checks on the endpoints reject the graph.
  void Add(int a, int b, int w) {
    edges.emplace_back(a, b);
    weights.push_back(w);
  }
  // Complete graph on vertices first ... first + size - 1.
  void AddClique(int first, int size, int w) {
    // Starting b at a + 1 gives each pair once, size * (size - 1) / 2 edges in all. A pair given
    // twice would have its weight added up.
    for (int a = first; a < first + size; ++a) {
      for (int b = a + 1; b < first + size; ++b) Add(a, b, w);
    }
  }
};

// Width x height grid with unit edges.
WeightedGraph Grid(int width, int height) {
  WeightedGraph g;
  g.num_vertices = width * height;
  // Vertex (x, y) has index y * width + x and adds just its right and lower edges, so no edge
  // appears twice. A 40 x 40 grid gets 2 * 40 * 39 = 3120 edges.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (x + 1 < width) g.Add(y * width + x, y * width + x + 1, 1);
      if (y + 1 < height) g.Add(y * width + x, (y + 1) * width + x, 1);
    }
  }
  return g;
}

// Counts an edge once from the input list, whereas a PartitionGraph holds it in two slots. This
// makes it a cross-check for the cut that BisectionQuality reports.
int64_t CutWeight(const WeightedGraph& g, const std::vector<int32_t>& labels) {
  int64_t cut = 0;
  for (size_t i = 0; i < g.edges.size(); ++i) {
    if (labels[g.edges[i].first] != labels[g.edges[i].second]) cut += g.weights[i];
  }
  return cut;
}

int64_t CountLabel(const std::vector<int32_t>& labels, int32_t label) {
  return std::count(labels.begin(), labels.end(), label);
}

// The `seed` argument overwrites options.random_seed, so a seed set in the options passed in has
// no effect.
std::vector<int32_t> Partition(const WeightedGraph& g, uint64_t seed = 0,
                               GraphPartitionOptions options = {}) {
  options.random_seed = seed;
  return ComputeGraphPartition(g.num_vertices, g.edges, g.weights, options);
}

TEST(GraphPartitionTest, TinyGraphs) {
  EXPECT_TRUE(ComputeGraphPartition(0, {}, {}, {}).empty());
  EXPECT_THAT(ComputeGraphPartition(1, {{0, 0}}, {4}, {}), ElementsAre(0));
  // Two vertices are split in vertex order whatever the edges.
  EXPECT_THAT(ComputeGraphPartition(2, {}, {}, {}), ElementsAre(0, 1));
  // Even a weight of 100 has to be cut here, because both sides must receive a vertex.
  EXPECT_THAT(ComputeGraphPartition(2, {{1, 0}}, {100}, {}), ElementsAre(0, 1));
  // Three isolated vertices: side 0 targets llround(1.5) = 2.
  EXPECT_THAT(ComputeGraphPartition(3, {}, {}, {}), ElementsAre(0, 0, 1));
}

TEST(GraphPartitionTest, BuildMergesRepeatedEdgesAndDropsSelfLoops) {
  // {2, 0} and {0, 2} merge into one edge of weight 1 + 2 = 3, and the loop at vertex 1 vanishes.
  // Vertex 0 then owns slots 0 to 2 with neighbours 1, 2, 3, and the other vertices own one slot
  // each.
  const PartitionGraph g =
      BuildPartitionGraph(4, {{2, 0}, {0, 2}, {1, 1}, {3, 0}, {0, 1}}, {1, 2, 5, 4, 3});
  EXPECT_THAT(g.offsets, ElementsAre(0, 3, 4, 5, 6));
  EXPECT_THAT(g.neighbors, ElementsAre(1, 2, 3, 0, 0, 0));
  EXPECT_THAT(g.edge_weights, ElementsAre(3, 3, 4, 3, 3, 4));
  EXPECT_THAT(g.vertex_weights, ElementsAre(1, 1, 1, 1));
  EXPECT_EQ(TotalVertexWeight(g), 4);
}

TEST(GraphPartitionTest, BrokenPreconditionsNameTheirCheck) {
  struct Case {
    int num_vertices;
    Edges edges;
    std::vector<int> weights;
    GraphPartitionOptions options;
    std::string message;
  };
  GraphPartitionOptions coarsest_one;
  coarsest_one.coarsest_num_vertices = 1;
  GraphPartitionOptions negative_imbalance;
  negative_imbalance.max_imbalance = -0.1;
  // Each case breaks a single precondition and keeps the rest valid, so the expected text can come
  // from one check alone. The last case puts the bad weight second, behind a valid edge, to show
  // that later entries are examined too.
  const std::vector<Case> cases = {
      {-1, {}, {}, {}, "num_vertices >= 0 (-1 vs. 0)"},
      {3, {{0, 1}}, {}, {}, "edges.size() == weights.size() (1 vs. 0)"},
      {3, {}, {}, negative_imbalance, "options.max_imbalance >= 0.0 (-0.1 vs. 0)"},
      {3, {}, {}, coarsest_one, "options.coarsest_num_vertices >= 2 (1 vs. 2)"},
      {3, {{-1, 1}}, {1}, {}, "Check failed: v1 >= 0 (-1 vs. 0)"},
      {3, {{3, 1}}, {1}, {}, "Check failed: v1 < num_vertices (3 vs. 3)"},
      {3, {{0, -1}}, {1}, {}, "Check failed: v2 >= 0 (-1 vs. 0)"},
      {3, {{0, 3}}, {1}, {}, "Check failed: v2 < num_vertices (3 vs. 3)"},
      {3, {{0, 1}, {1, 2}}, {1, -2}, {}, "Check failed: weights[i] >= 0 (-2 vs. 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The call sits in a lambda because ThrowsMessage has to invoke it itself to catch the
    // exception.
    EXPECT_THAT([&] { ComputeGraphPartition(c.num_vertices, c.edges, c.weights, c.options); },
                ThrowsMessage<std::invalid_argument>(HasSubstr(c.message)));
  }
  // The stage functions check their own input as well. A total weight below 2 cannot give both
  // sides a target of at least 1.
  EXPECT_THAT([] { ComputeBisectionTargets(1, 1, 0.0); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("total_weight >= 2 (1 vs. 2)")));
  PartitionRng rng(0);
  EXPECT_THAT([&] { BisectGraph(BuildPartitionGraph(1, {}, {}), 1, {}, rng); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("num_vertices >= 2 (1 vs. 2)")));
}

TEST(GraphPartitionTest, BisectionTargets) {
  struct Case {
    int64_t total, wanted;
    double imbalance;
    int64_t target0, target1, max0, max1;
  };
  // Targets are clamped so that both sides keep at least 1: a wanted 0 of 2 becomes 1, and 20 of
  // 10 becomes 9. Maxima round down, as in 333 * 1.03 = 342.99 giving 342, and also leave the
  // other side at least 1, which is why max0 is 9 and not 18 in the fifth case.
  for (const Case& c : {Case{12, 6, 0.03, 6, 6, 6, 6}, Case{10, 4, 0.03, 4, 6, 4, 6},
                        Case{100, 50, 0.1, 50, 50, 55, 55}, Case{2, 0, 0.5, 1, 1, 1, 1},
                        Case{10, 20, 1.0, 9, 1, 9, 2}, Case{1000, 333, 0.03, 333, 667, 342, 687}}) {
    SCOPED_TRACE(::testing::Message() << c.total << " " << c.wanted << " " << c.imbalance);
    const BisectionTargets t = ComputeBisectionTargets(c.total, c.wanted, c.imbalance);
    EXPECT_EQ(t.target0, c.target0);
    EXPECT_EQ(t.target1, c.target1);
    EXPECT_EQ(t.max0, c.max0);
    EXPECT_EQ(t.max1, c.max1);
  }
}

TEST(GraphPartitionTest, SplitsTwoClustersAtTheirBridge) {
  // Two cliques of six joined by one light edge; clique membership is
  // interleaved so that vertex order gives no hint.
  WeightedGraph g;
  g.num_vertices = 12;
  // Even vertices form one clique and odd vertices the other.
  for (int a = 0; a < 12; a += 2) {
    for (int b = a + 2; b < 12; b += 2) {
      g.Add(a, b, 10);
      g.Add(a + 1, b + 1, 10);
    }
  }
  // Vertex 4 is even and 7 is odd, so this is the sole link between the cliques. With 6 vertices
  // allowed per side, exchanging even one pair across the bridge would raise the cut from 1 to at
  // least 100.
  g.Add(4, 7, 1);
  for (uint64_t seed : {0u, 1u, 2u}) {
    SCOPED_TRACE(seed);
    const std::vector<int32_t> labels = Partition(g, seed);
    EXPECT_EQ(CutWeight(g, labels), 1);
    EXPECT_EQ(CountLabel(labels, 0), 6);
  }
}

TEST(GraphPartitionTest, ZeroWeightEdgesJoinComponentsButCostNothing) {
  WeightedGraph g;
  g.num_vertices = 8;
  g.AddClique(0, 4, 3);
  g.AddClique(4, 4, 3);
  // These edges make the graph connected, yet cutting both is free. Any other split into 4 and 4
  // separates clique members and pays at least one edge of weight 3.
  g.Add(0, 4, 0);
  g.Add(3, 7, 0);
  const std::vector<int32_t> labels = Partition(g);
  EXPECT_EQ(CutWeight(g, labels), 0);
  EXPECT_EQ(CountLabel(labels, 0), 4);
}

TEST(GraphPartitionTest, ComponentsArePlacedWholeWhenTheyFit) {
  // Whole components, heaviest first, go to the side with more room left
  // (ties to side 0); target0 = 5.
  WeightedGraph g;
  g.num_vertices = 10;
  g.AddClique(0, 4, 1);
  g.AddClique(4, 3, 1);
  g.Add(7, 8, 1);  // a component of 2; vertex 9 is isolated
  const std::vector<int32_t> labels = Partition(g);
  // Order by weight: {0-3} (4) -> side 0; {4-6} (3) -> side 1; {7,8} (2) ->
  // side 1 (room 1 vs 2); {9} (1) -> side 0 (room 1 vs 0).
  EXPECT_THAT(labels, ElementsAre(0, 0, 0, 0, 1, 1, 1, 1, 1, 0));
  EXPECT_EQ(CutWeight(g, labels), 0);
}

TEST(GraphPartitionTest, HeavyComponentIsSplitToFillTheRoomLeft) {
  // A path of 10 vertices and a separate edge: target0 = 6, the edge goes to
  // side 0 and 4 vertices of the path join it.
  WeightedGraph g;
  // A side may weigh floor(6 * 1.03) = 6, so the path of 10 fits on neither side and has to be
  // divided 4 to 6. Either end of it may join the separate edge, so the labels of path vertices
  // are not asserted.
  g.num_vertices = 12;
  for (int v = 0; v + 1 < 10; ++v) g.Add(v, v + 1, 1);
  g.Add(10, 11, 1);
  for (uint64_t seed : {0u, 7u}) {
    SCOPED_TRACE(seed);
    const std::vector<int32_t> labels = Partition(g, seed);
    EXPECT_EQ(labels[10], 0);
    EXPECT_EQ(labels[11], 0);
    EXPECT_EQ(CountLabel(labels, 0), 6);
    EXPECT_EQ(CutWeight(g, labels), 1);  // the path is cut once
  }
}

TEST(GraphPartitionTest, LargeGraphsAreCoarsenedBalancedAndRepeatable) {
  // 1600 vertices exceed the default coarsest_num_vertices of 200, so this input goes through
  // coarsening and projection, unlike the small graphs above.
  const WeightedGraph g = Grid(40, 40);
  GraphPartitionOptions options;
  const BisectionTargets targets = ComputeBisectionTargets(1600, 800, options.max_imbalance);
  const std::vector<int32_t> labels = Partition(g, 0, options);
  const PartitionGraph graph = BuildPartitionGraph(g.num_vertices, g.edges, g.weights);
  const auto [overweight, cut, deviation] = BisectionQuality(graph, targets, labels);
  EXPECT_EQ(overweight, 0);
  EXPECT_EQ(cut, CutWeight(g, labels));
  EXPECT_LE(cut, 60);  // a straight cut costs 40
  // Follows from zero overweight: each side may weigh floor(800 * 1.03) = 824, which keeps side 0
  // between 776 and 824.
  EXPECT_LE(deviation, 24);

  EXPECT_EQ(Partition(g, 0, options), labels);
  const std::vector<int32_t> other = Partition(g, 12345, options);
  EXPECT_EQ(std::get<0>(BisectionQuality(graph, targets, other)), 0);
  EXPECT_LE(CutWeight(g, other), 80);

  // Without refinement the greedy growth alone still keeps the balance.
  options.num_refinement_passes = 0;
  const std::vector<int32_t> unrefined = Partition(g, 0, options);
  EXPECT_EQ(Partition(g, 0, options), unrefined);
  // Both runs use seed 0 and differ in the number of refinement passes, so the refined cut is the
  // yardstick.
  EXPECT_GE(CutWeight(g, unrefined), cut);
}

TEST(GraphPartitionTest, CoarsenByMatchingFollowsHeavyEdges) {
  // 0 =10= 1 -1- 2 =10= 3: every visiting order pairs {0,1} and {2,3}.
  const PartitionGraph g = BuildPartitionGraph(4, {{0, 1}, {1, 2}, {2, 3}}, {10, 1, 10});
  for (uint64_t seed = 0; seed < 5; ++seed) {
    PartitionRng rng(seed);
    std::vector<int32_t> map;
    // The limit of 2 admits a pair of unit vertices. If vertex 1 is visited first, it prefers 0 at
    // weight 10 over 2 at weight 1. The expected map is the same for every seed, so coarse
    // numbering must not depend on the visiting order.
    const PartitionGraph coarse = CoarsenByMatching(g, 2, rng, &map);
    EXPECT_THAT(map, ElementsAre(0, 0, 1, 1));
    EXPECT_THAT(coarse.vertex_weights, ElementsAre(2, 2));
    EXPECT_THAT(coarse.offsets, ElementsAre(0, 1, 2));
    EXPECT_THAT(coarse.neighbors, ElementsAre(1, 0));
    EXPECT_THAT(coarse.edge_weights, ElementsAre(1, 1));
  }
  // A weight limit of 1 admits no pair.
  PartitionRng rng(0);
  std::vector<int32_t> map;
  EXPECT_EQ(CoarsenByMatching(g, 1, rng, &map).num_vertices(), 4);
  EXPECT_THAT(map, ElementsAre(0, 1, 2, 3));
}

TEST(GraphPartitionTest, CoarseGraphsKeepWeightsAndTheirInvariants) {
  const WeightedGraph grid = Grid(12, 9);
  const PartitionGraph g = BuildPartitionGraph(grid.num_vertices, grid.edges, grid.weights);
  PartitionRng rng(3);
  std::vector<int32_t> map;
  const PartitionGraph coarse = CoarsenByMatching(g, 2, rng, &map);
  EXPECT_LT(coarse.num_vertices(), g.num_vertices());
  EXPECT_EQ(TotalVertexWeight(coarse), TotalVertexWeight(g));
  // Edge weight between coarse vertices is the fine weight across them.
  int64_t across = 0;
  // An edge inside a matched pair disappears from the coarse graph, so just the edges whose ends
  // map to different coarse vertices are summed.
  for (size_t i = 0; i < grid.edges.size(); ++i) {
    if (map[grid.edges[i].first] != map[grid.edges[i].second]) across += grid.weights[i];
  }
  int64_t coarse_total = 0;
  for (int32_t c = 0; c < coarse.num_vertices(); ++c) {
    EXPECT_LE(coarse.vertex_weights[c], 2);
    std::vector<int32_t> seen;
    for (int32_t s = coarse.offsets[c]; s < coarse.offsets[c + 1]; ++s) {
      EXPECT_NE(coarse.neighbors[s], c);
      seen.push_back(coarse.neighbors[s]);
      coarse_total += coarse.edge_weights[s];
    }
    // Sorting brings equal neighbours together for adjacent_find. Parallel fine edges must share a
    // slot: if {0, 1} and {12, 13} are matched, edges 0-12 and 1-13 become one coarse edge of
    // weight 2.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  }
  // The slot loop meets every coarse edge at both endpoints, hence the factor 2.
  EXPECT_EQ(coarse_total, 2 * across);
}

TEST(GraphPartitionTest, RefinementMovesMisplacedVerticesBack) {
  WeightedGraph g;
  g.num_vertices = 10;
  g.AddClique(0, 5, 4);
  g.AddClique(5, 5, 4);
  g.Add(2, 7, 1);
  const PartitionGraph graph = BuildPartitionGraph(g.num_vertices, g.edges, g.weights);
  const BisectionTargets targets = ComputeBisectionTargets(10, 5, 0.03);
  std::vector<int32_t> labels = {0, 0, 0, 0, 1, 1, 1, 1, 1, 0};  // 4 and 9 swapped
  // The cut starts at 16 + 16 + 1 = 33 and should end at 1. Sides may weigh at most 5, so
  // whichever vertex moves first leaves a 6 to 4 split, and refinement has to continue through
  // that overweight state to reach the better one.
  RefineBisection(graph, targets, 10, &labels);
  EXPECT_THAT(labels, ElementsAre(0, 0, 0, 0, 0, 1, 1, 1, 1, 1));

  // Zero passes change nothing.
  std::vector<int32_t> untouched = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
  // The alternating labels are balanced but cut 24 + 24 + 1 = 49, so a pass that ran by mistake
  // would have plenty to improve.
  RefineBisection(graph, targets, 0, &untouched);
  EXPECT_THAT(untouched, ElementsAre(1, 0, 1, 0, 1, 0, 1, 0, 1, 0));
}

TEST(GraphPartitionTest, GrownBisectionReachesItsTarget) {
  const WeightedGraph grid = Grid(10, 10);
  const PartitionGraph g = BuildPartitionGraph(grid.num_vertices, grid.edges, grid.weights);
  // 1 and 99 are the extreme targets for a total of 100. With zero imbalance and unit weights,
  // growth can hit the target exactly.
  for (int64_t target : {1, 30, 50, 99}) {
    SCOPED_TRACE(target);
    PartitionRng rng(target);
    const std::vector<int32_t> labels =
        GrowInitialBisection(g, ComputeBisectionTargets(100, target, 0.0), rng);
    EXPECT_EQ(CountLabel(labels, 0), target);
  }
}

TEST(GraphPartitionTest, ExtractSubgraphRenumbersInOrder) {
  const PartitionGraph g =
      BuildPartitionGraph(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}}, {1, 2, 3, 4, 5});
  // The stale 42 shows that the output vector is replaced, not appended to.
  std::vector<int32_t> ids = {42};
  // The input is a cycle, and of its edges just 0-4 with weight 5 has both ends labelled 1.
  // Vertices 0, 2, 4 become 0, 1, 2, and old vertex 2 keeps an empty slot range.
  const PartitionGraph sub = ExtractSubgraph(g, {1, 0, 1, 0, 1}, 1, &ids);
  EXPECT_THAT(ids, ElementsAre(0, 2, 4));
  EXPECT_THAT(sub.offsets, ElementsAre(0, 1, 1, 2));
  EXPECT_THAT(sub.neighbors, ElementsAre(2, 0));
  EXPECT_THAT(sub.edge_weights, ElementsAre(5, 5));
}

TEST(GraphPartitionTest, MorePartsGetConsecutiveLabels) {
  const WeightedGraph grid = Grid(8, 8);
  const PartitionGraph g = BuildPartitionGraph(grid.num_vertices, grid.edges, grid.weights);
  std::vector<int32_t> ids(64);
  std::iota(ids.begin(), ids.end(), 0);
  // -1 marks labels not yet written. Four parts of 16 account for all 64 entries, so none can keep
  // it.
  std::vector<int32_t> labels(64, -1);
  PartitionRng rng(0);
  // The identity `ids` make the labels land at the grid's own indices. For sides of 32 or 16 unit
  // vertices the default 3% is less than one vertex, so the parts come out exactly equal.
  RecursiveBisection(g, ids, 4, 10, {}, rng, &labels);
  for (int32_t label = 10; label < 14; ++label) EXPECT_EQ(CountLabel(labels, label), 16) << label;
}

}  // namespace
}  // namespace sfmkit
