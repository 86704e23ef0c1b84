/*
 * Fits a similarity transform to paired 3D points. Estimate views both lists as 3xN matrices,
 * turns away rank-deficient sets and gives the rest to Eigen's umeyama, so it yields one model or
 * none. EstimateSim3d reduces that to a bool, while EstimateSim3dRobust runs the same estimator as
 * both template arguments of LORANSAC and converts the resulting matrix to a Sim3d.
 */
#include "sfmkit/estimators/similarity_transform.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "sfmkit/optim/loransac.h"
#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

using PointMatrix = Eigen::Map<const Eigen::Matrix<double, 3, Eigen::Dynamic>>;

// The points viewed in place as a 3xN matrix, one point per column.
PointMatrix AsMatrix(const std::vector<Eigen::Vector3d>& points) {
  // The map copies nothing, so it is valid only while the vector lives and is not resized. The
  // assertion ensures that consecutive points have no padding between them.
  static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double));
  return PointMatrix(points.empty() ? nullptr : points[0].data(), 3,
                     static_cast<Eigen::Index>(points.size()));
}

}  // namespace

void SimilarityTransformEstimator::Estimate(const std::vector<X_t>& src,
                                            const std::vector<Y_t>& tgt,
                                            std::vector<M_t>* models) {
  THROW_CHECK_EQ(src.size(), tgt.size());
  THROW_CHECK_GE(src.size(), kMinNumSamples);
  THROW_CHECK(models != nullptr);
  models->clear();

  const PointMatrix src_mat = AsMatrix(src);
  const PointMatrix tgt_mat = AsMatrix(tgt);
  // The rank is taken about the origin, not the centroid: (1,0,0), (0,1,0), (1,1,0) has rank 2 and
  // is refused, while the same points at z = 1 have rank 3 and pass. A line spans rank 2 at most,
  // so collinear points fail too.
  if (Eigen::FullPivLU<Eigen::Matrix<double, 3, Eigen::Dynamic>>(src_mat).rank() < 3 ||
      Eigen::FullPivLU<Eigen::Matrix<double, 3, Eigen::Dynamic>>(tgt_mat).rank() < 3) {
    return;
  }

  // With true, umeyama solves for the scale as well; the top three rows of its 4x4 result are [c R
  // | t].
  const M_t model = Eigen::umeyama(src_mat, tgt_mat, true).topLeftCorner<3, 4>();
  if (model.hasNaN()) return;
  models->push_back(model);
}

void SimilarityTransformEstimator::Residuals(const std::vector<X_t>& src,
                                             const std::vector<Y_t>& tgt,
                                             const M_t& tgt_from_src,
                                             std::vector<double>* residuals) {
  const size_t num_points = src.size();
  THROW_CHECK_EQ(num_points, tgt.size());
  residuals->resize(num_points);
  for (size_t i = 0; i < num_points; ++i) {
    (*residuals)[i] = (tgt[i] - TransformPoint(tgt_from_src, src[i])).squaredNorm();
  }
}

bool EstimateSim3d(const std::vector<Eigen::Vector3d>& src, const std::vector<Eigen::Vector3d>& tgt,
                   Matrix3x4d* tgt_from_src) {
  std::vector<Matrix3x4d> models;
  SimilarityTransformEstimator::Estimate(src, tgt, &models);
  if (models.empty()) return false;
  THROW_CHECK_EQ(models.size(), 1);
  *tgt_from_src = models[0];
  return true;
}

Sim3dRansacReport EstimateSim3dRobust(const std::vector<Eigen::Vector3d>& src,
                                      const std::vector<Eigen::Vector3d>& tgt,
                                      const RANSACOptions& options, Sim3d* tgt_from_src) {
  LORANSAC<SimilarityTransformEstimator, SimilarityTransformEstimator, InlierSupportMeasurer,
           RandomSampler>
      ransac(options, RandomSampler(SimilarityTransformEstimator::kMinNumSamples));
  Sim3dRansacReport report = ransac.Estimate(src, tgt);
  if (report.success) {
    *tgt_from_src = Sim3d::FromMatrix3x4(report.model);
  }
  return report;
}

}  // namespace sfmkit
