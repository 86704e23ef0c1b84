// "system_info_command" as the front end sees it: through the real bridge
// and the command dispatcher.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/lib/dispatcher.h"
#include "src/system_info/system_info_command.h"

namespace corvane::system_info {
namespace {

namespace wv = ::platform::webview;

// The bridge serves on its own thread while this one plays the front end over a WebSocket; reply
// and log are checked after the serving thread has ended.
TEST(SystemInfoBridgeTest, AnswersTheThirteenKeysWithTheEngineMissing) {
  // A resource folder without the engine: the GPU probe fails, the command
  // does not.
  testutil::ScratchDir resources("system_info_bridge");
  auto handle = std::make_shared<common::RecordingAppHandle>();
  handle->SetFolder(common::BaseFolder::kResource, resources.path());
  common::AppHandleRef app = handle;
  wv::App application;
  application.invoke = [app](wv::Call& call) { return lib::invoke_handler(app, call); };
  wv::Bridge bridge(std::move(application));
  // Port 0 lets the system choose a free port; `bridge.port()` gives the number once this has
  // succeeded.
  ASSERT_TRUE(bridge.Listen(0).has_value());
  std::thread serving([&bridge] { bridge.Serve(false); });
  std::string answer;
  // Must exist before the request is sent, or the error line counted at the end would be missed.
  log::Capture capture;
  {
    const std::string host = "127.0.0.1:" + std::to_string(bridge.port());
    wv::testing::Socket socket(bridge.port(), "/" + bridge.token() + "/ipc", host);
    // 101 is HTTP's Switching Protocols, the answer to an accepted WebSocket upgrade.
    EXPECT_EQ(socket.status(), 101);
    socket.Send(R"({"id":7,"cmd":"system_info_command"})");
    answer = socket.Receive();
  }
  bridge.RequestExit();
  // Joined ahead of the fatal assertions below: if one returned early with the thread still
  // joinable, the thread's destructor would end the process.
  serving.join();

  // `ordered_json` keeps the keys as sent; plain `json` sorts them, and the comparison of key
  // order below would fail.
  const auto frame = nlohmann::ordered_json::parse(answer);
  ASSERT_TRUE(frame.contains("ok")) << answer;
  EXPECT_EQ(frame["id"], 7);
  const auto& info = frame["ok"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "osName", "osVersion", "kernelVersion", "cpuName", "cpuCores", "cpuThreads",
                      "cpuFrequency", "cpuArchitecture", "totalRam", "availableRam",
                      "dedicatedConnectedGpu", "connectedStorageDevices", "gpuProbeFailed"}));
  EXPECT_EQ(info["gpuProbeFailed"], true);
  EXPECT_EQ(info["dedicatedConnectedGpu"], nlohmann::ordered_json::array());
  EXPECT_EQ(info["connectedStorageDevices"], nlohmann::ordered_json::array());
  EXPECT_EQ(info["cpuArchitecture"], "x86_64");
  EXPECT_GT(info["cpuThreads"].get<std::uint64_t>(), 0u);
  EXPECT_GT(info["totalRam"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(capture.Messages(log::Level::kError, kSystemInfoTarget).size(), 1u);
}

}  // namespace
}  // namespace corvane::system_info
