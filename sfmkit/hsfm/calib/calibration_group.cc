/*
 * Turns database cameras into calibration groups, the units whose images share one set of
 * intrinsics. For a camera, BuildCalibrationGroups settles lens kind and regime, seeds the prior
 * from the stated parameters, derives its sigmas and then fills the starting model and parameters;
 * later steps read what earlier ones stored, so their order matters. The registry's index maps are
 * filled in the same pass. ClassifyRtkGrade works on a registry already built and adds pose-prior
 * statistics to its groups. Parameters are reached through layout positions, where a negative
 * position means that the model has no such parameter.
 */
#include "sfmkit/hsfm/calib/calibration_group.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <numbers>
#include <stdexcept>

#include "sfmkit/hsfm/calib/ladder.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

// Check messages print model ids by enumerator name.
std::ostream& operator<<(std::ostream& stream, CameraModelId model_id) {
  // The name is looked up before anything is written, so an id without a name throws and leaves
  // the stream untouched.
  WriteCameraModelId(stream, model_id);
  return stream;
}

namespace {

bool ValidPos(int32_t pos, const std::vector<double>& params) {
  // The sign test must come first: cast to size_t, a negative position would become a huge index.
  // The upper bound covers a params vector shorter than the layout expects.
  return pos >= 0 && static_cast<size_t>(pos) < params.size();
}

std::optional<double> ValueAt(int32_t pos, const std::vector<double>& params) {
  if (!ValidPos(pos, params)) return std::nullopt;
  return params[static_cast<size_t>(pos)];
}

// Checks run from strongest evidence to weakest: a model that implies a full calibration, then the
// prior-focal flag, then non-zero distortion. A camera with none of these is C0.
CalibRegime RegimeOfCamera(const Camera& camera) {
  switch (camera.model_id) {
    case CameraModelId::kSphereCamera:
    case CameraModelId::kFrameBrown:
    case CameraModelId::kFrameBrownFull:
      return CalibRegime::kC2;
    case CameraModelId::kScaramuzza: {
      // The model's defaults for a2, a3, a4 and c.
      const std::array<double, 4> defaults = {-1.0 / 3.0, 0.0, -1.0 / 45.0, 1.0};
      // Only a full set of 9 parameters is compared, starting at index 3. One departure from the
      // defaults is enough for C2: a2 = -0.3 differs from -1/3 by 0.033, far above 1e-12. With
      // defaults throughout, the prior-focal flag alone decides between C1 and C0.
      if (camera.params.size() == 9) {
        for (size_t i = 0; i < defaults.size(); ++i) {
          if (std::abs(camera.params[3 + i] - defaults[i]) > 1e-12) return CalibRegime::kC2;
        }
      }
      return camera.has_prior_focal_length ? CalibRegime::kC1 : CalibRegime::kC0;
    }
    default:
      break;
  }
  if (camera.has_prior_focal_length) return CalibRegime::kC1;
  const CameraParamLayout layout(camera.model_id);
  std::vector<int32_t> positions = layout.radial;
  positions.insert(positions.end(), layout.tangential.begin(), layout.tangential.end());
  positions.insert(positions.end(), layout.other.begin(), layout.other.end());
  // Without a flagged focal, one non-zero coefficient still shows that somebody calibrated the
  // camera, so k1 = -0.05 gives C1. NaN counts as non-zero, and positions beyond the vector are
  // ignored.
  for (int32_t pos : positions) {
    const std::optional<double> value = ValueAt(pos, camera.params);
    if (value && (*value != 0.0 || std::isnan(*value))) return CalibRegime::kC1;
  }
  return CalibRegime::kC0;
}

// Reads the group's size, lens kind, regime and prior, so those must be set before the call.
// Sphere and C2 groups copy the camera unchanged and return early, without the prior overwriting
// anything.
void InitModelAndParams(const Camera& camera, const CalibGateOptions& options,
                        CalibrationGroup* group) {
  if (group->lens_kind == LensKind::kSphere || group->regime == CalibRegime::kC2) {
    group->model_id = camera.model_id;
    group->params = camera.params;
    return;
  }
  // A fisheye group keeps its model and the camera's other coefficients; just the focal and
  // principal point are rewritten below. A perspective group drops its distortion here, though the
  // prior still remembers the stated coefficients.
  if (group->lens_kind == LensKind::kFisheye) {
    group->model_id = camera.model_id;
    group->params = camera.params;
  } else {
    group->model_id = CameraModelId::kSimplePinhole;
    group->params.assign(3, 0.0);
  }
  const CameraParamLayout layout(group->model_id);
  auto set = [group](int32_t pos, double value) {
    if (ValidPos(pos, group->params)) group->params[static_cast<size_t>(pos)] = value;
  };
  // The prior has a focal only if the camera flagged one, so an unflagged focal in the camera's
  // parameters gives way to DefaultFocal. The principal point needs no flag and falls back to the
  // image centre when the camera holds none.
  const CalibrationPrior& prior = group->prior;
  set(layout.focal, prior.f.value_or(group->DefaultFocal(options)));
  set(layout.cx, prior.cx.value_or(static_cast<double>(group->width) / 2));
  set(layout.cy, prior.cy.value_or(static_cast<double>(group->height) / 2));
}

}  // namespace

std::string CalibRegimeName(CalibRegime regime) {
  switch (regime) {
    case CalibRegime::kC0:
      return "C0";
    case CalibRegime::kC1:
      return "C1";
    case CalibRegime::kC2:
      return "C2";
  }
  return "unknown";
}

void WriteCameraModelId(std::ostream& stream, CameraModelId model_id) {
  static const std::map<int32_t, const char*> kNames = {
      {-1, "kInvalid"},      {0, "kSimplePinhole"},  {1, "kPinhole"},
      {2, "kSimpleRadial"},  {3, "kRadial"},         {4, "kOpenCV"},
      {5, "kFullOpenCV"},    {6, "kFOV"},            {7, "kSphereCamera"},
      {8, "kOpenCVDrone"},   {9, "kOpenCVFrame"},    {10, "kRadialExtended"},
      {11, "kFrameBrown"},   {12, "kFrameBrownFull"}, {13, "kScaramuzza"}};
  const int32_t value = static_cast<int32_t>(model_id);
  auto it = kNames.find(value);
  if (it == kNames.end()) {
    throw std::runtime_error("Unknown value: " + std::to_string(value) +
                             " for enum: CameraModelId");
  }
  stream << it->second;
}

Camera CalibrationGroup::MakeCamera(camera_t new_camera_id) const {
  // Both checks guard against a group whose model and parameters were not set together, since a
  // camera with a mismatched parameter count would be read at wrong positions.
  THROW_CHECK_NE(model_id, CameraModelId::kInvalid);
  THROW_CHECK(params.size() == CameraModelNumParams(model_id));
  Camera camera;
  camera.camera_id = new_camera_id;
  camera.model_id = model_id;
  camera.width = width;
  camera.height = height;
  camera.params = params;
  // Follows the prior, not the current estimate: a group refined from a default focal still yields
  // a camera without the flag.
  camera.has_prior_focal_length = prior.f.has_value();
  return camera;
}

double CalibrationGroup::Focal() const {
  if (model_id == CameraModelId::kInvalid) return 0;
  return ValueAt(CameraParamLayout(model_id).focal, params).value_or(0.0);
}

std::optional<double> CalibrationGroup::ParamStdDev(int64_t param_index) const {
  // Rows and indices must agree in number before a row is trusted to describe an index. An empty
  // covariance with no indices passes this test and ends in nullopt after the loop.
  if (param_index < 0 || covariance.rows() != covariance.cols() ||
      static_cast<int64_t>(covariance_indices.size()) != covariance.rows()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < covariance_indices.size(); ++i) {
    if (covariance_indices[i] != param_index) continue;
    // The position in the list selects the diagonal entry, not the parameter index itself. With
    // indices {0, 3, 4}, parameter 3 reads covariance(1, 1), and a variance of 1e-4 gives 0.01. A
    // zero, negative or non-finite variance yields nullopt.
    const double variance = covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    if (std::isfinite(variance) && variance > 0) return std::sqrt(variance);
    return std::nullopt;
  }
  return std::nullopt;
}

double CalibrationGroup::DefaultFocal(const CalibGateOptions& options) const {
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  if (lens_kind == LensKind::kFisheye) {
    // Takes the geometric mean of the half diagonal and the half short side as the radius seen at
    // 90 degrees, and divides by pi/2 as in r = f * theta. For 4000x3000 that is sqrt(2500 * 1500)
    // / 1.571, about 1233 px; a perspective lens with factor 1.2 gets 4800.
    return std::sqrt(0.5 * std::sqrt(w * w + h * h) * 0.5 * std::min(w, h)) /
           (std::numbers::pi / 2);
  }
  return options.default_focal_factor * std::max(w, h);
}

void CalibrationGroup::SetPriorSigmas(const CalibGateOptions& options) {
  // C2 leaves this fraction in place and so shares the C1 principal-point sigma; only its focal
  // sigma is tighter.
  double fraction = options.pp_sigma_frac_c1;
  switch (regime) {
    case CalibRegime::kC0:
      prior.focal_sigma_log = options.focal_sigma_log_c0;
      fraction = options.pp_sigma_frac_c0;
      break;
    case CalibRegime::kC1:
      prior.focal_sigma_log = options.focal_sigma_log_c1;
      break;
    case CalibRegime::kC2:
      prior.focal_sigma_log = options.focal_sigma_log_c2;
      break;
  }
  // The cap applies first, then the floor of 1 px. With the default options in C0, a width of 4000
  // gives 16 px and a width of 10000 gives 40, capped to 35; in C1 a width of 200 gives 0.6,
  // raised to 1.
  prior.pp_sigma_px =
      std::max(1.0, std::min(static_cast<double>(width) * fraction, options.pp_sigma_max_px));
}

const CalibrationGroup& CalibrationGroups::Group(uint32_t group_id) const {
  auto it = groups.find(group_id);
  THROW_CHECK(it != groups.end()) << "Calibration group " << group_id << " does not exist";
  return it->second;
}

CalibrationGroup& CalibrationGroups::Group(uint32_t group_id) {
  auto it = groups.find(group_id);
  THROW_CHECK(it != groups.end()) << "Calibration group " << group_id << " does not exist";
  return it->second;
}

// The 64-bit result leaves room for -1 beside the whole range of 32-bit group ids.
int64_t CalibrationGroups::GroupOfImage(uint32_t image_id) const {
  auto it = image_index.find(image_id);
  return it == image_index.end() ? -1 : static_cast<int64_t>(it->second);
}

int64_t CalibrationGroups::GroupOfCamera(uint32_t camera_id) const {
  auto it = camera_index.find(camera_id);
  return it == camera_index.end() ? -1 : static_cast<int64_t>(it->second);
}

CalibrationPrior SeedCalibrationPrior(const Camera& camera, const CalibGateOptions& options,
                                      bool* anisotropic) {
  CalibrationPrior prior;
  *anisotropic = false;
  const CameraParamLayout layout(camera.model_id);
  const std::vector<double>& params = camera.params;
  // A focal enters the prior only when the camera flags it as known; otherwise prior.f stays empty
  // and DefaultFocal takes over later.
  if (camera.has_prior_focal_length && ValidPos(layout.focal, params)) {
    const double fx = params[static_cast<size_t>(layout.focal)];
    if (layout.fy >= 0) {
      if (ValidPos(layout.fy, params)) {
        const double fy = params[static_cast<size_t>(layout.fy)];
        // Two focals collapse into their mean, and the flag keeps the fact that they differed.
        // With the default limit of 0.01, 1000 and 1012 differ by 12/1006 = 0.0119 and are
        // anisotropic, while 1000 and 1005 are not. The test for a positive mean also protects the
        // division and rejects NaN.
        const double mean = 0.5 * (fx + fy);
        if (mean > 0) {
          prior.f = mean;
          *anisotropic = std::abs(fx - fy) / mean > options.anisotropy_max_rel_diff;
        }
      }
    } else if (fx > 0) {
      prior.f = fx;
    }
  }
  prior.cx = ValueAt(layout.cx, params);
  prior.cy = ValueAt(layout.cy, params);
  std::array<std::optional<double>*, 4> radial = {&prior.k1, &prior.k2, &prior.k3, &prior.k4};
  // Stops at whichever is shorter, the model's radial list or the four prior fields, so further
  // radial terms are not carried over.
  for (size_t i = 0; i < layout.radial.size() && i < radial.size(); ++i) {
    *radial[i] = ValueAt(layout.radial[i], params);
  }
  if (layout.tangential.size() == 2) {
    prior.p1 = ValueAt(layout.tangential[0], params);
    prior.p2 = ValueAt(layout.tangential[1], params);
  }
  prior.c = ValueAt(layout.affine_c, params);
  return prior;
}

CalibrationGroups BuildCalibrationGroups(const DatabaseCache& cache,
                                         const CalibGateOptions& options) {
  return BuildCalibrationGroups(cache.Cameras(), cache.Images(), options);
}

CalibrationGroups BuildCalibrationGroups(const std::unordered_map<camera_t, Camera>& cameras,
                                         const std::unordered_map<image_t, Image>& images,
                                         const CalibGateOptions& options) {
  std::unordered_map<camera_t, std::vector<uint32_t>> images_of_camera;
  for (const auto& [image_id, image] : images) {
    images_of_camera[image.CameraId()].push_back(image_id);
  }
  std::vector<camera_t> camera_ids;
  camera_ids.reserve(cameras.size());
  for (const auto& [camera_id, camera] : cameras) camera_ids.push_back(camera_id);
  // Hash-map order is unspecified; sorting makes group ids depend on the camera ids alone, so the
  // same database yields the same numbering.
  std::sort(camera_ids.begin(), camera_ids.end());

  CalibrationGroups registry;
  registry.groups.reserve(cameras.size());
  registry.camera_index.reserve(cameras.size());
  registry.image_index.reserve(images.size());
  uint32_t n = 0;
  for (camera_t camera_id : camera_ids) {
    const Camera& camera = cameras.at(camera_id);
    CalibrationGroup group;
    group.group_id = n;
    group.camera_id = camera_id;
    group.width = camera.width;
    group.height = camera.height;
    group.lens_kind = LensKindOfModel(camera.model_id);
    group.regime = RegimeOfCamera(camera);
    // The sigmas need the regime, and the starting parameters need the prior, the lens kind and
    // the size, so these calls cannot be reordered. SetPriorSigmas must also follow the seeding,
    // which replaces the whole prior.
    group.prior = SeedCalibrationPrior(camera, options, &group.anisotropic);
    group.SetPriorSigmas(options);
    InitModelAndParams(camera, options, &group);
    // A fisheye group short of C2 keeps its own model but starts at rung 0 instead of being ranked
    // by it.
    group.rung = group.lens_kind == LensKind::kFisheye && group.regime != CalibRegime::kC2
                     ? 0
                     : CameraModelLadder::Rank(group.model_id);
    group.provenance = 0;
    group.saved_params = group.params;
    registry.camera_index[camera_id] = n;
    auto it = images_of_camera.find(camera_id);
    // Moving the list out is fine because a camera id occurs once in the loop. A camera without
    // images still forms a group, and images naming a camera that is not in the map end up in no
    // group, so GroupOfImage returns -1 for them.
    if (it != images_of_camera.end()) group.image_ids = std::move(it->second);
    for (uint32_t image_id : group.image_ids) registry.image_index[image_id] = n;
    std::sort(group.image_ids.begin(), group.image_ids.end());
    registry.groups.emplace(n, std::move(group));
    ++n;
  }
  LOG(INFO) << FormatString("dorvik: formed %zu calibration group(s) from %zu database camera(s)",
                            registry.groups.size(), cameras.size());
  for (const auto& [group_id, group] : registry.groups) {
    const std::string f_prior =
        group.prior.f ? FormatString("%.2f", *group.prior.f) : std::string("none");
    LOG(INFO) << FormatString("  group %u: camera=%u regime=%s model=%s %zux%zu images=%zu f_prior=%s",
                              group_id, group.camera_id, CalibRegimeName(group.regime).c_str(),
                              CameraModelIdToName(group.model_id).c_str(),
                              static_cast<size_t>(group.width), static_cast<size_t>(group.height),
                              group.image_ids.size(), f_prior.c_str());
  }
  return registry;
}

void ClassifyRtkGrade(const PosePriors& pose_priors, const CalibGateOptions& options,
                      CalibrationGroups* groups) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Altitudes are rebuilt from scratch, so a second call with other priors leaves no stale
  // entries. The per-group statistics are reset below for the same reason, before groups without
  // images are skipped.
  groups->image_altitudes.clear();
  for (auto& [group_id, group] : groups->groups) {
    group.rtk_grade = false;
    group.mean_sigma_horizontal_m = kNaN;
    group.mean_sigma_vertical_m = kNaN;
    group.altitude_sigma_m = kNaN;
    group.stated_fraction = 0;
    if (group.image_ids.empty()) continue;
    const bool in_use = pose_priors.has_priors;
    size_t num_stated = 0;
    double horizontal_sum = 0;
    double vertical_sum = 0;
    size_t num_covariance_sigmas = 0;
    double covariance_sigma_sum = 0;
    for (const uint32_t image_id : group.image_ids) {
      auto prior = pose_priors.priors.find(image_id);
      // An image without a prior entry contributes nothing, even if a stated sigma exists for it,
      // but it still counts in the denominator of the stated fraction.
      if (prior == pose_priors.priors.end()) continue;
      if (in_use && std::isfinite(prior->second.position.z())) {
        groups->image_altitudes[image_id] = prior->second.position.z();
        const double vertical_variance = prior->second.position_covariance(2, 2);
        if (std::isfinite(vertical_variance) && vertical_variance > 0) {
          covariance_sigma_sum += std::sqrt(vertical_variance);
          ++num_covariance_sigmas;
        }
      }
      auto stated = pose_priors.stated_sigmas.find(image_id);
      if (stated != pose_priors.stated_sigmas.end()) {
        ++num_stated;
        // Combines the two horizontal axes into one length: 0.06 m on both gives 0.085 m, inside
        // the default 0.1 m bound, while 0.08 m on both gives 0.113 m and exceeds it.
        horizontal_sum += std::hypot(stated->second.x(), stated->second.y());
        vertical_sum += stated->second.z();
      }
    }
    group.stated_fraction =
        static_cast<double>(num_stated) / static_cast<double>(group.image_ids.size());
    if (num_stated > 0) {
      group.mean_sigma_horizontal_m = horizontal_sum / static_cast<double>(num_stated);
      group.mean_sigma_vertical_m = vertical_sum / static_cast<double>(num_stated);
    }
    // Stated sigmas take precedence; covariance-derived ones serve only when no image states any.
    // If neither exists, or the priors are not in use, the altitude sigma stays NaN to mark it as
    // unknown.
    if (in_use) {
      if (num_stated > 0) {
        group.altitude_sigma_m = group.mean_sigma_vertical_m;
      } else if (num_covariance_sigmas > 0) {
        group.altitude_sigma_m = covariance_sigma_sum / static_cast<double>(num_covariance_sigmas);
      }
    }
    // All conditions must hold together. With the default share of 0.9, 9 stated images out of 10
    // pass and 8 do not. The sigma bounds are strict, and means left at NaN would fail them as
    // well.
    group.rtk_grade = options.rtk_gate_enabled && in_use && num_stated > 0 &&
                      group.stated_fraction >= options.rtk_min_stated_frac &&
                      group.mean_sigma_horizontal_m < options.rtk_max_horizontal_sigma_m &&
                      group.mean_sigma_vertical_m < options.rtk_max_vertical_sigma_m;
    LOG(INFO) << FormatString(
        "dorvik: group %u camera %u priors: %zu/%zu stated, mean sigma horizontal %.4f m "
        "vertical %.4f m, altitude sigma %.4f m -> %s",
        group.group_id, group.camera_id, num_stated, group.image_ids.size(),
        group.mean_sigma_horizontal_m, group.mean_sigma_vertical_m, group.altitude_sigma_m,
        group.rtk_grade ? "RTK-grade (focal gate's D_z branch needs the base altitude range only)"
                        : "not RTK-grade");
  }
}

}  // namespace sfmkit
