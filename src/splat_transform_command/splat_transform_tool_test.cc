// The six splat-transform commands through the loopback bridge, with the
// operations that the desktop program's set-up installs: the real Node tool
// for what it does to small splat files, the stand-in tool for a run that
// hangs until it is cancelled.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/lib/lib.h"
#include "src/process/process_registry.h"
#include "src/splat_transform/splat_operations.h"
#include "src/velmora/testing/splat_ply_testing.h"

namespace corvane::splat_transform {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Given to `lib::setup` as its source of hardware facts, so the tests do not depend on the
// machine's own hardware here.
common::HardwareInfo NoHardware(const common::AppHandle&) { return {}; }

// A splat of `count` rows; the row at `nan_row` (when in range) has a NaN x.
void WriteSmallSplat(const fs::path& path, std::size_t count, std::size_t nan_row = ~0u) {
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < count; ++i) {
    // Fourteen values per row, in the order of `TrainerColumns()`. Only the first depends on the
    // row: row 3 gets about 0.3.
    rows.push_back({0.1f * static_cast<float>(i), 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 1.0f, -2.0f, -2.0f,
                    -2.0f, 1.0f, 0.0f, 0.0f, 0.0f});
  }
  // The default index, 4294967295, lies far beyond the small counts used here, so without a third
  // argument no row is changed.
  if (nan_row < count) rows[nan_row][0] = std::nanf("");
  velmora::testing::WriteSplat(path, velmora::testing::TrainerColumns(), rows);
}

// Each test gets its own scratch folder, with the configuration and temporary folders pointed into
// it, and the operations that `lib::setup` installs. Tests send whole JSON frames through the
// bridge with `Call`, then look at the answer, the recorded events, the log and the files left
// behind.
class SplatToolBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before a test calls `JobFiles`, since listing a missing folder throws.
    fs::create_directories(scratch_.Path("tmp"));
    app_->SetFolder(common::BaseFolder::kResource, resources_);
    ASSERT_TRUE(lib::setup(app_, &NoHardware).has_value());
  }
  void TearDown() override { install_operations(nullptr); }

  // The answer frame of one call through the bridge, keys in their order.
  ordered_json Call(const std::string& cmd, const ordered_json& args) {
    // The ordered JSON type keeps the keys as they were sent, which the check of the info answer's
    // key order relies on.
    return ordered_json::parse(lib::testing::BridgeAnswer(
        app_, ordered_json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump()));
  }

  // The error codes of the events named `name`.
  std::vector<std::string> ErrorCodes(const std::string& name) const {
    // A record without a code adds an empty string, so it still shows up as a difference from the
    // expected list.
    std::vector<std::string> codes;
    for (const std::string& payload : app_->Payloads(name)) {
      codes.push_back(nlohmann::json::parse(payload).value("errorCode", ""));
    }
    return codes;
  }

  // The job files left in the temporary folder.
  std::vector<std::string> JobFiles() const {
    std::vector<std::string> names;
    // Lists the top level of the folder only, in no fixed order; the tests just compare the result
    // with an empty list.
    for (const auto& entry : fs::directory_iterator(scratch_.Path("tmp"))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("corvane-splat-")) names.push_back(name);
    }
    return names;
  }

  // Must stay above the two environment members, whose values are built from its path. Members are
  // destroyed in reverse order, so both of those go before the folder does.
  testutil::ScratchDir scratch_{"splat_tool"};
  testutil::ScopedEnv config_{"XDG_CONFIG_HOME", scratch_.Path("config").string()};
  testutil::ScopedEnv temporary_{"TMPDIR", scratch_.Path("tmp").string()};
  // A test may point this to another folder, but must then call `SetFolder` again, because the
  // handle was given the old path in `SetUp`.
  fs::path resources_ = CORVANE_RESOURCES;
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

TEST_F(SplatToolBridgeTest, TheRealToolAnswersEveryCommand) {
  const std::string a = scratch_.Path("a.ply").string();
  const std::string b = scratch_.Path("b.ply").string();
  const std::string out = scratch_.Path("out").string();
  // Four rows with a NaN in the last, and below three rows without one. The expected counts follow
  // from this: info reports 4 for the first file, and merging both gives 4 + 3 = 7.
  WriteSmallSplat(a, 4, 3);
  WriteSmallSplat(b, 3);
  const ordered_json nan_and_decimate = ordered_json::parse(
      R"([{"kind":"filterNaN"},{"kind":"decimate","count":null,"percent":50}])");

  // An empty `err` means that the call must succeed, and `ok` is then compared key by key. An
  // empty `code`, `file` or `logged` stands for no error event, no file to look for and no log
  // line to count.
  struct Case {
    std::string cmd;
    ordered_json args;
    ordered_json ok;        // the expected result (only the keys given)
    std::string err = {};   // the expected failure text (a prefix)
    std::string code = {};  // the error record's code, when one is sent
    std::string file = {};  // a file the command writes
    std::string logged = {};  // a debug line the tool's log event gives
  };
  // For the clean with two actions, 4 rows lose the NaN row, and halving the remaining 3 is
  // expected to leave 2, so 4 - 2 = 2 are removed. It logs GPU mode "off", while the floaters
  // filter logs "auto" and is expected to fail for want of a GPU; only the start of that message
  // is compared.
  const std::vector<Case> cases = {
      {"splat_transform_info_command",
       {{"input", a}},
       {{"input", a},
        {"format", "ply"},
        {"gaussian", true},
        {"numGaussians", 4},
        {"numLods", 1},
        {"lodCounts", {4}},
        {"shBands", 0},
        {"layers", velmora::testing::TrainerColumns()}}},
      {"splat_transform_convert_command",
       {{"chunkId", "c1"}, {"input", b}, {"outputDir", out}, {"stem", "s"},
        {"format", "compressedPly"}},
       {{"output", out + "/s.compressed.ply"}, {"gaussians", 3}},
       "", "", out + "/s.compressed.ply", "[splat_transform:convert] gpu mode auto"},
      {"splat_transform_convert_command",
       {{"chunkId", "c1"}, {"input", b}, {"outputDir", out}, {"stem", "s"},
        {"format", "streamedSog"}, {"options", nullptr}},
       {{"output", out + "/s_sog_stream/lod-meta.json"}, {"gaussians", 3}},
       "", "", out + "/s_sog_stream/lod-meta.json"},
      {"splat_transform_merge_command",
       {{"chunkId", "c1"}, {"inputs", {a, b}}, {"output", out + "/m.ply"}},
       {{"inputGaussians", {4, 3}}, {"outputGaussians", 7}},
       "", "", out + "/m.ply"},
      {"splat_transform_merge_command",
       {{"chunkId", "c1"}, {"inputs", ordered_json::array()}, {"output", out + "/m0.ply"}},
       nullptr, "invalid job: merge needs at least one input", "15STE"},
      {"splat_transform_info_command",
       {{"input", out + "/none.ply"}},
       nullptr, "input could not be read: " + out + "/none.ply does not exist"},
      {"splat_transform_clean_command",
       {{"chunkId", "c1"}, {"input", a}, {"output", out + "/c.ply"}, {"actions", nan_and_decimate}},
       {{"inputGaussians", 4}, {"outputGaussians", 2}, {"removedGaussians", 2}, {"usedGpu", false}},
       "", "", out + "/c.ply", "[splat_transform:clean] gpu mode off"},
      {"splat_transform_clean_command",
       {{"chunkId", "c1"}, {"input", a}, {"output", out + "/f.ply"},
        {"actions", ordered_json::parse(R"([{"kind":"filterFloaters"}])")}},
       nullptr, "GPU unavailable: ", "21STE", "", "[splat_transform:clean] gpu mode auto"},
  };
  for (const Case& c : cases) {
    // A new handle per case keeps the event lists apart; it knows no folders yet, so the resource
    // folder is set again.
    app_ = std::make_shared<common::RecordingAppHandle>();
    app_->SetFolder(common::BaseFolder::kResource, resources_);
    log::Capture capture;
    const ordered_json answer = Call(c.cmd, c.args);
    const std::string what = c.cmd + " " + c.args.dump();
    if (c.err.empty()) {
      ASSERT_TRUE(answer.contains("ok")) << what << ": " << answer.dump();
      // A key missing from the answer reads as null here, so it fails the comparison by name
      // instead of ending the test.
      for (const auto& [key, value] : c.ok.items()) {
        EXPECT_EQ(answer["ok"][key], value) << what << " " << key;
      }
    } else {
      ASSERT_TRUE(answer.contains("err")) << what << ": " << answer.dump();
      EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.err)) << what << ": "
                                                                       << answer.dump();
    }
    const std::vector<std::string> codes = ErrorCodes(c.cmd + "_error");
    // The list must match as a whole, so a second error event for the same call would fail too.
    EXPECT_EQ(codes, c.code.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.code})
        << what;
    if (!c.file.empty()) {
      EXPECT_TRUE(fs::exists(c.file)) << what;
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(capture.Count(log::Level::kDebug, c.logged), 1) << what;
    }
  }
  // The info answer's keys come in the record's order.
  const ordered_json info = Call("splat_transform_info_command", {{"input", a}});
  // The loop above compares values by key and cannot see their order, so the keys are collected
  // here as they come.
  std::vector<std::string> keys;
  for (const auto& [key, value] : info["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"input", "format", "gaussian", "numGaussians",
                                            "numLods", "lodCounts", "shBands", "layers"}));
  // Covers the runs that failed as well as those that succeeded: none may leave its job file
  // behind.
  EXPECT_EQ(JobFiles(), std::vector<std::string>{});
}

TEST_F(SplatToolBridgeTest, TheGpuCommandAnswersABoolean) {
  // Whether a GPU is found depends on the machine, so only the type of the answer is checked.
  const ordered_json answer = Call("splat_transform_gpu_available_command", ordered_json::object());
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(answer["ok"].is_boolean()) << answer.dump();
  EXPECT_EQ(JobFiles(), std::vector<std::string>{});
}

TEST_F(SplatToolBridgeTest, AStemThatIsNoPlainFileNameRunsNothing) {
  const std::string a = scratch_.Path("a.ply").string();
  WriteSmallSplat(a, 2);
  const std::string out = scratch_.Path("out").string();
  // The last stem is built with its length, as a plain literal would end at the NUL and become the
  // valid stem "a". Dumped as JSON the NUL is escaped, so it reaches the command intact.
  const std::vector<std::string> stems = {"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3)};
  for (const std::string& stem : stems) {
    app_ = std::make_shared<common::RecordingAppHandle>();
    app_->SetFolder(common::BaseFolder::kResource, resources_);
    log::Capture capture;
    const ordered_json answer =
        Call("splat_transform_convert_command", {{"chunkId", "c1"},
                                                 {"input", a},
                                                 {"outputDir", out},
                                                 {"stem", stem},
                                                 {"format", "sog"}});
    EXPECT_EQ(answer.value("err", ""), "invalid job: the output stem must be a plain file name")
        << stem;
    EXPECT_EQ(ErrorCodes("splat_transform_convert_command_error"), std::vector<std::string>{"15STE"})
        << stem;
    // Neither the log line of a started tool nor the output folder may appear, which shows that
    // the refusal comes before anything is run or created.
    EXPECT_FALSE(capture.Contains(log::Level::kInfo, "Running 'convert'")) << stem;
    EXPECT_FALSE(fs::exists(out)) << stem;
  }
  EXPECT_EQ(JobFiles(), std::vector<std::string>{});
}

TEST_F(SplatToolBridgeTest, AHangingCleanIsCancelled) {
  // Resources whose tool is the stand-in, running a script that reports a
  // stage and then waits far longer than the test.
  const fs::path tool_folder = scratch_.Path("resources/binaries/splat-transform-linux-x86_64");
  fs::create_directories(tool_folder);
  fs::create_symlink(SPLAT_TOOL_STANDIN, tool_folder / "splat-transform");
  resources_ = scratch_.Path("resources");
  app_->SetFolder(common::BaseFolder::kResource, resources_);
  const std::string pid_file = scratch_.Path("tool.pid").string();
  // The order of the lines matters: the process id is written before the stage line, so once the
  // stage's event has arrived the file can be read. The pause of 600000 ms is ten minutes.
  const fs::path script = scratch_.WriteText(
      "script.txt", "pid:" + pid_file + "\nout:SPLAT_TRANSFORM:" +
                        R"({"event":"stage","name":"clean","state":"start"})" + "\nsleep:600000\n");
  // Must be set before the command starts the tool, which reads the variable from its environment
  // and then runs this script in place of the job file.
  testutil::ScopedEnv standin("STANDIN_SCRIPT", script.string());
  const std::string a = scratch_.Path("a.ply").string();
  WriteSmallSplat(a, 2);

  // Written by the command's thread and read only after the join.
  ordered_json answer;
  std::thread command([&] {
    answer = Call("splat_transform_clean_command",
                  {{"chunkId", "c1"},
                   {"input", a},
                   {"output", scratch_.Path("c.ply").string()},
                   {"actions", ordered_json::parse(R"([{"kind":"filterNaN"}])")}});
  });
  // The stage's progress event comes once the tool runs (a fault shows as a
  // failure after the limit, not as a hang).
  const bool started = app_->WaitForEvents(1);
  // Not an `ASSERT` yet: returning here would destroy a thread that has not been joined, which
  // ends the whole test program.
  EXPECT_TRUE(started);
  EXPECT_EQ(process::cancel_all_jobs(), 1u);
  command.join();

  EXPECT_EQ(answer.value("err", ""), "operation cancelled by the user") << answer.dump();
  EXPECT_EQ(app_->Payloads("task_cancelled"),
            std::vector<std::string>{R"({"jobKind":"splat","chunkId":"c1",)"
                                     R"("userFriendlyContext":"Gaussian Splat Generation"})"});
  EXPECT_EQ(app_->Payloads("splat_transform_clean_command_error"), std::vector<std::string>{});
  // Safe to stop now that the thread has been joined. If the tool never started there may be no
  // process id to read, and `stoi` would throw on empty text.
  ASSERT_TRUE(started);
  const pid_t pid = std::stoi(testutil::ReadFile(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. `ESRCH` means that it is gone
  // and has been waited for, since an ended child that nobody has waited for would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The cancelled run, too, must have removed its job file.
  EXPECT_EQ(JobFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::splat_transform
