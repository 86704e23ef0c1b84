#include "src/splat_transform_command/splat_transform_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"
#include "src/splat_transform/splat_operations.h"

namespace corvane::splat_transform {
namespace {

namespace wv = ::platform::webview;
using Kind = SplatTransformError::Kind;

// Splat operations in the tool's place. Merge refuses an empty list and
// info a missing file, as the real ones do before any tool runs; every
// other call fails with `failure` when it is set, or waits for a cancel of
// its job when `wait_for_cancel` is set, or succeeds with a small record.
class StandInOperations : public SplatOperations {
 public:
  // Has no lock, so set it only while no command is running.
  std::optional<SplatTransformError> failure;
  // Atomic because the cancel test may clear it while the command's thread is polling it in
  // `Finish`.
  std::atomic<bool> wait_for_cancel{false};

  // One line per call: the operation and what it received.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  SplatOutcome<bool> probe_gpu(const common::AppHandleRef&) override {
    return Finish<bool>("probe", false);
  }
  // The check comes before `Finish`, so a refused path is not noted in `calls()`. An accepted path
  // must really exist on the disk, unlike the paths given to the other operations.
  SplatOutcome<SplatFileInfo> info(const common::AppHandleRef&, const std::string& input) override {
    if (!std::filesystem::exists(input)) {
      return std::unexpected(
          SplatTransformError{Kind::kInputUnreadable, input + " does not exist", {}});
    }
    SplatFileInfo info;
    info.input = input;
    info.format = "ply";
    info.num_gaussians = 4;
    info.lod_counts = {4};
    return Finish("info " + input, info);
  }
  SplatOutcome<nlohmann::json> stats(const common::AppHandleRef&,
                                     const std::string& input) override {
    return Finish("stats " + input, nlohmann::json::parse(R"({"opacity":{"mean":0.5}})"));
  }
  SplatOutcome<MergeResult> merge(const common::AppHandleRef&,
                                  const std::vector<std::string>& inputs,
                                  const std::string& output) override {
    if (inputs.empty()) {
      return std::unexpected(
          SplatTransformError{Kind::kInvalidJob, "merge needs at least one input", {}});
    }
    // Only the first input goes into the note: ["/a.ply","/b.ply"] to "/m.ply" is noted as "merge
    // /a.ply -> /m.ply". The full list comes back in the record.
    return Finish("merge " + inputs[0] + " -> " + output, MergeResult{{}, inputs, output, {3}, 3});
  }
  SplatOutcome<ConvertResult> convert(const common::AppHandleRef&, const std::string& input,
                                      const std::string& output, common::SplatOutputFormat,
                                      const common::OutputOptions& options) override {
    // The options are noted as JSON, so a test can see which ones arrived; with every option unset
    // the note ends in "{}".
    return Finish(
        "convert " + input + " -> " + output + " " + common::PrintJson(options.job_json()),
        ConvertResult{{}, input, output, "sog", 3, true});
  }
  SplatOutcome<CleanResult> clean(const common::AppHandleRef&, const std::string& input,
                                  const std::string& output,
                                  const std::vector<common::CleanAction>& actions) override {
    return Finish("clean " + input + " -> " + output + " " + std::to_string(actions.size()),
                  CleanResult{{}, input, output, 10, 8, 2, false});
  }

 private:
  // Notes the call first, so a call made to fail is counted too. A set `failure` wins over
  // waiting. The loop ends on a cancel or when the flag is cleared: with the flag still set the
  // outcome is `kCancelled`, with it cleared the prepared result is returned, which lets a test
  // free a waiting thread.
  template <typename T>
  SplatOutcome<T> Finish(std::string call, T result) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    if (failure) return std::unexpected(*failure);
    while (wait_for_cancel && !process::current_job_cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (wait_for_cancel) return std::unexpected(SplatTransformError{Kind::kCancelled, "", {}});
    return result;
  }

  // Mutable so that the const `calls()` can lock it; it guards `calls_` alone.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

using Body = void (*)(const common::AppHandleRef&, wv::Call&, command::DecodedArgs&);
// `Run` looks names up with `at`, so a misspelt name throws instead of adding an empty entry.
const std::map<std::string, Body> kBodies = {
    {"splat_transform_gpu_available_command", &splat_transform_gpu_available_command},
    {"splat_transform_info_command", &splat_transform_info_command},
    {"splat_transform_stats_command", &splat_transform_stats_command},
    {"splat_transform_merge_command", &splat_transform_merge_command},
    {"splat_transform_convert_command", &splat_transform_convert_command},
    {"splat_transform_clean_command", &splat_transform_clean_command},
};

// The defaulted comparison lets a test check the success flag and the reply text in one
// expectation.
struct Answer {
  bool ok = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};

class SplatTransformCommandTest : public ::testing::Test {
 protected:
  // What is installed is a bare pointer to a member of the fixture, so `TearDown` has to take it
  // out before the fixture is destroyed.
  void SetUp() override { install_operations(&operations_); }
  void TearDown() override { install_operations(nullptr); }

  // Runs the call through its row as the dispatcher does.
  Answer Run(const std::string& name, const std::string& args) {
    Answer answer;
    wv::Call call;
    call.name = name;
    call.args = nlohmann::json::parse(args);
    // The callback writes to a local of `Run` by reference, so the reply has to come before `Run`
    // returns; the check of `answered()` below reports a body that did not reply.
    call.reply = std::make_shared<wv::Reply>([&](bool ok, std::string json) {
      answer = {ok, std::move(json)};
    });
    lib::testing::RunCall(kBodies.at(name), app_, call);
    EXPECT_TRUE(call.reply->answered()) << name;
    return answer;
  }

  StandInOperations operations_;
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

const std::vector<std::pair<std::string, std::string>> kGoodCalls = {
    {"splat_transform_gpu_available_command", "{}"},
    {"splat_transform_info_command", R"({"input":"/"})"},
    {"splat_transform_stats_command", R"({"chunkId":"c1","input":"/a.ply"})"},
    {"splat_transform_merge_command",
     R"({"chunkId":"c1","inputs":["/a.ply","/b.ply"],"output":"/m.ply"})"},
    {"splat_transform_convert_command",
     R"({"chunkId":"c1","input":"/a.ply","outputDir":"/out","stem":"s","format":"streamedSog"})"},
    {"splat_transform_clean_command",
     R"({"chunkId":"c1","input":"/a.ply","output":"/c.ply","actions":[{"kind":"filterNaN"}]})"},
};

TEST_F(SplatTransformCommandTest, WithoutOperationsEveryCommandIsNotAvailable) {
  // Undoes the installation made by `SetUp`, so each command meets a null pointer.
  install_operations(nullptr);
  for (const auto& [name, args] : kGoodCalls) {
    EXPECT_EQ(Run(name, args),
              (Answer{false, wv::JsonString("`" + name + "` is not available in this build")}));
  }
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(process::is_any_job_running());
}

TEST_F(SplatTransformCommandTest, SuccessAnswersTheResultRecord) {
  log::Capture capture;
  // Entry i answers `kGoodCalls[i]`. The convert entry also shows the path built by the command:
  // folder "/out", stem "s" and format "streamedSog" give "/out/s_sog_stream/lod-meta.json".
  const std::vector<std::string> answers = {
      "false",
      R"({"input":"/","format":"ply","gaussian":false,"numGaussians":4,"numLods":0,)"
      R"("lodCounts":[4],"shBands":0,"layers":[]})",
      R"({"opacity":{"mean":0.5}})",
      R"({"inputs":["/a.ply","/b.ply"],"output":"/m.ply","inputGaussians":[3],)"
      R"("outputGaussians":3})",
      R"({"input":"/a.ply","output":"/out/s_sog_stream/lod-meta.json","format":"sog",)"
      R"("gaussians":3,"usedGpu":true})",
      R"({"input":"/a.ply","output":"/c.ply","inputGaussians":10,"outputGaussians":8,)"
      R"("removedGaussians":2,"usedGpu":false})",
  };
  for (std::size_t i = 0; i < kGoodCalls.size(); ++i) {
    EXPECT_EQ(Run(kGoodCalls[i].first, kGoodCalls[i].second), (Answer{true, answers[i]}));
  }
  // The notes prove that each operation ran once, in order, and that the clean command passed on
  // its single action.
  EXPECT_EQ(operations_.calls(),
            (std::vector<std::string>{"probe", "info /", "stats /a.ply", "merge /a.ply -> /m.ply",
                                      "convert /a.ply -> /out/s_sog_stream/lod-meta.json {}",
                                      "clean /a.ply -> /c.ply 1"}));
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(capture.Messages(log::Level::kError).empty());
  EXPECT_FALSE(process::is_any_job_running());
}

TEST_F(SplatTransformCommandTest, FailuresAnswerTheTextAndOnlyFileCommandsSendARecord) {
  struct Case {
    std::string name, args;
    std::optional<SplatTransformError> failure;
    std::string text;
    std::string code;  // of the "<name>_error" record; empty: no event
    std::string log;
  };
  const std::vector<Case> cases = {
      {"splat_transform_merge_command",
       R"({"chunkId":"c1","inputs":[],"output":"/m.ply"})",
       {},
       "invalid job: merge needs at least one input",
       "15STE",
       "[splat_transform] invalid job: merge needs at least one input"},
      {"splat_transform_info_command",
       R"({"input":"/no/such.ply"})",
       {},
       "input could not be read: /no/such.ply does not exist",
       "",
       "[splat_transform] info failed: input could not be read: /no/such.ply does not exist"},
      {kGoodCalls[2].first, kGoodCalls[2].second,
       SplatTransformError{Kind::kToolFailure, "bad header", {}},
       "splat-transform failed: bad header", "",
       "[splat_transform] stats failed: splat-transform failed: bad header"},
      {kGoodCalls[0].first, kGoodCalls[0].second, SplatTransformError{Kind::kNoResult, "", {}},
       "splat-transform exited without reporting a result", "",
       "[splat_transform] GPU probe failed: splat-transform exited without reporting a result"},
      {kGoodCalls[4].first, kGoodCalls[4].second,
       SplatTransformError{Kind::kGpuFailure, "device lost", {}}, "GPU failure: device lost",
       "25STE", "[splat_transform] GPU failure: device lost"},
      {kGoodCalls[5].first, kGoodCalls[5].second,
       SplatTransformError{Kind::kPreparation, "cannot create /x: denied", {}},
       "failed to prepare the job: cannot create /x: denied", "29STE",
       "[splat_transform] failed to prepare the job: cannot create /x: denied"},
  };
  for (const Case& c : cases) {
    // A new handle per case keeps the events of earlier cases out of the count.
    auto app = std::make_shared<common::RecordingAppHandle>();
    app_ = app;
    // Assigned in each round, so an empty value also clears the failure of the case before.
    operations_.failure = c.failure;
    log::Capture capture;
    EXPECT_EQ(Run(c.name, c.args), (Answer{false, wv::JsonString(c.text)})) << c.name;
    const std::vector<common::RecordingAppHandle::Event> events = app->events();
    if (c.code.empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].name, c.name + "_error");
      const auto record = nlohmann::json::parse(events[0].payload);
      EXPECT_EQ(record["errorCode"], c.code);
      EXPECT_EQ(record["contextCode"], "splatConversion");
    }
    EXPECT_EQ(capture.Count(log::Level::kError, c.log), 1) << c.name;
  }
}

TEST_F(SplatTransformCommandTest, ACancelledJobReportsTaskCancelledAndNoErrorEvent) {
  // Clean runs as a "splat" job and convert as an "export" job, so the two rows cover both job
  // kinds in the cancel event.
  const struct {
    std::size_t call;
    std::string cancelled;
  } cases[] = {
      {5,
       R"({"jobKind":"splat","chunkId":"c1","userFriendlyContext":"Gaussian Splat Generation"})"},
      {4, R"({"jobKind":"export","chunkId":"c1","userFriendlyContext":"Export"})"},
  };
  for (const auto& c : cases) {
    // Set again in each round because the way out below may have cleared it.
    operations_.wait_for_cancel = true;
    auto app = std::make_shared<common::RecordingAppHandle>();
    app_ = app;
    const auto& [name, args] = kGoodCalls[c.call];
    Answer answer;
    // The command blocks until its job is cancelled, so it needs a thread of its own. `answer`
    // belongs to that thread until the join.
    std::thread command([&] { answer = Run(name, args); });
    // The command's job appears once its body runs (a fault shows as a
    // failure after the limit, not as a hang).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process::is_any_job_running() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    const std::size_t cancelled = process::cancel_all_jobs();
    EXPECT_EQ(cancelled, 1u) << name;
    if (cancelled == 0) operations_.wait_for_cancel = false;
    command.join();
    EXPECT_EQ(answer, (Answer{false, wv::JsonString("operation cancelled by the user")}));
    ASSERT_EQ(app->events().size(), 1u) << name;
    EXPECT_EQ(app->events()[0].name, "task_cancelled");
    EXPECT_EQ(app->events()[0].payload, c.cancelled);
  }
}

TEST_F(SplatTransformCommandTest, ConvertOptionsAndFormatArgument) {
  // The closing brace is left off on purpose: each use adds its options, if any, and then "}".
  const std::string call =
      R"({"chunkId":"c1","input":"/a.ply","outputDir":"/o","stem":"s","format":"html")";
  for (const std::string& options :
       {std::string(""), std::string(R"(,"options":null)"),
        std::string(R"(,"options":{"unbundled":false,"lodChunkExtent":2.5})")}) {
    EXPECT_TRUE(Run("splat_transform_convert_command", call + options + "}").ok) << options;
  }
  // Leaving "options" out and giving null both arrive as "{}", and a given false is kept, distinct
  // from an unset option.
  EXPECT_EQ(operations_.calls(),
            (std::vector<std::string>{
                "convert /a.ply -> /o/s.html {}", "convert /a.ply -> /o/s.html {}",
                R"(convert /a.ply -> /o/s.html {"unbundled":false,"lodChunkExtent":2.5})"}));
  // Arguments that do not decode run nothing.
  EXPECT_FALSE(
      Run("splat_transform_convert_command",
          R"({"chunkId":"c1","input":"/a.ply","outputDir":"/o","stem":"s","format":"ply"})")
          .ok);
  EXPECT_FALSE(Run("splat_transform_convert_command", call + R"(,"options":[1]})").ok);
  // Still the three calls from the loop: the format "ply" and the list given as options were both
  // turned down before the operation.
  EXPECT_EQ(operations_.calls().size(), 3u);
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
}  // namespace corvane::splat_transform
