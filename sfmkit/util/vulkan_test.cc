/*
 * Checks selection, deduplication and decoding on hand-made device lists, and the detailed
 * description through fake Vulkan functions, so these need no GPU. The last test goes through the
 * real loader and needs at least one device that the engine accepts. The tests share one
 * process-wide environment variable: the fixture clears it before each of its tests and sets it to
 * "1" afterwards.
 */
#include "sfmkit/util/vulkan.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using testing::HasSubstr;

// Types are the raw Vulkan numbers: 1 integrated, 2 discrete, 3 virtual, 4 CPU. The size is in
// decimal gigabytes, matching the unit of the messages, and a device without a given UUID never
// counts as a duplicate.
VulkanDeviceSummary Device(uint32_t index, const std::string& name, int32_t type, double gb,
                           const std::string& uuid = "") {
  return {index, name, type, static_cast<uint64_t>(gb * 1e9), uuid};
}

// Returns an empty string when nothing is thrown, so a selection that wrongly succeeds fails the
// exact comparisons. Other exception types are not caught here.
std::string ThrownMessage(const std::vector<VulkanDeviceSummary>& devices) {
  try {
    SelectDiscreteGpusFrom(devices, false, "Feature extraction");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

class VulkanSelection : public testing::Test {
 protected:
  void SetUp() override { unsetenv("CORVANE_ALLOW_CPU_GPU"); }
  // Sets "1" instead of restoring the earlier value, so tests that run after this fixture in the
  // same process see the CPU device admitted.
  void TearDown() override { setenv("CORVANE_ALLOW_CPU_GPU", "1", 1); }
};

TEST_F(VulkanSelection, ChoosesTheDiscreteGpuWithTheMostMemory) {
  struct Case {
    std::vector<VulkanDeviceSummary> devices;
    bool use_all;
    std::vector<int> expected;
  };
  // In order: the larger memory wins; a tie goes to the first; use_all skips the integrated GPU
  // yet returns the original indices 1 and 2; and a CPU device with 16 GB loses to a 4 GB GPU
  // because it is not admitted.
  const Case cases[] = {
      {{Device(0, "A", 2, 8), Device(1, "B", 2, 24)}, false, {1}},
      {{Device(0, "A", 2, 8), Device(1, "B", 2, 8)}, false, {0}},
      {{Device(0, "iGPU", 1, 2), Device(1, "A", 2, 8), Device(2, "B", 2, 24)}, true, {1, 2}},
      {{Device(0, "llvmpipe", 4, 16), Device(1, "A", 2, 4)}, false, {1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SelectDiscreteGpusFrom(c.devices, c.use_all, "Patch match"), c.expected);
}

TEST_F(VulkanSelection, ThrowsWithTheDevicesFoundWhenNoneIsDiscrete) {
  EXPECT_EQ(ThrownMessage({}),
            "Feature extraction requires a discrete GPU, but none is available. No Vulkan device "
            "was found at all -- check that GPU drivers are installed.");
  // 2.04 is chosen to show rounding to one decimal place.
  EXPECT_EQ(ThrownMessage({Device(0, "Intel UHD", 1, 2.04)}),
            "Feature extraction requires a discrete GPU, but none is available. Devices found: "
            "Intel UHD [INTEGRATED_GPU, 2.0 GB]");
  EXPECT_THAT(ThrownMessage({Device(0, "llvmpipe", 4, 1), Device(1, "V", 3, 1)}),
              HasSubstr("llvmpipe [CPU, 1.0 GB], V [VIRTUAL_GPU, 1.0 GB]"));
  // A refused CPU device names the variable that admits it.
  EXPECT_THAT(ThrownMessage({Device(0, "llvmpipe", 4, 1)}),
              HasSubstr("A CPU device is used only when CORVANE_ALLOW_CPU_GPU=1 is set"));
  // Without a CPU device in the list, the hint about the variable would be misleading, so it must
  // be absent.
  EXPECT_THAT(ThrownMessage({Device(0, "Intel UHD", 1, 2.04)}),
              Not(HasSubstr("CORVANE_ALLOW_CPU_GPU")));
  // The suite's variable admits the CPU device.
  setenv("CORVANE_ALLOW_CPU_GPU", "1", 1);
  // Works within the same test because the variable is read again on every selection.
  EXPECT_EQ(SelectDiscreteGpusFrom({Device(0, "llvmpipe", 4, 1)}, false, "Feature matching"),
            std::vector<int>{0});
}

TEST(VulkanDevices, DuplicateUuidsAreListedOnce) {
  // Only index 1 repeats an earlier UUID. Devices 2 and 3 both have none and must both survive,
  // which leaves four entries.
  const auto kept = DeduplicateVulkanDevices({Device(0, "A", 2, 8, "aa"), Device(1, "A", 2, 8, "aa"),
                                              Device(2, "B", 2, 8, ""), Device(3, "C", 2, 8, ""),
                                              Device(4, "D", 2, 8, "bb")});
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].index, 0u);
  // The survivors keep their original indices; renumbering them would make a stage open the wrong
  // GPU.
  EXPECT_EQ(kept[1].index, 2u);
  EXPECT_EQ(kept[2].index, 3u);
  EXPECT_EQ(kept[3].index, 4u);
  // Type 9 is outside the known range. 0.25 lies exactly between two decimals and is printed as
  // 0.2, the even neighbour.
  EXPECT_EQ(FormatVulkanDeviceList({Device(0, "A", 2, 8), Device(1, "B", 9, 0.25)}),
            "A [DISCRETE_GPU, 8.0 GB], B [UNKNOWN, 0.2 GB]");
}

TEST(VulkanDevices, DecodesVersionsVendorsAndTypes) {
  // Packed in the NVIDIA layout, then decoded under two vendor IDs to show that the same bits read
  // differently.
  const uint32_t driver = (539u << 22) | (101u << 14);
  EXPECT_EQ(DecodeVulkanDriverVersion(4318, driver), "539.101.0.0");
  EXPECT_EQ(DecodeVulkanDriverVersion(1234, driver), "27.404.0");
  EXPECT_EQ(DecodeVulkanDriverVersion(4098, (2u << 22) | (3u << 12) | 4u), "2.3.4");
  // Variant 0 is left out of the text; the next line has variant 1, which appears as a fourth part
  // in front.
  EXPECT_EQ(DecodeVulkanApiVersion(VK_MAKE_API_VERSION(0, 1, 3, 239)), "1.3.239");
  EXPECT_EQ(DecodeVulkanApiVersion(VK_MAKE_API_VERSION(1, 1, 2, 0)), "1.1.2.0");
  EXPECT_EQ(VulkanVendorName(0x10DE), "NVIDIA");
  EXPECT_EQ(VulkanVendorName(0x8086), "Intel");
  EXPECT_EQ(VulkanVendorName(0x10005), "Unknown");
  EXPECT_EQ(VulkanDeviceTypeName(4), "CPU");
  EXPECT_EQ(VulkanDeviceTypeName(-1), "UNKNOWN");
}

// Uses the fixture because the CPU row expects false, which holds only while the variable is
// unset.
TEST_F(VulkanSelection, DescribesOnlyUsableDevices) {
  struct Case {
    VkPhysicalDeviceType type;
    uint32_t vendor;
    const char* name;
    bool described;
  };
  // Each type that depends on more than itself has an accepted and a refused row: the name decides
  // for integrated GPUs, the vendor for OTHER. A virtual GPU is refused even with NVIDIA's ID.
  const Case cases[] = {
      {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1, "X", true},
      {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 4203, "Apple M2", true},
      {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 32902, "Intel UHD", false},
      {VK_PHYSICAL_DEVICE_TYPE_OTHER, 4098, "X", true},
      {VK_PHYSICAL_DEVICE_TYPE_OTHER, 32902, "X", false},
      {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, 4318, "X", false},
      {VK_PHYSICAL_DEVICE_TYPE_CPU, 65541, "llvmpipe", false},
  };
  for (const Case& c : cases) {
    VkPhysicalDeviceProperties p{};
    p.deviceType = c.type;
    p.vendorID = c.vendor;
    std::strcpy(p.deviceName, c.name);
    EXPECT_EQ(IsDescribedVulkanDevice(p), c.described) << c.name;
  }
}

// A made-up device for DescribeVulkanDevice.
void VKAPI_PTR FakeProperties2(VkPhysicalDevice, VkPhysicalDeviceProperties2* props) {
  // Relies on FormatUuidHex chaining the ID structure directly behind the properties, as the first
  // pNext entry.
  auto* id = static_cast<VkPhysicalDeviceIDProperties*>(props->pNext);
  for (int i = 0; i < 16; ++i) {
    id->deviceUUID[i] = static_cast<uint8_t>(i);
    id->driverUUID[i] = static_cast<uint8_t>(0xF0 + i);
  }
  for (int i = 0; i < 8; ++i) id->deviceLUID[i] = static_cast<uint8_t>(0xA0 + i);
  // Without this flag the LUID would be left empty.
  id->deviceLUIDValid = VK_TRUE;
}
void VKAPI_PTR FakeMemory(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* memory) {
  *memory = {};
  // One purely local heap, one host heap and one heap with both flags, so that the totals and the
  // flag names differ from heap to heap.
  memory->memoryHeapCount = 3;
  memory->memoryHeaps[0] = {8000000000ull, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  memory->memoryHeaps[1] = {16000000000ull, 0};
  memory->memoryHeaps[2] = {256000000ull, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT | VK_MEMORY_HEAP_MULTI_INSTANCE_BIT};
}
// Follows Vulkan's two-call pattern: a null array asks for the count, the second call fills in the
// families.
void VKAPI_PTR FakeQueues(VkPhysicalDevice, uint32_t* count, VkQueueFamilyProperties* families) {
  if (families == nullptr) {
    *count = 3;
    return;
  }
  // The families overlap on purpose: compute is 16 + 8 = 24, graphics 16 and transfer 16 + 8 + 2 =
  // 26.
  families[0] = {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 16, 0, {}};
  families[1] = {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 8, 0, {}};
  families[2] = {VK_QUEUE_TRANSFER_BIT, 2, 0, {}};
}

TEST(VulkanDevices, DescribesADeviceFromItsProperties) {
  VkPhysicalDeviceProperties p{};
  p.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  p.vendorID = 4318;
  p.deviceID = 0x2684;
  p.driverVersion = (539u << 22) | (101u << 14);
  p.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 277);
  std::strcpy(p.deviceName, "NVIDIA GeForce RTX 4090");
  VulkanInstanceFunctions functions{FakeProperties2, FakeMemory, FakeQueues};
  // A null handle will do, since the fakes ignore the device.
  const VulkanDeviceDescription d = DescribeVulkanDevice(functions, VK_NULL_HANDLE, p);
  EXPECT_EQ(d.vendor, "NVIDIA");
  EXPECT_EQ(d.device_type, "DISCRETE_GPU");
  EXPECT_EQ(d.driver_version, "539.101.0.0");
  EXPECT_EQ(d.api_version, "1.3.277");
  EXPECT_EQ(d.device_uuid, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(d.driver_uuid, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(d.device_luid, "a0a1a2a3a4a5a6a7");
  // 8000000000 + 256000000 from the two local heaps; the accessible total below adds the
  // 16000000000 of the host heap.
  EXPECT_EQ(d.total_vram, 8256000000ull);
  EXPECT_EQ(d.total_accessible_memory, 24256000000ull);
  ASSERT_EQ(d.memory_heaps.size(), 3u);
  EXPECT_EQ(d.memory_heaps[2].flag_names, (std::vector<std::string>{"DEVICE_LOCAL", "MULTI_INSTANCE"}));
  EXPECT_TRUE(d.memory_heaps[2].is_device_local);
  EXPECT_FALSE(d.memory_heaps[1].is_device_local);
  EXPECT_EQ(d.compute_queues, 24u);
  EXPECT_EQ(d.graphics_queues, 16u);
  EXPECT_EQ(d.transfer_queues, 26u);
  EXPECT_FALSE(d.is_apple_silicon);
  // Stands for an instance that lacks this function: the description must still work, only without
  // a UUID.
  functions.get_properties2 = nullptr;
  EXPECT_EQ(DescribeVulkanDevice(functions, VK_NULL_HANDLE, p).device_uuid, "");
}

TEST(VulkanDevices, FindsTheCpuDeviceWhenAdmitted) {
  // Must come before the selection and the enumeration, which would otherwise refuse a machine
  // whose only device is a CPU one.
  setenv("CORVANE_ALLOW_CPU_GPU", "1", 1);
  ASSERT_TRUE(LoadVulkanApi());
  EXPECT_TRUE(LoadVulkanApi());  // later calls find the instance
  const auto devices = ListVulkanDevices();
  ASSERT_FALSE(devices.empty());
  const std::vector<int> chosen = SelectDiscreteGpus(false, "Feature extraction");
  ASSERT_EQ(chosen.size(), 1u);
  const auto described = EnumerateVulkanDevices();
  ASSERT_FALSE(described.empty());
  EXPECT_FALSE(described[0].name.empty());
  EXPECT_GT(described[0].total_accessible_memory, 0u);
  EXPECT_GT(described[0].compute_queues, 0u);
  // The shared instance still works after the description's own instance.
  EXPECT_EQ(ListVulkanDevices().size(), devices.size());
}

}  // namespace
}  // namespace sfmkit
