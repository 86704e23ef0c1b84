#include "crates/marrel-dataset/scene_loader.h"

#include <condition_variable>
#include <deque>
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

// What the tasks share with the loader: the bounded queue and the cache.
struct SceneLoader::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<SceneBatch> queue;
  size_t senders = 0;
  bool receiver_alive = true;

  std::mutex cache_mutex;
  SceneBatchCache cache;

  Shared(size_t views, uint64_t max_size) : cache(views, max_size) {}

  // Waits for room; false once the receiver is gone.
  bool Send(SceneBatch batch) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !receiver_alive || queue.size() < kChannelCapacity; });
    if (!receiver_alive) return false;
    queue.push_back(std::move(batch));
    changed.notify_all();
    return true;
  }
  void SenderDone() {
    std::lock_guard lock(mutex);
    --senders;
    changed.notify_all();
  }
};

namespace {

// One loader task: its generator, its pending pass, and the shared state.
class LoaderTask {
 public:
  LoaderTask(Scene scene, std::shared_ptr<SceneLoader::Shared> shared, uint64_t seed)
      : scene_(std::move(scene)), shared_(std::move(shared)),
        rng_(platform::random::ChaCha12Rng::FromSeed(seed)) {}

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
    return shared_->Send(std::move(batch));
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
};

}  // namespace

SceneLoader::SceneLoader(Scene scene, uint64_t seed, const LoadDatasetConfig& config,
                         std::optional<uint32_t> threads)
    : shared_(std::make_shared<Shared>(scene.size(), config.max_scene_batch_cache_size)) {
  uint32_t t = threads.value_or(std::thread::hardware_concurrency());
  if (t == 0) t = 8;
  shared_->senders = 2 * size_t{t};
  for (uint32_t i = 0; i < t; ++i) {
    async::Actor actor = async::SpawnActorThread(fmt::format("dataloader-{}", i));
    auto tasks = std::make_shared<std::vector<LoaderTask>>();
    for (uint64_t k = 2 * uint64_t{i}; k < 2 * uint64_t{i} + 2; ++k) {
      tasks->emplace_back(scene, shared_, seed + k);
    }
    // The thread's two tasks take turns, one step each.
    actor.Run([tasks, shared = shared_] {
      std::vector<bool> alive(tasks->size(), true);
      size_t running = tasks->size();
      while (running > 0) {
        for (size_t k = 0; k < tasks->size(); ++k) {
          if (!alive[k]) continue;
          if (!(*tasks)[k].Step()) {
            alive[k] = false;
            --running;
            shared->SenderDone();
          }
          async::YieldOnce();
        }
      }
      tasks->clear();
    });
    threads_.push_back(std::move(actor));
  }
}

SceneLoader::~SceneLoader() {
  if (!shared_) return;
  std::deque<SceneBatch> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
    shared_->changed.notify_all();
  }
}

SceneLoader::SceneLoader(SceneLoader&&) noexcept = default;

Result<SceneBatch> SceneLoader::NextBatch() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
  if (shared_->queue.empty()) return std::unexpected(Error("Scene loader channel closed unexpectedly"));
  SceneBatch batch = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  shared_->changed.notify_all();
  return batch;
}

}  // namespace marrel::dataset
