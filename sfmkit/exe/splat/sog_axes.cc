/*
 * Turns splats into SOG axes in two stages: BuildShRotation derives sparse band matrices from
 * EvalShBasis, and ConvertSplatsToSogAxes uses them while it rewrites positions, quaternions and
 * coefficients in place. Converting the same data twice therefore turns it twice. The order of the
 * functions in EvalShBasis fixes the rows and columns of the matrices.
 */
#include "sfmkit/exe/splat/sog_axes.h"

#include <cmath>

#include <Eigen/Dense>

#include "sfmkit/util/logging.h"

namespace sfmkit {

std::array<double, 15> EvalShBasis(double x, double y, double z) {
  const double xx = x * x, yy = y * y, zz = z * z;
  return {-0.4886025119029199 * y,
          0.4886025119029199 * z,
          -0.4886025119029199 * x,
          1.0925484305920792 * x * y,
          -1.0925484305920792 * y * z,
          0.31539156525252005 * (2 * zz - xx - yy),
          -1.0925484305920792 * x * z,
          0.5462742152960396 * (xx - yy),
          -0.5900435899266435 * y * (3 * xx - yy),
          2.890611442640554 * x * y * z,
          -0.4570457994644658 * y * (4 * zz - xx - yy),
          0.3731763325901154 * z * (2 * zz - 3 * xx - 3 * yy),
          -0.4570457994644658 * x * (4 * zz - xx - yy),
          1.445305721320277 * z * (xx - yy),
          -0.5900435899266435 * x * (xx - 3 * yy)};
}

std::vector<ShBandRotation> BuildShRotation() {
  Eigen::MatrixXd a(64, 15), b(64, 15);
  for (int i = 0; i < 64; ++i) {
    // The heights run from 63/64 down to -63/64, so r never reaches zero and no sample sits on a
    // pole.
    const double z = 1.0 - (2.0 * i + 1.0) / 64.0;
    const double r = std::sqrt(1.0 - z * z);
    const double phi = i * 2.399963229728653;
    const double x = r * std::cos(phi), y = r * std::sin(phi);
    const auto basis = EvalShBasis(x, y, z);
    // The turn carries (x, -z, y) to (x, y, z), so the M that solves a * M = b maps old
    // coefficients to new ones. In band 1 the second function becomes the negated first one, hence
    // new[0] = -old[1].
    const auto turned = EvalShBasis(x, -z, y);
    for (int j = 0; j < 15; ++j) {
      a(i, j) = basis[j];
      b(i, j) = turned[j];
    }
  }
  std::vector<ShBandRotation> rotations;
  const uint64_t offsets[3] = {0, 3, 8};
  for (int l = 1; l <= 3; ++l) {
    const uint64_t offset = offsets[l - 1];
    const int size = 2 * l + 1;
    const Eigen::MatrixXd al = a.middleCols(offset, size);
    const Eigen::MatrixXd bl = b.middleCols(offset, size);
    const Eigen::MatrixXd matrix = al.colPivHouseholderQr().solve(bl);
    // A turn keeps an orthonormal basis orthonormal, so the matrix times its transpose must be the
    // identity up to rounding.
    THROW_CHECK((matrix * matrix.transpose() - Eigen::MatrixXd::Identity(size, size))
                    .norm() < 1e-9)
        << "SH band " << l << " does not rotate orthogonally";
    ShBandRotation rotation;
    rotation.offset = offset;
    rotation.size = size;
    for (int row = 0; row < size; ++row) {
      for (int column = 0; column < size; ++column) {
        // Drops the rounding noise of the fit, leaving 3, 7 and 13 entries instead of 9, 25 and
        // 49.
        if (std::abs(matrix(row, column)) > 1e-12) {
          rotation.entries.push_back({static_cast<uint64_t>(row), static_cast<uint64_t>(column),
                                      matrix(row, column)});
        }
      }
    }
    rotations.push_back(std::move(rotation));
  }
  return rotations;
}

void ApplyShRotation(const std::vector<ShBandRotation>& rotations, uint64_t c, float* data,
                     uint64_t rows) {
  // Each band is summed here first, because its old coefficients must stay readable until all its
  // new ones are done.
  double temporary[15];
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t channel = 0; channel < 3; ++channel) {
      float* coefficients = data + (r * 3 + channel) * c;
      for (const ShBandRotation& band : rotations) {
        // Relies on the bands being in ascending order: with c = 8, band 3 would end at 8 + 7 =
        // 15, so the loop stops.
        if (band.offset + band.size > c) break;
        for (uint64_t i = 0; i < band.size; ++i) temporary[i] = 0.0;
        for (const auto& entry : band.entries) {
          temporary[entry.row] += entry.value * coefficients[band.offset + entry.column];
        }
        for (uint64_t i = 0; i < band.size; ++i) {
          coefficients[band.offset + i] = static_cast<float>(temporary[i]);
        }
      }
    }
  }
}

void ConvertSplatsToSogAxes(const std::vector<ShBandRotation>& rotations, SplatPlyData& splats) {
  constexpr double k = 0.7071067811865476;
  for (uint64_t i = 0; i < splats.count; ++i) {
    float* p = &splats.positions[3 * i];
    const float y = p[1];
    p[1] = p[2];
    p[2] = -y;
    float* q = &splats.rotations[4 * i];
    double w = q[0], x = q[1], qy = q[2], z = q[3];
    const double length = std::sqrt(w * w + x * x + qy * qy + z * z);
    // A zero, infinite or NaN quaternion becomes the identity; the others keep their length, as
    // nothing is normalised here.
    if (!std::isfinite(length) || !(length > 0)) {
      w = 1;
      x = qy = z = 0;
    }
    // The product t * q in w, x, y, z order, where t = (k, -k, 0, 0) is the turn of -90 degrees
    // about x.
    q[0] = static_cast<float>((w + x) * k);
    q[1] = static_cast<float>((x - w) * k);
    q[2] = static_cast<float>((qy + z) * k);
    q[3] = static_cast<float>((z - qy) * k);
  }
  if (!splats.sh_rest.empty() && splats.num_sh_rest > 0) {
    ApplyShRotation(rotations, splats.num_sh_rest / 3, splats.sh_rest.data(), splats.count);
  }
}

}  // namespace sfmkit
