/*
 * Runs the SIFT library on a real Vulkan device and checks it through its public calls, with
 * synthetic blob images whose right answers are known in advance. The detection tests follow one
 * path: detect into a numbered buffer, ask for the count, size a vector by it, then download. The
 * error tests read two channels, the result codes gathered by Errors() and the text that the
 * library prints to stdout. The Vulkan instance and the log level belong to the whole process, so
 * a test that changes either one affects the tests after it.
 */
#include "gpu_sift/gpu_sift.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu_sift/gpu_sift_instance.h"
#include "gpu_sift/test_support.h"

namespace {

using gpusift_test::Errors;
using gpusift_test::ScopedInstance;
using gpusift_test::SmallConfig;
using testing::HasSubstr;

// The download takes no length, so the vector must be sized from the count of the same buffer
// first. The image is read as width times height bytes, one per pixel.
std::vector<gpusift_Feature> Detect(gpusift_Instance instance, const std::vector<uint8_t>& image,
                                    int width, int height, uint32_t buffer = 0) {
  gpusift_detectFeatures(instance, image.data(), width, height, buffer);
  std::vector<gpusift_Feature> features(gpusift_getFeaturesNumber(instance, buffer));
  gpusift_downloadFeatures(instance, features.data(), buffer);
  return features;
}

TEST(GpuSiftDetection, FindsBlobsAtTheirPositionAndScale) {
  ScopedInstance instance(SmallConfig());
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  // Each blob is x, y, sigma and amplitude. The negative amplitude makes a dark blob, so both
  // signs of extremum are covered.
  const std::vector<gpusift_test::Blob> blobs = {
      {30.0f, 34.0f, 3.0f, 150.0f}, {90.0f, 40.0f, 5.0f, 150.0f}, {60.0f, 95.0f, 2.0f, -60.0f}};
  const auto features = Detect(instance.get(), gpusift_test::BlobImage(128, 128, blobs), 128, 128);
  EXPECT_TRUE(Errors().empty());
  for (const auto& blob : blobs) {
    int found = 0;
    for (const auto& f : features) {
      const float d = std::hypot(f.x - blob.x, f.y - blob.y);
      // The scale may be off by a factor of 1.3 either way: a blob of sigma 3 accepts a feature
      // sigma between about 2.31 and 3.9. The position must be within half a pixel.
      if (d < 0.5f && f.sigma > blob.sigma / 1.3f && f.sigma < blob.sigma * 1.3f) ++found;
    }
    // One blob can give several features at the same place, since SIFT emits one per strong
    // orientation, so the check asks for at least one and not exactly one.
    EXPECT_GT(found, 0) << "blob at " << blob.x << "," << blob.y << " sigma " << blob.sigma;
  }
  // Nothing else in the image is a feature.
  for (const auto& f : features) {
    // The radius here is 2 pixels, wider than the half pixel above: this loop looks for stray
    // features, not for precision.
    bool near_blob = false;
    for (const auto& blob : blobs) near_blob |= std::hypot(f.x - blob.x, f.y - blob.y) < 2.0f;
    EXPECT_TRUE(near_blob) << f.x << "," << f.y;
    EXPECT_GE(f.orientation, 0.0f);
    EXPECT_LE(f.orientation, 2.0f * static_cast<float>(M_PI));
  }
}

TEST(GpuSiftDetection, DownloadedFeaturesUploadAndMatchAsDetected) {
  ScopedInstance instance(SmallConfig());
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  const std::vector<gpusift_test::Blob> blobs = {
      {30.0f, 34.0f, 3.0f, 150.0f}, {90.0f, 40.0f, 5.0f, 120.0f}, {60.0f, 95.0f, 2.5f, -60.0f}};
  const auto image = gpusift_test::BlobImage(128, 128, blobs);
  const auto detected = Detect(instance.get(), image, 128, 128, 0);
  ASSERT_FALSE(detected.empty());
  gpusift_matchFeatures(instance.get(), 0, 0);  // packs buffer 0
  std::vector<gpusift_Match> first(gpusift_getMatchesNumber(instance.get()));
  // Matching yields one record per feature of the first buffer, so the two counts must agree.
  ASSERT_EQ(first.size(), detected.size());
  gpusift_downloadMatches(instance.get(), first.data());
  // A packed buffer downloads its packed list, the same records.
  std::vector<gpusift_Feature> packed(gpusift_getFeaturesNumber(instance.get(), 0));
  gpusift_downloadFeatures(instance.get(), packed.data(), 0);
  ASSERT_EQ(packed.size(), detected.size());
  // Comparing bytes also fixes the order of the records, which the match indices depend on.
  EXPECT_EQ(std::memcmp(packed.data(), detected.data(), detected.size() * sizeof(gpusift_Feature)), 0);
  // Buffer 1 now holds the same features by way of the host. Matching it with itself must give
  // what buffer 0 gave, which shows that the round trip loses nothing the matcher uses.
  gpusift_uploadFeatures(instance.get(), detected.data(), detected.size(), 1);
  gpusift_matchFeatures(instance.get(), 1, 1);
  std::vector<gpusift_Match> second(gpusift_getMatchesNumber(instance.get()));
  gpusift_downloadMatches(instance.get(), second.data());
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(gpusift_Match)), 0);
  EXPECT_TRUE(Errors().empty());
}

// Runs `body` with the library's log level at 1 and returns what it printed.
template <typename F>
std::string CaptureErrors(F body) {
  // The level is left at error afterwards, not restored, so code that runs later in the process
  // prints errors only until it sets another level.
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  // GoogleTest allows one stdout capture at a time, so the body must not start its own.
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

TEST(GpuSiftConfig, EveryBrokenRuleIsReportedInOrder) {
  gpusift_test::EnsureVulkan();
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(gpusift_Config*);
    // Expected texts in the order they must be printed. An empty list means that the configuration
    // is accepted.
    std::vector<std::string> messages;
    gpusift_Result result;
  };
  // The values sit on the edges of the rules: 1023 pixels is refused where 1024 is the least, and
  // a seed sigma of 0.99 fails where 1.0 passes. The NaN blur level must be refused too, although
  // a comparison such as NaN < 0 is false.
  const Case cases[] = {
      {[](gpusift_Config* c) {
         c->max_nb_sift_per_buffer = 0;
         c->nb_scales_per_octave = 0;
       },
       {"number of SIFT features per buffers must be greater than zero",
        "number of scales per octave must be greater than zero"},
       GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->dog_edge_threshold = -1.0f; },
       {"the DoG edge threshold cannot be negative"}, GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->input_image_max_size = 1023; },
       {"input image size must be greater than or equal to 1024"}, GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->nb_sift_buffers = 0; },
       {"number of SIFT buffers must be greater than zero"}, GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->input_image_blur_level = std::nanf(""); },
       {"input image blur level cannot be negative"},
       GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->seed_scale_sigma = 0.99f; },
       {"must be less than the seed scale blur level"}, GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->seed_scale_sigma = 1.0f; }, {}, GPUSIFT_SUCCESS},
      {[](gpusift_Config* c) { c->dog_intensity_threshold = -0.1f; },
       {"the DoG intensity threshold cannot be negative"}, GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->on_error_callback = nullptr; },
       {"the error callback function must not be NULL"}, GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->descriptor_normalization = 2; },
       {"unknown descriptor normalization"}, GPUSIFT_INVALID_INPUT},
      {[](gpusift_Config* c) { c->pyramid_precision = 2; },
       {"invalid scale-space pyramid format precision specified)"}, GPUSIFT_INVALID_INPUT},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid configuration, so that just the rules it breaks can be
    // reported.
    gpusift_Config config = SmallConfig(64 * 64, 256);
    c.change(&config);
    gpusift_Instance instance = nullptr;
    gpusift_Result result = GPUSIFT_SUCCESS;
    const std::string log = CaptureErrors([&] { result = gpusift_createInstance(&instance, &config); });
    EXPECT_EQ(result, c.result) << log;
    size_t at = 0;
    for (const std::string& m : c.messages) {
      // The search starts where the previous message was found, so a message printed too early
      // counts as missing.
      const size_t found = log.find(m, at);
      EXPECT_NE(found, std::string::npos) << m << " in " << log;
      // After a miss the position stays put, which lets the remaining messages still be checked.
      at = found == std::string::npos ? at : found;
    }
    size_t count = 0;
    // Counts the reports to catch extra ones. The closing line says "Invalid configuration
    // detected." without a colon after "configuration", so it is not counted.
    for (size_t p = log.find("Invalid configuration:"); p != std::string::npos;
         p = log.find("Invalid configuration:", p + 1))
      ++count;
    EXPECT_EQ(count, c.messages.size()) << log;
    if (c.result == GPUSIFT_INVALID_INPUT) {
      EXPECT_EQ(instance, nullptr);
      EXPECT_THAT(log, HasSubstr("gpusift_createInstance() failure: Invalid configuration detected."));
    }
    // The accepted case creates a real instance, which has to be released before the next round.
    if (instance != nullptr) gpusift_destroyInstance(&instance);
  }
}

TEST(GpuSiftInstance, EveryShaderVariantBuildsItsPipelines) {
  // Two blur modes times two precisions give four instances. Precision 2 is refused by the
  // configuration test above, so 0 and 1 are the values to cover.
  for (uint8_t interpolated : {0, 1})
    for (uint32_t precision : {0u, 1u}) {
      gpusift_Config config = SmallConfig(64 * 64, 256);
      config.use_hardware_interpolated_blur = interpolated;
      config.pyramid_precision = precision;
      ScopedInstance instance(config);
      ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
      // Reads the private record to reach the pipelines, which the public interface does not hand
      // out.
      const auto* d = instance.get()->detector;
      const auto* m = instance.get()->matcher;
      for (VkPipeline p : {d->blur.pipeline, d->downsample_pipeline, d->dog.pipeline,
                           d->extraction.pipeline, d->orientation.pipeline, d->descriptors.pipeline,
                           m->plain.pipeline, m->guided.pipeline, m->sphere.pipeline,
                           m->split_k.pipeline, m->reduce.pipeline})
        EXPECT_NE(p, VK_NULL_HANDLE);
    }
}

TEST(GpuSiftInstance, DebugWindowNeedsRenderingSupport) {
  gpusift_Config config = SmallConfig(64 * 64, 256);
  config.use_debug_window = 1;
  gpusift_Instance instance = nullptr;
  // Without a Vulkan instance the creation would stop earlier with another message, as the next
  // test shows.
  gpusift_test::EnsureVulkan();
  gpusift_Result result = GPUSIFT_SUCCESS;
  const std::string log = CaptureErrors([&] { result = gpusift_createInstance(&instance, &config); });
  // The configuration itself is valid, so the result is a Vulkan error and not invalid input.
  EXPECT_EQ(result, GPUSIFT_VULKAN_ERROR);
  EXPECT_EQ(instance, nullptr);
  EXPECT_THAT(log, HasSubstr("external window information specified but Vulkan instance doesn't support rendering."));
}

TEST(GpuSiftInstance, NeedsTheVulkanInstance) {
  gpusift_test::EnsureVulkan();
  // Takes the process-wide instance away, which is the one condition under test.
  gpusift_unloadVulkan();
  gpusift_Config config = SmallConfig();
  gpusift_Instance instance = nullptr;
  gpusift_Result result = GPUSIFT_SUCCESS;
  const std::string log = CaptureErrors([&] { result = gpusift_createInstance(&instance, &config); });
  EXPECT_EQ(result, GPUSIFT_VULKAN_ERROR);
  EXPECT_THAT(log, HasSubstr("gpusift_loadVulkan() must be called before using this function."));
  // Puts the instance back for the tests that follow in the same process.
  EXPECT_EQ(gpusift_loadVulkan(), GPUSIFT_SUCCESS);
  EXPECT_EQ(gpusift_loadVulkan(), GPUSIFT_VULKAN_ERROR);  // the first instance stays
  EXPECT_NE(gpuenv_getInstance(), VK_NULL_HANDLE);
}

TEST(GpuSiftProcess, LogLevelAndGpuLists) {
  gpusift_test::EnsureVulkan();
  const std::string log = CaptureErrors([] { gpusift_setLogLevel(7); });
  EXPECT_THAT(log, HasSubstr("gpusift_LogLevel in gpusift_setLogLevel() is not handled"));
  // CaptureErrors set the level to 1, and the refused 7 must leave it there.
  EXPECT_EQ(gpuenv_getLogLevel(), 1);
  uint32_t count = 0;
  // A null list asks for the count alone. The next call passes a capacity and room for that many
  // records.
  gpusift_getAvailableGPUs(&count, nullptr);
  ASSERT_GT(count, 0u);
  gpusift_GpuInfo info{};
  uint32_t capacity = 1;
  gpusift_getAvailableGPUs(&capacity, &info);
  EXPECT_EQ(capacity, 1u);
  EXPECT_GT(std::strlen(info.gpu_name), 0u);
  // Starts at 5 so that the comparison below fails if the call leaves the count unwritten on a
  // machine with another number of discrete GPUs.
  uint32_t discrete = 5;
  gpusift_getDiscreteGPUIndices(&discrete, nullptr);
  uint32_t index = 99;
  uint32_t one = 1;
  gpusift_getDiscreteGPUIndices(&one, &index);
  EXPECT_EQ(one, discrete);  // the number of discrete GPUs, whatever the capacity
  const gpusift_Config d = gpusift_getDefaultConfig();
  EXPECT_EQ(d.input_image_max_size, 2073600u);
  EXPECT_EQ(d.max_nb_sift_per_buffer, 100000u);
  EXPECT_EQ(d.on_error_callback, &gpusift_abortOnError);
  EXPECT_EQ(d.gpu_device_idx, -1);
}

TEST(GpuSiftErrors, InvalidInputReachesTheCallbackAndReturns) {
  ScopedInstance instance(SmallConfig(64 * 64, 600));
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  gpusift_Instance in = instance.get();
  EXPECT_EQ(gpusift_getFeaturesNumber(in, 1), 0u);  // never detected into
  // Holds 4160 bytes, enough for the largest size passed below, 65 by 64.
  std::vector<uint8_t> image(65 * 64, 128);
  // One record more than the 600 a buffer may hold, so the refused upload still points at real
  // memory.
  std::vector<gpusift_Feature> features(601);
  struct Case {
    // These lambdas capture the instance and the arrays, so a plain function pointer would not do
    // here.
    std::function<void()> call;
    std::vector<std::string> messages;
    gpusift_Result kind;
  };
  // Each call is just past a limit or breaks one rule: 31*33 is 1023 against a least of 1024, and
  // 1024 by 1 has enough pixels but too short a side. Two buffers mean indexes 0 and 1. Six
  // blurred scales give five differences between neighbours, so DoG index 5 is out while blurred
  // index 5 is still valid.
  const std::vector<Case> cases = {
      {[&] { gpusift_detectFeatures(in, image.data(), 31, 33, 0); },
       {"Invalid input image size (31*33=1023). Input image size must be greater than or equal to 1024",
        "gpusift_detectFeatures() error: invalid input."},
       GPUSIFT_INVALID_INPUT},
      {[&] { gpusift_detectFeatures(in, image.data(), 65, 64, 0); },
       {"Provided input image size (65*64=4160) is greater than the configured maximum image size (4096)."},
       GPUSIFT_INVALID_INPUT},
      {[&] { gpusift_detectFeatures(in, image.data(), 1024, 1, 0); },
       {"the smaller side must be at least 16 pixels"}, GPUSIFT_INVALID_INPUT},
      {[&] { gpusift_detectFeatures(in, image.data(), 32, 32, 2); },
       {"Provided target buffer index is (2) but the number of reserved buffers is (2)."},
       GPUSIFT_INVALID_INPUT},
      {[&] { gpusift_uploadFeatures(in, features.data(), 601, 0); },
       {"Provided features count (601) is greater than the configured maximum number of features per GPU buffer size (600).",
        "gpusift_uploadFeatures() error: invalid input."},
       GPUSIFT_INVALID_INPUT},
      {[&] { EXPECT_EQ(gpusift_getFeaturesNumber(in, 5), 0u); },
       {"gpusift_getFeaturesNumber() error: invalid input."}, GPUSIFT_INVALID_INPUT},
      {[&] { gpusift_matchFeatures(in, 0, 2); },
       {"is (2) but", "gpusift_matchFeatures() error: invalid input."}, GPUSIFT_INVALID_INPUT},
      {[&] {
         uint32_t w, h;
         gpusift_getScaleSpaceOctaveResolution(in, 9, &w, &h);
       },
       {"Requested octave idx is 9 but the current number of octave is 3"}, GPUSIFT_INVALID_INPUT},
      {[&] { gpusift_downloadDoGImage(in, 0, 5, nullptr); },
       {"Requested scale idx is 5 but the number of DoG scales is 5"}, GPUSIFT_INVALID_INPUT},
      {[&] { gpusift_downloadScaleSpaceImage(in, 0, 6, nullptr); },
       {"Requested scale idx is 6 but the number of blurred scales is 6"}, GPUSIFT_INVALID_INPUT},
  };
  for (const Case& c : cases) {
    Errors().clear();
    const std::string log = CaptureErrors(c.call);
    // Comparing the whole vector proves that the callback ran exactly once and with the right
    // code.
    EXPECT_EQ(Errors(), std::vector<gpusift_Result>{c.kind}) << log;
    for (const std::string& m : c.messages) EXPECT_THAT(log, HasSubstr(m));
  }
  // Accepted edges: 32 x 32 and the maximum itself.
  Errors().clear();
  gpusift_detectFeatures(in, image.data(), 32, 32, 0);
  gpusift_detectFeatures(in, image.data(), 64, 64, 1);
  // The upload replaces what the detection left in buffer 0, so its count becomes 500.
  gpusift_uploadFeatures(in, features.data(), 500, 0);
  EXPECT_EQ(gpusift_getFeaturesNumber(in, 0), 500u);
  // Uploading nothing is valid and empties buffer 1. Matching it then gives zero matches, and the
  // download accepts a null destination.
  gpusift_uploadFeatures(in, features.data(), 0, 1);
  gpusift_matchFeatures(in, 1, 0);
  EXPECT_EQ(gpusift_getMatchesNumber(in), 0u);
  gpusift_downloadMatches(in, nullptr);
  EXPECT_TRUE(Errors().empty());
  // The default callback only logs, so the process carries on.
  in->on_error = gpusift_abortOnError;
  // Opens the log fully so that the callback's own message is printed whatever level it uses.
  gpusift_setLogLevel(GPUSIFT_LOG_DEBUG);
  testing::internal::CaptureStdout();
  gpusift_detectFeatures(in, image.data(), 31, 33, 0);
  const std::string log = testing::internal::GetCapturedStdout();
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  EXPECT_THAT(log, HasSubstr("Aborting after invalid input error..."));
}

TEST(GpuSiftDetection, SeparateInstancesWorkOnSeparateThreads) {
  const std::vector<gpusift_test::Blob> blobs = {{30.0f, 34.0f, 3.0f, 150.0f},
                                                 {90.0f, 40.0f, 5.0f, 150.0f}};
  const auto image = gpusift_test::BlobImage(128, 128, blobs);
  // Runs before the threads start, because the instance is a process-wide global that creation
  // writes without a lock.
  gpusift_test::EnsureVulkan();
  // Each thread writes its own element, so no lock is needed, and the main thread reads them after
  // the joins.
  std::vector<size_t> counts(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      gpusift_Config config = SmallConfig();
      gpusift_Instance instance = nullptr;
      // A failed creation leaves the count at 0, which the check after the joins reports.
      if (gpusift_createInstance(&instance, &config) != GPUSIFT_SUCCESS) return;
      // Alternates the buffers 0, 1, 0 and keeps the last count.
      for (int i = 0; i < 3; ++i) counts[t] = Detect(instance, image, 128, 128, i % 2).size();
      gpusift_destroyInstance(&instance);
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(counts[0], 0u);
  EXPECT_EQ(counts[0], counts[1]);
}

TEST(GpuSiftDetection, WideImagesWithinTheMaximumFit) {
  // 256 x 64 has the pixels of the 128 x 128 maximum but a longer side: the
  // pyramid memory grows and every layer can still be downloaded.
  ScopedInstance instance(SmallConfig(128 * 128, 2000));
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  const std::vector<gpusift_test::Blob> blobs = {{40.0f, 30.0f, 3.0f, 150.0f},
                                                 {200.0f, 34.0f, 4.0f, 150.0f}};
  // All three shapes have 16384 pixels. In the 64 by 256 image the blob at x 200 lies outside, so
  // the one at 40,30 must supply the features.
  for (auto [w, h] : {std::pair{256, 64}, std::pair{64, 256}, std::pair{128, 128}}) {
    const auto image = gpusift_test::BlobImage(w, h, blobs);
    gpusift_detectFeatures(instance.get(), image.data(), w, h, 0);
    EXPECT_GT(gpusift_getFeaturesNumber(instance.get(), 0), 0u);
    uint32_t ow = 0, oh = 0;
    gpusift_getScaleSpaceOctaveResolution(instance.get(), 0, &ow, &oh);
    // Octave 0 is twice the input in each direction: 256 by 64 becomes 512 by 128.
    EXPECT_EQ(ow, 2u * w);
    EXPECT_EQ(oh, 2u * h);
    std::vector<float> layer(ow * oh);
    // Scale 5 and DoG 4 are the last valid indexes, so they reach the end of the layers.
    gpusift_downloadScaleSpaceImage(instance.get(), 0, 5, layer.data());
    gpusift_downloadDoGImage(instance.get(), 0, 4, layer.data());
  }
  EXPECT_TRUE(Errors().empty());
}

TEST(GpuSiftErrors, DebugFrameWithoutWindowOnlyWarns) {
  ScopedInstance instance(SmallConfig(64 * 64, 100));
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  // The message is a warning, which the error level would hide.
  gpusift_setLogLevel(GPUSIFT_LOG_WARNING);
  testing::internal::CaptureStdout();
  gpusift_presentDebugFrame(instance.get());
  const std::string log = testing::internal::GetCapturedStdout();
  gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  EXPECT_THAT(log, HasSubstr("gpusift_presentDebugFrame() was called but instance has no external window configured."));
  EXPECT_TRUE(Errors().empty());
}

TEST(GpuSiftErrors, LostFeaturesAreCountedNotStored) {
  // A tiny buffer cannot hold every keypoint of a busy image.
  ScopedInstance instance(SmallConfig(64 * 64, 8));
  ASSERT_EQ(instance.result(), GPUSIFT_SUCCESS);
  std::vector<gpusift_test::Blob> blobs;
  // A 4 by 4 grid with centres at 8, 23, 38 and 53: sixteen blobs for eight places.
  for (int i = 0; i < 16; ++i) blobs.push_back({8.0f + 15.0f * (i % 4), 8.0f + 15.0f * (i / 4), 2.0f, 120.0f});
  const auto image = gpusift_test::BlobImage(64, 64, blobs);
  gpusift_detectFeatures(instance.get(), image.data(), 64, 64, 0);
  uint32_t n = 0;
  // The loss is logged when the count is read, so the capture wraps this call and not the
  // detection.
  const std::string log = CaptureErrors([&] { n = gpusift_getFeaturesNumber(instance.get(), 0); });
  EXPECT_LE(n, 8u);
  EXPECT_THAT(log, HasSubstr("feature(s) lost because the SIFT buffer was full"));
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
