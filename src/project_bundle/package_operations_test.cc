// Reading packages and checking image folders as the front end sees them:
// through the real bridge and the command dispatcher, on packages the test
// writes.
#include "src/project_bundle/package_operations.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/lib/dispatcher.h"

namespace corvane::project_bundle {
namespace {

namespace fs = std::filesystem;
namespace wv = ::platform::webview;
using nlohmann::ordered_json;

constexpr const char* kProject = "0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kChunk = "11111111-2222-4333-8444-555555555555";

// The bridge of an application whose package operations are the ones set
// up at start.
class BridgeFixture {
 public:
  BridgeFixture() {
    app_->Manage(make_package_operations());
    app_->SetFolder(common::BaseFolder::kAppData, fs::temp_directory_path());
    const common::AppHandleRef app = app_;
    wv::App application;
    application.invoke = [app](wv::Call& call) { return lib::invoke_handler(app, call); };
    bridge_.emplace(std::move(application));
    EXPECT_TRUE(bridge_->Listen(0).has_value());
    serving_ = std::thread([this] { bridge_->Serve(false); });
    socket_.emplace(bridge_->port(), "/" + bridge_->token() + "/ipc",
                    "127.0.0.1:" + std::to_string(bridge_->port()));
  }
  ~BridgeFixture() {
    socket_.reset();
    bridge_->RequestExit();
    serving_.join();
  }

  // The answer frame of one call.
  ordered_json Call(const std::string& command, const ordered_json& args) {
    ordered_json frame = {{"id", ++id_}, {"cmd", command}, {"args", args}};
    socket_->Send(frame.dump());
    return ordered_json::parse(socket_->Receive());
  }

 private:
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
  std::optional<wv::Bridge> bridge_;
  std::thread serving_;
  std::optional<wv::testing::Socket> socket_;
  int id_ = 0;
};

ordered_json Manifest() {
  ordered_json segment = {{"chunkId", kChunk},          {"chunkName", "North"},
                          {"chunkFormatVersion", 3},     {"exportedProducts", {"sparse"}},
                          {"imageCount", 2}};
  return {{"bundleFormatVersion", 1},
          {"appVersion", "1.2.3"},
          {"createdAt", 1700000000000},
          {"projectId", kProject},
          {"projectName", "Quarry"},
          {"segmentPath", "standard"},
          {"imageMode", "copy"},
          {"selectedProducts", {"sparse"}},
          {"segments", {segment}},
          {"files", {{{"path", std::string("chunks/") + kChunk + "/a.bin"}, {"size", 1},
                      {"mtime", 0}}}}};
}

std::string ProjectText(const std::string& id = kProject) {
  return R"({"projectId":")" + id + R"(","projectName":"Quarry","projectCreateUnixTimestamp":1,)"
         R"("projectLastModifiedUnixTimestamp":2})";
}

// The package: the given entries, none when the text is empty.
void WritePackage(const fs::path& path, const std::string& manifest, const std::string& project) {
  std::vector<MemoryEntry> entries;
  if (!manifest.empty()) entries.push_back({"manifest.json", manifest});
  if (!project.empty()) entries.push_back({"project.json", project});
  ASSERT_TRUE(write_zip(path, entries, {}, [](const ArchiveProgress&) {}, [] { return false; })
                  .has_value());
}

std::string WithChange(const std::function<void(ordered_json&)>& change) {
  ordered_json manifest = Manifest();
  change(manifest);
  return manifest.dump();
}

TEST(ReadPackageBridgeTest, AnswersAndRefusals) {
  struct Case {
    const char* what;
    std::string manifest;
    std::string project;
    std::string code;    // "" for an answer
    std::string detail;  // the one parameter's value
  };
  const std::string upper_chunk = "11111111-2222-4333-8444-55555555555A";
  const Case cases[] = {
      {"version 1.0", WithChange([](ordered_json& m) { m["bundleFormatVersion"] = 1.0; }),
       ProjectText(), "177PB", "no bundleFormatVersion"},
      {"version -1", WithChange([](ordered_json& m) { m["bundleFormatVersion"] = -1; }),
       ProjectText(), "177PB", "no bundleFormatVersion"},
      {"version \"1\"", WithChange([](ordered_json& m) { m["bundleFormatVersion"] = "1"; }),
       ProjectText(), "177PB", "no bundleFormatVersion"},
      {"version 0", WithChange([](ordered_json& m) { m["bundleFormatVersion"] = 0; }),
       ProjectText(), "", ""},
      {"version 2 without appVersion", WithChange([](ordered_json& m) {
         m["bundleFormatVersion"] = 2;
         m.erase("appVersion");
       }),
       ProjectText(), "187PB", "?"},
      {"version 2 with a numeric appVersion", WithChange([](ordered_json& m) {
         m["bundleFormatVersion"] = 2;
         m["appVersion"] = 7;
       }),
       ProjectText(), "187PB", "?"},
      {"version 2 of another layout", R"({"bundleFormatVersion":2,"appVersion":"9.0","segments":1})",
       ProjectText(), "187PB", "9.0"},
      {"chunk format 4", WithChange([](ordered_json& m) { m["segments"][0]["chunkFormatVersion"] = 4; }),
       ProjectText(), "187PB", "1.2.3"},
      {"braced project id",
       WithChange([](ordered_json& m) { m["projectId"] = std::string("{") + kProject + "}"; }),
       ProjectText(std::string("{") + kProject + "}"), "198PB",
       std::string("'{") + kProject + "}' is not a valid id"},
      {"misplaced hyphen",
       WithChange([](ordered_json& m) { m["projectId"] = "0b1f2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d"; }),
       ProjectText("0b1f2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d"), "198PB",
       "'0b1f2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d' is not a valid id"},
      {"no project.json", Manifest().dump(), "", "198PB", "'project.json' is missing"},
      {"no manifest.json", "", ProjectText(), "177PB", "'manifest.json' is missing"},
      {"tags twice", Manifest().dump(),
       R"({"projectId":")" + std::string(kProject) +
           R"(","projectName":"Q","projectCreateUnixTimestamp":1,)"
           R"("projectLastModifiedUnixTimestamp":2,"tags":[],"tags":["t"]})",
       "198PB", "'project.json': duplicate field `tags`"},
      {"other projects", Manifest().dump(), ProjectText("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
       "198PB", "the project and the manifest name different projects"},
      {"manifest without files", WithChange([](ordered_json& m) { m.erase("files"); }),
       ProjectText(), "198PB", "manifest.json: missing field `files`"},
      {"ids differing in case", WithChange([&](ordered_json& m) {
         m["segments"][0]["chunkId"] = "11111111-2222-4333-8444-55555555555a";
         m["segments"].push_back(m["segments"][0]);
         m["segments"][1]["chunkId"] = upper_chunk;
       }),
       ProjectText(), "198PB", "segment " + upper_chunk + " is listed twice"},
      {"ids in two forms", WithChange([](ordered_json& m) {
         m["segments"].push_back(m["segments"][0]);
         m["segments"][1]["chunkId"] = "11111111222243338444555555555555";
       }),
       ProjectText(), "198PB", "segment 11111111222243338444555555555555 is listed twice"},
  };
  testutil::ScratchDir scratch("read_package");
  BridgeFixture bridge;
  int index = 0;
  for (const Case& c : cases) {
    const fs::path path = scratch.Path(std::to_string(index++) + ".zip");
    WritePackage(path, c.manifest, c.project);
    const ordered_json frame =
        bridge.Call("read_project_package_command", {{"packagePath", path.string()}});
    if (c.code.empty()) {
      EXPECT_TRUE(frame.contains("ok")) << c.what << ": " << frame;
      continue;
    }
    ASSERT_TRUE(frame.contains("err")) << c.what << ": " << frame;
    const ordered_json& record = frame["err"];
    EXPECT_EQ(record["errorCode"], c.code) << c.what;
    EXPECT_EQ(record["userFriendlyContext"], "Project Import") << c.what;
    EXPECT_EQ(record["contextCode"], "projectImport") << c.what;
    ASSERT_EQ(record["params"].size(), 1u) << c.what << ": " << record;
    EXPECT_EQ(record["params"].front(), c.detail) << c.what;
    EXPECT_NE(record["userFriendlyMessage"].get<std::string>().find(c.detail), std::string::npos)
        << c.what;
  }
  testutil::WriteFile(scratch.Path("text.zip"), "plain text");
  const ordered_json not_zip =
      bridge.Call("read_project_package_command", {{"packagePath", scratch.Path("text.zip")}});
  EXPECT_EQ(not_zip["err"]["userFriendlyMessage"],
            "This file is not a Corvane project package, or it is damaged: not a zip archive");
}

TEST(ReadPackageBridgeTest, SummaryInKeyOrderWithDefaults) {
  testutil::ScratchDir scratch("read_summary");
  const fs::path path = scratch.Path("p.zip");
  // "files" twice: the second list counts.
  std::string manifest = Manifest().dump();
  manifest.insert(1, R"("files":[{"path":"chunks/x/first","size":9,"mtime":9}],)");
  WritePackage(path, manifest, ProjectText());
  BridgeFixture bridge;
  const ordered_json frame =
      bridge.Call("read_project_package_command", {{"packagePath", path.string()}});
  ASSERT_TRUE(frame.contains("ok")) << frame;
  const ordered_json& summary = frame["ok"];
  std::vector<std::string> keys;
  for (const auto& item : summary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "project"}));
  EXPECT_EQ(summary["manifest"]["files"], Manifest()["files"]);
  EXPECT_EQ(summary["manifest"]["segments"][0]["linkedImages"], nullptr);
  EXPECT_EQ(summary["project"].dump(),
            R"({"projectId":")" + std::string(kProject) +
                R"(","projectName":"Quarry","projectCreateUnixTimestamp":1,)"
                R"("projectLastModifiedUnixTimestamp":2,"tags":[],"chunkIdList":[],)"
                R"("selectedChunkIdList":[],"chunkReconstructionInfo":{},)"
                R"("pipelineSchemaName":null,"pipelineEnabled":false,"pipelineSchema":null})");
  // The import is not built yet.
  const ordered_json import = bridge.Call("import_project_package_command",
                                          {{"packagePath", path.string()}, {"imageFolders", ordered_json::object()}});
  EXPECT_EQ(import["err"], "`import_project_package_command` is not available in this build");
}

TEST(CheckImageFolderBridgeTest, CountsAndFirstMissing) {
  testutil::ScratchDir scratch("check_folder");
  fs::create_directories(scratch.Path("images/sub"));
  testutil::WriteFile(scratch.Path("images/a.jpg"), "abc");
  testutil::WriteFile(scratch.Path("images/b.jpg"), "abcde");
  testutil::WriteFile(scratch.Path("outside.jpg"), "abc");
  const std::string folder = scratch.Path("images").string();
  struct Case {
    std::string folder;
    ordered_json images;
    std::string answer;
  };
  const Case cases[] = {
      {folder, ordered_json::array(),
       R"({"imageCount":0,"missingCount":0,"mismatchedCount":0,"firstMissing":null})"},
      {folder,
       {{{"name", "a.jpg"}, {"size", 3}},
        {{"name", "b.jpg"}, {"size", 4}},
        {{"name", "../outside.jpg"}, {"size", 3}},
        {{"name", "missing.jpg"}},
        {{"name", "sub"}},
        {{"name", scratch.Path("outside.jpg").string()}},
        {{"name", "a.jpg"}, {"size", nullptr}},
        {{"name", "missing.jpg"}}},
       R"({"imageCount":8,"missingCount":5,"mismatchedCount":1,"firstMissing":"../outside.jpg"})"},
      {scratch.Path("absent").string(), {{{"name", "a.jpg"}}, {{"name", "b.jpg"}}},
       R"({"imageCount":2,"missingCount":2,"mismatchedCount":0,"firstMissing":"a.jpg"})"},
  };
  BridgeFixture bridge;
  for (const Case& c : cases) {
    const ordered_json frame = bridge.Call("check_package_image_folder_command",
                                           {{"folder", c.folder}, {"images", c.images}});
    EXPECT_EQ(frame["ok"].dump(), c.answer) << frame;
  }
}

}  // namespace
}  // namespace corvane::project_bundle
