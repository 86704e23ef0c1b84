/*
 * Computes a maximum flow by growing one search tree from the source-linked nodes and one from the
 * sink-linked nodes over shared node records. Compute seeds both trees and feeds queued nodes to
 * Grow; when that reports an arc joining the trees, Augment pushes the bottleneck along the joined
 * path and turns nodes with a used-up parent link into orphans. Adopt then finds each orphan a new
 * parent or frees it, and all orphans must be settled before growth resumes. The tree bits left at
 * the end are the cut that IsSourceSide reads.
 */
#include "sfmkit/mvs/graph_cut.h"

#include <algorithm>
#include <utility>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {

GraphCut::GraphCut(uint32_t num_nodes, const uint32_t* adjacent, const uint8_t* mirror_slot)
    : num_nodes_(0), adjacent_(nullptr), mirror_slot_(nullptr) {
  // Keeps each node index distinct from the sentinel that Compute and the adjacency array use.
  THROW_CHECK_LT(num_nodes, kNoNode);
  THROW_CHECK(num_nodes == 0 || (adjacent != nullptr && mirror_slot != nullptr));
  num_nodes_ = num_nodes;
  adjacent_ = adjacent;
  mirror_slot_ = mirror_slot;
  Node fresh{};
  // A zeroed parent would mean slot 0, so a free node needs the explicit marker.
  fresh.parent = kParentNone;
  nodes_.assign(num_nodes, fresh);
}

void GraphCut::SetArcCapacity(uint32_t node, int slot, float capacity) {
  THROW_CHECK_LT(node, num_nodes_);
  THROW_CHECK_GE(slot, 0);
  THROW_CHECK_LT(slot, 4);
  THROW_CHECK_NE(adjacent_[ArcIndex(node, slot)], kNoNeighbor);
  // NaN fails this comparison too, so it cannot reach the residuals.
  THROW_CHECK_GE(capacity, 0);
  nodes_[node].residual[slot] = capacity;
}

float GraphCut::SetTerminalCapacities(uint32_t node, float source_capacity,
                                      float sink_capacity) {
  THROW_CHECK_LT(node, num_nodes_);
  THROW_CHECK_GE(source_capacity, 0);
  THROW_CHECK_GE(sink_capacity, 0);
  // Only the difference is kept, with its sign naming the terminal: source 5 and sink 3 store 2
  // and return 3, while source 3 and sink 5 store -2.
  nodes_[node].terminal = source_capacity - sink_capacity;
  return std::min(source_capacity, sink_capacity);
}

bool GraphCut::IsSourceSide(uint32_t node) const {
  THROW_CHECK_LT(node, num_nodes_);
  const Node& n = nodes_[node];
  // The parent is tested as well because Adopt frees a node without clearing its sink bit.
  return !(n.parent != kParentNone && InSinkTree(n));
}

void GraphCut::Queue(uint32_t node) {
  Node& n = nodes_[node];
  // The bit stops a node from entering the lists twice.
  if ((n.flags & kQueuedBit) != 0) return;
  n.flags |= kQueuedBit;
  next_list_.push_back(node);
}

bool GraphCut::Grow(uint32_t i, uint32_t* meet_node, int* meet_slot) {
  const bool sink_tree = InSinkTree(nodes_[i]);
  for (int s = 0; s < 4; ++s) {
    const uint32_t j = adjacent_[ArcIndex(i, s)];
    if (j == kNoNeighbor) continue;
    const uint8_t m = mirror_slot_[ArcIndex(i, s)];
    // Flow runs from source to sink, so the source tree needs room on i to j, but the sink tree
    // needs room on j to i, held in j's mirror slot.
    const float usable = sink_tree ? nodes_[j].residual[m] : nodes_[i].residual[s];
    if (!(usable > 0)) continue;
    Node& nj = nodes_[j];
    const Node& ni = nodes_[i];
    if (nj.parent == kParentNone) {
      nj.parent = m;
      // Keeps the queued bit, since a node freed by Adopt may still sit in a list, and replaces
      // the old tree bit.
      nj.flags = static_cast<uint8_t>((nj.flags & kQueuedBit) | (sink_tree ? kSinkBit : 0));
      nj.time_stamp = ni.time_stamp;
      nj.distance = ni.distance + 1;
      Queue(j);
    } else if (InSinkTree(nj) != sink_tree) {
      // The reported arc points from the source tree to the sink tree whichever tree was growing,
      // as Augment expects.
      if (sink_tree) {
        *meet_node = j;
        *meet_slot = m;
      } else {
        *meet_node = i;
        *meet_slot = s;
      }
      return true;
    } else if (nj.time_stamp <= ni.time_stamp && nj.distance > ni.distance) {
      // Same tree, and i offers a path that is no longer by distances at least as recent: with i
      // at 2, a j at 5 moves under i and becomes 3.
      nj.parent = m;
      nj.time_stamp = ni.time_stamp;
      nj.distance = ni.distance + 1;
    }
  }
  return false;
}

void GraphCut::MakeOrphan(uint32_t node) {
  // The tree bit stays set, because Adopt reads it to know which tree to search.
  nodes_[node].parent = kParentOrphan;
  orphans_.push_back(node);
}

void GraphCut::Augment(uint32_t p, int s) {
  const uint32_t q = adjacent_[ArcIndex(p, s)];
  const uint8_t m = mirror_slot_[ArcIndex(p, s)];

  // Bottleneck over the whole path.
  float delta = nodes_[p].residual[s];
  uint32_t k = p;
  while (nodes_[k].parent != kParentTerminal) {
    const int ps = nodes_[k].parent;
    const uint32_t parent = adjacent_[ArcIndex(k, ps)];
    // In the source tree flow comes down from the parent, so the parent's arc limits it; in the
    // sink tree below it is the node's own arc.
    delta = std::min(delta, nodes_[parent].residual[mirror_slot_[ArcIndex(k, ps)]]);
    k = parent;
  }
  delta = std::min(delta, nodes_[k].terminal);
  k = q;
  while (nodes_[k].parent != kParentTerminal) {
    const int ps = nodes_[k].parent;
    delta = std::min(delta, nodes_[k].residual[ps]);
    k = adjacent_[ArcIndex(k, ps)];
  }
  delta = std::min(delta, -nodes_[k].terminal);

  nodes_[p].residual[s] -= delta;
  nodes_[q].residual[m] += delta;

  k = p;
  while (nodes_[k].parent != kParentTerminal) {
    const int ps = nodes_[k].parent;
    // Read before MakeOrphan overwrites the parent slot that the walk depends on.
    const uint32_t parent = adjacent_[ArcIndex(k, ps)];
    float& into_k = nodes_[parent].residual[mirror_slot_[ArcIndex(k, ps)]];
    nodes_[k].residual[ps] += delta;
    into_k -= delta;
    // The exact test works because delta is the minimum of these same values, so the limiting one
    // drops to exactly 0.
    if (into_k == 0) MakeOrphan(k);
    k = parent;
  }
  nodes_[k].terminal -= delta;
  if (nodes_[k].terminal == 0) MakeOrphan(k);

  k = q;
  while (nodes_[k].parent != kParentTerminal) {
    const int ps = nodes_[k].parent;
    const uint32_t parent = adjacent_[ArcIndex(k, ps)];
    nodes_[parent].residual[mirror_slot_[ArcIndex(k, ps)]] += delta;
    float& to_parent = nodes_[k].residual[ps];
    to_parent -= delta;
    if (to_parent == 0) MakeOrphan(k);
    k = parent;
  }
  // Sink residuals are negative, so adding delta moves them towards 0.
  nodes_[k].terminal += delta;
  if (nodes_[k].terminal == 0) MakeOrphan(k);

  flow_ += delta;
}

// Looks for the same-tree neighbour with a usable arc and the shortest confirmed path to the
// terminal; on equal distances the lower slot wins.
void GraphCut::Adopt(uint32_t o) {
  const bool sink_tree = InSinkTree(nodes_[o]);
  uint32_t best_distance = std::numeric_limits<uint32_t>::max();
  int best_slot = -1;
  for (int s = 0; s < 4; ++s) {
    const uint32_t j = adjacent_[ArcIndex(o, s)];
    if (j == kNoNeighbor) continue;
    const Node& nj = nodes_[j];
    if (nj.parent == kParentNone || InSinkTree(nj) != sink_tree) continue;
    const float usable =
        sink_tree ? nodes_[o].residual[s] : nj.residual[mirror_slot_[ArcIndex(o, s)]];
    if (!(usable > 0)) continue;

    // Does j still reach its terminal?
    uint32_t d = 0;
    bool valid = false;
    uint32_t k = j;
    while (true) {
      Node& nk = nodes_[k];
      // A current stamp means this path was already confirmed in this round, so its stored
      // distance ends the walk.
      if (nk.time_stamp == time_) {
        d += nk.distance;
        valid = true;
        break;
      }
      d += 1;
      if (nk.parent == kParentTerminal) {
        nk.time_stamp = time_;
        nk.distance = 1;
        valid = true;
        break;
      }
      // The chain hangs from an unsettled orphan. This also rejects descendants of o, which would
      // otherwise close a cycle.
      if (nk.parent == kParentOrphan) break;
      k = adjacent_[ArcIndex(k, nk.parent)];
    }
    if (!valid) continue;
    if (d < best_distance) {
      best_distance = d;
      best_slot = s;
    }
    uint32_t dd = d;
    // Stamps the confirmed chain so later walks stop early: if d is 5, j gets 5, its parent 4, and
    // so on up to the first stamped node.
    for (k = j; nodes_[k].time_stamp != time_; --dd) {
      Node& nk = nodes_[k];
      nk.time_stamp = time_;
      nk.distance = dd;
      k = adjacent_[ArcIndex(k, nk.parent)];
    }
  }

  Node& no = nodes_[o];
  if (best_slot >= 0) {
    no.parent = static_cast<uint8_t>(best_slot);
    no.time_stamp = time_;
    no.distance = best_distance + 1;
    return;
  }

  no.parent = kParentNone;
  for (int s = 0; s < 4; ++s) {
    const uint32_t j = adjacent_[ArcIndex(o, s)];
    if (j == kNoNeighbor) continue;
    Node& nj = nodes_[j];
    if (nj.parent == kParentNone || InSinkTree(nj) != sink_tree) continue;
    const float usable =
        sink_tree ? nodes_[o].residual[s] : nj.residual[mirror_slot_[ArcIndex(o, s)]];
    // These neighbours could reach o again, so they must be scanned once more.
    if (usable > 0) Queue(j);
    // The test for a real slot comes first, as the other parent markers are no valid index;
    // children of o lose their path with it.
    if (nj.parent < 4 && adjacent_[ArcIndex(j, nj.parent)] == o) MakeOrphan(j);
  }
}

double GraphCut::Compute() {
  THROW_CHECK(!computed_);
  computed_ = true;

  for (uint32_t i = 0; i < num_nodes_; ++i) {
    Node& n = nodes_[i];
    if (n.terminal == 0) continue;
    // Nodes with a zero residual are skipped and stay free until a tree reaches them.
    n.flags = n.terminal > 0 ? 0 : kSinkBit;
    n.parent = kParentTerminal;
    n.time_stamp = 0;
    n.distance = 1;
    Queue(i);
  }

  uint32_t current = kNoNode;
  while (true) {
    if (current != kNoNode) {
      // Clears the mark set before the last augmentation; the node is scanned again unless
      // adoption freed it.
      nodes_[current].flags &= static_cast<uint8_t>(~kQueuedBit);
      if (nodes_[current].parent == kParentNone) current = kNoNode;
    }
    if (current == kNoNode) {
      bool stop = false;
      while (true) {
        // Nodes queued during a pass wait in the second list, and the lists swap once the first is
        // used up. With both empty no tree can grow, so the flow is maximal.
        if (read_position_ == current_list_.size()) {
          if (next_list_.empty()) {
            stop = true;
            break;
          }
          std::swap(current_list_, next_list_);
          next_list_.clear();
          read_position_ = 0;
        }
        const uint32_t node = current_list_[read_position_++];
        nodes_[node].flags &= static_cast<uint8_t>(~kQueuedBit);
        if (nodes_[node].parent == kParentNone) continue;
        current = node;
        break;
      }
      if (stop) break;
    }

    uint32_t meet_node = 0;
    int meet_slot = 0;
    if (!Grow(current, &meet_node, &meet_slot)) {
      current = kNoNode;
      continue;
    }
    // Marks the node as queued so that Adopt does not append it while it is still being processed.
    nodes_[current].flags |= kQueuedBit;
    if (time_ == std::numeric_limits<uint32_t>::max()) {
      // Stamps restart before the counter would wrap and make old ones look current.
      for (Node& n : nodes_) n.time_stamp = 0;
      time_ = 0;
    }
    ++time_;
    Augment(meet_node, meet_slot);
    // Adopt can append more orphans, so the size is read on each pass and elements are reached by
    // index.
    for (size_t k = 0; k < orphans_.size(); ++k) Adopt(orphans_[k]);
    orphans_.clear();
  }

  // Swapping with temporaries releases the memory; nodes_ stays for the label and residual
  // readers.
  std::vector<uint32_t>().swap(current_list_);
  std::vector<uint32_t>().swap(next_list_);
  std::vector<uint32_t>().swap(orphans_);
  return flow_;
}

}  // namespace sfmkit::mvs
