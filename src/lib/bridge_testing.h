// For tests of command bodies as the front end reaches them: one call
// through the real loopback bridge and the command dispatcher, answered
// with the text of its answer frame.
#pragma once

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/common/app_handle.h"
#include "src/lib/dispatcher.h"

namespace corvane::lib::testing {

// Serves a bridge for `app`, sends `frame` over its event socket and
// answers the frame that comes back.
inline std::string CallOverBridge(const common::AppHandleRef& app, const std::string& frame) {
  ::platform::webview::App application;
  application.invoke = [app](::platform::webview::Call& call) {
    return invoke_handler(app, call);
  };
  ::platform::webview::Bridge bridge(std::move(application));
  EXPECT_TRUE(bridge.Listen(0).has_value());
  std::thread serving([&bridge] { bridge.Serve(false); });
  std::string answer;
  {
    const std::string host = "127.0.0.1:" + std::to_string(bridge.port());
    ::platform::webview::testing::Socket socket(bridge.port(), "/" + bridge.token() + "/ipc",
                                                host);
    EXPECT_EQ(socket.status(), 101);
    socket.Send(frame);
    answer = socket.Receive();
  }
  bridge.RequestExit();
  serving.join();
  return answer;
}

}  // namespace corvane::lib::testing
