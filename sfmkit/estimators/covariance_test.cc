/*
 * Checks EstimateBACovariance and ExtractCovarianceBlock against references obtained by other
 * means: finite differences, ceres::Covariance, repeated solves with fresh noise, and small linear
 * systems worked out by hand. The fixture builds and solves a problem whose parameter blocks point
 * into its scene, so Solve has to run before Estimate. The comparisons collect free blocks in the
 * column order of pose_index, then the camera, then the points, so that the wanted covariance is
 * the top left corner of a larger inverse. The remaining tests cover scopes, held blocks, rank
 * deficiency, and the warnings and check messages of inputs that give no result.
 */
#include "sfmkit/estimators/covariance.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "sfmkit/estimators/ba_test_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using Scope = BACovarianceOptions::Scope;
using test::BAProblemOptions;
using test::BAScene;
using test::BASceneOptions;
using testutil::LogCapture;
using testutil::ThrownMessage;

// Frobenius norm of the error relative to that of the reference, so expected must not be zero. One
// bound covers the whole matrix: small entries can be off by more than the ratio suggests.
double RelativeDifference(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
  return (actual - expected).norm() / expected.norm();
}

// The free pose blocks in the column order of pose_index.
std::vector<double*> PoseBlocksInColumnOrder(const BACovariance& covariance, BAScene* scene,
                                             const ceres::Problem& problem) {
  std::vector<std::pair<int, image_t>> starts;
  // The start column goes first in the pair because the sort compares it first; the image id is
  // only carried along.
  for (const auto& [image_id, index] : covariance.pose_index) starts.emplace_back(index.first, image_id);
  std::sort(starts.begin(), starts.end());
  std::vector<double*> blocks;
  for (const auto& [start, image_id] : starts) {
    // Rotation precedes translation within the columns of an image. Held blocks have no columns
    // and must be skipped, or every later block would be compared with the wrong columns.
    for (double* values : {scene->Rotation(image_id), scene->Translation(image_id)}) {
      if (!problem.IsParameterBlockConstant(values)) blocks.push_back(values);
    }
  }
  return blocks;
}

// Counts tangent and not stored coordinates: a rotation stored as four numbers adds 3. Ceres
// reports the tangent size of a held block too, so callers must leave held blocks out themselves.
int TangentSize(const ceres::Problem& problem, const std::vector<double*>& blocks) {
  int size = 0;
  for (const double* values : blocks) size += problem.ParameterBlockTangentSize(values);
  return size;
}

// The Jacobian of all residuals (loss applied) with respect to the tangent
// coordinates of the blocks, by central differences through each block's
// manifold.
Eigen::MatrixXd FiniteDifferenceJacobian(ceres::Problem* problem, const std::vector<double*>& blocks) {
  // Evaluates at whatever values the parameter blocks hold now, which is how a perturbation
  // reaches the residuals. The result is an owning vector, since the mapped buffer dies with the
  // call.
  const auto residuals = [&] {
    std::vector<double> values;
    problem->Evaluate(ceres::Problem::EvaluateOptions(), nullptr, &values, nullptr, nullptr);
    return Eigen::VectorXd(Eigen::Map<Eigen::VectorXd>(values.data(), values.size()));
  };
  // This first evaluation only serves to find the number of rows.
  const Eigen::Index num_residuals = residuals().size();
  Eigen::MatrixXd J(num_residuals, TangentSize(*problem, blocks));
  int col = 0;
  for (double* values : blocks) {
    const int size = problem->ParameterBlockSize(values);
    const int tangent_size = problem->ParameterBlockTangentSize(values);
    const ceres::Manifold* manifold = problem->GetManifold(values);
    // The block is perturbed in place, so both signs and all of its columns have to start from
    // this copy.
    const std::vector<double> x(values, values + size);
    // The step grows with the block but is at least 1e-6: a unit quaternion gets 1e-6, a block of
    // norm 1000 gets 1e-3. A fixed tiny step would drown in rounding for large parameters.
    const double step = 1e-6 * std::max(1.0, Eigen::Map<const Eigen::VectorXd>(x.data(), size).norm());
    for (int k = 0; k < tangent_size; ++k, ++col) {
      Eigen::VectorXd r[2];
      for (int sign = 0; sign < 2; ++sign) {
        Eigen::VectorXd delta = Eigen::VectorXd::Zero(tangent_size);
        delta(k) = sign == 0 ? step : -step;
        if (manifold != nullptr) {
          // Plus reads the saved point and writes into the live block, so the next evaluation sees
          // the perturbed value.
          manifold->Plus(x.data(), delta.data(), values);
        } else {
          for (int i = 0; i < size; ++i) values[i] = x[i] + delta(i);
        }
        r[sign] = residuals();
      }
      // Without this restore the later columns would be taken at a shifted point, and the solution
      // in the scene would be altered for the caller.
      std::copy(x.begin(), x.end(), values);
      // The two-sided difference cancels the second-order term, so the error falls with the square
      // of the step.
      J.col(col) = (r[0] - r[1]) / (2 * step);
    }
  }
  return J;
}

// The inverse of the information matrix over all the blocks.
Eigen::MatrixXd ReferenceCovariance(ceres::Problem* problem, const std::vector<double*>& blocks) {
  // Blocks that are not listed count as known constants. To get a marginal covariance the caller
  // must list every free block and cut the corner from the inverse, not from H. H has to be
  // invertible, so the gauge must be fixed.
  const Eigen::MatrixXd J = FiniteDifferenceJacobian(problem, blocks);
  const Eigen::MatrixXd H = J.transpose() * J;
  return H.ldlt().solve(Eigen::MatrixXd::Identity(H.rows(), H.cols()));
}

// Takes every point in the order of point3D_ids without asking whether it is held, so it suits
// problems in which all points are free.
std::vector<double*> PointBlocks(BAScene* scene) {
  std::vector<double*> blocks;
  for (const point3D_t point3D_id : scene->point3D_ids) blocks.push_back(scene->Point(point3D_id));
  return blocks;
}

// The joint covariance of the blocks from ceres::Covariance (DENSE_SVD, tangent
// space).
Eigen::MatrixXd CeresCovariance(ceres::Problem* problem, const std::vector<double*>& blocks) {
  ceres::Covariance::Options options;
  options.algorithm_type = ceres::DENSE_SVD;
  // DENSE_SVD with the default options makes Compute fail on a rank-deficient Jacobian, so this
  // reference also needs a fixed gauge.
  options.num_threads = 1;
  ceres::Covariance covariance(options);
  std::vector<std::pair<const double*, const double*>> pairs;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The upper triangle of block pairs is enough, as Ceres serves the mirrored pairs from it in
    // the loop below.
    for (size_t j = i; j < blocks.size(); ++j) pairs.emplace_back(blocks[i], blocks[j]);
  }
  // Ceres works with all free blocks of the problem, not just those requested. The points are
  // therefore marginalized although they are not in the list.
  EXPECT_TRUE(covariance.Compute(pairs, problem));
  const int dim = TangentSize(*problem, blocks);
  Eigen::MatrixXd joint(dim, dim);
  int row = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int rows = problem->ParameterBlockTangentSize(blocks[i]);
    int col = 0;
    for (size_t j = 0; j < blocks.size(); ++j) {
      const int cols = problem->ParameterBlockTangentSize(blocks[j]);
      // Ceres fills the buffer in row-major order, while joint is column-major; the typed
      // temporary makes the assignment below reorder the entries.
      Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> block(rows, cols);
      EXPECT_TRUE(covariance.GetCovarianceBlockInTangentSpace(blocks[i], blocks[j], block.data()));
      joint.block(row, col, rows, cols) = block;
      col += cols;
    }
    row += rows;
  }
  return joint;
}

// A solved 4-image, 40-point scene with 0.5 px noise.
class SolvedScene : public ::testing::Test {
 protected:
  // Replaces the previous problem and moves the values in scene_ to the solution. A test that
  // solves several times resets the scene first, so that no case starts from the result of
  // another.
  void Solve(const BAProblemOptions& options) {
    problem_ = test::BuildBAProblem(&scene_, options);
    test::SolveBAProblem(problem_.get());
  }

  // Dereferences problem_, so Solve must have run. Changes made to the problem in between, such as
  // blocks set constant, are what the tests use to vary the input.
  std::optional<BACovariance> Estimate(const Scope scope, const double damping) {
    BACovarianceOptions options;
    options.scope = scope;
    options.damping = damping;
    return EstimateBACovariance(options, scene_.reconstruction, *problem_);
  }

  // Declared before problem_ and hence destroyed after it: the problem holds pointers into the
  // arrays of the scene.
  BAScene scene_;
  std::unique_ptr<ceres::Problem> problem_;
};

// Each case compares L_inv^T L_inv with two references. Damping is 0, because any other value
// would shift the estimate away from the undamped inverses.
TEST_F(SolvedScene, PoseCovarianceMatchesFiniteDifferencesAndCeres) {
  struct Case {
    std::string what;
    Scope scope;
    BAProblemOptions problem;
  };
  // The second and third case expect the same matrix size: a free camera is eliminated in both,
  // and only the last case keeps its columns.
  const Case cases[] = {
      {"poses only, camera fixed", Scope::POSES_ONLY, {.camera_constant = true}},
      {"poses only, camera eliminated", Scope::POSES_ONLY, {.camera_constant = false}},
      {"poses and points, camera eliminated", Scope::POSES_AND_POINTS, {.camera_constant = false}},
      {"all parameters", Scope::ALL_PARAMETERS, {.camera_constant = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the poses, points and camera back, so that each case is solved from the same start.
    scene_.ResetToTruth();
    Solve(c.problem);
    const std::optional<BACovariance> covariance = Estimate(c.scope, 0);
    ASSERT_TRUE(covariance.has_value());
    std::vector<double*> blocks = PoseBlocksInColumnOrder(*covariance, &scene_, *problem_);
    const int num_pose_params = TangentSize(*problem_, blocks);
    // Image 1 held, image 2 with one translation coordinate held.
    EXPECT_EQ(num_pose_params, 6 + 6 + 5);
    // The camera follows the poses, as it does in L_inv. It must be in the list even when it is
    // eliminated, because the reference has to account for its uncertainty.
    if (!c.problem.camera_constant) blocks.push_back(scene_.CameraParams());
    const int num_reduced_params = TangentSize(*problem_, blocks);
    // With a free camera the reduced system has 17 + 4 = 21 parameters. ALL_PARAMETERS keeps 21
    // columns, the other scopes keep the 17 of the poses.
    const int num_columns = c.scope == Scope::ALL_PARAMETERS ? num_reduced_params : num_pose_params;
    ASSERT_EQ(covariance->L_inv.rows(), num_columns);
    ASSERT_EQ(covariance->L_inv.cols(), num_columns);
    const Eigen::MatrixXd estimated =
        ExtractCovarianceBlock(covariance->L_inv, 0, 0, num_columns, num_columns);

    // The points go last, so that the leading rows and columns of the full inverse belong to the
    // poses and the camera.
    std::vector<double*> all_blocks = blocks;
    for (double* point : PointBlocks(&scene_)) all_blocks.push_back(point);
    const Eigen::MatrixXd reference =
        ReferenceCovariance(problem_.get(), all_blocks).topLeftCorner(num_columns, num_columns);
    EXPECT_LT(RelativeDifference(estimated, reference), 1e-6);
    // The camera is among the blocks whenever it is free, so the corner drops its rows and columns
    // for the scopes that eliminate it.
    const Eigen::MatrixXd ceres_covariance =
        CeresCovariance(problem_.get(), blocks).topLeftCorner(num_columns, num_columns);
    EXPECT_LT(RelativeDifference(estimated, ceres_covariance), 1e-6);

    if (c.scope == Scope::ALL_PARAMETERS) {
      // Looks the camera up by its pointer instead of by column. It is the last block of the
      // reference, hence the bottom right 4 x 4 corner.
      const std::optional<Eigen::MatrixXd> camera = covariance->OtherBlockCovariance(scene_.CameraParams());
      ASSERT_TRUE(camera.has_value());
      EXPECT_LT(RelativeDifference(*camera, reference.bottomRightCorner(4, 4)), 1e-6);
    }
  }
}

TEST_F(SolvedScene, LossFunctionsEnterTheCovariance) {
  // Cauchy weights at this scale differ clearly from one, so a covariance of
  // the plain residuals would be far off.
  Solve({.camera_constant = false, .cauchy_loss_scale = 0.3});
  // The reference is ceres::Covariance, which applies loss functions by default. Agreement
  // therefore means that the estimate weights the Jacobian in the same way.
  const std::optional<BACovariance> covariance = Estimate(Scope::ALL_PARAMETERS, 0);
  ASSERT_TRUE(covariance.has_value());
  std::vector<double*> blocks = PoseBlocksInColumnOrder(*covariance, &scene_, *problem_);
  blocks.push_back(scene_.CameraParams());
  const int dim = TangentSize(*problem_, blocks);
  ASSERT_EQ(covariance->L_inv.cols(), dim);
  const Eigen::MatrixXd estimated = ExtractCovarianceBlock(covariance->L_inv, 0, 0, dim, dim);
  EXPECT_LT(RelativeDifference(estimated, CeresCovariance(problem_.get(), blocks)), 1e-6);
}

TEST(EstimateBACovariance, AgreesWithMonteCarloResolves) {
  // Re-solving with fresh 0.5 px noise many times: the spread of the poses
  // around the truth has the estimated covariance (times the noise variance).
  BAScene scene;
  // This problem yields only the predicted covariance; the runs below build their own problems on
  // the same scene.
  std::unique_ptr<ceres::Problem> problem = test::BuildBAProblem(&scene);
  test::SolveBAProblem(problem.get());
  BACovarianceOptions options;
  options.scope = Scope::POSES_ONLY;
  options.damping = 0;
  const std::optional<BACovariance> covariance =
      EstimateBACovariance(options, scene.reconstruction, *problem);
  ASSERT_TRUE(covariance.has_value());
  // These pointers stay in use for all runs, since each solve writes its result into the same
  // arrays of the scene.
  const std::vector<double*> blocks = PoseBlocksInColumnOrder(*covariance, &scene, *problem);
  const int dim = static_cast<int>(covariance->L_inv.cols());
  // The estimate assumes residuals of unit variance. Noise of 0.5 px has variance 0.5 * 0.5 =
  // 0.25, which scales the whole matrix.
  const Eigen::MatrixXd expected =
      0.25 * ExtractCovarianceBlock(covariance->L_inv, 0, 0, dim, dim);

  constexpr int kNumRuns = 200;
  Eigen::MatrixXd deviations(dim, kNumRuns);
  for (int run = 0; run < kNumRuns; ++run) {
    // The argument runs from 5000 to 5199, so each run gets its own draw and the sequence is
    // repeatable.
    scene.DrawObservations(5000 + run);
    // Starts each solve at the truth, so that the deviation stems from the noise of this run and
    // not from the previous solution.
    scene.ResetToTruth();
    std::unique_ptr<ceres::Problem> resolve = test::BuildBAProblem(&scene);
    test::SolveBAProblem(resolve.get());
    int row = 0;
    for (double* values : blocks) {
      const int tangent_size = resolve->ParameterBlockTangentSize(values);
      // Taken from the problem of this run, which owns the manifolds that fit its blocks.
      const ceres::Manifold* manifold = resolve->GetManifold(values);
      // The truth of this block: the true pose of the image it belongs to.
      std::vector<double> truth(values, values + resolve->ParameterBlockSize(values));
      // Blocks carry no image id, so the owner is found by comparing pointers. The initial copy in
      // truth only provides the size and is overwritten on a match.
      for (const image_t image_id : scene.image_ids) {
        const Rigid3d& pose = scene.true_poses.at(image_id);
        if (values == scene.Rotation(image_id)) {
          truth.assign(pose.rotation.coeffs().data(), pose.rotation.coeffs().data() + 4);
        } else if (values == scene.Translation(image_id)) {
          truth.assign(pose.translation.data(), pose.translation.data() + 3);
        }
      }
      // Matrix columns are contiguous in memory, so the tangent coordinates can be written
      // straight into place, one block below the other.
      double* deviation = deviations.col(run).data() + row;
      if (manifold != nullptr) {
        // Minus gives the tangent step from the truth to the solution, in the coordinates of the
        // covariance: 3 numbers for a rotation, 2 for a translation with one held coordinate.
        manifold->Minus(values, truth.data(), deviation);
      } else {
        for (int i = 0; i < tangent_size; ++i) deviation[i] = values[i] - truth[i];
      }
      row += tangent_size;
    }
  }
  // The mean squared Mahalanobis distance per coordinate is 1 up to about
  // sqrt(2 / (runs * dim)) = 0.025.
  const Eigen::MatrixXd whitened = expected.llt().matrixL().solve(deviations);
  // Multiplying by the inverse Cholesky factor turns correlated deviations into independent ones
  // of unit variance, so the mean square tests the full matrix including correlations. The
  // tolerance is about four times the expected spread.
  EXPECT_NEAR(whitened.squaredNorm() / (kNumRuns * dim), 1.0, 0.1);
  // Each variance within about three of its standard errors (10 %).
  const Eigen::MatrixXd sample = deviations * deviations.transpose() / kNumRuns;
  // The sample is taken about the truth and not about the mean of the runs, so a systematic offset
  // of the solutions would raise these ratios as well.
  for (int i = 0; i < dim; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(sample(i, i) / expected(i, i), 1.0, 0.35);
  }
}

TEST_F(SolvedScene, PointCovarianceIsTheInverseOfItsOwnDampedBlock) {
  Solve({.camera_constant = false});
  // The point blocks are of the order of 1e4: a damping of 100 shows.
  for (const double damping : {0.0, 100.0}) {
    SCOPED_TRACE(damping);
    const std::optional<BACovariance> covariance = Estimate(Scope::POSES_AND_POINTS, damping);
    ASSERT_TRUE(covariance.has_value());
    EXPECT_EQ(covariance->point_covariances.size(), scene_.point3D_ids.size());
    // The first, an inner and the last of the 40 points, so that a shift in the point indexing
    // would show.
    for (const point3D_t point3D_id : {point3D_t{1}, point3D_t{17}, point3D_t{40}}) {
      // With a single block listed, all cameras and other points count as fixed, and J^T J is just
      // the 3 x 3 block of this point.
      const Eigen::MatrixXd J = FiniteDifferenceJacobian(problem_.get(), {scene_.Point(point3D_id)});
      // The damping is added to the diagonal before the inversion: an entry of 1e4 becomes 10100,
      // about 1 % more, far above the tolerance of 1e-6.
      const Eigen::Matrix3d damped = J.transpose() * J + damping * Eigen::Matrix3d::Identity();
      EXPECT_LT(RelativeDifference(covariance->point_covariances.at(point3D_id), damped.inverse()),
                1e-6);
    }
  }
  // It leaves out the uncertainty of the cameras: the full marginal
  // covariance of a point is clearly larger.
  const std::optional<BACovariance> covariance = Estimate(Scope::POINTS_ONLY, 0);
  ASSERT_TRUE(covariance.has_value());
  // Point 1 comes first so that its marginal covariance is the top left 3 x 3 corner of the full
  // inverse.
  std::vector<double*> blocks = {scene_.Point(1)};
  // POINTS_ONLY leaves pose_index empty, so the free pose blocks are taken from the scene and not
  // through PoseBlocksInColumnOrder.
  for (const image_t image_id : scene_.image_ids) {
    for (double* values : {scene_.Rotation(image_id), scene_.Translation(image_id)}) {
      if (!problem_->IsParameterBlockConstant(values)) blocks.push_back(values);
    }
  }
  blocks.push_back(scene_.CameraParams());
  for (const point3D_t point3D_id : scene_.point3D_ids) {
    // Point 1 is already in the list; a second entry would duplicate its columns and make the
    // information matrix singular.
    if (point3D_id != 1) blocks.push_back(scene_.Point(point3D_id));
  }
  const Eigen::Matrix3d marginal = ReferenceCovariance(problem_.get(), blocks).topLeftCorner(3, 3);
  // The trace sums the variances of the three axes and so does not depend on the choice of
  // coordinate axes.
  EXPECT_GT(marginal.trace(), 1.5 * covariance->point_covariances.at(1).trace());
}

TEST_F(SolvedScene, ScopesDecideWhatIsEstimated) {
  Solve({.camera_constant = false});
  struct Case {
    Scope scope;
    bool points;
    bool poses;
    bool others;
  };
  // The flags say which of the three maps of the result have entries; the sizes expected below
  // follow from them.
  const Case cases[] = {
      {Scope::POSES_ONLY, false, true, false},
      {Scope::POINTS_ONLY, true, false, false},
      {Scope::POSES_AND_POINTS, true, true, false},
      {Scope::ALL_PARAMETERS, true, true, true},
  };
  // 5 columns for image 2 and 6 each for images 3 and 4.
  const int num_pose_params = 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    const std::optional<BACovariance> covariance = Estimate(c.scope, 1e-8);
    ASSERT_TRUE(covariance.has_value());
    EXPECT_EQ(covariance->point_covariances.size(), c.points ? 40u : 0u);
    EXPECT_EQ(covariance->pose_index.size(), c.poses ? 3u : 0u);
    EXPECT_EQ(covariance->other_index.size(), c.others ? 1u : 0u);
    // 21 columns for ALL_PARAMETERS, 17 for the scopes with poses only or poses and points, and
    // none for POINTS_ONLY, where L_inv has to be empty.
    const int num_columns = c.poses ? num_pose_params + (c.others ? 4 : 0) : 0;
    EXPECT_EQ(covariance->L_inv.rows(), num_columns);
    EXPECT_EQ(covariance->L_inv.cols(), num_columns);
    // Only when the camera has columns in L_inv can its block be read.
    EXPECT_EQ(covariance->OtherBlockCovariance(scene_.CameraParams()).has_value(), c.others);
    if (c.others) {
      // A pair of start column and size: the camera begins right behind the 17 pose columns.
      EXPECT_EQ(covariance->other_index.at(scene_.CameraParams()), std::make_pair(num_pose_params, 4));
    }
    if (c.poses) {
      // The poses tile the first columns: the held image is absent, the
      // image with a held translation coordinate has 5 columns.
      EXPECT_EQ(covariance->pose_index.count(1), 0u);
      EXPECT_EQ(covariance->pose_index.at(2).second, 5);
      EXPECT_EQ(covariance->pose_index.at(3).second, 6);
      EXPECT_EQ(covariance->pose_index.at(4).second, 6);
      // The map need not be iterated in column order, so the ranges are sorted before checking
      // that each starts where the last ended. Sizes 5, 6, 6 in that order would start at 0, 5 and
      // 11.
      std::vector<std::pair<int, int>> ranges;
      for (const auto& [image_id, index] : covariance->pose_index) ranges.push_back(index);
      std::sort(ranges.begin(), ranges.end());
      int next = 0;
      for (const auto& [start, size] : ranges) {
        EXPECT_EQ(start, next);
        next += size;
      }
      // The last range has to end at the pose count, which rules out missing columns at the end.
      EXPECT_EQ(next, num_pose_params);
    }
  }
}

TEST_F(SolvedScene, ConstantBlocksAreInNoIndex) {
  BAProblemOptions problem_options;
  problem_options.camera_constant = true;
  Solve(problem_options);
  // These blocks are held only after the solve, so the estimator has to take their state from the
  // problem it is given.
  problem_->SetParameterBlockConstant(scene_.Point(5));
  problem_->SetParameterBlockConstant(scene_.Rotation(3));
  const std::optional<BACovariance> covariance = Estimate(Scope::ALL_PARAMETERS, 1e-8);
  ASSERT_TRUE(covariance.has_value());
  EXPECT_EQ(covariance->point_covariances.count(5), 0u);
  EXPECT_EQ(covariance->point_covariances.size(), 39u);
  EXPECT_TRUE(covariance->other_index.empty());
  EXPECT_FALSE(covariance->OtherBlockCovariance(scene_.CameraParams()).has_value());
  // A pose block has no entry among the other parameters, so the lookup returns no value instead
  // of failing.
  EXPECT_FALSE(covariance->OtherBlockCovariance(scene_.Rotation(3)).has_value());
  // Image 3 keeps only its translation.
  EXPECT_EQ(covariance->pose_index.at(3).second, 3);
  EXPECT_EQ(covariance->pose_index.count(1), 0u);
  // Image 2 has 5 columns, image 3 its translation with 3, and image 4 all 6: 14 in total, with
  // none for the held camera.
  EXPECT_EQ(covariance->L_inv.cols(), 5 + 3 + 6);
}

TEST_F(SolvedScene, NothingFreeGivesAnEmptyResult) {
  Solve({});
  std::vector<double*> blocks;
  problem_->GetParameterBlocks(&blocks);
  // Holds every block, so that there is no free parameter left in any scope.
  for (double* values : blocks) problem_->SetParameterBlockConstant(values);
  for (const Scope scope : {Scope::POSES_ONLY, Scope::POINTS_ONLY, Scope::ALL_PARAMETERS}) {
    SCOPED_TRACE(static_cast<int>(scope));
    const std::optional<BACovariance> covariance = Estimate(scope, 1e-8);
    // An empty result still counts as success. A missing value is reserved for numerical failure,
    // so callers can tell the two apart.
    ASSERT_TRUE(covariance.has_value());
    EXPECT_TRUE(covariance->point_covariances.empty());
    EXPECT_TRUE(covariance->pose_index.empty());
    EXPECT_TRUE(covariance->other_index.empty());
    EXPECT_EQ(covariance->L_inv.size(), 0);
  }
}

TEST_F(SolvedScene, SingleFreePoseHasTheFirstSixColumns) {
  Solve({});
  // Holds all images except 3. An image that is already held may be held again without effect.
  for (const image_t image_id : {image_t{1}, image_t{2}, image_t{4}}) {
    problem_->SetParameterBlockConstant(scene_.Rotation(image_id));
    problem_->SetParameterBlockConstant(scene_.Translation(image_id));
  }
  const std::optional<BACovariance> covariance = Estimate(Scope::POSES_ONLY, 0);
  ASSERT_TRUE(covariance.has_value());
  ASSERT_EQ(covariance->pose_index.size(), 1u);
  // Columns are given to free blocks only, so image 3 starts at 0 although images come before it.
  EXPECT_EQ(covariance->pose_index.at(3), std::make_pair(0, 6));
  // The reference must use the same order as L_inv, rotation then translation, with the points
  // behind to be marginalized.
  std::vector<double*> blocks = {scene_.Rotation(3), scene_.Translation(3)};
  for (double* point : PointBlocks(&scene_)) blocks.push_back(point);
  const Eigen::MatrixXd reference = ReferenceCovariance(problem_.get(), blocks).topLeftCorner(6, 6);
  EXPECT_LT(RelativeDifference(ExtractCovarianceBlock(covariance->L_inv, 0, 0, 6, 6), reference), 1e-6);
  // Rotation first: its block and the cross block.
  EXPECT_LT(RelativeDifference(ExtractCovarianceBlock(covariance->L_inv, 0, 0, 3, 3),
                               reference.topLeftCorner(3, 3)),
            1e-6);
  // Rows start at 0 and columns at 3: the covariance of rotation with translation, which a swapped
  // order of the two blocks would transpose.
  EXPECT_LT(RelativeDifference(ExtractCovarianceBlock(covariance->L_inv, 0, 3, 3, 3),
                               reference.topRightCorner(3, 3)),
            1e-6);
}

TEST_F(SolvedScene, WithoutFreePointsTheDampingDoesNotEnter) {
  Solve({});
  // With all points held there is no point block to which damping could be added.
  for (const point3D_t point3D_id : scene_.point3D_ids) {
    problem_->SetParameterBlockConstant(scene_.Point(point3D_id));
  }
  // A damping of 100 is large enough to show if it reached the pose parameters; the reference
  // below contains none.
  const std::optional<BACovariance> covariance = Estimate(Scope::POSES_AND_POINTS, 100);
  ASSERT_TRUE(covariance.has_value());
  EXPECT_TRUE(covariance->point_covariances.empty());
  const std::vector<double*> blocks = PoseBlocksInColumnOrder(*covariance, &scene_, *problem_);
  const int dim = TangentSize(*problem_, blocks);
  EXPECT_LT(RelativeDifference(ExtractCovarianceBlock(covariance->L_inv, 0, 0, dim, dim),
                               ReferenceCovariance(problem_.get(), blocks)),
            1e-6);
}

TEST_F(SolvedScene, FreeGaugeIsRankDeficient) {
  struct Case {
    Scope scope;
    bool camera_constant;
    std::string message;
  };
  // 3 free poses of 6 and perhaps 4 intrinsics; without damping the gauge
  // takes exactly 7.
  const Case cases[] = {
      {Scope::POSES_ONLY, true,
       "Unable to compute covariance. The Schur complement on pose/other parameters is rank "
       "deficient. Number of columns: 24, rank: 17. This is likely due to the pose/other "
       "parameters being underconstrained with Gauge ambiguity or other degeneracies."},
      {Scope::ALL_PARAMETERS, false,
       "Unable to compute covariance. The Schur complement on pose/other parameters is rank "
       "deficient. Number of columns: 28, rank: 21. This is likely due to the pose/other "
       "parameters being underconstrained with Gauge ambiguity or other degeneracies."},
  };
  // All four images are free here: 4 * 6 = 24 columns, or 28 with the camera. The gauge consists
  // of 3 rotations, 3 translations and 1 scale, which leaves ranks 17 and 21.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    scene_.ResetToTruth();
    Solve({.fix_gauge = false, .camera_constant = c.camera_constant});
    {
      // Captured in its own scope, so that this log ends before the next capture starts and the
      // warnings of the two estimates stay apart.
      LogCapture log;
      EXPECT_FALSE(Estimate(c.scope, 0).has_value());
      EXPECT_EQ(log.Warnings(), std::vector<std::string>{c.message});
    }
    // The damping of the points acts as a weak prior on them and lifts some
    // gauge pivots above the threshold; the matrix is still reported
    // deficient.
    LogCapture log;
    EXPECT_FALSE(Estimate(c.scope, 1e-8).has_value());
    const std::vector<std::string> warnings = log.Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // Keeps the text up to and including ", rank: ", which is 8 characters long. The number behind
    // it depends on the pivots and is checked separately.
    const std::string columns = c.message.substr(0, c.message.find(", rank: ") + 8);
    EXPECT_EQ(warnings[0].substr(0, columns.size()), columns);
    // std::stoi stops at the full stop behind the number, so the rest of the sentence does not
    // matter.
    const int rank = std::stoi(warnings[0].substr(columns.size()));
    const int num_columns = c.camera_constant ? 24 : 28;
    // For 24 columns any rank from 17 to 23 passes. Full rank would mean that the damping had
    // hidden the gauge freedom.
    EXPECT_GE(rank, num_columns - 7);
    EXPECT_LT(rank, num_columns);
  }
}

TEST(EstimateBACovariance, NonTrivialFrameStops) {
  // Camera 1 is the second sensor of a rig whose reference is camera 2.
  Reconstruction reconstruction;
  reconstruction.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 800, 640, 480));
  reconstruction.AddCamera(Camera::CreateFromModelId(2, CameraModelId::kPinhole, 800, 640, 480));
  // The image is taken by camera 1, which is not the reference sensor, so its pose is composed of
  // the frame pose and a sensor pose. Even a default sensor pose does not make the frame trivial.
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 2));
  rig.AddSensor(sensor_t(SensorType::CAMERA, 1), Rigid3d());
  reconstruction.AddRig(rig);
  Frame frame;
  frame.SetFrameId(1);
  frame.SetRigId(1);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), 1));
  frame.SetRigFromWorld(Rigid3d());
  reconstruction.AddFrame(frame);
  Image image;
  image.SetImageId(1);
  image.SetCameraId(1);
  image.SetFrameId(1);
  reconstruction.AddImage(image);
  ceres::Problem problem;
  // An empty problem is enough, since the check concerns the reconstruction. The expected text
  // ends with a space that belongs to the message.
  EXPECT_EQ(ThrownMessage([&] { EstimateBACovariance({}, reconstruction, problem); }),
            "Check failed: image.HasTrivialFrame() ");
}

// The residual A_1 x_1 + ... + A_k x_k of parameter blocks x_1 ... x_k, or
// one that cannot be evaluated.
class LinearResidual : public ceres::CostFunction {
 public:
  // Needs at least one matrix, as the first sets the number of residuals. All matrices must have
  // that many rows; their column counts become the block sizes.
  explicit LinearResidual(std::vector<Eigen::MatrixXd> A, bool fails = false)
      : A_(std::move(A)), fails_(fails) {
    set_num_residuals(static_cast<int>(A_[0].rows()));
    for (const Eigen::MatrixXd& A_k : A_) {
      // Ceres compares these sizes with the blocks passed to AddResidualBlock, so their order has
      // to match the order of the pointers there.
      mutable_parameter_block_sizes()->push_back(static_cast<int32_t>(A_k.cols()));
    }
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    // Returning false is how a cost function tells Ceres that it cannot be evaluated, which makes
    // the evaluation of the whole problem fail.
    if (fails_) return false;
    Eigen::Map<Eigen::VectorXd> r(residuals, num_residuals());
    // The sum below accumulates into a buffer whose initial content is not defined.
    r.setZero();
    for (size_t k = 0; k < A_.size(); ++k) {
      r += A_[k] * Eigen::Map<const Eigen::VectorXd>(parameters[k], A_[k].cols());
      // Ceres passes null when it wants residuals only, and a null entry for a block whose
      // Jacobian it does not need, such as a held one.
      if (jacobians != nullptr && jacobians[k] != nullptr) {
        // Ceres expects row-major Jacobians, while the stored matrices are column-major. Assigning
        // through the map reorders them.
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            jacobians[k], A_[k].rows(), A_[k].cols()) = A_[k];
      }
    }
    return true;
  }

 private:
  // One matrix per parameter block. As the residual is linear, they are its exact Jacobians at any
  // point, so the values in the scene do not affect the covariance.
  std::vector<Eigen::MatrixXd> A_;
  bool fails_;
};

// Both parts must have the same number of columns.
Eigen::MatrixXd Stack(const Eigen::MatrixXd& top, const Eigen::MatrixXd& bottom) {
  Eigen::MatrixXd stacked(top.rows() + bottom.rows(), top.cols());
  stacked << top, bottom;
  return stacked;
}

TEST(EstimateBACovariance, NumericalFailuresGiveNoResultAndAWarning) {
  // One image whose translation and one point enter a linear residual with
  // information [[2, -1], [-1, 1]] per axis: the translation's Schur
  // complement is 2 - 1 / (1 + damping).
  BAScene scene({.num_images = 1, .num_points = 1});
  // r = (t, X - t).
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Eigen::MatrixXd kAt = Stack(I, -I);
  const Eigen::MatrixXd kAx = Stack(Eigen::Matrix3d::Zero(), I);
  // A free block that no residual uses, so its part of the information matrix is zero.
  double unobserved[2] = {0, 0};
  struct Case {
    std::string what;
    bool fails;
    bool add_unobserved;
    Scope scope;
    double damping;
    std::string warning;
  };
  // The same block without information fails in two places. POSES_ONLY has to eliminate it and
  // stops at that factorization; ALL_PARAMETERS keeps it and stops when inverting the reduced
  // matrix.
  const Case cases[] = {
      {"the residual cannot be evaluated", true, false, Scope::POSES_ONLY, 0,
       "Failed to evaluate Jacobian"},
      {"a free other block without information", false, true, Scope::POSES_ONLY, 0,
       "Simplicial LLT for Schur elimination of other parameters failed"},
      {"a reduced matrix with a block without information", false, true, Scope::ALL_PARAMETERS, 0,
       "Simplicial LDLT for computing L_inv failed"},
      // 2 - 1 / 0.4 = -0.5 on every axis: no pivot is positive.
      {"a reduced matrix that is not positive semi-definite", false, false, Scope::POSES_ONLY, -0.6,
       "Unable to compute covariance. The Schur complement on pose/other parameters is rank "
       "deficient. Number of columns: 3, rank: 0. This is likely due to the pose/other "
       "parameters being underconstrained with Gauge ambiguity or other degeneracies."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ceres::Problem problem;
    // The problem takes ownership of the cost function by default, so a new one is created for
    // each case.
    problem.AddResidualBlock(new LinearResidual({kAt, kAx}, c.fails), nullptr, scene.Translation(1),
                             scene.Point(1));
    if (c.add_unobserved) problem.AddParameterBlock(unobserved, 2);
    BACovarianceOptions options;
    options.scope = c.scope;
    options.damping = c.damping;
    LogCapture log;
    EXPECT_FALSE(EstimateBACovariance(options, scene.reconstruction, problem).has_value());
    EXPECT_TRUE(log.Has(google::GLOG_WARNING, c.warning));
  }

  // The same problem with a positive Schur complement: 2 - 1 / 2 = 1.5.
  ceres::Problem problem;
  // Damping 1 raises the point information from 1 to 2, which gives the complement above. The pose
  // covariance is then I / 1.5.
  problem.AddResidualBlock(new LinearResidual({kAt, kAx}), nullptr, scene.Translation(1), scene.Point(1));
  BACovarianceOptions options;
  options.scope = Scope::POSES_AND_POINTS;
  options.damping = 1;
  const std::optional<BACovariance> covariance =
      EstimateBACovariance(options, scene.reconstruction, problem);
  ASSERT_TRUE(covariance.has_value());
  // The rotation of the image is not in the problem and gets no columns, so the translation starts
  // at 0.
  EXPECT_EQ(covariance->pose_index.at(1), std::make_pair(0, 3));
  EXPECT_TRUE(ExtractCovarianceBlock(covariance->L_inv, 0, 0, 3, 3)
                  .isApprox(Eigen::Matrix3d::Identity() / 1.5, 1e-12));
  // The inverse of the damped block of the point alone, 1 + 1 = 2; the uncertainty of the
  // translation does not enter.
  EXPECT_TRUE(covariance->point_covariances.at(1).isApprox(Eigen::Matrix3d::Identity() / 2, 1e-12));
}

TEST(EstimateBACovariance, CustomPoseBlocksOfASparseSystem) {
  // Image 1's translation is tied to each of the others, which are tied to
  // nothing else: an arrow-shaped system whose fill-reducing order moves the
  // hub behind the others. The custom list fixes the column order.
  BAScene scene({.num_images = 4, .num_points = 0});
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d B;
  // Invertible and not symmetric, so that each translation is fully determined and a mistaken
  // transpose would change the result.
  B << 2, 0.5, 0, 0, 1, 0.3, 0.1, 0, 1.5;
  ceres::Problem problem;
  const int n = static_cast<int>(scene.image_ids.size());
  // One residual block for the hub and two for each other image, with 3 rows each: for n = 4 this
  // is 7 blocks, a matrix of 21 x 12.
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(3 * (2 * n - 1), 3 * n);
  int row = 0;
  problem.AddResidualBlock(new LinearResidual({B}), nullptr, scene.Translation(1));
  J.block(row, 0, 3, 3) = B;
  row += 3;
  for (int i = 1; i < n; ++i) {
    // The factor i + 1 makes the coupling differ between images, so that mixed up columns cannot
    // go unnoticed.
    const Eigen::Matrix3d own = (i + 1) * I + 0.1 * B;
    // Image ids start at 1 and block columns at 0, so image i + 1 belongs to the columns from 3 *
    // i.
    problem.AddResidualBlock(new LinearResidual({-I, own}), nullptr, scene.Translation(1),
                             scene.Translation(i + 1));
    J.block(row, 0, 3, 3) = -I;
    J.block(row, 3 * i, 3, 3) = own;
    row += 3;
    problem.AddResidualBlock(new LinearResidual({B.transpose()}), nullptr, scene.Translation(i + 1));
    J.block(row, 3 * i, 3, 3) = B.transpose();
    row += 3;
  }
  BACovarianceOptions options;
  options.scope = Scope::POSES_ONLY;
  for (int i = 0; i < n; ++i) {
    // The rotation pointer is null because the problem contains translations only.
    options.custom_pose_blocks.push_back({scene.image_ids[i], nullptr, scene.Translation(i + 1)});
  }
  const std::optional<BACovariance> covariance =
      EstimateBACovariance(options, scene.reconstruction, problem);
  ASSERT_TRUE(covariance.has_value());
  for (int i = 0; i < n; ++i) {
    // The columns must follow the list, 0, 3, 6, 9, even though the factorization may order the
    // blocks differently inside.
    EXPECT_EQ(covariance->pose_index.at(scene.image_ids[i]), std::make_pair(3 * i, 3));
  }
  // J was filled in the order of the custom list, so its inverse information compares directly
  // without any permutation.
  const Eigen::MatrixXd expected = (J.transpose() * J).inverse();
  EXPECT_LT(RelativeDifference(ExtractCovarianceBlock(covariance->L_inv, 0, 0, 3 * n, 3 * n), expected),
            1e-12);

  // Custom blocks that are not free blocks of the problem: the rotations
  // are not in it, a held translation has no columns.
  options.custom_pose_blocks[1].rotation = scene.Rotation(2);
  EXPECT_EQ(ThrownMessage([&] { EstimateBACovariance(options, scene.reconstruction, problem); }),
            "Check failed: block.rotation == nullptr || IsFreeBlock(problem, block.rotation) ");
  // Undoes the change, so that only the held translation of image 3 can trigger the next check.
  options.custom_pose_blocks[1].rotation = nullptr;
  problem.SetParameterBlockConstant(scene.Translation(3));
  EXPECT_EQ(ThrownMessage([&] { EstimateBACovariance(options, scene.reconstruction, problem); }),
            "Check failed: block.translation == nullptr || IsFreeBlock(problem, block.translation) ");
}

TEST(ExtractCovarianceBlock, ProductOfColumnRanges) {
  Eigen::MatrixXd L_inv(3, 3);
  L_inv << 1, 2, 3, 0, 4, 5, 0, 0, 6;
  const Eigen::MatrixXd full = L_inv.transpose() * L_inv;
  // Exact comparison is possible, as products and sums of small integers have no rounding error in
  // double.
  EXPECT_EQ(ExtractCovarianceBlock(L_inv, 0, 0, 3, 3), full);
  // The arguments are first row, first column, row count and column count: rows 1 and 2 of column
  // 0.
  EXPECT_EQ(ExtractCovarianceBlock(L_inv, 1, 0, 2, 1), full.block(1, 0, 2, 1));
  // The squared norm of the last column (3, 5, 6), which is 70.
  EXPECT_EQ(ExtractCovarianceBlock(L_inv, 2, 2, 1, 1)(0, 0), 9 + 25 + 36);
}

}  // namespace
}  // namespace sfmkit
