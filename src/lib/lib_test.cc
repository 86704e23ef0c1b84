/*
 * Tests set-up, exit handling, the file log, the start-at-login calls and the complete program.
 * The in-process tests call `setup`, `on_run_event` and `plugin_call` directly, with a recording
 * application handle where one is needed and a log capture where messages matter. The
 * `ProgramTest` cases exist only where CORVANE_PATH is defined: they start the executable as a
 * bridge, take its port and token from the first line it prints, and then talk HTTP and WebSocket
 * to it. Environment variables are shared by the whole process, so `ScopedEnv` changes them for
 * one test and puts them back, while scratch folders receive the files that are written.
 */
#include "src/lib/lib.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "platform/process/process.h"
#include "platform/webview/testing/client.h"
#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/lib/dispatcher.h"
#include "src/lib/file_log.h"
#include "src/process/process_registry.h"
#include "src/project_bundle/package_command.h"

namespace corvane::lib {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;

// Sets (or, with null, removes) an environment variable while it lives.
class ScopedEnv {
 public:
  // The old value is copied into a string before anything is changed, because the pointer from
  // getenv may no longer be valid after setenv or unsetenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was set, even to an empty string, gets its old text back; one that was not set
  // is removed again. Nested instances for the same name restore correctly because locals are
  // destroyed in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty means that the variable did not exist, which is different from existing with an empty
  // value.
  std::optional<std::string> old_;
};

// A machine without a graphics card. 32ull << 30 is 34359738368, the `total_ram_bytes` that the
// expected capability line spells out; the ull suffix matters because the shift would overflow an
// int.
common::HardwareInfo Machine() {
  common::HardwareInfo info;
  info.cpu_cores = 8;
  info.total_ram = 32ull << 30;
  return info;
}
common::HardwareInfo ProbeMachine(const common::AppHandle&) { return Machine(); }
// Stands for a probe that fails outright; set-up has to catch the exception and carry on with an
// empty record.
common::HardwareInfo ProbeThrows(const common::AppHandle&) {
  throw std::runtime_error("boom");
}

// Runs the whole set-up with a working and a throwing probe. Both must succeed: a failed probe
// changes the classification and adds an error line, but does not stop the program.
TEST(SetupTest, ProbesClassifiesAndRegistersTheState) {
  testutil::ScratchDir config("setup");
  // Set-up registers start at login, which needs a configuration folder, so it is pointed at the
  // scratch folder and not at that of the user running the tests.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  struct Case {
    HardwareProbe probe;
    std::string capability_line;
    std::vector<std::string> errors;
  };
  // The two lines differ in three places. The throwing probe leaves an empty record, so
  // `gpu_probe_failed` turns true, the memory drops to 0 and the hardware class falls from Minimum
  // to BelowSupported.
  const Case cases[] = {
      {&ProbeMachine,
       "Hardware capability: HardwareCapability { supports_cuda: false, multiple_gpu_available: "
       "false, gpu_present: false, gpu_probe_failed: false, gpu_classification: BelowSupported, "
       "hardware_classification: Minimum, total_ram_bytes: 34359738368 }",
       {}},
      {&ProbeThrows,
       "Hardware capability: HardwareCapability { supports_cuda: false, multiple_gpu_available: "
       "false, gpu_present: false, gpu_probe_failed: true, gpu_classification: BelowSupported, "
       "hardware_classification: BelowSupported, total_ram_bytes: 0 }",
       {"Hardware probe failed outright: boom"}},
  };
  for (const Case& c : cases) {
    // A fresh handle for each case, so state registered by the first case cannot satisfy the
    // checks of the second.
    auto app = std::make_shared<common::RecordingAppHandle>();
    app->SetFolder(common::BaseFolder::kResource, "/opt/corvane");
    // The capture has to exist before `setup` runs, or the lines logged during set-up would be
    // missed.
    log::Capture capture;
    ASSERT_TRUE(setup(app, c.probe).has_value());
    // The whole list is compared, so a second info line under the same target would fail the test
    // as well.
    EXPECT_EQ(capture.Messages(log::Level::kInfo, kLibTarget),
              std::vector<std::string>{c.capability_line});
    EXPECT_EQ(capture.Messages(log::Level::kError, kLibTarget), c.errors);
    ASSERT_NE(app->State<app_state::AppState>(), nullptr);
    const auto packages = app->State<project_bundle::PackageOperations>();
    ASSERT_NE(packages, nullptr);
    EXPECT_TRUE(packages->has_import());
    // The registered state must hold the same classification that was logged. Cutting the 21
    // characters of "Hardware capability: " leaves the debug form alone.
    EXPECT_EQ(app->State<app_state::AppState>()->hardware_capability().debug_text(),
              c.capability_line.substr(std::string("Hardware capability: ").size()));
  }
}

// With XDG_CONFIG_HOME and HOME both removed there is no place left to derive a configuration
// folder from, so the registration cannot succeed. Removing just the first would leave the usual
// fallback below HOME.
TEST(SetupTest, AFailedStartAtLoginRegistrationFailsSetup) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto app = std::make_shared<common::RecordingAppHandle>();
  app->SetFolder(common::BaseFolder::kResource, "/opt/corvane");
  auto ready = setup(app, &ProbeMachine);
  ASSERT_FALSE(ready.has_value());
  EXPECT_NE(ready.error().find("cannot register start at login"), std::string::npos);
  // Registration comes first in set-up and its failure ends it, so no state may have been
  // registered.
  EXPECT_EQ(app->State<app_state::AppState>(), nullptr);
}

// Sends both exit events in the order in which a closing program gets them. The child must die at
// the first event, and the second must find nothing left to terminate, so the message appears once
// and not twice.
TEST(ExitTest, TerminatesRunningChildrenOnce) {
  struct Case {
    bool child_running;
    int exiting_lines;
  };
  // The exit marks the registry's ambient job cancelled for good, so the
  // case with a child comes first.
  for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
    // Stays empty in the case without a child. It is declared outside the if so that the child is
    // still owned here when the exit events arrive.
    std::optional<process::ManagedChild> child;
    if (c.child_running) {
      pp::Command sleep;
      sleep.program = "sleep";
      // Sleeps far longer than the test needs, so an early end can be put down to the exit event.
      sleep.args = {"30"};
      auto spawned = process::spawn_managed(sleep);
      ASSERT_TRUE(spawned.has_value());
      child.emplace(std::move(*spawned));
    }
    log::Capture capture;
    on_run_event(::platform::webview::RunEvent::kExitRequested);
    if (child) {  // its owner reaps it
      auto status = child->wait();
      ASSERT_TRUE(status.has_value());
      // A sleep that ran to its end would report 0; the terminated child reports 1.
      EXPECT_EQ(status->code, 1);
    }
    on_run_event(::platform::webview::RunEvent::kExit);
    // Counted after both events. The text names one process, so it also checks the number of
    // children found.
    EXPECT_EQ(capture.Count(log::Level::kInfo,
                            "Application exiting \xE2\x80\x94 terminating 1 running child "
                            "process(es)"),
              c.exiting_lines);
    // Matters for the case without a child, where not even the beginning of the message may be
    // logged. With a child the second operand is false and the check passes by itself.
    EXPECT_FALSE(capture.Contains(log::Level::kInfo, "Application exiting") &&
                 !c.child_running);
  }
}

// Checks the sink in two stages: first through the program's log, for level, layout and immediate
// writing, then through a logger of its own, for rotation with far more text than one file may
// hold.
TEST(FileLogTest, LayoutLevelAndRotation) {
  testutil::ScratchDir folder("file_log");
  auto sink = make_file_log(folder.path());
  ASSERT_TRUE(sink.has_value()) << sink.error();
  log::AddSink(*sink);
  log::Capture capture;  // lowers the threshold: the sink's own level must hold
  log::Debug("corvane_lib::x", "hidden debug line");
  log::Info("corvane_lib::x", "first line");
  log::Warn("corvane_lib", "a warning");
  log::Error("corvane_lib", "an error");
  // Each line is in the file as soon as it is logged.
  EXPECT_NE(folder.ReadText("corvane.log").find("an error\n"), std::string::npos);
  (*sink)->flush();
  const std::string text = folder.ReadText("corvane.log");
  EXPECT_EQ(text.find("hidden debug line"), std::string::npos);
  // The three lines must follow one another directly, with nothing between them. The first has its
  // date and time checked digit by digit, the other two more loosely; each ends with level, target
  // and text.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[corvane_lib::x\] )"
                       R"(first line\n\[[-\d]+\]\[[:\d]+\]\[WARN\]\[corvane_lib\] a warning\n)"
                       R"(\[[-\d]+\]\[[:\d]+\]\[ERROR\]\[corvane_lib\] an error\n$)")))
      << text;

  // Detaches the sink from the program's log, so that from here on the logger below is the one
  // that writes to it.
  log::RemoveSink(*sink);
  spdlog::logger logger("corvane_lib", *sink);
  const std::string line(999, 'x');
  // Each line takes 1042 bytes: 42 for the date, time, level and target fields with the space
  // after them, 999 for the text and 1 for the newline. 21,000 lines make 21,882,000 bytes, which
  // must fill the current file and three older ones.
  for (int i = 0; i < 21'000; ++i) logger.info(line);
  logger.flush();
  // The limit holds for the file being written as well as for the rotated ones, so rotation has to
  // happen before a line would cross it.
  EXPECT_LE(fs::file_size(folder.Path("corvane.log")), kLogFileMaxBytes);
  for (const char* name : {"corvane.1.log", "corvane.2.log", "corvane.3.log"}) {
    EXPECT_TRUE(fs::exists(folder.Path(name))) << name;
    EXPECT_LE(fs::file_size(folder.Path(name)), kLogFileMaxBytes) << name;
  }
  // No more than three old files are kept, however much is logged.
  EXPECT_FALSE(fs::exists(folder.Path("corvane.4.log")));
}

#ifdef CORVANE_PATH
// The program itself, started with a data and a configuration folder of
// its own.
struct Program {
  // The caller's variables are appended after the defaults, so an entry such as XDG_CONFIG_HOME
  // with no value comes later than the scratch folder set here. The test of the failing
  // registration relies on that entry winning and removing the variable.
  explicit Program(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    pp::Command command;
    command.program = CORVANE_PATH;
    // Port 0 asks the system for any free port, so test runs side by side do not collide; the real
    // number is read from the bridge line.
    command.args = {"--bridge", "--port", "0"};
    command.env = {{"XDG_DATA_HOME", data.path().string()},
                   {"XDG_CONFIG_HOME", config.path().string()},
                   {"CORVANE_ALLOW_CPU_GPU", "1"}};
    command.env.insert(command.env.end(), env.begin(), env.end());
    command.stdout_mode = pp::Stdio::kPipe;
    command.stderr_mode = pp::Stdio::kPipe;
    command.stdin_mode = pp::Stdio::kNull;
    child.emplace(std::move(pp::Spawn(command).value()));
  }
  // Reads byte by byte so that nothing after the newline is taken from the pipe in one-line mode.
  // Otherwise it reads until the other end is closed, which suits a program that ends by itself;
  // with a running bridge it would block.
  static std::string ReadAll(pp::Fd& fd, bool one_line) {
    std::string text;
    char c;
    while (::read(fd.get(), &c, 1) == 1) {
      text.push_back(c);
      if (one_line && c == '\n') break;
    }
    return text;
  }
  // The folders are declared before the child: they exist when the constructor body passes their
  // paths on, and they are destroyed after it.
  testutil::ScratchDir data{"corvane_data"};
  testutil::ScratchDir config{"corvane_config"};
  std::optional<pp::Child> child;
};

// Reads the program's bridge line: the whole line, its port and its token.
bool ReadBridgeLine(Program& program, std::smatch& match, std::string& line) {
  // The matches point into `line`, so the caller owns both and must keep `line` alive and
  // unchanged while it uses the port (group 1) or the token (group 2).
  line = Program::ReadAll(program.child->stdout_pipe(), true);
  return std::regex_match(
      line, match,
      std::regex(R"(Corvane bridge: http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/index\.html\n)"));
}

// Follows one program from its first line to its exit: who is refused by the bridge, one answered
// command, a clean end on SIGTERM, and what the log file may contain.
TEST(ProgramTest, BridgeLineRefusalsAndExit) {
  Program program({});
  std::string line;
  std::smatch match;
  ASSERT_TRUE(ReadBridgeLine(program, match, line)) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  const std::string token = match[2];
  const std::string host = "127.0.0.1:" + match[1].str();
  namespace t = ::platform::webview::testing;
  // The headers of a WebSocket handshake. They are the same in the refused and the accepted
  // request below, so the origin alone decides between 403 and 101.
  const t::Headers upgrade = {{"Connection", "Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Takes the headers by value, so `upgrade` stays as it is and can be used for both origins.
  auto with = [](t::Headers headers, std::string origin) {
    headers.emplace_back("Origin", origin);
    return headers;
  };
  struct Case {
    std::string target, host;
    t::Headers headers;
    int status;
  };
  // One thing is wrong at a time: no token, a token of the right length but the wrong value, a
  // foreign Host with the right port, and a foreign Origin on the handshake. The two correct
  // requests show that the refusals come from those differences; 101 is the switch to WebSocket.
  const Case cases[] = {
      {"/index.html", host, {}, 403},
      {"/" + std::string(64, 'f') + "/index.html", host, {}, 403},
      {"/" + token + "/index.html", "evil.example:" + match[1].str(), {}, 403},
      {"/" + token + "/index.html", host, {}, 200},
      {"/" + token + "/ipc", host, with(upgrade, "http://evil.example"), 403},
      {"/" + token + "/ipc", host, with(upgrade, "http://" + host), 101},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t::Request(port, "GET", c.target, c.host, c.headers).status, c.status)
        << c.target << " " << c.host;
  }
  {
    t::Socket socket(port, "/" + token + "/ipc", host);
    socket.Send(R"({"id":1,"cmd":"hardware_capability_command"})");
    const std::string answer = socket.Receive();
    // Most values depend on the machine, so they are matched by type, but the order of the members
    // and the absence of others are fixed.
    EXPECT_TRUE(std::regex_match(
        answer, std::regex(R"(\{"id":1,"ok":\{"supportsCuda":(true|false),)"
                           R"("multipleGpuAvailable":(true|false),"gpuPresent":true,)"
                           R"("gpuProbeFailed":false,"gpuClassification":"\w+",)"
                           R"("hardwareClassification":"\w+","totalRamBytes":\d+\}\})")))
        << answer;
  }
  ::kill(program.child->pid(), SIGTERM);
  // Waiting also makes sure that the program has finished writing before its log file is read.
  EXPECT_EQ(program.child->Wait().value().code, 0);
  const std::string log = program.data.ReadText("corvane/logs/corvane.log");
  EXPECT_NE(log.find("[INFO][corvane_lib] Hardware capability: HardwareCapability {"),
            std::string::npos)
      << log;
  // Whoever has the token can use the bridge, so it is printed on standard output but must not be
  // kept in the log.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("DEBUG"), std::string::npos);
}

// Commands through the running program's bridge, answered record for
// record as the front end sees them: working commands, a missing key, a
// wrong type, a bytes payload, a command without a body and unknown names.
TEST(ProgramTest, CommandAnswersOverTheBridge) {
  Program program({});
  std::string line;
  std::smatch match;
  ASSERT_TRUE(ReadBridgeLine(program, match, line)) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  const std::string host = "127.0.0.1:" + match[1].str();
  ::platform::webview::testing::Socket socket(port, "/" + match[2].str() + "/ipc", host);
  ASSERT_EQ(socket.status(), 101);
  // Parsed and dumped again to get compact text on one line that can be pasted into a call. It has
  // to be a valid chunk: cases 21 and 22 expect the complaint about a later argument, which is
  // reached after `projectChunk` has been accepted.
  const std::string chunk =
      nlohmann::json::parse(testutil::ReadFile(std::string(SUITE_SOURCE_DIR) +
                                               "/src/common/testdata/chunk_map.json"))
          .dump();
  struct Case {
    std::string call, answer;
  };
  // Surplus arguments are ignored (2), while a whole number written as 4326.0 is still refused as
  // an integer (8). Failures of a command itself come back as plain text (5) or as an object (11),
  // unlike the "invalid args" texts. Names must match exactly, so a capital letter (24) or a
  // trailing space (25) makes a command unknown.
  const Case cases[] = {
      {R"({"id":1,"cmd":"is_task_running_command"})",
       R"({"id":1,"ok":false})"},
      {R"({"id":2,"cmd":"is_task_running_command","args":{"extra":[1]}})",
       R"({"id":2,"ok":false})"},
      {R"({"id":3,"cmd":"delete_chunk_files","args":{}})",
       R"({"id":3,"err":"invalid args `chunkPath` for command `delete_chunk_files`: command )"
       R"(delete_chunk_files missing required key chunkPath"})"},
      {R"({"id":4,"cmd":"delete_chunk_files","args":{"chunkPath":3}})",
       R"({"id":4,"err":"invalid args `chunkPath` for command `delete_chunk_files`: invalid )"
       R"(type: integer `3`, expected a string"})"},
      {R"({"id":5,"cmd":"delete_project_files","args":{"projectRootPath":"relative"}})",
       R"({"id":5,"err":"Failed to delete project files: relative is not an absolute path"})"},
      {R"({"id":6,"cmd":"check_for_update","args":{"allowPrerelease":"yes"}})",
       R"({"id":6,"err":"invalid args `allowPrerelease` for command `check_for_update`: )"
       R"(invalid type: string \"yes\", expected a boolean"})"},
      {R"({"id":7,"cmd":"check_for_update"})",
       R"({"id":7,"err":"invalid args `allowPrerelease` for command `check_for_update`: )"
       R"(command check_for_update missing required key allowPrerelease"})"},
      {R"({"id":8,"cmd":"validate_epsg_code","args":{"epsgCode":4326.0}})",
       R"({"id":8,"err":"invalid args `epsgCode` for command `validate_epsg_code`: invalid )"
       R"(type: floating point `4326.0`, expected u32"})"},
      {R"({"id":9,"cmd":"validate_epsg_code","args":{"epsgCode":4326,"requireVertical":1}})",
       R"({"id":9,"err":"invalid args `requireVertical` for command `validate_epsg_code`: )"
       R"(invalid type: integer `1`, expected a boolean"})"},
      {R"({"id":10,"cmd":"import_geoid_model_command","args":{"name":"G"}})",
       R"({"id":10,"err":"invalid args `sourcePath` for command `import_geoid_model_command`: )"
       R"(command import_geoid_model_command missing required key sourcePath"})"},
      {R"({"id":11,"cmd":"import_geoid_model_command","args":{"sourcePath":"/g.txt","name":"G"}})",
       R"({"id":11,"err":{"isFatal":true,"isWarning":false,"userFriendlyMessage":"The geoid )"
       R"(model must be a GeoTIFF (.tif, .tiff) or GTX (.gtx) grid file.",)"
       R"("userFriendlyContext":"Geoid Model","errorCode":"55GMC","params":{},)"
       R"("contextCode":"geoidModel"}})"},
      {R"({"id":12,"cmd":"splat_transform_convert_command","args":{"chunkId":"c","input":"/a.ply",)"
       R"("outputDir":"/o","format":"ply"}})",
       R"({"id":12,"err":"invalid args `stem` for command `splat_transform_convert_command`: )"
       R"(command splat_transform_convert_command missing required key stem"})"},
      {R"({"id":13,"cmd":"splat_transform_convert_command","args":{"chunkId":"c","input":"/a.ply",)"
       R"("outputDir":"/o","stem":"s","format":"compressedPly","options":3}})",
       R"({"id":13,"err":"invalid args `options` for command )"
       R"(`splat_transform_convert_command`: invalid type: integer `3`, expected struct )"
       R"(OutputOptions"})"},
      {R"({"id":14,"cmd":"splat_transform_merge_command","args":{"chunkId":"c","inputs":"/a.ply",)"
       R"("output":"/b.ply"}})",
       R"({"id":14,"err":"invalid args `inputs` for command `splat_transform_merge_command`: )"
       R"(invalid type: string \"/a.ply\", expected a sequence"})"},
      {R"({"id":15,"cmd":"splat_transform_clean_command","args":{"chunkId":"c","input":"/a.ply",)"
       R"("output":"/b.ply"}})",
       R"({"id":15,"err":"invalid args `actions` for command `splat_transform_clean_command`: )"
       R"(command splat_transform_clean_command missing required key actions"})"},
      {R"({"id":16,"cmd":"read_project_package_command","args":{"packagePath":7}})",
       R"({"id":16,"err":"invalid args `packagePath` for command )"
       R"(`read_project_package_command`: invalid type: integer `7`, expected path string"})"},
      {R"({"id":17,"cmd":"import_project_package_command","args":{"packagePath":"/p.zip"}})",
       R"({"id":17,"err":"invalid args `imageFolders` for command )"
       R"(`import_project_package_command`: command import_project_package_command missing )"
       R"(required key imageFolders"})"},
      {R"({"id":18,"cmd":"check_package_image_folder_command","args":{"folder":"/f",)"
       R"("images":[{"size":3}]}})",
       R"({"id":18,"err":"invalid args `images` for command )"
       R"(`check_package_image_folder_command`: missing field `name`"})"},
      {R"({"id":19,"cmd":"generate_support_case_command","args":{"diagnosticsJson":"{}",)"
       R"("imagePaths":[]}})",
       R"({"id":19,"err":"invalid args `attachmentPaths` for command )"
       R"(`generate_support_case_command`: command generate_support_case_command missing )"
       R"(required key attachmentPaths"})"},
      {R"({"id":20,"cmd":"splat_export_sizes_command","args":{"streamDir":"","tilePlys":[]}})",
       R"({"id":20,"ok":{"streamBytes":0,"tilePlyBytes":0}})"},
      {R"({"id":21,"cmd":"velmora_rebuild_lod_command","args":{"projectChunk":)" +
           chunk + R"(,"targetAspect":"auto"}})",
       R"({"id":21,"err":"invalid args `tiles` for command `velmora_rebuild_lod_command`: )"
       R"(command velmora_rebuild_lod_command missing required key tiles"})"},
      {R"({"id":22,"cmd":"meshify_command","args":{"projectChunk":)" + chunk +
           R"(,"targetAspect":"auto","skipDecimation":true}})",
       R"({"id":22,"err":"invalid args `skipRefinement` for command `meshify_command`: )"
       R"(command meshify_command missing required key skipRefinement"})"},
      {R"({"id":23,"cmd":"no_such_command"})",
       R"({"id":23,"err":"Command no_such_command not found"})"},
      {R"({"id":24,"cmd":"Is_task_running_command"})",
       R"({"id":24,"err":"Command Is_task_running_command not found"})"},
      {R"({"id":25,"cmd":"system_info_command "})",
       R"({"id":25,"err":"Command system_info_command  not found"})"},
  };
  for (const Case& c : cases) {
    // One call is sent and its answer read before the next goes out, so answers cannot be mixed
    // up.
    socket.Send(c.call);
    EXPECT_EQ(socket.Receive(), c.answer) << c.call;
  }
  // A binary message is a JSON head, a newline and then the raw bytes. Such a call has no named
  // arguments, hence an error that differs from the one for a missing key.
  socket.SendBinary(R"({"id":26,"cmd":"splat_transform_info_command"})"
                    "\nraw bytes");
  EXPECT_EQ(socket.Receive(),
            R"({"id":26,"err":"invalid args `input` for command `splat_transform_info_command`: )"
            R"(command splat_transform_info_command expected a value for key input but the IPC )"
            R"(call used a bytes payload"})");
  // The machine description: its members, whatever the machine.
  socket.Send(R"({"id":27,"cmd":"system_info_command"})");
  // The ordered type keeps the members as they were sent; the plain json type would sort them and
  // hide a changed order.
  const nlohmann::ordered_json info = nlohmann::ordered_json::parse(socket.Receive());
  ASSERT_TRUE(info.contains("ok")) << info;
  std::string members;
  // A space follows each name, the last one too, which is why the expected text ends with a space.
  for (const auto& item : info["ok"].items()) members += item.key() + " ";
  EXPECT_EQ(members,
            "osName osVersion kernelVersion cpuName cpuCores cpuThreads cpuFrequency "
            "cpuArchitecture totalRam availableRam dedicatedConnectedGpu "
            "connectedStorageDevices gpuProbeFailed ");
  ::kill(program.child->pid(), SIGTERM);
  EXPECT_EQ(program.child->Wait().value().code, 0);
}

// Removes both variables for the child process and expects the start to fail before the bridge is
// announced: nothing on standard output, the reason on standard error, status 101.
TEST(ProgramTest, AFailedStartAtLoginRegistrationEndsWith101) {
  Program program({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  const std::string out = Program::ReadAll(program.child->stdout_pipe(), false);
  const std::string err = Program::ReadAll(program.child->stderr_pipe(), false);
  EXPECT_EQ(program.child->Wait().value().code, 101);
  EXPECT_EQ(out, "");
  // rfind with position 0 tests for a beginning, so the detail after the fixed words may vary.
  EXPECT_EQ(err.rfind("Failed to setup app: cannot register start at login", 0), 0u) << err;
}
#endif

}  // namespace
}  // namespace corvane::lib

namespace corvane::lib {
namespace {

// Switches start at login on and off as the front end would. Set-up must come first, because it
// registers the object that these calls work on.
TEST(PluginCallTest, StartAtLoginFromTheFrontEnd) {
  testutil::ScratchDir config("plugin_call");
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  auto app = std::make_shared<common::RecordingAppHandle>();
  app->SetFolder(common::BaseFolder::kResource, "/opt/corvane");
  ASSERT_TRUE(setup(app, &ProbeMachine).has_value());
  struct Case {
    std::string name;
    bool handled;
    std::string answer;
  };
  // The order matters, since each case sees what the earlier ones left behind: off at first, on
  // after "enable", off again after "disable". An unknown operation and a name without the prefix
  // are not handled.
  const Case cases[] = {
      {"plugin:autostart|is_enabled", true, "ok false"},
      {"plugin:autostart|enable", true, "ok null"},
      {"plugin:autostart|is_enabled", true, "ok true"},
      {"plugin:autostart|disable", true, "ok null"},
      {"plugin:autostart|is_enabled", true, "ok false"},
      {"plugin:autostart|other", false, ""},
      {"is_task_running_command", false, ""},
  };
  for (const Case& c : cases) {
    std::string answer;
    ::platform::webview::Call call;
    call.name = c.name;
    // Turns the reply into one text, "ok " or "err " followed by the JSON. It writes to a local by
    // reference and is read right after the call, so the plug-in has to answer before it returns.
    call.reply = std::make_shared<::platform::webview::Reply>(
        [&answer](bool ok, std::string json) { answer = (ok ? "ok " : "err ") + json; });
    EXPECT_EQ(plugin_call(call), c.handled) << c.name;
    if (c.handled) {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
    // Enabling has to leave a desktop entry below the configuration folder, here the scratch one.
    if (c.name == "plugin:autostart|enable") {
      EXPECT_TRUE(std::filesystem::exists(config.Path("autostart/Corvane.desktop")));
    }
  }
}

}  // namespace
}  // namespace corvane::lib
