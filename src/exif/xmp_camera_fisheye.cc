/*
 * Turns a polynomial fisheye calibration into a focal length, an affine part and three shape
 * coefficients. `fit_fisheye` checks the input, computes the focal length and affine part
 * directly, and hands them to `FitShape` in a `Lens`. `FitShape` finds the range of angles that
 * matters, samples the lens there, solves a weighted least-squares problem through `Solve`, and
 * measures the result on the same samples. A failure text from `FitShape` is not fatal: the caller
 * then logs a warning and uses the equidistant shape.
 */
#include "src/exif/xmp_camera_fisheye.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "src/common/log.h"

namespace corvane::exif {
namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;
// The scan limits are in the normalised angle t, where 1 stands for 90°, so the scan ends just
// short of 90° in steps of 0.000999.
constexpr int kScanSteps = 1000;
constexpr double kScanEnd = 0.999;
constexpr int kBisections = 80;
constexpr int kSamples = 400;
constexpr double kErrorLimitPx = 2.0;

common::ScaramuzzaShape Shape(double a2, double a3, double a4, double c, double d, double e) {
  common::ScaramuzzaShape shape;
  shape.a2 = a2;
  shape.a3 = a3;
  shape.a4 = a4;
  shape.c = c;
  shape.d = d;
  shape.e = e;
  return shape;
}

// Horner's scheme from the highest coefficient down; an empty polynomial gives 0.
double Evaluate(const std::vector<double>& p, double t) {
  double value = 0.0;
  for (auto it = p.rbegin(); it != p.rend(); ++it) value = value * t + *it;
  return value;
}

// Horner's scheme on the derivative. The index stops at 1 because the constant term drops out: for
// {0, 1, -1000} it computes -2000 t + 1.
double Derivative(const std::vector<double>& p, double t) {
  double value = 0.0;
  for (std::size_t i = p.size(); i-- > 1;) value = value * t + static_cast<double>(i) * p[i];
  return value;
}

// Solves the 3x3 system by Gauss-Jordan elimination with partial pivoting
// (ties go to the later row); none when a pivot is not above 1e-14 times
// the matrix's largest entry.
std::optional<std::array<double, 3>> Solve(std::array<std::array<double, 3>, 3> a,
                                           std::array<double, 3> b) {
  double largest = 0.0;
  for (const auto& row : a) {
    for (double v : row) largest = std::max(largest, std::abs(v));
  }
  // An all-zero matrix has no scale to measure the pivots against.
  if (!(largest > 0.0)) return std::nullopt;
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col; row < 3; ++row) {
      if (std::abs(a[row][col]) >= std::abs(a[pivot][col])) pivot = row;
    }
    // The negated test also refuses a NaN pivot.
    if (!(std::abs(a[pivot][col]) > 1e-14 * largest)) return std::nullopt;
    std::swap(a[col], a[pivot]);
    std::swap(b[col], b[pivot]);
    // Clears the column above the pivot as well as below it, so only the diagonal remains and no
    // back substitution is needed.
    for (int row = 0; row < 3; ++row) {
      if (row == col) continue;
      // Must be computed before the inner loop, which overwrites a[row][col].
      const double factor = a[row][col] / a[col][col];
      for (int k = 0; k < 3; ++k) a[row][k] -= factor * a[col][k];
      b[row] -= factor * b[col];
    }
  }
  return std::array<double, 3>{b[0] / a[0][0], b[1] / a[1][1], b[2] / a[2][2]};
}

// Holds the polynomial by reference, so it must not outlive the calibration. c, d and e are
// already divided by F, and `det` is c - d * e.
struct Lens {
  const std::vector<double>& p;
  double F, f, c, d, e, det;
};

// The shape fit; a failure message, or the coefficients with the fit error.
struct ShapeFit {
  std::string failure;
  std::array<double, 3> a{};
  double error = 0.0;
};

// Fits a2, a3 and a4 so that the model's rays match the polynomial's over the angles seen in the
// image. The checks run in order, and the first that fails returns its text.
ShapeFit FitShape(const Lens& lens, double cx, double cy, double width, double height) {
  const double p0 = lens.p[0];
  if (std::abs(p0) > 1e-9) {
    return {fmt::format("p0 is {} rather than 0, so the optical axis would not land on the "
                        "principal point",
                        p0)};
  }
  double corner_radius = 0.0;
  bool have_radius = false;
  for (auto [x, y] : {std::array<double, 2>{0.0, 0.0}, {width, 0.0}, {0.0, height},
                      {width, height}}) {
    const double u = x - cx, v = y - cy;
    // Undoes u = c * xp + d * yp, v = e * xp + yp, to get the radius before the affine part acted
    // on it.
    const double xp = (u - lens.d * v) / lens.det;
    const double yp = (lens.c * v - lens.e * u) / lens.det;
    const double r = std::sqrt(xp * xp + yp * yp);
    if (std::isnan(r)) continue;
    if (!have_radius || r > corner_radius) corner_radius = r;
    have_radius = true;
  }

  double t_max = kScanEnd;
  // Finds how far the radius keeps growing with the angle. If the slope reaches zero at 70° (t =
  // 0.7778), step 779 is the first to fail and `t_max` becomes 778 steps, about 0.7772. A failure
  // at the first step gives 0, which is refused below.
  for (int i = 1; i <= kScanSteps; ++i) {
    const double t = i * kScanEnd / kScanSteps;
    if (Derivative(lens.p, t) <= 0.0) {
      t_max = (i - 1) * kScanEnd / kScanSteps;
      break;
    }
  }
  double t_fit = t_max;
  // The lens reaches beyond the farthest corner, so the fit stops at the angle that lands on it.
  // Bisection works because the scan found the radius rising up to `t_max`.
  if (lens.F * Evaluate(lens.p, t_max) > corner_radius) {
    double low = 0.0, high = t_max;
    for (int i = 0; i < kBisections; ++i) {
      const double mid = 0.5 * (low + high);
      if (corner_radius > lens.F * Evaluate(lens.p, mid)) {
        low = mid;
      } else {
        high = mid;
      }
    }
    t_fit = high;
  }
  if (!(t_fit > 0.001)) return {"the polynomial is not increasing near the optical axis"};

  struct Sample {
    double theta, rho, z, g, j;
  };
  std::vector<Sample> samples;
  samples.reserve(kSamples);
  std::array<std::array<double, 3>, 3> normal{};
  std::array<double, 3> rhs{};
  // Starts at 1 because at angle 0 the sine below is 0 and z would be 0 / 0.
  for (int i = 1; i <= kSamples; ++i) {
    const double t = i * t_fit / kSamples;
    const double theta = t * kHalfPi;
    const double rho = lens.F * Evaluate(lens.p, t) / lens.f;
    // The z that puts the ray (rho, z) at exactly `theta`; this is the value the quartic has to
    // match.
    const double z = rho * std::cos(theta) / std::sin(theta);
    // Change of the radius in pixels per radian; the factor 2 / pi converts from t to theta.
    const double g = Derivative(lens.p, t) * lens.F * 2.0 / std::numbers::pi;
    // Pixels of error per unit of error in z, since the angle atan2(rho, z) changes with z by rho
    // / (z² + rho²). Weighting by it makes the fit minimise pixel error rather than error in z.
    const double j = rho * g / (z * z + rho * rho);
    samples.push_back({theta, rho, z, g, j});
    const double powers[3] = {rho * rho, rho * rho * rho, rho * rho * rho * rho};
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) normal[a][b] += j * j * powers[a] * powers[b];
      // The model's constant term is fixed at 1, so it moves to the right-hand side and only three
      // unknowns remain.
      rhs[a] += j * j * (z - 1.0) * powers[a];
    }
  }
  const auto solved = Solve(normal, rhs);
  if (!solved) return {"the fit is degenerate over this field"};
  const auto [a2, a3, a4] = *solved;

  double error = 0.0;
  for (const Sample& s : samples) {
    const double r = s.rho;
    const double z = 1.0 + a2 * r * r + a3 * r * r * r + a4 * r * r * r * r;
    const double slope = 2.0 * a2 * r + 3.0 * a3 * r * r + 4.0 * a4 * r * r * r;
    // The ray angle grows with the radius only while z > r * z'(r). Otherwise two radii would
    // share one angle.
    if (!(z > r * slope)) {
      return {fmt::format("the fitted lens folds back on itself at {:.1f}° off the axis",
                          s.theta * 180.0 / std::numbers::pi)};
    }
    // Angle error in radians times pixels per radian gives the error in pixels.
    const double e = std::abs(std::atan2(s.rho, z) - s.theta) * s.g;
    if (!std::isnan(e)) error = std::max(error, e);
  }
  if (error > kErrorLimitPx) {
    return {fmt::format("the closest fit is still {:.2f} px off (limit {} px)", error,
                        kErrorLimitPx)};
  }
  // The empty failure text is what marks success for the caller.
  return {"", *solved, error};
}

}  // namespace

FisheyeFit fit_fisheye(const XmpFisheyeCalibration& calibration, double cx, double cy,
                       double width, double height) {
  const auto& p = calibration.polynomial;
  const double C = calibration.affine[0], D = calibration.affine[1], E = calibration.affine[2],
               F = calibration.affine[3];
  const bool finite = std::isfinite(C) && std::isfinite(D) && std::isfinite(E) &&
                      std::isfinite(F) &&
                      std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); });
  if (!finite) return FisheyeUnusable{"a non-finite value"};
  if (!(C > 0.0) || !(F > 0.0)) {
    return FisheyeUnusable{
        fmt::format("the affine diagonal must be positive, got C = {}, F = {}", C, F)};
  }
  // Has to come before p[1] is read. An empty polynomial gets this far, since the finiteness check
  // passes on no elements.
  if (p.size() < 2) {
    return FisheyeUnusable{fmt::format(
        "the polynomial needs at least p0 and p1, got {} coefficient(s)", p.size())};
  }
  if (!(p[1] > 0.0)) return FisheyeUnusable{fmt::format("p1 must be positive, got {}", p[1])};
  // Normalises by F so that the lower right entry is 1. C = 1000, D = 500, E = 2000, F = 1000
  // gives c = 1, d = -0.5, e = -2 and `det` 0, which is refused.
  const double c = C / F, d = -D / F, e = -E / F;
  const double det = c - d * e;
  if (!(det > 1e-6)) {
    return FisheyeUnusable{fmt::format(
        "the affine matrix is degenerate or mirrored (det {} after normalising)", det)};
  }
  // The radius per radian at the optical axis, F * p1 per 90°. With F = 1000 and p1 = 1 it is
  // about 636.6 px.
  const double f = 2.0 * F * p[1] / std::numbers::pi;

  const ShapeFit fit = FitShape(Lens{p, F, f, c, d, e, det}, cx, cy, width, height);
  if (!fit.failure.empty()) {
    log::Warn(kFisheyeTarget,
              "Xmp.Camera.FisheyePolynomial not used ({}); the lens shape starts from the "
              "equidistant seed and is left to the solver",
              fit.failure);
    // These are the leading terms of rho / tan(rho) = 1 - rho²/3 - rho⁴/45 - ..., the z of a lens
    // whose angle equals its normalised radius.
    return FisheyeSeeded{f, Shape(-1.0 / 3.0, 0.0, -1.0 / 45.0, c, d, e)};
  }
  return FisheyeFitted{f, Shape(fit.a[0], fit.a[1], fit.a[2], c, d, e), fit.error};
}

}  // namespace corvane::exif
