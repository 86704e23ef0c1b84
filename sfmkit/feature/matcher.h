// The database front of one matching run: the camera, frame, image and
// pose-prior tables loaded once and answered from memory, a bounded
// least-recently-used cache of per-image keypoints, descriptors and their
// existence flags, and one mutex that serialises every database access made
// through it so that all threads of the run share one connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sfmkit/feature/types.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/frame.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/two_view_geometry.h"
#include "sfmkit/scene/types.h"
#include "sfmkit/util/cache.h"

namespace sfmkit {

// Shared by the pair generator, the matcher and the verifier workers of a run;
// every operation is safe for concurrent use. The four tables show the
// database as it was when each was first needed and never change afterwards,
// so returned references stay valid for the cache's lifetime.
class FeatureMatcherCache {
 public:
  // `cache_size` entries per per-image cache (> 0). Throws
  // std::invalid_argument "'database' Must be non NULL" for a null database.
  FeatureMatcherCache(size_t cache_size, std::shared_ptr<Database> database);

  FeatureMatcherCache(const FeatureMatcherCache&) = delete;
  FeatureMatcherCache& operator=(const FeatureMatcherCache&) = delete;

  // Lookups in the tables, each loaded from the database on first use. An id
  // without a row throws std::out_of_range "invalid unordered_map<K, T> key".
  const Camera& GetCamera(camera_t camera_id);
  const Frame& GetFrame(frame_t frame_id);
  const Image& GetImage(image_t image_id);
  // The image's pose prior, or null when it has none.
  const PosePrior* FindPosePrior(image_t image_id);

  // Every frame id / image id, ascending.
  std::vector<frame_t> GetFrameIds();
  std::vector<image_t> GetImageIds();

  // Per-image features through the LRU caches; read at most once while
  // cached, however many threads ask. A database error (for example
  // "Keypoint format not supported" for an image without keypoints) reaches
  // every caller waiting on that image.
  std::shared_ptr<const FeatureKeypoints> GetKeypoints(image_t image_id);
  std::shared_ptr<const FeatureDescriptors> GetDescriptors(image_t image_id);
  bool HasKeypoints(image_t image_id);
  bool HasDescriptors(image_t image_id);

  // The largest keypoint count of any image; 0 without keypoint rows.
  size_t MaxNumKeypoints();

  // Uncached pass-through operations on the pair tables.
  bool HasMatches(image_t image_id1, image_t image_id2);
  bool HasTwoViewGeometry(image_t image_id1, image_t image_id2);
  // Oriented from image 1 to image 2.
  FeatureMatches GetMatches(image_t image_id1, image_t image_id2);
  void WriteMatches(image_t image_id1, image_t image_id2, const FeatureMatches& matches);
  void WriteTwoViewGeometry(image_t image_id1, image_t image_id2,
                            const TwoViewGeometry& two_view_geometry);
  void DeleteMatches(image_t image_id1, image_t image_id2);
  void DeleteTwoViewGeometry(image_t image_id1, image_t image_id2);

  // Runs `func` on the database with the database mutex held, for operations
  // the cache does not offer. A null function throws std::bad_function_call.
  void WithDatabase(const std::function<void(Database&)>& func);

 private:
  // Table creation; each takes the database mutex.
  void MaybeLoadCameras();
  void MaybeLoadFrames();
  void MaybeLoadImages();
  void MaybeLoadPosePriors();

  const size_t cache_size_;
  const std::shared_ptr<Database> database_;
  std::mutex database_mutex_;
  std::unique_ptr<std::unordered_map<camera_t, Camera>> cameras_cache_;
  std::unique_ptr<std::unordered_map<frame_t, Frame>> frames_cache_;
  std::unique_ptr<std::unordered_map<image_t, Image>> images_cache_;
  std::unique_ptr<std::unordered_map<image_t, PosePrior>> pose_priors_cache_;
  std::unique_ptr<ThreadSafeLRUCache<image_t, const FeatureKeypoints>> keypoints_cache_;
  std::unique_ptr<ThreadSafeLRUCache<image_t, const FeatureDescriptors>> descriptors_cache_;
  std::unique_ptr<ThreadSafeLRUCache<image_t, const bool>> keypoints_exists_cache_;
  std::unique_ptr<ThreadSafeLRUCache<image_t, const bool>> descriptors_exists_cache_;
};

}  // namespace sfmkit
