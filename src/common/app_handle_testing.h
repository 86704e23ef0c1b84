// A test double of the application handle: it records every event it is
// asked to send, fails every send with a given text when told to, and
// resolves the folders it was given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/app_handle.h"

namespace corvane::common {

class RecordingAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  std::expected<void, std::string> Emit(std::string_view event,
                                        std::string_view json_payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), std::string(json_payload)});
    changed_.notify_all();
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // Every later send fails with `text` (it is recorded all the same).
  void FailWith(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

  // `folder` resolves to `path` from now on.
  void SetFolder(BaseFolder folder, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    folders_[folder] = std::move(path);
  }
  std::expected<std::filesystem::path, std::string> Folder(BaseFolder folder) const override {
    std::lock_guard lock(mutex_);
    auto found = folders_.find(folder);
    if (found == folders_.end()) return std::unexpected(std::string("unknown path"));
    return found->second;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of the events named `name`, in order.
  std::vector<std::string> Payloads(const std::string& name) const {
    std::vector<std::string> out;
    for (const Event& event : events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }

  // Waits until `count` events have been recorded or `limit` has passed;
  // the answer is whether they were.
  bool WaitForEvents(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::optional<std::string> failure_;
  std::map<BaseFolder, std::filesystem::path> folders_;
};

}  // namespace corvane::common
