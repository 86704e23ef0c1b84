// The GCP commands as the front end sees them: through the real bridge and
// the command dispatcher, on chunks made from the stored golden chunk.
#include "src/ground_control/ground_control_command.h"

#include <fcntl.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/lib/dispatcher.h"
#include "src/process/process_registry.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;
namespace wv = ::platform::webview;
using nlohmann::json;

class GroundControlBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
    app_->SetFolder(common::BaseFolder::kAppData, scratch_.Path("data"));
  }

  // The answer frame of one call through the bridge, and the one event it
  // sent (null when none).
  std::pair<json, json> Call(const std::string& cmd, json args) {
    const std::size_t before = app_->events().size();
    common::AppHandleRef app = app_;
    wv::App application;
    application.invoke = [app](wv::Call& call) { return lib::invoke_handler(app, call); };
    wv::Bridge bridge(std::move(application));
    EXPECT_TRUE(bridge.Listen(0).has_value());
    std::thread serving([&bridge] { bridge.Serve(false); });
    std::string answer;
    {
      const std::string host = "127.0.0.1:" + std::to_string(bridge.port());
      wv::testing::Socket socket(bridge.port(), "/" + bridge.token() + "/ipc", host);
      EXPECT_EQ(socket.status(), 101);
      socket.Send(json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
      answer = socket.Receive();
    }
    bridge.RequestExit();
    serving.join();
    const auto events = app_->events();
    EXPECT_LE(events.size(), before + 1) << cmd;
    json event = nullptr;
    if (events.size() > before) {
      event = json{{"name", events.back().name}, {"payload", json::parse(events.back().payload)}};
    }
    return {json::parse(answer), event};
  }

  // The golden chunk with `gcps` as its list and every stale flag false.
  static json Chunk(json gcps = json::array()) {
    json chunk = json::parse(
        testutil::ReadFile(std::string(SUITE_SOURCE_DIR) + "/src/common/testdata/chunk_map.json"));
    json& info = chunk["georeferenceInfo"]["groundControlInfo"];
    info["gcpList"] = std::move(gcps);
    info["triangulationStale"] = info["visibilityStale"] = info["errorEstimationStale"] = false;
    info["originalCrs"] = nullptr;
    return chunk;
  }
  static json Gcp(const std::string& id, std::string status = "unused", json observations = json::array()) {
    return json{{"id", id},           {"name", id},          {"kind", "control"},
                {"axis", nullptr},    {"lat", 1.0},          {"lon", 2.0},
                {"alt", 3.0},         {"stdEast", nullptr},  {"stdNorth", nullptr},
                {"stdUp", nullptr},   {"sourceX", nullptr},  {"sourceY", nullptr},
                {"sourceZ", nullptr}, {"observationList", std::move(observations)},
                {"status", status},   {"colorHex", "#F87171"}};
  }
  static json Obs(const std::string& image, double x, double y) {
    return json{{"imageName", image}, {"pixelX", x}, {"pixelY", y}};
  }
  static json Crs(const std::string& mode, json code = nullptr, json height = {{"kind", "ellipsoidal"}}) {
    return json{{"mode", mode}, {"epsgCode", code}, {"label", "L"}, {"heightReference", height}};
  }
  static json Info(const json& event) { return event["payload"]["georeferenceInfo"]["groundControlInfo"]; }

  testutil::ScratchDir scratch_{"ground_control"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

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
    json args = c.args;
    args["projectChunk"] = chunk;
    auto [frame, event] = Call(c.cmd, args);
    EXPECT_EQ(frame, (json{{"id", 1}, {"ok", nullptr}})) << c.cmd;
    ASSERT_FALSE(event.is_null()) << c.cmd;
    EXPECT_EQ(event["name"], c.event) << c.cmd;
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
  ASSERT_EQ(Info(removed)["gcpList"].size(), 1u);
  auto [refused, none] = Call("add_gcp_command", {{"projectChunk", chunk}, {"gcpId", "Z"}, {"name", ""},
                                                  {"kind", "Control"}, {"coordinate", wgs84}});
  EXPECT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(none.is_null());
}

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
    ASSERT_EQ(event["name"], c.cmd + "_result") << event.dump();
    const json info = Info(event);
    EXPECT_EQ(info["triangulationStale"], c.stale[0]) << c.cmd;
    EXPECT_EQ(info["visibilityStale"], c.stale[1]) << c.cmd;
    EXPECT_EQ(info["errorEstimationStale"], c.stale[2]) << c.cmd;
    if (c.status.empty()) continue;
    EXPECT_EQ(info["gcpList"][0]["status"], c.status) << c.cmd;
    EXPECT_EQ(info["gcpList"][0]["observationList"].size(), c.observations) << c.cmd;
  }
  auto [f, toggled] = Call("set_gcp_kind_command", {{"projectChunk", chunk}, {"gcpId", "G1"}});
  EXPECT_EQ(Info(toggled)["gcpList"][0]["kind"], "orientation");
  auto [g, updated] = Call("add_gcp_observation_command", {{"projectChunk", chunk}, {"gcpId", "G1"},
                                                          {"imageName", "a.jpg"}, {"pixelX", 7.5}, {"pixelY", 8}});
  EXPECT_EQ(Info(updated)["gcpList"][0]["observationList"], json::array({Obs("a.jpg", 7.5, 8)}));
}

TEST_F(GroundControlBridgeTest, AddingTrimsColoursAndKeepsTheFirstCrs) {
  json chunk = Chunk();
  const json local = {{"sourceCrs", Crs("LOCAL")}, {"x", 100}, {"y", 0}, {"z", 0}};
  const json wgs84 = {{"sourceCrs", Crs("WGS84")}, {"x", 48.1}, {"y", 11.5}, {"z", 520}};
  for (int i = 0; i < 33; ++i) {
    auto [frame, event] = Call("add_gcp_command", {{"projectChunk", chunk},
                                                   {"gcpId", i == 0 ? "  G1 " : fmt::format("P{}", i)},
                                                   {"name", " "}, {"kind", "control"},
                                                   {"coordinate", i == 0 ? local : wgs84}});
    ASSERT_EQ(event["name"], "add_gcp_command_result") << event.dump();
    chunk = event["payload"];
  }
  const json info = chunk["georeferenceInfo"]["groundControlInfo"];
  const json& first = info["gcpList"][0];
  EXPECT_EQ(first["id"], "G1");
  EXPECT_EQ(first["name"], "G1");
  EXPECT_EQ(first["lat"], 0.0);
  EXPECT_GT(first["lon"].get<double>(), 0.0);
  EXPECT_EQ(first["sourceX"], 100.0);
  EXPECT_EQ(info["gcpList"][1]["lat"], 48.1);
  EXPECT_EQ(info["gcpList"][1]["colorHex"], "#FB923C");
  EXPECT_EQ(info["gcpList"][32]["colorHex"], "#F87171");
  EXPECT_EQ(info["originalCrs"]["mode"], "LOCAL");
  auto [f, missing] = Call("remove_gcp_command", {{"projectChunk", chunk}, {"gcpId", " G1"}});
  EXPECT_EQ(missing["payload"]["errorCode"], "700GC");
}

}  // namespace
}  // namespace corvane::ground_control
