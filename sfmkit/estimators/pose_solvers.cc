#include "sfmkit/estimators/pose_solvers.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "sfmkit/math/polynomial.h"

namespace sfmkit {
namespace {

// Polynomials in one unknown, coefficients from the constant term upwards.
using Poly = std::vector<double>;

Poly Add(const Poly& a, const Poly& b) {
  Poly c(std::max(a.size(), b.size()), 0.0);
  for (size_t i = 0; i < a.size(); ++i) c[i] += a[i];
  for (size_t i = 0; i < b.size(); ++i) c[i] += b[i];
  return c;
}

Poly Mul(const Poly& a, const Poly& b) {
  Poly c(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
  }
  return c;
}

Poly Scale(const Poly& a, double s) {
  Poly c = a;
  for (double& v : c) v *= s;
  return c;
}

// Real roots of a polynomial (ascending coefficients). Coefficients that are
// negligible against the largest one are dropped from the top, so that a
// vanishing leading term does not produce huge spurious roots; roots whose
// imaginary part is small are taken as real (close real roots come out of
// the eigenvalue solver as a complex pair).
std::vector<double> RealRoots(const Poly& ascending) {
  double max_abs = 0.0;
  for (const double c : ascending) max_abs = std::max(max_abs, std::abs(c));
  if (!(max_abs > 0.0) || !std::isfinite(max_abs)) return {};
  size_t degree = ascending.size() - 1;
  while (degree > 0 && std::abs(ascending[degree]) <= 1e-14 * max_abs) --degree;
  if (degree == 0) return {};
  Eigen::VectorXd descending(degree + 1);
  for (size_t i = 0; i <= degree; ++i) descending(i) = ascending[degree - i];
  Eigen::VectorXd real, imag;
  if (!FindPolynomialRootsCompanionMatrix(descending, &real, &imag)) return {};
  std::vector<double> roots;
  for (Eigen::Index i = 0; i < real.size(); ++i) {
    if (std::isfinite(real(i)) && std::abs(imag(i)) <= 1e-6 * (1.0 + std::abs(real(i)))) {
      roots.push_back(real(i));
    }
  }
  return roots;
}

SolverPose PoseFromRotationAndTranslation(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  const Eigen::Quaterniond q = Eigen::Quaterniond(R).normalized();
  SolverPose pose;
  pose.rotation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
  pose.translation = t;
  return pose;
}

bool IsFinite(const SolverPose& pose) {
  return pose.rotation.allFinite() && pose.translation.allFinite();
}

////////////////////////////////////////////////////////////////////////////////
// Three rays with known point distances.
////////////////////////////////////////////////////////////////////////////////

// The three depth equations of rays o_i + l_i d_i (unit d_i) whose points lie
// at the distances D_ij of the world points. Pair p of (0, 1), (0, 2), (1, 2)
// with indices (i, j) reads
//   l_i^2 + l_j^2 - 2 c l_i l_j + 2 e l_i - 2 g l_j + k = 0
// with c = d_i.d_j, e = d_i.o_ij, g = d_j.o_ij, k = |o_ij|^2 - D_ij^2 and
// o_ij = o_i - o_j.
struct DepthEquations {
  static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  std::array<double, 3> c{}, e{}, g{}, k{};

  Eigen::Vector3d Residuals(const Eigen::Vector3d& l) const {
    Eigen::Vector3d r;
    for (int p = 0; p < 3; ++p) {
      const double li = l(kPairs[p][0]);
      const double lj = l(kPairs[p][1]);
      r(p) = li * li + lj * lj - 2 * c[p] * li * lj + 2 * e[p] * li - 2 * g[p] * lj + k[p];
    }
    return r;
  }

  Eigen::Matrix3d Jacobian(const Eigen::Vector3d& l) const {
    Eigen::Matrix3d J = Eigen::Matrix3d::Zero();
    for (int p = 0; p < 3; ++p) {
      const int i = kPairs[p][0];
      const int j = kPairs[p][1];
      J(p, i) = 2 * l(i) - 2 * c[p] * l(j) + 2 * e[p];
      J(p, j) = 2 * l(j) - 2 * c[p] * l(i) - 2 * g[p];
    }
    return J;
  }

  // Polynomial of degree eight in l_0 whose roots include every solution's
  // l_0: l_1 = a1 + r1, l_2 = a2 + r2 with r1^2 = Q1 and r2^2 = Q2 from the
  // first two equations, substituted into the third, and both roots
  // r1, r2 removed by squaring.
  Poly EliminatedPolynomial() const {
    const Poly a1 = {g[0], c[0]};
    const Poly a2 = {g[1], c[1]};
    const Poly q1 = Add(Mul(a1, a1), Poly{-k[0], -2 * e[0], -1.0});
    const Poly q2 = Add(Mul(a2, a2), Poly{-k[1], -2 * e[1], -1.0});
    const double c12 = c[2];
    const Poly p0 = Add(Add(Add(Mul(a1, a1), q1), Add(Mul(a2, a2), q2)),
                        Add(Add(Scale(Mul(a1, a2), -2 * c12), Scale(a1, 2 * e[2])),
                            Add(Scale(a2, -2 * g[2]), Poly{k[2]})));
    const Poly p1 = Add(Add(Scale(a1, 2.0), Scale(a2, -2 * c12)), Poly{2 * e[2]});
    const Poly p2 = Add(Add(Scale(a2, 2.0), Scale(a1, -2 * c12)), Poly{-2 * g[2]});
    const double p12 = -2 * c12;
    const Poly C = Add(Add(Mul(p0, p0), Mul(Mul(p1, p1), q1)),
                       Add(Scale(Mul(q2, Mul(p2, p2)), -1.0), Scale(Mul(q2, q1), -p12 * p12)));
    const Poly D = Add(Scale(Mul(p0, p1), 2.0), Scale(Mul(q2, p2), -2 * p12));
    return Add(Mul(C, C), Scale(Mul(Mul(D, D), q1), -1.0));
  }

  // The depths l_1, l_2 of a root l_0: the sign combination of r1, r2 that
  // fits the third equation best.
  Eigen::Vector3d DepthsOfRoot(double l0) const {
    const double a1 = c[0] * l0 + g[0];
    const double a2 = c[1] * l0 + g[1];
    const double r1 = std::sqrt(std::max(0.0, a1 * a1 - (l0 * l0 + 2 * e[0] * l0 + k[0])));
    const double r2 = std::sqrt(std::max(0.0, a2 * a2 - (l0 * l0 + 2 * e[1] * l0 + k[1])));
    Eigen::Vector3d best(l0, a1 + r1, a2 + r2);
    double best_residual = std::numeric_limits<double>::infinity();
    for (const double s1 : {1.0, -1.0}) {
      for (const double s2 : {1.0, -1.0}) {
        const Eigen::Vector3d l(l0, a1 + s1 * r1, a2 + s2 * r2);
        const double residual = std::abs(Residuals(l)(2));
        if (residual < best_residual) {
          best_residual = residual;
          best = l;
        }
      }
    }
    return best;
  }

  // Newton steps on the three equations; false unless they end satisfied.
  bool Polish(Eigen::Vector3d* l) const {
    for (int iter = 0; iter < 10; ++iter) {
      const Eigen::Vector3d r = Residuals(*l);
      if (r.lpNorm<Eigen::Infinity>() < 1e-15) break;
      const Eigen::Vector3d step = Jacobian(*l).colPivHouseholderQr().solve(-r);
      if (!step.allFinite()) break;
      *l += step;
      if (step.lpNorm<Eigen::Infinity>() < 1e-15 * (1.0 + l->lpNorm<Eigen::Infinity>())) break;
    }
    return l->allFinite() && Residuals(*l).lpNorm<Eigen::Infinity>() < 1e-8;
  }
};

// Shared work of the central and the generalized three-ray solvers.
int SolveThreeRays(const Eigen::Vector3d origins[3], const Eigen::Vector3d raw_directions[3],
                   const Eigen::Vector3d points3D[3], bool central,
                   std::vector<SolverPose>* poses) {
  Eigen::Vector3d d[3];
  for (int i = 0; i < 3; ++i) {
    const double norm = raw_directions[i].norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return 0;
    d[i] = raw_directions[i] / norm;
    if (!origins[i].allFinite() || !points3D[i].allFinite()) return 0;
  }
  // Work in units of the largest point distance so that the polynomial's
  // coefficients stay balanced.
  double scale = 0.0;
  for (const auto& pair : DepthEquations::kPairs) {
    scale = std::max(scale, (points3D[pair[0]] - points3D[pair[1]]).norm());
  }
  if (!(scale > 0.0)) return 0;

  DepthEquations eqs;
  for (int p = 0; p < 3; ++p) {
    const int i = DepthEquations::kPairs[p][0];
    const int j = DepthEquations::kPairs[p][1];
    const Eigen::Vector3d o_ij = (origins[i] - origins[j]) / scale;
    const double dist = (points3D[i] - points3D[j]).norm() / scale;
    eqs.c[p] = d[i].dot(d[j]);
    eqs.e[p] = d[i].dot(o_ij);
    eqs.g[p] = d[j].dot(o_ij);
    eqs.k[p] = o_ij.squaredNorm() - dist * dist;
  }

  std::vector<double> l0_roots;
  const Poly octic = eqs.EliminatedPolynomial();
  if (central) {
    // Without offsets the polynomial is even: solve it in l_0^2.
    Poly quartic(5, 0.0);
    for (int i = 0; i <= 4; ++i) quartic[i] = octic[2 * i];
    for (const double mu : RealRoots(quartic)) {
      if (mu >= 0.0) l0_roots.push_back(std::sqrt(mu));
    }
  } else {
    l0_roots = RealRoots(octic);
  }

  std::vector<Eigen::Vector3d> depths;
  for (const double l0 : l0_roots) {
    Eigen::Vector3d l = eqs.DepthsOfRoot(l0);
    if (!eqs.Polish(&l)) continue;
    if ((l.array() < 0.0).any()) continue;
    const bool duplicate = std::any_of(
        depths.begin(), depths.end(),
        [&](const Eigen::Vector3d& other) { return (other - l).lpNorm<Eigen::Infinity>() < 1e-9; });
    if (!duplicate) depths.push_back(l);
  }

  Eigen::Matrix3d world;
  for (int i = 0; i < 3; ++i) world.col(i) = points3D[i];
  for (const Eigen::Vector3d& l : depths) {
    Eigen::Matrix3d on_rays;
    for (int i = 0; i < 3; ++i) on_rays.col(i) = origins[i] + scale * l(i) * d[i];
    const Eigen::Matrix4d fit = Eigen::umeyama(world, on_rays, /*with_scaling=*/false);
    const SolverPose pose =
        PoseFromRotationAndTranslation(fit.topLeftCorner<3, 3>(), fit.topRightCorner<3, 1>());
    if (IsFinite(pose)) poses->push_back(pose);
  }
  return static_cast<int>(poses->size());
}

////////////////////////////////////////////////////////////////////////////////
// Four points with unknown focal length.
////////////////////////////////////////////////////////////////////////////////

// Monomials x^a y^b z^c of degree at most 4, ordered by degree.
struct Monomials {
  std::vector<std::array<int, 3>> exponents;
  int index[5][5][5];

  Monomials() {
    for (int degree = 0; degree <= 4; ++degree) {
      for (int a = degree; a >= 0; --a) {
        for (int b = degree - a; b >= 0; --b) {
          const int c = degree - a - b;
          index[a][b][c] = static_cast<int>(exponents.size());
          exponents.push_back({a, b, c});
        }
      }
    }
  }
  int Index(const std::array<int, 3>& e) const { return index[e[0]][e[1]][e[2]]; }
};

const Monomials& MonomialTable() {
  static const Monomials table;
  return table;
}

constexpr int kNumQuadricTerms = 10;  // monomials of degree <= 2
constexpr int kNumCubicTerms = 20;    // monomials of degree <= 3
constexpr int kNumQuarticTerms = 35;  // monomials of degree <= 4
constexpr int kNumSolutions = 8;

// z^T Q z + l.z + c0.
struct Quadric {
  Eigen::Matrix3d Q = Eigen::Matrix3d::Zero();
  Eigen::Vector3d l = Eigen::Vector3d::Zero();
  double c0 = 0.0;

  double operator()(const Eigen::Vector3d& z) const { return z.dot(Q * z) + l.dot(z) + c0; }
  Eigen::Vector3d Gradient(const Eigen::Vector3d& z) const { return (Q + Q.transpose()) * z + l; }

  // Coefficients over the monomials of degree <= 2.
  std::array<double, kNumQuadricTerms> Coefficients() const {
    const Monomials& m = MonomialTable();
    std::array<double, kNumQuadricTerms> coeffs{};
    coeffs[m.Index({0, 0, 0})] = c0;
    for (int i = 0; i < 3; ++i) {
      std::array<int, 3> e{0, 0, 0};
      e[i] = 1;
      coeffs[m.Index(e)] += l(i);
      for (int j = 0; j < 3; ++j) {
        std::array<int, 3> ee{0, 0, 0};
        ++ee[i];
        ++ee[j];
        coeffs[m.Index(ee)] += Q(i, j);
      }
    }
    return coeffs;
  }
};

// (a + B z) . (c + D z).
Quadric ProductOfAffine(const Eigen::Vector3d& a, const Eigen::Matrix3d& B,
                        const Eigen::Vector3d& c, const Eigen::Matrix3d& D) {
  Quadric q;
  q.Q = B.transpose() * D;
  q.l = B.transpose() * c + D.transpose() * a;
  q.c0 = a.dot(c);
  return q;
}

// The real solutions of three quadrics in three unknowns with eight
// solutions: null space of the Macaulay matrix of degree 4, then the
// eigenvectors of multiplication by a generic linear form on it.
std::vector<Eigen::Vector3d> SolveThreeQuadrics(const std::array<Quadric, 3>& quadrics) {
  const Monomials& m = MonomialTable();
  Eigen::Matrix<double, 3 * kNumQuadricTerms, kNumQuarticTerms> macaulay;
  macaulay.setZero();
  for (int q = 0; q < 3; ++q) {
    const auto coeffs = quadrics[q].Coefficients();
    for (int s = 0; s < kNumQuadricTerms; ++s) {
      const auto& shift = m.exponents[s];
      for (int t = 0; t < kNumQuadricTerms; ++t) {
        const auto& term = m.exponents[t];
        macaulay(q * kNumQuadricTerms + s,
                 m.Index({shift[0] + term[0], shift[1] + term[1], shift[2] + term[2]})) +=
            coeffs[t];
      }
    }
  }
  if (!macaulay.allFinite()) return {};

  // The orthogonal complement of the row space: the last columns of Q in the
  // pivoted QR decomposition of the transpose.
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(macaulay.transpose());
  const Eigen::MatrixXd Qfull = qr.householderQ();
  const Eigen::MatrixXd null_space = Qfull.rightCols(kNumSolutions);

  // Multiplication by w = 0.57 x + 0.69 y + 0.45 z maps the rows of the
  // monomials of degree <= 3 to rows of degree <= 4.
  const double w[3] = {0.5701, 0.6883, 0.4486};
  Eigen::MatrixXd base = null_space.topRows(kNumCubicTerms);
  Eigen::MatrixXd shifted = Eigen::MatrixXd::Zero(kNumCubicTerms, kNumSolutions);
  for (int r = 0; r < kNumCubicTerms; ++r) {
    for (int v = 0; v < 3; ++v) {
      std::array<int, 3> e = m.exponents[r];
      ++e[v];
      shifted.row(r) += w[v] * null_space.row(m.Index(e));
    }
  }
  const Eigen::MatrixXd multiplication = base.colPivHouseholderQr().solve(shifted);
  if (!multiplication.allFinite()) return {};
  const Eigen::EigenSolver<Eigen::MatrixXd> eigen(multiplication);
  if (eigen.info() != Eigen::Success) return {};

  std::vector<Eigen::Vector3d> solutions;
  const Eigen::MatrixXcd vectors = null_space.cast<std::complex<double>>() * eigen.eigenvectors();
  for (int k = 0; k < kNumSolutions; ++k) {
    const std::complex<double> one = vectors(m.Index({0, 0, 0}), k);
    if (std::abs(one) < 1e-12 * vectors.col(k).norm()) continue;
    Eigen::Vector3d z;
    bool real = true;
    for (int v = 0; v < 3; ++v) {
      std::array<int, 3> e{0, 0, 0};
      e[v] = 1;
      const std::complex<double> value = vectors(m.Index(e), k) / one;
      if (std::abs(value.imag()) > 1e-4 * (1.0 + std::abs(value.real()))) real = false;
      z(v) = value.real();
    }
    if (!real || !z.allFinite()) continue;
    // Newton steps on the three quadrics.
    for (int iter = 0; iter < 10; ++iter) {
      Eigen::Vector3d r;
      Eigen::Matrix3d J;
      for (int q = 0; q < 3; ++q) {
        r(q) = quadrics[q](z);
        J.row(q) = quadrics[q].Gradient(z).transpose();
      }
      if (r.lpNorm<Eigen::Infinity>() < 1e-15) break;
      const Eigen::Vector3d step = J.colPivHouseholderQr().solve(-r);
      if (!step.allFinite()) break;
      z += step;
      if (step.lpNorm<Eigen::Infinity>() < 1e-15 * (1.0 + z.lpNorm<Eigen::Infinity>())) break;
    }
    double residual = 0.0;
    for (int q = 0; q < 3; ++q) residual = std::max(residual, std::abs(quadrics[q](z)));
    if (!(residual < 1e-9)) continue;
    const bool duplicate =
        std::any_of(solutions.begin(), solutions.end(), [&](const Eigen::Vector3d& other) {
          return (other - z).lpNorm<Eigen::Infinity>() < 1e-9 * (1.0 + z.lpNorm<Eigen::Infinity>());
        });
    if (!duplicate) solutions.push_back(z);
  }
  return solutions;
}

}  // namespace

Matrix3x4d SolverPoseToMatrix(const SolverPose& pose) {
  const Eigen::Quaterniond q(pose.rotation(0), pose.rotation(1), pose.rotation(2),
                             pose.rotation(3));
  Matrix3x4d matrix;
  matrix.leftCols<3>() = q.toRotationMatrix();
  matrix.col(3) = pose.translation;
  return matrix;
}

Rigid3d SolverPoseToRigid3d(const SolverPose& pose) {
  return Rigid3d(
      Eigen::Quaterniond(pose.rotation(0), pose.rotation(1), pose.rotation(2), pose.rotation(3)),
      pose.translation);
}

int SolveP3P(const std::vector<Eigen::Vector3d>& bearings,
             const std::vector<Eigen::Vector3d>& points3D, std::vector<SolverPose>* poses) {
  if (poses == nullptr) return 0;
  poses->clear();
  if (bearings.size() < 3 || points3D.size() < 3) return 0;
  const Eigen::Vector3d origins[3] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                                      Eigen::Vector3d::Zero()};
  return SolveThreeRays(origins, bearings.data(), points3D.data(), /*central=*/true, poses);
}

int SolveGeneralizedP3P(const std::vector<Eigen::Vector3d>& origins,
                        const std::vector<Eigen::Vector3d>& directions,
                        const std::vector<Eigen::Vector3d>& points3D,
                        std::vector<SolverPose>* poses) {
  if (poses == nullptr) return 0;
  poses->clear();
  if (origins.size() < 3 || directions.size() < 3 || points3D.size() < 3) return 0;
  return SolveThreeRays(origins.data(), directions.data(), points3D.data(), /*central=*/false,
                        poses);
}

int SolveFourPointPose(const std::vector<Eigen::Vector2d>& points2D,
                       const std::vector<Eigen::Vector3d>& points3D, std::vector<SolverPose>* poses,
                       std::vector<double>* focal_lengths, bool filter_solutions) {
  if (poses == nullptr || focal_lengths == nullptr) return 0;
  poses->clear();
  focal_lengths->clear();
  if (points2D.size() < 4 || points3D.size() < 4) return 0;

  // Normalise: the first world point becomes the origin, distances and
  // image coordinates are of order one.
  double world_scale = 0.0;
  double image_scale = 0.0;
  for (int i = 0; i < 4; ++i) {
    if (!points2D[i].allFinite() || !points3D[i].allFinite()) return 0;
    if (i > 0) world_scale += (points3D[i] - points3D[0]).norm() / 3.0;
    image_scale += points2D[i].norm() / 4.0;
  }
  if (!(world_scale > 0.0) || !(image_scale > 0.0)) return 0;
  Eigen::Vector2d uv[4];
  Eigen::Matrix3d A;  // rows: world points 1..3 relative to point 0
  for (int i = 0; i < 4; ++i) {
    uv[i] = points2D[i] / image_scale;
    if (i > 0) A.row(i - 1) = ((points3D[i] - points3D[0]) / world_scale).transpose();
  }
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(A);
  if (!(svd.singularValues()(2) > 1e-8 * svd.singularValues()(0))) return 0;
  const Eigen::Matrix3d A_inv = A.inverse();

  // With the projection matrix [M | p] scaled so that p = (u0, v0, 1), the
  // image rows of points 1..3 give m1 = a + B m3 and m2 = c + D m3.
  Eigen::Vector3d bu, bv;
  Eigen::Matrix3d Du = Eigen::Matrix3d::Zero(), Dv = Eigen::Matrix3d::Zero();
  for (int i = 1; i < 4; ++i) {
    bu(i - 1) = uv[i].x() - uv[0].x();
    bv(i - 1) = uv[i].y() - uv[0].y();
    Du(i - 1, i - 1) = uv[i].x();
    Dv(i - 1, i - 1) = uv[i].y();
  }
  const Eigen::Vector3d a = A_inv * bu;
  const Eigen::Matrix3d B = A_inv * Du * A;
  const Eigen::Vector3d c = A_inv * bv;
  const Eigen::Matrix3d D = A_inv * Dv * A;

  // The rows of M are mutually orthogonal.
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  const std::array<Quadric, 3> quadrics = {ProductOfAffine(a, B, zero, identity),
                                           ProductOfAffine(c, D, zero, identity),
                                           ProductOfAffine(a, B, c, D)};

  struct Candidate {
    SolverPose pose;
    double focal_length;
    double inconsistency;
  };
  std::vector<Candidate> candidates;
  for (const Eigen::Vector3d& m3 : SolveThreeQuadrics(quadrics)) {
    Eigen::Matrix3d M;
    M.row(0) = (a + B * m3).transpose();
    M.row(1) = (c + D * m3).transpose();
    M.row(2) = m3.transpose();
    // A proper projection has det M > 0 (the first point then lies in front).
    if (!(M.determinant() > 0.0)) continue;
    const double n1 = M.row(0).norm();
    const double n2 = M.row(1).norm();
    const double n3 = M.row(2).norm();
    const Eigen::Matrix3d R = (Eigen::Vector3d(1 / n1, 1 / n2, 1 / n3).asDiagonal() * M);
    const Eigen::Vector3d t(uv[0].x() / n1, uv[0].y() / n2, 1 / n3);
    const double f1 = n1 / n3;
    const double f2 = n2 / n3;
    const double f = 0.5 * (f1 + f2);
    const Eigen::Matrix3d R_proper = Eigen::Quaterniond(R).normalized().toRotationMatrix();
    // The translation that fits all four points best under R and f (more
    // accurate than the one read off the first point alone):
    // f (r1.X + t1) = u (r3.X + t3) and f (r2.X + t2) = v (r3.X + t3).
    Eigen::Matrix<double, 8, 3> T = Eigen::Matrix<double, 8, 3>::Zero();
    Eigen::Matrix<double, 8, 1> rhs;
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector3d X =
          i == 0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(A.row(i - 1).transpose());
      const Eigen::Vector3d RX = R_proper * X;
      T(2 * i, 0) = f;
      T(2 * i, 2) = -uv[i].x();
      rhs(2 * i) = uv[i].x() * RX.z() - f * RX.x();
      T(2 * i + 1, 1) = f;
      T(2 * i + 1, 2) = -uv[i].y();
      rhs(2 * i + 1) = uv[i].y() * RX.z() - f * RX.y();
    }
    const Eigen::Vector3d t_fit = T.colPivHouseholderQr().solve(rhs);
    const Eigen::Vector3d t_best = t_fit.allFinite() ? t_fit : t;
    bool in_front = t_best.z() > 0.0;
    for (int i = 1; i < 4; ++i) {
      if (!(R_proper.row(2).dot(A.row(i - 1)) + t_best.z() > 0.0)) in_front = false;
    }
    if (!in_front) continue;
    Candidate candidate;
    candidate.pose =
        PoseFromRotationAndTranslation(R_proper, world_scale * t_best - R_proper * points3D[0]);
    candidate.focal_length = f * image_scale;
    candidate.inconsistency = std::max(std::abs(f1 / f2 - 1), std::abs(f2 / f1 - 1));
    if (!IsFinite(candidate.pose) || !std::isfinite(candidate.focal_length)) continue;
    candidates.push_back(candidate);
  }

  if (filter_solutions) {
    const Candidate* best = nullptr;
    for (const Candidate& candidate : candidates) {
      if (best == nullptr || candidate.inconsistency < best->inconsistency) best = &candidate;
    }
    if (best != nullptr && best->inconsistency < 1.0) {
      poses->push_back(best->pose);
      focal_lengths->push_back(best->focal_length);
    }
  } else {
    for (const Candidate& candidate : candidates) {
      poses->push_back(candidate.pose);
      focal_lengths->push_back(candidate.focal_length);
    }
  }
  return static_cast<int>(poses->size());
}

}  // namespace sfmkit
