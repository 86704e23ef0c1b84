#include "sfmkit/util/cache.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// A key whose hashing, done only under the cache's lock, tells the test that
// a waiting thread has passed the lock: after that it holds its entry's
// result slot whatever happens next.
struct ProbeKey {
  int value = 0;
  friend bool operator==(const ProbeKey&, const ProbeKey&) = default;
};

thread_local bool tl_is_waiter = false;
std::atomic<int> g_waiter_hashes{0};

}  // namespace

template <>
struct std::hash<ProbeKey> {
  size_t operator()(const ProbeKey& key) const noexcept {
    if (tl_is_waiter) ++g_waiter_hashes;
    return std::hash<int>()(key.value);
  }
};

namespace sfmkit {
namespace {

using ::testing::HasSubstr;

// Counts loads per key; each value is the key times ten.
class CountingLoader {
 public:
  std::shared_ptr<int> operator()(int key) {
    ++counts_[key];
    return std::make_shared<int>(key * 10);
  }
  int Count(int key) const {
    const auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::map<int, int> counts_;
};

TEST(ThreadSafeLRUCache, ConstructionRefusesZeroCapacityAndMissingLoader) {
  struct Case {
    size_t capacity;
    bool with_loader;
    const char* message;
  };
  for (const Case& c : {Case{0, true, "Check failed: max_num_elems > 0"},
                        Case{1, false, "'load_fn_' Must be non NULL"}}) {
    ThreadSafeLRUCache<int, int>::LoadFn load_fn;
    if (c.with_loader) load_fn = [](int) { return std::make_shared<int>(0); };
    try {
      ThreadSafeLRUCache<int, int> cache(c.capacity, load_fn);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(ThreadSafeLRUCache, EvictsLeastRecentlyUsedAndReloads) {
  CountingLoader loader;
  ThreadSafeLRUCache<int, int> cache(2, [&](int key) { return loader(key); });
  for (const int key : {1, 2, 1, 3}) EXPECT_EQ(*cache.Get(key), key * 10);
  EXPECT_EQ(loader.Count(1), 1);
  EXPECT_EQ(loader.Count(2), 1);
  EXPECT_EQ(loader.Count(3), 1);

  // 1 and 3 are still cached; 2 was the least recently used when 3 came.
  cache.Get(1);
  cache.Get(3);
  EXPECT_EQ(loader.Count(1), 1);
  EXPECT_EQ(loader.Count(3), 1);
  EXPECT_EQ(*cache.Get(2), 20);
  EXPECT_EQ(loader.Count(2), 2);
  // That evicted 1 (3 was used more recently).
  cache.Get(3);
  EXPECT_EQ(loader.Count(3), 1);
  cache.Get(1);
  EXPECT_EQ(loader.Count(1), 2);
}

TEST(ThreadSafeLRUCache, SharesValuesThatOutliveTheirEntry) {
  CountingLoader loader;
  ThreadSafeLRUCache<int, int> cache(1, [&](int key) { return loader(key); });
  const std::shared_ptr<int> first = cache.Get(7);
  EXPECT_EQ(cache.Get(7), first);
  cache.Get(8);  // evicts 7
  EXPECT_EQ(*first, 70);
  const std::shared_ptr<int> reloaded = cache.Get(7);
  EXPECT_NE(reloaded, first);
  EXPECT_EQ(loader.Count(7), 2);
}

// One loader blocked inside its load while `num_waiters` other threads ask
// for the same key; the waiters are known to have joined the running load
// before the loader is allowed to finish with `finish()`.
template <typename Finish>
void RunConcurrentGets(int num_waiters, Finish finish, std::atomic<int>* num_loads,
                       std::vector<std::string>* outcomes) {
  std::promise<void> load_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_load{true};

  ThreadSafeLRUCache<ProbeKey, std::string> cache(
      8, [&](const ProbeKey& key) -> std::shared_ptr<std::string> {
        ++*num_loads;
        if (key.value == 1 && first_load.exchange(false)) {
          load_started.set_value();
          released.wait();
          return finish();
        }
        return std::make_shared<std::string>("value " + std::to_string(key.value));
      });

  const auto get = [&cache](std::string* outcome) {
    try {
      const std::shared_ptr<std::string> value = cache.Get(ProbeKey{1});
      *outcome = "ok " + *value + " @" + std::to_string(reinterpret_cast<uintptr_t>(value.get()));
    } catch (const std::exception& e) {
      *outcome = std::string("error ") + e.what();
    }
  };

  outcomes->assign(num_waiters + 1, "");
  g_waiter_hashes = 0;
  std::thread loader_thread(get, &(*outcomes)[0]);
  load_started.get_future().wait();
  std::vector<std::thread> waiters;
  for (int i = 1; i <= num_waiters; ++i) {
    waiters.emplace_back([&, i] {
      tl_is_waiter = true;
      get(&(*outcomes)[i]);
    });
  }
  while (g_waiter_hashes.load() < num_waiters) std::this_thread::yield();
  // Taking the lock once more means every waiter has released it.
  cache.Get(ProbeKey{2});
  release.set_value();
  loader_thread.join();
  for (std::thread& t : waiters) t.join();
  // The key is cached only after a successful load.
  get(&outcomes->emplace_back());
}

TEST(ThreadSafeLRUCache, ConcurrentGetsShareOneLoad) {
  std::atomic<int> num_loads{0};
  std::vector<std::string> outcomes;
  RunConcurrentGets(
      4, [] { return std::make_shared<std::string>("loaded"); }, &num_loads, &outcomes);
  // Key 1 once, key 2 once; the final Get is a hit on the same object.
  EXPECT_EQ(num_loads.load(), 2);
  for (const std::string& outcome : outcomes) {
    EXPECT_THAT(outcome, HasSubstr("ok loaded @"));
    EXPECT_EQ(outcome, outcomes[0]);
  }
}

TEST(ThreadSafeLRUCache, LoadFailureReachesEveryWaiterAndIsRetried) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<std::string>()> finish;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"throws", []() -> std::shared_ptr<std::string> { throw std::runtime_error("disk gone"); },
       "error disk gone"},
      {"returns null", []() -> std::shared_ptr<std::string> { return nullptr; },
       "error 'load_fn_(key)' Must be non NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> num_loads{0};
    std::vector<std::string> outcomes;
    RunConcurrentGets(3, c.finish, &num_loads, &outcomes);
    ASSERT_EQ(outcomes.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes[i], c.error) << i;
    // The failed key was dropped, so the last Get loaded it again.
    EXPECT_THAT(outcomes[4], HasSubstr("ok value 1"));
    EXPECT_EQ(num_loads.load(), 3);
  }
}

}  // namespace
}  // namespace sfmkit
