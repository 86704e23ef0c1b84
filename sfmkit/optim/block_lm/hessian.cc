#include "sfmkit/optim/block_lm/hessian.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <Eigen/Cholesky>

namespace sfmkit {
namespace {

using ConstRowMap =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
using RowMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// A reduced system this small and at least this full is factorised dense.
constexpr int64_t kMaxDenseSize = 6000;
constexpr double kMinDenseFill = 0.1;

// Tile size of the dense factorisation.
constexpr int kTile = 128;

// Blocked right-looking Cholesky of the lower triangle of `a`, in place: each
// panel is factorised, the tiles below it solved and the trailing tiles
// updated in parallel. Every tile is computed the same way whatever the
// thread count. False when a pivot block is not positive definite.
bool TiledCholesky(Eigen::MatrixXd* matrix, BlockLmThreads* threads) {
  Eigen::MatrixXd& a = *matrix;
  const int n = static_cast<int>(a.rows());
  for (int k = 0; k < n; k += kTile) {
    const int kb = std::min(kTile, n - k);
    Eigen::LLT<Eigen::MatrixXd> llt(a.block(k, k, kb, kb));
    if (llt.info() != Eigen::Success) return false;
    a.block(k, k, kb, kb) = llt.matrixL();
    const int rest = n - k - kb;
    if (rest == 0) break;
    const int num_tiles = (rest + kTile - 1) / kTile;
    const auto l11 = a.block(k, k, kb, kb).triangularView<Eigen::Lower>();
    BlockLmParallelFor(threads, num_tiles, [&](int64_t t, int) {
      const int r = k + kb + static_cast<int>(t) * kTile;
      const int rb = std::min(kTile, n - r);
      a.block(r, k, rb, kb) = l11.solve(a.block(r, k, rb, kb).transpose()).transpose();
    });
    const int64_t num_pairs = static_cast<int64_t>(num_tiles) * (num_tiles + 1) / 2;
    BlockLmParallelFor(threads, num_pairs, [&](int64_t p, int) {
      // Pair p = i (i + 1) / 2 + j with j <= i.
      int i = static_cast<int>((std::sqrt(8.0 * static_cast<double>(p) + 1) - 1) / 2);
      while (static_cast<int64_t>(i) * (i + 1) / 2 > p) --i;
      while (static_cast<int64_t>(i + 1) * (i + 2) / 2 <= p) ++i;
      const int j = static_cast<int>(p - static_cast<int64_t>(i) * (i + 1) / 2);
      const int ri = k + kb + i * kTile;
      const int rj = k + kb + j * kTile;
      const int ib = std::min(kTile, n - ri);
      const int jb = std::min(kTile, n - rj);
      a.block(ri, rj, ib, jb).noalias() -= a.block(ri, k, ib, kb) * a.block(rj, k, jb, kb).transpose();
    });
  }
  return true;
}

}  // namespace

void BlockHessian::Build(const BlockLmProblemView& view, bool external) {
  *this = BlockHessian();
  view_ = &view;
  const int num_blocks = static_cast<int>(view.parameter_blocks.size());
  external_.assign(num_blocks, 0);
  if (external) {
    for (const int32_t b : view.eliminate_first) external_[b] = 1;
  }
  reduced_of_block_.assign(num_blocks, -1);
  std::vector<int32_t> eliminated_of_block(num_blocks, -1);
  for (int b = 0; b < num_blocks; ++b) {
    if (external_[b]) {
      eliminated_of_block[b] = static_cast<int32_t>(eliminated_blocks_.size());
      eliminated_blocks_.push_back(b);
    } else {
      reduced_of_block_[b] = static_cast<int32_t>(reduced_blocks_.size());
      reduced_blocks_.push_back(b);
      reduced_offset_.push_back(reduced_size_);
      reduced_size_ += view.parameter_blocks[b].tangent_size;
    }
  }
  const int num_reduced = static_cast<int>(reduced_blocks_.size());
  const int num_eliminated = static_cast<int>(eliminated_blocks_.size());

  // Terms of the eliminated blocks and the direct reduced pairs.
  std::vector<std::vector<Term>> point_terms(num_eliminated);
  std::vector<Term> direct;  // slot_a: row block slot, slot_b: column block slot
  for (int64_t r = 0; r < static_cast<int64_t>(view.residual_blocks.size()); ++r) {
    const ViewResidualBlock& rb = view.residual_blocks[r];
    int eliminated_slot = -1;
    for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
      const int b = view.slots[s].block;
      if (b >= 0 && external_[b]) eliminated_slot = s;
    }
    for (int sa = rb.slot_begin; sa < rb.slot_begin + rb.num_slots; ++sa) {
      const int a = view.slots[sa].block;
      if (a < 0 || external_[a]) continue;
      if (eliminated_slot >= 0) {
        point_terms[eliminated_of_block[view.slots[eliminated_slot].block]].push_back(
            {r, eliminated_slot, sa});
      }
      for (int sb = rb.slot_begin; sb < rb.slot_begin + rb.num_slots; ++sb) {
        const int bb = view.slots[sb].block;
        if (bb < 0 || external_[bb]) continue;
        if (reduced_of_block_[a] >= reduced_of_block_[bb]) direct.push_back({r, sa, sb});
      }
    }
    if (eliminated_slot >= 0) {
      point_terms[eliminated_of_block[view.slots[eliminated_slot].block]].push_back(
          {r, eliminated_slot, eliminated_slot});
    }
  }

  // Couplings of each eliminated block, sorted by reduced index.
  coupling_begin_.assign(num_eliminated + 1, 0);
  eliminated_terms_begin_.assign(num_eliminated + 1, 0);
  diagonal_offset_.resize(num_eliminated);
  int64_t diagonal_size = 0;
  int64_t coupling_size = 0;
  std::vector<int32_t> couplings;
  for (int e = 0; e < num_eliminated; ++e) {
    const int ne = view.parameter_blocks[eliminated_blocks_[e]].tangent_size;
    diagonal_offset_[e] = diagonal_size;
    diagonal_size += static_cast<int64_t>(ne) * ne;
    couplings.clear();
    for (const Term& t : point_terms[e]) {
      if (t.slot_b != t.slot_a) couplings.push_back(reduced_of_block_[view.slots[t.slot_b].block]);
    }
    std::sort(couplings.begin(), couplings.end());
    couplings.erase(std::unique(couplings.begin(), couplings.end()), couplings.end());
    for (const int32_t c : couplings) {
      coupling_block_.push_back(c);
      coupling_offset_.push_back(coupling_size);
      coupling_size += static_cast<int64_t>(ne) * view.parameter_blocks[reduced_blocks_[c]].tangent_size;
    }
    coupling_begin_[e + 1] = static_cast<int64_t>(coupling_block_.size());
    for (const Term& t : point_terms[e]) {
      int32_t q = -1;
      if (t.slot_b != t.slot_a) {
        const int32_t c = reduced_of_block_[view.slots[t.slot_b].block];
        q = static_cast<int32_t>(std::lower_bound(coupling_block_.begin() + coupling_begin_[e],
                                                  coupling_block_.begin() + coupling_begin_[e + 1],
                                                  c) -
                                 coupling_block_.begin());
      }
      eliminated_terms_.push_back(t);
      eliminated_term_coupling_.push_back(q);
    }
    eliminated_terms_begin_[e + 1] = static_cast<int64_t>(eliminated_terms_.size());
    std::vector<Term>().swap(point_terms[e]);
  }
  diagonal_values_.assign(diagonal_size, 0.0);
  inverse_values_.assign(diagonal_size, 0.0);
  coupling_values_.assign(coupling_size, 0.0);
  weighted_.assign(coupling_size, 0.0);
  weighted_offset_ = coupling_offset_;

  // Column lists of eliminated blocks.
  column_points_begin_.assign(num_reduced + 1, 0);
  for (const int32_t c : coupling_block_) ++column_points_begin_[c + 1];
  for (int c = 0; c < num_reduced; ++c) column_points_begin_[c + 1] += column_points_begin_[c];
  column_points_.resize(coupling_block_.size());
  column_points_position_.resize(coupling_block_.size());
  {
    std::vector<int64_t> fill(column_points_begin_.begin(), column_points_begin_.end() - 1);
    for (int e = 0; e < num_eliminated; ++e) {
      for (int64_t q = coupling_begin_[e]; q < coupling_begin_[e + 1]; ++q) {
        const int32_t c = coupling_block_[q];
        column_points_[fill[c]] = e;
        column_points_position_[fill[c]] = q;
        ++fill[c];
      }
    }
  }

  // Reduced pairs: the diagonal, the direct pairs and the pairs through an
  // eliminated block, per column.
  std::vector<std::vector<int32_t>> direct_rows(num_reduced);
  for (const Term& t : direct) {
    direct_rows[reduced_of_block_[view.slots[t.slot_b].block]].push_back(
        reduced_of_block_[view.slots[t.slot_a].block]);
  }
  std::vector<int32_t> stamp(num_reduced, -1);
  std::vector<int32_t> rows;
  column_begin_.assign(num_reduced + 1, 0);
  int64_t pair_size = 0;
  for (int j = 0; j < num_reduced; ++j) {
    rows.clear();
    auto add = [&](int32_t i) {
      if (stamp[i] != j) {
        stamp[i] = j;
        rows.push_back(i);
      }
    };
    add(j);
    for (const int32_t i : direct_rows[j]) add(i);
    for (int64_t k = column_points_begin_[j]; k < column_points_begin_[j + 1]; ++k) {
      const int e = column_points_[k];
      for (int64_t q = column_points_position_[k]; q < coupling_begin_[e + 1]; ++q) {
        add(coupling_block_[q]);
      }
    }
    std::sort(rows.begin(), rows.end());
    const int nj = view.parameter_blocks[reduced_blocks_[j]].tangent_size;
    for (const int32_t i : rows) {
      pair_row_.push_back(i);
      pair_offset_.push_back(pair_size);
      pair_size += static_cast<int64_t>(view.parameter_blocks[reduced_blocks_[i]].tangent_size) * nj;
    }
    column_begin_[j + 1] = static_cast<int64_t>(pair_row_.size());
    std::vector<int32_t>().swap(direct_rows[j]);
  }
  pair_values_.assign(pair_size, 0.0);
  schur_values_.assign(pair_size, 0.0);

  // Direct terms grouped by pair.
  const int64_t num_pairs = static_cast<int64_t>(pair_row_.size());
  direct_terms_begin_.assign(num_pairs + 1, 0);
  std::vector<int64_t> term_pair(direct.size());
  for (size_t k = 0; k < direct.size(); ++k) {
    term_pair[k] = PairIndex(reduced_of_block_[view.slots[direct[k].slot_a].block],
                             reduced_of_block_[view.slots[direct[k].slot_b].block]);
    ++direct_terms_begin_[term_pair[k] + 1];
  }
  for (int64_t p = 0; p < num_pairs; ++p) direct_terms_begin_[p + 1] += direct_terms_begin_[p];
  direct_terms_.resize(direct.size());
  {
    std::vector<int64_t> fill(direct_terms_begin_.begin(), direct_terms_begin_.end() - 1);
    for (size_t k = 0; k < direct.size(); ++k) direct_terms_[fill[term_pair[k]]++] = direct[k];
  }

  // Dense or sparse factorisation of the reduced system.
  const double n = static_cast<double>(reduced_size_);
  dense_ = reduced_size_ <= kMaxDenseSize && 2.0 * static_cast<double>(pair_size) >= kMinDenseFill * n * n;
  if (dense_) {
    dense_matrix_.resize(reduced_size_, reduced_size_);
    return;
  }
  std::vector<Eigen::Triplet<double, int64_t>> entries;
  entries.reserve(pair_size);
  for (int j = 0; j < num_reduced; ++j) {
    const int nj = view.parameter_blocks[reduced_blocks_[j]].tangent_size;
    for (int64_t p = column_begin_[j]; p < column_begin_[j + 1]; ++p) {
      const int i = pair_row_[p];
      const int ni = view.parameter_blocks[reduced_blocks_[i]].tangent_size;
      for (int c = 0; c < nj; ++c) {
        for (int rr = (i == j ? c : 0); rr < ni; ++rr) {
          entries.emplace_back(reduced_offset_[i] + rr, reduced_offset_[j] + c, 0.0);
        }
      }
    }
  }
  sparse_matrix_.resize(reduced_size_, reduced_size_);
  sparse_matrix_.setFromTriplets(entries.begin(), entries.end());
  sparse_matrix_.makeCompressed();
  sparse_index_.clear();
  for (int j = 0; j < num_reduced; ++j) {
    const int nj = view.parameter_blocks[reduced_blocks_[j]].tangent_size;
    for (int64_t p = column_begin_[j]; p < column_begin_[j + 1]; ++p) {
      const int i = pair_row_[p];
      for (int c = 0; c < nj; ++c) {
        const int64_t col = reduced_offset_[j] + c;
        const int64_t first_row = reduced_offset_[i] + (i == j ? c : 0);
        const int* begin = sparse_matrix_.innerIndexPtr() + sparse_matrix_.outerIndexPtr()[col];
        const int* end = sparse_matrix_.innerIndexPtr() + sparse_matrix_.outerIndexPtr()[col + 1];
        sparse_index_.push_back(std::lower_bound(begin, end, static_cast<int>(first_row)) -
                                sparse_matrix_.innerIndexPtr());
      }
    }
  }
  sparse_llt_ = std::make_unique<Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower>>();
  sparse_llt_->analyzePattern(sparse_matrix_);
}

bool BlockHessian::IsExternal(int block) const {
  return !external_.empty() && external_[block] != 0;
}

uint64_t BlockHessian::NumEntries() const {
  return diagonal_values_.size() + coupling_values_.size() + pair_values_.size();
}

uint64_t BlockHessian::StructureBytes() const {
  return 4 * (reduced_of_block_.size() + reduced_blocks_.size() + coupling_block_.size() +
              pair_row_.size() + column_points_.size() + eliminated_term_coupling_.size()) +
         8 * (reduced_offset_.size() + coupling_offset_.size() + weighted_offset_.size() +
              pair_offset_.size() + column_begin_.size() + column_points_position_.size() +
              direct_terms_begin_.size() + eliminated_terms_begin_.size() + sparse_index_.size()) +
         sizeof(Term) * (eliminated_terms_.size() + direct_terms_.size());
}

int64_t BlockHessian::PairIndex(int row_block, int column_block) const {
  const auto begin = pair_row_.begin() + column_begin_[column_block];
  const auto end = pair_row_.begin() + column_begin_[column_block + 1];
  return std::lower_bound(begin, end, row_block) - pair_row_.begin();
}

void BlockHessian::AssembleValues(const std::vector<double>& jacobian, BlockLmThreads* threads) {
  const BlockLmProblemView& view = *view_;
  auto slot_jacobian = [&](const Term& t, int32_t slot) {
    const ViewResidualBlock& rb = view.residual_blocks[t.residual];
    return ConstRowMap(jacobian.data() + rb.jacobian_offset +
                           static_cast<int64_t>(view.slots[slot].offset) * rb.num_residuals,
                       rb.num_residuals, view.parameter_blocks[view.slots[slot].block].tangent_size);
  };
  const int64_t num_eliminated = static_cast<int64_t>(eliminated_blocks_.size());
  BlockLmParallelFor(threads, num_eliminated, [&](int64_t e, int) {
    const int ne = view.parameter_blocks[eliminated_blocks_[e]].tangent_size;
    RowMap diagonal(diagonal_values_.data() + diagonal_offset_[e], ne, ne);
    diagonal.setZero();
    for (int64_t q = coupling_begin_[e]; q < coupling_begin_[e + 1]; ++q) {
      const int nc = view.parameter_blocks[reduced_blocks_[coupling_block_[q]]].tangent_size;
      RowMap(coupling_values_.data() + coupling_offset_[q], ne, nc).setZero();
    }
    for (int64_t k = eliminated_terms_begin_[e]; k < eliminated_terms_begin_[e + 1]; ++k) {
      const Term& t = eliminated_terms_[k];
      const ConstRowMap ja = slot_jacobian(t, t.slot_a);
      const int32_t q = eliminated_term_coupling_[k];
      if (q < 0) {
        diagonal.noalias() += ja.transpose() * ja;
      } else {
        const ConstRowMap jb = slot_jacobian(t, t.slot_b);
        RowMap(coupling_values_.data() + coupling_offset_[q], ne, jb.cols()).noalias() +=
            ja.transpose() * jb;
      }
    }
  });
  const int64_t num_reduced = static_cast<int64_t>(reduced_blocks_.size());
  BlockLmParallelFor(threads, num_reduced, [&](int64_t j, int) {
    const int nj = view.parameter_blocks[reduced_blocks_[j]].tangent_size;
    for (int64_t p = column_begin_[j]; p < column_begin_[j + 1]; ++p) {
      const int ni = view.parameter_blocks[reduced_blocks_[pair_row_[p]]].tangent_size;
      RowMap value(pair_values_.data() + pair_offset_[p], ni, nj);
      value.setZero();
      for (int64_t k = direct_terms_begin_[p]; k < direct_terms_begin_[p + 1]; ++k) {
        const Term& t = direct_terms_[k];
        value.noalias() += slot_jacobian(t, t.slot_a).transpose() * slot_jacobian(t, t.slot_b);
      }
    }
  });
}

BlockHessian::SolveResult BlockHessian::Solve(const double* damping, const double* rhs,
                                              double* step, BlockLmThreads* threads,
                                              std::string* message) {
  const BlockLmProblemView& view = *view_;
  const int64_t num_eliminated = static_cast<int64_t>(eliminated_blocks_.size());
  const int64_t num_reduced = static_cast<int64_t>(reduced_blocks_.size());
  auto tangent = [&](int block) { return view.parameter_blocks[block].tangent_size; };
  auto offset = [&](int block) { return view.parameter_blocks[block].tangent_offset; };

  // 1. Eliminated blocks: inverse of the damped diagonal block A and the
  // weighted couplings W = H_ce A⁻¹.
  std::atomic<int64_t> failed_block{-1};
  BlockLmParallelFor(threads, num_eliminated, [&](int64_t e, int) {
    const int b = eliminated_blocks_[e];
    const int ne = tangent(b);
    Eigen::MatrixXd a = ConstRowMap(diagonal_values_.data() + diagonal_offset_[e], ne, ne);
    for (int i = 0; i < ne; ++i) a(i, i) += damping[offset(b) + i];
    Eigen::LLT<Eigen::MatrixXd> llt(a);
    if (llt.info() != Eigen::Success) {
      failed_block.store(b);
      return;
    }
    RowMap inverse(inverse_values_.data() + diagonal_offset_[e], ne, ne);
    inverse = llt.solve(Eigen::MatrixXd::Identity(ne, ne));
    for (int64_t q = coupling_begin_[e]; q < coupling_begin_[e + 1]; ++q) {
      const int nc = tangent(reduced_blocks_[coupling_block_[q]]);
      RowMap(weighted_.data() + weighted_offset_[q], nc, ne).noalias() =
          ConstRowMap(coupling_values_.data() + coupling_offset_[q], ne, nc).transpose() * inverse;
    }
  });
  if (failed_block.load() >= 0) {
    *message = "The damped diagonal block of eliminated parameter block " +
               std::to_string(failed_block.load()) + " is not positive definite.";
    return SolveResult::NOT_POSITIVE_DEFINITE;
  }

  // 2. Reduced system S and its right-hand side, column by column.
  Eigen::VectorXd reduced_rhs(reduced_size_);
  BlockLmParallelFor(threads, num_reduced, [&](int64_t j, int) {
    const int bj = reduced_blocks_[j];
    const int nj = tangent(bj);
    for (int64_t p = column_begin_[j]; p < column_begin_[j + 1]; ++p) {
      const int ni = tangent(reduced_blocks_[pair_row_[p]]);
      std::copy(pair_values_.data() + pair_offset_[p],
                pair_values_.data() + pair_offset_[p] + static_cast<int64_t>(ni) * nj,
                schur_values_.data() + pair_offset_[p]);
    }
    RowMap diagonal(schur_values_.data() + pair_offset_[column_begin_[j]], nj, nj);
    for (int c = 0; c < nj; ++c) diagonal(c, c) += damping[offset(bj) + c];
    auto b = reduced_rhs.segment(reduced_offset_[j], nj);
    b = Eigen::Map<const Eigen::VectorXd>(rhs + offset(bj), nj);
    for (int64_t k = column_points_begin_[j]; k < column_points_begin_[j + 1]; ++k) {
      const int e = column_points_[k];
      const int be = eliminated_blocks_[e];
      const int ne = tangent(be);
      const int64_t qj = column_points_position_[k];
      const ConstRowMap coupling_j(coupling_values_.data() + coupling_offset_[qj], ne, nj);
      b.noalias() -= ConstRowMap(weighted_.data() + weighted_offset_[qj], nj, ne) *
                     Eigen::Map<const Eigen::VectorXd>(rhs + offset(be), ne);
      int64_t p = column_begin_[j];
      for (int64_t q = qj; q < coupling_begin_[e + 1]; ++q) {
        const int i = coupling_block_[q];
        while (pair_row_[p] < i) ++p;
        const int ni = tangent(reduced_blocks_[i]);
        RowMap(schur_values_.data() + pair_offset_[p], ni, nj).noalias() -=
            ConstRowMap(weighted_.data() + weighted_offset_[q], ni, ne) * coupling_j;
      }
    }
  });

  // 3. Factorise and solve the reduced system.
  Eigen::VectorXd reduced_step;
  if (reduced_size_ > 0) {
    if (dense_) {
      dense_matrix_.setZero();
      for (int64_t j = 0; j < num_reduced; ++j) {
        const int nj = tangent(reduced_blocks_[j]);
        for (int64_t p = column_begin_[j]; p < column_begin_[j + 1]; ++p) {
          const int i = pair_row_[p];
          const int ni = tangent(reduced_blocks_[i]);
          dense_matrix_.block(reduced_offset_[i], reduced_offset_[j], ni, nj) =
              ConstRowMap(schur_values_.data() + pair_offset_[p], ni, nj);
        }
      }
      if (!TiledCholesky(&dense_matrix_, threads)) {
        *message = "The damped reduced system is not positive definite.";
        return SolveResult::NOT_POSITIVE_DEFINITE;
      }
      const Eigen::MatrixXd& factor = dense_matrix_;
      reduced_step = factor.triangularView<Eigen::Lower>().solve(reduced_rhs);
      factor.triangularView<Eigen::Lower>().transpose().solveInPlace(reduced_step);
    } else {
      double* values = sparse_matrix_.valuePtr();
      int64_t index = 0;
      for (int64_t j = 0; j < num_reduced; ++j) {
        const int nj = tangent(reduced_blocks_[j]);
        for (int64_t p = column_begin_[j]; p < column_begin_[j + 1]; ++p) {
          const int i = pair_row_[p];
          const int ni = tangent(reduced_blocks_[i]);
          const ConstRowMap value(schur_values_.data() + pair_offset_[p], ni, nj);
          for (int c = 0; c < nj; ++c) {
            const int64_t first = sparse_index_[index++];
            for (int r = (i == j ? c : 0); r < ni; ++r) {
              values[first + r - (i == j ? c : 0)] = value(r, c);
            }
          }
        }
      }
      sparse_llt_->factorize(sparse_matrix_);
      if (sparse_llt_->info() != Eigen::Success) {
        *message = "The damped reduced system is not positive definite.";
        return SolveResult::NOT_POSITIVE_DEFINITE;
      }
      reduced_step = sparse_llt_->solve(reduced_rhs);
    }
  }
  for (int64_t j = 0; j < num_reduced; ++j) {
    const int bj = reduced_blocks_[j];
    Eigen::Map<Eigen::VectorXd>(step + offset(bj), tangent(bj)) =
        reduced_step.segment(reduced_offset_[j], tangent(bj));
  }

  // 4. Back-substitution: y_e = A⁻¹ (g_e - H_ec y_c).
  BlockLmParallelFor(threads, num_eliminated, [&](int64_t e, int) {
    const int be = eliminated_blocks_[e];
    const int ne = tangent(be);
    Eigen::VectorXd r = Eigen::Map<const Eigen::VectorXd>(rhs + offset(be), ne);
    for (int64_t q = coupling_begin_[e]; q < coupling_begin_[e + 1]; ++q) {
      const int c = coupling_block_[q];
      const int nc = tangent(reduced_blocks_[c]);
      r.noalias() -= ConstRowMap(coupling_values_.data() + coupling_offset_[q], ne, nc) *
                     reduced_step.segment(reduced_offset_[c], nc);
    }
    Eigen::Map<Eigen::VectorXd>(step + offset(be), ne) =
        ConstRowMap(inverse_values_.data() + diagonal_offset_[e], ne, ne) * r;
  });
  return SolveResult::SUCCESS;
}

}  // namespace sfmkit
