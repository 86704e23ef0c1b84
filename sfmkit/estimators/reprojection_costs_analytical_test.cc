// The reprojection cost functions with hand-derived derivatives, checked
// against automatic differentiation of the same residual and against central
// differences, for every camera model they serve.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/estimators/reprojection_costs.h"

namespace sfmkit {
namespace {

// Feeds parameter blocks to cost functions through one funnel, Evaluate, and compares the
// residuals and Jacobian buffers that come back. ModelCases turns camera model types into run-time
// factories that the per-model tests loop over, while TestPose, WorldPoint and the block builders
// supply points whose camera-space position is chosen in advance. One helper then checks
// derivative values and another which buffers were written, with kSentinel marking untouched
// memory. Builders and index-based checks share one block order: rotation, translation, point,
// camera for the full form, and point, camera for the constant-pose form.
constexpr double kSentinel = -12345.678;

using Blocks = std::vector<std::vector<double>>;

// What one Evaluate call wrote. Every Jacobian buffer starts as kSentinel and
// is handed to the cost function only when its block is requested.
struct Evaluation {
  bool result = false;
  std::vector<double> residuals;
  // One buffer per parameter block, row-major with one row per residual: entry (row, k) of a block
  // with `size` parameters is at row * size + k.
  std::vector<std::vector<double>> jacobians;
};

// `requested` empty: no Jacobian array at all.
Evaluation Evaluate(const ceres::CostFunction& cost, const Blocks& blocks,
                    const std::vector<bool>& requested) {
  Evaluation out;
  out.residuals.assign(cost.num_residuals(), kSentinel);
  std::vector<const double*> parameters;
  std::vector<double*> jacobians;
  for (size_t b = 0; b < blocks.size(); ++b) {
    parameters.push_back(blocks[b].data());
    out.jacobians.emplace_back(blocks[b].size() * cost.num_residuals(), kSentinel);
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    // A null entry tells the cost function to skip that block. The empty() test comes first
    // because requested[b] must not be read from an empty vector.
    jacobians.push_back(!requested.empty() && requested[b] ? out.jacobians[b].data() : nullptr);
  }
  // An empty request passes a null array, which is a different input from an array holding only
  // nulls; the subset test below covers both.
  out.result = cost.Evaluate(parameters.data(), out.residuals.data(),
                             requested.empty() ? nullptr : jacobians.data());
  return out;
}

std::vector<bool> AllBlocks(const Blocks& blocks) { return std::vector<bool>(blocks.size(), true); }

// The tolerance is relative above magnitude 1 and absolute below it: with 1e-10, an expected 3000
// may be off by 3e-7 and an expected 0 by 1e-10.
void ExpectNear(const std::vector<double>& actual, const std::vector<double>& expected,
                double tolerance, const std::string& what) {
  // A fatal assertion leaves only this helper, not the calling test; here it keeps the loop from
  // indexing past the end of `expected`.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::abs(expected[i])))
        << what << " value " << i;
  }
}

// Residuals and every Jacobian block of `cost` equal those of `reference`
// and the central differences of its own residuals.
void ExpectDerivativesMatch(const ceres::CostFunction& cost, const ceres::CostFunction& reference,
                            const Blocks& blocks, double reference_tolerance) {
  // Both functions are given the same raw block pointers, so their block layouts have to agree
  // before either is evaluated.
  ASSERT_EQ(cost.parameter_block_sizes(), reference.parameter_block_sizes());
  const Evaluation analytic = Evaluate(cost, blocks, AllBlocks(blocks));
  const Evaluation automatic = Evaluate(reference, blocks, AllBlocks(blocks));
  ASSERT_TRUE(analytic.result);
  ASSERT_TRUE(automatic.result);
  ExpectNear(analytic.residuals, automatic.residuals, reference_tolerance, "residuals");
  for (size_t b = 0; b < blocks.size(); ++b) {
    ExpectNear(analytic.jacobians[b], automatic.jacobians[b], reference_tolerance,
               "block " + std::to_string(b) + " against automatic differentiation");
    std::vector<double> numeric(analytic.jacobians[b].size());
    const size_t size = blocks[b].size();
    for (size_t k = 0; k < size; ++k) {
      // The step grows with the parameter so that it is not lost in rounding: a focal length of
      // 3000 moves by 3e-3, a coordinate of 0.3 by 1e-6.
      const double h = 1e-6 * std::max(1.0, std::abs(blocks[b][k]));
      Blocks plus = blocks;
      Blocks minus = blocks;
      // Quaternion coefficients are shifted one at a time without renormalizing, so the rotation
      // block is checked as a derivative by four free numbers.
      plus[b][k] += h;
      minus[b][k] -= h;
      const Evaluation up = Evaluate(cost, plus, {});
      const Evaluation down = Evaluate(cost, minus, {});
      for (size_t row = 0; row < 2; ++row) {
        // Each k fills one column of the row-major block; in a block of 4, row 1 and k = 2 land at
        // index 6.
        numeric[row * size + k] = (up.residuals[row] - down.residuals[row]) / (2 * h);
      }
    }
    ExpectNear(analytic.jacobians[b], numeric, 1e-6,
               "block " + std::to_string(b) + " against central differences");
  }
}

// The four cost functions of one camera model for one observation: the
// analytic ones and the automatically differentiated functors of the same
// residuals as references.
struct CostFunctions {
  // Takes the pose as parameter blocks, so it has four blocks: rotation, translation, point and
  // camera.
  std::unique_ptr<ceres::CostFunction> full;
  std::unique_ptr<ceres::CostFunction> full_reference;
  // Has the pose fixed at construction and leaves two blocks, point and camera.
  std::unique_ptr<ceres::CostFunction> constant_pose;
  std::unique_ptr<ceres::CostFunction> constant_pose_reference;
};

// Each instantiation has the same signature, which lets ModelCase hold it as a plain function
// pointer. The pose reaches only the constant-pose pair; callers of the full pair pass it in the
// blocks.
template <typename Model>
CostFunctions MakeCostFunctions(const Eigen::Vector2d& point2D, const Rigid3d& cam_from_world) {
  constexpr int n = static_cast<int>(Model::num_params);
  using Full = ReprojErrorCostFunctor<Model>;
  using Constant = ReprojErrorConstantPoseCostFunctor<Model>;
  CostFunctions costs;
  costs.full = std::make_unique<AnalyticalReprojErrorCostFunction<Model>>(point2D);
  // The template arguments are 2 residuals followed by the block sizes. AutoDiffCostFunction takes
  // ownership of the functor, so the bare new is not freed here.
  costs.full_reference =
      std::make_unique<ceres::AutoDiffCostFunction<Full, 2, 4, 3, 3, n>>(new Full(point2D));
  costs.constant_pose = std::make_unique<AnalyticalReprojErrorConstantPoseCostFunction<Model>>(
      point2D, cam_from_world);
  costs.constant_pose_reference = std::make_unique<ceres::AutoDiffCostFunction<Constant, 2, 3, n>>(
      new Constant(point2D, cam_from_world));
  return costs;
}

struct ModelCase {
  std::string name;
  CostFunctions (*make)(const Eigen::Vector2d&, const Rigid3d&);
  // Its length must equal the model's num_params: Evaluate passes only a data pointer, so a
  // shorter list would be read past its end.
  std::vector<double> params;
  // Relative agreement with automatic differentiation through ImgFromCam;
  // SCARAMUZZA's generic projection polishes the root the analytic one uses
  // as found.
  double reference_tolerance = 1e-10;
};

// SCARAMUZZA has to stay last and keep its name: one test fetches it with back() and another
// compares the string. Distortion values are nonzero and paired focal lengths differ (3000 and
// 3100), so a dropped term or exchanged parameters change the results.
std::vector<ModelCase> ModelCases() {
  std::vector<ModelCase> cases = {
      {"SIMPLE_PINHOLE", &MakeCostFunctions<SimplePinholeCameraModel>, {3000, 2000, 1500}},
      {"PINHOLE", &MakeCostFunctions<PinholeCameraModel>, {3000, 3100, 2000, 1500}},
      {"SIMPLE_RADIAL", &MakeCostFunctions<SimpleRadialCameraModel>, {3000, 2000, 1500, -0.05}},
      {"RADIAL", &MakeCostFunctions<RadialCameraModel>, {3000, 2000, 1500, -0.05, 0.01}},
      {"OPENCV",
       &MakeCostFunctions<OpenCVCameraModel>,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003}},
      {"FULL_OPENCV",
       &MakeCostFunctions<FullOpenCVCameraModel>,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003, 0.004, 0.05, -0.02, 0.003}},
      {"FOV", &MakeCostFunctions<FOVCameraModel>, {3000, 3100, 2000, 1500, 0.9}},
      {"OPENCV_DRONE",
       &MakeCostFunctions<OpenCVDroneCameraModel>,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003, 0.004}},
      {"OPENCV_FRAME",
       &MakeCostFunctions<OpenCVFrameCameraModel>,
       {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003, 0.004, -0.0005}},
      {"RADIAL_EXTENDED",
       &MakeCostFunctions<RadialExtendedCameraModel>,
       {3000, 2000, 1500, -0.1, 0.01, 0.004}},
      {"FRAME_BROWN",
       &MakeCostFunctions<FrameBrownCameraModel>,
       {3000, 2000, 1500, -0.1, 0.01, 0.004, 0.002, -0.003}},
      {"FRAME_BROWN_FULL",
       &MakeCostFunctions<FrameBrownFullCameraModel>,
       {3000, 2000, 1500, -0.1, 0.01, 0.004, 0.002, -0.003, -0.0005}},
      {"SCARAMUZZA",
       &MakeCostFunctions<ScaramuzzaCameraModel>,
       {1000, 2000, 1500, -1.0 / 3, 0.02, -1.0 / 45, 1.05, 0.02, -0.01},
       1e-8},
  };
  return cases;
}

// A pose of moderate rotation, and the world point it sees at `in_camera`.
Rigid3d TestPose() {
  return Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 3).normalized())),
                 Eigen::Vector3d(0.1, -0.2, 0.5));
}

// Applying the same pose to the result gives `in_camera` back up to rounding, so tests can choose
// depth and viewing angle directly.
Eigen::Vector3d WorldPoint(const Rigid3d& cam_from_world, const Eigen::Vector3d& in_camera) {
  return Inverse(cam_from_world) * in_camera;
}

Blocks FullBlocks(const Rigid3d& pose, const Eigen::Vector3d& point,
                  const std::vector<double>& params) {
  // Eigen stores coefficients as x, y, z, w, so the identity rotation is {0, 0, 0, 1} in this
  // block, although the Quaterniond constructor takes w first.
  const Eigen::Vector4d& q = pose.rotation.coeffs();
  return {{q[0], q[1], q[2], q[3]},
          {pose.translation[0], pose.translation[1], pose.translation[2]},
          {point[0], point[1], point[2]},
          params};
}

Blocks ConstantPoseBlocks(const Eigen::Vector3d& point, const std::vector<double>& params) {
  return {{point[0], point[1], point[2]}, params};
}

const Eigen::Vector2d kObservation(2100.5, 1401.25);

TEST(AnalyticalReprojErrorCostFunctions, MatchAutoDiffAndCentralDifferences) {
  const Rigid3d unit = TestPose();
  Rigid3d shorter = unit;
  // Only the quaternion's length changes; the world point below is computed once from the unit
  // pose. This exercises the derivatives away from unit length.
  shorter.rotation.coeffs() *= 0.9;
  Rigid3d longer = unit;
  longer.rotation.coeffs() *= 1.15;
  const Eigen::Vector3d point = WorldPoint(unit, Eigen::Vector3d(0.3, -0.2, 1.5));
  for (const ModelCase& m : ModelCases()) {
    for (const auto& [pose_name, pose] :
         {std::pair{"unit quaternion", unit}, std::pair{"quaternion of length 0.9", shorter},
          std::pair{"quaternion of length 1.15", longer}}) {
      // Failures inside the helpers are reported at the helper's own line, so the trace is what
      // identifies the model and pose.
      SCOPED_TRACE(m.name + ", " + pose_name);
      const CostFunctions costs = m.make(kObservation, pose);
      const Blocks full = FullBlocks(pose, point, m.params);
      // For SIMPLE_PINHOLE and the unit quaternion the point (0.3, -0.2, 1.5) projects to (2600,
      // 1100), which leaves residuals of 499.5 and -301.25.
      const Evaluation plain = Evaluate(*costs.full, full, {});
      ASSERT_TRUE(plain.result);
      // The point projects: the residuals are not the failure's zeros.
      EXPECT_NE(plain.residuals, std::vector<double>(2, 0.0));
      ExpectDerivativesMatch(*costs.full, *costs.full_reference, full, m.reference_tolerance);
      ExpectDerivativesMatch(*costs.constant_pose, *costs.constant_pose_reference,
                             ConstantPoseBlocks(point, m.params), m.reference_tolerance);
    }
  }
}

// SCARAMUZZA decides by the ray's angle, not by the sign of the depth.
TEST(AnalyticalReprojErrorCostFunctions, ScaramuzzaProjectsBehindTheImagePlane) {
  const ModelCase m = ModelCases().back();
  const Rigid3d pose = TestPose();
  // With depth -0.2 and a distance of about 0.95 from the axis, this ray is about 102 degrees from
  // the viewing direction.
  const Eigen::Vector3d point = WorldPoint(pose, Eigen::Vector3d(0.9, 0.3, -0.2));
  const CostFunctions costs = m.make(kObservation, pose);
  const Evaluation plain = Evaluate(*costs.full, FullBlocks(pose, point, m.params), {});
  // A failed projection yields constant zero residuals, whose central differences are zero as
  // well, so the derivative comparison alone could pass without projecting anything.
  EXPECT_NE(plain.residuals, std::vector<double>(2, 0.0));
  ExpectDerivativesMatch(*costs.full, *costs.full_reference, FullBlocks(pose, point, m.params),
                         m.reference_tolerance);
  ExpectDerivativesMatch(*costs.constant_pose, *costs.constant_pose_reference,
                         ConstantPoseBlocks(point, m.params), m.reference_tolerance);
}

// Every combination of requested blocks (and no Jacobian array at all): the
// requested blocks hold what a request of all blocks gives (zeros when the
// point cannot be projected), the others stay untouched, and the result is
// always true.
void ExpectWritesExactlyRequestedBlocks(const ceres::CostFunction& cost, const Blocks& blocks,
                                        bool projects) {
  const Evaluation all = Evaluate(cost, blocks, AllBlocks(blocks));
  ASSERT_TRUE(all.result);
  if (!projects) {
    // The comparison is exact: the zeros must have been written, since untouched buffers would
    // still hold kSentinel.
    EXPECT_EQ(all.residuals, std::vector<double>(2, 0.0));
    for (const std::vector<double>& jacobian : all.jacobians) {
      EXPECT_EQ(jacobian, std::vector<double>(jacobian.size(), 0.0));
    }
  }
  // Serves twice: its residuals must not depend on Jacobians being requested, and its buffers,
  // never handed out, are the all-sentinel pattern that skipped blocks are compared with.
  const Evaluation none = Evaluate(cost, blocks, {});
  EXPECT_TRUE(none.result);
  EXPECT_EQ(none.residuals, all.residuals);
  // Four blocks give 16 subsets and two give 4. Subset 0 passes an array of null pointers, unlike
  // the null array above.
  const size_t num_subsets = size_t{1} << blocks.size();
  for (size_t subset = 0; subset < num_subsets; ++subset) {
    std::vector<bool> requested(blocks.size());
    // Bit b selects block b: subset 5 is binary 0101 and requests blocks 0 and 2, the rotation and
    // point of the full form.
    for (size_t b = 0; b < blocks.size(); ++b) requested[b] = (subset >> b) & 1;
    const Evaluation some = Evaluate(cost, blocks, requested);
    SCOPED_TRACE("subset " + std::to_string(subset));
    EXPECT_TRUE(some.result);
    EXPECT_EQ(some.residuals, all.residuals);
    for (size_t b = 0; b < blocks.size(); ++b) {
      if (requested[b]) {
        // No tolerance is allowed, so skipping one block may not change even the last bit of
        // another.
        EXPECT_EQ(some.jacobians[b], all.jacobians[b]) << "block " << b;
      } else {
        EXPECT_EQ(some.jacobians[b], none.jacobians[b]) << "block " << b << " was written";
      }
    }
  }
}

TEST(AnalyticalReprojErrorCostFunctions, WriteExactlyTheRequestedBlocks) {
  const Rigid3d pose = TestPose();
  for (const ModelCase& m : ModelCases()) {
    struct PointCase {
      const char* what;
      Eigen::Vector3d in_camera;
      // Whether a projection is expected; if not, residuals and requested Jacobians must be zero
      // while Evaluate still returns true.
      bool projects;
    };
    // SCARAMUZZA sees a ray 90 degrees from its axis.
    const bool scaramuzza = m.name == "SCARAMUZZA";
    for (const PointCase& p : {PointCase{"in front", {0.3, -0.2, 1.5}, true},
                               PointCase{"at depth 0", {0.3, -0.2, 0}, scaramuzza},
                               PointCase{"behind", {0.1, 0.05, -2}, false}}) {
      SCOPED_TRACE(m.name + ", point " + p.what);
      const Eigen::Vector3d point = WorldPoint(pose, p.in_camera);
      const CostFunctions costs = m.make(kObservation, pose);
      ExpectWritesExactlyRequestedBlocks(*costs.full, FullBlocks(pose, point, m.params),
                                         p.projects);
      ExpectWritesExactlyRequestedBlocks(*costs.constant_pose, ConstantPoseBlocks(point, m.params),
                                         p.projects);
    }
  }
}

// At the stored pose the constant-pose residual is the full one, its point
// block the full point block and its camera block the full camera block.
TEST(AnalyticalReprojErrorCostFunctions, ConstantPoseEqualsFullFormAtTheStoredPose) {
  // The constructor order is w, x, y, z; both nonzero entries are the cosine and sine of 45
  // degrees, half the rotation angle.
  const Rigid3d quarter_z(Eigen::Quaterniond(std::sqrt(0.5), 0, 0, std::sqrt(0.5)),
                          Eigen::Vector3d(0.2, 0.1, 0.4));
  for (const ModelCase& m : ModelCases()) {
    for (const Rigid3d& pose : {TestPose(), quarter_z}) {
      SCOPED_TRACE(m.name);
      const Eigen::Vector3d point = WorldPoint(pose, Eigen::Vector3d(0.3, -0.2, 1.5));
      const CostFunctions costs = m.make(kObservation, pose);
      const Blocks full_blocks = FullBlocks(pose, point, m.params);
      const Evaluation full = Evaluate(*costs.full, full_blocks, AllBlocks(full_blocks));
      const Evaluation constant =
          Evaluate(*costs.constant_pose, ConstantPoseBlocks(point, m.params), {true, true});
      ExpectNear(constant.residuals, full.residuals, 1e-12, "residuals");
      // The constant-pose form lacks the two pose blocks, so its blocks 0 and 1 correspond to
      // blocks 2 and 3 of the full form.
      ExpectNear(constant.jacobians[0], full.jacobians[2], 1e-12, "point block");
      ExpectNear(constant.jacobians[1], full.jacobians[3], 1e-12, "camera block");
    }

    // Rotating by 90 degrees about z mixes the projection's point-derivative
    // columns: J = dP * R with R rows (0, -1, 0), (1, 0, 0), (0, 0, 1); dP is
    // the point block of an identity pose observing the camera-space point.
    SCOPED_TRACE(m.name + ", 90 degrees about z");
    const Eigen::Vector3d in_camera(0.3, -0.2, 1.5);
    // Both cost functions below see the same camera-space point, one by rotating this world point
    // and one directly, so their residuals agree and only the point derivatives differ.
    const Eigen::Vector3d point = WorldPoint(quarter_z, in_camera);
    const CostFunctions rotated = m.make(kObservation, quarter_z);
    const CostFunctions identity = m.make(kObservation, Rigid3d());
    const Evaluation a =
        Evaluate(*rotated.constant_pose, ConstantPoseBlocks(point, m.params), {true, false});
    const Evaluation b =
        Evaluate(*identity.constant_pose, ConstantPoseBlocks(in_camera, m.params), {true, false});
    const std::vector<double>& dp = b.jacobians[0];
    // Multiplying a row (a, b, c) by R gives (b, -a, c). For SIMPLE_PINHOLE the first row (2000,
    // 0, -400) becomes (0, -2000, -400).
    const std::vector<double> expected = {dp[1], -dp[0], dp[2], dp[4], -dp[3], dp[5]};
    ExpectNear(a.jacobians[0], expected, 1e-9, "point block");
    ExpectNear(a.residuals, b.residuals, 1e-9, "residuals");
  }
}

TEST(AnalyticalReprojErrorCostFunctions, SimplePinholeAtTheIdentityPose) {
  const double f = 500, cx = 320, cy = 240;
  const double X = 0.3, Y = -0.2, Z = 2;
  const Eigen::Vector2d observation(390, 200);
  // The point projects to (395, 190), so the residuals, projection minus observation, are 5 and
  // -10.
  const std::vector<double> residuals = {f * X / Z + cx - 390, f * Y / Z + cy - 200};
  // Two rows of three in row-major order: (250, 0, -37.5) and (0, 250, 25).
  const std::vector<double> point_rows = {f / Z, 0, -f * X / (Z * Z), 0, f / Z, -f * Y / (Z * Z)};
  const std::vector<double> camera_rows = {X / Z, 1, 0, Y / Z, 0, 1};
  // d(rotated point)/d(x, y, z, w) at the identity.
  Eigen::Matrix<double, 3, 4, Eigen::RowMajor> rotation_rows;
  // Near the identity a rotation adds 2 * v x p for vector part v, which gives the first three
  // columns. The w column is zero because changing w alone at v = 0 does not move the point.
  rotation_rows << 0, 2 * Z, -2 * Y, 0, -2 * Z, 0, 2 * X, 0, 2 * Y, -2 * X, 0, 0;
  const Eigen::Matrix<double, 2, 3, Eigen::RowMajor> dp(point_rows.data());
  // The chain rule gives the rows (15, 1022.5, 100, 0) and (-1010, -15, 150, 0).
  const Eigen::Matrix<double, 2, 4, Eigen::RowMajor> expected_rotation = dp * rotation_rows;
  // Row-major storage lets the 8 values be copied out in the layout the cost function writes.
  const std::vector<double> rotation_block(expected_rotation.data(), expected_rotation.data() + 8);

  const AnalyticalReprojErrorCostFunction<SimplePinholeCameraModel> full(observation);
  const Blocks blocks = {{0, 0, 0, 1}, {0, 0, 0}, {X, Y, Z}, {f, cx, cy}};
  const Evaluation e = Evaluate(full, blocks, AllBlocks(blocks));
  ExpectNear(e.residuals, residuals, 1e-12, "residuals");
  ExpectNear(e.jacobians[0], rotation_block, 1e-12, "rotation block");
  // The w derivatives must be exactly zero, which is stricter than the 1e-12 accepted by the
  // comparison above.
  EXPECT_EQ(e.jacobians[0][3], 0);
  EXPECT_EQ(e.jacobians[0][7], 0);
  // The translation and point blocks coincide only because the rotation is the identity; in
  // general the point block carries an extra factor R.
  ExpectNear(e.jacobians[1], point_rows, 1e-12, "translation block");
  ExpectNear(e.jacobians[2], point_rows, 1e-12, "point block");
  ExpectNear(e.jacobians[3], camera_rows, 1e-12, "camera block");

  const AnalyticalReprojErrorConstantPoseCostFunction<SimplePinholeCameraModel> constant(
      observation, Rigid3d());
  const Evaluation c = Evaluate(constant, {{X, Y, Z}, {f, cx, cy}}, {true, true});
  ExpectNear(c.residuals, residuals, 1e-12, "constant-pose residuals");
  ExpectNear(c.jacobians[0], point_rows, 1e-12, "constant-pose point block");
  ExpectNear(c.jacobians[1], camera_rows, 1e-12, "constant-pose camera block");
}

TEST(AnalyticalReprojErrorCostFunctions, ReportTheirSizes) {
  const AnalyticalReprojErrorCostFunction<FullOpenCVCameraModel> full(kObservation);
  EXPECT_EQ(full.num_residuals(), 2);
  // The parentheses keep the commas of the braced list from being read as separate macro
  // arguments. The last size is the model's parameter count, 12 here and 9 for SCARAMUZZA below.
  EXPECT_EQ(full.parameter_block_sizes(), (std::vector<int32_t>{4, 3, 3, 12}));
  const AnalyticalReprojErrorConstantPoseCostFunction<ScaramuzzaCameraModel> constant(kObservation,
                                                                                      TestPose());
  EXPECT_EQ(constant.num_residuals(), 2);
  EXPECT_EQ(constant.parameter_block_sizes(), (std::vector<int32_t>{3, 9}));
}

}  // namespace
}  // namespace sfmkit
