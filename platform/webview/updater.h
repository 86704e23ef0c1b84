// The updater plug-in: finds, downloads, verifies and installs a newer
// release of the program.
//
// - Release description: the endpoint (a URL template whose
//   "{{current_version}}", "{{target}}" and "{{arch}}" are filled in) answers
//   204 for "no update", or 200 with a JSON object {"version", "notes"
//   (optional), "pub_date" (optional, RFC 3339), and either "url" and
//   "signature" or "platforms": {"linux-x86_64": {"url", "signature"}}}.
//   Whether the release is offered is the comparator's decision.
// - Signatures are minisign's: the public key is the base64 text of its
//   two-line key file, the signature the base64 text of the signature file;
//   both the signature over the package (Ed25519, or over its BLAKE2b-512
//   hash) and the global signature over the trusted comment must verify
//   with the key of the same key id. Nothing unverified is installed.
// - The package is the new program file; installing replaces the running
//   program's file whole (written beside it, then renamed over it).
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
// The same identifier order applied to build metadata.
int CompareBuild(const SemVer& a, const SemVer& b);

struct Release {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date_unix_seconds;
  std::string url;
  std::string signature;
};

struct UpdaterConfig {
  std::string endpoint;    // URL template
  std::string public_key;  // base64 of the minisign key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::filesystem::path install_path;  // the program file to replace
};

// Whether `release` counts as an update of `current`.
using VersionComparator = std::function<bool(const SemVer& current, const SemVer& release)>;

class Updater {
 public:
  static std::expected<Updater, std::string> Build(UpdaterConfig config,
                                                   VersionComparator comparator);

  // The offered release, none, or the failure text.
  std::expected<std::optional<Release>, std::string> Check() const;

  // Downloads (`on_chunk` per block with the announced total), calls
  // `on_finished`, verifies and installs.
  std::expected<void, std::string> DownloadAndInstall(
      const Release& release,
      const std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>&
          on_chunk,
      const std::function<void()>& on_finished) const;

  // Checks `signature` (base64 of a minisign signature file) of `data`
  // against `public_key` (base64 of a minisign key file).
  static std::expected<void, std::string> Verify(std::string_view data,
                                                 std::string_view signature,
                                                 std::string_view public_key);

 private:
  Updater() = default;
  UpdaterConfig config_;
  VersionComparator comparator_;
  SemVer current_;
};

}  // namespace platform::webview
