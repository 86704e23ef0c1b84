// For tests of command bodies: runs one call of a command through its row
// in the command table on the calling thread, as the dispatcher runs it
// (decoding first; a decoding failure or a throwing body is answered as the
// dispatcher answers it), and returns its one answer as "ok <json>" or
// "err <json>".
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/webview/bridge.h"
#include "platform/webview/host.h"
#include "platform/webview/testing/client.h"
#include "src/lib/command_table.h"
#include "src/lib/dispatcher.h"

namespace corvane::lib::testing {

// Runs `call` by the row of its name, which must run `body`; answers an
// error text naming the fault when there is no such row or it runs
// another body.
inline void RunCall(CommandHandler body, const common::AppHandleRef& app,
                    ::platform::webview::Call& call) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) {
    call.reply->RejectText("no command row " + call.name);
  } else if (row->handler != body) {
    call.reply->RejectText("the row of " + call.name + " runs another body");
  } else {
    run_command(*row, app, call);
  }
}

inline std::string RunBody(CommandHandler body, const common::AppHandleRef& app,
                           const std::string& name, const std::string& args_json) {
  std::string answer;
  ::platform::webview::Call call;
  call.name = name;
  call.args = nlohmann::json::parse(args_json);
  call.reply = std::make_shared<::platform::webview::Reply>(
      [&answer](bool ok, std::string json) { answer = (ok ? "ok " : "err ") + json; });
  RunCall(body, app, call);
  return answer;
}

// Sends one call frame through a real loopback bridge served by the
// dispatcher with `app`, and returns the answer frame's text. Tests that
// use it link platform_webview_test_page.
inline std::string BridgeAnswer(const common::AppHandleRef& app, const std::string& frame) {
  ::platform::webview::App application;
  application.invoke = [app](::platform::webview::Call& call) { return invoke_handler(app, call); };
  ::platform::webview::Bridge bridge(std::move(application));
  if (!bridge.Listen(0).has_value()) return "no bridge";
  std::thread serving([&bridge] { bridge.Serve(false); });
  std::string answer;
  {
    const std::string host = "127.0.0.1:" + std::to_string(bridge.port());
    ::platform::webview::testing::Socket socket(bridge.port(), "/" + bridge.token() + "/ipc",
                                                host);
    if (socket.status() == 101) {
      socket.Send(frame);
      answer = socket.Receive();
    }
  }
  bridge.RequestExit();
  serving.join();
  return answer;
}

}  // namespace corvane::lib::testing
