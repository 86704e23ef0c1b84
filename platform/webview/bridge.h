// The loopback bridge: the front end, its file protocol and its command
// channel served to a browser on 127.0.0.1, without a display.
//
// - It binds 127.0.0.1 only (port 0: any free one). Every launch makes a
//   new token of 32 random bytes (64 lower-case hex digits); the pages are
//   at http://127.0.0.1:<port>/<token>/index.html.
// - A request whose path does not start with "/<token>/" (compared in
//   constant time), or whose Host is not "127.0.0.1:<port>" or
//   "localhost:<port>", is answered 403 and nothing else. Only GET and
//   HEAD are served (405 otherwise). A request with more than 64 KiB of
//   body is answered 413, one whose header exceeds the parser's limit 431;
//   the connection closes after either.
// - "/<token>/asset/<encoded absolute path>" serves a regular file (one
//   byte range as 206), 404 for anything else; "/<token>/<path>" serves the
//   embedded front end with the content security policy, and an HTML page
//   gets the shim script as the first element of its <head>.
// - "/<token>/ipc" is the WebSocket of one client. An Origin other than
//   the page's own ("http://" and the request's Host) is refused with 403;
//   a request without Origin is allowed, "null" is not. Calls are
//   {"id","cmd","args"} text frames, or binary frames of a JSON header line
//   {"id","cmd","args"?} and the bytes; answers {"id","ok"} or {"id","err"}; events
//   {"event","payload"} go to every client.
// - One io_context, run by the thread that calls Run: calls reach the
//   invoke handler there, one at a time. Everything a client receives goes
//   through one ordered queue per client, fed only on that thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/webview/host.h"

namespace platform::webview {

// 64 lower-case hex digits of 32 bytes from getrandom.
std::expected<std::string, std::string> NewToken();

class Bridge : public Host {
 public:
  explicit Bridge(App app);
  ~Bridge() override;

  // Binds 127.0.0.1:`port` and makes the token.
  std::expected<void, std::string> Listen(std::uint16_t port);
  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/<token>/index.html".
  std::string url() const;

  // Runs set-up; its error is returned and nothing is served.
  std::expected<void, std::string> Setup();
  // Serves until RequestExit (or SIGINT/SIGTERM when `handle_signals`); the
  // run-event callback sees the exit request, then the exit.
  void Serve(bool handle_signals);

  std::expected<void, std::string> Emit(std::string_view event,
                                        std::string_view json_payload) override;
  void Post(std::function<void()> work) override;
  void RequestExit() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::webview
