/*
 * Sharpens the height steps of a DSM raster by moving its edges to where aerial images show them.
 * RefineDsmEdges renames the DSM to a coarse copy and runs the EdgeRun steps in a fixed order,
 * each filling fields that the next one reads: edge samples from the raster, image searches per
 * sample, snapped observations, fitted edges, rewritten raster. The raster is read and written one
 * tile row at a time, while samples, searches and observations for the whole grid stay in memory.
 * Outputs go to temporary names and are renamed once all are complete.
 */
#include "sfmkit/exe/rasterize_edges.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Start value for minimum searches, and negated for maximum searches. If a raster holds nothing
// but NaN, the minimum stays above the maximum.
constexpr float kFloatMax = 3.4028234663852886e38f;

// Puts the suffix before the extension, so "out/dsm.tif" with "_coarse" gives
// "out/dsm_coarse.tif". The folder is kept, which leaves the later renames within one directory.
std::string WithStemSuffix(const std::string& path, const std::string& suffix) {
  const std::filesystem::path p(path);
  return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
}

// The error_code overload keeps std::filesystem::remove from throwing on a failure, so this can be
// called from a destructor; an absent file is simply ignored.
void RemoveQuietly(const std::string& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
}

// Waits for every task, then raises the first exception any of them threw.
void WaitAll(std::vector<std::future<void>>* tasks) {
  // Waiting for all tasks first matters because get may throw: by then no worker is still using
  // the caller's local variables, which the exception destroys.
  for (auto& task : *tasks) task.wait();
  for (auto& task : *tasks) task.get();
  tasks->clear();
}

// The three coarse bands around tile row b; reads the next one on Shift.
class CoarseBands {
 public:
  CoarseBands(OIIO::ImageInput* input, const RasterGrid& grid) : input_(input), grid_(grid) {}

  // Must succeed before the first Shift. previous() is empty at tile row 0, and next() is empty if
  // the grid has a single tile row.
  bool Start() {
    if (!ReadDsmBand(input_, grid_, 0, &current_)) return false;
    return grid_.NumTileRows() <= 1 || ReadDsmBand(input_, grid_, 1, &next_);
  }
  // Moves to tile row b + 1 (b = the current row).
  bool Shift(int b) {
    // The swaps move the bands down without copying: the old previous band ends up in next_ and is
    // cleared. With 3 tile rows, Shift(0) reads row 2, while Shift(1) reads nothing and returns
    // true with next() empty.
    previous_.swap(current_);
    current_.swap(next_);
    next_.clear();
    return b + 2 >= grid_.NumTileRows() || ReadDsmBand(input_, grid_, b + 2, &next_);
  }
  const std::vector<float>& previous() const { return previous_; }
  const std::vector<float>& current() const { return current_; }
  const std::vector<float>& next() const { return next_; }

 private:
  OIIO::ImageInput* input_;
  // Held by reference, as input_ is held by plain pointer, so both must outlive this object.
  const RasterGrid& grid_;
  std::vector<float> previous_, current_, next_;
};

struct InputCloser {
  void operator()(OIIO::ImageInput* input) const {
    if (input != nullptr) input->close();
    delete input;
  }
};

// The temporary outputs of a run, removed unless committed.
class TemporaryGroup {
 public:
  explicit TemporaryGroup(std::vector<std::pair<std::string, std::string>> moves)
      : moves_(std::move(moves)) {}
  ~TemporaryGroup() {
    // After a Commit that stopped midway, files already renamed keep their final names, since
    // their temporary names no longer exist; the remaining temporaries are deleted.
    if (committed_) return;
    for (const auto& [from, to] : moves_) RemoveQuietly(from);
  }
  // Renames every temporary onto its final name; false (logged) at the first
  // failure.
  bool Commit() {
    for (const auto& [from, to] : moves_) {
      std::error_code error;
      std::filesystem::rename(from, to, error);
      if (error) {
        LOG(ERROR) << "Cannot move the refined DSM file " << from << " to " << to << ": "
                   << error.message();
        return false;
      }
    }
    committed_ = true;
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> moves_;
  bool committed_ = false;
};

}  // namespace

// Joins the tiles of one tile row into a single row-major band that is grid.width cells wide and
// TileRowHeight cells tall, dropping the padding of tiles that reach past the grid. Returns false
// without touching the band if the tiles can't be read.
bool ReadDsmBand(OIIO::ImageInput* input, const RasterGrid& grid, const int tile_row,
                 std::vector<float>* band) {
  std::vector<std::vector<float>> tiles;
  if (!ReadDsmTileRow(input, tile_row, grid.width, grid.height, &tiles)) return false;
  const int rows = grid.TileRowHeight(tile_row);
  band->assign(static_cast<size_t>(grid.width) * rows, kNaN);
  for (size_t t = 0; t < tiles.size(); ++t) {
    const int x0 = static_cast<int>(t) * kDsmTileSize;
    // The last tile may stick out to the right. If tiles were 256 wide, a grid of width 600 would
    // copy 256, 256 and 88 columns.
    const int cols = std::min(kDsmTileSize, grid.width - x0);
    for (int r = 0; r < rows; ++r) {
      // Source rows are kDsmTileSize apart even in a clipped tile, while rows in the band are
      // grid.width apart.
      std::copy_n(tiles[t].begin() + static_cast<std::ptrdiff_t>(r) * kDsmTileSize, cols,
                  band->begin() + static_cast<std::ptrdiff_t>(r) * grid.width + x0);
    }
  }
  return true;
}

DsmGridFrame DsmFrameOfGrid(const RasterGrid& grid) {
  DsmGridFrame frame;
  frame.width = grid.width;
  frame.height = grid.height;
  frame.origin_x = grid.west;
  frame.origin_y = grid.south;
  frame.gsd = grid.gsd;
  return frame;
}

std::string CoarseDsmPath(const std::string& dsm_path) {
  return WithStemSuffix(dsm_path, "_coarse");
}

std::string TemporaryDsmPath(const std::string& dsm_path) {
  return WithStemSuffix(dsm_path, ".tmp");
}

namespace {

// State of one refinement run. The methods must be called as Extract, SelectViews, Snap, Fit,
// Rewrite, because each reads what the ones before it left in the fields. The reference members
// point at the caller's objects, which must outlive the run.
struct EdgeRun {
  EdgeRun(const RasterGrid& grid_in, int zone_in, bool north_in, const Eigen::Vector3d& origin_in,
          const HeightPyramid& pyramid_in, double ground_z_in, const DsmEdgeRefineOptions& options_in,
          const ClothGroundResult* terrain_in, double class_threshold_in,
          RasterStageReporter* reporter_in, int num_threads_in)
      : grid(grid_in),
        zone(zone_in),
        north(north_in),
        origin(origin_in),
        coarse_pyramid(pyramid_in),
        ground_z(ground_z_in),
        options(options_in),
        terrain(terrain_in),
        class_threshold(class_threshold_in),
        reporter(reporter_in),
        num_threads(num_threads_in),
        frame(DsmFrameOfGrid(grid_in)) {}

  const RasterGrid& grid;
  int zone;
  bool north;
  const Eigen::Vector3d& origin;
  const HeightPyramid& coarse_pyramid;
  double ground_z;
  const DsmEdgeRefineOptions& options;
  const ClothGroundResult* terrain;
  double class_threshold;
  RasterStageReporter* reporter;
  // Used as a divisor when work is split, so it must be at least 1.
  int num_threads;

  DsmGridFrame frame;
  // Not owned. It must be set before Extract and stay open until Rewrite returns.
  OIIO::ImageInput* coarse = nullptr;
  std::vector<EdgePolyline> polylines;
  // Searches and observations name a sample by its index here, and each polyline owns a
  // consecutive range, so the order must not change after Extract.
  std::vector<EdgeSample> samples;
  Reconstruction model;
  std::vector<RasterView> views;
  std::vector<SnapSearch> searches;
  // Kept apart from the vector's size because searches is emptied before Fit logs this count.
  size_t num_searches = 0;
  std::vector<EdgeObservation> observations;
  std::vector<RefinedEdge> refined;

  bool Extract();
  bool SelectViews();
  void Snap();
  void Fit();
  bool Rewrite(const std::string& output_path, float* out_min, float* out_max);
};

// Collects edge cells band by band into one list and links them only after the last band, so a
// chain can run across tile row borders.
bool EdgeRun::Extract() {
  const int tiles_y = grid.NumTileRows();
  reporter->BeginStage(static_cast<uint64_t>(tiles_y));
  CoarseBands bands(coarse, grid);
  if (!bands.Start()) return false;
  std::vector<EdgeCell> cells;
  // Rows borrowed from the bands above and below, so that cells at a band's border are judged with
  // their neighbours present.
  constexpr int kHalo = 16;
  for (int b = 0; b < tiles_y; ++b) {
    const int rows = grid.TileRowHeight(b);
    const int top = b >= 1 ? kHalo : 0;
    // The last tile row can be shorter than the halo: if it has 5 rows, 5 are borrowed instead of
    // 16.
    const int bottom = b + 1 < tiles_y ? std::min(kHalo, grid.TileRowHeight(b + 1)) : 0;
    std::vector<float> band;
    band.reserve(static_cast<size_t>(grid.width) * (top + rows + bottom));
    const size_t width = static_cast<size_t>(grid.width);
    if (top > 0) {
      band.insert(band.end(), bands.previous().end() - static_cast<std::ptrdiff_t>(top * width),
                  bands.previous().end());
    }
    band.insert(band.end(), bands.current().begin(), bands.current().end());
    if (bottom > 0) {
      band.insert(band.end(), bands.next().begin(),
                  bands.next().begin() + static_cast<std::ptrdiff_t>(bottom * width));
    }
    // The third argument is the grid row of the first stacked row; top and top + rows delimit the
    // band's own rows. With 256-row tiles, band 1 would start at row 240 and own stacked rows 16
    // up to 272, so halo rows are not counted as belonging to two bands.
    ExtractDsmEdgeCells(band, top + rows + bottom, kDsmTileSize * b - top, top, top + rows, frame,
                        options.min_step, &cells);
    if (!bands.Shift(b)) return false;
    reporter->Update(static_cast<uint64_t>(b + 1));
  }
  const std::vector<EdgeChain> chains = LinkEdgeChains(cells, frame, options.min_length);
  BuildEdgePolylines(chains, frame, options, &polylines, &samples);
  LOG(INFO) << "Edge refinement: " << cells.size() << " edge cells, " << chains.size()
            << " chains, " << polylines.size() << " polylines, " << samples.size() << " samples";
  reporter->FinishStage();
  return true;
}

// Pairs each sample with the images that view its edge well, keeping up to max_views per sample.
// The result is sorted by image, which Snap needs for its grouping.
bool EdgeRun::SelectViews() {
  reporter->BeginStage(samples.size());
  model.Read(options.reconstruction_path);
  const std::string image_dir = ResolveImageDir(options.reconstruction_path, options.image_path);
  if (!SelectNadirViews(model, image_dir, options.max_nadir_deg, &views)) return false;
  const GPSTransform gps(GPSTransform::WGS84);
  CheckViewUtmZone(gps, origin.x(), origin.y(), origin.z(), zone, north, &views);
  const TileViewIndex index = BuildTileViewIndex(views, grid, ground_z - origin.z(),
                                                 3.7320508075688776, num_threads, nullptr);
  // Half the length of the search line across the edge, in the world units of the grid.
  const double delta = options.dsm_sigma * options.search_sigma_mult;

  // Six probe points per sample at its top height, carried into the ENU frame.
  std::vector<Eigen::Vector3d> probes;
  probes.reserve(samples.size() * 6);
  for (const EdgeSample& sample : samples) {
    const Eigen::Vector2d& p = sample.pos;
    const Eigen::Vector2d& n = sample.normal;
    const Eigen::Vector2d& t = sample.dir;
    // The order is a contract with search_sample, which reads them by index: 0 the sample, 1 on
    // the low side, 2 on the high side, 3 further into the high side, 4 and 5 ahead and behind
    // along the edge.
    for (const Eigen::Vector2d& q : {p, Eigen::Vector2d(p - delta * n),
                                     Eigen::Vector2d(p + delta * n),
                                     Eigen::Vector2d(p + 2 * delta * n), Eigen::Vector2d(p + t / 2),
                                     Eigen::Vector2d(p - t / 2)}) {
      probes.emplace_back(q.x(), q.y(), sample.z_high);
    }
  }
  const RasterEnuFrame enu_frame = MakeRasterEnuFrame(gps, origin.x(), origin.y(), origin.z());
  const std::vector<Eigen::Vector3d> enu = UtmToRasterEnu(enu_frame, gps, probes, zone, north);

  const int tiles_x = grid.NumTileCols();
  const int tiles_y = grid.NumTileRows();
  // Samples are grouped by tile row so that the occlusion window below can move down the raster
  // once instead of jumping about.
  std::vector<std::vector<uint32_t>> by_tile_row(tiles_y);
  std::vector<int> tile_col(samples.size());
  for (size_t s = 0; s < samples.size(); ++s) {
    const auto [col, row] = grid.WorldToPixel(samples[s].pos.x(), samples[s].pos.y());
    const int ty = std::clamp(static_cast<int>(row / kDsmTileSize), 0, tiles_y - 1);
    tile_col[s] = std::clamp(static_cast<int>(col / kDsmTileSize), 0, tiles_x - 1);
    by_tile_row[ty].push_back(static_cast<uint32_t>(s));
  }

  DsmTileWindow occluder(&coarse_pyramid, TileRowRadius(options.occlusion_window_m, grid));
  const DsmTileRowLoader loader = [this](int tile_row, std::vector<std::vector<float>>* tiles) {
    return ReadDsmTileRow(coarse, tile_row, grid.width, grid.height, tiles);
  };

  const auto search_sample = [&](uint32_t s, std::vector<SnapSearch>* out) {
    const EdgeSample& sample = samples[s];
    const Eigen::Vector3d* P = &enu[static_cast<size_t>(s) * 6];
    // The normal is rebuilt from converted probes because the two frames may be rotated against
    // each other. A vanishing length, as when delta is 0, gives no direction, so the sample is
    // dropped.
    Eigen::Vector2d n_enu = (P[2] - P[0]).head<2>();
    if (n_enu.norm() < 1e-9) return;
    n_enu.normalize();
    const int ty = std::clamp(
        static_cast<int>(grid.WorldToPixel(sample.pos.x(), sample.pos.y()).second / kDsmTileSize),
        0, tiles_y - 1);
    std::vector<SnapSearch> kept;
    for (const uint64_t v : index[static_cast<size_t>(ty) * tiles_x + tile_col[s]]) {
      const RasterView& view = views[v];
      const Camera& camera = *view.camera;
      std::array<Eigen::Vector2d, 6> q;
      bool projected = true;
      for (int k = 0; k < 6 && projected; ++k) {
        const Eigen::Vector3d cam = view.cam_from_world * P[k];
        // Written as a negation so that NaN is rejected along with points behind the camera.
        if (!(cam.z() > 0)) {
          projected = false;
          break;
        }
        const std::optional<Eigen::Vector2d> pixel = camera.ImgFromCam(cam);
        if (!pixel) {
          projected = false;
          break;
        }
        // Shifts from coordinates with pixel centres at halves to ones with centres at whole
        // numbers: 10.5 becomes 10.
        q[k] = *pixel - Eigen::Vector2d(0.5, 0.5);
      }
      if (!projected) continue;
      const double W = static_cast<double>(camera.width);
      const double H = static_cast<double>(camera.height);
      bool inside = true;
      // Only the four points on the search line need to lie in the image, with 3 pixels to spare:
      // for a width of 4000, x must be within 3 and 3996. Points 4 and 5 merely give the
      // direction.
      for (int k = 0; k < 4; ++k) {
        inside = inside && q[k].x() >= 3 && q[k].x() <= W - 4 && q[k].y() >= 3 &&
                 q[k].y() <= H - 4;
      }
      if (!inside) continue;
      const double span = (q[2] - q[1]).norm();
      // Below 2 pixels the search line is too short to locate an edge on, and a near-zero edge
      // direction could not be normalized.
      if (span < 2 || (q[4] - q[5]).norm() < 1e-6) continue;
      const Eigen::Vector3d d = P[0] - view.center;
      if (!(d.z() < 0)) continue;
      // The line from point 1 to point 2 covers 2 * delta on the ground. With delta 0.5 and a span
      // of 20 pixels, this is 20 pixels per metre, stored below as 0.05 metres per pixel.
      const double px_per_m = span / (2 * delta);
      const double a = d.head<2>().dot(n_enu);
      // A positive a means the camera stands on the low side and sees the face of the step. That
      // face covers height * a / -d.z() on the ground. A 3 m step with a = 10 and the camera 100 m
      // above covers 0.3 m, or 6 pixels at 20 per metre, so the view is skipped; with a = 1 it is
      // 0.6 pixels and the view stays.
      if (a > 0 && (static_cast<double>(sample.z_high) - sample.z_low) * (a / -d.z()) * px_per_m >=
                       1) {
        continue;
      }
      // Relies on the window already holding the tile row of this sample, which the loop below
      // ensures before starting workers.
      if (occluder.IsOccluded(Eigen::Vector3d(sample.pos.x(), sample.pos.y(), sample.z_high),
                              view.utm_center, options.view_occlusion_tol, nullptr)) {
        continue;
      }
      SnapSearch search;
      search.sample = s;
      search.image = static_cast<uint32_t>(v);
      search.centre = q[0];
      search.low_point = q[1];
      search.high_point = q[2];
      search.far_point = q[3];
      search.edge_dir = (q[4] - q[5]).normalized();
      search.metres_per_pixel = static_cast<float>(1.0 / px_per_m);
      // Cosine of the angle from straight down, so views from overhead rank first: d = (3, 0, -4)
      // scores 0.8.
      search.score = -d.z() / d.norm();
      kept.push_back(search);
    }
    // A negative max_views counts as 0 and keeps nothing.
    const size_t keep = std::min<size_t>(static_cast<size_t>(std::max(options.max_views, 0)),
                                         kept.size());
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(),
                      [](const SnapSearch& l, const SnapSearch& r) {
                        // Equal scores fall back to the image index, so the choice is the same in
                        // every run.
                        return l.score != r.score ? l.score > r.score : l.image < r.image;
                      });
    out->insert(out->end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep));
  };

  uint64_t handled = 0;
  std::vector<std::vector<SnapSearch>> lists;
  for (int ty = 0; ty < tiles_y; ++ty) {
    const std::vector<uint32_t>& list = by_tile_row[ty];
    if (list.empty()) continue;
    // Moves the shared window on this thread alone. The workers of the previous row have ended in
    // WaitAll, so none reads the window or the coarse file while it changes.
    if (!occluder.EnsureResident(ty, loader)) return false;
    // Rounded up: 10 samples on 4 threads make chunks of 3, 3, 3 and 1.
    const size_t chunk = (list.size() + num_threads - 1) / num_threads;
    std::vector<std::future<void>> tasks;
    const size_t first_list = lists.size();
    // All slots are added before a task starts, because growing the vector later would invalidate
    // the pointers the tasks hold into it.
    for (size_t begin = 0; begin < list.size(); begin += chunk) lists.emplace_back();
    size_t slot = first_list;
    for (size_t begin = 0; begin < list.size(); begin += chunk, ++slot) {
      const size_t end = std::min(list.size(), begin + chunk);
      std::vector<SnapSearch>* out = &lists[slot];
      tasks.push_back(std::async(std::launch::async, [&, begin, end, out] {
        for (size_t i = begin; i < end; ++i) search_sample(list[i], out);
      }));
    }
    WaitAll(&tasks);
    handled += list.size();
    reporter->Update(handled);
  }
  for (auto& list : lists) searches.insert(searches.end(), list.begin(), list.end());
  // Besides grouping by image, the sort removes the influence of the thread count on the order.
  std::sort(searches.begin(), searches.end(), [](const SnapSearch& l, const SnapSearch& r) {
    return l.image != r.image ? l.image < r.image : l.sample < r.sample;
  });
  reporter->FinishStage();
  return true;
}

// Looks for each edge in the images chosen for it and turns hits into offsets in metres. Searches
// are handled per image, so an image is loaded and prepared once for all its samples.
void EdgeRun::Snap() {
  struct Group {
    uint32_t view;
    size_t first;
    size_t end;
  };
  // Each group is a half-open range of searches: images 2, 2, 5 give {2, 0, 2} and {5, 2, 3}.
  std::vector<Group> groups;
  for (size_t i = 0; i < searches.size();) {
    size_t end = i;
    while (end < searches.size() && searches[end].image == searches[i].image) ++end;
    groups.push_back({searches[i].image, i, end});
    i = end;
  }
  reporter->BeginStage(groups.size());
  double max_pixels = 1;
  for (const Group& group : groups) {
    const Camera& camera = *views[group.view].camera;
    max_pixels = std::max(max_pixels, static_cast<double>(camera.width) * camera.height);
  }
  // How many workers fit in memory if each takes 7 bytes per pixel of the largest image. With 4 GB
  // and 20 million pixels, 4294967296 / 140000000 rounds down to 30.
  const double budget =
      std::floor(options.image_memory_gb * 1073741824.0 / (max_pixels * 7.0));
  const int workers = static_cast<int>(
      std::min<double>(num_threads, std::max(1.0, std::isfinite(budget) ? budget : 1.0)));
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> done{0};
  std::vector<std::vector<EdgeObservation>> lists(workers);
  std::vector<std::future<void>> tasks;
  for (int w = 0; w < workers; ++w) {
    tasks.push_back(std::async(std::launch::async, [&, w] {
      ImageEdgeMaps maps;
      // Workers claim groups through the shared counter, so a slow image does not hold up the
      // others. Each has its own maps and result list, which makes locks unnecessary.
      for (size_t g = next++; g < groups.size(); g = next++) {
        const Group& group = groups[g];
        const RasterView& view = views[group.view];
        {
          const cv::Mat gray = cv::imread(view.image_path, cv::IMREAD_GRAYSCALE);
          // Search points are in pixels of the size the camera declares, so on an image of another
          // size they would hit the wrong places. A skipped image still counts as progress.
          if (gray.empty() || static_cast<uint64_t>(gray.cols) != view.camera->width ||
              static_cast<uint64_t>(gray.rows) != view.camera->height) {
            LOG(WARNING) << "Cannot use image for edge snapping (unreadable or not the size its "
                            "camera declares): "
                         << view.image_path;
            reporter->Update(++done);
            continue;
          }
          PrepareImageEdges(gray, options, &maps);
        }
        for (size_t i = group.first; i < group.end; ++i) {
          const SnapSearch& search = searches[i];
          const SnapResult result = SnapSearchInImage(maps, search, options);
          if (!result.found) continue;
          EdgeObservation observation;
          observation.sample = search.sample;
          observation.image = search.image;
          // An offset of 3 pixels at 0.05 metres per pixel becomes 0.15 m.
          observation.offset_m = static_cast<float>(search.metres_per_pixel * result.offset_px);
          // Strength relative to the image's own threshold, capped so that one very strong edge
          // can't dominate: 150 against 100 gives 1.5, and 300 gives 2.
          observation.strength =
              static_cast<float>(std::min(2.0, result.strength / maps.high_threshold));
          observation.metres_per_pixel = search.metres_per_pixel;
          lists[w].push_back(observation);
        }
        reporter->Update(++done);
      }
    }));
  }
  WaitAll(&tasks);
  for (auto& list : lists) observations.insert(observations.end(), list.begin(), list.end());
  // Fit finds the observations of a polyline by binary search, which requires this order by
  // sample.
  std::sort(observations.begin(), observations.end(),
            [](const EdgeObservation& l, const EdgeObservation& r) {
              return l.sample != r.sample ? l.sample < r.sample : l.image < r.image;
            });
  reporter->FinishStage();
}

// Fits each polyline from its own observations, in parallel, then gathers the results in polyline
// order. Each polyline writes to its own slot, so the outcome does not depend on which thread took
// it.
void EdgeRun::Fit() {
  reporter->BeginStage(polylines.size());
  std::vector<std::vector<RefinedEdge>> refined_slots(polylines.size());
  std::vector<std::vector<EdgePartSummary>> summary_slots(polylines.size());
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> done{0};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < num_threads; ++t) {
    tasks.push_back(std::async(std::launch::async, [&] {
      for (size_t i = next++; i < polylines.size(); i = next++) {
        const EdgePolyline& polyline = polylines[i];
        const auto by_sample = [](const EdgeObservation& o, uint64_t s) { return o.sample < s; };
        // The two searches bound a half-open range: a polyline with first_sample 40 and 10 samples
        // gets the observations of samples 40 to 49. The range may be empty.
        const auto first =
            std::lower_bound(observations.begin(), observations.end(),
                             static_cast<uint64_t>(polyline.first_sample), by_sample);
        const auto last = std::lower_bound(
            first, observations.end(),
            static_cast<uint64_t>(polyline.first_sample) + polyline.num_samples, by_sample);
        const std::vector<EdgeObservation> own(first, last);
        FitPolylineEdges(static_cast<int>(i), polyline, samples, own, frame, options,
                         &refined_slots[i], &summary_slots[i]);
        reporter->Update(++done);
      }
    }));
  }
  WaitAll(&tasks);
  uint64_t parts = 0, lines = 0, curves = 0;
  for (size_t i = 0; i < polylines.size(); ++i) {
    for (RefinedEdge& edge : refined_slots[i]) refined.push_back(std::move(edge));
    for (const EdgePartSummary& summary : summary_slots[i]) {
      ++parts;
      // Status 0 marks an accepted part. The others show up in the log as the remainder: 10 parts
      // with 4 lines and 3 curves leave 3 as in the DSM.
      if (summary.status != 0) continue;
      if (summary.kind == EdgePartKind::kLine) {
        ++lines;
      } else {
        ++curves;
      }
    }
  }
  LOG(INFO) << "Edge refinement: " << num_searches << " searches, " << observations.size()
            << " snapped, " << refined.size() << " refined polylines (" << lines << " lines, "
            << curves << " curves accepted; " << (parts - lines - curves)
            << " parts left as in the DSM)";
  reporter->FinishStage();
}

// Writes the refined raster, its world files and its height pyramid next to output_path. On false
// it may leave partial files, which the caller's TemporaryGroup deletes. On true the stage is
// still open, and the caller finishes it after the renames.
bool EdgeRun::Rewrite(const std::string& output_path, float* out_min, float* out_max) {
  const int tiles_y = grid.NumTileRows();
  const int tiles_x = grid.NumTileCols();
  reporter->BeginStage(static_cast<uint64_t>(tiles_y));
  const int margin = EdgeRewriteMargin(frame, options);
  std::vector<std::pair<int, int>> row_ranges;
  for (const RefinedEdge& edge : refined) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const Eigen::Vector2d& p : edge.points) {
      // Rows count down from the north while y grows northwards. With height 1000 and gsd 0.5, a
      // point 100 m above the south border lies at row 800.
      const double row = grid.height - (p.y() - grid.south) / grid.gsd;
      low = std::min(low, row);
      high = std::max(high, row);
    }
    row_ranges.emplace_back(static_cast<int>(std::floor(low)) - margin,
                            static_cast<int>(std::floor(high)) + margin);
  }
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, output_path, grid.width, grid.height, 1, OIIO::TypeDesc::FLOAT, "lzw");
  if (!output) return false;
  HeightPyramid pyramid(grid);
  CoarseBands bands(coarse, grid);
  if (!bands.Start()) {
    output->close();
    return false;
  }
  float lowest = kFloatMax;
  float highest = -kFloatMax;
  EdgeRewriteCounters totals;
  const size_t width = static_cast<size_t>(grid.width);
  for (int b = 0; b < tiles_y; ++b) {
    const int row0 = kDsmTileSize * b;
    const int rows = grid.TileRowHeight(b);
    // Workers change this copy and read heights from the untouched coarse bands, so no column sees
    // a neighbour that was already rewritten.
    std::vector<float> out_band = bands.current();
    std::vector<int> touching;
    for (size_t e = 0; e < row_ranges.size(); ++e) {
      // The range's last row is inclusive, hence >= here and < for the band's end. Entry e belongs
      // to refined[e], which is why indices are passed on.
      if (row_ranges[e].second >= row0 && row_ranges[e].first < row0 + rows) {
        touching.push_back(static_cast<int>(e));
      }
    }
    if (!touching.empty()) {
      std::vector<float> stacked;
      int stack_first = row0;
      if (b > 0) {
        stacked = bands.previous();
        // The band above is never the last one, so it has exactly kDsmTileSize rows.
        stack_first = row0 - kDsmTileSize;
      }
      stacked.insert(stacked.end(), bands.current().begin(), bands.current().end());
      if (b + 1 < tiles_y) stacked.insert(stacked.end(), bands.next().begin(), bands.next().end());
      EdgeBandInput input;
      input.edges = &refined;
      input.selected = &touching;
      input.frame = frame;
      input.stacked = &stacked;
      input.stack_first = stack_first;
      input.stack_rows = static_cast<int>(stacked.size() / width);
      input.band_first = row0;
      input.band_rows = rows;
      input.terrain = terrain;
      input.terrain_tolerance = class_threshold;
      const int slice = (grid.width + num_threads - 1) / num_threads;
      std::vector<EdgeRewriteCounters> counters(num_threads);
      std::vector<std::future<void>> tasks;
      // The slice is rounded up, so the columns can run out before the threads do: width 5 on 4
      // threads gives slices starting at 0, 2 and 4, and the fourth would start at 6.
      for (int t = 0; t < num_threads && t * slice < grid.width; ++t) {
        const int c0 = t * slice;
        const int c1 = std::min(grid.width, c0 + slice);
        tasks.push_back(std::async(std::launch::async, [&, t, c0, c1] {
          RewriteEdgeBandColumns(input, options, c0, c1, &out_band, &counters[t]);
        }));
      }
      WaitAll(&tasks);
      for (const EdgeRewriteCounters& c : counters) totals.Add(c);
    }
    for (const float v : out_band) {
      if (std::isnan(v)) continue;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
    // Tiles are written at full size, so cells beyond the grid stay NaN.
    std::vector<std::vector<float>> tiles(tiles_x, std::vector<float>(kDsmTileCells, kNaN));
    for (int tx = 0; tx < tiles_x; ++tx) {
      const int x0 = tx * kDsmTileSize;
      const int cols = std::min(kDsmTileSize, grid.width - x0);
      for (int r = 0; r < rows; ++r) {
        std::copy_n(out_band.begin() + static_cast<std::ptrdiff_t>(r * width + x0), cols,
                    tiles[tx].begin() + static_cast<std::ptrdiff_t>(r) * kDsmTileSize);
      }
      if (!output->write_tile(x0, row0, 0, OIIO::TypeDesc::FLOAT, tiles[tx].data())) {
        LOG(ERROR) << "Failed writing DSM tile: " << output->geterror();
        output->close();
        return false;
      }
    }
    pyramid.AddTileRow(b, tiles);
    if (!bands.Shift(b)) {
      output->close();
      return false;
    }
    reporter->Update(static_cast<uint64_t>(b + 1));
  }
  // Closing can still fail while flushing data, so it is checked. It must also come before
  // file_size below, or the size given to the pyramid would not be that of the finished file.
  if (!output->close()) {
    LOG(ERROR) << "Failed writing DSM tile: " << output->geterror();
    return false;
  }
  if (!WriteWorldFiles(output_path, grid.gsd, grid.west, grid.south,
                       static_cast<uint64_t>(grid.height), zone, north)) {
    return false;
  }
  pyramid.BuildUpperLevels();
  if (!pyramid.Write(HeightPyramidSidecarPath(output_path),
                     std::filesystem::file_size(output_path))) {
    return false;
  }
  LOG(INFO) << "Edge refinement rewrote the DSM: " << totals.raised << " cells raised, "
            << totals.lowered << " lowered, " << totals.voids_filled << " voids filled";
  if (terrain != nullptr) {
    LOG(INFO) << "Edge refinement took the DTM height for " << totals.terrain
              << " low-side cells with no surface to copy";
  }
  *out_min = lowest;
  *out_max = highest;
  return true;
}

}  // namespace

// Replaces the DSM at dsm_path with an edge-refined one. After the first rename, a false return
// leaves the coarse DSM under its _coarse name; it is deleted only once all new files are in
// place. The output range is set only on success and otherwise keeps its inverted start values.
bool RefineDsmEdges(const std::string& dsm_path, const RasterGrid& grid, const int zone,
                    const bool north, const Eigen::Vector3d& origin,
                    const HeightPyramid& coarse_pyramid, const double ground_z,
                    const DsmEdgeRefineOptions& options, const ClothGroundResult* terrain,
                    const double class_threshold, RasterStageReporter* reporter, float* out_min,
                    float* out_max, const int num_threads) {
  *out_min = kFloatMax;
  *out_max = -kFloatMax;
  const std::string coarse_path = CoarseDsmPath(dsm_path);
  {
    std::error_code error;
    std::filesystem::rename(dsm_path, coarse_path, error);
    if (error) {
      LOG(ERROR) << "Cannot move the coarse DSM to " << coarse_path << ": " << error.message();
      return false;
    }
  }
  if (!WriteWorldFiles(coarse_path, grid.gsd, grid.west, grid.south,
                       static_cast<uint64_t>(grid.height), zone, north)) {
    return false;
  }
  // Takes the raw pointer over from the library's own smart pointer, so that InputCloser closes
  // and deletes it.
  std::unique_ptr<OIIO::ImageInput, InputCloser> coarse(
      OIIO::ImageInput::open(coarse_path).release());
  if (!coarse) {
    LOG(ERROR) << "Cannot reopen the coarse DSM: " << OIIO::geterror();
    return false;
  }
  EdgeRun run(grid, zone, north, origin, coarse_pyramid, ground_z, options, terrain,
              class_threshold, reporter, GetEffectiveNumThreads(num_threads));
  run.coarse = coarse.get();
  if (!run.Extract() || !run.SelectViews()) return false;
  run.Snap();
  // The count is saved for the log, then the memory of the searches is released, as Snap was their
  // last reader.
  run.num_searches = run.searches.size();
  run.searches.clear();
  run.searches.shrink_to_fit();
  run.Fit();

  const std::string temporary = TemporaryDsmPath(dsm_path);
  // Created before Rewrite so that a failure or exception there also cleans up the temporaries.
  TemporaryGroup outputs({{temporary, dsm_path},
                          {RasterSidecarPath(temporary, ".tfw"), RasterSidecarPath(dsm_path, ".tfw")},
                          {RasterSidecarPath(temporary, ".prj"), RasterSidecarPath(dsm_path, ".prj")},
                          {HeightPyramidSidecarPath(temporary), HeightPyramidSidecarPath(dsm_path)}});
  float lowest = kFloatMax;
  float highest = -kFloatMax;
  if (!run.Rewrite(temporary, &lowest, &highest)) return false;
  // Closes the coarse file before it is deleted. run.coarse dangles from here on, so no EdgeRun
  // method may be called any more.
  coarse.reset();
  if (!outputs.Commit()) return false;
  RemoveQuietly(coarse_path);
  RemoveQuietly(RasterSidecarPath(coarse_path, ".tfw"));
  RemoveQuietly(RasterSidecarPath(coarse_path, ".prj"));
  *out_min = lowest;
  *out_max = highest;
  // Ends the stage that Rewrite began, so the renames count as part of it.
  reporter->FinishStage();
  return true;
}

}  // namespace sfmkit
