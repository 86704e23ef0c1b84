#include "sfmkit/estimators/affine_transform.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/util/logging.h"

namespace sfmkit {

void EstimateAffine2d(const std::vector<Eigen::Vector2d>& src,
                      const std::vector<Eigen::Vector2d>& tgt,
                      std::vector<Affine2dModel>* tgt_from_src) {
  const size_t num_points = src.size();
  THROW_CHECK_EQ(num_points, tgt.size());
  THROW_CHECK_GE(num_points, 3);
  THROW_CHECK(tgt_from_src != nullptr);
  tgt_from_src->clear();

  // Unknowns (a11, a12, tx, a21, a22, ty); two rows per correspondence.
  Eigen::Matrix<double, Eigen::Dynamic, 6> A(2 * num_points, 6);
  Eigen::VectorXd b(2 * num_points);
  A.setZero();
  for (size_t i = 0; i < num_points; ++i) {
    A.row(2 * i) << src[i].x(), src[i].y(), 1, 0, 0, 0;
    A.row(2 * i + 1) << 0, 0, 0, src[i].x(), src[i].y(), 1;
    b(2 * i) = tgt[i].x();
    b(2 * i + 1) = tgt[i].y();
  }

  Eigen::Matrix<double, 6, 1> m;
  if (num_points == 3) {
    m = Eigen::Matrix<double, 6, 6>(A).partialPivLu().solve(b);
    if (m.hasNaN()) return;
  } else {
    const Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 6>> svd(
        A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Non-finite input makes the decomposition fail without setting the
    // singular value count that rank() reads, so check for success first.
    if (svd.info() != Eigen::Success || svd.rank() < 6) return;
    m = svd.solve(b);
  }

  Affine2dModel model;
  model << m(0), m(1), m(2), m(3), m(4), m(5);
  tgt_from_src->push_back(model);
}

}  // namespace sfmkit
