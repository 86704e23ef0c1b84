// Feature extraction speed of GpuSift against OpenCV's SIFT on the same
// synthetic grey images, in one run on one machine. Run by hand; on a
// machine without a GPU set CORVANE_ALLOW_CPU_GPU=1 to use the CPU device.
// Each benchmark reports images per second ("images/s").
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/gpuenv.h"
#include "gpu_sift/synthetic_images.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kImages = 4;

const std::vector<std::vector<uint8_t>>& Images() {
  static const std::vector<std::vector<uint8_t>> images = [] {
    std::vector<std::vector<uint8_t>> out;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> ux(0.0f, kWidth), uy(0.0f, kHeight), us(1.0f, 12.0f),
        ua(-100.0f, 150.0f);
    for (int i = 0; i < kImages; ++i) {
      std::vector<gpusift_test::Blob> blobs;
      for (int b = 0; b < 400; ++b) blobs.push_back({ux(rng), uy(rng), us(rng), ua(rng)});
      out.push_back(gpusift_test::BlobImage(kWidth, kHeight, blobs, 90.0f));
    }
    return out;
  }();
  return images;
}

void BM_GpuSift(benchmark::State& state) {
  if (gpuenv_getInstance() == VK_NULL_HANDLE) {
    gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
    if (gpusift_loadVulkan() != GPUSIFT_SUCCESS) {
      state.SkipWithError("Vulkan is not available");
      return;
    }
  }
  gpusift_Config config = gpusift_getDefaultConfig();
  config.input_image_max_size = kWidth * kHeight;
  config.max_nb_sift_per_buffer = 20000;
  config.use_domain_size_pooling = static_cast<uint8_t>(state.range(0));
  gpusift_Instance instance = nullptr;
  if (gpusift_createInstance(&instance, &config) != GPUSIFT_SUCCESS) {
    state.SkipWithError("no usable GPU (set CORVANE_ALLOW_CPU_GPU=1 for the CPU device)");
    return;
  }
  std::vector<gpusift_Feature> features(config.max_nb_sift_per_buffer);
  // The first detection at a new resolution rebuilds the pyramid images.
  gpusift_detectFeatures(instance, Images()[0].data(), kWidth, kHeight, 0);
  gpusift_getFeaturesNumber(instance, 0);
  int64_t images = 0, keypoints = 0;
  for (auto _ : state) {
    for (const auto& image : Images()) {
      gpusift_detectFeatures(instance, image.data(), kWidth, kHeight, 0);
      const uint32_t n = gpusift_getFeaturesNumber(instance, 0);
      gpusift_downloadFeatures(instance, features.data(), 0);
      keypoints += n;
      ++images;
    }
  }
  state.counters["images/s"] = benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
  state.counters["keypoints/image"] = static_cast<double>(keypoints) / std::max<int64_t>(images, 1);
  gpusift_destroyInstance(&instance);
}

void BM_OpenCvSift(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  int64_t images = 0, keypoints = 0;
  for (auto _ : state) {
    for (const auto& image : Images()) {
      const cv::Mat mat(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(image.data()));
      std::vector<cv::KeyPoint> points;
      cv::Mat descriptors;
      sift->detectAndCompute(mat, cv::noArray(), points, descriptors);
      keypoints += static_cast<int64_t>(points.size());
      ++images;
    }
  }
  state.counters["images/s"] = benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
  state.counters["keypoints/image"] = static_cast<double>(keypoints) / std::max<int64_t>(images, 1);
}

// With domain-size pooling (the default) and without.
BENCHMARK(BM_GpuSift)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// OpenCV with one thread and with its default thread count (0 = all).
BENCHMARK(BM_OpenCvSift)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
