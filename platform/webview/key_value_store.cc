/*
 * Keeps each open store as a JSON object in memory under a numeric id and writes it whole to its
 * file after a delay or on request. Load creates the entry, Set changes it and moves its deadline,
 * and WriteLocked is the one path to disk, shared by Save, Close, SaveAll and WriteDue. One mutex
 * guards the table, the stores and the counters. The optional thread sleeps until the earliest
 * deadline and then calls WriteDue.
 */
#include "platform/webview/key_value_store.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/webview/file_system.h"

namespace platform::webview {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string Unknown(std::uint32_t rid) { return "no open store with id " + std::to_string(rid); }

}  // namespace

// No separator is in the allowed set, so a passing name stays one path component. "." and ".."
// consist of allowed characters and need their own test.
bool IsPlainStoreName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

struct KeyValueStores::Store {
  std::string name;
  fs::path path;
  std::chrono::milliseconds auto_save{0};
  ordered_json values = ordered_json::object();
  bool dirty = false;
  // Empty when no timed write is planned. After a failed timed write a store can be dirty with no
  // deadline.
  std::optional<Clock::time_point> due;
};

KeyValueStores::KeyValueStores(fs::path folder, bool background,
                               std::function<Clock::time_point()> now)
    : folder_(std::move(folder)), now_(std::move(now)) {
  if (background) thread_ = std::thread([this] { Run(); });
}

KeyValueStores::~KeyValueStores() {
  {
    // Set under the mutex so that Run cannot miss it between testing the flag and starting to
    // wait. Changed stores are not written here, so SaveAll has to come before destruction.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The caller must hold mutex_, and the pointer is good only until the entry is erased.
KeyValueStores::Store* KeyValueStores::Find(std::uint32_t rid) {
  auto found = stores_.find(rid);
  return found == stores_.end() ? nullptr : found->second.get();
}

std::expected<KeyValueStores::Loaded, std::string> KeyValueStores::Load(
    std::string_view name, std::chrono::milliseconds auto_save) {
  if (!IsPlainStoreName(name)) {
    return std::unexpected("invalid store name `" + std::string(name) +
                           "`: a plain file name of letters, digits, '.', '_' and '-' is needed");
  }
  std::lock_guard lock(mutex_);
  // A second Load keeps the first auto_save and shares the id, so a single Close ends the store
  // for everyone using it.
  for (auto& [rid, store] : stores_) {
    if (store->name == name) return Loaded{rid, std::nullopt};
  }
  auto store = std::make_unique<Store>();
  store->name = std::string(name);
  store->path = folder_ / store->name;
  store->auto_save = auto_save;
  Loaded loaded;
  std::error_code error;
  if (fs::exists(store->path, error)) {
    std::ifstream in(store->path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ordered_json parsed = ordered_json::parse(text.str(), nullptr, false);
    if (in.bad() || parsed.is_discarded() || !parsed.is_object()) {
      const fs::path aside = folder_ / (store->name + ".unreadable-" + UtcStamp());
      // The move must succeed before an empty store is handed out, or the next write would replace
      // the unreadable content.
      fs::rename(store->path, aside, error);
      if (error) return std::unexpected(store->path.string() + ": " + error.message());
      loaded.set_aside = aside;
    } else {
      store->values = std::move(parsed);
    }
  }
  loaded.rid = next_rid_++;
  stores_.emplace(loaded.rid, std::move(store));
  return loaded;
}

std::expected<std::optional<ordered_json>, std::string> KeyValueStores::Get(
    std::uint32_t rid, const std::string& key) {
  std::lock_guard lock(mutex_);
  Store* store = Find(rid);
  if (store == nullptr) return std::unexpected(Unknown(rid));
  auto found = store->values.find(key);
  // An unknown id is an error, while a missing key is a success holding no value.
  if (found == store->values.end()) return std::optional<ordered_json>();
  return std::optional<ordered_json>(*found);
}

std::expected<void, std::string> KeyValueStores::Set(std::uint32_t rid, const std::string& key,
                                                     ordered_json value) {
  {
    std::lock_guard lock(mutex_);
    Store* store = Find(rid);
    if (store == nullptr) return std::unexpected(Unknown(rid));
    store->values[key] = std::move(value);
    store->dirty = true;
    // Each set restarts the delay: with 1000 ms, sets at 0 and 400 ms give a deadline of 1400 ms.
    store->due = now_() + store->auto_save;
  }
  // Run may be waiting without a deadline or for an older one, and must work it out again.
  changed_.notify_all();
  return {};
}

// The caller holds mutex_. On failure dirty and due stay as they were, so each caller decides
// about a retry.
std::expected<void, std::string> KeyValueStores::WriteLocked(Store& store) {
  std::error_code error;
  fs::create_directories(folder_, error);
  auto written = WriteWhole(store.path, store.values.dump(2) + "\n");
  if (!written) return written;
  ++writes_;
  store.dirty = false;
  store.due.reset();
  return {};
}

std::expected<void, std::string> KeyValueStores::Save(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  Store* store = Find(rid);
  if (store == nullptr) return std::unexpected(Unknown(rid));
  return WriteLocked(*store);
}

std::expected<void, std::string> KeyValueStores::Close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  Store* store = Find(rid);
  if (store == nullptr) return std::unexpected(Unknown(rid));
  std::expected<void, std::string> written;
  if (store->dirty) written = WriteLocked(*store);
  // The store is forgotten even if the write failed; the returned error is then the only sign of
  // the lost changes.
  stores_.erase(rid);
  return written;
}

void KeyValueStores::SaveAll() {
  std::lock_guard lock(mutex_);
  for (auto& [rid, store] : stores_) {
    if (store->dirty) (void)WriteLocked(*store);
  }
}

std::optional<KeyValueStores::Clock::time_point> KeyValueStores::WriteDue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> next;
  for (auto& [rid, store] : stores_) {
    if (!store->due) continue;
    // A store that cannot be written stays changed and is tried again at
    // the next set, save or close.
    if (*store->due <= now && !WriteLocked(*store)) store->due.reset();
    // A store just written has no deadline left. With deadlines 5 and 9 and now at 6, the first is
    // written and 9 is answered.
    if (store->due && (!next || *store->due < *next)) next = store->due;
  }
  return next;
}

std::uint64_t KeyValueStores::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void KeyValueStores::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    for (auto& [rid, store] : stores_) {
      if (store->due && (!next || *store->due < *next)) next = store->due;
    }
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    // A notification before the deadline only loops, so the deadline is computed afresh. The clock
    // test catches one that arrives as the deadline passes.
    if (changed_.wait_until(lock, *next) == std::cv_status::timeout || now_() >= *next) {
      // WriteDue locks mutex_ itself, and the mutex is not recursive.
      lock.unlock();
      WriteDue(now_());
      lock.lock();
    }
  }
}

}  // namespace platform::webview
