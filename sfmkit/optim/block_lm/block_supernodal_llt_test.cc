/*
 * Exercises the block ordering, the symbolic analysis and the numeric factorisation with solve,
 * from small edge lists up to wide random systems. Edge lists become either a symmetric adjacency
 * graph for `BlockLmOrdering` or an upper-triangular block pattern for `BlockSupernodalLLT`. The
 * numeric tests keep a dense copy of the same matrix, which feeds the values array, the assembler
 * for external blocks and the Eigen reference solution. Each solver goes through `Analyze`, then
 * `Factorize`, then `Solve`, and the refusal tests check what a failed step leaves behind. Random
 * inputs use fixed seeds, so a failure repeats.
 */
#include "sfmkit/optim/block_lm/block_supernodal_llt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "sfmkit/optim/block_lm/hessian.h"
#include "sfmkit/optim/block_lm/ordering.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;
using Edges = std::vector<std::pair<int, int>>;

// Builds compressed adjacency lists: the neighbours of block b are `adjacent[start[b] .. start[b +
// 1])`, ascending. Edges 0-1 and 1-2 on three blocks give `start` 0, 1, 3, 4 and `adjacent` 1, 0,
// 2, 1. An edge listed twice would appear twice, since nothing is deduplicated here.
BlockGraph MakeGraph(int num_blocks, const Edges& edges) {
  std::vector<std::vector<int32_t>> lists(num_blocks);
  // Each edge goes into both lists because the graph is undirected; a one-sided entry would let a
  // neighbour go unseen from the other end.
  for (const auto& [a, b] : edges) {
    lists[a].push_back(b);
    lists[b].push_back(a);
  }
  BlockGraph graph;
  graph.start.push_back(0);
  for (auto& list : lists) {
    std::sort(list.begin(), list.end());
    graph.adjacent.insert(graph.adjacent.end(), list.begin(), list.end());
    graph.start.push_back(static_cast<int64_t>(graph.adjacent.size()));
  }
  return graph;
}

// A block pattern with the given block sizes and off-diagonal pairs; the
// external blocks own no values, as the Hessian lays them out.
BlockHessian MakePattern(const std::vector<int>& sizes, const Edges& edges,
                         const std::vector<int>& external = {}) {
  const int n = static_cast<int>(sizes.size());
  // Ordered sets keep each row's columns ascending and unique. With the diagonal inserted and each
  // pair stored under its smaller index, row k holds only columns >= k and therefore starts with
  // its diagonal pair.
  std::vector<std::set<int>> rows(n);
  for (int k = 0; k < n; ++k) rows[k].insert(k);
  for (const auto& [a, b] : edges) rows[std::min(a, b)].insert(std::max(a, b));
  BlockHessian h;
  h.block_sizes.assign(sizes.begin(), sizes.end());
  // `external` stays empty when no block is external, although `IsExternal` is still asked about
  // each pair below.
  if (!external.empty()) {
    h.external.assign(n, 0);
    for (const int b : external) h.external[b] = 1;
  }
  h.block_offsets.push_back(0);
  // A running sum with one entry more than there are blocks: sizes 3, 6, 6 give offsets 0, 3, 9,
  // 15, the last being the matrix dimension.
  for (const int s : sizes) h.block_offsets.push_back(h.block_offsets.back() + s);
  h.row_start.push_back(0);
  h.value_offsets.push_back(0);
  for (int k = 0; k < n; ++k) {
    for (const int p : rows[k]) {
      h.cols.push_back(p);
      // A pair with an external block on either side gets an empty value range but keeps its entry
      // in `cols`, so the coupling stays visible to the analysis. For sizes 3, 6, 6 with edges 0-1
      // and 0-2 and block 0 external, the value offsets are 0, 0, 0, 0, 36, 72: only the two 6 by
      // 6 diagonal pairs take space.
      const bool owns = !h.IsExternal(k) && !h.IsExternal(p);
      h.value_offsets.push_back(h.value_offsets.back() + (owns ? sizes[k] * sizes[p] : 0));
    }
    h.row_start.push_back(static_cast<int64_t>(h.cols.size()));
  }
  // One entry more than there are pairs, all zero, so consecutive entries delimit empty ranges.
  h.contribution_start.assign(h.cols.size() + 1, 0);
  return h;
}

// All pairs of blocks [begin, end).
Edges Clique(int begin, int end) {
  // Pairs come out with a < b and without repeats, m(m-1)/2 of them for m blocks; a range of one
  // block or none gives no edges.
  Edges edges;
  for (int a = begin; a < end; ++a) {
    for (int b = a + 1; b < end; ++b) edges.emplace_back(a, b);
  }
  return edges;
}

// Takes the order by value because it sorts it. The size test comes before the indexing, so a
// short order fails instead of being read past its end, and the final comparison rejects an order
// that is too long.
bool IsPermutation(std::vector<int32_t> order, int n) {
  std::sort(order.begin(), order.end());
  for (int i = 0; i < n; ++i) {
    if (i >= static_cast<int>(order.size()) || order[i] != i) return false;
  }
  return static_cast<int>(order.size()) == n;
}

////////////////////////////////////////////////////////////////////////////////
// Ordering.

TEST(BlockLmOrdering, EliminatedBlocksFirstThenTheRest) {
  // A star around block 0 through eliminated blocks: 0 - e_i - i.
  Edges through_eliminated;
  // Blocks 5 to 8 are the eliminated ones, each joined to block 0 and to one of 1 to 4.
  // Eliminating 5 couples 0 with 1, eliminating 6 couples 0 with 2, and so on, which leaves a star
  // around 0.
  for (int i = 1; i <= 4; ++i) {
    through_eliminated.emplace_back(4 + i, 0);
    through_eliminated.emplace_back(4 + i, i);
  }
  struct Case {
    std::string name;
    int num_blocks;
    Edges edges;
    std::vector<int32_t> eliminate_first;
    bool natural;
    std::vector<int32_t> expected;  // empty: checked below
  };
  // Eliminated blocks are expected in ascending index order however the set lists them: {3, 0, 2}
  // comes out as 0, 2, 3, followed by the one remaining block 1. The natural order must return
  // before it looks at the set, as 7 and -1 would be refused otherwise.
  const std::vector<Case> cases = {
      {"natural ignores an invalid set", 4, {{0, 1}, {1, 2}}, {7, -1}, true, {0, 1, 2, 3}},
      {"two blocks, nothing eliminated", 2, {{0, 1}}, {}, false, {0, 1}},
      {"all eliminated", 3, {}, {2, 0, 1}, false, {0, 1, 2}},
      {"one remaining block", 4, {{0, 1}, {2, 1}, {3, 1}}, {3, 0, 2}, false, {0, 2, 3, 1}},
      {"two remaining blocks in index order", 4, {{1, 0}, {1, 3}, {2, 3}}, {1, 2}, false,
       {1, 2, 0, 3}},
      {"duplicates collapse", 4, {{1, 0}, {1, 3}, {2, 3}}, {2, 1, 2, 1}, false, {1, 2, 0, 3}},
      // The reduced graph is a star around 0; the graph itself has no edge
      // among 0..4 at all.
      {"shared eliminated neighbours couple", 9, through_eliminated, {5, 6, 7, 8}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> order =
        BlockLmOrdering(MakeGraph(c.num_blocks, c.edges), c.eliminate_first, c.natural);
    EXPECT_TRUE(IsPermutation(order, c.num_blocks));
    if (!c.expected.empty()) {
      EXPECT_EQ(order, c.expected);
    } else {
      // Ordered as the star 0 - i itself.
      EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + 4),
                std::vector<int32_t>({5, 6, 7, 8}));
      // The remaining blocks are numbered 0 to 4 in both graphs, so the two orders compare
      // directly without renumbering.
      EXPECT_EQ(std::vector<int32_t>(order.begin() + 4, order.end()),
                BlockLmOrdering(MakeGraph(5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}), {}, false));
    }
  }
}

// Graph sizes run from 3 to 22 blocks, with each possible edge present about one time in four. AMD
// may choose any order for the remaining blocks, so only the permutation property and the leading
// eliminated blocks are checked.
TEST(BlockLmOrdering, AmdOnRandomGraphsGivesPermutations) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const int n = 3 + trial;
    Edges edges;
    std::vector<int32_t> eliminate_first;
    std::vector<uint8_t> taken(n, 0);
    for (int a = 0; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) {
        if (rng() % 4 == 0) edges.emplace_back(a, b);
      }
    }
    // A greedy independent set.
    const BlockGraph graph = MakeGraph(n, edges);
    for (int b = 0; b < n; ++b) {
      bool free = rng() % 2 == 0;
      // `free` is part of the loop condition, so the scan stops at the first taken neighbour;
      // without that, a later untaken neighbour would set it back to true and the set could hold
      // two adjacent blocks. Neighbours with a higher index are not taken yet and will run this
      // same check against b.
      for (int64_t i = graph.start[b]; free && i < graph.start[b + 1]; ++i) {
        free = !taken[graph.adjacent[i]];
      }
      if (free) {
        taken[b] = 1;
        eliminate_first.push_back(b);
      }
    }
    const std::vector<int32_t> order = BlockLmOrdering(graph, eliminate_first, false);
    ASSERT_TRUE(IsPermutation(order, n));
    std::vector<int32_t> sorted = eliminate_first;
    std::sort(sorted.begin(), sorted.end());
    // If no block was picked, both sides are empty and the comparison holds trivially.
    EXPECT_EQ(std::vector<int32_t>(order.begin(), order.begin() + sorted.size()), sorted);
  }
}

// The graph is the path 0-1-2-3-4-5, so 0 and 1 are adjacent and 6 is the first index past the
// end. Messages are compared whole, including the trailing space of a check that has no text of
// its own.
TEST(BlockLmOrdering, RefusesInvalidEliminationSets) {
  const BlockGraph graph = MakeGraph(6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
  struct Case {
    std::vector<int32_t> eliminate_first;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{-1}, "Check failed: b >= 0 "},
      {{6}, "Check failed: b < num_blocks "},
      {{0, 1}, "Check failed: !eliminated[w] eliminate_first is not an independent set"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage([&] { BlockLmOrdering(graph, c.eliminate_first, false); }),
              c.message);
  }
}

////////////////////////////////////////////////////////////////////////////////
// Symbolic analysis.

TEST(BlockSupernodalLLT, RefusesPatternsItCannotFactor) {
  BlockHessian broken = MakePattern({2, 2}, {{0, 1}});
  // The columns of row 0 change from 0, 1 to 1, 1, while the row starts and value offsets stay
  // consistent; only the rule that a row begins with its diagonal is broken.
  broken.cols[0] = 1;  // row 0 no longer starts at its diagonal
  struct Case {
    std::string name;
    BlockHessian pattern;
    std::vector<int32_t> eliminate_first;
    bool natural;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"row without its diagonal", broken, {}, false, "Invalid block sparsity pattern."},
      {"index below 0", MakePattern({2, 2}, {{0, 1}}), {-1}, false,
       "eliminate_first holds an invalid block index."},
      {"index past the end", MakePattern({2, 2}, {{0, 1}}), {2}, false,
       "eliminate_first holds an invalid block index."},
      {"adjacent eliminated blocks", MakePattern({2, 2, 2}, {{0, 1}, {1, 2}}), {0, 1}, false,
       "eliminate_first is not an independent set."},
      {"external block not eliminated first", MakePattern({3, 6, 6}, {{0, 1}, {0, 2}}, {0}), {},
       false, "External blocks must be eliminated first (and need a fill-reducing ordering)."},
      {"external block with the natural order", MakePattern({3, 6, 6}, {{0, 1}, {0, 2}}, {0}),
       {0}, true, "External blocks must be eliminated first (and need a fill-reducing ordering)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After the refusal, `Factorize` gets a null `values` as well as having no pattern. The
    // expected text names `pattern_`, so that check has to come before any use of the arguments.
    BlockSupernodalLLT llt;
    BlockSupernodalLLT::Options options;
    options.eliminate_first = c.eliminate_first;
    options.natural_ordering = c.natural;
    std::string message;
    EXPECT_EQ(llt.Analyze(c.pattern, options, &message), 1);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(llt.symbolic().num_supernodes, 0);
    EXPECT_TRUE(llt.symbolic().order.empty());
    // A refused analysis leaves nothing to factorise.
    EXPECT_EQ(ThrownMessage([&] { llt.Factorize(nullptr, nullptr, nullptr, nullptr, &message); }),
              "'pattern_' Must be non NULL");
  }
}

// Checks the structure the numeric phase relies on: the supernode and level counts, the chunk
// bounds of the last supernode, and the order and layout of the panels.
TEST(BlockSupernodalLLT, SupernodesChunksAndLevels) {
  struct Case {
    std::string name;
    BlockHessian pattern;
    std::vector<int32_t> eliminate_first;
    int num_supernodes;
    int num_levels;
    std::vector<int64_t> chunk_bounds;  // of the last supernode
  };
  // Chunk bounds are columns counted from the start of the supernode and fall on block boundaries.
  // The expected values match a chunk closing at the first boundary at or past 128 columns: with
  // blocks of 6, 21 blocks reach only 126, so the chunk ends after 22 at 132, and the other 126
  // columns form the second. With blocks of 4, 128 and 256 are hit exactly and one block is left
  // over as a chunk of 4 columns.
  const std::vector<Case> cases = {
      {"empty", MakePattern({}, {}), {}, 0, 0, {}},
      {"diagonal: one supernode per block", MakePattern({2, 2, 2, 2}, {}), {}, 4, 1, {0, 2}},
      {"dense 128 columns", MakePattern(std::vector<int>(32, 4), Clique(0, 32)), {}, 1, 1,
       {0, 128}},
      {"dense 258 columns of 6", MakePattern(std::vector<int>(43, 6), Clique(0, 43)), {}, 1, 1,
       {0, 132, 258}},
      {"dense 260 columns of 4", MakePattern(std::vector<int>(65, 4), Clique(0, 65)), {}, 1, 1,
       {0, 128, 256, 260}},
      // Block 0 is eliminated first and stays alone; the rest merge.
      {"eliminated block stays alone", MakePattern({3, 6, 6, 6, 6}, Clique(0, 5)), {0}, 2, 2,
       {0, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSupernodalLLT llt;
    BlockSupernodalLLT::Options options;
    options.eliminate_first = c.eliminate_first;
    std::string message;
    ASSERT_EQ(llt.Analyze(c.pattern, options, &message), 0) << message;
    const BlockSupernodalLLT::Symbolic& s = llt.symbolic();
    EXPECT_EQ(s.num_supernodes, c.num_supernodes);
    EXPECT_EQ(s.num_levels, c.num_levels);
    // The empty pattern has no last supernode, and `back()` on an empty vector is undefined.
    if (c.num_supernodes == 0) continue;
    const BlockSupernodalLLT::Supernode& last = s.supernodes.back();
    // `chunk_end` is itself the index of the last bound, so n chunks have n + 1 bounds and the
    // exclusive end iterator needs the extra 1.
    EXPECT_EQ(std::vector<int64_t>(s.chunk_bounds.begin() + last.chunk_begin,
                                   s.chunk_bounds.begin() + last.chunk_end + 1),
              c.chunk_bounds);
    for (const int32_t b : c.eliminate_first) {
      // Supernodes are found through elimination positions, not block indices, so the block is
      // mapped by `position` first.
      const BlockSupernodalLLT::Supernode& sn = s.supernodes[s.block_supernode[s.position[b]]];
      EXPECT_EQ(sn.end_block - sn.first_block, 1);
    }
    // Every supernode comes after its children and the panels tile the
    // factor.
    uint64_t offset = 0;
    for (int k = 0; k < s.num_supernodes; ++k) {
      const BlockSupernodalLLT::Supernode& sn = s.supernodes[k];
      // With parents numbered above their children, a pass in index order meets a supernode only
      // after the supernodes below it in the tree; -1 marks a root.
      EXPECT_TRUE(sn.parent == -1 || sn.parent > k);
      EXPECT_EQ(sn.values_offset, offset);
      offset += sn.rows * sn.width;
    }
    EXPECT_EQ(s.factor_size, offset);
  }
}

TEST(BlockSupernodalLLT, ExternalBlocksOwnTheirColumns) {
  // Points 0 and 1 (external) seen by cameras 2, 3 and 3, 4.
  const BlockHessian pattern =
      MakePattern({3, 3, 6, 6, 6}, {{0, 2}, {0, 3}, {1, 3}, {1, 4}, {2, 3}}, {0, 1});
  // Cameras 3 and 4 share no pair in the pattern and become coupled only when point 1 is
  // eliminated. Such fill has no Hessian values to copy, so it must not add an assembly entry to
  // the count checked at the end.
  BlockSupernodalLLT llt;
  BlockSupernodalLLT::Options options;
  options.eliminate_first = {0, 1};
  std::string message;
  ASSERT_EQ(llt.Analyze(pattern, options, &message), 0) << message;
  const BlockSupernodalLLT::Symbolic& s = llt.symbolic();
  for (const int point : {0, 1}) {
    SCOPED_TRACE(point);
    const int32_t k = s.block_supernode[s.position[point]];
    const BlockSupernodalLLT::Supernode& sn = s.supernodes[k];
    EXPECT_EQ(sn.is_external, 1);
    // `assembly_start[k]` to `assembly_start[k + 1]` is the supernode's range of entries. It is
    // empty for a point because its panel comes from the caller's assembler, not from the values
    // array.
    EXPECT_EQ(s.assembly_start[k + 1] - s.assembly_start[k], 0);
    std::vector<int32_t> below;
    for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) {
      // `below_blocks` holds elimination positions, so `order` maps them back to block indices.
      // They are sorted afterwards because AMD decides the relative order of the cameras.
      below.push_back(s.order[s.below_blocks[i]]);
    }
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, point == 0 ? std::vector<int32_t>({2, 3}) : std::vector<int32_t>({3, 4}));
  }
  // Only the camera pairs are assembled: three diagonals and one coupling.
  EXPECT_EQ(s.assembly.size(), 4u);
}

////////////////////////////////////////////////////////////////////////////////
// Numeric factorisation and solve.

// A random symmetric positive definite matrix on a block pattern, with the
// values laid out as the pattern's pairs and an assembler for its external
// blocks reading the same matrix.
struct RandomSystem {
  BlockHessian pattern;
  std::vector<int32_t> eliminate_first;
  // The full symmetric matrix in the Hessian's scalar order, including the entries of external
  // blocks that `values` has no room for.
  Eigen::MatrixXd dense;
  std::vector<double> values;

  // The returned function captures `this`, so the system must stay alive and in place for as long
  // as the assembler is used.
  BlockSupernodalLLT::Assembler Assembler() const {
    return [this](int32_t block, double* panel, int64_t ld, const int64_t* rows) {
      const int64_t o = pattern.block_offsets[block];
      const int nb = pattern.block_sizes[block];
      // The panel is column-major with stride `ld`, and only the lower triangle of the diagonal
      // block is written. With `ld` 15, row 2 of column 1 lands at 2 + 1 * 15 = 17. Adding works
      // as assignment here because the panel arrives zeroed.
      for (int f = 0; f < nb; ++f) {
        for (int r = f; r < nb; ++r) panel[r + f * ld] += dense(o + r, o + f);
      }
      for (int c = 0; c < pattern.num_blocks(); ++c) {
        // The block itself is skipped because the loops above have already written it; a negative
        // row means that block is not coupled to this one and has no place in the panel.
        if (c == block || rows[c] < 0) continue;
        for (int f = 0; f < nb; ++f) {
          for (int l = 0; l < pattern.block_sizes[c]; ++l) {
            panel[rows[c] + l + f * ld] += dense(pattern.block_offsets[c] + l, o + f);
          }
        }
      }
    };
  }
};

// Points are blocks of 3 scalars and come first; cameras have 6 to 8 scalars. No edge joins two
// points, so the points form a valid eliminate-first set whether or not they are external. Both
// settings of `external` draw the same random numbers and give the same dense matrix for a given
// seed.
RandomSystem MakeRandomSystem(int num_points, int num_cameras, bool external, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<int> sizes(num_points, 3);
  for (int c = 0; c < num_cameras; ++c) sizes.push_back(6 + static_cast<int>(rng() % 3));
  Edges edges;
  for (int p = 0; p < num_points; ++p) {
    for (int c = 0; c < num_cameras; ++c) {
      // The second condition guarantees each point at least one camera: with 4 cameras, point 5
      // always sees camera 1. The random draw stands first in the test, so it is made for every
      // pair and the sequence does not depend on the guarantee.
      if (rng() % 3 == 0 || c == p % num_cameras) edges.emplace_back(p, num_points + c);
    }
  }
  for (int a = 0; a < num_cameras; ++a) {
    for (int b = a + 1; b < num_cameras; ++b) {
      if (rng() % 4 == 0) edges.emplace_back(num_points + a, num_points + b);
    }
  }
  RandomSystem system;
  for (int p = 0; p < num_points; ++p) system.eliminate_first.push_back(p);
  system.pattern =
      MakePattern(sizes, edges, external ? system.eliminate_first : std::vector<int>());
  const BlockHessian& h = system.pattern;
  const int64_t n = h.dimension();
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
  for (int k = 0; k < h.num_blocks(); ++k) {
    for (int64_t e = h.row_start[k]; e < h.row_start[k + 1]; ++e) {
      const int p = h.cols[e];
      for (int i = 0; i < h.block_sizes[k]; ++i) {
        for (int j = 0; j < h.block_sizes[p]; ++j) {
          a(h.block_offsets[k] + i, h.block_offsets[p] + j) = uniform(rng);
        }
      }
    }
  }
  // Only pairs of the pattern were filled, so blocks outside it stay zero and the dense matrix has
  // the sparsity the analysis assumes. The diagonal is then replaced by its row's absolute sum
  // plus 1, which exceeds the off-diagonal sum by at least 1.
  system.dense = a + a.transpose();
  // Diagonally dominant, hence positive definite.
  for (int64_t i = 0; i < n; ++i) system.dense(i, i) = system.dense.row(i).cwiseAbs().sum() + 1;
  system.values.assign(h.num_values(), 0.0);
  for (int k = 0; k < h.num_blocks(); ++k) {
    for (int64_t e = h.row_start[k]; e < h.row_start[k + 1]; ++e) {
      const int p = h.cols[e];
      // External pairs own no values; writing them would overwrite the next pair's range or run
      // past the end of the array.
      if (h.value_offsets[e + 1] == h.value_offsets[e]) continue;
      for (int i = 0; i < h.block_sizes[k]; ++i) {
        for (int j = 0; j < h.block_sizes[p]; ++j) {
          // Values are row-major within a pair, unlike the column-major panels: in a 3 by 6 pair,
          // row 1, column 2 is at offset 1 * 6 + 2 = 8.
          system.values[h.value_offsets[e] + i * h.block_sizes[p] + j] =
              system.dense(h.block_offsets[k] + i, h.block_offsets[p] + j);
        }
      }
    }
  }
  return system;
}

TEST(BlockSupernodalLLT, SolvesRandomSystemsLikeADenseCholesky) {
  struct Case {
    std::string name;
    int num_points;
    int num_cameras;
    bool external;
  };
  // 40 points make a first level wide enough to factor supernode-parallel;
  // 60 cameras make wide camera supernodes of several chunks.
  const std::vector<Case> cases = {
      {"small", 6, 4, false},
      {"small, external points", 6, 4, true},
      {"wide level and panels", 40, 60, false},
      {"wide level and panels, external points", 40, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RandomSystem system = MakeRandomSystem(c.num_points, c.num_cameras, c.external, 11);
    const int64_t n = system.pattern.dimension();
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(0, 1);
    Eigen::VectorXd damping(n), rhs(n);
    for (int64_t i = 0; i < n; ++i) {
      damping[i] = uniform(rng);
      rhs[i] = uniform(rng) - 0.5;
    }
    // Damping is added to a copy, because the assembler keeps reading the undamped `system.dense`;
    // `Factorize` receives the damping separately and has to apply it to external blocks too.
    Eigen::MatrixXd damped = system.dense;
    damped.diagonal() += damping;
    const Eigen::VectorXd expected = damped.llt().solve(rhs);
    const BlockSupernodalLLT::Assembler assembler = system.Assembler();
    std::vector<double> first_factor;
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      ThreadPool pool(threads);
      // A single thread is expressed as a null pool, so the first pass takes the serial path and
      // the second the parallel one.
      BlockLmThreads context{threads > 1 ? &pool : nullptr};
      BlockSupernodalLLT llt;
      BlockSupernodalLLT::Options options;
      options.eliminate_first = system.eliminate_first;
      std::string message;
      ASSERT_EQ(llt.Analyze(system.pattern, options, &message), 0) << message;
      ASSERT_EQ(llt.Factorize(system.values.data(), damping.data(),
                              c.external ? &assembler : nullptr, &context, &message),
                0)
          << message;
      Eigen::VectorXd x(n);
      llt.Solve(rhs.data(), x.data());
      // The residual is checked as well as the distance to the dense solution, both relative to
      // the size of the vector they are compared with.
      EXPECT_LT((damped * x - rhs).norm() / rhs.norm(), 1e-10);
      EXPECT_LT((x - expected).norm() / expected.norm(), 1e-10);
      // In place, the same result.
      Eigen::VectorXd y = rhs;
      llt.Solve(y.data(), y.data());
      EXPECT_EQ(x, y);
      // The first pass stores its factor and the second must match it with exact equality, not
      // within a tolerance, since the result may not depend on the thread count.
      if (first_factor.empty()) {
        first_factor = llt.factor_values();
      } else {
        EXPECT_EQ(llt.factor_values(), first_factor);
      }
    }
  }
}

// One analysis serves all three `Factorize` calls: the refused call without an assembler must
// leave the symbolic data usable for the next ones.
TEST(BlockSupernodalLLT, DampingAndAssemblerInputs) {
  const RandomSystem system = MakeRandomSystem(5, 3, true, 5);
  BlockSupernodalLLT llt;
  BlockSupernodalLLT::Options options;
  options.eliminate_first = system.eliminate_first;
  std::string message;
  ASSERT_EQ(llt.Analyze(system.pattern, options, &message), 0) << message;
  EXPECT_EQ(llt.Factorize(system.values.data(), nullptr, nullptr, nullptr, &message), 1);
  EXPECT_EQ(message, "The pattern has external blocks but no assembler was given.");
  EXPECT_FALSE(llt.factorized());
  const BlockSupernodalLLT::Assembler assembler = system.Assembler();
  ASSERT_EQ(llt.Factorize(system.values.data(), nullptr, &assembler, nullptr, &message), 0);
  // Taken as a copy, because `factor_values()` returns a reference to storage the next `Factorize`
  // writes again.
  const std::vector<double> undamped = llt.factor_values();
  const std::vector<double> zeros(system.pattern.dimension(), 0.0);
  // A null diagonal and a diagonal of zeros must give exactly the same factor.
  ASSERT_EQ(llt.Factorize(system.values.data(), zeros.data(), &assembler, nullptr, &message), 0);
  EXPECT_EQ(llt.factor_values(), undamped);
}

TEST(BlockSupernodalLLT, NotPositiveDefiniteNamesSupernodeAndColumns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Four independent dense groups of 65 blocks of 4 (260 columns, chunks
  // ending at 128, 256 and 260): one supernode each, all in one level.
  const int kGroup = 65;
  Edges edges;
  for (int g = 0; g < 4; ++g) {
    const Edges clique = Clique(g * kGroup, (g + 1) * kGroup);
    edges.insert(edges.end(), clique.begin(), clique.end());
  }
  const BlockHessian groups = MakePattern(std::vector<int>(4 * kGroup, 4), edges);
  // The values of a pair: the identity on diagonal pairs, zero elsewhere.
  auto identity_values = [](const BlockHessian& h) {
    std::vector<double> values(h.num_values(), 0.0);
    for (int k = 0; k < h.num_blocks(); ++k) {
      // The first pair of a row is its diagonal pair, so `row_start[k]` finds it without a search.
      const int64_t e = h.row_start[k];
      for (int i = 0; i < h.block_sizes[k]; ++i) {
        // Diagonal entries of a row-major block lie size + 1 apart: offsets 0, 5, 10, 15 for a
        // block of 4.
        values[h.value_offsets[e] + i * h.block_sizes[k] + i] = 1;
      }
    }
    return values;
  };
  const BlockHessian diagonal = MakePattern({2, 2, 2}, {});
  struct Case {
    std::string name;
    // Points to patterns declared before the cases, which therefore outlive each solver that
    // refers to them.
    const BlockHessian* pattern;
    int bad_block;
    double bad_value;
    int threads;
    bool damped;
    std::string message;  // empty: success
  };
  // Block 2 * 65 + 64 = 194 is the last of group 2, with columns 194 * 4 = 776 to 779. The group
  // starts at column 130 * 4 = 520, and its third chunk at 520 + 256 = 776. The serial run can
  // name that chunk, while the level-parallel run reports the whole supernode, 520 to 779. Damping
  // of 0.5 rescues a zero diagonal, but NaN + 0.5 is still NaN and must be reported as a failure.
  const std::vector<Case> cases = {
      {"zero diagonal block", &diagonal, 1, 0, 1, false,
       "Matrix is not positive definite (supernode 1, columns 2 to 3)."},
      {"zero diagonal block, damped", &diagonal, 1, 0, 1, true, ""},
      {"NaN on the diagonal", &diagonal, 2, nan, 1, true,
       "Matrix is not positive definite (supernode 2, columns 4 to 5)."},
      {"serial: the failing chunk", &groups, 2 * kGroup + 64, 0, 1, false,
       "Matrix is not positive definite (supernode 2, columns 776 to 779)."},
      {"level-parallel: the whole supernode", &groups, 2 * kGroup + 64, 0, 2, false,
       "Matrix is not positive definite (supernode 2, columns 520 to 779)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockHessian& h = *c.pattern;
    std::vector<double> values = identity_values(h);
    const int64_t e = h.row_start[c.bad_block];
    for (int i = 0; i < h.block_sizes[c.bad_block]; ++i) {
      // Off-diagonal values are zero, so no update from other columns reaches this block and its
      // pivots are exactly the value written here plus any damping.
      values[h.value_offsets[e] + i * h.block_sizes[c.bad_block] + i] = c.bad_value;
    }
    const std::vector<double> damping(h.dimension(), 0.5);
    ThreadPool pool(c.threads);
    BlockLmThreads context{c.threads > 1 ? &pool : nullptr};
    BlockSupernodalLLT llt;
    BlockSupernodalLLT::Options options;
    options.natural_ordering = true;  // keeps the blocks where the case put them
    std::string message;
    ASSERT_EQ(llt.Analyze(h, options, &message), 0) << message;
    const int result = llt.Factorize(values.data(), c.damped ? damping.data() : nullptr, nullptr,
                                     &context, &message);
    if (c.message.empty()) {
      EXPECT_EQ(result, 0) << message;
      continue;
    }
    EXPECT_EQ(result, 2);
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(llt.factorized());
    std::vector<double> x(h.dimension());
    // A failed factorisation must also block `Solve`, which would otherwise work on a partly
    // computed factor.
    EXPECT_EQ(ThrownMessage([&] { llt.Solve(x.data(), x.data()); }), "Check failed: factorized_ ");
  }
}

}  // namespace
}  // namespace sfmkit
