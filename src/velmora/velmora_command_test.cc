/*
 * Checks the decisions of the splat command that need no bridge, trainer or graphics card.
 * Hand-made hardware records go into the memory and multi-GPU planning, and hand-made failures
 * into the functions that build the front end's error and warning records. Log captures cover what
 * the planning reports beside its return value. The tests share no state, and their tables pair
 * each input with the exact code, text or number expected.
 */
#include "src/velmora/velmora_command.h"

#include <gtest/gtest.h>

#include <map>

#include "src/common/log.h"

namespace corvane::velmora {
namespace {

using common::ErrorContext;
using Params = std::map<std::string, common::ParamValue>;

// An explained failure passes its code, text and params through. Other kinds share "40RE" and its
// text, and their own detail, such as "disk full", does not reach the record.
TEST(GenerationFailedErrorTest, CodedFailuresKeepTheirRecordOthersRunOutOfMemory) {
  struct Case {
    TrainerRunError failure;
    ErrorContext context;
    std::string code;
    std::string message;
    Params params;
  };
  const std::string oom =
      "Generating the Gaussian splat failed. The computer or graphics card may have run out of "
      "memory.";
  const Case cases[] = {
      {TrainerRunError::Io("disk full"), ErrorContext::kGaussianSplatGeneration,
       "40RE", oom, {}},
      {TrainerRunError::Cancelled(), ErrorContext::kGaussianSplatView, "40RE", oom, {}},
      {TrainerRunError::Explained("12VX", "Tile 3 is missing.", {{"tile", 3.0}, {"name", "a"}}),
       ErrorContext::kGaussianSplatView, "12VX", "Tile 3 is missing.",
       {{"tile", 3.0}, {"name", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto record = generation_failed_error(c.failure, c.context);
    EXPECT_EQ(record.error_code, c.code);
    EXPECT_EQ(record.user_friendly_message, c.message);
    EXPECT_EQ(record.params, c.params);
    // The context comes from the caller and not from the failure, so the same failure can be
    // reported under different contexts.
    EXPECT_EQ(record.context_code, std::string(common::context_key(c.context)));
    EXPECT_TRUE(record.is_fatal);
    EXPECT_FALSE(record.is_warning);
  }
  // Numbers stay numbers in the JSON form.
  const auto coded = generation_failed_error(cases[2].failure, cases[2].context);
  // Compared with a number, so a tile sent as the string "3" would fail here.
  EXPECT_EQ(coded.to_json_value()["params"]["tile"], 3.0);
}

constexpr std::uint64_t kGiB = 1073741824;

// Builds a probe result with one dedicated card per entry; a 0 stands for a card whose memory the
// probe could not tell.
common::HardwareInfo Cards(std::vector<std::uint64_t> memories) {
  common::HardwareInfo info;
  for (const std::uint64_t memory : memories) {
    common::ConnectedGpu gpu;
    gpu.total_vram = memory;
    info.dedicated_connected_gpu.push_back(gpu);
  }
  return info;
}

// The result is the smaller of the card count and (memory - 8 GiB) / 8 GiB, but at least 1. For 64
// GiB and two cards that is min(2, 7) = 2; for 16 GiB and four cards min(4, 1) = 1; for 12 GiB the
// division gives 0, which is raised to 1.
TEST(PlanMultiGpuTest, OneBlockPerCardAndPerEightGiBAboveTheFirst) {
  struct Case {
    bool requested;
    std::uint64_t ram;
    std::size_t gpus;
    std::uint32_t runs;
  };
  const Case cases[] = {
      {true, 64 * kGiB, 2, 2},
      {true, 16 * kGiB, 4, 1},  // one run by memory
      {true, 12 * kGiB, 2, 1},  // none by memory, raised to one
      {false, 64 * kGiB, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ram / kGiB << " GiB, " << c.gpus << " GPUs");
    common::HardwareCapability capability;
    // Held at true so that the request, the memory and the card count alone decide the rows.
    capability.multiple_gpu_available = true;
    capability.total_ram_bytes = c.ram;
    log::Capture capture;
    EXPECT_EQ(plan_multi_gpu(c.requested, 100, Cards(std::vector<std::uint64_t>(c.gpus, 8 * kGiB)),
                             capability),
              c.runs);
    // A request is logged even when the plan comes out as one block; without a request the line is
    // absent.
    EXPECT_EQ(capture.Contains(log::Level::kInfo, "Multi-GPU: up to"), c.requested);
  }
}

TEST(GpuMemoryTest, SmallestReportedCardElseEightGiB) {
  // The 0 is skipped rather than taken as the smallest, so of 12, 0 and 6 GiB the answer is 6.
  EXPECT_EQ(gpu_memory(Cards({12 * kGiB, 0, 6 * kGiB})), 6 * kGiB);
  // The capture starts after the successful lookup, so the two warnings counted below belong to
  // the two fallbacks: a lone unusable card and no card at all.
  log::Capture capture;
  EXPECT_EQ(gpu_memory(Cards({0})), 8 * kGiB);
  EXPECT_EQ(gpu_memory(Cards({})), 8 * kGiB);
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "No usable GPU memory figure from the hardware probe — sizing the splat "
                          "limit against an assumed 8 GB card"),
            2);
}

TEST(ViewWarningTest, CodeByTheConversionFailure) {
  using exports::SogExportError;
  using Kind = SogExportError::Kind;
  struct Case {
    SogExportError failure;
    std::string code;
    Params params;
  };
  // Each kind of failure has its own code, and params carry just what that record shows. The
  // missing graphics device drops its "no device" detail, while a path is kept where the failure
  // names a file.
  const Case cases[] = {
      {SogExportError::io("/v/velmora.sog", "disk full"), "120RSC",
       {{"path", "/v/velmora.sog"}, {"detail", "disk full"}}},
      {SogExportError::spawn_failed("/e/quendar", "not found"), "121RSC",
       {{"path", "/e/quendar"}, {"detail", "not found"}}},
      {SogExportError::of(Kind::kConversionFailed, "bad ply"), "122RSC", {{"detail", "bad ply"}}},
      {SogExportError::of(Kind::kGpuUnavailable, "no device"), "123RSC", {}},
      {SogExportError::of(Kind::kOutputUnreadable, "no meta"), "124RSC", {{"detail", "no meta"}}},
      {SogExportError::of(Kind::kArchive, "zip"), "125RSC", {{"detail", "zip"}}},
      {SogExportError::input_not_found("/v/a.ply"), "126RSC", {{"path", "/v/a.ply"}}},
      {SogExportError::cancelled(), "127RSC", {}},
  };
  const std::string advice =
      " The viewer shows the trained splat as it is for now; you can retry the conversion from "
      "the splat viewer.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const common::FrontendErrorMessage record = view_warning_error(c.failure);
    EXPECT_EQ(record.error_code, c.code);
    EXPECT_FALSE(record.is_fatal);
    EXPECT_TRUE(record.is_warning);
    EXPECT_EQ(record.context_code,
              std::string(common::context_key(ErrorContext::kGaussianSplatView)));
    EXPECT_EQ(record.params, c.params);
    // One full stop between the failure's text and the advice.
    std::string text = c.failure.user_message();
    // Mirrors the rule of the record: a stop is added only when the failure's text does not end in
    // one.
    if (!text.ends_with('.')) text += '.';
    EXPECT_EQ(record.user_friendly_message, text + advice);
  }
  // Spelled out in full, so a fault in user_message() cannot hide in a comparison that uses it on
  // both sides.
  EXPECT_EQ(view_warning_error(SogExportError::of(Kind::kConversionFailed, "bad ply"))
                .user_friendly_message,
            "The Gaussian splat could not be converted to SOG: bad ply." + advice);
}

}  // namespace
}  // namespace corvane::velmora
