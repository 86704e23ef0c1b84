// The covariance of a camera's free intrinsics through the bundle adjuster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <ceres/crs_matrix.h>

#include <Eigen/Dense>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/covariance.h"
#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using testutil::LogCapture;
using testutil::ThrownMessage;

// The images of the scene with the poses of the frames of images up to
// `last_held_image_id` held, every point free, camera 1 (SIMPLE_RADIAL) free
// in its focal length and k and camera 2 held.
BundleAdjustmentConfig IntrinsicsConfig(const Reconstruction& reconstruction,
                                        image_t last_held_image_id) {
  BundleAdjustmentConfig config;
  for (const auto& [image_id, image] : reconstruction.Images()) {
    config.AddImage(image_id);
    // The comparison is inclusive: with a limit of 2, image 2 is held and image 3 stays free. With
    // the largest image_t the test is true for every id, so no pose is left free.
    if (image_id <= last_held_image_id) config.SetConstantRigFromWorldPose(image.FrameId());
  }
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    config.AddVariablePoint(point3D_id);
  }
  CameraPriorOptions prior;
  // SIMPLE_RADIAL stores its parameters as f, cx, cy, k, so holding positions 1 and 2 leaves 0 and
  // 3 free. The camera's block then has a tangent size of 2, which the sizes expected in the tests
  // below rely on.
  prior.constant_param_idxs = {1, 2};
  config.SetCameraPrior(1, prior);
  config.SetConstantCamIntrinsics(2);
  return config;
}

// An adjuster with every frame pose held (so the gauge is fixed), the points
// free, and camera 1 (SIMPLE_RADIAL) free in its focal length and k.
class SolvedIntrinsics : public ::testing::Test {
 protected:
  void SetUp() override {
    AdjustmentSceneOptions scene_options;
    scene_options.num_single_frames = 6;
    scene_options.num_rig_frames = 0;
    scene_options.num_points = 30;
    reconstruction_ = MakeAdjustmentScene(scene_options);
    adjuster_ = CreateDefaultBundleAdjuster(
        BundleAdjustmentOptions(),
        IntrinsicsConfig(reconstruction_, std::numeric_limits<image_t>::max()), reconstruction_);
    adjuster_->Solve();
  }

  // The problem's parameter blocks are addresses inside this reconstruction, so it must not be
  // replaced once the adjuster exists. Members are destroyed in reverse order, so declaring it
  // first makes it outlive the adjuster.
  Reconstruction reconstruction_;
  std::unique_ptr<BundleAdjuster> adjuster_;
};

TEST_F(SolvedIntrinsics, BlockMatchesTheDenseInverseOfTheInformationMatrix) {
  // The positions are requested in descending order on purpose: the result must come back as 0, 3,
  // with the covariance rows in that same order.
  const IntrinsicsCovariance result =
      ComputeIntrinsicsCovarianceBlock(reconstruction_, *adjuster_, 1, {3, 0});
  ASSERT_TRUE(result.valid);
  EXPECT_THAT(result.param_indices, ElementsAre(0, 3));
  ASSERT_EQ(result.covariance.rows(), 2);

  // Reference: J^T J over every free block with the camera last, inverted
  // densely.
  ceres::Problem& problem = *adjuster_->Problem();
  std::vector<double*> blocks;
  std::vector<double*> all;
  problem.GetParameterBlocks(&all);
  double* camera_block = reconstruction_.Camera(1).params.data();
  for (double* block : all) {
    // Constant blocks have no columns in the information matrix, and the camera is left out here
    // so that it can be appended once, at the end.
    if (!problem.IsParameterBlockConstant(block) && block != camera_block) blocks.push_back(block);
  }
  blocks.push_back(camera_block);
  ceres::Problem::EvaluateOptions options;
  // The order of this list sets the column order of the Jacobian. With the camera last, its two
  // tangent columns are the last two of J, and its covariance is the bottom right 2x2 corner of
  // the inverse.
  options.parameter_blocks = blocks;
  ceres::CRSMatrix crs;
  problem.Evaluate(options, nullptr, nullptr, nullptr, &crs);
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(crs.num_rows, crs.num_cols);
  for (int row = 0; row < crs.num_rows; ++row) {
    // In compressed row storage the entries of a row lie from rows[row] up to, but not including,
    // rows[row + 1]; entries not stored stay zero in J.
    for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) J(row, crs.cols[k]) = crs.values[k];
  }
  const Eigen::MatrixXd H = J.transpose() * J;
  const Eigen::MatrixXd inverse = H.ldlt().solve(Eigen::MatrixXd::Identity(H.rows(), H.cols()));
  const Eigen::MatrixXd expected = inverse.bottomRightCorner(2, 2);
  // The reference has no damping while the estimate adds 1e-8 to the eliminated diagonals, so the
  // two agree only up to a relative tolerance.
  EXPECT_LT((result.covariance - expected).norm() / expected.norm(), 1e-4);

  // Scaling by the inverse standard deviations on both sides gives a unit diagonal. For example,
  // variances 4 and 9 with covariance 3 give a correlation of 3 / (2 * 3) = 0.5.
  const Eigen::Vector2d s = expected.diagonal().cwiseSqrt().cwiseInverse();
  const Eigen::Matrix2d correlation = s.asDiagonal() * expected * s.asDiagonal();
  // Eigen sorts singular values in decreasing order. For a 2x2 correlation matrix they are 1 +
  // |rho| and 1 - |rho|, so their ratio must also equal the closed form checked below.
  const Eigen::Vector2d singular = correlation.jacobiSvd().singularValues();
  EXPECT_NEAR(result.condition, singular(0) / singular(1), 1e-3 * result.condition);
  const double rho = std::abs(correlation(0, 1));
  EXPECT_NEAR(PairCorrelationCondition(result, {0, 3, -1}), (1 + rho) / (1 - rho),
              1e-3 * result.condition);
}

// With the poses free as well (two frames held for the gauge), the block is
// the one that the full L_inv of the same adjustment gives.
TEST(ComputeIntrinsicsCovarianceBlock, EqualsTheBlockOfTheFullInverseWithFreePoses) {
  AdjustmentSceneOptions scene_options;
  scene_options.num_single_frames = 10;
  scene_options.num_rig_frames = 0;
  scene_options.num_points = 60;
  Reconstruction reconstruction = MakeAdjustmentScene(scene_options);
  const std::unique_ptr<BundleAdjuster> adjuster = CreateDefaultBundleAdjuster(
      BundleAdjustmentOptions(), IntrinsicsConfig(reconstruction, 2), reconstruction);
  adjuster->Solve();

  const IntrinsicsCovariance result =
      ComputeIntrinsicsCovarianceBlock(reconstruction, *adjuster, 1, {0, 3});
  ASSERT_TRUE(result.valid);
  BACovarianceOptions options;
  options.scope = BACovarianceOptions::Scope::ALL_PARAMETERS;
  const std::optional<BACovariance> full = EstimateBACovariance(options, reconstruction, *adjuster);
  ASSERT_TRUE(full.has_value());
  // Makes sure that several poses really are free; otherwise this would repeat the case where only
  // points and the camera vary.
  ASSERT_GT(full->pose_index.size(), 1u);
  const std::optional<Eigen::MatrixXd> expected =
      full->OtherBlockCovariance(reconstruction.Camera(1).params.data());
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(result.covariance.rows(), expected->rows());
  // Both results come from the same problem with the same scope and damping, so the tolerance can
  // be far tighter than against the undamped reference.
  EXPECT_LT((result.covariance - *expected).norm(), 1e-9 * expected->norm());
}

TEST_F(SolvedIntrinsics, InvalidResults) {
  EXPECT_FALSE(ComputeIntrinsicsCovarianceBlock(reconstruction_, *adjuster_, 1, {}).valid);
  EXPECT_FALSE(ComputeIntrinsicsCovarianceBlock(reconstruction_, *adjuster_, 77, {0}).valid);
  // Camera 2 is held constant: no block.
  EXPECT_FALSE(ComputeIntrinsicsCovarianceBlock(reconstruction_, *adjuster_, 2, {0}).valid);
  LogCapture log;
  // Position 1 is held, so three parameters are requested of a block with two tangent coordinates.
  // The size mismatch makes the result invalid and must log exactly one warning.
  EXPECT_FALSE(ComputeIntrinsicsCovarianceBlock(reconstruction_, *adjuster_, 1, {0, 1, 3}).valid);
  EXPECT_THAT(log.Warnings(),
              ElementsAre("dorvik: covariance block of camera #1 has 2 rows but 3 parameters "
                          "were requested free; skipping the Tier-2 gate"));
}

class NoProblemAdjuster : public BundleAdjuster {
 public:
  NoProblemAdjuster() : BundleAdjuster(BundleAdjustmentOptions(), BundleAdjustmentConfig()) {}
  ceres::Solver::Summary Solve() override { return {}; }
  std::shared_ptr<ceres::Problem>& Problem() override { return problem_; }

 private:
  // Problem() returns a reference to the pointer, so a member has to back it; it stays null
  // because nothing assigns it.
  std::shared_ptr<ceres::Problem> problem_;
};

TEST(EstimateBACovarianceOfAdjuster, NeedsAProblem) {
  NoProblemAdjuster adjuster;
  const Reconstruction reconstruction;
  EXPECT_EQ(ThrownMessage([&] {
              EstimateBACovariance(BACovarianceOptions(), reconstruction, adjuster);
            }),
            "'bundle_adjuster.Problem()' Must be non NULL");
  EXPECT_EQ(ThrownMessage([&] {
              ComputeIntrinsicsCovarianceBlock(reconstruction, adjuster, 1, {0});
            }),
            "(nothing thrown)");  // No camera 1: invalid before the problem is read.
}

TEST(PairCorrelationCondition, DegenerateCasesAreInfinite) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  IntrinsicsCovariance covariance;
  // Positions in the camera map to rows by their place in this list: parameter 5 is row 2, not row
  // 5.
  covariance.param_indices = {1, 2, 5};
  covariance.covariance = Eigen::Matrix3d::Identity();
  covariance.covariance(0, 1) = covariance.covariance(1, 0) = 0.5;
  covariance.valid = true;
  // Unit variances and a covariance of 0.5 give rho = 0.5, hence (1 + 0.5) / (1 - 0.5) = 3.
  EXPECT_DOUBLE_EQ(PairCorrelationCondition(covariance, {1, 2, -1}), 3.0);
  // The negative entry ends the list after parameter 1, so the 2 behind it is not read and the
  // pair is incomplete.
  EXPECT_EQ(PairCorrelationCondition(covariance, {1, -1, 2}), kInf);
  EXPECT_EQ(PairCorrelationCondition(covariance, {1, 4}), kInf);
  covariance.covariance(0, 1) = covariance.covariance(1, 0) = 1.0;
  EXPECT_EQ(PairCorrelationCondition(covariance, {1, 2}), kInf);
  // Row 2 belongs to parameter 5. With zero variance and zero covariance the correlation would be
  // 0 / 0, so this case has to be caught before dividing.
  covariance.covariance(2, 2) = 0;
  EXPECT_EQ(PairCorrelationCondition(covariance, {1, 5}), kInf);
}

}  // namespace
}  // namespace sfmkit
