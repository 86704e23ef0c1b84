/*
 * Fits a 2D shift to paired points and scores it. Estimate sums each list and subtracts the means,
 * which is the least-squares translation; Residuals then gives the squared error of each pair
 * under such a shift.
 */
#include "sfmkit/estimators/translation_transform.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

void TranslationTransformEstimator::Estimate(const std::vector<X_t>& points1,
                                             const std::vector<Y_t>& points2,
                                             std::vector<M_t>* models) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  THROW_CHECK(models != nullptr);
  models->clear();
  Eigen::Vector2d sum1 = Eigen::Vector2d::Zero();
  Eigen::Vector2d sum2 = Eigen::Vector2d::Zero();
  for (size_t i = 0; i < points1.size(); ++i) {
    sum1 += points1[i];
    sum2 += points2[i];
  }
  const double n = static_cast<double>(points1.size());
  // For (0,0), (2,0) and (1,1), (3,1) the means are (1,0) and (2,1), so the shift is (1,1).
  models->push_back(sum2 / n - sum1 / n);
}

void TranslationTransformEstimator::Residuals(const std::vector<X_t>& points1,
                                              const std::vector<Y_t>& points2,
                                              const M_t& t,
                                              std::vector<double>* residuals) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  // Resizing first drops surplus entries from an earlier call, leaving one per pair.
  residuals->resize(points1.size());
  for (size_t i = 0; i < points1.size(); ++i) {
    (*residuals)[i] = (points2[i] - points1[i] - t).squaredNorm();
  }
}

}  // namespace sfmkit
