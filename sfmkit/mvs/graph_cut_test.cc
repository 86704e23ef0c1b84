/*
 * Tests the max-flow solver on small hand-made graphs, on rejected arguments and on seeded random
 * graphs. The random graphs are built once as plain arrays and handed both to GraphCut and,
 * through BoostMaxFlow, to the reference solver. The flows must agree, and the labels must
 * describe a cut of the same capacity, which shows that the flow is maximal and the cut minimal.
 */
#include "sfmkit/mvs/graph_cut.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "sfmkit/mvs/graph_cut_reference.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::ThrownMessage;

constexpr uint32_t kNone = GraphCut::kNoNeighbor;

// A graph with four slots per node and its capacities.
struct TestGraph {
  uint32_t num_nodes = 0;
  std::vector<uint32_t> adjacent;
  // Like adjacent, indexed by node * 4 + slot, whereas source and sink hold one value per node.
  std::vector<uint8_t> mirror;
  std::vector<float> arc_capacity;  // per arc index
  std::vector<float> source;
  std::vector<float> sink;
};

// Joins random node pairs through the first free slot on each side. The same pair may be joined
// more than once, and a graph of one node gets no arcs because each draw is a self-loop.
TestGraph RandomGraph(std::mt19937& rng) {
  TestGraph g;
  g.num_nodes = std::uniform_int_distribution<uint32_t>(1, 300)(rng);
  g.adjacent.assign(g.num_nodes * 4, kNone);
  g.mirror.assign(g.num_nodes * 4, 0);
  g.arc_capacity.assign(g.num_nodes * 4, 0.0f);
  std::uniform_int_distribution<uint32_t> node(0, g.num_nodes - 1);
  // Integer capacities keep the float sums exact.
  std::uniform_int_distribution<int> capacity(0, 9);
  // An edge takes one slot at both ends, so four slots per node allow at most two edges per node;
  // skipped draws leave some slots empty.
  for (uint32_t k = 0; k < g.num_nodes * 2; ++k) {
    const uint32_t i = node(rng);
    const uint32_t j = node(rng);
    if (i == j) continue;
    int si = -1;
    int sj = -1;
    for (int s = 0; s < 4; ++s) {
      if (si < 0 && g.adjacent[i * 4 + s] == kNone) si = s;
      if (sj < 0 && g.adjacent[j * 4 + s] == kNone) sj = s;
    }
    // Both ends need a free slot, otherwise the mirror rule could not hold.
    if (si < 0 || sj < 0) continue;
    g.adjacent[i * 4 + si] = j;
    g.adjacent[j * 4 + sj] = i;
    // Each side records the other's slot: if i uses slot 1 and j slot 2, i's entry holds 2 and j's
    // holds 1.
    g.mirror[i * 4 + si] = static_cast<uint8_t>(sj);
    g.mirror[j * 4 + sj] = static_cast<uint8_t>(si);
    // The two directions get independent capacities, and either may be 0.
    g.arc_capacity[i * 4 + si] = static_cast<float>(capacity(rng));
    g.arc_capacity[j * 4 + sj] = static_cast<float>(capacity(rng));
  }
  for (uint32_t i = 0; i < g.num_nodes; ++i) {
    // Kind 0 has no terminal link, 1 a source link, 2 a sink link and 3 both, which exercises the
    // part that passes straight through.
    const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
    g.source.push_back(kind == 1 || kind == 3 ? static_cast<float>(capacity(rng)) : 0.0f);
    g.sink.push_back(kind == 2 || kind == 3 ? static_cast<float>(capacity(rng)) : 0.0f);
  }
  return g;
}

// The max-flow of boost's solver on the same graph, with the straight
// source-to-sink part of each node taken out as GraphCut does.
double BoostMaxFlow(const TestGraph& g) {
  std::vector<double> terminals;
  std::vector<testing::ReferenceArc> arcs;
  for (uint32_t i = 0; i < g.num_nodes; ++i) {
    terminals.push_back(static_cast<double>(g.source[i]) - g.sink[i]);
    for (int slot = 0; slot < 4; ++slot) {
      if (g.adjacent[i * 4 + slot] != kNone) {
        // Adds just the outgoing direction; the way back is added when the loop reaches the
        // neighbour.
        arcs.push_back({i, g.adjacent[i * 4 + slot], g.arc_capacity[i * 4 + slot]});
      }
    }
  }
  return testing::BoostMaxFlow(terminals, arcs);
}

TEST(GraphCut, TwoNodes) {
  const std::vector<uint32_t> adjacent = {1, kNone, kNone, kNone, 0, kNone, kNone, kNone};
  // All zeros satisfies the mirror rule here, since both nodes use slot 0 for their shared edge.
  const std::vector<uint8_t> mirror(8, 0);
  GraphCut graph(2, adjacent.data(), mirror.data());
  graph.SetArcCapacity(0, 0, 3.0f);
  graph.SetArcCapacity(1, 0, 0.0f);
  EXPECT_EQ(graph.SetTerminalCapacities(0, 5.0f, 0.0f), 0.0f);
  EXPECT_EQ(graph.SetTerminalCapacities(1, 0.0f, 4.0f), 0.0f);
  // The path carries min(5, 3, 4) = 3. The middle arc is then full, so the nodes stay in different
  // trees with terminal residuals 2 and -1.
  EXPECT_EQ(graph.Compute(), 3.0);
  EXPECT_TRUE(graph.IsSourceSide(0));
  EXPECT_FALSE(graph.IsSourceSide(1));
  // A second run fails and keeps the labels.
  EXPECT_EQ(ThrownMessage([&] { graph.Compute(); }), "Check failed: !computed_ ");
  EXPECT_TRUE(graph.IsSourceSide(0));
  EXPECT_FALSE(graph.IsSourceSide(1));
}

TEST(GraphCut, EqualTerminalsAndUnreachedNodes) {
  // Node 0 has equal terminals (residual 0) and joins only when a tree
  // reaches it; node 2 is reached by no tree and stays on the source side.
  const std::vector<uint32_t> adjacent = {1, kNone, kNone, kNone, 0, kNone, kNone, kNone,
                                          kNone, kNone, kNone, kNone};
  const std::vector<uint8_t> mirror(12, 0);
  GraphCut graph(3, adjacent.data(), mirror.data());
  EXPECT_EQ(graph.SetTerminalCapacities(0, 2.5f, 2.5f), 2.5f);
  graph.SetTerminalCapacities(1, 0.0f, 1.0f);
  graph.SetArcCapacity(0, 0, 7.0f);  // from node 0 into the sink-tree node
  // Without a source residual nothing flows, but the sink tree grows from node 1 to node 0 over
  // the arc of capacity 7.
  EXPECT_EQ(graph.Compute(), 0.0);
  EXPECT_FALSE(graph.IsSourceSide(0));
  EXPECT_FALSE(graph.IsSourceSide(1));
  EXPECT_TRUE(graph.IsSourceSide(2));

  // Null arrays are accepted for zero nodes, and Compute ends at once with nothing queued.
  GraphCut empty(0, nullptr, nullptr);
  EXPECT_EQ(empty.Compute(), 0.0);
}

TEST(GraphCut, Checks) {
  const std::vector<uint32_t> adjacent = {1, kNone, kNone, kNone, 0, kNone, kNone, kNone};
  const std::vector<uint8_t> mirror(8, 0);
  GraphCut graph(2, adjacent.data(), mirror.data());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::function<void()> call;
    std::string message_start;
  };
  // Each call passes the checks that precede the expected one: slot 1 of node 0 is in range but
  // empty, so it gets as far as the neighbour check.
  const std::vector<Case> cases = {
      {[] { GraphCut(GraphCut::kNoNode, nullptr, nullptr); },
       "Check failed: num_nodes < kNoNode"},
      {[] { GraphCut(1, nullptr, nullptr); },
       "Check failed: num_nodes == 0 || (adjacent != nullptr && mirror_slot != nullptr)"},
      {[&] { graph.SetArcCapacity(2, 0, 1.0f); }, "Check failed: node < num_nodes_"},
      {[&] { graph.SetArcCapacity(0, -1, 1.0f); }, "Check failed: slot >= 0"},
      {[&] { graph.SetArcCapacity(0, 4, 1.0f); }, "Check failed: slot < 4"},
      {[&] { graph.SetArcCapacity(0, 1, 1.0f); },
       "Check failed: adjacent_[ArcIndex(node, slot)] != kNoNeighbor"},
      {[&] { graph.SetArcCapacity(0, 0, -1.0f); }, "Check failed: capacity >= 0"},
      {[&] { graph.SetArcCapacity(0, 0, nan); }, "Check failed: capacity >= 0"},
      {[&] { graph.SetTerminalCapacities(5, 1.0f, 1.0f); }, "Check failed: node < num_nodes_"},
      {[&] { graph.SetTerminalCapacities(0, -1.0f, 1.0f); },
       "Check failed: source_capacity >= 0"},
      {[&] { graph.SetTerminalCapacities(0, 1.0f, nan); }, "Check failed: sink_capacity >= 0"},
      {[&] { graph.IsSourceSide(2); }, "Check failed: node < num_nodes_"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string message = ThrownMessage(cases[k].call);
    // A search limited to position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind(cases[k].message_start, 0), 0u) << k << ": " << message;
  }
  // Nothing was changed by the failed calls.
  EXPECT_EQ(graph.Compute(), 0.0);
}

TEST(GraphCut, RandomGraphsMatchBoostAndFormACut) {
  // The fixed seed repeats the same graphs on each run.
  std::mt19937 rng(52);
  for (int trial = 0; trial < 300; ++trial) {
    const TestGraph g = RandomGraph(rng);
    GraphCut graph(g.num_nodes, g.adjacent.data(), g.mirror.data());
    for (uint32_t i = 0; i < g.num_nodes; ++i) {
      graph.SetTerminalCapacities(i, g.source[i], g.sink[i]);
      for (int s = 0; s < 4; ++s) {
        // Empty slots are left out because SetArcCapacity refuses them.
        if (g.adjacent[i * 4 + s] != kNone) graph.SetArcCapacity(i, s, g.arc_capacity[i * 4 + s]);
      }
    }
    const double flow = graph.Compute();
    // Exact equality is possible because the capacities are small integers.
    ASSERT_EQ(flow, BoostMaxFlow(g)) << "trial " << trial;
    // Sums the links that lead from the source side to the sink side. A source-side node cuts its
    // sink link, a sink-side node its source link.
    double cut = 0.0;
    for (uint32_t i = 0; i < g.num_nodes; ++i) {
      // Uses the difference of the two links because Compute's flow leaves out their common part.
      const double terminal = static_cast<double>(g.source[i]) - g.sink[i];
      if (graph.IsSourceSide(i)) {
        if (terminal < 0) cut += -terminal;
        for (int s = 0; s < 4; ++s) {
          const uint32_t j = g.adjacent[i * 4 + s];
          // Arcs from the sink side back to the source side do not count towards a cut.
          if (j != kNone && !graph.IsSourceSide(j)) cut += g.arc_capacity[i * 4 + s];
        }
      } else if (terminal > 0) {
        cut += terminal;
      }
    }
    ASSERT_EQ(cut, flow) << "trial " << trial;
  }
}

}  // namespace
}  // namespace sfmkit::mvs
