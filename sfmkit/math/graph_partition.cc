/*
 * Splits a weighted undirected graph into balanced parts with a small cut. ComputeGraphPartition
 * builds the adjacency and starts RecursiveBisection, which calls BisectGraph for each split; that
 * deals out whole components or turns to MultilevelBisection. There CoarsenByMatching shrinks the
 * graph, GrowInitialBisection splits it and RefineBisection improves the split on the way back to
 * full size. The random steps share one generator passed by reference, so the order of calls
 * affects the result.
 */
#include "sfmkit/math/graph_partition.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <queue>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

using Quality = std::tuple<int64_t, int64_t, int64_t>;

// Max-heap of (gain, vertex): the larger gain first, then the larger vertex.
// Entries are never updated; callers skip outdated ones when they pop.
using GainQueue = std::priority_queue<std::pair<int64_t, int32_t>>;

// 0, 1, ..., n-1 shuffled from the last position down, one 64-bit draw per
// swap, so that a seed always gives the same order.
std::vector<int32_t> RandomOrder(int32_t n, PartitionRng& rng) {
  std::vector<int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  for (int32_t i = n - 1; i >= 1; --i) {
    const uint64_t j = rng() % static_cast<uint64_t>(i + 1);
    std::swap(order[i], order[j]);
  }
  return order;
}

// Adds up the weight by which each side exceeds its limit, so 0 means both limits hold: limits of
// 51 and weights 53 and 47 give 2.
int64_t Overweight(const BisectionTargets& targets, int64_t w0, int64_t w1) {
  return std::max<int64_t>(0, w0 - targets.max0) + std::max<int64_t>(0, w1 - targets.max1);
}

// Tuples compare left to right and smaller is better: the limits come before the cut, and the
// distance from target0 only breaks ties. Thus (0, 9, 1) beats (1, 2, 0).
Quality MakeQuality(const BisectionTargets& targets, int64_t w0, int64_t w1, int64_t cut) {
  return {Overweight(targets, w0, w1), cut, std::abs(w0 - targets.target0)};
}

}  // namespace

// Stores the graph as compressed rows: slots offsets[v] to offsets[v + 1] - 1 hold the neighbours
// of v and the edge weights, so an edge takes a slot at each end. Parallel edges are summed in
// either direction: (2, 0) with weight 3 and (0, 2) with weight 4 become one edge of weight 7.
PartitionGraph BuildPartitionGraph(int32_t num_vertices,
                                   const std::vector<std::pair<int, int>>& edges,
                                   const std::vector<int>& weights) {
  struct Record {
    int32_t lo;
    int32_t hi;
    int64_t weight;
  };
  THROW_CHECK_EQ(edges.size(), weights.size());
  std::vector<Record> records;
  records.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const int v1 = edges[i].first;
    const int v2 = edges[i].second;
    THROW_CHECK_GE(v1, 0);
    THROW_CHECK_LT(v1, num_vertices);
    THROW_CHECK_GE(v2, 0);
    THROW_CHECK_LT(v2, num_vertices);
    THROW_CHECK_GE(weights[i], 0);
    // A self-loop can't be cut. It is dropped only after the checks, so a bad index in it still
    // throws.
    if (v1 == v2) continue;
    records.push_back({std::min(v1, v2), std::max(v1, v2), weights[i]});
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
  });
  std::vector<Record> merged;
  for (const Record& record : records) {
    if (!merged.empty() && merged.back().lo == record.lo && merged.back().hi == record.hi) {
      merged.back().weight += record.weight;
    } else {
      merged.push_back(record);
    }
  }

  PartitionGraph graph;
  graph.vertex_weights.assign(num_vertices, 1);
  graph.offsets.assign(num_vertices + 1, 0);
  // Degrees are counted one place ahead so that the running sum turns them into start positions:
  // edges 0-1 and 0-2 give {0, 2, 1, 1} and then {0, 2, 3, 4}.
  for (const Record& record : merged) {
    ++graph.offsets[record.lo + 1];
    ++graph.offsets[record.hi + 1];
  }
  for (int32_t v = 0; v < num_vertices; ++v) graph.offsets[v + 1] += graph.offsets[v];
  graph.neighbors.resize(graph.offsets[num_vertices]);
  graph.edge_weights.resize(graph.offsets[num_vertices]);
  // Records are sorted by (lo, hi), so every range fills in ascending order.
  std::vector<int32_t> cursor(graph.offsets.begin(), graph.offsets.end() - 1);
  for (const Record& record : merged) {
    graph.neighbors[cursor[record.lo]] = record.hi;
    graph.edge_weights[cursor[record.lo]++] = record.weight;
    graph.neighbors[cursor[record.hi]] = record.lo;
    graph.edge_weights[cursor[record.hi]++] = record.weight;
  }
  return graph;
}

int64_t TotalVertexWeight(const PartitionGraph& graph) {
  return std::accumulate(graph.vertex_weights.begin(), graph.vertex_weights.end(), int64_t{0});
}

// Copies the vertices that carry label, in ascending order, and drops edges that leave the set.
// (*vertex_ids)[i] is the old index of new vertex i, which callers need to carry results back.
PartitionGraph ExtractSubgraph(const PartitionGraph& graph, const std::vector<int32_t>& labels,
                               int32_t label, std::vector<int32_t>* vertex_ids) {
  const int32_t n = graph.num_vertices();
  std::vector<int32_t> local(n, -1);
  vertex_ids->clear();
  for (int32_t v = 0; v < n; ++v) {
    if (labels[v] == label) {
      local[v] = static_cast<int32_t>(vertex_ids->size());
      vertex_ids->push_back(v);
    }
  }
  PartitionGraph sub;
  sub.offsets.push_back(0);
  for (const int32_t v : *vertex_ids) {
    sub.vertex_weights.push_back(graph.vertex_weights[v]);
    for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
      const int32_t u = local[graph.neighbors[slot]];
      if (u < 0) continue;
      sub.neighbors.push_back(u);
      sub.edge_weights.push_back(graph.edge_weights[slot]);
    }
    sub.offsets.push_back(static_cast<int32_t>(sub.neighbors.size()));
  }
  return sub;
}

// Clamps the target so that each side aims at 1 or more, which is why the total must be at least
// 2. The slack is rounded down: total 100, target 50 and imbalance 0.03 give 1.5, so both limits
// are 51.
BisectionTargets ComputeBisectionTargets(int64_t total_weight, int64_t target0,
                                         double max_imbalance) {
  THROW_CHECK_GE(total_weight, 2);
  BisectionTargets targets;
  targets.target0 = std::min(total_weight - 1, std::max<int64_t>(1, target0));
  targets.target1 = total_weight - targets.target0;
  auto slack = [max_imbalance](int64_t target) {
    return std::max<int64_t>(
        0, static_cast<int64_t>(std::floor(static_cast<double>(target) * max_imbalance)));
  };
  targets.max0 = std::min(total_weight - 1, targets.target0 + slack(targets.target0));
  targets.max1 = std::min(total_weight - 1, targets.target1 + slack(targets.target1));
  return targets;
}

// Labels must be 0 or 1, as they index w. Both ends of a cut edge report it, hence the halving.
std::tuple<int64_t, int64_t, int64_t> BisectionQuality(const PartitionGraph& graph,
                                                       const BisectionTargets& targets,
                                                       const std::vector<int32_t>& labels) {
  int64_t w[2] = {0, 0};
  int64_t twice_cut = 0;
  for (int32_t v = 0; v < graph.num_vertices(); ++v) {
    w[labels[v]] += graph.vertex_weights[v];
    for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
      if (labels[graph.neighbors[slot]] != labels[v]) twice_cut += graph.edge_weights[slot];
    }
  }
  return MakeQuality(targets, w[0], w[1], twice_cut / 2);
}

// Merges vertices in pairs along heavy edges. In random order, each free vertex takes the free
// neighbour with the heaviest edge whose joint weight stays within max_vertex_weight, or stays
// single. Vertex weights and parallel edges are summed, so a labelling of the coarse graph keeps
// its cut and side weights when carried back through coarse_map.
PartitionGraph CoarsenByMatching(const PartitionGraph& graph, int64_t max_vertex_weight,
                                 PartitionRng& rng, std::vector<int32_t>* coarse_map) {
  const int32_t n = graph.num_vertices();
  std::vector<int32_t> match(n, -1);
  for (const int32_t v : RandomOrder(n, rng)) {
    if (match[v] != -1) continue;
    int32_t partner = v;
    int64_t best_weight = -1;
    for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
      const int32_t u = graph.neighbors[slot];
      if (match[u] != -1) continue;
      if (graph.vertex_weights[v] + graph.vertex_weights[u] > max_vertex_weight) continue;
      if (graph.edge_weights[slot] > best_weight) {
        best_weight = graph.edge_weights[slot];
        partner = u;
      }
    }
    match[v] = partner;
    match[partner] = v;
  }

  std::vector<int32_t>& map = *coarse_map;
  map.assign(n, -1);
  std::vector<int32_t> representative;
  for (int32_t v = 0; v < n; ++v) {
    // True for the smaller vertex of a pair and for a single one, so each group is numbered once:
    // match = {2, 1, 0} gives the map {0, 1, 0}.
    if (match[v] >= v) {
      const int32_t id = static_cast<int32_t>(representative.size());
      representative.push_back(v);
      map[v] = id;
      map[match[v]] = id;
    }
  }

  const int32_t num_coarse = static_cast<int32_t>(representative.size());
  PartitionGraph coarse;
  coarse.offsets.reserve(num_coarse + 1);
  coarse.offsets.push_back(0);
  coarse.vertex_weights.reserve(num_coarse);
  // Slot where each coarse neighbour was last written.
  std::vector<int32_t> marker(num_coarse, -1);
  for (int32_t c = 0; c < num_coarse; ++c) {
    const int32_t v = representative[c];
    const int32_t first_slot = static_cast<int32_t>(coarse.neighbors.size());
    int64_t weight = 0;
    const int32_t members[2] = {v, match[v]};
    const int num_members = match[v] != v ? 2 : 1;
    for (int m = 0; m < num_members; ++m) {
      const int32_t member = members[m];
      weight += graph.vertex_weights[member];
      for (int32_t slot = graph.offsets[member]; slot < graph.offsets[member + 1]; ++slot) {
        const int32_t cu = map[graph.neighbors[slot]];
        if (cu == c) continue;
        // A marker below first_slot was left by an earlier coarse vertex, so cu is new to this
        // one. This spares clearing the array for each c.
        if (marker[cu] < first_slot) {
          marker[cu] = static_cast<int32_t>(coarse.neighbors.size());
          coarse.neighbors.push_back(cu);
          coarse.edge_weights.push_back(graph.edge_weights[slot]);
        } else {
          coarse.edge_weights[marker[cu]] += graph.edge_weights[slot];
        }
      }
    }
    coarse.vertex_weights.push_back(weight);
    coarse.offsets.push_back(static_cast<int32_t>(coarse.neighbors.size()));
  }
  return coarse;
}

// Grows side 0 from a random vertex by greedy moves until it is near target0. conn[u] is the
// weight of the edges from u into side 0, so moving u lowers the cut by conn - (degree - conn):
// degree 10 and conn 7 gain 4.
std::vector<int32_t> GrowInitialBisection(const PartitionGraph& graph,
                                          const BisectionTargets& targets, PartitionRng& rng) {
  const int32_t n = graph.num_vertices();
  std::vector<int32_t> labels(n, 1);
  std::vector<int64_t> degree(n, 0);
  std::vector<int64_t> conn(n, 0);
  for (int32_t v = 0; v < n; ++v) {
    for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
      degree[v] += graph.edge_weights[slot];
    }
  }
  int64_t grown = 0;
  int32_t remaining = n;
  const std::vector<int32_t> order = RandomOrder(n, rng);
  size_t cursor = 0;
  GainQueue queue;

  while (grown < targets.target0) {
    // Keeps one vertex on side 1 whatever the weights.
    if (remaining < 2) break;
    int32_t v = -1;
    while (!queue.empty()) {
      const auto [gain, u] = queue.top();
      queue.pop();
      if (labels[u] == 1 && gain == 2 * conn[u] - degree[u]) {
        v = u;
        break;
      }
    }
    // The queue is empty at the start and when the grown region has no free neighbours; growth
    // then goes on at the next free vertex in random order.
    if (v == -1) {
      while (cursor < order.size() && labels[order[cursor]] != 1) ++cursor;
      if (cursor == order.size()) break;
      v = order[cursor];
    }
    // Adding v would overshoot the target by more than the present shortfall.
    if (grown > 0 &&
        targets.target0 - grown < grown + graph.vertex_weights[v] - targets.target0) {
      break;
    }
    labels[v] = 0;
    grown += graph.vertex_weights[v];
    remaining -= 1;
    for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
      const int32_t u = graph.neighbors[slot];
      conn[u] += graph.edge_weights[slot];
      if (labels[u] == 1) queue.push({2 * conn[u] - degree[u], u});
    }
  }
  return labels;
}

// Improves a split by passes of single moves, each vertex moving at most once per pass. Moves that
// worsen the split are accepted too, to get past local minima; the pass is then rolled back to its
// best point, so the quality never ends worse than on entry.
void RefineBisection(const PartitionGraph& graph, const BisectionTargets& targets,
                     int32_t num_passes, std::vector<int32_t>* labels_ptr) {
  std::vector<int32_t>& labels = *labels_ptr;
  const int32_t n = graph.num_vertices();
  const size_t stall_limit = static_cast<size_t>(std::clamp(n / 100, 15, 100));
  std::vector<int64_t> ext(n), internal(n);
  std::vector<char> locked(n);
  std::vector<int32_t> moves;

  for (int32_t pass = 0; pass < num_passes; ++pass) {
    int64_t w[2] = {0, 0};
    int64_t total_ext = 0;
    for (int32_t v = 0; v < n; ++v) {
      w[labels[v]] += graph.vertex_weights[v];
      ext[v] = 0;
      internal[v] = 0;
      for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
        (labels[graph.neighbors[slot]] == labels[v] ? internal[v] : ext[v]) +=
            graph.edge_weights[slot];
      }
      total_ext += ext[v];
    }
    int64_t cut = total_ext / 2;
    std::fill(locked.begin(), locked.end(), 0);
    moves.clear();
    GainQueue queues[2];
    for (int32_t v = 0; v < n; ++v) {
      if (ext[v] > 0) queues[labels[v]].push({ext[v] - internal[v], v});
    }

    auto is_current = [&](int32_t side, const std::pair<int64_t, int32_t>& entry) {
      const int32_t v = entry.second;
      return labels[v] == side && !locked[v] && ext[v] > 0 &&
             ext[v] - internal[v] == entry.first;
    };

    Quality best = MakeQuality(targets, w[0], w[1], cut);
    size_t best_count = 0;
    while (true) {
      int32_t side = 0;
      // Moves come from the side above its target; exactly on target the better top gain decides,
      // with side 0 taking ties. Outdated tops must go first, or the comparison would use gains
      // that no longer hold.
      if (w[0] < targets.target0) {
        side = 1;
      } else if (w[0] > targets.target0) {
        side = 0;
      } else {
        for (int32_t s = 0; s < 2; ++s) {
          while (!queues[s].empty() && !is_current(s, queues[s].top())) queues[s].pop();
        }
        side = !queues[1].empty() &&
                       (queues[0].empty() || queues[0].top().first < queues[1].top().first)
                   ? 1
                   : 0;
      }

      int32_t v = -1;
      while (!queues[side].empty()) {
        const std::pair<int64_t, int32_t> entry = queues[side].top();
        queues[side].pop();
        if (is_current(side, entry)) {
          v = entry.second;
          break;
        }
      }
      // The pass ends when the chosen side has no candidate, even if the other has.
      if (v == -1) break;

      const int32_t to = 1 - side;
      // Cut edges of v become internal and the reverse: a cut of 12 with ext 6 and internal 2
      // drops to 8.
      cut += internal[v] - ext[v];
      w[side] -= graph.vertex_weights[v];
      w[to] += graph.vertex_weights[v];
      labels[v] = to;
      locked[v] = 1;
      std::swap(ext[v], internal[v]);
      moves.push_back(v);
      for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
        const int32_t u = graph.neighbors[slot];
        const int64_t weight = graph.edge_weights[slot];
        if (labels[u] == to) {
          ext[u] -= weight;
          internal[u] += weight;
        } else {
          ext[u] += weight;
          internal[u] -= weight;
        }
        if (!locked[u] && ext[u] > 0) queues[labels[u]].push({ext[u] - internal[u], u});
      }

      const Quality quality = MakeQuality(targets, w[0], w[1], cut);
      if (quality < best) {
        best = quality;
        best_count = moves.size();
      } else if (moves.size() - best_count > stall_limit) {
        // With a limit of 15, the 16th move in a row without improvement ends the pass.
        break;
      }
    }

    // Flipping the label is enough to undo a move, since weights, ext and internal are rebuilt at
    // the start of each pass.
    for (size_t i = moves.size(); i > best_count; --i) {
      labels[moves[i - 1]] = 1 - labels[moves[i - 1]];
    }
    // Nothing improved, so the labels are as before and another pass would repeat the same moves.
    if (best_count == 0) break;
  }
}

// Shrinks the graph level by level, splits the smallest one, then carries the labels back and
// refines them at each level. The same targets serve throughout because coarsening keeps the total
// weight. maps[i] leads into levels[i] from the graph before it.
std::vector<int32_t> MultilevelBisection(const PartitionGraph& graph,
                                         const BisectionTargets& targets,
                                         const GraphPartitionOptions& options,
                                         PartitionRng& rng) {
  // The cap is one and a half times the average vertex weight at the coarsest size: total 1000 and
  // size 200 give 3000 / 400 = 7. Total 250 gives 1, so no two vertices merge and the graph is
  // split directly.
  int64_t max_vertex_weight = (3 * (targets.target0 + targets.target1)) /
                              (2 * static_cast<int64_t>(options.coarsest_num_vertices));
  if (max_vertex_weight < 2) max_vertex_weight = 1;

  // A deque keeps references to earlier levels valid while levels are added.
  std::deque<PartitionGraph> levels;
  std::deque<std::vector<int32_t>> maps;
  const PartitionGraph* current = &graph;
  while (current->num_vertices() > options.coarsest_num_vertices) {
    std::vector<int32_t> map;
    PartitionGraph coarse = CoarsenByMatching(*current, max_vertex_weight, rng, &map);
    // Nothing could be merged, and trying again would change nothing.
    if (coarse.num_vertices() == current->num_vertices()) break;
    // A step that removes less than a tenth of the vertices is still kept, but it is the last:
    // 1000 to 920 ends the coarsening.
    const bool stalled = static_cast<double>(coarse.num_vertices()) >
                         0.9 * static_cast<double>(current->num_vertices());
    levels.push_back(std::move(coarse));
    maps.push_back(std::move(map));
    if (stalled) break;
    current = &levels.back();
  }

  const PartitionGraph& coarsest = levels.empty() ? graph : levels.back();
  std::vector<int32_t> labels;
  Quality best_quality;
  // At least one trial has to run, or labels would stay empty. Each trial draws on from the same
  // generator, and a tie keeps the earlier one.
  const int32_t num_trials = std::max(1, options.num_initial_trials);
  for (int32_t trial = 0; trial < num_trials; ++trial) {
    std::vector<int32_t> trial_labels = GrowInitialBisection(coarsest, targets, rng);
    RefineBisection(coarsest, targets, options.num_refinement_passes, &trial_labels);
    const Quality quality = BisectionQuality(coarsest, targets, trial_labels);
    if (trial == 0 || quality < best_quality) {
      best_quality = quality;
      labels = std::move(trial_labels);
    }
  }

  for (size_t level = levels.size(); level > 0; --level) {
    const PartitionGraph& finer = level == 1 ? graph : levels[level - 2];
    const std::vector<int32_t>& map = maps[level - 1];
    std::vector<int32_t> finer_labels(finer.num_vertices());
    // A vertex takes the side of the coarse vertex it was merged into, which leaves the cut
    // unchanged; refinement can then move the finer vertices singly.
    for (int32_t v = 0; v < finer.num_vertices(); ++v) finer_labels[v] = labels[map[v]];
    RefineBisection(finer, targets, options.num_refinement_passes, &finer_labels);
    labels = std::move(finer_labels);
  }
  return labels;
}

// Splits a graph that may be disconnected, aiming at weight target0 on side 0. Whole components
// are dealt out first, since that cuts nothing; if this breaks a limit, the heaviest one makes up
// the difference. With targets 5 and 5, no slack and components of 4, 3 and 3, dealing gives 4 and
// 6. Placing the two 3s apart then leaves room 2, and the 4 is split with targets 2 and 2.
std::vector<int32_t> BisectGraph(const PartitionGraph& graph, int64_t target0,
                                 const GraphPartitionOptions& options, PartitionRng& rng) {
  const int32_t num_vertices = graph.num_vertices();
  THROW_CHECK_GE(num_vertices, 2);
  const BisectionTargets targets =
      ComputeBisectionTargets(TotalVertexWeight(graph), target0, options.max_imbalance);

  // Connected components, numbered in the order of their smallest vertex.
  std::vector<int32_t> component(num_vertices, -1);
  int32_t num_components = 0;
  std::vector<int32_t> stack;
  for (int32_t start = 0; start < num_vertices; ++start) {
    if (component[start] != -1) continue;
    component[start] = num_components;
    stack.push_back(start);
    while (!stack.empty()) {
      const int32_t v = stack.back();
      stack.pop_back();
      for (int32_t slot = graph.offsets[v]; slot < graph.offsets[v + 1]; ++slot) {
        const int32_t u = graph.neighbors[slot];
        if (component[u] == -1) {
          component[u] = num_components;
          stack.push_back(u);
        }
      }
    }
    ++num_components;
  }

  if (num_components == 1) return MultilevelBisection(graph, targets, options, rng);

  std::vector<int64_t> component_weight(num_components, 0);
  for (int32_t v = 0; v < num_vertices; ++v) {
    component_weight[component[v]] += graph.vertex_weights[v];
  }
  std::vector<int32_t> order(num_components);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return component_weight[a] > component_weight[b];
  });

  // Whole components, heaviest first, each to the side with more room left.
  std::vector<int32_t> component_side(num_components, 0);
  // Deals out order[first] onwards and returns the weight placed on each side. Equal room goes to
  // side 0.
  auto place = [&](size_t first) {
    int64_t s[2] = {0, 0};
    for (size_t i = first; i < order.size(); ++i) {
      const int32_t c = order[i];
      const int32_t side = targets.target0 - s[0] < targets.target1 - s[1] ? 1 : 0;
      component_side[c] = side;
      s[side] += component_weight[c];
    }
    return std::make_pair(s[0], s[1]);
  };

  std::vector<int32_t> labels(num_vertices);
  const auto [s0, s1] = place(0);
  for (int32_t v = 0; v < num_vertices; ++v) labels[v] = component_side[component[v]];
  if (Overweight(targets, s0, s1) == 0) return labels;

  // The heaviest component does not fit whole: place the others, then split
  // it to fill the room left on side 0.
  const int32_t heavy = order[0];
  // place(1) overwrites the sides of the other components, so their labels have to be written
  // again.
  const int64_t room = targets.target0 - place(1).first;
  for (int32_t v = 0; v < num_vertices; ++v) {
    if (component[v] != heavy) labels[v] = component_side[component[v]];
  }
  const int64_t heavy_weight = component_weight[heavy];
  // A room strictly between 0 and the component's weight implies a weight of at least 2, as
  // ComputeBisectionTargets requires.
  if (room > 0 && room < heavy_weight) {
    std::vector<int32_t> heavy_vertices;
    const PartitionGraph sub = ExtractSubgraph(graph, component, heavy, &heavy_vertices);
    const BisectionTargets sub_targets =
        ComputeBisectionTargets(heavy_weight, room, options.max_imbalance);
    const std::vector<int32_t> sub_labels = MultilevelBisection(sub, sub_targets, options, rng);
    for (size_t i = 0; i < heavy_vertices.size(); ++i) labels[heavy_vertices[i]] = sub_labels[i];
  } else {
    const int32_t side = room <= 0 ? 1 : 0;
    for (int32_t v = 0; v < num_vertices; ++v) {
      if (component[v] == heavy) labels[v] = side;
    }
  }
  return labels;
}

// Writes labels first_label to at most first_label + num_parts - 1 by halving the number of parts.
// vertex_ids takes the vertices of this subgraph to their positions in labels.
void RecursiveBisection(const PartitionGraph& graph, const std::vector<int32_t>& vertex_ids,
                        int32_t num_parts, int32_t first_label,
                        const GraphPartitionOptions& options, PartitionRng& rng,
                        std::vector<int32_t>* labels) {
  const int32_t n = graph.num_vertices();
  if (num_parts == 1 || n <= 1) {
    for (int32_t v = 0; v < n; ++v) (*labels)[vertex_ids[v]] = first_label;
    return;
  }
  // There are enough labels for one vertex each; surplus labels stay unused.
  if (n <= num_parts) {
    for (int32_t v = 0; v < n; ++v) (*labels)[vertex_ids[v]] = first_label + v;
    return;
  }
  // An odd number splits unevenly, and the weight follows: 5 parts give 2 and 3, and a total of
  // 100 gives target0 = 40.
  const int32_t k0 = num_parts / 2;
  const int32_t k1 = num_parts - k0;
  const int64_t target0 =
      std::llround(static_cast<double>(TotalVertexWeight(graph)) * k0 / num_parts);
  const std::vector<int32_t> sides = BisectGraph(graph, target0, options, rng);
  for (int32_t side = 0; side < 2; ++side) {
    const int32_t side_parts = side == 0 ? k0 : k1;
    const int32_t side_label = side == 0 ? first_label : first_label + k0;
    if (side_parts == 1) {
      for (int32_t v = 0; v < n; ++v) {
        if (sides[v] == side) (*labels)[vertex_ids[v]] = side_label;
      }
      continue;
    }
    std::vector<int32_t> local;
    const PartitionGraph sub = ExtractSubgraph(graph, sides, side, &local);
    std::vector<int32_t> sub_ids(local.size());
    for (size_t i = 0; i < local.size(); ++i) sub_ids[i] = vertex_ids[local[i]];
    RecursiveBisection(sub, sub_ids, side_parts, side_label, options, rng, labels);
  }
}

// Labels every vertex 0 or 1; no vertices give an empty result. The generator is seeded afresh in
// each call, so equal arguments give equal labels.
std::vector<int32_t> ComputeGraphPartition(int32_t num_vertices,
                                           const std::vector<std::pair<int, int>>& edges,
                                           const std::vector<int>& weights,
                                           const GraphPartitionOptions& options) {
  THROW_CHECK_GE(num_vertices, 0);
  THROW_CHECK_EQ(edges.size(), weights.size());
  // Each edge takes two slots, and slot positions are 32-bit.
  THROW_CHECK_LE(edges.size(), static_cast<size_t>(std::numeric_limits<int>::max() / 2));
  THROW_CHECK_GE(options.max_imbalance, 0.0);
  // The value is a divisor in MultilevelBisection, and a graph needs two vertices to be split.
  THROW_CHECK_GE(options.coarsest_num_vertices, 2);

  const PartitionGraph graph = BuildPartitionGraph(num_vertices, edges, weights);
  std::vector<int32_t> labels(num_vertices, 0);
  std::vector<int32_t> vertex_ids(num_vertices);
  std::iota(vertex_ids.begin(), vertex_ids.end(), 0);
  PartitionRng rng(options.random_seed);
  RecursiveBisection(graph, vertex_ids, 2, 0, options, rng, &labels);
  return labels;
}

}  // namespace sfmkit
