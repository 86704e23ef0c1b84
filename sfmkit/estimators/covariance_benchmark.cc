// Time to compute the pose covariances of one solved bundle adjustment of 50
// images and 300 points (each image sees every point, gauge fixed, camera
// held), by EstimateBACovariance (POSES_ONLY) and by ceres::Covariance
// (SPARSE_QR, the diagonal pose blocks of every image), in one run on one
// machine. Run by hand; the time per call is the figure to compare.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include "sfmkit/estimators/ba_test_scene.h"
#include "sfmkit/estimators/covariance.h"

namespace {

using sfmkit::test::BAScene;

struct SolvedProblem {
  BAScene scene{{.num_images = 50, .num_points = 300, .noise_px = 0.5, .seed = 7}};
  std::unique_ptr<ceres::Problem> problem;

  SolvedProblem() {
    problem = sfmkit::test::BuildBAProblem(&scene);
    sfmkit::test::SolveBAProblem(problem.get());
  }
};

SolvedProblem& Solved() {
  static SolvedProblem solved;
  return solved;
}

void BM_EstimateBACovariance(benchmark::State& state) {
  SolvedProblem& solved = Solved();
  sfmkit::BACovarianceOptions options;
  options.scope = sfmkit::BACovarianceOptions::Scope::POSES_ONLY;
  for (auto _ : state) {
    std::optional<sfmkit::BACovariance> covariance =
        sfmkit::EstimateBACovariance(options, solved.scene.reconstruction, *solved.problem);
    if (!covariance) state.SkipWithError("no covariance");
    benchmark::DoNotOptimize(covariance);
  }
}
BENCHMARK(BM_EstimateBACovariance)->Unit(benchmark::kMillisecond);

void BM_CeresCovarianceSparseQR(benchmark::State& state) {
  SolvedProblem& solved = Solved();
  std::vector<std::pair<const double*, const double*>> blocks;
  for (const sfmkit::image_t image_id : solved.scene.image_ids) {
    const double* rotation = solved.scene.Rotation(image_id);
    const double* translation = solved.scene.Translation(image_id);
    if (solved.problem->IsParameterBlockConstant(rotation)) continue;
    blocks.emplace_back(rotation, rotation);
    blocks.emplace_back(rotation, translation);
    blocks.emplace_back(translation, translation);
  }
  ceres::Covariance::Options options;
  options.algorithm_type = ceres::SPARSE_QR;
  options.num_threads = 1;
  for (auto _ : state) {
    ceres::Covariance covariance(options);
    if (!covariance.Compute(blocks, solved.problem.get())) state.SkipWithError("no covariance");
    benchmark::DoNotOptimize(covariance);
  }
}
BENCHMARK(BM_CeresCovarianceSparseQR)->Unit(benchmark::kMillisecond);

}  // namespace
