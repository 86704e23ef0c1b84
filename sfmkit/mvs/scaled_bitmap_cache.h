// The downscaled bitmaps of the coarse-to-fine patch-match runs, shared by
// all problems and GPU workers of a run and bounded by a byte budget.
//
// An entry is keyed by (image index, level) as image_idx * 256 + level,
// where the level is the power of two the run downscales by. The first
// request of a key decides its bitmap: the source bitmap resized by the
// request's scale. Concurrent requests for one key wait for a single resize;
// different keys resize in parallel. The cache's lock is held only for the
// lookup and the byte update, never during a resize. Entries are shared
// handles: eviction drops only the cache's handle, so a bitmap stays valid
// for every caller that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sfmkit/mvs/workspace.h"
#include "sfmkit/sensor/bitmap.h"

namespace sfmkit::mvs {

// image_idx * 256 + level; requires image_idx >= 0 and 0 <= level < 256.
int64_t MakeScaledBitmapKey(int image_idx, int level);

class ScaledBitmapCache {
 public:
  struct Entry {
    // Held while the bitmap is made or read.
    std::mutex mutex;
    std::shared_ptr<const Bitmap> bitmap;
    // 0 until made, then the bitmap's pixel bytes.
    uint64_t num_bytes = 0;

    size_t NumBytes() const { return num_bytes; }
  };

  // Requires max_num_bytes > 0.
  explicit ScaledBitmapCache(size_t max_num_bytes);

  // The bitmap of (image_idx, level): source_bitmap resized to
  // round(width * scale) x round(height * scale) on the key's first request.
  // A failing resize leaves the entry empty for the next request to retry.
  std::shared_ptr<const Bitmap> Get(int image_idx, int level, const Bitmap& source_bitmap,
                                    float scale);

  size_t NumBytes();
  size_t NumElems();

 private:
  std::mutex mutex_;
  LRUCache<int64_t, Entry> cache_;
};

}  // namespace sfmkit::mvs
