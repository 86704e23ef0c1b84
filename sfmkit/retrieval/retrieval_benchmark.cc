// Retrieval against exhaustive pairing on synthetic image sequences of
// growing size.
//
// The scene: N images along a closed path; scene points sit along the path
// (20 per image step) and image i sees the points within three steps of it
// (each with probability 0.8), at positions shifted with the image, with the
// point's random SIFT-like descriptor plus noise. A pair is matched by a
// nearest-neighbour search with a ratio test (faiss flat L2, one thread) and
// counts as verified when at least 15 of its matches join the same scene
// point. Exhaustive pairing matches every pair; retrieval builds a 256-word
// visual index on a sample of the descriptors, indexes every image and
// matches each image with its 10 best retrieved images.
//
// Counters: pairs matched, verified pairs found, and (for retrieval) the
// fraction of the exhaustive run's verified pairs it finds. The time covers
// pairing (index building, adding and querying for retrieval) plus matching.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <faiss/IndexFlat.h>

#include "sfmkit/retrieval/visual_index.h"

namespace sfmkit {
namespace {

constexpr int kPointsPerStep = 20;
constexpr int kViewRadius = 3;
constexpr int kMinNumVerifiedMatches = 15;
constexpr int kNumRetrieved = 10;

struct SyntheticImage {
  FeatureKeypoints keypoints;
  VisualIndexDescriptors descriptors;
  std::vector<int> point_ids;
};

std::vector<SyntheticImage> MakeSequence(const int num_images) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> unit(0, 1);
  std::normal_distribution<float> noise(0, 6);
  const int num_points = num_images * kPointsPerStep;
  std::vector<std::vector<float>> point_descriptors(num_points, std::vector<float>(128));
  std::vector<float> point_y(num_points);
  for (int p = 0; p < num_points; ++p) {
    for (float& value : point_descriptors[p]) value = static_cast<float>(byte(rng));
    point_y[p] = 400 * unit(rng);
  }
  std::vector<SyntheticImage> images(num_images);
  for (int i = 0; i < num_images; ++i) {
    SyntheticImage& image = images[i];
    std::vector<std::vector<float>> rows;
    for (int step = -kViewRadius; step < kViewRadius; ++step) {
      for (int k = 0; k < kPointsPerStep; ++k) {
        if (unit(rng) > 0.8f) continue;
        const int p = ((i + step + num_images) % num_images) * kPointsPerStep + k;
        const float offset = static_cast<float>(step) + static_cast<float>(k) / kPointsPerStep;
        image.keypoints.emplace_back(300 + 100 * offset, point_y[p], 2.0f, 0.0f);
        image.point_ids.push_back(p);
        std::vector<float> row = point_descriptors[p];
        for (float& value : row) value = std::clamp(value + noise(rng), 0.0f, 255.0f);
        rows.push_back(std::move(row));
      }
    }
    image.descriptors.resize(static_cast<Eigen::Index>(rows.size()), 128);
    for (size_t r = 0; r < rows.size(); ++r) {
      for (int j = 0; j < 128; ++j) image.descriptors(static_cast<Eigen::Index>(r), j) = rows[r][j];
    }
  }
  return images;
}

// Matches every pair with a ratio test; returns the verified pairs.
std::set<std::pair<int, int>> MatchPairs(const std::vector<SyntheticImage>& images,
                                         const std::set<std::pair<int, int>>& pairs) {
  omp_set_num_threads(1);
  std::vector<faiss::IndexFlatL2> indexes;
  indexes.reserve(images.size());
  for (const SyntheticImage& image : images) {
    indexes.emplace_back(128);
    indexes.back().add(image.descriptors.rows(), image.descriptors.data());
  }
  std::set<std::pair<int, int>> verified;
  std::vector<float> distances;
  std::vector<faiss::Index::idx_t> labels;
  for (const auto& [a, b] : pairs) {
    const SyntheticImage& query = images[a];
    distances.resize(2 * query.descriptors.rows());
    labels.resize(2 * query.descriptors.rows());
    indexes[b].search(query.descriptors.rows(), query.descriptors.data(), 2, distances.data(),
                      labels.data());
    int num_correct = 0;
    for (Eigen::Index q = 0; q < query.descriptors.rows(); ++q) {
      if (labels[2 * q] < 0 || distances[2 * q] > 0.64f * distances[2 * q + 1]) continue;
      if (images[b].point_ids[labels[2 * q]] == query.point_ids[q]) ++num_correct;
    }
    if (num_correct >= kMinNumVerifiedMatches) verified.insert({a, b});
  }
  return verified;
}

std::set<std::pair<int, int>> ExhaustivePairs(int num_images) {
  std::set<std::pair<int, int>> pairs;
  for (int a = 0; a < num_images; ++a) {
    for (int b = a + 1; b < num_images; ++b) pairs.insert({a, b});
  }
  return pairs;
}

std::set<std::pair<int, int>> RetrievalPairs(const std::vector<SyntheticImage>& images) {
  VisualIndexDescriptors training(0, 128);
  for (size_t i = 0; i < images.size(); i += 3) {
    training.conservativeResize(training.rows() + images[i].descriptors.rows(), 128);
    training.bottomRows(images[i].descriptors.rows()) = images[i].descriptors;
  }
  auto index = VisualIndex::Create(128, 64);
  VisualIndex::BuildOptions build;
  build.num_visual_words = 256;
  build.num_iterations = 20;
  build.num_rounds = 1;
  build.num_checks = 64;
  build.num_threads = 1;
  index->Build(build, training);
  VisualIndex::IndexOptions add;
  add.num_threads = 1;
  for (size_t i = 0; i < images.size(); ++i) {
    index->Add(add, static_cast<int>(i), images[i].keypoints, images[i].descriptors);
  }
  index->Prepare();
  VisualIndex::QueryOptions query;
  query.max_num_images = kNumRetrieved + 1;  // the image itself comes back too
  query.num_threads = 1;
  std::set<std::pair<int, int>> pairs;
  std::vector<ImageScore> scores;
  for (size_t i = 0; i < images.size(); ++i) {
    index->Query(query, images[i].descriptors, &scores);
    for (const ImageScore& score : scores) {
      const int a = static_cast<int>(i);
      if (score.image_id == a) continue;
      pairs.insert({std::min(a, score.image_id), std::max(a, score.image_id)});
    }
  }
  return pairs;
}

void BM_ExhaustivePairing(benchmark::State& state) {
  const int num_images = static_cast<int>(state.range(0));
  const std::vector<SyntheticImage> images = MakeSequence(num_images);
  size_t num_pairs = 0;
  size_t num_verified = 0;
  for (auto _ : state) {
    const std::set<std::pair<int, int>> pairs = ExhaustivePairs(num_images);
    const std::set<std::pair<int, int>> verified = MatchPairs(images, pairs);
    num_pairs = pairs.size();
    num_verified = verified.size();
  }
  state.counters["pairs"] = static_cast<double>(num_pairs);
  state.counters["verified"] = static_cast<double>(num_verified);
}

void BM_RetrievalPairing(benchmark::State& state) {
  const int num_images = static_cast<int>(state.range(0));
  const std::vector<SyntheticImage> images = MakeSequence(num_images);
  const std::set<std::pair<int, int>> exhaustive_verified =
      MatchPairs(images, ExhaustivePairs(num_images));
  size_t num_pairs = 0;
  size_t num_found = 0;
  for (auto _ : state) {
    const std::set<std::pair<int, int>> pairs = RetrievalPairs(images);
    const std::set<std::pair<int, int>> verified = MatchPairs(images, pairs);
    num_pairs = pairs.size();
    num_found = 0;
    for (const auto& pair : verified) num_found += exhaustive_verified.count(pair);
  }
  state.counters["pairs"] = static_cast<double>(num_pairs);
  state.counters["verified"] = static_cast<double>(num_found);
  state.counters["recall"] =
      exhaustive_verified.empty()
          ? 0.0
          : static_cast<double>(num_found) / static_cast<double>(exhaustive_verified.size());
}

BENCHMARK(BM_ExhaustivePairing)->Arg(30)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_RetrievalPairing)->Arg(30)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace sfmkit

BENCHMARK_MAIN();
