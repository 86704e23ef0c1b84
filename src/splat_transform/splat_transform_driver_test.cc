/*
 * Tests the driver's line handling at two levels. The first test starts a real process that plays
 * back scripted output, so line splitting, event parsing, progress delivery and the final outcome
 * are checked together. The second calls handle_output_line directly with its own slots, and the
 * last checks the choice of GPU mode. The lookup of the tool and the writing of job files are not
 * exercised, since the tool path and the job file are passed in by the test.
 */
#include "src/splat_transform/splat_transform_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"

namespace corvane::splat_transform {
namespace {

// Runs the stand-in tool's actions through the driver's line handler.
TEST(SplatTransformLines, OutcomesOfTheToolsLines) {
  // "out:" belongs to the script and marks a line to print; "SPLAT_TRANSFORM:" is the marker that
  // makes the printed line an event.
  const std::string m = "out:SPLAT_TRANSFORM:";
  struct Case {
    std::string name;
    std::vector<std::string> actions;
    // Also decides which checks run: with an empty text the run must succeed with the payload 1,
    // otherwise it must fail with exactly this text.
    std::string failure;                // empty: success
    std::vector<std::string> progress = {};  // the payloads sent
    std::string warning = {};                // a parse warning logged
  };
  // Beyond plain parsing, the rows settle which signal wins. An error event beats both an earlier
  // result and exit code 0. An error-level log supplies the detail when the tool exits with 1 and
  // sends no error event. Exit code 0 without a result is still a failure. Lines that do not parse
  // only cause warnings, so the last row still succeeds with its one good result.
  const std::vector<Case> cases = {
      {"prefix after other text, fraction 0.5",
       {"out:12:00:01 SPLAT_TRANSFORM:" R"({"event":"progress","name":"sort","current":5,"total":10})",
        m + R"({"event":"result","data":1})"},
       "",
       {R"({"verb":"clean","name":"sort","fraction":0.5})"}},
      {"total 0, clamping",
       {m + R"({"event":"progress","name":"a","current":1,"total":0})",
        m + R"({"event":"progress","name":"b","current":7,"total":2})",
        m + R"({"event":"progress","name":"c","current":-1,"total":2})",
        m + R"({"event":"result","data":1})"},
       "",
       {R"({"verb":"clean","name":"a","fraction":null})",
        R"({"verb":"clean","name":"b","fraction":1.0})",
        R"({"verb":"clean","name":"c","fraction":0.0})"}},
      {"stage start and end",
       {m + R"({"event":"stage","name":"read","state":"start"})",
        m + R"({"event":"stage","name":"read","state":"end"})", m + R"({"event":"result","data":1})"},
       "",
       {R"({"verb":"clean","name":"read","fraction":null})"}},
      {"result, error, exit 0",
       {m + R"({"event":"result","data":1})",
        m + R"({"event":"error","message":"none","code":"gpuUnavailable"})", "exit:0"},
       "GPU unavailable: none"},
      {"unknown code", {m + R"({"event":"error","message":"x","code":"odd"})", "exit:1"},
       "splat-transform failed: x"},
      {"error log, exit 1", {m + R"({"event":"log","level":"error","text":"bad header"})", "exit:1"},
       "splat-transform failed: bad header"},
      {"no result", {"exit:0"}, "splat-transform exited without reporting a result"},
      {"unknown event and trailing text",
       {m + R"({"event":"other"})", m + R"({"event":"result","data":1} x)",
        m + R"({"event":"result","data":1})"},
       "",
       {},
       "[splat_transform:clean] Parse error for line '{\"event\":\"other\"}': "},
  };
  int counter = 0;
  for (const Case& c : cases) {
    auto app = std::make_shared<common::RecordingAppHandle>();
    // The process id and the counter keep the files of parallel test processes and of successive
    // rows apart.
    const std::string job = ::testing::TempDir() + "splat-lines-" + std::to_string(::getpid()) +
                            "-" + std::to_string(counter++) + ".txt";
    {
      // The inner block closes the script before the run, so the tool reads it whole.
      std::ofstream file(job);
      for (const std::string& action : c.actions) file << action << "\n";
    }
    // Made anew for each row, ahead of the run, so that the warnings of this run are recorded.
    log::Capture capture;
    const auto outcome = run_sidecar_job(app, SPLAT_TOOL_STANDIN, "clean", job, &handle_output_line);
    if (c.failure.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the outcome.
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().text();
      EXPECT_EQ(*outcome, nlohmann::json(1)) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().text(), c.failure) << c.name;
    }
    // Checked for failing rows as well, where the empty default means that no progress may have
    // been sent.
    EXPECT_EQ(app->Payloads("splat_transform_progress"), c.progress) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture.Contains(log::Level::kWarn, c.warning)) << c.name;
    }
  }
}

TEST(SplatTransformLines, LogLevelsAndTwoResults) {
  // The test keeps its own references to the slots that the state shares, so it can read what the
  // handler stored.
  auto result = std::make_shared<SharedSlot<nlohmann::json>>();
  auto error = std::make_shared<SharedSlot<SplatTransformError>>();
  auto last = std::make_shared<SharedSlot<std::string>>();
  SidecarRunState state{"info", result, error, last};
  log::Capture capture;
  struct Case {
    std::string level;
    log::Level logged;
  };
  // "WARN" in capitals must come out as info, which shows that level names are matched by exact
  // case.
  for (const Case& c : std::vector<Case>{{"WARN", log::Level::kInfo},
                                         {"info", log::Level::kInfo},
                                         {"warn", log::Level::kWarn},
                                         {"debug", log::Level::kDebug},
                                         {"error", log::Level::kError}}) {
    const auto answer =
        handle_output_line(state, R"({"event":"log","level":")" + c.level + R"(","text":")" +
                                      c.level + R"("})");
    // A log line is recognised whatever its level; it is neither a progress update nor a parse
    // error.
    EXPECT_EQ(answer.kind, process::LineAnswer::Kind::kRecognised) << c.level;
    EXPECT_EQ(capture.Count(c.logged, "[splat_transform:info] " + c.level), 1) << c.level;
  }
  // Five lines were logged, but only the one at error level may fill this slot.
  EXPECT_EQ(last->take(), "error");
  handle_output_line(state, R"({"event":"result","data":1})");
  handle_output_line(state, R"({"event":"result","data":2})");
  // The second result replaces the first, so 2 is left.
  EXPECT_EQ(result->take(), nlohmann::json(2));
}

TEST(SplatTransformDriver, CleanGpuMode) {
  using common::CleanAction;
  // Neither action needs the GPU, so the mode is off. The next case swaps one of them for a
  // cluster filter, and that alone turns the mode to auto.
  EXPECT_EQ(clean_gpu_mode({CleanAction{common::FilterNan{}}, CleanAction{common::Decimate{}}}),
            GpuMode::kOff);
  EXPECT_EQ(clean_gpu_mode({CleanAction{common::FilterNan{}}, CleanAction{common::FilterCluster{}}}),
            GpuMode::kAuto);
  EXPECT_EQ(clean_gpu_mode({CleanAction{common::FilterFloaters{}}}), GpuMode::kAuto);
}

}  // namespace
}  // namespace corvane::splat_transform
