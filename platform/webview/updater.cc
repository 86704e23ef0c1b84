#include "platform/webview/updater.h"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

bool IsNumeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> Number(std::string_view text) {
  if (!IsNumeric(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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

bool ValidIdentifiers(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '-')) {
        return false;
      }
    }
  }
  return true;
}

int CompareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_number = IsNumeric(a[i]), b_number = IsNumeric(b[i]);
    if (a_number && b_number) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (a_number != b_number) {
      return a_number ? -1 : 1;
    }
    if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// "2024-01-31T12:00:00Z", "...+02:00", with optional fraction.
std::optional<std::int64_t> ParseRfc3339(std::string_view text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char t = 0;
  std::string s(text);
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &t, &hour,
                  &minute, &second, &consumed) != 7 ||
      (t != 'T' && t != 't' && t != ' ')) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(s).substr(static_cast<std::size_t>(consumed));
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto hours = Number(rest.substr(1, 2)), minutes = Number(rest.substr(4, 2));
    if (!hours || !minutes) return std::nullopt;
    offset = static_cast<std::int64_t>(*hours * 3600 + *minutes * 60);
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&tm)) - offset;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The 42 bytes of a minisign key: "Ed", key id (8), Ed25519 key (32).
std::expected<std::string, std::string> DecodePublicKey(std::string_view public_key) {
  const auto file = Base64Decode(public_key);
  if (!file) return std::unexpected(std::string("the update public key is not base64"));
  const std::vector<std::string> lines = Lines(*file);
  const std::string& last = lines.empty() ? *file : lines.size() >= 2 ? lines[1] : lines[0];
  const auto key = Base64Decode(last);
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the update public key is not a minisign key"));
  }
  return *key;
}

std::once_flag curl_once;

// One transfer of `url` over HTTP(S), redirects followed, asking for `accept`.
struct Curl {
  Curl(const std::string& url, const char* accept) : handle(curl_easy_init()) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    headers = curl_slist_append(headers, accept);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  }
  ~Curl() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
  CURL* handle;
  curl_slist* headers = nullptr;
};

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<SemVer> SemVer::Parse(std::string_view text) {
  SemVer version;
  version.text = std::string(text);
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = SplitDots(core.substr(plus + 1));
    if (!ValidIdentifiers(version.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = SplitDots(core.substr(dash + 1));
    if (!ValidIdentifiers(version.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const std::vector<std::string> numbers = SplitDots(core);
  if (numbers.size() != 3) return std::nullopt;
  const auto major = Number(numbers[0]), minor = Number(numbers[1]), patch = Number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int ComparePrecedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor},
                      std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return CompareIdentifiers(a.pre, b.pre);
}

int CompareBuild(const SemVer& a, const SemVer& b) { return CompareIdentifiers(a.build, b.build); }

std::expected<Updater, std::string> Updater::Build(UpdaterConfig config,
                                                   VersionComparator comparator) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (config.endpoint.rfind("https://", 0) != 0 && config.endpoint.rfind("http://", 0) != 0) {
    return std::unexpected("the update endpoint " + config.endpoint + " is not a web address");
  }
  if (auto key = DecodePublicKey(config.public_key); !key) return std::unexpected(key.error());
  auto current = SemVer::Parse(config.current_version);
  if (!current) {
    return std::unexpected("the running version " + config.current_version +
                           " is not a semantic version");
  }
  Updater updater;
  updater.config_ = std::move(config);
  updater.comparator_ = std::move(comparator);
  updater.current_ = std::move(*current);
  return updater;
}

std::expected<std::optional<Release>, std::string> Updater::Check() const {
  std::string url = Replace(config_.endpoint, "{{current_version}}", config_.current_version);
  url = Replace(url, "{{target}}", config_.target);
  url = Replace(url, "{{arch}}", config_.arch);
  Curl curl(url, "Accept: application/json");
  std::string body;
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* out) {
                     static_cast<std::string*>(out)->append(data, size * count);
                     return size * count;
                   });
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &body);
  if (const CURLcode code = curl_easy_perform(curl.handle); code != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299) {
    return std::unexpected("the update service answered status " + std::to_string(status));
  }
  const nlohmann::json description = nlohmann::json::parse(body, nullptr, false);
  if (description.is_discarded() || !description.is_object() ||
      !description.contains("version") || !description["version"].is_string()) {
    return std::unexpected(std::string("the release description is not valid"));
  }
  Release release;
  const std::string version = description["version"].get<std::string>();
  auto parsed = SemVer::Parse(version.rfind('v', 0) == 0 ? version.substr(1) : version);
  if (!parsed) return std::unexpected("the release version " + version + " is not valid");
  release.version = std::move(*parsed);
  if (description.contains("notes") && description["notes"].is_string()) {
    release.notes = description["notes"].get<std::string>();
  }
  if (description.contains("pub_date") && description["pub_date"].is_string()) {
    release.pub_date_unix_seconds = ParseRfc3339(description["pub_date"].get<std::string>());
    if (!release.pub_date_unix_seconds) {
      return std::unexpected(std::string("the release date is not an RFC 3339 date"));
    }
  }
  const nlohmann::json* entry = &description;
  const std::string platform = config_.target + "-" + config_.arch;
  if (description.contains("platforms")) {
    const nlohmann::json& platforms = description["platforms"];
    if (!platforms.is_object() || !platforms.contains(platform)) {
      return std::unexpected("the release has no package for " + platform);
    }
    entry = &platforms[platform];
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string()) {
    return std::unexpected(std::string("the release description is not valid"));
  }
  release.url = (*entry)["url"].get<std::string>();
  release.signature = (*entry)["signature"].get<std::string>();
  if (!comparator_(current_, release.version)) return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

std::expected<void, std::string> Updater::Verify(std::string_view data,
                                                 std::string_view signature,
                                                 std::string_view public_key) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  auto key = DecodePublicKey(public_key);
  if (!key) return std::unexpected(key.error());
  const auto file = Base64Decode(signature);
  if (!file) return std::unexpected(std::string("the signature is not base64"));
  const std::vector<std::string> lines = Lines(*file);
  if (lines.size() < 4 || lines[2].rfind("trusted comment: ", 0) != 0) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  const auto sig = Base64Decode(lines[1]);
  const auto global = Base64Decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  if (sig->compare(2, 8, *key, 2, 8) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  std::string signed_data;
  if (sig->compare(0, 2, "ED") == 0) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    signed_data.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  } else if (sig->compare(0, 2, "Ed") == 0) {
    signed_data.assign(data);
  } else {
    return std::unexpected(std::string("the signature's algorithm is unknown"));
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data() + 10),
                                  reinterpret_cast<const unsigned char*>(signed_data.data()),
                                  signed_data.size(), pk) != 0) {
    return std::unexpected(std::string("the package's signature does not verify"));
  }
  const std::string trusted = sig->substr(10, 64) + lines[2].substr(17);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()),
                                  trusted.size(), pk) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  return {};
}

std::expected<void, std::string> Updater::DownloadAndInstall(
    const Release& release,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_finished) const {
  struct Download {
    std::string body;
    std::optional<std::uint64_t> total;
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>* on_chunk;
    std::string status_line;  // "404 Not Found"
  } download{"", std::nullopt, &on_chunk, ""};
  Curl curl(release.url, "Accept: application/octet-stream");
  curl_easy_setopt(curl.handle, CURLOPT_HEADERFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* out) {
                     std::string_view line(data, size * count);
                     while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                       line.remove_suffix(1);
                     }
                     if (line.rfind("HTTP/", 0) == 0) {
                       const auto blank = line.find(' ');
                       static_cast<Download*>(out)->status_line =
                           blank == std::string_view::npos ? "" : line.substr(blank + 1);
                     }
                     constexpr std::string_view kName = "content-length:";
                     if (line.size() > kName.size()) {
                       std::string name(line.substr(0, kName.size()));
                       for (char& c : name) c = static_cast<char>(std::tolower(c));
                       if (name == kName) {
                         std::string_view value = line.substr(kName.size());
                         while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                         while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
                         static_cast<Download*>(out)->total = Number(value);
                       }
                     }
                     return size * count;
                   });
  curl_easy_setopt(curl.handle, CURLOPT_HEADERDATA, &download);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* out) {
                     auto* state = static_cast<Download*>(out);
                     state->body.append(data, size * count);
                     (*state->on_chunk)(size * count, state->total);
                     return size * count;
                   });
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &download);
  // A failing status ends the transfer before its body is handed on.
  curl_easy_setopt(curl.handle, CURLOPT_FAILONERROR, 1L);
  const CURLcode code = curl_easy_perform(curl.handle);
  long status = 0;
  curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && (status < 200 || status > 299))) {
    const std::string shown =
        download.status_line.empty() ? std::to_string(status) : download.status_line;
    return std::unexpected("`Download request failed with status: " + shown + "`");
  }
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  on_finished();

  if (auto verified = Verify(download.body, release.signature, config_.public_key); !verified) {
    return verified;
  }
  const fs::path target = config_.install_path;
  const fs::path partial = target.string() + ".update-" + std::to_string(::getpid());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(download.body.data(), static_cast<std::streamsize>(download.body.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return std::unexpected("cannot write " + partial.string());
    }
  }
  ::chmod(partial.c_str(), 0755);
  std::error_code error;
  fs::rename(partial, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected("cannot replace " + target.string() + ": " + error.message());
  }
  return {};
}

}  // namespace platform::webview
