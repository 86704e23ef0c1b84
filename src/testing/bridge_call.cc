/*
 * Runs a command through the bridge on a second thread while the calling thread plays the front
 * end over a socket. Commands reach lib::invoke_handler through the bridge, and events return
 * through the handle's Emit to the same socket. The collected frames can then be searched by event
 * name, and cancel_at_stage builds a callback that sends a cancel while the call is still running.
 */
#include "src/testing/bridge_call.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/lib/dispatcher.h"

namespace corvane::testing {
namespace {

namespace wv = ::platform::webview;
using Json = nlohmann::ordered_json;

// Events go to the bridge; folders are the test's.
class BridgeHandle : public common::RecordingAppHandle {
 public:
  std::expected<void, std::string> Emit(std::string_view event,
                                        std::string_view json_payload) override {
    return bridge->Emit(event, json_payload);
  }
  // Not owned. Emit dereferences it unchecked, so it must be set before a command runs; it is set
  // late because the bridge's invoke callback already needs the handle.
  wv::Bridge* bridge = nullptr;
};

}  // namespace

std::vector<BridgeFrame> run_bridge_call(const BridgeCall& call) {
  auto handle = std::make_shared<BridgeHandle>();
  handle->SetFolder(common::BaseFolder::kResource, call.resources);
  if (!call.app_data.empty()) handle->SetFolder(common::BaseFolder::kAppData, call.app_data);
  handle->Manage(std::make_shared<app_state::AppState>(common::HardwareInfo{}, call.capability));
  common::AppHandleRef app = handle;
  wv::App application;
  application.invoke = [app](wv::Call& c) { return lib::invoke_handler(app, c); };
  wv::Bridge bridge(std::move(application));
  handle->bridge = &bridge;
  // Port 0 lets the system pick a free port, so the actual one is read from bridge.port() below.
  if (!bridge.Listen(0)) throw std::runtime_error("the bridge cannot listen");
  std::thread serving([&bridge] { bridge.Serve(false); });
  std::vector<BridgeFrame> frames;
  {
    const std::string host = "127.0.0.1:" + std::to_string(bridge.port());
    wv::testing::Socket socket(bridge.port(), "/" + bridge.token() + "/ipc", host);
    const Json request = {{"id", 1}, {"cmd", call.command}, {"args", call.args}};
    socket.Send(request.dump());
    while (true) {
      const Json frame = Json::parse(socket.Receive());
      if (frame.contains("event")) {
        frames.push_back({frame["event"].get<std::string>(), frame["payload"]});
        if (call.on_frame) {
          if (const std::string send = call.on_frame(frames.back()); !send.empty()) {
            socket.Send(send);
          }
        }
      } else if (frame["id"] == 1) {
        // The answer to id 1 ends the loop, while the answer to a call sent by on_frame, such as
        // id 2, is dropped. An "err" value is returned like an "ok" one, not thrown.
        frames.push_back({"", frame.contains("ok") ? frame["ok"] : frame["err"]});
        break;
      }
    }
  }
  bridge.RequestExit();
  serving.join();
  return frames;
}

// The pointers refer into `frames`, so that vector must outlive them and stay unchanged.
std::vector<const BridgeFrame*> frames_named(const std::vector<BridgeFrame>& frames,
                                             const std::string& name) {
  std::vector<const BridgeFrame*> found;
  for (const BridgeFrame& frame : frames) {
    if (frame.event == name) found.push_back(&frame);
  }
  return found;
}

std::vector<std::string> frame_names(const std::vector<BridgeFrame>& frames) {
  std::vector<std::string> names;
  for (const BridgeFrame& frame : frames) names.push_back(frame.event);
  return names;
}

std::function<std::string(const BridgeFrame&)> cancel_at_stage(std::string name,
                                                                std::string stage) {
  return [name = std::move(name), stage = std::move(stage)](const BridgeFrame& frame) {
    // value() throws on JSON that is not an object, so the type is checked first.
    if (frame.event != name || !frame.payload.is_object()) return std::string();
    if (frame.payload.value("stage", std::string()) != stage) return std::string();
    return std::string(R"({"id":2,"cmd":"cancel_running_task_command"})");
  };
}

}  // namespace corvane::testing
