// The updater commands: "check_for_update" and "download_and_install_update".
//
// Each call builds its own updater from the built-in endpoint and update
// key with the channel rule below, checks once and either answers the
// offered release (`UpdateInfo`) or downloads, verifies and installs it
// over the installation folder (the resource folder) while sending
// "update_download_progress" (throttled: with a known size once per new
// whole percent, otherwise once per new whole mebibyte) and
// "update_download_finished", then restarts the program (the handle ends
// the child processes and runs the program anew).
//
// Channel rule: a release with a pre-release part is offered only with
// "allowPrerelease"; otherwise a release is offered when its version is
// greater (numbers, then pre-release part, then build metadata).
// Log target "corvane_lib::updater::updater_command".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/updater.h"
#include "src/common/app_handle.h"

namespace corvane::updater {

inline constexpr std::string_view kUpdaterTarget = "corvane_lib::updater::updater_command";

// The update service's endpoint ("https://<host>/updates/corvane?..." with
// the plug-in's placeholders) and the minisign key every package must
// verify against, both set when the program is built.
std::string_view built_in_endpoint();
std::string_view built_in_public_key();

// Whether `release` is offered to a program at `current`.
bool version_comparator(bool allow_prerelease, const ::platform::webview::SemVer& current,
                        const ::platform::webview::SemVer& release);

// The updater of one call ("failed to build updater: ..." on failure).
std::expected<::platform::webview::Updater, std::string> build_updater(const common::AppHandle& app,
                                                                       bool allow_prerelease);

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date_unix_seconds;

  std::string to_json() const;
};

// The progress events of one download.
class DownloadProgress {
 public:
  explicit DownloadProgress(common::AppHandle& app) : app_(app) {}
  void report_download_progress(std::uint64_t length, std::optional<std::uint64_t> total);
  void report_download_finished();

 private:
  common::AppHandle& app_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_mib_ = 0;
  std::optional<std::uint8_t> last_percent_;
};

// The command bodies: the JSON answer, or the failure text.
std::expected<std::string, std::string> check_for_update(const common::AppHandle& app,
                                                         bool allow_prerelease);
// Answers only on failure: success restarts the program (a restart that
// returns answers "update installed, but the restart failed").
std::expected<void, std::string> download_and_install_update(common::AppHandle& app,
                                                             bool allow_prerelease);

// Test seam: another endpoint and key (empty: the built-in ones).
void set_update_service_for_testing(std::string endpoint, std::string public_key);

}  // namespace corvane::updater
