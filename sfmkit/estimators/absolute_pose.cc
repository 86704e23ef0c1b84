/*
 * Turns image-to-world correspondences into candidate camera poses and scores such poses, through
 * four estimators that each pair an Estimate with a Residuals method. Three of them delegate to
 * minimal solvers and convert the returned poses to 3x4 matrices, so one call can yield several
 * candidates. EPnPEstimator instead solves for a single pose itself, passing control points,
 * weights and camera-frame points between its private steps through members, which makes the order
 * of those steps matter. Pixel-based scoring goes through one shared function, except for the
 * four-point estimator, whose model carries its own focal length.
 */
#include "sfmkit/estimators/absolute_pose.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <utility>

#include "sfmkit/estimators/pose_solvers.h"
#include "sfmkit/estimators/utils.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Marks a point that cannot be projected. It is finite, so its square root is about 1.34e154 and
// sums of such roots still compare normally.
constexpr double kMaxResidual = std::numeric_limits<double>::max();

// The output is resized to the number of solver poses, so earlier contents are lost and no
// solution gives an empty vector.
void SolverPosesToMatrices(const std::vector<SolverPose>& poses,
                           std::vector<Matrix3x4d>* cams_from_world) {
  cams_from_world->resize(poses.size());
  for (size_t i = 0; i < poses.size(); ++i) {
    (*cams_from_world)[i] = SolverPoseToMatrix(poses[i]);
  }
}

// Builds the matrix m with m * x = b.cross(x). For b = (1, 2, 3) the rows are (0, -3, 2), (3, 0,
// -1) and (-2, 1, 0).
Eigen::Matrix3d CrossProductMatrix(const Eigen::Vector3d& b) {
  Eigen::Matrix3d m;
  m << 0, -b.z(), b.y(), b.z(), 0, -b.x(), -b.y(), b.x(), 0;
  return m;
}

}  // namespace

// Moves each world point into the camera frame, projects it with img_from_cam and takes the
// squared distance to the measured pixel. If the projection returns no value, the point gets
// kMaxResidual, so entry i always belongs to correspondence i. A point that projects 3 px right
// and 4 px below its measurement scores 25.
void ComputeSquaredPixelErrors(const std::vector<Point2DWithRay>& points2D,
                               const std::vector<Eigen::Vector3d>& points3D,
                               const Matrix3x4d& cam_from_world,
                               const ImgFromCamFunction& img_from_cam,
                               std::vector<double>* residuals) {
  const size_t num_points = points2D.size();
  THROW_CHECK_EQ(num_points, points3D.size());
  residuals->resize(num_points);
  for (size_t i = 0; i < num_points; ++i) {
    const std::optional<Eigen::Vector2d> projected =
        img_from_cam(TransformPoint(cam_from_world, points3D[i]));
    (*residuals)[i] = projected ? (*projected - points2D[i].point2D).squaredNorm() : kMaxResidual;
  }
}

////////////////////////////////////////////////////////////////////////////////
// P3PEstimator
////////////////////////////////////////////////////////////////////////////////

P3PEstimator::P3PEstimator(ImgFromCamFunction img_from_cam)
    : img_from_cam_(std::move(img_from_cam)) {}

// Needs exactly three correspondences. Only the rays reach the solver; the measured pixels matter
// later, in Residuals.
void P3PEstimator::Estimate(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                            std::vector<M_t>* cams_from_world) const {
  THROW_CHECK_EQ(points2D.size(), 3);
  THROW_CHECK_EQ(points3D.size(), 3);
  THROW_CHECK_NOTNULL(cams_from_world);
  const std::vector<Eigen::Vector3d> rays = {points2D[0].ray, points2D[1].ray, points2D[2].ray};
  std::vector<SolverPose> poses;
  SolveP3P(rays, points3D, &poses);
  SolverPosesToMatrices(poses, cams_from_world);
}

void P3PEstimator::Residuals(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                             const M_t& cam_from_world, std::vector<double>* residuals) const {
  ComputeSquaredPixelErrors(points2D, points3D, cam_from_world, img_from_cam_, residuals);
}

////////////////////////////////////////////////////////////////////////////////
// P3PBearingEstimator
////////////////////////////////////////////////////////////////////////////////

void P3PBearingEstimator::Estimate(const std::vector<X_t>& bearings3D,
                                   const std::vector<Y_t>& points3D,
                                   std::vector<M_t>* cams_from_world) {
  CHECK_GE(bearings3D.size(), 3);
  THROW_CHECK_EQ(bearings3D.size(), points3D.size());
  THROW_CHECK_NOTNULL(cams_from_world);
  std::vector<SolverPose> poses;
  SolveP3P(bearings3D, points3D, &poses);
  SolverPosesToMatrices(poses, cams_from_world);
}

// Errors here are angular rather than in pixels, so a threshold chosen for P3PEstimator does not
// carry over.
void P3PBearingEstimator::Residuals(const std::vector<X_t>& bearings3D,
                                    const std::vector<Y_t>& points3D, const M_t& cam_from_world,
                                    std::vector<double>* residuals) {
  ComputeSquaredAngularErrors(bearings3D, points3D, cam_from_world, residuals);
}

////////////////////////////////////////////////////////////////////////////////
// FourPointPoseEstimator
////////////////////////////////////////////////////////////////////////////////

void FourPointPoseEstimator::Estimate(const std::vector<X_t>& points2D,
                                      const std::vector<Y_t>& points3D, std::vector<M_t>* models) {
  THROW_CHECK_EQ(points2D.size(), 4);
  THROW_CHECK_EQ(points3D.size(), 4);
  THROW_CHECK_NOTNULL(models);
  std::vector<SolverPose> poses;
  std::vector<double> focal_lengths;
  SolveFourPointPose(points2D, points3D, &poses, &focal_lengths, /*filter_solutions=*/true);
  // Poses and focal lengths are parallel lists: entry i of both forms one model.
  models->resize(poses.size());
  for (size_t i = 0; i < poses.size(); ++i) {
    (*models)[i].cam_from_world = SolverPoseToMatrix(poses[i]);
    (*models)[i].focal_length = focal_lengths[i];
  }
}

// Projects with f * x / z and f * y / z and adds no principal point, so points2D must be given
// relative to it. With f = 1000, the camera point (0.1, 0, 2) lands at (50, 0).
void FourPointPoseEstimator::Residuals(const std::vector<X_t>& points2D,
                                       const std::vector<Y_t>& points3D, const M_t& model,
                                       std::vector<double>* residuals) {
  const size_t num_points2D = points2D.size();
  CHECK_EQ(num_points2D, points3D.size());
  residuals->resize(num_points2D);
  const double f = model.focal_length;
  for (size_t i = 0; i < num_points2D; ++i) {
    const Eigen::Vector3d x = TransformPoint(model.cam_from_world, points3D[i]);
    // Rejects points behind the camera and also depths so near zero that the divisions would blow
    // up.
    if (x.z() > std::numeric_limits<double>::epsilon()) {
      const double du = f * x.x() / x.z() - points2D[i].x();
      const double dv = f * x.y() / x.z() - points2D[i].y();
      (*residuals)[i] = du * du + dv * dv;
    } else {
      (*residuals)[i] = kMaxResidual;
    }
  }
}

////////////////////////////////////////////////////////////////////////////////
// EPnPEstimator
////////////////////////////////////////////////////////////////////////////////

EPnPEstimator::EPnPEstimator(ImgFromCamFunction img_from_cam)
    : img_from_cam_(std::move(img_from_cam)) {}

// Accepts four or more correspondences and yields one pose, or an empty list when ComputePose
// fails. It changes members, so one instance must not run two estimates at the same time.
void EPnPEstimator::Estimate(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                             std::vector<M_t>* cams_from_world) {
  THROW_CHECK_GE(points2D.size(), 4);
  THROW_CHECK_EQ(points2D.size(), points3D.size());
  THROW_CHECK_NOTNULL(cams_from_world);
  cams_from_world->clear();
  // Only the addresses are kept, so the helpers below read the caller's vectors directly and
  // depend on these being set first.
  points2D_ = &points2D;
  points3D_ = &points3D;
  Matrix3x4d cam_from_world;
  if (!ComputePose(&cam_from_world)) return;
  cams_from_world->resize(1);
  (*cams_from_world)[0] = cam_from_world;
}

void EPnPEstimator::Residuals(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                              const M_t& cam_from_world, std::vector<double>* residuals) const {
  ComputeSquaredPixelErrors(points2D, points3D, cam_from_world, img_from_cam_, residuals);
}

// Writes each camera-frame control point as an unknown and finds all four from the null space of
// M. The weights of the null vectors come from the fact that a rigid motion keeps distances
// between control points. Three starting guesses are refined, and the one with the smallest
// reprojection error wins.
bool EPnPEstimator::ComputePose(Matrix3x4d* cam_from_world) {
  ChooseControlPoints();
  if (!ComputeBarycentricCoordinates()) return false;

  const Eigen::Matrix<double, Eigen::Dynamic, 12> M = ComputeM();
  // M has three rows per point but the product is always 12x12, so the decomposition cost does not
  // grow with the number of points. Each point gives two independent equations: four points give 8
  // for 12 unknowns, leaving a null space of dimension four, hence four null vectors.
  const Eigen::Matrix<double, 12, 12> MtM = M.transpose() * M;
  const Eigen::JacobiSVD<Eigen::Matrix<double, 12, 12>> svd(
      MtM, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix<double, 12, 12>& Ut = svd.matrixU();

  // Null vectors v_0..v_3: the columns of the four smallest singular values.
  const auto null_vector = [&](int k) -> Eigen::Matrix<double, 12, 1> { return Ut.col(11 - k); };

  // Distance constraints between the control points.
  constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  Eigen::Matrix<double, 6, 10> L;
  Eigen::Matrix<double, 6, 1> rho;
  for (int r = 0; r < 6; ++r) {
    const int a = kPairs[r][0];
    const int b = kPairs[r][1];
    // For null vector k, d[k] is the difference between its parts for control points a and b.
    Eigen::Vector3d d[4];
    for (int k = 0; k < 4; ++k) {
      const Eigen::Matrix<double, 12, 1> v = null_vector(k);
      d[k] = v.segment<3>(3 * a) - v.segment<3>(3 * b);
    }
    // Expands the squared length of the weighted sum of d[0] to d[3]. The columns stand for the
    // beta products 00, 01, 11, 02, 12, 22, 03, 13, 23, 33; the column lists and the derivatives
    // below rely on this order. Mixed products occur twice, hence the factor 2.
    L.row(r) << d[0].dot(d[0]), 2 * d[0].dot(d[1]), d[1].dot(d[1]), 2 * d[0].dot(d[2]),
        2 * d[1].dot(d[2]), d[2].dot(d[2]), 2 * d[0].dot(d[3]), 2 * d[1].dot(d[3]),
        2 * d[2].dot(d[3]), d[3].dot(d[3]);
    rho(r) = (control_points_world_[a] - control_points_world_[b]).squaredNorm();
  }

  // Least-squares solution for the chosen beta products alone, treating them as independent
  // unknowns and the left-out ones as zero. Six equations cannot determine all ten products.
  const auto solve_columns = [&](std::initializer_list<int> columns) {
    Eigen::MatrixXd sub(6, static_cast<Eigen::Index>(columns.size()));
    int c = 0;
    for (const int column : columns) sub.col(c++) = L.col(column);
    // The eval copies the result into a plain matrix before the temporary decomposition it refers
    // to is destroyed.
    return Eigen::JacobiSVD<Eigen::MatrixXd>(sub, Eigen::ComputeFullU | Eigen::ComputeFullV)
        .solve(rho)
        .eval();
  };
  // The first two weights of the approximations from (b0 = beta0^2,
  // b1 = beta0 beta1, b2 = beta1^2).
  const auto first_two = [](const Eigen::VectorXd& b, Eigen::Vector4d* betas) {
    // Negating all products together handles a negative square. If b(0) and b(2) disagree in sign,
    // the second weight becomes 0.
    if (b(0) < 0) {
      (*betas)(0) = std::sqrt(-b(0));
      (*betas)(1) = b(2) < 0 ? std::sqrt(-b(2)) : 0.0;
    } else {
      (*betas)(0) = std::sqrt(b(0));
      (*betas)(1) = b(2) > 0 ? std::sqrt(b(2)) : 0.0;
    }
    // Restores the relative sign that the square roots lose: b = (4, -6, 9) first gives (2, 3),
    // then (-2, 3), whose product is -6.
    if (b(1) < 0) (*betas)(0) = -(*betas)(0);
  };

  Eigen::Vector4d betas[3];
  {
    // Columns 0, 1, 3 and 6 are the products containing beta0, so dividing by beta0 gives the
    // rest: b = (4, -6, 2, 0) becomes (2, -3, 1, 0).
    const Eigen::VectorXd b = solve_columns({0, 1, 3, 6});
    if (b(0) < 0) {
      betas[0](0) = std::sqrt(-b(0));
      for (int k = 1; k < 4; ++k) betas[0](k) = -b(k) / betas[0](0);
    } else {
      betas[0](0) = std::sqrt(b(0));
      for (int k = 1; k < 4; ++k) betas[0](k) = b(k) / betas[0](0);
    }
  }
  {
    const Eigen::VectorXd b = solve_columns({0, 1, 2});
    betas[1].setZero();
    first_two(b, &betas[1]);
  }
  {
    const Eigen::VectorXd b = solve_columns({0, 1, 2, 3, 4});
    betas[2].setZero();
    first_two(b, &betas[2]);
    // b(3) estimates beta0 * beta2, so this must follow first_two, which settles the size and sign
    // of beta0.
    betas[2](2) = b(3) / betas[2](0);
  }

  // Five Gauss-Newton steps on the distance constraints for each.
  for (Eigen::Vector4d& beta : betas) {
    for (int iter = 0; iter < 5; ++iter) {
      Eigen::Matrix<double, 6, 4> J;
      Eigen::Matrix<double, 6, 1> residual;
      for (int r = 0; r < 6; ++r) {
        const auto l = L.row(r);
        const double b0 = beta(0), b1 = beta(1), b2 = beta(2), b3 = beta(3);
        residual(r) = rho(r) - (l(0) * b0 * b0 + l(1) * b0 * b1 + l(2) * b1 * b1 + l(3) * b0 * b2 +
                                l(4) * b1 * b2 + l(5) * b2 * b2 + l(6) * b0 * b3 + l(7) * b1 * b3 +
                                l(8) * b2 * b3 + l(9) * b3 * b3);
        // The row of J holds the derivatives of the modelled squared distance by each beta. Since
        // residual is target minus model, the solved step is added.
        J(r, 0) = 2 * l(0) * b0 + l(1) * b1 + l(3) * b2 + l(6) * b3;
        J(r, 1) = l(1) * b0 + 2 * l(2) * b1 + l(4) * b2 + l(7) * b3;
        J(r, 2) = l(3) * b0 + l(4) * b1 + 2 * l(5) * b2 + l(8) * b3;
        J(r, 3) = l(6) * b0 + l(7) * b1 + l(8) * b2 + 2 * l(9) * b3;
      }
      beta += J.colPivHouseholderQr().solve(residual);
    }
  }

  Eigen::Matrix3d Rs[3];
  Eigen::Vector3d ts[3];
  double errors[3];
  // Each call overwrites the camera-frame members, so afterwards they belong to the last
  // candidate; only the rotation, translation and error are kept per candidate.
  for (int k = 0; k < 3; ++k) errors[k] = ComputeRT(Ut, betas[k], &Rs[k], &ts[k]);

  int best = 0;
  // Strict comparisons let the earlier candidate win a tie.
  if (errors[1] < errors[0]) best = 1;
  if (errors[2] < errors[best]) best = 2;
  cam_from_world->leftCols<3>() = Rs[best];
  cam_from_world->col(3) = ts[best];
  return true;
}

// Places the first control point at the centroid and the other three along the principal axes of
// the point cloud, one root-mean-square spread away. Points lying at +2 and -2 along an axis give
// an offset of 2.
void EPnPEstimator::ChooseControlPoints() {
  const std::vector<Eigen::Vector3d>& points3D = *points3D_;
  const size_t num_points = points3D.size();
  control_points_world_.resize(4);

  Eigen::Vector3d c0 = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& X : points3D) c0 += X;
  c0 /= static_cast<double>(num_points);
  control_points_world_[0] = c0;

  Eigen::Matrix<double, Eigen::Dynamic, 3> centred(num_points, 3);
  for (size_t i = 0; i < num_points; ++i) centred.row(i) = (points3D[i] - c0).transpose();
  const Eigen::Matrix3d scatter = centred.transpose() * centred;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(scatter, Eigen::ComputeFullU);
  for (int k = 0; k < 3; ++k) {
    const double k_scale = std::sqrt(svd.singularValues()(k) / static_cast<double>(num_points));
    control_points_world_[k + 1] = c0 + k_scale * svd.matrixU().col(k);
  }
}

// Expresses each world point as a weighted sum of the control points. Coplanar or collinear points
// have no spread along some axis, so a control point falls onto the centroid, the rank drops below
// 3 and the method returns false.
bool EPnPEstimator::ComputeBarycentricCoordinates() {
  const std::vector<Eigen::Vector3d>& points3D = *points3D_;
  Eigen::Matrix3d CC;
  for (int k = 0; k < 3; ++k) CC.col(k) = control_points_world_[k + 1] - control_points_world_[0];
  if (CC.colPivHouseholderQr().rank() < 3) return false;
  const Eigen::Matrix3d CC_inv = CC.inverse();
  alphas_.resize(points3D.size());
  for (size_t i = 0; i < points3D.size(); ++i) {
    const Eigen::Vector3d a = CC_inv * (points3D[i] - control_points_world_[0]);
    // The first weight makes the four sum to 1, so the same weights hold after any rigid motion.
    // For a = (0.2, 0.3, 0.1) they are (0.4, 0.2, 0.3, 0.1).
    alphas_[i] = Eigen::Vector4d(1.0 - a.sum(), a(0), a(1), a(2));
  }
  return true;
}

// A camera-frame point must be parallel to its ray, so their cross product is zero. Replacing the
// point by its weighted control points gives three linear equations in the 12 control point
// coordinates.
Eigen::Matrix<double, Eigen::Dynamic, 12> EPnPEstimator::ComputeM() const {
  const std::vector<Point2DWithRay>& points2D = *points2D_;
  Eigen::Matrix<double, Eigen::Dynamic, 12> M(3 * points2D.size(), 12);
  for (size_t i = 0; i < points2D.size(); ++i) {
    const Eigen::Matrix3d cross = CrossProductMatrix(points2D[i].ray);
    for (int j = 0; j < 4; ++j) {
      M.block<3, 3>(3 * i, 3 * j) = alphas_[i](j) * cross;
    }
  }
  return M;
}

// Rebuilds the camera-frame points from the betas, aligns the world points to them rigidly, and
// returns the summed reprojection error in pixels. It needs the weights from
// ComputeBarycentricCoordinates.
double EPnPEstimator::ComputeRT(const Eigen::Matrix<double, 12, 12>& Ut,
                                const Eigen::Vector4d& betas, Eigen::Matrix3d* R,
                                Eigen::Vector3d* t) {
  const std::vector<Eigen::Vector3d>& points3D = *points3D_;
  const size_t num_points = points3D.size();

  control_points_camera_.assign(4, Eigen::Vector3d::Zero());
  for (int k = 0; k < 4; ++k) {
    const Eigen::Matrix<double, 12, 1> v = Ut.col(11 - k);
    for (int j = 0; j < 4; ++j) control_points_camera_[j] += betas(k) * v.segment<3>(3 * j);
  }
  points_camera_.resize(num_points);
  for (size_t i = 0; i < num_points; ++i) {
    points_camera_[i].setZero();
    for (int j = 0; j < 4; ++j) points_camera_[i] += alphas_[i](j) * control_points_camera_[j];
  }
  // Only the first correspondence decides on which side of the camera the
  // points lie.
  if (points_camera_[0].z() < 0) {
    // The distance constraints are quadratic, so betas and -betas fit equally well and the overall
    // sign has to be chosen here.
    for (Eigen::Vector3d& C : control_points_camera_) C = -C;
    for (Eigen::Vector3d& P : points_camera_) P = -P;
  }

  // Removing both centroids separates rotation from translation: the rotation comes from the
  // centred points, and the translation then maps one centroid to the other.
  Eigen::Vector3d pc0 = Eigen::Vector3d::Zero();
  Eigen::Vector3d pw0 = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < num_points; ++i) {
    pc0 += points_camera_[i];
    pw0 += points3D[i];
  }
  pc0 /= static_cast<double>(num_points);
  pw0 /= static_cast<double>(num_points);
  Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
  for (size_t i = 0; i < num_points; ++i) {
    H += (points_camera_[i] - pc0) * (points3D[i] - pw0).transpose();
  }
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d V = svd.matrixV();
  *R = svd.matrixU() * V.transpose();
  if (R->determinant() < 0) {
    // A determinant of -1 means a reflection. Flipping the direction of the smallest singular
    // value turns it into a rotation at the least cost to the fit.
    V.col(2) = -V.col(2);
    *R = svd.matrixU() * V.transpose();
  }
  *t = pc0 - *R * pw0;

  Matrix3x4d cam_from_world;
  cam_from_world.leftCols<3>() = *R;
  cam_from_world.col(3) = *t;
  std::vector<double> residuals;
  ComputeSquaredPixelErrors(*points2D_, points3D, cam_from_world, img_from_cam_, &residuals);
  double error = 0.0;
  // Roots are taken first, so the error adds up distances rather than squares: residuals 9 and 16
  // give 7, not 25.
  for (const double residual : residuals) error += std::sqrt(residual);
  return error;
}

}  // namespace sfmkit
