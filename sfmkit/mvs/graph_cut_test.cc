#include "sfmkit/mvs/graph_cut.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// boost's graph iterators trip GCC's uninitialised-use analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::ThrownMessage;

constexpr uint32_t kNone = GraphCut::kNoNeighbor;

// A graph with four slots per node and its capacities.
struct TestGraph {
  uint32_t num_nodes = 0;
  std::vector<uint32_t> adjacent;
  std::vector<uint8_t> mirror;
  std::vector<float> arc_capacity;  // per arc index
  std::vector<float> source;
  std::vector<float> sink;
};

TestGraph RandomGraph(std::mt19937& rng) {
  TestGraph g;
  g.num_nodes = std::uniform_int_distribution<uint32_t>(1, 300)(rng);
  g.adjacent.assign(g.num_nodes * 4, kNone);
  g.mirror.assign(g.num_nodes * 4, 0);
  g.arc_capacity.assign(g.num_nodes * 4, 0.0f);
  std::uniform_int_distribution<uint32_t> node(0, g.num_nodes - 1);
  // Integer capacities keep the float sums exact.
  std::uniform_int_distribution<int> capacity(0, 9);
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
    if (si < 0 || sj < 0) continue;
    g.adjacent[i * 4 + si] = j;
    g.adjacent[j * 4 + sj] = i;
    g.mirror[i * 4 + si] = static_cast<uint8_t>(sj);
    g.mirror[j * 4 + sj] = static_cast<uint8_t>(si);
    g.arc_capacity[i * 4 + si] = static_cast<float>(capacity(rng));
    g.arc_capacity[j * 4 + sj] = static_cast<float>(capacity(rng));
  }
  for (uint32_t i = 0; i < g.num_nodes; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
    g.source.push_back(kind == 1 || kind == 3 ? static_cast<float>(capacity(rng)) : 0.0f);
    g.sink.push_back(kind == 2 || kind == 3 ? static_cast<float>(capacity(rng)) : 0.0f);
  }
  return g;
}

// The max-flow of boost's Boykov-Kolmogorov solver on the same graph, with
// the straight source-to-sink part of each node taken out as GraphCut does.
double BoostMaxFlow(const TestGraph& g) {
  using Traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
  using Graph = boost::adjacency_list<
      boost::vecS, boost::vecS, boost::directedS,
      boost::property<boost::vertex_index_t, long,
                      boost::property<boost::vertex_color_t, boost::default_color_type,
                                      boost::property<boost::vertex_distance_t, long,
                                                      boost::property<boost::vertex_predecessor_t,
                                                                      Traits::edge_descriptor>>>>,
      boost::property<boost::edge_capacity_t, double,
                      boost::property<boost::edge_residual_capacity_t, double,
                                      boost::property<boost::edge_reverse_t,
                                                      Traits::edge_descriptor>>>>;
  Graph graph(g.num_nodes + 2);
  auto capacity = boost::get(boost::edge_capacity, graph);
  auto reverse = boost::get(boost::edge_reverse, graph);
  const auto add = [&](uint32_t a, uint32_t b, double c) {
    const auto e = boost::add_edge(a, b, graph).first;
    const auto r = boost::add_edge(b, a, graph).first;
    capacity[e] = c;
    capacity[r] = 0;
    reverse[e] = r;
    reverse[r] = e;
  };
  const uint32_t s = g.num_nodes;
  const uint32_t t = g.num_nodes + 1;
  for (uint32_t i = 0; i < g.num_nodes; ++i) {
    const double terminal = static_cast<double>(g.source[i]) - g.sink[i];
    if (terminal > 0) add(s, i, terminal);
    if (terminal < 0) add(i, t, -terminal);
    for (int slot = 0; slot < 4; ++slot) {
      if (g.adjacent[i * 4 + slot] != kNone) {
        add(i, g.adjacent[i * 4 + slot], g.arc_capacity[i * 4 + slot]);
      }
    }
  }
  return boost::boykov_kolmogorov_max_flow(graph, s, t);
}
#pragma GCC diagnostic pop

TEST(GraphCut, TwoNodes) {
  const std::vector<uint32_t> adjacent = {1, kNone, kNone, kNone, 0, kNone, kNone, kNone};
  const std::vector<uint8_t> mirror(8, 0);
  GraphCut graph(2, adjacent.data(), mirror.data());
  graph.SetArcCapacity(0, 0, 3.0f);
  graph.SetArcCapacity(1, 0, 0.0f);
  EXPECT_EQ(graph.SetTerminalCapacities(0, 5.0f, 0.0f), 0.0f);
  EXPECT_EQ(graph.SetTerminalCapacities(1, 0.0f, 4.0f), 0.0f);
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
  EXPECT_EQ(graph.Compute(), 0.0);
  EXPECT_FALSE(graph.IsSourceSide(0));
  EXPECT_FALSE(graph.IsSourceSide(1));
  EXPECT_TRUE(graph.IsSourceSide(2));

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
    EXPECT_EQ(message.rfind(cases[k].message_start, 0), 0u) << k << ": " << message;
  }
  // Nothing was changed by the failed calls.
  EXPECT_EQ(graph.Compute(), 0.0);
}

TEST(GraphCut, RandomGraphsMatchBoostAndFormACut) {
  std::mt19937 rng(52);
  for (int trial = 0; trial < 300; ++trial) {
    const TestGraph g = RandomGraph(rng);
    GraphCut graph(g.num_nodes, g.adjacent.data(), g.mirror.data());
    for (uint32_t i = 0; i < g.num_nodes; ++i) {
      graph.SetTerminalCapacities(i, g.source[i], g.sink[i]);
      for (int s = 0; s < 4; ++s) {
        if (g.adjacent[i * 4 + s] != kNone) graph.SetArcCapacity(i, s, g.arc_capacity[i * 4 + s]);
      }
    }
    const double flow = graph.Compute();
    ASSERT_EQ(flow, BoostMaxFlow(g)) << "trial " << trial;
    double cut = 0.0;
    for (uint32_t i = 0; i < g.num_nodes; ++i) {
      const double terminal = static_cast<double>(g.source[i]) - g.sink[i];
      if (graph.IsSourceSide(i)) {
        if (terminal < 0) cut += -terminal;
        for (int s = 0; s < 4; ++s) {
          const uint32_t j = g.adjacent[i * 4 + s];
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
