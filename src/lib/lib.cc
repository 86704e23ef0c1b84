/*
 * Starts the application: run() parses the options, moves logging to the file, wires calls, set-up
 * and exit events into a wv::App, and hands that to either the bridge or the window. setup() is
 * called back with the host attached; it registers start at login, probes the hardware and stores
 * the shared state in the app handle. run() does not return to its caller: its paths finish in
 * End() or Fail(), which leave the process without running static destructors.
 */
#include "src/lib/lib.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "corvane_lib_files.h"
#include "platform/webview/bridge.h"
#include "platform/webview/folder_files.h"
#include "platform/webview/window.h"
#include "src/app_state/app_state.h"
#include "src/common/frontend_error_message.h"
#include "src/common/hardware_classification.h"
#include "src/common/log.h"
#include "src/splat_transform/splat_transform_driver.h"
#include "src/lib/dispatcher.h"
#include "src/lib/file_log.h"
#include "src/lib/host_app_handle.h"
#include "src/lib/plugins.h"
#include "src/process/process_registry.h"
#include "src/project_bundle/package_operations.h"
#include "src/system_info/system_info_command.h"

namespace corvane::lib {
namespace {

namespace fs = std::filesystem;
namespace wv = ::platform::webview;

struct Options {
  bool bridge = false;
  std::uint16_t port = 0;
  std::optional<fs::path> frontend;  // a built front end to serve instead
};

// Gives nothing for an unknown argument, and also for "--port" or "--frontend" in last place: with
// no value after it, the flag falls through to the final branch.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bridge") {
      options.bridge = true;
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole text must be a number in range. "80x" stops the parser before the end, an empty
      // value is a parse error, and "70000" parses but exceeds 65535.
      if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
        return std::nullopt;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--frontend" && i + 1 < argc) {
      options.frontend = fs::path(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Prefers the link the kernel keeps to the running program; argv[0] resolved against the current
// folder is the fallback. The result serves for the restart, the resource folder and start at
// login.
fs::path Executable(const char* argv0) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) return self;
  return fs::absolute(argv0, error);
}

// The start-at-login plug-in, registered by set-up; the front end turns it
// on and off.
std::optional<wv::Autostart> autostart;

}  // namespace

// True means the call has been answered here, with a result or a rejection. False means no reply
// was sent and the call is still open for another handler.
bool plugin_call(wv::Call& call) {
  if (call.name.rfind("plugin:autostart|", 0) != 0) return false;
  if (!autostart) {
    call.reply->RejectText("start at login is not registered");
    return true;
  }
  // The prefix "plugin:autostart|" is 17 characters long, so "plugin:autostart|enable" leaves
  // "enable". Change both together.
  const std::string_view what = std::string_view(call.name).substr(17);
  if (what == "is_enabled") {
    call.reply->Resolve(autostart->IsEnabled() ? "true" : "false");
    return true;
  }
  std::expected<void, std::string> done;
  if (what == "enable") {
    done = autostart->Enable();
  } else if (what == "disable") {
    done = autostart->Disable();
  } else {
    return false;
  }
  if (done) {
    call.reply->Resolve("null");
  } else {
    call.reply->RejectText(done.error());
  }
  return true;
}

namespace {

// Ends the process now: task threads may still run, so no static object is
// destroyed.
[[noreturn]] void End(int status) {
  // _Exit() does not flush the C streams, so whatever is still buffered has to be written out
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  log::Flush();
  std::_Exit(status);
}

// Reports to stderr as well as to the log, since the log no longer reaches the console once the
// file log is installed.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  log::Error(kLibTarget, "{}", message);
  process::terminate_all_on_exit();
  End(101);
}

}  // namespace

std::expected<void, std::string> setup(const common::AppHandleRef& app, HardwareProbe probe) {
  fs::path executable;
  // The desktop handle knows the real path of the program. For another kind of handle the path is
  // put together from the resource folder, and it stays empty if that folder is unknown too.
  if (auto* host_handle = dynamic_cast<HostAppHandle*>(app.get())) {
    executable = host_handle->executable();
  } else if (auto resources = app->Folder(common::BaseFolder::kResource)) {
    executable = *resources / "corvane";
  }
  auto registered = wv::Autostart::Register("Corvane", executable);
  if (!registered) return std::unexpected(registered.error());
  autostart = std::move(*registered);

  common::HardwareInfo info;
  // A throwing probe does not stop the start: the application goes on with blank hardware data
  // marked as a failed GPU probe. A failed registration above, by contrast, ends set-up before any
  // state is stored.
  try {
    info = probe(*app);
  } catch (const std::exception& error) {
    log::Error(kLibTarget, "Hardware probe failed outright: {}", error.what());
    info = common::HardwareInfo{};
    info.gpu_probe_failed = true;
  }
  // Must run before info is moved into the AppState below.
  const common::HardwareCapability capability = common::classify_gpus(info);
  log::Info(kLibTarget, "Hardware capability: {}", capability.debug_text());
  app->Manage(std::make_shared<app_state::AppState>(std::move(info), capability));
  app->Manage(project_bundle::make_package_operations());
  splat_transform::install_operations(&splat_transform::tool_operations());
  return {};
}

void on_run_event(wv::RunEvent event) {
  switch (event) {
    // Both events do the same work, so it runs twice if both arrive. The stores are saved before
    // the child processes are ended.
    case wv::RunEvent::kExitRequested:
    case wv::RunEvent::kExit:
      save_stores();
      process::terminate_all_on_exit();
      break;
  }
}

void run(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: corvane [--bridge [--port N]] [--frontend DIR]\n");
    End(2);
  }
  // The full argument list is copied, program name included, so a restart repeats the same
  // options.
  auto handle = std::make_shared<HostAppHandle>(Executable(argv[0]),
                                                std::vector<std::string>(argv, argv + argc));
  const common::AppHandleRef app = handle;

  auto logs = app->Folder(common::BaseFolder::kAppLog);
  if (!logs) Fail("building the application failed: " + logs.error());
  // Done before the front end, bridge and window are created, so that their failures reach the log
  // file.
  if (auto installed = install_file_log(*logs); !installed) {
    Fail("building the application failed: " + installed.error());
  }
  common::set_cancel_in_progress_source(&process::cancel_in_progress);

  wv::App application;
  application.files = frontend::Files();
  // A folder given with --frontend is served instead of the embedded files;
  // it lives as long as the process.
  if (options->frontend) {
    auto folder = wv::FolderFiles::Load(*options->frontend);
    if (!folder) Fail("building the application failed: " + folder.error());
    application.files = (new wv::FolderFiles(std::move(*folder)))->files();
  }
  // The host is read from the handle at each call, because it is null until set-up attaches it.
  // The plug-ins get the call first; invoke_handler() sees it only when they return false.
  application.invoke = [app, handle](wv::Call& call) {
    const PluginContext plugins{handle.get(), handle->host()};
    return plugin_call(plugins, call) || invoke_handler(app, call);
  };
  application.setup = [handle, app](wv::Host& host) {
    // Attached before setup() runs, so that the handle can already emit events during it.
    handle->Attach(&host);
    return setup(app, &system_info::probe_hardware);
  };
  application.on_run_event = &on_run_event;

  if (options->bridge) {
    wv::Bridge bridge(std::move(application));
    if (auto listening = bridge.Listen(options->port); !listening) {
      Fail("building the application failed: " + listening.error());
    }
    // The address is printed after both Listen() and Setup() have succeeded, so whoever reads that
    // line can rely on the two being done. The flush matters when stdout is a pipe: the line would
    // otherwise sit in the buffer while Serve() runs.
    if (auto ready = bridge.Setup(); !ready) Fail("Failed to setup app: " + ready.error());
    std::printf("Corvane bridge: %s\n", bridge.url().c_str());
    std::fflush(stdout);
    bridge.Serve(true);
    End(0);
  }
  auto shown = wv::RunWindow(std::move(application));
  if (!shown) Fail(shown.error());
  End(0);
}

}  // namespace corvane::lib
