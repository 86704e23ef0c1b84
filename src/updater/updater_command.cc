/*
 * Asks an update service for a newer release and, on request, installs it and restarts the
 * program. Both commands take the same path: build_updater collects the endpoint, key, version and
 * installation folder and hands over version_comparator as the rule for what is offered, then one
 * Check is made. One command turns the result into JSON; the other passes the download callbacks
 * to a DownloadProgress, which turns byte counts into events. The only shared state is the pair of
 * test overrides, guarded by a mutex.
 */
#include "src/updater/updater_command.h"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::updater {
namespace {

namespace wv = ::platform::webview;

// Covers both strings together, so an updater can't be built with a new endpoint and an old key.
std::mutex service_mutex;
std::string test_endpoint, test_key;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The host macro must be a string literal, as it is joined by literal concatenation. The double
// braces are plain text here and stay in the string for the updater to fill in.
constexpr std::string_view kEndpoint =
    "https://" CORVANE_UPDATE_HOST
    "/updates/corvane?current_version={{current_version}}&target={{target}}&arch={{arch}}";

}  // namespace

std::string_view built_in_endpoint() { return kEndpoint; }
std::string_view built_in_public_key() { return CORVANE_UPDATE_PUBLIC_KEY; }

void set_update_service_for_testing(std::string endpoint, std::string public_key) {
  std::lock_guard lock(service_mutex);
  test_endpoint = std::move(endpoint);
  test_key = std::move(public_key);
}

bool version_comparator(bool allow_prerelease, const wv::SemVer& current,
                        const wv::SemVer& release) {
  if (!release.pre.empty() && !allow_prerelease) {
    log::Info(kUpdaterTarget, "ignoring prerelease {}: experimental builds are not enabled",
              release.text);
    return false;
  }
  // The release is the first operand, so a positive result means it is newer. SemVer precedence
  // ignores build metadata: 1.2.0+7 against 1.2.0+6 gives 0 and is decided by the build comparison
  // below. An identical version gives 0 in both and isn't offered.
  const int order = wv::ComparePrecedence(release, current);
  if (order != 0) return order > 0;
  return wv::CompareBuild(release, current) > 0;
}

std::expected<wv::Updater, std::string> build_updater(const common::AppHandle& app,
                                                      bool allow_prerelease) {
  wv::UpdaterConfig config;
  {
    std::lock_guard lock(service_mutex);
    // Each override falls back separately, so a test can replace the endpoint and keep the
    // built-in key.
    config.endpoint = test_endpoint.empty() ? std::string(built_in_endpoint()) : test_endpoint;
    config.public_key = test_key.empty() ? std::string(built_in_public_key()) : test_key;
  }
  config.current_version = std::string(app.Version());
  auto resources = app.Folder(common::BaseFolder::kResource);
  if (!resources) return std::unexpected("failed to build updater: " + resources.error());
  config.installation = *resources;
  // The flag is captured by value because the updater keeps the rule after this function has
  // returned.
  auto updater = wv::Updater::Build(std::move(config), [allow_prerelease](const wv::SemVer& a,
                                                                          const wv::SemVer& b) {
    return version_comparator(allow_prerelease, a, b);
  });
  if (!updater) return std::unexpected("failed to build updater: " + updater.error());
  return updater;
}

std::string UpdateInfo::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  // Missing notes or date become null, so all three keys are present in the answer.
  out["notes"] = notes ? nlohmann::ordered_json(*notes) : nullptr;
  out["pub_date_unix_seconds"] =
      pub_date_unix_seconds ? nlohmann::ordered_json(*pub_date_unix_seconds) : nullptr;
  return common::PrintJson(out);
}

void DownloadProgress::report_download_progress(std::uint64_t length,
                                                std::optional<std::uint64_t> total) {
  // `length` is the size of the newest piece, not a running total. The test is made before adding,
  // so the sum stops at the maximum instead of wrapping round.
  downloaded_ = length > std::numeric_limits<std::uint64_t>::max() - downloaded_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : downloaded_ + length;
  // A reported total of 0 counts as unknown, which also avoids dividing by it; the payload then
  // has totalBytes 0 and percent null.
  const bool known = total && *total != 0;
  std::optional<std::uint8_t> percent;
  if (known) {
    // min(downloaded, total) * 100 / total without overflow.
    const unsigned __int128 share =
        static_cast<unsigned __int128>(std::min(downloaded_, *total)) * 100 / *total;
    // Capping at the total keeps the share within 100, so it fits the narrow type. The division
    // rounds down: 2 of 3 MiB gives 66.
    percent = static_cast<std::uint8_t>(share);
    // last_percent_ starts empty, so the first piece is reported even at 0 percent.
    if (last_percent_ && *last_percent_ == *percent) return;
  } else if (downloaded_ / kMiB == last_mib_) {
    // last_mib_ starts at 0, so nothing is sent below 1 MiB; going from 1.5 to 1.9 MiB is silent,
    // reaching 2.0 is not.
    return;
  }
  last_percent_ = percent;
  last_mib_ = downloaded_ / kMiB;
  nlohmann::ordered_json payload;
  payload["downloadedBytes"] = downloaded_;
  payload["totalBytes"] = total ? nlohmann::ordered_json(*total) : nullptr;
  payload["percent"] = percent ? nlohmann::ordered_json(*percent) : nullptr;
  // A lost event is only logged, and the download goes on.
  if (auto sent = app_.Emit("update_download_progress", common::PrintJson(payload)); !sent) {
    log::Warn(kUpdaterTarget, "could not emit update download progress: {}", sent.error());
  }
}

void DownloadProgress::report_download_finished() {
  log::Info(kUpdaterTarget, "update download finished; installing");
  if (auto sent = app_.Emit("update_download_finished", "null"); !sent) {
    log::Warn(kUpdaterTarget, "could not emit update download finished: {}", sent.error());
  }
}

std::expected<std::string, std::string> check_for_update(const common::AppHandle& app,
                                                         bool allow_prerelease) {
  auto updater = build_updater(app, allow_prerelease);
  if (!updater) return std::unexpected(updater.error());
  auto release = updater->Check();
  if (!release) {
    log::Warn(kUpdaterTarget, "update check failed: {}", release.error());
    return std::unexpected("update check failed: " + release.error());
  }
  // The result has two layers: the outer one holds a failure, the inner one is empty when there is
  // nothing to offer.
  if (!*release) {
    log::Debug(kUpdaterTarget, "no update available");
    return std::string("null");
  }
  log::Info(kUpdaterTarget, "update available: {}", (*release)->version.text);
  return UpdateInfo{(*release)->version.text, (*release)->notes,
                    (*release)->pub_date_unix_seconds}
      .to_json();
}

std::expected<void, std::string> download_and_install_update(common::AppHandle& app,
                                                             bool allow_prerelease) {
  auto updater = build_updater(app, allow_prerelease);
  if (!updater) return std::unexpected(updater.error());
  // Checks again instead of relying on an earlier answer, so the release installed is the one
  // offered now. Finding none is an error here, unlike in the check command.
  auto release = updater->Check();
  if (!release) return std::unexpected("update check failed: " + release.error());
  if (!*release) return std::unexpected(std::string("no update available"));
  // Both callbacks refer to this object, so it has to outlive the install call.
  DownloadProgress progress(app);
  auto installed = updater->DownloadAndInstall(
      **release,
      [&progress](std::uint64_t length, std::optional<std::uint64_t> total) {
        progress.report_download_progress(length, total);
      },
      [&progress] { progress.report_download_finished(); });
  if (!installed) return std::unexpected("update install failed: " + installed.error());
  log::Info(kUpdaterTarget, "update installed; restarting application");
  app.Restart();
  return std::unexpected(std::string("update installed, but the restart failed"));
}

}  // namespace corvane::updater
