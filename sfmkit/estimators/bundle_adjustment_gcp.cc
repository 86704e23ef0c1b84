// Ground control points: their diagnostics and the ground-control bundle
// adjuster.
#include <glog/logging.h>

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include "sfmkit/estimators/reprojection_costs.h"
#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/sensor/sphere_camera.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// One usable observation of a control point. The index points back into the observation list of
// the GCP, since skipped observations make the two lists differ in length. The image is borrowed
// from the reconstruction.
struct CollectedObservation {
  Matrix3x4d cam_from_world;
  // Camera-plane point, or sphere coordinates for a sphere camera.
  Eigen::Vector2d cam_point;
  Eigen::Vector3d projection_center;
  const Image* image = nullptr;
  size_t index = 0;
  bool is_sphere = false;
};

}  // namespace

// Triangulates one control point from its usable observations and records position, angles and
// reprojection errors. The triangulated flag is set only at the very end, so each early return
// leaves it false. The listed observations are all counted in num_obs, including those skipped
// below: with 5 listed and 1 in an unknown image, num_obs is 5 and at least one error remains NaN.
void CollectGcpObservations(const Gcp& gcp, const Reconstruction& reconstruction,
                            GcpDiagnostics* diagnostics) {
  diagnostics->name = gcp.id;
  diagnostics->num_obs = gcp.observations.size();
  diagnostics->triangulated = false;
  // NaN marks an observation without a measured error. The vector stays aligned with
  // gcp.observations, so entry i always belongs to observation i.
  diagnostics->reproj_errors_px.assign(gcp.observations.size(),
                                       std::numeric_limits<double>::quiet_NaN());
  std::vector<CollectedObservation> collected;
  for (size_t i = 0; i < gcp.observations.size(); ++i) {
    const GcpObservation& observation = gcp.observations[i];
    const Image* image = reconstruction.FindImageWithName(observation.image_name);
    if (image == nullptr) {
      LOG(WARNING) << "GCP `" << gcp.id << "` references unknown image `" << observation.image_name
                   << "`";
      continue;
    }
    // The pose and camera are read right after this test, so an image lacking either has to be
    // left out here.
    if (!image->HasFramePtr() || !image->FramePtr()->HasPose() || !image->HasCameraPtr()) {
      LOG(WARNING) << "GCP `" << gcp.id << "` observation in image `" << observation.image_name
                   << "` has no pose/camera; skipping.";
      continue;
    }
    const Camera& camera = *image->CameraPtr();
    const std::optional<Eigen::Vector2d> cam_point = camera.CamFromImg(observation.pixel);
    if (!cam_point || !cam_point->allFinite()) {
      LOG(WARNING) << "GCP `" << gcp.id << "` pixel (" << observation.pixel << ") in `"
                   << observation.image_name << "` could not be un-projected; skipping.";
      continue;
    }
    collected.push_back({image->CamFromWorld().ToMatrix(), *cam_point, image->ProjectionCenter(),
                         image, i, camera.model_id == CameraModelId::kSphereCamera});
  }
  // One ray does not determine a depth, so at least two usable views are required. Past this point
  // there is also at least one pair for the angle statistics.
  if (collected.size() < 2) return;

  const size_t num_sphere =
      static_cast<size_t>(std::count_if(collected.begin(), collected.end(),
                                        [](const CollectedObservation& o) { return o.is_sphere; }));
  std::vector<Matrix3x4d> cams_from_world;
  std::vector<Eigen::Vector2d> cam_points;
  for (const CollectedObservation& observation : collected) {
    cams_from_world.push_back(observation.cam_from_world);
    cam_points.push_back(observation.cam_point);
  }
  // True only if all views come from sphere cameras. One flag applies to the whole triangulation
  // call, which is why mixed sets have to be brought to a single representation first.
  bool spherical = num_sphere == collected.size();
  if (num_sphere > 0 && !spherical) {
    // Plane points cannot hold the rays of a sphere camera: every view goes
    // in as the sphere coordinates of its unit bearing.
    LOG(WARNING) << "GCP `" << gcp.id
                 << "` observed by mix of sphere and non-sphere cameras; triangulating from "
                    "unit bearings.";
    for (size_t i = 0; i < collected.size(); ++i) {
      if (collected[i].is_sphere) continue;
      // The plane point (x, y) becomes the ray (x, y, 1), which is never the zero vector. Sphere
      // views already hold sphere coordinates and stay as they are.
      cam_points[i] = *SphereCoordinates(collected[i].cam_point.homogeneous());
    }
    spherical = true;
  }
  Eigen::Vector3d xyz;
  if (!TriangulateMultiViewPoint(cams_from_world, cam_points, &xyz, spherical)) return;
  diagnostics->xyz = xyz;

  // Gathers the angle at the point over each unordered pair of views: 4 views give 6 pairs. The
  // largest angle later decides whether the GCP is kept, as one wide pair is enough to fix the
  // depth.
  double max_angle = 0;
  double min_angle = std::numeric_limits<double>::infinity();
  double sum = 0;
  size_t num_pairs = 0;
  for (size_t i = 0; i < collected.size(); ++i) {
    for (size_t j = i + 1; j < collected.size(); ++j) {
      const Eigen::Vector3d& c1 = collected[i].projection_center;
      const Eigen::Vector3d& c2 = collected[j].projection_center;
      const double angle =
          CalculateTriangulationAngle((c1 - c2).squaredNorm(), c1, c2, xyz) * kDegreesPerRadian;
      max_angle = std::max(max_angle, angle);
      min_angle = std::min(min_angle, angle);
      sum += angle;
      ++num_pairs;
    }
  }
  diagnostics->max_angle_deg = max_angle;
  diagnostics->min_angle_deg = min_angle;
  diagnostics->mean_angle_deg = sum / static_cast<double>(num_pairs);

  for (const CollectedObservation& observation : collected) {
    // The error is measured in pixels against the original observation. A point that does not
    // project into the image leaves its entry at NaN.
    const std::optional<Eigen::Vector2d> projection = observation.image->ProjectPoint(xyz);
    if (projection) {
      diagnostics->reproj_errors_px[observation.index] =
          (*projection - gcp.observations[observation.index].pixel).norm();
    }
  }
  diagnostics->triangulated = true;
}

void ComputeBundleAdjustmentDiagnostics(const std::vector<Gcp>& gcps,
                                        const Reconstruction& reconstruction,
                                        std::vector<GcpDiagnostics>* diagnostics) {
  THROW_CHECK_NOTNULL(diagnostics);
  // Starts from fresh records, so results of an earlier call do not linger, and entry i matches
  // gcps[i].
  diagnostics->assign(gcps.size(), GcpDiagnostics());
  for (size_t i = 0; i < gcps.size(); ++i) {
    CollectGcpObservations(gcps[i], reconstruction, &(*diagnostics)[i]);
  }
}

// Returns the GCP's own covariance if it can serve as a weight: finite, positive definite
// according to the Cholesky factorisation, and with a positive diagonal. Anything else, such as an
// all-zero matrix, is replaced by an isotropic one from the default sigma: 0.1 m gives 0.01 on the
// diagonal.
Eigen::Matrix3d GcpCovariance(const Gcp& gcp, const GcpBundleAdjustmentOptions& options) {
  const Eigen::LLT<Eigen::Matrix3d> llt(gcp.covariance);
  if (gcp.covariance.allFinite() && llt.info() == Eigen::Success &&
      (gcp.covariance.diagonal().array() > 0).all()) {
    return gcp.covariance;
  }
  const double sigma = options.gcp_default_sigma_m;
  return sigma * sigma * Eigen::Matrix3d::Identity();
}

// Screens the GCPs, aligns the model to the priors and then to the survey, builds the default
// problem, and finally adds pose priors and GCP residuals to it. Alignment has to come before the
// default adjuster, which puts constant poses into its cost functions at construction; a later
// transform would not reach them.
GeoBundleAdjuster::GeoBundleAdjuster(BundleAdjustmentOptions options,
                                     PosePriorBundleAdjustmentOptions prior_options,
                                     GcpBundleAdjustmentOptions gcp_options,
                                     BundleAdjustmentConfig config,
                                     std::unordered_map<image_t, PosePrior> pose_priors,
                                     std::vector<Gcp> gcps, Reconstruction& reconstruction,
                                     std::vector<GcpDiagnostics>* diagnostics)
    : BundleAdjuster(std::move(options), std::move(config)),
      prior_options_(prior_options),
      gcp_options_(gcp_options),
      pose_priors_(std::move(pose_priors)),
      reconstruction_(reconstruction) {
  // Records are collected locally, one per input GCP including the dropped ones, and handed to the
  // caller as the last step. If the constructor throws, the caller's vector is untouched.
  std::vector<GcpDiagnostics> records(gcps.size());
  // Per kept GCP: its record, its triangulated position (which follows the
  // model through the alignments) and its survey.
  std::vector<size_t> kept_records;
  std::vector<Eigen::Vector3d> source;
  std::vector<Eigen::Vector3d> target;
  for (size_t i = 0; i < gcps.size(); ++i) {
    const Gcp& gcp = gcps[i];
    GcpDiagnostics& record = records[i];
    CollectGcpObservations(gcp, reconstruction_, &record);
    // The tests run in order and the first that fails supplies the logged reason. The angle is
    // looked at only after a successful triangulation, as it has no meaning before.
    const char* reason = nullptr;
    if (!gcp.has_world) {
      reason = "no world coordinates";
    } else if (record.num_obs < gcp_options_.min_num_observations) {
      reason = "too few observations";
    } else if (!record.triangulated) {
      reason = "triangulation failed";
    } else if (record.max_angle_deg < gcp_options_.min_triangulation_angle_deg) {
      reason = "max triangulation angle below threshold";
    }
    if (reason != nullptr) {
      LOG(WARNING) << "Dropping GCP `" << gcp.id << "`: " << reason;
      continue;
    }
    // The largest deviation decides: with a limit of 0.01 m, a point good to 0.005 m in plan but
    // 0.02 m in height is treated as soft.
    const bool hard = LargestStandardDeviation(GcpCovariance(gcp, gcp_options_)) <=
                      gcp_options_.hard_anchor_max_sigma_m;
    record.used_in_ba = true;
    record.hard_anchored = hard;
    kept_gcps_.push_back(gcp);
    hard_.push_back(hard);
    kept_records.push_back(i);
    source.push_back(record.xyz);
    target.push_back(gcp.enu);
  }
  // An empty GCP list is allowed and leaves an adjustment with pose priors or with neither. Once
  // GCPs are given, three must survive, since a similarity transform needs three point pairs.
  if (!gcps.empty()) {
    THROW_CHECK_GE(kept_gcps_.size(), 3u)
        << "GCP bundle adjustment requires >= 3 GCPs with >= " << gcp_options_.min_num_observations
        << " observations and a max triangulation angle >= "
        << gcp_options_.min_triangulation_angle_deg << " deg.";
    num_hard_ = static_cast<size_t>(std::count(hard_.begin(), hard_.end(), true));
    LOG(INFO) << FormatString(
        "GCP anchoring: %zu hard (<= %.3f m sigma, fixed), %zu soft (variable with "
        "covariance-weighted prior)",
        num_hard_, gcp_options_.hard_anchor_max_sigma_m, kept_gcps_.size() - num_hard_);
  }

  bool use_priors = false;
  if (!pose_priors_.empty()) {
    // With alignment skipped, the priors are used as they stand. Otherwise they are used only if
    // the alignment succeeds; after a failure the model and the priors do not share a frame, so no
    // prior residuals are added.
    if (prior_options_.skip_prior_alignment) {
      use_priors = true;
    } else if (const std::optional<Sim3d> aligned =
                   AlignToPosePriors(prior_options_, pose_priors_, reconstruction_)) {
      use_priors = true;
      // The triangulated positions must move with the model. Otherwise the similarity estimated
      // next would map from the old model frame while being applied to a model already in the new
      // one.
      for (Eigen::Vector3d& point : source) point = *aligned * point;
    }
  }

  // Brings the model into the survey frame. It runs after the prior alignment, so when both are
  // present the GCPs determine the final frame. A failed estimate is only logged, and the solve
  // starts from the model as it is.
  if (!kept_gcps_.empty() && !gcp_options_.skip_alignment) {
    Matrix3x4d matrix;
    if (EstimateSim3d(source, target, &matrix)) {
      const Sim3d survey_from_model = Sim3d::FromMatrix3x4(matrix);
      reconstruction_.Transform(survey_from_model);
      LOG(INFO) << "GCP Sim3 pre-alignment applied (scale=" << survey_from_model.scale << ")";
    } else {
      LOG(WARNING) << "GCP Sim3 pre-alignment failed; continuing without it.";
    }
  }

  // A copy, so that config_ keeps the gauge the caller chose. Priors or GCPs tie the model to an
  // outside frame and an extra gauge would work against them, hence NONE; with neither, three
  // points are held.
  BundleAdjustmentConfig default_config = config_;
  default_config.gauge = !use_priors && kept_gcps_.empty() ? BundleAdjustmentGauge::THREE_POINTS
                                                           : BundleAdjustmentGauge::NONE;
  if (!kept_gcps_.empty() && num_hard_ == 0 && !use_priors) {
    LOG(WARNING) << "No hard-anchored GCPs and no pose priors: the 7-DoF gauge rests on soft "
                    "GCP position priors alone and may drift. Tighten the GCP std devs to <= "
                 << gcp_options_.hard_anchor_max_sigma_m << " m to fix it.";
  }
  default_adjuster_ =
      std::make_unique<DefaultBundleAdjuster>(options_, default_config, reconstruction_);

  if (use_priors) {
    // If no robust loss is wanted, prior_loss_ stays null, which Ceres treats as a plain squared
    // loss.
    if (prior_options_.use_robust_loss_on_prior_position) {
      prior_loss_ = std::make_unique<ceres::CauchyLoss>(prior_options_.prior_position_loss_scale);
    }
    for (const image_t image_id : config_.Images()) {
      const auto it = pose_priors_.find(image_id);
      if (it == pose_priors_.end()) continue;
      AddPosePriorToProblem(image_id, it->second, prior_options_, Sim3d(), prior_loss_.get(),
                            reconstruction_, default_adjuster_->Problem().get());
    }
  }

  if (!kept_gcps_.empty()) {
    gcp_loss_ = std::make_unique<ceres::TrivialLoss>();
    // The vector gets its final size before any address is taken. Its elements are parameter
    // blocks in the problem, so growing it later would leave the problem with dangling pointers.
    // Each point starts at its surveyed position.
    gcp_points_.resize(kept_gcps_.size());
    for (size_t k = 0; k < kept_gcps_.size(); ++k) gcp_points_[k] = kept_gcps_[k].enu;
    for (size_t k = 0; k < kept_gcps_.size(); ++k) {
      if (!AddGcpToProblem(kept_gcps_[k], hard_[k], &gcp_points_[k])) {
        // Without a residual the GCP has no effect on the solve.
        LOG(WARNING) << "GCP `" << kept_gcps_[k].id
                     << "` adds no residual to the bundle adjustment; it is not used.";
        records[kept_records[k]].used_in_ba = false;
      }
    }
  }
  if (diagnostics != nullptr) *diagnostics = std::move(records);
}

// The default adjuster goes first, because the residual blocks in its problem hold raw pointers to
// both losses.
GeoBundleAdjuster::~GeoBundleAdjuster() {
  default_adjuster_.reset();
  gcp_loss_.reset();
  prior_loss_.reset();
}

// Ties one control point to the images that see it and returns false if no reprojection residual
// could be added. A hard point is then held at its surveyed position, so poses and cameras have to
// fit it; a soft point may move but is pulled back by a position prior.
bool GeoBundleAdjuster::AddGcpToProblem(const Gcp& gcp, bool hard, Eigen::Vector3d* point) {
  ceres::Problem* problem = default_adjuster_->Problem().get();
  size_t num_residuals = 0;
  for (const GcpObservation& observation : gcp.observations) {
    const Image* found = reconstruction_.FindImageWithName(observation.image_name);
    if (found == nullptr) continue;
    // The lookup by name gives a const image. Parameter blocks need writable memory, so the image
    // is fetched again by its id.
    Image& image = reconstruction_.Image(found->ImageId());
    if (!image.HasFramePtr() || !image.FramePtr()->HasPose() || !image.HasCameraPtr()) {
      LOG(WARNING) << "GCP `" << gcp.id << "` observation in image `" << observation.image_name
                   << "` has no pose/camera/frame; skipping.";
      continue;
    }
    if (!image.HasTrivialFrame()) {
      LOG(WARNING) << "GCP `" << gcp.id << "` observation in image `" << observation.image_name
                   << "` has non-trivial frame; skipping (not supported).";
      continue;
    }
    Camera& camera = *image.CameraPtr();
    // The default adjuster has already decided which camera parameters may change. A camera added
    // only here would enter the problem without those constraints.
    if (!problem->HasParameterBlock(camera.params.data())) {
      LOG(WARNING) << "GCP `" << gcp.id << "` observation in image `" << observation.image_name
                   << "` references a camera that is not part of the bundle adjustment problem; "
                      "skipping.";
      continue;
    }
    Rigid3d& pose = image.FramePtr()->RigFromWorld();
    // A pose without a block is constant or belongs to an image outside the config. It then goes
    // into the cost function, so the GCP does not make it variable by accident.
    const bool variable_pose = problem->HasParameterBlock(pose.translation.data());
    ceres::CostFunction* cost_function = nullptr;
    if (camera.model_id == CameraModelId::kSphereCamera) {
      pose.rotation = QuaternionNormalizedIfNonZero(pose.rotation);
      const SphereObservation sphere_observation = SphereBearingFromImagePoint(
          camera, observation.pixel, options_.sphere_camera_noise_model);
      cost_function =
          variable_pose
              ? CreateSphericalCostFunction(camera.model_id, sphere_observation)
              : CreateSphericalConstantCostFunction(camera.model_id, sphere_observation, pose);
    } else {
      cost_function = variable_pose ? CreateReprojCostFunction(camera.model_id, observation.pixel)
                                    : CreateConstantPoseReprojCostFunction(camera.model_id,
                                                                           observation.pixel, pose);
    }
    if (variable_pose) {
      problem->AddResidualBlock(cost_function, gcp_loss_.get(), pose.rotation.coeffs().data(),
                                pose.translation.data(), point->data(), camera.params.data());
    } else {
      problem->AddResidualBlock(cost_function, gcp_loss_.get(), point->data(),
                                camera.params.data());
    }
    ++num_residuals;
  }
  // Without residuals the point was never added to the problem, and holding it constant below
  // would abort in Ceres.
  if (num_residuals == 0) return false;
  if (hard) {
    problem->SetParameterBlockConstant(point->data());
    return true;
  }
  using PointPrior = CovarianceWeightedCostFunctor<PointPositionPriorCostFunctor>;
  // Three residuals on the three coordinates, weighted by the covariance. The null loss keeps the
  // penalty quadratic, so a large deviation is not damped.
  problem->AddResidualBlock(new ceres::AutoDiffCostFunction<PointPrior, 3, 3>(
                                new PointPrior(GcpCovariance(gcp, gcp_options_), gcp.enu)),
                            nullptr, point->data());
  if (options_.use_block_solver) {
    // Only soft points are listed, as hard ones are constant and leave no unknowns to eliminate.
    // The pointer joins the reconstruction points that the default adjuster collected.
    default_adjuster_->block_lm_hints().eliminate_first_candidates.push_back(point->data());
  }
  return true;
}

// Solves the default adjuster's problem directly instead of calling its Solve(). By now that
// problem also contains the priors and GCP residuals, and the hints include the soft points.
ceres::Solver::Summary GeoBundleAdjuster::Solve() {
  ceres::Solver::Summary summary;
  std::shared_ptr<ceres::Problem>& problem = default_adjuster_->Problem();
  if (problem->NumResiduals() == 0) return summary;
  summary =
      SolveBundleAdjustment(options_, config_, default_adjuster_->block_lm_hints(), problem.get());
  if (options_.print_summary || gcp_options_.print_summary) {
    PrintSolverSummary(summary, "Geo bundle adjustment report");
  }
  return summary;
}

std::unique_ptr<BundleAdjuster> CreateGeoBundleAdjuster(BundleAdjustmentOptions options,
                                                        GcpBundleAdjustmentOptions gcp_options,
                                                        BundleAdjustmentConfig config,
                                                        std::vector<Gcp> gcps,
                                                        Reconstruction& reconstruction,
                                                        std::vector<GcpDiagnostics>* diagnostics) {
  // The empty prior map passed below means the constructor never reads these options: each use of
  // them depends on at least one pose prior being present.
  PosePriorBundleAdjustmentOptions prior_options;
  prior_options.use_robust_loss_on_prior_position = false;
  prior_options.prior_position_loss_scale = 2.7955;
  prior_options.prior_alignment_ransac_max_error = 0.0;
  prior_options.skip_prior_alignment = false;
  prior_options.prior_position_weight_K = 0.0;
  return std::make_unique<GeoBundleAdjuster>(
      std::move(options), prior_options, gcp_options, std::move(config),
      std::unordered_map<image_t, PosePrior>(), std::move(gcps), reconstruction, diagnostics);
}

// The full variant, with pose priors keyed by image id. Images in the config without an entry in
// the map simply get no prior residual.
std::unique_ptr<BundleAdjuster> CreateGeoBundleAdjuster(
    BundleAdjustmentOptions options, PosePriorBundleAdjustmentOptions prior_options,
    GcpBundleAdjustmentOptions gcp_options, BundleAdjustmentConfig config,
    std::unordered_map<image_t, PosePrior> pose_priors, std::vector<Gcp> gcps,
    Reconstruction& reconstruction, std::vector<GcpDiagnostics>* diagnostics) {
  return std::make_unique<GeoBundleAdjuster>(std::move(options), prior_options, gcp_options,
                                             std::move(config), std::move(pose_priors),
                                             std::move(gcps), reconstruction, diagnostics);
}

}  // namespace sfmkit
