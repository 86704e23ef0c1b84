// For tests of command bodies: decodes a call's JSON arguments by the
// command's row, runs the body on the calling thread and returns its one
// answer as "ok <json>" or "err <json>" (a decoding failure is answered as
// the dispatcher answers it).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/webview/host.h"
#include "src/command/command_args.h"

namespace corvane::command::testing {

inline std::string RunBody(CommandHandler body, const common::AppHandleRef& app,
                           const std::string& name, const std::string& args_json) {
  std::string answer;
  ::platform::webview::Call call;
  call.name = name;
  call.args = nlohmann::json::parse(args_json);
  call.reply = std::make_shared<::platform::webview::Reply>(
      [&answer](bool ok, std::string json) { answer = (ok ? "ok " : "err ") + json; });
  auto decoded = decode_args(call);
  if (!decoded) {
    call.reply->RejectText(decoded.error());
  } else {
    body(app, call, *decoded);
  }
  return answer;
}

}  // namespace corvane::command::testing
