/*
 * Serves resized bitmaps from a byte-bounded cache, making each on demand. Get takes two locks in
 * turn: the cache lock to find the entry, then the entry's own lock to make or read its bitmap.
 * The cache lock is taken again inside the entry lock, never the other way round, which rules out
 * a deadlock.
 */
#include "sfmkit/mvs/scaled_bitmap_cache.h"

#include <cmath>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {

int64_t MakeScaledBitmapKey(int image_idx, int level) {
  THROW_CHECK_GE(image_idx, 0);
  THROW_CHECK_GE(level, 0);
  // Level 256 of image 0 would share its key with level 0 of image 1.
  THROW_CHECK_LT(level, 256);
  return static_cast<int64_t>(image_idx) * 256 + level;
}

ScaledBitmapCache::ScaledBitmapCache(size_t max_num_bytes)
    : cache_(max_num_bytes, [](const int64_t&) { return std::make_shared<Entry>(); }) {}

std::shared_ptr<const Bitmap> ScaledBitmapCache::Get(int image_idx, int level,
                                                     const Bitmap& source_bitmap, float scale) {
  const int64_t key = MakeScaledBitmapKey(image_idx, level);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry = cache_.Get(key);
  }
  std::lock_guard<std::mutex> entry_lock(entry->mutex);
  if (entry->bitmap) return entry->bitmap;
  auto bitmap = std::make_shared<Bitmap>(source_bitmap);
  const int new_width = static_cast<int>(std::round(source_bitmap.Width() * scale));
  const int new_height = static_cast<int>(std::round(source_bitmap.Height() * scale));
  bitmap->Rescale(new_width, new_height);
  entry->bitmap = bitmap;
  entry->num_bytes = bitmap->RowMajorData().size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry may have been evicted or replaced during the resize, so its bytes count only if
    // the key still leads to it.
    if (cache_.Find(key) == entry) cache_.UpdateNumBytes(key);
  }
  return entry->bitmap;
}

size_t ScaledBitmapCache::NumBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.NumBytes();
}

size_t ScaledBitmapCache::NumElems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_.NumElems();
}

}  // namespace sfmkit::mvs
