/*
 * Checks the extractor from its CPU helpers up to full runs on the GPU. The first tests need no
 * device: they feed hand-made features to the configuration, sorting, selection and conversion
 * functions and compare the results with values worked out by hand. The later ones load Vulkan,
 * create extractors with small limits and run them on synthetic blob images whose positions and
 * sizes are known in advance. They cover refused settings and images, repeatable results, thinning
 * to a budget, and two threads sharing one GPU index.
 */
#include "sfmkit/feature/sift_extractor.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu_sift/synthetic_images.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

using testing::HasSubstr;

// Builds a feature with a zeroed descriptor. Sigma follows from the octave alone, so octave -1
// gives 0.8, octave 0 gives 1.6 and octave 1 gives 3.2; the scale index does not change it.
gpusift_Feature Feature(float x, float y, int32_t octave, uint32_t scale_index, float response,
                        float orientation = 0) {
  gpusift_Feature f{};
  f.x = x;
  f.y = y;
  f.octave = octave;
  f.scale_index = scale_index;
  f.response = response;
  f.orientation = orientation;
  f.sigma = 1.6f * std::pow(2.0f, static_cast<float>(octave));
  return f;
}

using testutil::ThrownMessage;

// Each case changes the default options and states the library settings it must lead to. The
// settings in the loop's common part must hold whatever the case changes.
TEST(GpuSiftExtractionConfig, OptionsBecomeLibrarySettings) {
  struct Case {
    std::function<void(SiftExtractionOptions*)> change;
    std::function<void(const gpusift_Config&)> expect;
  };
  const Case cases[] = {
      {[](SiftExtractionOptions*) {},
       [](const gpusift_Config& c) {
         EXPECT_EQ(c.input_image_max_size, 3200u * 3200u);
         // Eight times the feature limit is only 65536 here, so the minimum of 100000 applies. The
         // next case, with 20000 features, gives 160000 and exceeds it.
         EXPECT_EQ(c.max_nb_sift_per_buffer, 100000u);  // 8 x 8192 is below the floor
         EXPECT_EQ(c.nb_scales_per_octave, 3);
         EXPECT_FLOAT_EQ(c.dog_intensity_threshold, 0.03f);
         EXPECT_FLOAT_EQ(c.dog_edge_threshold, 10.0f);
         EXPECT_EQ(c.max_nb_orientations, 2u);
         EXPECT_EQ(c.descriptor_normalization, 1u);
         EXPECT_EQ(c.use_domain_size_pooling, 1);
         EXPECT_EQ(c.use_input_upsampling, 1);
       }},
      {[](SiftExtractionOptions* o) { o->max_num_features = 20000; },
       [](const gpusift_Config& c) { EXPECT_EQ(c.max_nb_sift_per_buffer, 160000u); }},
      {[](SiftExtractionOptions* o) {
         o->octave_resolution = 4;
         o->peak_threshold = 0.02;
       },
       [](const gpusift_Config& c) {
         EXPECT_EQ(c.nb_scales_per_octave, 4);
         // The peak threshold is multiplied by the octave resolution: 0.02 x 4 = 0.08.
         EXPECT_FLOAT_EQ(c.dog_intensity_threshold, 0.08f);
       }},
      {[](SiftExtractionOptions* o) { o->octave_resolution = 256; },
       [](const gpusift_Config& c) { EXPECT_EQ(c.nb_scales_per_octave, 0); }},
      {[](SiftExtractionOptions* o) {
         o->normalization = SiftExtractionOptions::Normalization::L2;
         o->domain_size_pooling = false;
         o->max_image_size = 100;
       },
       [](const gpusift_Config& c) {
         EXPECT_EQ(c.descriptor_normalization, 0u);
         EXPECT_EQ(c.use_domain_size_pooling, 0);
         // The limit is a pixel count, not a side length: 100 x 100 = 10000.
         EXPECT_EQ(c.input_image_max_size, 10000u);
       }},
  };
  // Settings that the engine does not choose are compared with the library's own defaults, not
  // with literals, so the test does not depend on their values.
  const gpusift_Config defaults = gpusift_getDefaultConfig();
  for (const Case& c : cases) {
    SiftExtractionOptions options;
    c.change(&options);
    const gpusift_Config config = internal::MakeGpuSiftExtractionConfig(options, 5);
    c.expect(config);
    EXPECT_EQ(config.gpu_device_idx, 5);
    EXPECT_EQ(config.on_error_callback, &internal::RecordGpuSiftError);
    EXPECT_EQ(config.nb_sift_buffers, defaults.nb_sift_buffers);
    EXPECT_EQ(config.max_nb_octaves, defaults.max_nb_octaves);
    EXPECT_EQ(config.seed_scale_sigma, defaults.seed_scale_sigma);
    EXPECT_EQ(config.pyramid_precision, defaults.pyramid_precision);
    EXPECT_EQ(config.use_debug_window, 0);
  }
  SiftExtractionOptions bad;
  // The cast makes a value that is neither of the two supported normalisations, which must throw
  // and not fall back to one of them.
  bad.normalization = static_cast<SiftExtractionOptions::Normalization>(2);
  EXPECT_THAT(ThrownMessage([&] { internal::MakeGpuSiftExtractionConfig(bad, 0); }),
              HasSubstr("Normalization type not supported"));
}

TEST(GpuSiftExtractionOrder, LargerScalesThenStrongerResponsesFirst) {
  // Each case lists features already in the expected order, given shuffled.
  const std::vector<std::vector<gpusift_Feature>> cases = {
      // Octave descending, the upsampled octave -1 last.
      {Feature(0, 0, 2, 0, 0.1f), Feature(0, 0, 0, 2, 0.9f), Feature(0, 0, -1, 3, 0.9f)},
      // Level descending within an octave.
      {Feature(0, 0, 1, 2, 0.1f), Feature(0, 0, 1, 1, 0.5f), Feature(0, 0, 1, 0, 0.9f)},
      // Absolute response descending, sign ignored.
      {Feature(0, 0, 0, 1, -0.7f), Feature(0, 0, 0, 1, 0.5f), Feature(0, 0, 0, 1, -0.2f)},
      // Ties: smaller y, then smaller x, then smaller orientation.
      {Feature(9, 1, 0, 1, 0.5f), Feature(1, 2, 0, 1, -0.5f), Feature(2, 2, 0, 1, 0.5f, 0.1f),
       Feature(2, 2, 0, 1, 0.5f, 0.3f)},
  };
  for (const auto& expected : cases) {
    // Reversing the expected list puts every neighbouring pair in the wrong order, so a sort that
    // ignored the criterion under test and kept tied features as given would fail.
    std::vector<gpusift_Feature> features(expected.rbegin(), expected.rend());
    internal::SortDetectedFeatures(&features);
    ASSERT_EQ(features.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(features[i].octave, expected[i].octave) << i;
      EXPECT_EQ(features[i].scale_index, expected[i].scale_index) << i;
      EXPECT_EQ(features[i].response, expected[i].response) << i;
      EXPECT_EQ(features[i].x, expected[i].x) << i;
      EXPECT_EQ(features[i].y, expected[i].y) << i;
      EXPECT_EQ(features[i].orientation, expected[i].orientation) << i;
    }
  }
}

TEST(GpuSiftExtractionSelection, SpreadsTheBudgetOverCellsAndScaleBins) {
  // A 100 x 100 image; many features in the top-left cell, one in each other
  // cell, all in one octave and level: one scale bin, 16 strata.
  std::vector<gpusift_Feature> features;
  // Responses fall from 1.0 to 0.84, so all 17 features of this cell are stronger than the 0.5 of
  // the single ones. Picking purely by strength would leave the other cells empty.
  for (int i = 0; i < 17; ++i) features.push_back(Feature(5, 5, 0, 0, 1.0f - 0.01f * i));
  // Cell 5, for example, is column 1 and row 1 and gets its feature at (35, 35), well inside its
  // 25 x 25 pixel area.
  for (int cell = 1; cell < 16; ++cell)
    features.push_back(Feature(25.0f * (cell % 4) + 10, 25.0f * (cell / 4) + 10, 0, 0, 0.5f));
  internal::SortDetectedFeatures(&features);
  std::vector<gpusift_Feature> one_more = features;
  // Dropping a single feature is the smallest reduction the function's precondition allows. The
  // result must have exactly 31 entries, whatever rounding the shares need.
  internal::SelectDetectedFeatures(100, 100, features.size() - 1, &one_more);
  EXPECT_EQ(one_more.size(), features.size() - 1);

  internal::SelectDetectedFeatures(100, 100, 16, &features);
  ASSERT_EQ(features.size(), 16u);
  // 32 candidates, budget 16: the crowded cell gets its share (about half),
  // and the selection keeps the sorted order.
  int crowded = 0;
  for (const auto& f : features) crowded += (f.x == 5 && f.y == 5);
  // The exact share is 17 x 16 / 32 = 8.5, and each single feature is worth 0.5. With 9 places for
  // the crowded cell, 7 remain for the 15 other cells.
  EXPECT_EQ(crowded, 9);
  // All features share one octave and level, so a response that never increases is enough to show
  // that the sorted order was kept.
  for (size_t i = 1; i < features.size(); ++i)
    EXPECT_GE(std::abs(features[i - 1].response), std::abs(features[i].response));

  // The upsampled octave -1 and octave 1 give 3 x 2 bins starting at -1;
  // each of the 6 bins with 4 features keeps 2.
  std::vector<gpusift_Feature> scales;
  // That makes 24 features at one position, hence in one grid cell, and only the scale bins can
  // divide them. A negative octave checks that bins are counted from the smallest octave present
  // and not from 0.
  for (int32_t octave : {-1, 0, 1})
    for (uint32_t level : {0u, 1u})
      for (int k = 0; k < 4; ++k) scales.push_back(Feature(50, 50, octave, level, 0.1f * (k + 1)));
  internal::SortDetectedFeatures(&scales);
  internal::SelectDetectedFeatures(100, 100, 12, &scales);
  ASSERT_EQ(scales.size(), 12u);
  // After sorting, the features of a bin are adjacent with responses 0.4, 0.3, 0.2 and 0.1.
  // Keeping two per bin leaves pairs, so the even positions must hold the 0.4 of each bin.
  for (size_t i = 0; i < scales.size(); i += 2) {
    EXPECT_EQ(scales[i].octave, scales[i + 1].octave);
    EXPECT_EQ(scales[i].scale_index, scales[i + 1].scale_index);
    EXPECT_FLOAT_EQ(std::abs(scales[i].response), 0.4f);  // the strongest two of each bin
  }
}

TEST(GpuSiftExtractionConvert, KeypointsAndDescriptorBytes) {
  std::vector<gpusift_Feature> features = {Feature(10.5f, 20.5f, 0, 1, 0.1f, 0.5f),
                                           Feature(3.0f, 4.0f, 1, 0, 0.1f, 2.0f)};
  for (size_t i = 0; i < features.size(); ++i) {
    auto* bytes = reinterpret_cast<uint8_t*>(features[i].descriptor);
    // The offset of 7 per feature makes the two rows differ, which would expose swapped rows. The
    // largest value is 127 + 7 = 134, so no byte wraps around.
    for (int b = 0; b < 128; ++b) bytes[b] = static_cast<uint8_t>(b + 7 * i);
  }
  // Both outputs start with five old entries, so the size checks below show that the conversion
  // replaces the contents and does not append to them.
  FeatureKeypoints keypoints(5);
  FeatureDescriptors descriptors(5, 128);
  internal::ConvertDetectedFeatures(features, &keypoints, &descriptors);
  ASSERT_EQ(keypoints.size(), 2u);
  ASSERT_EQ(descriptors.rows(), 2);
  ASSERT_EQ(descriptors.cols(), 128);
  for (size_t i = 0; i < features.size(); ++i) {
    EXPECT_EQ(keypoints[i].x, features[i].x);
    EXPECT_EQ(keypoints[i].y, features[i].y);
    // Scale and orientation are computed from the keypoint and so may differ by rounding, whereas
    // the position must be copied exactly.
    EXPECT_NEAR(keypoints[i].ComputeScale(), features[i].sigma, 1e-5);
    EXPECT_NEAR(keypoints[i].ComputeOrientation(), features[i].orientation, 1e-5);
    for (int b = 0; b < 128; ++b) EXPECT_EQ(descriptors(i, b), b + 7 * i);
  }
}

// Vulkan is loaded once for the whole test program.
void LoadVulkan() {
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  // ASSERT macros can only be used in functions that return void, so this helper cannot hand back
  // the result of loading.
  ASSERT_TRUE(LoadVulkanApi());
}

// Small limits for quick GPU tests. The image limit works as a budget of 128 x 128 = 16384 pixels,
// and the tests for refused images are built around that number.
SiftExtractionOptions SmallOptions() {
  SiftExtractionOptions options;
  options.max_image_size = 128;  // images of at most 128 x 128 pixels
  options.max_num_features = 1000;
  return options;
}

// The pixels must be width x height grey values in row order, since they replace the bitmap's
// whole buffer. The false argument asks for a grey bitmap; a colour one is refused by the
// extractor.
Bitmap GreyBitmap(int width, int height, const std::vector<uint8_t>& pixels) {
  Bitmap bitmap(width, height, false);
  bitmap.RowMajorData() = pixels;
  return bitmap;
}

// Position and size of each blob are compared with the keypoints found. The blob of size 5 at x =
// 90 has to remain the largest, because the extraction test expects it first in the scale order.
const std::vector<gpusift_test::Blob> kBlobs = {
    {30.0f, 34.0f, 3.0f, 150.0f}, {90.0f, 40.0f, 5.0f, 150.0f}, {60.0f, 95.0f, 2.0f, -60.0f}};

// Two kinds of refusal are kept apart: settings the engine rejects throw with a message, while
// settings that only the library rejects lead to a null extractor.
TEST(GpuSiftFeatureExtractor, CreateRefusesBrokenSettings) {
  LoadVulkan();
  struct Case {
    std::function<void(SiftExtractionOptions*)> change;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {[](SiftExtractionOptions* o) { o->gpu_index = "0,1"; },
       {"gpu_indices.size() == 1", "GpuSift extractor instance can only run on one GPU per instance"}},
      {[](SiftExtractionOptions* o) { o->gpu_index = ""; }, {"gpu_indices.size() == 1"}},
      {[](SiftExtractionOptions* o) { o->max_num_features = 0; },
       {"Check failed: options_.Check() "}},
      {[](SiftExtractionOptions* o) {
         o->normalization = static_cast<SiftExtractionOptions::Normalization>(3);
       },
       {"Normalization type not supported"}},
  };
  for (const Case& c : cases) {
    SiftExtractionOptions options = SmallOptions();
    c.change(&options);
    const std::string message = ThrownMessage([&] { GpuSiftFeatureExtractor::Create(options); });
    for (const std::string& m : c.messages) EXPECT_THAT(message, HasSubstr(m));
  }
  // Settings the option check accepts but the library refuses: no extractor.
  for (int octave_resolution : {9, 256}) {
    SiftExtractionOptions options = SmallOptions();
    options.octave_resolution = octave_resolution;
    EXPECT_EQ(GpuSiftFeatureExtractor::Create(options), nullptr) << octave_resolution;
  }
}

TEST(GpuSiftFeatureExtractor, ExtractsSortedKeypointsAndByteDescriptors) {
  LoadVulkan();
  auto extractor = GpuSiftFeatureExtractor::Create(SmallOptions());
  ASSERT_NE(extractor, nullptr);
  const Bitmap bitmap = GreyBitmap(128, 128, gpusift_test::BlobImage(128, 128, kBlobs));
  FeatureKeypoints keypoints;
  FeatureDescriptors descriptors;
  ASSERT_TRUE(extractor->Extract(bitmap, &keypoints, &descriptors));
  ASSERT_FALSE(keypoints.empty());
  EXPECT_EQ(descriptors.rows(), static_cast<Eigen::Index>(keypoints.size()));
  EXPECT_EQ(descriptors.cols(), 128);
  // Every blob needs a keypoint within half a pixel and within 30 percent of its size, so the blob
  // of size 5 accepts scales between 3.5 and 6.5. Other keypoints are allowed.
  for (const auto& blob : kBlobs) {
    bool found = false;
    for (const FeatureKeypoint& kp : keypoints)
      found |= std::hypot(kp.x - blob.x, kp.y - blob.y) < 0.5f &&
               std::abs(kp.ComputeScale() / blob.sigma - 1.0f) < 0.3f;
    EXPECT_TRUE(found) << blob.x << "," << blob.y;
  }
  // Larger scales first: the 5-pixel blob leads.
  EXPECT_NEAR(keypoints.front().x, 90.0f, 0.5f);
  // An all-zero row would mean a descriptor that was never downloaded or copied. The cast to int
  // is needed because a sum of bytes would wrap at 256 and could come out as 0.
  for (Eigen::Index r = 0; r < descriptors.rows(); ++r) EXPECT_GT(descriptors.row(r).cast<int>().sum(), 0);

  // The same image again gives the same features; an image without structure
  // gives none.
  FeatureKeypoints again;
  FeatureDescriptors again_descriptors;
  ASSERT_TRUE(extractor->Extract(bitmap, &again, &again_descriptors));
  EXPECT_EQ(again, keypoints);
  EXPECT_EQ(again_descriptors, descriptors);
  // 64 x 64 pixels lie within the accepted sizes, so finding nothing in a uniform image is a
  // success with empty outputs, unlike the refused images tested below.
  ASSERT_TRUE(extractor->Extract(GreyBitmap(64, 64, std::vector<uint8_t>(64 * 64, 90)), &again,
                                 &again_descriptors));
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again_descriptors.rows(), 0);
  EXPECT_EQ(again_descriptors.cols(), 128);

  // A colour bitmap or a missing output is refused before any GPU work.
  EXPECT_THAT(ThrownMessage([&] { extractor->Extract(Bitmap(64, 64, true), &again, &again_descriptors); }),
              HasSubstr("Check failed: bitmap.IsGrey() "));
  EXPECT_THAT(ThrownMessage([&] { extractor->Extract(bitmap, nullptr, &again_descriptors); }),
              HasSubstr("'keypoints' Must be non NULL"));
  EXPECT_THAT(ThrownMessage([&] { extractor->Extract(bitmap, &again, nullptr); }),
              HasSubstr("'descriptors' Must be non NULL"));
}

TEST(GpuSiftFeatureExtractor, ThinsToTheFeatureBudget) {
  LoadVulkan();
  std::vector<gpusift_test::Blob> blobs;
  // 36 blobs stand 20 pixels apart in a 6 x 6 grid, from 12 to 112 on both axes, with sizes from
  // 2.0 to 2.4 and alternating sign. That gives clearly more features than the budget of 10.
  for (int i = 0; i < 36; ++i)
    blobs.push_back({12.0f + 20.0f * (i % 6), 12.0f + 20.0f * (i / 6), 2.0f + 0.1f * (i % 5),
                     (i % 2 ? 120.0f : -90.0f)});
  const Bitmap bitmap = GreyBitmap(128, 128, gpusift_test::BlobImage(128, 128, blobs));
  auto all = GpuSiftFeatureExtractor::Create(SmallOptions());
  SiftExtractionOptions options = SmallOptions();
  // Both limits are far below the minimum buffer size, so the two extractors get the same library
  // settings and differ only in the thinning after detection.
  options.max_num_features = 10;
  auto thinned = GpuSiftFeatureExtractor::Create(options);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(thinned, nullptr);
  FeatureKeypoints all_keypoints, keypoints;
  FeatureDescriptors all_descriptors, descriptors;
  ASSERT_TRUE(all->Extract(bitmap, &all_keypoints, &all_descriptors));
  // Without more than 10 features in the full set, the second extractor would have nothing to thin
  // and the test would prove nothing.
  ASSERT_GT(all_keypoints.size(), 10u);
  ASSERT_TRUE(thinned->Extract(bitmap, &keypoints, &descriptors));
  ASSERT_EQ(keypoints.size(), 10u);
  EXPECT_EQ(descriptors.rows(), 10);
  // Every kept feature is one of the full set, with its own descriptor.
  for (size_t i = 0; i < keypoints.size(); ++i) {
    bool found = false;
    // Keypoint and descriptor must agree at the same index j. Checking them separately would miss
    // a thinning step that paired a keypoint with another feature's descriptor.
    for (size_t j = 0; j < all_keypoints.size(); ++j)
      found |= all_keypoints[j] == keypoints[i] && all_descriptors.row(j) == descriptors.row(i);
    EXPECT_TRUE(found) << i;
  }
}

TEST(GpuSiftFeatureExtractor, RefusedImagesAreReportedAndStoreNothing) {
  LoadVulkan();
  auto extractor = GpuSiftFeatureExtractor::Create(SmallOptions());
  ASSERT_NE(extractor, nullptr);
  const Bitmap good = GreyBitmap(128, 128, gpusift_test::BlobImage(128, 128, kBlobs));
  FeatureKeypoints keypoints;
  FeatureDescriptors descriptors;
  ASSERT_TRUE(extractor->Extract(good, &keypoints, &descriptors));
  ASSERT_FALSE(keypoints.empty());
  const FeatureKeypoints good_keypoints = keypoints;
  // Larger than 128 x 128 pixels, and fewer than 1024 pixels: the library
  // refuses both, and the previous image's features must not come back.
  const std::pair<int, int> refused[] = {{129, 128}, {31, 33}};
  for (const auto& [w, h] : refused) {
    // A clear blob in the middle makes sure that an empty result comes from the refusal and not
    // from an image without features.
    const std::vector<gpusift_test::Blob> blobs = {{w / 2.0f, h / 2.0f, 3.0f, 150.0f}};
    // The outputs are filled again before each attempt, as the previous pass has emptied them and
    // the check for cleared outputs would otherwise pass trivially.
    keypoints = good_keypoints;
    descriptors.setOnes(4, 128);
    EXPECT_FALSE(extractor->Extract(GreyBitmap(w, h, gpusift_test::BlobImage(w, h, blobs)),
                                    &keypoints, &descriptors))
        << w << "x" << h;
    EXPECT_TRUE(keypoints.empty());
    EXPECT_EQ(descriptors.rows(), 0);
    EXPECT_EQ(descriptors.cols(), 128);
  }
  // The extractor carries on with the next image.
  ASSERT_TRUE(extractor->Extract(good, &keypoints, &descriptors));
  EXPECT_EQ(keypoints, good_keypoints);
}

TEST(GpuSiftFeatureExtractor, ExtractorsOnOneGpuIndexTakeTurns) {
  LoadVulkan();
  const Bitmap bitmap = GreyBitmap(128, 128, gpusift_test::BlobImage(128, 128, kBlobs));
  // The vector has its final size before the threads start, and each thread writes only to its own
  // element, so the results need no lock.
  std::vector<FeatureKeypoints> results(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // Each thread creates and uses its own extractor, since an instance belongs to one thread.
      // What the two share is the mutex of the GPU index.
      auto extractor = GpuSiftFeatureExtractor::Create(SmallOptions());
      if (extractor == nullptr) return;
      FeatureDescriptors descriptors;
      for (int i = 0; i < 2; ++i) extractor->Extract(bitmap, &results[t], &descriptors);
    });
  for (auto& thread : threads) thread.join();
  // If creation fails, the thread leaves its result empty. This check comes first because two
  // empty results would be equal.
  EXPECT_FALSE(results[0].empty());
  EXPECT_EQ(results[0], results[1]);
}

TEST(GpuSiftFeatureExtractor, CpuDeviceNeedsTheEnvironmentVariable) {
  LoadVulkan();
  uint32_t discrete = 0;
  gpusift_getDiscreteGPUIndices(&discrete, nullptr);
  // The refusal under test concerns machines without a discrete GPU, so there is nothing to check
  // here when one is present.
  if (discrete > 0) GTEST_SKIP() << "this machine has a discrete GPU";
  const char* saved = std::getenv("CORVANE_ALLOW_CPU_GPU");
  // The value is copied into a string because the pointer from getenv may become invalid once the
  // variable is removed.
  const std::optional<std::string> value = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("CORVANE_ALLOW_CPU_GPU");
  auto extractor = GpuSiftFeatureExtractor::Create(SmallOptions());
  // The variable is restored directly after the creation, so later tests in the same process see
  // the environment they started with.
  if (value) setenv("CORVANE_ALLOW_CPU_GPU", value->c_str(), 1);
  EXPECT_EQ(extractor, nullptr);
}

}  // namespace
}  // namespace sfmkit
