/*
 * Projects splats one at a time in double precision, first deciding whether a splat is visible and
 * then building its nine-value screen record. Project moves the mean into camera space, culls, and
 * hands the scaled axes to ProjectMeanCov, which returns a pixel mean and covariance. It gets
 * these from sigma points for the Scaramuzza model and from a Jacobian for the others. The blurred
 * covariance is inverted into a conic, which sets the screen extent and, through
 * SplatOverlapsTile, the tile hits. No state is shared between splats, and result g belongs to
 * input splat g even when it is culled.
 */
#include "crates/marrel-render/projection_reference.h"

#include <algorithm>
#include <cmath>

namespace marrel::render::reference {
namespace {

using Mat3 = std::array<Vec3, 3>;  // columns

bool Finite(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The unit ray's x and y, the inverse length of the point, and the factor k that takes (ux, uy) to
// the image plane before the affine map and the focal lengths.
struct Solve {
  double ux, uy, inv_norm, k, k_r, k_z;
};

// Finds the image radius rho at which the ray (r, uz) is parallel to (rho, f(rho)), that is, the
// root of g = r * f(rho) - uz * rho on [0, smax]. No division by uz is needed for this, so rays at
// or beyond 90 degrees from the axis work too.
Solve SolveScaramuzza(const Vec3& p, const ScaramuzzaParams& s) {
  const double a2 = s.a2, a3 = s.a3, a4 = s.a4, smax = s.s_max;
  const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  const double inv = 1 / std::max(n, 1e-12);
  const double ux = p[0] * inv, uy = p[1] * inv, uz = p[2] * inv;
  const double r = std::sqrt(ux * ux + uy * uy);
  const double s2 = smax * smax;
  const double fmax = 1 + a2 * s2 + a3 * s2 * smax + a4 * s2 * s2;
  // g starts at r when rho is 0. If it is still positive at smax, the ray lies past the model's
  // range and k becomes smax / r, which pins the point to radius smax.
  const bool outside = r * fmax - uz * smax > 0;
  double lo = 0, hi = smax, rho = std::min(std::atan2(r, uz), smax);
  // Eight steps of Newton's method inside a bracket: a positive g puts the root above rho and
  // raises lo, otherwise hi drops to rho.
  for (int i = 0; i < 8; ++i) {
    const double rho2 = rho * rho;
    const double f = 1 + a2 * rho2 + a3 * rho2 * rho + a4 * rho2 * rho2;
    const double df = 2 * a2 * rho + 3 * a3 * rho2 + 4 * a4 * rho2 * rho;
    const double g = r * f - uz * rho, dg = r * df - uz;
    if (g > 0) {
      lo = rho;
    } else {
      hi = rho;
    }
    const double cand = rho - g / dg;
    // A Newton step is taken when g is falling and the candidate stays in the bracket. Otherwise
    // the bracket is halved, so a flat or rising g cannot throw rho out of range.
    rho = (dg < 0 && cand >= lo && cand <= hi) ? cand : 0.5 * (lo + hi);
  }
  const double q = 2 * a2 + 3 * a3 * rho + 4 * a4 * rho * rho;
  // gc is the slope of g at the root, since f'(rho) equals rho * q. The cap at -1e-4 keeps it
  // negative and away from zero for the divisions below.
  const double gc = std::min(r * rho * q - uz, -1e-4);
  // Near the axis rho / r becomes 0 / 0, so its limit 1 / uz is used; straight ahead this gives k
  // = 1.
  const double kin = r < 1e-8 ? 1 / uz : rho / std::max(r, 1e-8);
  const double rc = std::max(r, 1e-4);
  const double kout = smax / rc;
  return {ux, uy, inv, outside ? kout : kin, outside ? kout / (rc * rc) : kin * kin * q / gc,
          outside ? 0 : kin / gc};
}

// Applies a rational radial factor and the tangential terms to the normalised point. With all
// coefficients zero it equals the pinhole projection. p[2] must not be zero, which Project ensures
// by culling depths under 0.01.
Vec2 Brown(const Vec3& p, const BrownParams& b, const PinholeParams& pin) {
  const double xn = p[0] / p[2], yn = p[1] / p[2];
  const double r2 = xn * xn + yn * yn, r4 = r2 * r2;
  const double num = 1 + b.k1 * r2 + b.k2 * r4 + b.k3 * r4 * r2 + b.k4 * r4 * r4;
  const double den = 1 + b.q1 * r2 + b.q2 * r4 + b.q3 * r4 * r2;
  const double rad = num / den;
  const double xd = xn * rad + 2.0 * b.p1 * xn * yn + b.p2 * (r2 + 2 * xn * xn);
  const double yd = yn * rad + 2.0 * b.p2 * xn * yn + b.p1 * (r2 + 2 * yn * yn);
  return {pin.fx * xd + pin.cx, pin.fy * yd + pin.cy};
}

// Returns the splat's three scaled axes in camera space as columns, so that m times its transpose
// is the 3D covariance. q must be of unit length with w first, and viewmat is read column by
// column.
Mat3 Axes(const Vec3& s, const std::array<double, 4>& q, const ProjectUniforms& u) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const Mat3 rot = {Vec3{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                    Vec3{2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                    Vec3{2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
  Mat3 m{};
  for (int j = 0; j < 3; ++j) {
    for (int row = 0; row < 3; ++row) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += u.viewmat[k * 4 + row] * rot[j][k];
      m[j][row] = v * s[j];
    }
  }
  return m;
}

// Pixel mean and covariance, the latter stored as xx, xy, yy and without the blur that Project
// adds.
struct MeanCov {
  Vec2 mean;
  Vec3 cov;
};

// The Scaramuzza branch pushes sample points through the full model, so its mean also shifts with
// the curvature of the lens. The other branch projects the mean exactly and linearises the
// covariance around it.
MeanCov ProjectMeanCov(const Vec3& s, const std::array<double, 4>& q, const Vec3& mu,
                       const ProjectUniforms& u) {
  const Mat3 m = Axes(s, q, u);
  const PinholeParams& pin = u.pinhole_params;
  MeanCov r{};
  if (const auto* sc = std::get_if<ScaramuzzaParams>(&u.camera_model)) {
    // The samples are projected without the principal point, which is added back once to the final
    // mean.
    const PinholeParams p0pin{pin.fx, pin.fy, 0, 0};
    const Vec2 p0 = ProjectPoint(mu, *sc, p0pin);
    std::array<Vec2, 6> ys{};
    for (int j = 0; j < 3; ++j) {
      for (int sign = 0; sign < 2; ++sign) {
        Vec3 pt = mu;
        // Six points at plus and minus sqrt(3) standard deviations along the axes, weighted 1/6
        // apiece, reproduce the 3D covariance: 2 * 3 / 6 = 1 per axis.
        for (int k = 0; k < 3; ++k) pt[k] += (sign == 0 ? 1 : -1) * std::sqrt(3.0) * m[j][k];
        const Vec2 pr = ProjectPoint(pt, *sc, p0pin);
        ys[2 * j + sign] = {pr[0] - p0[0], pr[1] - p0[1]};
      }
    }
    Vec2 mean{0, 0};
    for (const Vec2& y : ys) mean = {mean[0] + y[0] / 6, mean[1] + y[1] / 6};
    // The centre sample sits at offset zero, so its deviation is -mean. It has weight 0 in the
    // mean but 2 in the covariance: a mean shift of 1 pixel in x adds 2 to xx.
    Vec3 cov = {2 * mean[0] * mean[0], 2 * mean[0] * mean[1], 2 * mean[1] * mean[1]};
    for (const Vec2& y : ys) {
      const double dx = y[0] - mean[0], dy = y[1] - mean[1];
      cov = {cov[0] + dx * dx / 6, cov[1] + dx * dy / 6, cov[2] + dy * dy / 6};
    }
    r.mean = {p0[0] + mean[0] + pin.cx, p0[1] + mean[1] + pin.cy};
    r.cov = cov;
    return r;
  }
  r.mean = ProjectPoint(mu, u.camera_model, pin);
  std::array<Vec2, 3> j{};
  const auto& lim = u.jacobian_clamp_limits;
  if (const auto* b = std::get_if<BrownParams>(&u.camera_model)) {
    j = JacobianBrown(mu, *b, pin, lim);
  } else {
    // The clamp affects the Jacobian's depth column but not the mean, and keeps splats far off
    // axis from getting an enormous covariance.
    const double tx = std::clamp(mu[0] / mu[2], double{lim.lim_neg_x}, double{lim.lim_pos_x});
    const double ty = std::clamp(mu[1] / mu[2], double{lim.lim_neg_y}, double{lim.lim_pos_y});
    j = {Vec2{pin.fx / mu[2], 0}, Vec2{0, pin.fy / mu[2]},
         Vec2{-pin.fx * tx / mu[2], -pin.fy * ty / mu[2]}};
  }
  std::array<Vec2, 3> t{};
  // t[c] is axis c carried to pixels by the Jacobian; the covariance is the sum of the outer
  // products of these three vectors.
  for (int c = 0; c < 3; ++c) {
    for (int e = 0; e < 2; ++e) t[c][e] = j[0][e] * m[c][0] + j[1][e] * m[c][1] + j[2][e] * m[c][2];
  }
  Vec3 cov{};
  for (int c = 0; c < 3; ++c) {
    cov[0] += t[c][0] * t[c][0];
    cov[1] += t[c][0] * t[c][1];
    cov[2] += t[c][1] * t[c][1];
  }
  const double mx = std::max({std::abs(cov[0]), std::abs(cov[1]), std::abs(cov[2])});
  // One common factor shrinks all three entries, so the ellipse keeps its shape: a largest entry
  // of 1e20 scales them by 0.01. An infinite entry turns into NaN here and is culled by Project's
  // finite check.
  if (mx > 1e18) {
    for (double& c : cov) c *= 1e18 / mx;
  }
  r.cov = cov;
  return r;
}

// Offsets by 0.5 before the checks: 0.25 is stored as 0.75 and 120 as 100. Infinity and NaN become
// 0, not a clamp limit.
double StoredChannel(double v) {
  double t = v + 0.5;
  if (!std::isfinite(t)) t = 0;
  return std::clamp(t, -100.0, 100.0);
}

}  // namespace

// The pinhole formula is the fallback when the model is neither Brown nor Scaramuzza. It and Brown
// divide by p[2], so callers must rule out zero depth.
Vec2 ProjectPoint(const Vec3& p, const RenderCameraModel& model, const PinholeParams& pin) {
  if (const auto* b = std::get_if<BrownParams>(&model)) return Brown(p, *b, pin);
  if (const auto* s = std::get_if<ScaramuzzaParams>(&model)) {
    const Solve sv = SolveScaramuzza(p, *s);
    const double xi = sv.k * sv.ux, yi = sv.k * sv.uy;
    return {pin.fx * (s->c * xi + s->d * yi) + pin.cx, pin.fy * (s->e * xi + yi) + pin.cy};
  }
  return {pin.fx * p[0] / p[2] + pin.cx, pin.fy * p[1] / p[2] + pin.cy};
}

std::array<Vec2, 3> JacobianBrown(const Vec3& p, const BrownParams& b, const PinholeParams& pin,
                                  const JacobianClampLimits& lim) {
  const double z = p[2];
  const double tx = std::clamp(p[0] / z, double{lim.lim_neg_x}, double{lim.lim_pos_x});
  const double ty = std::clamp(p[1] / z, double{lim.lim_neg_y}, double{lim.lim_pos_y});
  const double r = std::hypot(tx, ty);
  // The box clamp comes first, then this radial one, which keeps the direction: with lim_r = 1,
  // the point (1.2, 1.6) has r = 2 and moves to (0.6, 0.8).
  const double s = r > lim.lim_r ? lim.lim_r / r : 1;
  // Central differences of the Brown projection at the clamped point.
  const Vec3 c = {tx * s * z, ty * s * z, z};
  // The principal point would cancel in the differences and only cost precision, so it is left
  // out.
  const PinholeParams pin0{pin.fx, pin.fy, 0, 0};
  std::array<Vec2, 3> j{};
  for (int k = 0; k < 3; ++k) {
    // The step grows with the coordinate so that it survives rounding: 1e-6 up to magnitude 1,
    // 1e-3 at 1000.
    const double h = 1e-6 * std::max(1.0, std::abs(c[k]));
    Vec3 a = c, bb = c;
    a[k] += h;
    bb[k] -= h;
    const Vec2 pa = Brown(a, b, pin0), pb = Brown(bb, b, pin0);
    j[k] = {(pa[0] - pb[0]) / (2 * h), (pa[1] - pb[1]) / (2 * h)};
  }
  return j;
}

// Degree l starts at index l * l, so the first (d + 1)² values serve any degree d up to 4, which
// Project relies on. The polynomials in z have x² + y² + z² = 1 built in, so a direction of
// another length gives wrong values.
std::array<double, 25> ShBasis(const Vec3& d) {
  const double x = d[0], y = d[1], z = d[2], z2 = z * z;
  // These pairs are the real and imaginary parts of (x + iy) to the powers 2, 3 and 4, each made
  // from the one before.
  const double fc1 = x * x - y * y, fs1 = 2 * x * y;
  const double fc2 = x * fc1 - y * fs1, fs2 = x * fs1 + y * fc1;
  const double fc3 = x * fc2 - y * fs2, fs3 = x * fs2 + y * fc2;
  std::array<double, 25> b{};
  b[0] = 0.28209479177387814;
  b[1] = -0.4886025119029199 * y;
  b[2] = 0.4886025119029199 * z;
  b[3] = -0.4886025119029199 * x;
  b[4] = 0.5462742152960396 * fs1;
  b[5] = -1.0925484305920792 * z * y;
  b[6] = 0.31539156525252005 * (3 * z2 - 1);
  b[7] = -1.0925484305920792 * z * x;
  b[8] = 0.5462742152960396 * fc1;
  const double t0c = -2.285228997322329 * z2 + 0.4570457994644658, t1b = 1.445305721320277 * z;
  b[9] = -0.5900435899266435 * fs2;
  b[10] = t1b * fs1;
  b[11] = t0c * y;
  b[12] = 0.3731763325901154 * z * (5 * z2 - 3);
  b[13] = t0c * x;
  b[14] = t1b * fc1;
  b[15] = -0.5900435899266435 * fc2;
  const double t0d = z * (-4.683325804901025 * z2 + 2.0071396306718676);
  const double t1c = 3.311611435151459 * z2 - 0.47308734787878004;
  const double t2b = -1.7701307697799304 * z;
  b[16] = 0.6258357354491761 * fs3;
  b[17] = t2b * fs2;
  b[18] = t1c * fs1;
  b[19] = t0d * y;
  b[20] = 0.10578554691520431 * (35 * z2 * z2 - 30 * z2 + 3);
  b[21] = t0d * x;
  b[22] = t1c * fc1;
  b[23] = t2b * fc2;
  b[24] = 0.6258357354491761 * fc3;
  return b;
}

// Minimises the conic's quadratic form over the tile and compares half of it with power. With a
// unit conic and power 4.85, a centre level with the tile hits it from 3 pixels away (4.5) but not
// from 4 (8).
bool SplatOverlapsTile(const std::array<double, 4>& rect, const Vec2& centre, const Vec3& conic,
                       double power) {
  const double x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
  const double cx = centre[0], cy = centre[1];
  const bool in_x = !(cx < x0 || cx > x1), in_y = !(cy < y0 || cy > y1);
  if (in_x && in_y) return true;
  // (sx, sy) is the corner the search starts from, and ux and uy run from it along the tile's two
  // edges.
  const double sx = cx < x0 ? x0 : x1, sy = cy < y0 ? y0 : y1;
  const double ux = cx < x0 ? x1 - x0 : -(x1 - x0), uy = cy < y0 ? y1 - y0 : -(y1 - y0);
  const double ex = cx - sx, ey = cy - sy;
  const double a = conic[0], b = conic[1], c = conic[2];
  // t1 and t2 are the unconstrained minima along those edges, as fractions of the edge length.
  const double t1 = (ux * a * ex + ux * b * ey) / (ux * a * ux);
  const double t2 = (uy * b * ex + uy * c * ey) / (uy * c * uy);
  // An axis on which the centre is already inside pins the other edge's parameter to 0. For a tile
  // placed diagonally, a positive definite conic lets at most one of t1 and t2 be positive, so the
  // point tested stays on an edge.
  const double u1 = in_y ? 0 : std::clamp(t1, 0.0, 1.0), u2 = in_x ? 0 : std::clamp(t2, 0.0, 1.0);
  const double dx = sx + u1 * ux - cx, dy = sy + u2 * uy - cy;
  return 0.5 * (a * dx * dx + c * dy * dy) + b * dx * dy <= power;
}

// A culled splat keeps its default result, apart from the opacity if it got that far. The spans
// must cover total_splats; min_scale is read only with has_min_scale.
std::vector<Projection> Project(std::span<const float> transforms, std::span<const float> coeffs,
                                std::span<const float> raw_opacities,
                                std::span<const float> min_scale, const ProjectUniforms& u,
                                const Options& options) {
  const uint32_t n = u.total_splats;
  const uint32_t degree = u.sh_degree;
  const uint32_t stride = 3 * (degree + 1) * (degree + 1);
  const uint32_t tag = ModelTag(u.camera_model);
  std::vector<Projection> out(n);
  for (uint32_t g = 0; g < n; ++g) {
    Projection& r = out[g];
    const float* t = transforms.data() + 10 * g;
    const Vec3 mean = {t[0], t[1], t[2]};
    Vec3 p{};
    for (int row = 0; row < 3; ++row) {
      p[row] = u.viewmat[row] * mean[0] + u.viewmat[4 + row] * mean[1] +
               u.viewmat[8 + row] * mean[2] + u.viewmat[12 + row];
    }
    if (!Finite(p) || !(p[2] <= 1e10)) continue;
    // The Scaramuzza model can see points beside or behind the camera, so it is limited by angle
    // and distance below instead of by depth.
    if (tag != kScaramuzza && p[2] < 0.01) continue;
    if (tag != kPinhole) {
      if (std::atan2(std::hypot(p[0], p[1]), p[2]) > u.half_max_render_fov) continue;
      if (tag == kScaramuzza && std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) < 0.01) continue;
    }
    Vec3 scale{};
    for (int k = 0; k < 3; ++k) scale[k] = std::exp(double{t[7 + k]} + u.log_scale_offset);
    if (!Finite(scale)) continue;
    std::array<double, 4> q = {t[3], t[4], t[5], t[6]};
    // This is the squared length, so the bound rejects quaternions shorter than 0.001 before the
    // division.
    const double qn = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(qn >= 1e-6) || !std::isfinite(qn)) continue;
    if (!std::isfinite(raw_opacities[g])) continue;
    for (double& v : q) v /= std::sqrt(qn);
    double opacity = 1 / (1 + std::exp(-double{raw_opacities[g]}));
    if (options.has_min_scale) {
      const double m = min_scale[g];
      double volume = 1;
      // Growing an axis lowers the opacity by the same ratio: s = 0.3 and m = 0.4 give 0.5 and a
      // factor of 0.6, or 0.216 over three such axes.
      for (double& s : scale) {
        const double grown = std::sqrt(s * s + m * m);
        volume *= s / grown;
        s = grown;
      }
      opacity = std::clamp(opacity * volume, 1e-6, 0.999999);
    }
    r.opacity = opacity;
    const MeanCov pc = ProjectMeanCov(scale, q, p, u);
    const double blur = options.mip_splatting ? 0.1 : 0.3;
    const Vec3 cov = {pc.cov[0] + blur, pc.cov[1], pc.cov[2] + blur};
    double compensation = 1;
    if (options.mip_splatting) {
      // Scales the opacity by the root of the area ratio, so blurring does not brighten a small
      // splat: variances of 0.1 become 0.2 and the factor is sqrt(0.01 / 0.04) = 0.5. The max
      // absorbs a determinant rounded below zero.
      const double det = pc.cov[0] * pc.cov[2] - pc.cov[1] * pc.cov[1];
      compensation = std::sqrt(std::max(det, 0.0) / (cov[0] * cov[2] - cov[1] * cov[1]));
    }
    const double o = opacity * compensation;
    if (!Finite(cov) || !(o >= 1.0 / 255)) continue;
    // Solves o * exp(-power) = 1/255 for the edge of the splat; o = 0.5 gives 4.85. The cull above
    // keeps this from going negative.
    const double power = std::log(255 * o);
    const double det = cov[0] * cov[2] - cov[1] * cov[1];
    // A determinant that is not positive yields a zero conic, which the cd test then rejects.
    const double s = det > 0 ? 1 / det : 0;
    const Vec3 conic = {cov[2] * s, -cov[1] * s, cov[0] * s};
    const double cd = conic[0] * conic[2] - conic[1] * conic[1];
    if (!(cd > 0)) continue;
    // Half-widths of the ellipse's bounding box. conic[2] / cd is the x variance again, so a
    // variance of 4 at power 4.5 reaches 6 pixels.
    const Vec2 extent = {std::sqrt(2 * power * conic[2] / cd), std::sqrt(2 * power * conic[0] / cd)};
    const double W = u.img_size[0], H = u.img_size[1];
    const Vec2 m2 = pc.mean;
    // Written as a negated condition so that a NaN mean or extent is culled too, before the casts
    // to integers below.
    if (!(m2[0] + extent[0] > 0 && m2[0] - extent[0] < W && m2[1] + extent[1] > 0 &&
          m2[1] - extent[1] < H)) {
      continue;
    }
    const double bw = u.tile_bounds[0], bh = u.tile_bounds[1];
    const double tx = m2[0] / 16, ty = m2[1] / 16, rx = extent[0] / 16, ry = extent[1] / 16;
    // Bounds of the covered 16-pixel tiles, with the upper one exclusive: mean 40 and extent 10
    // give 1.875 and 4.125, so tiles 1 to 3.
    const uint32_t x0 = static_cast<uint32_t>(std::clamp(tx - rx, 0.0, bw));
    const uint32_t y0 = static_cast<uint32_t>(std::clamp(ty - ry, 0.0, bh));
    const uint32_t x1 = static_cast<uint32_t>(std::clamp(tx + rx + 1, 0.0, bw));
    const uint32_t y1 = static_cast<uint32_t>(std::clamp(ty + ry + 1, 0.0, bh));
    for (uint32_t yy = y0; yy < y1; ++yy) {
      for (uint32_t xx = x0; xx < x1; ++xx) {
        const std::array<double, 4> rect = {16.0 * xx, 16.0 * yy, 16.0 * xx + 16, 16.0 * yy + 16};
        if (SplatOverlapsTile(rect, m2, conic, power)) ++r.tile_hits;
      }
    }
    r.visible = true;
    r.max_radius = std::max(extent[0] / W, extent[1] / H);
    // Distance replaces z for Scaramuzza, where z may be zero or negative.
    r.depth = tag == kScaramuzza ? std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) : p[2];
    // The visible projection's record.
    Vec3 v = {mean[0] - u.camera_position[0], mean[1] - u.camera_position[1],
              mean[2] - u.camera_position[2]};
    const double vn = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (double& c : v) c /= vn;
    const auto basis = ShBasis(v);
    Vec3 colour{0, 0, 0};
    // The basis stops at degree 4, while stride still follows the stored degree, so the
    // coefficients of splat g are found correctly at higher degrees.
    const uint32_t count = std::min(degree, 4u) + 1;
    for (uint32_t k = 0; k < count * count; ++k) {
      for (int c = 0; c < 3; ++c) colour[c] += coeffs[g * stride + 3 * k + c] * basis[k];
    }
    // The record takes the compensated opacity o, whereas r.opacity holds the value before
    // compensation.
    r.record = {m2[0], m2[1], conic[0], conic[1], conic[2], o,
                StoredChannel(colour[0]), StoredChannel(colour[1]), StoredChannel(colour[2])};
  }
  return out;
}

}  // namespace marrel::render::reference
