// A small blocking client of the loopback bridge for tests: plain HTTP
// requests and one WebSocket connection, on 127.0.0.1.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::webview::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request; `host` is the Host header ("" for none).
HttpAnswer Request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& host, const Headers& extra = {});

class Socket {
 public:
  // Opens the WebSocket at `target`; `status` is 101 on success, the
  // refusal's status otherwise.
  Socket(std::uint16_t port, const std::string& target, const std::string& host,
         const Headers& extra = {});
  ~Socket();

  int status() const { return status_; }
  void Send(const std::string& text);
  void SendBinary(const std::string& bytes);
  // The next frame (blocks).
  std::string Receive();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
};

}  // namespace platform::webview::testing
