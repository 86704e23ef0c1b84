/*
 * Collects intrinsics proposals per calibration group and fuses them into one calibration. FuseAll
 * walks the groups under the mutex and hands each with pending proposals to FuseGroup, which
 * touches only its arguments. There BuildSlotTable lines up parameters of different camera models
 * by slot, a consensus and a chi-square test pick the survivors, and their information matrices
 * are summed and written to the group. ReconcileOntoBestCluster is the fallback when none
 * survives. Groups must be set before FuseAll, since proposals for ids it does not find are
 * discarded with the rest.
 */
#include "sfmkit/hsfm/calib/arbiter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

#include "sfmkit/hsfm/calib/ladder.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Covers the nine slots the switches below handle; loops cast 0 to 8 to IntrinsicSlot, so a new
// slot needs this count and both switches changed.
constexpr size_t kNumSlots = 9;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One estimated parameter of a proposal. It is valid only when the parameter was freed and has a
// finite, positive variance.
struct Slot {
  bool valid = false;
  double value = 0;
  double variance = 0;
  // Row in the proposal's own covariance, which is neither the slot number nor the parameter
  // position.
  Eigen::Index row = -1;
};

struct ProposalSlots {
  int32_t rung = 0;
  // Share of the largest proposal's image count; it steers the weighted median only, not the final
  // fusion.
  double weight = 1;
  bool any_valid = false;
  std::array<Slot, kNumSlots> slots;
};

// The masks are coarser than the slots: cx and cy share one flag, as do p1 and p2.
bool SlotFreed(const IntrinsicsFreeMask& mask, size_t slot) {
  switch (static_cast<IntrinsicSlot>(slot)) {
    case IntrinsicSlot::kFocal:
      return mask.f;
    case IntrinsicSlot::kCx:
    case IntrinsicSlot::kCy:
      return mask.pp;
    case IntrinsicSlot::kK1:
      return mask.k1;
    case IntrinsicSlot::kK2:
      return mask.k2;
    case IntrinsicSlot::kK3:
      return mask.k3;
    case IntrinsicSlot::kK4:
      return mask.k4;
    case IntrinsicSlot::kP1:
    case IntrinsicSlot::kP2:
      return mask.p1p2;
  }
  return false;
}

// Inverse of SlotFreed. Writing either cx or cy marks the whole principal point as free, and p1 or
// p2 marks both.
void SetFreed(IntrinsicsFreeMask* mask, size_t slot) {
  switch (static_cast<IntrinsicSlot>(slot)) {
    case IntrinsicSlot::kFocal:
      mask->f = true;
      break;
    case IntrinsicSlot::kCx:
    case IntrinsicSlot::kCy:
      mask->pp = true;
      break;
    case IntrinsicSlot::kK1:
      mask->k1 = true;
      break;
    case IntrinsicSlot::kK2:
      mask->k2 = true;
      break;
    case IntrinsicSlot::kK3:
      mask->k3 = true;
      break;
    case IntrinsicSlot::kK4:
      mask->k4 = true;
      break;
    case IntrinsicSlot::kP1:
    case IntrinsicSlot::kP2:
      mask->p1p2 = true;
      break;
  }
}

// The parameter at a slot's position, when the position lies inside params.
std::optional<double> SlotParam(CameraModelId model_id, const std::vector<double>& params,
                                IntrinsicSlot slot) {
  // Checked first so that no layout is built for an invalid model.
  if (model_id == CameraModelId::kInvalid) return std::nullopt;
  const int32_t pos = CameraParamLayout(model_id).IndexOfSlot(slot);
  if (pos < 0 || static_cast<size_t>(pos) >= params.size()) return std::nullopt;
  return params[static_cast<size_t>(pos)];
}

// Builds one entry per proposal in the same order, unusable proposals included, because FuseGroup
// indexes the table and the proposals with the same i.
std::vector<ProposalSlots> BuildSlotTable(const std::vector<IntrinsicsProposal>& proposals) {
  // Starting at 1 avoids dividing by zero when no proposal reports images.
  double max_images = 1;
  for (const IntrinsicsProposal& p : proposals) {
    max_images = std::max(max_images, static_cast<double>(p.observability.num_images));
  }
  std::vector<ProposalSlots> table;
  for (const IntrinsicsProposal& p : proposals) {
    ProposalSlots entry;
    entry.rung = p.rung;
    // With a largest proposal of 200 images, one of 50 gets 0.25; the lower bound of 0.001 keeps a
    // proposal without images from having zero weight.
    entry.weight = std::max(static_cast<double>(p.observability.num_images) / max_images, 0.001);
    // Rows can be looked up only if the matrix is square with one index per row. An empty
    // covariance passes too, but then no position is found and no slot becomes valid.
    const bool usable_covariance =
        p.covariance.rows() == p.covariance.cols() &&
        p.covariance.rows() == static_cast<Eigen::Index>(p.covariance_indices.size());
    if (usable_covariance && p.model_id != CameraModelId::kInvalid) {
      const CameraParamLayout layout(p.model_id);
      for (size_t k = 0; k < kNumSlots; ++k) {
        const int32_t pos = layout.IndexOfSlot(static_cast<IntrinsicSlot>(k));
        if (pos < 0 || static_cast<size_t>(pos) >= p.params.size() || !SlotFreed(p.free_mask, k)) {
          continue;
        }
        // Covariance rows follow covariance_indices, not the parameter order, so the position has
        // to be searched for.
        const auto it = std::find(p.covariance_indices.begin(), p.covariance_indices.end(),
                                  static_cast<int64_t>(pos));
        if (it == p.covariance_indices.end()) continue;
        const Eigen::Index row = it - p.covariance_indices.begin();
        const double variance = p.covariance(row, row);
        // Written as a negation so that a NaN variance is rejected as well.
        if (!(variance > 0 && std::isfinite(variance))) continue;
        entry.slots[k] = Slot{true, p.params[static_cast<size_t>(pos)], variance, row};
        entry.any_valid = true;
      }
    }
    table.push_back(entry);
  }
  return table;
}

const char* RungName(int32_t rung) {
  switch (rung) {
    case 0:
      return "pinhole";
    case 1:
      return "k1";
    case 2:
      return "k2";
    case 3:
      return "k3";
  }
  return "unknown";
}

// Uses a rational function near the middle and a polynomial in log(-log(tail)) outside it. For p =
// 0.975, y is 0.475, so the tail branch runs and gives about 1.96. p must lie strictly between 0
// and 1, which ChiSquareQuantile ensures by clamping.
double NormalQuantile(double p) {
  static constexpr std::array<double, 4> a = {2.50662823884, -18.61500062529, 41.39119773534,
                                              -25.44106049637};
  static constexpr std::array<double, 4> b = {-8.47351093090, 23.08336743743, -21.06224101826,
                                              3.13082909833};
  static constexpr std::array<double, 9> c = {
      0.3374754822726147, 0.9761690190917186, 0.1607979714918209,
      0.0276438810333863, 0.0038405729373609, 0.0003951896511919,
      0.0000321767881768, 0.0000002888167364, 0.0000003960315187};
  const double y = p - 0.5;
  if (std::abs(y) < 0.42) {
    const double r = y * y;
    return y * (((a[3] * r + a[2]) * r + a[1]) * r + a[0]) /
           ((((b[3] * r + b[2]) * r + b[1]) * r + b[0]) * r + 1.0);
  }
  // Works on the smaller tail and restores the sign at the end, which makes the result symmetric
  // about p = 0.5.
  const double r = std::log(-std::log(std::min(p, 1 - p)));
  double x = c[8];
  for (int i = 7; i >= 0; --i) x = x * r + c[static_cast<size_t>(i)];
  return y < 0 ? -x : x;
}

}  // namespace

double ChiSquareQuantile(uint64_t k, double p) {
  if (k == 0) return 0;
  // Keeps p off 0 and 1, where the logarithms in NormalQuantile would not be finite.
  p = std::clamp(p, 1e-12, 1 - 1e-12);
  const double z = NormalQuantile(p);
  const double kk = static_cast<double>(k);
  // For k = 2 and p = 0.95, h is 1/9 and z about 1.645, so the result is about 5.94.
  const double h = 2.0 / (9.0 * kk);
  return kk * std::pow(1 - h + z * std::sqrt(h), 3);
}

void CalibArbiter::SetGroups(CalibrationGroups groups) {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_ = std::move(groups);
  // Pending proposals and reports refer to the old groups, so they go together with them.
  proposals_.clear();
  reports_.clear();
  finalized_ = false;
}

void CalibArbiter::AddProposal(IntrinsicsProposal proposal) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read before the move below, which may leave the proposal's contents unspecified.
  const uint32_t group_id = proposal.group_id;
  proposals_[group_id].push_back(std::move(proposal));
}

void CalibArbiter::EditGroups(const std::function<void(CalibrationGroups&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mutex is not recursive: an edit that calls back into the arbiter would deadlock, so it
  // should work only on the reference it gets.
  edit(groups_);
}

CalibrationGroups CalibArbiter::Groups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_;
}

void CalibArbiter::Finalize(CalibrationGroups groups) {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_ = std::move(groups);
  finalized_ = true;
}

std::vector<FusionReport> CalibArbiter::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

size_t CalibArbiter::NumPendingProposals(uint32_t group_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = proposals_.find(group_id);
  return it == proposals_.end() ? 0 : it->second.size();
}

void CalibArbiter::FuseAll(const CalibGateOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.clear();
  if (finalized_) return;
  std::vector<uint32_t> group_ids;
  for (const auto& [group_id, group] : groups_.groups) group_ids.push_back(group_id);
  // The group ids are sorted so that reports and log lines come out in the same order on each run.
  std::sort(group_ids.begin(), group_ids.end());
  for (uint32_t group_id : group_ids) {
    auto it = proposals_.find(group_id);
    if (it == proposals_.end() || it->second.empty()) continue;
    reports_.push_back(FuseGroup(&groups_.groups.at(group_id), it->second, options));
  }
  // Each proposal is used for one fusion only; the next FuseAll sees just what was added after
  // this one.
  proposals_.clear();
  for (const FusionReport& report : reports_) {
    LOG(INFO) << FormatString(
        "dorvik fusion: group %u  proposals=%zu survivors=%zu rung=%s f=%.3f  focal spread %.3f "
        "px all, %.3f px survivors%s",
        report.group_id, static_cast<size_t>(report.num_proposals),
        static_cast<size_t>(report.num_survivors), RungName(report.rung), report.focal,
        report.focal_spread_all, report.focal_spread_survivors,
        report.note.empty() ? "" : ("  " + report.note).c_str());
  }
}

// Runs in stages: slot table, consensus per slot, distance test, information fusion, write-back.
// The group stays untouched until the survivors are known, and on the fusion path until the summed
// information has proved invertible.
FusionReport CalibArbiter::FuseGroup(CalibrationGroup* group,
                                     const std::vector<IntrinsicsProposal>& proposals,
                                     const CalibGateOptions& options) {
  FusionReport report;
  report.group_id = group->group_id;
  report.num_proposals = proposals.size();
  // Starts with the group's present values, which the report keeps if nothing replaces them.
  report.rung = group->rung;
  report.focal = group->Focal();
  const std::vector<ProposalSlots> table = BuildSlotTable(proposals);
  const size_t focal_slot = static_cast<size_t>(IntrinsicSlot::kFocal);

  std::vector<double> all_focals;
  for (size_t i = 0; i < proposals.size(); ++i) {
    if (table[i].slots[focal_slot].valid) {
      // Clusters that held their focal fixed have no valid slot but still count in this spread,
      // through their raw parameter.
      all_focals.push_back(table[i].slots[focal_slot].value);
    } else if (const std::optional<double> f = SlotParam(proposals[i].model_id, proposals[i].params,
                                                         IntrinsicSlot::kFocal)) {
      all_focals.push_back(*f);
    }
  }
  report.focal_spread_all = SampleStdDev(all_focals);

  // Consensus per slot.
  std::array<bool, kNumSlots> present{};
  std::array<double, kNumSlots> centre{};
  std::array<double, kNumSlots> centre_variance{};
  std::array<double, kNumSlots> dispersion_variance{};
  for (size_t k = 0; k < kNumSlots; ++k) {
    // The centre comes from the highest rung that estimated the slot. Lower rungs do not move it,
    // though their values still widen the dispersion below.
    int32_t top_rung = std::numeric_limits<int32_t>::min();
    std::vector<double> values;
    for (const ProposalSlots& entry : table) {
      if (!entry.slots[k].valid) continue;
      top_rung = std::max(top_rung, entry.rung);
      values.push_back(entry.slots[k].value);
    }
    if (values.empty()) continue;
    present[k] = true;
    std::vector<std::pair<double, double>> weighted;
    double information = 0;
    for (const ProposalSlots& entry : table) {
      if (!entry.slots[k].valid || entry.rung != top_rung) continue;
      // Image share over variance: more images or a tighter estimate pull the weighted median
      // harder.
      weighted.emplace_back(entry.slots[k].value, entry.weight / entry.slots[k].variance);
      information += 1 / entry.slots[k].variance;
    }
    std::sort(weighted.begin(), weighted.end());
    double total = 0;
    for (const auto& [value, weight] : weighted) total += weight;
    if (total > 0) {
      // Fallback in case rounding keeps the running sum from reaching half the total.
      centre[k] = weighted.back().first;
      double running = 0;
      for (const auto& [value, weight] : weighted) {
        running += weight;
        // Values 1000, 1010 and 1100 with equal weights 1 have half-total 1.5; the sums run 1, 2,
        // so 1010 is chosen and the outlier has no pull. On an exact tie the lower value wins.
        if (running >= total / 2) {
          centre[k] = value;
          break;
        }
      }
    } else {
      centre[k] = weighted[weighted.size() / 2].first;
    }
    // Inverse of the summed information, without the image weights.
    centre_variance[k] = information > 0 ? 1 / information : kInfinity;
    double s = 0;
    if (values.size() >= 2) {
      const double median = Percentile(values, 50);
      std::vector<double> deviations;
      for (double v : values) deviations.push_back(std::abs(v - median));
      // The factor 1.4826 turns a median absolute deviation into a standard deviation for normal
      // data. For 1000, 1010 and 1100 the deviations are 10, 0 and 90, so s is about 14.8. One
      // value alone gives 0.
      s = 1.4826 * Percentile(deviations, 50);
    }
    double floor = 0;
    if (k == focal_slot && group->prior.f) {
      // Converts a relative sigma to pixels: a prior of 1000 px with a log sigma of 0.05 gives 50
      // px. Without this floor, clusters that happen to agree closely would make the test reject
      // small differences. Distortion slots have no floor.
      floor = std::abs(*group->prior.f) * group->prior.focal_sigma_log;
    } else if (k == static_cast<size_t>(IntrinsicSlot::kCx) ||
               k == static_cast<size_t>(IntrinsicSlot::kCy)) {
      floor = group->prior.pp_sigma_px;
    }
    dispersion_variance[k] = std::max(s, floor) * std::max(s, floor);
  }

  // Distance test.
  std::vector<bool> survived(proposals.size(), false);
  // Adds exactly one verdict per proposal on each path, so the verdicts keep the order of the
  // proposals.
  for (size_t i = 0; i < proposals.size(); ++i) {
    ProposalVerdict verdict;
    verdict.cluster_id = proposals[i].cluster_id;
    const ProposalSlots& entry = table[i];
    if (!entry.any_valid) {
      verdict.reason = "proposal estimated nothing";
      report.verdicts.push_back(verdict);
      continue;
    }
    std::vector<size_t> compared;
    for (size_t k = 0; k < kNumSlots; ++k) {
      if (entry.slots[k].valid) compared.push_back(k);
    }
    const Eigen::Index m = static_cast<Eigen::Index>(compared.size());
    Eigen::VectorXd r(m);
    Eigen::MatrixXd S(m, m);
    for (Eigen::Index a = 0; a < m; ++a) {
      const Slot& slot_a = entry.slots[compared[static_cast<size_t>(a)]];
      r(a) = slot_a.value - centre[compared[static_cast<size_t>(a)]];
      for (Eigen::Index b = 0; b < m; ++b) {
        S(a, b) = proposals[i].covariance(slot_a.row, entry.slots[compared[static_cast<size_t>(b)]].row);
      }
      const size_t k = compared[static_cast<size_t>(a)];
      // Uncertainty of the centre and spread between clusters enter the diagonal only;
      // correlations come from the proposal itself. For the focal alone, an offset of 30 with
      // variances 100, 25 and 2500 gives 900 / 2625, about 0.34.
      if (std::isfinite(centre_variance[k])) S(a, a) += centre_variance[k];
      S(a, a) += dispersion_variance[k];
    }
    verdict.dof = static_cast<uint64_t>(m);
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(S);
    // Rejected here, the proposal keeps survived false and the distance -1.
    if (ldlt.info() != Eigen::Success) {
      verdict.reason = "covariance not factorizable";
      report.verdicts.push_back(verdict);
      continue;
    }
    const double d2 = r.dot(ldlt.solve(r));
    // The threshold grows with the number of compared slots, so a proposal is not penalized for
    // estimating more parameters.
    verdict.threshold = ChiSquareQuantile(verdict.dof, options.fusion_chi2_probability);
    if (std::isfinite(d2)) {
      verdict.distance = d2;
      verdict.survived = d2 <= verdict.threshold;
    } else {
      verdict.reason = "distance not finite";
    }
    survived[i] = verdict.survived;
    report.verdicts.push_back(verdict);
  }
  report.num_survivors = static_cast<uint64_t>(std::count(survived.begin(), survived.end(), true));

  // The group may still change here: reconciliation writes a single cluster's values, so rung and
  // focal are read again afterwards.
  if (report.num_survivors == 0) {
    int32_t cluster_id = -1;
    double sigmas = 0;
    if (ReconcileOntoBestCluster(proposals, group, &cluster_id, &sigmas)) {
      report.rung = group->rung;
      report.focal = group->Focal();
      report.note = FormatString(
          "no surviving proposal; reconciled every cluster onto cluster %u's calibration (%.2f "
          "sigma from the focal prior), which is untrusted but at least shared",
          static_cast<uint32_t>(cluster_id), sigmas);
    } else {
      report.note = "no surviving proposal; keeping the prior calibration";
    }
    return report;
  }

  // Starting from the group's own rung means fusion can raise it but never lower it.
  int32_t fused_rung = group->rung;
  for (size_t i = 0; i < proposals.size(); ++i) {
    if (survived[i]) fused_rung = std::max(fused_rung, table[i].rung);
  }
  report.rung = fused_rung;

  // Information fusion over the slots some survivor holds.
  std::vector<size_t> fused_slots;
  for (size_t k = 0; k < kNumSlots; ++k) {
    for (size_t i = 0; i < proposals.size(); ++i) {
      if (survived[i] && table[i].slots[k].valid) {
        fused_slots.push_back(k);
        break;
      }
    }
  }
  const Eigen::Index p = static_cast<Eigen::Index>(fused_slots.size());
  // Maps a slot to its row in the fused system; valid only for slots in fused_slots, which holds
  // for each valid slot of a survivor.
  auto row_of_slot = [&fused_slots](size_t k) {
    return static_cast<Eigen::Index>(std::find(fused_slots.begin(), fused_slots.end(), k) -
                                     fused_slots.begin());
  };
  // L sums the inverse covariances and e the inverse covariances times the values; the solution of
  // L x = e is the fused estimate. Focals 1000 (variance 100) and 1010 (variance 25) give L = 0.05
  // and e = 50.4, hence 1008 with variance 20.
  Eigen::MatrixXd L = Eigen::MatrixXd::Zero(p, p);
  Eigen::VectorXd e = Eigen::VectorXd::Zero(p);
  for (size_t i = 0; i < proposals.size(); ++i) {
    if (!survived[i]) continue;
    std::vector<size_t> own;
    for (size_t k = 0; k < kNumSlots; ++k) {
      if (table[i].slots[k].valid) own.push_back(k);
    }
    const Eigen::Index m = static_cast<Eigen::Index>(own.size());
    Eigen::MatrixXd C(m, m);
    Eigen::VectorXd v(m);
    for (Eigen::Index a = 0; a < m; ++a) {
      v(a) = table[i].slots[own[static_cast<size_t>(a)]].value;
      for (Eigen::Index b = 0; b < m; ++b) {
        // Taking only the rows and columns of valid slots marginalizes the other parameters out,
        // so the inverse must be formed from this block and not cut from a larger inverse.
        C(a, b) = proposals[i].covariance(table[i].slots[own[static_cast<size_t>(a)]].row,
                                          table[i].slots[own[static_cast<size_t>(b)]].row);
      }
    }
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(C);
    if (ldlt.info() != Eigen::Success) continue;
    const Eigen::MatrixXd C_inv = ldlt.solve(Eigen::MatrixXd::Identity(m, m));
    const Eigen::VectorXd C_inv_v = C_inv * v;
    for (Eigen::Index a = 0; a < m; ++a) {
      const Eigen::Index ra = row_of_slot(own[static_cast<size_t>(a)]);
      e(ra) += C_inv_v(a);
      for (Eigen::Index b = 0; b < m; ++b) {
        // Slots this survivor lacks receive nothing, so proposals with different models add up in
        // one system.
        L(ra, row_of_slot(own[static_cast<size_t>(b)])) += C_inv(a, b);
      }
    }
  }
  const Eigen::LDLT<Eigen::MatrixXd> information(L);
  // Each pivot must be strictly positive, or the solve below would have no unique answer. The
  // group has not been modified yet, so returning leaves its calibration as it was.
  if (information.info() != Eigen::Success || !information.isPositive() ||
      (information.vectorD().array() <= 0).any()) {
    report.note = "fused information matrix is singular; keeping the prior";
    return report;
  }
  const Eigen::VectorXd x = information.solve(e);
  Eigen::MatrixXd F = information.solve(Eigen::MatrixXd::Identity(p, p));
  for (Eigen::Index a = 0; a < p; ++a) {
    const size_t k = fused_slots[static_cast<size_t>(a)];
    double sum_w = 0;
    double sum_wv = 0;
    for (size_t i = 0; i < proposals.size(); ++i) {
      if (!survived[i] || !table[i].slots[k].valid) continue;
      const double w = 1 / table[i].slots[k].variance;
      sum_w += w;
      sum_wv += w * table[i].slots[k].value;
    }
    const double mu = sum_wv / sum_w;
    double scatter = 0;
    for (size_t i = 0; i < proposals.size(); ++i) {
      if (!survived[i] || !table[i].slots[k].valid) continue;
      const double d = table[i].slots[k].value - mu;
      scatter += d * d / table[i].slots[k].variance;
    }
    // Raises the variance when survivors disagree by more than they state. Focals 1000 and 1020
    // with variance 100 each fuse to variance 50, but their scatter is 2 / 0.02 = 100, so 100 is
    // kept. Only the diagonal grows, so the matrix stays positive definite.
    F(a, a) = std::max(F(a, a), scatter / sum_w);
  }

  // The model is upgraded before the layout below is built, because positions depend on the model
  // id. Groups outside this condition keep their model.
  if (group->lens_kind == LensKind::kPerspective && group->regime != CalibRegime::kC2) {
    UpgradeGroupModel(group, LadderModelOfRung(fused_rung));
  }
  group->covariance_indices.clear();
  // Rebuilt from the slots really written, so the mask and the covariance describe the same
  // parameters.
  group->inherited_free = IntrinsicsFreeMask();
  const CameraParamLayout layout(group->model_id);
  std::vector<std::pair<int64_t, Eigen::Index>> written;
  for (Eigen::Index a = 0; a < p; ++a) {
    const size_t k = fused_slots[static_cast<size_t>(a)];
    const int32_t pos = layout.IndexOfSlot(static_cast<IntrinsicSlot>(k));
    // Fused slots the group's model has no place for are dropped here, from the covariance too.
    if (pos < 0 || static_cast<size_t>(pos) >= group->params.size()) continue;
    group->params[static_cast<size_t>(pos)] = x(a);
    written.emplace_back(pos, a);
    SetFreed(&group->inherited_free, k);
  }
  // Fused rows are in slot order, while the group's covariance is written by ascending parameter
  // position. The second member remembers the row in F, so values and indices stay matched.
  std::sort(written.begin(), written.end());
  const Eigen::Index n = static_cast<Eigen::Index>(written.size());
  group->covariance.resize(n, n);
  for (Eigen::Index a = 0; a < n; ++a) {
    group->covariance_indices.push_back(written[static_cast<size_t>(a)].first);
    for (Eigen::Index b = 0; b < n; ++b) {
      group->covariance(a, b) =
          F(written[static_cast<size_t>(a)].second, written[static_cast<size_t>(b)].second);
    }
  }
  group->rung = std::max(group->rung, fused_rung);
  group->provenance = std::max(group->provenance, 3);
  // Keeps the saved copy equal to the fused values instead of those from before.
  group->saved_params = group->params;
  report.focal = group->Focal();
  std::vector<double> survivor_focals;
  for (size_t i = 0; i < proposals.size(); ++i) {
    if (survived[i] && table[i].slots[focal_slot].valid) {
      survivor_focals.push_back(table[i].slots[focal_slot].value);
    }
  }
  report.focal_spread_survivors = SampleStdDev(survivor_focals);
  return report;
}

// Replaces the group's focal and distortion with those of one cluster, chosen by rung, then prior
// distance, then tie-breaks. The two outputs are written only on success.
bool ReconcileOntoBestCluster(const std::vector<IntrinsicsProposal>& proposals,
                              CalibrationGroup* group, int32_t* cluster_id, double* sigmas) {
  if (group->lens_kind == LensKind::kSphere || group->regime == CalibRegime::kC2) return false;
  int32_t a = std::numeric_limits<int32_t>::min();
  for (const IntrinsicsProposal& p : proposals) {
    // Proposals without parameters must not set the rung, or the second pass could find no
    // candidate at it.
    if (!p.params.empty()) a = std::max(a, p.rung);
  }
  const IntrinsicsProposal* best = nullptr;
  double best_distance = 0;
  for (const IntrinsicsProposal& p : proposals) {
    if (p.params.empty() || p.rung != a) continue;
    const double f = SlotParam(p.model_id, p.params, IntrinsicSlot::kFocal).value_or(0.0);
    double distance = 0;
    if (group->prior.f && *group->prior.f > 0 && f > 0 && group->prior.focal_sigma_log > 0) {
      // Distance in sigmas on a log scale: 1100 against a prior of 1000 with sigma 0.05 is 0.0953
      // / 0.05, about 1.9. Without a focal prior each distance is 0 and the tie-breaks decide.
      distance = std::abs(std::log(f / *group->prior.f)) / group->prior.focal_sigma_log;
    }
    bool better = best == nullptr || distance < best_distance;
    if (best != nullptr && distance == best_distance) {
      if (p.observability.D_rot != best->observability.D_rot) {
        better = p.observability.D_rot > best->observability.D_rot;
      } else if (p.observability.num_observations != best->observability.num_observations) {
        better = p.observability.num_observations > best->observability.num_observations;
      } else {
        // As unsigned, the negative pilot ids become very large, so cluster 7 wins over pilot -2.
        better = static_cast<uint32_t>(p.cluster_id) < static_cast<uint32_t>(best->cluster_id);
      }
    }
    if (better) {
      best = &p;
      best_distance = distance;
    }
  }
  if (best == nullptr) return false;
  // Must come before group_layout, which is built from the upgraded model id.
  UpgradeGroupModel(group, LadderModelOfRung(a));
  const CameraParamLayout group_layout(group->model_id);
  const CameraParamLayout best_layout(best->model_id);
  // Only the focal and the distortion terms of the rung are copied; principal point and tangential
  // terms remain the group's own. Rung 2, for example, copies focal, k1 and k2.
  std::vector<IntrinsicSlot> slots = {IntrinsicSlot::kFocal};
  if (a > 0) slots.push_back(IntrinsicSlot::kK1);
  if (a > 1) slots.push_back(IntrinsicSlot::kK2);
  if (a > 2) {
    slots.push_back(IntrinsicSlot::kK3);
    slots.push_back(IntrinsicSlot::kK4);
  }
  bool copied = false;
  for (IntrinsicSlot slot : slots) {
    // Source and target positions are looked up separately because the two camera models may order
    // their parameters differently.
    const int32_t to = group_layout.IndexOfSlot(slot);
    const int32_t from = best_layout.IndexOfSlot(slot);
    if (to < 0 || from < 0 || static_cast<size_t>(to) >= group->params.size() ||
        static_cast<size_t>(from) >= best->params.size()) {
      continue;
    }
    group->params[static_cast<size_t>(to)] = best->params[static_cast<size_t>(from)];
    copied = true;
  }
  if (!copied) return false;
  group->rung = std::max(group->rung, a);
  group->provenance = std::max(group->provenance, 3);
  group->saved_params = group->params;
  // The copied values failed to form a consensus, so no covariance or freed flags are passed on
  // with them.
  group->covariance.resize(0, 0);
  group->covariance_indices.clear();
  group->inherited_free = IntrinsicsFreeMask();
  *cluster_id = best->cluster_id;
  *sigmas = best_distance;
  return true;
}

}  // namespace sfmkit
