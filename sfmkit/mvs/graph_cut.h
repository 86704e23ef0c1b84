// Maximum flow and minimum source/sink cut on a graph whose nodes have at
// most four neighbour arcs (slots 0 to 3) plus a capacity from the source and
// one to the sink: the labelling step of Delaunay meshing, one node per
// tetrahedron and one slot per facet.
//
// The solver is Boykov-Kolmogorov (a search tree grown from each terminal,
// augmentation where they meet, adoption of orphans) with a fixed order of
// growth, tie-breaks and time stamps, so the labels are reproducible.
//
// Topology: adjacent[node * 4 + slot] is the neighbour (kNoNeighbor when the
// slot is empty) and mirror_slot[node * 4 + slot] the neighbour's slot that
// leads back. Both arrays are the caller's, must outlive the graph and obey
// the mirror rule; nothing checks them. The arc and its reverse hold
// separate residual capacities.
//
// Use: construct, set capacities (a later call replaces an earlier one; the
// setters of different nodes may run on several threads at once), Compute
// once, then read IsSourceSide. Failed argument checks throw
// std::invalid_argument ("Check failed: ...") and change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sfmkit::mvs {

class GraphCut {
 public:
  static constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();
  static constexpr uint32_t kNoNeighbor = std::numeric_limits<uint32_t>::max();

  GraphCut(uint32_t num_nodes, const uint32_t* adjacent, const uint8_t* mirror_slot);

  // Overwrites the residual capacity of the arc (node, slot).
  void SetArcCapacity(uint32_t node, int slot, float capacity);

  // Sets the node's terminal links; returns min(source, sink), the part that
  // passes straight through the node (not included in Compute's flow).
  float SetTerminalCapacities(uint32_t node, float source_capacity, float sink_capacity);

  // Runs the max-flow once and returns the flow pushed along augmenting
  // paths. A second call fails "Check failed: !computed_ " and keeps the
  // labels.
  double Compute();

  // False only for nodes that end in the sink tree; free nodes are on the
  // source side.
  bool IsSourceSide(uint32_t node) const;

  uint32_t NumNodes() const { return num_nodes_; }
  // Residual capacities as they stand (before Compute: as set), for
  // handing the same graph to another solver.
  float ArcResidual(uint32_t node, int slot) const { return nodes_[node].residual[slot]; }
  float TerminalResidual(uint32_t node) const { return nodes_[node].terminal; }

 private:
  static constexpr uint8_t kParentTerminal = 4;
  static constexpr uint8_t kParentOrphan = 5;
  static constexpr uint8_t kParentNone = 6;
  static constexpr uint8_t kSinkBit = 1;
  static constexpr uint8_t kQueuedBit = 2;

  // One compact record per node; the array is 32-byte aligned.
  struct alignas(32) Node {
    float residual[4];
    float terminal;
    uint32_t time_stamp;
    uint32_t distance;
    uint8_t parent;
    uint8_t flags;
  };

  static size_t ArcIndex(uint32_t node, int slot) { return static_cast<size_t>(node) * 4 + slot; }
  bool InSinkTree(const Node& node) const { return (node.flags & kSinkBit) != 0; }
  void Queue(uint32_t node);
  // Grows the tree of `node`; true with the meeting arc (source-side node
  // and its slot towards the sink side) when the trees touch.
  bool Grow(uint32_t node, uint32_t* meet_node, int* meet_slot);
  void Augment(uint32_t p, int s);
  void MakeOrphan(uint32_t node);
  void Adopt(uint32_t orphan);

  uint32_t num_nodes_;
  const uint32_t* adjacent_;
  const uint8_t* mirror_slot_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> current_list_;
  std::vector<uint32_t> next_list_;
  size_t read_position_ = 0;
  std::vector<uint32_t> orphans_;
  uint32_t time_ = 0;
  double flow_ = 0.0;
  bool computed_ = false;
};

}  // namespace sfmkit::mvs
