/*
 * Tests the way from an engine's output to progress events. A single log line is searched for its
 * tagged JSON object, a stream is split into objects for a channel and a tail of ordinary lines,
 * and a whole child run turns chunk objects into status events. The stream tests read from a real
 * pipe, and the run tests start a scripted child process. The last test uses the process-wide
 * cancel, so its job guard has to stay alive across both runs.
 */
#include "src/quendar/quendar_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/process/testing.h"
#include "src/common/app_handle_testing.h"
#include "src/common/log.h"

namespace corvane::quendar {
namespace {

namespace pp = ::platform::process;
using ::platform::process::testing::ChildCommand;

TEST(ParseProgressLine, FindsTheObjectBehindTheLogPrefix) {
  struct Case {
    std::string line;
    bool object;
    bool warned;
  };
  const std::string prefix = "I20261219 10:00:00.000000 1234 feature.cc:42] ";
  // `object` and `warned` are separate because a line can yield nothing quietly. Without the exact
  // tag "QUENDAR:", or with valid JSON that is not an object, there is no warning. A tag followed
  // by nothing, by trailing text or by 129 nested arrays does warn. With two tags the text after
  // the first is taken as a whole, `{"a": 1} QUENDAR: {"b": 2}`, which does not parse.
  const std::vector<Case> cases = {
      {prefix + "QUENDAR: {\"current_image\": 3, \"total_images\": 10}", true, false},
      {prefix + "QUENDAR:{\"a\":1}  \r", true, false},
      {"QUENDAR:\xC2\xA0{\"a\":1}\xE3\x80\x80", true, false},  // Unicode blanks
      {prefix + "no tag here", false, false},
      {prefix + "QUENDAR-BUNDLE: {\"current_ba_iteration\": 3}", false, false},
      {prefix + "QUENDAR:", false, true},
      {prefix + "QUENDAR: {\"a\": 1} x", false, true},
      {prefix + "QUENDAR: [1, 2]", false, false},
      {prefix + "QUENDAR: 42", false, false},
      {prefix + "QUENDAR: {\"a\": 1} QUENDAR: {\"b\": 2}", false, true},
      {"QUENDAR: " + std::string(129, '[') + std::string(129, ']'), false, true},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row, so a warning from an earlier row cannot count for this one.
    log::Capture capture;
    const std::optional<nlohmann::json> object = parse_progress_line(c.line);
    EXPECT_EQ(object.has_value(), c.object) << c.line;
    EXPECT_EQ(capture.Contains(log::Level::kWarn, "Unparseable progress line '" + c.line + "': "),
              c.warned)
        << c.line;
  }
  EXPECT_EQ((*parse_progress_line(prefix + "QUENDAR: {\"current_image\": 3}"))["current_image"], 3);
}

// Writes `text` into a pipe from a thread and reads it back as a stream.
std::vector<std::string> ReadStream(const std::string& text, std::vector<nlohmann::json>* objects) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Writes from a second thread because a pipe holds a limited amount: a long text would block the
  // writer before the reader below has started.
  std::thread writer([fd = fds[1], text] {
    std::size_t written = 0;
    // write() may take only part of the bytes, so the loop carries on from where the last call
    // stopped.
    while (written < text.size()) {
      const ssize_t n = write(fd, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // The reader sees the end of the stream only once the write end is closed. Without this it
    // would keep waiting and join() would not be reached.
    close(fd);
  });
  auto [sender, receiver] = ProgressChannel::Make();
  // Reads to the end of the stream before any object is taken out, so the channel has to hold them
  // until then.
  std::vector<std::string> lines =
      read_child_stream(std::move(sender), "test", "stderr", pp::Fd(fds[0]));
  writer.join();
  while (std::optional<nlohmann::json> object = receiver.receive()) objects->push_back(*object);
  return lines;
}

TEST(ReadChildStream, SendsObjectsAndKeepsTheLastOrdinaryLines) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "line " + std::to_string(i) + "\n";
  text += "W] QUENDAR: {\"stage\": \"chunk\"}\n";
  text += "   \n\n";
  // Both carriage returns go along with the line feed, leaving "x".
  text += "x\r\r\n";
  // The byte FF cannot occur in UTF-8. It comes back as the replacement character U+FFFD, the
  // bytes EF BF BD.
  text += "bad \xFF byte\n";
  // A tagged line that does not parse stays among the ordinary lines, so its text still reaches
  // the caller.
  text += "W] QUENDAR: not json\n";
  text += "last without a line feed";
  std::vector<nlohmann::json> objects;
  const std::vector<std::string> lines = ReadStream(text, &objects);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["stage"], "chunk");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0], "line 54");
  EXPECT_EQ(lines[195], "line 249");
  EXPECT_EQ(lines[196], "x");
  EXPECT_EQ(lines[197], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(lines[198], "W] QUENDAR: not json");
  EXPECT_EQ(lines[199], "last without a line feed");
}

TEST(ReadChildStream, KeepsReadingWhenTheReceiverHasGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "QUENDAR: {\"a\": 1}\nkept\n";
  // Short enough for the pipe's own buffer, so it can be written in full before anyone reads and
  // needs no thread.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  auto [sender, receiver] = ProgressChannel::Make();
  { ProgressChannel::Receiver gone = std::move(receiver); }
  // The object has no receiver any more, but the reader must still go on to the end and collect
  // the line after it.
  EXPECT_EQ(read_child_stream(std::move(sender), "t", "stdout", pp::Fd(fds[0])),
            std::vector<std::string>{"kept"});
}

// A stand-in engine: the scripted test child writing the given actions.
pp::Command Engine(std::vector<std::string> actions) { return ChildCommand(std::move(actions)); }

TEST(RunStreamedSog, ChunkObjectsBecomeConvertingStatuses) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  std::vector<std::string> actions;
  const std::string prefix = "err:I1219 quendar.cc:10] QUENDAR: ";
  actions.push_back(prefix +
                    "{\"stage\": \"chunk\", \"level\": 0, \"block\": 3, \"done\": 10, "
                    "\"total\": 40}\\n");
  // Each text differs from the accepted object in one point: a negative level, `done` written as
  // 10.0, a `total` of 2^32, no `total`, or another stage. None of them may lead to an event.
  for (const char* rejected :
       {"{\"stage\": \"chunk\", \"level\": -1, \"block\": 3, \"done\": 10, "
        "\"total\": 40}",
        "{\"stage\": \"chunk\", \"level\": 0, \"block\": 3, \"done\": 10.0, "
        "\"total\": 40}",
        "{\"stage\": \"chunk\", \"level\": 0, \"block\": 3, \"done\": 10, "
        "\"total\": "
        "4294967296}",
        "{\"stage\": \"chunk\", \"level\": 0, \"block\": 3, \"done\": 10}",
        "{\"stage\": \"partition\", \"level\": 0, \"block\": 3, \"done\": 10, "
        "\"total\": 40}"}) {
    actions.push_back(prefix + rejected + "\\n");
  }
  for (int i = 0; i < 250; ++i) actions.push_back("err:error line " + std::to_string(i) + "\\n");
  for (int i = 0; i < 5; ++i) actions.push_back("out:output line " + std::to_string(i) + "\\n");
  actions.push_back("exit:3");

  SogProgressContext context;
  context.app = app;
  // The engine's object names only the block's index; the count in the status comes from here.
  context.block_count = 12;
  pp::Command command = Engine(actions);
  auto result = run_streamed_sog(command, "ply_to_streamed_sog", context);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // An exit code other than 0 is still a result and not an error, so the caller has to look at the
  // code.
  EXPECT_EQ(result->exit_code, 3u);
  const std::vector<std::string> payloads =
      app->Payloads("velmora_gaussian_splat_generation_status");
  ASSERT_EQ(payloads.size(), 1u);
  const nlohmann::json status = nlohmann::json::parse(payloads[0]);
  EXPECT_EQ(status["phase"], "training");
  EXPECT_EQ(status["stage"], "converting");
  EXPECT_EQ(status["block"], nlohmann::json({{"index", 3}, {"count", 12}}));
  EXPECT_EQ(status["done"], 10);
  EXPECT_EQ(status["total"], 40);
  EXPECT_EQ(status["totalIterations"], 0);
  EXPECT_TRUE(status["progress"].is_null());
  EXPECT_TRUE(status["elapsedSeconds"].is_number());
  // The start and the end are compared apart because the elapsed time between them differs from
  // run to run. This also pins the order of the keys.
  EXPECT_TRUE(payloads[0].starts_with(
      "{\"phase\":\"training\",\"stage\":\"converting\",\"totalIterations\":0,"
      "\"elapsedSeconds\":"))
      << payloads[0];
  EXPECT_TRUE(
      payloads[0].ends_with(",\"block\":{\"index\":3,\"count\":12},\"done\":10,"
                            "\"total\":40,\"progress\":null,"
                            "\"remainingSeconds\":null}"))
      << payloads[0];

  // The 250 error lines are cut to the last 200, 50 to 249, while the five output lines all stay,
  // so each stream has a tail of its own. Error output comes first, and no line feed follows the
  // last line.
  std::string expected;
  for (int i = 50; i < 250; ++i) expected += "error line " + std::to_string(i) + "\n";
  for (int i = 0; i < 5; ++i) expected += "output line " + std::to_string(i) + (i < 4 ? "\n" : "");
  EXPECT_EQ(result->output, expected);

  // Without a handle: the same result and no event.
  SogProgressContext silent;
  silent.block_count = 12;
  pp::Command again = Engine(actions);
  auto quiet = run_streamed_sog(again, "ply_to_streamed_sog", silent);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->output, expected);
}

TEST(RunStreamedSog, ACancelEndsTheEngineWithExitCodeOne) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  process::JobGuard guard = process::begin_job(app, process::JobKind::kSplat, "c1");
  pp::Command command = Engine({"err:written so far\\n", "sleep:20000"});
  std::thread canceller([job = guard.job()] {
    // Gives the child time to write its line, which the check on the output needs, before the
    // cancel ends its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    process::cancel_all_jobs();
  });
  auto result = run_streamed_sog(command, "ply_to_streamed_sog", SogProgressContext{});
  canceller.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 1u);
  EXPECT_EQ(result->output, "written so far");
  // A cancelled job refuses the next start.
  pp::Command next = Engine({"exit:0"});
  auto refused = run_streamed_sog(next, "ply_to_streamed_sog", SogProgressContext{});
  ASSERT_FALSE(refused.has_value());
  // The refusal is marked as interrupted, so a caller can tell a cancel from a start that failed.
  EXPECT_TRUE(refused.error().interrupted());
}

}  // namespace
}  // namespace corvane::quendar
