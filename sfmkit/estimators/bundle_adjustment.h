// Bundle adjustment: the options and configuration of one adjustment, the
// three bundle adjusters that build and solve its problem, and the
// ground-control diagnostics.
//
// Contract of an adjustment: the caller fills a `BundleAdjustmentConfig`
// (which images, points, poses and camera parameters take part, which stay
// constant, how the gauge is fixed) and a `BundleAdjustmentOptions`, and calls
// one factory. The factory returns an adjuster whose problem is complete;
// building it normalises the visited quaternions of the reconstruction in
// place. The problem's parameter blocks are the reconstruction's own storage
// (frame and sensor poses as a 4-double quaternion x, y, z, w and a 3-double
// translation, point positions, camera parameter vectors), so `Solve` writes
// the refined values straight into it. The reconstruction belongs to the
// adjuster from construction until `Solve` returns; the problem returned by
// `Problem` must not outlive its adjuster (the adjuster owns the loss
// functions). Building runs on the caller's thread; only the solvers work in
// parallel.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ceres/ceres.h>

#include <Eigen/Core>

#include "sfmkit/geometry/gcp_reader.h"
#include "sfmkit/optim/block_lm/ceres_bridge.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

////////////////////////////////////////////////////////////////////////////////
// Configuration.
////////////////////////////////////////////////////////////////////////////////

// 64-bit FNV-1a over the bytes of an integer id, least significant first.
struct FnvIdHash {
  size_t operator()(uint64_t id) const noexcept;
};

// A sensor identifier (type, id) hashed as FNV-1a of the eight bytes of
// (uint32(type) << 32) | id.
struct IdPairHash {
  size_t operator()(const sensor_t& sensor) const noexcept;
};

// How the default adjuster fixes the free similarity of the model.
enum class BundleAdjustmentGauge : int32_t {
  // Not fixed by the adjuster (priors or control points fix it).
  NONE = -1,
  // One frame's pose and the largest-baseline translation component of a
  // second frame.
  TWO_CAMERAS = 0,
  // Three linearly independent 3D points.
  THREE_POINTS = 1,
  // One frame's pose and the x translation component of a second frame.
  TWO_CAMERAS_X = 2,
};

// A Gaussian prior on one camera parameter.
struct CameraParamPrior {
  int32_t idx = 0;
  double mean = 0;
  // Must be > 0.
  double sigma = 1;
};

// Solver bounds of one camera parameter.
struct CameraParamBound {
  int32_t idx = 0;
  double lower = 0;
  double upper = 0;
};

// A log-normal prior on a focal length: (ln f - ln f0) / sigma_log.
struct LogFocalPrior {
  int32_t focal_idx = 0;
  // Pixels, > 0.
  double f0 = 1;
  // Standard deviation of ln f, > 0.
  double sigma_log = 1;
};

// Priors on the radial displacement sum_j k_j r^e(j) at chosen radii.
struct RadialDisplacementPrior {
  // Indices of k1, k2, ... in the parameter vector.
  std::vector<int32_t> radial_idxs;
  std::vector<double> radii;
  // One per radius, each > 0.
  std::vector<double> sigmas;
  // Empty (all 1) or one per radius, each > 0.
  std::vector<double> scales;
  // Empty (all 0) or one per radius.
  std::vector<double> target_deltas;
  // Empty (2, 4, 6, ...) or one per radial index.
  std::vector<double> exponents;
};

// A one-sided penalty weight * (margin - a) while the slope
// a = 1 + sum_j m(j) k_j R^e(j) of the distorted radius at R = radius falls
// below margin.
struct MonotonicityHinge {
  std::vector<int32_t> radial_idxs;
  double radius = 0;
  double margin = 0.05;
  double weight = 1000;
  // Empty (2, 4, 6, ...) or one per radial index.
  std::vector<double> exponents;
  // Empty (3, 5, 7, ...) or one per radial index.
  std::vector<double> multipliers;
};

// Per-camera constant parameters, bounds and intrinsics priors. Every index
// must lie within the camera's parameter vector; the adjuster throws
// std::invalid_argument naming the camera and the index otherwise.
struct CameraPriorOptions {
  // Held constant; a repeated index counts once.
  std::vector<int32_t> constant_param_idxs;
  std::vector<CameraParamPrior> param_priors;
  std::vector<CameraParamBound> param_bounds;
  std::optional<LogFocalPrior> log_focal;
  std::optional<RadialDisplacementPrior> radial_displacement;
  std::vector<MonotonicityHinge> hinges;
};

// What one bundle-adjustment problem contains and what in it is constant.
// Refers to the model by ids only; ids need not exist until a problem is
// built, and the pose sets may name frames or sensors that no image of the
// configuration uses (they are then ignored).
class BundleAdjustmentConfig {
 public:
  using CameraIdSet = std::unordered_set<camera_t, FnvIdHash>;
  using ImageIdSet = std::unordered_set<image_t, FnvIdHash>;
  using FrameIdSet = std::unordered_set<frame_t, FnvIdHash>;
  using PointIdSet = std::unordered_set<point3D_t, FnvIdHash>;
  using SensorSet = std::unordered_set<sensor_t, IdPairHash>;

  BundleAdjustmentGauge gauge = BundleAdjustmentGauge::NONE;

  int32_t NumImages() const { return static_cast<int32_t>(image_ids_.size()); }

  void AddImage(image_t image_id) { image_ids_.insert(image_id); }
  bool HasImage(image_t image_id) const { return image_ids_.count(image_id) > 0; }

  void SetConstantCamIntrinsics(camera_t camera_id) { constant_cam_intrinsics_.insert(camera_id); }
  bool HasConstantCamIntrinsics(camera_t camera_id) const {
    return constant_cam_intrinsics_.count(camera_id) > 0;
  }

  // Replaces the camera's record.
  void SetCameraPrior(camera_t camera_id, const CameraPriorOptions& prior) {
    camera_priors_[camera_id] = prior;
  }
  bool HasCameraPrior(camera_t camera_id) const { return camera_priors_.count(camera_id) > 0; }
  // Throws std::out_of_range "invalid unordered_map<K, T> key" for a camera
  // without a record.
  const CameraPriorOptions& CameraPrior(camera_t camera_id) const;

  void SetConstantSensorFromRigPose(const sensor_t& sensor) {
    constant_sensor_from_rig_poses_.insert(sensor);
  }
  bool HasConstantSensorFromRigPose(const sensor_t& sensor) const {
    return constant_sensor_from_rig_poses_.count(sensor) > 0;
  }

  // The frame's whole pose is constant. Frames and image ids differ with
  // rigs, so any frame id is accepted.
  void SetConstantRigFromWorldPose(frame_t frame_id) {
    constant_rig_from_world_poses_.insert(frame_id);
  }
  bool HasConstantRigFromWorldPose(frame_t frame_id) const {
    return constant_rig_from_world_poses_.count(frame_id) > 0;
  }
  // Only the frame's rotation is constant.
  void SetConstantRigFromWorldRotation(frame_t frame_id) {
    constant_rig_from_world_rotations_.insert(frame_id);
  }
  bool HasConstantRigFromWorldRotation(frame_t frame_id) const {
    return constant_rig_from_world_rotations_.count(frame_id) > 0;
  }

  // Throws "Check failed: !HasConstantPoint(point3D_id) " for a constant point.
  void AddVariablePoint(point3D_t point3D_id);
  void AddConstantPoint(point3D_t point3D_id) { constant_point3D_ids_.insert(point3D_id); }
  bool HasVariablePoint(point3D_t point3D_id) const {
    return variable_point3D_ids_.count(point3D_id) > 0;
  }
  bool HasConstantPoint(point3D_t point3D_id) const {
    return constant_point3D_ids_.count(point3D_id) > 0;
  }

  const CameraIdSet& ConstantCamIntrinsics() const { return constant_cam_intrinsics_; }
  const std::unordered_map<camera_t, CameraPriorOptions, FnvIdHash>& CameraPriors() const {
    return camera_priors_;
  }
  const ImageIdSet& Images() const { return image_ids_; }
  const PointIdSet& VariablePoints() const { return variable_point3D_ids_; }
  const PointIdSet& ConstantPoints() const { return constant_point3D_ids_; }
  const SensorSet& ConstantSensorFromRigPoses() const { return constant_sensor_from_rig_poses_; }
  const FrameIdSet& ConstantRigFromWorldPoses() const { return constant_rig_from_world_poses_; }
  const FrameIdSet& ConstantRigFromWorldRotations() const {
    return constant_rig_from_world_rotations_;
  }

 private:
  CameraIdSet constant_cam_intrinsics_;
  std::unordered_map<camera_t, CameraPriorOptions, FnvIdHash> camera_priors_;
  ImageIdSet image_ids_;
  PointIdSet variable_point3D_ids_;
  PointIdSet constant_point3D_ids_;
  SensorSet constant_sensor_from_rig_poses_;
  FrameIdSet constant_rig_from_world_poses_;
  FrameIdSet constant_rig_from_world_rotations_;
};

////////////////////////////////////////////////////////////////////////////////
// Options.
////////////////////////////////////////////////////////////////////////////////

struct BundleAdjustmentOptions {
  enum class LossFunctionType : int32_t {
    TRIVIAL = 0,
    SOFT_L_ONE = 1,
    CAUCHY = 2,
  };

  // Robust loss on every reprojection residual, with scale a.
  LossFunctionType loss_function_type = LossFunctionType::TRIVIAL;
  double loss_function_scale = 1.0;
  // Which groups of parameters are variable.
  bool refine_focal_length = true;
  bool refine_principal_point = false;
  bool refine_extra_params = true;
  bool refine_sensor_from_rig = true;
  bool refine_rig_from_world = true;
  // Weighting of sphere-camera residuals: 0 pixel, 1 angular.
  int32_t sphere_camera_noise_model = 0;
  // Log the solver summary after solving.
  bool print_summary = true;
  // Accepted and stored; no solve reads them.
  bool use_gpu = false;
  std::string gpu_index = "-1";
  int32_t min_num_images_gpu_solver = 50;
  // Fewest residuals for which the solver runs multi-threaded.
  int32_t min_num_residuals_for_cpu_multi_threading = 50000;
  // Validated by Check only.
  int32_t max_num_images_direct_dense_cpu_solver = 50;
  int32_t max_num_images_direct_sparse_cpu_solver = 1000;
  int32_t max_num_images_direct_dense_gpu_solver = 200;
  int32_t max_num_images_direct_sparse_gpu_solver = 4000;
  // Offer problems of 50 to 4999 images to the block solver first.
  bool use_block_solver = false;
  // The general solver's options and the start of the derived options.
  ceres::Solver::Options solver_options;

  // Ceres's defaults but for tolerances 0, 1e-4, 0, silent logging, 100
  // iterations, 200 linear iterations, 10 invalid and 10 non-monotonic
  // steps, and num_threads -1 (chosen per problem).
  BundleAdjustmentOptions();

  // In order: loss_function_scale >= 0, the dense CPU limit below the sparse
  // one, the dense GPU limit below the sparse one, and a scale > 0 for a
  // robust loss. Logs the first failure and returns false.
  bool Check() const;

  // A new loss function owned by the caller; null for an unknown type.
  ceres::LossFunction* CreateLossFunction() const;

  // The solver options for one problem: Eigen dense and sparse libraries;
  // DENSE_SCHUR below 50 images, SPARSE_SCHUR below 5000, else
  // ITERATIVE_SCHUR with CLUSTER_JACOBI and CANONICAL_VIEWS; one thread below
  // min_num_residuals_for_cpu_multi_threading residuals, else num_threads or
  // all hardware threads. Throws std::invalid_argument when Ceres refuses the
  // result.
  ceres::Solver::Options CreateSolverOptions(const BundleAdjustmentConfig& config,
                                             const ceres::Problem& problem) const;
};

////////////////////////////////////////////////////////////////////////////////
// Adjusters.
////////////////////////////////////////////////////////////////////////////////

class BundleAdjuster {
 public:
  // Stores the copies; throws "Check failed: options_.Check() " when the
  // options fail their check.
  BundleAdjuster(BundleAdjustmentOptions options, BundleAdjustmentConfig config);
  virtual ~BundleAdjuster() = default;

  // Solves and writes the result into the reconstruction.
  virtual ceres::Solver::Summary Solve() = 0;
  // The problem; valid while the adjuster lives.
  virtual std::shared_ptr<ceres::Problem>& Problem() = 0;

 protected:
  BundleAdjustmentOptions options_;
  BundleAdjustmentConfig config_;
};

// The standard reprojection problem: one residual per observation of the
// configured images, and of the configured points in other images (with
// frozen poses and intrinsics), the camera, pose and point parameterisation,
// the intrinsics priors and the gauge.
std::unique_ptr<BundleAdjuster> CreateDefaultBundleAdjuster(BundleAdjustmentOptions options,
                                                            BundleAdjustmentConfig config,
                                                            Reconstruction& reconstruction);

// Settings of the position priors; no defaults, every caller sets them all.
struct PosePriorBundleAdjustmentOptions {
  // Wrap every prior residual in a Cauchy loss of this scale.
  bool use_robust_loss_on_prior_position = false;
  double prior_position_loss_scale = 1;
  // Inlier threshold (metres) of the alignment to the priors; <= 0 derives
  // it as 3 x the mean largest standard deviation of the priors.
  double prior_alignment_ransac_max_error = 0;
  // The model is already in the priors' frame.
  bool skip_prior_alignment = false;
  // Covariances are scaled by min(K^2 / n, 1), n the image's observations
  // with a 3D point; <= 0 turns the scaling off.
  double prior_position_weight_K = 0;
};

// Aligns the model to its position priors (robust similarity), centres it,
// adds one covariance-weighted position prior per frame with a usable prior
// on its reference image, and after the solve returns the model in the
// priors' frame. A failed alignment adjusts without priors and with the
// three-points gauge.
std::unique_ptr<BundleAdjuster> CreatePosePriorBundleAdjuster(
    BundleAdjustmentOptions options, PosePriorBundleAdjustmentOptions prior_options,
    BundleAdjustmentConfig config, std::unordered_map<image_t, PosePrior> pose_priors,
    Reconstruction& reconstruction);

// Settings of the ground-control adjustment; no defaults.
struct GcpBundleAdjustmentOptions {
  // Fewest observations a GCP must list.
  uint64_t min_num_observations = 3;
  // Smallest accepted largest pairwise triangulation angle, degrees.
  double min_triangulation_angle_deg = 2;
  // No similarity pre-alignment onto the GCPs.
  bool skip_alignment = false;
  // Standard deviation (metres) when a GCP's covariance is unusable.
  double gcp_default_sigma_m = 0.001;
  // A kept GCP whose largest standard deviation is at most this is fixed.
  double hard_anchor_max_sigma_m = 0.01;
  // Print the summary whatever the bundle-adjustment options say.
  bool print_summary = false;
};

// What the model makes of one ground control point.
struct GcpDiagnostics {
  std::string name;
  // Observations listed, usable or not.
  uint64_t num_obs = 0;
  // Pairwise triangulation angles, degrees.
  double max_angle_deg = 0;
  double min_angle_deg = 0;
  double mean_angle_deg = 0;
  // Triangulated position in the model's frame at triangulation time.
  Eigen::Vector3d xyz = Eigen::Vector3d::Zero();
  // One per listed observation; NaN unless measured.
  std::vector<double> reproj_errors_px;
  bool triangulated = false;
  // The GCP was kept and added at least one residual.
  bool used_in_ba = false;
  bool hard_anchored = false;
};

// Un-projects the GCP's picks in the model's images, triangulates them from
// unit bearings and measures angles and reprojection errors. `diagnostics` is
// expected fresh. Warns for every unusable pick.
void CollectGcpObservations(const Gcp& gcp, const Reconstruction& reconstruction,
                            GcpDiagnostics* diagnostics);

// One fresh record per GCP, filled in order; throws
// "'diagnostics' Must be non NULL".
void ComputeBundleAdjustmentDiagnostics(const std::vector<Gcp>& gcps,
                                        const Reconstruction& reconstruction,
                                        std::vector<GcpDiagnostics>* diagnostics);

// The GCP's covariance when positive definite with a positive diagonal, else
// gcp_default_sigma_m^2 I.
Eigen::Matrix3d GcpCovariance(const Gcp& gcp, const GcpBundleAdjustmentOptions& options);

// Gates the GCPs (world coordinates, observations, triangulation, angle),
// anchors each kept one hard (fixed at its survey) or soft (prior weighted by
// its covariance), aligns the model onto them and adjusts. Throws
// std::invalid_argument when a non-empty list keeps fewer than three GCPs.
// `diagnostics`, when given, receives one record per GCP at the end of
// construction.
std::unique_ptr<BundleAdjuster> CreateGeoBundleAdjuster(
    BundleAdjustmentOptions options, GcpBundleAdjustmentOptions gcp_options,
    BundleAdjustmentConfig config, std::vector<Gcp> gcps, Reconstruction& reconstruction,
    std::vector<GcpDiagnostics>* diagnostics = nullptr);

// The same adjustment with the frames also pulled towards their position
// priors (see the pose-prior adjuster); an empty prior map adds none.
std::unique_ptr<BundleAdjuster> CreateGeoBundleAdjuster(
    BundleAdjustmentOptions options, PosePriorBundleAdjustmentOptions prior_options,
    GcpBundleAdjustmentOptions gcp_options, BundleAdjustmentConfig config,
    std::unordered_map<image_t, PosePrior> pose_priors, std::vector<Gcp> gcps,
    Reconstruction& reconstruction, std::vector<GcpDiagnostics>* diagnostics);

////////////////////////////////////////////////////////////////////////////////
// Solving.
////////////////////////////////////////////////////////////////////////////////

// Derives the solver options for the problem, offers problems solved with
// SPARSE_SCHUR to the block solver when use_block_solver is set (a decline is
// logged as a warning), and otherwise runs Ceres.
ceres::Solver::Summary SolveBundleAdjustment(const BundleAdjustmentOptions& options,
                                             const BundleAdjustmentConfig& config,
                                             const BlockLmHints& hints, ceres::Problem* problem);

// Wall time spent in SolveBundleAdjustment since the process started, summed
// over all threads, seconds: how much of a run bundle adjustment takes, for
// profiling by hand.
double BundleAdjustmentSolveSeconds();

// Logs one multi-line message at information level: the header, then the
// residual and parameter counts, iterations, time, initial and final cost
// (root mean square per residual, six significant digits, "[px]") and the
// termination type, each label right-aligned in 16 characters. The summary
// must come from a solve of a problem with residuals.
void PrintSolverSummary(const ceres::Solver::Summary& summary, const std::string& header);

}  // namespace sfmkit
