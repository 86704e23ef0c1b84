/*
 * Checks and writes the version stamp of a stereo folder, and serves the bitmaps and maps of a
 * dense workspace either preloaded or on demand. The stamp functions build on one another: one
 * check returns the reason for a mismatch, and the writing and reading sides each decide what to
 * do with it. Both workspace forms share the path building and file reading of the base class and
 * differ in where they keep the results. The cached form uses two levels of locks, one for the
 * cache and one per image, so that reading a file for one image does not block requests for
 * another.
 */
#include "sfmkit/mvs/workspace.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>

#include "sfmkit/util/file.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStampFileName = "format_version";
// The folders whose ".bin" files count as maps for the stamp. The consistency graphs belong here
// although the workspace classes below have no getter for them.
constexpr const char* kMapFolders[] = {"depth_maps", "normal_maps", "consistency_graphs"};

// The file's lines stripped of blanks (space, \t, \n, \v, \f, \r), empty
// lines dropped.
std::vector<std::string> ReadStrippedLines(const fs::path& path) {
  // A file that cannot be opened gives no lines, which the stamp check then reports as unreadable.
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  constexpr const char* kBlanks = " \t\n\v\f\r";
  while (std::getline(file, line)) {
    // getline has already removed the line feed, but the carriage return of a "\r\n" ending is
    // still there and is stripped here: "\v\f1\r" becomes "1".
    const size_t begin = line.find_first_not_of(kBlanks);
    if (begin == std::string::npos) continue;
    const size_t end = line.find_last_not_of(kBlanks);
    lines.push_back(line.substr(begin, end - begin + 1));
  }
  return lines;
}

// An optional "-" and one or more digits, nothing else, within 32 bits.
bool ParseVersion(const std::string& text, int32_t* value) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // A lone "-" and an empty text both leave no digits and are refused. A "+" is not skipped, so it
  // fails the digit test below.
  const char* digits = (begin != end && *begin == '-') ? begin + 1 : begin;
  if (digits == end) return false;
  for (const char* c = digits; c != end; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  // The digits are known to be well formed by now, so what can still fail is the range: 2147483648
  // gives an error, -2147483648 passes. Leading zeros are fine, "01" is 1.
  const auto [ptr, error] = std::from_chars(begin, end, *value);
  return error == std::errc() && ptr == end;
}

size_t BudgetBytes(double cache_size_gib) {
  const double bytes = cache_size_gib * 1073741824.0;
  // Written as a negation so that NaN, which fails every comparison, also ends up as 0 and does
  // not reach the cast.
  if (!(bytes > 0)) return 0;
  // Casting a double beyond the range of size_t is undefined, so large budgets saturate. The limit
  // itself may round up to the next power of two as a double, hence ">=" and not ">".
  if (bytes >= static_cast<double>(std::numeric_limits<size_t>::max())) {
    return std::numeric_limits<size_t>::max();
  }
  // The fraction is cut off: 32 GiB give 34359738368, while 1e-10 GiB is about 0.1 byte and gives
  // 0, which the cache's constructor refuses.
  return static_cast<size_t>(bytes);
}

}  // namespace

std::string CheckStereoFormatVersion(const fs::path& stereo_path) {
  const fs::path stamp_path = stereo_path / kStampFileName;
  std::error_code error;
  // With the error_code overload a missing file, a directory of that name and a failed status
  // query all answer false without throwing, so they share this message.
  if (!fs::is_regular_file(stamp_path, error)) {
    return FormatString("has no %s file: it predates format versioning", kStampFileName);
  }
  const std::vector<std::string> lines = ReadStrippedLines(stamp_path);
  int32_t version = 0;
  // Blank lines around the number are harmless because they were dropped; a second line with
  // content makes the stamp unreadable even when the first is valid.
  if (lines.size() != 1 || !ParseVersion(lines[0], &version)) {
    return FormatString("has an unreadable %s file", kStampFileName);
  }
  if (version < kStereoFormatVersion) {
    return FormatString("has format version %d, older than this build's %d", version,
                        kStereoFormatVersion);
  }
  if (version > kStereoFormatVersion) {
    return FormatString("has format version %d, newer than this build's %d", version,
                        kStereoFormatVersion);
  }
  return "";
}

bool StereoFolderHasMaps(const fs::path& stereo_path) {
  for (const char* folder : kMapFolders) {
    // A missing map folder sets the error and counts as holding no maps; the search goes on with
    // the next folder.
    std::error_code error;
    fs::directory_iterator it(stereo_path / folder, error);
    if (error) continue;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code status_error;
      // The extension is the part from the last dot and is compared with its case, so "a.bin.tmp"
      // and "a.BIN" do not count. The iterator does not descend into subfolders.
      if (it->is_regular_file(status_error) && it->path().extension() == ".bin") return true;
    }
    if (error) {
      // A listing that broke off cannot prove that there are no maps. Returning false here would
      // let EnsureStereoFormatVersion stamp a folder that may still hold old ones.
      throw fs::filesystem_error("directory_iterator::operator++", stereo_path / folder, error);
    }
  }
  return false;
}

void EnsureStereoFormatVersion(const fs::path& stereo_path) {
  const bool has_maps = StereoFolderHasMaps(stereo_path);
  const std::string mismatch = CheckStereoFormatVersion(stereo_path);
  // With a matching stamp nothing is written, whether or not maps are present, so an interrupted
  // stereo run can resume.
  if (mismatch.empty()) return;
  // This refusal comes before the first write, which keeps the old stamp with the old maps.
  // Without maps, an older, newer or unreadable stamp is simply replaced.
  THROW_CHECK(!has_maps) << "Stereo folder " << stereo_path << " " << mismatch
                         << ", so its depth/normal maps cannot be resumed or mixed with this "
                            "build's. Delete the contents of depth_maps, normal_maps and "
                            "consistency_graphs, then rerun patch-match stereo.";
  // Written beside the stamp and renamed into place, so the stamp is whole
  // or absent.
  const fs::path stamp_path = stereo_path / kStampFileName;
  const fs::path tmp_path = MakeTempPath(stamp_path);
  {
    std::ofstream file(tmp_path, std::ios::trunc);
    THROW_CHECK((file).is_open())
        << "Could not open " << stamp_path
        << ". Is the path a directory or does the parent dir not exist?";
    file << kStereoFormatVersion << '\n';
    // Closing flushes the buffer, so a full disk shows up in fail() below. Left to the destructor,
    // the failure would go unnoticed and a short file would be renamed into place.
    file.close();
    if (file.fail()) {
      std::error_code error;
      // The error of the removal is dropped on purpose of the overload used: it does not throw, so
      // the write failure stays the one that is reported.
      fs::remove(tmp_path, error);
      THROW_ERROR() << "Failed to write " << stamp_path;
    }
  }
  ReplaceFileAtomically(stamp_path, tmp_path);
}

void VerifyStereoFormatVersion(const fs::path& stereo_path) {
  std::error_code error;
  // Tested first because the stamp check would describe a missing folder as one that predates
  // versioning.
  THROW_CHECK(fs::is_directory(stereo_path, error))
      << "Stereo folder " << stereo_path
      << " does not exist: undistort the images into this workspace and run patch-match "
         "stereo on it first.";
  // Unlike EnsureStereoFormatVersion this does not ask whether maps are present: a reader refuses
  // a mismatched folder even when it is empty.
  const std::string mismatch = CheckStereoFormatVersion(stereo_path);
  THROW_CHECK(mismatch.empty()) << "Stereo folder " << stereo_path << " " << mismatch
                                << ". Rerun patch-match stereo and every step after it on "
                                   "this workspace with this build.";
}

// ---------------------------------------------------------------------------
// Workspace.

Workspace::Workspace(const Options& options) : options_(options) {
  // Only the default type is lower-cased. A type passed to a getter goes into the file name as it
  // is given.
  StringToLower(&options_.input_type);
  model_.Read(options_.workspace_path, "sparse", "images");
  if (options_.max_image_size > 0) {
    const float max_size = static_cast<float>(options_.max_image_size);
    for (Image& image : model_.images) {
      // An image that fits already is left alone; the factor below would be above 1 for it and
      // enlarge it.
      if (image.GetWidth() <= static_cast<size_t>(options_.max_image_size) &&
          image.GetHeight() <= static_cast<size_t>(options_.max_image_size)) {
        continue;
      }
      // The smaller of the two ratios makes both sides fit while one factor keeps the aspect:
      // 40x30 with a limit of 20 takes min(0.5, 0.67) and becomes 20x15.
      image.Rescale(std::min(max_size / static_cast<float>(image.GetWidth()),
                             max_size / static_cast<float>(image.GetHeight())));
    }
  }
  const fs::path stereo_path = fs::path(options_.workspace_path) / options_.stereo_folder;
  depth_map_path_ = stereo_path / "depth_maps";
  normal_map_path_ = stereo_path / "normal_maps";
}

fs::path Workspace::GetBitmapPath(int image_idx) const {
  // A negative index turns into a huge one in the cast, so at() throws for it as for an index past
  // the end.
  return model_.images.at(static_cast<size_t>(image_idx)).GetPath();
}

fs::path Workspace::MapFileName(int image_idx, const std::string& type) const {
  // The image name may contain folders, which then repeat below the map folder: "sub/b.png" with
  // type "geometric" gives "sub/b.png.geometric.bin".
  return FormatString("%s.%s.bin", model_.GetImageName(image_idx).c_str(),
                      TypeOrInputType(type).c_str());
}

fs::path Workspace::GetDepthMapPath(int image_idx, const std::string& type) const {
  return depth_map_path_ / MapFileName(image_idx, type);
}

fs::path Workspace::GetNormalMapPath(int image_idx, const std::string& type) const {
  return normal_map_path_ / MapFileName(image_idx, type);
}

bool Workspace::HasBitmap(int image_idx) const { return ExistsFile(GetBitmapPath(image_idx)); }

std::shared_ptr<const Bitmap> Workspace::ReadBitmap(int image_idx, bool always_rescale) const {
  const Image& image = model_.images.at(static_cast<size_t>(image_idx));
  auto bitmap = std::make_shared<Bitmap>();
  THROW_CHECK(bitmap->Read(GetBitmapPath(image_idx).string(), options_.image_as_rgb))
      << "Failed to read bitmap: " << GetBitmapPath(image_idx);
  // The target is the size in the model, which the constructor may have scaled down, so bitmap and
  // camera data agree.
  if (always_rescale || static_cast<size_t>(bitmap->Width()) != image.GetWidth() ||
      static_cast<size_t>(bitmap->Height()) != image.GetHeight()) {
    bitmap->Rescale(static_cast<int>(image.GetWidth()), static_cast<int>(image.GetHeight()));
  }
  return bitmap;
}

std::shared_ptr<const DepthMap> Workspace::ReadDepthMap(int image_idx, const std::string& type,
                                                        bool downsize) const {
  const Image& image = model_.images.at(static_cast<size_t>(image_idx));
  auto depth_map = std::make_shared<DepthMap>();
  depth_map->ReadMapFile(GetDepthMapPath(image_idx, type));
  if (downsize) depth_map->Downsize(image.GetWidth(), image.GetHeight());
  return depth_map;
}

std::shared_ptr<const NormalMap> Workspace::ReadNormalMap(int image_idx, const std::string& type,
                                                          bool downsize) const {
  const Image& image = model_.images.at(static_cast<size_t>(image_idx));
  auto normal_map = std::make_shared<NormalMap>();
  normal_map->ReadMapFile(GetNormalMapPath(image_idx, type));
  if (downsize) normal_map->Downsize(image.GetWidth(), image.GetHeight());
  return normal_map;
}

void Workspace::Load(const std::vector<std::string>& image_names) {
  const size_t num_images = model_.images.size();
  // The slots are sized before the first task starts, as growing a vector under running tasks
  // would move them. Each task then writes the slots of its own image without a lock, which relies
  // on image_names holding no duplicates. Slots of images not named stay as they were.
  bitmaps_.resize(num_images);
  depth_maps_.resize(num_images);
  normal_maps_.resize(num_images);

  const int num_threads = GetEffectiveNumThreads(options_.num_threads);
  ThreadPool thread_pool(num_threads);
  Timer timer;
  timer.Start();
  LOG(INFO) << FormatString("Loading workspace data with %d threads...", num_threads);

  std::vector<std::future<void>> futures;
  std::exception_ptr first_error;
  try {
    for (const std::string& image_name : image_names) {
      // An unknown name throws here, possibly with reads of earlier names already queued; the
      // catch below keeps the exception until they are done.
      const int image_idx = model_.GetImageIdx(image_name);
      // The bitmap and depth map decide whether an image is skipped; the normal map is read
      // without such a test.
      if (!HasBitmap(image_idx) || !ExistsFile(GetDepthMapPath(image_idx))) {
        LOG(WARNING) << FormatString("Ignoring image %s, because input does not exist.",
                                     image_name.c_str());
        continue;
      }
      futures.push_back(thread_pool.AddTask([this, image_idx] {
        const size_t idx = static_cast<size_t>(image_idx);
        bitmaps_[idx] = ReadBitmap(image_idx, /*always_rescale=*/false);
        depth_maps_[idx] = ReadDepthMap(image_idx, "", /*downsize=*/true);
        normal_maps_[idx] = ReadNormalMap(image_idx, "", /*downsize=*/true);
      }));
    }
  } catch (...) {
    first_error = std::current_exception();
  }
  // Every queued read ends before the first failure is raised, so no task
  // outlives the call.
  for (std::future<void>& future : futures) {
    try {
      // get() waits for the task and rethrows its exception. Catching it here lets the loop wait
      // for the remaining tasks; the failure kept is the first in the order of the names, not in
      // time.
      future.get();
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  timer.PrintMinutes();
  if (first_error) std::rethrow_exception(first_error);
}

std::shared_ptr<const Bitmap> Workspace::GetBitmap(int image_idx) {
  // Before the first Load the vector is empty and at() throws instead; afterwards an image that
  // was skipped or not named has a null slot and fails this check.
  THROW_CHECK_SHARED_NOTNULL(bitmaps_.at(image_idx));
  return bitmaps_.at(image_idx);
}

std::shared_ptr<const DepthMap> Workspace::GetDepthMap(int image_idx, const std::string&) {
  THROW_CHECK_SHARED_NOTNULL(depth_maps_.at(image_idx));
  return depth_maps_.at(image_idx);
}

std::shared_ptr<const NormalMap> Workspace::GetNormalMap(int image_idx, const std::string&) {
  THROW_CHECK_SHARED_NOTNULL(normal_maps_.at(image_idx));
  return normal_maps_.at(image_idx);
}

// ---------------------------------------------------------------------------
// Cached workspace.

std::unique_ptr<CachedWorkspace> CachedWorkspace::Create(const Options& options) {
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<CachedWorkspace>(new CachedWorkspace(options));
}

// The base class reads the model first, then the cache is built. Its load function only makes an
// empty entry of 0 bytes; the files are read later under the entry's own mutex, so that no disk
// access happens while cache_lock_ is held.
CachedWorkspace::CachedWorkspace(const Options& options)
    : Workspace(options),
      cache_(BudgetBytes(options.cache_size),
             [](const int&) { return std::make_shared<CachedImage>(); }) {}

void CachedWorkspace::Load(const std::vector<std::string>&) {}

size_t CachedWorkspace::CachedNumBytes() {
  std::lock_guard<std::mutex> lock(cache_lock_);
  return cache_.NumBytes();
}

size_t CachedWorkspace::CachedNumImages() {
  std::lock_guard<std::mutex> lock(cache_lock_);
  return cache_.NumElems();
}

std::shared_ptr<CachedWorkspace::CachedImage> CachedWorkspace::Entry(int image_idx) {
  // The lock ends with this function, before the caller takes the entry's mutex. The order is
  // therefore entry mutex first, cache_lock_ second wherever both are held; taking them the other
  // way round could deadlock.
  std::lock_guard<std::mutex> lock(cache_lock_);
  return cache_.Get(image_idx);
}

void CachedWorkspace::UpdateNumBytes(int image_idx, const CachedImage* entry) {
  std::lock_guard<std::mutex> lock(cache_lock_);
  // After an eviction the lookup gives null or a newer entry. Neither equals this one, so its
  // bytes are not counted for an entry the cache no longer holds, and the recount cannot throw for
  // an absent key.
  if (cache_.Find(image_idx).get() == entry) cache_.UpdateNumBytes(image_idx);
}

std::shared_ptr<const Bitmap> CachedWorkspace::GetBitmap(int image_idx) {
  // The handle keeps the entry alive while this thread works inside it,
  // whatever other threads evict meanwhile.
  const std::shared_ptr<CachedImage> entry = Entry(image_idx);
  // Threads asking for the same image queue here, and the later ones find the bitmap already read.
  std::lock_guard<std::mutex> entry_lock(entry->mutex);
  if (!entry->bitmap) {
    // When the read throws, the pointer is still null and the count untouched, so the entry stays
    // consistent for the next request.
    entry->bitmap = ReadBitmap(image_idx, /*always_rescale=*/options_.max_image_size > 0);
    entry->num_bytes += entry->bitmap->RowMajorData().size();
    // The recount makes this image the most recent and may evict others, but not this one:
    // eviction works from the other end and stops at one entry.
    UpdateNumBytes(image_idx, entry.get());
  }
  return entry->bitmap;
}

// One body for both kinds of map; the member pointers choose which map and type of the entry it
// works on. A held map is returned if its type matches, otherwise it is dropped and the wanted one
// is read in its place.
template <typename MapT, typename ReadFn>
std::shared_ptr<const MapT> CachedWorkspace::GetMap(
    int image_idx, const std::string& type, std::shared_ptr<const MapT> CachedImage::*map,
    std::string CachedImage::*map_type, ReadFn&& read) {
  // Resolved before the comparison, so an empty type and the spelled-out input_type find the same
  // cached map.
  const std::string used_type = TypeOrInputType(type);
  const std::shared_ptr<CachedImage> entry = Entry(image_idx);
  std::lock_guard<std::mutex> entry_lock(entry->mutex);
  std::shared_ptr<const MapT>& held = (*entry).*map;
  std::string& held_type = (*entry).*map_type;
  if (held && held_type != used_type) {
    // Readers of the old map keep their own handles to it.
    entry->num_bytes -= held->GetNumBytes();
    held.reset();
    held_type.clear();
    // Counted down before the read, so if that throws, the cache's total already matches an entry
    // without this map.
    UpdateNumBytes(image_idx, entry.get());
  }
  if (!held) {
    // The downsizing depends on the size limit here, whereas Workspace::Load always asks for it.
    // The type is recorded after the read has succeeded, so a held map and its type belong
    // together.
    held = read(image_idx, used_type, options_.max_image_size > 0);
    held_type = used_type;
    entry->num_bytes += held->GetNumBytes();
    UpdateNumBytes(image_idx, entry.get());
  }
  // The returned handle is copied while the entry's mutex is still held, so a request for another
  // type cannot reset it midway.
  return held;
}

std::shared_ptr<const DepthMap> CachedWorkspace::GetDepthMap(int image_idx,
                                                             const std::string& type) {
  return GetMap<DepthMap>(image_idx, type, &CachedImage::depth_map, &CachedImage::depth_map_type,
                          [this](int idx, const std::string& t, bool downsize) {
                            return ReadDepthMap(idx, t, downsize);
                          });
}

std::shared_ptr<const NormalMap> CachedWorkspace::GetNormalMap(int image_idx,
                                                               const std::string& type) {
  return GetMap<NormalMap>(image_idx, type, &CachedImage::normal_map,
                           &CachedImage::normal_map_type,
                           [this](int idx, const std::string& t, bool downsize) {
                             return ReadNormalMap(idx, t, downsize);
                           });
}

}  // namespace sfmkit::mvs
