// Background decoding of training views.
//
// A SceneLoader starts t actor threads "dataloader-0" … (t = the logical
// processors, 8 when unknown), each running two loader tasks in turn, one
// step each: draw the next view of the task's own shuffled pass (ChaCha12
// seeded with seed + k for the k-th task, k = 2i and 2i + 1 on thread i),
// take it from the shared cache or decode and pack it, and send it into a
// channel of capacity 4 (waiting while it is full). The batches are
// numbered: of T = 2t tasks, task k makes batches k, k + T, k + 2T, …, and
// NextBatch hands them out in number order, never in the order they happen
// to be finished, so one seed and thread count always give one sequence of
// views. A batch enters the channel once it is among the next four to be
// taken; the numbers of a task that has stopped are passed over. Decoded
// views are cached, first decoded first stored, while the packed bytes stay
// strictly below the cache budget; nothing is evicted.
//
// A task stops when its scene is empty ("Need at least one view in
// dataset"), when a view fails to load ("Scene loader failed to load an
// image: {}"), or at the send after the loader is dropped. NextBatch fails
// with "Scene loader channel closed unexpectedly" once every task has
// stopped and the queue is drained.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crates/marrel-async/actor.h"
#include "crates/marrel-dataset/load_config.h"
#include "crates/marrel-dataset/load_image.h"
#include "crates/marrel-dataset/scene.h"
#include "crates/marrel-error/error.h"

namespace marrel::dataset {

struct SceneBatch {
  ViewCamera camera;
  uint32_t width = 0, height = 0;
  std::shared_ptr<const std::vector<uint32_t>> packed_image;  // [height, width]
  bool has_alpha = false;
  AlphaMode alpha_mode = AlphaMode::kTransparent;
};

// The cache of decoded views, one slot per view index.
class SceneBatchCache {
 public:
  SceneBatchCache(size_t views, uint64_t max_size) : entries_(views), max_size_(max_size) {}

  std::shared_ptr<const SceneBatch> Get(size_t index) const;
  // Slot empty and size + the batch's bytes < max_size.
  bool HasRoom(size_t index, const SceneBatch& batch) const;
  // Stores the entry when HasRoom still holds; otherwise drops it.
  void Insert(size_t index, std::shared_ptr<const SceneBatch> entry);
  uint64_t size() const { return size_; }

 private:
  std::vector<std::shared_ptr<const SceneBatch>> entries_;
  uint64_t size_ = 0;
  uint64_t max_size_;
};

class SceneLoader {
 public:
  // `threads` overrides the processor count (tests).
  SceneLoader(Scene scene, uint64_t seed, const LoadDatasetConfig& config,
              std::optional<uint32_t> threads = std::nullopt);
  ~SceneLoader();
  SceneLoader(SceneLoader&&) noexcept;
  SceneLoader& operator=(SceneLoader&&) = delete;

  // Waits for the next queued batch.
  Result<SceneBatch> NextBatch();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<async::Actor> threads_;
};

}  // namespace marrel::dataset
