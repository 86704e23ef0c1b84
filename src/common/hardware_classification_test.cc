/*
 * Runs the classification and the multi-GPU decision over tables of made-up machines, comparing
 * both the returned values and the exact log lines. Card and Machine build the probe's record with
 * defaults good enough that a case names only what it is about. The log tests capture messages
 * around a single call, so a case with empty lists also proves that nothing was logged at that
 * level for the target.
 */
#include "src/common/hardware_classification.h"

#include <gtest/gtest.h>

#include "src/common/log.h"

namespace corvane::common {
namespace {

// An integer here, so that the cases can sit exactly one byte below a threshold.
constexpr std::uint64_t kGiB = 1ull << 30;
using T = HardwareTier;

// The CUDA flag is set separately from the vendor id, because the classification reads the flag
// and does not derive it from the vendor.
ConnectedGpu Card(std::string name, std::uint32_t vendor, std::uint64_t vram,
                  bool cuda = true) {
  ConnectedGpu card;
  card.name = std::move(name);
  card.vendor_id = vendor;
  card.total_vram = vram;
  card.supports_cuda = cuda;
  return card;
}

// By default 16 cores and 64 GiB reach the top machine tier, so the GPU cases all expect
// kSupported for the machine and differ only in their cards.
HardwareInfo Machine(std::vector<ConnectedGpu> cards, std::uint64_t cores = 16,
                     std::uint64_t ram = 64 * kGiB) {
  HardwareInfo info;
  info.dedicated_connected_gpu = std::move(cards);
  info.cpu_cores = cores;
  info.total_ram = ram;
  return info;
}

TEST(HardwareClassificationTest, ClassifiesCardsAndMachine) {
  struct Case {
    const char* what;
    HardwareInfo info;
    bool cuda, multi, present;
    T gpu, machine;
  };
  // Half a GiB is the rounding boundary: std::round takes an exact half away from zero, so 7.5
  // becomes 8 and 15.5 becomes 16.
  const std::uint64_t half = kGiB / 2;
  // The machine tier is the weaker of two: 12 cores alone would be kSupported, but 31.9 GiB gives
  // kMinimum, and 3 cores hold the machine at kBelowSupported despite 128 GiB. The 31.9 GiB is
  // computed as 319 * kGiB / 10, multiplying first to stay in integers.
  const Case cases[] = {
      {"no cards", Machine({}), false, false, false, T::kBelowSupported, T::kSupported},
      {"one card", Machine({Card("A", 0x10de, 24 * kGiB)}), true, false, true, T::kSupported,
       T::kSupported},
      {"7.5 GiB rounds up", Machine({Card("A", 0x10de, 7 * kGiB + half)}), true, false, true,
       T::kMinimum, T::kSupported},
      {"just below 7.5 GiB", Machine({Card("A", 0x10de, 7 * kGiB + half - 1)}), true, false,
       true, T::kBelowSupported, T::kSupported},
      {"15.5 GiB", Machine({Card("A", 0x10de, 15 * kGiB + half)}), true, false, true,
       T::kSupported, T::kSupported},
      {"the weakest card decides",
       Machine({Card("A", 0x10de, 24 * kGiB), Card("A", 0x10de, 6 * kGiB)}), true, true, true,
       T::kBelowSupported, T::kSupported},
      {"one card without CUDA",
       Machine({Card("A", 0x10de, 16 * kGiB), Card("A", 0x10de, 16 * kGiB, false)}), false,
       true, true, T::kSupported, T::kSupported},
      {"different vendors",
       Machine({Card("A", 0x10de, 16 * kGiB), Card("B", 0x1002, 16 * kGiB, false)}), false,
       false, true, T::kSupported, T::kSupported},
      {"memory just below 16 GiB", Machine({}, 64, 16 * kGiB - 1), false, false, false,
       T::kBelowSupported, T::kBelowSupported},
      {"12 cores, 31.9 GiB", Machine({}, 12, 319 * kGiB / 10), false, false, false,
       T::kBelowSupported, T::kMinimum},
      {"3 cores", Machine({}, 3, 128 * kGiB), false, false, false, T::kBelowSupported,
       T::kBelowSupported},
      {"4 cores, 32 GiB", Machine({}, 4, 32 * kGiB), false, false, false, T::kBelowSupported,
       T::kMinimum},
  };
  for (const Case& c : cases) {
    const HardwareCapability capability = classify_gpus(c.info);
    EXPECT_EQ(capability.supports_cuda, c.cuda) << c.what;
    EXPECT_EQ(capability.multiple_gpu_available, c.multi) << c.what;
    EXPECT_EQ(capability.gpu_present, c.present) << c.what;
    EXPECT_EQ(capability.gpu_classification, c.gpu) << c.what;
    EXPECT_EQ(capability.hardware_classification, c.machine) << c.what;
    // The memory size must come through to the byte, whatever tier it led to.
    EXPECT_EQ(capability.total_ram_bytes, c.info.total_ram) << c.what;
  }
}

TEST(HardwareClassificationTest, LogLinesAboutSeveralCards) {
  struct Case {
    std::vector<ConnectedGpu> cards;
    std::vector<std::string> infos;
    std::vector<std::string> warnings;
  };
  // The vendor id 4318 is 0x10de in decimal, which shows that the message always formats ids as
  // hex. Two cards of one vendor and one name must stay silent, as must a single card.
  const Case cases[] = {
      {{Card("RTX", 0x10de, kGiB)}, {}, {}},
      {{Card("RTX", 4318, kGiB), Card("RX", 0x1002, kGiB)},
       {"Multi-GPU unavailable: the 2 cards in this machine report different vendor ids (RTX "
        "[0x10de], RX [0x1002])"},
       {}},
      {{Card("RTX 4090", 0x10de, kGiB), Card("RTX 3060", 0x10de, kGiB)},
       {},
       {"Multi-GPU available across cards of different models (RTX 4090, RTX 3060). Work is "
        "dispatched across all of them, so the slowest card sets the pace and the smallest one "
        "sets the memory budget"}},
      {{Card("RTX", 0x10de, kGiB), Card("RTX", 0x10de, kGiB)}, {}, {}},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the messages of one case out of the next.
    log::Capture capture;
    classify_gpus(Machine(c.cards));
    EXPECT_EQ(capture.Messages(log::Level::kInfo, kClassificationTarget), c.infos);
    EXPECT_EQ(capture.Messages(log::Level::kWarn, kClassificationTarget), c.warnings);
  }
}

TEST(HardwareClassificationTest, FailedProbeJsonAndDebugForms) {
  // Everything but the failure flag stays at its default, so zero cores and zero memory give the
  // weakest machine tier, and the empty card list gives the weakest GPU tier.
  HardwareInfo failed;
  failed.gpu_probe_failed = true;
  const HardwareCapability capability = classify_gpus(failed);
  EXPECT_EQ(capability.to_json(),
            R"({"supportsCuda":false,"multipleGpuAvailable":false,"gpuPresent":false,)"
            R"("gpuProbeFailed":true,"gpuClassification":"belowSupported",)"
            R"("hardwareClassification":"belowSupported","totalRamBytes":0})");
  EXPECT_EQ(capability.debug_text(),
            "HardwareCapability { supports_cuda: false, multiple_gpu_available: false, "
            "gpu_present: false, gpu_probe_failed: true, gpu_classification: BelowSupported, "
            "hardware_classification: BelowSupported, total_ram_bytes: 0 }");

  // The values follow the declaration order of the members. 2^53 + 1 is the first whole number a
  // double cannot hold, so a detour through floating point would change the last digit printed.
  HardwareCapability big{true, false, true, false, T::kSupported, T::kMinimum,
                         (1ull << 53) + 1};
  EXPECT_EQ(big.to_json(),
            R"({"supportsCuda":true,"multipleGpuAvailable":false,"gpuPresent":true,)"
            R"("gpuProbeFailed":false,"gpuClassification":"supported",)"
            R"("hardwareClassification":"minimum","totalRamBytes":9007199254740993})");
}

TEST(HardwareClassificationTest, MultiGpuUse) {
  HardwareCapability multi;
  multi.multiple_gpu_available = true;
  // Left at its defaults, so multiple_gpu_available is false.
  const HardwareCapability single;
  struct Case {
    bool requested;
    std::uint64_t images;
    const HardwareCapability* capability;
    bool expected;
    std::vector<std::string> infos;
  };
  // The cases with 26 and 25 images stand on either side of the threshold. A job that did not ask
  // for several GPUs is refused without a log line, even with 100 images.
  const Case cases[] = {
      {false, 100, &multi, false, {}},
      {false, 100, &single, false, {}},
      {true, 26, &multi, true, {}},
      {true, 25, &multi, false, {"Ignoring multi_gpu flag: only 25 images (<= 25 threshold)"}},
      {true, 100, &single, false,
       {"Ignoring multi_gpu flag: no two usable GPUs on this machine (identical dedicated cards "
        "are required)"}},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    EXPECT_EQ(use_multi_gpu(c.requested, c.images, *c.capability), c.expected);
    EXPECT_EQ(capture.Messages(log::Level::kInfo, kClassificationTarget), c.infos);
  }
}

}  // namespace
}  // namespace corvane::common
