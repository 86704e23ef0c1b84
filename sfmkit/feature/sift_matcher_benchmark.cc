// Matching speed of the GPU SIFT matcher against OpenCV's brute-force
// matcher on the same feature sets, in one run on one machine. Run by hand;
// on a machine without a GPU set CORVANE_ALLOW_CPU_GPU=1 to use the CPU
// device. Both match every pair of kImages images exhaustively (two nearest
// neighbours both ways, ratio test, cross check) and report pairs per second
// ("pairs/s"). The "Verified" rows add two-view verification of every pair:
// the engine's estimator on CPU threads while the GPU matches the next
// pairs, as the matching pipeline runs them, against OpenCV's fundamental
// matrix RANSAC after each match.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "sfmkit/estimators/two_view_geometry.h"
#include "sfmkit/feature/sift_matcher.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/vulkan.h"

namespace {

using sfmkit::FeatureDescriptors;

constexpr int kImages = 6;
constexpr int kFeatures = 2000;

constexpr double kFocal = 1200.0;
constexpr double kWidth = 1600.0;
constexpr double kHeight = 1200.0;

struct ImageFeatures {
  std::shared_ptr<const FeatureDescriptors> descriptors;
  std::shared_ptr<const sfmkit::FeatureKeypoints> keypoints;
};

// Descriptors of unit length quantised to about 512, as the extractor gives
// them, and keypoints where the image sees its scene point. Every image sees
// the same scene features from a camera moved along x, disturbed and in
// another order, so that the pairs have true matches and one geometry.
const std::vector<ImageFeatures>& Features() {
  static const auto sets = [] {
    std::mt19937 rng(3), geometry_rng(5);
    std::gamma_distribution<float> magnitude(1.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.15f), pixel(0.0f, 0.5f);
    std::uniform_real_distribution<double> lateral(-4.0, 4.0), depth(8.0, 16.0);
    Eigen::MatrixXf scene(kFeatures, 128);
    std::vector<Eigen::Vector3d> points(kFeatures);
    for (int r = 0; r < kFeatures; ++r) {
      for (int c = 0; c < 128; ++c) scene(r, c) = magnitude(rng);
      points[r] = Eigen::Vector3d(lateral(geometry_rng), 0.75 * lateral(geometry_rng),
                                  depth(geometry_rng));
    }
    std::vector<ImageFeatures> out;
    for (int i = 0; i < kImages; ++i) {
      std::vector<int> order(kFeatures);
      for (int r = 0; r < kFeatures; ++r) order[r] = r;
      std::shuffle(order.begin(), order.end(), rng);
      auto set = std::make_shared<FeatureDescriptors>(kFeatures, 128);
      auto keypoints = std::make_shared<sfmkit::FeatureKeypoints>();
      const Eigen::Vector3d centre(0.4 * i, 0.05 * i, 0.0);
      for (int r = 0; r < kFeatures; ++r) {
        Eigen::VectorXf v = scene.row(order[r]).transpose();
        for (int c = 0; c < 128; ++c) v(c) = std::max(0.0f, v(c) * (1.0f + noise(rng)));
        v *= 512.0f / v.norm();
        for (int c = 0; c < 128; ++c)
          (*set)(r, c) = static_cast<uint8_t>(std::min(255.0f, std::round(v(c))));
        const Eigen::Vector3d p = points[order[r]] - centre;
        const float x = static_cast<float>(kFocal * p.x() / p.z() + kWidth / 2);
        const float y = static_cast<float>(kFocal * p.y() / p.z() + kHeight / 2);
        keypoints->emplace_back(x + pixel(geometry_rng), y + pixel(geometry_rng));
      }
      out.push_back({std::move(set), std::move(keypoints)});
    }
    return out;
  }();
  return sets;
}

// The GPU matcher, or null after marking the benchmark skipped.
std::unique_ptr<sfmkit::FeatureMatcher> CreateGpuMatcher(benchmark::State& state) {
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  if (!sfmkit::LoadVulkanApi()) {
    state.SkipWithError("Vulkan is not available");
    return nullptr;
  }
  auto matcher = sfmkit::GpuSiftFeatureMatcher::Create(sfmkit::SiftMatchingOptions());
  if (matcher == nullptr)
    state.SkipWithError("no usable GPU (set CORVANE_ALLOW_CPU_GPU=1 for the CPU device)");
  return matcher;
}

std::vector<sfmkit::FeatureMatcher::Image> MatcherImages() {
  std::vector<sfmkit::FeatureMatcher::Image> images(kImages);
  for (int i = 0; i < kImages; ++i) {
    images[i].image_id = static_cast<sfmkit::image_t>(i + 1);
    images[i].descriptors = Features()[i].descriptors;
  }
  return images;
}

// The descriptors as OpenCV's float rows.
std::vector<cv::Mat> OpenCvDescriptors() {
  std::vector<cv::Mat> sets;
  for (const auto& image : Features()) {
    const auto& d = image.descriptors;
    const cv::Mat bytes(static_cast<int>(d->rows()), 128, CV_8UC1, const_cast<uint8_t*>(d->data()));
    cv::Mat floats;
    bytes.convertTo(floats, CV_32F);
    sets.push_back(floats);
  }
  return sets;
}

// For every row of a, its nearest row of b when it passes the engine's ratio
// and distance tests, else -1.
void NearestWithRatioTest(cv::BFMatcher& bf, const cv::Mat& a, const cv::Mat& b,
                          std::vector<int>* best) {
  std::vector<std::vector<cv::DMatch>> knn;
  bf.knnMatch(a, b, knn, 2);
  best->assign(knn.size(), -1);
  for (size_t q = 0; q < knn.size(); ++q) {
    if (knn[q].size() == 2 && knn[q][0].distance < 0.8f * knn[q][1].distance &&
        knn[q][0].distance <= 512.0f * 0.7f)
      (*best)[q] = knn[q][0].trainIdx;
  }
}

// Rows of a and b that are each other's accepted nearest neighbour, as
// (row of a, row of b).
std::vector<std::pair<int, int>> CrossCheckedMatches(cv::BFMatcher& bf, const cv::Mat& a,
                                                     const cv::Mat& b) {
  std::vector<int> forward, reverse;
  NearestWithRatioTest(bf, a, b, &forward);
  NearestWithRatioTest(bf, b, a, &reverse);
  std::vector<std::pair<int, int>> out;
  for (size_t q = 0; q < forward.size(); ++q)
    if (forward[q] >= 0 && reverse[forward[q]] == static_cast<int>(q))
      out.emplace_back(static_cast<int>(q), forward[q]);
  return out;
}

void BM_GpuSiftMatcher(benchmark::State& state) {
  auto matcher = CreateGpuMatcher(state);
  if (matcher == nullptr) return;
  const std::vector<sfmkit::FeatureMatcher::Image> images = MatcherImages();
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
  const std::vector<cv::Mat> sets = OpenCvDescriptors();
  cv::BFMatcher bf(cv::NORM_L2);
  int64_t pairs = 0, matches = 0;
  for (auto _ : state) {
    for (int i = 0; i < kImages; ++i)
      for (int j = i + 1; j < kImages; ++j) {
        matches += static_cast<int64_t>(CrossCheckedMatches(bf, sets[i], sets[j]).size());
        ++pairs;
      }
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
  state.counters["matches/pair"] = static_cast<double>(matches) / std::max<int64_t>(pairs, 1);
}

std::vector<Eigen::Vector2d> Positions(const sfmkit::FeatureKeypoints& keypoints) {
  std::vector<Eigen::Vector2d> out;
  for (const auto& k : keypoints) out.emplace_back(k.x, k.y);
  return out;
}

// GPU matching on this thread, each pair's verification handed to a pool of
// state.range(0) threads as soon as its matches are there.
void BM_GpuSiftMatcherVerified(benchmark::State& state) {
  auto matcher = CreateGpuMatcher(state);
  if (matcher == nullptr) return;
  const sfmkit::Camera camera = sfmkit::Camera::CreateFromModelId(
      1, sfmkit::CameraModelId::kSimpleRadial, kFocal, static_cast<size_t>(kWidth),
      static_cast<size_t>(kHeight));
  const std::vector<sfmkit::FeatureMatcher::Image> images = MatcherImages();
  std::vector<std::vector<Eigen::Vector2d>> points(kImages);
  for (int i = 0; i < kImages; ++i) points[i] = Positions(*Features()[i].keypoints);
  const sfmkit::TwoViewGeometryOptions options;
  sfmkit::ThreadPool pool(static_cast<int>(state.range(0)));
  std::atomic<int64_t> inliers{0};
  int64_t pairs = 0;
  for (auto _ : state) {
    for (int i = 0; i < kImages; ++i)
      for (int j = i + 1; j < kImages; ++j) {
        auto matches = std::make_shared<sfmkit::FeatureMatches>();
        matcher->Match(images[i], images[j], matches.get());
        pool.AddTask([&, i, j, matches] {
          const sfmkit::TwoViewGeometry geometry = sfmkit::EstimateTwoViewGeometry(
              camera, points[i], camera, points[j], *matches, options);
          inliers += static_cast<int64_t>(geometry.inlier_matches.size());
        });
        ++pairs;
      }
    pool.Wait();
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
  state.counters["inliers/pair"] = static_cast<double>(inliers) / std::max<int64_t>(pairs, 1);
}

// OpenCV's brute-force matcher both ways with the ratio test and cross
// check, then findFundamentalMat's RANSAC, pair after pair; OpenCV spreads
// its own work over state.range(0) threads (-1: its default).
void BM_OpenCvBruteForceVerified(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  const std::vector<cv::Mat> sets = OpenCvDescriptors();
  std::vector<std::vector<cv::Point2f>> points;
  for (const auto& image : Features()) {
    std::vector<cv::Point2f> p;
    for (const auto& k : *image.keypoints) p.emplace_back(k.x, k.y);
    points.push_back(std::move(p));
  }
  cv::BFMatcher bf(cv::NORM_L2);
  const sfmkit::TwoViewGeometryOptions options;
  int64_t pairs = 0, inliers = 0;
  for (auto _ : state) {
    for (int i = 0; i < kImages; ++i)
      for (int j = i + 1; j < kImages; ++j) {
        std::vector<cv::Point2f> p1, p2;
        for (const auto& [q, t] : CrossCheckedMatches(bf, sets[i], sets[j])) {
          p1.push_back(points[i][q]);
          p2.push_back(points[j][t]);
        }
        if (p1.size() >= 8) {
          cv::Mat mask;
          cv::findFundamentalMat(p1, p2, cv::FM_RANSAC, options.ransac_options.max_error,
                                 options.ransac_options.confidence, mask);
          inliers += cv::countNonZero(mask);
        }
        ++pairs;
      }
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
  state.counters["inliers/pair"] = static_cast<double>(inliers) / std::max<int64_t>(pairs, 1);
}

BENCHMARK(BM_GpuSiftMatcher)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// OpenCV with one thread and with its default thread count (-1).
BENCHMARK(BM_OpenCvBruteForce)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Verification on one thread and on as many threads as the engine gives it.
BENCHMARK(BM_GpuSiftMatcherVerified)
    ->Arg(1)
    ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_OpenCvBruteForceVerified)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
