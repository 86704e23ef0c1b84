// Evaluation speed of the rig pixel residuals, automatically differentiated
// with a free sensor pose (dual numbers of width 17 + N) and with a constant
// one (10 + N), beside the hand-derived single-camera residual, for camera
// models with N = 4, 8 and 12 parameters. Every evaluation asks for all
// Jacobian blocks, as the solver does. Runs in the estimators benchmark
// (select with --benchmark_filter=Reproj); evaluations per second
// ("items_per_second") are the figures to compare.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <Eigen/Geometry>

#include "sfmkit/estimators/reprojection_costs.h"

namespace {

using sfmkit::CameraModelId;
using sfmkit::Rigid3d;

std::vector<double> Params(CameraModelId id) {
  switch (id) {
    case CameraModelId::kSimpleRadial:
      return {500, 640, 480, -0.05};
    case CameraModelId::kOpenCV:
      return {500, 520, 640, 480, -0.05, 0.02, 0.003, -0.002};
    default:
      return {500, 520, 640, 480, -0.05, 0.02, 0.003, -0.002, 0.01, 0.05, -0.02, 0.01};
  }
}

// Evaluates `cost` with the blocks of `blocks` and every Jacobian block.
void Run(benchmark::State& state, const ceres::CostFunction& cost,
         std::vector<std::vector<double>> blocks) {
  std::vector<const double*> parameters;
  std::vector<std::vector<double>> jacobians;
  std::vector<double*> jacobian_pointers;
  for (const std::vector<double>& block : blocks) {
    parameters.push_back(block.data());
    jacobians.emplace_back(2 * block.size());
  }
  for (std::vector<double>& jacobian : jacobians) jacobian_pointers.push_back(jacobian.data());
  double residuals[2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cost.Evaluate(parameters.data(), residuals, jacobian_pointers.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

const Eigen::Quaterniond kRotation = Eigen::Quaterniond(1, 0.1, -0.05, 0.02).normalized();
const Rigid3d kCamFromRig(Eigen::Quaterniond(1, -0.03, 0.04, 0.1).normalized(),
                          Eigen::Vector3d(0.2, 0.05, -0.1));
const std::vector<double> kRotationBlock{kRotation.x(), kRotation.y(), kRotation.z(),
                                         kRotation.w()};
const std::vector<double> kTranslationBlock{0.1, -0.2, 0.3};
const std::vector<double> kPointBlock{0.3, -0.2, 4};
const Eigen::Vector2d kObserved(650, 470);

void BM_ReprojAnalytic(benchmark::State& state) {
  const auto id = static_cast<CameraModelId>(state.range(0));
  std::unique_ptr<ceres::CostFunction> cost(sfmkit::CreateReprojCostFunction(id, kObserved));
  Run(state, *cost, {kRotationBlock, kTranslationBlock, kPointBlock, Params(id)});
}

void BM_ReprojRigFreeSensorPose(benchmark::State& state) {
  const auto id = static_cast<CameraModelId>(state.range(0));
  std::unique_ptr<ceres::CostFunction> cost(sfmkit::CreateRigReprojCostFunction(id, kObserved));
  const Eigen::Quaterniond& q = kCamFromRig.rotation;
  const Eigen::Vector3d& t = kCamFromRig.translation;
  Run(state, *cost,
      {{q.x(), q.y(), q.z(), q.w()}, {t.x(), t.y(), t.z()}, kRotationBlock, kTranslationBlock,
       kPointBlock, Params(id)});
}

void BM_ReprojRigConstantSensorPose(benchmark::State& state) {
  const auto id = static_cast<CameraModelId>(state.range(0));
  std::unique_ptr<ceres::CostFunction> cost(
      sfmkit::CreateRigConstantRigCostFunction(id, kObserved, kCamFromRig));
  Run(state, *cost, {kRotationBlock, kTranslationBlock, kPointBlock, Params(id)});
}

// SIMPLE_RADIAL (N = 4), OPENCV (8), FULL_OPENCV (12).
void Models(benchmark::internal::Benchmark* benchmark) {
  for (const CameraModelId id :
       {CameraModelId::kSimpleRadial, CameraModelId::kOpenCV, CameraModelId::kFullOpenCV}) {
    benchmark->Arg(static_cast<int>(id));
  }
}

BENCHMARK(BM_ReprojAnalytic)->Apply(Models);
BENCHMARK(BM_ReprojRigFreeSensorPose)->Apply(Models);
BENCHMARK(BM_ReprojRigConstantSensorPose)->Apply(Models);

}  // namespace
