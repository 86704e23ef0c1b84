// The compute layer on the CPU Vulkan device: a two-pass kernel run over a
// buffer, an image round trip, and the layer's failures.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/gpu/buffer.h"
#include "sfmkit/gpu/check.h"
#include "sfmkit/gpu/command_batch.h"
#include "sfmkit/gpu/compute_pipeline.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/descriptor_layout.h"
#include "sfmkit/gpu/descriptor_set.h"
#include "sfmkit/gpu/image.h"
#include "sfmkit/gpu/shader_module.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/util/vulkan.h"
#include "sfmkit_gpu_test_shaders_shaders.h"

namespace sfmkit::gpu {
namespace {

// Runs real work through the layer and compares the bytes that come back. Each test opens its own
// context first and declares the other objects after it, so reverse destruction removes them
// before the device. Host buffers use coherent memory, so plain memcpy through mapped() needs no
// flush or invalidate, and results are read only after Submit has waited.
constexpr VkMemoryPropertyFlags kHost =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkBufferUsageFlags kAll = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                    VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// A failed EXPECT_NE does not stop the test, and gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers therefore assert on the result before dereferencing it.
std::unique_ptr<Context> OpenFirst() {
  ContextOptions options;
  options.device_index = 0;
  auto context = Context::Open(options);
  EXPECT_NE(context, nullptr);
  return context;
}

Shader ScaleAdd() { return {"scale_add_test", *test_shaders::FindShader("scale_add_test")}; }

TEST(GpuLayerTest, PassesOverOneBuffer) {
  const auto context = OpenFirst();
  ASSERT_NE(context, nullptr);
  const DescriptorLayout layout(*context, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  // Both pipelines share one shader, layout and 8-byte push block; only this one overrides
  // specialisation constant 0, with 2. The other runs with the shader's default.
  const ComputePipeline plus_two(*context, ScaleAdd(), layout, 8, {2});
  const ComputePipeline plus_none(*context, ScaleAdd(), layout, 8);
  const DescriptorSet set(*context, layout);
  const uint32_t n = 100;
  // Device-local memory need not be mappable, so the values travel through `host` in both
  // directions.
  const Buffer values(*context, 4 * n, kAll, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  const Buffer host(*context, 4 * n, kAll, kHost);
  set.Write({Descriptor::Of(values)});
  std::vector<float> input(n);
  for (uint32_t i = 0; i < n; ++i) input[i] = static_cast<float>(i);
  std::memcpy(host.mapped(), input.data(), 4 * n);

  // Two 4-byte members make the 8 bytes both pipelines were created with; a larger struct would
  // fail the check in Dispatch.
  struct Push {
    uint32_t count;
    float scale;
  };
  const BarrierScope after_transfer{VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
  // The second pass reads and rewrites what the first wrote. Without this barrier the two
  // dispatches could overlap on the same values.
  const BarrierScope between{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
  const BarrierScope before_transfer{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                     VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_ACCESS_TRANSFER_READ_BIT};
  CommandBatch batch(*context);
  batch.Begin();
  batch.Copy(host, values, 4 * n);
  batch.Barrier(after_transfer);
  // Only the first 90 values take part in the second pass.
  batch.Dispatch(plus_two, set, Push{n, 3.0f}, 2, 1);
  batch.Barrier(between);
  batch.Dispatch(plus_none, set, Push{90, -1.0f}, 2, 1);
  batch.Barrier(before_transfer);
  batch.Copy(values, host, 4 * n);
  batch.Submit();
  std::vector<float> output(n);
  std::memcpy(output.data(), host.mapped(), 4 * n);
  for (uint32_t i = 0; i < n; ++i) {
    // Value 10 becomes 3 * 10 + 2 = 32 and then -32, while value 95 becomes 287 and stays so,
    // being outside the second pass. All are small integers that a float holds exactly, so exact
    // comparison works.
    const float once = 3.0f * static_cast<float>(i) + 2.0f;
    EXPECT_EQ(output[i], i < 90 ? -once : once) << i;
  }
}

TEST(GpuLayerTest, ImageRoundTrip) {
  const auto context = OpenFirst();
  ASSERT_NE(context, nullptr);
  ImageDesc desc;
  desc.width = 5;
  desc.height = 3;
  desc.layers = 2;
  desc.format = VK_FORMAT_R32_SFLOAT;
  desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  desc.array_view = true;
  const Image image(*context, desc);
  // 5 * 3 texels in 2 layers make 30 floats, or 120 bytes in each buffer.
  const uint32_t count = 5 * 3 * 2;
  const Buffer in(*context, 4 * count, kAll, kHost);
  const Buffer out(*context, 4 * count, kAll, kHost);
  for (uint32_t i = 0; i < count; ++i) {
    // Every texel gets its own value, from 0 to 14.5, so a swapped row or layer would show in the
    // comparison.
    const float value = 0.5f * static_cast<float>(i);
    std::memcpy(in.mapped() + 4 * i, &value, 4);
  }
  // Zero row length and image height mean tightly packed texels, with layer 1 following layer 0
  // after 60 bytes. The same region serves both copies, so the two buffers must match byte for
  // byte.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 2};
  region.imageExtent = {5, 3, 1};
  CommandBatch batch(*context);
  batch.Begin();
  // The new image holds nothing worth keeping, so it may start from the undefined layout with no
  // earlier access to wait for.
  batch.Barrier({VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_ACCESS_TRANSFER_WRITE_BIT},
                &image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  batch.CopyToImage(in, image, {region});
  // The upload must finish before the read back, and the image must move to the source layout that
  // CopyFromImage is told about.
  batch.Barrier({VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT},
                &image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  batch.CopyFromImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out, region);
  batch.Submit();
  EXPECT_EQ(std::memcmp(in.mapped(), out.mapped(), 4 * count), 0);
}

TEST(GpuLayerTest, Failures) {
  EXPECT_EQ(testutil::ThrownMessage([] { VkCheck(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory"); }),
            "vkAllocateMemory failed: VK_ERROR_OUT_OF_DEVICE_MEMORY");
  EXPECT_NO_THROW(VkCheck(VK_SUCCESS, "vkAllocateMemory"));
  ContextOptions beyond;
  // An index past the end of the device list, so Open is expected to return null rather than
  // throw.
  beyond.device_index = static_cast<int32_t>(VulkanPhysicalDevices().size()) + 2;
  EXPECT_EQ(Context::Open(beyond), nullptr);

  const auto context = OpenFirst();
  ASSERT_NE(context, nullptr);
  // With no type bits set, no memory type is allowed, so the search fails whatever flags are asked
  // for.
  EXPECT_EQ(testutil::ThrownMessage([&] { context->MemoryType(0, 0); }),
            "Failed to find suitable memory type");
  const DescriptorLayout layout(*context, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER});
  EXPECT_EQ(testutil::ThrownMessage([&] {
              ComputePipeline(*context, ScaleAdd(), layout, kMaxPushConstantBytes + 4);
            }),
            "Check failed: push_bytes <= kMaxPushConstantBytes (132 vs. 128) ");

  // Recording outside Begin ... Submit, a push block larger than the
  // pipeline's, and a recording dropped by a new Begin.
  const ComputePipeline pipeline(*context, ScaleAdd(), layout, 8);
  const DescriptorSet set(*context, layout);
  const Buffer host(*context, 16, kAll, kHost);
  // The final comparison relies on these zeros in the words that no fill reaches.
  std::memset(host.mapped(), 0, 16);
  CommandBatch batch(*context);
  EXPECT_EQ(testutil::ThrownMessage([&] { batch.Submit(); }),
            "Check failed: recording_ the command batch is not recording");
  EXPECT_EQ(testutil::ThrownMessage([&] { batch.Fill(host, 16, 7u); }),
            "Check failed: recording_ the command batch is not recording");
  batch.Begin();
  // Three 4-byte words are 12 bytes, above the pipeline's 8. The check throws before anything is
  // recorded, and the batch goes on recording.
  const uint32_t three[3] = {1, 2, 3};
  EXPECT_EQ(testutil::ThrownMessage([&] { batch.Dispatch(pipeline, set, three, 1, 1); }),
            "Check failed: push.size() <= pipeline.push_bytes() (12 vs. 8) ");
  batch.Fill(host, 16, 7u);
  // Resets the command buffer, so the fill with 7 never runs.
  batch.Begin();
  batch.Fill(host, 8, 9u);
  batch.Submit();
  // The 8-byte fill sets the first two words to 9. The last two keep their zeros; a 7 there would
  // mean the dropped fill had run.
  const uint32_t words[4] = {9, 9, 0, 0};
  EXPECT_EQ(std::memcmp(host.mapped(), words, 16), 0);
}

}  // namespace
}  // namespace sfmkit::gpu
