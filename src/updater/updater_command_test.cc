#include "src/updater/updater_command.h"

#include <sodium.h>

#include <atomic>
#include <utility>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::updater {
namespace {

namespace wv = ::platform::webview;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

wv::SemVer V(const char* text) { return wv::SemVer::Parse(text).value(); }

TEST(UpdaterCommandTest, ChannelRule) {
  struct Case {
    const char* current;
    const char* release;
    bool allow_prerelease;
    bool offered;
  };
  const Case cases[] = {
      {"1.0.0", "2.0.0-beta.1", false, false}, {"1.0.0", "2.0.0-beta.1", true, true},
      {"1.0.0", "1.0.0", false, false},        {"1.0.0", "1.0.0", true, false},
      {"1.0.0", "1.0.1", false, true},         {"1.0.0", "1.0.1", true, true},
      {"1.1.0-beta.2", "1.1.0-beta.3", false, false},
      {"1.1.0-beta.2", "1.1.0-beta.3", true, true},
      {"1.1.0-beta.2", "1.1.0", false, true},  {"1.1.0-beta.10", "1.1.0-beta.9", true, false},
      {"1.1.0-alpha", "1.1.0-alpha.1", true, true},
      {"1.1.0-1", "1.1.0-alpha", true, true},  {"1.0.0+1", "1.0.0+2", false, true},
      {"1.0.0+2", "1.0.0+1", false, false},    {"1.2.0", "1.1.9", true, false},
      {"1.9.0", "1.10.0", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_comparator(c.allow_prerelease, V(c.current), V(c.release)), c.offered)
        << c.current << " -> " << c.release << " " << c.allow_prerelease;
  }
  log::Capture capture;
  version_comparator(false, V("1.0.0"), V("2.0.0-beta.1"));
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kUpdaterTarget),
            std::vector<std::string>{
                "ignoring prerelease 2.0.0-beta.1: experimental builds are not enabled"});
  for (const char* bad : {"1.0", "1.0.0.0", "a.b.c", "1.0.0-", "1.0.0+", "1..0"}) {
    EXPECT_FALSE(wv::SemVer::Parse(bad).has_value()) << bad;
  }
}

TEST(UpdaterCommandTest, UpdateInfoJson) {
  EXPECT_EQ((UpdateInfo{"1.2.3", std::nullopt, std::nullopt}.to_json()),
            R"({"version":"1.2.3","notes":null,"pub_date_unix_seconds":null})");
  EXPECT_EQ((UpdateInfo{"1.2.3", "fixes", -5}.to_json()),
            R"({"version":"1.2.3","notes":"fixes","pub_date_unix_seconds":-5})");
}

TEST(UpdaterCommandTest, ProgressEventsAreThrottled) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::vector<std::string> payloads;
  };
  const std::uint64_t mib = 1 << 20;
  const Case cases[] = {
      {{{10, 1000}, {1, 1000}, {9, 1000}, {980, 1000}},
       {R"({"downloadedBytes":10,"totalBytes":1000,"percent":1})",
        R"({"downloadedBytes":20,"totalBytes":1000,"percent":2})",
        R"({"downloadedBytes":1000,"totalBytes":1000,"percent":100})"}},
      {{{5, 1000}}, {R"({"downloadedBytes":5,"totalBytes":1000,"percent":0})"}},
      {{{mib / 2, std::nullopt}, {mib / 2, std::nullopt}, {mib / 2, std::nullopt},
        {mib, std::nullopt}},
       {R"({"downloadedBytes":1048576,"totalBytes":null,"percent":null})",
        R"({"downloadedBytes":2621440,"totalBytes":null,"percent":null})"}},
      {{{100, 0}, {mib, 0}}, {R"({"downloadedBytes":1048676,"totalBytes":0,"percent":null})"}},
      {{{2000, 1000}, {10, 1000}}, {R"({"downloadedBytes":2000,"totalBytes":1000,"percent":100})"}},
  };
  for (const Case& c : cases) {
    common::RecordingAppHandle app;
    DownloadProgress progress(app);
    for (const auto& [length, total] : c.chunks) progress.report_download_progress(length, total);
    EXPECT_EQ(app.Payloads("update_download_progress"), c.payloads);
  }
  common::RecordingAppHandle app;
  app.FailWith("gone");
  log::Capture capture;
  DownloadProgress progress(app);
  progress.report_download_progress(1, 2);
  progress.report_download_finished();
  EXPECT_EQ(capture.Messages(log::Level::kWarn, kUpdaterTarget),
            (std::vector<std::string>{"could not emit update download progress: gone",
                                      "could not emit update download finished: gone"}));
  EXPECT_EQ(app.Payloads("update_download_finished"), std::vector<std::string>{"null"});
}

// A one-thread HTTP server answering fixed routes.
class TestServer {
 public:
  struct Answer {
    unsigned status;
    std::string body;
  };
  explicit TestServer(std::map<std::string, Answer> routes)
      : routes_(std::move(routes)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        if (stop_) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::beast::error_code ec;
        http::read(socket, buffer, request, ec);
        if (ec) continue;
        const std::string target(request.target());
        auto found = routes_.find(target.substr(0, target.find('?')));
        http::response<http::string_body> response{
            static_cast<http::status>(found == routes_.end() ? 404 : found->second.status), 11};
        if (found != routes_.end()) response.body() = found->second.body;
        response.prepare_payload();
        response.keep_alive(false);
        http::write(socket, response, ec);
        last_target_ = target;
      }
    });
  }
  ~TestServer() {
    stop_ = true;
    tcp::socket poke(io_);
    boost::beast::error_code ignored;
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  std::map<std::string, Answer> routes_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string last_target_;
};

std::string B64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A minisign key pair made for the test.
struct SigningKey {
  SigningKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  }
  std::string PublicKey() const {
    const std::string blob = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32);
    return B64("untrusted comment: minisign public key: 0807060504030201\n" + B64(blob) + "\n");
  }
  std::string Sign(const std::string& data) const {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    const std::string sig_text(reinterpret_cast<const char*>(sig), 64);
    const std::string trusted = "timestamp:1\tfile:corvane";
    const std::string global_data = sig_text + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_data.data()),
                         global_data.size(), sk);
    return B64("untrusted comment: signature from minisign secret key\n" +
               B64("ED" + id + sig_text) + "\ntrusted comment: " + trusted + "\n" +
               B64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n");
  }
  unsigned char pk[32], sk[64];
  std::string id;
};

TEST(UpdaterCommandTest, CheckDownloadVerifyAndInstall) {
  SigningKey key;
  const std::string package = "#!/bin/sh\necho new corvane\n";
  const std::string good = key.Sign(package);
  const std::string bad = key.Sign("something else");
  auto description = [](const std::string& version, const std::string& url,
                        const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2024-01-01T02:00:00+02:00",)"
           R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature +
           R"("}}})";
  };
  TestServer server({{"/package", {200, package}}});
  struct Case {
    std::string description;  // of the release, "" for 204
    bool allow_prerelease;
    std::string check;         // "ok <json>" or "err <text>"
    std::string install;       // "" for installed, else the failure text
  };
  const Case cases[] = {
      {description("1.0.0", server.url("/package"), good), false,
       R"(ok {"version":"1.0.0","notes":"Fixes","pub_date_unix_seconds":1704067200})", ""},
      {description("2.0.0-beta.1", server.url("/package"), good), false, "ok null",
       "no update available"},
      {description("0.9.5", server.url("/package"), good), true, "ok null",
       "no update available"},
      {"", false, "ok null", "no update available"},
      {description("1.0.0", server.url("/missing"), good), false, "*",
       "update install failed: `Download request failed with status: 404 Not Found`"},
      {description("1.0.0", server.url("/package"), bad), false, "*",
       "update install failed: the package's signature does not verify"},
      {"not json", false, "err update check failed: the release description is not valid",
       "update check failed: the release description is not valid"},
  };
  for (const Case& c : cases) {
    TestServer service({{"/updates/corvane", {c.description.empty() ? 204u : 200u,
                                              c.description}}});
    set_update_service_for_testing(
        service.url("/updates/corvane?current_version={{current_version}}&target={{target}}"
                    "&arch={{arch}}"),
        key.PublicKey());
    testutil::ScratchDir resources("updater");
    resources.WriteText("corvane", "old");
    common::RecordingAppHandle app;
    app.SetFolder(common::BaseFolder::kResource, resources.path());

    auto checked = check_for_update(app, c.allow_prerelease);
    const std::string check = checked ? "ok " + *checked : "err " + checked.error();
    if (c.check != "*") {
      EXPECT_EQ(check, c.check) << c.description;
    }

    auto installed = download_and_install_update(app, c.allow_prerelease);
    ASSERT_FALSE(installed.has_value());
    if (c.install.empty()) {
      EXPECT_EQ(installed.error(), "the restart failed");  // the test handle does not restart
      EXPECT_EQ(resources.ReadText("corvane"), package);
      EXPECT_EQ(app.Payloads("update_download_finished"), std::vector<std::string>{"null"});
      EXPECT_FALSE(app.Payloads("update_download_progress").empty());
    } else {
      EXPECT_EQ(installed.error(), c.install) << c.description;
      EXPECT_EQ(resources.ReadText("corvane"), "old");
    }
  }
  set_update_service_for_testing("", "");
}

TEST(UpdaterCommandTest, BuildingNeedsAValidKeyAndEndpoint) {
  common::RecordingAppHandle app;
  app.SetFolder(common::BaseFolder::kResource, "/opt/corvane");
  EXPECT_TRUE(build_updater(app, false).has_value());
  set_update_service_for_testing("ftp://example/updates", std::string(kUpdatePublicKey));
  EXPECT_EQ(build_updater(app, false).error(),
            "failed to build updater: the update endpoint ftp://example/updates is not a web "
            "address");
  set_update_service_for_testing("https://example/updates", "bm90IGEga2V5");
  EXPECT_EQ(build_updater(app, false).error(),
            "failed to build updater: the update public key is not a minisign key");
  set_update_service_for_testing("", "");
}

}  // namespace
}  // namespace corvane::updater
