// Calibration groups: all images of one database camera share one set of
// intrinsics, which every later stage of the self-calibration reads and
// refines as a unit.
//
// The builder forms one group per database camera (ids 0, 1, 2, ... in
// ascending camera id) and decides its regime (how much of the calibration is
// known), lens kind, starting model and parameters, and prior with sigmas. A
// perspective group without a full calibration always starts on the lowest
// ladder rung (SIMPLE_PINHOLE); a fully calibrated group keeps its model.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/image.h"

namespace sfmkit {

class DatabaseCache;
struct PosePriors;

enum class CalibRegime : uint32_t { kC0 = 0, kC1 = 1, kC2 = 2 };

// "C0", "C1", "C2", or "unknown".
std::string CalibRegimeName(CalibRegime regime);

// A group's prior knowledge of its intrinsics.
struct CalibrationPrior {
  std::optional<double> f, cx, cy, k1, k2, k3, k4, p1, p2, c;
  // Standard deviation of the natural log of the focal length.
  double focal_sigma_log = 0.05;
  // Standard deviation of the principal point in pixels.
  double pp_sigma_px = 0;
  // `f` is the default focal rather than an estimate.
  bool focal_is_default = false;
};

struct CalibrationGroup {
  uint32_t group_id = std::numeric_limits<uint32_t>::max();
  uint32_t camera_id = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> image_ids;
  uint64_t width = 0;
  uint64_t height = 0;
  CalibRegime regime = CalibRegime::kC0;
  LensKind lens_kind = LensKind::kPerspective;
  CameraModelId model_id = CameraModelId::kInvalid;
  std::vector<double> params;
  CalibrationPrior prior;
  // Highest ladder rung reached; only raised.
  int32_t rung = 0;
  // How far the calibration has come (0 formed .. 5 final); never lowered.
  int32_t provenance = 0;
  // Covariance of the parameters at `covariance_indices`.
  Eigen::MatrixXd covariance;
  std::vector<int64_t> covariance_indices;
  // Intrinsics the fused calibration already freed.
  IntrinsicsFreeMask inherited_free;
  // Parameters to return to when the group is re-locked.
  std::vector<double> saved_params;
  // The focal fell back to a value that was not estimated.
  bool focal_fallback = false;
  bool anisotropic = false;
  bool rtk_grade = false;
  double mean_sigma_horizontal_m = 0;
  double mean_sigma_vertical_m = 0;
  double stated_fraction = 0;
  double altitude_sigma_m = std::numeric_limits<double>::quiet_NaN();

  // A camera with the group's model, size and parameters; the prior focal
  // flag is set when the prior holds a focal.
  Camera MakeCamera(camera_t camera_id) const;
  // The focal parameter, 0 when the model has none.
  double Focal() const;
  // The standard deviation of a parameter from `covariance`, when listed.
  std::optional<double> ParamStdDev(int64_t param_index) const;
  // The focal assumed when nothing is known.
  double DefaultFocal(const CalibGateOptions& options) const;
  // Focal and principal-point prior sigmas by regime.
  void SetPriorSigmas(const CalibGateOptions& options);
};

class CalibrationGroups {
 public:
  std::unordered_map<uint32_t, CalibrationGroup> groups;
  std::unordered_map<uint32_t, uint32_t> image_index;
  std::unordered_map<uint32_t, uint32_t> camera_index;
  // Prior altitude of each image with a finite prior position.
  std::unordered_map<uint32_t, double> image_altitudes;

  // Throws std::invalid_argument when absent.
  const CalibrationGroup& Group(uint32_t group_id) const;
  CalibrationGroup& Group(uint32_t group_id);
  // -1 when the image or camera is in no group.
  int64_t GroupOfImage(uint32_t image_id) const;
  int64_t GroupOfCamera(uint32_t camera_id) const;
};

// The prior a database camera states, and whether its fx and fy differ.
CalibrationPrior SeedCalibrationPrior(const Camera& camera, const CalibGateOptions& options,
                                      bool* anisotropic);

// One group per database camera.
CalibrationGroups BuildCalibrationGroups(const DatabaseCache& cache,
                                         const CalibGateOptions& options);
CalibrationGroups BuildCalibrationGroups(const std::unordered_map<camera_t, Camera>& cameras,
                                         const std::unordered_map<image_t, Image>& images,
                                         const CalibGateOptions& options);

// Fills the RTK statistics of every group from the loaded pose priors, and
// the registry's prior altitudes; one INFO line per group with images.
void ClassifyRtkGrade(const PosePriors& pose_priors, const CalibGateOptions& options,
                      CalibrationGroups* groups);

// Writes the enumerator name ("kSimplePinhole" ... "kScaramuzza", "kInvalid");
// throws std::runtime_error for any other value.
void WriteCameraModelId(std::ostream& stream, CameraModelId model_id);

}  // namespace sfmkit
