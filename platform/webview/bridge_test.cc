/*
 * Checks the bridge from the client's side, over real loopback connections and against the test
 * page's embedded files. For each bridge test the fixture starts a fresh bridge on a free port
 * with its own serving thread, and stops and joins it afterwards. Requests take their Host header
 * and token prefix from that running bridge, so no port or token is fixed in advance. The request
 * tests are tables run in order against one bridge, so a refused request must also leave it able
 * to answer the next. The last test needs no bridge and covers the percent-coding of file paths.
 */
#include "platform/webview/bridge.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/webview/asset_protocol.h"
#include "platform/webview/testing/client.h"
#include "platform/webview/testing/test_page.h"

namespace platform::webview {
namespace {

namespace fs = std::filesystem;
using testing::Request;
using testing::Socket;

// The bridge with the test dispatcher, served on a thread of its own.
class BridgeTest : public ::testing::Test {
 protected:
  // The dispatcher gets the address of host_ rather than its value, because the bridge can only be
  // built once the App is complete. host_ is filled in before Serve starts, so it is set by the
  // time a call can arrive.
  void SetUp() override {
    App app;
    app.files = testing::Files();
    app.invoke = testing::TestDispatcher(&host_, nullptr);
    bridge_ = std::make_unique<Bridge>(std::move(app));
    host_ = bridge_.get();
    // Port 0 lets test processes run side by side without clashing over a number. The real port
    // and the token exist only after this call, so the Host header and the prefix are built
    // further down.
    ASSERT_TRUE(bridge_->Listen(0).has_value());
    ASSERT_TRUE(bridge_->Setup().has_value());
    // Serve blocks until RequestExit, hence the thread. The false leaves SIGINT and SIGTERM to the
    // test program.
    thread_ = std::thread([this] { bridge_->Serve(false); });
    host_header_ = "127.0.0.1:" + std::to_string(bridge_->port());
    prefix_ = "/" + bridge_->token() + "/";
    fs::create_directories(folder_);
    // Each digit equals its own offset, so a range result can be read off directly: bytes 2-4 are
    // "234". The space in the name makes the request depend on percent-encoding. The temporary
    // stream closes at the end of the statement, so the content is written before a request asks
    // for it.
    std::ofstream(folder_ / "a file.txt") << "0123456789";
  }
  // The order matters: join returns only once RequestExit has made Serve return, and destroying a
  // std::thread that is still joinable would end the program. The folder goes last, when the
  // serving thread can no longer read from it.
  void TearDown() override {
    bridge_->RequestExit();
    thread_.join();
    fs::remove_all(folder_);
  }
  std::string AssetTarget(const fs::path& path) const {
    return prefix_ + "asset/" + PercentEncode(path.string());
  }

  Host* host_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::thread thread_;
  std::string host_header_, prefix_;
  // The process id keeps test programs that run at the same time out of each other's folder.
  fs::path folder_ = fs::temp_directory_path() / ("bridge_test_" + std::to_string(::getpid()));
};

TEST_F(BridgeTest, UrlAndToken) {
  EXPECT_EQ(bridge_->token().size(), 64u);
  EXPECT_EQ(bridge_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(bridge_->url(), "http://" + host_header_ + prefix_ + "index.html");
  EXPECT_NE(NewToken().value(), NewToken().value());
}

TEST_F(BridgeTest, RequestTable) {
  const std::string port = std::to_string(bridge_->port());
  // As long as a real token and made of valid digits, so its refusal rests on the content and not
  // on length or alphabet.
  const std::string other_token(64, 'a');
  struct Case {
    std::string method, target, host;
    int status;
    std::string body;  // expected body, "*" for any
  };
  const fs::path file = folder_ / "a file.txt";
  // The 403 rows vary the prefix and the Host one at a time, and the expected empty body shows
  // that a refusal gives nothing away. The token without its closing slash and the token with one
  // more character are both refused, so the match covers the whole path segment. Below the valid
  // prefix, an unknown page path falls back to the entry page with 200, while an unknown asset
  // path stays a 404.
  const Case cases[] = {
      {"GET", "/index.html", host_header_, 403, ""},
      {"GET", "/" + other_token + "/index.html", host_header_, 403, ""},
      {"GET", "/" + bridge_->token(), host_header_, 403, ""},
      {"GET", "/" + bridge_->token() + "x/index.html", host_header_, 403, ""},
      {"GET", prefix_ + "index.html", "evil.example:" + port, 403, ""},
      {"GET", prefix_ + "index.html", "127.0.0.1:1", 403, ""},
      {"GET", prefix_ + "index.html", "", 403, ""},
      {"GET", prefix_ + "index.html", "localhost:" + port, 200, "*"},
      {"GET", prefix_ + "index.html?x=1", host_header_, 200, "*"},
      {"GET", prefix_ + "page.js", host_header_, 200, "*"},
      {"GET", prefix_ + "missing.js", host_header_, 200, "*"},  // the page instead
      {"POST", prefix_ + "index.html", host_header_, 405, ""},
      {"PUT", AssetTarget(file), host_header_, 405, ""},
      {"GET", AssetTarget(file), host_header_, 200, "0123456789"},
      {"GET", AssetTarget(folder_), host_header_, 404, ""},
      {"GET", AssetTarget(folder_ / "missing"), host_header_, 404, ""},
      {"GET", prefix_ + "asset/" + PercentEncode("relative/file"), host_header_, 404, ""},
      {"GET", prefix_ + "asset/%2Fdev%2Fnull", host_header_, 404, ""},
      {"GET", prefix_ + "asset/%zz", host_header_, 404, ""},
      // A file path is never taken for a page.
      {"GET", prefix_ + "asset/", host_header_, 404, ""},
      {"GET", prefix_ + "asset/missing", host_header_, 404, ""},
      {"GET", "/asset/" + PercentEncode(file.string()), host_header_, 403, ""},
  };
  for (const Case& c : cases) {
    const testing::HttpAnswer answer = Request(bridge_->port(), c.method, c.target, c.host);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.host;
    if (c.body != "*") {
      EXPECT_EQ(answer.body, c.body) << c.target;
    }
  }
}

TEST_F(BridgeTest, OversizedRequests) {
  struct Case {
    std::string name, target;
    testing::Headers headers;
    int status;
  };
  // One byte past the limit, 65537. Only the declared length is passed here, not a body, so the
  // answer has to come from the header alone.
  const std::string big_body = std::to_string(64 * 1024 + 1);
  // The rows also fix the order of the checks. All are POST requests, yet the first is answered
  // 413 and not 405, so size is judged before the method; without the token the same length gives
  // 403, so the token is judged before size.
  const Case cases[] = {
      {"body over the limit", prefix_ + "index.html", {{"Content-Length", big_body}}, 413},
      {"body over the limit, no token", "/index.html", {{"Content-Length", big_body}}, 403},
      {"header over the limit", prefix_ + "index.html", {{"X-Big", std::string(20000, 'x')}},
       431},
  };
  for (const Case& c : cases) {
    const testing::HttpAnswer answer =
        Request(bridge_->port(), "POST", c.target, host_header_, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, "") << c.name;
  }
  // The bridge still serves.
  EXPECT_EQ(Request(bridge_->port(), "GET", prefix_ + "index.html", host_header_).status, 200);
}

TEST_F(BridgeTest, PagesCarryTheShimAndThePolicy) {
  const testing::HttpAnswer page = Request(bridge_->port(), "GET", prefix_ + "index.html",
                                           host_header_);
  ASSERT_EQ(page.status, 200);
  // The script has to directly follow <head>, so that it runs before the page's own scripts.
  EXPECT_NE(page.body.find("<head><script src=\"" + prefix_ + "__corvane__/shim.js\"></script>"),
            std::string::npos);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  const std::string& csp = page.headers.at("content-security-policy");
  // The socket address is named explicitly in the policy with the port of this run; the shim
  // fetched below must connect to that same address.
  EXPECT_NE(csp.find("default-src 'self' ws://" + host_header_), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  const testing::HttpAnswer shim =
      Request(bridge_->port(), "GET", prefix_ + "__corvane__/shim.js", host_header_);
  EXPECT_NE(shim.body.find("ws://" + host_header_ + prefix_ + "ipc"), std::string::npos);
  // HEAD must announce the length that GET would send, but no body. A script is used because it is
  // served without the shim, so its length equals that of the embedded bytes.
  const testing::HttpAnswer head = Request(bridge_->port(), "HEAD", prefix_ + "page.js",
                                           host_header_);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.at("content-length"),
            std::to_string(FindFile(testing::Files(), "page.js")->bytes.size()));
}

TEST_F(BridgeTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // The file has 10 bytes, so the last offset is 9. An open end runs to 9, "-2" counts from the
  // end (10 - 2 = 8, giving 8-9), and an end of 100 is cut to 9. A start of 10 is already past the
  // file and gives 416 with the size alone. Several ranges or a unit other than bytes are ignored,
  // and the whole file comes with 200.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=1-2,4-5", 200, "0123456789", ""},
      {"items=1-2", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    testing::HttpAnswer answer = Request(
        bridge_->port(), "GET", AssetTarget(folder_ / "a file.txt"), host_header_,
        {{"Range", c.range}});
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(answer.body, c.body) << c.range;
    // An empty content_range means that the header is not compared for that row.
    if (!c.content_range.empty()) {
      EXPECT_EQ(answer.headers["content-range"], c.content_range);
    }
  }
}

TEST_F(BridgeTest, SocketOrigins) {
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    std::string target, host;
    testing::Headers headers;
    int status;
  };
  // The Origin is compared with the Host of the same request, not with a list of allowed names.
  // That is why localhost is accepted when both name it, but refused with 403 when the Host says
  // 127.0.0.1.
  const Case cases[] = {
      {prefix_ + "ipc", host_header_, {}, 101},
      {prefix_ + "ipc", host_header_, {{"Origin", "http://" + host_header_}}, 101},
      {prefix_ + "ipc", "localhost:" + port, {{"Origin", "http://localhost:" + port}}, 101},
      {prefix_ + "ipc", host_header_, {{"Origin", "http://localhost:" + port}}, 403},
      {prefix_ + "ipc", host_header_, {{"Origin", "http://evil.example"}}, 403},
      {prefix_ + "ipc", host_header_, {{"Origin", "null"}}, 403},
      {"/" + std::string(64, '0') + "/ipc", host_header_, {}, 403},
      {prefix_ + "ipc", "evil.example:" + port, {}, 403},
  };
  for (const Case& c : cases) {
    testing::Headers headers = c.headers;
    // The handshake headers are the same for all rows, so a different status can only come from
    // the target, the Host or the Origin.
    headers.insert(headers.end(), {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(Request(bridge_->port(), "GET", c.target, c.host, headers).status, c.status)
        << c.target << " " << c.host;
  }
}

TEST_F(BridgeTest, CallsAnswersAndEvents) {
  Socket first(bridge_->port(), prefix_ + "ipc", host_header_);
  Socket second(bridge_->port(), prefix_ + "ipc", host_header_);
  ASSERT_EQ(first.status(), 101);
  ASSERT_EQ(second.status(), 101);
  struct Case {
    std::string call;
    std::string answer;
  };
  // The "id" comes back in the type it was sent, number or string, and missing "args" reach the
  // command as an empty object. For the long name, 99 x's are followed by a two-byte character: a
  // cut at 100 bytes would split it, so the quote ends after 99. Exactly 100 z's are still quoted
  // whole, without dots. That long call is also larger than 64 KiB, so the limit on request bodies
  // does not apply to frames.
  const Case cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"x":[1,2]}})", R"({"id":1,"ok":{"x":[1,2]}})"},
      {R"({"id":"s","cmd":"echo"})", R"({"id":"s","ok":{}})"},
      {R"({"id":2,"cmd":"fail","args":{}})", R"({"id":2,"err":"failed on purpose"})"},
      {R"({"id":3,"cmd":"Echo"})", R"({"id":3,"err":"Command Echo not found"})"},
      // A long name is quoted only in part, and never mid-character.
      {R"({"id":8,"cmd":")" + std::string(99, 'x') + "\u00e9" + std::string(100000, 'y') + R"("})",
       R"({"id":8,"err":"Command )" + std::string(99, 'x') + R"(... not found"})"},
      {R"({"id":9,"cmd":")" + std::string(100, 'z') + R"("})",
       R"({"id":9,"err":"Command )" + std::string(100, 'z') + R"( not found"})"},
      {R"({"id":4,"cmd":"echo","args":[1]})",
       R"({"id":4,"err":"invalid call: \"args\" must be an object"})"},
  };
  for (const Case& c : cases) {
    first.Send(c.call);
    EXPECT_EQ(first.Receive(), c.answer) << c.call;
  }
  // Only the first newline ends the header line. The one inside "ab\ncd" belongs to the data,
  // which therefore counts 5 bytes.
  first.SendBinary(std::string(R"({"id":5,"cmd":"echo_bytes"})") + "\nab\ncd");
  EXPECT_EQ(first.Receive(), R"({"id":5,"ok":{"size":5,"text":"ab\ncd"}})");
  // The header of a bytes call may carry the argument record as well.
  first.SendBinary(std::string(R"({"id":8,"cmd":"echo_bytes","args":{"k":1}})") + "\nxy");
  EXPECT_EQ(first.Receive(), R"({"id":8,"ok":{"args":{"k":1},"size":2,"text":"xy"}})");

  // The event reaches both clients, and the caller before its answer.
  second.Send(R"({"id":6,"cmd":"emit_then_answer","args":{"n":7}})");
  EXPECT_EQ(second.Receive(), R"({"event":"test_event","payload":{"n":7}})");
  EXPECT_EQ(second.Receive(), R"({"id":6,"ok":"answered"})");
  EXPECT_EQ(first.Receive(), R"({"event":"test_event","payload":{"n":7}})");
  // Only one answer: the next frame is the answer of the next call.
  second.Send(R"({"id":7,"cmd":"echo"})");
  EXPECT_EQ(second.Receive(), R"({"id":7,"ok":{}})");
}

TEST_F(BridgeTest, ListensOnLoopbackOnly) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The kernel's table writes ports as four upper-case hex digits, so 8080 becomes ":1F90 ". The
  // colon and the trailing space make the search match a whole port field and not part of a longer
  // number.
  const std::string port = fmt::format(":{:04X} ", bridge_->port());
  int listening = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is a listening socket. This also drops the connections of the port and the table's
    // title line, whose fourth field is a column name.
    if (state != "0A" || (local + " ").find(port) == std::string::npos) continue;
    ++listening;
    EXPECT_EQ(local, "0100007F" + port.substr(0, port.size() - 1));
  }
  // Without this count the test would pass if no row had matched at all.
  EXPECT_EQ(listening, 1);
  std::ifstream table6("/proc/net/tcp6");
  while (std::getline(table6, line)) {
    // An IPv6 listener would show the port, then an all-zero remote address with port 0000 and
    // state 0A. Without IPv6 the table cannot be opened and the loop does not run.
    EXPECT_EQ((line + " ").find(port + "00000000000000000000000000000000:0000 0A"),
              std::string::npos);
  }
}

TEST(AssetProtocolTest, PercentDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // Cut-off and non-hex escapes make the whole text invalid instead of being passed through. So
  // does "%00", since a NUL would end the path early in a system call.
  const Case cases[] = {
      {"%2Fa%20b", "/a b"}, {"plain", "plain"}, {"%2", std::nullopt},
      {"%g0", std::nullopt}, {"%00", std::nullopt}, {"%C3%A9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.text), c.decoded) << c.text;
  EXPECT_EQ(PercentDecode(PercentEncode("/x y/\xC3\xA9%")), "/x y/\xC3\xA9%");
}

}  // namespace
}  // namespace platform::webview
