// The native window: a WebKitGTK web view showing the front end from the
// custom scheme "corvane" (corvane://app/<path> for the embedded files,
// corvane://asset/<encoded absolute path> for local regular files, one byte
// range as 206). The shim reaches the host through the script message
// handler "corvane"; answers and events are run as JavaScript on the GTK
// main loop, in the order they were sent. No port is opened.
//
// The window shows only pages of corvane://app: any other navigation is
// refused and a web, mail or telephone link opens in the system's handler.
// Calls from any other page are ignored.
#pragma once

#include <expected>
#include <string>

#include "platform/webview/host.h"

namespace platform::webview {

// Shows the window and runs the GTK loop until the window closes (or
// RequestExit). The error is set-up's ("Failed to setup app: ...") or the
// window's.
std::expected<void, std::string> RunWindow(App app);

}  // namespace platform::webview
