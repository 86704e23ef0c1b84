// Robust rig absolute pose on a three-camera rig against the single-camera
// absolute pose on one camera, each from 300 correspondences with 40 %
// outliers and 0.5 px noise, with the same threshold and options. Reports
// poses per second and the errors of the last pose.
//
//   build/sfmkit/estimators/sfmkit_estimators_benchmark --benchmark_filter=Generalized
#include <benchmark/benchmark.h>

#include <numbers>
#include <vector>

#include "sfmkit/estimators/generalized_pose.h"
#include "sfmkit/estimators/pose.h"
#include "sfmkit/estimators/rig_test_scenes.h"
#include "sfmkit/math/random.h"

namespace sfmkit {
namespace {

RANSACOptions BenchmarkOptions() {
  RANSACOptions options;
  options.max_error = 4.0;
  options.confidence = 0.99999;
  options.min_inlier_ratio = 0.25;
  options.min_num_trials = 100;
  options.max_num_trials = 10000;
  return options;
}

void ReportErrors(benchmark::State& state, const Rigid3d& pose, const Rigid3d& truth,
                  size_t num_inliers) {
  state.counters["rot_err_deg"] =
      pose.rotation.angularDistance(truth.rotation) * 180.0 / std::numbers::pi;
  state.counters["trans_err_rel"] = test::TranslationError(pose.translation, truth.translation);
  state.counters["inliers"] = static_cast<double>(num_inliers);
  state.counters["poses_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EstimateGeneralizedAbsolutePose(benchmark::State& state) {
  const test::RigScene scene = test::MakeRigScene(
      {CameraModelId::kPinhole, CameraModelId::kPinhole, CameraModelId::kPinhole}, 300, 0.5, 0.4,
      2024);
  SetRandomSeed(1);
  Rigid3d rig_from_world;
  size_t num_inliers = 0;
  std::vector<char> mask;
  for (auto _ : state) {
    EstimateGeneralizedAbsolutePose(BenchmarkOptions(), scene.points2D, scene.points3D,
                                    scene.camera_idxs, scene.cams_from_rig, scene.cameras,
                                    &rig_from_world, &num_inliers, &mask);
  }
  ReportErrors(state, rig_from_world, scene.rig_from_world, num_inliers);
}
BENCHMARK(BM_EstimateGeneralizedAbsolutePose)->Unit(benchmark::kMillisecond);

void BM_EstimateAbsolutePoseOneCamera(benchmark::State& state) {
  const test::RigScene scene =
      test::MakeRigScene({CameraModelId::kPinhole}, 300, 0.5, 0.4, 2024, true);
  AbsolutePoseEstimationOptions options;
  options.ransac_options = BenchmarkOptions();
  SetRandomSeed(1);
  Rigid3d cam_from_world;
  size_t num_inliers = 0;
  std::vector<char> mask;
  for (auto _ : state) {
    Camera camera = scene.cameras[0];
    EstimateAbsolutePose(options, scene.points2D, scene.points3D, &cam_from_world, &camera,
                         &num_inliers, &mask);
  }
  // Camera 0 sits at the rig origin with the rig's axes: cam = rig.
  ReportErrors(state, cam_from_world, scene.rig_from_world, num_inliers);
}
BENCHMARK(BM_EstimateAbsolutePoseOneCamera)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sfmkit
