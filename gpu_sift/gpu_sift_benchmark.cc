// Feature extraction speed of GpuSift against OpenCV's SIFT on the same
// synthetic grey images, in one run on one machine. Run by hand; on a
// machine without a GPU set CORVANE_ALLOW_CPU_GPU=1 to use the CPU device.
// Each benchmark reports images per second ("images/s") and the keypoints
// it found per image; the size argument picks 640 x 480 images (0) or
// 1600 x 1200 images with about as many keypoints as the engine keeps by
// default (1), where OpenCV is asked for the same number. The GpuSift rows
// also report the GPU time of each detection stage in milliseconds per image
// (from timestamps, where the device has them) and the device memory the
// instance holds for one image ("device MiB").
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/gpu_sift_instance.h"
#include "gpu_sift/gpuenv.h"
#include "gpu_sift/synthetic_images.h"

namespace {

constexpr int kImages = 4;

struct ImageSet {
  int width;
  int height;
  int blobs;
  int opencv_features;  // 0: all
  std::vector<std::vector<uint8_t>> images;
};

const ImageSet& Images(int64_t size) {
  static const std::vector<ImageSet> sets = [] {
    std::vector<ImageSet> out = {{640, 480, 400, 0, {}}, {1600, 1200, 16000, 8192, {}}};
    std::mt19937 rng(1);
    for (ImageSet& set : out) {
      std::uniform_real_distribution<float> ux(0.0f, static_cast<float>(set.width)),
          uy(0.0f, static_cast<float>(set.height)), us(1.0f, 12.0f), ua(-100.0f, 150.0f);
      for (int i = 0; i < kImages; ++i) {
        std::vector<gpusift_test::Blob> blobs;
        for (int b = 0; b < set.blobs; ++b) blobs.push_back({ux(rng), uy(rng), us(rng), ua(rng)});
        set.images.push_back(gpusift_test::BlobImage(set.width, set.height, blobs, 90.0f, 5.0f));
      }
    }
    return out;
  }();
  return sets[static_cast<size_t>(size)];
}

// Device memory held for detection: the pyramid images, the input images and
// the feature buffers.
double DeviceMebibytes(const SiftMemory& m) {
  VkDeviceSize bytes = m.input.memory_size + m.conversion.memory_size;
  for (const SiftOctave& o : m.octaves)
    bytes += o.blurred.memory_size + o.dog.memory_size + o.blur_tmp.memory_size;
  bytes += m.sift_buffer_size * m.sift_buffers.size();
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_GpuSift(benchmark::State& state) {
  if (gpuenv_getInstance() == VK_NULL_HANDLE) {
    gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
    if (gpusift_loadVulkan() != GPUSIFT_SUCCESS) {
      state.SkipWithError("Vulkan is not available");
      return;
    }
  }
  const ImageSet& set = Images(state.range(1));
  gpusift_Config config = gpusift_getDefaultConfig();
  config.input_image_max_size = static_cast<uint32_t>(set.width * set.height);
  config.max_nb_sift_per_buffer = 50000;
  config.use_domain_size_pooling = static_cast<uint8_t>(state.range(0));
  gpusift_Instance instance = nullptr;
  if (gpusift_createInstance(&instance, &config) != GPUSIFT_SUCCESS) {
    state.SkipWithError("no usable GPU (set CORVANE_ALLOW_CPU_GPU=1 for the CPU device)");
    return;
  }
  const uint32_t w = static_cast<uint32_t>(set.width), h = static_cast<uint32_t>(set.height);
  std::vector<gpusift_Feature> features(config.max_nb_sift_per_buffer);
  // The first detection at a new resolution rebuilds the pyramid images.
  SiftDetector* detector = instance->detector;
  const bool timed = SiftDetector_enableStageTiming(detector);
  gpusift_detectFeatures(instance, set.images[0].data(), w, h, 0);
  gpusift_getFeaturesNumber(instance, 0);
  int64_t images = 0, keypoints = 0;
  std::map<std::string, double> stage_ms;
  for (auto _ : state) {
    for (const auto& image : set.images) {
      gpusift_detectFeatures(instance, image.data(), w, h, 0);
      const uint32_t n = gpusift_getFeaturesNumber(instance, 0);
      gpusift_downloadFeatures(instance, features.data(), 0);
      for (const SiftStageTime& t : SiftDetector_stageTimes(detector))
        stage_ms[std::string("ms ") + t.stage] += t.milliseconds;
      keypoints += n;
      ++images;
    }
  }
  state.counters["images/s"] = benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
  state.counters["keypoints/image"] = static_cast<double>(keypoints) / std::max<int64_t>(images, 1);
  if (timed)
    for (const auto& [stage, ms] : stage_ms)
      state.counters[stage] = ms / static_cast<double>(std::max<int64_t>(images, 1));
  state.counters["device MiB"] = DeviceMebibytes(*instance->memory);
  gpusift_destroyInstance(&instance);
}

void BM_OpenCvSift(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  const ImageSet& set = Images(state.range(1));
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(set.opencv_features);
  int64_t images = 0, keypoints = 0;
  for (auto _ : state) {
    for (const auto& image : set.images) {
      const cv::Mat mat(set.height, set.width, CV_8UC1, const_cast<uint8_t*>(image.data()));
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

// With domain-size pooling (the default) and without, at both sizes.
BENCHMARK(BM_GpuSift)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
// OpenCV with one thread and with its default thread count (-1), at both sizes.
BENCHMARK(BM_OpenCvSift)
    ->ArgsProduct({{1, -1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
