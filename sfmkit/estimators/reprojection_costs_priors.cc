// The square-root information matrix of the position priors and the pose
// position prior factory.
#include <stdexcept>

#include <Eigen/Cholesky>

#include "sfmkit/estimators/reprojection_costs.h"

namespace sfmkit {

// Returns the upper triangular U with U^T U = covariance^-1, so that |U r|^2 is the squared
// Mahalanobis length of r.
Eigen::Matrix3d SqrtInformationFromCovariance3d(const Eigen::Matrix3d& covariance) {
  if (!covariance.allFinite()) {
    throw std::invalid_argument("Position prior covariance has a non-finite entry");
  }
  const Eigen::Matrix3d& S = covariance;
  // Inverse by the adjugate (the transposed cofactor matrix); the cofactors
  // of the first column give the determinant.
  Eigen::Matrix3d cofactors;
  cofactors(0, 0) = S(1, 1) * S(2, 2) - S(1, 2) * S(2, 1);
  // The factors are ordered so that the cofactor's minus sign is already included.
  cofactors(1, 0) = S(0, 2) * S(2, 1) - S(0, 1) * S(2, 2);
  cofactors(2, 0) = S(0, 1) * S(1, 2) - S(0, 2) * S(1, 1);
  cofactors(0, 1) = S(1, 2) * S(2, 0) - S(1, 0) * S(2, 2);
  cofactors(1, 1) = S(0, 0) * S(2, 2) - S(0, 2) * S(2, 0);
  cofactors(2, 1) = S(0, 2) * S(1, 0) - S(0, 0) * S(1, 2);
  cofactors(0, 2) = S(1, 0) * S(2, 1) - S(1, 1) * S(2, 0);
  cofactors(1, 2) = S(0, 1) * S(2, 0) - S(0, 0) * S(2, 1);
  cofactors(2, 2) = S(0, 0) * S(1, 1) - S(0, 1) * S(1, 0);
  const double determinant =
      S(0, 0) * cofactors(0, 0) + S(1, 0) * cofactors(1, 0) + S(2, 0) * cofactors(2, 0);
  if (determinant == 0) {
    throw std::invalid_argument("Position prior covariance is singular (determinant 0)");
  }
  const Eigen::Matrix3d information = cofactors.transpose() / determinant;
  // A determinant that is tiny, or that overflowed, passes the comparison with 0 and shows up here
  // as an infinite or NaN entry.
  if (!information.allFinite()) {
    throw std::invalid_argument("Position prior covariance is singular (inverse not finite)");
  }
  const Eigen::LLT<Eigen::Matrix3d> llt(information);
  // Asking for entries above 0, instead of rejecting those at or below it, makes a NaN on the
  // diagonal fail as well.
  if (llt.info() != Eigen::Success || !(llt.matrixLLT().diagonal().array() > 0).all()) {
    throw std::invalid_argument("Position prior covariance is not positive definite");
  }
  // Assigning the triangular view to a dense matrix writes exact zeros below the diagonal.
  Eigen::Matrix3d sqrt_information = llt.matrixU();
  return sqrt_information;
}

ceres::CostFunction* CreatePosePositionPriorCostFunction(
    CovarianceWeightedCostFunctor<AbsolutePosePositionPriorCostFunctor>* functor) {
  // Three residuals over a quaternion block and a translation block. The cost function takes
  // ownership of the functor, and the caller owns the cost function.
  return new ceres::AutoDiffCostFunction<
      CovarianceWeightedCostFunctor<AbsolutePosePositionPriorCostFunctor>, 3, 4, 3>(functor);
}

}  // namespace sfmkit
