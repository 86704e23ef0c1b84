#include "src/exif/exiftool_processor.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/exif/exif_testing.h"

namespace corvane::exif {
namespace {

using ::platform::process::testing::ProcessEnded;
using ::platform::process::testing::WaitUntil;
using log::Level;
namespace fs = std::filesystem;

// ExifTool's stand-in with `actions`.
ExifToolInvocation StandIn(std::vector<std::string> actions) {
  return ExifToolInvocation{EXIFTOOL_STAND_IN, std::move(actions)};
}

// The command files inside `dir`.
std::vector<fs::path> CommandFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The prefix alone decides here, so a file with a wrong ending would also be listed and fail
    // the tests that expect an empty folder.
    if (name.starts_with("exifinput_")) files.push_back(entry.path());
  }
  return files;
}

TEST(ExifToolCommandTest, TheProgramInAFolder) {
  testutil::ScratchDir dir("exiftool_folder");
  testutil::WriteFile(dir.Path("exiftool"), "#!/bin/sh\n");
  // This "exiftool" is a directory and still counts as found below: from_dir goes by existence,
  // not by file type.
  std::filesystem::create_directories(dir.Path("nested/exiftool"));
  struct Case {
    std::filesystem::path folder;
    bool found;
  };
  // The last case passes a regular file as the folder, so nothing can exist beneath it and the
  // lookup has to report the missing program instead of failing in another way.
  for (const Case& c : std::vector<Case>{{dir.path(), true},
                                         {dir.Path("nested"), true},
                                         {dir.Path("none"), false},
                                         {dir.Path("exiftool"), false}}) {
    const auto invocation = ExifToolInvocation::from_dir(c.folder);
    const std::string program = (c.folder / "exiftool").string();
    if (c.found) {
      ASSERT_TRUE(invocation.has_value()) << c.folder;
      EXPECT_EQ(invocation->program, program);
      EXPECT_TRUE(invocation->leading_args.empty());
    } else {
      EXPECT_EQ(invocation, std::unexpected("ExifTool executable not found at " + program))
          << c.folder;
    }
  }
}

// The invocation's own arguments must precede the session's options, and the command file comes
// last as the value of "-@". ExifTool accepts "-config" only as the first argument, which is why
// the order is compared exactly.
TEST(ExifToolCommandTest, ArgumentsStreamsAndCommandFileName) {
  const ExifToolInvocation invocation{"/opt/exiftool", {"-config", "x.cfg"}};
  const auto command = exiftool_command(invocation, "/cache/exifinput_1_2.txt");
  EXPECT_EQ(command.program, "/opt/exiftool");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-config", "x.cfg", "-stay_open", "True",
                                                    "-charset", "filename=utf8", "-@",
                                                    "/cache/exifinput_1_2.txt"}));
  // Requests travel through the command file and replies through the output pipe, so standard
  // input and standard error stay unconnected.
  EXPECT_EQ(command.stdin_mode, ::platform::process::Stdio::kNull);
  EXPECT_EQ(command.stdout_mode, ::platform::process::Stdio::kPipe);
  EXPECT_EQ(command.stderr_mode, ::platform::process::Stdio::kNull);

  testutil::ScratchDir dir("exiftool");
  auto tool = ExifTool::start(StandIn({}), dir.Path("cache/nested"));
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  const std::string name = tool->command_file().filename().string();
  const std::string pid = "_" + std::to_string(getpid()) + ".txt";
  EXPECT_TRUE(name.starts_with("exifinput_")) << name;
  EXPECT_TRUE(name.ends_with(pid)) << name;
  // The prefix "exifinput_" has 10 characters. For "exifinput_1700000000000000000_4242.txt" and
  // pid 4242, the suffix "_4242.txt" takes 9 of the 38, which leaves the 19 digits of the time.
  const std::string nanos = name.substr(10, name.size() - 10 - pid.size());
  // Nanoseconds since 1970 have 19 digits; a time in milliseconds would have 13 and fail here.
  EXPECT_GT(nanos.size(), 15u);
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(tool->command_file().parent_path(), dir.Path("cache/nested"));
}

// The real ExifTool through a wrapper that counts its starts: seven files
// in batches of three come back as seven records in order from one start,
// and the stop request ends it without force.
TEST(ExifToolProcessorTest, SevenFilesInBatchesOfThreeThroughTheRealExifTool) {
  testutil::ScratchDir dir("exiftool");
  const fs::path starts = dir.Path("starts.log");
  // With exec the shell is replaced by ExifTool, so the pid the session knows is ExifTool's own
  // and its exit is the one being waited for. The quoted "$@" keeps arguments with blanks in one
  // piece.
  const fs::path wrapper = dir.WriteText(
      "exiftool-wrapper", "#!/bin/sh\necho start >> '" + starts.string() + "'\nexec exiftool \"$@\"\n");
  // The wrapper is started by its path, which needs the execute permission.
  fs::permissions(wrapper, fs::perms::owner_all);
  std::vector<fs::path> photos;
  for (int i = 0; i < 7; ++i) {
    photos.push_back(testing::WriteJpeg(dir.Path("photo_" + std::to_string(i) + ".jpg"), 32, 24));
  }
  const ExifToolProcessor processor{{wrapper.string(), {}}, dir.Path("cache"), 3};
  log::Capture capture;
  auto records = processor.process_files(photos);
  ASSERT_TRUE(records.has_value()) << records.error().text();
  ASSERT_EQ(records->size(), 7u);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    EXPECT_EQ((*records)[i].source_file, photos[i].string());
    // tag_f64 accepts JSON numbers and no text, so this also shows that values arrive in numeric
    // form.
    EXPECT_EQ(tag_f64((*records)[i], "File:ImageWidth"), 32.0);
  }
  // The wrapper appends a line per start, so a restart between batches would show up as a second
  // "start".
  EXPECT_EQ(testutil::ReadFile(starts), "start\n");
  EXPECT_EQ(capture.Count(Level::kDebug, "ExifTool exited gracefully"), 1);
  EXPECT_TRUE(capture.Messages(Level::kWarn).empty());
  EXPECT_TRUE(CommandFiles(dir.Path("cache")).empty());
}

// One session answers batch after batch, shorter and longer ones, because
// the command file only grows.
TEST(ExifToolSessionTest, TheRealExifToolAnswersBatchesOfEveryLength) {
  testutil::ScratchDir dir("exiftool");
  std::vector<fs::path> photos;
  for (int i = 0; i < 4; ++i) {
    photos.push_back(testing::WriteJpeg(dir.Path("p" + std::to_string(i) + ".jpg"), 16, 8));
  }
  auto tool = ExifTool::start({"exiftool", {}}, dir.Path("cache"));
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  // Lengths 3, 1 and 2 put a short batch after a long one and a longer one after that. Photos 0
  // and 2 return in reverse order, so records left over from the first reply would not match.
  const std::vector<std::vector<fs::path>> batches = {
      {photos[0], photos[1], photos[2]}, {photos[3]}, {photos[2], photos[0]}};
  for (const auto& batch : batches) {
    auto records = tool->execute_batch(batch);
    ASSERT_TRUE(records.has_value()) << records.error().text();
    ASSERT_EQ(records->size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ((*records)[i].source_file, batch[i].string());
      EXPECT_EQ(tag_f64((*records)[i], "File:ImageHeight"), 8.0);
    }
  }
  // A single image runs through the same open session, after the batches.
  auto single = tool->process_single(photos[1]);
  ASSERT_TRUE(single.has_value()) << single.error().text();
  EXPECT_EQ(single->source_file, photos[1].string());
  log::Capture capture;
  // Shutdown consumes the session, hence the move; the tool must not be used afterwards.
  EXPECT_TRUE(std::move(*tool).shutdown().has_value());
  EXPECT_EQ(capture.Count(Level::kDebug, "ExifTool exited gracefully"), 1);
  EXPECT_TRUE(capture.Messages(Level::kWarn).empty());
}

// What the stand-in saw: the options, absolute paths, "-execute" per
// batch, then the stop request; no batch for an empty list.
TEST(ExifToolProcessorTest, CommandFileHoldsEachBatchOnceWithAbsolutePaths) {
  testutil::ScratchDir dir("exiftool");
  const fs::path record = dir.Path("seen.txt");
  const fs::path starts = dir.Path("starts.txt");
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process. It is changed so that the relative paths
  // below resolve inside the scratch folder.
  fs::current_path(dir.path());
  // The folder "sub" does not exist. The path must come out as "/sub/../b.jpg" under the scratch
  // folder: made absolute, but with its dots left in place.
  const std::vector<fs::path> paths = {"a.jpg", "sub/../b.jpg", dir.Path("c.jpg")};
  // A batch size of 2 splits the three paths into a.jpg with b.jpg, and c.jpg alone.
  const ExifToolProcessor processor{
      StandIn({"record:" + record.string(), "starts:" + starts.string()}), dir.Path("cache"), 2};
  auto records = processor.process_files(paths);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // later tests in the scratch folder.
  fs::current_path(previous);
  ASSERT_TRUE(records.has_value()) << records.error().text();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].source_file, dir.Path("a.jpg").string());
  const std::string options = "-j\n-n\n-G1\n-charset\nfilename=utf8\n";
  // The options stand in front of both batches because "-execute" ends one command, and ExifTool
  // does not carry its options over to the next.
  EXPECT_EQ(testutil::ReadFile(record),
            options + dir.Path("a.jpg").string() + "\n" + dir.path().string() + "/sub/../b.jpg\n" +
                "-execute\n" + options + dir.Path("c.jpg").string() + "\n-execute\nstop\n");
  EXPECT_EQ(testutil::ReadFile(starts), "start\n");

  // An empty list still starts and stops a session, and sends no batch.
  fs::remove(record);
  // The record was removed and so holds this second session alone, while the starts file was kept
  // and counts both sessions.
  auto none = processor.process_files({});
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(testutil::ReadFile(record), "stop\n");
  EXPECT_EQ(testutil::ReadFile(starts), "start\nstart\n");
  EXPECT_TRUE(CommandFiles(dir.Path("cache")).empty());
}

// How a batch's reply is read.
TEST(ExifToolSessionTest, RepliesOfTheStandIn) {
  struct Case {
    std::string name;
    std::string reply;
    bool close_on_batch;
    int records;        // -1: the batch fails
    std::string error;  // the failure's text, or its start for the parser's own words
    std::string tags = "{}";  // the first record's tag map
  };
  const std::string parse = "Failed to parse exiftool JSON output: ";
  // A line ends the reply if it is {ready} once surrounding blanks and a carriage return are
  // ignored. "{ready}x" does not qualify: it becomes part of the JSON text, and parsing fails at
  // the real end line. "[]" is a valid reply with no records, whereas nothing at all before
  // {ready} is a parse error. SourceFile is required exactly once and is kept out of the tag map.
  const Case cases[] = {
      {"ready with blanks", "[{\"SourceFile\":\"/a\"}]\n  {ready}  \n", false, 1, ""},
      {"ready with CR", "[{\"SourceFile\":\"/a\",\"X:Y\":1}]\r\n{ready}\r\n", false, 1, "",
       R"({"X:Y":1})"},
      {"tags of every JSON kind, unchanged",
       R"([{"ExifIFD:ISO":100,"SourceFile":"/a","XMP:List":[1,"2"],"Composite:GPS":{"a":null},)"
       R"("IFD0:Make":"DJI","X:Flag":false}])" "\n{ready}\n",
       false, 1, "",
       R"({"ExifIFD:ISO":100,"XMP:List":[1,"2"],"Composite:GPS":{"a":null},"IFD0:Make":"DJI",)"
       R"("X:Flag":false})"},
      {"empty array", "[]\n{ready}\n", false, 0, ""},
      {"ready with text after it", "[]\n{ready}x\n{ready}\n", false, -1, parse},
      {"text after the array", "[{\"SourceFile\":\"/a\"}] trailing\n{ready}\n", false, -1,
       parse},
      {"no SourceFile", "[{\"File:ImageWidth\":3}]\n{ready}\n", false, -1,
       parse + "missing field `SourceFile`"},
      {"two SourceFile", "[{\"SourceFile\":\"/a\",\"SourceFile\":\"/b\"}]\n{ready}\n", false, -1,
       parse + "duplicate field `SourceFile`"},
      {"empty reply", "{ready}\n", false, -1, parse},
      {"output closed mid-batch", "[{\"SourceFile\":\"/a\"}]\n{ready}\n", true, -1,
       "Failed to read from exiftool: exiftool closed its output before {ready}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScratchDir dir("exiftool");
    const fs::path reply = dir.WriteText("reply.txt", c.reply);
    std::vector<std::string> actions = {"reply-file:" + reply.string()};
    if (c.close_on_batch) actions.push_back("close-on-batch");
    auto tool = ExifTool::start(StandIn(actions), dir.Path("cache"));
    ASSERT_TRUE(tool.has_value()) << tool.error().text();
    const std::vector<fs::path> paths = {"/a"};
    auto records = tool->execute_batch(paths);
    if (c.records < 0) {
      ASSERT_FALSE(records.has_value());
      // Compared by its beginning, because the JSON parser's own wording may follow the prefix.
      EXPECT_TRUE(records.error().text().starts_with(c.error)) << records.error().text();
      continue;
    }
    ASSERT_TRUE(records.has_value()) << records.error().text();
    ASSERT_EQ(records->size(), static_cast<std::size_t>(c.records));
    if (c.records == 0) {
      auto single = tool->process_single("/a");
      ASSERT_FALSE(single.has_value());
      EXPECT_EQ(single.error().text(), "No results returned");
    } else {
      EXPECT_EQ(records->front().source_file, "/a");
      const ExifToolRecord& record = records->front();
      // Compared as JSON values, so the order of the keys does not matter but their types and
      // nesting do.
      EXPECT_EQ(record.tags, nlohmann::json::parse(c.tags));
    }
  }
}

TEST(ExifToolSessionTest, AnEmptyBatchTouchesNeitherTheFileNorTheChild) {
  testutil::ScratchDir dir("exiftool");
  const fs::path record = dir.Path("seen.txt");
  // With "hang" a batch that did reach the child would get no reply, so a wrongly sent empty batch
  // could not return normally.
  auto tool = ExifTool::start(StandIn({"record:" + record.string(), "hang"}), dir.Path("cache"));
  ASSERT_TRUE(tool.has_value());
  auto records = tool->execute_batch({});
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
  // The file exists from the start of the session and stays empty until the first batch is
  // written.
  EXPECT_EQ(fs::file_size(tool->command_file()), 0u);
}

// A line feed in a file name would put "-all=" on a line of its own, and
// ExifTool would strip the metadata of the batch's photos.
TEST(ExifToolSessionTest, APathWithAControlCharacterIsRefusedBeforeAnythingIsWritten) {
  testutil::ScratchDir dir("exiftool");
  const fs::path good = testing::WriteJpeg(dir.Path("good.jpg"), 16, 16);
  // The photo needs metadata that "-all=" could remove; otherwise the comparison at the end would
  // prove nothing.
  ASSERT_EQ(testing::RunExifTool({"-q", "-overwrite_original", "-Make=Tagged", good.string()}), 0);
  const fs::path evil = dir.Path("x\n-all=\ngood.jpg");
  // The file with the line feed in its name really exists, so its refusal cannot be put down to a
  // missing file.
  testutil::WriteFile(evil, testutil::ReadFile(good));
  const std::string good_bytes = testutil::ReadFile(good);
  const std::string evil_bytes = testutil::ReadFile(evil);
  auto tool = ExifTool::start({"exiftool", {}}, dir.Path("cache"));
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  for (const char* name : {"x\n-all=\ngood.jpg", "tab\t.jpg", "cr\r.jpg", "del\x7f.jpg"}) {
    // The good path comes first, so a session that checked each path just before writing it would
    // already have written this one. The size of 0 below shows that the whole batch is checked
    // beforehand.
    const std::vector<fs::path> paths = {good, dir.Path(name)};
    auto records = tool->execute_batch(paths);
    ASSERT_FALSE(records.has_value());
    EXPECT_TRUE(records.error().text().starts_with("Path contains a control character: \""))
        << records.error().text();
  }
  EXPECT_EQ(fs::file_size(tool->command_file()), 0u);
  // The session goes on working, and no photo was changed.
  const std::vector<fs::path> paths = {good};
  auto records = tool->execute_batch(paths);
  ASSERT_TRUE(records.has_value()) << records.error().text();
  EXPECT_EQ(tag_string(records->front(), "IFD0:Make"), "Tagged");
  EXPECT_TRUE(std::move(*tool).shutdown().has_value());
  EXPECT_EQ(testutil::ReadFile(good), good_bytes);
  EXPECT_EQ(testutil::ReadFile(evil), evil_bytes);
}

TEST(ExifToolSessionTest, ACancelWhileExifToolHangsEndsTheBatch) {
  testutil::ScratchDir dir("exiftool");
  const fs::path record = dir.Path("seen.txt");
  // Written by the worker and read here after the join, which orders the two accesses; no lock is
  // needed.
  std::optional<std::expected<std::vector<ImageMetadata>, ExifToolError>> result;
  std::atomic<pid_t> pid{0};
  std::thread worker([&] {
    // The job begins on the worker before the tool starts, so that the child belongs to it and the
    // cancel reaches it.
    process::JobGuard guard = process::begin_job(nullptr, process::JobKind::kAddChunk, "");
    auto tool = ExifTool::start(StandIn({"record:" + record.string(), "hang"}), dir.Path("cache"));
    if (!tool) return;
    pid = static_cast<pid_t>(tool->child().pid());
    const std::vector<fs::path> paths = {"/a.jpg"};
    // This call blocks until the cancel. The session is destroyed when the lambda ends, so after
    // the join its command file must be gone.
    result = tool->execute_batch(paths);
  });
  ASSERT_TRUE(WaitUntil([&] { return testutil::ReadFile(record).ends_with("-execute\n"); }));
  process::cancel_all_jobs();
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // The batch reports closed output and not a cancellation: ending the child closes its end of the
  // pipe, and that is what the blocked read notices.
  EXPECT_EQ(result->error().text(),
            "Failed to read from exiftool: exiftool closed its output before {ready}");
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_TRUE(CommandFiles(dir.Path("cache")).empty());
}

TEST(ExifToolCleanupTest, LeftoversGoOpenSessionsAndOtherFilesStay) {
  testutil::ScratchDir dir("exiftool");
  const fs::path cache = dir.Path("cache");
  // Held in an optional so that the session can outlive the block below and be ended in the middle
  // of the test.
  std::optional<ExifTool> open_session;
  {
    auto started = ExifTool::start(StandIn({}), cache);
    ASSERT_TRUE(started.has_value());
    open_session.emplace(std::move(*started));
  }
  const fs::path old_file = cache / "exifinput_1700000000000000000_4242.txt";
  const fs::path bare = cache / "exifinput_.txt";
  const fs::path unrelated = cache / "notes.txt";
  const fs::path other_kind = cache / "exifinput_1.json";
  // The first two have both the "exifinput_" prefix and the ".txt" ending, even with nothing in
  // between, and must go. The other two each miss a part of the pattern and must stay.
  for (const fs::path& path : {old_file, bare, unrelated, other_kind}) {
    testutil::WriteFile(path, "-j\n");
  }
  log::Capture capture;
  // Starting a session in the same cache folder triggers the cleanup, which has to spare the file
  // of the session still open.
  auto second = ExifTool::start(StandIn({}), cache);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(other_kind));
  EXPECT_TRUE(fs::exists(open_session->command_file()));
  EXPECT_EQ(capture.Count(Level::kDebug, "Cleaning up leftover exif input file: " + old_file.string()),
            1);
  // Once the first session is gone its file is no longer spared (it is
  // removed by the session itself).
  const fs::path first_file = open_session->command_file();
  // The path was copied beforehand because command_file() belongs to the session that ends here.
  open_session.reset();
  EXPECT_FALSE(fs::exists(first_file));
  // A folder that does not exist has nothing to clean up, which counts as success.
  EXPECT_TRUE(cleanup_leftover_inputs(dir.Path("missing")).has_value());
}

TEST(ExifToolCleanupTest, AnUnreadableCacheIsOnlyAWarningAtStart) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testutil::ScratchDir dir("exiftool");
  const fs::path cache = dir.Path("cache");
  fs::create_directories(cache);
  // Without the read permission the folder cannot be listed, but write and execute still allow a
  // file to be created in it. The cleanup therefore fails while the start itself can succeed.
  fs::permissions(cache, fs::perms::owner_write | fs::perms::owner_exec);
  log::Capture capture;
  auto tool = ExifTool::start(StandIn({}), cache);
  // Restored before the assertion, so that the scratch folder can be listed and removed even if
  // the test stops there.
  fs::permissions(cache, fs::perms::owner_all);
  ASSERT_TRUE(tool.has_value());
  EXPECT_TRUE(capture.Contains(Level::kWarn, "Failed to cleanup old exif input files: "));
}

TEST(ExifToolShutdownTest, TheRealExifToolLeavesOnTheStopRequest) {
  testutil::ScratchDir dir("exiftool");
  auto tool = ExifTool::start({"exiftool", {}}, dir.path());
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  const fs::path file = tool->command_file();
  const pid_t pid = static_cast<pid_t>(tool->child().pid());
  // A handle of its own, since shutdown consumes the tool and the group is asked afterwards
  // whether it was terminated.
  process::ProcessGroup group = tool->child().group();
  log::Capture capture;
  auto result = std::move(*tool).shutdown();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(capture.Count(Level::kDebug, "ExifTool exited gracefully"), 1);
  EXPECT_TRUE(capture.Messages(Level::kWarn).empty());
  EXPECT_FALSE(group->terminated());
  EXPECT_FALSE(fs::exists(file));
  group.reset();
  EXPECT_TRUE(ProcessEnded(pid));
}

TEST(ExifToolShutdownTest, AToolThatIgnoresTheRequestIsTerminatedAfterTheGracePeriod) {
  testutil::ScratchDir dir("exiftool");
  const fs::path record = dir.Path("seen.txt");
  auto tool = ExifTool::start(StandIn({"ignore-stop", "record:" + record.string()}), dir.path());
  ASSERT_TRUE(tool.has_value());
  const fs::path file = tool->command_file();
  const pid_t pid = static_cast<pid_t>(tool->child().pid());
  process::ProcessGroup group = tool->child().group();
  log::Capture capture;
  // The steady clock is not moved by changes to the system time, so the measured wait can be
  // compared with the grace period.
  const auto before = std::chrono::steady_clock::now();
  auto result = std::move(*tool).shutdown();
  // Having to use force is logged as a warning but is not an error of the shutdown.
  EXPECT_TRUE(result.has_value());
  EXPECT_GT(std::chrono::steady_clock::now() - before, kShutdownGrace);
  EXPECT_EQ(capture.Count(Level::kWarn,
                          "ExifTool did not exit gracefully within timeout, force killing"),
            1);
  EXPECT_EQ(testutil::ReadFile(record), "stop\n");  // the request was read, and ignored
  EXPECT_TRUE(group->terminated());
  EXPECT_FALSE(fs::exists(file));
  // A child that was ended by force must also leave the job's list of live processes.
  EXPECT_EQ(process::ambient_job()->live.size(), 0u);
  group.reset();
  EXPECT_TRUE(ProcessEnded(pid));
}

TEST(ExifToolShutdownTest, AToolThatHasAlreadyExitedIsNotTerminated) {
  testutil::ScratchDir dir("exiftool");
  // The scripted test child takes the session's arguments for unknown
  // actions and exits at once.
  auto tool = ExifTool::start({::platform::process::testing::TestChildPath(), {}}, dir.path());
  ASSERT_TRUE(tool.has_value());
  process::ProcessGroup group = tool->child().group();
  // Shutdown has to meet a child that is already gone. Without this wait the child might still be
  // running and the test would cover the ordinary path.
  ASSERT_TRUE(WaitUntil([&] { return tool->child().try_wait()->has_value(); }));
  log::Capture capture;
  EXPECT_TRUE(std::move(*tool).shutdown().has_value());
  // Leaving before the request counts as a graceful exit.
  EXPECT_EQ(capture.Count(Level::kDebug, "ExifTool exited gracefully"), 1);
  EXPECT_FALSE(group->terminated());
}

TEST(ExifToolShutdownTest, ADeletedCommandFileFailsAndStopsTheToolAtOnce) {
  testutil::ScratchDir dir("exiftool");
  // This child would not leave by itself, so finding it ended proves that the failed shutdown
  // stopped it.
  auto tool = ExifTool::start(StandIn({"ignore-stop"}), dir.path());
  ASSERT_TRUE(tool.has_value());
  const pid_t pid = static_cast<pid_t>(tool->child().pid());
  // Shutdown opens the file again by its path to add the stop request, and must not create a new
  // one: the child would never see that.
  fs::remove(tool->command_file());
  log::Capture capture;
  auto result = std::move(*tool).shutdown();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "Failed to open command file for shutdown: No such file or directory (os error 2)");
  EXPECT_TRUE(capture.Messages(Level::kWarn).empty());  // no grace period, no warning
  EXPECT_TRUE(ProcessEnded(pid));
}

TEST(ExifToolShutdownTest, AReleasedSessionStopsAtOnceAndLeavesNothing) {
  testutil::ScratchDir dir("exiftool");
  const fs::path record = dir.Path("seen.txt");
  std::optional<ExifTool> tool;
  {
    // The moved-from value is destroyed at the end of this block. That must neither stop the child
    // nor remove the file, which by then belong to the optional.
    auto started = ExifTool::start(StandIn({"ignore-stop", "record:" + record.string()}),
                                   dir.path());
    ASSERT_TRUE(started.has_value());
    tool.emplace(std::move(*started));
  }
  const pid_t pid = static_cast<pid_t>(tool->child().pid());
  const fs::path file = tool->command_file();
  log::Capture capture;
  // Destroying a session without shutdown skips the stop request and the grace period; ending the
  // child and removing the file still happen.
  tool.reset();
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(capture.Messages(Level::kWarn).empty());
}

TEST(ExifToolShutdownTest, NoStartInACancelledJob) {
  testutil::ScratchDir dir("exiftool");
  process::JobGuard guard = process::begin_job(nullptr, process::JobKind::kAddChunk, "");
  // Cancelled before the start, so the tool must be refused at launch instead of being started and
  // then ended.
  process::cancel_all_jobs();
  auto tool = ExifTool::start({"exiftool", {}}, dir.path());
  ASSERT_FALSE(tool.has_value());
  EXPECT_EQ(tool.error().text(),
            "Failed to start exiftool (exiftool): operation cancelled by the user");
  // A refused start also has to take its command file with it.
  EXPECT_TRUE(CommandFiles(dir.path()).empty());
}

TEST(ExifToolStartTest, ACacheFolderThatCannotBeMadeFails) {
  testutil::ScratchDir dir("exiftool");
  // A regular file in place of a parent folder makes the creation fail for root as well, which a
  // missing permission would not.
  const fs::path blocker = dir.WriteText("file", "");
  auto tool = ExifTool::start(StandIn({}), blocker / "cache");
  ASSERT_FALSE(tool.has_value());
  EXPECT_EQ(tool.error().text(), "Failed to create cache directory: Not a directory (os error 20)");
}

}  // namespace
}  // namespace corvane::exif
