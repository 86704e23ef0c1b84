// Reading packages and checking image folders as the front end sees them:
// through the real bridge and the command dispatcher, on packages the test
// writes.
#include "src/project_bundle/package_operations.h"

#include <unzip.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/lib/dispatcher.h"
#include "src/project_bundle/package_testing.h"

namespace corvane::project_bundle {
namespace {

namespace fs = std::filesystem;
namespace wv = ::platform::webview;
using nlohmann::ordered_json;

// The tests derive their variants from these two ids. `kChunk` has no letters, so the case about
// letter case sets an id of its own.
constexpr const char* kProject = "0b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kChunk = "11111111-2222-4333-8444-555555555555";

// The bridge of an application whose package operations are the ones set
// up at start.
class BridgeFixture {
 public:
  // The operations and the data folder are in place before the bridge starts to serve. Imports
  // land in "projects" below `data_folder`.
  explicit BridgeFixture(const fs::path& data_folder = fs::temp_directory_path()) {
    app_->Manage(make_package_operations());
    app_->SetFolder(common::BaseFolder::kAppData, data_folder);
    const common::AppHandleRef app = app_;
    wv::App application;
    application.invoke = [app](wv::Call& call) { return lib::invoke_handler(app, call); };
    bridge_.emplace(std::move(application));
    // Port 0 lets the system pick a free port. Listening has to come first, because the socket
    // below is built from the port and token of the bridge.
    EXPECT_TRUE(bridge_->Listen(0).has_value());
    // Serving gets its own thread so that the test's thread can send calls and wait for their
    // answers.
    serving_ = std::thread([this] { bridge_->Serve(false); });
    socket_.emplace(bridge_->port(), "/" + bridge_->token() + "/ipc",
                    "127.0.0.1:" + std::to_string(bridge_->port()));
  }
  // The order matters: the client closes, the bridge is told to stop, and the join waits until the
  // thread no longer uses `bridge_`. Destroying a thread that is still joinable would end the
  // process.
  ~BridgeFixture() {
    socket_.reset();
    bridge_->RequestExit();
    serving_.join();
  }

  // The answer frame of one call.
  ordered_json Call(const std::string& command, const ordered_json& args) {
    // The next frame received is taken as the answer, so calls have to be made one after another.
    ordered_json frame = {{"id", ++id_}, {"cmd", command}, {"args", args}};
    socket_->Send(frame.dump());
    return ordered_json::parse(socket_->Receive());
  }

  const common::RecordingAppHandle& app() const { return *app_; }

 private:
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
  std::optional<wv::Bridge> bridge_;
  std::thread serving_;
  std::optional<wv::testing::Socket> socket_;
  int id_ = 0;
};

// Together with `ProjectText()` this passes the reading checks, so a test that changes one thing
// sees the effect of that change alone. The listed file need not be in the package: reading does
// not look for it.
ordered_json Manifest() {
  ordered_json segment = {{"chunkId", kChunk},          {"chunkName", "North"},
                          {"chunkFormatVersion", 3},     {"exportedProducts", {"sparse"}},
                          {"imageCount", 2}};
  // In these braces {"sparse"} becomes an array of one string and {segment} an array of one
  // object, while a list made only of name and value pairs becomes an object. The extra braces
  // around the file make "files" an array.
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

// Leaves out the fields that have defaults, such as the tags and chunk lists; the summary test
// below compares what is filled in. The id can be changed to agree or disagree with the manifest.
std::string ProjectText(const std::string& id = kProject) {
  return R"({"projectId":")" + id + R"(","projectName":"Quarry","projectCreateUnixTimestamp":1,)"
         R"("projectLastModifiedUnixTimestamp":2})";
}

// The package: the given entries, none when the text is empty.
void WritePackage(const fs::path& path, const std::string& manifest, const std::string& project) {
  std::vector<MemoryEntry> entries;
  if (!manifest.empty()) entries.push_back({"manifest.json", manifest});
  if (!project.empty()) entries.push_back({"project.json", project});
  // The callbacks ignore progress and never cancel. ASSERT macros need a function returning void,
  // and a failure leaves only this helper, not the calling test.
  ASSERT_TRUE(write_zip(path, entries, {}, [](const ArchiveProgress&) {}, [] { return false; })
                  .has_value());
}

// Starts from a fresh manifest each time, so no case sees the change of another.
std::string WithChange(const std::function<void(ordered_json&)>& change) {
  ordered_json manifest = Manifest();
  change(manifest);
  return manifest.dump();
}

// Sends one package per case through the bridge and compares the error code and its single
// parameter. The table holds a case for each stage of reading: version, manifest, project and ids.
TEST(ReadPackageBridgeTest, AnswersAndRefusals) {
  struct Case {
    const char* what;
    std::string manifest;
    std::string project;
    std::string code;    // "" for an answer
    std::string detail;  // the one parameter's value
  };
  // Differs only in its last letter from the id the case below gives to the first segment.
  const std::string upper_chunk = "11111111-2222-4333-8444-55555555555A";
  // 1.0 is a float and "1" a string, so neither is an integer version. 0 is accepted, because only
  // a negative version or one above the newest is refused.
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
         // The version is judged before the manifest is decoded, so the missing field shows up
         // only as the "?" in the answer.
         m["bundleFormatVersion"] = 2;
         m.erase("appVersion");
       }),
       ProjectText(), "187PB", "?"},
      {"version 2 with a numeric appVersion", WithChange([](ordered_json& m) {
         // A number is not turned into text: only a string is shown as the version.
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
         // Gives the id a letter, so that the copy pushed next can differ from it in case alone.
         m["segments"][0]["chunkId"] = "11111111-2222-4333-8444-55555555555a";
         m["segments"].push_back(m["segments"][0]);
         // The first spelling is already in the set when this one comes, so the refusal quotes the
         // upper-case one.
         m["segments"][1]["chunkId"] = upper_chunk;
       }),
       ProjectText(), "198PB", "segment " + upper_chunk + " is listed twice"},
      {"ids in two forms", WithChange([](ordered_json& m) {
         m["segments"].push_back(m["segments"][0]);
         // The digits of `kChunk` without hyphens: another text, but the same UUID.
         m["segments"][1]["chunkId"] = "11111111222243338444555555555555";
       }),
       ProjectText(), "198PB", "segment 11111111222243338444555555555555 is listed twice"},
  };
  testutil::ScratchDir scratch("read_package");
  BridgeFixture bridge;
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, named by its position in the table.
    const fs::path path = scratch.Path(std::to_string(index++) + ".zip");
    WritePackage(path, c.manifest, c.project);
    const ordered_json frame =
        bridge.Call("read_project_package_command", {{"packagePath", path.string()}});
    if (c.code.empty()) {
      EXPECT_TRUE(frame.contains("ok")) << c.what << ": " << frame;
      continue;
    }
    // The fields of "err" are read below, so an answer of the other kind has to stop the test
    // here.
    ASSERT_TRUE(frame.contains("err")) << c.what << ": " << frame;
    const ordered_json& record = frame["err"];
    EXPECT_EQ(record["errorCode"], c.code) << c.what;
    EXPECT_EQ(record["userFriendlyContext"], "Project Import") << c.what;
    EXPECT_EQ(record["contextCode"], "projectImport") << c.what;
    ASSERT_EQ(record["params"].size(), 1u) << c.what << ": " << record;
    // Taken by position, since the parameter's name depends on the code, for instance "version"
    // for 187PB.
    EXPECT_EQ(record["params"].front(), c.detail) << c.what;
    EXPECT_NE(record["userFriendlyMessage"].get<std::string>().find(c.detail), std::string::npos)
        << c.what;
  }
  // Not a zip archive at all, so opening it fails before any entry is looked for.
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
  // Position 1 is just behind the opening brace, so the added list comes first and the real one
  // second. The parser keeps the later value. In "project.json" a repeated field is refused
  // instead, as the "tags twice" case shows.
  manifest.insert(1, R"("files":[{"path":"chunks/x/first","size":9,"mtime":9}],)");
  WritePackage(path, manifest, ProjectText());
  BridgeFixture bridge;
  const ordered_json frame =
      bridge.Call("read_project_package_command", {{"packagePath", path.string()}});
  ASSERT_TRUE(frame.contains("ok")) << frame;
  const ordered_json& summary = frame["ok"];
  // `ordered_json` keeps the order of the received text, so this checks the order in which the
  // answer was written.
  std::vector<std::string> keys;
  for (const auto& item : summary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "project"}));
  EXPECT_EQ(summary["manifest"]["files"], Manifest()["files"]);
  // The manifest has no such field; the answer says so with null rather than leaving it out.
  EXPECT_EQ(summary["manifest"]["segments"][0]["linkedImages"], nullptr);
  // Comparing the text fixes the key order and each default at once: empty lists and an empty
  // object, null for the schema fields and false for the switch.
  EXPECT_EQ(summary["project"].dump(),
            R"({"projectId":")" + std::string(kProject) +
                R"(","projectName":"Quarry","projectCreateUnixTimestamp":1,)"
                R"("projectLastModifiedUnixTimestamp":2,"tags":[],"chunkIdList":[],)"
                R"("selectedChunkIdList":[],"chunkReconstructionInfo":{},)"
                R"("pipelineSchemaName":null,"pipelineEnabled":false,"pipelineSchema":null})");
  // The import reads the package as reading does.
  const ordered_json import = bridge.Call("import_project_package_command",
                                          {{"packagePath", path.string()}, {"imageFolders", ordered_json::object()}});
  // The package passes the reading checks, and its segment has no linked images that would ask for
  // a folder. The import then stops at the segment record, which `WritePackage` never stores.
  EXPECT_EQ(import["err"]["errorCode"], "198PB") << import;
}

// Covers an empty list, a mix of good and bad names, and a folder that does not exist. None of
// them is an error: the answer holds counts.
TEST(CheckImageFolderBridgeTest, CountsAndFirstMissing) {
  testutil::ScratchDir scratch("check_folder");
  fs::create_directories(scratch.Path("images/sub"));
  // The lengths count: "a.jpg" has 3 bytes and "b.jpg" has 5.
  testutil::WriteFile(scratch.Path("images/a.jpg"), "abc");
  testutil::WriteFile(scratch.Path("images/b.jpg"), "abcde");
  testutil::WriteFile(scratch.Path("outside.jpg"), "abc");
  const std::string folder = scratch.Path("images").string();
  struct Case {
    std::string folder;
    ordered_json images;
    std::string answer;
  };
  // In the second case "b.jpg" has 5 bytes instead of 4 and is the one mismatch. Missing are
  // "../outside.jpg" and the absolute path, although that file exists, the folder "sub", and
  // "missing.jpg" twice, which makes 5. The first "a.jpg" matches and the second has no size to
  // compare. The mismatch comes earlier in the list but is not the first missing name.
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

// Only North and South get files on disk. East and West appear just as ids in the project's lists,
// which lets a test see whether an export leaves them out.
constexpr const char* kNorth = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kSouth = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kEast = "aaaaaaaa-0000-4000-8000-000000000003";
constexpr const char* kWest = "aaaaaaaa-0000-4000-8000-000000000004";

// A project of four segments, two of them (North and South) in
// `source`, with their images in "photos" beside it.
struct FourSegmentProject {
  // North gets two images and South one, so a mix-up of the segments changes the expected names
  // and totals.
  explicit FourSegmentProject(const testutil::ScratchDir& scratch)
      : north(testing::MakeSegment(scratch.Path("source"), kNorth, "North",
                                   scratch.Path("photos/north"), 2)),
        south(testing::MakeSegment(scratch.Path("source"), kSouth, "South",
                                   scratch.Path("photos/south"), 1)) {}

  // The project names all four segments whatever is exported. An empty `chunks` stands for North
  // and South.
  ordered_json Request(const std::string& mode, const fs::path& destination,
                       std::vector<const common::ProjectChunk*> chunks = {}) const {
    if (chunks.empty()) chunks = {&north, &south};
    ordered_json list = ordered_json::array();
    for (const common::ProjectChunk* chunk : chunks) {
      // Goes through the chunk's own JSON text, so the request carries the record as the
      // application writes it.
      list.push_back(ordered_json::parse(chunk->to_json().value()));
    }
    // The selection holds one exported segment and one that is not, and each segment has a
    // different reconstruction value, so a wrongly kept or swapped entry shows.
    ordered_json project = {{"projectId", kProject},
                            {"projectName", "Quarry"},
                            {"projectCreateUnixTimestamp", 1},
                            {"projectLastModifiedUnixTimestamp", 2},
                            {"tags", {"survey"}},
                            {"chunkIdList", {kNorth, kSouth, kEast, kWest}},
                            {"selectedChunkIdList", {kEast, kNorth}},
                            {"chunkReconstructionInfo",
                             {{kNorth, {{"n", 1}}}, {kSouth, 2}, {kEast, 3}, {kWest, 4}}}};
    return {{"request",
             {{"project", project},
              {"projectChunks", list},
              {"products", {"sparse"}},
              {"imageMode", mode},
              {"destination", destination.string()}}}};
  }

  common::ProjectChunk north;
  common::ProjectChunk south;
};

// The entry names of a zip file in their order.
std::vector<std::string> EntryNames(const fs::path& path) {
  // Reads the file with the zip library itself rather than through the package's own archive code,
  // so the check does not rest on what it tests.
  std::vector<std::string> names;
  unzFile zip = unzOpen64(path.c_str());
  // A file that can't be opened gives an empty list, which then fails the caller's comparison.
  if (zip == nullptr) return names;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    char name[1024];
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    names.emplace_back(name);
  }
  unzClose(zip);
  return names;
}

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order. Names with a leading dot are listed too, so a staging
  // folder left behind would show up.
  std::sort(names.begin(), names.end());
  return names;
}

// The entry names expected for a segment from `MakeSegment`: ten reconstruction files and the
// given number of images. The number is appended to "IMG_000", so the names hold for up to nine
// images.
std::vector<std::string> SegmentFileNames(const std::string& id, int images) {
  std::vector<std::string> names;
  for (const char* relative :
       {"recon/database.db", "recon/database.db-wal", "recon/sparse/0/cameras.bin",
        "recon/sparse/0/images.bin", "recon/sparse/0/points3D.bin", "recon/sparse_recon.ply",
        "recon/sparse_recon.ply.class", "recon/sparse_recon.ply.pcidx/index.json",
        "recon/sparse_recon.ply.pcidx/nodes/r.bin", "recon/sparse_recon.ply.vis"}) {
    names.push_back("chunks/" + id + "/" + relative);
  }
  for (int i = 1; i <= images; ++i) {
    names.push_back("chunks/" + id + "/source_images/IMG_000" + std::to_string(i) + ".JPG");
  }
  // The files of a segment are expected in name order, while the segments keep the order of the
  // request.
  std::sort(names.begin(), names.end());
  return names;
}

// Exports two segments with their images, looks into the package, reads it, imports it and
// compares each file with its source. A second import of the same package must then be refused.
TEST(PackageRoundTripTest, ExportCopyThenReadAndImport) {
  testutil::ScratchDir scratch("round_trip");
  const FourSegmentProject project(scratch);
  // A folder of its own, so that the listing after the export can show that nothing but the
  // package was left there.
  fs::create_directory(scratch.Path("out"));
  const fs::path package = scratch.Path("out/quarry.zip");
  BridgeFixture bridge(scratch.Path("data"));

  const ordered_json exported =
      bridge.Call("export_project_package_command", project.Request("copy", package));
  ASSERT_TRUE(exported.contains("ok")) << exported;
  // North brings 10 + 2 names and South 10 + 1, so 23 files are expected.
  std::vector<std::string> files = SegmentFileNames(kNorth, 2);
  for (const std::string& name : SegmentFileNames(kSouth, 1)) files.push_back(name);
  std::uint64_t total = 0;
  for (const std::string& name : files) {
    const std::string relative = name.substr(std::string("chunks/").size());
    const bool image = relative.find("/source_images/") != std::string::npos;
    // What is left after "chunks/" starts with the 36 characters of the id; the rest begins behind
    // the slash at position 36.
    const std::string id = relative.substr(0, 36);
    const std::string rest = relative.substr(37);
    // Images were copied from the photo folders and are measured there:
    // "source_images/IMG_0001.JPG" is cut to "/IMG_0001.JPG" and put behind "photos/north". Other
    // files are measured below "source".
    total += image ? fs::file_size(scratch.Path(std::string("photos/") +
                                                (id == kNorth ? "north" : "south") +
                                                rest.substr(rest.find('/'))))
                   : fs::file_size(scratch.Path("source/" + relative));
  }
  EXPECT_EQ(exported["ok"].dump(), R"({"status":"done","packagePath":")" + package.string() +
                                       R"(","segmentCount":2,"fileCount":)" +
                                       std::to_string(files.size()) + R"(,"totalBytes":)" +
                                       std::to_string(total) + "}");
  // The order is part of the check: manifest, project and segment records come before the first
  // data file.
  std::vector<std::string> entries = {"manifest.json", "project.json",
                                      std::string("segments/") + kNorth + ".json",
                                      std::string("segments/") + kSouth + ".json"};
  entries.insert(entries.end(), files.begin(), files.end());
  EXPECT_EQ(EntryNames(package), entries);
  EXPECT_EQ(FolderNames(scratch.Path("out")), std::vector<std::string>{"quarry.zip"});

  const std::vector<std::string> progress = bridge.app().Payloads("project_package_progress");
  ASSERT_FALSE(progress.empty());
  // Only the last report is compared; by then every file has to be counted as done.
  const ordered_json last = ordered_json::parse(progress.back());
  EXPECT_EQ(last["operation"], "export");
  EXPECT_EQ(last["filesDone"], files.size());
  EXPECT_EQ(last["filesTotal"], files.size());

  // Opened directly, because the answer of the reading command does not contain the segment
  // records.
  auto archive = open_archive(package);
  ASSERT_TRUE(archive.has_value());
  const nlohmann::json record =
      read_json_entry(*archive, std::string("segments/") + kNorth + ".json").value();
  // The stored record names its own folder with the placeholder, and paths below it start with the
  // placeholder instead of the folder on this disk.
  EXPECT_EQ(record["chunkPath"], "<segment>");
  EXPECT_EQ(record["imageOriginPath"], "<segment>/source_images");
  EXPECT_EQ(record["reconstructionInfo"]["sparseDirPath"], "<segment>/recon/sparse");
  EXPECT_EQ(record["reconstructionInfo"]["dbPath"], "<segment>/recon/database.db");
  EXPECT_EQ(record["imageExtractedInformationList"][1]["path"],
            "<segment>/source_images/IMG_0002.JPG");
  const nlohmann::json stored_project = read_json_entry(*archive, "project.json").value();
  // The lists are cut down to the exported segments: the selection of East and North becomes North
  // alone, and the values of East and West are gone.
  EXPECT_EQ(stored_project["chunkIdList"], (nlohmann::json{kNorth, kSouth}));
  EXPECT_EQ(stored_project["selectedChunkIdList"], (nlohmann::json{kNorth}));
  EXPECT_EQ(stored_project["chunkReconstructionInfo"],
            (nlohmann::json{{kNorth, {{"n", 1}}}, {kSouth, 2}}));
  EXPECT_EQ(stored_project["tags"], (nlohmann::json{"survey"}));

  const ordered_json read = bridge.Call("read_project_package_command", {{"packagePath", package}});
  ASSERT_TRUE(read.contains("ok")) << read;
  // The images travel inside the package in copy mode, so no folder is asked for and the empty
  // `imageFolders` below is enough.
  EXPECT_EQ(read["ok"]["manifest"]["segments"][0]["linkedImages"], nullptr);
  EXPECT_EQ(read["ok"]["manifest"]["selectedProducts"], (ordered_json{"sparse"}));

  const ordered_json import_args = {{"packagePath", package}, {"imageFolders", ordered_json::object()}};
  const ordered_json imported = bridge.Call("import_project_package_command", import_args);
  ASSERT_TRUE(imported.contains("ok")) << imported;
  const ordered_json& answer = imported["ok"];
  const fs::path target = scratch.Path("data/projects") / kProject;
  EXPECT_EQ(answer["status"], "done");
  EXPECT_EQ(answer["projectRootPath"], target.string());
  EXPECT_EQ(answer["appVersion"], "0.9.5");
  // The chunks are read by index below, so a wrong number must stop the test here.
  ASSERT_EQ(answer["chunks"].size(), 2u);
  const ordered_json& north = answer["chunks"][0];
  // The paths must name the final folder. One below the staging folder would point to nothing
  // after the rename.
  EXPECT_EQ(north["chunkPath"], (target / kNorth).string());
  EXPECT_EQ(north["imageOriginPath"], (target / kNorth / "source_images").string());
  EXPECT_EQ(north["reconstructionInfo"]["sparseDirPath"], (target / kNorth / "recon/sparse").string());
  EXPECT_EQ(north["imageExtractedInformationList"][0]["path"],
            (target / kNorth / "source_images/IMG_0001.JPG").string());
  EXPECT_EQ(answer["chunks"][1]["chunkPath"], (target / kSouth).string());
  for (const std::string& name : files) {
    const std::string relative = name.substr(std::string("chunks/").size());
    // Unpacked files lie below the target under their entry name without the leading "chunks/".
    const fs::path copy = target / relative;
    const bool image = relative.find("/source_images/") != std::string::npos;
    const fs::path original =
        image ? scratch.Path(std::string("photos/") +
                             (relative.starts_with(kNorth) ? "north/" : "south/") +
                             copy.filename().string())
              : scratch.Path("source/" + relative);
    EXPECT_EQ(testutil::ReadFile(copy), testutil::ReadFile(original)) << name;
    // The file time has to come through the package as well; a copy stamped with the time of the
    // import would be newer than its source.
    EXPECT_EQ(fs::last_write_time(copy) - fs::last_write_time(original) <
                  std::chrono::seconds(1),
              true)
        << name;
  }
  // Nothing else may stand beside the project, so the staging folder has to be gone after a
  // success too.
  EXPECT_EQ(FolderNames(scratch.Path("data/projects")), std::vector<std::string>{kProject});

  // The target now exists, and an import never merges into it or replaces it.
  const ordered_json again = bridge.Call("import_project_package_command", import_args);
  EXPECT_EQ(again["err"]["errorCode"], "207PB") << again;
  EXPECT_EQ(again["err"]["params"]["path"], target.string());
}

// In link mode the images stay outside the package, so the import needs a folder for them and
// checks it against the recorded names and sizes.
TEST(PackageRoundTripTest, LinkedImagesNeedTheirFolder) {
  testutil::ScratchDir scratch("round_trip_link");
  const FourSegmentProject project(scratch);
  const fs::path package = scratch.Path("linked.zip");
  BridgeFixture bridge(scratch.Path("data"));
  const ordered_json exported = bridge.Call("export_project_package_command",
                                            project.Request("link", package, {&project.north}));
  ASSERT_TRUE(exported.contains("ok")) << exported;
  const ordered_json read = bridge.Call("read_project_package_command", {{"packagePath", package}});
  const ordered_json& linked = read["ok"]["manifest"]["segments"][0]["linkedImages"];
  EXPECT_EQ(linked.dump(),
            R"({"originalFolderName":"north","originalFolderPath":")" +
                scratch.Path("photos/north").string() +
                R"(","images":[{"name":"IMG_0001.JPG","size":15},{"name":"IMG_0002.JPG","size":15}]})");
  // The ten reconstruction files only: the two images are listed under "linkedImages" and not
  // among the files.
  EXPECT_EQ(read["ok"]["manifest"]["files"].size(), 10u);

  fs::create_directory(scratch.Path("moved"));
  fs::copy_file(scratch.Path("photos/north/IMG_0001.JPG"), scratch.Path("moved/IMG_0001.JPG"));
  // The right name with 12 bytes where 15 are recorded, so only the size gives it away.
  testutil::WriteFile(scratch.Path("moved/IMG_0002.JPG"), "another size");
  // No folder at all, a good folder chosen for another segment's id, and a folder with one image
  // of the wrong size. The last counts as one missing image, and the number is sent as a
  // floating-point value.
  const struct {
    ordered_json folders;
    std::string code;
    ordered_json params;
  } refusals[] = {
      {ordered_json::object(), "226PB", {{"segment", "North"}}},
      {{{kSouth, scratch.Path("photos/north").string()}}, "226PB", {{"segment", "North"}}},
      {{{kNorth, scratch.Path("moved").string()}}, "216PB", {{"missing", 1.0}, {"segment", "North"}}},
  };
  for (const auto& c : refusals) {
    const ordered_json frame = bridge.Call("import_project_package_command",
                                           {{"packagePath", package}, {"imageFolders", c.folders}});
    EXPECT_EQ(frame["err"]["errorCode"], c.code) << frame;
    EXPECT_EQ(frame["err"]["params"], c.params) << frame;
  }
  // The folders are checked before anything is written, so the refusals must not have created the
  // project.
  EXPECT_FALSE(fs::exists(scratch.Path("data/projects") / kProject));

  const fs::path chosen = scratch.Path("photos/north");
  const ordered_json imported = bridge.Call(
      "import_project_package_command",
      {{"packagePath", package}, {"imageFolders", {{kNorth, chosen.string()}}}});
  ASSERT_TRUE(imported.contains("ok")) << imported;
  const ordered_json& north = imported["ok"]["chunks"][0];
  // Linked images are used where they are: the record points to the chosen folder, and no
  // "source_images" folder is made in the project.
  EXPECT_EQ(north["imageOriginPath"], chosen.string());
  EXPECT_EQ(north["imageExtractedInformationList"][1]["path"], (chosen / "IMG_0002.JPG").string());
  EXPECT_FALSE(fs::exists(scratch.Path("data/projects") / kProject / kNorth / "source_images"));
}

// A package written entry by entry, with one segment record.
void WriteOneSegmentPackage(const fs::path& path, const nlohmann::json& record,
                            std::vector<testing::CraftedEntry> files = {}) {
  // The file list is rebuilt from the given entries, so names and sizes agree with the archive,
  // and a refusal comes from the entry or record under test rather than from a mismatch.
  ordered_json manifest = Manifest();
  manifest["files"] = ordered_json::array();
  for (const testing::CraftedEntry& file : files) {
    manifest["files"].push_back({{"path", file.name}, {"size", file.data.size()}, {"mtime", 0}});
  }
  std::vector<testing::CraftedEntry> entries = {
      {"manifest.json", manifest.dump()},
      {"project.json", ProjectText()},
      {std::string("segments/") + kChunk + ".json", record.dump()}};
  entries.insert(entries.end(), files.begin(), files.end());
  testing::WriteCraftedZip(path, entries);
}

// Each package differs from a good one in a single point: a record that claims another folder, an
// entry or a path that climbs out, and an absolute path to somewhere else. The first three must
// fail without leaving anything, the last must import without that path.
TEST(ImportPackageTest, CraftedPackages) {
  testutil::ScratchDir scratch("crafted");
  common::ProjectChunk chunk;
  chunk.chunk_id = common::Uuid::Parse(kChunk).value();
  chunk.chunk_name = "North";
  // Written with placeholders, as an export stores it.
  chunk.chunk_path = "<segment>";
  chunk.reconstruction_info.sparse_dir_path = "<segment>/recon/sparse";
  const nlohmann::json good = chunk.to_json_value().value();
  const std::string file = std::string("chunks/") + kChunk + "/recon/sparse/0/cameras.bin";
  const fs::path projects = scratch.Path("projects");
  const fs::path target = projects / kProject;

  nlohmann::json elsewhere = good;
  elsewhere["chunkPath"] = "/elsewhere";
  nlohmann::json etc = good;
  // A plain absolute path, not a placeholder: it is emptied with a warning and does not fail the
  // import.
  etc["reconstructionInfo"]["denseDirPath"] = "/etc";
  nlohmann::json named = good;
  // Starts with the placeholder, so it is resolved as a portable path, and its ".." parts fail the
  // whole package.
  named["reconstructionInfo"]["meshDirPath"] = "<segment>/../../etc";

  const struct {
    const char* what;
    nlohmann::json record;
    std::vector<testing::CraftedEntry> files;
    std::string detail;  // "" when the import succeeds
  } cases[] = {
      {"chunkPath elsewhere", elsewhere, {},
       std::string("the record of segment ") + kChunk + " does not keep its own folder"},
      {"climbing entry", good,
       {{std::string("chunks/") + kChunk + "/../../../escape.txt", "x"}},
       std::string("'chunks/") + kChunk + "/../../../escape.txt' is not a safe file name"},
      {"climbing portable path", named, {{file, "cams"}},
       "/reconstructionInfo/meshDirPath: '..' is not a plain file or folder name"},
      {"outside path dropped", etc, {{file, "cams"}}, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    const fs::path package = scratch.Path(std::to_string(index++) + ".zip");
    WriteOneSegmentPackage(package, c.record, c.files);
    auto app = std::make_shared<common::RecordingAppHandle>();
    ProgressReporter progress("import", app);
    log::Capture capture;
    // Called directly rather than through the bridge, which lets the test choose the projects
    // folder and catch the log.
    const auto outcome =
        import_package({package, projects, {}}, progress, [] { return false; });
    if (!c.detail.empty()) {
      ASSERT_FALSE(outcome.has_value()) << c.what;
      EXPECT_EQ(outcome.error().error_code, "198PB") << c.what;
      EXPECT_EQ(outcome.error().user_friendly_message, "The project package is damaged: " + c.detail)
          << c.what;
      EXPECT_FALSE(fs::exists(target)) << c.what;
      // Three ".." parts lead from the segment's folder through staging and the projects folder up
      // to the scratch folder, so that is where the entry would have landed.
      EXPECT_FALSE(fs::exists(scratch.Path("escape.txt"))) << c.what;
      // The folder may not exist yet: the first case is refused before the import creates it. From
      // then on it has to be empty, which rules out a leftover staging folder as well.
      if (fs::exists(projects)) {
        EXPECT_TRUE(fs::is_empty(projects)) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << c.what << ": " << outcome.error().user_friendly_message;
    const common::ProjectChunk& imported = outcome->done->chunks.at(0);
    EXPECT_EQ(imported.chunk_path, (target / kChunk).string());
    // Only the outside path is emptied; the portable path beside it is still resolved.
    EXPECT_EQ(imported.reconstruction_info.dense_dir_path, "");
    EXPECT_EQ(imported.reconstruction_info.sparse_dir_path, (target / kChunk / "recon/sparse").string());
    // The capture belongs to this one case, so the count shows that the path was reported exactly
    // once.
    EXPECT_EQ(capture.Count(log::Level::kWarn,
                            "Project package: segment 'North' drops the outside path at "
                            "/reconstructionInfo/denseDirPath"),
              1);
    EXPECT_EQ(testutil::ReadFile(target / kChunk / "recon/sparse/0/cameras.bin"), "cams");
  }
}

// Stops the import at two late points, during unpacking and at the final rename. Both times the
// staging folder already exists and has to be removed.
TEST(ImportPackageTest, CancelAndFailedRenameLeaveNoFolder) {
  testutil::ScratchDir scratch("import_cancel");
  common::ProjectChunk chunk;
  chunk.chunk_id = common::Uuid::Parse(kChunk).value();
  chunk.chunk_path = "<segment>";
  const fs::path package = scratch.Path("p.zip");
  WriteOneSegmentPackage(package, chunk.to_json_value().value(),
                         {{std::string("chunks/") + kChunk + "/a.bin", "a"},
                          {std::string("chunks/") + kChunk + "/b.bin", "b"}});
  const fs::path projects = scratch.Path("projects");

  auto app = std::make_shared<common::RecordingAppHandle>();
  ProgressReporter progress("import", app);
  // Cancelled once unpacking has reported its start.
  const auto cancelled =
      import_package({package, projects, {}}, progress,
                     [&app] { return !app->Payloads("project_package_progress").empty(); });
  // A cancel comes back as a value without `done`, not as an error.
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->done.has_value());
  EXPECT_EQ(cancelled->to_json().value(), R"({"status":"cancelled"})");
  // The projects folder itself stays, since the import made it before staging; only its content
  // has to be gone.
  EXPECT_TRUE(fs::is_empty(projects));

  PackageSystem system;
  // Stands in for the rename, so unpacking and rewriting have fully succeeded when the failure
  // comes.
  system.rename_folder = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::directory_not_empty);
  };
  const auto renamed = import_package({package, projects, {}}, progress, [] { return false; }, system);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().error_code, "235PB");
  // 39 is the number Linux gives to this error, so the text holds on that platform.
  EXPECT_EQ(renamed.error().user_friendly_message,
            "Unpacking the project package failed: Directory not empty (os error 39)");
  EXPECT_TRUE(fs::is_empty(projects));
}

}  // namespace
}  // namespace corvane::project_bundle
