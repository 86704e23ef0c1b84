// The desktop host: what the application sees of the web view that shows
// its front end, whichever form it takes (the native window or the
// loopback bridge for a browser).
//
// - Calls: the front end calls a command by name with one JSON argument
//   object (or a bytes payload); the host hands each call to the
//   application's invoke handler on the main thread, one at a time. The
//   handler answers false for a name it does not know: the host then
//   rejects the call with "Command <name> not found" (a name longer than
//   kQuotedNameLimit bytes is quoted only up to there, followed by "...").
//   Otherwise the
//   handler (or a task it started) answers through the call's reply.
// - Replies are answered exactly once: the first answer counts, later ones
//   are ignored, and a reply dropped without an answer rejects the call
//   with "the command ended without an answer". Answers may come from any
//   thread.
// - Events go to every window or client, in the order they were sent, and
//   never overtake an answer sent before them from the same thread.
// - Set-up runs once on the main thread when the loop is ready and before
//   the first call is delivered; an error stops the program with
//   "Failed to setup app: <error>" and exit status 101.
// - The run-event callback sees the exit request (the window closing, or
//   SIGINT/SIGTERM for the bridge) and the final exit, on the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/embedded_files.h"

namespace platform::webview {

// One answer channel. `deliver` gets (ok, JSON text).
class Reply {
 public:
  using Deliver = std::function<void(bool ok, std::string json)>;
  explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Answers with a JSON value (text); false when already answered.
  bool Resolve(std::string json);
  // Rejects with a JSON value (text); false when already answered.
  bool Reject(std::string json);
  // Rejects with a text, sent as a JSON string.
  bool RejectText(std::string_view text);
  bool answered() const { return answered_.load(); }

 private:
  bool Answer(bool ok, std::string json);
  Deliver deliver_;
  std::atomic<bool> answered_{false};
};
using ReplyRef = std::shared_ptr<Reply>;

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // the argument object
  std::optional<std::string> bytes;                // a bytes payload
  ReplyRef reply;
};

// True when the call is handled (see the file comment).
using InvokeHandler = std::function<bool(Call& call)>;

// "<operation> needs the application window".
std::string NeedsWindow(std::string_view operation);

// The JSON text of `text` as a JSON string.
std::string JsonString(std::string_view text);

enum class RunEvent { kExitRequested, kExit };

// A file or folder chooser of the dialog plug-in.
struct FileDialog {
  enum class Kind { kOpen, kSave };
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
  };
  Kind kind = Kind::kOpen;
  std::string title;
  bool directory = false;  // open: choose folders
  bool multiple = false;   // open: more than one
  std::string default_path;
  std::vector<Filter> filters;
};
// The chosen paths (none when the user cancels), or why no chooser opened.
using FileDialogDone = std::function<void(std::expected<std::vector<std::string>, std::string>)>;

// The running host, as set-up and the application handle use it. Every
// call is safe from any thread, except the window services below, which
// are called on the main thread.
class Host {
 public:
  virtual ~Host() = default;
  // Window services. A host without a window (the bridge) refuses them with
  // "<operation> needs the application window".
  // Shows a chooser and calls `done` on the main thread once it closes.
  virtual void ShowFileDialog(FileDialog dialog, FileDialogDone done);
  virtual std::expected<void, std::string> WriteClipboardText(std::string_view text);

  // Sends an event with a JSON payload to every window or client.
  virtual std::expected<void, std::string> Emit(std::string_view event,
                                                std::string_view json_payload) = 0;
  // Runs `work` on the main thread.
  virtual void Post(std::function<void()> work) = 0;
  // Asks the loop to end: the exit request, then the final exit.
  virtual void RequestExit() = 0;
};

// The application as the host runs it.
struct App {
  std::string title = "Corvane";
  std::string label = "main";
  int width = 1920;
  int height = 1080;
  std::string entry = "index.html";
  FileTable files;  // the front end
  InvokeHandler invoke;
  std::function<std::expected<void, std::string>(Host& host)> setup;
  std::function<void(RunEvent event)> on_run_event;
};

// Turns one message of the front end ({"id", "cmd", "args"?}) into a call
// answered through `reply`; a message that names no command is rejected
// through `reply` and gives none. `bytes` is the payload of a bytes call.
std::optional<Call> ReadCall(nlohmann::json& message, ReplyRef reply,
                             std::optional<std::string> bytes);
// Hands `call` to the application's invoke handler; a name it does not
// handle is rejected with "Command <name> not found", a handler that
// throws with its text.
void Deliver(const App& app, Call call);

// How much of a name the host quotes back in an error text: a call may
// carry megabytes where a name belongs.
inline constexpr std::size_t kQuotedNameLimit = 100;
// `text` cut to `limit` bytes at a character boundary, with "..." appended
// when anything was cut.
std::string QuotedPrefix(std::string_view text, std::size_t limit = kQuotedNameLimit);

// The base-map tile address the front end was built with (the build
// setting CORVANE_MAP_TILES_URL, "{z}/{x}/{y}" placeholders and all).
extern const std::string_view kMapTilesUrl;

// The origin ("https://host[:port]") of an http or https address, or ""
// for anything else, so that a setting cannot add other sources or
// directives to the policy.
std::string WebOrigin(std::string_view url);

// The content security policy of the front end: `self` is the origin the
// pages come from, `ipc` the command channel (may be empty), `asset` the
// origin of the file protocol (may equal `self`), `map_tiles` the origin of
// the base-map tiles (may be empty), admitted for images and connections.
std::string ContentSecurityPolicy(std::string_view self, std::string_view ipc,
                                  std::string_view asset, std::string_view map_tiles);

// The script that every page receives before its own scripts. It defines
// window.__CORVANE__ = {call(name, args, bytes), on(event, cb), fileUrl(path)}:
// call answers a promise (no time-out); a bytes payload (a Uint8Array or an
// ArrayBuffer) comes as `bytes` beside the argument record, or in place of
// `args` for a call without one; on subscribes cb(payload) and answers
// the unsubscribe function, fileUrl gives the URL of a local file.
// `transport` is "socket" (`ipc_url` is the socket, `asset_base` the prefix
// of file URLs) or "window" (the script message handler "corvane").
std::string ShimScript(std::string_view transport, std::string_view ipc_url,
                       std::string_view asset_base);

}  // namespace platform::webview
