/*
 * Exercises the updater from the inside out: version ordering, date parsing and progress
 * throttling are checked directly, then update checks and installs run against an HTTP server on
 * the loopback address. An UpdateService points the updater's shared service setting at its own
 * server and a fresh signing key, and a TestApp supplies the running version, an installation
 * folder and a record of emitted events. The install tests compare the folder tree before and
 * after a run and look beside it for leftovers. They need the minisign tool on the path, and one
 * expected request address fixes the platform to Linux on x86_64.
 */
#include "src/updater/updater_command.h"

#include <minizip/zip.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
namespace wv = ::platform::webview;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The text must be a valid version, since value() throws otherwise; malformed versions are
// therefore tested through Parse itself.
wv::SemVer V(const char* text) { return wv::SemVer::Parse(text).value(); }

TEST(UpdaterCommandTest, ChannelRule) {
  struct Case {
    const char* current;
    const char* release;
    bool allow_prerelease;
    bool offered;
  };
  // The rows pin the ordering. Numeric parts compare as numbers, so beta.10 is newer than beta.9
  // and 1.10.0 newer than 1.9.0; a number ranks below a word, and alpha below alpha.1. Build
  // metadata counts too: 1.0.0+1 to 1.0.0+2 is an update, though +01 to +1 is not. Running a beta
  // does not opt the user in: 1.1.0-beta.2 is offered beta.3 only with the flag, but the final
  // 1.1.0 without it.
  const Case cases[] = {
      {"1.0.0", "2.0.0-beta.1", false, false},
      {"1.0.0", "2.0.0-beta.1", true, true},
      {"1.0.0", "1.0.0", false, false},
      {"1.0.0", "1.0.0", true, false},
      {"1.0.0", "1.0.1", false, true},
      {"1.0.0", "1.0.1", true, true},
      {"1.1.0-beta.2", "1.1.0-beta.3", false, false},
      {"1.1.0-beta.2", "1.1.0-beta.3", true, true},
      {"1.1.0-beta.2", "1.1.0", false, true},
      {"1.1.0-beta.10", "1.1.0-beta.9", true, false},
      {"1.1.0-alpha", "1.1.0-alpha.1", true, true},
      {"1.1.0-1", "1.1.0-alpha", true, true},
      {"1.0.0+1", "1.0.0+2", false, true},
      {"1.0.0+2", "1.0.0+1", false, false},
      {"1.2.0", "1.1.9", true, false},
      {"1.9.0", "1.10.0", false, true},
      {"1.0.0+2", "1.0.0+10", false, true},
      {"1.0.0+01", "1.0.0+1", false, false},
      {"1.0.0+a", "1.0.0+a.1", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_comparator(c.allow_prerelease, V(c.current), V(c.release)), c.offered)
        << c.current << " -> " << c.release << " " << c.allow_prerelease;
  }
  // The capture starts after the table, whose refused prereleases would otherwise add messages to
  // the single one expected here.
  log::Capture capture;
  version_comparator(false, V("1.0.0"), V("2.0.0-beta.1"));
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kUpdaterTarget),
            std::vector<std::string>{
                "ignoring prerelease 2.0.0-beta.1: experimental builds are not enabled"});
  // A version needs exactly three numbers. Leading zeros are refused in the numbers and in numeric
  // prerelease parts, although the table above accepts one in build metadata.
  for (const char* bad : {"1.0", "1.0.0.0", "a.b.c", "1.0.0-", "1.0.0+", "1..0", "01.0.0",
                          "1.0.0-beta.01", "1.0.0-be_ta", "v1.0.0"}) {
    EXPECT_FALSE(wv::SemVer::Parse(bad).has_value()) << bad;
  }
}

TEST(UpdaterCommandTest, ReleaseDates) {
  const auto utc = wv::ParseRfc3339("2023-12-31T23:00:00Z");
  ASSERT_EQ(utc, 1704063600);
  // The first two rows name the same instant as utc: 00:00 at +01:00 and 22:00 at -01:00 are both
  // 23:00 UTC, and the quarter second is dropped. A lower-case t is accepted. The refused rows
  // show that the offset is mandatory and needs its colon, that a decimal point needs digits after
  // it, and that 29 February exists only in leap years.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-01-01T00:00:00+01:00", utc},
      {"2023-12-31t22:00:00.250-01:00", utc},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(wv::ParseRfc3339(text), seconds) << text;
}

TEST(UpdaterCommandTest, UpdateInfoJson) {
  // Absent fields are written as null, not left out. The comparison is on text, so the order of
  // the keys is fixed as well.
  EXPECT_EQ((UpdateInfo{"1.2.3", std::nullopt, std::nullopt}.to_json()),
            R"({"version":"1.2.3","notes":null,"pub_date_unix_seconds":null})");
  EXPECT_EQ((UpdateInfo{"1.2.3", "fixes", -5}.to_json()),
            R"({"version":"1.2.3","notes":"fixes","pub_date_unix_seconds":-5})");
}

using Chunks = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;

// Splits `size` bytes into the chunks a download would report; the last one holds the remainder.
// 10,000,000 bytes in blocks of 8192 give 1220 full chunks and one of 5760. `block` must not be
// zero, or the loop would not advance.
Chunks Blocks(std::uint64_t size, std::uint64_t block, std::optional<std::uint64_t> total) {
  Chunks chunks;
  for (std::uint64_t sent = 0; sent < size; sent += block) {
    chunks.emplace_back(std::min(block, size - sent), total);
  }
  return chunks;
}

// The "percent" values of the progress payloads (-1 for null).
std::vector<int> Percents(const std::vector<std::string>& payloads) {
  std::vector<int> percents;
  for (const std::string& payload : payloads) {
    const auto json = nlohmann::json::parse(payload);
    percents.push_back(json["percent"].is_null() ? -1 : json["percent"].get<int>());
  }
  return percents;
}

// The expected result when no whole percent is skipped or repeated.
std::vector<int> ZeroTo100() {
  std::vector<int> all(101);
  for (int i = 0; i <= 100; ++i) all[static_cast<std::size_t>(i)] = i;
  return all;
}

TEST(UpdaterCommandTest, ProgressEventsAreThrottled) {
  struct Case {
    Chunks chunks;
    std::vector<std::string> payloads;
  };
  const std::uint64_t mib = 1 << 20, max = std::numeric_limits<std::uint64_t>::max();
  // An event is sent when the whole percent changes: 10 of 1000 gives 1, 11 is still 1 and stays
  // silent, 20 gives 2. The first chunk reports even at 0 percent. Without a total the step is a
  // full MiB, so half a MiB is silent, 1 MiB reports, 1.5 is silent and 2.5 reports. A total of 0
  // is throttled like an unknown one but still sent as 0. More bytes than announced stay at 100
  // percent.
  const Case cases[] = {
      {{{10, 1000}, {1, 1000}, {9, 1000}, {980, 1000}},
       {R"({"downloadedBytes":10,"totalBytes":1000,"percent":1})",
        R"({"downloadedBytes":20,"totalBytes":1000,"percent":2})",
        R"({"downloadedBytes":1000,"totalBytes":1000,"percent":100})"}},
      {{{5, 1000}}, {R"({"downloadedBytes":5,"totalBytes":1000,"percent":0})"}},
      {{{mib / 2, std::nullopt},
        {mib / 2, std::nullopt},
        {mib / 2, std::nullopt},
        {mib, std::nullopt}},
       {R"({"downloadedBytes":1048576,"totalBytes":null,"percent":null})",
        R"({"downloadedBytes":2621440,"totalBytes":null,"percent":null})"}},
      {{{100, 0}, {mib, 0}}, {R"({"downloadedBytes":1048676,"totalBytes":0,"percent":null})"}},
      {{{2000, 1000}, {10, 1000}}, {R"({"downloadedBytes":2000,"totalBytes":1000,"percent":100})"}},
      // min(downloaded, total) x 100 does not fit 64 bits; the sum saturates.
      {{{max / 2, max}, {max, max}, {1, max}},
       {R"({"downloadedBytes":9223372036854775807,"totalBytes":18446744073709551615,"percent":49})",
        R"({"downloadedBytes":18446744073709551615,"totalBytes":18446744073709551615,"percent":100})"}},
  };
  for (const Case& c : cases) {
    common::RecordingAppHandle app;
    // DownloadProgress adds up the chunk lengths it is given, so each case needs a fresh one.
    DownloadProgress progress(app);
    for (const auto& [length, total] : c.chunks) progress.report_download_progress(length, total);
    EXPECT_EQ(app.Payloads("update_download_progress"), c.payloads);
  }
  {
    common::RecordingAppHandle app;
    DownloadProgress progress(app);
    // A block is under a tenth of a percent here, so the 1221 calls pass through every whole
    // percent and must produce exactly 101 events.
    for (const auto& [length, total] : Blocks(10'000'000, 8192, 10'000'000)) {
      progress.report_download_progress(length, total);
    }
    const auto payloads = app.Payloads("update_download_progress");
    EXPECT_EQ(Percents(payloads), ZeroTo100());
    EXPECT_EQ(payloads.back(),
              R"({"downloadedBytes":10000000,"totalBytes":10000000,"percent":100})");
  }
  // A failing event channel must not disturb a download: both calls return normally and the
  // failure ends up as a warning. The recording handle keeps the payload even when it reports a
  // failure, which the last check relies on.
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

// A one-thread HTTP server playing the update service: fixed answers by
// path, with or without a Content-Length.
class TestServer {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
    bool chunked = false;  // no Content-Length
  };
  // Port 0 lets the system pick a free port. The acceptor is already listening when its
  // constructor returns, so url() is valid and clients can connect before the thread reaches
  // accept. The thread starts in the body, once the members it uses have been constructed.
  TestServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        // accept blocks, so the flag is looked at after a connection arrives; the destructor makes
        // one for this purpose.
        if (stop_) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::beast::error_code ec;
        http::read(socket, buffer, request, ec);
        // A connection that sends no complete request is dropped, and the loop serves the next
        // one.
        if (ec) continue;
        const std::string target(request.target());
        // The answer for a path without a route.
        Answer answer{404, "", false};
        {
          // The lock covers the record and a copy of the route. The slow network write happens
          // after it is released, so a test can call Set or read the records meanwhile.
          std::lock_guard lock(mutex_);
          targets_.push_back(target);
          accepts_.push_back(std::string(request[http::field::accept]));
          // Routes are stored without the query: "/updates/corvane?target=linux" looks up
          // "/updates/corvane". Without a question mark find gives npos and substr keeps the whole
          // target.
          auto found = routes_.find(target.substr(0, target.find('?')));
          if (found != routes_.end()) answer = found->second;
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        response.body() = std::move(answer.body);
        if (answer.chunked) {
          // Chunked transfer carries no length, so the client cannot know the total in advance.
          response.chunked(true);
        } else {
          // Sets Content-Length from the body, so it must come after the body is filled in.
          response.prepare_payload();
        }
        // The loop reads one request per socket and then closes it, so the client must not try to
        // reuse the connection.
        response.keep_alive(false);
        // The error code is not examined: a client that hangs up early must not throw and end the
        // server thread.
        http::write(socket, response, ec);
      }
    });
  }
  // The order matters: the flag is set first, then a connection wakes the blocked accept, then the
  // thread is joined while the members it uses still exist. Connecting the other way round could
  // send the thread back into accept for good.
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
  // Replaces any earlier answer for the path, effective from the next request. `path` is given
  // without a query.
  void Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
  }
  // Returns a copy, because the server thread may append while the caller reads.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> accepts() const {
    std::lock_guard lock(mutex_);
    return accepts_;
  }

 private:
  // Guards the routes and the two records, which the test thread and the server thread share; it
  // is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> targets_, accepts_;
  // Must be declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string B64(const std::string& bytes) {
  // The length macro counts a terminating NUL: three bytes encode to four characters but need five
  // here. The surplus one is removed below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The assertion returns from this function alone, so after a failure the caller carries on and the
// test is marked as failed.
void Run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A minisign key pair made by the minisign tool, and signatures made with it.
class Minisign {
 public:
  // "-W" makes a key without a password, so neither this command nor the later signing stops to
  // prompt. "-f" allows existing files to be overwritten.
  Minisign() { Run("minisign -G -W -f -p " + Path("k.pub") + " -s " + Path("k.key")); }
  // The base64 text of the public key file, as the updater takes it.
  std::string PublicKey() const { return B64(dir_.ReadText("k.pub")); }
  // The signature file's text for `bytes` ("-l": the legacy form over the
  // file itself).
  std::string Sign(const std::string& bytes, const std::string& flags = "") const {
    // Message and signature have fixed names, so each call overwrites the previous pair; the text
    // is returned so that earlier signatures stay usable.
    dir_.WriteText("message", bytes);
    Run("minisign -S " + flags + " -s " + Path("k.key") + " -m " + Path("message") + " -x " +
        Path("message.minisig"));
    return dir_.ReadText("message.minisig");
  }

 private:
  std::string Path(const std::string& name) const { return dir_.Path(name).string(); }
  testutil::ScratchDir dir_{"minisign"};
};

struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // Unix type and permission bits
};

// Builds the archive in a scratch folder and returns its bytes. Names and modes are written as
// given, which is how the tests obtain climbing paths, links and duplicate names.
std::string Zip(const std::vector<ZipEntry>& entries) {
  testutil::ScratchDir dir("zip");
  const std::string path = dir.Path("package.zip").string();
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  for (const ZipEntry& entry : entries) {
    zip_fileinfo info{};
    // The upper 16 bits of the external attributes hold the Unix mode: 0100755 is 0x81ED and is
    // stored as 0x81ED0000.
    info.external_fa = static_cast<uLong>(entry.mode) << 16;
    // The 3 << 8 marks the entry as made on Unix, which tells a reader to take the upper attribute
    // bits as a Unix mode. The negative window size asks for raw deflate data, the form zip
    // entries use.
    EXPECT_EQ(zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                      nullptr, Z_DEFLATED, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                      Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8, 0, 0),
              ZIP_OK);
    // Folder entries and empty files have no data to write.
    if (!entry.data.empty()) {
      EXPECT_EQ(
          zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())),
          ZIP_OK);
    }
    EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  // Closing writes the central directory, so the file is a complete archive only after this call
  // and must not be read sooner.
  EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
  return dir.ReadText("package.zip");
}

// Every file and folder below `root`: relative path -> content ("/" for a
// folder), with the permission bits of files.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[name] = "/";
    } else {
      const auto perms = static_cast<unsigned>(entry.status().permissions());
      // The permission bits come out in decimal: 0755 reads "493:" and 0644 reads "420:" in front
      // of the content.
      tree[name] = std::to_string(perms & 0777) + ":" + testutil::ReadFile(entry.path());
    }
  }
  return tree;
}

// The program as the updater sees it: a version, an installation folder
// (the resource folder) in an otherwise empty parent, and a restart seam.
class TestApp : public common::RecordingAppHandle {
 public:
  explicit TestApp(std::string version) : version_(std::move(version)) {
    fs::create_directories(installation() / "binaries");
    testutil::WriteFile(installation() / "corvane", "old program");
    // Not part of the test packages, so it shows whether an update replaces the folder or merely
    // writes over it.
    testutil::WriteFile(installation() / "binaries" / "old_tool", "old tool");
    SetFolder(common::BaseFolder::kResource, installation());
  }
  std::string_view Version() const override { return version_; }
  // Counts and returns. Control therefore comes back to the updater, and a successful install ends
  // in the error "update installed, but the restart failed".
  void Restart() override { ++restarts; }

  fs::path installation() const { return parent_.Path("corvane-app"); }
  // The names in the installation's parent (leftovers show here).
  std::vector<std::string> beside() const {
    // The directory order is unspecified; the callers expect a single name, so the list is not
    // sorted.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  int restarts = 0;

 private:
  std::string version_;
  testutil::ScratchDir parent_{"install"};
};

// The update service of one test: the description at "/updates/corvane",
// the package at "/package".
class UpdateService {
 public:
  // The server and the key are members, so both are ready here. The placeholders in braces go
  // through unchanged for the updater to fill in. The setting is shared, so two of these objects
  // must not be alive at once.
  UpdateService() {
    set_update_service_for_testing(
        server.url("/updates/corvane?current_version={{current_version}}&target={{target}}"
                   "&arch={{arch}}"),
        key.PublicKey());
  }
  // Clears the setting, so that a later test does not call a server that is gone.
  ~UpdateService() { set_update_service_for_testing("", ""); }

  // Offers `version` with the package `package` signed by `signer`.
  void Offer(const std::string& version, const std::string& package, const Minisign& signer,
             bool chunked = false, const std::string& sign_flags = "") {
    // The signature covers exactly the bytes served at "/package", so the updater's verification
    // passes when `signer` is this service's own key.
    Describe({{"version", version},
              {"notes", "Fixes"},
              {"pub_date", "2024-01-01T00:00:00+01:00"},
              {"url", server.url("/package")},
              {"signature", signer.Sign(package, sign_flags)}});
    server.Set("/package", {200, package, chunked});
  }
  void Describe(const nlohmann::json& description) {
    server.Set("/updates/corvane", {200, description.dump(), false});
  }

  TestServer server;
  Minisign key;
};

TEST(UpdaterCommandTest, ChannelsAgainstTheService) {
  struct Case {
    const char* running;
    const char* offered;
    bool allow_prerelease;
    bool answered;  // the release, else null
  };
  const Case cases[] = {
      {"1.9.0", "2.0.0-beta.1", false, false},
      {"1.9.0", "2.0.0-beta.1", true, true},
      {"2.0.0-beta.1", "2.0.0", false, true},
      {"2.0.0-beta.1", "2.0.0", true, true},
      {"2.0.0", "2.0.0", false, false},
      {"2.0.0", "2.0.0", true, false},
      {"1.1.0-beta.2", "1.1.0-beta.3", false, false},
      {"1.1.0-beta.2", "1.1.0-beta.3", true, true},
      {"1.1.0-beta.2", "1.1.0", false, true},
  };
  UpdateService service;
  for (const Case& c : cases) {
    // The package address is never fetched: installs are attempted below only for cases where no
    // update is found.
    service.Describe({{"version", c.offered},
                      {"notes", "Fixes"},
                      {"pub_date", "2024-01-01T00:00:00+01:00"},
                      {"url", "https://example.invalid/package.zip"},
                      {"signature", "unused"}});
    TestApp app(c.running);
    log::Capture capture;
    auto checked = check_for_update(app, c.allow_prerelease);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(*checked, c.answered ? R"({"version":")" + std::string(c.offered) +
                                         R"(","notes":"Fixes","pub_date_unix_seconds":1704063600})"
                                   : "null")
        << c.running << " -> " << c.offered << " " << c.allow_prerelease;
    const bool ignored =
        !c.allow_prerelease && std::string(c.offered).find('-') != std::string::npos;
    // Counted before the install attempt below, which makes an update check of its own.
    EXPECT_EQ(capture.Count(log::Level::kInfo, std::string("ignoring prerelease ") + c.offered +
                                                   ": experimental builds are not enabled"),
              ignored ? 1 : 0)
        << c.offered;
    if (!c.answered) {
      EXPECT_EQ(download_and_install_update(app, c.allow_prerelease).error(),
                "no update available");
    }
  }
  // The first request comes from the first case and shows the placeholders replaced by the running
  // version and the platform.
  EXPECT_EQ(service.server.targets().front(),
            "/updates/corvane?current_version=1.9.0&target=linux&arch=x86_64");
  EXPECT_EQ(service.server.accepts().front(), "application/json");

  // 204, and a release without notes or date.
  TestApp app("1.0.0");
  // Status 204 means there is no release, so the empty body must not be parsed as a description.
  service.server.Set("/updates/corvane", {204, "", false});
  EXPECT_EQ(check_for_update(app, true).value(), "null");
  service.Describe({{"version", "1.0.1"}, {"url", "u"}, {"signature", "s"}});
  EXPECT_EQ(check_for_update(app, true).value(),
            R"({"version":"1.0.1","notes":null,"pub_date_unix_seconds":null})");
  // Notes and date may be missing, as shown above, but a date that is present and malformed fails
  // the whole check. Installing repeats the check and must report the same error.
  const std::pair<nlohmann::json, std::string> broken[] = {
      {nlohmann::json::array(), "the release description is not a JSON object"},
      {{{"version", "1.0.1"}, {"url", "u"}}, "the release description has no \"signature\""},
      {{{"version", 2}, {"url", "u"}, {"signature", "s"}},
       "the release description's \"version\" is not a text"},
      {{{"version", "1.0.1"}, {"url", "u"}, {"signature", "s"}, {"pub_date", "yesterday"}},
       "the release date yesterday is not an RFC 3339 date"},
  };
  for (const auto& [description, error] : broken) {
    service.Describe(description);
    EXPECT_EQ(check_for_update(app, true).error(), "update check failed: " + error);
    EXPECT_EQ(download_and_install_update(app, true).error(), "update check failed: " + error);
  }
  service.server.Set("/updates/corvane", {500, "", false});
  EXPECT_EQ(check_for_update(app, true).error(),
            "update check failed: the update service answered 500 Internal Server Error");
}

// The events of a run as "progress <percent>" / "progress mib <n>" /
// "finished" lines.
std::vector<std::string> EventLines(const common::RecordingAppHandle& app) {
  // Gives lines such as "100% total 10" or, without a percent, "mib 2 total null". The shift by 20
  // rounds down to whole MiB, which hides the exact block sizes the network delivered.
  std::vector<std::string> lines;
  for (const auto& event : app.events()) {
    if (event.name == "update_download_finished") {
      lines.push_back("finished " + event.payload);
      continue;
    }
    const auto json = nlohmann::json::parse(event.payload);
    const auto downloaded = json["downloadedBytes"].get<std::uint64_t>();
    lines.push_back(json["percent"].is_null()
                        ? "mib " + std::to_string(downloaded >> 20) + " total " +
                              json["totalBytes"].dump()
                        : json["percent"].dump() + "% total " + json["totalBytes"].dump());
  }
  return lines;
}

TEST(UpdaterCommandTest, DownloadProgressFromTheService) {
  std::string big(10'000'000, '\0');
  // Varied bytes that do not form a zip archive. They are properly signed, so the run gets past
  // verification and stops at unpacking.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 3);
  std::vector<std::string> percents, mebibytes;
  for (int p = 0; p <= 100; ++p) percents.push_back(std::to_string(p) + "% total 10000000");
  // 10,000,000 bytes are about 9.5 MiB, so nine full steps are reported and the remainder is not.
  for (int m = 1; m <= 9; ++m) mebibytes.push_back("mib " + std::to_string(m) + " total null");
  percents.push_back("finished null");
  mebibytes.push_back("finished null");
  struct Case {
    const char* what;
    std::string package;
    bool chunked;
    std::vector<std::string> events;
    std::string error;
  };
  const std::string not_zip = "update install failed: the package is not a zip archive";
  // Every case ends in the same error, so the events are what differs. An empty package sends no
  // progress, just the finished event.
  const Case cases[] = {
      {"10,000,000 bytes with a length", big, false, percents, not_zip},
      {"10,000,000 bytes without a length", big, true, mebibytes, not_zip},
      {"one block", "0123456789", false, {"100% total 10", "finished null"}, not_zip},
      {"Content-Length 0", "", false, {"finished null"}, not_zip},
  };
  UpdateService service;
  for (const Case& c : cases) {
    service.Offer("2.0.0", c.package, service.key, c.chunked);
    TestApp app("1.0.0");
    // A failed install must leave the old installation as it was and nothing next to it.
    const auto before = Tree(app.installation());
    EXPECT_EQ(download_and_install_update(app, false).error(), c.error) << c.what;
    EXPECT_EQ(EventLines(app), c.events) << c.what;
    EXPECT_EQ(Tree(app.installation()), before) << c.what;
    EXPECT_EQ(app.beside(), std::vector<std::string>{"corvane-app"}) << c.what;
  }
  EXPECT_EQ(service.server.accepts().back(), "application/octet-stream");

  // The description stays good and just the package route is replaced, so the failure comes from
  // the download. It must send no event at all, not even the finished one.
  service.Offer("2.0.0", "package", service.key);
  service.server.Set("/package", {404, "not here", false});
  TestApp app("1.0.0");
  EXPECT_EQ(download_and_install_update(app, false).error(),
            "update install failed: `Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.beside(), std::vector<std::string>{"corvane-app"});
}

TEST(UpdaterCommandTest, OnlyAVerifiedPackageIsInstalled) {
  // "binaries/" has an entry of its own while "resources" does not, so unpacking must also create
  // folders that are merely implied by a file's path.
  const std::vector<ZipEntry> good_entries = {
      {"corvane", "new program", 0100755},
      {"binaries/", "", 040755},
      {"binaries/quendar", "new engine", 0100755},
      {"resources/readme.txt", "hello", 0100644},
  };
  const std::string good = Zip(good_entries);
  // The old tool from TestApp is absent: the new tree replaces the old one instead of being merged
  // into it.
  const std::map<std::string, std::string> good_tree = {
      {"corvane", "493:new program"},         {"binaries", "/"},
      {"binaries/quendar", "493:new engine"}, {"resources", "/"},
      {"resources/readme.txt", "420:hello"},
  };
  UpdateService service;
  const Minisign other_key;
  // A signature whose trusted comment was altered after signing.
  std::string altered = service.key.Sign(good);
  // 18 is the length of the searched text, newline included, so this changes the first character
  // of the comment itself. The newline keeps the search from matching inside the "untrusted
  // comment: " line. The signature of the package stays valid, leaving the trusted comment as the
  // one thing that fails.
  altered[altered.find("\ntrusted comment: ") + 18] = 'T';

  struct Case {
    const char* what;
    std::string package;
    std::string signature;  // "" for a good signature of the package
    std::string error;      // "" when installed
  };
  // The signature cases use the good package, and the package cases are correctly signed, so each
  // row fails for one reason. "binaries/../../evil" goes down one folder and up two, ending beside
  // the installation. The repeated name shows that unpacking refuses to overwrite a file it has
  // just written. The last row has the program but without an execute bit.
  const Case cases[] = {
      {"a good package", good, "", ""},
      {"a good package, legacy signature", good, service.key.Sign(good, "-l"), ""},
      {"a signature of another package", good, service.key.Sign(Zip({{"corvane", "x", 0100755}})),
       "the package's signature does not verify"},
      {"a signature with another key", good, other_key.Sign(good),
       "the package was signed with another key"},
      {"an altered trusted comment", good, altered,
       "the signature's trusted comment does not verify"},
      {"no signature", good, "nothing", "the package's signature is not a minisign signature"},
      {"a name with ..", Zip({{"corvane", "p", 0100755}, {"binaries/../../evil", "e"}}), "",
       "the package entry binaries/../../evil leaves the installation folder"},
      {"an absolute name", Zip({{"corvane", "p", 0100755}, {"/tmp/corvane_update_test_evil", "e"}}),
       "", "the package entry /tmp/corvane_update_test_evil leaves the installation folder"},
      {"a link", Zip({{"corvane", "p", 0100755}, {"lib", "/etc", 0120777}}), "",
       "the package entry lib is not a plain file or folder"},
      {"a name twice", Zip({{"corvane", "p", 0100755}, {"corvane", "q", 0100755}}), "",
       "cannot unpack corvane: File exists"},
      {"no program", Zip({{"binaries/quendar", "e", 0100755}}), "",
       "the package has no program corvane at its top"},
      {"a program that cannot run", Zip({{"corvane", "p", 0100644}}), "",
       "the package has no program corvane at its top"},
  };
  for (const Case& c : cases) {
    TestApp app("1.0.0");
    const auto before = Tree(app.installation());
    service.server.Set("/package", {200, c.package, false});
    service.Describe(
        {{"version", "1.0.1"},
         {"url", service.server.url("/package")},
         {"signature", c.signature.empty() ? service.key.Sign(c.package) : c.signature}});
    const auto installed = download_and_install_update(app, false);
    // Holds for the good packages too, because TestApp's Restart returns.
    ASSERT_FALSE(installed.has_value());
    if (c.error.empty()) {
      EXPECT_EQ(installed.error(), "update installed, but the restart failed") << c.what;
      EXPECT_EQ(Tree(app.installation()), good_tree) << c.what;
      EXPECT_EQ(app.restarts, 1) << c.what;
    } else {
      EXPECT_EQ(installed.error(), "update install failed: " + c.error) << c.what;
      EXPECT_EQ(Tree(app.installation()), before) << c.what;
      EXPECT_EQ(app.restarts, 0) << c.what;
    }
    // The finished event is expected for refused packages as well: it marks the end of the
    // download, and verification comes after it.
    EXPECT_EQ(app.Payloads("update_download_finished"), std::vector<std::string>{"null"});
    EXPECT_EQ(app.beside(), std::vector<std::string>{"corvane-app"}) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/corvane_update_test_evil"));
}

TEST(UpdaterCommandTest, AddressesAndKeys) {
  TestApp app("1.0.0");
  EXPECT_TRUE(build_updater(app, false).has_value());
  EXPECT_EQ(built_in_public_key().size(), 152u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(std::string(built_in_endpoint()).rfind("https://", 0), 0u);
  EXPECT_NE(built_in_endpoint().find(
                "/updates/corvane?current_version={{current_version}}&target={{target}}"
                "&arch={{arch}}"),
            std::string_view::npos);
  const std::string key(built_in_public_key());
  // The address must parse and use https. For the key, text that is not base64 and base64 that
  // holds no minisign key give different errors.
  const std::pair<std::pair<std::string, std::string>, std::string> refused[] = {
      {{"ftp://example.com/updates", key},
       "the update endpoint ftp://example.com/updates is not an https address"},
      {{"http://example.com/updates", key},
       "the update endpoint http://example.com/updates is not an https address"},
      {{"updates", key}, "the update endpoint updates is not a web address"},
      {{"https://example.com/updates", "bm90IGEga2V5"},
       "the update public key is not a minisign key"},
      {{"https://example.com/updates", "%%%"}, "the update public key is not base64"},
  };
  for (const auto& [service, error] : refused) {
    set_update_service_for_testing(service.first, service.second);
    EXPECT_EQ(build_updater(app, false).error(), "failed to build updater: " + error);
  }
  // Plain http is accepted for loopback hosts, which is what lets TestServer stand in for the
  // service; other hosts need https.
  for (const char* loopback :
       {"http://127.0.0.1:1/u", "http://localhost/u", "http://[::1]/u", "https://example.com/u"}) {
    set_update_service_for_testing(loopback, key);
    EXPECT_TRUE(build_updater(app, false).has_value()) << loopback;
  }
  set_update_service_for_testing("", "");

  // The package address follows the same rule.
  UpdateService service;
  service.Describe(
      {{"version", "1.0.1"}, {"url", "http://example.com/package.zip"}, {"signature", "s"}});
  // The address is refused before anything is requested from it, so no event is sent, and the
  // malformed signature is not what gets reported.
  EXPECT_EQ(download_and_install_update(app, false).error(),
            "update install failed: the package address http://example.com/package.zip is not "
            "an https address");
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace corvane::updater
