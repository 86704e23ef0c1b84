/*
 * Asks a release service for an update, then downloads, verifies and installs the package it
 * names. Build checks the configuration and prepares the address; Check turns the service's JSON
 * into a Release if the comparator accepts its version; DownloadAndInstall streams the package
 * into a scratch file beside the installation and passes it to Verify before Install unpacks it
 * and swaps the folders. HTTP traffic goes through Transfer, which applies the address rule.
 * Failures come back as texts, while scratch paths and descriptors are cleaned up by their owning
 * objects.
 */
#include "platform/webview/updater.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "platform/webview/asset_protocol.h"

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

bool IsNumeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// The digit test comes first, so signs and spaces are refused. from_chars reports overflow:
// 18446744073709551615 is accepted, one more gives none.
std::optional<std::uint64_t> Number(std::string_view text) {
  if (!IsNumeric(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A version number or numeric pre-release identifier: no leading zeros.
std::optional<std::uint64_t> VersionNumber(std::string_view text) {
  // The size test lets a lone "0" through, as in "1.0.0", while "01" is refused.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return Number(text);
}

// Empty pieces are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece. For the last piece `dot` is npos, and substr cuts the
// oversized length at the end of the text.
std::vector<std::string> SplitDots(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Pre-release identifiers pass true and build identifiers false, so "1.0.0+001" is valid and
// "1.0.0-001" is not. With true, a number too large for 64 bits is refused too, since
// VersionNumber gives none for it.
bool ValidIdentifiers(const std::vector<std::string>& ids, bool numbers_without_leading_zero) {
  for (const std::string& id : ids) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '-')) {
        return false;
      }
    }
    if (numbers_without_leading_zero && IsNumeric(id) && !VersionNumber(id)) return false;
  }
  return true;
}

std::string_view WithoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Numbers rank below words. Two numbers are compared as digit texts, first by length and then by
// characters, so any size works without overflow: "9" comes before "10" because it is shorter. If
// all shared positions are equal the longer list ranks higher, as "alpha.1" does over "alpha".
int CompareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_number = IsNumeric(a[i]), b_number = IsNumeric(b[i]);
    if (a_number != b_number) return a_number ? -1 : 1;
    std::string_view x = a[i], y = b[i];
    if (a_number) {
      x = WithoutLeadingZeros(x);
      y = WithoutLeadingZeros(y);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // becomes the last day of its year.
  year -= month <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years too, which keeps `year_of_era` within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
  // April, 61 for May.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date the era is 4,
  // the year of the era 369 and the day of the era 135080, so 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Decoded bytes are fewer than their Base64 characters, so the text's own size is room enough.
  // The real length is set afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Spaces and line ends are skipped. The null end pointer makes libsodium refuse a text with
  // anything left over after the Base64 part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Accepts both LF and CRLF ends. A line end at the close of the text adds no empty line, which the
// exact count of two in DecodePublicKey relies on.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The 42 bytes of a minisign key: "Ed", key id (8), Ed25519 key (32).
std::expected<std::string, std::string> DecodePublicKey(std::string_view public_key) {
  // Base64 is undone twice: the outer layer gives a two-line key file, and the second line of that
  // file is the encoded key itself.
  const auto file = Base64Decode(public_key);
  if (!file) return std::unexpected(std::string("the update public key is not base64"));
  const std::vector<std::string> lines = Lines(*file);
  const auto key = lines.size() == 2 ? Base64Decode(lines[1]) : std::nullopt;
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the update public key is not a minisign key"));
  }
  return *key;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains `from` is not replaced
  // again. `from` must not be empty, as an empty text matches at every position and the loop would
  // not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool IsLoopbackHost(std::string host) {
  // An IPv6 host in a URL stands in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

// Whether `url` may be fetched: true for plain http to a loopback host,
// false for https, the refusal otherwise.
std::expected<bool, std::string> AddressRule(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  const auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return "";
    std::string value(text);
    curl_free(text);
    return value;
  };
  // The null test on `parsed` comes first because `part` and curl_url_set both use the handle.
  // Without a scheme-guessing flag, libcurl refuses a text such as "example.org/x" here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(url + " is not a web address");
  }
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return false;
  if (scheme == "http" && IsLoopbackHost(part(CURLUPART_HOST))) return true;
  return std::unexpected(url + " is not an https address");
}

// Guards curl_global_init, which Build runs before it hands out an Updater.
std::once_flag curl_once;

// One HTTP(S) transfer under the address rule. The body of a response
// outside 200 to 299 is dropped; the status line and the announced length
// of the last response are kept.
class Transfer {
 public:
  static std::expected<std::unique_ptr<Transfer>, std::string> Open(const std::string& url,
                                                                    const char* accept) {
    auto loopback = AddressRule(url);
    if (!loopback) return std::unexpected(loopback.error());
    // On the heap because libcurl keeps raw pointers to this object and its error buffer; the
    // object must stay at one address for as long as the handle exists.
    std::unique_ptr<Transfer> transfer(new Transfer());
    CURL* handle = transfer->handle_;
    if (handle == nullptr) return std::unexpected(std::string("libcurl cannot start"));
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // Plain http is admitted for the first request only, and only to a loopback host. A redirect
    // has to lead to https, even when it comes from a loopback server.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, *loopback ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A proxy set in the environment would otherwise receive the request, and "localhost" would
    // then mean the proxy's machine.
    if (*loopback) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    // A stalled connection ends the transfer instead of holding it forever.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    // Less than 1 byte per second for 60 seconds ends the transfer. There is no limit on the total
    // time, so a large package on a slow line may take as long as it needs.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer->error_);
    // libcurl does not copy this list, so it lives in the object and is freed by the destructor.
    transfer->headers_ = curl_slist_append(nullptr, accept);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer->headers_);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, transfer.get());
    return transfer;
  }
  ~Transfer() {
    if (headers_) curl_slist_free_all(headers_);
    if (handle_) curl_easy_cleanup(handle_);
  }

  // Runs the transfer, handing each block of a successful response to
  // `sink` (false aborts). Answers the status, or the failure text.
  std::expected<long, std::string> Perform(std::function<bool(std::string_view)> sink) {
    sink_ = std::move(sink);
    const CURLcode code = curl_easy_perform(handle_);
    // Looked at before the curl code: an aborting sink shows up in libcurl only as a general write
    // error, while this text holds the actual cause.
    if (!sink_failure_.empty()) return std::unexpected(sink_failure_);
    if (code != CURLE_OK) {
      // The error buffer has details of the case; the general text for the code is used when
      // libcurl left the buffer empty.
      return std::unexpected(error_[0] != '\0' ? std::string(error_)
                                               : std::string(curl_easy_strerror(code)));
    }
    return status();
  }
  // For a sink to call before it returns false, so that Perform answers with this text.
  void FailSink(std::string text) { sink_failure_ = std::move(text); }

  long status() const {
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // "404 Not Found" (the standard phrase when the response gave none).
  std::string StatusText() const {
    // HTTP/2 and later send no reason phrase, so the standard one has to fill in. For a code that
    // Beast does not know, the number stands alone.
    if (!reason_.empty()) return std::to_string(status()) + " " + reason_;
    namespace http = boost::beast::http;
    const auto phrase = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status())));
    if (phrase == "<unknown-status>") return std::to_string(status());
    return std::to_string(status()) + " " + std::string(phrase);
  }
  const std::optional<std::uint64_t>& content_length() const { return content_length_; }

 private:
  Transfer() : handle_(curl_easy_init()) {}

  // libcurl hands over one header line per call and aborts the transfer if the answer differs from
  // the size given. That is why lines of no interest also answer the full size.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim one) starts afresh.
      transfer->content_length_.reset();
      transfer->reason_.clear();
      // In "HTTP/1.1 404 Not Found" the first space ends the version and the second ends the code;
      // what follows, "Not Found", is the reason. Without a second space the reason stays empty.
      const auto code = line.find(' ');
      const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
      if (reason != std::string_view::npos) transfer->reason_ = line.substr(reason + 1);
      return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "content-length") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      // A length that is not a plain number leaves the optional empty, so progress is reported
      // without a total and the transfer goes on.
      transfer->content_length_ = Number(value);
    }
    return size * count;
  }
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const long status = transfer->status();
    // The full size is answered although the bytes are dropped. The transfer then ends normally,
    // and the caller sees the status instead of a write error.
    if (status < 200 || status > 299) return size * count;
    if (!transfer->sink_(std::string_view(data, size * count))) return 0;
    return size * count;
  }

  CURL* handle_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::function<bool(std::string_view)> sink_;
  std::string sink_failure_;
  std::string reason_;
  std::optional<std::uint64_t> content_length_;
};

// Two layers of result: the outer error means a value of the wrong type, the inner empty optional
// means that the key is absent or null.
std::expected<std::optional<std::string>, std::string> OptionalText(const nlohmann::json& object,
                                                                    const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return std::unexpected(std::string("the release description's \"") + key + "\" is not a text");
  }
  return std::optional<std::string>(found->get<std::string>());
}

std::expected<std::string, std::string> RequiredText(const nlohmann::json& object,
                                                     const char* key) {
  auto text = OptionalText(object, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    return std::unexpected(std::string("the release description has no \"") + key + "\"");
  }
  return std::move(**text);
}

// Reads errno, so it must be called before anything else can change it.
std::string ErrnoText() { return std::strerror(errno); }

// The installation folder as an absolute path without a trailing slash.
fs::path InstallationFolder(const fs::path& path) {
  fs::path folder = fs::absolute(path).lexically_normal();
  // "/opt/app/" normalizes to a path with an empty last component. MakeBeside needs "app" as the
  // name and "/opt" as the parent.
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

// A path made by mkstemp/mkdtemp, removed (with its contents) when the
// object goes unless released.
class Scratch {
 public:
  Scratch() = default;
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  // The source is emptied, so exactly one object removes the path when a Scratch is returned by
  // value.
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

// A new file or folder "<parent>/.<name>.<kind>-XXXXXX".
std::expected<Scratch, std::string> MakeBeside(const fs::path& installation, const char* kind,
                                               bool folder, int* fd = nullptr) {
  // The shared parent keeps the scratch path on the installation's file system in the usual case,
  // as rename requires. For "/opt/app" and "staging" the pattern is "/opt/.app.staging-XXXXXX";
  // the call below replaces the X's within this string. `fd` must be given when `folder` is false.
  std::string pattern = (installation.parent_path() /
                         ("." + installation.filename().string() + "." + kind + "-XXXXXX"))
                            .string();
  if (folder) {
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected("cannot write beside " + installation.string() + ": " + ErrnoText());
    }
  } else {
    const int made = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (made < 0) {
      return std::unexpected("cannot write beside " + installation.string() + ": " + ErrnoText());
    }
    *fd = made;
  }
  return Scratch(pattern);
}

// A file descriptor closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Shows a close failure, which can be the first sign of an earlier write that did not reach the
  // disk. The stored -1 keeps the destructor from closing the number again.
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// A write may take only part of the bytes, so it is repeated for the rest, and also after an
// interruption by a signal. On false, errno is left for ErrnoText.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The entry's path below the staging folder; none for an absolute name or
// one with a ".." component.
std::optional<fs::path> EntryPath(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path path;
  for (const std::string& part : [&] {
         std::vector<std::string> parts;
         std::size_t start = 0;
         for (std::size_t slash; (slash = name.find('/', start)) != std::string_view::npos;
              start = slash + 1) {
           parts.emplace_back(name.substr(start, slash - start));
         }
         parts.emplace_back(name.substr(start));
         return parts;
       }()) {
    // Whole components are compared, so a file called "..data" passes while "a/../b" is refused.
    if (part == "..") return std::nullopt;
    // Skipping these makes "a//./b" into "a/b". A name such as "./" ends as an empty path, which
    // stands for the staging folder itself.
    if (part.empty() || part == ".") continue;
    path /= part;
  }
  return path;
}

// Works entry by entry and stops at the first failure, leaving what it has written so far. The
// caller's Scratch removes that along with the staging folder.
std::expected<void, std::string> Unpack(const fs::path& package, const fs::path& staging) {
  std::unique_ptr<void, decltype(&unzClose)> zip(unzOpen64(package.c_str()), &unzClose);
  if (!zip) return std::unexpected(std::string("the package is not a zip archive"));
  std::vector<char> buffer(1 << 16);
  for (int status = unzGoToFirstFile(zip.get()); status != UNZ_END_OF_LIST_OF_FILE;
       status = unzGoToNextFile(zip.get())) {
    if (status != UNZ_OK) return std::unexpected(std::string("the package is damaged"));
    unz_file_info64 info{};
    // The first call only learns the length of the name; the second fills a buffer of that size
    // plus a terminating zero.
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return std::unexpected(std::string("the package is damaged"));
    }
    std::vector<char> raw(info.size_filename + 1, '\0');
    if (unzGetCurrentFileInfo64(zip.get(), &info, raw.data(), raw.size(), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      return std::unexpected(std::string("the package is damaged"));
    }
    const std::string name(raw.data(), info.size_filename);
    // C functions would end the name at the zero byte and so use another path than the one checked
    // below.
    if (name.find('\0') != std::string::npos) {
      return std::unexpected(std::string("the package entry names are damaged"));
    }
    const auto relative = EntryPath(name);
    if (!relative) {
      return std::unexpected("the package entry " + name + " leaves the installation folder");
    }
    // The high byte of `version` tells which system made the entry, 3 being Unix. Only then do the
    // upper 16 bits of the external attributes hold a file mode: 0x81A4 there is octal 100644, a
    // regular file with permissions 644.
    const bool from_unix = (info.version >> 8) == 3;
    const mode_t mode = from_unix ? static_cast<mode_t>(info.external_fa >> 16) : 0;
    const mode_t type = mode & S_IFMT;
    // EntryPath has refused an empty name, so there is a last character to look at.
    const bool folder = name.back() == '/' || type == S_IFDIR;
    // Symbolic links, devices and the like are refused. A type of 0 means the archive recorded
    // none, and the entry is treated as a file unless its name ends in a slash.
    if (type != 0 && type != S_IFDIR && type != S_IFREG) {
      return std::unexpected("the package entry " + name + " is not a plain file or folder");
    }
    const fs::path target = staging / *relative;
    std::error_code error;
    // An archive need not list a folder before the files in it, so parents are made on demand. An
    // existing folder is no error.
    fs::create_directories(folder ? target : target.parent_path(), error);
    if (error) return std::unexpected("cannot unpack " + name + ": " + error.message());
    if (folder) continue;
    if (relative->empty()) return std::unexpected("the package entry " + name + " has no name");

    // Only the nine rwx bits are taken, which drops set-user-id, set-group-id and sticky bits. The
    // fchmod below repeats them because open applies the umask: 0775 under a umask of 022 would
    // end as 0755.
    const mode_t permissions = (mode & 0777) != 0 ? (mode & 0777) : 0644;
    Fd fd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (fd.get() < 0) return std::unexpected("cannot unpack " + name + ": " + ErrnoText());
    ::fchmod(fd.get(), permissions);
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
      return std::unexpected("cannot read " + name + " from the package");
    }
    int read = 0;
    while ((read = unzReadCurrentFile(zip.get(), buffer.data(),
                                      static_cast<unsigned>(buffer.size()))) > 0) {
      if (!WriteAll(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(read)))) {
        unzCloseCurrentFile(zip.get());
        return std::unexpected("cannot unpack " + name + ": " + ErrnoText());
      }
    }
    const int closed = unzCloseCurrentFile(zip.get());
    // A negative `read` is a decompression error. A wrong checksum shows only when the entry is
    // closed after its last byte, so both results count.
    if (read < 0 || closed != UNZ_OK) {
      return std::unexpected("the package entry " + name + " is damaged");
    }
    if (!fd.Close()) return std::unexpected("cannot unpack " + name + ": " + ErrnoText());
  }
  return {};
}

}  // namespace

std::optional<SemVer> SemVer::Parse(std::string_view text) {
  SemVer version;
  version.text = std::string(text);
  std::string_view core = text;
  // Build data is cut off first because it may contain a "-" of its own: "1.2.3+a-b" has no
  // pre-release part. "1.2.3-rc.1+b5" splits into build "b5", pre-release "rc" and "1", and core
  // "1.2.3".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = SplitDots(core.substr(plus + 1));
    if (!ValidIdentifiers(version.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = SplitDots(core.substr(dash + 1));
    if (!ValidIdentifiers(version.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const std::vector<std::string> numbers = SplitDots(core);
  if (numbers.size() != 3) return std::nullopt;
  const auto major = VersionNumber(numbers[0]), minor = VersionNumber(numbers[1]),
             patch = VersionNumber(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Build data plays no part here, so 1.0.0+1 and 1.0.0+2 compare as equal; CompareBuild tells them
// apart.
int ComparePrecedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version with a pre-release part ranks below the same version without one: 1.0.0-rc.1 comes
  // before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return CompareIdentifiers(a.pre, b.pre);
}

int CompareBuild(const SemVer& a, const SemVer& b) { return CompareIdentifiers(a.build, b.build); }

std::optional<std::int64_t> ParseRfc3339(std::string_view s) {
  const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<unsigned> {
    // Positions past the end give none, so a short text is refused without being read out of
    // range.
    if (at + count > s.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  // The separators are tested after the numbers. Once `second` has been read the text has at least
  // 19 characters, so the indices up to 16 exist.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. A second of 60 is allowed for leap seconds
  // and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > kDays[*month - 1] + (*month == 2 && leap ? 1 : 0) || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // Fractions are skipped, not rounded, but a dot needs at least one digit after it.
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  const std::string_view zone = s.substr(at);
  std::int64_t offset = 0;
  if (zone != "Z" && zone != "z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    const auto hours = digits(at + 1, 2), minutes = digits(at + 4, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // 12:00:00+02:00 has an offset of 7200 and means 10:00:00 UTC.
    offset = (zone[0] == '-' ? -1 : 1) * static_cast<std::int64_t>(*hours * 3600 + *minutes * 60);
  }
  return DaysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
         offset;
}

std::expected<Updater, std::string> Updater::Build(UpdaterConfig config,
                                                   VersionComparator comparator) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto current = SemVer::Parse(config.current_version);
  if (!current) {
    return std::unexpected("the running version " + config.current_version +
                           " is not a semantic version");
  }
  // Decoded here only to refuse a bad key at the start and not after a download; Verify decodes it
  // again from the configuration.
  if (auto key = DecodePublicKey(config.public_key); !key) return std::unexpected(key.error());
  Updater updater;
  updater.check_url_ =
      Replace(config.endpoint, "{{current_version}}", PercentEncode(config.current_version));
  updater.check_url_ = Replace(updater.check_url_, "{{target}}", PercentEncode(config.target));
  updater.check_url_ = Replace(updater.check_url_, "{{arch}}", PercentEncode(config.arch));
  // Tested after the placeholders are filled in, since this is the address that Check will open.
  if (auto allowed = AddressRule(updater.check_url_); !allowed) {
    return std::unexpected("the update endpoint " + allowed.error());
  }
  // Moved last, as the steps above still read from `config`.
  updater.config_ = std::move(config);
  updater.comparator_ = std::move(comparator);
  updater.current_ = std::move(*current);
  return updater;
}

std::expected<std::optional<Release>, std::string> Updater::Check() const {
  auto transfer = Transfer::Open(check_url_, "Accept: application/json");
  if (!transfer) return std::unexpected(transfer.error());
  std::string body;
  auto status = (*transfer)->Perform([&body](std::string_view block) {
    body.append(block);
    return true;
  });
  if (!status) return std::unexpected(status.error());
  // 204 is the service's way of saying that there is no update, so it is no error and no body is
  // expected.
  if (*status == 204) return std::optional<Release>();
  if (*status < 200 || *status > 299) {
    return std::unexpected("the update service answered " + (*transfer)->StatusText());
  }
  // Exceptions are turned off for the parse; a malformed body comes back as a discarded value.
  const nlohmann::json description = nlohmann::json::parse(body, nullptr, false);
  if (description.is_discarded() || !description.is_object()) {
    return std::unexpected(std::string("the release description is not a JSON object"));
  }
  auto version = RequiredText(description, "version");
  if (!version) return std::unexpected(version.error());
  auto notes = OptionalText(description, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto date = OptionalText(description, "pub_date");
  if (!date) return std::unexpected(date.error());
  auto url = RequiredText(description, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = RequiredText(description, "signature");
  if (!signature) return std::unexpected(signature.error());
  Release release;
  auto parsed = SemVer::Parse(*version);
  if (!parsed) return std::unexpected("the release version " + *version + " is not valid");
  release.version = std::move(*parsed);
  release.notes = std::move(*notes);
  // No date is fine, but one that is present and unreadable fails the check.
  if (*date) {
    release.pub_date_unix_seconds = ParseRfc3339(**date);
    if (!release.pub_date_unix_seconds) {
      return std::unexpected("the release date " + **date + " is not an RFC 3339 date");
    }
  }
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  // The comparator is asked last, so a malformed description is an error even when its version
  // would not have been chosen.
  if (!comparator_(current_, release.version)) return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

std::expected<void, std::string> Updater::Verify(const fs::path& package,
                                                 std::string_view signature,
                                                 std::string_view public_key) {
  // Repeated here so that Verify also works without a prior Build; a further sodium_init answers
  // 1, which is not an error.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  auto key = DecodePublicKey(public_key);
  if (!key) return std::unexpected(key.error());
  const std::vector<std::string> lines = Lines(signature);
  const auto sig = lines.size() >= 4 ? Base64Decode(lines[1]) : std::nullopt;
  const auto global = lines.size() >= 4 ? Base64Decode(lines[3]) : std::nullopt;
  constexpr std::string_view kTrusted = "trusted comment: ";
  // 74 bytes are the algorithm (2), the key id (8) and an Ed25519 signature (64).
  if (!sig || sig->size() != 74 || !global || global->size() != 64 ||
      lines[0].rfind("untrusted comment: ", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return std::unexpected(std::string("the package's signature is not a minisign signature"));
  }
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the package's signature algorithm is unknown"));
  }
  // Compares the key ids at bytes 2 to 9. This gives a clearer message for a wrong key; the proof
  // is the signature check further down.
  if (sig->compare(2, 8, *key, 2, 8) != 0) {
    return std::unexpected(std::string("the package was signed with another key"));
  }

  // The signed message: the file's BLAKE2b-512 hash, or the file itself.
  std::ifstream in(package, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + package.string());
  std::string message;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and ends the loop, but gcount still tells how many bytes
  // it delivered, so they are used before the stream is tested again.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), got);
    } else {
      // Without a prior hash, the one-shot verification needs the whole package in memory.
      message.append(buffer.data(), got);
    }
  }
  if (in.bad()) return std::unexpected("cannot read " + package.string());
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(message.data()),
                             message.size());
  }
  // Skips the algorithm and the key id, 2 + 8 bytes, in the key and likewise in the signature.
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data() + 10),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0) {
    return std::unexpected(std::string("the package's signature does not verify"));
  }
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties this comment to this very package.
  const std::string trusted = sig->substr(10, 64) + lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()),
                                  trusted.size(), pk) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  return {};
}

std::expected<void, std::string> Updater::Install(const fs::path& package,
                                                  const fs::path& installation_path,
                                                  std::string_view program) {
  const fs::path installation = InstallationFolder(installation_path);
  struct stat installed {};
  // The root folder is refused because nothing can be placed beside it or exchanged with it.
  if (::stat(installation.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode) ||
      installation == installation.root_path()) {
    return std::unexpected("the installation folder " + installation.string() + " is not a folder");
  }
  auto staging = MakeBeside(installation, "staging", true);
  if (!staging) return std::unexpected(staging.error());
  if (auto unpacked = Unpack(package, staging->path()); !unpacked) return unpacked;
  struct stat launched {};
  const fs::path new_program = staging->path() / std::string(program);
  // Tested before the swap, so a package without a startable program leaves the installation as it
  // was. lstat does not follow links, so a link in the program's place is refused.
  if (::lstat(new_program.c_str(), &launched) != 0 || !S_ISREG(launched.st_mode) ||
      (launched.st_mode & S_IXUSR) == 0) {
    return std::unexpected("the package has no program " + std::string(program) + " at its top");
  }
  ::chmod(staging->path().c_str(), installed.st_mode & 07777);

  // One atomic exchange where the file system offers it; otherwise the old
  // installation moves aside first and comes back if the new one cannot
  // take its place.
  if (::renameat2(AT_FDCWD, staging->path().c_str(), AT_FDCWD, installation.c_str(),
                  RENAME_EXCHANGE) == 0) {
    return {};  // the staging path now holds the old installation, removed with it
  }
  // These codes mean that the exchange is not offered here, and the two-step way below is tried.
  // Other errors end the installation with the old folder still in place.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return std::unexpected("cannot replace " + installation.string() + ": " + ErrnoText());
  }
  // Reserves a free name. rename may replace an empty folder with another folder, so the old
  // installation can move onto it.
  auto old = MakeBeside(installation, "old", true);
  if (!old) return std::unexpected(old.error());
  if (::rename(installation.c_str(), old->path().c_str()) != 0) {
    return std::unexpected("cannot replace " + installation.string() + ": " + ErrnoText());
  }
  if (::rename(staging->path().c_str(), installation.c_str()) != 0) {
    // Saved at once, because the rename that brings the old installation back may change errno.
    const std::string reason = ErrnoText();
    ::rename(old->path().c_str(), installation.c_str());
    // If the old installation could not be moved back, this path holds its only copy; releasing it
    // keeps the destructor from deleting that.
    old->Release();
    return std::unexpected("cannot replace " + installation.string() + ": " + reason);
  }
  // The staging folder now is the installation, so its former path is given up. The old
  // installation is removed with `old` on return.
  staging->Release();
  return {};
}

std::expected<void, std::string> Updater::DownloadAndInstall(
    const Release& release,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_finished) const {
  // Opened before the scratch file is made, so a refused address leaves no trace on the disk.
  auto transfer = Transfer::Open(release.url, "Accept: application/octet-stream");
  if (!transfer) return std::unexpected("the package address " + transfer.error());
  const fs::path installation = InstallationFolder(config_.installation);
  int fd = -1;
  auto download = MakeBeside(installation, "download", false, &fd);
  if (!download) return std::unexpected(download.error());
  // Declared after `download`, so on an early return the descriptor is closed before the file is
  // removed.
  Fd file(fd);
  Transfer& http = **transfer;
  auto status = http.Perform([&](std::string_view block) {
    if (!WriteAll(file.get(), block)) {
      http.FailSink("cannot write the package: " + ErrnoText());
      return false;
    }
    // The callback gets the size of this block, not a running total, plus the announced length if
    // there was one.
    on_chunk(block.size(), http.content_length());
    return true;
  });
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status > 299) {
    return std::unexpected("`Download request failed with status: " + http.StatusText() + "`");
  }
  // Closed before Verify opens the file by its path, so that a late write error is reported as
  // such and not as a bad signature.
  if (!file.Close()) return std::unexpected("cannot write the package: " + ErrnoText());
  // Marks the end of the download only; verification and installation can still fail after it.
  on_finished();
  if (auto verified = Verify(download->path(), release.signature, config_.public_key); !verified) {
    return verified;
  }
  return Install(download->path(), installation, config_.program);
}

}  // namespace platform::webview
