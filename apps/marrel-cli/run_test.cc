/*
 * Runs RunCli with scripted adapters, clock and streams, and checks the log lines, progress lines
 * and errors that come out. Fixture builds the environment and wraps a list of messages as a
 * stream, which RunCli then runs on its real actor thread and channel. The identity check and the
 * text helpers are also called directly. Since the lambdas in the environment point back to the
 * fixture, it must outlive the run.
 */
#include "apps/marrel-cli/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace marrel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::log::Level;
using platform::tensor::AdapterInfo;
using platform::tensor::DeviceSelector;
using platform::tensor::DeviceType;
using namespace std::chrono_literals;

struct Lines : LineWriter {
  std::vector<std::string> lines;
  Result<void> WriteLine(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
};

// A scene reduced to its view count, which is all that the "Loaded dataset" line reads.
struct Views : process::SceneViews {
  explicit Views(uint64_t n) : n(n) {}
  uint64_t n;
  uint64_t view_count() const override { return n; }
};

// The given byte becomes the first of the UUID and the rest stay zero, so 1 prints as
// "01000000-0000-...". With no byte the adapter has no UUID at all, which is a separate case in
// the identity check.
AdapterInfo Adapter(std::string name, DeviceType type, std::optional<uint8_t> uuid_byte,
                    std::string pci = "") {
  AdapterInfo a;
  a.name = std::move(name);
  a.device_type = type;
  a.pci_bus_id = std::move(pci);
  if (uuid_byte) {
    platform::tensor::DeviceUuid uuid{};
    uuid[0] = *uuid_byte;
    a.uuid = uuid;
  }
  return a;
}

// A machine with scripted adapters, a clock that reads `start` first and
// `end` afterwards, and captured progress lines.
struct Fixture {
  std::vector<AdapterInfo> adapters = {Adapter("GPU", DeviceType::kDiscreteGpu, 1, "0000:01:00.0")};
  // Initialized from `adapters`, so it must be declared after it. It is a copy: a test that
  // replaces `adapters` later has to set `opened` too if the two should match.
  AdapterInfo opened = adapters[0];
  Clock::duration end = 1500ms;
  // Counts reads over the fixture's lifetime and is not reset. A second run on one fixture would
  // start at `end` and measure zero, so a test of the time taken needs a new fixture.
  int clock_reads = 0;
  Lines out;

  RunEnvironment Env() {
    RunEnvironment env;
    env.list_adapters = [this]() -> Result<std::vector<AdapterInfo>> { return adapters; };
    env.open_device = [this](const DeviceSelector&) { return opened; };
    env.now = [this] { return Clock::time_point{} + (clock_reads++ == 0 ? 0s : end); };
    env.out = &out;
    return env;
  }

  // Runs a scripted stream with the default selector.
  Result<void> Run(std::vector<process::ProcessMessage> messages,
                   std::optional<Error> error = std::nullopt,
                   DeviceSelector selector = DeviceSelector::Default()) {
    // Held by shared_ptr so that copying the lambda does not copy the messages. They are moved out
    // as they are emitted, so the stream is good for one run.
    auto shared = std::make_shared<std::vector<process::ProcessMessage>>(std::move(messages));
    ReadyRun run{selector, [shared, error](process::Emitter& emit) -> Result<void> {
                   for (auto& m : *shared) emit.Emit(std::move(m));
                   if (error) return std::unexpected(*error);
                   return {};
                 }};
    return RunCli(std::move(run), Env());
  }
};

process::ProcessMessage Event(process::ProcessEvent event) { return process::ProcessMessage(std::move(event)); }

TEST(RunCliTest, EachMessageBecomesItsLine) {
  platform::log::ScopedCapture capture(Level::kInfo);
  auto config = std::make_unique<process::TrainStreamConfig>(process::TrainStreamConfig::DefaultConfig());
  config->train_config.lod_levels = 100000;
  // 100000 × 100000 plus the default 30000 steps gives the expected 10000030000. The eval and
  // export intervals in that line are defaults as well, so changing the defaults changes this
  // test.
  config->train_config.lod_refine_steps = 100000;  // the product needs 64 bits
  auto summary = std::make_unique<process::QualitySummary>(
      process::QualitySummary{process::QualitySummary::Split::kEval, 24, 27.123f, 0.91234f, 0.1f});
  std::vector<process::ProcessMessage> messages;
  messages.push_back(Event(process::TrainingStarted{std::move(config)}));
  // A null eval scene must print as 0 views; the next message has both scenes.
  messages.push_back(Event(process::DatasetLoaded{std::make_shared<Views>(17), nullptr}));
  messages.push_back(Event(process::DatasetLoaded{std::make_shared<Views>(17), std::make_shared<Views>(3)}));
  messages.push_back(Event(process::RefineStep{200, 12345}));
  messages.push_back(Event(process::EvalStep{1000, 25.5f, 0.1f}));
  // 250.4 of 1000 splats prints as 250 and 25.0%, and 1234567 intersections as 1.23M.
  messages.push_back(Event(process::RenderWork{500, 1000, 250.4f, 1234567.0f}));
  // With zero splats the divisor is 1, so 0.5 visible gives 50.0%, while the count itself rounds
  // to 0.
  messages.push_back(Event(process::RenderWork{500, 0, 0.5f, 0.0f}));
  messages.push_back(Event(process::QualityReportWritten{"/out/quality_report.json", std::move(summary)}));
  // The one message that shows up twice: as a JSON line in `f.out` and as the "started" log line.
  messages.push_back(process::ProgressUpdate{process::ProgressStage::kTraining, 5, 30000});
  // Each Context call wraps the error so far, so the last one added comes first in the warning.
  messages.push_back(process::Warning{Error("disk").Context("Writing /x").Context("Export at iteration 5 failed")});
  Fixture f;
  ASSERT_TRUE(f.Run(std::move(messages)).has_value());
  EXPECT_THAT(
      capture.messages(Level::kInfo),
      ElementsAre(
          "Compute backend: GPU (Vulkan, DiscreteGpu, PCI 0000:01:00.0, deviceUUID "
          "01000000-0000-0000-0000-000000000000)",
          "Training for 10000030000 steps, eval every 1000 steps, export every 5000 steps",
          "Loaded dataset with 17 training, 0 eval views",
          "Loaded dataset with 17 training, 3 eval views", "Refine step 200: 12345 splats",
          "Eval step 1000: PSNR 25.5, SSIM 0.1",
          "Render work at 500: 1000 splats, 250 visible per step (25.0%), 1.23M intersections "
          "per step",
          "Render work at 500: 0 splats, 0 visible per step (50.0%), 0.00M intersections per step",
          "Quality (24 views, Eval): PSNR 27.12, SSIM 0.9123, LPIPS 0.1000, written to "
          "/out/quality_report.json",
          "training: started (5/30000)", "Done! Took 1s 500ms"));
  EXPECT_THAT(capture.messages(Level::kWarn),
              ElementsAre("Export at iteration 5 failed: Writing /x: disk"));
  EXPECT_THAT(f.out.lines,
              ElementsAre(R"(VELMORA: {"stage":"training","steps":5,"total_steps":30000})"));
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "marrel_cli");
}

// The clock's first read is zero and later ones are `end`, so `end` is the time reported. 59999 ms
// is under a minute and keeps its milliseconds; 60500 ms is cut to 60 s and reads "1m".
TEST(RunCliTest, DoneLineInMillisecondsOrSeconds) {
  for (auto [end, text] : std::vector<std::pair<Clock::duration, std::string>>{
           {59999ms, "Done! Took 59s 999ms"}, {60500ms, "Done! Took 1m"}, {3723s + 400ms, "Done! Took 1h 2m 3s"}}) {
    platform::log::ScopedCapture capture(Level::kInfo);
    Fixture f;
    f.end = end;
    ASSERT_TRUE(f.Run({}).has_value());
    EXPECT_EQ(capture.messages(Level::kInfo).back(), text);
  }
}

TEST(RunCliTest, AnErrorEndsTheRunUnchanged) {
  // One error without causes and one with several, since the report must come back the same in
  // both forms.
  for (const Error& error : {Error("bad dataset"),
                             Error("no such file").Context("Opening a").Context("Loading b").Context("Run failed")}) {
    platform::log::ScopedCapture capture(Level::kInfo);
    Fixture f;
    std::vector<process::ProcessMessage> messages;
    // A progress record goes first, so the error arrives after the loop has already handled an
    // item.
    messages.push_back(process::ProgressUpdate{process::ProgressStage::kOpeningDataset, 0, 1});
    auto result = f.Run(std::move(messages), error);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Report(), error.Report());
    for (const auto& m : capture.messages(Level::kInfo)) EXPECT_THAT(m, ::testing::Not(HasSubstr("Done!")));
  }
  // Several causes are numbered from the outermost inwards.
  EXPECT_EQ(Error("c").Context("b").Context("a").Context("top").Report(),
            "top\n\nCaused by:\n    0: a\n    1: b\n    2: c");
}

TEST(RunCliTest, AFaultInTheStreamIsReRaised) {
  // Capture has to start before the run, because the fault text is printed from the actor thread
  // while RunCli is still going.
  testing::internal::CaptureStderr();
  Fixture f;
  ReadyRun run{DeviceSelector::Default(),
               [](process::Emitter&) -> Result<void> { Fault("stream broke"); }};
  // The job faults without sending anything, so the loop finds the channel closed and Await throws
  // the fault on this thread. The thread name in the text shows where it was raised.
  EXPECT_THROW(RunCli(std::move(run), f.Env()), InternalFault);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "internal fault in thread 'cli-trainer': stream broke\n");
}

TEST(RunCliTest, IdentityCheck) {
  using K = DeviceSelector::Kind;
  // A has UUID byte 1 and B has none. Both are discrete, so index 0 selects A, index 1 selects B
  // and index 5 matches neither.
  const std::vector<AdapterInfo> adapters = {Adapter("A", DeviceType::kDiscreteGpu, 1),
                                             Adapter("B", DeviceType::kDiscreteGpu, std::nullopt)};
  const AdapterInfo other = Adapter("Other", DeviceType::kDiscreteGpu, 9);
  EXPECT_EQ(CheckIdentity(DeviceSelector::Default(), other, adapters), std::nullopt);
  EXPECT_EQ(CheckIdentity({K::kDiscreteGpu, 0}, adapters[0], adapters), std::nullopt);
  EXPECT_EQ(CheckIdentity({K::kDiscreteGpu, 1}, other, adapters), std::nullopt);  // no UUID picked
  EXPECT_EQ(CheckIdentity({K::kDiscreteGpu, 5}, other, adapters), std::nullopt);  // no match
  EXPECT_EQ(CheckIdentity({K::kDiscreteGpu, 0}, adapters[1], adapters), std::nullopt);  // opened has none
  // The one refusal: a UUID is known on both sides, and they differ.
  auto refused = CheckIdentity({K::kDiscreteGpu, 0}, other, adapters);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(),
            "The GPU picked as DiscreteGpu(0) has deviceUUID 01000000-0000-0000-0000-000000000000, "
            "but the backend opened Other with deviceUUID 09000000-0000-0000-0000-000000000000. "
            "Refusing to train on a GPU other than the one picked.");

  Fixture f;
  // The same mismatch through RunCli, which must return the refusal before it starts the stream.
  f.adapters = adapters;
  f.opened = other;
  auto result = f.Run({}, std::nullopt, {K::kDiscreteGpu, 0});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("Refusing to train"));

  // With neither PCI bus nor UUID, the text closes right after the device type.
  EXPECT_EQ(DescribeAdapter(Adapter("Plain", DeviceType::kIntegratedGpu, std::nullopt)),
            "Plain (Vulkan, IntegratedGpu)");
}

// Covers each placement of the point: zeros in front (1e-5), zeros behind (3e10, and 100 from the
// single digit "1") and a split inside the digits (25.5). The negative value checks that the sign
// is kept apart from the digits.
TEST(PlainFloatTest, ShortestWithoutExponent) {
  EXPECT_EQ(PlainFloat(25.5f), "25.5");
  EXPECT_EQ(PlainFloat(0.1f), "0.1");
  EXPECT_EQ(PlainFloat(1e-5f), "0.00001");
  EXPECT_EQ(PlainFloat(3e10f), "30000000000");
  EXPECT_EQ(PlainFloat(-2.5e-3f), "-0.0025");
  EXPECT_EQ(PlainFloat(0.0f), "0");
  EXPECT_EQ(PlainFloat(100.0f), "100");
}

}  // namespace
}  // namespace marrel::cli
