// Evaluation speed of the reprojection cost function with hand-derived
// derivatives against ceres::AutoDiffCostFunction over the same residual
// (ReprojErrorCostFunctor), in one run on one machine. Run by hand. Each benchmark evaluates
// kObservations cost functions of one camera model (one per observation, as a bundle adjustment
// holds them) through the ceres::CostFunction interface, either residuals only or with all four
// Jacobian blocks, and reports evaluations per second ("items_per_second").
#include <array>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "sfmkit/estimators/reprojection_costs.h"

namespace {

using namespace sfmkit;

constexpr int kObservations = 256;

// Declared without a body, so a camera model needs its own specialization before it can be
// benchmarked. The vector must hold Model::num_params values in the model's order, because
// BM_Evaluate passes only its data pointer as the fourth parameter block.
template <typename Model>
std::vector<double> BenchmarkParams();
template <>
std::vector<double> BenchmarkParams<SimpleRadialCameraModel>() {
  return {3000, 2000, 1500, -0.05};
}
template <>
std::vector<double> BenchmarkParams<OpenCVCameraModel>() {
  return {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003};
}
template <>
std::vector<double> BenchmarkParams<FullOpenCVCameraModel>() {
  return {3000, 3100, 2000, 1500, -0.1, 0.01, 0.002, -0.003, 0.004, 0.05, -0.02, 0.003};
}
template <>
std::vector<double> BenchmarkParams<ScaramuzzaCameraModel>() {
  return {1000, 2000, 1500, -1.0 / 3, 0.02, -1.0 / 45, 1.05, 0.02, -0.01};
}

// Observations of points in front of one camera, with their parameter
// blocks: quaternion, translation, point, camera parameters.
struct Scene {
  // Coefficients in Eigen's storage order x, y, z, w, which is the order the cost functions read.
  Eigen::Vector4d rotation;
  Eigen::Vector3d translation;
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> observations;
};

const Scene& BenchmarkScene() {
  // Built on the first call and shared after that, so the analytic and autodiff runs of a model
  // get identical input.
  static const Scene scene = [] {
    Scene s;
    const Rigid3d cam_from_world(
        Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 3).normalized())),
        Eigen::Vector3d(0.1, -0.2, 0.5));
    s.rotation = cam_from_world.rotation.coeffs();
    s.translation = cam_from_world.translation;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lateral(-0.6, 0.6);
    std::uniform_real_distribution<double> depth(2, 6);
    std::normal_distribution<double> noise(0, 1);
    const Rigid3d world_from_cam = Inverse(cam_from_world);
    for (int i = 0; i < kObservations; ++i) {
      const double z = depth(rng);
      // The lateral offsets are multiplied by the depth, so |x / z| and |y / z| stay within 0.6:
      // at z = 4, x lies within 2.4 of the axis. With z at least 2 the point is in front of the
      // camera, so the perspective models do not drop it.
      s.points.push_back(world_from_cam * Eigen::Vector3d(lateral(rng) * z, lateral(rng) * z, z));
      s.observations.emplace_back(2000 + 500 * noise(rng), 1500 + 500 * noise(rng));
    }
    return s;
  }();
  return scene;
}

template <typename Model, bool kAnalytic>
std::unique_ptr<ceres::CostFunction> MakeCost(const Eigen::Vector2d& observation) {
  if constexpr (kAnalytic) {
    return std::make_unique<AnalyticalReprojErrorCostFunction<Model>>(observation);
  } else {
    using Functor = ReprojErrorCostFunctor<Model>;
    // Two residuals, then quaternion, translation, point and camera parameters: the order of the
    // pointer array in BM_Evaluate. The returned object owns the functor.
    return std::make_unique<
        ceres::AutoDiffCostFunction<Functor, 2, 4, 3, 3, static_cast<int>(Model::num_params)>>(
        new Functor(observation));
  }
}

template <typename Model, bool kAnalytic, bool kJacobians>
void BM_Evaluate(benchmark::State& state) {
  const Scene& scene = BenchmarkScene();
  const std::vector<double> params = BenchmarkParams<Model>();
  std::vector<std::unique_ptr<ceres::CostFunction>> costs;
  for (const Eigen::Vector2d& observation : scene.observations) {
    costs.push_back(MakeCost<Model, kAnalytic>(observation));
  }
  // Row-major arrays of 2 x block size: 2 * 4 for the quaternion, 2 * 3 for the translation and
  // for the point.
  std::array<double, 8> jacobian_rotation;
  std::array<double, 6> jacobian_translation;
  std::array<double, 6> jacobian_point;
  std::array<double, 2 * Model::num_params> jacobian_params;
  double* jacobians[4] = {jacobian_rotation.data(), jacobian_translation.data(),
                          jacobian_point.data(), jacobian_params.data()};
  double residuals[2];
  for (auto _ : state) {
    for (int i = 0; i < kObservations; ++i) {
      const double* parameters[4] = {scene.rotation.data(), scene.translation.data(),
                                     scene.points[i].data(), params.data()};
      costs[i]->Evaluate(parameters, residuals, kJacobians ? jacobians : nullptr);
      // Nothing reads the results, so these two calls keep the compiler from treating the writes
      // as dead.
      benchmark::DoNotOptimize(residuals);
      benchmark::ClobberMemory();
    }
  }
  // One iteration makes 256 evaluations, so 1000 iterations count as 256000 items.
  state.SetItemsProcessed(state.iterations() * kObservations);
}

// The two flags are kAnalytic and kJacobians, in that order. The name must be a string literal,
// since the suffix is joined to it by literal concatenation.
#define SFMKIT_REPROJ_BENCHMARKS(Model, name)                                             \
  BENCHMARK_TEMPLATE(BM_Evaluate, Model, true, false)->Name(name "/analytic/residuals");  \
  BENCHMARK_TEMPLATE(BM_Evaluate, Model, false, false)->Name(name "/autodiff/residuals"); \
  BENCHMARK_TEMPLATE(BM_Evaluate, Model, true, true)->Name(name "/analytic/jacobians");   \
  BENCHMARK_TEMPLATE(BM_Evaluate, Model, false, true)->Name(name "/autodiff/jacobians")

SFMKIT_REPROJ_BENCHMARKS(SimpleRadialCameraModel, "SIMPLE_RADIAL");
SFMKIT_REPROJ_BENCHMARKS(OpenCVCameraModel, "OPENCV");
SFMKIT_REPROJ_BENCHMARKS(FullOpenCVCameraModel, "FULL_OPENCV");
SFMKIT_REPROJ_BENCHMARKS(ScaramuzzaCameraModel, "SCARAMUZZA");

}  // namespace
