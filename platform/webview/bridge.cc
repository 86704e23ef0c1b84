/*
 * Serves an app's pages, a script and local files over HTTP on the loopback address, and carries
 * calls, replies and events over a WebSocket. Listen makes the token and binds the port, and must
 * succeed before Serve, which accepts connections and runs the event loop until Exit stops it. An
 * HttpSession answers requests one after another, or hands its socket to a WsSession when the
 * client asks for the message channel. The sessions and the state have no locks: their handlers
 * run on the event loop, and Emit, Post, RequestExit and replies enter it by posting.
 */
#include "platform/webview/bridge.h"

#include <sys/random.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <optional>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/webview/asset_protocol.h"

namespace platform::webview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Handle answers this path and also writes it into the script tag of each HTML page, so the two
// cannot drift apart.
constexpr std::string_view kShimPath = "__corvane__/shim.js";
// Holds for HTTP request bodies; messages on the WebSocket have their own, much larger limit.
constexpr std::size_t kRequestBodyLimit = 64 * 1024;

// A window [first, first + length) of a file, read as a whole file by the
// file body: one byte range without copying it into memory.
class RangeFile {
 public:
  bool is_open() const { return file_.is_open(); }
  void close(beast::error_code& ec) { file_.close(ec); }
  // Until SetWindow is called the window is the entire file, so size() gives the file's full
  // length.
  void open(const char* path, beast::file_mode mode, beast::error_code& ec) {
    file_.open(path, mode, ec);
    if (ec) return;
    first_ = 0;
    length_ = file_.size(ec);
  }
  std::uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  // Positions are counted from the start of the window, as the file body knows nothing of the
  // bytes before it.
  std::uint64_t pos(beast::error_code& ec) { return file_.pos(ec) - first_; }
  void seek(std::uint64_t offset, beast::error_code& ec) { file_.seek(first_ + offset, ec); }
  // Does not stop at the end of the window by itself. The file body asks for no more bytes than
  // size() reported.
  std::size_t read(void* buffer, std::size_t n, beast::error_code& ec) {
    return file_.read(buffer, n, ec);
  }
  // Beast's file interface includes a write, but files are only served here, so it fails.
  std::size_t write(const void*, std::size_t, beast::error_code& ec) {
    ec = beast::errc::make_error_code(beast::errc::operation_not_permitted);
    return 0;
  }
  // Also moves the file to the start of the window, where the body begins to read. The window has
  // to lie within the file; nothing here checks it.
  void SetWindow(std::uint64_t first, std::uint64_t length, beast::error_code& ec) {
    first_ = first;
    length_ = length;
    file_.seek(first, ec);
  }

 private:
  beast::file file_;
  std::uint64_t first_ = 0;
  std::uint64_t length_ = 0;
};
using RangeBody = http::basic_file_body<RangeFile>;

// The result points into the same characters, so it must not outlive the message they belong to.
std::string_view Std(beast::string_view text) { return {text.data(), text.size()}; }

// Goes through the whole prefix even after a mismatch, so the time taken does not tell how many
// leading characters were right. A target that is too short starts with a difference of 1 and its
// missing bytes are read as 0.
bool StartsWithTokenPrefix(std::string_view target, std::string_view prefix) {
  unsigned char difference = target.size() < prefix.size() ? 1 : 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const unsigned char have = i < target.size() ? static_cast<unsigned char>(target[i]) : 0;
    difference |= have ^ static_cast<unsigned char>(prefix[i]);
  }
  return difference == 0;
}

// `html` with `tag` as the first element of its head.
std::string InjectIntoHead(std::string_view html, std::string_view tag) {
  // The search runs on a lower-case copy of the same length, so a position found there is valid in
  // `html` too.
  std::string lower(html);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = std::string::npos;
  for (std::size_t from = 0; (from = lower.find("<head", from)) != std::string::npos; ++from) {
    // The character after the name tells <head> from <header>, where it is an "e".
    const char next = from + 5 < lower.size() ? lower[from + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      // The head tag may have attributes, so its end is searched for. Without one this is npos and
      // the page is treated as having no head.
      at = lower.find('>', from);
      break;
    }
  }
  std::string out(html);
  if (at != std::string::npos) {
    // Just after the tag, so the script comes before those the page lists in its head.
    out.insert(at + 1, tag);
  } else {
    out.insert(0, "<head>" + std::string(tag) + "</head>");
  }
  return out;
}

}  // namespace

// Draws 32 random bytes and writes them as 64 hexadecimal digits, which can stand in a URL without
// escaping.
std::expected<std::string, std::string> NewToken() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // One call may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
  // on until the array is full.
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // The high half comes first: the byte 0xa7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Declared ahead because the state holds pointers to sessions, while the session class needs the
// complete state.
class WsSession;

// What the bridge and its sessions share. It is held by shared_ptr so that posted work can keep it
// alive and late replies can find out that it is gone.
struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  explicit State(App app) : app(std::move(app)) {}

  App app;
  // Declared before the acceptor, the signals and the sockets, which depend on it, so it is
  // destroyed after them.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  std::string token;
  // The port actually bound, which Listen fills in. Admitted compares the Host header with it.
  std::uint16_t port = 0;
  // The clients whose handshake is complete; Broadcast reaches just these.
  std::set<std::shared_ptr<WsSession>> sockets;
  bool exiting = false;

  void Accept();
  void Broadcast(const std::string& frame);
  void Exit();
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Bridge::State& state, tcp::socket socket) : state_(state), ws_(std::move(socket)) {}

  // Takes the upgrade request that the HttpSession has already read, so the handshake does not
  // wait for another one. Until it is complete the session is in no set and Enqueue drops its
  // frames.
  void Accept(http::request<http::string_body> request) {
    // These settings limit the time for the handshake and for an idle connection.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A message above 256 MiB fails the read, which closes the session.
    ws_.read_message_max(256 * 1024 * 1024);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->state_.sockets.insert(self);
      self->open_ = true;
      self->Read();
    });
  }

  // Appends one frame to this client's queue.
  void Enqueue(std::string frame) {
    if (!open_) return;
    queue_.push_back(std::move(frame));
    // A WebSocket stream allows one write at a time, so while one is under way its handler takes
    // up the next frame.
    if (!writing_) WriteNext();
  }

  // Safe to reach more than once: closing the socket makes a pending read or write fail, and its
  // handler then calls this again and returns at once. The TCP socket is closed directly, without
  // a closing handshake. The set's reference goes last, as it may be one of the final ones.
  void Close() {
    if (!open_) return;
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    state_.sockets.erase(shared_from_this());
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->Close();
        return;
      }
      std::string data = beast::buffers_to_string(self->buffer_.data());
      // The buffer is emptied here, since the next read would append to what it still holds.
      self->buffer_.consume(self->buffer_.size());
      self->OnMessage(std::move(data), !self->ws_.got_text());
      // Handling the message may have closed the session, and then no new read is started.
      if (self->open_) self->Read();
    });
  }

  // A text message is all JSON. A binary one is a line of JSON, a newline and then raw bytes,
  // which may themselves contain newlines because the first one splits the message.
  void OnMessage(std::string data, bool binary) {
    std::optional<std::string> bytes;
    std::string header = std::move(data);
    if (binary) {
      const auto line_end = header.find('\n');
      if (line_end == std::string::npos) {
        // A binary message without a newline still carries bytes, though none of them; a text
        // message leaves `bytes` unset.
        bytes = std::string();
      } else {
        bytes = header.substr(line_end + 1);
        header.resize(line_end);
      }
    }
    // With exceptions off, bad JSON gives a discarded value, which the next test catches.
    nlohmann::json message = nlohmann::json::parse(header, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("id") ||
        !(message["id"].is_number_integer() || message["id"].is_string())) {
      return;  // nothing to answer to
    }
    // Kept as JSON text, so it returns in the type it came in: 7 stays 7, and a string keeps its
    // quotes.
    const std::string id = message["id"].dump();
    // Answers may come from any thread, also after the client or the bridge
    // has gone.
    std::weak_ptr<WsSession> weak = shared_from_this();
    std::weak_ptr<Bridge::State> bridge = state_.weak_from_this();
    auto reply = std::make_shared<Reply>([weak, bridge, id](bool ok, std::string json) {
      // The result is inserted as it stands, so it must be valid JSON: id 7 with the result true
      // gives {"id":7,"ok":true}.
      std::string frame = "{\"id\":" + id + (ok ? ",\"ok\":" : ",\"err\":") + json + "}";
      auto state = bridge.lock();
      if (!state) return;
      // The queue has no lock, so the frame is moved to the event loop before it is added. The
      // session is looked up there, as it may have closed meanwhile.
      asio::post(state->io, [weak, frame = std::move(frame)]() mutable {
        if (auto session = weak.lock()) session->Enqueue(std::move(frame));
      });
    });
    std::optional<Call> call = ReadCall(message, std::move(reply), std::move(bytes));
    if (call) Deliver(state_.app, std::move(*call));
  }

  // Needs a queue that is not empty. `writing_` stays true from the first frame to the last, so
  // Enqueue cannot start a second write in between.
  void WriteNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      // The write used this string in place, so it is removed only now. Frames
                      // added meanwhile did not move it, as a deque keeps its elements where they
                      // are when it grows at the end.
                      self->queue_.pop_front();
                      if (ec) {
                        self->Close();
                        return;
                      }
                      if (self->queue_.empty()) {
                        self->writing_ = false;
                      } else {
                        self->WriteNext();
                      }
                    });
  }

  Bridge::State& state_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = false;
};

// One HTTP connection. No list holds it: each pending read or write owns a reference, and the
// session ends when a handler starts nothing new.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Bridge::State& state, tcp::socket socket)
      : state_(state), stream_(std::move(socket)) {}

  void Read() {
    // A parser reads a single message, so each request on the connection gets a new one. The
    // buffer stays, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    // Set once per request, so waiting for it, reading it and sending its answer share these five
    // minutes.
    stream_.expires_after(std::chrono::minutes(5));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit) {
                         self->RefuseOversized(http::status::payload_too_large);
                       } else if (ec == http::error::header_limit) {
                         self->RefuseOversized(
                             http::status::request_header_fields_too_large);
                       } else if (ec) {
                         self->Shutdown();
                       } else {
                         // Other errors, among them a client that has closed the connection, end
                         // the session above without an answer.
                         self->Handle(self->parser_->release());
                       }
                     });
  }

 private:
  using Request = http::request<http::string_body>;

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <typename Body>
  void Send(http::response<Body> response) {
    // The write works on the response in place, so the handler holds it until the last byte is
    // sent.
    auto held = std::make_shared<http::response<Body>>(std::move(response));
    const bool close = held->need_eof();
    http::async_write(stream_, *held,
                      [self = shared_from_this(), held, close](beast::error_code ec, std::size_t) {
                        if (ec || close) {
                          self->Shutdown();
                          return;
                        }
                        // The connection is kept, so the same session waits for the next request.
                        self->Read();
                      });
  }

  // A status without a body; the connection closes after it.
  void SendStatus(const Request& request, http::status status) {
    http::response<http::empty_body> response{status, request.version()};
    response.set(http::field::content_length, "0");
    response.keep_alive(false);
    Send(std::move(response));
  }

  // A body (or, for HEAD, only its headers).
  void SendBody(const Request& request, http::status status, std::string body,
                std::string_view mime, const std::string& csp) {
    // HEAD reports the length the body would have had but sends no bytes of it, hence the empty
    // body type.
    if (request.method() == http::verb::head) {
      http::response<http::empty_body> response{status, request.version()};
      SetCommonHeaders(response, mime, csp);
      response.set(http::field::content_length, std::to_string(body.size()));
      response.keep_alive(request.keep_alive());
      Send(std::move(response));
      return;
    }
    http::response<http::string_body> response{status, request.version()};
    SetCommonHeaders(response, mime, csp);
    response.body() = std::move(body);
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    Send(std::move(response));
  }

  template <typename Response>
  static void SetCommonHeaders(Response& response, std::string_view mime,
                               const std::string& csp) {
    response.set(http::field::content_type, std::string(mime));
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // Assets pass an empty policy and get no such header.
    if (!csp.empty()) response.set("Content-Security-Policy", csp);
  }

  // Whether the Host and the token prefix of the target admit the request.
  template <typename Header>
  bool Admitted(const Header& header) const {
    // A request that reached this port under another host name carries that name here and is
    // refused. A missing header reads as empty and fails too.
    const std::string host(header[http::field::host]);
    const std::string port = std::to_string(state_.port);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
    // The slash after the token is part of the comparison, so Handle can cut off the prefix
    // without a length check.
    return StartsWithTokenPrefix(Std(header.target()), "/" + state_.token + "/");
  }

  // A request too large to read is answered with `status` and the
  // connection closes. A body over the limit is seen only once its header
  // is complete: a request without the token is then refused like any
  // other.
  void RefuseOversized(http::status status) {
    const auto& header = parser_->get();
    // When the header itself is too large it is not complete, so the host and the target cannot be
    // judged and the status stays.
    if (status == http::status::payload_too_large && !Admitted(header)) {
      status = http::status::forbidden;
    }
    // The version is 0 if no request line was read; 11 stands for HTTP/1.1.
    http::response<http::empty_body> response{status, header.version() == 0 ? 11u
                                                                             : header.version()};
    response.set(http::field::content_length, "0");
    response.keep_alive(false);
    Send(std::move(response));
  }

  // The order of the tests matters: admission comes first, so nothing about the paths shows
  // without the token. The message channel comes next, and the method is checked after it for
  // everything else.
  void Handle(Request request) {
    if (!Admitted(request)) {
      SendStatus(request, http::status::forbidden);
      return;
    }
    const std::string host(request[http::field::host]);
    const std::string_view target = Std(request.target());
    const std::string prefix = "/" + state_.token + "/";
    std::string_view rest = target.substr(prefix.size());
    // With "index.html?v=1" this leaves "index.html"; without a query or fragment the text stays
    // whole.
    rest = rest.substr(0, rest.find_first_of("?#"));

    if (rest == "ipc") {
      const auto origin = request.find(http::field::origin);
      // Browsers name the page's origin in a WebSocket handshake, and it must be this server under
      // the same host name. A client that sends no origin is let through.
      if (origin != request.end() && origin->value() != "http://" + host) {
        SendStatus(request, http::status::forbidden);
        return;
      }
      if (!websocket::is_upgrade(request)) {
        SendStatus(request, http::status::bad_request);
        return;
      }
      // The socket leaves this session for good. No further read is started here, so the
      // HttpSession ends with this handler.
      auto socket = std::make_shared<WsSession>(state_, stream_.release_socket());
      socket->Accept(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      SendStatus(request, http::status::method_not_allowed);
      return;
    }
    constexpr std::string_view kAsset = "asset/";
    if (rest.substr(0, kAsset.size()) == kAsset) {
      ServeAsset(request, rest.substr(kAsset.size()));
      return;
    }
    const std::string self = "http://" + host;
    const std::string csp =
        ContentSecurityPolicy(self, "ws://" + host, self, WebOrigin(kMapTilesUrl));
    if (rest == kShimPath) {
      SendBody(request, http::status::ok,
               ShimScript("socket", "ws://" + host + prefix + "ipc", prefix + "asset/"),
               MimeTypeFor(".js"), csp);
      return;
    }
    const EmbeddedFile* file = FindPage(state_.app.files, rest, state_.app.entry);
    if (file == nullptr) {
      SendStatus(request, http::status::not_found);
      return;
    }
    // A copy, because the embedded bytes are shared by all requests and the script tag changes the
    // page.
    std::string body(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
    // Nine characters are compared, so a type with a charset after it matches as well.
    if (file->mime.substr(0, 9) == "text/html") {
      body = InjectIntoHead(body, "<script src=\"" + prefix + std::string(kShimPath) +
                                      "\"></script>");
    }
    SendBody(request, http::status::ok, std::move(body), file->mime, csp);
  }

  void ServeAsset(const Request& request, std::string_view encoded) {
    const std::optional<std::filesystem::path> path = AssetFile(encoded);
    if (!path) {
      SendStatus(request, http::status::not_found);
      return;
    }
    RangeFile file;
    beast::error_code ec;
    file.open(path->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      SendStatus(request, http::status::not_found);
      return;
    }
    const std::uint64_t size = file.size(ec);
    // Without a Range header the text is empty, which ParseRange takes as the whole file.
    const RangeRequest range = ParseRange(Std(request[http::field::range]), size);
    if (range.kind == RangeRequest::Kind::kUnsatisfiable) {
      http::response<http::empty_body> response{http::status::range_not_satisfiable,
                                                request.version()};
      response.set(http::field::content_range, "bytes */" + std::to_string(size));
      response.set(http::field::content_length, "0");
      response.keep_alive(request.keep_alive());
      Send(std::move(response));
      return;
    }
    const bool partial = range.kind == RangeRequest::Kind::kPartial;
    const std::uint64_t first = partial ? range.first : 0;
    // Both ends are included: 700 to 999 is 999 - 700 + 1 = 300 bytes.
    const std::uint64_t length = partial ? range.last - range.first + 1 : size;
    const std::string mime(MimeTypeFor(path->filename().string()));
    const http::status status = partial ? http::status::partial_content : http::status::ok;
    // Shared by HEAD and GET, so both report the same headers for the same range.
    auto headers = [&](auto& response) {
      SetCommonHeaders(response, mime, "");
      response.set(http::field::accept_ranges, "bytes");
      if (partial) {
        response.set(http::field::content_range,
                     "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                         "/" + std::to_string(size));
      }
      response.keep_alive(request.keep_alive());
    };
    if (request.method() == http::verb::head) {
      http::response<http::empty_body> response{status, request.version()};
      headers(response);
      response.set(http::field::content_length, std::to_string(length));
      Send(std::move(response));
      return;
    }
    // The window has to be set before the body takes the file, because the body asks for the size
    // once, at that moment, and the content length follows from it.
    file.SetWindow(first, length, ec);
    RangeBody::value_type body;
    if (!ec) body.reset(std::move(file), ec);
    if (ec) {
      SendStatus(request, http::status::not_found);
      return;
    }
    http::response<RangeBody> response{status, request.version()};
    headers(response);
    response.body() = std::move(body);
    response.prepare_payload();
    Send(std::move(response));
  }

  Bridge::State& state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Each accepted connection starts the next accept, so one is pending until the acceptor fails or
// is closed. The handler holds a plain pointer, so the state must outlive the loop.
void Bridge::State::Accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed at exit
    std::make_shared<HttpSession>(*this, std::move(socket))->Read();
    Accept();
  });
}

void Bridge::State::Broadcast(const std::string& frame) {
  // Every client gets its own copy of the frame. A write reports its failure in a later handler,
  // so no session leaves the set during this loop.
  for (const std::shared_ptr<WsSession>& socket : sockets) socket->Enqueue(frame);
}

void Bridge::State::Exit() {
  if (exiting) return;
  // Set before the app is told, so a second signal or request does nothing.
  exiting = true;
  if (app.on_run_event) app.on_run_event(RunEvent::kExitRequested);
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (signals) signals->cancel(ignored);
  // The loop runs over a copy, because Close removes each session from the set.
  for (const std::shared_ptr<WsSession>& socket : std::set(sockets)) socket->Close();
  // Makes run() return in Serve; handlers still waiting are not called.
  io.stop();
}

Bridge::Bridge(App app) : state_(std::make_shared<State>(std::move(app))) {}

Bridge::~Bridge() = default;

std::expected<void, std::string> Bridge::Listen(std::uint16_t port) {
  auto token = NewToken();
  if (!token) return std::unexpected(token.error());
  state_->token = std::move(*token);
  beast::error_code ec;
  // Built as a local and moved into the state at the end, so a failed attempt leaves no half-open
  // acceptor there.
  tcp::acceptor acceptor(state_->io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  // Lets the port be bound again while old connections to it are still winding down.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Each step above is skipped after a failure, so this is the first error.
  if (ec) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                           ec.message());
  }
  // For port 0 the system picks a free one, so the number is read back from the socket.
  state_->port = acceptor.local_endpoint().port();
  state_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::uint16_t Bridge::port() const { return state_->port; }
const std::string& Bridge::token() const { return state_->token; }

// Meaningful after Listen; before it the port is 0 and the token is empty.
std::string Bridge::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/" + state_->token +
         "/index.html";
}

// Serve does not call this, so the owner runs it separately. An app without a setup function
// counts as set up.
std::expected<void, std::string> Bridge::Setup() {
  if (state_->app.setup) return state_->app.setup(*this);
  return {};
}

// Blocks the calling thread until Exit stops the loop. Listen must have succeeded, as Accept uses
// the acceptor without a check.
void Bridge::Serve(bool handle_signals) {
  State& state = *state_;
  if (handle_signals) {
    state.signals.emplace(state.io, SIGINT, SIGTERM);
    state.signals->async_wait([&state](beast::error_code ec, int) {
      // Exit cancels this wait, which arrives here as an error and must not be taken for a signal.
      if (!ec) state.Exit();
    });
  }
  state.Accept();
  state.io.run();
  state.sockets.clear();
  // Sent after the loop has ended and the sessions are dropped, while kExitRequested goes out
  // before any socket is closed.
  if (state.app.on_run_event) state.app.on_run_event(RunEvent::kExit);
}

std::expected<void, std::string> Bridge::Emit(std::string_view event,
                                              std::string_view json_payload) {
  // The event name is turned into a JSON string, but the payload is inserted as given and must
  // already be valid JSON.
  std::string frame =
      "{\"event\":" + JsonString(event) + ",\"payload\":" + std::string(json_payload) + "}";
  // Success means that the frame is on its way to the loop, not that a client has received it. The
  // copied pointer keeps the state alive until then.
  asio::post(state_->io, [state = state_, frame = std::move(frame)] { state->Broadcast(frame); });
  return {};
}

// The work runs on the event loop between other handlers, so while it runs no message or request
// is handled.
void Bridge::Post(std::function<void()> work) { asio::post(state_->io, std::move(work)); }

void Bridge::RequestExit() {
  // Posted, not called directly, so any thread may ask, and a handler that asks can finish before
  // the sockets close.
  asio::post(state_->io, [state = state_] { state->Exit(); });
}

}  // namespace platform::webview
