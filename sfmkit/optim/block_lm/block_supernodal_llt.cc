/*
 * Direct solver for sparse, symmetric positive definite block systems, split into three stages
 * that must run in order: a symbolic analysis, a numeric Cholesky factorization and a triangular
 * solve. The analysis orders the blocks, builds the elimination tree, groups columns into
 * supernodes with dense column-major panels, and precomputes where input values and updates land,
 * so factorizing again with new values repeats none of it. Factorization climbs the supernodal
 * tree level by level; a panel gathers its input, subtracts the products of finished descendants
 * and is then factored densely. The solve runs forward and backward over the same panels,
 * permuting on entry and exit.
 */
#include "sfmkit/optim/block_lm/block_supernodal_llt.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "sfmkit/optim/block_lm/ordering.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

using PanelMap = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// Chunks are at least this many columns wide (except possibly the last).
constexpr int64_t kChunkColumns = 128;
// Rows per task of the triangular solve below a diagonal block.
constexpr int64_t kSolveRows = 512;
// Sources up to this width update with direct dot products.
constexpr int kDirectWidth = 16;

// Columns are scalar columns in factor order, not in the caller's order, and both ends are
// inclusive, which is why callers pass an end bound minus one.
std::string NotPositiveDefinite(int32_t s, uint64_t first, uint64_t last) {
  return "Matrix is not positive definite (supernode " + std::to_string(s) + ", columns " +
         std::to_string(first) + " to " + std::to_string(last) + ").";
}

// The children of every node of a forest as lists in increasing order:
// head[v] is v's first child, next[c] the sibling after c, -1 ends a list.
void ChildLists(const std::vector<int32_t>& parent, std::vector<int32_t>* head,
                std::vector<int32_t>* next) {
  const int n = static_cast<int>(parent.size());
  head->assign(n, -1);
  next->assign(n, -1);
  // Walking down and pushing at the front leaves each list in increasing order. For parent = {2,
  // 2, -1}, node 1 becomes head[2], then node 0 goes before it, giving the list 0, 1.
  for (int j = n - 1; j >= 0; --j) {
    if (parent[j] < 0) continue;
    (*next)[j] = (*head)[parent[j]];
    (*head)[parent[j]] = j;
  }
}

}  // namespace

// Dropping the pattern and the factorized flag makes a later Factorize or Solve fail its check
// instead of running on stale structure.
void BlockSupernodalLLT::Reset() {
  pattern_ = nullptr;
  symbolic_ = Symbolic();
  factor_values_.clear();
  workspaces_.clear();
  solve_work_.clear();
  factorized_ = false;
}

// Returns 0 on success, or 1 with a message after undoing all partial state. The object keeps a
// pointer to the pattern, which Factorize reads again, so the pattern must outlive its use here.
int BlockSupernodalLLT::Analyze(const BlockHessian& pattern, const Options& options,
                                std::string* message) {
  const auto start = std::chrono::steady_clock::now();
  Reset();
  pattern_ = &pattern;
  auto refuse = [&](const char* text) {
    Reset();
    *message = text;
    return 1;
  };
  if (!pattern.IsValidPattern()) return refuse("Invalid block sparsity pattern.");
  Symbolic& sym = symbolic_;
  const int n = pattern.num_blocks();
  sym.num_blocks = n;
  sym.dimension = pattern.dimension();

  // The block graph: both ends of every off-diagonal pair.
  BlockGraph graph;
  // Compressed adjacency in two passes: degrees are counted one slot to the right, the prefix sum
  // turns them into start offsets, and moving cursors fill the lists. The first entry of each row
  // is skipped because it is the diagonal pair.
  graph.start.assign(n + 1, 0);
  for (int k = 0; k < n; ++k) {
    for (int64_t e = pattern.row_start[k] + 1; e < pattern.row_start[k + 1]; ++e) {
      ++graph.start[k + 1];
      ++graph.start[pattern.cols[e] + 1];
    }
  }
  for (int b = 0; b < n; ++b) graph.start[b + 1] += graph.start[b];
  graph.adjacent.resize(graph.start[n]);
  {
    std::vector<int64_t> fill(graph.start.begin(), graph.start.end() - 1);
    for (int k = 0; k < n; ++k) {
      for (int64_t e = pattern.row_start[k] + 1; e < pattern.row_start[k + 1]; ++e) {
        const int p = pattern.cols[e];
        graph.adjacent[fill[k]++] = p;
        graph.adjacent[fill[p]++] = k;
      }
    }
  }

  // The eliminate-first set.
  std::vector<uint8_t> first(n, 0);
  for (const int32_t b : options.eliminate_first) {
    if (b < 0 || b >= n) return refuse("eliminate_first holds an invalid block index.");
    first[b] = 1;
  }
  // Two adjacent blocks in the set would update each other during elimination, so neither could be
  // treated as having only later neighbours. The later check that an external block's factor
  // column has exactly its graph neighbours rests on this.
  for (const int32_t b : options.eliminate_first) {
    for (int64_t i = graph.start[b]; i < graph.start[b + 1]; ++i) {
      if (first[graph.adjacent[i]]) return refuse("eliminate_first is not an independent set.");
    }
  }
  for (int b = 0; b < n; ++b) {
    if (pattern.IsExternal(b) && (!first[b] || options.natural_ordering)) {
      return refuse("External blocks must be eliminated first (and need a fill-reducing ordering).");
    }
  }

  // Ordering and the elimination tree in that order.
  const std::vector<int32_t> order =
      BlockLmOrdering(graph, options.eliminate_first, options.natural_ordering);
  std::vector<int32_t> position(n);
  for (int i = 0; i < n; ++i) position[order[i]] = i;
  std::vector<int32_t> etree(n, -1);
  {
    // Liu's algorithm: for each earlier neighbour i of j, climb to the root of i's subtree and
    // attach it to j. ancestor holds shortcuts that every climb redirects to j, which keeps later
    // climbs short. With edges 0-1 and 0-2, j = 1 sets etree[0] = 1; j = 2 climbs from 0 to 1 and
    // sets etree[1] = 2, which also accounts for the fill between 1 and 2.
    std::vector<int32_t> ancestor(n, -1);
    for (int j = 0; j < n; ++j) {
      const int b = order[j];
      for (int64_t k = graph.start[b]; k < graph.start[b + 1]; ++k) {
        int i = position[graph.adjacent[k]];
        while (i < j) {
          const int a = ancestor[i];
          ancestor[i] = j;
          if (a == -1) {
            etree[i] = j;
            break;
          }
          i = a;
        }
      }
    }
  }

  // Postorder by an explicit depth-first walk; children in increasing order.
  std::vector<int32_t> post;
  post.reserve(n);
  {
    // head doubles as a cursor that advances as children are pushed, so a node is emitted only
    // once its list is used up. Postorder makes every subtree a contiguous range with its root
    // last, and the supernodes below depend on that to be runs of consecutive columns.
    std::vector<int32_t> head, next;
    ChildLists(etree, &head, &next);
    std::vector<int32_t> stack;
    for (int root = 0; root < n; ++root) {
      if (etree[root] != -1) continue;
      stack.push_back(root);
      while (!stack.empty()) {
        const int top = stack.back();
        const int child = head[top];
        if (child >= 0) {
          head[top] = next[child];
          stack.push_back(child);
        } else {
          stack.pop_back();
          post.push_back(top);
        }
      }
    }
  }
  THROW_CHECK_EQ(static_cast<int>(post.size()), n);

  // Final numbering.
  sym.order.resize(n);
  // order maps a final position to the caller's block and position is its inverse. The tree is
  // renumbered along with them, so a parent always has a higher position than its children.
  sym.position.resize(n);
  std::vector<int32_t> renumber(n);
  for (int m = 0; m < n; ++m) renumber[post[m]] = m;
  std::vector<int32_t> parent(n);
  for (int m = 0; m < n; ++m) {
    sym.order[m] = order[post[m]];
    sym.position[sym.order[m]] = m;
    parent[m] = etree[post[m]] < 0 ? -1 : renumber[etree[post[m]]];
  }
  sym.column_offsets.assign(n + 1, 0);
  for (int m = 0; m < n; ++m) {
    sym.column_offsets[m + 1] = sym.column_offsets[m] + pattern.block_sizes[sym.order[m]];
  }
  // Maps each scalar column of the factor to the caller's scalar index; Factorize reads the
  // diagonal through it and Solve permutes both vectors with it.
  sym.scalar_order.resize(sym.dimension);
  for (int m = 0; m < n; ++m) {
    const int b = sym.order[m];
    for (int c = 0; c < pattern.block_sizes[b]; ++c) {
      sym.scalar_order[sym.column_offsets[m] + c] = pattern.block_offsets[b] + c;
    }
  }
  auto size_at = [&](int m) { return pattern.block_sizes[sym.order[m]]; };
  auto first_at = [&](int m) { return first[sym.order[m]] != 0; };

  // Block patterns of the factor columns.
  std::vector<int64_t> pattern_start(n + 1, 0);
  std::vector<int32_t> patterns;
  {
    std::vector<int32_t> child_head, child_next;
    ChildLists(parent, &child_head, &child_next);
    // A column's pattern is the union of its later neighbours and its children's patterns, without
    // itself. Children have lower positions, so their lists are already complete. The marker
    // stores the column that last added a block, which removes duplicates without clearing between
    // columns.
    std::vector<int32_t> marker(n, -1);
    for (int m = 0; m < n; ++m) {
      marker[m] = m;
      const int64_t begin = static_cast<int64_t>(patterns.size());
      auto add = [&](int32_t q) {
        if (q > m && marker[q] != m) {
          marker[q] = m;
          patterns.push_back(q);
        }
      };
      const int b = sym.order[m];
      for (int64_t k = graph.start[b]; k < graph.start[b + 1]; ++k) {
        add(sym.position[graph.adjacent[k]]);
      }
      for (int c = child_head[m]; c >= 0; c = child_next[c]) {
        for (int64_t k = pattern_start[c]; k < pattern_start[c + 1]; ++k) add(patterns[k]);
      }
      std::sort(patterns.begin() + begin, patterns.end());
      pattern_start[m + 1] = static_cast<int64_t>(patterns.size());
      // In a correct elimination tree the parent is the first block below the diagonal, so the
      // smallest pattern entry must agree with it. The supernode and update logic relies on this.
      const int32_t front = pattern_start[m + 1] == begin ? -1 : patterns[begin];
      if (front != parent[m]) {
        THROW_ERROR() << "Check failed: list.empty() ? -1 : list.front() == etree[j] (" << front
                      << " vs. " << parent[m] << ") ";
      }
    }
  }
  auto pattern_count = [&](int m) { return pattern_start[m + 1] - pattern_start[m]; };
  auto pattern_rows = [&](int m) {
    int64_t r = 0;
    for (int64_t k = pattern_start[m]; k < pattern_start[m + 1]; ++k) r += size_at(patterns[k]);
    return r;
  };

  // Fundamental supernodes.
  std::vector<int32_t> fundamental_start;
  for (int m = 0; m < n; ++m) {
    // Column m - 1 joins m when m is its parent and its pattern has just one block more, which can
    // only be m itself, so both share the same rows below. Patterns {4, 6} for block 3 and {6} for
    // block 4 qualify with counts 2 and 1. Eliminate-first blocks stay alone.
    const bool joins = m > 0 && parent[m - 1] == m && pattern_count(m - 1) == pattern_count(m) + 1 &&
                       !first_at(m - 1) && !first_at(m);
    if (!joins) fundamental_start.push_back(m);
  }
  const int num_fundamental = static_cast<int>(fundamental_start.size());
  fundamental_start.push_back(n);
  std::vector<int32_t> fundamental_of(n);
  for (int f = 0; f < num_fundamental; ++f) {
    for (int m = fundamental_start[f]; m < fundamental_start[f + 1]; ++m) fundamental_of[m] = f;
  }
  std::vector<double> width(num_fundamental), below(num_fundamental), entries(num_fundamental);
  std::vector<int32_t> fundamental_parent(num_fundamental), rep(num_fundamental);
  for (int f = 0; f < num_fundamental; ++f) {
    const int last = fundamental_start[f + 1] - 1;
    width[f] = static_cast<double>(sym.column_offsets[last + 1] - sym.column_offsets[fundamental_start[f]]);
    below[f] = static_cast<double>(pattern_rows(last));
    // Entries of the lower triangle plus the rectangle below it: width 6 with 10 rows below gives
    // 21 + 60 = 81.
    entries[f] = width[f] * (width[f] + 1) / 2 + width[f] * below[f];
    fundamental_parent[f] = parent[last] < 0 ? -1 : fundamental_of[parent[last]];
    rep[f] = f;
  }

  // Relaxed amalgamation, from the top of the postorder down.
  for (int s = num_fundamental - 2; s >= 0; --s) {
    const int p = fundamental_parent[s];
    // Only the group starting right after s is a candidate, and s's parent must lie in it, so
    // merged groups stay contiguous and the representative is always the topmost member. The rows
    // of s beyond the group's columns are already among the group's rows, so below[t] does not
    // change.
    const int t = rep[s + 1];
    if (first_at(fundamental_start[s]) || p == -1 || rep[p] != t ||
        first_at(fundamental_start[t])) {
      continue;
    }
    const double w = width[t] + width[s];
    const double e = w * (w + 1) / 2 + w * below[t];
    // Share of the merged panel that would hold explicit zeros. A parent of width 6 with nothing
    // below has 21 entries and a child of width 3 with 3 rows below has 15; merged, 9 columns need
    // 45, so z = (45 - 36) / 45 = 0.2. entries keeps the sum of the unmerged counts, so zeros from
    // earlier merges keep counting against later ones.
    const double z = (e - (entries[t] + entries[s])) / e;
    const bool merge = w <= options.relax_width_always ||
                       (w <= options.relax_width_small && z < options.relax_zeros_small) ||
                       (w <= options.relax_width_medium && z < options.relax_zeros_medium) ||
                       z < options.relax_zeros_any;
    if (!merge) continue;
    rep[s] = t;
    width[t] = w;
    entries[t] += entries[s];
  }

  // Final supernodes: runs of equal representative.
  sym.block_supernode.assign(n, -1);
  for (int f = 0; f < num_fundamental;) {
    int g = f + 1;
    while (g < num_fundamental && rep[g] == rep[f]) ++g;
    Supernode sn;
    sn.first_block = fundamental_start[f];
    sn.end_block = fundamental_start[g];
    sn.col_begin = static_cast<uint64_t>(sym.column_offsets[sn.first_block]);
    sn.width = static_cast<int32_t>(sym.column_offsets[sn.end_block] - sym.column_offsets[sn.first_block]);
    sn.below_begin = sym.below_blocks.size();
    // The panel starts with the square diagonal part, so rows below begin at offset width. The
    // last block's pattern serves the whole supernode, because the rows of the earlier blocks are
    // either inside the supernode or contained in that pattern.
    int64_t row = sn.width;
    const int last = sn.end_block - 1;
    for (int64_t k = pattern_start[last]; k < pattern_start[last + 1]; ++k) {
      sym.below_blocks.push_back(patterns[k]);
      sym.below_offsets.push_back(row);
      row += size_at(patterns[k]);
    }
    sn.below_end = sym.below_blocks.size();
    sn.rows = static_cast<uint64_t>(row);
    sn.values_offset = sym.factor_size;
    sym.factor_size += sn.rows * static_cast<uint64_t>(sn.width);
    sym.max_width = std::max(sym.max_width, sn.width);
    const int32_t index = static_cast<int32_t>(sym.supernodes.size());
    for (int m = sn.first_block; m < sn.end_block; ++m) sym.block_supernode[m] = index;
    // Column chunks, ending on block boundaries.
    sn.chunk_begin = static_cast<int64_t>(sym.chunk_bounds.size());
    sym.chunk_bounds.push_back(0);
    for (int m = sn.first_block; m < sn.end_block; ++m) {
      // A new chunk starts at the first block boundary at least kChunkColumns past the previous
      // bound, so blocks are never split. With 6-wide blocks and 300 columns the bounds are 0,
      // 132, 264 and 300. There is one bound more than chunks, hence the minus one in chunk_end.
      const int64_t offset = sym.column_offsets[m] - static_cast<int64_t>(sn.col_begin);
      if (offset >= sym.chunk_bounds.back() + kChunkColumns) sym.chunk_bounds.push_back(offset);
    }
    sym.chunk_bounds.push_back(sn.width);
    sn.chunk_end = static_cast<int64_t>(sym.chunk_bounds.size()) - 1;
    sym.supernodes.push_back(sn);
    f = g;
  }
  sym.num_supernodes = static_cast<int32_t>(sym.supernodes.size());
  const bool has_external = pattern.HasExternal();
  for (Supernode& sn : sym.supernodes) {
    const int last = sn.end_block - 1;
    sn.parent = parent[last] < 0 ? -1 : sym.block_supernode[parent[last]];
    const int b = sym.order[sn.first_block];
    if (has_external && pattern.IsExternal(b)) {
      sn.is_external = 1;
      // The assembler fills the whole panel of an external block, so the panel must cover that
      // block alone and have exactly one below block per graph neighbour, without fill or merged
      // rows.
      THROW_CHECK(sn.end_block == sn.first_block + 1);
      THROW_CHECK(static_cast<int64_t>(sn.below_end - sn.below_begin) ==
                  graph.start[b + 1] - graph.start[b]);
    }
  }

  // Levels of the supernodal tree.
  const int num_supernodes = sym.num_supernodes;
  // A supernode's level is one above its highest child. Supernodes of one level are never
  // ancestors of each other, so they do not exchange updates and can be factored at the same time
  // once the lower levels are done.
  std::vector<int32_t> level(num_supernodes, 0);
  for (int s = 0; s < num_supernodes; ++s) {
    const int p = sym.supernodes[s].parent;
    if (p == -1) continue;
    THROW_CHECK_GT(p, s);
    level[p] = std::max(level[p], level[s] + 1);
  }
  sym.num_levels = num_supernodes == 0 ? 0 : 1 + *std::max_element(level.begin(), level.end());
  sym.level_start.assign(sym.num_levels + 1, 0);
  for (int s = 0; s < num_supernodes; ++s) ++sym.level_start[level[s] + 1];
  for (int l = 0; l < sym.num_levels; ++l) sym.level_start[l + 1] += sym.level_start[l];
  sym.level_supernodes.resize(num_supernodes);
  {
    std::vector<int64_t> fill(sym.level_start.begin(), sym.level_start.end() - 1);
    for (int s = 0; s < num_supernodes; ++s) sym.level_supernodes[fill[level[s]]++] = s;
  }

  // Assembly map: every pair with values goes to the supernode of its
  // earlier position.
  const int64_t nnz = static_cast<int64_t>(pattern.cols.size());
  std::vector<int32_t> pair_row(nnz);
  for (int k = 0; k < n; ++k) {
    for (int64_t e = pattern.row_start[k]; e < pattern.row_start[k + 1]; ++e) pair_row[e] = k;
  }
  auto owner_of = [&](int64_t e) {
    return sym.block_supernode[std::min(sym.position[pair_row[e]], sym.position[pattern.cols[e]])];
  };
  sym.assembly_start.assign(num_supernodes + 1, 0);
  for (int64_t e = 0; e < nnz; ++e) {
    // A pair with an empty value range gets no assembly entry; its place in the panel stays zero
    // unless the assembler or an update writes it.
    if (pattern.value_offsets[e + 1] > pattern.value_offsets[e]) ++sym.assembly_start[owner_of(e) + 1];
  }
  for (int s = 0; s < num_supernodes; ++s) sym.assembly_start[s + 1] += sym.assembly_start[s];
  std::vector<int64_t> owned_pairs(sym.assembly_start.back());
  {
    std::vector<int64_t> fill(sym.assembly_start.begin(), sym.assembly_start.end() - 1);
    for (int64_t e = 0; e < nnz; ++e) {
      if (pattern.value_offsets[e + 1] > pattern.value_offsets[e]) owned_pairs[fill[owner_of(e)]++] = e;
    }
  }
  sym.assembly.resize(owned_pairs.size());
  // Maps a block position to its row in the panel of the current supernode. It is set and cleared
  // per supernode, so a leftover -1 exposes a pair whose row is not in the panel.
  std::vector<int64_t> row_map(n, -1);
  auto fill_row_map = [&](const Supernode& sn, bool set) {
    for (int m = sn.first_block; m < sn.end_block; ++m) {
      row_map[m] = set ? sym.column_offsets[m] - static_cast<int64_t>(sn.col_begin) : -1;
    }
    for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) {
      row_map[sym.below_blocks[i]] = set ? sym.below_offsets[i] : -1;
    }
  };
  for (int s = 0; s < num_supernodes; ++s) {
    const Supernode& sn = sym.supernodes[s];
    fill_row_map(sn, true);
    for (int64_t a = sym.assembly_start[s]; a < sym.assembly_start[s + 1]; ++a) {
      const int64_t e = owned_pairs[a];
      const int k = pair_row[e];
      const int p = pattern.cols[e];
      const int pk = sym.position[k];
      const int pp = sym.position[p];
      AssemblyEntry& entry = sym.assembly[a];
      entry.value_offset = pattern.value_offsets[e];
      entry.row_size = pattern.block_sizes[k];
      entry.col_size = pattern.block_sizes[p];
      // Mode 2 is a diagonal block, mode 0 keeps the stored orientation because the column block
      // is eliminated earlier, and mode 1 transposes because the row block is. In each case the
      // later block supplies the row and the earlier one the column.
      entry.mode = k == p ? 2 : (pp < pk ? 0 : 1);
      const int later = std::max(pk, pp);
      const int earlier = std::min(pk, pp);
      const int64_t row = row_map[later];
      THROW_CHECK(row >= 0);
      const int64_t column = sym.column_offsets[earlier] - static_cast<int64_t>(sn.col_begin);
      // Panels are column-major with the full row count as leading dimension: row 12, column 3 in
      // a 30-row panel is offset 12 + 3 * 30 = 102.
      entry.dest_offset = row + column * static_cast<int64_t>(sn.rows);
    }
    fill_row_map(sn, false);
  }

  // Update lists: consecutive below blocks of a source owned by one target.
  sym.update_start.assign(num_supernodes + 1, 0);
  // Run twice, first to count and then to fill, so both passes see the same updates. Sources come
  // in increasing order, which gives each target's list a fixed order that does not depend on
  // threading.
  auto for_each_update = [&](auto&& f) {
    for (int s = 0; s < num_supernodes; ++s) {
      const Supernode& sn = sym.supernodes[s];
      for (uint64_t i = sn.below_begin; i < sn.below_end;) {
        // Below blocks are sorted by position and supernodes are contiguous ranges, so all blocks
        // of one target are neighbours in the list and one run per target suffices.
        const int32_t t = sym.block_supernode[sym.below_blocks[i]];
        uint64_t j = i + 1;
        while (j < sn.below_end && sym.block_supernode[sym.below_blocks[j]] == t) ++j;
        const int64_t row_end =
            j < sn.below_end ? sym.below_offsets[j] : static_cast<int64_t>(sn.rows);
        f(t, SupernodeUpdate{s, sym.below_offsets[i], row_end, static_cast<int64_t>(i)});
        i = j;
      }
    }
  };
  for_each_update([&](int32_t t, const SupernodeUpdate&) { ++sym.update_start[t + 1]; });
  for (int s = 0; s < num_supernodes; ++s) sym.update_start[s + 1] += sym.update_start[s];
  sym.updates.resize(sym.update_start.back());
  {
    std::vector<int64_t> fill(sym.update_start.begin(), sym.update_start.end() - 1);
    for_each_update([&](int32_t t, const SupernodeUpdate& u) { sym.updates[fill[t]++] = u; });
  }
  sym.analysis_seconds = BlockLmSecondsSince(start);
  return 0;
}

// Counts the elements in use of the symbolic arrays, not their capacity; the numeric factor and
// the workspaces are left out.
uint64_t BlockSupernodalLLT::StructureBytes() const {
  const Symbolic& s = symbolic_;
  return 4 * (s.order.size() + s.position.size() + s.block_supernode.size() +
              s.below_blocks.size() + s.level_supernodes.size()) +
         8 * (s.column_offsets.size() + s.scalar_order.size() + s.below_offsets.size() +
              s.chunk_bounds.size() + s.assembly_start.size() + s.update_start.size() +
              s.level_start.size()) +
         sizeof(Supernode) * s.supernodes.size() + sizeof(AssemblyEntry) * s.assembly.size() +
         sizeof(SupernodeUpdate) * s.updates.size();
}

// Needs a successful Analyze and may be repeated with new values. Returns 0 on success, 1 if
// external blocks lack an assembler, and 2 if a panel is not positive definite. The factorized
// flag is raised only at the end, so Solve cannot run on a partly built factor.
int BlockSupernodalLLT::Factorize(const double* values, const double* diagonal,
                                  const Assembler* assembler, BlockLmThreads* threads,
                                  std::string* message) {
  THROW_CHECK_NOTNULL(pattern_);
  factorized_ = false;
  const Symbolic& sym = symbolic_;
  const bool has_external = pattern_->HasExternal();
  if (has_external && (assembler == nullptr || !*assembler)) {
    *message = "The pattern has external blocks but no assembler was given.";
    return 1;
  }
  if (factor_values_.size() != sym.factor_size) factor_values_.resize(sym.factor_size);
  const int num_threads = threads == nullptr ? 1 : threads->NumThreads();
  if (static_cast<int>(workspaces_.size()) < num_threads) workspaces_.resize(num_threads);
  // Between supernodes the row maps hold -1 throughout; whoever sets entries clears exactly those
  // again, which avoids a full reset per supernode.
  for (FactorWorkspace& w : workspaces_) {
    if (static_cast<int>(w.relative_rows.size()) != sym.num_blocks) {
      w.relative_rows.assign(sym.num_blocks, -1);
    }
    if (has_external && static_cast<int>(w.external_rows.size()) != sym.num_blocks) {
      w.external_rows.assign(sym.num_blocks, -1);
    }
  }
  for (int l = 0; l < sym.num_levels; ++l) {
    const int64_t begin = sym.level_start[l];
    const int64_t count = sym.level_start[l + 1] - begin;
    // Wide levels run one supernode per task, narrow ones run in sequence with the threads working
    // inside each supernode. With 8 threads, 16 supernodes take the first path and 15 the second.
    // Tasks get a null thread pool so the parallelism is not nested.
    if (threads != nullptr && num_threads > 1 && count >= 2 * num_threads) {
      // One byte per supernode, so workers write to separate memory locations.
      std::vector<uint8_t> failed(count, 0);
      BlockLmParallelFor(threads, count, [&](int64_t i, int worker) {
        std::string ignored;
        if (!FactorSupernode(sym.level_supernodes[begin + i], values, diagonal, assembler,
                             &workspaces_[worker], nullptr, &ignored)) {
          failed[i] = 1;
        }
      });
      // Scanning in list order after the loop reports the same supernode regardless of which
      // worker failed first. The workers' own messages are dropped, so this one names the
      // supernode's whole column range.
      for (int64_t i = 0; i < count; ++i) {
        if (!failed[i]) continue;
        const int32_t s = sym.level_supernodes[begin + i];
        const Supernode& sn = sym.supernodes[s];
        *message = NotPositiveDefinite(s, sn.col_begin, sn.col_begin + sn.width - 1);
        return 2;
      }
      continue;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (!FactorSupernode(sym.level_supernodes[begin + i], values, diagonal, assembler,
                           &workspaces_[0], threads, message)) {
        return 2;
      }
    }
  }
  factorized_ = true;
  return 0;
}

// Expects every supernode that updates s to be finished. The order matters: clear, assemble, add
// the diagonal, subtract the descendants' updates, then factor in place. Returns false with a
// message if the panel is not positive definite.
bool BlockSupernodalLLT::FactorSupernode(int32_t s, const double* values, const double* diagonal,
                                         const Assembler* assembler, FactorWorkspace* workspace,
                                         BlockLmThreads* threads, std::string* message) {
  const Symbolic& sym = symbolic_;
  const Supernode& sn = sym.supernodes[s];
  const int64_t ld = static_cast<int64_t>(sn.rows);
  double* panel = factor_values_.data() + sn.values_offset;
  // The storage is reused between factorizations, and places that no input pair covers, such as
  // fill and merged zeros, must start at zero.
  std::fill(panel, panel + ld * sn.width, 0.0);

  if (sn.is_external) {
    const int b = sym.order[sn.first_block];
    // This map is indexed by the caller's block numbers, unlike relative_rows, which uses factor
    // positions. The block itself sits at row 0 and its neighbours at their panel rows.
    std::vector<int64_t>& rows = workspace->external_rows;
    rows[b] = 0;
    for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) {
      rows[sym.order[sym.below_blocks[i]]] = sym.below_offsets[i];
    }
    (*assembler)(b, panel, ld, rows.data());
    rows[b] = -1;
    for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) rows[sym.order[sym.below_blocks[i]]] = -1;
  }

  for (int64_t a = sym.assembly_start[s]; a < sym.assembly_start[s + 1]; ++a) {
    const AssemblyEntry& entry = sym.assembly[a];
    const double* h = values + entry.value_offset;
    double* dest = panel + entry.dest_offset;
    for (int i = 0; i < entry.row_size; ++i) {
      for (int j = 0; j < entry.col_size; ++j) {
        // Input blocks are row-major and panels column-major. In mode 1 the entry at row 1, column
        // 2 lands at row 2, column 1. Diagonal blocks copy only their lower triangle, the part the
        // factorization reads.
        const double v = h[i * entry.col_size + j];
        if (entry.mode == 0) {
          dest[i + j * ld] = v;
        } else if (entry.mode == 1) {
          dest[j + i * ld] = v;
        } else if (j <= i) {
          dest[i + j * ld] = v;
        }
      }
    }
  }

  // Added after the copy because the copy assigns and would overwrite it. External blocks receive
  // their share here as well.
  if (diagonal != nullptr) {
    for (int i = 0; i < sn.width; ++i) {
      panel[i + i * ld] += diagonal[sym.scalar_order[sn.col_begin + i]];
    }
  }

  if (sym.update_start[s + 1] > sym.update_start[s]) {
    // Gives the panel row of each block position, so UpdateChunk can scatter source rows without
    // searching. It is filled before the chunks start and only read by them.
    std::vector<int64_t>& rows = workspace->relative_rows;
    for (int m = sn.first_block; m < sn.end_block; ++m) {
      rows[m] = sym.column_offsets[m] - static_cast<int64_t>(sn.col_begin);
    }
    for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) rows[sym.below_blocks[i]] = sym.below_offsets[i];
    const int64_t num_chunks = sn.chunk_end - sn.chunk_begin;
    if (threads != nullptr) {
      // Chunks cover disjoint columns of the panel, so tasks never write the same entry; each
      // worker uses its own scratch while sharing the row map.
      BlockLmParallelFor(threads, num_chunks, [&](int64_t c, int worker) {
        UpdateChunk(s, sym.chunk_bounds[sn.chunk_begin + c], sym.chunk_bounds[sn.chunk_begin + c + 1],
                    *workspace, &workspaces_[worker].scratch);
      });
    } else {
      for (int64_t c = 0; c < num_chunks; ++c) {
        UpdateChunk(s, sym.chunk_bounds[sn.chunk_begin + c], sym.chunk_bounds[sn.chunk_begin + c + 1],
                    *workspace, &workspace->scratch);
      }
    }
    for (int m = sn.first_block; m < sn.end_block; ++m) rows[m] = -1;
    for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) rows[sym.below_blocks[i]] = -1;
  }
  return FactorPanel(s, threads, message);
}

// Subtracts from the target's local columns c0 up to but excluding c1 the products of every source
// in its update list. Sources are already factored and are only read.
void BlockSupernodalLLT::UpdateChunk(int32_t t, int64_t c0, int64_t c1,
                                     const FactorWorkspace& rows, std::vector<double>* scratch) {
  const Symbolic& sym = symbolic_;
  const Supernode& target = sym.supernodes[t];
  const int64_t ld = static_cast<int64_t>(target.rows);
  double* panel = factor_values_.data() + target.values_offset;
  const int64_t target_begin = static_cast<int64_t>(target.col_begin);
  for (int64_t u = sym.update_start[t]; u < sym.update_start[t + 1]; ++u) {
    const SupernodeUpdate& update = sym.updates[u];
    const Supernode& source = sym.supernodes[update.source];
    const int64_t sld = static_cast<int64_t>(source.rows);
    const int w = source.width;
    const double* sp = factor_values_.data() + source.values_offset;
    // The source's below blocks that fall into the chunk's columns.
    int64_t first = -1;
    int64_t last = -1;
    // Columns increase with i, so the scan can stop at the first block past the chunk. Chunk
    // bounds are block boundaries, so a block is either fully inside or outside. The range found
    // is half-open, from first to last.
    for (int64_t i = update.below_index;
         i < static_cast<int64_t>(source.below_end) && sym.below_offsets[i] < update.row_end; ++i) {
      const int64_t column = sym.column_offsets[sym.below_blocks[i]] - target_begin;
      if (column >= c1) break;
      if (column < c0) continue;
      if (first < 0) first = i;
      last = i + 1;
    }
    if (first < 0) continue;
    // Rows run to the end of the source, not just to row_end: blocks owned by later supernodes are
    // also rows of this target's panel.
    const int64_t end = static_cast<int64_t>(source.below_end);
    auto block_rows = [&](int64_t i) {
      return (i + 1 < end ? sym.below_offsets[i + 1] : sld) - sym.below_offsets[i];
    };
    if (w <= kDirectWidth) {
      // Column by column: the dot products of source row `top` with every
      // source row from `top` down, summed over k in order, then subtracted
      // where those rows land in the target. Three-wide sources (points)
      // form each dot in place; others accumulate them in the scratch.
      if (static_cast<int64_t>(scratch->size()) < sld) scratch->resize(sld);
      double* dots = scratch->data();
      for (int64_t j = first; j < last; ++j) {
        const int64_t jrow = sym.below_offsets[j];
        const int64_t jsize = block_rows(j);
        const int64_t column = sym.column_offsets[sym.below_blocks[j]] - target_begin;
        for (int64_t c = 0; c < jsize; ++c) {
          const int64_t top = jrow + c;
          const int64_t length = sld - top;
          if (w != 3) {
            Eigen::Map<Eigen::VectorXd> dot(dots, length);
            dot.setZero();
            // Column k contributes its rows from top down, scaled by its own entry in row top, so
            // dots[r] ends up as the dot product of source rows top + r and top.
            for (int k = 0; k < w; ++k) {
              const double* source_column = sp + k * sld + top;
              dot += Eigen::Map<const Eigen::VectorXd>(source_column, length) * source_column[0];
            }
          }
          const Eigen::Vector3d top_row(sp[top], sp[top + sld], sp[top + 2 * sld]);
          // Below blocks whose target rows follow each other are one run.
          for (int64_t i = j; i < end;) {
            // Within the column's own diagonal block, rows above c belong to the upper triangle
            // and are skipped.
            const int64_t r0 = i == j ? c : 0;
            const int64_t target_row = rows.relative_rows[sym.below_blocks[i]];
            int64_t count = block_rows(i);
            int64_t next = i + 1;
            // Merging neighbours saves short vector operations: 6-row blocks at target rows 0 and
            // 6 form one run of 12, while a following block at row 30 starts a new one.
            while (next < end && rows.relative_rows[sym.below_blocks[next]] == target_row + count) {
              count += block_rows(next);
              ++next;
            }
            Eigen::Map<Eigen::VectorXd> out(panel + target_row + (column + c) * ld + r0, count - r0);
            const int64_t source_row = sym.below_offsets[i] + r0;
            if (w == 3) {
              const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3>, 0, Eigen::OuterStride<>>
                  source(sp + source_row, count - r0, 3, Eigen::OuterStride<>(sld));
              out -= source.lazyProduct(top_row);
            } else {
              out -= Eigen::Map<const Eigen::VectorXd>(dots + (source_row - top), count - r0);
            }
            i = next;
          }
        }
      }
      continue;
    }
    // Wide source: one dense product of the rows from the first column
    // block down with the rows of the column range.
    const int64_t row0 = sym.below_offsets[first];
    // Blocks first to last are adjacent rows of the source, so one matrix product covers them. For
    // a source 20 wide with 60 rows, row0 = 20 and a last offset of 32, the product is 40 by 12.
    const int64_t num_rows = sld - row0;
    const int64_t num_cols = (last < end ? sym.below_offsets[last] : sld) - row0;
    if (static_cast<int64_t>(scratch->size()) < num_rows * num_cols) {
      scratch->resize(num_rows * num_cols);
    }
    const PanelMap s(const_cast<double*>(sp), sld, w, Eigen::OuterStride<>(sld));
    Eigen::Map<Eigen::MatrixXd> product(scratch->data(), num_rows, num_cols);
    product.noalias() = s.middleRows(row0, num_rows) * s.middleRows(row0, num_cols).transpose();
    for (int64_t j = first; j < last; ++j) {
      const int64_t jlocal = sym.below_offsets[j] - row0;
      const int64_t jsize = block_rows(j);
      const int64_t column = sym.column_offsets[sym.below_blocks[j]] - target_begin;
      // Starting at block j, and at row c inside it, scatters only the lower triangle; the rest of
      // the product is computed but not used.
      for (int64_t i = j; i < end; ++i) {
        const int64_t ilocal = sym.below_offsets[i] - row0;
        const int64_t isize = block_rows(i);
        const int64_t trow = rows.relative_rows[sym.below_blocks[i]];
        for (int64_t c = 0; c < jsize; ++c) {
          double* out = panel + trow + (column + c) * ld;
          const double* in = product.data() + ilocal + (jlocal + c) * num_rows;
          for (int64_t r = (i == j ? c : 0); r < isize; ++r) out[r] -= in[r];
        }
      }
    }
  }
}

// Right-looking blocked Cholesky on one panel: factor a chunk's diagonal block, solve the rows
// below it, then update the remaining chunks before moving on. On failure it returns at once and
// leaves the panel partly overwritten.
bool BlockSupernodalLLT::FactorPanel(int32_t s, BlockLmThreads* threads, std::string* message) {
  const Symbolic& sym = symbolic_;
  const Supernode& sn = sym.supernodes[s];
  const int64_t rows = static_cast<int64_t>(sn.rows);
  PanelMap a(factor_values_.data() + sn.values_offset, rows, sn.width, Eigen::OuterStride<>(rows));
  const int64_t num_chunks = sn.chunk_end - sn.chunk_begin;
  for (int64_t c = 0; c < num_chunks; ++c) {
    const int64_t b = sym.chunk_bounds[sn.chunk_begin + c];
    const int64_t e = sym.chunk_bounds[sn.chunk_begin + c + 1];
    const int64_t size = e - b;
    Eigen::Ref<Eigen::MatrixXd> block = a.block(b, b, size, size);
    // Constructed on a Ref, the decomposition works in place, so block holds the factor's lower
    // triangle afterwards.
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(block);
    bool ok = llt.info() == Eigen::Success;
    // A NaN pivot compares false against zero, so the status flag alone could miss it; each
    // diagonal entry must be finite and positive.
    for (int64_t i = 0; ok && i < size; ++i) {
      const double d = block(i, i);
      ok = std::isfinite(d) && d > 0;
    }
    if (!ok) {
      *message = NotPositiveDefinite(s, sn.col_begin + b, sn.col_begin + e - 1);
      return false;
    }
    if (rows > e) {
      const int64_t below = rows - e;
      // Rounded up: 1100 rows below give 3 tasks of 512, 512 and 76 rows. Each row of the solve
      // against the transposed factor is independent, so the tasks share only the finished
      // diagonal block.
      const int64_t num_tasks = (below + kSolveRows - 1) / kSolveRows;
      auto solve = [&](int64_t task, int) {
        const int64_t r0 = e + task * kSolveRows;
        const int64_t nr = std::min(kSolveRows, rows - r0);
        auto rows_below = a.block(r0, b, nr, size);
        block.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(
            rows_below);
      };
      BlockLmParallelFor(threads, num_tasks, solve);
    }
    // Each task writes one later chunk's columns and reads only the columns just finished. The
    // loop must wait for the solve above, whose results it multiplies. For the last chunk there
    // are no tasks.
    const int64_t num_trailing = num_chunks - c - 1;
    BlockLmParallelFor(threads, num_trailing, [&](int64_t task, int) {
      const int64_t b2 = sym.chunk_bounds[sn.chunk_begin + c + 1 + task];
      const int64_t e2 = sym.chunk_bounds[sn.chunk_begin + c + 2 + task];
      a.block(b2, b2, rows - b2, e2 - b2).noalias() -=
          a.block(b2, b, rows - b2, size) * a.block(b2, b, e2 - b2, size).transpose();
    });
  }
  return true;
}

// Needs a completed Factorize. The right-hand side is copied in full before x is written, so both
// may be the same array. The work vector is a member, so calls on one object must not overlap.
void BlockSupernodalLLT::Solve(const double* rhs, double* x) {
  THROW_CHECK(factorized_);
  const Symbolic& sym = symbolic_;
  std::vector<double>& y = solve_work_;
  y.resize(sym.dimension);
  for (int64_t i = 0; i < sym.dimension; ++i) y[i] = rhs[sym.scalar_order[i]];
  Eigen::VectorXd t;
  for (int s = 0; s < sym.num_supernodes; ++s) {
    const Supernode& sn = sym.supernodes[s];
    const int64_t rows = static_cast<int64_t>(sn.rows);
    const PanelMap a(factor_values_.data() + sn.values_offset, rows, sn.width,
                     Eigen::OuterStride<>(rows));
    Eigen::Map<Eigen::VectorXd> ys(y.data() + sn.col_begin, sn.width);
    a.topRows(sn.width).triangularView<Eigen::Lower>().solveInPlace(ys);
    if (rows == sn.width) continue;
    // Once ys is final, its effect on all later unknowns is formed in one dense product and then
    // scattered to the below blocks.
    t.noalias() = a.bottomRows(rows - sn.width) * ys;
    for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) {
      const int m = sym.below_blocks[i];
      const int64_t size = sym.column_offsets[m + 1] - sym.column_offsets[m];
      // t starts at the first row below the diagonal part: a block at panel row 18 of a 12-wide
      // supernode begins at t[6].
      const int64_t offset = sym.below_offsets[i] - sn.width;
      for (int64_t k = 0; k < size; ++k) y[sym.column_offsets[m] + k] -= t[offset + k];
    }
  }
  // The backward pass goes from the roots down, so every unknown a supernode refers to below its
  // diagonal is already final.
  for (int s = sym.num_supernodes - 1; s >= 0; --s) {
    const Supernode& sn = sym.supernodes[s];
    const int64_t rows = static_cast<int64_t>(sn.rows);
    const PanelMap a(factor_values_.data() + sn.values_offset, rows, sn.width,
                     Eigen::OuterStride<>(rows));
    Eigen::Map<Eigen::VectorXd> ys(y.data() + sn.col_begin, sn.width);
    if (rows > sn.width) {
      t.resize(rows - sn.width);
      for (uint64_t i = sn.below_begin; i < sn.below_end; ++i) {
        const int m = sym.below_blocks[i];
        const int64_t size = sym.column_offsets[m + 1] - sym.column_offsets[m];
        const int64_t offset = sym.below_offsets[i] - sn.width;
        for (int64_t k = 0; k < size; ++k) t[offset + k] = y[sym.column_offsets[m] + k];
      }
      // The gathered later unknowns must be removed before the transposed triangular solve, which
      // assumes that only this supernode's unknowns remain.
      ys.noalias() -= a.bottomRows(rows - sn.width).transpose() * t;
    }
    a.topRows(sn.width).triangularView<Eigen::Lower>().transpose().solveInPlace(ys);
  }
  for (int64_t i = 0; i < sym.dimension; ++i) x[sym.scalar_order[i]] = y[i];
}

}  // namespace sfmkit
