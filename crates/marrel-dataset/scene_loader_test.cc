#include "crates/marrel-dataset/scene_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "crates/marrel-dataset/testing.h"
#include "crates/marrel-vfs/testing.h"
#include "platform/random/random.h"

namespace marrel::dataset {
namespace {

namespace fs = std::filesystem;
using vfs::testing::TempDir;

// The names of this process's threads.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

size_t LoaderThreads() {
  size_t n = 0;
  for (const auto& name : ThreadNames()) n += name.rfind("dataloader-", 0) == 0;
  return n;
}

// Waits (a generous bound, not a speed check) until no loader thread is left.
bool LoaderThreadsGone() {
  for (int i = 0; i < 2000 && LoaderThreads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return LoaderThreads() == 0;
}

// `n` views of 4 × 3 pictures, view i at position (i, 0, 0).
Scene MakeScene(const TempDir& dir, int n) {
  std::vector<SceneView> views;
  for (int i = 0; i < n; ++i) {
    const std::string name = "v" + std::to_string(i) + ".png";
    testing::WritePicture(dir / name, "x.png", 4, 3, 3, [i](int, int, int) { return 10 * i; });
  }
  auto vfs = *vfs::MarrelVfs::FromSource(dir.path());
  for (int i = 0; i < n; ++i) {
    SceneView view;
    view.image.path = "v" + std::to_string(i) + ".png";
    view.image.vfs = vfs;
    view.image.max_resolution = 1920;
    view.camera.position = {float(i), 0, 0};
    views.push_back(std::move(view));
  }
  return Scene(std::move(views));
}

LoadDatasetConfig Budget(uint64_t bytes) {
  LoadDatasetConfig config;
  config.max_scene_batch_cache_size = bytes;
  return config;
}

TEST(SceneBatchCacheTest, StrictBudgetWithoutReplacement) {
  SceneBatch batch;
  batch.width = 4;
  batch.height = 3;  // 48 bytes
  struct Case {
    uint64_t budget;
    bool room;
  };
  for (const Case c : {Case{0, false}, Case{48, false}, Case{49, true}}) {
    SceneBatchCache cache(2, c.budget);
    EXPECT_EQ(cache.HasRoom(0, batch), c.room) << c.budget;
    cache.Insert(0, std::make_shared<const SceneBatch>(batch));
    EXPECT_EQ(cache.Get(0) != nullptr, c.room);
    EXPECT_EQ(cache.size(), c.room ? 48u : 0u);
  }
  SceneBatchCache cache(2, 1000);
  auto first = std::make_shared<const SceneBatch>(batch);
  cache.Insert(1, first);
  cache.Insert(1, std::make_shared<const SceneBatch>(batch));
  EXPECT_EQ(cache.Get(1), first);
  EXPECT_EQ(cache.size(), 48u);
}

TEST(SceneLoaderTest, OneViewFromTheCacheOrDecodedEachTime) {
  TempDir dir;
  const Scene scene = MakeScene(dir, 1);
  struct Case {
    uint64_t budget;
    bool shared;
  };
  for (const Case c : {Case{0, false}, Case{49, true}}) {
    ASSERT_TRUE(LoaderThreadsGone());
    SceneLoader loader(scene, 42, Budget(c.budget), 2);
    std::map<const std::vector<uint32_t>*, int> buffers;
    std::vector<std::shared_ptr<const std::vector<uint32_t>>> kept;  // no address reused
    for (int i = 0; i < 24; ++i) {
      auto batch = loader.NextBatch();
      ASSERT_TRUE(batch) << batch.error().message();
      EXPECT_EQ(batch->camera.position[0], 0.0f);
      EXPECT_EQ(batch->width, 4u);
      ASSERT_EQ(batch->packed_image->size(), 12u);
      EXPECT_EQ((*batch->packed_image)[0], 0xff000000u);
      EXPECT_FALSE(batch->has_alpha);
      ++buffers[batch->packed_image.get()];
      kept.push_back(batch->packed_image);
    }
    // Each of the four tasks decodes at most once before the first entry is
    // stored; every later draw shares the cached pixels.
    int most = 0;
    for (const auto& [buffer, count] : buffers) most = std::max(most, count);
    if (c.shared) {
      EXPECT_GE(most, 24 - 4);
    } else {
      EXPECT_EQ(most, 1);
    }
  }
}

TEST(SceneLoaderTest, ThreeViewsAllDrawnOnNamedThreads) {
  TempDir dir;
  const Scene scene = MakeScene(dir, 3);
  ASSERT_TRUE(LoaderThreadsGone());
  {
    SceneLoader loader(scene, 7, Budget(1 << 20), 2);
    std::set<float> seen;
    for (int i = 0; i < 12; ++i) {
      auto batch = loader.NextBatch();
      ASSERT_TRUE(batch);
      seen.insert(batch->camera.position[0]);
    }
    EXPECT_EQ(seen, (std::set<float>{0, 1, 2}));
    const auto names = ThreadNames();
    EXPECT_EQ(names.count("dataloader-0"), 1u);
    EXPECT_EQ(names.count("dataloader-1"), 1u);
    EXPECT_EQ(names.count("dataloader-2"), 0u);
  }
  // Dropping the loader ends every task at its next send.
  EXPECT_TRUE(LoaderThreadsGone());
}

// The views the k-th task draws: passes over 0 … n − 1 shuffled by its own
// generator, each taken from the back.
std::vector<int> TaskDraws(uint64_t seed, int views, int draws) {
  auto rng = platform::random::ChaCha12Rng::FromSeed(seed);
  std::vector<size_t> pending;
  std::vector<int> out;
  while (static_cast<int>(out.size()) < draws) {
    if (pending.empty()) {
      pending.resize(views);
      std::iota(pending.begin(), pending.end(), size_t{0});
      rng.Shuffle(std::span<size_t>(pending));
    }
    out.push_back(static_cast<int>(pending.back()));
    pending.pop_back();
  }
  return out;
}

// Batch b comes from task b mod T, as that task's (b div T)-th draw, however
// the threads are scheduled: every loader of one seed and thread count hands
// out the same views, with and without the cache.
TEST(SceneLoaderTest, BatchesComeInNumberOrder) {
  TempDir dir;
  const int kViews = 5, kBatches = 40;
  const Scene scene = MakeScene(dir, kViews);
  struct Case {
    uint64_t seed;
    uint32_t threads;
    uint64_t budget;
  };
  for (const Case c : {Case{42, 1, 0}, Case{42, 3, 0}, Case{42, 3, 1 << 20}, Case{9, 4, 0}}) {
    const uint32_t tasks = 2 * c.threads;
    std::vector<std::vector<int>> draws;
    for (uint32_t k = 0; k < tasks; ++k) draws.push_back(TaskDraws(c.seed + k, kViews, kBatches));
    std::vector<int> want, got;
    for (int b = 0; b < kBatches; ++b) want.push_back(draws[b % tasks][b / tasks]);
    SceneLoader loader(scene, c.seed, Budget(c.budget), c.threads);
    for (int b = 0; b < kBatches; ++b) {
      auto batch = loader.NextBatch();
      ASSERT_TRUE(batch) << batch.error().message();
      got.push_back(static_cast<int>(batch->camera.position[0]));
    }
    EXPECT_EQ(got, want) << "seed " << c.seed << ", " << c.threads << " threads";
  }
}

// Dropping the loader waits for its threads to let go of the scene, so that
// no decode outlives it (at exit one would run into destroyed globals).
TEST(SceneLoaderTest, DroppingTheLoaderEndsEveryUseOfTheScene) {
  TempDir dir;
  for (const uint32_t threads : {1u, 4u}) {
    Scene scene = MakeScene(dir, 5);
    // The scene's views are the only owners of their file system.
    const std::weak_ptr<const vfs::MarrelVfs> vfs = scene.views()[0].image.vfs;
    {
      SceneLoader loader(std::move(scene), 7, Budget(0), threads);
      ASSERT_TRUE(loader.NextBatch());
    }
    EXPECT_TRUE(vfs.expired()) << threads << " threads";
  }
}

TEST(SceneLoaderTest, TasksThatCannotGoOnCloseTheChannel) {
  TempDir dir;
  {
    SceneLoader loader(Scene(), 1, Budget(0), 2);
    auto batch = loader.NextBatch();
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), "Scene loader channel closed unexpectedly");
  }
  std::vector<SceneView> views = MakeScene(dir, 1).views();
  views[0].image.path = "gone.png";
  {
    SceneLoader loader(Scene(std::move(views)), 1, Budget(0), 1);
    auto batch = loader.NextBatch();
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), "Scene loader channel closed unexpectedly");
  }
  EXPECT_TRUE(LoaderThreadsGone());
}

}  // namespace
}  // namespace marrel::dataset
