/*
 * Renders an orthophoto on the grid of an existing DSM by projecting the centre of each valid cell
 * into near-nadir images and picking a colour there. RunGenerateOrtho drives the work: it reads
 * the DSM grid and the views, estimates a ground plane, indexes which views may see which tile,
 * and then renders one tile row at a time with RenderOrthoTile. With colour correction on,
 * SampleOrthoColors first collects colours of the same ground points from several images, and the
 * corrections balanced from them are applied while rendering. Tile columns run in parallel; they
 * share a locked ImageCache and, for occlusion tests, a DsmTileWindow that must be moved to the
 * tile row before the tasks start. The rasters grow under temporary names and take their final
 * names at the very end.
 */
#include "sfmkit/exe/rasterize_ortho.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include <OpenImageIO/imageio.h>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {
namespace {

// Starting value of the searches for a lowest height, and negated for those of a highest, so the
// first real height replaces it. A box without valid heights is left with its minimum above its
// maximum.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Holds for a >= 0 and b > 0: 7 over 4 gives (7 + 3) / 4 = 2, and 8 over 4 gives 11 / 4 = 2.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The first lattice line at or after `start`: first, first + step, ...
int64_t FirstLatticeLineFrom(int64_t first, int64_t step, int64_t start) {
  // With first = 2, step = 5 and start = 9 the lines are 2, 7, 12; the result is 2 + 5 * ceil(7 /
  // 5) = 12.
  if (first >= start) return first;
  return first + step * CeilDiv(start - first, step);
}

// Projects an ENU point into a view: nothing when it lies behind the camera
// or has no image.
std::optional<Eigen::Vector2d> ProjectIntoView(const RasterView& view, const Eigen::Vector3d& p) {
  const Eigen::Vector3d q = view.cam_from_world * p;
  // The camera looks along +z in its own frame, so a depth of zero or less has no place in the
  // image and must not reach the projection.
  if (q.z() <= 0) return std::nullopt;
  return CameraModelImgFromCam(view.camera->model_id, view.camera->params, q);
}

// Takes positions in pixels of the full-resolution camera, not of a reduced image. The upper
// limits are exclusive: x equal to the width is outside.
bool InsideCamera(const Camera& camera, const Eigen::Vector2d& xy) {
  return xy.x() >= 0 && xy.y() >= 0 && xy.x() < static_cast<double>(camera.width) &&
         xy.y() < static_cast<double>(camera.height);
}

// Cosine of the angle between the sight line from the view's centre to `p`
// and straight down; nothing when the two coincide.
std::optional<float> NadirScore(const RasterView& view, const Eigen::Vector3d& p) {
  const Eigen::Vector3d d = p - view.center;
  const double length = d.norm();
  if (length < 1e-9) return std::nullopt;
  return static_cast<float>(-d.z() / length);
}

// Runs body(first, last) over contiguous ranges of ceil(count / num_tasks)
// items, one asynchronous task per non-empty range, and waits for all; the
// first exception of a task is raised here.
template <typename Body>
void RunInRanges(int count, int num_tasks, const Body& body) {
  if (count <= 0) return;
  // Ten items over four tasks give ranges of 3, 3, 3 and 1. Nine items over four tasks give three
  // ranges of 3, so there can be fewer tasks than asked for.
  const int per_task = static_cast<int>(CeilDiv(count, std::max(1, num_tasks)));
  std::vector<std::future<void>> tasks;
  for (int first = 0; first < count; first += per_task) {
    const int last = std::min(count, first + per_task);
    // The task holds body by reference, which works because this function does not return before
    // the tasks have ended.
    tasks.push_back(std::async(std::launch::async, [&body, first, last] { body(first, last); }));
  }
  // Waiting for the whole set comes first: get() raises a task's exception, and by then no other
  // task may still be working on the caller's data.
  for (std::future<void>& task : tasks) task.wait();
  for (std::future<void>& task : tasks) task.get();
}

// The cubic convolution kernel with a = -0.5.
double CubicKernel(double t) {
  // The value is 1 at 0, 0.5625 at 0.5, and 0 at 1 and 2. Between 1 and 2 it is negative, for
  // example -0.0625 at 1.5, so a filtered colour can fall below 0 or exceed 255.
  t = std::abs(t);
  if (t <= 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t <= 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The clamp comes before the cast, since converting a double outside the range of uint8_t is
// undefined. The fraction is cut off, not rounded: 254.9 becomes 254.
uint8_t TruncateChannel(double value) {
  return static_cast<uint8_t>(std::trunc(std::clamp(value, 0.0, 255.0)));
}

}  // namespace

// --- Image cache ---

ImageCache::ImageCache(uint64_t max_bytes, int reduce) : max_bytes_(max_bytes), reduce_(reduce) {
  // These are the scales for which OpenCV has a reduced decoding mode, chosen in Get.
  THROW_CHECK(reduce == 1 || reduce == 2 || reduce == 4 || reduce == 8)
      << "ImageCache: reduce must be 1, 2, 4 or 8, got " << reduce;
}

// Returns the decoded image of a key, or an empty one when it cannot be used. The lock is held
// during decoding as well, so two threads asking for the same image decode it once, while requests
// for other images wait. The returned cv::Mat shares its pixels with the cache entry by reference
// count: it stays valid after the entry is evicted, and callers must not write to it.
cv::Mat ImageCache::Get(uint64_t key, const std::string& path, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto hit = entries_.find(key);
  if (hit != entries_.end()) {
    // A hit moves the key to the front of lru_, which leaves the least recently used key at the
    // back, where eviction takes it.
    lru_.erase(hit->second.lru_pos);
    lru_.push_front(key);
    hit->second.lru_pos = lru_.begin();
    return hit->second.image;
  }

  int mode = cv::IMREAD_COLOR;
  if (reduce_ == 2) mode = cv::IMREAD_REDUCED_COLOR_2;
  if (reduce_ == 4) mode = cv::IMREAD_REDUCED_COLOR_4;
  if (reduce_ == 8) mode = cv::IMREAD_REDUCED_COLOR_8;
  cv::Mat image = cv::imread(path, mode);
  // An unreadable or mismatched image is still entered below as an empty one of size 0. Later
  // requests get the empty image without a new decoding attempt or warning for as long as the
  // entry remains.
  if (image.empty()) {
    LOG(WARNING) << "Cannot decode image, skipping all views from it: " << path;
  } else {
    // Reduced decoding may round either way: a width of 4001 at 1/2 is expected as 2000.5, and
    // both 2000 and 2001 pass. At full resolution the sizes must match exactly.
    const double tolerance = reduce_ == 1 ? 0.0 : 1.0;
    const double expected_cols = static_cast<double>(width) / reduce_;
    const double expected_rows = static_cast<double>(height) / reduce_;
    if (std::abs(image.cols - expected_cols) > tolerance ||
        std::abs(image.rows - expected_rows) > tolerance) {
      LOG(WARNING) << "Image " << path << " is " << image.cols << "x" << image.rows
                   << " (decoded at 1/" << reduce_ << ") but its camera model declares " << width
                   << "x" << height
                   << "; skipping all views from it. Are these the undistorted images the "
                      "reconstruction was built from?";
      image = cv::Mat();
    }
  }

  const uint64_t size = image.empty() ? 0 : image.elemSize() * image.total();
  // Room is made before the new image is entered: with a budget of 100, 90 in use and 30 to come,
  // entries go until at most 70 are in use. The loop also ends when nothing is left to evict, so
  // an image larger than the whole budget is kept alone.
  while (max_bytes_ < used_bytes_ + size && !lru_.empty()) {
    const auto victim = entries_.find(lru_.back());
    used_bytes_ -= victim->second.image.empty()
                       ? 0
                       : victim->second.image.elemSize() * victim->second.image.total();
    entries_.erase(victim);
    lru_.pop_back();
  }
  lru_.push_front(key);
  // The entry stores its own position in lru_, so the key must be pushed to the front first. The
  // two containers hold the same keys at all times outside this function.
  entries_.emplace(key, Entry{image, lru_.begin()});
  used_bytes_ += size;
  return image;
}

// --- Colour samples ---

bool OrthoColorSamplingOptions::Check() const {
  // Colours are compared between views of one point, which takes two. A limit of one view would
  // also make the pairs per point in SampleOrthoColors zero, and that number is a divisor.
  CHECK_OPTION_GE(max_views, 2);
  CHECK_OPTION_GT(max_pairs, 0);
  CHECK_OPTION_GE(block_cells, 1);
  CHECK_OPTION_GT(max_block_relief, 0.0);
  CHECK_OPTION(image_reduce == 1 || image_reduce == 2 || image_reduce == 4 || image_reduce == 8);
  CHECK_OPTION_GT(cache_bytes, 0);
  CHECK_OPTION_GE(dark_dn, 0);
  // The dark limit must lie strictly below the saturated one, and both are levels of 8-bit
  // channels.
  CHECK_OPTION_LT(dark_dn, saturated_dn);
  CHECK_OPTION_LE(saturated_dn, 255);
  return true;
}

// Averages the pixels of a box around point, with point and radius given in pixels of the
// full-resolution camera. Returns false when the image is empty or the box does not fit inside it.
// A true result can still come with clipped set, and the caller decides what to do with such a
// colour.
bool OrthoColorSampler::SamplePixel(const cv::Mat& image, const Camera& camera,
                                    const Eigen::Vector2d& point, double radius,
                                    const OrthoColorSamplingOptions& options,
                                    Eigen::Vector3f* color, bool* clipped) {
  *clipped = false;
  if (image.empty()) return false;
  THROW_CHECK_EQ(image.type(), CV_8UC3);
  // The image may be decoded at a reduced size, so the scale is taken from the real sizes. With
  // 1000 columns for a camera width of 4000, sx is 0.25; x = 2002 becomes 500 after the half-pixel
  // shift, and a radius of 8 becomes 2, giving columns 498 to 502.
  const double sx = image.cols / static_cast<double>(camera.width);
  const double sy = image.rows / static_cast<double>(camera.height);
  // In camera coordinates the centre of the first pixel is at 0.5, while array indexes start at 0.
  const double cx = sx * point.x() - 0.5;
  const double cy = sy * point.y() - 0.5;
  // The lower limit keeps a tiny radius from shrinking the box to nothing; the upper one bounds
  // the work to about 65 pixels a side.
  const double hx = std::clamp(sx * radius, 0.5, 32.0);
  const double hy = std::clamp(sy * radius, 0.5, 32.0);
  const long x0 = std::lround(cx - hx);
  const long x1 = std::lround(cx + hx);
  const long y0 = std::lround(cy - hy);
  const long y1 = std::lround(cy + hy);
  // A box that reaches over the edge is rejected instead of cut, so an average covers its full
  // area.
  if (x0 < 0 || y0 < 0 || x1 >= image.cols || y1 >= image.rows) return false;
  double sums[3] = {0, 0, 0};
  int largest = 0;
  for (long r = y0; r <= y1; ++r) {
    const uint8_t* row = image.ptr<uint8_t>(static_cast<int>(r));
    for (long c = x0; c <= x1; ++c) {
      const uint8_t* pixel = row + 3 * c;
      for (int k = 0; k < 3; ++k) {
        sums[k] += pixel[k];
        // Saturation is judged on the brightest single channel value, since one burnt-out pixel
        // distorts a mean that may itself look harmless.
        largest = std::max<int>(largest, pixel[k]);
      }
    }
  }
  // OpenCV stores pixels as blue, green, red; the colour is returned as red, green, blue, hence
  // the indexes 2, 1, 0.
  const double count = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
  *color = Eigen::Vector3f(static_cast<float>(sums[2] / count), static_cast<float>(sums[1] / count),
                           static_cast<float>(sums[0] / count));
  // Darkness is judged on the mean, and one channel at or below the limit is enough.
  for (int k = 0; k < 3; ++k) {
    if ((*color)[k] <= static_cast<float>(options.dark_dn)) *clipped = true;
  }
  if (largest >= options.saturated_dn) *clipped = true;
  return true;
}

namespace {

// Counters of one tile column of the colour sampling.
struct SampleCounts {
  // visited counts lattice points, accepted the points with at least two usable views, and kept
  // their samples. clipped and occluded count rejected views, so one point can add several to
  // them.
  uint64_t visited = 0;
  uint64_t accepted = 0;
  uint64_t kept = 0;
  uint64_t clipped = 0;
  uint64_t occluded = 0;

  // Called after the tasks of a tile row have ended, so the counters need no locking.
  void Add(const SampleCounts& other) {
    visited += other.visited;
    accepted += other.accepted;
    kept += other.kept;
    clipped += other.clipped;
    occluded += other.occluded;
  }
};

// The result of one tile column, written by a single task. SampleOrthoColors joins the columns
// from left to right and skips the first offset of each, so a fresh OrthoColorSamples has to begin
// with one leading offset.
struct SampleColumn {
  OrthoColorSamples samples;
  SampleCounts counts;
};

// The lattice of one run and the state its tile columns share.
struct SampleLattice {
  // The pointers are borrowed and must outlive the tasks. step, first and half are counted in
  // cells, shift in metres; window stays null when occlusion is not tested.
  const OrthoColorSamplingInput* input = nullptr;
  const OrthoColorSamplingOptions* options = nullptr;
  int64_t step = 1;
  int64_t first = 0;
  int half = 0;
  double shift = 0;
  ImageCache* cache = nullptr;
  const DsmTileWindow* window = nullptr;
};

// Collects samples for the part of the lattice in tile column a. The first pass picks lattice
// points on fairly level ground and gathers their UTM positions, which are converted to ENU in one
// batch. The second pass ranks the candidate views of each point and samples the best usable ones.
// Writes to nothing shared but out and the locked cache.
void SampleTileColumn(const SampleLattice& lattice, int tile_row, int64_t m0,
                      const std::vector<std::vector<float>>& tiles, int a, SampleColumn* out) {
  const OrthoColorSamplingInput& input = *lattice.input;
  const OrthoColorSamplingOptions& options = *lattice.options;
  const RasterGrid& grid = *input.grid;
  const std::vector<RasterView>& views = *input.views;
  const int64_t row0 = static_cast<int64_t>(tile_row) * kDsmTileSize;
  const int64_t rows = std::min<int64_t>(kDsmTileSize, grid.height - row0);
  const int64_t x0 = static_cast<int64_t>(a) * kDsmTileSize;
  const int64_t cols = std::min<int64_t>(kDsmTileSize, grid.width - x0);
  const std::vector<uint64_t>& candidates =
      (*input.index)[static_cast<size_t>(tile_row) * grid.NumTileCols() + a];
  // One view cannot form a pair. Lattice points of such a tile are not counted as visited either.
  if (candidates.size() < 2) return;
  const std::vector<float>& tile = tiles[a];
  // Takes row and column within the tile. The row stride is the full tile size even where the grid
  // ends inside the tile.
  const auto height_at = [&tile](int64_t i, int64_t c) {
    return tile[static_cast<size_t>(i) * kDsmTileSize + static_cast<size_t>(c)];
  };

  std::vector<Eigen::Vector3d> utm;
  const int64_t n0 = FirstLatticeLineFrom(lattice.first, lattice.step, x0);
  // m and n are cell indexes of the whole grid, so the lattice runs on evenly across tile borders.
  for (int64_t m = m0; m < row0 + rows; m += lattice.step) {
    for (int64_t n = n0; n < x0 + cols; n += lattice.step) {
      ++out->counts.visited;
      const int64_t i = m - row0;
      const int64_t c = n - x0;
      const float h = height_at(i, c);
      if (std::isnan(h)) continue;
      int64_t cells = 0;
      int64_t valid = 0;
      float low = kInf;
      float high = -kInf;
      // The block around the point is cut at the borders of the tile, because the tile is the only
      // height data used here. Away from them it spans 2 * half + 1 cells: half = 2 around row 10
      // covers rows 8 to 12.
      for (int64_t wi = std::max<int64_t>(0, i - lattice.half);
           wi < std::min<int64_t>(i + lattice.half + 1, rows); ++wi) {
        for (int64_t wc = std::max<int64_t>(0, c - lattice.half);
             wc < std::min<int64_t>(c + lattice.half + 1, cols); ++wc) {
          ++cells;
          const float value = height_at(wi, wc);
          if (std::isnan(value)) continue;
          ++valid;
          low = std::min(low, value);
          high = std::max(high, value);
        }
      }
      // At least three quarters of the block must have heights. Of 25 cells, 18 are too few (72 <
      // 75) and 19 are enough (76). The point itself is valid at this stage, so low and high are
      // finite.
      if (4 * valid < 3 * cells) continue;
      const float relief = high - low;
      // On steep or stepped ground a block would show different surfaces in different images, and
      // their colours could not be compared.
      if (relief > options.max_block_relief) continue;
      // Rows count from the north and the northing from the south edge, hence the reversed row;
      // 0.5 moves from the cell's corner to its centre.
      utm.emplace_back(grid.west + (static_cast<double>(n) + 0.5) * grid.gsd,
                       grid.south + (grid.height - static_cast<double>(m) - 0.5) * grid.gsd,
                       static_cast<double>(h));
    }
  }
  if (utm.empty()) return;
  const std::vector<Eigen::Vector3d> enu =
      UtmToRasterEnu(*input.enu, *input.gps, utm, input.zone, input.north);

  struct Candidate {
    float score;
    uint64_t view;
    Eigen::Vector2d xy;
  };
  // Declared outside the loop so that their storage is reused from point to point.
  std::vector<Candidate> ranked;
  std::vector<OrthoColorSample> taken;
  for (size_t k = 0; k < enu.size(); ++k) {
    const Eigen::Vector3d& p = enu[k];
    ranked.clear();
    for (const uint64_t v : candidates) {
      const RasterView& view = views[v];
      const std::optional<Eigen::Vector2d> xy = ProjectIntoView(view, p);
      if (!xy || !InsideCamera(*view.camera, *xy)) continue;
      const std::optional<float> score = NadirScore(view, p);
      if (!score) continue;
      ranked.push_back({*score, v, *xy});
    }
    if (ranked.size() < 2) continue;
    // Best nadir view first. Equal scores are ordered by view index because std::sort may
    // otherwise leave them in any order, and the samples would no longer be reproducible.
    std::sort(ranked.begin(), ranked.end(), [](const Candidate& x, const Candidate& y) {
      return x.score > y.score || (x.score == y.score && x.view < y.view);
    });
    taken.clear();
    // A rejected view gives its place to the next in rank, so the loop runs until max_views
    // samples are taken or the ranking ends.
    for (const Candidate& candidate : ranked) {
      if (static_cast<int>(taken.size()) >= options.max_views) break;
      const RasterView& view = views[candidate.view];
      const Camera& camera = *view.camera;
      // Projecting a point one block further east shows how large the block appears in this image.
      // If it lands 20 pixels away, the radius is 10 and the averaged box is about as wide as the
      // block on the ground.
      const std::optional<Eigen::Vector2d> east =
          ProjectIntoView(view, p + Eigen::Vector3d(lattice.shift, 0, 0));
      if (!east) continue;
      const double radius = 0.5 * (*east - candidate.xy).norm();
      // The test compares positions in the UTM frame, hence utm[k] and not p. It comes before the
      // image is fetched, so a hidden view causes no decoding.
      if (lattice.window != nullptr &&
          lattice.window->IsOccluded(utm[k], view.utm_center, input.tolerance, nullptr)) {
        ++out->counts.occluded;
        continue;
      }
      const cv::Mat image =
          lattice.cache->Get(candidate.view, view.image_path, static_cast<int>(camera.width),
                             static_cast<int>(camera.height));
      if (image.empty()) continue;
      Eigen::Vector3f color;
      bool clipped = false;
      if (!OrthoColorSampler::SamplePixel(image, camera, candidate.xy, radius, options, &color,
                                          &clipped)) {
        continue;
      }
      if (clipped) {
        ++out->counts.clipped;
        continue;
      }
      OrthoColorSample sample;
      sample.view = static_cast<uint32_t>(candidate.view);
      // Stored as fractions of the camera size, the same form in which ApplyCorrection passes
      // positions to the gain field.
      sample.x = static_cast<float>(candidate.xy.x() / static_cast<double>(camera.width));
      sample.y = static_cast<float>(candidate.xy.y() / static_cast<double>(camera.height));
      sample.r = color[0];
      sample.g = color[1];
      sample.b = color[2];
      taken.push_back(sample);
    }
    // A single remaining view has nothing to be compared with, so the point is dropped.
    if (taken.size() < 2) continue;
    out->samples.samples.insert(out->samples.samples.end(), taken.begin(), taken.end());
    // Each offset is the end of one point's samples: point k owns the samples from offsets[k] up
    // to, but not including, offsets[k + 1].
    out->samples.offsets.push_back(out->samples.samples.size());
    ++out->counts.accepted;
    out->counts.kept += taken.size();
  }
}

}  // namespace

// Walks a regular lattice over the DSM one tile row at a time and samples its tile columns in
// parallel. progress receives the number of finished tile rows. On a read failure the result is
// false, and samples may already hold points of earlier rows.
bool SampleOrthoColors(const OrthoColorSamplingInput& input,
                       const OrthoColorSamplingOptions& options, int num_tasks,
                       const std::function<void(uint64_t)>& progress,
                       OrthoColorSamples* samples) {
  THROW_CHECK(options.Check());
  THROW_CHECK_NOTNULL(samples);
  THROW_CHECK_GE(num_tasks, 1);
  const RasterGrid& grid = *input.grid;
  const int64_t width = grid.width;
  const int64_t height = grid.height;
  const int tiles_x = grid.NumTileCols();
  const int tiles_y = grid.NumTileRows();
  samples->samples.clear();
  samples->offsets.assign(1, 0);

  // The number of pairs among max_views views: six views make 5 * 3 = 15. One million pairs then
  // ask for about 66667 points.
  const double pairs_per_point = (options.max_views - 1) * (options.max_views * 0.5);
  const double points = std::max(static_cast<double>(options.max_pairs) / pairs_per_point, 1.0);
  SampleLattice lattice;
  lattice.input = &input;
  lattice.options = &options;
  // The spacing spreads the wanted points over the grid: 20000 x 20000 cells for 66667 points are
  // 6000 cells per point, whose root of 77.5 is rounded up to 78. It does not go below
  // block_cells, so small grids yield fewer points than asked for.
  lattice.step = std::max<int64_t>(
      options.block_cells,
      static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(width * height) / points))));
  // Starting half a step in keeps the first lattice line away from the edge of the grid.
  lattice.first = lattice.step / 2;
  lattice.half = options.block_cells / 2;
  lattice.shift = options.block_cells * grid.gsd;
  LOG(INFO) << "Colour samples: lattice every " << lattice.step << " cells ("
            << lattice.step * grid.gsd << " m), " << options.block_cells
            << "-cell blocks, up to " << options.max_views
            << " views per point, images decoded at 1/" << options.image_reduce;

  // A cache of its own, because images may be decoded at a reduced size here while rendering needs
  // them at full resolution. It is freed when the function returns.
  ImageCache cache(options.cache_bytes, options.image_reduce);
  lattice.cache = &cache;
  std::optional<DsmTileWindow> window;
  if (input.pyramid != nullptr) {
    window.emplace(input.pyramid, input.window_radius);
    lattice.window = &*window;
  }

  SampleCounts totals;
  std::vector<std::vector<float>> own_tiles;
  for (int t = 0; t < tiles_y; ++t) {
    const int64_t row0 = static_cast<int64_t>(t) * kDsmTileSize;
    const int64_t rows = std::min<int64_t>(kDsmTileSize, height - row0);
    const int64_t m0 = FirstLatticeLineFrom(lattice.first, lattice.step, row0);
    // With a wide step, whole tile rows can lie between two lattice lines. They are not read, but
    // still reported, so that the progress reaches the number of tile rows.
    if (m0 >= row0 + rows) {
      if (progress) progress(t + 1);
      continue;
    }
    const std::vector<std::vector<float>>* tiles = &own_tiles;
    if (window) {
      // Loads the rows around t as far as window_radius reaches. It must finish before the tasks
      // start, since they read the window without a lock.
      if (!window->EnsureResident(t, input.tile_row_reader)) {
        LOG(ERROR) << "Failed reading the DSM around tile-row " << t << " for the colour samples";
        return false;
      }
      // The window already holds this row at full resolution, so it is used from there and not
      // read twice.
      tiles = &window->Level0Row(t);
    } else if (!input.tile_row_reader(t, &own_tiles)) {
      LOG(ERROR) << "Failed reading DSM tile-row " << t << " for the colour samples";
      return false;
    }

    std::vector<SampleColumn> columns(tiles_x);
    // A task writes to the entries of its own columns alone, and columns has its final size
    // beforehand, so no lock is needed.
    RunInRanges(tiles_x, num_tasks, [&](int first, int last) {
      for (int a = first; a < last; ++a) {
        SampleTileColumn(lattice, t, m0, *tiles, a, &columns[a]);
      }
    });
    // Joining in column order, whichever task finished first, makes the samples independent of
    // num_tasks.
    for (const SampleColumn& column : columns) {
      // Offsets of a column start from zero and are shifted by the samples already present: with
      // 10 in place, column offsets 0, 3, 5 add 13 and 15.
      const uint64_t before = samples->samples.size();
      samples->samples.insert(samples->samples.end(), column.samples.samples.begin(),
                              column.samples.samples.end());
      for (size_t k = 1; k < column.samples.offsets.size(); ++k) {
        samples->offsets.push_back(before + column.samples.offsets[k]);
      }
      totals.Add(column.counts);
    }
    if (progress) progress(t + 1);
  }
  LOG(INFO) << "Colour samples: " << totals.accepted << " of " << totals.visited
            << " lattice points seen by at least 2 images, " << totals.kept << " views ("
            << totals.clipped << " clipped and " << totals.occluded
            << " occluded views dropped)";
  return true;
}

// --- Orthophoto tiles ---

int FootprintFilterRadius(double footprint) {
  // Written as a negation so that a NaN footprint also gives 0, which selects plain bilinear
  // sampling.
  if (!(footprint > 1)) return 0;
  // A footprint of 4 pixels gives radius 2, and 1.2 gives 1. Everything from 16 upward ends at 8;
  // the limit of 16 keeps a huge value within the range that the rounding can represent.
  const double half = std::min(footprint * 0.5, 16.0);
  return std::clamp(static_cast<int>(std::lround(half)), 1, 8);
}

// Takes positions in which whole numbers are pixel centres, and returns the channels in the stored
// order: blue, green, red. Positions outside the image take the colour of the nearest edge. An
// empty image gives black.
std::array<uint8_t, 3> SampleBilinearColor(const cv::Mat& image, double x, double y) {
  if (image.empty()) return {0, 0, 0};
  const int cols = image.cols;
  const int rows = image.rows;
  const auto pixel = [&image](int col, int row) { return image.ptr<uint8_t>(row) + 3 * col; };
  if (cols >= 2 && rows >= 2) {
    // The left column stops at cols - 2 so that x0 + 1 exists. With 100 columns, x = 99.4 gives x0
    // = 98 and a fraction cut from 1.4 to 1, which is column 99 alone; x = -0.3 gives column 0
    // with fraction 0.
    const int x0 = static_cast<int>(std::clamp(std::floor(x), 0.0, cols - 2.0));
    const int y0 = static_cast<int>(std::clamp(std::floor(y), 0.0, rows - 2.0));
    const double fx = std::clamp(x - x0, 0.0, 1.0);
    const double fy = std::clamp(y - y0, 0.0, 1.0);
    const uint8_t* p00 = pixel(x0, y0);
    const uint8_t* p10 = pixel(x0 + 1, y0);
    const uint8_t* p01 = pixel(x0, y0 + 1);
    const uint8_t* p11 = pixel(x0 + 1, y0 + 1);
    std::array<uint8_t, 3> out{};
    for (int k = 0; k < 3; ++k) {
      out[k] = TruncateChannel((1 - fy) * (1 - fx) * p00[k] + (1 - fy) * fx * p10[k] +
                               fy * (1 - fx) * p01[k] + fy * fx * p11[k]);
    }
    return out;
  }
  // An image one pixel wide or high has no neighbour to blend with, so a single pixel is taken.
  const int col = static_cast<int>(std::clamp(std::floor(x), 0.0, cols - 1.0));
  const int row = static_cast<int>(std::clamp(std::floor(y), 0.0, rows - 1.0));
  const uint8_t* p = pixel(col, row);
  return {p[0], p[1], p[2]};
}

// Samples the colour at the camera position (u, v), where footprint is the number of image pixels
// that one DSM cell spans. Larger footprints are averaged with a widened cubic kernel, as a single
// bilinear sample would skip pixels and cause aliasing. Returns red, green, blue.
std::array<uint8_t, 3> SampleFootprintColor(const cv::Mat& image, double u, double v,
                                            double footprint, int width, int height) {
  const double x = u - 0.5;
  const double y = v - 0.5;
  const int r = FootprintFilterRadius(footprint);
  if (r > 0 && !image.empty()) {
    // Edge pixels repeat; the camera size is the image size at full
    // resolution, and reads never leave the image either way.
    const int last_col = std::min(width, image.cols) - 1;
    const int last_row = std::min(height, image.rows) - 1;
    // Stretches the kernel, which ends at 2, to reach r + 0.5 pixels. For r = 2 the factor is 0.8,
    // and a pixel 2.5 away lands at 2, where the weight is 0.
    const double s = 2.0 / (r + 0.5);
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    double sums[3] = {0, 0, 0};
    double weights = 0;
    for (int i = cy - r; i <= cy + r; ++i) {
      // The filter is separable: the weight of a pixel is its row weight times its column weight,
      // so the row weight is computed once per row.
      const double wy = CubicKernel((i - y) * s);
      const uint8_t* row = image.ptr<uint8_t>(std::clamp(i, 0, last_row));
      for (int k = cx - r; k <= cx + r; ++k) {
        const double w = wy * CubicKernel((k - x) * s);
        const uint8_t* p = row + 3 * std::clamp(k, 0, last_col);
        sums[0] += w * p[0];
        sums[1] += w * p[1];
        sums[2] += w * p[2];
        weights += w;
      }
    }
    // The weights at whole pixels do not add up to a fixed number, so the sums are divided by
    // their total to keep the brightness.
    if (weights > 0) {
      return {TruncateChannel(sums[2] / weights), TruncateChannel(sums[1] / weights),
              TruncateChannel(sums[0] / weights)};
    }
  }
  // Reached for small footprints and for empty images, and as a fallback when the weights do not
  // add up to more than 0.
  const std::array<uint8_t, 3> bgr = SampleBilinearColor(image, x, y);
  return {bgr[2], bgr[1], bgr[0]};
}

namespace {

// Remembered result of a coarse visibility test. kNotProven does not mean hidden; it means that a
// finer test has to decide.
enum BoxFlag : uint8_t { kUntested = 0, kVisible = 1, kNotProven = 2 };

// A view chosen for a cell, with the position of the cell in its image. The score starts at minus
// infinity so that the first real candidate beats it.
struct KeptView {
  int view = -1;
  float score = -kInf;
  Eigen::Vector2d xy = Eigen::Vector2d::Zero();
};

// The colour that one kept view gives to a cell. rank is its index in the kept list, so a lower
// rank means a nadir score at least as good.
struct CompositeRecord {
  std::array<uint8_t, 3> rgb{};
  float brightness = 0;
  int rank = 0;
};

// Maps each channel through the view's lookup table and then, if a field is used, multiplies it by
// a gain that depends on the position in the image. The four nearest nodes are blended as
// logarithms: weights of 0.5 on gains 1 and 1.21 give sqrt(1.21) = 1.1, not the arithmetic mean.
void ApplyCorrection(const OrthoColorCorrection& correction, const Eigen::Vector2d& xy,
                     const Camera& camera, std::array<uint8_t, 3>* rgb) {
  if (correction.identity != 0) return;
  GainFieldNodes nodes;
  if (correction.use_field != 0) {
    // The nodes and weights depend on the position alone, so the three channels share them.
    nodes = GainFieldWeights(xy.x() / static_cast<double>(camera.width),
                             xy.y() / static_cast<double>(camera.height));
  }
  for (int c = 0; c < 3; ++c) {
    // The table is indexed by the 8-bit channel value. After the gain, the value is limited before
    // rounding and again before the cast, so neither conversion can leave its range.
    double value = correction.lut[c][(*rgb)[c]];
    if (correction.use_field != 0) {
      double log_gain = 0;
      for (int k = 0; k < 4; ++k) log_gain += nodes.weight[k] * correction.gain[c][nodes.node[k]];
      value *= std::exp(log_gain);
    }
    (*rgb)[c] = static_cast<uint8_t>(std::clamp<long>(std::lround(std::clamp(value, -1.0, 256.0)),
                                                      0, 255));
  }
}

}  // namespace

// Renders one tile: row by row, it converts the valid cells to ENU, chooses views for each cell
// and writes the colour of the view with median brightness. It writes solely to the entries of
// tile_col in colors, references and hidden, which is why tile columns can run in parallel. Cells
// without a height or a usable view keep what the caller put there, so the buffers must be filled
// beforehand.
void RenderOrthoTile(const OrthoTileRowInputs& in, int tile_col) {
  const RasterGrid& grid = *in.grid;
  const std::vector<RasterView>& views = *in.views;
  const int row0 = in.tile_row * kDsmTileSize;
  const int rows = grid.TileRowHeight(in.tile_row);
  const int x0 = tile_col * kDsmTileSize;
  const int cols = std::min(kDsmTileSize, grid.width - x0);
  const std::vector<uint64_t>& candidates =
      (*in.index)[static_cast<size_t>(in.tile_row) * grid.NumTileCols() + tile_col];
  if (candidates.empty()) return;
  const std::vector<float>& heights = (*in.heights)[tile_col];
  uint8_t* colors = (*in.colors)[tile_col].data();
  uint32_t* references = in.references != nullptr ? (*in.references)[tile_col].data() : nullptr;
  uint64_t& hidden = (*in.hidden)[tile_col];
  // Five is also the size of the kept and records arrays below.
  const int median_views = std::clamp(in.median_views, 1, 5);
  // Comparing squared distances avoids a root for each pair of views. A distance of 0 switches the
  // spacing rule off.
  const double min_distance2 = in.min_camera_distance * in.min_camera_distance;
  const bool corrected = in.corrections != nullptr && !in.corrections->empty();
  const size_t num_candidates = candidates.size();

  // Boxes of the coarse visibility tests: the tile and its 16 x 16 blocks.
  constexpr int kBlock = 16;
  constexpr int kBlocksPerSide = kDsmTileSize / kBlock;
  DsmBlock tile_box{row0, x0, rows, cols, 8, kInf, -kInf};
  std::vector<DsmBlock> blocks;
  std::vector<uint8_t> tile_flags;
  std::vector<uint8_t> block_flags;
  // Without an occlusion test the boxes and flags stay empty, and the code below does not touch
  // them.
  if (in.occluder != nullptr) {
    blocks.resize(kBlocksPerSide * kBlocksPerSide);
    for (int by = 0; by < kBlocksPerSide; ++by) {
      for (int bx = 0; bx < kBlocksPerSide; ++bx) {
        // At the edge of the grid blocks are cut short or empty: with 20 rows in the tile, the
        // block rows have 16, 4, 0, ... cells.
        blocks[by * kBlocksPerSide + bx] =
            DsmBlock{row0 + kBlock * by, x0 + kBlock * bx,
                     std::max(0, std::min(kBlock, rows - kBlock * by)),
                     std::max(0, std::min(kBlock, cols - kBlock * bx)), 4, kInf, -kInf};
      }
    }
    for (int j = 0; j < rows; ++j) {
      for (int c = 0; c < cols; ++c) {
        const float h = heights[static_cast<size_t>(j) * kDsmTileSize + c];
        if (std::isnan(h)) continue;
        // Cell 40 of a row belongs to block 40 / 16 = 2. The lowest and highest heights let one
        // test speak for the whole box.
        DsmBlock& block = blocks[(j / kBlock) * kBlocksPerSide + c / kBlock];
        block.min_height = std::min(block.min_height, h);
        block.max_height = std::max(block.max_height, h);
        tile_box.min_height = std::min(tile_box.min_height, h);
        tile_box.max_height = std::max(tile_box.max_height, h);
      }
    }
    tile_flags.assign(num_candidates, kUntested);
    // One flag per block and candidate, at index block * num_candidates + candidate.
    block_flags.assign(blocks.size() * num_candidates, kUntested);
  }
  // Runs the test of a box against a view when it is first needed and keeps the answer in flag, so
  // the many cells of a box share one test. True means that the whole box is proven visible.
  const auto box_flag = [&](const DsmBlock& box, const RasterView& view, uint8_t* flag) {
    if (*flag == kUntested) {
      *flag = in.occluder->IsFootprintClear(box, view.utm_center, in.tolerance) ? kVisible
                                                                                : kNotProven;
    }
    return *flag == kVisible;
  };

  // A small table in front of the shared cache: neighbouring cells mostly use the same views, and
  // a hit here takes no lock. The stored cv::Mat keeps its pixels alive even if the cache evicts
  // the image.
  std::array<int, 4> slot_views = {-1, -1, -1, -1};
  std::array<cv::Mat, 4> slot_images;
  int next_slot = 0;
  // Slots are refilled in turn, so the returned reference may show another image after further
  // calls; use it before asking for the next view. Images that cannot be used are stored too, as
  // empty ones.
  const auto image_of = [&](int v) -> const cv::Mat& {
    for (int s = 0; s < 4; ++s) {
      if (slot_views[s] == v) return slot_images[s];
    }
    const RasterView& view = views[v];
    const int s = next_slot;
    slot_images[s] = in.cache->Get(static_cast<uint64_t>(v), view.image_path,
                                   static_cast<int>(view.camera->width),
                                   static_cast<int>(view.camera->height));
    slot_views[s] = v;
    next_slot = (next_slot + 1) % 4;
    return slot_images[s];
  };

  std::vector<Eigen::Vector3d> utm;
  // Index of a cell's point in utm and enu, or -1 for a cell without height. The two lists are
  // dense, so the column alone does not lead to the point.
  std::vector<int> position_of(cols, -1);
  std::array<KeptView, 5> kept;
  std::array<CompositeRecord, 5> records;
  for (int j = 0; j < rows; ++j) {
    utm.clear();
    std::fill(position_of.begin(), position_of.end(), -1);
    const double northing = grid.south + (grid.height - (row0 + j) - 0.5) * grid.gsd;
    for (int c = 0; c < cols; ++c) {
      const float h = heights[static_cast<size_t>(j) * kDsmTileSize + c];
      if (std::isnan(h)) continue;
      position_of[c] = static_cast<int>(utm.size());
      utm.emplace_back(grid.west + (x0 + c + 0.5) * grid.gsd, northing, static_cast<double>(h));
    }
    if (utm.empty()) continue;
    // Converting a whole row at once also provides the point of the right neighbour, from which
    // the footprint is measured below.
    const std::vector<Eigen::Vector3d> enu =
        UtmToRasterEnu(*in.enu, *in.gps, utm, grid.zone, grid.north);

    for (int c = 0; c < cols; ++c) {
      if (position_of[c] < 0) continue;
      const Eigen::Vector3d& p = enu[position_of[c]];

      // View selection: the kept list stays ordered by score, highest first.
      int num_kept = 0;
      // The best view that was rejected as hidden, held in reserve for a cell that no candidate is
      // found to see.
      KeptView best_hidden;
      for (size_t ci = 0; ci < num_candidates; ++ci) {
        const int v = static_cast<int>(candidates[ci]);
        const RasterView& view = views[v];
        const std::optional<Eigen::Vector2d> xy = ProjectIntoView(view, p);
        if (!xy || !InsideCamera(*view.camera, *xy)) continue;
        const bool full = num_kept == median_views;
        if (min_distance2 > 0) {
          // When the list is full, a new view would replace the last one, so the spacing to that
          // one does not matter. With three views kept, the newcomer is compared with the first
          // two.
          const int spaced = full ? median_views - 1 : num_kept;
          bool too_close = false;
          for (int i = 0; i < spaced && !too_close; ++i) {
            const Eigen::Vector3d& other = views[kept[i].view].utm_center;
            // The distance is horizontal: cameras above one another at different heights count as
            // close.
            too_close = (other.head<2>() - view.utm_center.head<2>()).squaredNorm() <
                        min_distance2;
          }
          if (too_close) continue;
        }
        const std::optional<float> score = NadirScore(view, p);
        if (!score) continue;
        // A full list accepts strictly better scores alone, so among equals the earlier candidate
        // stays. Standing before the occlusion test, this check spares it for views that could not
        // be kept anyway.
        if (full && !(*score > kept[num_kept - 1].score)) continue;
        if (in.occluder != nullptr) {
          // Goes from coarse to fine: the tile, then the 16 x 16 block, then the sight line of the
          // single cell. A success at one level makes the finer ones unnecessary.
          bool visible = box_flag(tile_box, view, &tile_flags[ci]);
          if (!visible) {
            const size_t block = (j / kBlock) * kBlocksPerSide + c / kBlock;
            visible = box_flag(blocks[block], view, &block_flags[block * num_candidates + ci]);
          }
          if (!visible && in.occluder->IsOccluded(utm[position_of[c]], view.utm_center,
                                                  in.tolerance, nullptr)) {
            // Hidden views do not take a place in the kept list, so they cannot push out visible
            // ones.
            if (*score > best_hidden.score) best_hidden = KeptView{v, *score, *xy};
            continue;
          }
        }
        // Appends the view or overwrites the last one, then moves it up to its place. Scores 0.99,
        // 0.95, 0.90 with a new 0.97 become 0.99, 0.97, 0.95.
        int at = full ? num_kept - 1 : num_kept++;
        kept[at] = KeptView{v, *score, *xy};
        while (at > 0 && kept[at - 1].score < kept[at].score) {
          std::swap(kept[at - 1], kept[at]);
          --at;
        }
        // Once the list is full and even its worst view is steeper than nadir_stop, the remaining
        // candidates are not examined. From then on the choice depends on the order of the
        // candidates.
        if (num_kept == median_views && kept[num_kept - 1].score > in.nadir_stop) break;
      }
      // A cell hidden from its candidates still gets the colour of the best of them instead of
      // staying blank, and is counted for the final log message.
      if (num_kept == 0 && best_hidden.view >= 0) {
        kept[0] = best_hidden;
        num_kept = 1;
        ++hidden;
      }
      if (num_kept == 0) continue;

      // Compositing: the kept view of median brightness.
      const bool has_next = c + 1 < cols && position_of[c + 1] >= 0;
      int num_records = 0;
      for (int k = 0; k < num_kept; ++k) {
        const KeptView& entry = kept[k];
        const RasterView& view = views[entry.view];
        const cv::Mat& image = image_of(entry.view);
        // The rank stays the index in the kept list, so after a skipped image it is no longer the
        // index of the record.
        if (image.empty()) continue;
        // Measured as the image distance between this cell and its right neighbour. At the last
        // column of the tile, or beside a cell without height, it stays 0 and the colour is
        // sampled bilinearly.
        double footprint = 0;
        if (has_next) {
          const std::optional<Eigen::Vector2d> next =
              ProjectIntoView(view, enu[position_of[c + 1]]);
          if (next) footprint = (*next - entry.xy).norm();
        }
        CompositeRecord& record = records[num_records++];
        record.rgb = SampleFootprintColor(image, entry.xy.x(), entry.xy.y(), footprint,
                                          static_cast<int>(view.camera->width),
                                          static_cast<int>(view.camera->height));
        // The correction comes before the brightness is computed, so the median is chosen among
        // balanced colours and not by exposure differences.
        if (corrected) {
          ApplyCorrection((*in.corrections)[entry.view], entry.xy, *view.camera, &record.rgb);
        }
        // The weights add up to 1, so the result stays on the 0 to 255 scale: (100, 200, 50) gives
        // 143.04 + 21.26 + 3.61 = 167.91.
        float brightness = 0.7152f * record.rgb[1];
        brightness += 0.2126f * record.rgb[0];
        brightness += 0.0722f * record.rgb[2];
        record.brightness = brightness;
        record.rank = k;
      }
      if (num_records == 0) continue;
      // Brightness ascending, equal brightness by rank (at most five records).
      for (int i = 1; i < num_records; ++i) {
        for (int k = i; k > 0; --k) {
          const CompositeRecord& a = records[k - 1];
          const CompositeRecord& b = records[k];
          if (a.brightness < b.brightness || (a.brightness == b.brightness && a.rank < b.rank)) {
            break;
          }
          std::swap(records[k - 1], records[k]);
        }
      }
      // With three records this is index 1. With four, the middle ones are 1 and 2, and the one
      // with the lower rank, hence the better nadir view, is taken. An average is not formed, so
      // the colour and the image reference come from one image.
      int m = num_records / 2;
      if (num_records % 2 == 0 && records[m - 1].rank < records[m].rank) m -= 1;
      const size_t cell = static_cast<size_t>(j) * kDsmTileSize + c;
      std::copy(records[m].rgb.begin(), records[m].rgb.end(), colors + 3 * cell);
      if (references != nullptr) references[cell] = views[kept[records[m].rank].view].image_id;
    }
  }
}

// --- The command ---

namespace {

// "<folder>/<stem><tag><extension>" of a raster path.
std::filesystem::path RasterPathWithTag(const std::filesystem::path& path, const std::string& tag) {
  return path.parent_path() / (path.stem().string() + tag + path.extension().string());
}

// A raster and its two sidecars, written under temporary sibling names
// (".tmp" before the extension) and renamed into place once complete.
// Whatever has not been put in place is removed when the object goes.
class StagedRaster {
 public:
  explicit StagedRaster(std::filesystem::path final_path)
      : final_(std::move(final_path)), temp_(RasterPathWithTag(final_, ".tmp")) {}
  // A copy would delete the temporary files of the original when it is destroyed.
  StagedRaster(const StagedRaster&) = delete;
  StagedRaster& operator=(const StagedRaster&) = delete;
  // Runs after success too, when the files have been renamed and there is nothing left to remove.
  // The error code keeps a failed removal from throwing out of the destructor.
  ~StagedRaster() {
    std::error_code ignored;
    for (const std::string& extension : {std::string(), std::string(".tfw"), std::string(".prj")}) {
      std::filesystem::remove(TempFile(extension), ignored);
    }
  }

  const std::filesystem::path& final_path() const { return final_; }
  std::string temp_path() const { return temp_.string(); }

  // Renames the sidecars, then the raster, into place.
  void Commit() const {
    // The raster goes last, so it appears under its final name with its sidecars already beside
    // it. A failing rename throws, which RunGenerateOrtho catches.
    for (const std::string& extension : {std::string(".tfw"), std::string(".prj")}) {
      ReplaceFileAtomically(RasterSidecarPath(final_.string(), extension), TempFile(extension));
    }
    ReplaceFileAtomically(final_, temp_);
  }

 private:
  // An empty extension stands for the raster itself.
  std::filesystem::path TempFile(const std::string& extension) const {
    return extension.empty() ? temp_ : std::filesystem::path(RasterSidecarPath(temp_.string(), extension));
  }

  // Must stay declared before temp_: members are initialised in the order of declaration, and
  // temp_ is derived from final_.
  std::filesystem::path final_;
  std::filesystem::path temp_;
};

// Creates a staged raster's output; false, with `failure` and the final
// path logged, when it cannot be created or a folder holds its final name.
bool CreateStagedOutput(const StagedRaster& raster, int width, int height, int channels,
                        OIIO::TypeDesc type, const char* compression, const char* failure,
                        std::unique_ptr<OIIO::ImageOutput>* output) {
  output->reset();
  // The final rename could not replace a folder, so this is refused here rather than after the
  // whole rendering. The output is then still null and the check below reports it.
  if (!ExistsDir(raster.final_path())) {
    WriteGeoTiff(output, raster.temp_path(), width, height, channels, type, compression);
  }
  if (!*output) {
    LOG(ERROR) << failure << raster.final_path().string();
    return false;
  }
  return true;
}

// Binds the variable itself, so it must live until the options are parsed. A missing option fails
// the parse, so the initial 0 of the origin values is not used as a position.
template <typename T>
void AddRequired(OptionManager& options, const std::string& name, T* value) {
  options.app->add_option("--" + name, *value, "")->required();
}

}  // namespace

// Runs the whole command and returns 0 on success or 1 after a logged failure; the THROW_CHECK
// conditions throw instead. An early return destroys the staged rasters, which removes their
// temporary files. The reporter's stages must be begun or skipped in their fixed order.
int RunGenerateOrtho(int argc, char** argv) {
  std::filesystem::path reconstruction_path;
  std::filesystem::path dsm_tiff_path;
  std::filesystem::path output_path;
  double origin_lat = 0;
  double origin_lon = 0;
  double origin_alt = 0;
  double ground_sampling_distance = 0;
  std::filesystem::path image_path;
  int32_t median_views = 1;
  double min_camera_distance = 0.0;
  double max_nadir_deg = 25.0;
  double max_footprint_angle_deg = 75.0;
  bool occlusion_test = false;
  double view_occlusion_tol = 0.2;
  double occlusion_window_m = 64.0;
  bool color_correction = false;
  std::string color_correction_field = "auto";
  int32_t color_correction_max_views = 6;
  int32_t color_correction_max_pairs = 1000000;
  bool write_image_reference = false;
  bool compress_image_reference = true;

  OptionManager options;
  options.AddRequiredOption("reconstruction_path", &reconstruction_path);
  options.AddRequiredOption("dsm_tiff_path", &dsm_tiff_path);
  options.AddRequiredOption("output_path", &output_path);
  AddRequired(options, "origin_lat", &origin_lat);
  AddRequired(options, "origin_lon", &origin_lon);
  AddRequired(options, "origin_alt", &origin_alt);
  // Parsed and not used: the orthophoto always lies on the DSM's grid.
  options.AddDefaultOption("ground_sampling_distance", &ground_sampling_distance);
  options.AddDefaultOption("image_path", &image_path);
  options.AddDefaultOption("median_views", &median_views);
  options.AddDefaultOption("min_camera_distance", &min_camera_distance);
  options.AddDefaultOption("max_nadir_deg", &max_nadir_deg);
  options.AddDefaultOption("max_footprint_angle_deg", &max_footprint_angle_deg);
  options.AddDefaultOption("occlusion_test", &occlusion_test);
  options.AddDefaultOption("view_occlusion_tol", &view_occlusion_tol);
  options.AddDefaultOption("occlusion_window_m", &occlusion_window_m);
  options.AddDefaultOption("color_correction", &color_correction);
  options.AddDefaultOption("color_correction_field", &color_correction_field);
  options.AddDefaultOption("color_correction_max_views", &color_correction_max_views);
  options.AddDefaultOption("color_correction_max_pairs", &color_correction_max_pairs);
  options.AddDefaultOption("write_image_reference", &write_image_reference);
  options.AddDefaultOption("compress_image_reference", &compress_image_reference);
  if (!options.Parse(argc, argv)) return 1;

  // Out-of-range view counts and angles are pulled into range without a message, while the
  // occlusion settings below are refused. The angle has to stay under 90 degrees, because its
  // tangent is used later: at 89 degrees it is about 57.
  median_views = std::clamp(median_views, 1, 5);
  max_footprint_angle_deg = std::clamp(max_footprint_angle_deg, 1.0, 89.0);
  THROW_CHECK_GE(view_occlusion_tol, 0.0);
  THROW_CHECK_GT(occlusion_window_m, 0.0);

  OrthoColorBalanceOptions balance_options;
  OrthoColorSamplingOptions sampling_options;
  // The colour options are checked when the correction is on; otherwise their values are ignored.
  if (color_correction) {
    if (!ParseGainFieldMode(color_correction_field, &balance_options.field_mode)) {
      LOG(ERROR) << "color_correction_field must be auto, on or off, got '"
                 << color_correction_field << "'";
      return 1;
    }
    THROW_CHECK_GE(color_correction_max_views, 2);
    THROW_CHECK_GT(color_correction_max_pairs, 0);
    sampling_options.max_views = color_correction_max_views;
    sampling_options.max_pairs = static_cast<uint64_t>(color_correction_max_pairs);
  }

  RasterStageReporter reporter("ortho", OrthoRasterStages(), "raster_type");
  reporter.BeginStage(0);
  RasterGrid grid;
  if (!ReadDsmGrid(dsm_tiff_path.string(), &grid)) return 1;
  std::optional<HeightPyramid> pyramid;
  if (occlusion_test) {
    // The error code avoids an exception when the size cannot be read; 0 is passed on instead. If
    // the pyramid cannot be used, the command stops rather than rendering without the requested
    // occlusion test.
    std::error_code size_error;
    const uintmax_t dsm_bytes = std::filesystem::file_size(dsm_tiff_path, size_error);
    pyramid = HeightPyramid::Read(HeightPyramidSidecarPath(dsm_tiff_path.string()), grid,
                                  size_error ? 0 : static_cast<uint64_t>(dsm_bytes));
    if (!pyramid) return 1;
  }
  LOG(INFO) << "DSM: " << grid.width << " x " << grid.height << ", cell " << grid.gsd
            << " m, zone " << grid.zone << (grid.north ? "N" : "S");
  LOG(INFO) << "Reading reconstruction...";
  Reconstruction reconstruction;
  reconstruction.Read(reconstruction_path.string());
  const std::string image_dir =
      ResolveImageDir(reconstruction_path.string(), image_path.string());
  LOG(INFO) << "Image directory: " << image_dir;
  std::vector<RasterView> views;
  if (!SelectNadirViews(reconstruction, image_dir, max_nadir_deg, &views)) return 1;
  if (median_views > 1) {
    LOG(INFO) << "Compositing: median-luminance view of up to " << median_views << " per cell";
  }
  OIIO::TypeDesc reference_type = OIIO::TypeDesc::UINT16;
  if (write_image_reference) {
    uint32_t largest_id = 0;
    for (const RasterView& view : views) {
      if (view.image_id == 0) {
        LOG(ERROR) << "Image " << view.image_path
                   << " has image_id 0, which the image reference raster reserves for cells "
                      "without data";
        return 1;
      }
      largest_id = std::max(largest_id, view.image_id);
    }
    // 65535 is the largest id that fits into 16 bits; a single larger one makes the whole raster
    // 32-bit.
    if (largest_id > 65535) reference_type = OIIO::TypeDesc::UINT32;
  }
  // 8 GiB of decoded images at full resolution, shared by the rendering tasks.
  ImageCache cache(8589934592ull, 1);
  const GPSTransform gps(GPSTransform::WGS84);
  const RasterEnuFrame enu = MakeRasterEnuFrame(gps, origin_lat, origin_lon, origin_alt);
  CheckViewUtmZone(gps, origin_lat, origin_lon, origin_alt, grid.zone, grid.north, &views);
  reporter.FinishStage();

  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(dsm_tiff_path.string());
  if (!input) {
    LOG(ERROR) << "Cannot open DSM: " << OIIO::geterror();
    return 1;
  }
  // Declared before their outputs, so that an output is closed before the
  // temporaries of a failed run are removed.
  StagedRaster ortho_file(output_path);
  // Holds just names until its output is created, so it does no harm when no image reference is
  // asked for.
  StagedRaster reference_file(RasterPathWithTag(output_path, "_image_reference"));
  std::unique_ptr<OIIO::ImageOutput> ortho;
  std::unique_ptr<OIIO::ImageOutput> reference;
  if (!CreateStagedOutput(ortho_file, grid.width, grid.height, 3, OIIO::TypeDesc::UINT8, "lzw",
                          "Failed to create output TIFF: ", &ortho)) {
    return 1;
  }
  if (write_image_reference &&
      !CreateStagedOutput(reference_file, grid.width, grid.height, 1, reference_type,
                          compress_image_reference ? "lzw" : "none",
                          "Failed to create image reference TIFF: ", &reference)) {
    return 1;
  }
  const int threads = GetEffectiveNumThreads(-1);
  LOG(INFO) << "Orthorectification (" << threads << " threads)...";

  // Stage "dsm_scan": the ground plane from every 4th tile.
  const int tiles_x = grid.NumTileCols();
  const int tiles_y = grid.NumTileRows();
  // The scan visits tiles 0, 4, 8, ... in both directions: 10 tile columns make ceil(10 / 4) = 3
  // steps.
  reporter.BeginStage(static_cast<uint64_t>(CeilDiv(tiles_x, 4) * CeilDiv(tiles_y, 4)));
  double ground = 0;
  {
    std::vector<float> heights;
    std::vector<float> tile;
    uint64_t scanned = 0;
    for (int ty = 0; ty < tiles_y; ty += 4) {
      for (int tx = 0; tx < tiles_x; tx += 4) {
        if (!ReadDsmTile(input.get(), tx * kDsmTileSize, ty * kDsmTileSize, grid.width,
                         grid.height, &tile)) {
          LOG(ERROR) << "Failed scanning DSM for the ground plane estimate";
          return 1;
        }
        SampleTileHeights(tile, &heights);
        reporter.Update(++scanned);
      }
    }
    if (heights.empty()) {
      LOG(ERROR) << "DSM has no valid elevations in the strided scan; it is probably empty or "
                    "all-NaN.";
      return 1;
    }
    // Taken before the vector is moved into the percentile function, after which its size can no
    // longer be relied on.
    const size_t num_heights = heights.size();
    ground = GroundPlanePercentile(std::move(heights));
    LOG(INFO) << "Footprint ground plane: " << ground << " m (1st percentile of " << num_heights
              << " sampled DSM cells)";
  }
  reporter.FinishStage();

  reporter.BeginStage(views.size());
  // The ground plane is in the vertical frame of the DSM, the index works with heights above the
  // ENU origin: 152 m with an origin at 150 m becomes 2 m. The long factor turns degrees into
  // radians.
  const TileViewIndex index =
      BuildTileViewIndex(views, grid, ground - origin_alt,
                         std::tan(max_footprint_angle_deg * 0.017453292519943295), threads,
                         &reporter);
  reporter.FinishStage();

  // Used by the colour sampling and by the occluder. Both call it before the tasks of a tile row
  // start, so the one open DSM file is read by a single thread at a time.
  const DsmTileRowLoader read_tile_row = [&](int tile_row,
                                             std::vector<std::vector<float>>* tiles) {
    return ReadDsmTileRow(input.get(), tile_row, grid.width, grid.height, tiles);
  };
  // Separate from the window inside SampleOrthoColors, which walks the tile rows before this one
  // does. Both use the same pyramid, which must outlive them.
  std::optional<DsmTileWindow> occluder;
  const int window_radius = TileRowRadius(occlusion_window_m, grid);
  if (occlusion_test) {
    occluder.emplace(&*pyramid, window_radius);
    LOG(INFO) << "Occlusion test on (tolerance " << view_occlusion_tol
              << " m, full-resolution window \u00b1" << occlusion_window_m << " m)";
  }

  // Stays empty when the correction is off, and RenderOrthoTile then leaves the colours as
  // sampled.
  std::vector<OrthoColorCorrection> corrections;
  if (color_correction) {
    OrthoColorSamplingInput sampling;
    sampling.views = &views;
    sampling.index = &index;
    sampling.grid = &grid;
    sampling.gps = &gps;
    sampling.enu = &enu;
    sampling.zone = grid.zone;
    sampling.north = grid.north;
    sampling.tile_row_reader = read_tile_row;
    if (occlusion_test) {
      sampling.pyramid = &*pyramid;
      sampling.window_radius = window_radius;
      sampling.tolerance = view_occlusion_tol;
    }
    reporter.BeginStage(static_cast<uint64_t>(tiles_y));
    OrthoColorSamples samples;
    if (!SampleOrthoColors(sampling, sampling_options, threads,
                           [&reporter](uint64_t done) { reporter.Update(done); }, &samples)) {
      return 1;
    }
    reporter.FinishStage();
    balance_options.num_threads = threads;
    // In the order of views, because samples and corrections refer to a view by its index there.
    std::vector<Eigen::Vector2d> positions;
    positions.reserve(views.size());
    for (const RasterView& view : views) positions.push_back(view.utm_center.head<2>());
    reporter.BeginStage(balance_options.field_mode == GainFieldMode::kAuto ? 6 : 3);
    OrthoColorBalanceSummary summary;
    BalanceOrthoColors(samples, positions, balance_options, &corrections, &summary,
                       [&reporter](int32_t done) { reporter.Update(static_cast<uint64_t>(done)); });
    reporter.FinishStage();
  } else {
    // The sampling and balancing stages are skipped one by one, so that the next BeginStage meets
    // the orthorectify stage.
    reporter.SkipStage();
    reporter.SkipStage();
  }

  // Stage "orthorectify", one tile row at a time.
  reporter.BeginStage(static_cast<uint64_t>(tiles_x) * static_cast<uint64_t>(tiles_y));
  uint64_t hidden_total = 0;
  uint64_t written = 0;
  std::vector<std::vector<float>> row_tiles;
  std::vector<uint16_t> narrow_ids;
  for (int r = 0; r < tiles_y; ++r) {
    const int row0 = r * kDsmTileSize;
    const std::vector<std::vector<float>>* heights = &row_tiles;
    if (occluder) {
      // Moves the full-resolution window to this row. The tasks read it without a lock, so it must
      // not move while they run.
      if (!occluder->EnsureResident(r, read_tile_row)) {
        LOG(ERROR) << "Failed reading the DSM around tile-row " << r
                   << "; the ortho would be silently blank there";
        return 1;
      }
      heights = &occluder->Level0Row(r);
    } else {
      row_tiles.resize(tiles_x);
      for (int i = 0; i < tiles_x; ++i) {
        if (!ReadDsmTile(input.get(), i * kDsmTileSize, row0, grid.width, grid.height,
                         &row_tiles[i])) {
          LOG(ERROR) << "Failed reading DSM tile at " << i * kDsmTileSize << "," << row0
                     << "; the ortho would be silently blank there";
          return 1;
        }
      }
    }
    // Zero is the value of cells that no view fills: black in the orthophoto and id 0 in the
    // reference raster.
    std::vector<std::vector<uint8_t>> colors(tiles_x, std::vector<uint8_t>(3 * kDsmTileCells, 0));
    std::vector<std::vector<uint32_t>> references;
    if (write_image_reference) {
      references.assign(tiles_x, std::vector<uint32_t>(kDsmTileCells, 0));
    }
    // One counter per tile column, so the tasks do not write to a shared one; they are summed up
    // after the tasks have ended.
    std::vector<uint64_t> hidden(tiles_x, 0);
    OrthoTileRowInputs row;
    row.grid = &grid;
    row.tile_row = r;
    row.heights = heights;
    row.views = &views;
    row.index = &index;
    row.gps = &gps;
    row.enu = &enu;
    row.cache = &cache;
    row.median_views = median_views;
    row.min_camera_distance = min_camera_distance;
    row.occluder = occluder ? &*occluder : nullptr;
    row.tolerance = view_occlusion_tol;
    row.corrections = &corrections;
    row.colors = &colors;
    row.references = write_image_reference ? &references : nullptr;
    row.hidden = &hidden;
    // Returns when the row is complete. Tiles are then written by this thread alone, in column
    // order.
    RunInRanges(tiles_x, threads, [&row](int first, int last) {
      for (int a = first; a < last; ++a) RenderOrthoTile(row, a);
    });
    for (const uint64_t count : hidden) hidden_total += count;
    for (int i = 0; i < tiles_x; ++i) {
      if (!ortho->write_tile(i * kDsmTileSize, row0, 0, OIIO::TypeDesc::UINT8,
                             colors[i].data())) {
        LOG(ERROR) << "Failed writing ortho tile: " << ortho->geterror();
        return 1;
      }
      if (reference) {
        // Written in the file's own type: the image library rescales
        // integers converted between types, which would wipe the ids.
        bool tile_written = false;
        if (reference_type == OIIO::TypeDesc::UINT16) {
          // No id is lost here: 16 bits were chosen because the largest id fits.
          narrow_ids.assign(references[i].begin(), references[i].end());
          tile_written = reference->write_tile(i * kDsmTileSize, row0, 0, OIIO::TypeDesc::UINT16,
                                               narrow_ids.data());
        } else {
          tile_written = reference->write_tile(i * kDsmTileSize, row0, 0, OIIO::TypeDesc::UINT32,
                                               references[i].data());
        }
        if (!tile_written) {
          LOG(ERROR) << "Failed writing image reference tile: " << reference->geterror();
          return 1;
        }
      }
      ++written;
    }
    reporter.Update(written);
  }

  // Closing can still write data, so a failure here counts as a failed write and the temporaries
  // are not put in place.
  if (!ortho->close()) {
    LOG(ERROR) << "Failed writing ortho tile: " << ortho->geterror();
    return 1;
  }
  input->close();
  if (reference && !reference->close()) {
    LOG(ERROR) << "Failed writing image reference tile: " << reference->geterror();
    return 1;
  }
  const uint64_t rows = static_cast<uint64_t>(grid.height);
  // The sidecars are made from the temporary raster name, which is where Commit looks for them.
  if (!WriteWorldFiles(ortho_file.temp_path(), grid.gsd, grid.west, grid.south, rows, grid.zone,
                       grid.north)) {
    return 1;
  }
  if (reference && !WriteWorldFiles(reference_file.temp_path(), grid.gsd, grid.west, grid.south,
                                    rows, grid.zone, grid.north)) {
    return 1;
  }
  // Up to this point no output bears its final name. The rasters are closed and their sidecars
  // written before the first rename.
  try {
    ortho_file.Commit();
    if (reference) reference_file.Commit();
  } catch (const std::filesystem::filesystem_error& error) {
    LOG(ERROR) << "Cannot put the orthophoto in place: " << error.what();
    return 1;
  }
  LOG(INFO) << "Orthophoto written to " << output_path.string();
  if (reference) {
    LOG(INFO) << "Image reference ("
              << (reference_type == OIIO::TypeDesc::UINT32 ? "uint32" : "uint16")
              << " image_id per cell, " << (compress_image_reference ? "LZW" : "uncompressed")
              << ") written to " << reference_file.final_path().string();
  }
  if (occlusion_test) {
    LOG(INFO) << "Occlusion test: " << hidden_total
              << " cells were hidden from every candidate view and kept their best one";
  }
  reporter.FinishStage();
  LOG(INFO) << "Orthophoto generation complete.";
  return 0;
}

}  // namespace sfmkit
