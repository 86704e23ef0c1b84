/*
 * Gives three paths to one database, all serialised by database_mutex_. Table lookups first call a
 * MaybeLoad function, which builds the whole table under the mutex, and then read the published
 * table without it. Per-image features and existence flags go through LRU caches whose loaders
 * take the mutex when they read. Pair operations and WithDatabase go straight to the database with
 * the mutex held. The mutex is not recursive, so code that holds it must not call a function here
 * that takes it.
 */
#include "sfmkit/feature/matcher.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// The message of a failed table lookup; callers match on it.
template <typename Map>
const typename Map::mapped_type& AtOrThrow(const Map& map, const typename Map::key_type& key) {
  // find is used because it works on a const map and adds no entry for a missing key, as
  // operator[] would. The returned reference points into the map.
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return it->second;
}

// Iteration over a hash map has no defined order, so the keys are copied out and sorted; equal
// sets of ids then give equal lists.
template <typename Map>
std::vector<typename Map::key_type> SortedKeys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

FeatureMatcherCache::FeatureMatcherCache(size_t cache_size, std::shared_ptr<Database> database)
    : cache_size_(cache_size), database_(std::move(database)) {
  // The member is tested because the parameter has been moved from and is null by now. The test
  // precedes the loaders, which dereference database_ without a check of their own.
  if (database_ == nullptr) {
    internal::ThrowNotNull(__FILE__, __LINE__, "'database' Must be non NULL");
  }

  // Each loader holds the database mutex for its whole database work; the
  // LRU caches call them outside their own locks.
  keypoints_cache_ = std::make_unique<ThreadSafeLRUCache<image_t, const FeatureKeypoints>>(
      cache_size_, [this](const image_t& image_id) {
        // The loader captures this. That stays valid because the class cannot be copied or moved
        // and the caches are its own members.
        std::lock_guard<std::mutex> lock(database_mutex_);
        // The shared pointer lets a caller go on using the keypoints after the cache has evicted
        // them.
        return std::make_shared<const FeatureKeypoints>(
            Database::ReadKeypointsBlob(database_->ReadKeypoints(image_id)));
      });
  descriptors_cache_ = std::make_unique<ThreadSafeLRUCache<image_t, const FeatureDescriptors>>(
      cache_size_, [this](const image_t& image_id) {
        std::lock_guard<std::mutex> lock(database_mutex_);
        return std::make_shared<const FeatureDescriptors>(database_->ReadDescriptors(image_id));
      });
  // A false flag is stored just like a true one, unlike a failed keypoint read, which leaves no
  // entry behind.
  keypoints_exists_cache_ = std::make_unique<ThreadSafeLRUCache<image_t, const bool>>(
      cache_size_, [this](const image_t& image_id) {
        std::lock_guard<std::mutex> lock(database_mutex_);
        return std::make_shared<const bool>(database_->ExistsKeypoints(image_id));
      });
  descriptors_exists_cache_ = std::make_unique<ThreadSafeLRUCache<image_t, const bool>>(
      cache_size_, [this](const image_t& image_id) {
        std::lock_guard<std::mutex> lock(database_mutex_);
        return std::make_shared<const bool>(database_->ExistsDescriptors(image_id));
      });
}

// The tables are filled into a local map and published only when complete,
// so a failed read leaves the table absent and the next call reads again. The
// first record of a repeated id wins.

void FeatureMatcherCache::MaybeLoadCameras() {
  // Test and load share one lock, so threads that arrive together wait here and then find the
  // finished table; the rows are read once.
  std::lock_guard<std::mutex> lock(database_mutex_);
  if (cameras_cache_ != nullptr) return;
  std::vector<Camera> cameras = database_->ReadAllCameras();
  auto table = std::make_unique<std::unordered_map<camera_t, Camera>>(cameras.size());
  for (Camera& camera : cameras) table->emplace(camera.camera_id, std::move(camera));
  cameras_cache_ = std::move(table);
}

void FeatureMatcherCache::MaybeLoadFrames() {
  std::lock_guard<std::mutex> lock(database_mutex_);
  if (frames_cache_ != nullptr) return;
  std::vector<Frame> frames = database_->ReadAllFrames();
  auto table = std::make_unique<std::unordered_map<frame_t, Frame>>(frames.size());
  for (Frame& frame : frames) table->emplace(frame.FrameId(), std::move(frame));
  frames_cache_ = std::move(table);
}

void FeatureMatcherCache::MaybeLoadImages() {
  std::lock_guard<std::mutex> lock(database_mutex_);
  if (images_cache_ != nullptr) return;
  std::vector<Image> images = database_->ReadAllImages();
  auto table = std::make_unique<std::unordered_map<image_t, Image>>(images.size());
  for (Image& image : images) table->emplace(image.ImageId(), std::move(image));
  images_cache_ = std::move(table);
}

void FeatureMatcherCache::MaybeLoadPosePriors() {
  // This call must come before the lock below, because MaybeLoadImages takes the same mutex and
  // would deadlock under it.
  MaybeLoadImages();
  std::lock_guard<std::mutex> lock(database_mutex_);
  if (pose_priors_cache_ != nullptr) return;
  auto table = std::make_unique<std::unordered_map<image_t, PosePrior>>(
      static_cast<size_t>(database_->CountRows("pose_priors")));
  // Walks the image table, so a prior is loaded only for an id that has an image. Images without a
  // prior get no entry, which FindPosePrior turns into null.
  for (const auto& [image_id, image] : *images_cache_) {
    if (database_->ExistsPosePrior(image_id)) {
      table->emplace(image_id, database_->ReadPosePrior(image_id));
    }
  }
  pose_priors_cache_ = std::move(table);
}

const Camera& FeatureMatcherCache::GetCamera(const camera_t camera_id) {
  MaybeLoadCameras();
  // The lookup needs no lock: MaybeLoadCameras has just passed through the mutex, which makes the
  // table pointer visible to this thread, and a published table is not modified again.
  return AtOrThrow(*cameras_cache_, camera_id);
}

const Frame& FeatureMatcherCache::GetFrame(const frame_t frame_id) {
  MaybeLoadFrames();
  return AtOrThrow(*frames_cache_, frame_id);
}

const Image& FeatureMatcherCache::GetImage(const image_t image_id) {
  MaybeLoadImages();
  return AtOrThrow(*images_cache_, image_id);
}

const PosePrior* FeatureMatcherCache::FindPosePrior(const image_t image_id) {
  MaybeLoadPosePriors();
  const auto it = pose_priors_cache_->find(image_id);
  return it == pose_priors_cache_->end() ? nullptr : &it->second;
}

std::vector<frame_t> FeatureMatcherCache::GetFrameIds() {
  MaybeLoadFrames();
  return SortedKeys(*frames_cache_);
}

std::vector<image_t> FeatureMatcherCache::GetImageIds() {
  MaybeLoadImages();
  return SortedKeys(*images_cache_);
}

std::shared_ptr<const FeatureKeypoints> FeatureMatcherCache::GetKeypoints(const image_t image_id) {
  return keypoints_cache_->Get(image_id);
}

std::shared_ptr<const FeatureDescriptors> FeatureMatcherCache::GetDescriptors(
    const image_t image_id) {
  return descriptors_cache_->Get(image_id);
}

bool FeatureMatcherCache::HasKeypoints(const image_t image_id) {
  // The temporary shared pointer lives until the flag has been copied out, so an eviction by
  // another thread cannot free it too early.
  return *keypoints_exists_cache_->Get(image_id);
}

bool FeatureMatcherCache::HasDescriptors(const image_t image_id) {
  return *descriptors_exists_cache_->Get(image_id);
}

size_t FeatureMatcherCache::MaxNumKeypoints() {
  std::lock_guard<std::mutex> lock(database_mutex_);
  // Asked of the database on each call, so keypoints written since the last call are counted.
  return static_cast<size_t>(database_->MaxColumn("rows", "keypoints"));
}

bool FeatureMatcherCache::HasMatches(const image_t image_id1, const image_t image_id2) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  return database_->ExistsMatches(image_id1, image_id2);
}

bool FeatureMatcherCache::HasTwoViewGeometry(const image_t image_id1, const image_t image_id2) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  return database_->ExistsTwoViewGeometry(image_id1, image_id2);
}

FeatureMatches FeatureMatcherCache::GetMatches(const image_t image_id1, const image_t image_id2) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  return Database::BlobToMatches(database_->ReadMatches(image_id1, image_id2));
}

// Pair rows are not cached in this class, so writes and deletes have nothing to invalidate and the
// next HasMatches sees their effect.
void FeatureMatcherCache::WriteMatches(const image_t image_id1, const image_t image_id2,
                                       const FeatureMatches& matches) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  database_->WriteMatches(image_id1, image_id2, matches);
}

void FeatureMatcherCache::WriteTwoViewGeometry(const image_t image_id1, const image_t image_id2,
                                               const TwoViewGeometry& two_view_geometry) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  database_->WriteTwoViewGeometry(image_id1, image_id2, two_view_geometry);
}

void FeatureMatcherCache::DeleteMatches(const image_t image_id1, const image_t image_id2) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  database_->DeleteMatches(image_id1, image_id2);
}

void FeatureMatcherCache::DeleteTwoViewGeometry(const image_t image_id1,
                                                const image_t image_id2) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  database_->DeleteTwoViewGeometry(image_id1, image_id2);
}

void FeatureMatcherCache::WithDatabase(const std::function<void(Database&)>& func) {
  std::lock_guard<std::mutex> lock(database_mutex_);
  // func must work on the reference it is given; calling back into a locking method of this cache
  // would deadlock. If func throws, the guard still releases the mutex. Changes it makes do not
  // reach tables or features that are already in memory.
  func(*database_);
}

}  // namespace sfmkit
