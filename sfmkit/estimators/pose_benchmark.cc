// Robust absolute pose of one pinhole image against OpenCV's solvePnPRansac
// (AP3P minimal solver) on the same 500 correspondences with 40 % outliers,
// 0.5 px noise, the same threshold and confidence. Reports poses per second
// and the rotation (degrees) and relative translation errors of the last
// pose.
//
//   build/sfmkit/estimators/sfmkit_estimators_benchmark
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <cmath>
#include <numbers>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <vector>

#include "sfmkit/estimators/pose.h"
#include "sfmkit/estimators/pose_test_scenes.h"
#include "sfmkit/math/random.h"

namespace sfmkit {
namespace {

// In pixels, eight times the 0.5 px noise. Both benchmarks read these three constants, so a change
// here keeps the comparison even.
constexpr double kMaxError = 4.0;
constexpr double kConfidence = 0.99999;
constexpr int kMaxNumTrials = 10000;

// The parameters are set outright as fx, fy, cx, cy, which puts the principal point at the centre
// of the 1200 x 1000 image.
Camera BenchmarkCamera() {
  Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 1000.0, 1200, 1000);
  camera.params = {1000.0, 1000.0, 600.0, 500.0};
  return camera;
}

// Built on the first call and shared from then on. Both benchmarks call it before their timed
// loop, so scene generation is never measured.
const test::AbsolutePoseProblem& Problem() {
  static const test::AbsolutePoseProblem problem =
      test::MakeAbsolutePoseProblem(BenchmarkCamera(), 500, 0.5, 0.4, 2024);
  return problem;
}

// Call it after the timed loop, when the iteration count is final. R and t must map world to
// camera, like the scene's true pose. kIsRate divides the count by the elapsed time: 200
// iterations in 0.5 s give 400.
void ReportErrors(benchmark::State& state, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                  size_t num_inliers) {
  const test::PoseScene& scene = Problem().scene;
  state.counters["rot_err_deg"] = test::RotationError(R, scene.R) * 180.0 / std::numbers::pi;
  state.counters["trans_err_rel"] = test::TranslationError(t, scene.t);
  state.counters["inliers"] = static_cast<double>(num_inliers);
  state.counters["poses_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EstimateAbsolutePose(benchmark::State& state) {
  const test::AbsolutePoseProblem& problem = Problem();
  AbsolutePoseEstimationOptions options;
  options.ransac_options.max_error = kMaxError;
  options.ransac_options.confidence = kConfidence;
  // Well below the scene's inlier share of 0.6.
  options.ransac_options.min_inlier_ratio = 0.25;
  // By the usual RANSAC formula, three-point samples at 0.6 inliers need about 48 trials for this
  // confidence, so this floor can decide the running time.
  options.ransac_options.min_num_trials = 100;
  options.ransac_options.max_num_trials = kMaxNumTrials;
  SetRandomSeed(1);
  Rigid3d cam_from_world;
  size_t num_inliers = 0;
  std::vector<char> mask;
  for (auto _ : state) {
    // The estimator takes a mutable camera, so each iteration starts from a fresh one; building it
    // counts towards the measured time.
    Camera camera = BenchmarkCamera();
    const bool success = EstimateAbsolutePose(options, problem.points2D, problem.scene.points3D,
                                              &cam_from_world, &camera, &num_inliers, &mask);
    benchmark::DoNotOptimize(success);
  }
  ReportErrors(state, cam_from_world.rotation.toRotationMatrix(), cam_from_world.translation,
               num_inliers);
}

void BM_OpenCVSolvePnPRansacAP3P(benchmark::State& state) {
  const test::AbsolutePoseProblem& problem = Problem();
  std::vector<cv::Point3d> object_points;
  std::vector<cv::Point2d> image_points;
  for (size_t i = 0; i < problem.points2D.size(); ++i) {
    const Eigen::Vector3d& X = problem.scene.points3D[i];
    object_points.emplace_back(X.x(), X.y(), X.z());
    image_points.emplace_back(problem.points2D[i].x(), problem.points2D[i].y());
  }
  const Camera camera = BenchmarkCamera();
  cv::Mat K;
  cv::eigen2cv(camera.CalibrationMatrix(), K);
  cv::setRNGSeed(1);
  cv::Mat rvec, tvec;
  std::vector<int> inliers;
  for (auto _ : state) {
    // No distortion is passed, as for the pinhole model, and the false turns off the extrinsic
    // guess, so a pose left in rvec and tvec does not seed the next iteration.
    const bool success =
        cv::solvePnPRansac(object_points, image_points, K, cv::noArray(), rvec, tvec, false,
                           kMaxNumTrials, kMaxError, kConfidence, inliers, cv::SOLVEPNP_AP3P);
    benchmark::DoNotOptimize(success);
  }
  cv::Mat Rcv;
  // OpenCV returns the rotation as an axis-angle vector, while the error measure needs a matrix.
  cv::Rodrigues(rvec, Rcv);
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  cv::cv2eigen(Rcv, R);
  cv::cv2eigen(tvec, t);
  // OpenCV lists inlier indices instead of a mask, so the list's size is the count.
  ReportErrors(state, R, t, inliers.size());
}

BENCHMARK(BM_EstimateAbsolutePose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCVSolvePnPRansacAP3P)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sfmkit
