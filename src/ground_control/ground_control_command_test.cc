// The GCP commands as the front end sees them: through the real bridge and
// the command dispatcher, on chunks made from the stored golden chunk.
#include "src/ground_control/ground_control_command.h"

#include <fcntl.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;
using nlohmann::json;

// Drives the ground control commands as JSON text through the bridge and compares the answer frame
// and the event that come back. A test builds a chunk with Chunk, Gcp, Obs and Crs, passes it as
// an argument to Call, and reads the changed chunk out of the event payload through Info. The
// commands get their whole state from that argument, so cases that start from the same chunk don't
// affect each other, and a test that needs a history must feed each payload into the next call.
// What the tests in a fixture do share is the recorded event list and the scratch directory, whose
// "data" folder serves as the app data folder.
class GroundControlBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
    app_->SetFolder(common::BaseFolder::kAppData, scratch_.Path("data"));
  }

  // The answer frame of one call through the bridge, and the one event it
  // sent (null when none).
  std::pair<json, json> Call(const std::string& cmd, json args) {
    // The recorder keeps the events of earlier calls too, so the count taken here is what
    // separates this call's event from older ones. The call has to come between the two readings.
    const std::size_t before = app_->events().size();
    const std::string answer = lib::testing::BridgeAnswer(
        app_, json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    const auto events = app_->events();
    // At most one new event is allowed. This is an EXPECT, so a second event fails the test but
    // the call still returns, with the last event as its result.
    EXPECT_LE(events.size(), before + 1) << cmd;
    json event = nullptr;
    if (events.size() > before) {
      // The recorded payload is JSON text and is parsed here, so callers can index into it like
      // the answer frame.
      event = json{{"name", events.back().name}, {"payload", json::parse(events.back().payload)}};
    }
    return {json::parse(answer), event};
  }

  // The golden chunk with `gcps` as its list and every stale flag false.
  static json Chunk(json gcps = json::array()) {
    // The file is parsed afresh on each call, so a test may change its chunk without touching
    // another's. A braced list of Gcp objects arrives here as a JSON array, because only pairs
    // that start with a string would form an object.
    json chunk = json::parse(
        testutil::ReadFile(std::string(SUITE_SOURCE_DIR) + "/src/common/testdata/chunk_map.json"));
    json& info = chunk["georeferenceInfo"]["groundControlInfo"];
    info["gcpList"] = std::move(gcps);
    // All three flags start false, so a true flag in a result was set by the command under test.
    info["triangulationStale"] = info["visibilityStale"] = info["errorEstimationStale"] = false;
    info["originalCrs"] = nullptr;
    return chunk;
  }
  // The position is fixed at 1, 2, 3 and the source fields are null, so an expected value such as
  // 48.1 can't come from the starting GCP. The status is taken as given and is not derived from
  // the observations: "used" with an empty list is possible.
  static json Gcp(const std::string& id, std::string status = "unused", json observations = json::array()) {
    return json{{"id", id},           {"name", id},          {"kind", "control"},
                {"axis", nullptr},    {"lat", 1.0},          {"lon", 2.0},
                {"alt", 3.0},         {"stdEast", nullptr},  {"stdNorth", nullptr},
                {"stdUp", nullptr},   {"sourceX", nullptr},  {"sourceY", nullptr},
                {"sourceZ", nullptr}, {"observationList", std::move(observations)},
                {"status", status},   {"colorHex", "#F87171"}};
  }
  // The pixels are stored as floating point even when a test passes 1. The JSON library compares
  // numbers by value, so 8.0 here still equals an integer 8.
  static json Obs(const std::string& image, double x, double y) {
    return json{{"imageName", image}, {"pixelX", x}, {"pixelY", y}};
  }
  // By default there is no EPSG code and the height is ellipsoidal. SPECIFIC_EPSG with the default
  // null code is how the tests below set up a missing code.
  static json Crs(const std::string& mode, json code = nullptr, json height = {{"kind", "ellipsoidal"}}) {
    return json{{"mode", mode}, {"epsgCode", code}, {"label", "L"}, {"heightReference", height}};
  }
  // Works on result events only: the payload must be a chunk, since reading a missing key from
  // const JSON is undefined. Check the event name first. It returns a copy, so keep that in a
  // named variable before holding a reference to its "gcpList".
  static json Info(const json& event) { return event["payload"]["georeferenceInfo"]["groundControlInfo"]; }

  // Declared before app_, so it is destroyed after it and outlives the handle that is given a path
  // inside it.
  testutil::ScratchDir scratch_{"ground_control"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

// A refused edit is still an ok frame with null; success or failure shows in the event name. Only
// arguments that can't be read give an "err" frame, as the last call shows.
TEST_F(GroundControlBridgeTest, ListCommandsAnswerNullAndSendOneEvent) {
  const json chunk = Chunk({Gcp("G1", "used", {Obs("a.jpg", 1, 2)}), Gcp("D"), Gcp("D")});
  const json wgs84 = {{"sourceCrs", Crs("WGS84")}, {"x", 48.1}, {"y", 11.5}, {"z", 520}};
  struct Case {
    std::string cmd;
    json args;
    std::string event;
    std::string code;  // of the error record; empty for a result
    json params;
  };
  // Ids are trimmed when adding but not when looking up: " G1 " collides with G1 and is reported
  // as "G1", while removing " G1" finds nothing and reports the id with its space. Matching is
  // case sensitive, so "g1" can be added beside G1 and "A.jpg" is not the observation of "a.jpg".
  // For observation commands an unknown GCP and an unknown image have separate codes, such as
  // 740GC and 742GC, and the second also names the image.
  const Case cases[] = {
      {"add_gcp_command", {{"gcpId", " \t"}, {"name", "n"}, {"kind", "control"}, {"coordinate", wgs84}},
       "add_gcp_command_error", "730GC", json::object()},
      {"add_gcp_command", {{"gcpId", " G1 "}, {"name", "n"}, {"kind", "control"}, {"coordinate", wgs84}},
       "add_gcp_command_error", "731GC", {{"id", "G1"}}},
      {"add_gcp_command", {{"gcpId", "g1"}, {"name", "n"}, {"kind", "orientation"}, {"coordinate", wgs84}},
       "add_gcp_command_result", "", nullptr},
      {"remove_gcp_command", {{"gcpId", " G1"}}, "remove_gcp_command_error", "700GC", {{"id", " G1"}}},
      {"remove_gcp_command", {{"gcpId", "D"}}, "remove_gcp_command_result", "", nullptr},
      {"set_gcp_kind_command", {{"gcpId", "X"}}, "set_gcp_kind_command_error", "710GC", {{"id", "X"}}},
      {"add_gcp_observation_command", {{"gcpId", "X"}, {"imageName", "a.jpg"}, {"pixelX", 1}, {"pixelY", 2}},
       "add_gcp_observation_command_error", "720GC", {{"id", "X"}}},
      {"update_gcp_observation_command", {{"gcpId", "X"}, {"imageName", "a.jpg"}, {"pixelX", 1}, {"pixelY", 2}},
       "update_gcp_observation_command_error", "740GC", {{"id", "X"}}},
      {"update_gcp_observation_command", {{"gcpId", "G1"}, {"imageName", "b.jpg"}, {"pixelX", 1}, {"pixelY", 2}},
       "update_gcp_observation_command_error", "742GC", {{"id", "G1"}, {"image", "b.jpg"}}},
      {"remove_gcp_observation_command", {{"gcpId", "X"}, {"imageName", "a.jpg"}},
       "remove_gcp_observation_command_error", "760GC", {{"id", "X"}}},
      {"remove_gcp_observation_command", {{"gcpId", "G1"}, {"imageName", "A.jpg"}},
       "remove_gcp_observation_command_error", "762GC", {{"id", "G1"}, {"image", "A.jpg"}}},
  };
  for (const Case& c : cases) {
    // The cases are const, so the arguments are copied before the shared chunk is added to them.
    json args = c.args;
    args["projectChunk"] = chunk;
    auto [frame, event] = Call(c.cmd, args);
    EXPECT_EQ(frame, (json{{"id", 1}, {"ok", nullptr}})) << c.cmd;
    ASSERT_FALSE(event.is_null()) << c.cmd;
    EXPECT_EQ(event["name"], c.event) << c.cmd;
    // A result's payload is a chunk and has none of the error record fields checked below.
    if (c.code.empty()) continue;
    const json& record = event["payload"];
    EXPECT_EQ(record["errorCode"], c.code);
    EXPECT_EQ(record["params"], c.params) << c.code;
    EXPECT_EQ(record["isFatal"], true);
    EXPECT_EQ(record["userFriendlyContext"], "Ground Control");
    EXPECT_EQ(record["contextCode"], "groundControl");
  }
  // Both GCPs of one id go together; a "kind" of "Control" is refused
  // before any event.
  auto [removed_frame, removed] = Call("remove_gcp_command", {{"projectChunk", chunk}, {"gcpId", "D"}});
  // The chunk held G1, D and D, so one entry left means that both D entries went.
  ASSERT_EQ(Info(removed)["gcpList"].size(), 1u);
  auto [refused, none] = Call("add_gcp_command", {{"projectChunk", chunk}, {"gcpId", "Z"}, {"name", ""},
                                                  {"kind", "Control"}, {"coordinate", wgs84}});
  EXPECT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(none.is_null());
}

// Pins down which edits make which later results stale. Adding a GCP touches visibility only,
// removing one touches all three, changing the kind touches none, and any observation edit touches
// triangulation and error estimation but not visibility.
TEST_F(GroundControlBridgeTest, StaleFlagsStatusAndObservations) {
  const json chunk = Chunk({Gcp("G1", "used", {Obs("a.jpg", 1, 2)})});
  struct Case {
    std::string cmd;
    json args;
    std::array<bool, 3> stale;  // triangulation, visibility, error estimation
    std::string status;
    std::size_t observations;
  };
  const json wgs84 = {{"sourceCrs", Crs("WGS84")}, {"x", 1}, {"y", 2}, {"z", 3}};
  // Status and observation count are read from the first list entry. For the add case that is
  // still G1, which shows that adding N leaves it "used" with one observation. An observation edit
  // turns "used" into "identified", or into "unused" once the last observation is gone. Adding
  // a.jpg again keeps the count at 1, whereas b.jpg raises it to 2.
  const Case cases[] = {
      {"add_gcp_command", {{"gcpId", "N"}, {"name", " "}, {"kind", "control"}, {"coordinate", wgs84}},
       {false, true, false}, "used", 1},
      {"remove_gcp_command", {{"gcpId", "G1"}}, {true, true, true}, "", 0},
      {"set_gcp_kind_command", {{"gcpId", "G1"}}, {false, false, false}, "used", 1},
      {"add_gcp_observation_command", {{"gcpId", "G1"}, {"imageName", "a.jpg"}, {"pixelX", 5}, {"pixelY", 6}},
       {true, false, true}, "identified", 1},
      {"add_gcp_observation_command", {{"gcpId", "G1"}, {"imageName", "b.jpg"}, {"pixelX", 5}, {"pixelY", 6}},
       {true, false, true}, "identified", 2},
      {"update_gcp_observation_command", {{"gcpId", "G1"}, {"imageName", "a.jpg"}, {"pixelX", 5}, {"pixelY", 6}},
       {true, false, true}, "identified", 1},
      {"remove_gcp_observation_command", {{"gcpId", "G1"}, {"imageName", "a.jpg"}},
       {true, false, true}, "unused", 0},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["projectChunk"] = chunk;
    auto [frame, event] = Call(c.cmd, args);
    // Must hold before Info is called, because an error record has no georeferenceInfo to read.
    ASSERT_EQ(event["name"], c.cmd + "_result") << event.dump();
    const json info = Info(event);
    EXPECT_EQ(info["triangulationStale"], c.stale[0]) << c.cmd;
    EXPECT_EQ(info["visibilityStale"], c.stale[1]) << c.cmd;
    EXPECT_EQ(info["errorEstimationStale"], c.stale[2]) << c.cmd;
    // Removing G1 empties the list, so there is no first entry to look at.
    if (c.status.empty()) continue;
    EXPECT_EQ(info["gcpList"][0]["status"], c.status) << c.cmd;
    EXPECT_EQ(info["gcpList"][0]["observationList"].size(), c.observations) << c.cmd;
  }
  // The command takes no target kind: it flips the present one, here from control to orientation.
  auto [f, toggled] = Call("set_gcp_kind_command", {{"projectChunk", chunk}, {"gcpId", "G1"}});
  EXPECT_EQ(Info(toggled)["gcpList"][0]["kind"], "orientation");
  auto [g, updated] = Call("add_gcp_observation_command", {{"projectChunk", chunk}, {"gcpId", "G1"},
                                                          {"imageName", "a.jpg"}, {"pixelX", 7.5}, {"pixelY", 8}});
  // Comparing the whole array shows that the second a.jpg replaced the pixels 1, 2 instead of
  // being appended or ignored.
  EXPECT_EQ(Info(updated)["gcpList"][0]["observationList"], json::array({Obs("a.jpg", 7.5, 8)}));
}

// Runs 33 adds in a row to check what depends on earlier ones: the colour, which follows the
// position in the list, and the original CRS, which the first add sets.
TEST_F(GroundControlBridgeTest, AddingTrimsColoursAndKeepsTheFirstCrs) {
  json chunk = Chunk();
  const json local = {{"sourceCrs", Crs("LOCAL")}, {"x", 100}, {"y", 0}, {"z", 0}};
  const json wgs84 = {{"sourceCrs", Crs("WGS84")}, {"x", 48.1}, {"y", 11.5}, {"z", 520}};
  // Only the first GCP is LOCAL and has spaces around its id; the other 32 are WGS84. The blank
  // name is replaced by the trimmed id, so the first entry is called "G1".
  for (int i = 0; i < 33; ++i) {
    auto [frame, event] = Call("add_gcp_command", {{"projectChunk", chunk},
                                                   {"gcpId", i == 0 ? "  G1 " : fmt::format("P{}", i)},
                                                   {"name", " "}, {"kind", "control"},
                                                   {"coordinate", i == 0 ? local : wgs84}});
    ASSERT_EQ(event["name"], "add_gcp_command_result") << event.dump();
    // Each result becomes the next input. Without this every add would start from an empty list
    // and get index 0.
    chunk = event["payload"];
  }
  const json info = chunk["georeferenceInfo"]["groundControlInfo"];
  const json& first = info["gcpList"][0];
  EXPECT_EQ(first["id"], "G1");
  EXPECT_EQ(first["name"], "G1");
  // For LOCAL, x is a distance to the east: 100, 0 lands on latitude 0 with a small positive
  // longitude, and sourceX keeps the 100 as entered. For WGS84, x is the latitude, hence 48.1 in
  // the next entry.
  EXPECT_EQ(first["lat"], 0.0);
  EXPECT_GT(first["lon"].get<double>(), 0.0);
  EXPECT_EQ(first["sourceX"], 100.0);
  EXPECT_EQ(info["gcpList"][1]["lat"], 48.1);
  EXPECT_EQ(info["gcpList"][1]["colorHex"], "#FB923C");
  // Index 32 lies far enough along to show that the colours repeat and don't run out.
  EXPECT_EQ(info["gcpList"][32]["colorHex"], "#F87171");
  // The 32 later WGS84 adds must not overwrite the CRS of the first one.
  EXPECT_EQ(info["originalCrs"]["mode"], "LOCAL");
  // The stored id was trimmed to "G1", but the lookup takes " G1" literally and fails.
  auto [f, missing] = Call("remove_gcp_command", {{"projectChunk", chunk}, {"gcpId", " G1"}});
  EXPECT_EQ(missing["payload"]["errorCode"], "700GC");
}


// The order of the roles gives the meaning of the columns, and their number is the column count a
// row is measured against.
json Layout(json crs, json separator, std::vector<std::string> roles) {
  return json{{"sourceCrs", std::move(crs)}, {"separator", std::move(separator)}, {"columnRoles", roles}};
}
const json kComma = {{"kind", "comma"}};
const json kSpace = {{"kind", "whitespace"}};

// An import that fails at any stage, from opening the file to converting coordinates, sends an
// error record and no chunk.
TEST_F(GroundControlBridgeTest, FailedImportsSendOnlyTheirRecord) {
  const std::vector<std::string> id_e_n_h = {"gcp_id", "coord_e", "coord_n", "coord_h"};
  struct Case {
    std::string path;
    std::string text;  // written to the path when not empty
    json layout;
    std::string code;
    json params;
  };
  const std::string file = scratch_.Path("points.txt").string();
  const Case cases[] = {
      {"", "", Layout(Crs("WGS84"), kComma, id_e_n_h), "583GC", json::object()},
      {scratch_.Path("missing.txt").string(), "", Layout(Crs("WGS84"), kComma, id_e_n_h), "583GC",
       json::object()},
      {scratch_.path().string(), "", Layout(Crs("WGS84"), kComma, id_e_n_h), "1349GCP",
       {{"detail", "Is a directory (os error 21)"}}},
      {file, std::string("\xFF\xFE" "A\0", 4), Layout(Crs("WGS84"), kComma, id_e_n_h), "1349GCP",
       {{"detail", "stream did not contain valid UTF-8"}}},
      {file, "# header\nA 1 2", Layout(Crs("WGS84"), kSpace, id_e_n_h), "596GC",
       {{"expected", "4"}, {"line", "2"}, {"found", 3.0}}},
      {file, "A,,2,3", Layout(Crs("WGS84"), kComma, id_e_n_h), "1373GCP",
       {{"value", ""}, {"column", "coord_e"}, {"line", "1"}}},
      {file, "A,1,2,3", Layout(Crs("SPECIFIC_EPSG"), kComma, id_e_n_h), "612GC",
       {{"detail", "SPECIFIC_EPSG source CRS chosen but no EPSG code provided"}}},
  };
  for (const Case& c : cases) {
    // An empty text leaves the path alone, which the missing file and the directory cases need.
    // The other cases reuse one file, so it must be written right before each call.
    if (!c.text.empty()) testutil::WriteFile(c.path, c.text);
    auto [frame, event] = Call("load_gcp_file_command", {{"projectChunk", Chunk({Gcp("OLD")})},
                                                         {"gcpFilePath", c.path},
                                                         {"importConfig", c.layout}});
    EXPECT_EQ(frame, (json{{"id", 1}, {"ok", nullptr}})) << c.code;
    ASSERT_EQ(event["name"], "load_gcp_file_command_error") << event.dump();
    EXPECT_EQ(event["payload"]["errorCode"], c.code);
    EXPECT_EQ(event["payload"]["params"], c.params) << c.code;
    EXPECT_EQ(event["payload"]["contextCode"], "groundControl");
  }
  // Looks at the events of all cases together, so a result sent by any of them fails here.
  EXPECT_TRUE(app_->Payloads("load_gcp_file_command_result").empty());
}

// Covers how rows become GCPs and what an import resets in the chunk.
TEST_F(GroundControlBridgeTest, ImportsGroupRowsAndReplaceTheList) {
  // Rows with the same id form one GCP, and the first row fixes its position: A stays at 48.1
  // although its second row says 40. The row without an id is given GCP_0001, and the later row
  // that spells out GCP_0001 joins it, which makes two observations at latitude 47. B's empty
  // image name is kept as an observation with an empty name.
  const std::string path = scratch_.WriteText(
      "gcps.csv",
      "# id, image, x, y, e, n, h\r\n"
      "A,a.jpg,1,2,48.1,11.5,500\r\n"
      "A,b.jpg,3,4,40,10,1\r\n"
      ",c.jpg,5,6,47,8,400\r\n"
      "A,c.jpg,7,8,48.1,11.5,500\r\n"
      "GCP_0001,d.jpg,9,10,1,1,1\r\n"
      "B,,11,12,46,7,300\r\n").string();
  // The old entry has the same id as an imported one and is a "used" control point. Afterwards A
  // is a "pending" orientation point, so it was replaced and not merged.
  json chunk = Chunk({Gcp("A", "used")});
  json& info = chunk["georeferenceInfo"]["groundControlInfo"];
  // These fields are given values that differ from what the import should leave, so the checks at
  // the end can tell a reset from a field that was never touched.
  info["visibilityStale"] = true;
  info["lastTriangulationReportFilePath"] = "/old/report.txt";
  info["originalCrs"] = {{"mode", "LOCAL"}, {"epsgCode", nullptr}, {"label", ""}, {"heightReference", nullptr}};
  auto [frame, event] = Call(
      "load_gcp_file_command",
      {{"projectChunk", chunk},
       {"gcpFilePath", path},
       {"importConfig", Layout(Crs("WGS84"), kComma,
                               {"gcp_id", "image_name", "pixel_x", "pixel_y", "coord_e", "coord_n", "coord_h"})}});
  ASSERT_EQ(event["name"], "load_gcp_file_command_result") << event.dump();
  const json result = Info(event);
  const json& list = result["gcpList"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["id"], "A");
  EXPECT_EQ(list[0]["lat"], 48.1);
  EXPECT_EQ(list[0]["sourceX"], 48.1);
  // A has three observations and becomes "pending", while GCP_0001 has two and becomes
  // "identified".
  EXPECT_EQ(list[0]["status"], "pending");
  EXPECT_EQ(list[0]["kind"], "orientation");
  EXPECT_EQ(list[0]["observationList"].size(), 3u);
  EXPECT_EQ(list[1]["id"], "GCP_0001");
  EXPECT_EQ(list[1]["lat"], 47.0);
  EXPECT_EQ(list[1]["observationList"].size(), 2u);
  EXPECT_EQ(list[1]["status"], "identified");
  EXPECT_EQ(list[1]["colorHex"], "#FB923C");
  EXPECT_EQ(list[2]["observationList"][0]["imageName"], "");
  EXPECT_FALSE(result["visibilityStale"].get<bool>());
  EXPECT_EQ(result["lastTriangulationReportFilePath"], "");
  // Unlike adding a single GCP, an import replaces an original CRS that is already set.
  EXPECT_EQ(result["originalCrs"]["mode"], "WGS84");
  EXPECT_EQ(result["originalCrs"]["label"], "L");
}

TEST_F(GroundControlBridgeTest, ImportsWithoutIdsMergeByCoordinatesAndNeedNoConversionWithout) {
  struct Case {
    std::string text;
    std::vector<std::string> roles;
    json crs;
    std::vector<std::string> ids;
    std::vector<std::size_t> observations;
  };
  // Without an id column, rows are grouped by position: 10 and 10.0000000001 count as the same
  // place, 11 does not. The merged second row still uses up a number, so the third row becomes
  // GCP_0003 and not GCP_0002.
  const Case cases[] = {
      {"a.jpg 1 2 10 20 5\nb.jpg 3 4 10.0000000001 20 5\nc.jpg 5 6 11 20 5\n",
       {"image_name", "pixel_x", "pixel_y", "coord_e", "coord_n", "coord_h"}, Crs("LOCAL"),
       {"GCP_0001", "GCP_0003"}, {2, 1}},
      // No coordinates: the missing EPSG code never matters.
      {"P a.jpg 1 2\nP b.jpg 3 4\n", {"gcp_id", "image_name", "pixel_x", "pixel_y"},
       Crs("SPECIFIC_EPSG"), {"P"}, {2}},
  };
  for (const Case& c : cases) {
    const std::string path = scratch_.WriteText("rows.txt", c.text).string();
    auto [frame, event] = Call("load_gcp_file_command", {{"projectChunk", Chunk()},
                                                         {"gcpFilePath", path},
                                                         {"importConfig", Layout(c.crs, kSpace, c.roles)}});
    ASSERT_EQ(event["name"], "load_gcp_file_command_result") << event.dump();
    const json info = Info(event);
    const json& list = info["gcpList"];
    // Has to be an ASSERT, since the loop indexes the list by the number of expected ids.
    ASSERT_EQ(list.size(), c.ids.size()) << list.dump();
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(list[i]["id"], c.ids[i]);
      EXPECT_EQ(list[i]["observationList"].size(), c.observations[i]);
    }
  }
}

TEST_F(GroundControlBridgeTest, GeoidHeightsAreLiftedOntoTheEllipsoid) {
  // A constant 47.3 m grid over 40..50° N, 0..20° E.
  const fs::path store = scratch_.Path("data") / "geoid_models";
  fs::create_directories(store);
  // Four columns by two rows of 5° cells, starting at 0° E and 40° N, need exactly the eight
  // values written below.
  std::string grid = "ncols 4\nnrows 2\nxllcorner 0\nyllcorner 40\ncellsize 5\n";
  for (int i = 0; i < 8; ++i) grid += "47.3 ";
  // The test needs gdal_translate on the machine and fails without it. Float64 matters: 32-bit
  // values near 47 are about 4e-6 apart, which is coarser than the 1e-6 tolerance used below.
  pp::Command translate;
  translate.program = "gdal_translate";
  translate.args = {"-q", "-of", "GTiff", "-ot", "Float64", "-a_srs", "EPSG:4326",
                    scratch_.WriteText("grid.asc", grid).string(), (store / "flat.tif").string()};
  translate.stdout_mode = translate.stderr_mode = pp::Stdio::kPipe;
  auto made = process::output(translate);
  ASSERT_TRUE(made.has_value() && made->status.success());
  auto geoid = [](const std::string& file) {
    return json{{"kind", "geoid"},
                {"model", {{"id", "m-" + file}, {"name", "M"}, {"fileName", file}, {"verticalEpsg", nullptr}, {"builtin", false}}}};
  };
  struct Case {
    json crs;
    double lat, lon;
    std::string code;  // empty: lifted by 47.3
  };
  // The first point lies in the middle of the grid. The second names a model file that doesn't
  // exist, and the third is at 30° S, outside the grid; both are refused instead of being stored
  // with an uncorrected height.
  const Case cases[] = {
      {Crs("WGS84", nullptr, geoid("flat.tif")), 45.0, 10.0, ""},
      {Crs("WGS84", nullptr, geoid("gone.tif")), 45.0, 10.0, "66GS"},
      {Crs("WGS84", nullptr, geoid("flat.tif")), -30.0, 10.0, "68GS"},
  };
  for (const Case& c : cases) {
    auto [frame, event] = Call("add_gcp_command", {{"projectChunk", Chunk()}, {"gcpId", "G"}, {"name", "G"},
                                                   {"kind", "control"},
                                                   {"coordinate", {{"sourceCrs", c.crs}, {"x", c.lat}, {"y", c.lon}, {"z", 100}}}});
    if (c.code.empty()) {
      ASSERT_EQ(event["name"], "add_gcp_command_result") << event.dump();
      // 100 above the geoid plus the grid's 47.3 gives 147.3 above the ellipsoid. The entered 100
      // survives in sourceZ.
      EXPECT_NEAR(Info(event)["gcpList"][0]["alt"].get<double>(), 147.3, 1e-6);
      EXPECT_EQ(Info(event)["gcpList"][0]["sourceZ"], 100.0);
    } else {
      ASSERT_EQ(event["name"], "add_gcp_command_error") << event.dump();
      EXPECT_EQ(event["payload"]["errorCode"], c.code);
      EXPECT_EQ(event["payload"]["userFriendlyContext"], "Ground Control");
    }
  }
}

TEST_F(GroundControlBridgeTest, LargeUtmImportAgreesWithCs2cs) {
  // 100,000 rows of distinct points of UTM zone 32N, one GCP each.
  std::string file, points;
  for (int i = 0; i < 100000; ++i) {
    // The points form a grid of 400 by 250, and i / 400 is an integer division that picks the row.
    // For i = 401 this gives e = 400250.5, n = 5200300.25 and h = 401. The heights repeat after
    // 700 points, but the pairs of e and n don't.
    const double e = 400000 + (i % 400) * 250.5, n = 5200000 + (i / 400) * 300.25, h = i % 700;
    // Both texts are written in the same order, which is what allows list entry i to be compared
    // with output line i later.
    file += fmt::format("P{},{},{},{}\n", i, e, n, h);
    points += fmt::format("{} {} {}\n", e, n, h);
  }
  const std::string path = scratch_.WriteText("utm.csv", file).string();
  auto [frame, event] = Call("load_gcp_file_command",
                             {{"projectChunk", Chunk()}, {"gcpFilePath", path},
                              {"importConfig", Layout(Crs("SPECIFIC_EPSG", 32632), kComma,
                                                      {"gcp_id", "coord_e", "coord_n", "coord_h"})}});
  ASSERT_EQ(event["name"], "load_gcp_file_command_result");
  const json info = Info(event);
    const json& list = info["gcpList"];
  ASSERT_EQ(list.size(), 100000u);

  // The points reach cs2cs as a file on its standard input. The descriptor must stay open until
  // process::output has run, so input has to live at least that long.
  pp::Fd input(::open(scratch_.WriteText("cs2cs_in.txt", points).c_str(), O_RDONLY | O_CLOEXEC));
  pp::Command cs2cs;
  cs2cs.program = "cs2cs";
  // Without -f, cs2cs prints angles as degrees, minutes and seconds, which the number parsing
  // below can't read. The longlat target makes it print longitude before latitude.
  cs2cs.args = {"-f", "%.12f", "EPSG:32632", "+to", "+proj=longlat", "+datum=WGS84"};
  cs2cs.stdin_mode = pp::Stdio::kFd;
  cs2cs.fds[0] = input.get();
  cs2cs.stdout_mode = cs2cs.stderr_mode = pp::Stdio::kPipe;
  auto out = process::output(cs2cs);
  ASSERT_TRUE(out.has_value() && out->status.success());
  std::istringstream lines(out->stdout_bytes);
  std::size_t i = 0;
  // 1 mm is about 9e-9° of latitude and 1.3e-8° of longitude here.
  for (double lon, lat, h; lines >> lon >> lat >> h; ++i) {
    ASSERT_LT(i, list.size());
    ASSERT_NEAR(list[i]["lat"].get<double>(), lat, 9e-9) << i;
    ASSERT_NEAR(list[i]["lon"].get<double>(), lon, 1.3e-8) << i;
    ASSERT_NEAR(list[i]["alt"].get<double>(), h, 1e-3) << i;
  }
  // The loop also ends at the first text that isn't a number. Without this count, empty or cut-off
  // output would pass.
  EXPECT_EQ(i, 100000u);
}

}  // namespace
}  // namespace corvane::ground_control
