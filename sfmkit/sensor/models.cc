/*
 * Run-time access to the camera models: an id is turned into a concrete model struct by
 * DispatchCameraModel, and a generic lambda then reads that struct's constants or runs its
 * projection. Names and parameter descriptions come instead from tables filled once through the
 * same dispatch and read-only afterwards. Parameter vectors follow the model's own order and are
 * indexed without a length check, so CameraModelVerifyParams belongs before the functions that
 * read them. The root search and unprojection of the Scaramuzza model are also defined here.
 */
#include "sfmkit/sensor/models.h"

#include <stdexcept>
#include <unordered_map>

namespace sfmkit {
namespace {

// Must cover the contiguous ids from 0 in CameraModelId. Too small a value leaves a model out of
// the tables although dispatch still reaches it; too large a value makes dispatch throw while the
// tables are built.
constexpr int kNumCameraModels = 14;

struct CameraModelStrings {
  std::unordered_map<std::string, CameraModelId> name_to_id;
  std::unordered_map<int, std::string> id_to_name;
  std::unordered_map<int, std::string> params_info;
};

// The function-local static is built on first call, so another file's static initialiser may use
// the lookups before this file's own have run.
const CameraModelStrings& GetCameraModelStrings() {
  static const CameraModelStrings strings = [] {
    CameraModelStrings s;
    for (int id = 0; id < kNumCameraModels; ++id) {
      // The model argument only carries a type; what is read from it are static members.
      DispatchCameraModel(static_cast<CameraModelId>(id), [&](auto model) {
        using Model = decltype(model);
        s.name_to_id.emplace(Model::model_name, Model::model_id);
        s.id_to_name.emplace(id, Model::model_name);
        s.params_info.emplace(id, Model::params_info);
      });
    }
    return s;
  }();
  return strings;
}

// Builds the lookup tables during static initialisation, before main.
[[maybe_unused]] const CameraModelStrings& kCameraModelStrings = GetCameraModelStrings();

// Needs static storage because CameraModelIdToName returns it by reference.
const std::string kEmptyModelName;

}  // namespace

CameraModelId CameraModelNameToId(const std::string& model_name) {
  const auto& map = GetCameraModelStrings().name_to_id;
  const auto it = map.find(model_name);
  return it == map.end() ? CameraModelId::kInvalid : it->second;
}

const std::string& CameraModelIdToName(int model_id) {
  const auto& map = GetCameraModelStrings().id_to_name;
  const auto it = map.find(model_id);
  return it == map.end() ? kEmptyModelName : it->second;
}

const std::string& CameraModelIdToName(CameraModelId model_id) {
  return CameraModelIdToName(static_cast<int>(model_id));
}

bool ExistsCameraModelWithId(int model_id) {
  return GetCameraModelStrings().id_to_name.count(model_id) > 0;
}

bool ExistsCameraModelWithId(CameraModelId model_id) {
  return ExistsCameraModelWithId(static_cast<int>(model_id));
}

bool ExistsCameraModelWithName(const std::string& model_name) {
  return GetCameraModelStrings().name_to_id.count(model_name) > 0;
}

// Bypasses dispatch, so it has to raise the unknown-id error itself.
const std::string& CameraModelParamsInfo(CameraModelId model_id) {
  const auto& map = GetCameraModelStrings().params_info;
  const auto it = map.find(static_cast<int>(model_id));
  if (it == map.end()) throw std::domain_error(kCameraModelDoesNotExist);
  return it->second;
}

size_t CameraModelNumParams(CameraModelId model_id) {
  return DispatchCameraModel(model_id, [](auto model) {
    return decltype(model)::num_params;
  });
}

// Casting an out-of-range int is well defined for this enum, and the value then reaches the
// throwing default case of the dispatch.
size_t CameraModelNumParams(int model_id) {
  return CameraModelNumParams(static_cast<CameraModelId>(model_id));
}

// An unknown id throws here rather than giving false.
bool CameraModelVerifyParams(CameraModelId model_id, const std::vector<double>& params) {
  return params.size() == CameraModelNumParams(model_id);
}

std::span<const size_t> CameraModelFocalLengthIdxs(CameraModelId model_id) {
  return DispatchCameraModel(model_id, [](auto model) {
    // The span stays valid after the call because it views a static array, not the temporary model
    // value.
    return std::span<const size_t>(decltype(model)::focal_length_idxs);
  });
}

std::span<const size_t> CameraModelPrincipalPointIdxs(CameraModelId model_id) {
  return DispatchCameraModel(model_id, [](auto model) {
    return std::span<const size_t>(decltype(model)::principal_point_idxs);
  });
}

std::span<const size_t> CameraModelExtraParamsIdxs(CameraModelId model_id) {
  return DispatchCameraModel(model_id, [](auto model) {
    return std::span<const size_t>(decltype(model)::extra_params_idxs);
  });
}

// Coefficients without an explicit default stay zero. For OPENCV with focal length 1000 and a 640
// x 480 image the result is {1000, 1000, 320, 240, 0, 0, 0, 0}.
std::vector<double> CameraModelInitializeParams(CameraModelId model_id, double focal_length,
                                                uint64_t width, uint64_t height) {
  const size_t num_params = CameraModelNumParams(model_id);
  const double cx = static_cast<double>(width) * 0.5;
  const double cy = static_cast<double>(height) * 0.5;
  std::vector<double> params(num_params, 0.0);
  for (const size_t idx : CameraModelFocalLengthIdxs(model_id)) params[idx] = focal_length;
  const std::span<const size_t> pp = CameraModelPrincipalPointIdxs(model_id);
  params[pp[0]] = cx;
  params[pp[1]] = cy;
  // Must follow the focal length loop, since the sphere case overwrites what that loop stored.
  switch (model_id) {
    case CameraModelId::kFOV:
      // At omega = 0 the derivative of the distortion factor with respect to omega vanishes, so a
      // gradient-based solver could not move it from there.
      params[4] = 0.01;
      break;
    case CameraModelId::kSphereCamera:
      params[0] = 1.0;
      break;
    // With these values rho / P(rho) approximates tan(rho), so rho is close to the angle from the
    // axis and f to pixels per radian.
    case CameraModelId::kScaramuzza:
      // P(rho) = 1 - rho^2 / 3 - rho^4 / 45 starts the series of
      // rho * cot(rho); c = 1, d = e = 0 is the identity stretch.
      params[3] = -1.0 / 3.0;
      params[4] = 0.0;
      params[5] = -1.0 / 45.0;
      params[6] = 1.0;
      params[7] = 0.0;
      params[8] = 0.0;
      break;
    default:
      break;
  }
  return params;
}

bool CameraModelHasBogusParams(CameraModelId model_id, const std::vector<double>& params,
                               uint64_t width, uint64_t height,
                               double min_focal_length_ratio,
                               double max_focal_length_ratio, double max_extra_param) {
  const std::span<const size_t> focal_idxs = CameraModelFocalLengthIdxs(model_id);
  const std::span<const size_t> pp_idxs = CameraModelPrincipalPointIdxs(model_id);
  const std::span<const size_t> extra_idxs = CameraModelExtraParamsIdxs(model_id);

  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const double max_size = static_cast<double>(std::max(width, height));

  const double cx = params[pp_idxs[0]];
  const double cy = params[pp_idxs[1]];
  // A principal point exactly on the image border is still accepted.
  if (cx < 0 || cx > w || cy < 0 || cy > h) return true;

  // The sphere model's focal entry defaults to 1.0 and is unused in projection; on a 4000 pixel
  // image its ratio would be a meaningless 0.00025.
  if (model_id != CameraModelId::kSphereCamera) {
    const double inv_max_size = 1.0 / max_size;
    for (const size_t idx : focal_idxs) {
      const double ratio = params[idx] * inv_max_size;
      if (ratio < min_focal_length_ratio || ratio > max_focal_length_ratio) return true;
    }
  }

  if (model_id == CameraModelId::kScaramuzza) {
    // Index 6 is left out because c is neutral at 1, not 0, and is tested by its distance from 1
    // below. The default a2 of -1/3 means a limit under 1/3 rejects even the initial parameters.
    for (const size_t idx : {size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{8}}) {
      if (std::abs(params[idx]) > max_extra_param) return true;
    }
    const double c = params[6];
    const double d = params[7];
    const double e = params[8];
    // c - d * e is the determinant of the stretch matrix; requiring it to be positive excludes
    // mirrored and singular stretches.
    if (c <= 0 || std::abs(c - 1) > max_extra_param || c - d * e <= 0) return true;
    return false;
  }

  for (const size_t idx : extra_idxs) {
    if (std::abs(params[idx]) > max_extra_param) return true;
  }
  return false;
}

std::optional<Eigen::Vector2d> CameraModelImgFromCam(CameraModelId model_id,
                                                     const std::vector<double>& params,
                                                     const Eigen::Vector3d& point) {
  // The explicit return type lets both return statements convert and gives every dispatch branch
  // the same type.
  return DispatchCameraModel(model_id, [&](auto model) -> std::optional<Eigen::Vector2d> {
    Eigen::Vector2d image_point;
    if (!decltype(model)::ImgFromCam(params.data(), point(0), point(1), point(2),
                                     &image_point(0), &image_point(1))) {
      return std::nullopt;
    }
    return image_point;
  });
}

std::optional<Eigen::Vector2d> CameraModelCamFromImg(CameraModelId model_id,
                                                     const std::vector<double>& params,
                                                     const Eigen::Vector2d& point) {
  return DispatchCameraModel(model_id, [&](auto model) -> std::optional<Eigen::Vector2d> {
    Eigen::Vector2d cam_point;
    if (!decltype(model)::CamFromImg(params.data(), point(0), point(1), &cam_point(0),
                                     &cam_point(1))) {
      return std::nullopt;
    }
    return cam_point;
  });
}

// Focal lengths 1000 and 1200 turn a threshold of 4.4 pixels into 4.4 / 1100 = 0.004.
double CameraModelCamFromImgThreshold(CameraModelId model_id,
                                      const std::vector<double>& params, double threshold) {
  const std::span<const size_t> focal_idxs = CameraModelFocalLengthIdxs(model_id);
  if (focal_idxs.size() == 2) {
    return threshold / (0.5 * (params[focal_idxs[0]] + params[focal_idxs[1]]));
  }
  return threshold / params[focal_idxs[0]];
}

// Both angles use a full turn because u and v are divided by the same width. (0, 0) looks along
// +z, u = 0.25 along +x and v = 0.25 along +y.
Eigen::Vector3d SphereBearing(double u, double v) {
  const double lon = 2 * M_PI * u;
  const double lat = 2 * M_PI * v;
  return Eigen::Vector3d(std::sin(lon) * std::cos(lat), std::sin(lat),
                         std::cos(lon) * std::cos(lat));
}

// Brackets the root, then refines it. With a2 = a3 = a4 = 0 and r = z = 1, F is 1 - rho: the walk
// starts at 0.785, stops at 1.085 with lo = 0.985, and Newton lands on 1 with slope -1.
std::optional<double> ScaramuzzaCameraModel::AngleToRadius(double a2, double a3, double a4,
                                                           double r, double z,
                                                           double* derivative) {
  constexpr double kTwoPi = 6.283185307179586;
  constexpr int kMaxIterations = 100;
  constexpr double kRelativeTolerance = 1e-15;

  const double theta = std::atan2(r, z);
  // The negated test also rejects NaN. A ray exactly on the axis gives theta = 0 and no result, so
  // the projections handle near-axis points by the pinhole limit before calling this.
  if (!(theta > 0 && theta <= kMaxTheta)) return std::nullopt;

  const auto value = [&](double rho) { return Polynomial(a2, a3, a4, rho) * r - rho * z; };
  const auto slope = [&](double rho) {
    return ((4 * a4 * rho + 3 * a3) * rho + 2 * a2) * rho * r - z;
  };

  // F(0) = r > 0: walk up from theta until F changes sign.
  double lo = 0;
  double hi = theta;
  if (value(hi) > 0) {
    do {
      // Keeps F(lo) > 0 and F(hi) <= 0, the invariant the refinement relies on.
      lo = hi;
      hi += 0.1;
      if (hi > kTwoPi) return std::nullopt;
    } while (value(hi) > 0);
  }

  // Newton iterations kept inside the bracket, bisecting where Newton leaves
  // it.
  double rho = hi;
  double candidate = rho;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    const double f = value(rho);
    if (f > 0) {
      lo = rho;
    } else {
      hi = rho;
    }
    const double fp = slope(rho);
    const double mid = (lo + hi) * 0.5;
    candidate = (fp != 0) ? rho - f / fp : mid;
    // Written as a negation so that a NaN candidate also falls back to the midpoint.
    if (!(candidate > lo && candidate < hi)) candidate = mid;
    // Stops on a tiny step or a tiny bracket; the floor of 1 makes the tolerance absolute for
    // small radii.
    if (std::max(rho, 1.0) * kRelativeTolerance >= std::abs(candidate - rho) ||
        std::max(candidate, 1.0) * kRelativeTolerance >= hi - lo) {
      break;
    }
    rho = candidate;
  }

  // Only a root where F falls through zero is the visible intersection.
  const double fp = slope(candidate);
  // F scales linearly with (r, z), so scaling the limit by the ray length makes the decision
  // independent of it. The derivative is written only on success.
  if (!(fp < -1e-12 * std::hypot(r, z))) return std::nullopt;
  if (derivative != nullptr) *derivative = fp;
  return candidate;
}

// Undoes the stretch with the inverse 2 x 2 matrix, then divides the sensor ray by its depth
// P(rho). Outputs are written only on success.
bool ScaramuzzaCameraModel::CamFromImg(const double* params, double x, double y, double* u,
                                       double* v) {
  const double f = params[0];
  if (!(f > 0)) return false;
  const double c = params[6];
  const double d = params[7];
  const double e = params[8];
  const double det = c - d * e;
  if (!(std::abs(det) > std::numeric_limits<double>::epsilon())) return false;
  const double dx = x - params[1];
  const double dy = y - params[2];
  const double a = (dx - d * dy) / det;
  const double b = (c * dy - e * dx) / det;
  const double rho = std::hypot(a, b) / f;
  const double p = Polynomial(params[3], params[4], params[5], rho);
  // A ray at 90 degrees or more from the axis has no finite X/Z, although ImgFromCam can project
  // points up to kMaxTheta. With the default polynomial P drops to about 0.001 at rho = 1.6.
  if (!(p > std::numeric_limits<double>::epsilon())) return false;
  *u = a / (p * f);
  *v = b / (p * f);
  return true;
}

}  // namespace sfmkit
