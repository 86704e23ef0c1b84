// Orthophoto rendering speed against raster size, median views and the
// occlusion test, beside gdalwarp's cubic resampling of one photograph onto
// the same grid (a resampling reference, not an orthophoto). Run by hand:
//   sfmkit_exe_benchmark --benchmark_filter=Ortho
// The site: 100 m x 100 m of flat textured ground with 10 m towers, seen by
// 3 x 3 nadir photographs of 2000 x 2000 pixels from 100 m; the raster
// covers the site with 1024² or 4096² cells. Three rendering threads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "sfmkit/exe/rasterize_ortho.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Used for the view index build and as the upper bound on concurrent rendering tasks per tile row.
constexpr int kThreads = 3;
constexpr double kSite = 100;
constexpr int kImageSize = 2000;
// With the flight height, this gives 100 / 1500 = 0.067 m per pixel on the ground, so a photograph
// covers 133 m. Cells are 0.098 m (about 1.5 pixels) at 1024 and 0.024 m (0.37 pixels) at 4096, so
// the two raster sizes fall on either side of the one-pixel limit between the cubic and the
// bilinear sampler.
constexpr double kFocal = 1500;
constexpr double kFlightHeight = 100;

// The synthetic site shared by the benchmarks. The constructor writes the photographs to disk
// because the image cache decodes from paths; surface heights are computed on demand by TileRow.
struct BenchSite {
  GPSTransform gps{GPSTransform::WGS84};
  Eigen::Vector3d origin{47.3769, 8.5417, 410};
  fs::path dir;
  // A deque because the views point to their cameras, and push_back leaves the addresses of
  // earlier elements valid.
  std::deque<Camera> cameras;
  std::vector<RasterView> views;
  RasterEnuFrame enu;
  int zone = 0;
  Eigen::Vector3d origin_utm;

  BenchSite() {
    // The process id keeps concurrent runs out of each other's directories.
    dir = fs::temp_directory_path() / ("ortho_benchmark_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto [utm, z] = gps.EllipsoidToUTM({origin});
    zone = z;
    origin_utm = utm[0];
    enu = MakeRasterEnuFrame(gps, origin.x(), origin.y(), origin.z());
    std::mt19937 rng(5);
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) {
        cameras.push_back(Camera::CreateFromModelId(1, CameraModelId::kPinhole, kFocal,
                                                    kImageSize, kImageSize));
        // Eyes stand at -30, 0 and 30 m in x and y. Each view reaches 67 m to either side, so the
        // site's centre is seen by all nine views and a corner at (50, 50) by only four.
        const Eigen::Vector3d eye((i - 1) * 30.0, (j - 1) * 30.0, kFlightHeight);
        RasterView view;
        // Ids start at 1 because 0 marks cells without a view.
        view.image_id = static_cast<uint32_t>(views.size() + 1);
        view.cam_from_world =
            LookAt(eye, eye - Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitY());
        view.camera = &cameras.back();
        view.center = eye;
        view.image_path = (dir / ("view" + std::to_string(views.size()) + ".png")).string();
        cv::Mat image(kImageSize, kImageSize, CV_8UC3);
        // Independent noise in each photograph: the views do not agree on a ground colour, so the
        // output serves for timing only. Noise also barely compresses, which makes the PNG files
        // large.
        cv::randu(image, cv::Scalar(20, 20, 20), cv::Scalar(230, 230, 230));
        cv::imwrite(view.image_path, image);
        views.push_back(view);
      }
    }
    CheckViewUtmZone(gps, origin.x(), origin.y(), origin.z(), zone, true, &views);
  }
  ~BenchSite() {
    // The overload with an error code does not throw, so a failed removal cannot escape the
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  RasterGrid Grid(int size) const {
    RasterGrid grid;
    grid.width = grid.height = size;
    grid.gsd = kSite / size;
    // The site's origin lies in the middle of the raster, 50 m from each edge.
    grid.west = origin_utm.x() - kSite / 2;
    grid.south = origin_utm.y() - kSite / 2;
    grid.zone = zone;
    return grid;
  }

  // Flat ground with a 10 m tower every 20 m.
  std::vector<std::vector<float>> TileRow(const RasterGrid& grid, int tile_row) const {
    std::vector<std::vector<float>> tiles(grid.NumTileCols(),
                                          std::vector<float>(kDsmTileCells, 0));
    for (int tx = 0; tx < grid.NumTileCols(); ++tx) {
      for (int r = 0; r < kDsmTileSize; ++r) {
        for (int c = 0; c < kDsmTileSize; ++c) {
          const double x = (tx * kDsmTileSize + c + 0.5) * grid.gsd;
          const double y = (tile_row * kDsmTileSize + r + 0.5) * grid.gsd;
          // A tower is 4 m x 4 m at the low corner of each 20 m square, giving 5 x 5 on the site.
          // For example, x = 43, y = 21 leaves remainders 3 and 1 and is tower; x = 45 leaves 5
          // and is ground.
          const bool tower = std::fmod(x, 20.0) < 4 && std::fmod(y, 20.0) < 4;
          tiles[tx][r * kDsmTileSize + c] = static_cast<float>(origin.z() + (tower ? 10 : 0));
        }
      }
    }
    return tiles;
  }

  static BenchSite& Get() {
    // Built on the first call and destroyed at program exit, so the photographs are written once,
    // before the caller's timed loop.
    static BenchSite site;
    return site;
  }
};

// Args: raster size, median views, occlusion test (0 / 1).
void BM_OrthoRender(benchmark::State& state) {
  BenchSite& site = BenchSite::Get();
  const RasterGrid grid = site.Grid(static_cast<int>(state.range(0)));
  const int median_views = static_cast<int>(state.range(1));
  const bool occlusion = state.range(2) != 0;
  const TileViewIndex index = BuildTileViewIndex(site.views, grid, 0, std::tan(75 * M_PI / 180),
                                                 kThreads, nullptr);
  HeightPyramid pyramid(grid);
  // All tile rows go in before the upper levels are built from them.
  for (int t = 0; t < grid.NumTileRows(); ++t) pyramid.AddTileRow(t, site.TileRow(grid, t));
  pyramid.BuildUpperLevels();
  const DsmTileRowLoader loader = [&](int t, std::vector<std::vector<float>>* tiles) {
    *tiles = site.TileRow(grid, t);
    return true;
  };
  const int tiles_x = grid.NumTileCols();
  for (auto _ : state) {
    // A new cache per iteration, so the decodes count in the measured time. Nine images of 2000 x
    // 2000 x 3 bytes need 108 MB, far below the 8 GiB budget, so none is evicted.
    ImageCache cache(8589934592ull, 1);
    DsmTileWindow window(&pyramid, TileRowRadius(64, grid));
    std::vector<std::vector<float>> heights;
    const std::vector<OrthoColorCorrection> corrections;
    for (int r = 0; r < grid.NumTileRows(); ++r) {
      // Making the heights, loading the window and zero-filling the outputs stay outside the
      // measurement; the real command's raster reading is not represented.
      state.PauseTiming();
      if (occlusion) {
        window.EnsureResident(r, loader);
      } else {
        heights = site.TileRow(grid, r);
      }
      std::vector<std::vector<uint8_t>> colors(tiles_x,
                                               std::vector<uint8_t>(3 * kDsmTileCells, 0));
      std::vector<uint64_t> hidden(tiles_x, 0);
      state.ResumeTiming();
      OrthoTileRowInputs row;
      row.grid = &grid;
      row.tile_row = r;
      // With the occlusion test the heights come from the window, which must already hold row r
      // through EnsureResident.
      row.heights = occlusion ? &window.Level0Row(r) : &heights;
      row.views = &site.views;
      row.index = &index;
      row.gps = &site.gps;
      row.enu = &site.enu;
      row.cache = &cache;
      row.median_views = median_views;
      row.occluder = occlusion ? &window : nullptr;
      // The empty list means no colour correction; the image references stay null, so no ids are
      // written.
      row.corrections = &corrections;
      row.colors = &colors;
      row.hidden = &hidden;
      // Rounded up so that at most kThreads tasks cover the row: 4 columns give 2 per task, hence
      // two tasks.
      const int per_task = (tiles_x + kThreads - 1) / kThreads;
      std::vector<std::future<void>> tasks;
      for (int first = 0; first < tiles_x; first += per_task) {
        tasks.push_back(std::async(std::launch::async, [&row, first, per_task, tiles_x] {
          for (int a = first; a < std::min(tiles_x, first + per_task); ++a) RenderOrthoTile(row, a);
        }));
      }
      // Joins the tasks before row and the output buffers they refer to go out of scope.
      for (std::future<void>& task : tasks) task.get();
    }
  }
  // The rate counts all raster cells over wall-clock time, since the tasks run on other threads
  // than the timed one.
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(grid.width) * grid.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OrthoRender)
    ->ArgsProduct({{1024, 4096}, {1, 3}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The nine full-resolution decodes a rendering run starts with, one after
// another as the image cache's mutex runs them: what a cold cache adds to
// BM_OrthoRender.
void BM_OrthoImageDecodes(benchmark::State& state) {
  BenchSite& site = BenchSite::Get();
  for (auto _ : state) {
    // Starting empty makes each Get below a miss, so each call decodes.
    ImageCache cache(8589934592ull, 1);
    for (size_t v = 0; v < site.views.size(); ++v) {
      benchmark::DoNotOptimize(cache.Get(v, site.views[v].image_path, kImageSize, kImageSize));
    }
  }
}
BENCHMARK(BM_OrthoImageDecodes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// gdalwarp -r cubic of the centre photograph onto the same grid, placed by
// 11 x 11 ground control points of its projection (thin-plate spline).
void BM_GdalwarpCubic(benchmark::State& state) {
  if (std::system("command -v gdalwarp > /dev/null 2>&1") != 0) {
    state.SkipWithError("gdalwarp not installed");
    return;
  }
  BenchSite& site = BenchSite::Get();
  const RasterGrid grid = site.Grid(static_cast<int>(state.range(0)));
  // Index 4 is i = 1, j = 1, the view straight above the site's centre.
  const RasterView& view = site.views[4];
  std::string gcps;
  std::vector<Eigen::Vector3d> utm;
  for (int j = 0; j <= 10; ++j) {
    for (int i = 0; i <= 10; ++i) {
      // The control points all lie at ground height, so the towers do not enter the warp.
      utm.emplace_back(grid.west + i * kSite / 10, grid.south + j * kSite / 10, site.origin.z());
    }
  }
  const std::vector<Eigen::Vector3d> enu = UtmToRasterEnu(site.enu, site.gps, utm, grid.zone, true);
  for (size_t k = 0; k < utm.size(); ++k) {
    const Eigen::Vector3d q = view.cam_from_world * enu[k];
    const std::optional<Eigen::Vector2d> xy =
        CameraModelImgFromCam(view.camera->model_id, view.camera->params, q);
    if (!xy) continue;
    // gdal_translate expects pixel, line, easting, northing; utm and enu share the index k.
    gcps += FormatString(" -gcp %.4f %.4f %.4f %.4f", xy->x(), xy->y(), utm[k].x(), utm[k].y());
  }
  const fs::path source = site.dir / "gcp_source.tif";
  const fs::path target = site.dir / "gdalwarp.tif";
  // The northern-hemisphere UTM codes: zone 32 gives EPSG:32632.
  const std::string epsg = "EPSG:326" + std::to_string(grid.zone);
  const std::string translate = "gdal_translate -q -of GTiff -a_srs " + epsg + gcps + " '" +
                                view.image_path + "' '" + source.string() + "'";
  // Runs once before the timed loop, so decoding the PNG is not part of the gdalwarp time.
  if (std::system(translate.c_str()) != 0) {
    state.SkipWithError("gdal_translate failed");
    return;
  }
  // The extent and size reproduce the grid exactly. The target file remains from the previous
  // raster size, so -overwrite is needed to create it anew. The time includes process start,
  // reading and LZW-compressed writing, unlike BM_OrthoRender, which writes no raster.
  const std::string warp =
      FormatString("gdalwarp -q -overwrite -tps -r cubic -t_srs %s -te %.4f %.4f %.4f %.4f "
                   "-ts %d %d -co TILED=YES -co COMPRESS=LZW '%s' '%s'",
                   epsg.c_str(), grid.west, grid.south, grid.west + kSite, grid.south + kSite,
                   grid.width, grid.height, source.string().c_str(), target.string().c_str());
  for (auto _ : state) {
    if (std::system(warp.c_str()) != 0) {
      state.SkipWithError("gdalwarp failed");
      return;
    }
  }
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(grid.width) * grid.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GdalwarpCubic)->Arg(1024)->Arg(4096)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace sfmkit
