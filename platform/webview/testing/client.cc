#include "platform/webview/testing/client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace platform::webview::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

tcp::endpoint Loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

HttpAnswer Request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& host, const Headers& extra) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(Loopback(port));
  http::request<http::empty_body> request{http::string_to_verb(method), target, 11};
  if (!host.empty()) request.set(http::field::host, host);
  // `set` replaces a field of the same name, so a Host in `extra` overrides `host`.
  for (const auto& [name, value] : extra) request.set(name, value);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 30);
  // A HEAD response may announce a length but carries no body; without this the read would wait
  // for bytes that do not come.
  parser.skip(method == "HEAD");
  HttpAnswer answer;
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return answer;
  const auto& response = parser.get();
  answer.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    answer.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  }
  answer.body = response.body();
  return answer;
}

struct Socket::Impl {
  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
};

Socket::Socket(std::uint16_t port, const std::string& target, const std::string& host,
               const Headers& extra)
    : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(Loopback(port));
  // The decorator edits the upgrade request while the handshake builds it, so it has to be set
  // beforehand.
  impl_->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& r) {
    for (const auto& [name, value] : extra) r.set(name, value);
  }));
  websocket::response_type response;
  beast::error_code ec;
  impl_->ws.handshake(response, host, target, ec);
  status_ = static_cast<int>(response.result_int());
}

Socket::~Socket() {
  beast::error_code ignored;
  if (status_ == 101) impl_->ws.close(websocket::close_code::normal, ignored);
}

void Socket::Send(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void Socket::SendBinary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

std::string Socket::Receive() {
  // `read` appends to the buffer, so the previous frame is dropped first.
  impl_->buffer.consume(impl_->buffer.size());
  beast::error_code ec;
  impl_->ws.read(impl_->buffer, ec);
  if (ec) return "<closed: " + ec.message() + ">";
  return beast::buffers_to_string(impl_->buffer.data());
}

}  // namespace platform::webview::testing
