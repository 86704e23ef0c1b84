#include "src/splat_transform/splat_transform_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"

namespace corvane::splat_transform {
namespace {

// A small stand-in for the driver's handler: "progress" updates, "result",
// "error" and error-level "log" events fill the slots, everything else is
// recognised; a text that is not JSON is a parse error.
process::LineAnswer StandInHandler(SidecarRunState& state, std::string_view text) {
  nlohmann::json event;
  try {
    event = nlohmann::json::parse(text);
  } catch (const std::exception& error) {
    // Returned as an answer instead of thrown, so one bad line does not end the run.
    return process::LineAnswer::ParseError(error.what());
  }
  // value() gives the default for a missing key but throws if the JSON is not an object, so the
  // scripted lines have to hold objects.
  const std::string kind = event.value("event", "");
  if (kind == "progress") {
    process::Update update;
    update.payload = {{"verb", state.operation},
                      {"name", event.value("name", "")},
                      {"fraction", event.value("fraction", 0.0)}};
    return process::LineAnswer::MakeUpdate(update);
  }
  // Each set() overwrites the former value, so the last event of a kind wins. On this non-const
  // object a missing payload would be added as null, and the slot would still count as filled.
  if (kind == "result") state.result->set(event["payload"]);
  if (kind == "error") {
    state.error->set(SplatTransformError{
        SplatTransformError::Kind::kGpuFailure, event.value("message", ""), {}});
  }
  // Logs of other levels leave the slot alone and are merely recognised.
  if (kind == "log" && event.value("level", "") == "error") {
    state.last_error->set(event.value("message", ""));
  }
  return process::LineAnswer::Recognised();
}

// Runs the stand-in tool on a job file holding its actions.
class SplatTransformRunTest : public ::testing::Test {
 protected:
  std::expected<nlohmann::json, SplatTransformError> RunJob(
      const std::vector<std::string>& actions) {
    // The process id keeps parallel test processes apart, and the counter separates the runs
    // within one test. The counter starts at 0 again for every test, since each gets a new
    // fixture; a reused file is emptied when it is opened.
    const std::string job = ::testing::TempDir() + "corvane-splat-test-" +
                            std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".json";
    std::ofstream file(job);
    for (const std::string& action : actions) file << action << "\n";
    // Closing writes out the buffered lines before the tool opens the file.
    file.close();
    return run_sidecar_job(app_, SPLAT_TOOL_STANDIN, "convert", job, StandInHandler);
  }

  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
  int counter_ = 0;
};

TEST(SplatTransformRunner, SettingsOfEveryRun) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  for (const char* operation : {"convert", "info", "stats", "clean", "merge", "gpu-probe"}) {
    const process::SubprocessRunner runner = splat_transform_runner(app, operation);
    EXPECT_EQ(runner.log_tag, std::string("splat_transform:") + operation);
    EXPECT_EQ(runner.event_name, "splat_transform_progress");
    EXPECT_EQ(runner.line_marker, "SPLAT_TRANSFORM:");
    EXPECT_EQ(runner.parsed_stream, process::ParsedStream::kStdout);
    // Without a template the runner has nothing to build an error event from; the failure is
    // handed back to the caller instead.
    EXPECT_FALSE(runner.error_template.has_value());
  }
}

TEST_F(SplatTransformRunTest, OutcomesOfTheToolsRuns) {
  // The word before the marker shows that a marked line is found even when the marker does not
  // start the line.
  const std::string m = "out:prefix SPLAT_TRANSFORM: ";
  struct Case {
    std::string name;
    std::vector<std::string> actions;
    std::string failure;  // empty: success with payload {"n": 1}
  };
  // The two "device lost" rows differ only in the exit code and expect the same text, because the
  // error event is looked at first. The last row has neither an error event nor an error log, so
  // the runner's own message is shown.
  const std::vector<Case> cases = {
      {"result", {m + R"({"event": "result", "payload": {"n": 1}})", "exit:0"}, ""},
      {"error event, then exit 0",
       {m + R"({"event": "error", "message": "device lost"})", "exit:0"},
       "GPU failure: device lost"},
      {"error event, then exit 1",
       {m + R"({"event": "error", "message": "device lost"})", "exit:1"},
       "GPU failure: device lost"},
      {"error log, then exit 1",
       {m + R"({"event": "log", "level": "error", "message": "bad header"})", "exit:1"},
       "splat-transform failed: bad header"},
      {"exit 0 without result",
       {"out:no marker", "exit:0"},
       "splat-transform exited without reporting a result"},
      {"exit 3 without anything",
       {"err:SPLAT_TRANSFORM: {\"event\": \"result\"}", "exit:3"},
       "Process failed with status ExitStatus(ExitStatus(3)): "},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps the counts below from adding up across runs.
    log::Capture capture;
    const auto outcome = RunJob(c.actions);
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().text();
      EXPECT_EQ(*outcome, nlohmann::json({{"n", 1}}));
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().text(), c.failure) << c.name;
    }
    // The notice belongs to the fallback to the last logged error, so it must appear once in that
    // row and not at all in the others.
    EXPECT_EQ(capture.Count(log::Level::kError,
                            "[splat_transform:convert] Exited without "
                            "reporting an error; using "
                            "its last logged error as the cause"),
              c.name == "error log, then exit 1" ? 1 : 0)
        << c.name;
  }
  // One app handle serves all rows, so this single check after the loop covers every failed run.
  EXPECT_TRUE(app_->Payloads("splat_transform_progress_error").empty());
}

TEST_F(SplatTransformRunTest, ProgressAndParseErrors) {
  log::Capture capture;
  // The second line has the marker and nothing after it, so the handler gets an empty text and the
  // JSON parser rejects it. The result that follows must still be accepted.
  const auto outcome = RunJob(
      {"out:SPLAT_TRANSFORM: {\"event\": \"progress\", \"name\": \"sort\", "
       "\"fraction\": 0.5}",
       "out:SPLAT_TRANSFORM:", "out:SPLAT_TRANSFORM: {\"event\": \"result\", \"payload\": 2}"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(app_->Payloads("splat_transform_progress"),
            std::vector<std::string>{R"({"verb":"convert","name":"sort","fraction":0.5})"});
  // The quotes are empty because the text after the marker was; the parser's own message follows
  // and is not compared.
  EXPECT_TRUE(
      capture.Contains(log::Level::kWarn, "[splat_transform:convert] Parse error for line '': "));
}

TEST_F(SplatTransformRunTest, CancelBeforeAndDuringTheRun) {
  {
    // The braces end this guard before the second job begins, so the flag set on job "c1" cannot
    // affect "c2".
    process::JobGuard guard = process::begin_job(app_, process::JobKind::kSplat, "c1");
    // Set before the tool is started: the run has to report the cancel although the script would
    // simply exit with 0.
    guard.job()->cancelled.store(true);
    const auto outcome = RunJob({"exit:0"});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "operation cancelled by the user");
  }
  process::JobGuard guard = process::begin_job(app_, process::JobKind::kSplat, "c2");
  // Cancels from another thread because RunJob blocks this one. The delay gives the tool time to
  // start, so this covers a cancel in the middle of a run.
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    process::cancel_all_jobs();
  });
  // The long sleep keeps the tool busy well past the moment of the cancel.
  const auto outcome = RunJob({"sleep:20000", "exit:0"});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, SplatTransformError::Kind::kCancelled);
}

TEST(SplatTransformProbe, SendsNoProgressAndAnswersTheResult) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  const std::string job = ::testing::TempDir() + "probe-" + std::to_string(::getpid()) + ".txt";
  // The temporary stream is destroyed at the end of this statement, so the script is complete on
  // disk before the probe starts.
  std::ofstream(job) << "out:SPLAT_TRANSFORM: {\"event\": \"progress\", \"name\": \"probe\"}\n"
                     << "out:SPLAT_TRANSFORM: {\"event\": \"result\", \"payload\": "
                        "{\"gpuAvailable\": true}}\n";
  ::setenv("STANDIN_PROBE_JOB", job.c_str(), 1);
  // The probe's handler never answers an update.
  const ProbeLineHandler handler = [](SharedSlot<nlohmann::json>& slot, std::string_view text) {
    const nlohmann::json event = nlohmann::json::parse(text);
    // The progress line is deliberately not turned into an update, which is why the app handle
    // must have recorded no events at the end.
    if (event.value("event", "") == "result") slot.set(event["payload"]);
    return process::LineAnswer::Recognised();
  };
  const auto outcome = run_gpu_probe(app, SPLAT_TOOL_STANDIN, handler);
  ::unsetenv("STANDIN_PROBE_JOB");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ((*outcome)["gpuAvailable"], true);
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace corvane::splat_transform
