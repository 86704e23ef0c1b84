// The front end's key-value stores: one JSON object per store in one file
// "<folder>/<name>", kept in memory while the store is open and written
// whole (a temporary file beside it, then a rename), so that a file on
// disk is always either the old or the new object.
//
// - A name is one plain file-name component of [A-Za-z0-9._-], not "." or
//   "..": names come from stored lists and packages, and must not reach
//   outside the folder.
// - Loading a name that is open answers the same store. A file that holds
//   no JSON object is renamed to "<name>.unreadable-<UTC time>" and the
//   store starts empty; `Loaded::set_aside` names the moved file.
// - A set makes the store due `auto_save` after the last set; `WriteDue`
//   writes the stores that are due. Save writes at once, Close writes a
//   changed store and forgets it, SaveAll writes every changed store (at
//   exit).
// - With `background`, a thread of the registry calls WriteDue whenever a
//   store falls due; without it the owner calls WriteDue (tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace platform::webview {

// Whether `name` may name a store file.
bool IsPlainStoreName(std::string_view name);

class KeyValueStores {
 public:
  using Clock = std::chrono::steady_clock;
  struct Loaded {
    std::uint32_t rid = 0;
    std::optional<std::filesystem::path> set_aside;
  };

  KeyValueStores(std::filesystem::path folder, bool background,
                 std::function<Clock::time_point()> now = &Clock::now);
  ~KeyValueStores();
  KeyValueStores(const KeyValueStores&) = delete;
  KeyValueStores& operator=(const KeyValueStores&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  std::expected<Loaded, std::string> Load(std::string_view name,
                                          std::chrono::milliseconds auto_save);
  // The value of `key`, or none.
  std::expected<std::optional<nlohmann::ordered_json>, std::string> Get(std::uint32_t rid,
                                                                        const std::string& key);
  std::expected<void, std::string> Set(std::uint32_t rid, const std::string& key,
                                       nlohmann::ordered_json value);
  std::expected<void, std::string> Save(std::uint32_t rid);
  std::expected<void, std::string> Close(std::uint32_t rid);
  void SaveAll();

  // Writes every store due at `now`; answers the next deadline, if any.
  std::optional<Clock::time_point> WriteDue(Clock::time_point now);
  // Files written so far (for tests).
  std::uint64_t writes() const;

 private:
  struct Store;
  std::expected<void, std::string> WriteLocked(Store& store);
  Store* Find(std::uint32_t rid);
  void Run();

  const std::filesystem::path folder_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::unique_ptr<Store>> stores_;
  std::uint32_t next_rid_ = 1;
  std::uint64_t writes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::webview
