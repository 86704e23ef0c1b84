#include "sfmkit/feature/sift_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/feature/sift_extractor.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

using testing::HasSubstr;

constexpr float kInf = std::numeric_limits<float>::infinity();

using testutil::ThrownMessage;

gpusift_Match NN(uint32_t query, uint32_t nn1, float d1, float d2) {
  return gpusift_Match{query, nn1, 0, d1, d2};
}

// Keypoints of decreasing scale: scales[i] at position positions[i].
FeatureKeypoints ScaledKeypoints(const std::vector<float>& scales,
                                 const std::vector<Eigen::Vector2f>& positions) {
  FeatureKeypoints keypoints;
  for (size_t i = 0; i < scales.size(); ++i)
    keypoints.emplace_back(positions[i].x(), positions[i].y(), scales[i], 0.0f);
  return keypoints;
}

std::vector<uint32_t> Rows(std::initializer_list<uint32_t> rows) { return rows; }

TEST(SelectFeaturesForMatching, KeepsEveryScaleBandAndSpreadsOverTheImage) {
  const std::vector<Eigen::Vector2f> corner(8, Eigen::Vector2f(1, 1));
  // Scales 8, 8, 8, 8, 4, 4, 2, 1: bands (8, 4], (4, 2], (2, 1] hold rows
  // 0-3, 4-5 and 6-7.
  const FeatureKeypoints banded = ScaledKeypoints({8, 8, 8, 8, 4, 4, 2, 1}, corner);
  const FeatureKeypoints unsorted = ScaledKeypoints({1, 8, 8, 8, 4, 4, 2, 8}, corner);
  // Two bands, the first spread over four grid cells of a 80 x 80 image.
  const FeatureKeypoints spread = ScaledKeypoints(
      {4, 4, 4, 4, 4, 4, 1, 1}, {{1, 1}, {2, 1}, {3, 1}, {79, 1}, {1, 79}, {79, 79}, {5, 5}, {6, 6}});
  struct Case {
    const FeatureKeypoints* keypoints;
    size_t num_rows;
    size_t count;
    float width, height;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {&banded, 8, 8, 0, 0, Rows({0, 1, 2, 3, 4, 5, 6, 7})},  // all rows fit
      {&banded, 8, 20, 0, 0, Rows({0, 1, 2, 3, 4, 5, 6, 7})},
      {nullptr, 8, 3, 0, 0, Rows({0, 1, 2})},    // no keypoints
      {&banded, 9, 3, 0, 0, Rows({0, 1, 2})},    // keypoints of another count
      {&unsorted, 8, 3, 0, 0, Rows({0, 1, 2})},  // not ordered by scale
      // Three bands, 3 / 3 = 1 each.
      {&banded, 8, 3, 0, 0, Rows({0, 4, 6})},
      // 5 / 3 = 1 each, the two left over to the first two bands.
      {&banded, 8, 5, 0, 0, Rows({0, 1, 4, 5, 6})},
      // The last band has 2 rows: its extra goes to the first band.
      {&banded, 8, 7, 0, 0, Rows({0, 1, 2, 4, 5, 6, 7})},
      // Without an image size the first rows of each band; with one, the
      // band's quota of 3 goes round the grid cells.
      {&spread, 8, 5, 0, 0, Rows({0, 1, 2, 6, 7})},
      {&spread, 8, 5, 80, 80, Rows({0, 3, 4, 6, 7})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::SelectFeaturesForMatching(c.keypoints, c.num_rows, c.count, c.width, c.height),
              c.expected)
        << "count " << c.count << " width " << c.width;
  }
}

TEST(FilterNearestNeighborMatches, CrossRatioAndDistanceTests) {
  struct Case {
    std::string name;
    std::vector<gpusift_Match> forward, reverse;
    double max_distance;
    FeatureMatches expected;
  };
  const std::vector<Case> cases = {
      {"ratio alone without reverse records",
       {NN(0, 2, 10, 100), NN(1, 0, 90, 100), NN(2, 1, 10, kInf), NN(3, 1, 0, 0), NN(4, 1, kInf, kInf)},
       {},
       0,
       {{0, 2}, {2, 1}}},
      {"cross check drops a reverse neighbour elsewhere",
       {NN(0, 1, 10, 100), NN(1, 0, 10, 100), NN(2, 2, 10, 100)},
       {NN(0, 1, 10, 100), NN(1, 0, 10, 100), NN(2, 0, 10, 100)},
       0,
       {{0, 1}, {1, 0}}},
      {"reverse ratio test", {NN(0, 0, 10, 100), NN(1, 1, 10, 100)}, {NN(0, 0, 10, 100), NN(1, 1, 90, 100)},
       0, {{0, 0}}},
      {"reverse index beyond the reverse records", {NN(0, 5, 10, 100)}, {NN(0, 0, 10, 100)}, 0, {}},
      {"distance limit 512 * 0.7 = 358.4",
       {NN(0, 0, 358.4f, kInf), NN(1, 1, 358.5f, kInf)},
       {},
       0.7,
       {{0, 0}}},
  };
  for (const Case& c : cases) {
    FeatureMatches out;
    internal::FilterNearestNeighborMatches(c.forward, c.reverse, 0.8f, c.max_distance, 0, nullptr,
                                           0, 0, &out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ReverseQueries, NamesTheNearestNeighboursOfRecordsPassingTheirTests) {
  struct Case {
    std::string name;
    std::vector<gpusift_Match> forward;
    double max_distance;
    size_t num_records2;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"passing records, ascending and each once",
       {NN(0, 3, 10, 100), NN(1, 1, 10, 100), NN(2, 3, 20, 100)}, 0, 5, {1, 3}},
      {"failed ratio tests name nothing", {NN(0, 0, 90, 100), NN(1, 2, 0, 0), NN(2, 1, 10, 100)}, 0, 3, {1}},
      {"distance limit 512 * 0.7 = 358.4", {NN(0, 0, 358.4f, kInf), NN(1, 1, 358.5f, kInf)}, 0.7, 2, {0}},
      {"neighbours beyond image 2", {NN(0, 7, 10, 100)}, 0, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(internal::ReverseQueries(c.forward, 0.8f, c.max_distance, c.num_records2), c.expected)
        << c.name;
}

TEST(FilterNearestNeighborMatches, CapKeepsNearestOrSpreadsOverStrata) {
  // Image 1: features 0-3 crowded in the top-left cell, 4 and 5 elsewhere.
  FeatureKeypoints keypoints1 = ScaledKeypoints(
      {1, 1, 1, 1, 1, 1}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {90, 90}, {90, 10}});
  std::vector<gpusift_Match> forward;
  for (uint32_t i = 0; i < 6; ++i) forward.push_back(NN(i, i, 10.0f + i, 1000));
  FeatureMatches nearest;
  internal::FilterNearestNeighborMatches(forward, {}, 0.8f, 0, 3, &keypoints1, 0, 0, &nearest);
  std::sort(nearest.begin(), nearest.end(),
            [](const FeatureMatch& a, const FeatureMatch& b) { return a.point2D_idx1 < b.point2D_idx1; });
  EXPECT_EQ(nearest, (FeatureMatches{{0, 0}, {1, 1}, {2, 2}}));  // zero image size

  FeatureMatches spread;
  internal::FilterNearestNeighborMatches(forward, {}, 0.8f, 0, 3, &keypoints1, 100, 100, &spread);
  EXPECT_EQ(spread, (FeatureMatches{{0, 0}, {4, 4}, {5, 5}}));  // one per stratum, by distance

  // A match of a keypoint that image 1 does not have is a broken invariant.
  FeatureKeypoints short_list(keypoints1.begin(), keypoints1.begin() + 2);
  EXPECT_THAT(ThrownMessage([&] {
                FeatureMatches out;
                internal::FilterNearestNeighborMatches(forward, {}, 0.8f, 0, 3, &short_list, 100,
                                                       100, &out);
              }),
              HasSubstr("idx < cap_keypoints1->size()"));
}

TEST(ComputeFundamentalInlierRatio, SampsonDistanceWithinTheError) {
  // Pure horizontal motion: F = [e]x with e = (1, 0, 0) makes matches with
  // equal y consistent.
  Eigen::Matrix3d F;
  F << 0, 0, 0, 0, 0, -1, 0, 1, 0;
  const FeatureKeypoints k1 = {{10, 10}, {20, 20}, {30, 30}, {40, 40}};
  const FeatureKeypoints k2 = {{15, 10}, {25, 20.5}, {35, 38}, {45, 60}};
  const FeatureMatches matches = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  EXPECT_DOUBLE_EQ(internal::ComputeFundamentalInlierRatio(F, k1, k2, matches, 1.0), 0.5);
  EXPECT_DOUBLE_EQ(internal::ComputeFundamentalInlierRatio(F, k1, k2, matches, 20.0), 1.0);
  // Out-of-range matches count in the divisor only.
  const FeatureMatches with_bad = {{0, 0}, {9, 0}};
  EXPECT_DOUBLE_EQ(internal::ComputeFundamentalInlierRatio(F, k1, k2, with_bad, 1.0), 0.5);
  Eigen::Matrix3d nan_F = F;
  nan_F(0, 0) = std::nan("");
  EXPECT_EQ(internal::ComputeFundamentalInlierRatio(nan_F, k1, k2, matches, 1.0), 0.0);
  EXPECT_EQ(internal::ComputeFundamentalInlierRatio(Eigen::Matrix3d::Zero(), k1, k2, matches, 1.0), 0.0);
  EXPECT_EQ(internal::ComputeFundamentalInlierRatio(F, k1, k2, {}, 1.0), 0.0);
}

TEST(InvertByCofactors, MatchesTheInverse) {
  Eigen::Matrix3f H;
  H << 1.2f, 0.1f, 5, -0.2f, 0.9f, -3, 0.001f, 0.002f, 1;
  EXPECT_TRUE((internal::InvertByCofactors(H) * H).isIdentity(1e-5f));
}

TEST(FeatureRecords, PlainAndGuidedRecords) {
  FeatureDescriptors descriptors(3, 128);
  for (int r = 0; r < 3; ++r)
    for (int b = 0; b < 128; ++b) descriptors(r, b) = static_cast<uint8_t>(r * 50 + b);
  const auto plain = internal::MakeSelectedFeatureRecords(descriptors, {2, 0});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].sigma, 1.0f);
  EXPECT_EQ(plain[0].x, 0.0f);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(plain[0].descriptor)[5], 105);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(plain[1].descriptor)[5], 5);
  EXPECT_THAT(ThrownMessage([&] { internal::MakeSelectedFeatureRecords(descriptors, {3}); }),
              HasSubstr("src < static_cast<uint32_t>(descriptors.rows())"));

  const FeatureKeypoints keypoints = {FeatureKeypoint(1, 2, 3.0f, 0.5f), FeatureKeypoint(4, 5),
                                      FeatureKeypoint(6, 7, 2.0f, -1.0f)};
  const auto guided = internal::MakeGuidedFeatureRecords(descriptors, keypoints);
  ASSERT_EQ(guided.size(), 3u);
  EXPECT_EQ(guided[2].x, 6.0f);
  EXPECT_EQ(guided[2].y, 7.0f);
  EXPECT_NEAR(guided[0].sigma, 3.0f, 1e-6);
  EXPECT_NEAR(guided[0].orientation, 0.5f, 1e-6);
  EXPECT_NEAR(guided[2].orientation, -1.0f, 1e-6);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(guided[1].descriptor)[0], 50);
}

// ---------------------------------------------------------------------------
// On the GPU (the CPU Vulkan device in tests).

// A smooth random texture: random grey values on a lattice of `spacing`
// pixels, interpolated with a cosine ramp, plus a finer lattice.
std::vector<uint8_t> NoiseCanvas(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  const auto layer = [&](int spacing, float amplitude, std::vector<float>* out) {
    const int nx = width / spacing + 2, ny = height / spacing + 2;
    std::vector<float> lattice(static_cast<size_t>(nx) * ny);
    for (float& v : lattice) v = value(rng);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const float fx = static_cast<float>(x) / spacing, fy = static_cast<float>(y) / spacing;
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        const float tx = (1 - std::cos((fx - ix) * static_cast<float>(M_PI))) / 2;
        const float ty = (1 - std::cos((fy - iy) * static_cast<float>(M_PI))) / 2;
        const auto at = [&](int i, int j) { return lattice[static_cast<size_t>(j) * nx + i]; };
        const float top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
        const float bottom = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
        (*out)[static_cast<size_t>(y) * width + x] += amplitude * (top * (1 - ty) + bottom * ty);
      }
  };
  std::vector<float> sum(static_cast<size_t>(width) * height, 0.0f);
  layer(9, 150.0f, &sum);
  layer(4, 60.0f, &sum);
  std::vector<uint8_t> pixels(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) pixels[i] = static_cast<uint8_t>(std::lround(20 + sum[i]));
  return pixels;
}

Bitmap Crop(const std::vector<uint8_t>& canvas, int canvas_width, int x0, int y0, int width,
            int height) {
  Bitmap bitmap(width, height, false);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      bitmap.RowMajorData()[static_cast<size_t>(y) * width + x] =
          canvas[static_cast<size_t>(y + y0) * canvas_width + x + x0];
  return bitmap;
}

struct View {
  std::shared_ptr<FeatureKeypoints> keypoints = std::make_shared<FeatureKeypoints>();
  std::shared_ptr<FeatureDescriptors> descriptors = std::make_shared<FeatureDescriptors>();
};

// Two 128 x 128 views of one texture; view 2 is view 1 moved by kShift, so
// a point (x, y) of view 1 is (x, y) - kShift in view 2.
const Eigen::Vector2f kShift(14, 9);

class GpuSiftMatcherTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
    ASSERT_TRUE(LoadVulkanApi());
    SiftExtractionOptions options;
    options.max_image_size = 128;
    auto extractor = GpuSiftFeatureExtractor::Create(options);
    ASSERT_NE(extractor, nullptr);
    const int canvas_width = 160;
    const std::vector<uint8_t> canvas = NoiseCanvas(canvas_width, 150, 7);
    const std::vector<uint8_t> other = NoiseCanvas(canvas_width, 150, 99);
    views_ = new std::vector<View>(3);
    const Bitmap bitmaps[] = {
        Crop(canvas, canvas_width, 4, 6, 128, 128),
        Crop(canvas, canvas_width, 4 + static_cast<int>(kShift.x()),
             6 + static_cast<int>(kShift.y()), 128, 128),
        Crop(other, canvas_width, 0, 0, 128, 128)};
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(extractor->Extract(bitmaps[i], (*views_)[i].keypoints.get(),
                                     (*views_)[i].descriptors.get()));
  }
  static void TearDownTestSuite() {
    delete views_;
    views_ = nullptr;
  }

  static FeatureMatcher::Image MakeImage(image_t id, int view,
                                         std::shared_ptr<const Camera> camera = nullptr) {
    FeatureMatcher::Image image;
    image.image_id = id;
    image.descriptors = (*views_)[view].descriptors;
    image.keypoints = (*views_)[view].keypoints;
    image.camera = std::move(camera);
    return image;
  }

  // The share of matches whose keypoints lie where the shift puts them.
  static double ShareConsistent(const FeatureMatches& matches, const FeatureKeypoints& k1,
                                const FeatureKeypoints& k2) {
    if (matches.empty()) return 0;
    int good = 0;
    for (const FeatureMatch& m : matches) {
      const Eigen::Vector2f p1(k1.at(m.point2D_idx1).x, k1.at(m.point2D_idx1).y);
      const Eigen::Vector2f p2(k2.at(m.point2D_idx2).x, k2.at(m.point2D_idx2).y);
      good += (p1 - kShift - p2).norm() < 1.0f;
    }
    return static_cast<double>(good) / matches.size();
  }

  static std::unique_ptr<FeatureMatcher> MakeMatcher(
      const std::function<void(SiftMatchingOptions*)>& change = nullptr) {
    SiftMatchingOptions options;
    if (change) change(&options);
    return GpuSiftFeatureMatcher::Create(options);
  }

  static std::vector<View>* views_;
};

std::vector<View>* GpuSiftMatcherTest::views_ = nullptr;

TEST_F(GpuSiftMatcherTest, MatchesTwoViewsOfOneTexture) {
  ASSERT_GT((*views_)[0].keypoints->size(), 50u);
  auto matcher = MakeMatcher();
  ASSERT_NE(matcher, nullptr);
  FeatureMatches matches = {{7, 7}};
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), MakeImage(2, 1), &matches));
  EXPECT_GT(matches.size(), 30u);
  EXPECT_GT(ShareConsistent(matches, *(*views_)[0].keypoints, *(*views_)[1].keypoints), 0.95);
  // Cross-checked matches are one-to-one.
  std::set<uint32_t> seen1, seen2;
  for (const FeatureMatch& m : matches) {
    EXPECT_TRUE(seen1.insert(m.point2D_idx1).second);
    EXPECT_TRUE(seen2.insert(m.point2D_idx2).second);
  }
  // Without the cross check the ratio and distance tests alone decide: at
  // least as many matches, still consistent.
  auto one_way = MakeMatcher([](SiftMatchingOptions* o) { o->cross_check = false; });
  FeatureMatches one_way_matches;
  ASSERT_TRUE(one_way->Match(MakeImage(1, 0), MakeImage(2, 1), &one_way_matches));
  EXPECT_GE(one_way_matches.size(), matches.size());
  // Unrelated textures give few matches.
  FeatureMatches unrelated;
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), MakeImage(3, 2), &unrelated));
  EXPECT_LT(unrelated.size(), matches.size() / 5);
  // An image without descriptors gives no matches.
  FeatureMatcher::Image empty = MakeImage(4, 0);
  empty.descriptors = std::make_shared<FeatureDescriptors>(0, 128);
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), empty, &unrelated));
  EXPECT_TRUE(unrelated.empty());
}

TEST_F(GpuSiftMatcherTest, BuffersAreReusedForTheSameImage) {
  auto matcher = MakeMatcher();
  ASSERT_NE(matcher, nullptr);
  FeatureMatches reference;
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), MakeImage(2, 1), &reference));
  ASSERT_FALSE(reference.empty());
  // An image 1 with id 1 and the same number of rows is taken from the GPU
  // buffer: its host descriptors are not read again.
  FeatureMatcher::Image scrambled = MakeImage(1, 0);
  auto noise = std::make_shared<FeatureDescriptors>(*(*views_)[0].descriptors);
  noise->setConstant(3);
  scrambled.descriptors = noise;
  FeatureMatches matches;
  ASSERT_TRUE(matcher->Match(scrambled, MakeImage(2, 1), &matches));
  EXPECT_EQ(matches, reference);
  // Several pairs sharing image 1: each new image 2 is uploaded.
  ASSERT_TRUE(matcher->Match(scrambled, MakeImage(3, 2), &matches));
  ASSERT_TRUE(matcher->Match(scrambled, MakeImage(2, 1), &matches));
  EXPECT_EQ(matches, reference);
  // Another id is uploaded, so the scrambled rows now count.
  scrambled.image_id = 5;
  ASSERT_TRUE(matcher->Match(scrambled, MakeImage(2, 1), &matches));
  EXPECT_TRUE(matches.empty());
  // A guided upload replaces a plain one of the same image, and back.
  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::PLANAR;
  geometry.H << 1, 0, -kShift.x(), 0, 1, -kShift.y(), 0, 0, 1;
  ASSERT_TRUE(matcher->MatchGuided(2.0, MakeImage(1, 0), MakeImage(2, 1), &geometry));
  EXPECT_FALSE(geometry.inlier_matches.empty());
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), MakeImage(2, 1), &matches));
  EXPECT_EQ(matches, reference);
}

TEST_F(GpuSiftMatcherTest, FirstImageBudgetMapsBackToDescriptorRows) {
  const size_t rows = (*views_)[0].keypoints->size();
  ASSERT_GT(rows, 40u);
  const int budget = static_cast<int>(rows / 2);
  auto matcher = MakeMatcher([budget](SiftMatchingOptions* o) {
    o->max_num_image1_features = budget;
    o->max_num_matches = 5;  // not applied with an image-1 budget
  });
  ASSERT_NE(matcher, nullptr);
  auto camera = std::make_shared<Camera>(Camera::CreateFromModelId(1, CameraModelId::kSimplePinhole, 100, 128, 128));
  FeatureMatches matches;
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0, camera), MakeImage(2, 1, camera), &matches));
  EXPECT_GT(matches.size(), 5u);
  EXPECT_LE(matches.size(), static_cast<size_t>(budget));
  EXPECT_GT(ShareConsistent(matches, *(*views_)[0].keypoints, *(*views_)[1].keypoints), 0.95);
  // Rows of the second half exist among the matches: indices are rows of
  // the descriptors, not positions in the upload.
  bool beyond_budget = false;
  for (const FeatureMatch& m : matches) beyond_budget |= m.point2D_idx1 >= static_cast<uint32_t>(budget);
  EXPECT_TRUE(beyond_budget);

  // The plain cap without an image-1 budget.
  auto capped = MakeMatcher([](SiftMatchingOptions* o) { o->max_num_matches = 5; });
  ASSERT_TRUE(capped->Match(MakeImage(1, 0, camera), MakeImage(2, 1, camera), &matches));
  EXPECT_EQ(matches.size(), 5u);
}

TEST_F(GpuSiftMatcherTest, GuidedMatchingFollowsTheGeometry) {
  auto matcher = MakeMatcher([](SiftMatchingOptions* o) { o->max_ratio = 0.1; });
  ASSERT_NE(matcher, nullptr);
  const FeatureKeypoints& k1 = *(*views_)[0].keypoints;
  const FeatureKeypoints& k2 = *(*views_)[1].keypoints;
  // The true homography of the shift, and its F = [e]x H with e along the
  // shift. A homography moved by 20 pixels pairs features that happen to lie
  // where it points (often the only candidate, so the ratio test passes),
  // never the true ones.
  const auto num_true = [&](const FeatureMatches& matches) {
    return static_cast<int>(std::lround(ShareConsistent(matches, k1, k2) * matches.size()));
  };
  Eigen::Matrix3d H;
  H << 1, 0, -kShift.x(), 0, 1, -kShift.y(), 0, 0, 1;
  Eigen::Matrix3d cross;
  cross << 0, 0, -kShift.y(), 0, 0, kShift.x(), kShift.y(), -kShift.x(), 0;
  const Eigen::Matrix3d F = cross * H;
  Eigen::Matrix3d wrong_H = H;
  wrong_H(0, 2) += 20;
  struct Case {
    std::string name;
    int32_t config;
    Eigen::Matrix3d F, H;
    enum { kTrue, kWrongHomography, kNone } expect;
  };
  const Case cases[] = {
      {"planar", TwoViewGeometry::PLANAR, Eigen::Matrix3d::Zero(), H, Case::kTrue},
      {"uncalibrated", TwoViewGeometry::UNCALIBRATED, F, Eigen::Matrix3d::Zero(), Case::kTrue},
      {"wrong homography", TwoViewGeometry::PANORAMIC, Eigen::Matrix3d::Zero(), wrong_H,
       Case::kWrongHomography},
      {"undefined", TwoViewGeometry::UNDEFINED, F, H, Case::kNone},
  };
  for (const Case& c : cases) {
    TwoViewGeometry geometry;
    geometry.config = c.config;
    geometry.F = c.F;
    geometry.H = c.H;
    geometry.inlier_matches = {{0, 0}};
    ASSERT_TRUE(matcher->MatchGuided(2.0, MakeImage(1, 0), MakeImage(2, 1), &geometry)) << c.name;
    EXPECT_EQ(geometry.config, c.config);
    EXPECT_EQ(geometry.H, c.H);
    if (c.expect == Case::kNone) {
      EXPECT_TRUE(geometry.inlier_matches.empty()) << c.name;
      continue;
    }
    if (c.expect == Case::kWrongHomography) {
      EXPECT_EQ(num_true(geometry.inlier_matches), 0) << c.name;
      for (const FeatureMatch& m : geometry.inlier_matches) {
        const FeatureKeypoint& a = k1.at(m.point2D_idx1);
        const FeatureKeypoint& b = k2.at(m.point2D_idx2);
        const Eigen::Vector3d p = wrong_H * Eigen::Vector3d(a.x, a.y, 1);
        EXPECT_LT((p.hnormalized().cast<float>() - Eigen::Vector2f(b.x, b.y)).norm(), 2.01f);
      }
      continue;
    }
    // The ratio is 0.8 whatever max_ratio says, so the guided matches far
    // outnumber what the ratio 0.1 lets through in plain matching.
    EXPECT_GT(geometry.inlier_matches.size(), 30u) << c.name;
    for (const FeatureMatch& m : geometry.inlier_matches) {
      const FeatureKeypoint& a = k1.at(m.point2D_idx1);
      const FeatureKeypoint& b = k2.at(m.point2D_idx2);
      if (c.config == TwoViewGeometry::PLANAR) {
        EXPECT_LT((Eigen::Vector2f(a.x, a.y) - kShift - Eigen::Vector2f(b.x, b.y)).norm(), 2.01f) << c.name;
      } else {
        // Along the epipolar line (the shift direction) within 2 pixels.
        const Eigen::Vector2f d = Eigen::Vector2f(b.x, b.y) - Eigen::Vector2f(a.x, a.y) + kShift;
        EXPECT_LT(std::abs(d.x() * kShift.y() - d.y() * kShift.x()) / kShift.norm(), 2.01f) << c.name;
      }
    }
  }

  // A homography-based geometry whose inlier matches agree with F for at
  // least half of them is also guided by F: with the wrong homography only F
  // finds the true matches.
  FeatureMatches plain;
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), MakeImage(2, 1), &plain));
  ASSERT_GE(plain.size(), 2u);
  FeatureMatches off_line;
  for (uint32_t i = 0; i < k1.size() && off_line.size() < 2; ++i) {
    const FeatureMatch candidate(i, (i * 7 + 3) % static_cast<uint32_t>(k2.size()));
    if (internal::ComputeFundamentalInlierRatio(F, k1, k2, {candidate}, 10.0) == 0.0)
      off_line.push_back(candidate);
  }
  ASSERT_EQ(off_line.size(), 2u);
  const FeatureMatches half = {plain[0], plain[1], off_line[0], off_line[1]};
  const FeatureMatches third = {plain[0], off_line[0], off_line[1]};
  ASSERT_EQ(internal::ComputeFundamentalInlierRatio(F, k1, k2, half, 2.0), 0.5);
  for (const auto& [inliers, expect_matches] : {std::pair{half, true}, std::pair{third, false}}) {
    TwoViewGeometry geometry;
    geometry.config = TwoViewGeometry::PLANAR;
    geometry.F = F;
    geometry.H = wrong_H;
    geometry.inlier_matches = inliers;
    ASSERT_TRUE(matcher->MatchGuided(2.0, MakeImage(1, 0), MakeImage(2, 1), &geometry));
    if (expect_matches) {
      EXPECT_GT(num_true(geometry.inlier_matches), 30);
    } else {
      EXPECT_EQ(num_true(geometry.inlier_matches), 0);
    }
  }

  // Two sphere cameras take the sphere-guided path, which follows E and
  // ignores H: a zero E bounds nothing, so the wrong homography does not
  // stop the matches.
  auto sphere = std::make_shared<Camera>(
      Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 128, 128));
  TwoViewGeometry sphere_geometry;
  sphere_geometry.config = TwoViewGeometry::PLANAR;
  sphere_geometry.H = wrong_H;
  ASSERT_TRUE(matcher->MatchGuided(2.0, MakeImage(1, 0, sphere), MakeImage(2, 1, sphere),
                                   &sphere_geometry));
  EXPECT_GT(sphere_geometry.inlier_matches.size(), 30u);
  EXPECT_GT(ShareConsistent(sphere_geometry.inlier_matches, k1, k2), 0.9);

  TwoViewGeometry planar;
  planar.config = TwoViewGeometry::PLANAR;
  planar.H = H;
  ASSERT_TRUE(matcher->MatchGuided(2.0, MakeImage(1, 0), MakeImage(2, 1), &planar));
  EXPECT_GT(planar.inlier_matches.size(), plain.size());
}

TEST_F(GpuSiftMatcherTest, RefusedUploadsAreReportedAndNeverCached) {
  auto matcher = MakeMatcher();
  ASSERT_NE(matcher, nullptr);
  FeatureMatches reference;
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), MakeImage(2, 1), &reference));
  // 100001 rows are more than a library buffer holds.
  FeatureMatcher::Image huge;
  huge.image_id = 9;
  auto rows = std::make_shared<FeatureDescriptors>(100001, 128);
  rows->setConstant(1);
  huge.descriptors = rows;
  FeatureMatches matches = reference;
  EXPECT_FALSE(matcher->Match(MakeImage(1, 0), huge, &matches));
  EXPECT_TRUE(matches.empty());
  // Asking again does not find the refused image in the cache.
  matches = reference;
  EXPECT_FALSE(matcher->Match(MakeImage(1, 0), huge, &matches));
  EXPECT_TRUE(matches.empty());
  matches = reference;
  EXPECT_FALSE(matcher->Match(huge, MakeImage(2, 1), &matches));
  EXPECT_TRUE(matches.empty());
  // Guided matching reports the refusal as well.
  auto huge_keypoints = std::make_shared<FeatureKeypoints>(100001);
  huge.keypoints = huge_keypoints;
  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::PLANAR;
  geometry.H.setIdentity();
  geometry.inlier_matches = reference;
  EXPECT_FALSE(matcher->MatchGuided(2.0, MakeImage(1, 0), huge, &geometry));
  EXPECT_TRUE(geometry.inlier_matches.empty());
  // The matcher carries on with the next pair.
  ASSERT_TRUE(matcher->Match(MakeImage(1, 0), MakeImage(2, 1), &matches));
  EXPECT_EQ(matches, reference);
}

TEST_F(GpuSiftMatcherTest, PreconditionsAndCreation) {
  auto matcher = MakeMatcher();
  ASSERT_NE(matcher, nullptr);
  FeatureMatches matches;
  TwoViewGeometry geometry;
  const FeatureMatcher::Image good = MakeImage(1, 0);
  FeatureMatcher::Image no_id = good;
  no_id.image_id = kInvalidImageId;
  FeatureMatcher::Image no_descriptors = good;
  no_descriptors.descriptors = nullptr;
  FeatureMatcher::Image no_keypoints = good;
  no_keypoints.keypoints = nullptr;
  FeatureMatcher::Image narrow = good;
  narrow.descriptors = std::make_shared<FeatureDescriptors>(good.keypoints->size(), 64);
  FeatureMatcher::Image fewer_keypoints = good;
  fewer_keypoints.keypoints = std::make_shared<FeatureKeypoints>(3);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { matcher->Match(good, good, nullptr); }, "'matches' Must be non NULL"},
      {[&] { matcher->Match(no_id, good, &matches); }, "image1.image_id != kInvalidImageId"},
      {[&] { matcher->Match(good, no_id, &matches); }, "image2.image_id != kInvalidImageId"},
      {[&] { matcher->Match(no_descriptors, good, &matches); }, "'image1.descriptors' Must be non NULL"},
      {[&] { matcher->Match(good, narrow, &matches); }, "image2.descriptors->cols() == 128"},
      {[&] { matcher->MatchGuided(1, good, good, nullptr); }, "'two_view_geometry' Must be non NULL"},
      {[&] { matcher->MatchGuided(1, good, no_keypoints, &geometry); }, "'image2.keypoints' Must be non NULL"},
      {[&] { matcher->MatchGuided(1, fewer_keypoints, good, &geometry); },
       "image1.descriptors->rows() == image1.keypoints->size()"},
  };
  for (const auto& [call, message] : cases) EXPECT_THAT(ThrownMessage(call), HasSubstr(message));

  EXPECT_THAT(ThrownMessage([] { MakeMatcher([](SiftMatchingOptions* o) { o->gpu_index = "0,1"; }); }),
              HasSubstr("GpuSift matcher instance can only run on one GPU per instance"));
  EXPECT_THAT(ThrownMessage([] { MakeMatcher([](SiftMatchingOptions* o) { o->max_ratio = 0; }); }),
              HasSubstr("Check failed: options_.Check() "));

  uint32_t discrete = 0;
  gpusift_getDiscreteGPUIndices(&discrete, nullptr);
  if (discrete == 0) {
    // Without the variable the CPU device is no GPU to match on.
    const char* saved = std::getenv("CORVANE_ALLOW_CPU_GPU");
    const std::optional<std::string> value = saved ? std::optional<std::string>(saved) : std::nullopt;
    unsetenv("CORVANE_ALLOW_CPU_GPU");
    auto refused = MakeMatcher();
    if (value) setenv("CORVANE_ALLOW_CPU_GPU", value->c_str(), 1);
    EXPECT_EQ(refused, nullptr);
  }
}


// Descriptors of unit length quantised to about 512; image 2 holds image 1's
// rows disturbed and reversed, plus rows of its own.
std::pair<FeatureDescriptors, FeatureDescriptors> RandomDescriptorPair(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::gamma_distribution<float> magnitude(1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  const auto quantise = [](Eigen::VectorXf v, FeatureDescriptors* out, int row) {
    v *= 512.0f / v.norm();
    for (int c = 0; c < 128; ++c) (*out)(row, c) = static_cast<uint8_t>(std::min(255.0f, std::round(v(c))));
  };
  FeatureDescriptors a(n, 128), b(n + n / 4, 128);
  for (int r = 0; r < n; ++r) {
    Eigen::VectorXf v(128);
    for (int c = 0; c < 128; ++c) v(c) = magnitude(rng);
    quantise(v, &a, r);
    for (int c = 0; c < 128; ++c) v(c) = std::max(0.0f, v(c) * (1.0f + noise(rng)));
    quantise(v, &b, n - 1 - r);
  }
  for (int r = n; r < b.rows(); ++r) {
    Eigen::VectorXf v(128);
    for (int c = 0; c < 128; ++c) v(c) = magnitude(rng);
    quantise(v, &b, r);
  }
  return {a, b};
}

// The two nearest rows of `to` for every row of `from`, by exact distance.
std::vector<gpusift_Match> BruteForce(const FeatureDescriptors& from, const FeatureDescriptors& to) {
  const Eigen::MatrixXi f = from.cast<int>(), t = to.cast<int>();
  std::vector<gpusift_Match> out;
  for (int q = 0; q < f.rows(); ++q) {
    gpusift_Match m{static_cast<uint32_t>(q), 0, 0, kInf, kInf};
    for (int c = 0; c < t.rows(); ++c) {
      const float d = std::sqrt(static_cast<float>((f.row(q) - t.row(c)).squaredNorm()));
      if (d < m.nn1_dist) {
        m.nn2_dist = m.nn1_dist;
        m.nn2_idx = m.nn1_idx;
        m.nn1_dist = d;
        m.nn1_idx = static_cast<uint32_t>(c);
      } else if (d < m.nn2_dist) {
        m.nn2_dist = d;
        m.nn2_idx = static_cast<uint32_t>(c);
      }
    }
    out.push_back(m);
  }
  return out;
}

// An image of the given id with descriptors alone.
FeatureMatcher::Image DescriptorImage(image_t id, const FeatureDescriptors& descriptors) {
  FeatureMatcher::Image image;
  image.image_id = id;
  image.descriptors = std::make_shared<FeatureDescriptors>(descriptors);
  return image;
}

// The matches of exact two-nearest searches both ways under the default
// options' ratio, distance and cross-check tests.
FeatureMatches ExactMatches(const FeatureDescriptors& a, const FeatureDescriptors& b) {
  FeatureMatches expected;
  internal::FilterNearestNeighborMatches(BruteForce(a, b), BruteForce(b, a), 0.8f, 0.7, 0, nullptr,
                                         0, 0, &expected);
  return expected;
}

TEST(GpuSiftFeatureMatcherRandom, MatchesAsExactNearestNeighbours) {
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  ASSERT_TRUE(LoadVulkanApi());
  auto matcher = GpuSiftFeatureMatcher::Create(SiftMatchingOptions());
  ASSERT_NE(matcher, nullptr);
  for (int n : {100, 2000}) {
    auto [a, b] = RandomDescriptorPair(n, static_cast<uint32_t>(n));
    FeatureMatches matches;
    ASSERT_TRUE(matcher->Match(DescriptorImage(1, a), DescriptorImage(2, b), &matches));
    const FeatureMatches expected = ExactMatches(a, b);
    EXPECT_EQ(expected.size(), static_cast<size_t>(n));
    EXPECT_EQ(matches, expected) << n;
  }
}

// Image 2 has rows that no match of image 1 names, so only the named ones
// are matched back; the cross check still drops image 1's row 0, whose
// neighbour prefers row 1.
TEST(GpuSiftFeatureMatcherRandom, CrossCheckOfTheNamedRowsEqualsTheFullReverseSearch) {
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  ASSERT_TRUE(LoadVulkanApi());
  auto matcher = GpuSiftFeatureMatcher::Create(SiftMatchingOptions());
  ASSERT_NE(matcher, nullptr);
  FeatureDescriptors a(3, 128), b(4, 128);
  a.row(0).setConstant(50);
  a(0, 1) = 60;  // 10 from b's row 0
  a.row(1).setConstant(50);
  a(1, 0) = 52;  // 2 from b's row 0
  a.row(2).setConstant(200);
  b.row(0).setConstant(50);
  b.row(1).setConstant(200);
  b(1, 2) = 203;
  b.row(2).setConstant(120);
  b.row(3).setConstant(120);
  b(3, 5) = 10;
  const FeatureMatcher::Image image1 = DescriptorImage(1, a), image2 = DescriptorImage(2, b);
  const FeatureMatches expected = ExactMatches(a, b);
  ASSERT_EQ(expected, (FeatureMatches{{1, 0}, {2, 1}}));
  FeatureMatches matches;
  ASSERT_TRUE(matcher->Match(image1, image2, &matches));
  EXPECT_EQ(matches, expected);
  // Buffer 1 held only the named rows: the next pair with image 2 uploads
  // it whole again.
  ASSERT_TRUE(matcher->Match(image1, image2, &matches));
  EXPECT_EQ(matches, expected);
}

}  // namespace
}  // namespace sfmkit
