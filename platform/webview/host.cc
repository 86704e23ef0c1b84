/*
 * Carries commands from the page to the application's handler and builds the script and security
 * policy that the page runs under. ReadCall checks a message and ties it to a Reply, Deliver
 * passes the call to the handler, and the Reply lets a single answer through to its callback. In
 * the page, the shim script numbers the calls and uses that id to settle the matching promise when
 * the answer arrives.
 */
#include "platform/webview/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace platform::webview {

Reply::~Reply() {
  // This runs when the last reference goes, on whichever thread drops it, so that a forgotten call
  // does not leave its promise waiting.
  if (!answered_.load()) Answer(false, JsonString("the command ended without an answer"));
}

bool Reply::Answer(bool ok, std::string json) {
  // The exchange lets exactly one of several competing threads pass, and just that thread touches
  // the callback, so no lock is needed.
  if (answered_.exchange(true)) return false;
  if (deliver_) deliver_(ok, std::move(json));
  // Frees what the callback captured now, even if someone holds on to the Reply for longer.
  deliver_ = nullptr;
  return true;
}

bool Reply::Resolve(std::string json) { return Answer(true, std::move(json)); }
bool Reply::Reject(std::string json) { return Answer(false, std::move(json)); }
bool Reply::RejectText(std::string_view text) { return Answer(false, JsonString(text)); }

std::string NeedsWindow(std::string_view operation) {
  return std::string(operation) + " needs the application window";
}

void Host::ShowFileDialog(FileDialog dialog, FileDialogDone done) {
  // The callback runs before this function returns, so a caller must not count on it coming later.
  done(std::unexpected(NeedsWindow(dialog.kind == FileDialog::Kind::kSave ? "save" : "open")));
}

std::expected<void, std::string> Host::WriteClipboardText(std::string_view) {
  return std::unexpected(NeedsWindow("write_text"));
}

std::optional<Call> ReadCall(nlohmann::json& message, ReplyRef reply,
                             std::optional<std::string> bytes) {
  // For a message that is not an object, contains returns false, so arrays and numbers are
  // rejected here before the lookup by key.
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    reply->RejectText("invalid call: \"cmd\" must be a string");
    return std::nullopt;
  }
  Call call;
  call.name = message["cmd"].get<std::string>();
  call.bytes = std::move(bytes);
  call.reply = std::move(reply);
  // Absent or null arguments leave the empty object that Call starts with, so the handler gets an
  // object either way.
  if (message.contains("args") && !message["args"].is_null()) {
    if (!message["args"].is_object()) {
      call.reply->RejectText("invalid call: \"args\" must be an object");
      return std::nullopt;
    }
    // The arguments are moved out, so the message no longer holds them after this call.
    call.args = std::move(message["args"]);
  }
  return call;
}

void Deliver(const App& app, Call call) {
  // The handler receives the call by mutable reference and may move its parts away, so the name
  // and the reply are copied for use afterwards.
  const std::string name = call.name;
  const ReplyRef reply = call.reply;
  bool handled = false;
  try {
    handled = app.invoke && app.invoke(call);
  } catch (const std::exception& error) {
    // If the handler answered before it threw, this rejection is ignored and the first answer
    // stands.
    reply->RejectText(error.what());
    return;
  }
  if (!handled) reply->RejectText("Command " + QuotedPrefix(name) + " not found");
}

std::string QuotedPrefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The index is valid because the text is longer than the limit, and it names the first byte to
  // drop. With limit 100 and a two-byte character at 99 and 100, byte 100 is a continuation, so
  // the cut moves to 99 and the whole character goes.
  std::size_t cut = limit;
  // Back up over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string JsonString(std::string_view text) {
  // Invalid UTF-8 becomes the replacement character instead of making dump throw. That matters
  // because Reply's destructor calls this function, and an exception leaving a destructor ends the
  // program.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

#ifndef CORVANE_MAP_TILES_URL
#define CORVANE_MAP_TILES_URL "https://tile.openstreetmap.org/{z}/{x}/{y}.png"
#endif
const std::string_view kMapTilesUrl = CORVANE_MAP_TILES_URL;

std::string WebOrigin(std::string_view url) {
  std::size_t scheme = 0;
  if (url.starts_with("https://")) {
    scheme = 8;
  } else if (url.starts_with("http://")) {
    scheme = 7;
  } else {
    return "";
  }
  const std::size_t end = url.find_first_of("/?#", scheme);
  const std::string_view authority =
      url.substr(scheme, end == std::string_view::npos ? std::string_view::npos : end - scheme);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  const auto all_of = [](std::string_view text, auto accept) {
    return std::all_of(text.begin(), text.end(), accept);
  };
  // With just letters, digits, dots and hyphens admitted, a space or semicolon cannot start
  // another source or directive. User names and bracketed IPv6 addresses are refused as well.
  const bool host_ok = !host.empty() && all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  const bool port_ok =
      colon == std::string_view::npos ||
      (!port.empty() && port.size() <= 5 &&
       all_of(port, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
  if (!host_ok || !port_ok) return "";
  return std::string(url.substr(0, scheme)) + std::string(authority);
}

std::string ContentSecurityPolicy(std::string_view self, std::string_view ipc,
                                  std::string_view asset, std::string_view map_tiles) {
  // The leading space belongs to the value, so an empty source drops out of the policy without a
  // trace.
  const std::string channel = ipc.empty() ? std::string() : " " + std::string(ipc);
  const std::string files = asset == self ? std::string() : " " + std::string(asset);
  const std::string tiles = map_tiles.empty() ? std::string() : " " + std::string(map_tiles);
  // A directive that is present replaces default-src instead of adding to it, so the sources are
  // repeated wherever they are needed.
  return fmt::format(
      "default-src 'self'{0}; script-src 'self' 'wasm-unsafe-eval' blob:; "
      "style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "img-src 'self' data: blob:{1}{2}; media-src 'self' data: blob:{1}; "
      "connect-src 'self' data: blob:{0}{1}{2}; worker-src 'self' blob:; "
      "child-src 'self' blob:; frame-src 'self' blob:; object-src 'none'",
      channel, files, tiles);
}

namespace {

// The part shared by both transports: pending calls, listeners, the API.
constexpr std::string_view kShimCommon = R"JS(
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const receive = (message) => {
    if (Object.prototype.hasOwnProperty.call(message, 'event')) {
      for (const callback of [...(listeners.get(message.event) || [])]) {
        try { callback(message.payload); } catch (error) { console.error(error); }
      }
      return;
    }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (Object.prototype.hasOwnProperty.call(message, 'ok')) waiting.resolve(message.ok);
    else waiting.reject(message.err);
  };
  const failAll = (reason) => {
    for (const waiting of pending.values()) waiting.reject(reason);
    pending.clear();
  };
  const asBytes = (args) => {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  };
  const api = {
    call(name, args, bytes) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        // Bytes come as the third argument (args stay a record), or in
        // place of args.
        const payload = bytes === undefined ? asBytes(args) : asBytes(bytes);
        const record = payload && bytes === undefined ? undefined : args;
        try { send(id, String(name), record, payload); } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
    },
    on(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const set = listeners.get(name);
      const entry = (payload) => callback(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    fileUrl(path) { return ASSET_BASE + encodeURIComponent(String(path)); },
  };
  Object.defineProperty(window, '__CORVANE__', { value: Object.freeze(api) });
)JS";

// Frames sent while the socket is connecting wait in the queue and leave in order once it opens.
// After a close, waiting calls are rejected and new ones throw in post, which the API's call turns
// into a rejection; there is no reconnect. A bytes call is one binary frame of JSON header,
// newline and raw bytes. JSON.stringify escapes newlines within strings, so the first newline ends
// the header.
constexpr std::string_view kSocketTransport = R"JS(
  const queue = [];
  let socket = null;
  const open = () => {
    socket = new WebSocket(IPC_URL);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => { while (queue.length) socket.send(queue.shift()); };
    socket.onmessage = (message) => {
      try { receive(JSON.parse(message.data)); } catch (error) { console.error(error); }
    };
    socket.onclose = () => { failAll('the connection to the application was closed'); };
  };
  const post = (frame) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(frame);
    else if (socket.readyState === WebSocket.CONNECTING) queue.push(frame);
    else throw new Error('the connection to the application is closed');
  };
  const send = (id, cmd, args, bytes) => {
    if (bytes) {
      const head = args === undefined ? { id, cmd } : { id, cmd, args };
      const header = new TextEncoder().encode(JSON.stringify(head) + '\n');
      const frame = new Uint8Array(header.length + bytes.length);
      frame.set(header, 0);
      frame.set(bytes, header.length);
      post(frame.buffer);
    } else {
      post(JSON.stringify(args === undefined ? { id, cmd } : { id, cmd, args }));
    }
  };
  open();
)JS";

// Messages here are text, so bytes travel as base64. They are converted in slices of 0x8000
// because engines limit the number of arguments in one call: 70000 bytes take three slices. With
// no socket to listen on, receive is put on the window for answers and events to come in.
constexpr std::string_view kWindowTransport = R"JS(
  const handler = window.webkit.messageHandlers.corvane;
  const send = (id, cmd, args, bytes) => {
    if (bytes) {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) {
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      }
      const message = args === undefined ? { id, cmd } : { id, cmd, args };
      message.bytes = btoa(text);
      handler.postMessage(JSON.stringify(message));
    } else {
      handler.postMessage(JSON.stringify(args === undefined ? { id, cmd } : { id, cmd, args }));
    }
  };
  Object.defineProperty(window, '__CORVANE_RECEIVE__', { value: receive });
)JS";

}  // namespace

std::string ShimScript(std::string_view transport, std::string_view ipc_url,
                       std::string_view asset_base) {
  // The wrapping function keeps the helper names out of the page's globals. The early return
  // matters when the script runs twice, as redefining the fixed property would throw.
  std::string script = "(() => {\n  if (window.__CORVANE__) return;\n";
  // JSON encoding turns the address into a quoted and escaped literal, so quotes or backslashes in
  // it cannot end the string.
  script += "  const IPC_URL = " + JsonString(ipc_url) + ";\n";
  script += "  const ASSET_BASE = " + JsonString(asset_base) + ";\n";
  script += kShimCommon;
  // The transport must follow the shared part, because the socket one opens its connection at once
  // with handlers that use receive and failAll. A name other than "window" selects the socket.
  script += transport == "window" ? kWindowTransport : kSocketTransport;
  script += "})();\n";
  return script;
}

}  // namespace platform::webview
