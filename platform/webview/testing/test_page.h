// The test build of the host: the test page and a dispatcher for it.
//   "echo"             answers its arguments
//   "echo_bytes"       answers {"size": n, "text": the bytes}
//   "emit_then_answer" on a thread of its own: sends "test_event" with its
//                      arguments, then answers "answered"
//   "fail"             rejects with "failed on purpose"
//   "report"           hands its arguments to `on_report`, answers null
// Every other name is not handled.
#pragma once

#include <functional>
#include <string>

#include "platform/webview/host.h"

namespace platform::webview::testing {

FileTable Files();

InvokeHandler TestDispatcher(Host* const* host,
                             std::function<void(const std::string& report)> on_report);

}  // namespace platform::webview::testing
