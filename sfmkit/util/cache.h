// A bounded least-recently-used cache, safe for concurrent use, that loads
// every missing value through one loader and at most once per cached key.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "sfmkit/util/logging.h"

namespace sfmkit {

// Values are handed out as shared references: a value stays alive while any
// caller holds it, also after its entry has been evicted.
//
// Get on a missing key makes an entry and lets the first caller run the
// loader outside the lock; every caller of the same key, also those arriving
// while the load runs, waits for that one result. A failed load (the loader's
// error, or a null result) reaches every waiter and drops the key, so the next
// Get loads again.
template <typename KeyType, typename ValueType>
class ThreadSafeLRUCache {
 public:
  using LoadFn = std::function<std::shared_ptr<ValueType>(const KeyType&)>;

  // Throws std::invalid_argument unless max_num_elems > 0 and a loader is
  // given.
  ThreadSafeLRUCache(size_t max_num_elems, LoadFn load_fn);

  // The key's value, loaded when the key is not cached. Rethrows the load's
  // error in every caller that waited on it.
  std::shared_ptr<ValueType> Get(const KeyType& key);

 private:
  // One cached key: the one-shot result slot of its load.
  struct Entry {
    std::promise<std::shared_ptr<ValueType>> promise;
    std::shared_future<std::shared_ptr<ValueType>> future;
    // Set by the caller that runs the loader.
    bool loading = false;

    Entry() : future(promise.get_future().share()) {}
  };

  // Entries ordered from most to least recently used, with an index by key.
  // Not synchronised: the owning cache's lock guards it.
  class RecencyStore {
   public:
    using EntryFactory = std::function<std::shared_ptr<Entry>(const KeyType&)>;

    RecencyStore(size_t max_num_elems, EntryFactory entry_factory)
        : max_num_elems_(max_num_elems), entry_factory_(std::move(entry_factory)) {
      THROW_CHECK_GT(max_num_elems, 0);
      if (!entry_factory_) internal::ThrowNotNull(__FILE__, __LINE__, "'load_fn_' Must be non NULL");
    }

    // The key's entry, moved to the front; a new entry when the key is
    // missing, after which the least recently used entry beyond the capacity
    // is dropped.
    std::shared_ptr<Entry> Fetch(const KeyType& key) {
      const auto it = index_.find(key);
      if (it != index_.end()) {
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
      }
      entries_.emplace_front(key, entry_factory_(key));
      index_.emplace(key, entries_.begin());
      std::shared_ptr<Entry> entry = entries_.front().second;
      if (entries_.size() > max_num_elems_ && !entries_.empty()) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
      }
      return entry;
    }

    // Drops the key when it still refers to `entry` (a newer entry of the same
    // key, made after an eviction, stays).
    void Remove(const KeyType& key, const Entry* entry) {
      const auto it = index_.find(key);
      if (it == index_.end() || it->second->second.get() != entry) return;
      entries_.erase(it->second);
      index_.erase(it);
    }

   private:
    using EntryList = std::list<std::pair<KeyType, std::shared_ptr<Entry>>>;

    size_t max_num_elems_;
    EntryList entries_;
    std::unordered_map<KeyType, typename EntryList::iterator> index_;
    EntryFactory entry_factory_;
  };

  LoadFn load_fn_;
  std::mutex mutex_;
  RecencyStore store_;
};

template <typename KeyType, typename ValueType>
ThreadSafeLRUCache<KeyType, ValueType>::ThreadSafeLRUCache(size_t max_num_elems, LoadFn load_fn)
    : load_fn_(std::move(load_fn)),
      store_(max_num_elems, [](const KeyType&) { return std::make_shared<Entry>(); }) {
  if (!load_fn_) internal::ThrowNotNull(__FILE__, __LINE__, "'load_fn_' Must be non NULL");
}

template <typename KeyType, typename ValueType>
std::shared_ptr<ValueType> ThreadSafeLRUCache<KeyType, ValueType>::Get(const KeyType& key) {
  std::shared_ptr<Entry> entry;
  std::shared_future<std::shared_ptr<ValueType>> future;
  bool is_loader = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry = store_.Fetch(key);
    future = entry->future;
    if (!entry->loading) {
      entry->loading = true;
      is_loader = true;
    }
  }

  if (is_loader) {
    try {
      std::shared_ptr<ValueType> value = load_fn_(key);
      if (value == nullptr) {
        internal::ThrowNotNull(__FILE__, __LINE__, "'load_fn_(key)' Must be non NULL");
      }
      entry->promise.set_value(std::move(value));
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      store_.Remove(key, entry.get());
      entry->promise.set_exception(std::current_exception());
    }
  }

  return future.get();
}

}  // namespace sfmkit
