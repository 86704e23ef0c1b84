// One photometric level of one problem (a reference and one
// source over a textured plane, five sweep iterations, no filter) three
// ways in one run: the Vulkan passes on the selected device, the same passes
// by the CPU reference, and OpenCV's semi-global block matcher on the pair
// rectified by RectifyAndUndistortStereoImages, each at 320 x 240 and
// 640 x 480 (the benchmark's two arguments). Reported: items_per_second are
// reference pixels per second.
//
//   CORVANE_ALLOW_CPU_GPU=1 sfmkit_mvs_benchmark --benchmark_filter=PatchMatch
#include <cstring>
#include <map>
#include <utility>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include "sfmkit/image/undistortion.h"
#include "sfmkit/mvs/patch_match_reference.h"
#include "sfmkit/mvs/patch_match_test_scene.h"
#include "sfmkit/mvs/patch_match_vulkan.h"
#include "sfmkit/scene/camera.h"

namespace sfmkit::mvs {
namespace {

// The plane problem of one size, built once per size.
testing::PlaneProblem& Problem(int width, int height) {
  // Each size is built on its first request and kept for the rest of the run. Map nodes do not
  // move, so a returned reference stays valid when another size is added.
  static std::map<std::pair<int, int>, testing::PlaneProblem> problems;
  auto [it, added] = problems.try_emplace({width, height});
  if (added) it->second = testing::MakePlaneProblem(width, height, 1);
  // PatchMatchProblem holds raw pointers to its images and maps, so binding is done on the element
  // stored in the map, after the assignment, and not on the temporary.
  testing::BindProblem(&it->second);
  return it->second;
}

// The context is built before the timed loop, so device and pipeline creation are not counted.
// Each iteration pays for the uploads, the allocation, the solve, the depth readback and the
// release.
void BM_PatchMatchVulkanLevel(benchmark::State& state) {
  const int kWidth = static_cast<int>(state.range(0));
  const int kHeight = static_cast<int>(state.range(1));
  testing::PlaneProblem& p = Problem(kWidth, kHeight);
  const PatchMatchOptions options = testing::PlaneOptions();
  PatchMatchVulkan ctx(options);
  for (auto _ : state) {
    ctx.problem_ = p.problem;
    ctx.num_src_images_ = 1;
    ctx.UploadReferenceImage();
    ctx.UploadSourceImages();
    ctx.UploadCameras();
    ctx.AllocateWorkspace();
    ctx.level_seed_ = 1;
    ctx.Run();
    benchmark::DoNotOptimize(ctx.GetDepthMap());
    ctx.ReleaseLevel();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// The level is rebuilt from nothing in each iteration because the passes write their state into
// it; the timing therefore includes the packing and allocation, as in the Vulkan benchmark.
void BM_PatchMatchCpuReferenceLevel(benchmark::State& state) {
  const int kWidth = static_cast<int>(state.range(0));
  const int kHeight = static_cast<int>(state.range(1));
  testing::PlaneProblem& p = Problem(kWidth, kHeight);
  const PatchMatchOptions options = testing::PlaneOptions();
  const Image& ref = p.images[0];
  const Image& src = p.images[1];
  for (auto _ : state) {
    PatchMatchReferenceLevel level;
    level.width = kWidth;
    level.height = kHeight;
    level.num_sources = 1;
    level.ref = ref.GetBitmap().RowMajorData();
    // With one source the padded array size is the image's own size, and one level means no halved
    // copies.
    BuildReferenceSourceArray({src.GetBitmap().RowMajorData()}, {{kWidth, kHeight}}, kWidth,
                              kHeight, 1, &level);
    const auto record = MakePatchMatchCameraRecord(ref, src);
    level.cameras.assign(record.begin(), record.end());
    const float* K = ref.GetK();
    // K is a row-major 3 x 3 matrix, so fx, cx, fy and cy are entries 0, 2, 4 and 5. The shift by
    // 0.5 lets integer x stand for a pixel centre: cx = 160 becomes 159.5, and with fx = 320
    // column 0 maps to -159.5 / 320 = -0.498.
    const float ref_K[4] = {K[0], K[2] - 0.5f, K[4], K[5] - 0.5f};
    const float inv_K[4] = {1 / K[0], -(K[2] - 0.5f) / K[0], 1 / K[4], -(K[5] - 0.5f) / K[4]};
    std::memcpy(level.ref_K, ref_K, sizeof(ref_K));
    std::memcpy(level.ref_inv_K, inv_K, sizeof(inv_K));
    level.AllocateBuffers();
    ReferenceInitPrng(&level, 668265261u);
    ReferenceStatistics(&level, options);
    ReferenceInitNormals(&level, options);
    ReferenceComputeCost(&level, options);
    // Both sweeps of a pair get the same iteration index, so five iterations make ten calls, each
    // starting from what the one before left in the level.
    for (int iteration = 0; iteration < options.num_iterations; ++iteration) {
      ReferenceSweep(&level, options, iteration, true);
      ReferenceSweep(&level, options, iteration, false);
    }
    benchmark::DoNotOptimize(level.depth.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// The factory takes a single focal length, so the parameters are then replaced in the pinhole
// order fx, fy, cx, cy. The principal point stays unshifted here, unlike in ref_K.
Camera PinholeOf(const Image& image) {
  Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, image.GetK()[0],
                                            image.GetWidth(), image.GetHeight());
  camera.params = {image.GetK()[0], image.GetK()[4], image.GetK()[2], image.GetK()[5]};
  return camera;
}

// Pose, rectification and matcher setup run before the loop, so only the matching itself is timed.
void BM_OpenCvStereoSgbm(benchmark::State& state) {
  const int kWidth = static_cast<int>(state.range(0));
  const int kHeight = static_cast<int>(state.range(1));
  testing::PlaneProblem& p = Problem(kWidth, kHeight);
  const Image& ref = p.images[0];
  const Image& src = p.images[1];
  float R[9];
  float T[3];
  RelativePoseOf(ref.GetR(), ref.GetT(), src.GetR(), src.GetT(), R, T);
  Eigen::Matrix3d rotation;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotation(r, c) = R[3 * r + c];
  }
  // The reference is camera 1 and the source camera 2, which fits the relative pose X_source = R
  // X_reference + T.
  const Rigid3d cam2_from_cam1(Eigen::Quaterniond(rotation), Eigen::Vector3d(T[0], T[1], T[2]));
  Bitmap left, right;
  Camera rectified;
  Eigen::Matrix4d Q;
  RectifyAndUndistortStereoImages(UndistortCameraOptions(), ref.GetBitmap(), src.GetBitmap(),
                                  PinholeOf(ref), PinholeOf(src), cam2_from_cam1, &left, &right,
                                  &rectified, &Q);
  cv::Mat left_mat(left.Height(), left.Width(), CV_8UC1, left.RowMajorData().data());
  cv::Mat right_mat(right.Height(), right.Width(), CV_8UC1, right.RowMajorData().data());
  // Minimum disparity 0 with 64 steps searches disparities 0 to 63, using 5 x 5 blocks; the number
  // of steps must be a multiple of 16.
  const cv::Ptr<cv::StereoSGBM> matcher = cv::StereoSGBM::create(0, 64, 5);
  cv::Mat disparity;
  for (auto _ : state) {
    matcher->compute(left_mat, right_mat, disparity);
    benchmark::DoNotOptimize(disparity.data);
  }
  // Counts the pixels of the original reference, not of the rectified image, so the rate compares
  // directly with the other two benchmarks.
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// Wall time is what counts, since the calling thread's CPU time would miss work done on the
// device.
BENCHMARK(BM_PatchMatchVulkanLevel)
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_PatchMatchCpuReferenceLevel)
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// No iteration count is fixed here, so the library picks one that gives a stable time.
BENCHMARK(BM_OpenCvStereoSgbm)
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sfmkit::mvs
