// Speed of the rig relative pose solvers in one run on one machine: the
// six-point minimal solver on exact non-central samples, the
// many-correspondence estimator on 100 noisy pairs, for comparison the
// five-point essential-matrix solver on central (single-camera) samples, and
// the robust initialisation of a rig pair from keypoints. Run by hand; each
// reports solves per second ("solves/s").
//
//   build/sfmkit/estimators/sfmkit_estimators_benchmark --benchmark_filter='SixPoint|RigPair'
//
// Figures on one machine (AMD EPYC with AVX2, shared with other work; CPU
// time, ranges of alternating runs):
//
//   tracker                                   six-point solve  evaluations  steps a path  rig pair
//   one path at a time, eight unknowns           40 - 42 ms                                9.2 - 9.9 s
//   one path at a time, charts eliminated        22 - 26 ms      13,500         38.8        4.7 - 5.2 s
//   four paths in lockstep on doubles           4.9 - 6.6 ms     10,200         35.7        1.0 - 1.2 s
//   eight paths in lockstep on floats           3.5 - 4.2 ms     10,250         35.7        1.0 - 1.4 s
//
// The second row is BM_SixPointSolverOnePathAtATime, the last
// BM_SixPointSolver (the paths that single precision gives up on, about one
// path every three solves, are followed again on doubles). Alternating with the
// fourth row on a loaded machine: 5.2 - 5.5 ms against 3.5 - 4.2 ms a solve,
// 1.2 - 1.9 s against 1.0 - 1.4 s a rig pair. The rig pair finds the same 54
// inliers with every tracker.
//
// Reading each lane's results without zeroing fresh vectors and ending the
// endpoint polish once Newton's method converges quadratically (about 75
// fewer evaluations a solve) brought the fastest alternating runs from 3.43 -
// 3.53 ms to 3.21 - 3.43 ms a solve; under heavier load both spread over 3.2 -
// 7 ms. About 55 % of a solve is the float evaluation, 12 % the lanes' state
// machine, 6 % the double evaluations.
#include <array>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "sfmkit/estimators/essential_matrix.h"
#include "sfmkit/estimators/generalized_pose.h"
#include "sfmkit/estimators/generalized_relative_pose.h"
#include "sfmkit/estimators/rig_pair_test_scene.h"
#include "sfmkit/estimators/rig_test_scenes.h"
#include "sfmkit/math/random.h"

namespace {

using sfmkit::test::MakeRigPairScene;
using sfmkit::test::RigPairScene;

constexpr int kNumScenes = 32;

const std::vector<RigPairScene>& Scenes(int num_points, int num_cameras, double noise) {
  static std::vector<std::vector<RigPairScene>> cache;
  static std::vector<std::tuple<int, int, double>> keys;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k] == std::make_tuple(num_points, num_cameras, noise)) return cache[k];
  }
  std::vector<RigPairScene> scenes;
  for (int i = 0; i < kNumScenes; ++i) {
    scenes.push_back(MakeRigPairScene(num_points, 500 + i, num_cameras, M_PI, 0.5, noise));
  }
  keys.emplace_back(num_points, num_cameras, noise);
  cache.push_back(std::move(scenes));
  return cache.back();
}

// Reports per solve the evaluations of the system and the rounds of the
// lockstep tracker, and per path the predictor steps tried and rejected.
void ReportTrackingCounts(benchmark::State& state) {
  const sfmkit::internal::SixPointTrackingCounts& counts = sfmkit::internal::SixPointSolverCounts();
  const double solves = static_cast<double>(state.iterations());
  const double paths = static_cast<double>(counts.paths);
  state.counters["evals/solve"] = static_cast<double>(counts.evaluations) / solves;
  state.counters["rounds/solve"] = static_cast<double>(counts.rounds) / solves;
  state.counters["steps/path"] = static_cast<double>(counts.steps) / paths;
  state.counters["rejected/path"] = static_cast<double>(counts.rejected) / paths;
  state.counters["solves/s"] = benchmark::Counter(solves, benchmark::Counter::kIsRate);
}

// The solver as the estimator runs it: the paths four at a time in lockstep.
void BM_SixPointSolver(benchmark::State& state) {
  const std::vector<RigPairScene>& scenes = Scenes(6, 3, 0);
  size_t i = 0;
  sfmkit::internal::SixPointSolverCounts() = {};
  for (auto _ : state) {
    const RigPairScene& scene = scenes[i++ % scenes.size()];
    std::vector<sfmkit::Rigid3d> models;
    sfmkit::GR6PEstimator::Estimate(scene.points1, scene.points2, &models);
    benchmark::DoNotOptimize(models);
  }
  ReportTrackingCounts(state);
}

// The same samples with the paths tracked one at a time by the scalar
// tracker, as the solver did before the lockstep tracker.
void BM_SixPointSolverOnePathAtATime(benchmark::State& state) {
  const std::vector<RigPairScene>& scenes = Scenes(6, 3, 0);
  std::vector<std::array<std::vector<Eigen::Vector3d>, 4>> lines;
  for (const RigPairScene& scene : scenes) {
    std::array<std::vector<Eigen::Vector3d>, 4> l;
    for (size_t k = 0; k < 6; ++k) {
      const sfmkit::Rigid3d rig1_from_cam = sfmkit::Inverse(scene.points1[k].cam_from_rig);
      const sfmkit::Rigid3d rig2_from_cam = sfmkit::Inverse(scene.points2[k].cam_from_rig);
      l[0].push_back(rig1_from_cam.translation);
      l[1].push_back(rig1_from_cam.rotation * scene.points1[k].ray_in_cam);
      l[2].push_back(rig2_from_cam.translation);
      l[3].push_back(rig2_from_cam.rotation * scene.points2[k].ray_in_cam);
    }
    lines.push_back(l);
  }
  size_t i = 0;
  sfmkit::internal::SixPointSolverCounts() = {};
  for (auto _ : state) {
    const auto& l = lines[i++ % lines.size()];
    std::vector<sfmkit::SolverPose> poses;
    sfmkit::internal::SolveSixPointTracking(l[0], l[1], l[2], l[3], false, &poses);
    benchmark::DoNotOptimize(poses);
  }
  ReportTrackingCounts(state);
}

void BM_MultiPointEstimator(benchmark::State& state) {
  const std::vector<RigPairScene>& scenes = Scenes(100, 3, 1e-3);
  size_t i = 0;
  for (auto _ : state) {
    const RigPairScene& scene = scenes[i++ % scenes.size()];
    std::vector<sfmkit::Rigid3d> models;
    sfmkit::GRMultiPointEstimator::Estimate(scene.points1, scene.points2, &models);
    benchmark::DoNotOptimize(models);
  }
  state.counters["solves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same scenes seen by a single camera at each rig origin.
void BM_FivePointEssentialMatrix(benchmark::State& state) {
  const std::vector<RigPairScene>& scenes = Scenes(5, 1, 0);
  std::vector<std::vector<Eigen::Vector3d>> rays1, rays2;
  for (const RigPairScene& scene : scenes) {
    rays1.emplace_back();
    rays2.emplace_back();
    for (int k = 0; k < 5; ++k) {
      rays1.back().push_back(scene.points1[k].ray_in_cam);
      rays2.back().push_back(scene.points2[k].ray_in_cam);
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % scenes.size();
    std::vector<Eigen::Matrix3d> models;
    sfmkit::FivePointEssentialMatrixEstimator::Estimate(rays1[k], rays2[k], &models);
    benchmark::DoNotOptimize(models);
  }
  state.counters["solves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The relative pose of two positions of a three-camera rig from 80 keypoint
// pairs with 0.5 px noise and 30 % outliers, as the mapper's initial pair
// runs it: the robust loop over six-point samples with local optimisation.
void BM_RigPairInitialisation(benchmark::State& state) {
  const sfmkit::test::RigPairPixelScene scene = sfmkit::test::MakeRigPairPixelScene(
      {sfmkit::CameraModelId::kPinhole, sfmkit::CameraModelId::kOpenCV,
       sfmkit::CameraModelId::kPinhole},
      sfmkit::test::MakeCamsFromRig(3, false, 3.0), 80, 0.5, 0.3, 5);
  sfmkit::RANSACOptions options;
  options.max_error = 4e-3;
  options.min_inlier_ratio = 0.25;
  options.confidence = 0.9999;
  size_t num_inliers = 0;
  for (auto _ : state) {
    // The same trials every run.
    sfmkit::SetRandomSeed(1);
    std::optional<sfmkit::Rigid3d> rig2_from_rig1, pano2_from_pano1;
    std::vector<char> mask;
    sfmkit::EstimateGeneralizedRelativePose(options, scene.points2D1, scene.points2D2,
                                            scene.camera_idxs1, scene.camera_idxs2,
                                            scene.cams_from_rig, scene.cameras, &rig2_from_rig1,
                                            &pano2_from_pano1, &num_inliers, &mask);
    benchmark::DoNotOptimize(rig2_from_rig1);
  }
  state.counters["inliers"] = static_cast<double>(num_inliers);
}

}  // namespace

BENCHMARK(BM_SixPointSolver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixPointSolverOnePathAtATime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiPointEstimator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FivePointEssentialMatrix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RigPairInitialisation)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
