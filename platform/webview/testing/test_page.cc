/*
 * Answers the test page's calls by name through `call.reply`. The handler keeps a pointer to the
 * host pointer and follows it only when it emits, so the host may be set after the dispatcher is
 * made.
 */
#include "platform/webview/testing/test_page.h"

#include <thread>

namespace platform::webview::testing {

InvokeHandler TestDispatcher(Host* const* host,
                             std::function<void(const std::string& report)> on_report) {
  return [host, on_report](Call& call) {
    if (call.name == "echo") {
      call.reply->Resolve(call.args.dump());
    } else if (call.name == "echo_bytes") {
      const std::string bytes = call.bytes.value_or("");
      nlohmann::json answer{{"size", bytes.size()}, {"text", bytes}};
      if (!call.args.empty()) answer["args"] = call.args;
      call.reply->Resolve(answer.dump());
    } else if (call.name == "emit_then_answer") {
      // The thread outlives this call, so it takes its own copies of the arguments and the reply.
      std::thread([host, args = call.args, reply = call.reply] {
        (void)(*host)->Emit("test_event", args.dump());
        reply->Resolve(JsonString("answered"));
      }).detach();
    } else if (call.name == "fail") {
      call.reply->RejectText("failed on purpose");
    } else if (call.name == "report") {
      // Answered first, because `on_report` may end the host.
      call.reply->Resolve("null");
      if (on_report) on_report(call.args.dump());
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace platform::webview::testing
