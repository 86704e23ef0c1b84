#include "crates/marrel-dataset/scene_loader.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/random/random.h"

namespace marrel::dataset {

namespace {

constexpr size_t kChannelCapacity = 4;
constexpr const char* kTarget = "marrel_dataset::scene_loader";

uint64_t ByteLength(const SceneBatch& batch) {
  return uint64_t{batch.width} * batch.height * 4;
}

}  // namespace

std::shared_ptr<const SceneBatch> SceneBatchCache::Get(size_t index) const { return entries_[index]; }

bool SceneBatchCache::HasRoom(size_t index, const SceneBatch& batch) const {
  return !entries_[index] && size_ + ByteLength(batch) < max_size_;
}

void SceneBatchCache::Insert(size_t index, std::shared_ptr<const SceneBatch> entry) {
  if (!HasRoom(index, *entry)) return;
  size_ += ByteLength(*entry);
  entries_[index] = std::move(entry);
}

// What the tasks share with the loader: the batches waiting by number, and
// the cache. Task k of T makes batches k, k + T, k + 2T, …; the consumer
// takes them in number order whatever order they are finished in, so the
// sequence of views depends on the seed and the task count alone. A task
// waits to store batch b while b is not among the kChannelCapacity numbers
// after the last one taken.
struct SceneLoader::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, SceneBatch> waiting;  // by batch number
  uint64_t next = 0;                       // the number NextBatch takes next
  std::vector<bool> ended;                 // per task: it makes no more batches
  size_t senders = 0;
  size_t jobs_running = 0;  // loader threads whose job has not returned
  bool receiver_alive = true;

  std::mutex cache_mutex;
  SceneBatchCache cache;

  Shared(size_t views, uint64_t max_size, size_t tasks)
      : ended(tasks, false), senders(tasks), cache(views, max_size) {}

  // Waits for room; false once the receiver is gone.
  bool Send(uint64_t number, SceneBatch batch) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !receiver_alive || number < next + kChannelCapacity; });
    if (!receiver_alive) return false;
    waiting.emplace(number, std::move(batch));
    changed.notify_all();
    return true;
  }
  void SenderDone(size_t task) {
    std::lock_guard lock(mutex);
    ended[task] = true;
    --senders;
    changed.notify_all();
  }
  void JobDone() {
    std::lock_guard lock(mutex);
    --jobs_running;
    changed.notify_all();
  }
};

namespace {

// One loader task: its generator, its pending pass, and the shared state.
class LoaderTask {
 public:
  // The task's k-th of `tasks`; its seed is seed + k.
  LoaderTask(Scene scene, std::shared_ptr<SceneLoader::Shared> shared, uint64_t seed, uint64_t k,
             uint64_t tasks)
      : scene_(std::move(scene)), shared_(std::move(shared)),
        rng_(platform::random::ChaCha12Rng::FromSeed(seed + k)), number_(k), tasks_(tasks) {}

  // One draw, decode and send; false when the task has ended.
  bool Step() {
    if (pending_.empty()) {
      pending_.resize(scene_.size());
      std::iota(pending_.begin(), pending_.end(), size_t{0});
      rng_.Shuffle(std::span<size_t>(pending_));
      if (pending_.empty()) return Stop("Need at least one view in dataset");
    }
    const size_t index = pending_.back();
    pending_.pop_back();
    std::shared_ptr<const SceneBatch> hit;
    {
      std::lock_guard lock(shared_->cache_mutex);
      hit = shared_->cache.Get(index);
    }
    SceneBatch batch;
    if (hit) {
      batch = *hit;  // shares the pixel buffer
    } else {
      const SceneView& view = scene_[index];
      auto picture = LoadImageFile(view.image);
      if (!picture) {
        return Stop("Scene loader failed to load an image: " + picture.error().message());
      }
      PackedImage packed = ViewToPacked(*picture, view.image.alpha_mode);
      batch.camera = view.camera;
      batch.width = packed.width;
      batch.height = packed.height;
      batch.packed_image = std::make_shared<const std::vector<uint32_t>>(std::move(packed.words));
      batch.has_alpha = packed.has_alpha;
      batch.alpha_mode = view.image.alpha_mode;
      std::lock_guard lock(shared_->cache_mutex);
      if (shared_->cache.HasRoom(index, batch)) {
        shared_->cache.Insert(index, std::make_shared<const SceneBatch>(batch));
      }
    }
    const uint64_t number = number_;
    number_ += tasks_;
    return shared_->Send(number, std::move(batch));
  }

 private:
  bool Stop(const std::string& message) {
    platform::log::Debug(kTarget, "{}", message);
    return false;
  }

  Scene scene_;
  std::shared_ptr<SceneLoader::Shared> shared_;
  platform::random::ChaCha12Rng rng_;
  std::vector<size_t> pending_;
  uint64_t number_;  // of the task's next batch
  uint64_t tasks_;
};

}  // namespace

SceneLoader::SceneLoader(Scene scene, uint64_t seed, const LoadDatasetConfig& config,
                         std::optional<uint32_t> threads) {
  uint32_t t = threads.value_or(std::thread::hardware_concurrency());
  if (t == 0) t = 8;
  const uint64_t tasks_total = 2 * uint64_t{t};
  shared_ = std::make_shared<Shared>(scene.size(), config.max_scene_batch_cache_size, tasks_total);
  shared_->jobs_running = t;
  for (uint32_t i = 0; i < t; ++i) {
    async::Actor actor = async::SpawnActorThread(fmt::format("dataloader-{}", i));
    auto tasks = std::make_shared<std::vector<LoaderTask>>();
    for (uint64_t k = 2 * uint64_t{i}; k < 2 * uint64_t{i} + 2; ++k) {
      tasks->emplace_back(scene, shared_, seed, k, tasks_total);
    }
    // The thread's two tasks take turns, one step each.
    actor.Run([tasks, shared = shared_, first = 2 * size_t{i}] {
      std::vector<bool> alive(tasks->size(), true);
      size_t running = tasks->size();
      while (running > 0) {
        for (size_t k = 0; k < tasks->size(); ++k) {
          if (!alive[k]) continue;
          if (!(*tasks)[k].Step()) {
            alive[k] = false;
            --running;
            shared->SenderDone(first + k);
          }
          async::YieldOnce();
        }
      }
      tasks->clear();
      shared->JobDone();
    });
    threads_.push_back(std::move(actor));
  }
}

SceneLoader::~SceneLoader() {
  if (!shared_) return;
  std::map<uint64_t, SceneBatch> dropped;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->waiting);
    shared_->changed.notify_all();
    // Each task ends at its next send, after at most one more decode. The
    // loader does not return before its threads are done with the scene:
    // a thread still decoding while the process exits would run into its
    // destroyed globals.
    shared_->changed.wait(lock, [&] { return shared_->jobs_running == 0; });
  }
}

SceneLoader::SceneLoader(SceneLoader&&) noexcept = default;

Result<SceneBatch> SceneLoader::NextBatch() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  while (true) {
    // A number whose task has ended never comes: the next one is taken.
    s.changed.wait(lock, [&] {
      return s.waiting.contains(s.next) || s.ended[s.next % s.ended.size()] || s.senders == 0;
    });
    auto found = s.waiting.find(s.next);
    if (found != s.waiting.end()) {
      SceneBatch batch = std::move(found->second);
      s.waiting.erase(found);
      ++s.next;
      s.changed.notify_all();
      return batch;
    }
    if (s.senders == 0 && s.waiting.empty()) {
      return std::unexpected(Error("Scene loader channel closed unexpectedly"));
    }
    ++s.next;
    s.changed.notify_all();
  }
}

}  // namespace marrel::dataset
