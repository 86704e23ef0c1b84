// Matching speed of the GPU SIFT matcher against OpenCV's brute-force
// matcher on the same feature sets, in one run on one machine. Run by hand;
// on a machine without a GPU set CORVANE_ALLOW_CPU_GPU=1 to use the CPU
// device. Both match every pair of kImages images exhaustively (two nearest
// neighbours both ways, ratio test, cross check) and report pairs per second
// ("pairs/s").
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "sfmkit/feature/sift_matcher.h"
#include "sfmkit/util/vulkan.h"

namespace {

using sfmkit::FeatureDescriptors;

constexpr int kImages = 6;
constexpr int kFeatures = 2000;

// Descriptors of unit length quantised to about 512, as
// the extractor gives them. Every image sees the same scene features, disturbed and in another
// order, so that the pairs have true matches.
const std::vector<std::shared_ptr<const FeatureDescriptors>>& Descriptors() {
  static const auto sets = [] {
    std::mt19937 rng(3);
    std::gamma_distribution<float> magnitude(1.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    Eigen::MatrixXf scene(kFeatures, 128);
    for (int r = 0; r < kFeatures; ++r)
      for (int c = 0; c < 128; ++c) scene(r, c) = magnitude(rng);
    std::vector<std::shared_ptr<const FeatureDescriptors>> out;
    for (int i = 0; i < kImages; ++i) {
      std::vector<int> order(kFeatures);
      for (int r = 0; r < kFeatures; ++r) order[r] = r;
      std::shuffle(order.begin(), order.end(), rng);
      auto set = std::make_shared<FeatureDescriptors>(kFeatures, 128);
      for (int r = 0; r < kFeatures; ++r) {
        Eigen::VectorXf v = scene.row(order[r]).transpose();
        for (int c = 0; c < 128; ++c) v(c) = std::max(0.0f, v(c) * (1.0f + noise(rng)));
        v *= 512.0f / v.norm();
        for (int c = 0; c < 128; ++c)
          (*set)(r, c) = static_cast<uint8_t>(std::min(255.0f, std::round(v(c))));
      }
      out.push_back(std::move(set));
    }
    return out;
  }();
  return sets;
}

void BM_GpuSiftMatcher(benchmark::State& state) {
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  if (!sfmkit::LoadVulkanApi()) {
    state.SkipWithError("Vulkan is not available");
    return;
  }
  auto matcher = sfmkit::GpuSiftFeatureMatcher::Create(sfmkit::SiftMatchingOptions());
  if (matcher == nullptr) {
    state.SkipWithError("no usable GPU (set CORVANE_ALLOW_CPU_GPU=1 for the CPU device)");
    return;
  }
  std::vector<sfmkit::FeatureMatcher::Image> images(kImages);
  for (int i = 0; i < kImages; ++i) {
    images[i].image_id = static_cast<sfmkit::image_t>(i + 1);
    images[i].descriptors = Descriptors()[i];
  }
  int64_t pairs = 0, matches = 0;
  sfmkit::FeatureMatches out;
  for (auto _ : state) {
    for (int i = 0; i < kImages; ++i)
      for (int j = i + 1; j < kImages; ++j) {
        matcher->Match(images[i], images[j], &out);
        matches += static_cast<int64_t>(out.size());
        ++pairs;
      }
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
  state.counters["matches/pair"] = static_cast<double>(matches) / std::max<int64_t>(pairs, 1);
}

void BM_OpenCvBruteForce(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  std::vector<cv::Mat> sets;
  for (const auto& d : Descriptors()) {
    const cv::Mat bytes(static_cast<int>(d->rows()), 128, CV_8UC1, const_cast<uint8_t*>(d->data()));
    cv::Mat floats;
    bytes.convertTo(floats, CV_32F);
    sets.push_back(floats);
  }
  cv::BFMatcher bf(cv::NORM_L2);
  const auto nearest = [&bf](const cv::Mat& a, const cv::Mat& b, std::vector<int>* best) {
    std::vector<std::vector<cv::DMatch>> knn;
    bf.knnMatch(a, b, knn, 2);
    best->assign(knn.size(), -1);
    for (size_t q = 0; q < knn.size(); ++q) {
      if (knn[q].size() == 2 && knn[q][0].distance < 0.8f * knn[q][1].distance &&
          knn[q][0].distance <= 512.0f * 0.7f)
        (*best)[q] = knn[q][0].trainIdx;
    }
  };
  int64_t pairs = 0, matches = 0;
  std::vector<int> forward, reverse;
  for (auto _ : state) {
    for (int i = 0; i < kImages; ++i)
      for (int j = i + 1; j < kImages; ++j) {
        nearest(sets[i], sets[j], &forward);
        nearest(sets[j], sets[i], &reverse);
        for (size_t q = 0; q < forward.size(); ++q)
          matches += forward[q] >= 0 && reverse[forward[q]] == static_cast<int>(q);
        ++pairs;
      }
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
  state.counters["matches/pair"] = static_cast<double>(matches) / std::max<int64_t>(pairs, 1);
}

BENCHMARK(BM_GpuSiftMatcher)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// OpenCV with one thread and with its default thread count (-1).
BENCHMARK(BM_OpenCvBruteForce)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
