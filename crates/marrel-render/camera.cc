/*
 * Turns a camera's pose, fields of view and lens model into the numbers the projection kernels
 * take. MakeProjectUniforms drives most of it: it derives the view matrix, focal lengths, render
 * cone and clamp limits, and KernelRecordWords then flattens the result into 32-bit words. The
 * lens coefficients travel separately, through CameraOptionWords. Brown distortion has no closed
 * inverse, so it is inverted numerically by iteration and search, and Scaramuzza coefficients are
 * checked once by make_scaramuzza_params. The functions share no state.
 */
#include "crates/marrel-render/camera.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <initializer_list>
#include <cmath>
#include <limits>

namespace marrel::render {
namespace {

constexpr float kFloatMax = 3.4028235e38f;

// Takes the bit pattern, so -0.0 and NaN payloads reach the words unchanged.
uint32_t Word(float v) { return std::bit_cast<uint32_t>(v); }

// f(ρ) of the Scaramuzza polynomial in double precision.
double ScaramuzzaPoly(double r, const ScaramuzzaParams& s) {
  const double r2 = r * r;
  return 1 + s.a2 * r2 + s.a3 * r2 * r + s.a4 * r2 * r2;
}

}  // namespace

std::array<uint32_t, 2> TileBounds(uint32_t w, uint32_t h) {
  // Rounds up without adding 15 first, which could overflow: w = 17 gives 1 + 1 = 2.
  return {(w >> 4) + ((w & 15u) != 0 ? 1u : 0u), (h >> 4) + ((h & 15u) != 0 ? 1u : 0u)};
}

double brown_radial_factor(double t, const BrownParams& b) {
  const double t2 = t * t, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
  return (1 + b.k1 * t2 + b.k2 * t4 + b.k3 * t6 + b.k4 * t8) /
         (1 + b.q1 * t2 + b.q2 * t4 + b.q3 * t6);
}

// Finds the first t in (0, 16] where g reaches the target, in steps of 1/256, then bisects. Taking
// the first crossing matters because g may turn back at larger radii. Returns nothing when no grid
// point reaches the target, which includes a NaN target.
std::optional<double> brown_undistort_search(double target, const BrownParams& brown) {
  const auto g = [&](double t) { return t * brown_radial_factor(t, brown); };
  double lo = 0, hi = 0;
  bool found = false;
  for (int i = 1; i <= 4096; ++i) {
    const double t = i / 256.0;
    if (g(t) >= target) {
      hi = t;
      lo = (i - 1) / 256.0;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // The bracket starts 1/256 wide, so about 32 halvings bring it below 1e-12.
  for (int i = 0; i < 64 && hi - lo >= 1e-12; ++i) {
    const double mid = (lo + hi) / 2;
    if (g(mid) < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2;
}

// Solves t·D(t) = target by the fixed-point step t = target / D(t). With k1 = 0.1 and target 1 the
// iterates run 1, 0.909, 0.924 and so on. If 30 steps do not settle, the search takes over; if
// that finds no crossing either, the last iterate is returned and need not be a solution.
double brown_undistort_radius(double target, const BrownParams& brown) {
  double t = target;
  for (int i = 0; i < 30; ++i) {
    const double d = brown_radial_factor(t, brown);
    // A vanishing factor would make the quotient explode, so leave the iteration to the search.
    if (std::abs(d) < 1e-12) break;
    const double next = target / d;
    if (std::abs(next - t) < 1e-12) return next;
    t = next;
  }
  if (auto found = brown_undistort_search(target, brown)) return *found;
  return t;
}

std::pair<float, float> focal_lengths_from_fov(const RenderCamera& camera, uint32_t w, uint32_t h) {
  const double hw = w / 2.0, hh = h / 2.0;
  switch (ModelTag(camera.model)) {
    case kBrown: {
      const auto& b = std::get<BrownParams>(camera.model);
      // The image edge sits at tan(fov / 2) before distortion and at that value times D after it;
      // the focal length must map the distorted value to half the image size.
      const double tx = std::tan(camera.fov_x / 2), ty = std::tan(camera.fov_y / 2);
      return {static_cast<float>(hw / (tx * brown_radial_factor(tx, b))),
              static_cast<float>(hh / (ty * brown_radial_factor(ty, b)))};
    }
    case kScaramuzza:
      // Here the field of view is size over focal length, so 640 pixels at fov 2 give a focal
      // length of 320.
      return {static_cast<float>(hw / (camera.fov_x / 2)),
              static_cast<float>(hh / (camera.fov_y / 2))};
    default:
      return {static_cast<float>(hw / std::tan(camera.fov_x / 2)),
              static_cast<float>(hh / std::tan(camera.fov_y / 2))};
  }
}

double fov_from_focal(double focal, uint32_t size, const RenderCameraModel& model) {
  // Half the image in normalised units, still distorted for Brown, so the radius is undistorted
  // before the arctangent.
  const double x = (size / 2.0) / focal;
  switch (ModelTag(model)) {
    case kBrown:
      return 2 * std::atan(brown_undistort_radius(x, std::get<BrownParams>(model)));
    case kScaramuzza:
      return 2 * x;
    default:
      return 2 * std::atan(x);
  }
}

float compute_half_max_render_fov(const RenderCamera& camera) {
  if (ModelTag(camera.model) != kScaramuzza) {
    const float fx = static_cast<float>(camera.fov_x), fy = static_cast<float>(camera.fov_y);
    // The hypotenuse of the two angles stands in for the diagonal, with a 5% margin. Two fields of
    // 1.0 give about 0.742; the cap keeps the half angle at or below about π.
    return 0.5f * std::min(1.05f * std::hypot(fx, fy), 6.2831845f);
  }
  const auto& s = std::get<ScaramuzzaParams>(camera.model);
  const double det = double{s.c} - double{s.d} * s.e;
  double rho_max = 0;
  // The farthest image corner from the principal point sets the cone, once the affine sensor
  // matrix has been undone.
  for (const auto& [u, v] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}) {
    const double dx = (u - camera.center_uv[0]) * camera.fov_x;
    const double dy = (v - camera.center_uv[1]) * camera.fov_y;
    const double xp = (dx - s.d * dy) / det, yp = (s.c * dy - s.e * dx) / det;
    rho_max = std::max(rho_max, std::hypot(xp, yp));
  }
  // The 5% margin may not pass s_max, beyond which the polynomial is not used.
  double r = std::min(1.05 * rho_max, double{s.s_max});
  if (std::isnan(r)) r = 1.05 * rho_max;
  // atan2 rather than a plain arctangent, as f may be negative for rays more than 90 degrees off
  // axis.
  return static_cast<float>(std::atan2(r, ScaramuzzaPoly(r, s)));
}

JacobianClampLimits compute_jacobian_clamp_limits(uint32_t w, uint32_t h,
                                                  const PinholeParams& pinhole,
                                                  const RenderCameraModel& model) {
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  JacobianClampLimits lim;
  // The limits are the image borders pushed out by 15% of its size on each side. With w = 100 and
  // cx = fx = 50 they are 1.3 and -1.3 in x.
  lim.lim_pos_x = (1.15f * wf - pinhole.cx) / pinhole.fx;
  lim.lim_pos_y = (1.15f * hf - pinhole.cy) / pinhole.fy;
  lim.lim_neg_x = (-0.15f * wf - pinhole.cx) / pinhole.fx;
  lim.lim_neg_y = (-0.15f * hf - pinhole.cy) / pinhole.fy;
  lim.lim_r = kFloatMax;
  switch (ModelTag(model)) {
    case kBrown: {
      const auto& b = std::get<BrownParams>(model);
      // Radius of the farthest corner of the widened image, still distorted. It must be taken
      // before the loop below replaces the limits by undistorted ones.
      const double rmax =
          std::hypot(std::max(std::abs(double{lim.lim_pos_x}), std::abs(double{lim.lim_neg_x})),
                     std::max(std::abs(double{lim.lim_pos_y}), std::abs(double{lim.lim_neg_y})));
      // The inverse works on magnitudes, so each limit is undistorted as an absolute value and
      // gets its sign back.
      for (float* l : {&lim.lim_pos_x, &lim.lim_pos_y, &lim.lim_neg_x, &lim.lim_neg_y}) {
        if (std::isnan(*l)) continue;
        *l = static_cast<float>(std::copysign(brown_undistort_radius(std::abs(*l), b), *l));
      }
      // Uses the search directly, as only a true crossing may bound the radius; without one lim_r
      // stays at the largest float.
      if (auto r = brown_undistort_search(rmax, b)) lim.lim_r = static_cast<float>(*r);
      break;
    }
    case kScaramuzza:
      lim = JacobianClampLimits{0, 0, 0, 0, kFloatMax};
      break;
    default:
      break;
  }
  return lim;
}

std::optional<ScaramuzzaParams> make_scaramuzza_params(float a2, float a3, float a4, float c,
                                                       float d, float e) {
  for (float v : {a2, a3, a4, c, d, e}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  // The determinant of the sensor matrix, by which compute_half_max_render_fov divides.
  if (std::abs(double{c} - double{d} * e) < 1e-6) return std::nullopt;
  ScaramuzzaParams s{a2, a3, a4, c, d, e, 16};
  const auto usable = [&](double r) {
    const double r2 = r * r, r3 = r2 * r, r4 = r2 * r2;
    const double f = 1 + a2 * r2 + a3 * r3 + a4 * r4;
    const double rdf = 2 * a2 * r2 + 3 * a3 * r3 + 4 * a4 * r4;
    // f > ρ·f' is the condition for the ray angle atan2(ρ, f) to grow with ρ, so that no two radii
    // share an angle. The second test keeps that angle below 110 degrees.
    return f > rdf && std::atan2(r, f) < 1.9198621771937625;
  };
  int first_bad = 0;
  // Walks outwards and stops at the first failure, as a radius that passes again farther out must
  // not count. With no failure up to 16, s_max keeps its initial 16.
  for (int i = 1; i <= 4096; ++i) {
    if (!usable(i / 256.0)) {
      first_bad = i;
      break;
    }
  }
  if (first_bad == 0) return s;
  double lo = (first_bad - 1) / 256.0, hi = first_bad / 256.0;
  for (int i = 0; i < 64; ++i) {
    const double mid = (lo + hi) / 2;
    if (usable(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (lo < 0.001) return std::nullopt;
  // Takes the lower end, the side of the bracket that passed the test.
  s.s_max = static_cast<float>(lo);
  return s;
}

// Inverts the pose with the full inverse instead of a transpose, because a quaternion slightly off
// unit length makes R not quite orthogonal. An all-zero quaternion gives the identity rotation.
std::array<float, 16> ViewMatrix(const std::array<float, 4>& q, const std::array<float, 3>& p) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  // Columns of R.
  const double c0[3] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)};
  const double c1[3] = {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
  const double c2[3] = {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
  const auto cross = [](const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
  };
  // Rows of R⁻¹ are the cross products of R's columns over det R.
  double inv[3][3];
  cross(c1, c2, inv[0]);
  cross(c2, c0, inv[1]);
  cross(c0, c1, inv[2]);
  const double det = c0[0] * inv[0][0] + c0[1] * inv[0][1] + c0[2] * inv[0][2];
  for (auto& row : inv) {
    for (double& v : row) v /= det;
  }
  std::array<float, 16> m{};
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 3; ++row) m[col * 4 + row] = static_cast<float>(inv[row][col]);
  }
  for (int row = 0; row < 3; ++row) {
    // Translation -R⁻¹·p: with no rotation, a camera at (1, 2, 3) stores (-1, -2, -3).
    m[12 + row] = static_cast<float>(
        -(inv[row][0] * p[0] + inv[row][1] * p[1] + inv[row][2] * p[2]));
  }
  m[15] = 1;
  return m;
}

ProjectUniforms MakeProjectUniforms(const RenderCamera& camera, uint32_t w, uint32_t h,
                                    uint32_t sh_degree, uint32_t total_splats,
                                    float log_scale_offset) {
  ProjectUniforms u;
  u.camera_model = camera.model;
  u.viewmat = ViewMatrix(camera.rotation, camera.position);
  u.half_max_render_fov = compute_half_max_render_fov(camera);
  const auto [fx, fy] = focal_lengths_from_fov(camera, w, h);
  u.pinhole_params = {fx, fy, static_cast<float>(w) * camera.center_uv[0],
                      static_cast<float>(h) * camera.center_uv[1]};
  u.img_size = {w, h};
  u.tile_bounds = TileBounds(w, h);
  u.camera_position = camera.position;
  u.sh_degree = sh_degree;
  u.total_splats = total_splats;
  u.num_visible = 0;
  u.log_scale_offset = log_scale_offset;
  // Reads the pinhole parameters, so it must come after they are set.
  u.jacobian_clamp_limits = compute_jacobian_clamp_limits(w, h, u.pinhole_params, camera.model);
  return u;
}

std::array<uint32_t, kProjectUniformWords> KernelRecordWords(const ProjectUniforms& u) {
  std::array<uint32_t, kProjectUniformWords> r{};
  size_t i = 0;
  for (int col = 0; col < 4; ++col) {
    // The fourth row of each column is dropped, leaving 12 words; 13 floats, 7 integers and the
    // scale offset complete the 33.
    for (int row = 0; row < 3; ++row) r[i++] = Word(u.viewmat[col * 4 + row]);
  }
  const auto& p = u.pinhole_params;
  const auto& l = u.jacobian_clamp_limits;
  for (float v : {u.half_max_render_fov, p.fx, p.fy, p.cx, p.cy, l.lim_pos_x, l.lim_pos_y,
                  l.lim_neg_x, l.lim_neg_y, l.lim_r, u.camera_position[0], u.camera_position[1],
                  u.camera_position[2]}) {
    r[i++] = Word(v);
  }
  for (uint32_t v : {u.img_size[0], u.img_size[1], u.tile_bounds[0], u.tile_bounds[1],
                     u.sh_degree, u.total_splats, u.num_visible}) {
    r[i++] = v;
  }
  r[i++] = Word(u.log_scale_offset);
  return r;
}

std::string FloatText(float v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string s(buf, end);
  // An integral value such as 1 becomes 1.0. A point, an exponent or the letters of inf and nan
  // mean that nothing is appended.
  if (s.find_first_of(".ein") == std::string::npos) s += ".0";
  return s;
}

namespace {

std::string RecordText(const char* record,
                       std::initializer_list<std::pair<const char*, float>> fields) {
  std::string s = std::string(record) + " { ";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) s += ", ";
    first = false;
    s += std::string(name) + ": " + FloatText(value);
  }
  return s + " }";
}

}  // namespace

std::string ParamsText(const BrownParams& b) {
  return RecordText("BrownParams", {{"k1", b.k1}, {"k2", b.k2}, {"k3", b.k3}, {"k4", b.k4},
                                    {"q1", b.q1}, {"q2", b.q2}, {"q3", b.q3}, {"p1", b.p1},
                                    {"p2", b.p2}});
}

std::string ParamsText(const ScaramuzzaParams& s) {
  return RecordText("ScaramuzzaParams", {{"a2", s.a2}, {"a3", s.a3}, {"a4", s.a4}, {"c", s.c},
                                         {"d", s.d}, {"e", s.e}, {"s_max", s.s_max}});
}

std::string CameraModelText(const RenderCameraModel& model) {
  if (const auto* b = std::get_if<BrownParams>(&model)) return "Brown(" + ParamsText(*b) + ")";
  if (const auto* s = std::get_if<ScaramuzzaParams>(&model)) {
    return "Scaramuzza(" + ParamsText(*s) + ")";
  }
  return "Pinhole";
}

std::array<uint32_t, kCameraOptionWords> CameraOptionWords(const RenderCameraModel& model) {
  BrownParams b{};
  // Zeroes every field explicitly, since the defaults of c and s_max are 1 and 16 and would leak
  // into the words of other models.
  ScaramuzzaParams s{0, 0, 0, 0, 0, 0, 0};
  if (const auto* brown = std::get_if<BrownParams>(&model)) b = *brown;
  if (const auto* sc = std::get_if<ScaramuzzaParams>(&model)) s = *sc;
  // Single-precision multiples the kernels use as constants.
  const float s2 = s.s_max * s.s_max;
  // f(s_max) in single precision, with the grouping spelled out because it affects the rounding.
  // It is 1 for models other than Scaramuzza.
  const float fmax = (s.a4 * s2) * s2 + ((s.a3 * s2) * s.s_max + (s.a2 * s2 + 1.0f));
  // The order is the word layout: entry i lands in word i + 1, after the tag, and the 29 entries
  // fill the 30 words exactly.
  const float values[] = {b.k1,        b.k2,        b.k3,        b.k4,        b.q1,
                          b.q2,        b.q3,        b.p1,        b.p2,        s.a2,
                          s.a3,        s.a4,        s.c,         s.d,         s.e,
                          s.s_max,     b.p1 + b.p1, b.p2 + b.p2, 6.0f * b.p1, 6.0f * b.p2,
                          2.0f * b.k2, 3.0f * b.k3, 4.0f * b.k4, 2.0f * b.q2, 3.0f * b.q3,
                          s.a2 + s.a2, 3.0f * s.a3, 4.0f * s.a4, fmax};
  std::array<uint32_t, kCameraOptionWords> words{};
  words[0] = ModelTag(model);
  for (size_t i = 0; i < std::size(values); ++i) words[i + 1] = Word(values[i]);
  return words;
}

}  // namespace marrel::render
