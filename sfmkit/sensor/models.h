// The camera models: their ids, names, parameter layouts, default
// parameters, plausibility test, and projection / unprojection.
//
// Every camera is a model id plus a vector of doubles whose order the model
// fixes. Each model is a struct with static constants and static projection
// functions; `ImgFromCam` is generic over the scalar type so that cost
// functions can evaluate it with automatic-differentiation numbers
// (comparisons then act on the value part). The free functions dispatch on
// the model id at run time.
//
// Every model but the sphere camera also has a static
//   bool ImgFromCamWithJacobian(const double* params, double u, double v,
//                               double w, double* x, double* y,
//                               double* jacobian_params,
//                               double* jacobian_point);
// the projection of ImgFromCam on doubles together with its hand-derived
// partial derivatives, for the analytic reprojection residuals:
//  - (x, y) equal ImgFromCam's up to the last bits of rounding (SCARAMUZZA:
//    up to the tolerance of its root search), and it fails exactly where
//    ImgFromCam fails; on failure it writes nothing at all;
//  - `jacobian_params`, when not null, receives d(x, y)/d(params) as a
//    row-major 2 x num_params block (row 0 for x, row 1 for y);
//  - `jacobian_point`, when not null, receives d(x, y)/d(u, v, w) as a
//    row-major 2 x 3 block;
//  - every value of a given output is written, zeros and ones included, and
//    an output that is not given is neither computed nor written;
//  - each entry is the exact derivative of (x, y) as computed within the
//    branch the projection takes.
// These run once per observation and solver evaluation; they and their
// helpers are forced inline so that a call without outputs compiles to the
// bare projection.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <ceres/jet.h>

namespace sfmkit {

enum class CameraModelId : int32_t {
  kInvalid = -1,
  kSimplePinhole = 0,
  kPinhole = 1,
  kSimpleRadial = 2,
  kRadial = 3,
  kOpenCV = 4,
  kFullOpenCV = 5,
  kFOV = 6,
  kSphereCamera = 7,
  kOpenCVDrone = 8,
  kOpenCVFrame = 9,
  kRadialExtended = 10,
  kFrameBrown = 11,
  kFrameBrownFull = 12,
  kScaramuzza = 13,
};

// Thrown (as std::domain_error) for a model id outside 0..13.
inline constexpr const char* kCameraModelDoesNotExist = "Camera model does not exist";

namespace internal {

// The value part of a scalar: the number itself, or the real part of a dual
// number. Used where an iterative step runs on plain doubles.
inline double ScalarValue(double x) { return x; }
template <typename T, int N>
double ScalarValue(const ceres::Jet<T, N>& x) {
  return ScalarValue(x.a);
}

template <typename T>
T ScalarMax(const T& a, const T& b) {
  return (a < b) ? b : a;
}

// The depth below which the perspective models do not project.
inline constexpr double kMinProjectionDepth = std::numeric_limits<double>::epsilon();

// The 2 x 3 derivative of (fx xd + cx, fy yd + cy) with respect to the
// camera-space point (u, v, w), row-major, where (xd, yd) is the distorted
// image of the normalised point (a, b) = (u, v) / w and
// da = dxd/da, db = dxd/db = dyd/da, eb = dyd/db.
[[gnu::always_inline]] inline void NormalisedPointJacobian(double fx, double fy, double inv_w,
                                                           double a, double b, double da, double db,
                                                           double eb, double* jacobian) {
  const double sx = fx * inv_w;
  const double sy = fy * inv_w;
  jacobian[0] = sx * da;
  jacobian[1] = sx * db;
  jacobian[2] = -sx * (a * da + b * db);
  jacobian[3] = sy * db;
  jacobian[4] = sy * eb;
  jacobian[5] = -sy * (a * db + b * eb);
}

}  // namespace internal

////////////////////////////////////////////////////////////////////////////////
// Models with closed-form or special projections.
////////////////////////////////////////////////////////////////////////////////

struct SimplePinholeCameraModel {
  static constexpr CameraModelId model_id = CameraModelId::kSimplePinhole;
  static constexpr const char* model_name = "SIMPLE_PINHOLE";
  static constexpr size_t num_params = 3;
  static constexpr const char* params_info = "f, cx, cy";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 0> extra_params_idxs{};

  template <typename T>
  static bool ImgFromCam(const T* params, T u, T v, T w, T* x, T* y) {
    if (w < std::numeric_limits<double>::epsilon()) return false;
    *x = params[0] * u / w + params[1];
    *y = params[0] * v / w + params[2];
    return true;
  }
  [[gnu::always_inline]] static bool ImgFromCamWithJacobian(const double* params, double u,
                                                            double v, double w, double* x,
                                                            double* y, double* jacobian_params,
                                                            double* jacobian_point) {
    if (w < internal::kMinProjectionDepth) return false;
    const double inv_w = 1 / w;
    const double a = u * inv_w;
    const double b = v * inv_w;
    const double f = params[0];
    *x = f * a + params[1];
    *y = f * b + params[2];
    if (jacobian_params != nullptr) {
      const double values[6] = {a, 1, 0, b, 0, 1};
      std::copy(values, values + 6, jacobian_params);
    }
    if (jacobian_point != nullptr) {
      internal::NormalisedPointJacobian(f, f, inv_w, a, b, 1, 0, 1, jacobian_point);
    }
    return true;
  }
  static bool CamFromImg(const double* params, double x, double y, double* u, double* v) {
    *u = (x - params[1]) / params[0];
    *v = (y - params[2]) / params[0];
    return true;
  }
};

struct PinholeCameraModel {
  static constexpr CameraModelId model_id = CameraModelId::kPinhole;
  static constexpr const char* model_name = "PINHOLE";
  static constexpr size_t num_params = 4;
  static constexpr const char* params_info = "fx, fy, cx, cy";
  static constexpr std::array<size_t, 2> focal_length_idxs{0, 1};
  static constexpr std::array<size_t, 2> principal_point_idxs{2, 3};
  static constexpr std::array<size_t, 0> extra_params_idxs{};

  template <typename T>
  static bool ImgFromCam(const T* params, T u, T v, T w, T* x, T* y) {
    if (w < std::numeric_limits<double>::epsilon()) return false;
    *x = params[0] * u / w + params[2];
    *y = params[1] * v / w + params[3];
    return true;
  }
  [[gnu::always_inline]] static bool ImgFromCamWithJacobian(const double* params, double u,
                                                            double v, double w, double* x,
                                                            double* y, double* jacobian_params,
                                                            double* jacobian_point) {
    if (w < internal::kMinProjectionDepth) return false;
    const double inv_w = 1 / w;
    const double a = u * inv_w;
    const double b = v * inv_w;
    *x = params[0] * a + params[2];
    *y = params[1] * b + params[3];
    if (jacobian_params != nullptr) {
      const double values[8] = {a, 0, 1, 0, 0, b, 0, 1};
      std::copy(values, values + 8, jacobian_params);
    }
    if (jacobian_point != nullptr) {
      internal::NormalisedPointJacobian(params[0], params[1], inv_w, a, b, 1, 0, 1,
                                        jacobian_point);
    }
    return true;
  }
  static bool CamFromImg(const double* params, double x, double y, double* u, double* v) {
    *u = (x - params[2]) / params[0];
    *v = (y - params[3]) / params[1];
    return true;
  }
};

// Field-of-view model: the radius of a normalised point is mapped through
// atan(2 r tan(omega / 2)) / omega, with series expansions where the closed
// form loses precision.
struct FOVCameraModel {
  static constexpr CameraModelId model_id = CameraModelId::kFOV;
  static constexpr const char* model_name = "FOV";
  static constexpr size_t num_params = 5;
  static constexpr const char* params_info = "fx, fy, cx, cy, omega";
  static constexpr std::array<size_t, 2> focal_length_idxs{0, 1};
  static constexpr std::array<size_t, 2> principal_point_idxs{2, 3};
  static constexpr std::array<size_t, 1> extra_params_idxs{4};

  template <typename T>
  static bool ImgFromCam(const T* params, T u, T v, T w, T* x, T* y) {
    using std::atan;
    using std::sqrt;
    using std::tan;
    if (w < std::numeric_limits<double>::epsilon()) return false;
    const T un = u / w;
    const T vn = v / w;
    const T omega = params[4];
    const T omega2 = omega * omega;
    const T r2 = un * un + vn * vn;
    T factor;
    if (omega2 < 1e-4) {
      factor = (omega2 * r2) / T(3) - omega2 / T(12) + T(1);
    } else if (r2 < 1e-4) {
      const T t = tan(omega / T(2));
      factor = (T(4) * r2 * t * t - T(3)) * (T(-2) * t) / (T(3) * omega);
    } else {
      const T t = tan(omega / T(2));
      const T r = sqrt(r2);
      factor = atan(T(2) * r * t) / (r * omega);
    }
    *x = params[0] * un * factor + params[2];
    *y = params[1] * vn * factor + params[3];
    return true;
  }
  // The same three branches as ImgFromCam, each with the derivatives of its
  // factor m with respect to r^2 and omega.
  [[gnu::always_inline]] static bool ImgFromCamWithJacobian(const double* params, double u,
                                                            double v, double w, double* x,
                                                            double* y, double* jacobian_params,
                                                            double* jacobian_point) {
    if (w < internal::kMinProjectionDepth) return false;
    const double inv_w = 1 / w;
    const double a = u * inv_w;
    const double b = v * inv_w;
    const double r2 = a * a + b * b;
    const double omega = params[4];
    const double omega2 = omega * omega;
    double m;
    double m_r2;
    double m_omega;
    if (omega2 < 1e-4) {
      m = 1 + omega2 * r2 / 3 - omega2 / 12;
      m_r2 = omega2 / 3;
      m_omega = 2 * omega * r2 / 3 - omega / 6;
    } else if (r2 < 1e-4) {
      const double t = std::tan(omega / 2);
      const double tau = t * t;
      const double n = 4 * tau * r2 - 3;
      m = -2 * t * n / (3 * omega);
      m_r2 = -8 * t * tau / (3 * omega);
      m_omega = -2 * ((12 * tau * r2 - 3) * ((1 + tau) / 2) * omega - t * n) / (3 * omega2);
    } else {
      const double t = std::tan(omega / 2);
      const double s = std::sqrt(r2);
      const double big_x = 2 * s * t;
      const double angle = std::atan(big_x);
      const double inv_1px2 = 1 / (1 + big_x * big_x);
      m = angle / (s * omega);
      m_r2 = (2 * t * s * inv_1px2 - angle) / (2 * r2 * s * omega);
      m_omega = (s * omega * (1 + t * t) * inv_1px2 - angle) / (s * omega2);
    }
    const double xd = a * m;
    const double yd = b * m;
    *x = params[0] * xd + params[2];
    *y = params[1] * yd + params[3];
    if (jacobian_params != nullptr) {
      const double values[10] = {xd, 0, 1, 0, params[0] * a * m_omega,
                                 0,  yd, 0, 1, params[1] * b * m_omega};
      std::copy(values, values + 10, jacobian_params);
    }
    if (jacobian_point != nullptr) {
      internal::NormalisedPointJacobian(params[0], params[1], inv_w, a, b,
                                        m + 2 * a * a * m_r2, 2 * a * b * m_r2,
                                        m + 2 * b * b * m_r2, jacobian_point);
    }
    return true;
  }
  static bool CamFromImg(const double* params, double x, double y, double* u, double* v) {
    const double ud = (x - params[2]) / params[0];
    const double vd = (y - params[3]) / params[1];
    const double omega = params[4];
    const double omega2 = omega * omega;
    const double r2 = ud * ud + vd * vd;
    double factor;
    if (omega2 < 1e-4) {
      factor = (r2 * omega2) / 3 - omega2 / 12 + 1;
    } else if (r2 < 1e-4) {
      factor = (r2 * omega2 + 3) * omega / (6 * std::tan(omega / 2));
    } else {
      const double r = std::sqrt(r2);
      factor = std::tan(r * omega) / (2 * r * std::tan(omega / 2));
    }
    *u = ud * factor;
    *v = vd * factor;
    return true;
  }
};

// Equirectangular panorama. Its "camera-space point" is the pair of
// normalised spherical coordinates (u, v) (the third input is ignored);
// W = max(2 cx, 2 cy) pixels span one full turn. The focal parameter is
// carried but not used.
struct SphereCameraModel {
  static constexpr CameraModelId model_id = CameraModelId::kSphereCamera;
  static constexpr const char* model_name = "SPHERE_CAMERA";
  static constexpr size_t num_params = 3;
  static constexpr const char* params_info = "f, cx, cy";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 0> extra_params_idxs{};

  template <typename T>
  static bool ImgFromCam(const T* params, T u, T v, T /*w*/, T* x, T* y) {
    const T width = internal::ScalarMax(T(2) * params[1], T(2) * params[2]);
    *x = width * u + params[1];
    *y = width * v + params[2];
    return true;
  }
  static bool CamFromImg(const double* params, double x, double y, double* u, double* v) {
    const double width = std::max(2 * params[1], 2 * params[2]);
    *u = (x - params[1]) / width;
    *v = (y - params[2]) / width;
    return true;
  }
};

// Omnidirectional model: a sensor point (a, b) in pixels from the principal
// point sees along (a / f, b / f, P(rho)) with rho = |(a, b)| / f and
// P(rho) = 1 + a2 rho^2 + a3 rho^3 + a4 rho^4; the image point is the sensor
// point stretched by the matrix with rows (c, d) and (e, 1).
struct ScaramuzzaCameraModel {
  static constexpr CameraModelId model_id = CameraModelId::kScaramuzza;
  static constexpr const char* model_name = "SCARAMUZZA";
  static constexpr size_t num_params = 9;
  static constexpr const char* params_info = "f, cx, cy, a2, a3, a4, c, d, e";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 6> extra_params_idxs{3, 4, 5, 6, 7, 8};

  // Largest angle from the optical axis that the model projects (110 deg).
  static constexpr double kMaxTheta = 1.9198621771937625;

  template <typename T>
  static T Polynomial(const T& a2, const T& a3, const T& a4, const T& rho) {
    return ((a4 * rho + a3) * rho + a2) * rho * rho + T(1);
  }

  // The normalised sensor radius rho at which a ray of radial length r and
  // depth z meets the model surface, i.e. the root of
  // F(rho) = P(rho) r - rho z where F falls; optionally F'(rho) there.
  static std::optional<double> AngleToRadius(double a2, double a3, double a4, double r,
                                             double z, double* derivative = nullptr);

  template <typename T>
  static bool ImgFromCam(const T* params, T u, T v, T w, T* x, T* y) {
    using std::hypot;
    using std::sqrt;
    const T& f = params[0];
    const T& a2 = params[3];
    const T& a3 = params[4];
    const T& a4 = params[5];
    const T m = hypot(u, v);
    const T n = hypot(m, w);
    if (!(n > 0.0)) return false;
    T a;
    T b;
    if (m <= 1e-8 * n) {
      if (!(w > 0.0)) return false;
      a = f * u / w;
      b = f * v / w;
    } else {
      const std::optional<double> rho0 = AngleToRadius(
          internal::ScalarValue(a2), internal::ScalarValue(a3), internal::ScalarValue(a4),
          internal::ScalarValue(m), internal::ScalarValue(w));
      if (!rho0) return false;
      // One Newton step in the scalar type carries the derivatives of the
      // root with respect to the inputs; on doubles it only polishes it.
      const T radial = sqrt(u * u + v * v);
      T rho(*rho0);
      const T value = Polynomial(a2, a3, a4, rho) * radial - rho * w;
      const T slope = (T(2) * a2 + T(3) * a3 * rho + T(4) * a4 * rho * rho) * rho * radial - w;
      rho = rho - value / slope;
      const T s = rho * f / radial;
      a = s * u;
      b = s * v;
    }
    *x = params[6] * a + params[7] * b + params[1];
    *y = params[8] * a + b + params[2];
    return true;
  }

  // Uses the root of AngleToRadius as it is returned (no extra Newton step),
  // so (x, y) agree with ImgFromCam to the root search's tolerance. The
  // derivatives of the root follow from implicitly differentiating F = 0.
  [[gnu::always_inline]] static bool ImgFromCamWithJacobian(const double* params, double u,
                                                            double v, double w, double* x,
                                                            double* y, double* jacobian_params,
                                                            double* jacobian_point) {
    const double f = params[0];
    const double a2 = params[3];
    const double a3 = params[4];
    const double a4 = params[5];
    const double c = params[6];
    const double d = params[7];
    const double e = params[8];
    const double rho = std::hypot(u, v);
    const double n = std::hypot(rho, w);
    if (!(n > 0)) return false;
    // The sensor point (mx, my) = f s (u, v) and its derivatives with
    // respect to (u, v, w), f and (a2, a3, a4).
    double mx;
    double my;
    double dmx_dpoint[3];
    double dmy_dpoint[3];
    double dmx_df;
    double dmy_df;
    double dmx_da[3] = {0, 0, 0};
    double dmy_da[3] = {0, 0, 0};
    if (rho <= 1e-8 * n) {
      // Pinhole limit on the axis.
      if (!(w > 0)) return false;
      const double inv_w = 1 / w;
      const double na = u * inv_w;
      const double nb = v * inv_w;
      mx = f * na;
      my = f * nb;
      if (jacobian_point != nullptr) {
        const double fw = f * inv_w;
        dmx_dpoint[0] = fw;
        dmx_dpoint[1] = 0;
        dmx_dpoint[2] = -fw * na;
        dmy_dpoint[0] = 0;
        dmy_dpoint[1] = fw;
        dmy_dpoint[2] = -fw * nb;
      }
      dmx_df = na;
      dmy_df = nb;
    } else {
      double slope;
      const std::optional<double> radius = AngleToRadius(a2, a3, a4, rho, w, &slope);
      if (!radius) return false;
      const double r = *radius;
      const double inv_rho = 1 / rho;
      const double s = r * inv_rho;
      const double fs = f * s;
      mx = fs * u;
      my = fs * v;
      const double inv_slope = 1 / slope;
      if (jacobian_point != nullptr) {
        const double ds_drho = -(Polynomial(a2, a3, a4, r) * inv_slope + s) * inv_rho;
        const double ds_du = ds_drho * u * inv_rho;
        const double ds_dv = ds_drho * v * inv_rho;
        const double ds_dw = s * inv_slope;
        dmx_dpoint[0] = f * (s + u * ds_du);
        dmx_dpoint[1] = f * u * ds_dv;
        dmx_dpoint[2] = f * u * ds_dw;
        dmy_dpoint[0] = f * v * ds_du;
        dmy_dpoint[1] = f * (s + v * ds_dv);
        dmy_dpoint[2] = f * v * ds_dw;
      }
      dmx_df = s * u;
      dmy_df = s * v;
      if (jacobian_params != nullptr) {
        double r_power = r * r;
        for (int k = 0; k < 3; ++k) {
          const double ds_da = -r_power * inv_slope;
          dmx_da[k] = f * u * ds_da;
          dmy_da[k] = f * v * ds_da;
          r_power *= r;
        }
      }
    }
    *x = c * mx + d * my + params[1];
    *y = e * mx + my + params[2];
    if (jacobian_point != nullptr) {
      for (int k = 0; k < 3; ++k) {
        jacobian_point[k] = c * dmx_dpoint[k] + d * dmy_dpoint[k];
        jacobian_point[3 + k] = e * dmx_dpoint[k] + dmy_dpoint[k];
      }
    }
    if (jacobian_params != nullptr) {
      double* row_x = jacobian_params;
      double* row_y = jacobian_params + num_params;
      row_x[0] = c * dmx_df + d * dmy_df;
      row_x[1] = 1;
      row_x[2] = 0;
      row_y[0] = e * dmx_df + dmy_df;
      row_y[1] = 0;
      row_y[2] = 1;
      for (int k = 0; k < 3; ++k) {
        row_x[3 + k] = c * dmx_da[k] + d * dmy_da[k];
        row_y[3 + k] = e * dmx_da[k] + dmy_da[k];
      }
      row_x[6] = mx;
      row_x[7] = my;
      row_x[8] = 0;
      row_y[6] = 0;
      row_y[7] = 0;
      row_y[8] = mx;
    }
    return true;
  }

  static bool CamFromImg(const double* params, double x, double y, double* u, double* v);
};

////////////////////////////////////////////////////////////////////////////////
// Polynomial lens-distortion models.
////////////////////////////////////////////////////////////////////////////////

// Shared projection and unprojection of the models that divide by depth,
// apply a polynomial distortion offset and scale to pixels. `Model` provides
// num_focal (1 or 2), extra_offset (index of the first distortion coefficient)
// and DistortionOffset(extra, u, v, du, dv). For the projection with
// derivatives it also provides, with the same coefficients written as the
// radial factor G of r^2 and the tangential coefficients p1, p2:
//  - tangential_idx: the index in `extra` of p1 (p2 follows it), or -1 when
//    the model has no tangential terms;
//  - RadialFactor(extra, r2, g, slope, g_extra): G(r2), dG/dr2 and, when
//    g_extra is not null, dG/d(extra[i]) for every radial coefficient i
//    (the entries of p1 and p2 are left alone).
template <typename Model>
struct PolynomialDistortionModel {
  template <typename T>
  static bool ImgFromCam(const T* params, T u, T v, T w, T* x, T* y) {
    if (w < std::numeric_limits<double>::epsilon()) return false;
    const T un = u / w;
    const T vn = v / w;
    T du;
    T dv;
    Model::DistortionOffset(params + Model::extra_offset, un, vn, &du, &dv);
    const T& fx = params[0];
    const T& fy = params[Model::num_focal - 1];
    *x = fx * (un + du) + params[Model::num_focal];
    *y = fy * (vn + dv) + params[Model::num_focal + 1];
    return true;
  }

  // With (a, b) the normalised point: xd = a G + 2 p1 a b + p2 (r^2 + 2 a^2),
  // yd = b G + 2 p2 a b + p1 (r^2 + 2 b^2), x = fx xd + cx, y = fy yd + cy.
  [[gnu::always_inline]] static bool ImgFromCamWithJacobian(const double* params, double u,
                                                            double v, double w, double* x,
                                                            double* y, double* jacobian_params,
                                                            double* jacobian_point) {
    constexpr size_t kNumFocal = Model::num_focal;
    constexpr bool kTangential = Model::tangential_idx >= 0;
    if (w < internal::kMinProjectionDepth) return false;
    const double inv_w = 1 / w;
    const double a = u * inv_w;
    const double b = v * inv_w;
    const double a2 = a * a;
    const double b2 = b * b;
    const double ab = a * b;
    const double r2 = a2 + b2;
    const double* extra = params + Model::extra_offset;
    double g;
    double g_slope;
    double g_extra[Model::num_extra];
    Model::RadialFactor(extra, r2, &g, &g_slope, jacobian_params != nullptr ? g_extra : nullptr);
    double p1 = 0;
    double p2 = 0;
    double xd = a * g;
    double yd = b * g;
    if constexpr (kTangential) {
      p1 = extra[Model::tangential_idx];
      p2 = extra[Model::tangential_idx + 1];
      xd += 2 * p1 * ab + p2 * (r2 + 2 * a2);
      yd += 2 * p2 * ab + p1 * (r2 + 2 * b2);
    }
    const double fx = params[0];
    const double fy = params[kNumFocal - 1];
    *x = fx * xd + params[kNumFocal];
    *y = fy * yd + params[kNumFocal + 1];

    if (jacobian_point != nullptr) {
      double dxd_da = g + 2 * a2 * g_slope;
      double dxd_db = 2 * ab * g_slope;
      double dyd_db = g + 2 * b2 * g_slope;
      if constexpr (kTangential) {
        dxd_da += 2 * p1 * b + 6 * p2 * a;
        dxd_db += 2 * p1 * a + 2 * p2 * b;
        dyd_db += 2 * p2 * a + 6 * p1 * b;
      }
      internal::NormalisedPointJacobian(fx, fy, inv_w, a, b, dxd_da, dxd_db, dyd_db,
                                        jacobian_point);
    }

    if (jacobian_params != nullptr) {
      double* row_x = jacobian_params;
      double* row_y = jacobian_params + Model::num_params;
      if constexpr (kNumFocal == 1) {
        row_x[0] = xd;
        row_y[0] = yd;
      } else {
        row_x[0] = xd;
        row_x[1] = 0;
        row_y[0] = 0;
        row_y[1] = yd;
      }
      row_x[kNumFocal] = 1;
      row_x[kNumFocal + 1] = 0;
      row_y[kNumFocal] = 0;
      row_y[kNumFocal + 1] = 1;
      const double fa = fx * a;
      const double fb = fy * b;
#pragma GCC unroll 16
      for (size_t i = 0; i < Model::num_extra; ++i) {
        const size_t col = Model::extra_offset + i;
        if (kTangential && static_cast<int>(i) == Model::tangential_idx) {
          row_x[col] = 2 * fx * ab;
          row_y[col] = fy * (r2 + 2 * b2);
        } else if (kTangential && static_cast<int>(i) == Model::tangential_idx + 1) {
          row_x[col] = fx * (r2 + 2 * a2);
          row_y[col] = 2 * fy * ab;
        } else {
          row_x[col] = fa * g_extra[i];
          row_y[col] = fb * g_extra[i];
        }
      }
    }
    return true;
  }

  static bool CamFromImg(const double* params, double x, double y, double* u, double* v) {
    const double fx = params[0];
    const double fy = params[Model::num_focal - 1];
    const double ud = (x - params[Model::num_focal]) / fx;
    const double vd = (y - params[Model::num_focal + 1]) / fy;
    return NewtonUndistort(params + Model::extra_offset, ud, vd, u, v);
  }

  // Solves p + d(p) = (ud, vd) for p by damped Newton iterations with the
  // exact Jacobian of the distortion offset d (from dual numbers). False when
  // 100 iterations do not converge, e.g. when the distortion never reaches
  // the point.
  static bool NewtonUndistort(const double* extra, double ud, double vd, double* u,
                              double* v) {
    using Dual = ceres::Jet<double, 2>;
    constexpr int kMaxIterations = 100;
    constexpr double kMaxStepNorm = 0.1;
    constexpr double kMinStepSquaredNorm = 1e-10;
    Dual extra_dual[Model::num_extra];
    for (size_t i = 0; i < Model::num_extra; ++i) extra_dual[i] = Dual(extra[i]);
    const Eigen::Vector2d target(ud, vd);
    Eigen::Vector2d p = target;
    for (int iter = 0; iter < kMaxIterations; ++iter) {
      const Dual pu(p(0), 0);
      const Dual pv(p(1), 1);
      Dual du;
      Dual dv;
      Model::DistortionOffset(extra_dual, pu, pv, &du, &dv);
      Eigen::Matrix2d jacobian;
      jacobian(0, 0) = 1 + du.v(0);
      jacobian(0, 1) = du.v(1);
      jacobian(1, 0) = dv.v(0);
      jacobian(1, 1) = 1 + dv.v(1);
      const Eigen::Vector2d residual = p + Eigen::Vector2d(du.a, dv.a) - target;
      Eigen::Vector2d step = jacobian.partialPivLu().solve(residual);
      const double max_step_squared_norm = std::max(
          kMaxStepNorm * kMaxStepNorm, p.squaredNorm() * kMaxStepNorm * kMaxStepNorm);
      const double step_squared_norm = step.squaredNorm();
      if (step_squared_norm > max_step_squared_norm) {
        step *= std::sqrt(max_step_squared_norm / step_squared_norm);
      }
      p -= step;
      if (step.squaredNorm() < kMinStepSquaredNorm) {
        *u = p(0);
        *v = p(1);
        return true;
      }
    }
    return false;
  }
};

namespace internal {

template <typename T>
void RadialTangentialOffset(T radial, T p1, T p2, T u, T v, T* du, T* dv) {
  const T u2 = u * u;
  const T v2 = v * v;
  const T uv = u * v;
  const T r2 = u2 + v2;
  *du = u * radial + T(2) * p1 * uv + p2 * (r2 + T(2) * u2);
  *dv = v * radial + T(2) * p2 * uv + p1 * (r2 + T(2) * v2);
}

// G(r2) = 1 + k1 r^2 + k2 r^4 + ... + kK r^(2K), where coefficient kj is
// extra[kIdx[j - 1]]; its slope dG/dr2 and, when g_extra is given,
// g_extra[kIdx[j - 1]] = dG/dkj = r^(2j).
template <size_t... kIdx>
[[gnu::always_inline]] inline void PolynomialRadialFactor(const double* extra, double r2, double* g,
                                                          double* slope, double* g_extra) {
  constexpr size_t kNum = sizeof...(kIdx);
  constexpr size_t kIdxs[kNum] = {kIdx...};
  double powers[kNum + 1];  // r2^j
  powers[0] = 1;
  double value = 1;
  double derivative = 0;
#pragma GCC unroll 8
  for (size_t j = 0; j < kNum; ++j) {
    powers[j + 1] = powers[j] * r2;
    const double k = extra[kIdxs[j]];
    value += k * powers[j + 1];
    derivative += static_cast<double>(j + 1) * k * powers[j];
  }
  *g = value;
  *slope = derivative;
  if (g_extra != nullptr) {
#pragma GCC unroll 8
    for (size_t j = 0; j < kNum; ++j) g_extra[kIdxs[j]] = powers[j + 1];
  }
}

}  // namespace internal

struct SimpleRadialCameraModel : PolynomialDistortionModel<SimpleRadialCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kSimpleRadial;
  static constexpr const char* model_name = "SIMPLE_RADIAL";
  static constexpr size_t num_params = 4;
  static constexpr const char* params_info = "f, cx, cy, k";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 1> extra_params_idxs{3};
  static constexpr size_t num_focal = 1;
  static constexpr size_t extra_offset = 3;
  static constexpr size_t num_extra = 1;

  static constexpr int tangential_idx = -1;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T radial = extra[0] * (u * u + v * v);
    *du = u * radial;
    *dv = v * radial;
  }
};

struct RadialCameraModel : PolynomialDistortionModel<RadialCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kRadial;
  static constexpr const char* model_name = "RADIAL";
  static constexpr size_t num_params = 5;
  static constexpr const char* params_info = "f, cx, cy, k1, k2";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 2> extra_params_idxs{3, 4};
  static constexpr size_t num_focal = 1;
  static constexpr size_t extra_offset = 3;
  static constexpr size_t num_extra = 2;

  static constexpr int tangential_idx = -1;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0, 1>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k1, k2.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T r2 = u * u + v * v;
    const T radial = extra[0] * r2 + extra[1] * r2 * r2;
    *du = u * radial;
    *dv = v * radial;
  }
};

struct RadialExtendedCameraModel : PolynomialDistortionModel<RadialExtendedCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kRadialExtended;
  static constexpr const char* model_name = "RADIAL_EXTENDED";
  static constexpr size_t num_params = 6;
  static constexpr const char* params_info = "f, cx, cy, k1, k2, k3";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 3> extra_params_idxs{3, 4, 5};
  static constexpr size_t num_focal = 1;
  static constexpr size_t extra_offset = 3;
  static constexpr size_t num_extra = 3;

  static constexpr int tangential_idx = -1;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0, 1, 2>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k1, k2, k3.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T r2 = u * u + v * v;
    const T radial = ((extra[2] * r2 + extra[1]) * r2 + extra[0]) * r2;
    *du = u * radial;
    *dv = v * radial;
  }
};

struct FrameBrownCameraModel : PolynomialDistortionModel<FrameBrownCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kFrameBrown;
  static constexpr const char* model_name = "FRAME_BROWN";
  static constexpr size_t num_params = 8;
  static constexpr const char* params_info = "f, cx, cy, k1, k2, k3, p1, p2";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 5> extra_params_idxs{3, 4, 5, 6, 7};
  static constexpr size_t num_focal = 1;
  static constexpr size_t extra_offset = 3;
  static constexpr size_t num_extra = 5;

  static constexpr int tangential_idx = 3;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0, 1, 2>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k1, k2, k3, p1, p2.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T r2 = u * u + v * v;
    const T radial = ((extra[2] * r2 + extra[1]) * r2 + extra[0]) * r2;
    internal::RadialTangentialOffset(radial, extra[3], extra[4], u, v, du, dv);
  }
};

struct FrameBrownFullCameraModel : PolynomialDistortionModel<FrameBrownFullCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kFrameBrownFull;
  static constexpr const char* model_name = "FRAME_BROWN_FULL";
  static constexpr size_t num_params = 9;
  static constexpr const char* params_info = "f, cx, cy, k1, k2, k3, p1, p2, k4";
  static constexpr std::array<size_t, 1> focal_length_idxs{0};
  static constexpr std::array<size_t, 2> principal_point_idxs{1, 2};
  static constexpr std::array<size_t, 6> extra_params_idxs{3, 4, 5, 6, 7, 8};
  static constexpr size_t num_focal = 1;
  static constexpr size_t extra_offset = 3;
  static constexpr size_t num_extra = 6;

  static constexpr int tangential_idx = 3;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0, 1, 2, 5>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k1, k2, k3, p1, p2, k4.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T r2 = u * u + v * v;
    const T radial = (((extra[5] * r2 + extra[2]) * r2 + extra[1]) * r2 + extra[0]) * r2;
    internal::RadialTangentialOffset(radial, extra[3], extra[4], u, v, du, dv);
  }
};

struct OpenCVCameraModel : PolynomialDistortionModel<OpenCVCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kOpenCV;
  static constexpr const char* model_name = "OPENCV";
  static constexpr size_t num_params = 8;
  static constexpr const char* params_info = "fx, fy, cx, cy, k1, k2, p1, p2";
  static constexpr std::array<size_t, 2> focal_length_idxs{0, 1};
  static constexpr std::array<size_t, 2> principal_point_idxs{2, 3};
  static constexpr std::array<size_t, 4> extra_params_idxs{4, 5, 6, 7};
  static constexpr size_t num_focal = 2;
  static constexpr size_t extra_offset = 4;
  static constexpr size_t num_extra = 4;

  static constexpr int tangential_idx = 2;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0, 1>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k1, k2, p1, p2.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T r2 = u * u + v * v;
    const T radial = (extra[1] * r2 + extra[0]) * r2;
    internal::RadialTangentialOffset(radial, extra[2], extra[3], u, v, du, dv);
  }
};

struct OpenCVDroneCameraModel : PolynomialDistortionModel<OpenCVDroneCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kOpenCVDrone;
  static constexpr const char* model_name = "OPENCV_DRONE";
  static constexpr size_t num_params = 9;
  static constexpr const char* params_info = "fx, fy, cx, cy, k1, k2, p1, p2, k3";
  static constexpr std::array<size_t, 2> focal_length_idxs{0, 1};
  static constexpr std::array<size_t, 2> principal_point_idxs{2, 3};
  static constexpr std::array<size_t, 5> extra_params_idxs{4, 5, 6, 7, 8};
  static constexpr size_t num_focal = 2;
  static constexpr size_t extra_offset = 4;
  static constexpr size_t num_extra = 5;

  static constexpr int tangential_idx = 2;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0, 1, 4>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k1, k2, p1, p2, k3.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T r2 = u * u + v * v;
    const T radial = ((extra[4] * r2 + extra[1]) * r2 + extra[0]) * r2;
    internal::RadialTangentialOffset(radial, extra[2], extra[3], u, v, du, dv);
  }
};

struct OpenCVFrameCameraModel : PolynomialDistortionModel<OpenCVFrameCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kOpenCVFrame;
  static constexpr const char* model_name = "OPENCV_FRAME";
  static constexpr size_t num_params = 10;
  static constexpr const char* params_info = "fx, fy, cx, cy, k1, k2, p1, p2, k3, k4";
  static constexpr std::array<size_t, 2> focal_length_idxs{0, 1};
  static constexpr std::array<size_t, 2> principal_point_idxs{2, 3};
  static constexpr std::array<size_t, 6> extra_params_idxs{4, 5, 6, 7, 8, 9};
  static constexpr size_t num_focal = 2;
  static constexpr size_t extra_offset = 4;
  static constexpr size_t num_extra = 6;

  static constexpr int tangential_idx = 2;
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    internal::PolynomialRadialFactor<0, 1, 4, 5>(extra, r2, g, slope, g_extra);
  }

  // Coefficients: k1, k2, p1, p2, k3, k4.
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T r2 = u * u + v * v;
    const T radial = (((extra[5] * r2 + extra[4]) * r2 + extra[1]) * r2 + extra[0]) * r2;
    internal::RadialTangentialOffset(radial, extra[2], extra[3], u, v, du, dv);
  }
};

struct FullOpenCVCameraModel : PolynomialDistortionModel<FullOpenCVCameraModel> {
  static constexpr CameraModelId model_id = CameraModelId::kFullOpenCV;
  static constexpr const char* model_name = "FULL_OPENCV";
  static constexpr size_t num_params = 12;
  static constexpr const char* params_info =
      "fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6";
  static constexpr std::array<size_t, 2> focal_length_idxs{0, 1};
  static constexpr std::array<size_t, 2> principal_point_idxs{2, 3};
  static constexpr std::array<size_t, 8> extra_params_idxs{4, 5, 6, 7, 8, 9, 10, 11};
  static constexpr size_t num_focal = 2;
  static constexpr size_t extra_offset = 4;
  static constexpr size_t num_extra = 8;

  static constexpr int tangential_idx = 2;
  // G = Q / D with Q = 1 + k1 r^2 + k2 r^4 + k3 r^6 and
  // D = 1 + k4 r^2 + k5 r^4 + k6 r^6.
  [[gnu::always_inline]] static void RadialFactor(const double* extra, double r2, double* g,
                                                  double* slope, double* g_extra) {
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;
    const double q = 1 + extra[0] * r2 + extra[1] * r4 + extra[4] * r6;
    const double d = 1 + extra[5] * r2 + extra[6] * r4 + extra[7] * r6;
    const double q_slope = extra[0] + 2 * extra[1] * r2 + 3 * extra[4] * r4;
    const double d_slope = extra[5] + 2 * extra[6] * r2 + 3 * extra[7] * r4;
    const double inv_d = 1 / d;
    *g = q * inv_d;
    *slope = (q_slope - *g * d_slope) * inv_d;
    if (g_extra != nullptr) {
      g_extra[0] = r2 * inv_d;
      g_extra[1] = r4 * inv_d;
      g_extra[4] = r6 * inv_d;
      const double scale = -*g * inv_d;
      g_extra[5] = scale * r2;
      g_extra[6] = scale * r4;
      g_extra[7] = scale * r6;
    }
  }

  // Coefficients: k1, k2, p1, p2, k3, k4, k5, k6. The radial factor is the
  // rational (1 + k1 r^2 + k2 r^4 + k3 r^6) / (1 + k4 r^2 + k5 r^4 + k6 r^6).
  template <typename T>
  static void DistortionOffset(const T* extra, T u, T v, T* du, T* dv) {
    const T u2 = u * u;
    const T v2 = v * v;
    const T uv = u * v;
    const T r2 = u2 + v2;
    const T& p1 = extra[2];
    const T& p2 = extra[3];
    const T numerator = ((extra[4] * r2 + extra[1]) * r2 + extra[0]) * r2 + T(1);
    const T denominator = ((extra[7] * r2 + extra[6]) * r2 + extra[5]) * r2 + T(1);
    const T ratio = numerator / denominator;
    *du = u * ratio + T(2) * p1 * uv + p2 * (r2 + T(2) * u2) - u;
    *dv = v * ratio + T(2) * p2 * uv + p1 * (r2 + T(2) * v2) - v;
  }
};

////////////////////////////////////////////////////////////////////////////////
// Table lookups.
////////////////////////////////////////////////////////////////////////////////

// Exact, case-sensitive; kInvalid (-1) when no model has this name.
CameraModelId CameraModelNameToId(const std::string& model_name);
// The model's name; a shared empty string for an unknown id.
const std::string& CameraModelIdToName(CameraModelId model_id);
const std::string& CameraModelIdToName(int model_id);

bool ExistsCameraModelWithId(CameraModelId model_id);
bool ExistsCameraModelWithId(int model_id);
bool ExistsCameraModelWithName(const std::string& model_name);

// The functions below throw std::domain_error "Camera model does not exist"
// for an unknown id.
const std::string& CameraModelParamsInfo(CameraModelId model_id);
size_t CameraModelNumParams(CameraModelId model_id);
size_t CameraModelNumParams(int model_id);
// True when `params` has exactly the model's count; values are not examined.
bool CameraModelVerifyParams(CameraModelId model_id, const std::vector<double>& params);

// Index lists into the parameter vector, as read-only views of the model's
// constant arrays.
std::span<const size_t> CameraModelFocalLengthIdxs(CameraModelId model_id);
std::span<const size_t> CameraModelPrincipalPointIdxs(CameraModelId model_id);
std::span<const size_t> CameraModelExtraParamsIdxs(CameraModelId model_id);

// Default parameters: the focal length(s), the principal point at the image
// centre and the model's neutral extra parameters.
std::vector<double> CameraModelInitializeParams(CameraModelId model_id, double focal_length,
                                                uint64_t width, uint64_t height);

// True when the parameters are implausible: principal point outside the
// image, focal length out of the ratio range (not tested for sphere
// cameras), or extra parameters beyond `max_extra_param`. The caller ensures
// the parameter count.
bool CameraModelHasBogusParams(CameraModelId model_id, const std::vector<double>& params,
                               uint64_t width, uint64_t height,
                               double min_focal_length_ratio,
                               double max_focal_length_ratio, double max_extra_param);

////////////////////////////////////////////////////////////////////////////////
// Projection and unprojection.
////////////////////////////////////////////////////////////////////////////////

// Camera-space point to pixel; no value when the point has no image. For
// SPHERE_CAMERA the point is (u, v, ignored) in normalised spherical
// coordinates.
std::optional<Eigen::Vector2d> CameraModelImgFromCam(CameraModelId model_id,
                                                     const std::vector<double>& params,
                                                     const Eigen::Vector3d& point);

// Pixel to normalised camera-plane point (X/Z, Y/Z); for SPHERE_CAMERA the
// normalised spherical coordinates (u, v). No value when the pixel has no
// such point.
std::optional<Eigen::Vector2d> CameraModelCamFromImg(CameraModelId model_id,
                                                     const std::vector<double>& params,
                                                     const Eigen::Vector2d& point);

// A pixel threshold in normalised camera-plane units: divided by the mean of
// two focal lengths, or by the single one.
double CameraModelCamFromImgThreshold(CameraModelId model_id,
                                      const std::vector<double>& params, double threshold);

// Unit bearing of normalised spherical coordinates:
// (sin(2 pi u) cos(2 pi v), sin(2 pi v), cos(2 pi u) cos(2 pi v)).
Eigen::Vector3d SphereBearing(double u, double v);

// Calls `func` with a value of the model struct of `model_id` and returns
// its result (every branch must give the same type); throws std::domain_error
// kCameraModelDoesNotExist for an id outside 0..13 before calling anything.
template <typename Func>
decltype(auto) DispatchCameraModel(CameraModelId model_id, Func&& func) {
  switch (model_id) {
    case CameraModelId::kSimplePinhole:
      return func(SimplePinholeCameraModel{});
    case CameraModelId::kPinhole:
      return func(PinholeCameraModel{});
    case CameraModelId::kSimpleRadial:
      return func(SimpleRadialCameraModel{});
    case CameraModelId::kRadial:
      return func(RadialCameraModel{});
    case CameraModelId::kOpenCV:
      return func(OpenCVCameraModel{});
    case CameraModelId::kFullOpenCV:
      return func(FullOpenCVCameraModel{});
    case CameraModelId::kFOV:
      return func(FOVCameraModel{});
    case CameraModelId::kSphereCamera:
      return func(SphereCameraModel{});
    case CameraModelId::kOpenCVDrone:
      return func(OpenCVDroneCameraModel{});
    case CameraModelId::kOpenCVFrame:
      return func(OpenCVFrameCameraModel{});
    case CameraModelId::kRadialExtended:
      return func(RadialExtendedCameraModel{});
    case CameraModelId::kFrameBrown:
      return func(FrameBrownCameraModel{});
    case CameraModelId::kFrameBrownFull:
      return func(FrameBrownFullCameraModel{});
    case CameraModelId::kScaramuzza:
      return func(ScaramuzzaCameraModel{});
    default:
      throw std::domain_error(kCameraModelDoesNotExist);
  }
}

}  // namespace sfmkit
