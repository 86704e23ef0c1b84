/*
 * Turns a problem view into the upper-triangular block pattern of JᵀJ, with the value offsets and
 * product lists needed to fill it. Build first inverts the view into a block-to-residual index,
 * then uses that index twice: to find the columns of each row, and to record which slot products
 * sum into each pair. Offsets are derived from the finished, sorted pattern, so these stages must
 * run in this order. Variable-length lists are sized by a counting pass and written by a second,
 * identical traversal. The remaining methods inspect the result without changing it.
 */
#include "sfmkit/optim/block_lm/hessian.h"

#include <algorithm>
#include <limits>

#include "sfmkit/util/logging.h"

namespace sfmkit {

void BlockHessian::Build(const BlockLmProblemView& view, bool mark_external,
                         BlockHessian* hessian) {
  BlockHessian& h = *hessian;
  h = BlockHessian();
  // Slot indices are stored as uint16_t in the contributions, so this bound keeps the casts below
  // from truncating.
  THROW_CHECK(view.max_num_slots < static_cast<int>(std::numeric_limits<uint16_t>::max()));
  const int n = static_cast<int>(view.parameter_blocks.size());
  h.block_sizes.resize(n);
  for (int b = 0; b < n; ++b) h.block_sizes[b] = view.parameter_blocks[b].tangent_size;
  if (mark_external && !view.eliminate_first.empty()) {
    h.external.assign(n, 0);
    for (const int32_t b : view.eliminate_first) h.external[b] = 1;
  }

  // Residual blocks of every block, in residual order.
  std::vector<int64_t> uses_start(n + 1, 0);
  const int64_t num_residual_blocks = static_cast<int64_t>(view.residual_blocks.size());
  auto for_each_variable_slot = [&](int64_t r, auto&& f) {
    const ViewResidualBlock& rb = view.residual_blocks[r];
    for (int s = 0; s < rb.num_slots; ++s) {
      // A negative block index means the slot has no row or column here, so it is skipped.
      const int b = view.slots[rb.slot_begin + s].block;
      if (b >= 0) f(s, b);
    }
  };
  for (int64_t r = 0; r < num_residual_blocks; ++r) {
    for_each_variable_slot(r, [&](int, int b) { ++uses_start[b + 1]; });
  }
  // Counts were stored one place up, so the running sum yields start positions: counts 2, 1, 3
  // become 0, 2, 3, 6.
  for (int b = 0; b < n; ++b) uses_start[b + 1] += uses_start[b];
  std::vector<int32_t> uses(uses_start.back());
  {
    // Write cursors are a copy because uses_start must survive as the index for the later passes.
    std::vector<int64_t> fill(uses_start.begin(), uses_start.end() - 1);
    for (int64_t r = 0; r < num_residual_blocks; ++r) {
      for_each_variable_slot(r, [&](int, int b) { uses[fill[b]++] = static_cast<int32_t>(r); });
    }
  }

  // Pattern: counting pass, then filling pass, rows sorted.
  std::vector<int32_t> marker(n, -1);
  h.row_start.assign(n + 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    // Marks left from the counting pass would make row 0 skip its own diagonal in the filling
    // pass.
    std::fill(marker.begin(), marker.end(), -1);
    for (int k = 0; k < n; ++k) {
      int64_t fill = h.row_start[k];
      for (int64_t u = uses_start[k]; u < uses_start[k + 1]; ++u) {
        for_each_variable_slot(uses[u], [&](int, int p) {
          // Dropping p < k keeps the upper triangle; the marker admits a column once per row,
          // however many residual blocks share the pair.
          if (p < k || marker[p] == k) return;
          marker[p] = k;
          if (pass == 0) {
            ++h.row_start[k + 1];
          } else {
            h.cols[fill++] = p;
          }
        });
      }
      // Columns arrive in order of first encounter. Since none is below k, sorting also puts the
      // diagonal first.
      if (pass == 1) std::sort(h.cols.begin() + h.row_start[k], h.cols.begin() + h.row_start[k + 1]);
    }
    if (pass == 0) {
      for (int k = 0; k < n; ++k) h.row_start[k + 1] += h.row_start[k];
      h.cols.resize(h.row_start[n]);
    }
  }

  h.block_offsets.assign(n + 1, 0);
  for (int b = 0; b < n; ++b) h.block_offsets[b + 1] = h.block_offsets[b] + h.block_sizes[b];

  const int64_t nnz = static_cast<int64_t>(h.cols.size());
  h.value_offsets.assign(nnz + 1, 0);
  for (int k = 0; k < n; ++k) {
    for (int64_t e = h.row_start[k]; e < h.row_start[k + 1]; ++e) {
      const int p = h.cols[e];
      // A pair touching an external block gets a zero-length slice, its two offsets being equal.
      // Otherwise blocks of sizes 6 and 3 take 18 values.
      const bool owns = !h.IsExternal(k) && !h.IsExternal(p);
      h.value_offsets[e + 1] =
          h.value_offsets[e] + (owns ? static_cast<int64_t>(h.block_sizes[k]) * h.block_sizes[p] : 0);
    }
  }

  // Contributions: counting pass, prefix sums, filling pass in the same
  // order.
  h.contribution_start.assign(nnz + 1, 0);
  // Maps a column to its entry in the row being processed, avoiding a search of cols for each
  // product.
  std::vector<int64_t> pair_of(n, -1);
  std::vector<int64_t> fill;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      for (int64_t e = 0; e < nnz; ++e) h.contribution_start[e + 1] += h.contribution_start[e];
      h.contributions.resize(h.contribution_start[nnz]);
      fill.assign(h.contribution_start.begin(), h.contribution_start.end() - 1);
    }
    for (int k = 0; k < n; ++k) {
      for (int64_t e = h.row_start[k]; e < h.row_start[k + 1]; ++e) pair_of[h.cols[e]] = e;
      for (int64_t u = uses_start[k]; u < uses_start[k + 1]; ++u) {
        const int32_t r = uses[u];
        int row_slot = -1;
        for_each_variable_slot(r, [&](int s, int b) {
          if (b == k && row_slot < 0) row_slot = s;
        });
        for_each_variable_slot(r, [&](int s, int p) {
          if (p < k) return;
          // An external block keeps its diagonal contributions, while pairs coupling it to another
          // block get none.
          if (p != k && (h.IsExternal(k) || h.IsExternal(p))) return;
          const int64_t e = pair_of[p];
          if (pass == 0) {
            ++h.contribution_start[e + 1];
          } else {
            // Because uses lists residual blocks in ascending order, each pair's contributions
            // come out in that order too.
            h.contributions[fill[e]++] = {r, static_cast<uint16_t>(row_slot),
                                          static_cast<uint16_t>(s)};
          }
        });
      }
      for (int64_t e = h.row_start[k]; e < h.row_start[k + 1]; ++e) pair_of[h.cols[e]] = -1;
    }
  }
}

bool BlockHessian::HasExternal() const {
  return std::find(external.begin(), external.end(), uint8_t{1}) != external.end();
}

// The array sizes are checked before any row is read. A block that no residual block uses has an
// empty row and so fails the diagonal test, whereas a built structure with zero blocks passes.
bool BlockHessian::IsValidPattern() const {
  const int n = num_blocks();
  if (!external.empty() && static_cast<int>(external.size()) != n) return false;
  if (static_cast<int>(row_start.size()) != n + 1 || row_start[0] != 0 ||
      row_start[n] != static_cast<int64_t>(cols.size())) {
    return false;
  }
  for (int k = 0; k < n; ++k) {
    if (row_start[k + 1] <= row_start[k] || cols[row_start[k]] != k) return false;
    for (int64_t e = row_start[k] + 1; e < row_start[k + 1]; ++e) {
      if (cols[e] <= cols[e - 1] || cols[e] >= n) return false;
    }
  }
  return true;
}

// Counts elements in use, not reserved capacity, and leaves out the values array, which is held
// elsewhere.
uint64_t BlockHessian::StructureBytes() const {
  return 4 * (block_sizes.size() + cols.size()) + external.size() +
         8 * (block_offsets.size() + row_start.size() + value_offsets.size() +
              contribution_start.size()) +
         sizeof(HessianContribution) * contributions.size();
}

}  // namespace sfmkit
