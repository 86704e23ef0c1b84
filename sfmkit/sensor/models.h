// The camera models: their ids, names, parameter layouts, default
// parameters, plausibility test, and projection / unprojection.
//
// Every camera is a model id plus a vector of doubles whose order the model
// fixes. Each model is a struct with static constants and static projection
// functions; `ImgFromCam` is generic over the scalar type so that cost
// functions can evaluate it with automatic-differentiation numbers
// (comparisons then act on the value part). The free functions dispatch on
// the model id at run time.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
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

  static bool CamFromImg(const double* params, double x, double y, double* u, double* v);
};

////////////////////////////////////////////////////////////////////////////////
// Polynomial lens-distortion models.
////////////////////////////////////////////////////////////////////////////////

// Shared projection and unprojection of the models that divide by depth,
// apply a polynomial distortion offset and scale to pixels. `Model` provides
// num_focal (1 or 2), extra_offset (index of the first distortion coefficient)
// and DistortionOffset(extra, u, v, du, dv).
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

}  // namespace sfmkit
