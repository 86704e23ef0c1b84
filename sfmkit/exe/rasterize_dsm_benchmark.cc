// Surface-model rasterisation of 1e5, 1e6 and 1e7 points at 0.1 m cells,
// beside gdal_grid's "invdistnn" (radius 1 m = max_nn_distance, 16 points)
// and "nearest" on the same points (a CSV read through an OGR VRT), and the
// colour rendering of the resulting surface model beside gdaldem
// color-relief with the same ramp. The points sample the survey layout
// (flat ground with three flat-roofed boxes per 30 m block) tiled over a
// square of sqrt(n) / 4 metres, 0.25 m apart with 2 cm noise. Reported: wall
// seconds, cells per second and the RMS height error of the finite cells
// against the true surface, also over the cells at least two cells from a
// box outline, and the share of cells with a height.
//
//   sfmkit_exe_benchmark --benchmark_filter='Dsm'
//
// Our rasteriser is timed without its tile sink (error measure and file
// output); the GDAL tools are timed as whole processes, reading the CSV
// and writing their GeoTIFF.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <OpenImageIO/imageio.h>

#include "sfmkit/exe/height_pyramid.h"
#include "sfmkit/exe/rasterize_dsm.h"
#include "sfmkit/testing/ground_survey.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

constexpr double kGsd = 0.1;
constexpr double kBlock = 30;
const std::vector<SurveyBox> kBoxes = {{5, 6, 6, 5, 4}, {16, 17, 7, 6, 8}, {20, 4, 5, 4, 3}};
// Offsets that keep the coordinates UTM-like.
constexpr double kEast = 500000;
constexpr double kNorth = 5000000;
constexpr double kGround = 400;

double Truth(double x, double y) {
  const double bx = std::fmod(x - kEast, kBlock);
  const double by = std::fmod(y - kNorth, kBlock);
  const SurveyBox* box = FindSurveyBox(kBoxes, bx, by);
  return kGround + (box != nullptr ? box->height : 0);
}

struct Cloud {
  std::vector<Eigen::Vector3d> points;
  fs::path folder;
  std::string vrt;
};

const Cloud& CloudOf(int64_t n) {
  static std::map<int64_t, Cloud> clouds;
  auto it = clouds.find(n);
  if (it != clouds.end()) return it->second;
  Cloud& cloud = clouds[n];
  const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
  std::mt19937 random(5);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  std::normal_distribution<double> noise(0, 0.02);
  cloud.points.reserve(static_cast<size_t>(side) * side);
  for (int i = 0; i < side; ++i) {
    for (int j = 0; j < side; ++j) {
      const double x = kEast + 0.25 * i + jitter(random);
      const double y = kNorth + 0.25 * j + jitter(random);
      cloud.points.emplace_back(x, y, Truth(x, y) + noise(random));
    }
  }
  cloud.folder = fs::temp_directory_path() / ("dsm_benchmark_" + std::to_string(n));
  fs::create_directories(cloud.folder);
  {
    std::ofstream csv(cloud.folder / "points.csv");
    csv << "x,y,z\n";
    for (const Eigen::Vector3d& p : cloud.points) {
      csv << FormatString("%.3f,%.3f,%.3f\n", p.x(), p.y(), p.z());
    }
  }
  cloud.vrt = (cloud.folder / "points.vrt").string();
  std::ofstream(cloud.vrt) << "<OGRVRTDataSource><OGRVRTLayer name=\"points\"><SrcDataSource>"
                           << (cloud.folder / "points.csv").string()
                           << "</SrcDataSource><GeometryType>wkbPoint</GeometryType>"
                              "<GeometryField encoding=\"PointFromColumns\" x=\"x\" y=\"y\" "
                              "z=\"z\"/></OGRVRTLayer></OGRVRTDataSource>\n";
  return cloud;
}

RasterGrid GridOf(const Cloud& cloud) {
  const DsmGridExtent extent = ComputeDsmGridExtent(cloud.points, kGsd);
  RasterGrid grid;
  grid.width = static_cast<int>(extent.width);
  grid.height = static_cast<int>(extent.height);
  grid.west = extent.west;
  grid.south = extent.south;
  grid.gsd = kGsd;
  return grid;
}

// Accumulates the squared error of finite cells against the truth.
struct ErrorMeasure {
  double sum = 0;
  uint64_t finite = 0;
  uint64_t cells = 0;
  // Cells at least two cells from a box outline.
  double interior_sum = 0;
  uint64_t interior = 0;
  void Add(const RasterGrid& grid, int col, int row, float h) {
    ++cells;
    if (std::isnan(h)) return;
    const double x = grid.west + (col + 0.5) * grid.gsd;
    const double y = grid.south + (grid.height - row - 0.5) * grid.gsd;
    const double truth = Truth(x, y);
    const double e = h - truth;
    sum += e * e;
    ++finite;
    const double d = 2 * kGsd;
    for (const auto& [ox, oy] : {std::pair<double, double>{-d, -d}, {-d, d}, {d, -d}, {d, d}}) {
      if (Truth(x + ox, y + oy) != truth) return;
    }
    interior_sum += e * e;
    ++interior;
  }
  void Report(benchmark::State& state, double seconds) const {
    state.counters["seconds"] = seconds;
    state.counters["cells_per_s"] = static_cast<double>(cells) / seconds;
    state.counters["rms_m"] = finite > 0 ? std::sqrt(sum / finite) : NAN;
    state.counters["rms_interior_m"] = interior > 0 ? std::sqrt(interior_sum / interior) : NAN;
    state.counters["covered"] = cells > 0 ? static_cast<double>(finite) / cells : 0;
  }
};

// Writes a surface model of our rasteriser for the colour benchmarks.
std::string OurDsmPath(const Cloud& cloud) { return (cloud.folder / "ours.tif").string(); }

void BM_DsmRasterize(benchmark::State& state) {
  const Cloud& cloud = CloudOf(state.range(0));
  const RasterGrid grid = GridOf(cloud);
  for (auto _ : state) {
    DsmRasterizeInput input;
    input.points = &cloud.points;
    input.grid = grid;
    input.num_threads = GetEffectiveNumThreads(-1);
    HeightPyramid pyramid(grid);
    DsmRasterStats stats;
    ErrorMeasure measure;
    std::unique_ptr<OIIO::ImageOutput> output;
    WriteGeoTiff(&output, OurDsmPath(cloud), grid.width, grid.height, 1, OIIO::TypeDesc::FLOAT,
                 "lzw");
    // Time spent in the sink (error measure and file output), not counted.
    double write_seconds = 0;
    Timer timer;
    timer.Start();
    RasterizeDsm(
        input, &pyramid, nullptr,
        [&](int tile_row, const std::vector<std::vector<float>>& tiles) {
          Timer write;
          write.Start();
          for (size_t k = 0; k < tiles.size(); ++k) {
            for (int i = 0; i < grid.TileRowHeight(tile_row); ++i) {
              for (int n = 0; n < 256 && 256 * static_cast<int>(k) + n < grid.width; ++n) {
                measure.Add(grid, 256 * static_cast<int>(k) + n, 256 * tile_row + i,
                            tiles[k][static_cast<size_t>(i) * 256 + n]);
              }
            }
          }
          for (size_t k = 0; k < tiles.size(); ++k) {
            output->write_tile(256 * static_cast<int>(k), 256 * tile_row, 0,
                               OIIO::TypeDesc::FLOAT, tiles[k].data());
          }
          write_seconds += write.ElapsedSeconds();
          return true;
        },
        nullptr, &stats);
    const double seconds = timer.ElapsedSeconds() - write_seconds;
    output->close();
    measure.Report(state, seconds);
    state.SetIterationTime(seconds);
    state.counters["min_height"] = stats.min_height;
    state.counters["max_height"] = stats.max_height;
  }
}

int Run(const std::string& command) { return std::system(command.c_str()); }

// gdal_grid with `algorithm` on the same grid; its raster is read back for
// the error.
void GdalGrid(benchmark::State& state, const std::string& algorithm, const std::string& tag) {
  const Cloud& cloud = CloudOf(state.range(0));
  const RasterGrid grid = GridOf(cloud);
  const std::string out = (cloud.folder / (tag + ".tif")).string();
  for (auto _ : state) {
    Timer timer;
    timer.Start();
    const std::string command = FormatString(
        "GDAL_NUM_THREADS=ALL_CPUS gdal_grid -q -a %s -txe %.6f %.6f -tye %.6f %.6f "
        "-outsize %d %d -ot Float32 -of GTiff -co TILED=YES -co COMPRESS=LZW -l points '%s' "
        "'%s'",
        algorithm.c_str(), grid.west, grid.west + grid.width * kGsd,
        grid.south + grid.height * kGsd, grid.south, grid.width, grid.height, cloud.vrt.c_str(),
        out.c_str());
    if (Run(command) != 0) {
      state.SkipWithError("gdal_grid failed");
      return;
    }
    const double seconds = timer.ElapsedSeconds();
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(out);
    std::vector<float> heights(static_cast<size_t>(grid.width) * grid.height);
    input->read_image(0, 0, 0, 1, OIIO::TypeDesc::FLOAT, heights.data());
    input->close();
    ErrorMeasure measure;
    for (int r = 0; r < grid.height; ++r) {
      for (int c = 0; c < grid.width; ++c) {
        measure.Add(grid, c, r, heights[static_cast<size_t>(r) * grid.width + c]);
      }
    }
    measure.Report(state, seconds);
    state.SetIterationTime(seconds);
  }
}

void BM_DsmGdalGridInvDistNN(benchmark::State& state) {
  GdalGrid(state, "invdistnn:power=2.0:radius=1.0:max_points=16:nodata=nan", "invdistnn");
}

void BM_DsmGdalGridNearest(benchmark::State& state) {
  GdalGrid(state, "nearest:radius1=1.0:radius2=1.0:nodata=nan", "nearest");
}

// The colour stage: our tiles read back, coloured and written as a 3 x u8
// raster, beside gdaldem color-relief with the same ramp.
void BM_DsmColoredMap(benchmark::State& state) {
  const Cloud& cloud = CloudOf(state.range(0));
  const RasterGrid grid = GridOf(cloud);
  const std::string dsm = OurDsmPath(cloud);
  if (!fs::exists(dsm)) {
    state.SkipWithError("run BM_DsmRasterize first");
    return;
  }
  const float min = kGround - 0.2f;
  const float range = 8.4f;
  for (auto _ : state) {
    Timer timer;
    timer.Start();
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(dsm);
    std::unique_ptr<OIIO::ImageOutput> output;
    WriteGeoTiff(&output, (cloud.folder / "ours_colored.tif").string(), grid.width, grid.height,
                 3, OIIO::TypeDesc::UINT8, "lzw");
    std::vector<float> tile;
    std::vector<uint8_t> colors;
    for (int y0 = 0; y0 < grid.height; y0 += 256) {
      for (int x0 = 0; x0 < grid.width; x0 += 256) {
        ReadDsmTile(input.get(), x0, y0, grid.width, grid.height, &tile);
        ColorizeHeightTile(tile, min, range, &colors);
        output->write_tile(x0, y0, 0, OIIO::TypeDesc::UINT8, colors.data());
      }
    }
    output->close();
    input->close();
    const double seconds = timer.ElapsedSeconds();
    state.counters["seconds"] = seconds;
    state.counters["cells_per_s"] = static_cast<double>(grid.width) * grid.height / seconds;
    state.SetIterationTime(seconds);
  }
}

void BM_DsmGdaldemColorRelief(benchmark::State& state) {
  const Cloud& cloud = CloudOf(state.range(0));
  const RasterGrid grid = GridOf(cloud);
  const std::string dsm = OurDsmPath(cloud);
  if (!fs::exists(dsm)) {
    state.SkipWithError("run BM_DsmRasterize first");
    return;
  }
  const std::string ramp = (cloud.folder / "ramp.txt").string();
  const double min = kGround - 0.2, range = 8.4;
  std::ofstream(ramp) << FormatString(
      "%.3f 0 0 255\n%.3f 0 255 255\n%.3f 0 255 0\n%.3f 255 255 0\n%.3f 255 0 0\nnv 0 0 0\n",
      min, min + range / 4, min + range / 2, min + 3 * range / 4, min + range);
  for (auto _ : state) {
    Timer timer;
    timer.Start();
    if (Run("GDAL_NUM_THREADS=ALL_CPUS gdaldem color-relief -q -co TILED=YES -co COMPRESS=LZW '" +
            dsm + "' '" + ramp + "' '" + (cloud.folder / "gdal_colored.tif").string() + "'") !=
        0) {
      state.SkipWithError("gdaldem failed");
      return;
    }
    const double seconds = timer.ElapsedSeconds();
    state.counters["seconds"] = seconds;
    state.counters["cells_per_s"] = static_cast<double>(grid.width) * grid.height / seconds;
    state.SetIterationTime(seconds);
  }
}

#define DSM_BENCHMARK(name) \
  BENCHMARK(name)->Arg(100000)->Arg(1000000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond)

DSM_BENCHMARK(BM_DsmRasterize);
DSM_BENCHMARK(BM_DsmGdalGridInvDistNN);
DSM_BENCHMARK(BM_DsmGdalGridNearest);
DSM_BENCHMARK(BM_DsmColoredMap);
DSM_BENCHMARK(BM_DsmGdaldemColorRelief);

}  // namespace
}  // namespace sfmkit
