/*
 * Answers folder requests from the XDG variables and HOME, passes events to the attached host and
 * replaces the running program on restart. Folders are worked out anew at each call, so a changed
 * environment shows at once. Until a host is attached, Emit() returns an error.
 */
#include "src/lib/host_app_handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/webview/xdg_dirs.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"

namespace corvane::lib {
namespace {

namespace fs = std::filesystem;

namespace wv = ::platform::webview;

constexpr std::string_view kNoHome = "the home folder is unknown (HOME is not set)";

// XDG_DOWNLOAD_DIR from the user-dirs file: "$HOME/..." or an absolute path.
std::optional<fs::path> UserDirsDownload(const fs::path& home) {
  // A missing file needs no check: the stream fails, the loop never runs and the caller falls back
  // to "Downloads".
  std::ifstream in(wv::ConfigHome().value_or(home / ".config") / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // "$HOME/Fetched" loses its first 6 characters and becomes "Fetched" under the home folder. A
    // value of neither accepted form is passed over, and the search goes on with the next line.
    if (value.compare(0, 6, "$HOME/") == 0) return home / value.substr(6);
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> data_folder() {
  if (auto data = wv::DataHome()) return *data / "corvane";
  return std::unexpected(std::string(kNoHome));
}

std::expected<fs::path, std::string> download_folder() {
  auto home = wv::HomeFolder();
  if (!home) return std::unexpected(std::string(kNoHome));
  return UserDirsDownload(*home).value_or(*home / "Downloads");
}

HostAppHandle::HostAppHandle(fs::path executable, std::vector<std::string> argv)
    : executable_(std::move(executable)), argv_(std::move(argv)) {}

std::expected<void, std::string> HostAppHandle::Emit(std::string_view event,
                                                     std::string_view json_payload) {
  ::platform::webview::Host* host = host_.load();
  // The pointer was loaded once, so the null check and the call below use the same host even if
  // Attach() runs meanwhile.
  if (host == nullptr) return std::unexpected(std::string("the window is not ready"));
  return host->Emit(event, json_payload);
}

std::expected<fs::path, std::string> HostAppHandle::Folder(common::BaseFolder folder) const {
  switch (folder) {
    case common::BaseFolder::kResource: return executable_.parent_path();
    case common::BaseFolder::kAppData: return data_folder();
    case common::BaseFolder::kAppLog: {
      auto data = data_folder();
      // The error of data_folder() is handed on unchanged.
      if (!data) return data;
      return *data / "logs";
    }
    case common::BaseFolder::kDownload: return download_folder();
    case common::BaseFolder::kCache:
      if (auto cache = wv::CacheHome()) return *cache / "corvane";
      return std::unexpected(std::string(kNoHome));
  }
  return std::unexpected(std::string("unknown path"));
}

void HostAppHandle::Restart() {
  // This must come before execv(), which on success replaces the program without running
  // destructors or exit handlers.
  process::terminate_all_on_exit();
  std::vector<char*> args;
  for (std::string& arg : argv_) args.push_back(arg.data());
  // execv() finds the end of the arguments by this null pointer. The other entries point into
  // argv_, which must stay unchanged until the call.
  args.push_back(nullptr);
  ::execv(executable_.c_str(), args.data());
  // execv() returns only when it fails, so this line needs no check. The process then carries on,
  // with terminate_all_on_exit() already done.
  log::Error("corvane_lib", "Restart failed: {}", std::strerror(errno));
}

}  // namespace corvane::lib
