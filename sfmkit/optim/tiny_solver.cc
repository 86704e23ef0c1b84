/*
 * Turns small tangent-space increments into updated unit quaternions, unit directions and relative
 * poses, and supplies the matching derivatives at a zero increment. Plus and PlusJacobian of the
 * sphere both take their axes from TangentBasis, and must keep doing so, because an increment
 * solved in one basis is meaningless in another. The pose manifold holds no arithmetic of its own:
 * it hands each part of its vectors to the quaternion or sphere manifold and places the results as
 * separate blocks.
 */
#include "sfmkit/optim/tiny_solver.h"

#include <cmath>

namespace sfmkit {

void QuaternionPlus(const double* q, const double* delta, double* q_plus_delta) {
  const double norm = std::hypot(delta[0], delta[1], delta[2]);
  double c = 1.0;
  double s = 0.5;
  // sin(norm / 2) / norm would be 0 / 0 here; the preset s = 0.5 is its limit.
  if (norm != 0.0) {
    c = std::cos(norm / 2);
    s = std::sin(norm / 2) / norm;
  }
  const double dx = s * delta[0];
  const double dy = s * delta[1];
  const double dz = s * delta[2];
  const double dw = c;

  // Hamilton product q * d: vector qw dv + dw qv + qv x dv, scalar
  // qw dw - qv . dv.
  const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
  // The inputs are fully read before the output is written, so q_plus_delta may be the same array
  // as q.
  double r[4];
  r[0] = qw * dx + dw * qx + (qy * dz - qz * dy);
  r[1] = qw * dy + dw * qy + (qz * dx - qx * dz);
  r[2] = qw * dz + dw * qz + (qx * dy - qy * dx);
  r[3] = qw * dw - (qx * dx + qy * dy + qz * dz);

  const double squared_norm = r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3];
  const double scale = squared_norm > 0 ? 1.0 / std::sqrt(squared_norm) : 1.0;
  for (int i = 0; i < 4; ++i) {
    q_plus_delta[i] = squared_norm > 0 ? r[i] * scale : r[i];
  }
}

void QuaternionPlusJacobian(const double* q, double* jacobian) {
  const double x = 0.5 * q[0], y = 0.5 * q[1], z = 0.5 * q[2], w = 0.5 * q[3];
  // Rows follow the output x, y, z, w and columns the increment. For the identity (0, 0, 0, 1) the
  // upper 3x3 block is 0.5 times the identity and the last row is zero.
  const double rows[12] = {w, -z, y,    //
                           z, w,  -x,   //
                           -y, x, w,    //
                           -x, -y, -z};
  for (int i = 0; i < 12; ++i) {
    jacobian[i] = rows[i];
  }
}

void UnitQuaternionManifold::Plus(const double* x, const double* delta,
                                  double* x_plus_delta) const {
  QuaternionPlus(x, delta, x_plus_delta);
}

void UnitQuaternionManifold::PlusJacobian(const double* x, double* jacobian) const {
  QuaternionPlusJacobian(x, jacobian);
}

namespace {

// Orthonormal basis (b1, b2) of the tangent plane of the unit sphere at the
// direction of x.
void TangentBasis(const double* x, Eigen::Vector3d* b1, Eigen::Vector3d* b2) {
  Eigen::Vector3d n(x[0], x[1], x[2]);
  if (n.squaredNorm() > 0) {
    n /= n.norm();
  }
  // Close to the z axis (-n.y, n.x, 0) has almost no length to divide by, so the other form is
  // used. For x = (0, 0, 2) it gives b1 = (0, -1, 0) and b2 = (1, 0, 0).
  if (std::abs(n.x()) <= 1e-12 * std::abs(n.z()) &&
      std::abs(n.y()) <= 1e-12 * std::abs(n.z())) {
    *b1 = Eigen::Vector3d(0, -n.z(), n.y()) / std::hypot(n.y(), n.z());
  } else {
    *b1 = Eigen::Vector3d(-n.y(), n.x(), 0) / std::hypot(n.x(), n.y());
  }
  *b2 = n.cross(*b1);
}

}  // namespace

void UnitSphereManifold::Plus(const double* x, const double* delta,
                              double* x_plus_delta) const {
  Eigen::Vector3d b1, b2;
  TangentBasis(x, &b1, &b2);
  Eigen::Vector3d y = Eigen::Vector3d(x[0], x[1], x[2]) + delta[0] * b1 + delta[1] * b2;
  if (y.squaredNorm() > 0) {
    y /= y.norm();
  }
  x_plus_delta[0] = y.x();
  x_plus_delta[1] = y.y();
  x_plus_delta[2] = y.z();
}

void UnitSphereManifold::PlusJacobian(const double* x, double* jacobian) const {
  Eigen::Vector3d b1, b2;
  TangentBasis(x, &b1, &b2);
  for (int j = 0; j < 3; ++j) {
    jacobian[2 * j] = b1[j];
    jacobian[2 * j + 1] = b2[j];
  }
}

void RelativePoseManifold::Plus(const double* x, const double* delta,
                                double* x_plus_delta) const {
  rotation_manifold.Plus(x, delta, x_plus_delta);
  // The offsets differ because the quaternion takes four parameters but only three increments.
  translation_manifold.Plus(x + 4, delta + 3, x_plus_delta + 4);
}

void RelativePoseManifold::PlusJacobian(const double* x, double* jacobian) const {
  for (int i = 0; i < kAmbientSize * kTangentSize; ++i) {
    jacobian[i] = 0;
  }
  double rotation[12];
  rotation_manifold.PlusJacobian(x, rotation);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 3; ++c) {
      jacobian[r * kTangentSize + c] = rotation[r * 3 + c];
    }
  }
  double translation[6];
  translation_manifold.PlusJacobian(x + 4, translation);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 2; ++c) {
      // The block starts at row 4, column 3; its first entry lands at 4 * 5 + 3 = 23.
      jacobian[(4 + r) * kTangentSize + 3 + c] = translation[r * 2 + c];
    }
  }
}

// Tolerances may be zero: Solve compares strictly, so a zero tolerance never ends the solve. The
// radius must be positive because Solve divides by it.
void TinySolverTypes::Options::Check() const {
  THROW_CHECK_GT(max_num_iterations, 0);
  THROW_CHECK_GE(gradient_tolerance, 0);
  THROW_CHECK_GE(parameter_tolerance, 0);
  THROW_CHECK_GE(function_tolerance, 0);
  THROW_CHECK_GE(cost_threshold, 0);
  THROW_CHECK_GT(initial_trust_region_radius, 0);
}

}  // namespace sfmkit
