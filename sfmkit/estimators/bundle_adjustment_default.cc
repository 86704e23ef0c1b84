// The default bundle adjuster: reprojection residuals, parameterisation of
// cameras, poses and points, and the gauge.
#include <glog/logging.h>

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <limits>

#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include "sfmkit/estimators/reprojection_costs.h"
#include "sfmkit/sensor/sphere_camera.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// The result goes back into the same Rigid3d, so the pose keeps its address. That matters because
// the Ceres problem identifies parameter blocks by address.
void NormalizeQuaternionInPlace(Rigid3d* pose) {
  pose->rotation = QuaternionNormalizedIfNonZero(pose->rotation);
}

// These two pointers are the identity of a pose inside the Ceres problem: every lookup, manifold
// and constant flag goes through the same address, so a pose must not move in memory while the
// problem exists. Eigen stores coeffs() as x, y, z, w, which is the layout EigenQuaternionManifold
// expects.
double* RotationBlock(Rigid3d& pose) { return pose.rotation.coeffs().data(); }
double* TranslationBlock(Rigid3d& pose) { return pose.translation.data(); }

// Both blocks must already belong to the problem, since Ceres aborts when asked to fix a block it
// does not know. Callers check HasParameterBlock or know that the pose was added as variable.
void HoldPoseConstant(ceres::Problem* problem, Rigid3d& pose) {
  problem->SetParameterBlockConstant(RotationBlock(pose));
  problem->SetParameterBlockConstant(TranslationBlock(pose));
}

}  // namespace

// The check reads the member options_, not the parameter, which has been moved from by then.
// Derived constructors must likewise use options_ and config_.
BundleAdjuster::BundleAdjuster(BundleAdjustmentOptions options, BundleAdjustmentConfig config)
    : options_(std::move(options)), config_(std::move(config)) {
  THROW_CHECK(options_.Check());
}

// Valid indices run from 0 to num_params - 1: with 4 parameters, 3 passes while 4 and -1 throw.
// The index is signed so that a negative value is caught here instead of wrapping to a huge
// unsigned one.
void CheckCameraParamIndex(camera_t camera_id, int64_t idx, size_t num_params) {
  if (idx < 0 || idx >= static_cast<int64_t>(num_params)) {
    THROW_ERROR() << "Camera " << camera_id << " has no parameter index " << idx << " (it has "
                  << num_params << " parameters)";
  }
}

// Builds the whole problem up front, so Solve() only runs it. The order matters: images come first
// to count observations per point, then listed points add what is left of their tracks, and only
// then are blocks parameterised, because camera_ids_, image_ids_ and the counts must be complete.
// The gauge comes last because it asks which blocks are already constant. Poses that are constant
// at this moment go into the cost functions, so the reconstruction should be aligned before
// construction.
DefaultBundleAdjuster::DefaultBundleAdjuster(BundleAdjustmentOptions options,
                                             BundleAdjustmentConfig config,
                                             Reconstruction& reconstruction)
    : BundleAdjuster(std::move(options), std::move(config)), reconstruction_(reconstruction) {
  ceres::LossFunction* loss_function = options_.CreateLossFunction();
  THROW_CHECK_NOTNULL(loss_function);
  loss_function_.reset(loss_function);

  ceres::Problem::Options problem_options;
  // One loss object is shared by all reprojection residuals and owned by loss_function_. If Ceres
  // took ownership as well, it would be deleted twice.
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.enable_fast_removal = false;
  problem_ = std::make_shared<ceres::Problem>(problem_options);

  for (const image_t image_id : config_.Images()) {
    const Image& image = reconstruction_.Image(image_id);
    if (image.HasTrivialFrame()) {
      AddImageResiduals(image);
    } else {
      AddRigImageResiduals(image);
    }
  }
  // These calls need the counts left by the image loop. They add the observations of a listed
  // point that come from images outside the config. A point whose whole track is already covered
  // returns at once.
  for (const point3D_t point3D_id : config_.VariablePoints()) AddPointResiduals(point3D_id);
  for (const point3D_t point3D_id : config_.ConstantPoints()) AddPointResiduals(point3D_id);

  // Runs after the point residuals because those can register further cameras in camera_ids_ and
  // mark them constant in config_.
  ParameterizeCameraBlocks();
  AddCameraIntrinsicsPriors(config_, camera_ids_, reconstruction_, problem_.get());
  ParameterizePoseBlocks();
  HoldPartialPoints();
  for (const point3D_t point3D_id : config_.ConstantPoints()) {
    double* position = reconstruction_.Point3D(point3D_id).xyz.data();
    // A listed point may have ended up without any residual, and then it has no block. Ceres
    // aborts on SetParameterBlockConstant for an unknown address, hence the lookup.
    if (problem_->HasParameterBlock(position)) problem_->SetParameterBlockConstant(position);
  }

  // By now constant poses, constant points and partially observed points are settled, so the gauge
  // code can build on what is already fixed and hold only what is still missing.
  switch (config_.gauge) {
    case BundleAdjustmentGauge::NONE:
      break;
    case BundleAdjustmentGauge::TWO_CAMERAS:
      FixTwoCameraGauge();
      break;
    case BundleAdjustmentGauge::THREE_POINTS:
      FixThreePointGauge();
      break;
    case BundleAdjustmentGauge::TWO_CAMERAS_X:
      FixTwoCameraXGauge();
      break;
    default:
      THROW_ERROR() << "Unknown BundleAdjustmentGauge";
  }

  // The hints are raw pointers into the reconstruction's points, so those points must stay in
  // place until the solve is done.
  if (options_.use_block_solver) {
    for (const auto& [point3D_id, count] : point3D_num_observations_) {
      block_lm_hints_.eliminate_first_candidates.push_back(
          reconstruction_.Point3D(point3D_id).xyz.data());
    }
  }
}

// The problem holds cost functions that refer to nothing the adjuster owns,
// but its residual blocks point at the loss function: release it first.
DefaultBundleAdjuster::~DefaultBundleAdjuster() { problem_.reset(); }

// Counts one observation of the point and returns the point. The count is later compared with the
// track length to find points that are only partly covered. A track with fewer than two elements
// throws, since one ray does not determine a 3D position.
Point3D& DefaultBundleAdjuster::CountObservation(point3D_t point3D_id) {
  point3D_num_observations_[point3D_id] += 1;
  struct Point3D& point3D = reconstruction_.Point3D(point3D_id);
  THROW_CHECK_GT(point3D.track.Length(), 1);
  return point3D;
}

// Adds one residual per 2D point that has a 3D point, for images whose frame pose is itself the
// camera pose. A variable pose contributes its rotation and translation as blocks; a constant pose
// goes into the cost function and gets no blocks at all. Later steps rely on this and use
// HasParameterBlock to tell whether a pose is being refined.
void DefaultBundleAdjuster::AddImageResiduals(const Image& image) {
  THROW_CHECK(image.HasTrivialFrame());
  Rigid3d& pose = image.FramePtr()->RigFromWorld();
  Camera& camera = *image.CameraPtr();
  const bool constant_pose =
      !options_.refine_rig_from_world || config_.HasConstantRigFromWorldPose(image.FrameId());
  const bool is_sphere = camera.model_id == CameraModelId::kSphereCamera;
  size_t num_observations = 0;
  for (const struct Point2D& point2D : image.Points2D()) {
    if (!point2D.HasPoint3D()) continue;
    ++num_observations;
    struct Point3D& point3D = CountObservation(point2D.point3D_id);
    ceres::CostFunction* cost_function = nullptr;
    if (is_sphere) {
      // Normalised before the pose is handed to the constant-pose cost function, because at that
      // point ParameterizePoseBlocks has not yet run.
      NormalizeQuaternionInPlace(&pose);
      const SphereObservation observation =
          SphereBearingFromImagePoint(camera, point2D.xy, options_.sphere_camera_noise_model);
      cost_function = constant_pose
                          ? CreateSphericalConstantCostFunction(camera.model_id, observation, pose)
                          : CreateSphericalCostFunction(camera.model_id, observation);
    } else {
      cost_function = constant_pose
                          ? CreateConstantPoseReprojCostFunction(camera.model_id, point2D.xy, pose)
                          : CreateReprojCostFunction(camera.model_id, point2D.xy);
    }
    // The block order must match the signature of the chosen cost function: point and camera for a
    // constant pose, otherwise rotation, translation, point, camera.
    if (constant_pose) {
      problem_->AddResidualBlock(cost_function, loss_function_.get(), point3D.xyz.data(),
                                 camera.params.data());
    } else {
      problem_->AddResidualBlock(cost_function, loss_function_.get(), RotationBlock(pose),
                                 TranslationBlock(pose), point3D.xyz.data(), camera.params.data());
    }
  }
  // Only images that added a residual are registered. The parameterisation steps fix or constrain
  // the camera block of each registered camera, and for a camera without residuals that block
  // would not exist.
  if (num_observations > 0) {
    camera_ids_.insert(image.CameraId());
    image_ids_.insert(image.ImageId());
  }
}

// The counterpart for images in a rig, where the camera pose is sensor_from_rig * rig_from_world.
// The sensor must have a pose in the rig, otherwise value() throws.
void DefaultBundleAdjuster::AddRigImageResiduals(const Image& image) {
  THROW_CHECK(!image.HasTrivialFrame());
  Frame& frame = *image.FramePtr();
  Rigid3d& sensor_from_rig = frame.RigPtr()->SensorFromRig(image.SensorId()).value();
  Rigid3d& rig_from_world = frame.RigFromWorld();
  Camera& camera = *image.CameraPtr();
  const bool constant_sensor =
      !options_.refine_sensor_from_rig || config_.HasConstantSensorFromRigPose(image.SensorId());
  const bool constant_rig =
      !options_.refine_rig_from_world || config_.HasConstantRigFromWorldPose(image.FrameId());
  size_t num_observations = 0;
  for (const struct Point2D& point2D : image.Points2D()) {
    if (!point2D.HasPoint3D()) continue;
    ++num_observations;
    struct Point3D& point3D = CountObservation(point2D.point3D_id);
    // A variable sensor pose always brings in both poses as blocks, even if the frame pose is
    // constant. In that case ParameterizePoseBlocks holds the frame pose afterwards.
    if (!constant_sensor) {
      problem_->AddResidualBlock(CreateRigReprojCostFunction(camera.model_id, point2D.xy),
                                 loss_function_.get(), RotationBlock(sensor_from_rig),
                                 TranslationBlock(sensor_from_rig), RotationBlock(rig_from_world),
                                 TranslationBlock(rig_from_world), point3D.xyz.data(),
                                 camera.params.data());
    } else if (!constant_rig) {
      // Only the frame pose is refined here; the sensor pose goes into the cost function and has
      // no block from this residual.
      problem_->AddResidualBlock(
          CreateRigConstantRigCostFunction(camera.model_id, point2D.xy, sensor_from_rig),
          loss_function_.get(), RotationBlock(rig_from_world), TranslationBlock(rig_from_world),
          point3D.xyz.data(), camera.params.data());
    } else {
      // With both poses constant, their product is the complete camera pose, so the ordinary
      // constant-pose cost function does the job with just the point and camera blocks.
      problem_->AddResidualBlock(CreateConstantPoseReprojCostFunction(
                                     camera.model_id, point2D.xy, sensor_from_rig * rig_from_world),
                                 loss_function_.get(), point3D.xyz.data(), camera.params.data());
    }
  }
  if (num_observations > 0) {
    camera_ids_.insert(image.CameraId());
    image_ids_.insert(image.ImageId());
  }
}

// Completes the track of a listed point with its observations in images outside the config. Those
// images keep their poses: the pose goes into the cost function and only the point and the camera
// become blocks. Afterwards the count equals the track length, so HoldPartialPoints leaves the
// point free. Example: a track of 5 with 3 elements in config images gains 2 residuals here.
void DefaultBundleAdjuster::AddPointResiduals(point3D_t point3D_id) {
  struct Point3D& point3D = reconstruction_.Point3D(point3D_id);
  // A reference into the map, so the increments below update the stored count. A point that no
  // config image sees starts at 0.
  uint64_t& num_observations = point3D_num_observations_[point3D_id];
  if (num_observations == point3D.track.Length() || point3D.track.Length() == 0) return;
  for (const TrackElement& track_el : point3D.track.Elements()) {
    // Observations in config images were already added and counted by the image loop; adding them
    // again would weight them twice.
    if (config_.HasImage(track_el.image_id)) continue;
    num_observations += 1;
    Image& image = reconstruction_.Image(track_el.image_id);
    Camera& camera = *image.CameraPtr();
    const struct Point2D& point2D = image.Point2D(track_el.point2D_idx);
    Frame& frame = *image.FramePtr();
    ceres::CostFunction* cost_function = nullptr;
    if (image.HasTrivialFrame()) {
      Rigid3d& rig_from_world = frame.RigFromWorld();
      if (camera.model_id == CameraModelId::kSphereCamera) {
        NormalizeQuaternionInPlace(&rig_from_world);
        cost_function = CreateSphericalConstantCostFunction(
            camera.model_id,
            SphereBearingFromImagePoint(camera, point2D.xy, options_.sphere_camera_noise_model),
            rig_from_world);
      } else {
        cost_function =
            CreateConstantPoseReprojCostFunction(camera.model_id, point2D.xy, rig_from_world);
      }
    } else {
      const Rigid3d& sensor_from_rig = frame.RigPtr()->SensorFromRig(image.SensorId()).value();
      cost_function = CreateConstantPoseReprojCostFunction(camera.model_id, point2D.xy,
                                                           sensor_from_rig * frame.RigFromWorld());
    }
    problem_->AddResidualBlock(cost_function, loss_function_.get(), point3D.xyz.data(),
                               camera.params.data());
    // A camera seen only through such observations is not refined.
    if (camera_ids_.insert(image.CameraId()).second) {
      config_.SetConstantCamIntrinsics(image.CameraId());
    }
  }
}

// Settles what may change in each camera, in order of precedence: constant in the config or a
// sphere camera, then a per-camera prior, then the global refine flags. Each earlier case ends
// with continue, so a camera with a prior ignores the global flags altogether.
void DefaultBundleAdjuster::ParameterizeCameraBlocks() {
  for (const camera_t camera_id : camera_ids_) {
    Camera& camera = reconstruction_.Camera(camera_id);
    double* params = camera.params.data();
    const size_t num_params = camera.params.size();
    if (config_.HasConstantCamIntrinsics(camera_id) ||
        camera.model_id == CameraModelId::kSphereCamera) {
      problem_->SetParameterBlockConstant(params);
      continue;
    }
    if (config_.HasCameraPrior(camera_id)) {
      const CameraPriorOptions& prior = config_.CameraPrior(camera_id);
      // The set sorts the indices and drops repeats, because SubsetManifold rejects duplicates.
      // For example, 3, 0, 3 becomes 0, 3. It also makes the size comparison with num_params
      // meaningful.
      std::set<int> constant_idxs;
      for (const int32_t idx : prior.constant_param_idxs) {
        CheckCameraParamIndex(camera_id, idx, num_params);
        constant_idxs.insert(idx);
      }
      // All bound indices are checked before the problem is touched, including when every
      // parameter turns out to be constant and the bounds are never applied.
      for (const CameraParamBound& bound : prior.param_bounds) {
        CheckCameraParamIndex(camera_id, bound.idx, num_params);
      }
      if (constant_idxs.size() >= num_params) {
        problem_->SetParameterBlockConstant(params);
        continue;
      }
      if (!constant_idxs.empty()) {
        problem_->SetManifold(params,
                              new ceres::SubsetManifold(
                                  static_cast<int>(num_params),
                                  std::vector<int>(constant_idxs.begin(), constant_idxs.end())));
      }
      for (const CameraParamBound& bound : prior.param_bounds) {
        problem_->SetParameterLowerBound(params, bound.idx, bound.lower);
        problem_->SetParameterUpperBound(params, bound.idx, bound.upper);
      }
      continue;
    }
    if (!options_.refine_focal_length && !options_.refine_principal_point &&
        !options_.refine_extra_params) {
      problem_->SetParameterBlockConstant(params);
      continue;
    }
    // Collects the indices to freeze for the groups whose refine flag is off; the remaining
    // parameters stay free through a SubsetManifold.
    std::vector<int> held;
    const auto hold = [&held](std::span<const size_t> idxs) {
      for (const size_t idx : idxs) held.push_back(static_cast<int>(idx));
    };
    if (!options_.refine_focal_length) hold(camera.FocalLengthIdxs());
    if (!options_.refine_principal_point) hold(camera.PrincipalPointIdxs());
    if (!options_.refine_extra_params) {
      hold(camera.ExtraParamsIdxs());
    } else if (camera.model_id == CameraModelId::kScaramuzza) {
      // For this model, parameters 7 and 8 stay fixed even when the extra parameters are refined.
      held.push_back(7);
      held.push_back(8);
    }
    if (!held.empty()) {
      problem_->SetManifold(params, new ceres::SubsetManifold(static_cast<int>(num_params), held));
    }
  }
}

// Visits each sensor and each frame once through the registered images, normalises its rotation
// and gives it a quaternion manifold, then holds what the options or config want constant. Poses
// without blocks were constant when the residuals were built and need nothing more.
void DefaultBundleAdjuster::ParameterizePoseBlocks() {
  std::set<rig_t> seen_rigs;
  std::set<sensor_t> seen_sensors;
  std::set<frame_t> seen_frames;
  for (const image_t image_id : image_ids_) {
    const Image& image = reconstruction_.Image(image_id);
    Frame& frame = *image.FramePtr();
    Rig& rig = *frame.RigPtr();
    seen_rigs.insert(frame.RigId());
    const sensor_t sensor = image.SensorId();
    // The insert comes first in the condition on purpose: reference sensors must be recorded too,
    // because the loop over seen_rigs checks whether the reference camera took part. Reference
    // sensors have no sensor_from_rig of their own to parameterise.
    if (seen_sensors.insert(sensor).second && !rig.IsRefSensor(sensor)) {
      Rigid3d& sensor_from_rig = rig.SensorFromRig(sensor).value();
      // The manifold update multiplies by a unit quaternion and so preserves the norm it starts
      // from. The rotation therefore has to be of unit length before the solve.
      NormalizeQuaternionInPlace(&sensor_from_rig);
      if (problem_->HasParameterBlock(RotationBlock(sensor_from_rig))) {
        problem_->SetManifold(RotationBlock(sensor_from_rig), new ceres::EigenQuaternionManifold);
        if (!options_.refine_sensor_from_rig || config_.HasConstantSensorFromRigPose(sensor)) {
          HoldPoseConstant(problem_.get(), sensor_from_rig);
        }
      }
    }
    if (seen_frames.insert(frame.FrameId()).second) {
      Rigid3d& rig_from_world = frame.RigFromWorld();
      NormalizeQuaternionInPlace(&rig_from_world);
      if (problem_->HasParameterBlock(RotationBlock(rig_from_world))) {
        problem_->SetManifold(RotationBlock(rig_from_world), new ceres::EigenQuaternionManifold);
        if (!options_.refine_rig_from_world ||
            config_.HasConstantRigFromWorldPose(frame.FrameId())) {
          HoldPoseConstant(problem_.get(), rig_from_world);
        } else if (config_.HasConstantRigFromWorldRotation(frame.FrameId())) {
          // Only the rotation is held; the translation of this frame stays free.
          problem_->SetParameterBlockConstant(RotationBlock(rig_from_world));
        }
      }
    }
  }
  // A rig whose reference camera takes no part: its sensor poses and the
  // frame poses would trade a common motion, so the sensor poses stay.
  for (const rig_t rig_id : seen_rigs) {
    Rig& rig = reconstruction_.Rig(rig_id);
    if (seen_sensors.count(rig.RefSensorId()) > 0) continue;
    for (const auto& [sensor, pose] : rig.NonRefSensors()) {
      std::optional<Rigid3d>& sensor_from_rig = rig.SensorFromRig(sensor);
      if (sensor_from_rig.has_value() &&
          problem_->HasParameterBlock(TranslationBlock(*sensor_from_rig))) {
        HoldPoseConstant(problem_.get(), *sensor_from_rig);
      }
    }
  }
}

// A point with observations outside the problem is held, since moving it would ignore those
// residuals. With a track of 5 and a count of 3, it is fixed; with a count of 5, it stays free.
void DefaultBundleAdjuster::HoldPartialPoints() {
  for (const auto& [point3D_id, count] : point3D_num_observations_) {
    struct Point3D& point3D = reconstruction_.Point3D(point3D_id);
    if (point3D.track.Length() > count) problem_->SetParameterBlockConstant(point3D.xyz.data());
  }
}

// Accepts a point only if it is linearly independent of the gauge points so far, tested as the
// rank of a 3x3 matrix with one point per column. After (1,0,0), the point (2,0,0) leaves the rank
// at 1 and is refused, while (0,1,0) raises it to 2 and is kept. The test is relative to the
// origin, so the origin itself never qualifies.
bool DefaultBundleAdjuster::TryAddGaugePoint(const Eigen::Vector3d& position) {
  if (num_gauge_points_ >= 3) return false;
  gauge_points_.col(num_gauge_points_) = position;
  Eigen::ColPivHouseholderQR<Eigen::Matrix3d> qr(gauge_points_);
  qr.setThreshold(3 * std::numeric_limits<double>::epsilon());
  if (qr.rank() > num_gauge_points_) {
    ++num_gauge_points_;
    return true;
  }
  // Clears the trial column, so a refused point does not count towards the rank of the next
  // candidate.
  gauge_points_.col(num_gauge_points_).setZero();
  return false;
}

// Fixes the gauge with three independent points. Points that are already constant are used first,
// as they cost no freedom; if they supply two, the second loop needs to hold only one more. The
// running total lives in num_gauge_points_, which carries over between the loops.
void DefaultBundleAdjuster::FixThreePointGauge() {
  for (const auto& [point3D_id, count] : point3D_num_observations_) {
    const struct Point3D& point3D = reconstruction_.Point3D(point3D_id);
    if (problem_->IsParameterBlockConstant(point3D.xyz.data()) && TryAddGaugePoint(point3D.xyz) &&
        num_gauge_points_ >= 3) {
      return;
    }
  }
  for (const auto& [point3D_id, count] : point3D_num_observations_) {
    struct Point3D& point3D = reconstruction_.Point3D(point3D_id);
    if (problem_->IsParameterBlockConstant(point3D.xyz.data())) continue;
    if (TryAddGaugePoint(point3D.xyz)) {
      problem_->SetParameterBlockConstant(point3D.xyz.data());
      if (num_gauge_points_ >= 3) return;
    }
  }
  LOG(WARNING) << "Failed to fix Gauge due to insufficient number of fixed points: "
               << num_gauge_points_;
}

// Removes the seven gauge freedoms: the full pose of the first frame takes six, and component k of
// the second frame's translation takes the scale. A frame that is constant in the config is
// skipped because its pose has no blocks, and Ceres aborts on unknown blocks.
void DefaultBundleAdjuster::HoldGaugeFrames(const Image& image1, const Image& image2, int k) {
  if (!config_.HasConstantRigFromWorldPose(image1.FrameId())) {
    HoldPoseConstant(problem_.get(), image1.FramePtr()->RigFromWorld());
  }
  if (!config_.HasConstantRigFromWorldPose(image2.FrameId())) {
    problem_->SetManifold(TranslationBlock(image2.FramePtr()->RigFromWorld()),
                          new ceres::SubsetManifold(3, {k}));
  }
}

namespace {

// True when two gauge candidates lie in different constant frames (the gauge
// is then fixed already); otherwise sets `image1` to the first candidate in
// a constant frame, if any.
bool FindConstantGaugeFrames(const std::vector<const Image*>& candidates,
                             const BundleAdjustmentConfig& config, const Image** image1) {
  for (const Image* image : candidates) {
    if (!config.HasConstantRigFromWorldPose(image->FrameId())) continue;
    if (*image1 == nullptr) {
      *image1 = image;
    } else if (image->FrameId() != (*image1)->FrameId()) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Limited to images that added residuals and whose frame is trivial, so that the frame pose is
// directly the camera pose. The pointers refer to images in the reconstruction.
std::vector<const Image*> DefaultBundleAdjuster::GaugeCandidates() const {
  std::vector<const Image*> candidates;
  for (const image_t image_id : image_ids_) {
    const Image& image = reconstruction_.Image(image_id);
    if (image.HasTrivialFrame()) candidates.push_back(&image);
  }
  return candidates;
}

// Picks a first frame, preferably one that is already constant, and a second at a measurable
// distance from it. Nothing is needed if frame poses are not refined or two different frames are
// constant already. Without a suitable pair, three points are used instead.
void DefaultBundleAdjuster::FixTwoCameraGauge() {
  if (!options_.refine_rig_from_world) return;
  const std::vector<const Image*> candidates = GaugeCandidates();
  const Image* image1 = nullptr;
  if (FindConstantGaugeFrames(candidates, config_, &image1)) return;
  const Image* image2 = nullptr;
  int component = 0;
  for (const Image* image : candidates) {
    Rigid3d& rig_from_world = image->FramePtr()->RigFromWorld();
    // Frames without blocks are constant and cannot be held any further; a constant one was
    // already taken as image1 above.
    if (!problem_->HasParameterBlock(TranslationBlock(rig_from_world))) continue;
    if (image1 == nullptr) {
      image1 = image;
      continue;
    }
    if (image->FrameId() == image1->FrameId()) continue;
    // The centre of the second camera expressed in the first camera's frame. Its largest component
    // by magnitude is selected: (0.2, -0.9, 0.4) gives k = 1. If even that is within 1e-9, the two
    // centres practically coincide and fixing a component would not pin the scale, so the search
    // moves on.
    const Eigen::Vector3d baseline =
        (image1->FramePtr()->RigFromWorld() * Inverse(rig_from_world)).translation;
    int k = 0;
    for (int i = 1; i < 3; ++i) {
      if (std::abs(baseline[i]) > std::abs(baseline[k])) k = i;
    }
    if (std::abs(baseline[k]) > 1e-9) {
      image2 = image;
      component = k;
      break;
    }
  }
  if (image2 == nullptr) {
    LOG(WARNING) << "Failed to fix Gauge with two cameras. Falling back to fixing Gauge with "
                    "three points.";
    FixThreePointGauge();
    return;
  }
  HoldGaugeFrames(*image1, *image2, component);
}

// Works like FixTwoCameraGauge but takes the first two distinct frames without looking at their
// baseline, and holds component 0 of the second translation.
void DefaultBundleAdjuster::FixTwoCameraXGauge() {
  if (!options_.refine_rig_from_world) return;
  const std::vector<const Image*> candidates = GaugeCandidates();
  const Image* image1 = nullptr;
  if (FindConstantGaugeFrames(candidates, config_, &image1)) return;
  const Image* image2 = nullptr;
  for (const Image* image : candidates) {
    if (!problem_->HasParameterBlock(RotationBlock(image->FramePtr()->RigFromWorld()))) continue;
    if (image1 == nullptr) {
      image1 = image;
    } else if (image->FrameId() != image1->FrameId()) {
      image2 = image;
      break;
    }
  }
  if (image2 == nullptr) {
    LOG(WARNING) << "Failed to select two cameras! image1=" << (image1 != nullptr ? 1 : 0)
                 << ", image2=" << 0;
    LOG(WARNING) << "Falling back to THREE_POINTS gauge";
    FixThreePointGauge();
    return;
  }
  HoldGaugeFrames(*image1, *image2, 0);
}

ceres::Solver::Summary DefaultBundleAdjuster::Solve() {
  ceres::Solver::Summary summary;
  // Without residuals there is nothing to optimise, and the default-constructed summary is
  // returned unchanged.
  if (problem_->NumResiduals() == 0) return summary;
  summary = SolveBundleAdjustment(options_, config_, block_lm_hints_, problem_.get());
  if (options_.print_summary) PrintSolverSummary(summary, "Bundle adjustment report");
  return summary;
}

std::unique_ptr<BundleAdjuster> CreateDefaultBundleAdjuster(BundleAdjustmentOptions options,
                                                            BundleAdjustmentConfig config,
                                                            Reconstruction& reconstruction) {
  return std::make_unique<DefaultBundleAdjuster>(std::move(options), std::move(config),
                                                 reconstruction);
}

}  // namespace sfmkit
