// boost's Boykov-Kolmogorov max-flow, the independent reference that the
// tests and the benchmark of GraphCut compare it with. A graph is given as
// the terminal residual of every node (positive: from the source, negative:
// to the sink) and its directed arcs.
#pragma once

#include <cstdint>
#include <vector>

// boost's graph iterators trip GCC's uninitialised-use analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>

namespace sfmkit::mvs::testing {

struct ReferenceArc {
  uint32_t from = 0;
  uint32_t to = 0;
  double capacity = 0;
};

inline double BoostMaxFlow(const std::vector<double>& terminals,
                           const std::vector<ReferenceArc>& arcs) {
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
  const uint32_t n = static_cast<uint32_t>(terminals.size());
  Graph graph(n + 2);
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
  for (uint32_t i = 0; i < n; ++i) {
    if (terminals[i] > 0) add(n, i, terminals[i]);
    if (terminals[i] < 0) add(i, n + 1, -terminals[i]);
  }
  for (const ReferenceArc& arc : arcs) add(arc.from, arc.to, arc.capacity);
  return boost::boykov_kolmogorov_max_flow(graph, n, n + 1);
}

}  // namespace sfmkit::mvs::testing
#pragma GCC diagnostic pop
