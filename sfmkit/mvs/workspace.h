// Read access of the dense steps to a dense workspace folder W:
//   W/images/<name>                         the undistorted images,
//   W/sparse                                their sparse model,
//   W/<stereo>/depth_maps/<name>.<type>.bin depth maps,
//   W/<stereo>/normal_maps/<name>.<type>.bin normal maps,
//   W/<stereo>/format_version               the stamp of the map layout,
// where <type> names the pass that wrote a map ("photometric",
// "geometric", ...). Images are addressed by image index, the position of
// the image in the dense model.
//
// Workspace loads the bitmaps and maps of a list of images up front on a
// thread pool; CachedWorkspace reads each item on first request and keeps
// the images in a least-recently-used cache bounded by a byte budget. Both
// hand items out as shared handles: an item stays alive while a caller holds
// its handle, also after the cache has evicted its image or a request of
// another map type has replaced it, so concurrent readers never see freed
// memory. CachedWorkspace is safe for concurrent callers; Workspace's
// getters are read-only after Load.
//
// Stamp: "format_version" holds the decimal version of the map layout and a
// line break. Patch-match stereo stamps a folder before it writes maps
// (EnsureStereoFormatVersion) and refuses a folder with another stamp that
// still holds maps; readers of the maps refuse any mismatch
// (VerifyStereoFormatVersion). Failures are invalid-argument errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sfmkit/mvs/mat.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {

// The map layout this build reads and writes.
constexpr int32_t kStereoFormatVersion = 1;

// Empty when the stereo folder's stamp is this build's; otherwise why not
// ("has no format_version file: ...", "has an unreadable format_version
// file", "has format version N, older/newer than this build's 1").
std::string CheckStereoFormatVersion(const std::filesystem::path& stereo_path);
// Whether a regular "*.bin" file lies directly in depth_maps, normal_maps or
// consistency_graphs of the stereo folder.
bool StereoFolderHasMaps(const std::filesystem::path& stereo_path);
// Writes this build's stamp unless it is there already; fails, changing
// nothing, when the stamp differs and maps of another build are present.
void EnsureStereoFormatVersion(const std::filesystem::path& stereo_path);
// Fails when the stereo folder is missing or its stamp differs.
void VerifyStereoFormatVersion(const std::filesystem::path& stereo_path);

// A least-recently-used cache from key to shared value bounded by the sum of
// the values' byte counts (Value::NumBytes(), counted when a value enters
// and again on UpdateNumBytes). Never evicts its only entry. Not
// thread-safe by itself.
template <typename Key, typename Value>
class LRUCache {
 public:
  using LoadFn = std::function<std::shared_ptr<Value>(const Key&)>;

  LRUCache(size_t max_num_bytes, LoadFn load_fn)
      : max_num_bytes_(max_num_bytes), load_fn_(std::move(load_fn)) {
    if (!load_fn_) internal::ThrowNotNull(__FILE__, __LINE__, "'load_fn_' Must be non NULL");
    THROW_CHECK_GT(max_num_bytes, 0);
  }

  size_t MaxNumBytes() const { return max_num_bytes_; }
  size_t NumBytes() const { return num_bytes_; }
  size_t NumElems() const { return entries_.size(); }
  bool Exists(const Key& key) const { return index_.count(key) > 0; }
  // The key's value without touching its recency; null when not held.
  std::shared_ptr<Value> Find(const Key& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second.first->second;
  }

  // The key's value (loaded when missing), now the most recently used.
  std::shared_ptr<Value> Get(const Key& key) {
    const auto it = index_.find(key);
    if (it != index_.end()) {
      entries_.splice(entries_.begin(), entries_, it->second.first);
      return it->second.first->second;
    }
    std::shared_ptr<Value> value = load_fn_(key);
    const size_t num_bytes = value->NumBytes();
    entries_.emplace_front(key, value);
    index_[key] = {entries_.begin(), num_bytes};
    num_bytes_ += num_bytes;
    Evict();
    return value;
  }

  // Counts the key's value again after it has grown or shrunk.
  void UpdateNumBytes(const Key& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    num_bytes_ -= it->second.second;
    entries_.splice(entries_.begin(), entries_, it->second.first);
    it->second.second = it->second.first->second->NumBytes();
    num_bytes_ += it->second.second;
    Evict();
  }

  // Drops the least recently used entry.
  void Pop() {
    if (entries_.empty()) return;
    const auto it = index_.find(entries_.back().first);
    num_bytes_ -= it->second.second;
    index_.erase(it);
    entries_.pop_back();
  }

 private:
  using EntryList = std::list<std::pair<Key, std::shared_ptr<Value>>>;

  void Evict() {
    while (num_bytes_ > max_num_bytes_ && entries_.size() > 1) Pop();
  }

  size_t max_num_bytes_;
  size_t num_bytes_ = 0;
  EntryList entries_;
  std::unordered_map<Key, std::pair<typename EntryList::iterator, size_t>> index_;
  LoadFn load_fn_;
};

class Workspace {
 public:
  struct Options {
    // Budget of the cached form in gibibytes (a negative size counts as 0).
    double cache_size = 32.0;
    // Threads for loading; 0 or less: one per hardware thread.
    int num_threads = -1;
    // When above 0, larger images are scaled down to fit it, and their
    // bitmaps and maps are brought to the scaled size.
    int max_image_size = -1;
    bool image_as_rgb = true;
    std::string workspace_path;
    // Map type of map file names when no type is given (lower-cased).
    std::string input_type;
    std::string stereo_folder = "stereo";
  };

  // Reads the dense model of the workspace and scales its images.
  explicit Workspace(const Options& options);
  virtual ~Workspace() = default;

  // Reads the bitmap, depth map and normal map (of type input_type) of the
  // named images on a thread pool; an image without its bitmap or depth map
  // file is skipped with a warning. Raises the first failure of the reads
  // ("Failed to read bitmap: <path>") after every read has ended.
  virtual void Load(const std::vector<std::string>& image_names);

  // The loaded item; an image that was not loaded fails the not-null check.
  // The type is ignored here: the maps are those Load read.
  virtual std::shared_ptr<const Bitmap> GetBitmap(int image_idx);
  virtual std::shared_ptr<const DepthMap> GetDepthMap(int image_idx,
                                                      const std::string& type = "");
  virtual std::shared_ptr<const NormalMap> GetNormalMap(int image_idx,
                                                        const std::string& type = "");

  const Options& GetOptions() const { return options_; }
  const Model& GetModel() const { return model_; }

  std::filesystem::path GetBitmapPath(int image_idx) const;
  // An empty type means input_type.
  std::filesystem::path GetDepthMapPath(int image_idx, const std::string& type = "") const;
  std::filesystem::path GetNormalMapPath(int image_idx, const std::string& type = "") const;
  bool HasBitmap(int image_idx) const;

 protected:
  // The items of one image, read from their files. A bitmap of another size
  // than the model image's is resized to it (`always_rescale`: also when
  // they match); `downsize` shrinks a larger map to fit the image.
  std::shared_ptr<const Bitmap> ReadBitmap(int image_idx, bool always_rescale) const;
  std::shared_ptr<const DepthMap> ReadDepthMap(int image_idx, const std::string& type,
                                               bool downsize) const;
  std::shared_ptr<const NormalMap> ReadNormalMap(int image_idx, const std::string& type,
                                                 bool downsize) const;
  std::string TypeOrInputType(const std::string& type) const {
    return type.empty() ? options_.input_type : type;
  }

  Options options_;
  Model model_;

 private:
  std::filesystem::path MapFileName(int image_idx, const std::string& type) const;

  std::filesystem::path depth_map_path_;
  std::filesystem::path normal_map_path_;
  std::vector<std::shared_ptr<const Bitmap>> bitmaps_;
  std::vector<std::shared_ptr<const DepthMap>> depth_maps_;
  std::vector<std::shared_ptr<const NormalMap>> normal_maps_;
};

class CachedWorkspace : public Workspace {
 public:
  // Budget: cache_size * 2^30 bytes, which must be above 0.
  static std::unique_ptr<CachedWorkspace> Create(const Options& options);

  // Nothing: items are read on request.
  void Load(const std::vector<std::string>& image_names) override;

  // The item, read on first request (a map of another type than the cached
  // one is read anew in its place). Read failures propagate; the next
  // request reads the file again.
  std::shared_ptr<const Bitmap> GetBitmap(int image_idx) override;
  std::shared_ptr<const DepthMap> GetDepthMap(int image_idx,
                                              const std::string& type = "") override;
  std::shared_ptr<const NormalMap> GetNormalMap(int image_idx,
                                                const std::string& type = "") override;

  // Bytes counted by the cache and the number of cached images.
  size_t CachedNumBytes();
  size_t CachedNumImages();

 private:
  // What the cache holds of one image; `mutex` guards the rest.
  struct CachedImage {
    size_t num_bytes = 0;
    std::mutex mutex;
    std::shared_ptr<const Bitmap> bitmap;
    std::shared_ptr<const DepthMap> depth_map;
    std::string depth_map_type;
    std::shared_ptr<const NormalMap> normal_map;
    std::string normal_map_type;

    size_t NumBytes() const { return num_bytes; }
  };

  explicit CachedWorkspace(const Options& options);

  std::shared_ptr<CachedImage> Entry(int image_idx);
  // Counts the entry's bytes again when it is still the cached entry of the
  // image (caller holds the entry's mutex; an entry made anew after an
  // eviction is another thread's to count).
  void UpdateNumBytes(int image_idx, const CachedImage* entry);
  // Gets (reading on demand) the map of the type held in the entry's
  // `map` / `map_type` members.
  template <typename MapT, typename ReadFn>
  std::shared_ptr<const MapT> GetMap(int image_idx, const std::string& type,
                                     std::shared_ptr<const MapT> CachedImage::*map,
                                     std::string CachedImage::*map_type, ReadFn&& read);

  std::mutex cache_lock_;
  LRUCache<int, CachedImage> cache_;
};

}  // namespace sfmkit::mvs
