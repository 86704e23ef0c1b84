// The application handle: what back-end code needs of the running
// application. `Emit` sends one named event with a JSON text as its payload
// to every front-end window and answers whether it went out; a failure is
// described in words and has no other effect. The desktop host implements
// it; handles are shared pointers, cheap to copy and safe to use from any
// thread.
//
// Besides events the handle knows the application's folders, its version,
// the managed state that set-up registers (one object per type, registered
// once and then only read), and can restart the program.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace corvane::common {

// The folders the application resolves paths against.
enum class BaseFolder {
  kResource,  // the folder of the executable (bundled tools below it)
  kAppData,   // $XDG_DATA_HOME/corvane
  kAppLog,    // "logs" in the data folder
  kDownload,  // the user's download folder
  kCache,     // $XDG_CACHE_HOME/corvane (~/.cache/corvane)
};

inline constexpr std::string_view kAppVersion = "0.9.5";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with `json_payload` (a complete JSON text).
  virtual std::expected<void, std::string> Emit(std::string_view event,
                                                std::string_view json_payload) = 0;

  // The folder, or the reason it cannot be resolved.
  virtual std::expected<std::filesystem::path, std::string> Folder(BaseFolder folder) const {
    (void)folder;
    return std::unexpected(std::string("unknown path"));
  }
  // `relative` resolved in `folder`.
  std::expected<std::filesystem::path, std::string> Resolve(
      const std::filesystem::path& relative, BaseFolder folder) const {
    auto base = Folder(folder);
    if (!base) return std::unexpected(base.error());
    return *base / relative;
  }

  virtual std::string_view Version() const { return kAppVersion; }

  // Ends every child process and runs the program anew; does not return
  // when it succeeds.
  virtual void Restart() {}

  // Registers the managed state of type T (the first registration holds).
  template <typename T>
  void Manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    states_.emplace(std::type_index(typeid(T)), std::move(state));
  }
  // The managed state of type T, or null before it was registered.
  template <typename T>
  std::shared_ptr<T> State() const {
    std::lock_guard lock(state_mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

using AppHandleRef = std::shared_ptr<AppHandle>;

}  // namespace corvane::common
