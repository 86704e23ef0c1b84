/*
 * Tests selector numbering on a made-up adapter list, then listing and opening on the real
 * machine. The second test takes the first CPU adapter from ListAdapters, opens a device by the
 * CPU selector and checks that both describe the same adapter. It needs a Vulkan CPU device to be
 * present.
 */
#include "platform/tensor/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/tensor/device.h"

namespace platform::tensor {
namespace {

using K = DeviceSelector::Kind;

TEST(AdapterTest, SelectorsCountPerDeviceTypeInListOrder) {
  std::vector<AdapterInfo> adapters(6);
  // The second discrete GPU sits at position 3 behind other types, so its expected index 1 tells
  // counting per type from counting list positions.
  const DeviceType types[] = {DeviceType::kDiscreteGpu, DeviceType::kIntegratedGpu,
                              DeviceType::kCpu,         DeviceType::kDiscreteGpu,
                              DeviceType::kOther,       DeviceType::kVirtualGpu};
  for (size_t i = 0; i < adapters.size(); ++i) adapters[i].device_type = types[i];
  const std::vector<DeviceSelector> expected = {{K::kDiscreteGpu, 0}, {K::kIntegratedGpu, 0},
                                                {K::kCpu, 0},         {K::kDiscreteGpu, 1},
                                                {K::kOther, 0},       {K::kVirtualGpu, 0}};
  EXPECT_EQ(SelectorsOf(adapters), expected);
  EXPECT_EQ((DeviceSelector{K::kDiscreteGpu, 1}).ToString(), "DiscreteGpu(1)");
  EXPECT_EQ((DeviceSelector{K::kCpu, 0}).ToString(), "Cpu");
  EXPECT_EQ(DeviceSelector::Default().ToString(), "DefaultDevice");
  EXPECT_EQ(BackendName(Backend::kVulkan), "Vulkan");
  EXPECT_EQ(DeviceTypeName(DeviceType::kCpu), "Cpu");
}

// The test machine's Vulkan device is Mesa's CPU driver.
TEST(AdapterTest, ListsTheCpuAdapterAndOpensItBySelector) {
  auto adapters = ListAdapters();
  ASSERT_TRUE(adapters.has_value()) << adapters.error().Report();
  auto cpu = std::find_if(adapters->begin(), adapters->end(),
                          [](const AdapterInfo& a) { return a.device_type == DeviceType::kCpu; });
  // An assertion and not an expectation, because the lines below dereference the iterator.
  ASSERT_NE(cpu, adapters->end());
  EXPECT_EQ(cpu->backend, Backend::kVulkan);
  EXPECT_FALSE(cpu->name.empty());

  DeviceOptions options;
  options.selector = {K::kCpu, 0};
  auto device = Device::Open(options);
  ASSERT_TRUE(device.has_value()) << device.error().Report();
  EXPECT_EQ(device->properties().adapter.name, cpu->name);
  // Name and UUID together tie the opened device to the listed record.
  EXPECT_EQ(device->properties().adapter.uuid, cpu->uuid);

  // Index 7 would need eight discrete GPUs, so opening must fail, and the message must carry the
  // selector's text.
  options.selector = {K::kDiscreteGpu, 7};
  auto missing = Device::Open(options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No adapter DiscreteGpu(7) on this machine");
}

}  // namespace
}  // namespace platform::tensor
