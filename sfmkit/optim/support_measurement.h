// Support measures by which the robust estimators rank candidate models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace sfmkit {

// Number of inliers and the sum of their residuals. The default value is the
// starting value of a best support: any measured support beats it.
struct InlierSupport {
  size_t num_inliers = 0;
  double inlier_residual_sum = std::numeric_limits<double>::max();
};

// Ranks models by inlier count, then by the smaller inlier residual sum.
class InlierSupportMeasurer {
 public:
  using Support = InlierSupport;

  // Counts the residuals at most max_residual and sums them; a NaN residual
  // never counts.
  Support MeasureSupport(const std::vector<double>& residuals,
                         double max_residual) const {
    Support support;
    support.num_inliers = 0;
    support.inlier_residual_sum = 0.0;
    for (const double residual : residuals) {
      if (residual <= max_residual) {
        ++support.num_inliers;
        support.inlier_residual_sum += residual;
      }
    }
    return support;
  }

  // Strictly better: a tie keeps the model found first.
  bool IsBetter(const Support& support1, const Support& support2) const {
    if (support1.num_inliers > support2.num_inliers) {
      return true;
    }
    return support1.num_inliers == support2.num_inliers &&
           support1.inlier_residual_sum < support2.inlier_residual_sum;
  }
};

// The same measure under the name some callers use.
using InlierCountSupportMeasurer = InlierSupportMeasurer;

// Distinct identities among the inliers, the inlier count and the sum of the
// inliers' residuals.
struct UniqueInlierSupport {
  size_t num_unique_inliers = 0;
  size_t num_inliers = 0;
  double inlier_residual_sum = std::numeric_limits<double>::max();
};

// Ranks models first by the number of distinct identities among their
// inliers, so that several samples of one entity (e.g. observations of one
// 3-D point by several cameras) count once.
class UniqueInlierSupportMeasurer {
 public:
  using Support = UniqueInlierSupport;

  UniqueInlierSupportMeasurer() = default;
  explicit UniqueInlierSupportMeasurer(std::vector<size_t> unique_sample_ids)
      : unique_sample_ids_(std::move(unique_sample_ids)) {}

  // One identity per input sample; set before the estimation.
  void SetUniqueSampleIds(std::vector<size_t> unique_sample_ids) {
    unique_sample_ids_ = std::move(unique_sample_ids);
  }

  // Throws unless there is one residual per identity.
  Support MeasureSupport(const std::vector<double>& residuals,
                         double max_residual) const;

  // More unique inliers, then more inliers, then a smaller residual sum.
  bool IsBetter(const Support& support1, const Support& support2) const {
    if (support1.num_unique_inliers != support2.num_unique_inliers) {
      return support1.num_unique_inliers > support2.num_unique_inliers;
    }
    if (support1.num_inliers != support2.num_inliers) {
      return support1.num_inliers > support2.num_inliers;
    }
    return support1.inlier_residual_sum < support2.inlier_residual_sum;
  }

 private:
  std::vector<size_t> unique_sample_ids_;
};

}  // namespace sfmkit
