#include "sfmkit/optim/vsac_randomness.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sfmkit {

double EstimateRandomInlierCount(std::vector<size_t> inlier_counts,
                                 const double z, const size_t num_points,
                                 const size_t sample_size,
                                 const bool independent, size_t* bound) {
  if (inlier_counts.empty()) {
    if (bound != nullptr) {
      *bound = 0;
    }
    return 1;
  }
  std::sort(inlier_counts.begin(), inlier_counts.end());
  const size_t size = inlier_counts.size();
  const double median =
      size % 2 == 1 ? static_cast<double>(inlier_counts[size / 2])
                    : 0.5 * (static_cast<double>(inlier_counts[size / 2 - 1]) +
                             static_cast<double>(inlier_counts[size / 2]));
  double n_eff;
  if (independent) {
    const size_t d = num_points >= sample_size ? num_points - sample_size : 0;
    n_eff = d <= 1 ? 1.0 : static_cast<double>(d);
  } else {
    n_eff = num_points < 2 ? 1.0 : static_cast<double>(num_points);
  }
  const double sigma = std::sqrt(std::max(0.0, median * (1 - median / n_eff)));
  const double limit = median + z * sigma;
  double sum = 0;
  size_t num_taken = 0;
  for (const size_t count : inlier_counts) {
    if (!(static_cast<double>(count) < limit)) {
      break;
    }
    sum += static_cast<double>(count);
    ++num_taken;
  }
  const double mean = num_taken == 0 ? 1.0 : sum / num_taken;
  const double lambda = std::max(1.0, mean);
  if (bound != nullptr) {
    const double n_total = num_points < 2 ? 1.0 : static_cast<double>(num_points);
    const double v = std::max(0.0, lambda * (1 - lambda / n_total));
    *bound = static_cast<size_t>(lambda + 3.719 * std::sqrt(v)) + 1;
  }
  return lambda;
}

double PoissonCdf(const double lambda, const size_t n) {
  if (!(lambda > 0)) {
    return 1;
  }
  const double a = std::exp(-lambda);
  if (!(a > 0)) {
    return 0;
  }
  double sum = a;
  double term = 1;
  for (size_t i = 1; i <= n; ++i) {
    term = term * lambda / static_cast<double>(i);
    sum += term * a;
    if (!std::isfinite(sum)) {
      return 1;
    }
    if (std::abs(sum - 1) < std::numeric_limits<double>::epsilon()) {
      break;
    }
  }
  return std::min(sum, 1.0);
}

namespace internal {
size_t MoveSampleToEnd(const std::vector<size_t>& sample,
                       std::vector<size_t>* inliers) {
  size_t end = inliers->size();
  size_t pos = 0;
  while (pos < end) {
    if (std::find(sample.begin(), sample.end(), (*inliers)[pos]) !=
        sample.end()) {
      std::swap((*inliers)[pos], (*inliers)[end - 1]);
      --end;
    } else {
      ++pos;
    }
  }
  return end;
}
}  // namespace internal

namespace {
constexpr double kNullEpsilon = 2.220446049250313e-16;

bool IsNull(const Eigen::Vector3d& v) {
  return std::abs(v(0)) < kNullEpsilon && std::abs(v(1)) < kNullEpsilon &&
         std::abs(v(2)) < kNullEpsilon;
}
}  // namespace

Eigen::Vector3d FirstEpipole(const Eigen::Matrix3d& F) {
  Eigen::Vector3d e = F.row(0).transpose().cross(F.row(2).transpose());
  if (IsNull(e)) {
    e = F.row(1).transpose().cross(F.row(2).transpose());
  }
  return e;
}

Eigen::Vector3d SecondEpipole(const Eigen::Matrix3d& F) {
  Eigen::Vector3d e = F.col(0).cross(F.col(2));
  if (IsNull(e)) {
    e = F.col(1).cross(F.col(2));
  }
  return e;
}

size_t CountIndependentInliersEpipolar(
    const EpipolarIndependenceSettings& settings,
    const std::vector<Eigen::Vector2d>& X, const std::vector<Eigen::Vector2d>& Y,
    const Eigen::Matrix3d& F, const std::vector<size_t>& sample,
    std::vector<size_t>* inliers) {
  if (sample.size() >= inliers->size()) {
    return 0;
  }
  const Eigen::Vector3d e1 = FirstEpipole(F);
  const Eigen::Vector3d e2 = SecondEpipole(F);
  const bool e1_finite = std::abs(e1.z()) >= kNullEpsilon;
  const bool e2_finite = std::abs(e2.z()) >= kNullEpsilon;
  const Eigen::Vector2d e1_pos =
      e1_finite ? Eigen::Vector2d(e1.head<2>() / e1.z()) : Eigen::Vector2d();
  const Eigen::Vector2d e2_pos =
      e2_finite ? Eigen::Vector2d(e2.head<2>() / e2.z()) : Eigen::Vector2d();

  const size_t count = internal::MoveSampleToEnd(sample, inliers);
  if (count == 0) {
    return 0;
  }
  const std::vector<size_t>& list = *inliers;
  const size_t num_entries = list.size();
  const double D = settings.independence_distance;
  const double T = settings.line_distance;

  const auto sign = [&](const size_t i) {
    return OrientedEpipolarSign(F, e1, X[i], Y[i]);
  };

  // Orientation reference: the first of the leading entries that disagrees
  // with fewer than half of the others.
  const size_t n = std::min<size_t>(count, 15);
  bool has_reference = false;
  size_t reference = 0;
  for (size_t r = 0; r < n && !has_reference; ++r) {
    const double sr = sign(list[r]);
    size_t num_opposite = 0;
    for (size_t o = 0; o < n; ++o) {
      if (o != r && sr * sign(list[o]) < 0) {
        ++num_opposite;
      }
    }
    if (num_opposite < n / 2) {
      has_reference = true;
      reference = r;
    }
  }
  const double reference_sign = has_reference ? sign(list[reference]) : 0.0;

  struct PassResult {
    size_t count;
    size_t num_near_epipole;
    size_t num_orientation_violations;
  };
  const auto pass = [&](const bool epipole_test, const bool orientation_test) {
    PassResult result{count, 0, 0};
    for (size_t p = 0; p < count; ++p) {
      const size_t i = list[p];
      const Eigen::Vector3d x(X[i].x(), X[i].y(), 1);
      const Eigen::Vector3d y(Y[i].x(), Y[i].y(), 1);
      Eigen::Vector3d l2 = F * x;
      Eigen::Vector3d l1 = F.transpose() * y;
      if (epipole_test &&
          ((e1_finite && L1Distance(X[i], e1_pos) < D) ||
           (e2_finite && L1Distance(Y[i], e2_pos) < D) ||
           l2.squaredNorm() < settings.epipole_norm_bound ||
           l1.squaredNorm() < settings.epipole_norm_bound)) {
        ++result.num_near_epipole;
        --result.count;
        continue;
      }
      if (orientation_test && has_reference && p != reference &&
          sign(i) * reference_sign < 0) {
        ++result.num_orientation_violations;
        --result.count;
        continue;
      }
      const double n2 = l2.head<2>().norm();
      if (n2 > 0) l2 /= n2;
      const double n1 = l1.head<2>().norm();
      if (n1 > 0) l1 /= n1;
      for (size_t q = p + 1; q < num_entries; ++q) {
        const size_t j = list[q];
        if (L1Distance(X[i], X[j]) < D || L1Distance(Y[i], Y[j]) < D ||
            (std::abs(l2.dot(Eigen::Vector3d(Y[j].x(), Y[j].y(), 1))) < T &&
             std::abs(l1.dot(Eigen::Vector3d(X[j].x(), X[j].y(), 1))) < T)) {
          --result.count;
          break;
        }
      }
    }
    return result;
  };

  const PassResult first = pass(true, has_reference);
  const double M = static_cast<double>(num_entries);
  const double ratio_orientation = first.num_orientation_violations / M;
  const double ratio_epipole = first.num_near_epipole / M;
  if (ratio_orientation < 0.6 && ratio_epipole < 0.6) {
    return first.count;
  }
  return pass(ratio_epipole < 0.6, has_reference && ratio_orientation < 0.6)
      .count;
}

bool CheckOrientedEpipolarConstraint(const Eigen::Matrix3d& F,
                                     const std::vector<Eigen::Vector2d>& X,
                                     const std::vector<Eigen::Vector2d>& Y,
                                     const std::vector<size_t>& sample) {
  if (sample.empty()) {
    return true;
  }
  const Eigen::Vector3d e1 = FirstEpipole(F);
  const double sign0 = OrientedEpipolarSign(F, e1, X[sample[0]], Y[sample[0]]);
  for (size_t j = 1; j < sample.size(); ++j) {
    if (sign0 * OrientedEpipolarSign(F, e1, X[sample[j]], Y[sample[j]]) < 0) {
      return false;
    }
  }
  return true;
}

bool CheckFourPointSample(const bool enabled,
                          const std::vector<Eigen::Vector2d>& X,
                          const std::vector<Eigen::Vector2d>& Y,
                          const std::vector<size_t>& sample) {
  if (!enabled || sample.size() != 4) {
    return true;
  }
  const auto area = [](const Eigen::Vector2d& p, const Eigen::Vector2d& q,
                       const Eigen::Vector2d& r) {
    return (q.x() - p.x()) * (r.y() - p.y()) - (q.y() - p.y()) * (r.x() - p.x());
  };
  constexpr double kMinArea = 1.0 / (1 << 22);
  const int triangles[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  for (const auto& t : triangles) {
    const double ax = area(X[sample[t[0]]], X[sample[t[1]]], X[sample[t[2]]]);
    const double ay = area(Y[sample[t[0]]], Y[sample[t[1]]], Y[sample[t[2]]]);
    if (ax * ay < 0 || std::abs(ax) < kMinArea || std::abs(ay) < kMinArea) {
      return false;
    }
  }
  return true;
}

}  // namespace sfmkit
