/*
 * Checks the cost function factories, the pixel and bearing residuals and the position priors,
 * mostly through the ceres::CostFunction interface. A table of residual families pairs each
 * factory with its block layout; many tests walk that table over the fourteen model ids, fill the
 * blocks from one shared scene and evaluate into plain vectors. Derivatives are compared with
 * central differences, constant forms with variable forms, and special points with numbers worked
 * by hand. Output buffers start at marker values, so an entry that was not written can be told
 * apart.
 */
#include "sfmkit/estimators/reprojection_costs.h"

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "sfmkit/estimators/cost_function_factory.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;
using Blocks = std::vector<std::vector<double>>;

// This is 2^-52, about 2.2e-16. The depth test below uses it as the smallest depth that still
// projects, with half of it already dropped.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The cast checks nothing, so 14 and -1 can be handed to the factories as unknown ids.
CameraModelId Id(int id) { return static_cast<CameraModelId>(id); }

// Moderate parameters of every model on a 1280 x 960 image (the sphere
// camera: a 1280 x 640 panorama).
std::vector<double> ModelParams(CameraModelId id) {
  // Each list must be as long as the model's camera block, since Evaluate gets only a pointer and
  // would read past the end of a shorter one. A new model therefore needs its own case; the
  // default returns an empty vector.
  switch (id) {
    case CameraModelId::kSimplePinhole:
      return {500, 640, 480};
    case CameraModelId::kPinhole:
      return {500, 520, 640, 480};
    case CameraModelId::kSimpleRadial:
      return {500, 640, 480, -0.05};
    case CameraModelId::kRadial:
      return {500, 640, 480, -0.05, 0.02};
    case CameraModelId::kOpenCV:
      return {500, 520, 640, 480, -0.05, 0.02, 0.003, -0.002};
    case CameraModelId::kFullOpenCV:
      return {500, 520, 640, 480, -0.05, 0.02, 0.003, -0.002, 0.01, 0.05, -0.02, 0.01};
    case CameraModelId::kFOV:
      return {500, 520, 640, 480, 0.9};
    case CameraModelId::kSphereCamera:
      return {400, 640, 320};
    case CameraModelId::kOpenCVDrone:
      return {500, 520, 640, 480, -0.05, 0.02, 0.003, -0.002, 0.01};
    case CameraModelId::kOpenCVFrame:
      return {500, 520, 640, 480, -0.05, 0.02, 0.003, -0.002, 0.01, -0.004};
    case CameraModelId::kRadialExtended:
      return {500, 640, 480, -0.05, 0.02, 0.01};
    case CameraModelId::kFrameBrown:
      return {500, 640, 480, -0.05, 0.02, 0.01, 0.003, -0.002};
    case CameraModelId::kFrameBrownFull:
      return {500, 640, 480, -0.05, 0.02, 0.01, 0.003, -0.002, -0.004};
    case CameraModelId::kScaramuzza: {
      // Starts from CameraModelInitializeParams for a focal length of 500 on the 1280 x 960 image
      // and then overwrites four entries; the others keep what that function returned.
      std::vector<double> params = CameraModelInitializeParams(id, 500, 1280, 960);
      params[4] = 0.01;
      params[6] = 1.02;
      params[7] = 0.01;
      params[8] = -0.015;
      return params;
    }
    default:
      return {};
  }
}

// Takes x, y, z, w, while Eigen's constructor wants w first. The result is normalized, so the
// callers may pass rounded numbers such as (0.1, -0.05, 0.02, 1).
Eigen::Quaterniond UnitQuaternion(double x, double y, double z, double w) {
  return Eigen::Quaterniond(w, x, y, z).normalized();
}

// Written out as x, y, z, w, the layout of a quaternion parameter block. Identity is therefore {0,
// 0, 0, 1} in the literal blocks of the tests.
std::vector<double> RotationBlock(const Rigid3d& pose) {
  return {pose.rotation.x(), pose.rotation.y(), pose.rotation.z(), pose.rotation.w()};
}
std::vector<double> TranslationBlock(const Rigid3d& pose) {
  return {pose.translation.x(), pose.translation.y(), pose.translation.z()};
}
std::vector<double> PointBlock(const Eigen::Vector3d& point) {
  return {point.x(), point.y(), point.z()};
}

// One scene for every residual: a world point seen by a camera (also the
// pose of a rig) and by a second camera of that rig.
const Rigid3d kCamFromWorld(UnitQuaternion(0.1, -0.05, 0.02, 1), Eigen::Vector3d(0.1, -0.2, 0.3));
const Rigid3d kCamFromRig(UnitQuaternion(-0.03, 0.04, 0.1, 1), Eigen::Vector3d(0.2, 0.05, -0.1));
const Eigen::Vector3d kPoint3D(0.3, -0.2, 4);
const Eigen::Vector2d kPoint2D(650, 470);

// The observed bearing is taken from a point slightly off the given one, so the residual is small
// but not zero. The two weights differ, 2 and 3, so that exchanging the two residual components
// would change the values.
SphereObservation ObservationNear(const Eigen::Vector3d& point_in_camera) {
  SphereObservation observation = MakeSphereObservation(
      point_in_camera + Eigen::Vector3d(0.05, -0.03, 0.02), 1, kSphereAngularNoiseModel);
  observation.scale1 = 2;
  observation.scale2 = 3;
  return observation;
}
// Objects at namespace scope in one source file are initialized in order of definition, so this
// line and the next must stay below the poses and the point they use.
const SphereObservation kObservation = ObservationNear(kCamFromWorld * kPoint3D);
// The point goes through the rig pose first and the sensor pose second, the same chain that the
// rig residuals apply.
const SphereObservation kRigObservation = ObservationNear(kCamFromRig * (kCamFromWorld * kPoint3D));

// Roles rather than sizes: SceneBlocks turns a role into values and ExpectedSizes turns it into a
// length. A new role needs a case in SceneBlocks, and one in ExpectedSizes unless its length is 3.
enum class Block { kCamQ, kCamT, kRigSensorQ, kRigSensorT, kRigQ, kRigT, kPoint, kCamera };

// A residual family: its factory and its block layout (kCamera has the
// model's size N).
struct Family {
  std::string name;
  // Returns a raw pointer that the caller must own; the tests put it in a unique_ptr or hand it to
  // a ceres::Problem.
  std::function<ceres::CostFunction*(CameraModelId)> create;
  std::vector<Block> blocks;
};

// The order matters in one place: EveryCameraModelInstanceIsTheSame takes the entry at index 5 and
// asserts that its name is Spherical. Each layout ends with kCamera, and the partial Jacobian test
// relies on that when it picks the last block.
std::vector<Family> Families() {
  return {
      {"Reproj", [](CameraModelId id) { return CreateReprojCostFunction(id, kPoint2D); },
       {Block::kCamQ, Block::kCamT, Block::kPoint, Block::kCamera}},
      {"ConstantPoseReproj",
       [](CameraModelId id) {
         return CreateConstantPoseReprojCostFunction(id, kPoint2D, kCamFromWorld);
       },
       {Block::kPoint, Block::kCamera}},
      {"RigReproj", [](CameraModelId id) { return CreateRigReprojCostFunction(id, kPoint2D); },
       {Block::kRigSensorQ, Block::kRigSensorT, Block::kRigQ, Block::kRigT, Block::kPoint,
        Block::kCamera}},
      {"RigConstantRig",
       [](CameraModelId id) { return CreateRigConstantRigCostFunction(id, kPoint2D, kCamFromRig); },
       {Block::kRigQ, Block::kRigT, Block::kPoint, Block::kCamera}},
      {"ReprojConstantPoint3D",
       [](CameraModelId id) {
         return CreateReprojErrorConstantPoint3DCostFunction(id, kPoint2D, kPoint3D);
       },
       {Block::kCamQ, Block::kCamT, Block::kCamera}},
      {"Spherical", [](CameraModelId id) { return CreateSphericalCostFunction(id, kObservation); },
       {Block::kCamQ, Block::kCamT, Block::kPoint, Block::kCamera}},
      {"SphericalConstant",
       [](CameraModelId id) {
         return CreateSphericalConstantCostFunction(id, kObservation, kCamFromWorld);
       },
       {Block::kPoint, Block::kCamera}},
      {"SphericalConstantPoint3D",
       [](CameraModelId id) {
         return CreateSphericalReprojErrorConstantPoint3DCostFunction(id, kObservation, kPoint3D);
       },
       {Block::kCamQ, Block::kCamT, Block::kCamera}},
      {"SphericalRig",
       [](CameraModelId id) { return CreateSphericalRigReprojCostFunction(id, kRigObservation); },
       {Block::kRigSensorQ, Block::kRigSensorT, Block::kRigQ, Block::kRigT, Block::kPoint,
        Block::kCamera}},
  };
}

// Builds fresh copies of the blocks in the family's order. The single camera and the rig share one
// world pose, kCamFromWorld; the sensor blocks get kCamFromRig. Only the camera block depends on
// the model id.
Blocks SceneBlocks(const Family& family, CameraModelId id) {
  Blocks blocks;
  for (const Block block : family.blocks) {
    switch (block) {
      case Block::kCamQ:
      case Block::kRigQ:
        blocks.push_back(RotationBlock(kCamFromWorld));
        break;
      case Block::kCamT:
      case Block::kRigT:
        blocks.push_back(TranslationBlock(kCamFromWorld));
        break;
      case Block::kRigSensorQ:
        blocks.push_back(RotationBlock(kCamFromRig));
        break;
      case Block::kRigSensorT:
        blocks.push_back(TranslationBlock(kCamFromRig));
        break;
      case Block::kPoint:
        blocks.push_back(PointBlock(kPoint3D));
        break;
      case Block::kCamera:
        blocks.push_back(ModelParams(id));
        break;
    }
  }
  return blocks;
}

// The pointers lead into the vectors' own storage, so they hold only while blocks lives and none
// of its vectors is resized. The non-const reference keeps a temporary from being passed.
std::vector<double*> Pointers(Blocks& blocks) {
  std::vector<double*> pointers;
  for (std::vector<double>& block : blocks) pointers.push_back(block.data());
  return pointers;
}

// Outcome of one Evaluate call. The jacobians vector stays empty when no derivatives were asked
// for.
struct Evaluation {
  bool ok = false;
  std::vector<double> residuals;
  // One row-major num_residuals x block size array per block.
  std::vector<std::vector<double>> jacobians;
};

// The blocks are taken by value, which lets callers pass braced lists and gives Pointers a mutable
// object that lives until the call is over.
Evaluation Evaluate(const ceres::CostFunction& cost, Blocks blocks, bool with_jacobians) {
  Evaluation evaluation;
  // Residuals and Jacobians are prefilled with -1. The failure test at the end of the file reads
  // this marker to see that nothing was written.
  evaluation.residuals.assign(cost.num_residuals(), -1);
  std::vector<double*> jacobian_pointers;
  if (with_jacobians) {
    for (const std::vector<double>& block : blocks) {
      evaluation.jacobians.emplace_back(cost.num_residuals() * block.size(), -1);
    }
    // Pointers are collected in a second loop, once all the arrays exist, so growth of the outer
    // vector cannot affect them.
    for (std::vector<double>& jacobian : evaluation.jacobians) {
      jacobian_pointers.push_back(jacobian.data());
    }
  }
  const std::vector<double*> pointers = Pointers(blocks);
  // A null Jacobian array selects the evaluation on plain doubles; a non-null one selects the
  // evaluation with derivatives. The two can run through different code, which is why several
  // tests compare them.
  evaluation.ok = cost.Evaluate(pointers.data(), evaluation.residuals.data(),
                                with_jacobians ? jacobian_pointers.data() : nullptr);
  return evaluation;
}

// The Jacobian of every block against central differences of the plain
// evaluation, and the plain residuals against the dual ones.
void ExpectJacobiansMatchCentralDifferences(const ceres::CostFunction& cost,
                                            const Blocks& blocks, double tolerance = 1e-5) {
  const Evaluation plain = Evaluate(cost, blocks, false);
  const Evaluation dual = Evaluate(cost, blocks, true);
  // A fatal assertion in a helper leaves the helper alone; the calling test carries on after it.
  ASSERT_TRUE(plain.ok);
  ASSERT_TRUE(dual.ok);
  const int num_residuals = cost.num_residuals();
  for (int r = 0; r < num_residuals; ++r) {
    // The tolerance is relative above 1 and absolute below: a residual of 300 may differ by 3e-10,
    // one of 0.01 by 1e-12.
    EXPECT_NEAR(plain.residuals[r], dual.residuals[r],
                1e-12 * std::max(1.0, std::abs(plain.residuals[r])));
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (size_t c = 0; c < blocks[b].size(); ++c) {
      // The step grows with the coefficient so that it is not lost in rounding: 1e-6 for a
      // quaternion entry, 5e-4 for a focal length of 500.
      const double h = 1e-6 * std::max(1.0, std::abs(blocks[b][c]));
      Blocks plus = blocks;
      Blocks minus = blocks;
      // One coefficient moves at a time and quaternions are not renormalized afterwards. The
      // derivatives under test are therefore those of the formula in four independent numbers, not
      // of a rotation on the unit sphere.
      plus[b][c] += h;
      minus[b][c] -= h;
      const Evaluation up = Evaluate(cost, plus, false);
      const Evaluation down = Evaluate(cost, minus, false);
      for (int r = 0; r < num_residuals; ++r) {
        // The symmetric quotient cancels the second-order term, leaving an error that shrinks with
        // h^2.
        const double numeric = (up.residuals[r] - down.residuals[r]) / (2 * h);
        // Row-major lookup: in a block of four, residual 1 and coefficient 2 sit at 1 * 4 + 2 = 6.
        EXPECT_NEAR(dual.jacobians[b][r * blocks[b].size() + c], numeric,
                    tolerance * std::max(1.0, std::abs(numeric)))
            << "block " << b << " coefficient " << c << " residual " << r;
      }
    }
  }
}

// The block sizes of the layout for the model with N parameters.
std::vector<int32_t> ExpectedSizes(const Family& family, CameraModelId id) {
  std::vector<int32_t> sizes;
  for (const Block block : family.blocks) {
    switch (block) {
      case Block::kCamQ:
      case Block::kRigQ:
      case Block::kRigSensorQ:
        sizes.push_back(4);
        break;
      case Block::kCamera:
        // The length comes from the library and not from ModelParams, so the factories are checked
        // independently of the parameter lists in this file.
        sizes.push_back(static_cast<int32_t>(CameraModelNumParams(id)));
        break;
      // Translations and the world point have three coordinates each.
      default:
        sizes.push_back(3);
    }
  }
  return sizes;
}

// Walks the ids 0 to 13 for each family and compares the residual count and block sizes with the
// layout table. The ids just outside that range, 14 and -1, must throw std::domain_error with a
// fixed message.
TEST(ReprojectionCostFactories, EveryModelHasItsInstanceAndUnknownIdsThrow) {
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.name);
    for (int id = 0; id <= 13; ++id) {
      std::unique_ptr<ceres::CostFunction> cost(family.create(Id(id)));
      // Fatal, because the next lines dereference the pointer.
      ASSERT_NE(cost, nullptr);
      EXPECT_EQ(cost->num_residuals(), 2) << id;
      EXPECT_EQ(cost->parameter_block_sizes(), ExpectedSizes(family, Id(id))) << id;
    }
    for (const int id : {14, -1}) {
      // If the factory returned an object instead of throwing, the delete would release it and the
      // comparison of the message would fail.
      EXPECT_EQ(ThrownMessage<std::domain_error>([&] { delete family.create(Id(id)); }),
                "Camera model does not exist")
          << id;
    }
  }
  // The sphere camera's single-camera pixel residuals have 3 camera
  // parameters after the pose and the point.
  std::unique_ptr<ceres::CostFunction> sphere(CreateReprojCostFunction(Id(7), kPoint2D));
  EXPECT_EQ(sphere->parameter_block_sizes(), (std::vector<int32_t>{4, 3, 3, 3}));
  std::unique_ptr<ceres::CostFunction> rig(CreateRigReprojCostFunction(Id(5), kPoint2D));
  // Model id 5 has twelve camera parameters, which come after the two poses and the point.
  EXPECT_EQ(rig->parameter_block_sizes(), (std::vector<int32_t>{4, 3, 4, 3, 3, 12}));
}

// The single-camera pixel factories return the hand-derived cost functions
// for every model but the sphere camera, which gets its functors.
TEST(ReprojectionCostFactories, SingleCameraPixelResidualsAreHandDerivedExceptForTheSphere) {
  for (int id = 0; id <= 13; ++id) {
    std::unique_ptr<ceres::CostFunction> free(CreateReprojCostFunction(Id(id), kPoint2D));
    std::unique_ptr<ceres::CostFunction> fixed(
        CreateConstantPoseReprojCostFunction(Id(id), kPoint2D, kCamFromWorld));
    // Used here only to turn the run-time id into a type. The lambda builds nothing and returns
    // null, and its expectations run once per id.
    internal::CreateForCameraModel(Id(id), [&](auto model) -> ceres::CostFunction* {
      using Model = decltype(model);
      constexpr int N = internal::kNumParams<Model>;
      if constexpr (std::is_same_v<Model, SphereCameraModel>) {
        // The cast names the complete template, sizes included, so a functor wrapped with another
        // residual count or block size is a different type and gives null. The extra parentheses
        // keep the commas of the template list from splitting the macro arguments.
        EXPECT_NE(
            (dynamic_cast<ceres::AutoDiffCostFunction<ReprojErrorCostFunctor<Model>, 2, 4, 3, 3, N>*>(
                free.get())),
            nullptr);
        EXPECT_NE((dynamic_cast<ceres::AutoDiffCostFunction<
                       ReprojErrorConstantPoseCostFunctor<Model>, 2, 3, N>*>(fixed.get())),
                  nullptr);
      } else {
        EXPECT_NE(dynamic_cast<AnalyticalReprojErrorCostFunction<Model>*>(free.get()), nullptr)
            << id;
        EXPECT_NE(dynamic_cast<AnalyticalReprojErrorConstantPoseCostFunction<Model>*>(fixed.get()),
                  nullptr)
            << id;
      }
      return nullptr;
    });
  }
}

// Every cost function goes into one problem, which evaluates them all and
// deletes each (and its functor) once when it goes.
TEST(ReprojectionCostFactories, AProblemOwnsAndEvaluatesEveryCostFunction) {
  // The problem keeps raw pointers to the parameter blocks, so the storage is declared outside its
  // scope and outlives it. A deque does not move its elements when it grows at the end.
  std::deque<std::vector<double>> storage;
  int num_blocks = 0;
  {
    // The inner scope ends the problem's life within the test, so deleting the cost functions is
    // part of what is exercised.
    ceres::Problem problem;
    for (const Family& family : Families()) {
      for (int id = 0; id <= 13; ++id) {
        std::vector<double*> pointers;
        // The temporary returned by SceneBlocks lives for the whole loop, so its vectors can be
        // moved out one by one.
        for (std::vector<double>& block : SceneBlocks(family, Id(id))) {
          storage.push_back(std::move(block));
          pointers.push_back(storage.back().data());
        }
        // Ownership of the cost function passes to the problem. The null loss means plain squared
        // residuals. Each block has its own memory, since Ceres does not accept the same pointer
        // twice within one residual block.
        problem.AddResidualBlock(family.create(Id(id)), nullptr, pointers);
        ++num_blocks;
      }
    }
    // Nine families with fourteen models each give 126 residual blocks.
    EXPECT_EQ(problem.NumResidualBlocks(), num_blocks);
    double cost = -1;
    std::vector<double> gradient;
    // Residuals and the Jacobian are not asked for, but the gradient is, so the derivatives of the
    // cost functions are evaluated as well. An evaluation that reported failure would make this
    // call return false.
    ASSERT_TRUE(problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr, &gradient,
                                 nullptr));
    EXPECT_TRUE(std::isfinite(cost));
    // The observations are set apart from the projections of the scene point, so a total of zero
    // would mean that points had been dropped.
    EXPECT_GT(cost, 0);
  }
}

TEST(ReprojectionCosts, JacobiansMatchCentralDifferencesForEveryFamilyAndModel) {
  for (const Family& family : Families()) {
    for (int id = 0; id <= 13; ++id) {
      SCOPED_TRACE(family.name + " " + CameraModelIdToName(id));
      std::unique_ptr<ceres::CostFunction> cost(family.create(Id(id)));
      const Blocks blocks = SceneBlocks(family, Id(id));
      ExpectJacobiansMatchCentralDifferences(*cost, blocks);
      // The scene projects for every model: the residuals are real ones.
      const Evaluation plain = Evaluate(*cost, blocks, false);
      // A dropped point has zero residuals and zero Jacobians, which would agree with the central
      // differences without testing anything. One nonzero residual rules that out.
      EXPECT_TRUE(plain.residuals[0] != 0 || plain.residuals[1] != 0);
    }
  }
}

// A Jacobian array with only some entries set writes exactly those; one
// with none set still writes the residuals of the dual evaluation.
TEST(ReprojectionCosts, PartialJacobianArraysWriteOnlyTheRequestedBlocks) {
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.name);
    std::unique_ptr<ceres::CostFunction> cost(family.create(CameraModelId::kOpenCV));
    Blocks blocks = SceneBlocks(family, CameraModelId::kOpenCV);
    // Reference result with all the blocks requested; the two partial evaluations below must
    // reproduce it bit for bit.
    const Evaluation full = Evaluate(*cost, blocks, true);
    const std::vector<double*> pointers = Pointers(blocks);
    // The camera block is the last one in each family.
    const size_t last = blocks.size() - 1;

    std::vector<std::vector<double>> jacobians;
    // A marker unlike the -1 used by Evaluate, so an array that was left alone can be recognized.
    for (const std::vector<double>& block : blocks) jacobians.emplace_back(2 * block.size(), 7.5);
    std::vector<double*> only_camera(blocks.size(), nullptr);
    only_camera[last] = jacobians[last].data();
    std::vector<double> residuals(2, -1);
    // The array itself is non-null, so the evaluation still carries derivatives; null entries mark
    // the blocks that are not wanted.
    ASSERT_TRUE(cost->Evaluate(pointers.data(), residuals.data(), only_camera.data()));
    EXPECT_EQ(residuals, full.residuals);
    EXPECT_EQ(jacobians[last], full.jacobians[last]);
    for (size_t b = 0; b < last; ++b) {
      EXPECT_EQ(jacobians[b], std::vector<double>(2 * blocks[b].size(), 7.5));
    }

    // Differs from passing no array at all: the pointer array exists but each entry is null. The
    // residuals must then equal those of the full evaluation exactly, not just to rounding.
    std::vector<double*> none(blocks.size(), nullptr);
    residuals.assign(2, -1);
    ASSERT_TRUE(cost->Evaluate(pointers.data(), residuals.data(), none.data()));
    EXPECT_EQ(residuals, full.residuals);
  }
}

TEST(ReprojectionCosts, QuaternionsAreUsedAsStored) {
  // Not a unit quaternion: its squared length is 2. With v = (0, 0, 1) and w = 1, p + 2 w (v x p)
  // + 2 v x (v x p) gives (1, 0, 0) + (0, 2, 0) + (-2, 0, 0) = (-1, 2, 0). Normalizing first would
  // give (0, 1, 0) instead.
  const double q[4] = {0, 0, 1, 1};
  const double p[3] = {1, 0, 0};
  double result[3];
  internal::QuaternionRotatePoint(q, p, result);
  EXPECT_EQ(Eigen::Vector3d(result[0], result[1], result[2]), Eigen::Vector3d(-1, 2, 0));
  // Scaling a unit quaternion by s scales the displacement by s^2.
  const Eigen::Quaterniond unit = UnitQuaternion(0.2, -0.1, 0.3, 1);
  const Eigen::Vector3d point(0.4, -1.2, 2.5);
  // The offset added to the point is quadratic in the quaternion's coefficients, so with s = 1.5
  // it becomes 2.25 times as long while the point itself is not scaled.
  const Eigen::Vector3d displacement = unit * point - point;
  const double s = 1.5;
  const double scaled[4] = {s * unit.x(), s * unit.y(), s * unit.z(), s * unit.w()};
  internal::QuaternionRotatePoint(scaled, point.data(), result);
  EXPECT_LT((Eigen::Vector3d(result[0], result[1], result[2]) - point - s * s * displacement)
                .norm(),
            1e-12);
}

// A rig of a PINHOLE camera half a unit to the right of the rig centre; the
// rig turned 90 degrees about z.
TEST(ReprojectionCosts, RigResidualsCarryThePointThroughBothPoses) {
  const double s = std::sqrt(0.5);
  const Rigid3d cam_from_rig(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.5, 0, 0));
  // The turn takes (1, 0, 5) to (0, 1, 5), and the sensor offset then makes it (0.5, 1, 5). That
  // projects to 100 * 0.5 / 5 + 50 = 60 and 100 * 1 / 5 + 50 = 70. Against the observation (59,
  // 71) the residual is (1, -1).
  const Blocks rig_from_world = {{0, 0, 0.7071067811865476, 0.7071067811865476}, {0, 0, 0}};
  const std::vector<double> point{1, 0, 5};
  const std::vector<double> pinhole{100, 100, 50, 50};
  const Eigen::Vector2d observed(59, 71);

  std::unique_ptr<ceres::CostFunction> rig(
      CreateRigReprojCostFunction(CameraModelId::kPinhole, observed));
  const Evaluation free = Evaluate(
      *rig, {RotationBlock(cam_from_rig), TranslationBlock(cam_from_rig), rig_from_world[0],
             rig_from_world[1], point, pinhole},
      false);
  EXPECT_NEAR(free.residuals[0], 1, 1e-12);
  EXPECT_NEAR(free.residuals[1], -1, 1e-12);

  // The same geometry with the sensor pose stored in the functor must give the same two numbers.
  std::unique_ptr<ceres::CostFunction> constant(
      CreateRigConstantRigCostFunction(CameraModelId::kPinhole, observed, cam_from_rig));
  const Evaluation fixed =
      Evaluate(*constant, {rig_from_world[0], rig_from_world[1], point, pinhole}, false);
  EXPECT_NEAR(fixed.residuals[0], 1, 1e-12);
  EXPECT_NEAR(fixed.residuals[1], -1, 1e-12);

  // The sensor turned 90 degrees about z, the rig at the origin:
  // p_cam = (0.5, 1, 5) projects to (60, 60).
  const Rigid3d turned_sensor(Eigen::Quaterniond(s, 0, 0, s), Eigen::Vector3d(0.5, 0, 0));
  std::unique_ptr<ceres::CostFunction> turned(CreateRigConstantRigCostFunction(
      CameraModelId::kSimplePinhole, Eigen::Vector2d(58, 61), turned_sensor));
  const Evaluation turned_eval =
      Evaluate(*turned, {{0, 0, 0, 1}, {0, 0, 0}, point, {100, 50, 40}}, false);
  // The projection (60, 60) minus the observation (58, 61).
  EXPECT_NEAR(turned_eval.residuals[0], 2, 1e-12);
  EXPECT_NEAR(turned_eval.residuals[1], -1, 1e-12);

  // The transforms are applied rig_from_world first: swapping the two
  // poses changes the result.
  const Evaluation swapped = Evaluate(
      *rig, {rig_from_world[0], rig_from_world[1], RotationBlock(cam_from_rig),
             TranslationBlock(cam_from_rig), point, pinhole},
      false);
  // In the swapped order the offset comes first: (1.5, 0, 5) is turned to (0, 1.5, 5), which
  // projects to (50, 80). The residual becomes (-9, 9), so this sum is 20.
  EXPECT_GT(std::abs(swapped.residuals[0] - free.residuals[0]) +
                std::abs(swapped.residuals[1] - free.residuals[1]),
            1);
}

// Constant forms equal the variable forms evaluated at their stored pose,
// residuals and Jacobians of the shared blocks alike.
TEST(ReprojectionCosts, ConstantFormsEqualVariableFormsAtTheStoredPose) {
  // For each model, five pairs set a form with a stored pose or point against the form that takes
  // it as blocks. The stored value equals the block value, so residuals and shared Jacobians must
  // agree.
  for (int id = 0; id <= 13; ++id) {
    SCOPED_TRACE(CameraModelIdToName(id));
    const std::vector<double> params = ModelParams(Id(id));
    const Blocks cam = {RotationBlock(kCamFromWorld), TranslationBlock(kCamFromWorld)};
    const Blocks sensor = {RotationBlock(kCamFromRig), TranslationBlock(kCamFromRig)};
    const std::vector<double> point = PointBlock(kPoint3D);
    // Owns both cost functions and the blocks to evaluate them at. It holds unique_ptrs, so a Pair
    // can be moved but not copied.
    struct Pair {
      std::unique_ptr<ceres::CostFunction> variable;
      Blocks variable_blocks;
      std::unique_ptr<ceres::CostFunction> constant;
      Blocks constant_blocks;
      // For each block of the constant form, its index in the variable form.
      std::vector<int> map;
    };
    std::vector<Pair> pairs;
    // The map {2, 3} says that the point and camera blocks, 0 and 1 in the constant form, are
    // blocks 2 and 3 of the variable form.
    pairs.push_back({std::unique_ptr<ceres::CostFunction>(CreateReprojCostFunction(Id(id), kPoint2D)),
                     {cam[0], cam[1], point, params},
                     std::unique_ptr<ceres::CostFunction>(
                         CreateConstantPoseReprojCostFunction(Id(id), kPoint2D, kCamFromWorld)),
                     {point, params},
                     {2, 3}});
    // For all models but the sphere camera this compares two implementations: the variable form
    // has hand-derived derivatives, the constant-point form is differentiated automatically.
    pairs.push_back({std::unique_ptr<ceres::CostFunction>(CreateReprojCostFunction(Id(id), kPoint2D)),
                     {cam[0], cam[1], point, params},
                     std::unique_ptr<ceres::CostFunction>(
                         CreateReprojErrorConstantPoint3DCostFunction(Id(id), kPoint2D, kPoint3D)),
                     {cam[0], cam[1], params},
                     {0, 1, 3}});
    // The sensor blocks 0 and 1 exist only in the variable form, so the four remaining blocks are
    // shifted by two.
    pairs.push_back({std::unique_ptr<ceres::CostFunction>(CreateRigReprojCostFunction(Id(id), kPoint2D)),
                     {sensor[0], sensor[1], cam[0], cam[1], point, params},
                     std::unique_ptr<ceres::CostFunction>(
                         CreateRigConstantRigCostFunction(Id(id), kPoint2D, kCamFromRig)),
                     {cam[0], cam[1], point, params},
                     {2, 3, 4, 5}});
    pairs.push_back({std::unique_ptr<ceres::CostFunction>(CreateSphericalCostFunction(Id(id), kObservation)),
                     {cam[0], cam[1], point, params},
                     std::unique_ptr<ceres::CostFunction>(
                         CreateSphericalConstantCostFunction(Id(id), kObservation, kCamFromWorld)),
                     {point, params},
                     {2, 3}});
    // With an identity sensor pose the rig form reduces to a single camera. Both sides use
    // kObservation, and the shared blocks are the world pose and the camera.
    pairs.push_back({std::unique_ptr<ceres::CostFunction>(
                         CreateSphericalRigReprojCostFunction(Id(id), kObservation)),
                     {{0, 0, 0, 1}, {0, 0, 0}, cam[0], cam[1], point, params},
                     std::unique_ptr<ceres::CostFunction>(
                         CreateSphericalReprojErrorConstantPoint3DCostFunction(Id(id), kObservation,
                                                                               kPoint3D)),
                     {cam[0], cam[1], params},
                     {2, 3, 5}});
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Pair& pair = pairs[i];
      const Evaluation variable = Evaluate(*pair.variable, pair.variable_blocks, true);
      const Evaluation constant = Evaluate(*pair.constant, pair.constant_blocks, true);
      for (int r = 0; r < 2; ++r) {
        EXPECT_NEAR(constant.residuals[r], variable.residuals[r],
                    1e-12 * std::max(1.0, std::abs(variable.residuals[r])))
            << "pair " << i;
      }
      // Only the shared blocks are compared; Jacobians of blocks missing from the constant form
      // have no counterpart.
      for (size_t b = 0; b < pair.map.size(); ++b) {
        const std::vector<double>& expected = variable.jacobians[pair.map[b]];
        // Fatal, so that the loop below does not index past the end of the shorter array.
        ASSERT_EQ(constant.jacobians[b].size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
          // Looser than the residual check, since the derivatives can be the result of different
          // chains of operations.
          EXPECT_NEAR(constant.jacobians[b][k], expected[k],
                      1e-9 * std::max(1.0, std::abs(expected[k])))
              << "pair " << i << " block " << b;
        }
      }
    }
  }
}

// Perspective models drop points not in front of the camera: zero
// residuals, zero Jacobians, and a successful evaluation. A depth of
// exactly 2^-52 projects.
TEST(ReprojectionCosts, PointsNotInFrontOfPerspectiveCamerasGiveZeroResiduals) {
  const std::vector<double> params{100, 50, 40};
  const Eigen::Vector2d observed(3, 4);
  struct Case {
    double depth;
    bool projects;
  };
  // The limit lies between 0.5 * 2^-52, about 1.1e-16, which is dropped, and 2^-52, which
  // projects. Zero and negative depths fall on the dropped side.
  for (const Case& c : std::vector<Case>{{-1, false}, {0, false}, {1e-17, false},
                                         {0.5 * kEps, false}, {kEps, true}, {1e-15, true}}) {
    SCOPED_TRACE(c.depth);
    // With the identity pose the camera coordinates equal the stored point exactly, so the depth
    // reaches the test in the model without rounding.
    std::unique_ptr<ceres::CostFunction> single(CreateReprojErrorConstantPoint3DCostFunction(
        CameraModelId::kSimplePinhole, observed, Eigen::Vector3d(0, 0, c.depth)));
    std::unique_ptr<ceres::CostFunction> rig(
        CreateRigReprojCostFunction(CameraModelId::kSimplePinhole, observed));
    // Jacobians are requested as well, because a dropped point must clear them and not leave the
    // -1 markers behind.
    const Evaluation single_eval = Evaluate(*single, {{0, 0, 0, 1}, {0, 0, 0}, params}, true);
    const Evaluation rig_eval = Evaluate(
        *rig, {{0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, c.depth}, params}, true);
    for (const Evaluation* e : {&single_eval, &rig_eval}) {
      EXPECT_TRUE(e->ok);
      if (c.projects) {
        // A point on the optical axis projects to the principal point (50, 40) at any accepted
        // depth. Minus the observation (3, 4) this is exactly (47, 36).
        EXPECT_EQ(e->residuals, (std::vector<double>{47, 36}));
      } else {
        // The evaluation still reports success. Returning false would make Ceres treat the whole
        // evaluation as failed, whereas zeros take just this observation out of the sum.
        EXPECT_EQ(e->residuals, (std::vector<double>{0, 0}));
        for (const std::vector<double>& jacobian : e->jacobians) {
          EXPECT_EQ(jacobian, std::vector<double>(jacobian.size(), 0));
        }
      }
    }
  }
}

TEST(ReprojectionCosts, ConstantPointResidualsOfThePerspectiveAndScaramuzzaModels) {
  const Blocks identity = {{0, 0, 0, 1}, {0, 0, 0}};
  // Evaluates at the identity pose, so the points in the cases below are in camera coordinates.
  const auto residual = [&](CameraModelId id, const std::vector<double>& params,
                            const Eigen::Vector2d& observed, const Eigen::Vector3d& point) {
    std::unique_ptr<ceres::CostFunction> cost(
        CreateReprojErrorConstantPoint3DCostFunction(id, observed, point));
    const Evaluation e = Evaluate(*cost, {identity[0], identity[1], params}, false);
    EXPECT_TRUE(e.ok);
    return Eigen::Vector2d(e.residuals[0], e.residuals[1]);
  };
  // SIMPLE_PINHOLE: (f X / Z + cx - x, f Y / Z + cy - y).
  EXPECT_LT((residual(CameraModelId::kSimplePinhole, {100, 50, 40}, {10, 20}, {0.5, -0.3, 2}) -
             Eigen::Vector2d(100 * 0.5 / 2 + 50 - 10, 100 * -0.3 / 2 + 40 - 20))
                .norm(),
            1e-12);
  // An observation one pixel right of and below the projection gives (-1, -1).
  const Eigen::Vector2d projected(100 * 0.5 / 2 + 50, 100 * -0.3 / 2 + 40);
  // The prediction is (75, 25) and the observation (76, 26). This fixes the sign: predicted minus
  // observed.
  EXPECT_LT((residual(CameraModelId::kSimplePinhole, {100, 50, 40},
                      projected + Eigen::Vector2d(1, 1), {0.5, -0.3, 2}) -
             Eigen::Vector2d(-1, -1))
                .norm(),
            1e-12);
  // FOV with omega = 0 is the pinhole.
  EXPECT_LT((residual(CameraModelId::kFOV, {100, 110, 50, 40, 0}, {10, 20}, {0.5, -0.3, 2}) -
             residual(CameraModelId::kPinhole, {100, 110, 50, 40}, {10, 20}, {0.5, -0.3, 2}))
                .norm(),
            1e-12);
  // SCARAMUZZA: no depth test, but the centre, the axis behind the camera
  // and rays beyond 110 degrees are dropped.
  const std::vector<double> scaramuzza = ModelParams(CameraModelId::kScaramuzza);
  // Chosen far from the image, so that a point that really projects cannot give a zero residual by
  // chance. Zero therefore means dropped.
  const Eigen::Vector2d far(1e4, 1e4);
  // Unit direction in the x-z plane at the given angle from the optical axis. At 100 degrees z is
  // already negative, about -0.17.
  const auto at_angle = [](double degrees) {
    const double a = degrees * M_PI / 180;
    return Eigen::Vector3d(std::sin(a), 0, std::cos(a));
  };
  EXPECT_EQ(residual(CameraModelId::kScaramuzza, scaramuzza, far, {0, 0, 0}), Eigen::Vector2d(0, 0));
  EXPECT_EQ(residual(CameraModelId::kScaramuzza, scaramuzza, far, {0, 0, -2}),
            Eigen::Vector2d(0, 0));
  EXPECT_EQ(residual(CameraModelId::kScaramuzza, scaramuzza, far, at_angle(115)),
            Eigen::Vector2d(0, 0));
  // This direction points behind the image plane and still projects, which a test on depth would
  // have prevented.
  EXPECT_NE(residual(CameraModelId::kScaramuzza, scaramuzza, far, at_angle(100)),
            Eigen::Vector2d(0, 0));
}

////////////////////////////////////////////////////////////////////////////////
// The spherical bearing residual.
////////////////////////////////////////////////////////////////////////////////

using Jet3 = ceres::Jet<double, 3>;

// Bearing residual at one point in the camera frame together with its derivative by that point.
struct SphericalEvaluation {
  Eigen::Vector2d value;
  // d residual / d p, rows residuals, columns p's coordinates.
  Eigen::Matrix<double, 2, 3> derivative;
};

// Runs the residual on plain doubles and on dual numbers, checks that both give the same value,
// and returns the dual result. Each test that calls it thereby checks the two paths against each
// other.
SphericalEvaluation EvaluateSpherical(const SphereObservation& observation,
                                      const Eigen::Vector3d& p) {
  double plain[2];
  EXPECT_TRUE(ComputeSphericalResidual(observation, p.data(), plain));
  // The second argument selects the derivative slot set to 1, so slot k of each result holds the
  // derivative by coordinate k.
  const Jet3 point[3] = {Jet3(p(0), 0), Jet3(p(1), 1), Jet3(p(2), 2)};
  Jet3 dual[2];
  EXPECT_TRUE(ComputeSphericalResidual(observation, point, dual));
  SphericalEvaluation e;
  e.value = Eigen::Vector2d(dual[0].a, dual[1].a);
  // The absolute part of 1e-15 leaves a margin when the residual itself is zero.
  EXPECT_NEAR(plain[0], dual[0].a, 1e-15 + 1e-13 * std::abs(plain[0]));
  EXPECT_NEAR(plain[1], dual[1].a, 1e-15 + 1e-13 * std::abs(plain[1]));
  e.derivative.row(0) = dual[0].v.transpose();
  e.derivative.row(1) = dual[1].v.transpose();
  return e;
}

// Bearing (0, 0, 1): tangent1 = (1, 0, 0), tangent2 = (0, -1, 0).
SphereObservation ForwardObservation(double scale1, double scale2) {
  // Whatever weights this call sets are replaced by the two arguments.
  SphereObservation observation = MakeSphereObservation({0, 0, 1}, 1, -1);
  observation.scale1 = scale1;
  observation.scale2 = scale2;
  return observation;
}

TEST(SphericalResidual, SpecialPointsAndBranches) {
  // Different weights per axis, so that results on tangent1 and tangent2 cannot be confused.
  const SphereObservation obs = ForwardObservation(2, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Eigen::Matrix<double, 2, 3> zero = Eigen::Matrix<double, 2, 3>::Zero();

  // The camera centre (|p|^2 <= 1e-24) and NaN: zero with zero derivatives.
  for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1e-12, 0, 0),
                                   Eigen::Vector3d(0.5e-12, 0.5e-12, 0.5e-12),
                                   Eigen::Vector3d(nan, 1, 1)}) {
    // The point (1e-12, 0, 0) has a squared length at the limit itself, and the one with three
    // equal coordinates has 0.75e-24. The helper also checks that the call reports success, for
    // NaN as well.
    const SphericalEvaluation e = EvaluateSpherical(obs, p);
    EXPECT_EQ(e.value, Eigen::Vector2d(0, 0)) << p.transpose();
    EXPECT_EQ(e.derivative, zero) << p.transpose();
  }

  // Along the bearing, at any distance: zero value, derivative s_i u'.
  for (const double lambda : {0.5, 1.0, 8.0}) {
    const SphericalEvaluation e = EvaluateSpherical(obs, Eigen::Vector3d(0, 0, lambda));
    EXPECT_EQ(e.value, Eigen::Vector2d(0, 0));
    // The value stays zero along the ray but the derivative falls with distance: at 8 units it is
    // 0.25 here and -0.375 in the next line, where the sign comes from tangent2 pointing along -y.
    EXPECT_DOUBLE_EQ(e.derivative(0, 0), 2 / lambda);
    EXPECT_DOUBLE_EQ(e.derivative(1, 1), -3 / lambda);
  }

  // The exact antipode: zero value, the constant pi / 1e-6 in the
  // derivatives.
  EXPECT_EQ(kSphericalAntipodalFactor, 3141592.6535897935);
  const SphericalEvaluation antipode = EvaluateSpherical(obs, Eigen::Vector3d(0, 0, -1));
  // The angle is pi here, but there is no sideways direction to attach it to, so the residual
  // vector is zero. The derivative stays large and finite.
  EXPECT_EQ(antipode.value, Eigen::Vector2d(0, 0));
  EXPECT_DOUBLE_EQ(antipode.derivative(0, 0), 2 * 3141592.6535897935);
  EXPECT_DOUBLE_EQ(antipode.derivative(1, 1), -3 * 3141592.6535897935);

  // 90 degrees along tangent1 and along -tangent2.
  EXPECT_LT((EvaluateSpherical(obs, {5, 0, 0}).value - Eigen::Vector2d(M_PI / 2 * 2, 0)).norm(),
            1e-12);
  // The direction +y is opposite to tangent2, so a quarter turn gives -pi / 2, times the weight 3.
  EXPECT_LT((EvaluateSpherical(obs, {0, 0.3, 0}).value - Eigen::Vector2d(0, -M_PI / 2 * 3)).norm(),
            1e-12);

  // sin(theta) = 1e-7 in front: the series k = 1 + sin^2 / 6.
  const SphereObservation unit = ForwardObservation(1, 1);
  // The third coordinate makes the vector unit length to rounding, so the first one is the sine of
  // the angle.
  const Eigen::Vector3d near(1e-7, 0, std::sqrt(1 - 1e-14));
  const double sin = near(0) / near.norm();
  EXPECT_DOUBLE_EQ(EvaluateSpherical(unit, near).value(0), (1 + sin * sin / 6) * sin);
  // Just below the threshold the series still gives the angle: it matches
  // asin to far below the size of its sin^3 / 6 term.
  const Eigen::Vector3d below(0.99e-6, 0, std::sqrt(1 - 0.9801e-12));
  // The sin^3 / 6 term is about 1.6e-19 here. A tolerance of 5e-21 would therefore catch an
  // implementation that left it out.
  EXPECT_NEAR(EvaluateSpherical(unit, below).value(0), std::asin(0.99e-6), 5e-21);
  // Behind, a sine of 0.5e-6 from the antipode: length pi/1e-6 * 0.5e-6 w.
  const Eigen::Vector3d behind(0.5e-6, 0, -std::sqrt(1 - 0.25e-12));
  // The expected length is 1.5708, half of pi. The constant factor multiplies the sine, so the
  // length shrinks linearly to zero at the antipode.
  EXPECT_NEAR(EvaluateSpherical(unit, behind).value.norm(), 3141592.6535897935 * 0.5e-6, 1e-9);
  // Just above the threshold, atan2: continuous with the series.
  const Eigen::Vector3d above(1.01e-6, 0, std::sqrt(1 - 1.0201e-12));
  // Together with the check at 0.99e-6 this brackets the switch at 1e-6 from both sides, each
  // against asin.
  EXPECT_NEAR(EvaluateSpherical(unit, above).value(0), std::asin(1.01e-6), 1e-18);

  // An arbitrary angle: the unweighted length is the angle, the direction
  // that of the tangential offset; doubling p changes nothing.
  const Eigen::Vector3d p = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0).normalized()) *
                            Eigen::Vector3d(0, 0, 3);
  const SphericalEvaluation e = EvaluateSpherical(unit, p);
  // The rotation angle about an axis perpendicular to the bearing is the angle between point and
  // bearing, whatever the distance of 3.
  EXPECT_NEAR(e.value.norm(), 0.7, 1e-12);
  EXPECT_LT((EvaluateSpherical(unit, 2 * p).value - e.value).norm(), 1e-14);
  // The rotation moves the point along (-2, -1) in x and y. With tangent2 along -y the residual
  // components have the ratio -2 / 1, hence the minus sign on p(1).
  EXPECT_NEAR(e.value(0) / e.value(1), p(0) / -p(1), 1e-12);
}

TEST(SphericalResidual, DerivativesMatchCentralDifferences) {
  // The points that follow cover a direction near the bearing, a wide angle, a direction near the
  // antipode, and an offset of 1e-8 that falls in the range of the small-angle series.
  const SphereObservation obs = MakeSphereObservation({0.3, -0.4, 0.8}, 5, kSpherePixelNoiseModel);
  for (const Eigen::Vector3d& p :
       {Eigen::Vector3d(0.31, -0.38, 0.85), Eigen::Vector3d(-1, 0.2, 0.1),
        Eigen::Vector3d(-0.3, 0.4, -0.81), Eigen::Vector3d(0.3 + 1e-8, -0.4, 0.8)}) {
    const SphericalEvaluation e = EvaluateSpherical(obs, p);
    for (int k = 0; k < 3; ++k) {
      // A fixed step is enough, since the coordinates are of order one. For the point 1e-8 from
      // the bearing the shifted points also stay below the sine threshold of 1e-6, so the
      // difference does not mix two branches.
      const double h = 1e-7;
      Eigen::Vector3d plus = p;
      Eigen::Vector3d minus = p;
      plus(k) += h;
      minus(k) -= h;
      double up[2];
      double down[2];
      ComputeSphericalResidual(obs, plus.data(), up);
      ComputeSphericalResidual(obs, minus.data(), down);
      for (int r = 0; r < 2; ++r) {
        const double numeric = (up[r] - down[r]) / (2 * h);
        EXPECT_NEAR(e.derivative(r, k), numeric, 1e-5 * std::max(1.0, std::abs(numeric)))
            << p.transpose() << " " << k << " " << r;
      }
    }
  }
}

// All fourteen instances compute the same values; the camera block is
// never read and has zero derivatives.
TEST(SphericalResidual, EveryCameraModelInstanceIsTheSame) {
  const Family family = Families()[5];  // Spherical
  // Guards the index above: if the table is reordered, the test stops here and does not check
  // another family.
  ASSERT_EQ(family.name, "Spherical");
  std::unique_ptr<ceres::CostFunction> reference(family.create(CameraModelId::kSphereCamera));
  const Evaluation expected = Evaluate(*reference, SceneBlocks(family, CameraModelId::kSphereCamera), true);
  for (int id = 0; id <= 13; ++id) {
    SCOPED_TRACE(CameraModelIdToName(id));
    std::unique_ptr<ceres::CostFunction> cost(family.create(Id(id)));
    Blocks blocks = SceneBlocks(family, Id(id));
    for (double& value : blocks[3]) value = -123.0;  // Nonsense intrinsics change nothing.
    const Evaluation e = Evaluate(*cost, blocks, true);
    // Exact equality, since the model type affects only the length of a block that is not read.
    EXPECT_EQ(e.residuals, expected.residuals);
    // The first three blocks have the same size for each model. The camera block does not, so it
    // is compared with zeros of its own length.
    for (int b = 0; b < 3; ++b) EXPECT_EQ(e.jacobians[b], expected.jacobians[b]);
    EXPECT_EQ(e.jacobians[3], std::vector<double>(e.jacobians[3].size(), 0));
  }
}

// The weights of the two noise models make the residuals approximate pixel
// offsets (pixel model) or scaled angles (angular model).
TEST(SphericalResidual, NoiseModelsScaleTheResiduals) {
  Camera camera;
  camera.model_id = CameraModelId::kSphereCamera;
  camera.params = {400, 640, 320};
  // Pixels per radian: 1280 columns cover a full turn, so s is about 203.7.
  const double s = 1280 / (2 * M_PI);
  const Eigen::Vector2d pixel(800, 250);
  // A small displacement of the image point: the pixel residuals are
  // (dx, -dy) to first order.
  const Eigen::Vector2d moved = pixel + Eigen::Vector2d(0.03, -0.02);
  // Image point to bearing by way of the camera model, independent of the observation code under
  // test.
  const auto bearing_of = [&](const Eigen::Vector2d& image_point) {
    const Eigen::Vector2d uv = *CameraModelCamFromImg(camera.model_id, camera.params, image_point);
    return SphereBearing(uv(0), uv(1));
  };
  // The factor 3 moves the point along its ray, which must not affect a residual between
  // directions.
  const Eigen::Vector3d predicted = 3 * bearing_of(moved);
  double residuals[2];
  const SphereObservation pixel_obs =
      SphereBearingFromImagePoint(camera, pixel, kSpherePixelNoiseModel);
  ComputeSphericalResidual(pixel_obs, predicted.data(), residuals);
  EXPECT_NEAR(residuals[0], 0.03, 1e-5);
  // The image point moved by -0.02 in y and the residual is +0.02: the second tangent points up
  // while image rows count down.
  EXPECT_NEAR(residuals[1], 0.02, 1e-5);

  const SphereObservation angular_obs =
      SphereBearingFromImagePoint(camera, pixel, kSphereAngularNoiseModel);
  EXPECT_DOUBLE_EQ(angular_obs.scale1, s);
  EXPECT_DOUBLE_EQ(angular_obs.scale2, s);
  ComputeSphericalResidual(angular_obs, predicted.data(), residuals);
  // The angle is computed here from the dot product of the two bearings, and the unweighted
  // residual length must equal it.
  const double angle = std::acos(bearing_of(pixel).dot(bearing_of(moved)));
  EXPECT_NEAR(Eigen::Vector2d(residuals[0], residuals[1]).norm(), s * angle, 1e-9);

  // Near a pole the horizontal factor stops at 20 s.
  const SphereObservation pole =
      SphereBearingFromImagePoint(camera, Eigen::Vector2d(700, 1), kSpherePixelNoiseModel);
  // Row 1 is 319 rows above the equator, a latitude of about 89.7 degrees. There 1 / cos(latitude)
  // is about 204, so the limit of 20 takes effect.
  EXPECT_DOUBLE_EQ(pole.scale1, 20 * s);
  EXPECT_DOUBLE_EQ(pole.scale2, s);
  // With noise model 2 both weights stay at 1, which leaves the residual in radians.
  const SphereObservation other = SphereBearingFromImagePoint(camera, pixel, 2);
  EXPECT_EQ(other.scale1, 1);
  EXPECT_EQ(other.scale2, 1);
}

// The sphere residuals of a single-camera image equal those of a rig
// camera at the rig's centre.
TEST(SphericalResidual, ConstantPointFormEqualsTheRigFormWithIdentitySensorPose) {
  for (int id = 0; id <= 13; ++id) {
    std::unique_ptr<ceres::CostFunction> single(
        CreateSphericalReprojErrorConstantPoint3DCostFunction(Id(id), kObservation, kPoint3D));
    std::unique_ptr<ceres::CostFunction> rig(CreateSphericalRigReprojCostFunction(Id(id), kObservation));
    const std::vector<double> params = ModelParams(Id(id));
    const Evaluation a = Evaluate(
        *single, {RotationBlock(kCamFromWorld), TranslationBlock(kCamFromWorld), params}, false);
    const Evaluation b = Evaluate(*rig,
                                  {{0, 0, 0, 1}, {0, 0, 0}, RotationBlock(kCamFromWorld),
                                   TranslationBlock(kCamFromWorld), PointBlock(kPoint3D), params},
                                  false);
    // Exact equality is possible because an identity rotation and a zero translation leave the
    // coordinates unchanged, so both forms pass the same numbers to the residual.
    EXPECT_EQ(a.residuals, b.residuals) << id;
  }
}

////////////////////////////////////////////////////////////////////////////////
// Sphere-camera pixel residuals.
////////////////////////////////////////////////////////////////////////////////

const std::vector<double> kSphereParams{400, 640, 320};

// The pixel of a camera-frame direction: longitude and latitude over 2 pi.
Eigen::Vector2d SpherePixel(const Eigen::Vector3d& d) {
  // Measured in turns: longitude lies in [-0.5, 0.5] and is 0 along +z. The next line gives the
  // latitude in [-0.25, 0.25], positive for +y.
  const double u = std::atan2(d.x(), d.z()) / (2 * M_PI);
  const double v = std::atan2(d.y(), std::hypot(d.x(), d.z())) / (2 * M_PI);
  return *CameraModelImgFromCam(CameraModelId::kSphereCamera, kSphereParams, {u, v, 1});
}

// The pose is the identity, so point is in the camera frame. The Jacobian blocks come back as
// rotation, translation and camera, at indices 0, 1 and 2.
Evaluation SpherePixelResidual(const Eigen::Vector2d& observed, const Eigen::Vector3d& point,
                               bool with_jacobians = false) {
  std::unique_ptr<ceres::CostFunction> cost(CreateReprojErrorConstantPoint3DCostFunction(
      CameraModelId::kSphereCamera, observed, point));
  return Evaluate(*cost, {{0, 0, 0, 1}, {0, 0, 0}, kSphereParams}, with_jacobians);
}

// The pixel depends on the direction alone, so moving the point along its ray must keep the
// residual at zero. The directions include one behind the camera, one at right angles to it and
// one close to the vertical axis.
TEST(SpherePixelResidual, VanishesAtTheTruePointFromAnyDepthAlongItsRay) {
  for (const Eigen::Vector3d& direction :
       {Eigen::Vector3d(0.3, -0.2, 1), Eigen::Vector3d(-1, 0.4, -0.5), Eigen::Vector3d(1, 0, 0),
        Eigen::Vector3d(0.01, -3, 0.02)}) {
    const Eigen::Vector2d observed = SpherePixel(direction);
    for (const double depth : {0.2, 1.0, 40.0}) {
      const Evaluation e = SpherePixelResidual(observed, depth * direction);
      EXPECT_TRUE(e.ok);
      EXPECT_NEAR(e.residuals[0], 0, 1e-9) << direction.transpose() << " " << depth;
      EXPECT_NEAR(e.residuals[1], 0, 1e-9) << direction.transpose() << " " << depth;
    }
  }
  // (1, 0, 0): a quarter turn right of the centre, on the equator.
  EXPECT_LT((SpherePixel({1, 0, 0}) - Eigen::Vector2d(640 + 1280 / 4.0, 320)).norm(), 1e-9);
}

TEST(SpherePixelResidual, WrapsAcrossTheSeamAndIgnoresTheFocal) {
  // Just left of the seam (x near 0) against an observation just right of
  // it (x near 1280): a small error, not a full turn.
  const double longitude = -179.9 * M_PI / 180;
  // At -179.9 degrees the column is 640 - 1280 * 179.9 / 360, about 0.36, just inside the left
  // edge.
  const Eigen::Vector3d point(std::sin(longitude), 0.1, std::cos(longitude));
  const Eigen::Vector2d predicted = SpherePixel(point);
  // If this did not hold, the expected values below would not describe a crossing of the seam.
  ASSERT_LT(predicted.x(), 1);
  const Eigen::Vector2d observed(1279.5, predicted.y() + 0.5);
  const Evaluation e = SpherePixelResidual(observed, point, true);
  // The plain difference is about -1279.14; adding one image width of 1280 gives about 0.86
  // pixels.
  EXPECT_NEAR(e.residuals[0], predicted.x() + 1280 - 1279.5, 1e-9);
  EXPECT_NEAR(e.residuals[1], -0.5, 1e-9);
  // Wrapped the other way as well.
  const Evaluation back = SpherePixelResidual(Eigen::Vector2d(predicted.x() + 1279, predicted.y()),
                                              point);
  // The plain difference is -1279, which is more than half the width, so one width is added and 1
  // is left.
  EXPECT_NEAR(back.residuals[0], 1, 1e-9);
  // The focal is never read.
  EXPECT_EQ(e.jacobians[2][0], 0);
  // The camera block has two rows of three, so index 3 is the focal column of the second residual,
  // as index 0 is that of the first.
  EXPECT_EQ(e.jacobians[2][3], 0);
  std::unique_ptr<ceres::CostFunction> cost(
      CreateReprojErrorConstantPoint3DCostFunction(CameraModelId::kSphereCamera, observed, point));
  ExpectJacobiansMatchCentralDifferences(*cost, {{0, 0, 0, 1}, {0, 0, 0}, kSphereParams});
}

TEST(SpherePixelResidual, PointsOnTheVerticalAxisGiveZeroResiduals) {
  for (const Eigen::Vector3d& point :
       {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 5, 0), Eigen::Vector3d(0, -2, 1e-13)}) {
    // On the vertical axis the longitude is undefined, because x and z are both zero. The last
    // point, with z = 1e-13, shows that a narrow band around the axis is treated the same way.
    const Evaluation e = SpherePixelResidual({100, 100}, point, true);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.residuals, (std::vector<double>{0, 0})) << point.transpose();
    for (const std::vector<double>& jacobian : e.jacobians) {
      // The derivatives must be cleared too, or a dropped point would still pull on the pose.
      EXPECT_EQ(jacobian, std::vector<double>(jacobian.size(), 0));
    }
  }
}

////////////////////////////////////////////////////////////////////////////////
// Position priors.
////////////////////////////////////////////////////////////////////////////////

TEST(PositionPriors, SqrtInformationOfKnownCovariances) {
  struct Case {
    Eigen::Matrix3d covariance;
    Eigen::Matrix3d expected;
  };
  Eigen::Matrix3d coupled;
  // The inverse of the upper 2 x 2 part is [2, -1; -1, 2] / 3. Its factor has U(0, 0) = sqrt(2 /
  // 3), U(0, 1) = (-1 / 3) / U(0, 0) = -1 / sqrt(6) and U(1, 1) = sqrt(2 / 3 - 1 / 6) = sqrt(1 /
  // 2).
  coupled << 2, 1, 0, 1, 2, 0, 0, 0, 1;
  Eigen::Matrix3d coupled_sqrt;
  coupled_sqrt << std::sqrt(2.0 / 3), -1 / std::sqrt(6.0), 0, 0, std::sqrt(0.5), 0, 0, 0, 1;
  Eigen::Matrix3d full;
  full << 4, 1, 0.5, 1, 3, -0.2, 0.5, -0.2, 2;
  const std::vector<Case> cases = {
      {Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity()},
      {Eigen::Vector3d(4, 0.25, 9).asDiagonal(), Eigen::Vector3d(0.5, 2, 1 / 3.0).asDiagonal()},
      {coupled, coupled_sqrt},
      {full, Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN())},
  };
  for (const Case& c : cases) {
    const Eigen::Matrix3d U = SqrtInformationFromCovariance3d(c.covariance);
    // A NaN in expected marks a case with no closed form written down; it is checked only through
    // the properties that follow.
    if (!std::isnan(c.expected(0, 0))) {
      EXPECT_LT((U - c.expected).cwiseAbs().maxCoeff(), 1e-14) << U;
    }
    EXPECT_EQ(U(1, 0), 0);
    EXPECT_EQ(U(2, 0), 0);
    EXPECT_EQ(U(2, 1), 0);
    EXPECT_GT(U.diagonal().minCoeff(), 0);
    // This fixes which factor is returned: U^T U must give the inverse, so that U multiplies a
    // residual from the left.
    EXPECT_LT((U.transpose() * U - c.covariance.inverse()).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(PositionPriors, UnusableCovariancesAreRefused) {
  Eigen::Matrix3d rank_two;
  // The first two rows are equal, and the small integers make the determinant exactly 0.
  rank_two << 1, 1, 0, 1, 1, 0, 0, 0, 1;
  Eigen::Matrix3d with_nan = Eigen::Matrix3d::Identity();
  with_nan(1, 2) = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Eigen::Matrix3d covariance;
    std::string message;
  };
  // The two indefinite or negative cases have determinant -1, so they pass the singularity checks
  // and are refused by the Cholesky step. The NaN case must be caught before a determinant is
  // formed.
  const std::vector<Case> cases = {
      {Eigen::Matrix3d::Zero(), "Position prior covariance is singular (determinant 0)"},
      {rank_two, "Position prior covariance is singular (determinant 0)"},
      {Eigen::Vector3d(1, -1, 1).asDiagonal(), "Position prior covariance is not positive definite"},
      {-Eigen::Matrix3d::Identity(), "Position prior covariance is not positive definite"},
      {with_nan, "Position prior covariance has a non-finite entry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage([&] { SqrtInformationFromCovariance3d(c.covariance); }), c.message);
    EXPECT_EQ(ThrownMessage([&] {
                // The weighting functor factorizes the covariance in its constructor, so a bad
                // matrix is reported when the functor is built and not during a solve.
                CovarianceWeightedCostFunctor<PointPositionPriorCostFunctor> functor(
                    c.covariance, Eigen::Vector3d(1, 2, 3));
              }),
              c.message);
  }
}

using PointPriorCost =
    ceres::AutoDiffCostFunction<CovarianceWeightedCostFunctor<PointPositionPriorCostFunctor>, 3,
                                3>;
using PosePriorCost = ceres::AutoDiffCostFunction<
    CovarianceWeightedCostFunctor<AbsolutePosePositionPriorCostFunctor>, 3, 4, 3>;

// Reads nine row-major values, the layout in which Ceres writes Jacobians, into a normal Eigen
// matrix.
Eigen::Matrix3d JacobianBlock(const std::vector<double>& row_major) {
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(row_major.data());
}

TEST(PositionPriors, PointPriorIsTheWeightedDifferenceToThePrior) {
  Eigen::Matrix3d covariance;
  covariance << 2, 1, 0, 1, 2, 0, 0, 0, 1;
  const Eigen::Matrix3d U = SqrtInformationFromCovariance3d(covariance);
  const Eigen::Vector3d prior(1, -2, 3);
  PointPriorCost cost(new CovarianceWeightedCostFunctor<PointPositionPriorCostFunctor>(covariance, prior));
  const Evaluation at_prior = Evaluate(cost, {PointBlock(prior)}, true);
  EXPECT_EQ(at_prior.residuals, (std::vector<double>{0, 0, 0}));
  // The derivative of point minus prior is the identity, so the weighted Jacobian is U itself,
  // without rounding.
  EXPECT_EQ(JacobianBlock(at_prior.jacobians[0]), U);
  // The offset from the prior is (0.5, 1, -1). With this covariance its squared Mahalanobis
  // distance is 1/6 + 2/3 - 1/3 + 1 = 1.5.
  const Eigen::Vector3d point(1.5, -1, 2);
  const Evaluation e = Evaluate(cost, {PointBlock(point)}, false);
  EXPECT_LT((Eigen::Vector3d(e.residuals.data()) - U * (point - prior)).norm(), 1e-14);
  // The squared norm is the squared Mahalanobis distance.
  EXPECT_NEAR(Eigen::Vector3d(e.residuals.data()).squaredNorm(),
              (point - prior).dot(covariance.inverse() * (point - prior)), 1e-12);
}

TEST(PositionPriors, PosePriorIsThePriorMinusTheProjectionCentre) {
  const Eigen::Matrix3d covariance = Eigen::Vector3d(4, 1, 0.25).asDiagonal();
  const Eigen::Matrix3d U = SqrtInformationFromCovariance3d(covariance);
  const Eigen::Vector3d prior(10, -3, 2);
  PosePriorCost cost(
      new CovarianceWeightedCostFunctor<AbsolutePosePositionPriorCostFunctor>(covariance, prior));
  // With the identity rotation prior + t is (10.5, -2, 0). U is the diagonal (0.5, 1, 2), so the
  // residual is (5.25, -2, 0).
  const std::vector<double> t{0.5, 1, -2};
  const Eigen::Vector3d tv(t.data());

  // Identity rotation: U (prior + t), the translation Jacobian is U.
  const Evaluation identity = Evaluate(cost, {{0, 0, 0, 1}, t}, true);
  EXPECT_LT((Eigen::Vector3d(identity.residuals.data()) - U * (prior + tv)).norm(), 1e-14);
  EXPECT_LT((JacobianBlock(identity.jacobians[1]) - U).norm(), 1e-14);

  // A unit rotation R: U (prior - C) with C = -R^T t; the translation
  // Jacobian is U R^T.
  const Eigen::Quaterniond q = UnitQuaternion(0.2, -0.4, 0.1, 0.9);
  const Eigen::Matrix3d R = q.toRotationMatrix();
  const Evaluation turned = Evaluate(cost, {{q.x(), q.y(), q.z(), q.w()}, t}, true);
  // Subtracting the centre C = -R^T t turns into adding R^T t.
  EXPECT_LT((Eigen::Vector3d(turned.residuals.data()) - U * (prior + R.transpose() * tv)).norm(),
            1e-12);
  EXPECT_LT((JacobianBlock(turned.jacobians[1]) - U * R.transpose()).norm(), 1e-12);

  // The zero quaternion: U (prior + t), and the evaluation succeeds.
  const Evaluation zero = Evaluate(cost, {{0, 0, 0, 0}, t}, true);
  // The inverse divides by the squared norm, which is 0 here, so this input needs its own path;
  // the result is that of an identity rotation.
  EXPECT_TRUE(zero.ok);
  EXPECT_LT((Eigen::Vector3d(zero.residuals.data()) - U * (prior + tv)).norm(), 1e-14);

  // A quaternion of length 1.3: the inverse is the conjugate over the
  // squared norm; the derivatives follow that formula.
  ExpectJacobiansMatchCentralDifferences(
      cost, {{1.3 * q.x(), 1.3 * q.y(), 1.3 * q.z(), 1.3 * q.w()}, t});
  // The same check for a unit quaternion. The steps change its length slightly, so the derivative
  // of the division by the squared norm enters here as well.
  ExpectJacobiansMatchCentralDifferences(cost, {{q.x(), q.y(), q.z(), q.w()}, t});
}

// A wrapped functor that reports failure makes the weighting report it.
struct FailingPrior {
  // A template because the cost function calls it with doubles for plain evaluation and with dual
  // numbers for derivatives.
  template <typename T>
  bool operator()(const T* /*point*/, T* residuals) const {
    // Writes ones before failing, so that a wrapper that ignored the return value would deliver
    // visible residuals.
    residuals[0] = residuals[1] = residuals[2] = T(1);
    return false;
  }
};

TEST(PositionPriors, WeightingPassesOnAFailure) {
  ceres::AutoDiffCostFunction<CovarianceWeightedCostFunctor<FailingPrior>, 3, 3> cost(
      new CovarianceWeightedCostFunctor<FailingPrior>(Eigen::Matrix3d::Identity()));
  EXPECT_FALSE(Evaluate(cost, {{1, 2, 3}}, false).ok);
  const Evaluation dual = Evaluate(cost, {{1, 2, 3}}, true);
  EXPECT_FALSE(dual.ok);
  // With derivatives the functor writes to temporary dual numbers, and AutoDiffCostFunction copies
  // them out only after success. The caller's arrays therefore still hold the -1 markers.
  EXPECT_EQ(dual.residuals, (std::vector<double>{-1, -1, -1}));
  EXPECT_EQ(dual.jacobians[0], std::vector<double>(9, -1));
}

}  // namespace
}  // namespace sfmkit
