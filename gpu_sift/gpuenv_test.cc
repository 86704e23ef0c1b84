/*
 * These tests drive the gpuenv layer at two depths: pure functions fed hand-made queue families,
 * device facts and score lists, and real Vulkan calls that need a working driver. CaptureLog is
 * the common tool, since many failures are checked by the text they print as well as by the
 * returned flag. The Vulkan instance is process-wide state shared by the tests, so a test that
 * tears it down must bring it back through gpusift_test::EnsureVulkan. Tests that need a device
 * use the GpuEnvDevice fixture, which ensures the instance first and destroys the device
 * afterwards.
 */
#include "gpu_sift/gpuenv.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu_sift/test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Runs `body` with the library's log level at `level` and returns what it
// printed.
template <typename F>
std::string CaptureLog(int level, F body) {
  // The level is global to the library, so the old value is put back afterwards; otherwise one
  // test's verbosity would leak into the next.
  const int previous = gpuenv_getLogLevel();
  gpuenv_setLogLevel(level);
  testing::internal::CaptureStdout();
  body();
  std::string out = testing::internal::GetCapturedStdout();
  gpuenv_setLogLevel(previous);
  return out;
}

// A message is printed when its level lies in 1 to 4 and does not exceed the log level. The colour
// escape wraps only the tag, and the reset code comes before the message text.
TEST(GpuEnvLog, PrintsColouredTaggedLinesUpToTheLevel) {
  struct Case {
    int log_level, message_level;
    const char* expected;
  };
  // The last four rows print nothing: level 4 is above a limit of 3, level 1 is above a limit of
  // 0, and 0 and 5 are not message levels even when the limit is 4.
  const Case cases[] = {
      {3, 1, "\x1b[31m[gpuenv:Tag] \x1b[0mvalue 7\n"},
      {3, 2, "\x1b[93m[gpuenv:Tag] \x1b[0mvalue 7\n"},
      {3, 3, "\x1b[32m[gpuenv:Tag] \x1b[0mvalue 7\n"},
      {4, 4, "\x1b[34m[gpuenv:Tag] \x1b[0mvalue 7\n"},
      {3, 4, ""},
      {0, 1, ""},
      {4, 0, ""},
      {4, 5, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CaptureLog(c.log_level, [&] { GpuSiftLog(c.message_level, "Tag", "value %d", 7); }),
              c.expected)
        << c.log_level << " " << c.message_level;
}

TEST(GpuEnvResult, NamesKnownCodesAndFlagsOthers) {
  EXPECT_STREQ(VkResultToString(VK_SUCCESS), "VK_SUCCESS");
  EXPECT_STREQ(VkResultToString(VK_INCOMPLETE), "VK_INCOMPLETE");
  EXPECT_STREQ(VkResultToString(VK_ERROR_OUT_OF_DEVICE_MEMORY), "VK_ERROR_OUT_OF_DEVICE_MEMORY");
  EXPECT_STREQ(VkResultToString(VK_ERROR_UNKNOWN), "VK_ERROR_UNKNOWN");
  // The unknown code has two visible effects: a fixed placeholder is returned, and the numeric
  // value appears in the log, so it can still be looked up.
  std::string name;
  const std::string log =
      CaptureLog(1, [&] { name = VkResultToString(VK_ERROR_OUT_OF_DATE_KHR); });
  EXPECT_EQ(name, "#Unexpected VkResult value#");
  EXPECT_THAT(log, HasSubstr("#Unexpected VkResult value: -1000001004#"));
}

// A family matches when it has the required flags, has none of the excluded ones and offers at
// least min_count queues. The lowest matching index wins.
TEST(GpuEnvQueues, FindsTheFirstMatchingFamily) {
  constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT,
                         T = VK_QUEUE_TRANSFER_BIT;
  const std::vector<VkQueueFamilyProperties> families = {
      {G | C | T, 1, 0, {}}, {C | T, 4, 0, {}}, {T, 2, 0, {}}, {G | C | T, 16, 0, {}}};
  struct Case {
    VkQueueFlags required, excluded;
    uint32_t min_count;
    bool found;
    uint32_t index;
  };
  // Asking for graphics and compute with two queues skips family 0, which has one queue, and lands
  // on family 3 with sixteen. Transfer without graphics or compute finds family 2, but not when
  // three queues are wanted. A minimum of zero queues counts as not found.
  const Case cases[] = {
      {G | C, 0, 1, true, 0},  {G | C, 0, 2, true, 3},  {C, G, 1, true, 1},
      {C, G, 5, false, 0},     {T, G | C, 2, true, 2},  {T, G | C, 3, false, 0},
      {G | C, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    // The start value 99 is no valid index here, so a call that reports success without writing
    // the index fails the comparison below.
    uint32_t index = 99;
    EXPECT_EQ(gpuenv_findQueueFamilyIn(families, &index, c.required, c.excluded, c.min_count),
              c.found);
    if (c.found) {
      EXPECT_EQ(index, c.index);
    }
  }
}

// Builds a synthetic device so that scoring can be tested without hardware. Family 0 is always
// general with a single queue; the dedicated compute and transfer families, with two queues each,
// are added on request.
gpuenv_DeviceFacts Facts(VkPhysicalDeviceType type, bool async_compute, bool async_transfer,
                         double local_gb) {
  gpuenv_DeviceFacts f;
  f.type = type;
  constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT,
                         T = VK_QUEUE_TRANSFER_BIT;
  f.queue_families.push_back({G | C | T, 1, 0, {}});
  if (async_compute) f.queue_families.push_back({C | T, 2, 0, {}});
  if (async_transfer) f.queue_families.push_back({T, 2, 0, {}});
  f.extensions = {"VK_KHR_swapchain"};
  // Sizes are in decimal gigabytes, so 8.0 becomes 8,000,000,000 bytes, which the expected scores
  // show as a final 8.
  f.heaps.push_back({static_cast<VkDeviceSize>(local_gb * 1e9), VK_MEMORY_HEAP_DEVICE_LOCAL_BIT});
  // This heap lacks the device-local flag. It must not add to the score: an 8 GB device ends in 8,
  // not in 12.
  f.heaps.push_back({4000000000ull, 0});
  return f;
}

TEST(GpuEnvScore, ScoresTypeQueuesExtensionsAndMemory) {
  const char* swapchain[] = {"VK_KHR_swapchain"};
  const char* missing[] = {"VK_KHR_swapchain", "VK_EXT_missing"};
  // The variable may be set in the environment that runs the suite, and the CPU row below expects
  // a score of zero, so it is cleared first.
  unsetenv("CORVANE_ALLOW_CPU_GPU");
  struct Case {
    gpuenv_DeviceFacts facts;
    uint32_t extension_count;
    const char* const* extensions;
    uint32_t general, compute, transfer;
    float score;
  };
  // Rows one and two differ by 2000, the gain from asking for and getting both dedicated queue
  // kinds. The zero rows are rejections: a missing extension, two general queues where one exists,
  // a virtual GPU, and a CPU device that has not been admitted.
  const Case cases[] = {
      {Facts(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, true, 8.0), 0, nullptr, 1, 1, 1, 23008.0f},
      {Facts(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, true, 8.0), 0, nullptr, 1, 0, 0, 21008.0f},
      {Facts(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, false, true, 2.0), 1, swapchain, 1, 0, 2,
       12002.0f},
      {Facts(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false, false, 8.0), 2, missing, 1, 0, 0, 0.0f},
      {Facts(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false, false, 8.0), 0, nullptr, 2, 0, 0, 0.0f},
      {Facts(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, true, true, 8.0), 0, nullptr, 1, 1, 1, 0.0f},
      {Facts(VK_PHYSICAL_DEVICE_TYPE_CPU, true, true, 8.0), 0, nullptr, 1, 1, 1, 0.0f},
  };
  for (const Case& c : cases) {
    // Starting from -1 separates a real score of zero from a call that left the variable alone.
    float score = -1.0f;
    CaptureLog(3, [&] {
      score = gpuenv_scoreDeviceFacts(c.facts, c.extension_count, c.extensions, c.general,
                                      c.compute, c.transfer);
    });
    EXPECT_FLOAT_EQ(score, c.score) << c.facts.type;
  }
  // Only the absent extension may be named in the message; listing the one that is present would
  // mislead whoever reads the log.
  const std::string log = CaptureLog(3, [&] {
    gpuenv_scoreDeviceFacts(Facts(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false, false, 8.0), 2,
                            missing, 1, 0, 0);
  });
  EXPECT_THAT(log, HasSubstr("\t\t -> Missing required device extension(s):"));
  EXPECT_THAT(log, HasSubstr("\t\t\t\"VK_EXT_missing\""));
  EXPECT_THAT(log, Not(HasSubstr("\"VK_KHR_swapchain\"")));
  // The suite's CPU-device variable admits the CPU device below every GPU.
  setenv("CORVANE_ALLOW_CPU_GPU", "1", 1);
  // The upper bound of 10000 keeps an admitted CPU below the integrated GPU row above, which
  // scores 12002, so a real GPU wins whenever one qualifies.
  const float cpu = gpuenv_scoreDeviceFacts(Facts(VK_PHYSICAL_DEVICE_TYPE_CPU, false, false, 8.0),
                                            0, nullptr, 1, 0, 0);
  EXPECT_GT(cpu, 0.0f);
  EXPECT_LT(cpu, 10000.0f);
}

// Ties go to the earlier device, which keeps the choice stable between runs. Zero marks a rejected
// device, so a list of zeros or an empty list gives -1.
TEST(GpuEnvScore, PicksTheFirstOfTheBestPositiveScores) {
  struct Case {
    std::vector<float> scores;
    int best;
  };
  const Case cases[] = {{{23008.0f, 23008.0f}, 0}, {{1.0f, 21008.0f, 21008.0f}, 1},
                        {{0.0f, 0.0f}, -1},        {{}, -1},
                        {{0.0f, 5.0f}, 1}};
  for (const Case& c : cases) EXPECT_EQ(gpuenv_pickBestScore(c.scores), c.best);
}

TEST(GpuEnvInstance, SecondCreationFailsAndKeepsTheFirst) {
  gpusift_test::EnsureVulkan();
  VkInstance before = gpuenv_getInstance();
  gpuenv_InstanceConfig config;
  config.application_name = "GpuSift";
  // Starting from true means the expected false can only come from the call itself.
  bool created = true;
  const std::string log = CaptureLog(1, [&] { created = gpuenv_createInstance(config); });
  EXPECT_FALSE(created);
  EXPECT_THAT(log, HasSubstr("a Vulkan instance has already been created."));
  EXPECT_EQ(gpuenv_getInstance(), before);
  uint32_t count = 0;
  // Comparing handles would not notice an instance that had been destroyed, so a real call is made
  // through it to show that it still works.
  EXPECT_EQ(vkEnumeratePhysicalDevices(gpuenv_getInstance(), &count, nullptr), VK_SUCCESS);
  EXPECT_GT(count, 0u);
}

TEST(GpuEnvInstance, MissingRequiredExtensionFailsAndLeavesNoInstance) {
  gpusift_test::EnsureVulkan();
  // An existing instance would make creation fail for the wrong reason, as the previous test
  // shows, so it has to go before the extension check can be reached.
  gpuenv_destroyInstance();
  gpuenv_destroyInstance();  // safe when nothing exists
  ASSERT_EQ(gpuenv_getInstance(), VK_NULL_HANDLE);
  const char* extensions[] = {"VK_EXT_not_a_real_extension"};
  gpuenv_InstanceConfig config;
  config.extension_count = 1;
  config.extension_names = extensions;
  bool created = true;
  const std::string log = CaptureLog(1, [&] { created = gpuenv_createInstance(config); });
  EXPECT_FALSE(created);
  EXPECT_THAT(log, HasSubstr("\t - VK_EXT_not_a_real_extension"));
  EXPECT_THAT(log, HasSubstr("gpuenv_createInstance() failure"));
  EXPECT_EQ(gpuenv_getInstance(), VK_NULL_HANDLE);
  // Later tests share the instance, and this also shows that a failed creation does not block a
  // later good one.
  gpusift_test::EnsureVulkan();
  EXPECT_NE(gpuenv_getInstance(), VK_NULL_HANDLE);
}

// Owns the device of a test. TearDown runs even when an ASSERT has ended the test body early, so
// the device is released on that path too.
class GpuEnvDevice : public testing::Test {
 protected:
  void SetUp() override { gpusift_test::EnsureVulkan(); }
  void TearDown() override { gpuenv_destroyDevice(&device_); }
  gpuenv_Device* device_ = nullptr;
};

TEST_F(GpuEnvDevice, AutomaticChoiceCreatesQueues) {
  gpuenv_Context_Config config;
  config.general_queue_count = 1;
  config.async_transfer_queue_count = 2;
  std::string log = CaptureLog(3, [&] { ASSERT_TRUE(gpuenv_createDevice(&device_, config)); });
  // An ASSERT inside the lambda returns from the lambda alone, so the pointer is checked again
  // here before it is dereferenced.
  ASSERT_NE(device_, nullptr);
  EXPECT_THAT(log, HasSubstr("Looking for GPU candidates:"));
  EXPECT_THAT(log, HasSubstr("(Valid)"));
  EXPECT_NE(device_->device, VK_NULL_HANDLE);
  ASSERT_EQ(device_->general_queues.size(), 1u);
  EXPECT_NE(device_->general_queues[0], VK_NULL_HANDLE);
  // No dedicated compute queues were requested, so the flag must be false even on hardware that
  // has such a family.
  EXPECT_FALSE(device_->async_compute_available);
  // A dedicated transfer family depends on the hardware: either both requested queues exist or the
  // list is empty.
  EXPECT_EQ(device_->async_transfer_queues.size(), device_->async_transfer_available ? 2u : 0u);
}

TEST_F(GpuEnvDevice, ExplicitIndexRules) {
  uint32_t count = 0;
  ASSERT_EQ(vkEnumeratePhysicalDevices(gpuenv_getInstance(), &count, nullptr), VK_SUCCESS);
  gpuenv_Context_Config config;
  // Valid indices run from 0 to count - 1, so count itself is the first one out of range.
  config.target_device_idx = static_cast<int32_t>(count);
  bool created = true;
  std::string log = CaptureLog(1, [&] { created = gpuenv_createDevice(&device_, config); });
  EXPECT_FALSE(created);
  EXPECT_EQ(device_, nullptr);
  EXPECT_THAT(log, HasSubstr("Provided target_device_idx(" + std::to_string(count) + ")"));
  EXPECT_THAT(log, HasSubstr("gpuenv_Device creation failed"));

  const char* extensions[] = {"VK_EXT_not_a_real_extension"};
  config.target_device_idx = 0;
  config.extension_count = 1;
  config.extension_names = extensions;
  log = CaptureLog(1, [&] { created = gpuenv_createDevice(&device_, config); });
  EXPECT_FALSE(created);
  EXPECT_THAT(log, HasSubstr("GPU selection is invalid. Missing required device extension(s):"));
  EXPECT_THAT(log, HasSubstr("\t -> VK_EXT_not_a_real_extension"));

  // Any device type is accepted by index when it has what is asked.
  config.extension_count = 0;
  config.extension_names = nullptr;
  EXPECT_TRUE(gpuenv_createDevice(&device_, config));
}

// Needs a real device because the driver has to accept each shader module. The two fixed positions
// pin the order of the embedded path list as well as its content.
TEST_F(GpuEnvDevice, LoadsEveryEmbeddedShaderAndBuildsPipelines) {
  ASSERT_TRUE(gpuenv_createDevice(&device_, gpuenv_Context_Config{}));
  VkDevice dev = device_->device;
  ASSERT_GE(gpuenv_embeddedShaderPaths().size(), 12u);
  EXPECT_EQ(gpuenv_embeddedShaderPaths()[0], "shaders/GaussianBlur.comp.spv");
  EXPECT_EQ(gpuenv_embeddedShaderPaths()[11], "shaders/Reduce2NN.comp.spv");
  for (const std::string& path : gpuenv_embeddedShaderPaths()) {
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_TRUE(LoadEmbeddedShaderModule(dev, path.c_str(), &module)) << path;
    vkDestroyShaderModule(dev, module, nullptr);
  }
  VkShaderModule module = VK_NULL_HANDLE;
  const std::string log = CaptureLog(1, [&] {
    // The name differs from the real one in letter case alone, which shows that the lookup is
    // case-sensitive.
    EXPECT_FALSE(LoadEmbeddedShaderModule(dev, "shaders/reduce2nn.comp.spv", &module));
  });
  EXPECT_THAT(log, HasSubstr("Failed to find shaders/reduce2nn.comp.spv in the embedded shaders code"));

  // The reduction shader: storage buffers 0, 2, 3 and a 4-byte push block.
  VkDescriptorSetLayoutBinding bindings[4];
  // Binding 1 is declared although the shader does not use it. Vulkan allows a layout to hold more
  // bindings than a shader reads, which lets both pipelines below share this one.
  for (uint32_t i = 0; i < 4; ++i)
    bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = 4;
  info.pBindings = bindings;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateDescriptorSetLayout(dev, &info, nullptr, &set_layout), VK_SUCCESS);
  ASSERT_TRUE(LoadEmbeddedShaderModule(dev, "shaders/Reduce2NN.comp.spv", &module));
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  EXPECT_TRUE(CreateComputePipeline(dev, module, set_layout, 4, &layout, &pipeline));
  vkDestroyPipeline(dev, pipeline, nullptr);
  vkDestroyPipelineLayout(dev, layout, nullptr);
  // Size 0: a layout without push-constant range.
  ASSERT_TRUE(LoadEmbeddedShaderModule(dev, "shaders/Get2NearestNeighborsSplitK.comp.spv", &module));
  EXPECT_TRUE(CreateComputePipeline(dev, module, set_layout, 0, &layout, &pipeline));
  vkDestroyPipeline(dev, pipeline, nullptr);
  vkDestroyPipelineLayout(dev, layout, nullptr);
  vkDestroyShaderModule(dev, module, nullptr);
  vkDestroyDescriptorSetLayout(dev, set_layout, nullptr);
}

}  // namespace
