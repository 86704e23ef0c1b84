/*
 * Runs a test child process through SubprocessRunner and checks what reaches the line handler, the
 * log, the app handle and the returned result. The usual path is that Settings fills in a runner,
 * ChildCommand turns a list of actions into a command, run() feeds lines to a handler, and
 * log::Capture or RecordingAppHandle shows what came out. The cancel tests also touch state
 * outside the runner, the cancel flag and the jobs begun with begin_job, so they have to clear it
 * before they end.
 */
#include "src/process/subprocess_runner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/testing.h"
#include "src/common/app_handle_testing.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"

namespace corvane::process {
namespace {

using ::platform::process::testing::ChildCommand;
using log::Level;

// The fixed names come back in the expectations: updates are sent as "ev", error records as
// "ev_error", and log lines start with "[t] ". error_template is left alone here; tests that
// expect an error record set it afterwards.
SubprocessRunner Settings(ParsedStream stream, std::optional<std::string> marker,
                          common::AppHandleRef app) {
  SubprocessRunner runner;
  runner.event_name = "ev";
  runner.log_tag = "t";
  runner.line_marker = std::move(marker);
  runner.parsed_stream = stream;
  runner.app = std::move(app);
  return runner;
}

// A handler that records every text it is handed and recognises nothing.
struct Recorder {
  std::vector<std::string> texts;
  // The lambda keeps a pointer to this Recorder, so the Recorder must stay in place and outlive
  // the run that uses the handler.
  LineHandler handler() {
    return [this](std::string_view text) {
      texts.emplace_back(text);
      return LineAnswer::NotRecognised();
    };
  }
};

TEST(SubprocessRunnerTest, LinesReachingTheHandler) {
  struct Case {
    const char* name;
    ParsedStream stream;
    // Without a marker the whole line is handed over; with one, only the text after its first
    // occurrence, and lines lacking it are left out. With "M:", the line "pre M:one M:two" gives
    // "one M:two", and "M:" alone gives an empty text.
    std::optional<std::string> marker;
    std::vector<std::string> actions;
    std::vector<std::string> texts;  // handed to the handler
    // Counted for the parsed stream: a line that is not valid UTF-8 costs one warning and is
    // skipped, and reading goes on with the next line.
    int read_warnings;
  };
  // Only a line feed ends a line, and one carriage return before it goes too, so two carriage
  // returns leave one behind. Bare carriage returns stay inside the text, and the last line counts
  // even without a line feed.
  const Case cases[] = {
      {"crlf and lf, no final lf", ParsedStream::kStderr, std::nullopt,
       {"err:a\\r\\nb\\nc"}, {"a", "b", "c"}, 0},
      {"one of two carriage returns goes", ParsedStream::kStderr, std::nullopt,
       {"err:x\\r\\r\\n"}, {"x\r"}, 0},
      {"a progress bar is one line", ParsedStream::kStdout, std::nullopt,
       {"out:10%\\r20%\\r30%"}, {"10%\r20%\r30%"}, 0},
      {"invalid utf-8 is one read error", ParsedStream::kStderr, std::nullopt,
       {"err:ok\\n\\xff\\xfe\\nnext\\n"}, {"ok", "next"}, 1},
      {"marker twice, alone, absent, on the other stream", ParsedStream::kStderr,
       std::string("M:"),
       {"err:pre M:one M:two\\nM:\\nnone\\n", "out:M:other\\n"}, {"one M:two", ""}, 0},
      {"marker on stdout", ParsedStream::kStdout, std::string("M:"),
       {"out:M: {\\\"a\\\":1}\\n", "err:M:skip\\n"}, {" {\"a\":1}"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    Recorder recorder;
    auto result = Settings(c.stream, c.marker, nullptr).run(ChildCommand(c.actions),
                                                            recorder.handler());
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(recorder.texts, c.texts);
    const std::string stream = c.stream == ParsedStream::kStdout ? "stdout" : "stderr";
    EXPECT_EQ(capture.Count(Level::kWarn,
                            "[t] Error reading " + stream + ": stream did not contain valid UTF-8"),
              c.read_warnings);
  }
}

// The marker decides what the handler gets, not what is logged: both stderr lines appear at debug
// level with the marker still in place, and the unparsed stream is logged without being handed
// over.
TEST(SubprocessRunnerTest, EveryLineIsLoggedAndTheOtherStreamOnlyLogged) {
  log::Capture capture;
  Recorder recorder;
  auto result = Settings(ParsedStream::kStderr, std::string("M:"), nullptr)
                    .run(ChildCommand({"err:plain\\nM:x\\n", "out:M:other\\n\\xff\\n"}),
                         recorder.handler());
  ASSERT_TRUE(result.has_value());
  const std::vector<std::string> debug = capture.Messages(Level::kDebug);
  auto has = [&](const std::string& line) {
    return std::find(debug.begin(), debug.end(), line) != debug.end();
  };
  EXPECT_TRUE(has("[t] Starting subprocess"));
  // Only the start of the command line is compared, up to the first escape in the argument, so the
  // test does not depend on how backslashes are quoted.
  EXPECT_TRUE(capture.Contains(Level::kDebug, "[t] Command: \"" +
                                  std::string(::platform::process::testing::TestChildPath()) +
                                  "\" \"err:plain"));
  EXPECT_TRUE(has("[t] stderr: plain"));
  EXPECT_TRUE(has("[t] stderr: M:x"));
  EXPECT_TRUE(has("[t] stdout: M:other"));
  EXPECT_TRUE(has("[t] Subprocess completed successfully"));
  EXPECT_EQ(recorder.texts, std::vector<std::string>{"x"});
  // The drained stream warns of its read error too.
  EXPECT_EQ(capture.Count(Level::kWarn, "[t] Error reading stdout: stream did not contain valid UTF-8"),
            1);
}

// One handler answers differently for each letter, so a single run shows all the outcomes: an
// update is sent and traced, a recognised line is only traced, a parse error becomes a warning,
// and an unrecognised line adds nothing at trace level.
TEST(SubprocessRunnerTest, TheFourHandlerAnswers) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  LineHandler handler = [](std::string_view text) {
    if (text == "u") {
      // The update carries the JSON to send and a separate text for the log. ordered_json keeps
      // insertion order, which is why the payload has "v" before "a".
      return LineAnswer::MakeUpdate(Update{nlohmann::ordered_json{{"v", 1}, {"a", 0.5}}, "U{1}"});
    }
    if (text == "r") return LineAnswer::Recognised();
    if (text == "e") return LineAnswer::ParseError("bad");
    return LineAnswer::NotRecognised();
  };
  auto result = Settings(ParsedStream::kStderr, std::string("P:"), app)
                    .run(ChildCommand({"err:P:u\\nP:r\\nP:n\\nP:e\\n"}), handler);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].name, "ev");
  EXPECT_EQ(app->events()[0].payload, R"({"v":1,"a":0.5})");
  EXPECT_EQ(capture.Count(Level::kTrace, "[t] Parsed GUI update: U{1}"), 1);
  EXPECT_EQ(capture.Count(Level::kTrace, "[t] Line recognized (no update): r"), 1);
  EXPECT_EQ(capture.Count(Level::kWarn, "[t] Parse error for line 'e': bad"), 1);
  EXPECT_FALSE(capture.Contains(Level::kTrace, ": n"));

  // A send that fails is only logged; the run goes on.
  app->FailWith("closed");
  // Two updates, so that the count of 2 below shows the second is still tried after the first has
  // failed.
  result = Settings(ParsedStream::kStderr, std::string("P:"), app)
               .run(ChildCommand({"err:P:u\\nP:u\\n"}), handler);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(capture.Count(Level::kWarn, "[t] Failed to emit GUI update: closed"), 2);

  // Without a handle nothing is sent.
  auto quiet = std::make_shared<common::RecordingAppHandle>();
  result = Settings(ParsedStream::kStderr, std::string("P:"), nullptr)
               .run(ChildCommand({"err:P:u\\n", "exit:3"}), handler);
  EXPECT_EQ(result.error().kind, SubprocessError::Kind::kProcessFailed);
  EXPECT_TRUE(quiet->events().empty());
}

// The two sources of error text end differently: the parsed stream's kept lines are joined by line
// feeds with none at the end, while collected standard error has a line feed after each line, the
// last one included.
TEST(SubprocessRunnerTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    ParsedStream stream;
    std::vector<std::string> actions;
    std::string text;
    std::string stderr_output;
  };
  // In the second case the carriage return goes, the line with byte 0xFF is dropped without a
  // warning, and standard output is left out, so "a", "b" and "c" remain.
  const Case cases[] = {
      {"parsed stream: its last unmarked lines are the error output", ParsedStream::kStderr,
       {"err:one\\nboom\\n", "exit:3"},
       "Process failed with status ExitStatus(ExitStatus(3)): one\nboom", "one\nboom"},
      {"neither parsed: standard error is collected", ParsedStream::kNeither,
       {"err:a\\r\\nb\\n\\xff\\nc", "out:o\\n", "exit:2"},
       "Process failed with status ExitStatus(ExitStatus(2)): a\nb\nc\n", "a\nb\nc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto result = Settings(c.stream, std::nullopt, nullptr).run(ChildCommand(c.actions),
                                                                not_recognised_handler());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SubprocessError::Kind::kProcessFailed);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(result.error().stderr_output, c.stderr_output);
    EXPECT_EQ(result.error().stdout_output, "");
    EXPECT_TRUE(capture.Contains(Level::kError, "[t] Subprocess failed with status: ExitStatus("));
    EXPECT_FALSE(capture.Contains(Level::kWarn, "Error reading"));
  }

  ::platform::process::Command missing;
  missing.program = "/nonexistent/tool";
  log::Capture capture;
  auto result = Settings(ParsedStream::kStderr, std::nullopt, nullptr)
                    .run(missing, not_recognised_handler());
  EXPECT_EQ(result.error().text(),
            "Failed to spawn subprocess: No such file or directory (os error 2)");
  EXPECT_EQ(capture.Count(Level::kError, "[t] Failed to spawn subprocess: No such file or "
                                         "directory (os error 2)"),
            1);
}

TEST(SubprocessRunnerTest, AFailedRunLogsTheToolsLastUnmarkedLines) {
  log::Capture capture;
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\\n";
  auto result = Settings(ParsedStream::kStderr, std::string("M:"), nullptr)
                    .run(ChildCommand({"err:" + lines + "M:progress\\n", "exit:1"}),
                         not_recognised_handler());
  ASSERT_FALSE(result.has_value());
  std::vector<std::string> kept;
  for (const std::string& message : capture.Messages(Level::kError)) {
    if (message.starts_with("[t] stderr before failure: ")) kept.push_back(message.substr(27));
  }
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "line 6");
  EXPECT_EQ(kept.back(), "line 25");
}

// The record goes out exactly as it was set, and the tool's output goes to the log only. The
// detail comes from collected standard error, so it falls back to "Unknown error" when stderr is
// the parsed stream or when the tool wrote to standard output alone.
TEST(SubprocessRunnerTest, AnErrorTemplateIsSentAndItsDetailLogged) {
  struct Case {
    ParsedStream stream;
    std::vector<std::string> actions;
    std::string detail;
  };
  const Case cases[] = {
      {ParsedStream::kStderr, {"err:why\\n", "exit:1"}, "Unknown error"},
      {ParsedStream::kNeither, {"err:why\\n", "exit:1"}, "why\n"},
      {ParsedStream::kNeither, {"out:only out\\n", "exit:1"}, "Unknown error"},
  };
  const nlohmann::ordered_json record = {{"isFatal", false}, {"userFriendlyMessage", "Failed"}};
  for (const Case& c : cases) {
    auto app = std::make_shared<common::RecordingAppHandle>();
    log::Capture capture;
    SubprocessRunner settings = Settings(c.stream, std::nullopt, app);
    settings.error_template = record;
    auto result = settings.run(ChildCommand(c.actions), not_recognised_handler());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(app->Payloads("ev_error"),
              std::vector<std::string>{R"({"isFatal":false,"userFriendlyMessage":"Failed"})"});
    EXPECT_EQ(capture.Count(Level::kError, "[t] Error detail: " + c.detail), 1);
  }
}

// While cancel_in_progress() is true the runner logs the error record instead of sending it. The
// returned error is still kProcessFailed; only the event is held back.
TEST(SubprocessRunnerTest, AnErrorRecordIsNotSentWhileACancelIsUnderWay) {
  // A cancel that stopped an ambient child leaves the flag set.
  auto sleeper = ChildCommand({"sleep:20000"});
  auto ambient = spawn_managed(sleeper);
  ASSERT_TRUE(ambient.has_value());
  cancel_all_jobs();
  // Waiting here makes sure the ambient child has ended before the run under test starts; a child
  // stopped by the cancel reports exit code 1.
  EXPECT_EQ(ambient->wait()->code, 1);
  ASSERT_TRUE(cancel_in_progress());

  // The program installs the registry's flag as the source at start-up.
  common::set_cancel_in_progress_source(&cancel_in_progress);
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  SubprocessRunner settings = Settings(ParsedStream::kStderr, std::nullopt, app);
  settings.error_template = nlohmann::ordered_json{{"errorCode", "x"}};
  auto result = settings.run(ChildCommand({"exit:1"}), not_recognised_handler());
  EXPECT_EQ(result.error().kind, SubprocessError::Kind::kProcessFailed);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(capture.Count(Level::kInfo, "Suppressing 'ev_error' ({\"errorCode\":\"x\"}) — the "
                                        "operation was cancelled by the user"),
            1);
  JobGuard clear = begin_job(nullptr, JobKind::kExport, "");  // clears the flag again
}

TEST(SubprocessRunnerTest, CancellationOutranksTheExitStatus) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  {
    JobGuard guard = begin_job(app, JobKind::kClassification, "c");
    // The job is marked while the tool runs, and the tool still exits 0.
    LineHandler mark = [job = guard.job()](std::string_view) {
      // The handler runs only once a line has been read, so the process has started by now and the
      // check made before a start has already passed.
      job->cancelled.store(true);
      return LineAnswer::NotRecognised();
    };
    auto result = Settings(ParsedStream::kStderr, std::nullopt, app)
                      .run(ChildCommand({"err:x\\n"}), mark);
    EXPECT_EQ(result.error().kind, SubprocessError::Kind::kCancelled);
    EXPECT_EQ(result.error().text(), "Operation cancelled by the user");
    EXPECT_EQ(capture.Count(Level::kInfo,
                            "[t] Subprocess stopped because the operation was cancelled"),
              1);
    // The job refuses a start now: no process, no thread.
    result = Settings(ParsedStream::kStderr, std::nullopt, app)
                 .run(ChildCommand({}), not_recognised_handler());
    EXPECT_EQ(result.error().kind, SubprocessError::Kind::kCancelled);
    EXPECT_EQ(capture.Count(Level::kInfo, "[t] Not starting subprocess — operation was cancelled"),
              1);
  }
  {
    // A user's cancel terminates the running tool.
    JobGuard guard = begin_job(app, JobKind::kClassification, "c");
    // The cancel comes from inside the handler, on the first line read, while the child still has
    // its long actions ahead of it.
    LineHandler cancel = [](std::string_view) {
      cancel_all_jobs();
      return LineAnswer::NotRecognised();
    };
    auto result = Settings(ParsedStream::kStdout, std::nullopt, app)
                      .run(ChildCommand({"out:go\\n", "grandchild:20000", "sleep:20000"}), cancel);
    EXPECT_EQ(result.error().kind, SubprocessError::Kind::kCancelled);
  }
}

// 3,000,000 bytes per stream is far more than a pipe holds by default, so a runner that read one
// stream to its end before touching the other would leave the child blocked on a write.
TEST(SubprocessRunnerTest, MegabytesOnBothPipesDoNotStall) {
  for (ParsedStream stream : {ParsedStream::kStdout, ParsedStream::kStderr, ParsedStream::kNeither}) {
    int lines = 0;
    LineHandler count = [&lines](std::string_view) {
      ++lines;
      return LineAnswer::NotRecognised();
    };
    auto result = Settings(stream, std::nullopt, nullptr)
                      .run(ChildCommand({"bulk-out:3000000", "bulk-err:3000000", "exit:5"}), count);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().exit_status.code, 5);
    if (stream == ParsedStream::kNeither) {
      EXPECT_EQ(lines, 0);
      // The short last line gets its line feed.
      EXPECT_EQ(result.error().stderr_output.size(), 3000001u);
    } else {
      EXPECT_EQ(lines, 30304);  // 3,000,000 bytes of 99-byte lines, the last one short
    }
  }
}

TEST(SubprocessRunnerTest, EngineRunSettings) {
  struct Case {
    SubprocessRunner settings;
    const char* event;
    const char* tag;
    const char* marker;
  };
  // Both raster runs send under one event name and differ only in their tag, while each
  // ground-control run has its tag plus "_progress" as its event name.
  const Case cases[] = {
      {geo_model_refiner_runner(nullptr), "georeference_bundle_adjustment_progress",
       "geo_model_refiner", "QUENDAR-BUNDLE:"},
      {classify_ground_runner(nullptr), "pointcloud_classify_progress", "classify_ground",
       "QUENDAR:"},
      {raster_runner(nullptr, "generate_dsm"), "generate_orthophoto_progress", "generate_dsm",
       "QUENDAR:"},
      {raster_runner(nullptr, "generate_ortho"), "generate_orthophoto_progress", "generate_ortho",
       "QUENDAR:"},
      {ground_control_runner(nullptr, "gcp_georegistration"), "gcp_georegistration_progress",
       "gcp_georegistration", "QUENDAR:"},
      {ground_control_runner(nullptr, "gcp_error_estimation"), "gcp_error_estimation_progress",
       "gcp_error_estimation", "QUENDAR:"},
      {ground_control_runner(nullptr, "gcp_triangulation_report"),
       "gcp_triangulation_report_progress", "gcp_triangulation_report", "QUENDAR:"},
      {ground_control_runner(nullptr, "gcp_visibility_filter"), "gcp_visibility_filter_progress",
       "gcp_visibility_filter", "QUENDAR:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.settings.event_name, c.event);
    EXPECT_EQ(c.settings.log_tag, c.tag);
    EXPECT_EQ(c.settings.line_marker, std::optional<std::string>(c.marker));
    EXPECT_EQ(c.settings.parsed_stream, ParsedStream::kStderr);
    EXPECT_FALSE(c.settings.error_template.has_value());
  }

  // A ground-control run only logs the engine's lines.
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  SubprocessRunner settings = ground_control_runner(app, "gcp_visibility_filter");
  // The line carries the marker and valid JSON, yet not_recognised_handler turns it down, so the
  // debug line is the only trace it leaves.
  auto result = settings.run(ChildCommand({"err:QUENDAR: {\\\"progress\\\":0.5}\\n"}),
                             not_recognised_handler());
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(capture.Contains(Level::kTrace, "Parsed GUI update"));
  EXPECT_FALSE(capture.Contains(Level::kTrace, "Line recognized"));
  EXPECT_FALSE(capture.Contains(Level::kWarn, "Parse error"));
  EXPECT_EQ(capture.Count(Level::kDebug, "[gcp_visibility_filter] stderr: QUENDAR: "
                                         "{\"progress\":0.5}"),
            1);
}

}  // namespace
}  // namespace corvane::process
