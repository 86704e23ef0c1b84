#include "crates/marrel-process/process_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace marrel::process {
namespace {

using platform::log::Level;
using platform::tensor::AdapterInfo;
using platform::tensor::DeviceSelector;
using platform::tensor::DeviceType;
using K = DeviceSelector::Kind;

AdapterInfo Adapter(std::string name, DeviceType type, std::optional<uint8_t> uuid_byte) {
  AdapterInfo a;
  a.name = std::move(name);
  a.device_type = type;
  if (uuid_byte) {
    platform::tensor::DeviceUuid uuid{};
    uuid[15] = *uuid_byte;
    a.uuid = uuid;
  }
  return a;
}

Result<DeviceSelector> Select(std::optional<uint64_t> index, std::vector<AdapterInfo> adapters,
                              bool allow_cpu = false) {
  return GpuSelection(
      index, [&]() -> Result<std::vector<AdapterInfo>> { return adapters; }, allow_cpu);
}

TEST(GpuSelectionTest, Cases) {
  const auto discrete = DeviceType::kDiscreteGpu;
  const std::vector<AdapterInfo> twice = {Adapter("Card", discrete, 1), Adapter("Card", discrete, 1)};
  const std::vector<AdapterInfo> two_twice = {Adapter("A", discrete, 1), Adapter("B", discrete, 2),
                                              Adapter("A", discrete, 1), Adapter("B", discrete, 2)};
  const std::vector<AdapterInfo> mixed = {Adapter("iGPU", DeviceType::kIntegratedGpu, 9),
                                          Adapter("A", discrete, 1), Adapter("A", discrete, 1),
                                          Adapter("C", discrete, std::nullopt),
                                          Adapter("D", discrete, std::nullopt)};
  const std::vector<AdapterInfo> cpu_only = {Adapter("llvmpipe", DeviceType::kCpu, 3)};
  struct Case {
    std::optional<uint64_t> index;
    std::vector<AdapterInfo> adapters;
    bool allow_cpu;
    Result<DeviceSelector> expected;
    size_t warnings;
  };
  auto err = [](std::string m) { return std::unexpected(Error(std::move(m))); };
  const std::vector<Case> cases = {
      {std::nullopt, {}, false, DeviceSelector::Default(), 0},
      {0, twice, false, DeviceSelector{K::kDiscreteGpu, 0}, 1},
      {1, twice, false,
       err("--gpu 1 is out of range: found 1 discrete GPU(s), valid indices are 0 to 0"), 1},
      {2, two_twice, false,
       err("--gpu 2 is out of range: found 2 discrete GPU(s), valid indices are 0 to 1"), 2},
      // The duplicate keeps its place among all discrete adapters.
      {1, mixed, false, DeviceSelector{K::kDiscreteGpu, 2}, 1},
      {2, mixed, false, DeviceSelector{K::kDiscreteGpu, 3}, 1},
      {0, {Adapter("iGPU", DeviceType::kIntegratedGpu, 1)}, false,
       err("--gpu 0: no discrete GPU found on this machine"), 0},
      {0, cpu_only, false, err("--gpu 0: no discrete GPU found on this machine"), 0},
      {0, cpu_only, true, DeviceSelector{K::kCpu, 0}, 0},
  };
  for (const auto& c : cases) {
    platform::log::ScopedCapture capture;
    const auto got = Select(c.index, c.adapters, c.allow_cpu);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
    EXPECT_EQ(capture.messages(Level::kWarn).size(), c.warnings);
  }
  platform::log::ScopedCapture capture;
  Select(0, twice);
  EXPECT_EQ(capture.messages(Level::kWarn)[0],
            "Card is listed twice, as DiscreteGpu(0) and DiscreteGpu(1) (deviceUUID "
            "00000000-0000-0000-0000-000000000001); counting it once. A Vulkan driver is probably "
            "registered more than once.");
  EXPECT_EQ(capture.messages(Level::kDebug).back(), "--gpu 0 is Card (DiscreteGpu(0))");
}

TEST(GpuSelectionTest, NoIndexListsNothing) {
  bool listed = false;
  auto got = GpuSelection(
      std::nullopt, [&]() -> Result<std::vector<AdapterInfo>> { listed = true; return {}; }, false);
  EXPECT_EQ(*got, DeviceSelector::Default());
  EXPECT_FALSE(listed);
}

TEST(FormatUuidTest, BytesInOrderWithHyphens) {
  platform::tensor::DeviceUuid uuid;
  for (uint8_t i = 0; i < 16; ++i) uuid[i] = i;
  EXPECT_EQ(FormatUuid(uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(ProgressTest, Serialisation) {
  EXPECT_EQ(SerializeProgress({ProgressStage::kTraining, 1200, 30000}),
            R"({"stage":"training","steps":1200,"total_steps":30000})");
  EXPECT_EQ(SerializeProgress({ProgressStage::kQualityReport, 1, 1}),
            R"({"stage":"quality_report","steps":1,"total_steps":1})");
  EXPECT_EQ(StageName(ProgressStage::kLodTraining), "lod_training");
}

TEST(ProcessStreamTest, TheStandInReportsOpeningThenFails) {
  struct Collect : Emitter {
    std::vector<ProcessMessage> got;
    void Emit(ProcessMessage m) override { got.push_back(std::move(m)); }
  } emitter;
  ProcessStream stream = MakeProcessStream("/data", std::nullopt,
                                           TrainStreamConfig::DefaultConfig(),
                                           DeviceSelector::Default());
  auto result = stream(emitter);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Training is not available in this build");
  ASSERT_EQ(emitter.got.size(), 1u);
  EXPECT_EQ(std::get<ProgressUpdate>(emitter.got[0]),
            (ProgressUpdate{ProgressStage::kOpeningDataset, 0, 1}));
}

}  // namespace
}  // namespace marrel::process
