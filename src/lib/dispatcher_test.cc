/*
 * Exercises the command table, the argument decoder and the dispatcher. The fixture wires
 * invoke_handler into a real bridge on a loopback port, sends JSON frames over a WebSocket and
 * compares the replies with expected text, so key order and wording count too. The handlers and
 * the tests share one recording app handle: tests set its folders before a call and read the
 * events it recorded afterwards. The tests without the fixture call find_command, decode_args or
 * invoke_handler directly.
 */
#include "src/lib/dispatcher.h"

#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/process/process_registry.h"

namespace corvane::lib {
namespace {

namespace wv = ::platform::webview;
using namespace ::corvane::command;

// Fixed values for the `hardware_capability_command` case below, given by position. The two tiers
// differ, so swapping them would show in the answer, and 34359738368 bytes is 32 GiB (32 × 1024³),
// too large for a 32-bit integer.
common::HardwareCapability Capability() {
  return common::HardwareCapability{true,
                                    false,
                                    true,
                                    false,
                                    common::HardwareTier::kSupported,
                                    common::HardwareTier::kMinimum,
                                    34359738368};
}

// The dispatcher behind a real bridge, reached by a C++ client.
class DispatcherTest : public ::testing::Test {
 protected:
  // The order matters: the app state must be in place before a call can ask for it, the bridge
  // must listen before its port is known, and the serving thread must be started before the client
  // waits for its handshake.
  void SetUp() override {
    app_->Manage(std::make_shared<app_state::AppState>(common::HardwareInfo{}, Capability()));
    wv::App application;
    common::AppHandleRef app = app_;
    application.invoke = [app](wv::Call& call) { return invoke_handler(app, call); };
    bridge_ = std::make_unique<wv::Bridge>(std::move(application));
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; the real
    // number comes from port() afterwards.
    ASSERT_TRUE(bridge_->Listen(0).has_value());
    thread_ = std::thread([this] { bridge_->Serve(false); });
    host_ = "127.0.0.1:" + std::to_string(bridge_->port());
    socket_ = std::make_unique<wv::testing::Socket>(bridge_->port(),
                                                    "/" + bridge_->token() + "/ipc", host_);
    ASSERT_EQ(socket_->status(), 101);
  }
  // Closes the client, asks the bridge to stop and then waits for its thread. The exit request has
  // to come before the join, which would otherwise wait for a serve loop nobody ended, and the
  // join before the fixture dies, since destroying a joinable std::thread terminates the program.
  void TearDown() override {
    socket_.reset();
    bridge_->RequestExit();
    thread_.join();
  }
  // Sends one frame and waits for one in return. Because the next call is not sent until this
  // returns, answers cannot arrive out of order even for task commands. A command that gives no
  // answer, such as a successful download_and_install_update, cannot be tested with this.
  std::string Call(const std::string& frame) {
    socket_->Send(frame);
    return socket_->Receive();
  }

  std::shared_ptr<common::RecordingAppHandle> app_ =
      std::make_shared<common::RecordingAppHandle>();
  std::unique_ptr<wv::Bridge> bridge_;
  std::thread thread_;
  std::string host_;
  std::unique_ptr<wv::testing::Socket> socket_;
};

TEST_F(DispatcherTest, AnswersOverTheBridge) {
  struct Case {
    std::string call, answer;
  };
  // A wrong capital or a trailing space makes a name unknown, and the text repeats it unchanged,
  // hence the two spaces before "not found" in case 3. Cases 4 to 6, 8 and 10 fail in decoding.
  // Case 7 carries an extra key `more`, which is ignored, so its error comes from the deletion
  // itself: "x" is no chunk id.
  const Case cases[] = {
      {R"({"id":1,"cmd":"is_task_running_command"})", R"({"id":1,"ok":false})"},
      {R"({"id":2,"cmd":"Delete_chunk_files","args":{"chunkPath":"/x"}})",
       R"({"id":2,"err":"Command Delete_chunk_files not found"})"},
      {R"({"id":3,"cmd":"delete_chunk_files ","args":{"chunkPath":"/x"}})",
       R"({"id":3,"err":"Command delete_chunk_files  not found"})"},
      {R"({"id":4,"cmd":"delete_chunk_files","args":{}})",
       R"({"id":4,"err":"invalid args `chunkPath` for command `delete_chunk_files`: command )"
       R"(delete_chunk_files missing required key chunkPath"})"},
      {R"({"id":5,"cmd":"delete_chunk_files","args":{"chunkPath":3}})",
       R"({"id":5,"err":"invalid args `chunkPath` for command `delete_chunk_files`: invalid )"
       R"(type: integer `3`, expected a string"})"},
      {R"({"id":6,"cmd":"delete_project_files"})",
       R"({"id":6,"err":"invalid args `projectRootPath` for command `delete_project_files`: )"
       R"(command delete_project_files missing required key projectRootPath"})"},
      {R"({"id":7,"cmd":"delete_chunk_files","args":{"chunkPath":"/x","more":1}})",
       R"({"id":7,"err":"Failed to delete chunk files: /x is not a chunk folder: its name is no )"
       R"(chunk id"})"},
      {R"({"id":8,"cmd":"meshify_command","args":{}})",
       R"({"id":8,"err":"invalid args `projectChunk` for command `meshify_command`: )"
       R"(command meshify_command missing required key projectChunk"})"},
      {R"({"id":10,"cmd":"check_for_update","args":{"allowPrerelease":"yes"}})",
       R"({"id":10,"err":"invalid args `allowPrerelease` for command `check_for_update`: )"
       R"(invalid type: string \"yes\", expected a boolean"})"},
      {R"({"id":9,"cmd":"hardware_capability_command"})",
       R"({"id":9,"ok":{"supportsCuda":true,"multipleGpuAvailable":false,"gpuPresent":true,)"
       R"("gpuProbeFailed":false,"gpuClassification":"supported",)"
       R"("hardwareClassification":"minimum","totalRamBytes":34359738368}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.call), c.answer) << c.call;
}

TEST_F(DispatcherTest, CancelWithNothingRunning) {
  // Has to exist before the call, since the log line is written while the call runs. Having
  // nothing to cancel is a plain result, so the answer is false and not an error.
  log::Capture capture;
  EXPECT_EQ(Call(R"({"id":1,"cmd":"cancel_running_task_command"})"), R"({"id":1,"ok":false})");
  EXPECT_EQ(capture.Count(log::Level::kInfo, "Cancel requested but nothing is running"), 1);
}

TEST_F(DispatcherTest, SystemInfoRunsAsATaskWithAFreshProbe) {
  // No resource folder: the GPU probe fails, the command does not.
  const std::string answer = Call(R"({"id":1,"cmd":"system_info_command"})");
  // `rfind(prefix, 0) == 0` is a starts-with test. The middle of the answer describes the machine
  // the test runs on, so only the start and the part left by the failed probe are compared.
  EXPECT_EQ(answer.rfind(R"({"id":1,"ok":{"osName":")", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("dedicatedConnectedGpu":[],"connectedStorageDevices":[],)"
                        R"("gpuProbeFailed":true}})"),
            std::string::npos)
      << answer;
}

TEST_F(DispatcherTest, DeleteCommandsRemoveOnlyWhatTheyMay) {
  const testutil::ScratchDir scratch;
  const std::string root = scratch.path().string();
  // The folder name is a well-formed UUID, which is what lets the deletion accept it as a chunk;
  // `photos` beside it is not.
  const std::string chunk = root + "/project/0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* file : {"/home/notes.txt", "/project/photos/a.jpg"}) {
    std::filesystem::create_directories(std::filesystem::path(root + file).parent_path());
    testutil::WriteFile(root + file, "x");
  }
  std::filesystem::create_directories(chunk + "/recon/sparse");
  testutil::WriteFile(chunk + "/recon/database.db", "x");
  // Moves the home folder into the scratch tree, so the checks that protect it can be tried
  // without the real one being at risk. It has to be set before the first delete call.
  const testutil::ScopedEnv home("HOME", root + "/home");

  // Counts files and folders at every depth under the root. Here that is 9: `home` and its note,
  // `project`, `photos` and its picture, the chunk folder, `recon`, `sparse` and the database.
  auto count = [&] {
    return std::distance(std::filesystem::recursive_directory_iterator(root),
                         std::filesystem::recursive_directory_iterator());
  };
  const auto entries = count();
  // The scratch root is refused because the home folder lies inside it, and the `..` path because
  // of that component, which would lead from the chunk to the photos. The project folder itself is
  // refused as long as `photos` is in it, since that name is no chunk id.
  const struct {
    std::string command, path, error;
  } refused[] = {
      {"delete_chunk_files", "", "Failed to delete chunk files: the path is empty"},
      {"delete_project_files", "project",
       "Failed to delete project files: project is not an absolute path"},
      {"delete_project_files", "/", "Failed to delete project files: / is the file-system root"},
      {"delete_project_files", root,
       "Failed to delete project files: " + root + " is the home folder or holds it"},
      {"delete_project_files", root + "/home",
       "Failed to delete project files: " + root + "/home is the home folder or holds it"},
      {"delete_chunk_files", root + "/project/photos",
       "Failed to delete chunk files: " + root +
           "/project/photos is not a chunk folder: its name is no chunk id"},
      {"delete_chunk_files", chunk + "/../photos",
       "Failed to delete chunk files: " + chunk + "/../photos holds a '.' or '..' component"},
      {"delete_project_files", root + "/project",
       "Failed to delete project files: " + root +
           "/project is not a project folder: photos in it is no chunk folder"},
  };
  int id = 0;
  for (const auto& c : refused) {
    ++id;
    const std::string key = c.command == "delete_chunk_files" ? "chunkPath" : "projectRootPath";
    EXPECT_EQ(Call("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + c.command +
                   "\",\"args\":{\"" + key + "\":" + wv::JsonString(c.path) + "}}"),
              "{\"id\":" + std::to_string(id) + ",\"err\":" + wv::JsonString(c.error) + "}")
        << c.path;
    // Checked after each refusal, so a call that reports an error but has already deleted part of
    // the tree is caught at the path that caused it.
    EXPECT_EQ(count(), entries) << c.path;
  }
  const std::string args = "{\"chunkPath\":" + wv::JsonString(chunk) + "}";
  EXPECT_EQ(Call(R"({"id":20,"cmd":"delete_chunk_files","args":)" + args + "}"),
            R"({"id":20,"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(chunk));
  EXPECT_TRUE(std::filesystem::exists(root + "/project/photos/a.jpg"));
  // Gone already: a warning and success.
  EXPECT_EQ(Call(R"({"id":21,"cmd":"delete_chunk_files","args":)" + args + "}"),
            R"({"id":21,"ok":null})");
  // With the user's photos moved out it is a project folder.
  std::filesystem::rename(root + "/project/photos", root + "/photos");
  // The same path was refused above. Now its chunk is deleted and its photos are moved away, so
  // nothing in the folder breaks the rule.
  EXPECT_EQ(Call(R"({"id":22,"cmd":"delete_project_files","args":{"projectRootPath":)" +
                 wv::JsonString(root + "/project") + "}}"),
            R"({"id":22,"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(root + "/project"));
  EXPECT_TRUE(std::filesystem::exists(root + "/home/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(root + "/photos/a.jpg"));
}

// Makes the same request twice. Without a download folder it is refused; once the folder is set it
// succeeds, even though the listed image does not exist, so a missing image does not stop the
// archive.
TEST_F(DispatcherTest, SupportCaseAnswersTheArchivePath) {
  const std::string args =
      R"("args":{"diagnosticsJson":"{}","imagePaths":["/no/such.jpg"],"attachmentPaths":[]}})";
  EXPECT_EQ(Call(R"({"id":1,"cmd":"generate_support_case_command",)" + args),
            R"({"id":1,"err":"Could not resolve downloads directory: unknown path"})");
  testutil::ScratchDir downloads;
  app_->SetFolder(common::BaseFolder::kDownload, downloads.path());
  const nlohmann::json answer =
      nlohmann::json::parse(Call(R"({"id":2,"cmd":"generate_support_case_command",)" + args));
  // An assertion that ends the test, because reading a missing key from a const json value with []
  // is undefined.
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const std::filesystem::path archive = answer["ok"].get<std::string>();
  EXPECT_EQ(archive.parent_path(), downloads.path());
  EXPECT_TRUE(std::filesystem::is_regular_file(archive));
  EXPECT_EQ(archive.filename().native().rfind("corvane-support-", 0), 0u) << archive;
}

TEST(CommandTableTest, NamesModesAndLookup) {
  std::set<std::string_view> names;
  int inline_commands = 0;
  for (const CommandRow& row : command_table()) {
    names.insert(row.name);
    if (row.mode == RunMode::kInline) ++inline_commands;
    // Comparing addresses also proves the names unique: if two rows shared a name, the lookup
    // would return the first one for both and the second comparison would fail.
    EXPECT_EQ(find_command(row.name), &row);
  }
  // These totals have to be updated along with the table. The set drops repeated names, so a
  // duplicate would lower the count below the number of rows.
  EXPECT_EQ(names.size(), 61u);
  EXPECT_EQ(inline_commands, 5);
  // Naming the five as well as counting them catches a swap, where one command turns inline and
  // another becomes a task while the total stays 5.
  for (std::string_view name : {"hardware_capability_command", "delete_project_files",
                                "delete_chunk_files", "cancel_running_task_command",
                                "is_task_running_command"}) {
    ASSERT_NE(find_command(name), nullptr);
    EXPECT_EQ(find_command(name)->mode, RunMode::kInline) << name;
  }
  std::vector<std::string_view> keys;
  for (const ArgSpec& arg : find_command("meshify_command")->args) keys.push_back(arg.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"projectChunk", "targetAspect", "skipDecimation",
                                                 "skipRefinement"}));
  for (std::string_view name : {"", "meshify", "MESHIFY_COMMAND", "meshify_command\n"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

TEST(DispatcherCallTest, AThrowingTaskIsAnsweredOnce) {
  // A task command runs on a thread of its own and answers exactly once,
  // here with the failure of its body.
  std::atomic<int> answers{0};
  std::promise<std::string> answer;
  wv::Call call;
  call.name = "system_info_command";
  // The counter goes up for every answer, but only the first sets the promise, because setting it
  // a second time throws std::future_error. A second answer thus shows in the count instead of as
  // an exception on the task's thread.
  call.reply = std::make_shared<wv::Reply>([&](bool ok, std::string json) {
    if (answers++ == 0) answer.set_value((ok ? "ok " : "err ") + json);
  });
  struct Throwing : common::RecordingAppHandle {
    // The probe asks for a folder, so throwing here makes the command's body fail after the call
    // has been decoded.
    std::expected<std::filesystem::path, std::string> Folder(common::BaseFolder) const override {
      throw std::runtime_error("no folders here");
    }
  };
  common::AppHandleRef app = std::make_shared<Throwing>();
  // True means that the name was found and the call taken over, not that it succeeded; the failure
  // arrives through the reply.
  EXPECT_TRUE(invoke_handler(app, call));
  call.reply.reset();
  EXPECT_EQ(answer.get_future().get(), "err \"hardware probe task failed: no folders here\"");
  EXPECT_EQ(answers.load(), 1);
}

// A stored chunk in its map form, as the front end sends it.
std::string ChunkText() {
  // Parsing and dumping again turns the file into compact JSON on one line, so that tests can
  // splice it into a frame, and a broken file fails here and not in some later comparison.
  return nlohmann::json::parse(testutil::ReadFile(std::string(SUITE_SOURCE_DIR) +
                                                  "/src/common/testdata/chunk_map.json"))
      .dump();
}

std::string Invalid(const std::string& key, const std::string& command,
                    const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

TEST_F(DispatcherTest, DecodesArgumentsInOrderBeforeAnyBody) {
  const std::string chunk = ChunkText();
  // A chunk that is whole except for its id. "abc" has three characters, hence "found 3" in the
  // expected text, and the error names the argument `projectChunk` and not the field inside it.
  auto bad_chunk = [&] {
    nlohmann::json value = nlohmann::json::parse(chunk);
    value["chunkId"] = "abc";
    return value.dump();
  };
  auto missing = [](const std::string& command, const std::string& key) {
    return Invalid(key, command, "command " + command + " missing required key " + key);
  };
  auto unavailable = [](const std::string& command) {
    return "`" + command + "` is not available in this build";
  };
  // Several cases hold more than one mistake to show that decoding follows the row and stops at
  // the first. In the second geoid_undulation_at_command case `models` lacks a name, `lat` is text
  // and `lon` is missing, and only `models` is reported. In the camera case the bad `priors` hides
  // the missing `updateManualTimestamp`. Optional arguments that are present are checked for their
  // type too: `rejectCompound` as "no" is refused.
  const struct {
    std::string command, args, error;
  } cases[] = {
      {"quendar_sparse_reconstruction_command", R"({"useMultiGpu":true})",
       missing("quendar_sparse_reconstruction_command", "projectChunk")},
      {"quendar_sparse_reconstruction_command", "{\"projectChunk\":" + chunk + "}",
       missing("quendar_sparse_reconstruction_command", "useMultiGpu")},
      {"velmora_rebuild_lod_command", "{\"projectChunk\":" + chunk + R"(,"targetAspect":"auto"})",
       missing("velmora_rebuild_lod_command", "tiles")},
      {"generate_hillshade_command", "{\"projectChunk\":" + bad_chunk() + "}",
       Invalid("projectChunk", "generate_hillshade_command",
               "UUID parsing failed: invalid length: expected length 32 for simple format, "
               "found 3")},
      {"splat_transform_stats_command", R"({"chunkId":null,"input":"/a.ply"})",
       Invalid("chunkId", "splat_transform_stats_command",
               "invalid type: null, expected a string")},
      {"validate_epsg_code", R"({"epsgCode":4326.0})",
       Invalid("epsgCode", "validate_epsg_code",
               "invalid type: floating point `4326.0`, expected u32")},
      {"validate_epsg_code", R"({"epsgCode":-1})",
       Invalid("epsgCode", "validate_epsg_code", "invalid value: integer `-1`, expected u32")},
      {"validate_epsg_code", R"({"epsgCode":4326,"rejectCompound":"no"})",
       Invalid("rejectCompound", "validate_epsg_code",
               "invalid type: string \"no\", expected a boolean")},
      // (Its answer with all three arguments is the probe's list: geoid tests.)
      {"geoid_undulation_at_command", R"({"models":[],"lat":47})",
       missing("geoid_undulation_at_command", "lon")},
      {"geoid_undulation_at_command", R"({"models":[{"id":"m"}],"lat":"47"})",
       Invalid("models", "geoid_undulation_at_command", "missing field `name`")},
      {"import_geoid_model_command", R"({"name":"G"})",
       missing("import_geoid_model_command", "sourcePath")},
      {"meshify_command",
       "{\"projectChunk\":" + chunk + R"(,"targetAspect":"x","skipDecimation":"y"})",
       Invalid("targetAspect", "meshify_command",
               "unknown variant `x`, expected one of `georeferenced`, `nonGeoreferenced`, "
               "`auto`")},
      {"add_folder_based_chunk_command",
       R"({"pathToProjectRoot":"/p","pathToImageFolder":"/i","cameraFamily":"frame",)"
       R"("userPriors":{"fx":"2400"}})",
       Invalid("userPriors", "add_folder_based_chunk_command",
               "invalid type: string \"2400\", expected f64")},
      {"add_video_based_chunk_command",
       R"({"pathToProjectRoot":"/p","pathToVideoFileList":["/v.mp4"],"deviceType":"RgbDrone"})",
       Invalid("deviceType", "add_video_based_chunk_command",
               "unknown variant `RgbDrone`, expected one of `rgbDrone`, `rgbCamera`, "
               "`rgbSphere`, `rgbFisheye`")},
      {"add_video_based_chunk_command",
       R"({"pathToProjectRoot":"/p","pathToVideoFileList":["/v.mp4"],"deviceType":"rgbDrone",)"
       R"("motionProfile":"walk"})",
       Invalid("motionProfile", "add_video_based_chunk_command",
               "unknown variant `walk`, expected one of `walking`, `running`, `vehicle`")},
      {"import_project_package_command", R"({"packagePath":"/p.zip","imageFolders":{"a":3}})",
       Invalid("imageFolders", "import_project_package_command",
               "invalid type: integer `3`, expected path string")},
      {"splat_transform_clean_command",
       R"({"chunkId":"c","input":"/a.ply","output":"/b.ply","actions":[{"kind":"filterNaN"},)"
       R"({"kind":"decimate","count":10}]})",
       unavailable("splat_transform_clean_command")},
      {"splat_transform_clean_command",
       R"({"chunkId":"c","input":"/a.ply","output":"/b.ply","actions":[{"kind":"nope"}]})",
       Invalid("actions", "splat_transform_clean_command",
               "unknown variant `nope`, expected one of `filterNaN`, `filterByValue`, "
               "`filterBox`, `filterBands`, `filterFloaters`, `filterCluster`, `decimate`")},
      {"check_package_image_folder_command",
       R"({"folder":"/f","images":[{"name":"a.jpg","size":null},["b.jpg"],["c.jpg",7]]})",
       unavailable("check_package_image_folder_command")},
      {"check_package_image_folder_command", R"({"folder":"/f","images":[{"size":3}]})",
       Invalid("images", "check_package_image_folder_command", "missing field `name`")},
      {"check_package_image_folder_command", R"({"folder":"/f","images":[["b.jpg",-1]]})",
       Invalid("images", "check_package_image_folder_command",
               "invalid value: integer `-1`, expected u64")},
      {"export_chunk_command",
       "{\"request\":{\"projectChunk\":" + chunk +
           R"(,"destinationDir":"/e","dtm":[],"crs":{"crs":"SPECIFIC_EPSG","epsgCode":-1}}})",
       Invalid("request", "export_chunk_command", "invalid value: integer `-1`, expected u32")},
      {"export_project_package_command",
       R"({"request":{"project":["p","P",1,1],"projectChunks":[],"products":[],"imageMode":"Link",)"
       R"("destination":"/p.zip"}})",
       Invalid("request", "export_project_package_command",
               "unknown variant `Link`, expected `copy` or `link`")},
      {"update_chunk_camera_command",
       "{\"projectChunk\":" + chunk + R"(,"cameraId":1,"priors":3})",
       Invalid("priors", "update_chunk_camera_command",
               "invalid type: integer `3`, expected struct CameraPriorInput")},
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    const std::string answer =
        Call("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + c.command + "\",\"args\":" +
             c.args + "}");
    EXPECT_EQ(answer, "{\"id\":" + std::to_string(id) + ",\"err\":" + wv::JsonString(c.error) +
                          "}")
        << c.command << " " << c.args.substr(0, 120);
  }
  // Keys beside the row's are ignored: the chunk reaches the hillshade body,
  // which refuses a chunk without a surface model.
  EXPECT_EQ(Call("{\"id\":97,\"cmd\":\"generate_hillshade_command\",\"args\":{\"app\":1,"
                 "\"extra\":[],\"projectChunk\":" + chunk + "}}"),
            R"({"id":97,"err":{"isFatal":true,"isWarning":false,"userFriendlyMessage":"Cannot )"
            R"(generate the hillshade: the segment has no digital surface model. Please )"
            R"(generate the orthophoto first.","userFriendlyContext":"Hillshade Generation",)"
            R"("errorCode":"60HC","params":{},"contextCode":"hillshadeGeneration"}})");
  // A request that decodes reaches the export, which refuses it.
  EXPECT_EQ(Call(R"({"id":98,"cmd":"export_project_package_command","args":{"request":{)"
                 R"("project":["p","P",1,1],"projectChunks":[],"products":[],"imageMode":"link",)"
                 R"("destination":"/p.zip"}}})"),
            R"({"id":98,"err":{"isFatal":true,"isWarning":false,"userFriendlyMessage":"Select )"
            R"(at least one segment to export.","userFriendlyContext":"Project Export",)"
            R"("errorCode":"40PB","params":{},"contextCode":"projectExport"}})");
  // A bytes payload has no keys to read.
  socket_->SendBinary(R"({"id":99,"cmd":"splat_transform_info_command"})"
                      "\nraw bytes");
  // Sent on the socket directly, since the helper sends text frames. The first line carries the id
  // and command, so the refusal can still be matched to its call even though the arguments are raw
  // bytes.
  EXPECT_EQ(socket_->Receive(),
            "{\"id\":99,\"err\":" +
                wv::JsonString(Invalid("input", "splat_transform_info_command",
                                       "command splat_transform_info_command expected a value "
                                       "for key input but the IPC call used a bytes payload")) +
                "}");
  // Refused calls start nothing and tell nothing else.
  EXPECT_TRUE(app_->events().empty());
  // This pair of checks has to stay above the two calls that follow, because those record error
  // events in the same handle.
  EXPECT_FALSE(process::is_any_job_running());
  // Optional keys may be null or left out: the call decodes and reaches the
  // video import, which finds no engine among these resources.
  EXPECT_EQ(Call(R"({"id":96,"cmd":"add_video_based_chunk_command","args":{)"
                 R"("pathToProjectRoot":"/p","pathToVideoFileList":["/v.mp4"],)"
                 R"("deviceType":"rgbDrone","userPriors":null}})"),
            R"({"id":96,"ok":null})");
  // The video import answers null and reports its failure as an event, so the outcome has to be
  // read from the handle.
  const auto errors = app_->Payloads("add_chunk_command_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("\"errorCode\":\"72AC\""), std::string::npos) << errors[0];
  // A chunk request that decodes reaches the export, whose destination
  // does not exist: the answer is null, the failure an event.
  EXPECT_EQ(Call("{\"id\":95,\"cmd\":\"export_chunk_command\",\"args\":{\"request\":{"
                 "\"projectChunk\":" + chunk +
                 R"(,"destinationDir":"/nonexistent-export-destination","dtm":["geotiff"],)"
                 R"("crs":{"crs":"SPECIFIC_EPSG","epsgCode":2056}}}})"),
            R"({"id":95,"ok":null})");
  const auto export_errors = app_->Payloads("export_chunk_command_error");
  ASSERT_EQ(export_errors.size(), 1u);
  EXPECT_NE(export_errors[0].find("\"errorCode\":\"7EC\""), std::string::npos) << export_errors[0];
}

TEST_F(DispatcherTest, GeoidEpsgAndSizeCommandsOverTheBridge) {
  // GDAL from PATH: the resource folder has no bundled tools.
  testutil::ScratchDir resources("dispatcher_gdal");
  app_->SetFolder(common::BaseFolder::kResource, resources.path());
  // Keeps the app data inside the scratch folder, so that the geoid commands do not touch models
  // installed for the user running the test.
  app_->SetFolder(common::BaseFolder::kAppData, resources.Path("data"));
  // A null `requireProjected` counts as not given, so code 4326 is valid although the answer says
  // it is not projected. The two refused geoid calls carry a structured error object, unlike the
  // plain text of a decoding error.
  const struct {
    std::string call, answer;
  } cases[] = {
      {R"({"id":1,"cmd":"validate_epsg_code","args":{"epsgCode":4326,"requireProjected":null}})",
       R"({"id":1,"ok":{"valid":true,"epsgCode":4326,"message":"EPSG:4326 — WGS 84",)"
       R"("isProjected":false,"name":"WGS 84","rejection":null}})"},
      {R"({"id":2,"cmd":"import_geoid_model_command","args":{"sourcePath":"/g.tif","name":"G",)"
       R"("verticalEpsg":null}})",
       R"({"id":2,"err":{"isFatal":true,"isWarning":false,"userFriendlyMessage":"The geoid )"
       R"(model must be a GeoTIFF (.tif, .tiff) or GTX (.gtx) grid file.",)"
       R"("userFriendlyContext":"Geoid Model","errorCode":"55GMC","params":{},)"
       R"("contextCode":"geoidModel"}})"},
      {R"({"id":3,"cmd":"remove_geoid_model_command","args":{"model":{"id":"builtin-egm96-15",)"
       R"("name":"EGM96","fileName":"us_nga_egm96_15.tif","verticalEpsg":5773,"builtin":true}}})",
       R"({"id":3,"err":{"isFatal":true,"isWarning":false,"userFriendlyMessage":"This geoid )"
       R"(model is part of the application and cannot be removed.",)"
       R"("userFriendlyContext":"Geoid Model","errorCode":"159GMC","params":{},)"
       R"("contextCode":"geoidModel"}})"},
      {R"({"id":4,"cmd":"splat_export_sizes_command","args":{"streamDir":"","tilePlys":[]}})",
       R"({"id":4,"ok":{"streamBytes":0,"tilePlyBytes":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.call), c.answer) << c.call;
  EXPECT_TRUE(app_->events().empty());
}

TEST(CommandArgsTest, PayloadThatIsNoObject) {
  wv::Call call;
  call.name = "import_geoid_model_command";
  // An array, a text and null hold no keys, so each one is treated like an object without members:
  // the first required key of the row is reported missing, even though the array holds values that
  // would fit by position.
  for (const nlohmann::json& args : {nlohmann::json::array({"/g.tif", "G"}),
                                     nlohmann::json("text"), nlohmann::json()}) {
    call.args = args;
    EXPECT_EQ(decode_args(*find_command(call.name), call).error(),
              Invalid("sourcePath", "import_geoid_model_command",
                      "command import_geoid_model_command missing required key sourcePath"));
  }
  // Optional arguments read as none.
  call.name = "splat_transform_gpu_available_command";
  // The row has no arguments, so decoding succeeds although call.args is still the null from the
  // loop.
  EXPECT_EQ(decode_args(*find_command(call.name), call).value().size(), 0u);
  call.name = "georeference_chunk_based_on_exif_command";
  call.args = nlohmann::json::parse("{\"projectChunk\":" + ChunkText() + "}");
  auto decoded = decode_args(*find_command(call.name), call);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // One key was sent but two entries come back: an optional argument that was left out is stored
  // as empty, which lets get_optional return nullopt for it instead of failing on an unknown key.
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_NO_THROW(decoded->get<common::ProjectChunk>("projectChunk"));
  EXPECT_EQ(decoded->get_optional<bool>("checkControlGcps"), std::nullopt);
}

}  // namespace
}  // namespace corvane::lib
