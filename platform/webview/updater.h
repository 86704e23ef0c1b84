// The updater plug-in: finds, downloads, verifies and installs a newer
// release of the program.
//
// - Addresses: HTTPS only (redirects too); plain http is accepted only for a
//   loopback host (127.0.0.0/8, "localhost", [::1]), which no proxy serves.
// - Release description: the endpoint (a URL template whose
//   "{{current_version}}", "{{target}}" and "{{arch}}" are filled in,
//   URL-escaped) answers 204 for "no release", or 200 with one JSON object
//   {"version", "notes" (optional), "pub_date" (optional, RFC 3339), "url",
//   "signature" (the text of the package's minisign signature file)}.
//   Whether the release is offered is the comparator's decision.
// - Signatures are minisign's: the public key is the base64 text of its
//   two-line key file (152 characters). The key ids must match, the
//   Ed25519 signature over the package's BLAKE2b-512 hash ("ED", minisign's
//   default) or over the package itself ("Ed", legacy) must verify, and so
//   must the global signature over the trusted comment.
// - The package is a zip archive of the whole installation folder. It is
//   downloaded into a temporary file beside the installation, verified,
//   unpacked into a staging folder beside the installation (absolute names,
//   ".." components, links and repeated names refused; the program file
//   must be at its top and executable) and swapped in by rename; the old
//   installation is then removed. On any failure everything made is removed
//   again and the installation is left as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

// A semantic version: numbers, pre-release identifiers, build metadata.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  std::string text;

  static std::optional<SemVer> Parse(std::string_view text);
};
// Precedence of numbers and pre-release parts (build metadata ignored):
// negative, zero or positive.
int ComparePrecedence(const SemVer& a, const SemVer& b);
// The same identifier order applied to build metadata (numeric identifiers
// compare as numbers, leading zeros aside).
int CompareBuild(const SemVer& a, const SemVer& b);

// Seconds since 1970-01-01T00:00:00Z of an RFC 3339 date-time
// ("2024-01-01T00:00:00+01:00", fraction allowed), none when it is not one.
std::optional<std::int64_t> ParseRfc3339(std::string_view text);

struct Release {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date_unix_seconds;
  std::string url;
  std::string signature;  // the minisign signature file's text
};

struct UpdaterConfig {
  std::string endpoint;    // URL template
  std::string public_key;  // base64 of the minisign key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::filesystem::path installation;  // the folder the package replaces
  std::string program = "corvane";     // the program file at its top
};

// Whether `release` counts as an update of `current`.
using VersionComparator = std::function<bool(const SemVer& current, const SemVer& release)>;

class Updater {
 public:
  static std::expected<Updater, std::string> Build(UpdaterConfig config,
                                                   VersionComparator comparator);

  // The offered release, none, or the failure text.
  std::expected<std::optional<Release>, std::string> Check() const;

  // Downloads (`on_chunk` per received block with the announced total),
  // calls `on_finished` once the body is complete, verifies and installs.
  // A status outside 200 to 299 fails with "`Download request failed with
  // status: 404 Not Found`" (backquotes included) before any callback.
  std::expected<void, std::string> DownloadAndInstall(
      const Release& release,
      const std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>& on_chunk,
      const std::function<void()>& on_finished) const;

  // Checks `signature` (a minisign signature file's text) of the file at
  // `package` against `public_key` (base64 of a minisign key file).
  static std::expected<void, std::string> Verify(const std::filesystem::path& package,
                                                 std::string_view signature,
                                                 std::string_view public_key);

  // Unpacks the zip archive `package` into a new staging folder beside
  // `installation` and swaps it in (see the file comment).
  static std::expected<void, std::string> Install(const std::filesystem::path& package,
                                                  const std::filesystem::path& installation,
                                                  std::string_view program);

 private:
  Updater() = default;
  UpdaterConfig config_;
  VersionComparator comparator_;
  SemVer current_;
  std::string check_url_;
};

}  // namespace platform::webview
