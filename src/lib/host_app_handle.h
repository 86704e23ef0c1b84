// The application handle of the running desktop host: events go to the
// host (once it is attached), folders follow the XDG rules, restart ends
// every child and runs the program anew.
//   resources: the executable's folder
//   data:      $XDG_DATA_HOME/corvane (~/.local/share/corvane)
//   logs:      "logs" in the data folder
//   downloads: XDG_DOWNLOAD_DIR of the user-dirs file, else ~/Downloads
//   cache:     $XDG_CACHE_HOME/corvane (~/.cache/corvane)
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/webview/host.h"
#include "src/common/app_handle.h"

namespace corvane::lib {

class HostAppHandle : public common::AppHandle {
 public:
  // `argv` is kept for the restart.
  HostAppHandle(std::filesystem::path executable, std::vector<std::string> argv);

  void Attach(::platform::webview::Host* host) { host_.store(host); }
  // The attached host, or null.
  ::platform::webview::Host* host() const { return host_.load(); }

  std::expected<void, std::string> Emit(std::string_view event,
                                        std::string_view json_payload) override;
  std::expected<std::filesystem::path, std::string> Folder(
      common::BaseFolder folder) const override;
  void Restart() override;

  const std::filesystem::path& executable() const { return executable_; }

 private:
  std::atomic<::platform::webview::Host*> host_{nullptr};
  std::filesystem::path executable_;
  std::vector<std::string> argv_;
};

// The folders as the XDG rules give them from the environment.
std::expected<std::filesystem::path, std::string> data_folder();
std::expected<std::filesystem::path, std::string> download_folder();

}  // namespace corvane::lib
