// The desktop program: start-up, set-up and exit.
//
// `run` builds the application: the file log, the plug-ins (start at login
// here, the others in plugins.h), the dispatcher and the set-up hook, then
// runs either the window or, with "--bridge [--port N]", the loopback
// bridge ("--frontend DIR" serves a built front end from DIR instead of the
// embedded one), and ends the process with the loop's status (0 after a normal exit, 101 when building or set-up fails:
// "Failed to setup app: <error>").
//
// Set-up, once, on the main thread before the first call: register start
// at login (its failure is set-up's failure), probe the hardware (a probe
// that throws logs "Hardware probe failed outright: <what>" and keeps an
// empty record with `gpu_probe_failed`), classify it, log
// "Hardware capability: <debug form>" and register `AppState`.
//
// Exit: the exit request and the final exit both terminate every child
// process through the process registry.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/webview/autostart.h"
#include "platform/webview/host.h"
#include "src/common/app_handle.h"
#include "src/common/hardware_info.h"

namespace corvane::lib {

[[noreturn]] void run(int argc, char** argv);

// The hardware probe as set-up runs it (replaceable for tests).
using HardwareProbe = common::HardwareInfo (*)(const common::AppHandle& app);

// Set-up of the running application; `probe` is the hardware probe.
std::expected<void, std::string> setup(const common::AppHandleRef& app, HardwareProbe probe);

void on_run_event(::platform::webview::RunEvent event);

// The start-at-login plug-in: "plugin:autostart|enable",
// "|disable" and "|is_enabled" (start at login, registered by set-up).
// False for every other name.
bool plugin_call(::platform::webview::Call& call);

}  // namespace corvane::lib
