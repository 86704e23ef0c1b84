// Similarity transforms tgt_from_src that carry a reconstruction into a
// target frame given reference positions of its images, the position priors
// of its images or a second reconstruction of the same images, and the
// per-image pose differences that remain after such a transform.
//
// Every estimate is a closed-form similarity between projection centres and
// target positions; the robust variants only choose the images taking part.
// Only registered images take part. The reconstructions are only read.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "sfmkit/geometry/sim3.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// Robust-estimation model of two reconstructions of the same images with the
// same image ids: a sample is a source image, its datum the target image of
// the same id, the model tgt_from_src.
class ReconstructionAlignmentEstimator {
 public:
  using X_t = const Image*;
  using Y_t = const Image*;
  using M_t = Sim3d;

  static constexpr size_t kMinNumSamples = 3;

  // Both reconstructions must outlive the estimator; max_reproj_error >= 0
  // in pixels.
  ReconstructionAlignmentEstimator(double max_reproj_error,
                                   const Reconstruction* src_reconstruction,
                                   const Reconstruction* tgt_reconstruction);

  // Clears models and appends the similarity between the projection centres
  // of at least three image pairs, or nothing when they are degenerate (e.g.
  // collinear).
  void Estimate(const std::vector<X_t>& src_images, const std::vector<Y_t>& tgt_images,
                std::vector<M_t>* models) const;

  // Per image pair (1 - f)^2, f the fraction of observations common to both
  // images (same keypoint index, both triangulated) whose 3D point reprojects
  // within max_reproj_error both forward (source point into the target image)
  // and backward; 1 for a pair without common observations.
  void Residuals(const std::vector<X_t>& src_images, const std::vector<Y_t>& tgt_images,
                 const M_t& tgt_from_src, std::vector<double>* residuals) const;

 private:
  double max_squared_reproj_error_;
  const Reconstruction* src_reconstruction_;
  const Reconstruction* tgt_reconstruction_;
};

// Aligns the source's registered images, matched by exact name (the first
// listing of a name wins), to the paired target locations with LO-RANSAC
// (inliers within ransac_options.max_error). False when fewer than
// min_common_images (>= 3) images match or turn out inliers; otherwise writes
// tgt_from_src when it is given and returns true.
bool AlignReconstructionToLocations(const Reconstruction& src_reconstruction,
                                    const std::vector<std::string>& tgt_image_names,
                                    const std::vector<Eigen::Vector3d>& tgt_image_locations,
                                    int min_common_images, const RANSACOptions& ransac_options,
                                    Sim3d* tgt_from_src);

// Aligns the registered images to the finite positions of their priors:
// robustly when ransac_options.max_error > 0 (the robust estimate writes
// tgt_from_src directly), else in closed form on all of them. False, with a
// warning, for fewer than three usable priors.
bool AlignReconstructionToPosePriors(const Reconstruction& reconstruction,
                                     const std::unordered_map<image_t, PosePrior>& pose_priors,
                                     const RANSACOptions& ransac_options, Sim3d* tgt_from_src);

// Aligns two reconstructions through their common registered images (same
// names, which must also carry the same ids). An image pair is an inlier when
// at least the fraction min_inlier_observations (in [0, 1)) of its common
// observations reprojects within max_reproj_error pixels both ways. True with
// at least three inlier pairs.
bool AlignReconstructionsViaReprojections(const Reconstruction& src_reconstruction,
                                          const Reconstruction& tgt_reconstruction,
                                          double min_inlier_observations, double max_reproj_error,
                                          Sim3d* tgt_from_src);

// Aligns the source onto the projection centres of the target's registered
// images of the same names; inliers lie within max_proj_center_error (> 0).
bool AlignReconstructionsViaProjCenters(const Reconstruction& src_reconstruction,
                                        const Reconstruction& tgt_reconstruction,
                                        double max_proj_center_error, Sim3d* tgt_from_src);

struct ImagePoseError {
  // The image's name in the source reconstruction.
  std::string image_name;
  // Angle between the two camera orientations.
  double rotation_error_deg = 0;
  // Distance between the two projection centres, in target units.
  double proj_center_error = 0;
};

// One record per common registered image (source order): the source pose
// carried into the target frame by tgt_from_src against the target pose.
std::vector<ImagePoseError> ComputeImagePoseErrors(const Reconstruction& src_reconstruction,
                                                   const Reconstruction& tgt_reconstruction,
                                                   const Sim3d& tgt_from_src);

}  // namespace sfmkit
