/*
 * Writes height and colour rasters as tiled TIFFs with text sidecars holding their position, and
 * reads both back into the same west, south and pixel size. WriteGeoTiff hands an open output to
 * the caller, who supplies tiles of fixed size. WriteWorldFiles and ReadWorldFiles are inverses
 * that need the same row count, because the sidecar stores the top pixel while callers keep the
 * southern edge. ReadDsmGrid joins image size and sidecars, ReadDsmTile fills one padded tile, and
 * the terrain functions turn a lattice stored south to north into the same north-up tiles.
 */
#include "sfmkit/exe/rasterize.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string ProjectionText(int zone, bool north) {
  std::string text = "PROJCS[\"WGS 84 / UTM zone " + std::to_string(zone) + (north ? "N" : "S");
  text += "\",GEOGCS[\"GCS_WGS_1984\",";
  text += "DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298.257223563]],";
  text += "PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.0174532925199433]],";
  text += "PROJECTION[\"Transverse_Mercator\"],";
  text += "PARAMETER[\"latitude_of_origin\",0],";
  // Zones are 6 degrees wide and count eastwards: zone 1 gives -177 and zone 33 gives 6 * 33 - 183
  // = 15.
  text += "PARAMETER[\"central_meridian\"," + std::to_string(6 * zone - 183) + "],";
  text += "PARAMETER[\"scale_factor\",0.9996],";
  text += "PARAMETER[\"false_easting\",500000],";
  text += "PARAMETER[\"false_northing\"," + std::string(north ? "0" : "10000000") + "],";
  text += "UNIT[\"Metre\",1]]";
  return text;
}

// Writes the text whole: into the temporary path, then renamed into place.
bool WriteTextFile(const std::string& path, const std::string& text) {
  const std::filesystem::path temp = MakeTempPath(path);
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << text;
    // Closed by hand so that the last flush happens while the stream state can still be tested;
    // left to the destructor, a full disk would go unnoticed and a cut-off file would be renamed
    // into place.
    file.close();
    if (!file) {
      std::filesystem::remove(temp);
      return false;
    }
  }
  try {
    ReplaceFileAtomically(path, temp);
  } catch (const std::filesystem::filesystem_error&) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return false;
  }
  return true;
}

}  // namespace

std::string RasterSidecarPath(const std::string& raster_path, const std::string& extension) {
  return std::filesystem::path(raster_path).replace_extension(extension).string();
}

void WriteGeoTiff(std::unique_ptr<OIIO::ImageOutput>* output, const std::string& path, int width,
                  int height, int channels, OIIO::TypeDesc type, const char* compression) {
  // Emptied first, so that each early return below leaves the caller a null output to test.
  output->reset();
  OIIO::ImageSpec spec(width, height, channels, type);
  spec.tile_width = kDsmTileSize;
  spec.tile_height = kDsmTileSize;
  spec.attribute("compression", compression != nullptr ? compression : "");
  std::unique_ptr<OIIO::ImageOutput> created = OIIO::ImageOutput::create(path);
  if (!created) {
    LOG(ERROR) << "Cannot create TIFF: " << OIIO::geterror();
    return;
  }
  if (!created->open(path, spec, OIIO::ImageOutput::Create)) {
    LOG(ERROR) << "Cannot open TIFF: " << created->geterror();
    return;
  }
  *output = std::move(created);
}

bool WriteWorldFiles(const std::string& raster_path, double gsd, double west, double south,
                     uint64_t rows, int zone, bool north) {
  // The last two lines are the centre of the top-left pixel, not its corner. With gsd 0.5, south
  // 100 and 4 rows the northing is (4 - 0.5) * 0.5 + 100 = 101.75, a quarter metre below the
  // northern edge at 102.
  const std::string world =
      FormatString("%.10f\n%.10f\n%.10f\n%.10f\n%.10f\n%.10f\n", gsd, 0.0, 0.0, -gsd,
                   west + gsd * 0.5, (static_cast<double>(rows) - 0.5) * gsd + south);
  for (const auto& [extension, text] :
       {std::pair<std::string, std::string>{".tfw", world}, {".prj", ProjectionText(zone, north)}}) {
    const std::string path = RasterSidecarPath(raster_path, extension);
    if (!WriteTextFile(path, text)) {
      LOG(ERROR) << "Cannot write world file: " << path;
      return false;
    }
  }
  return true;
}

bool ReadWorldFiles(const std::string& raster_path, double* gsd, double* west, double* south,
                    uint64_t rows, int* zone, bool* north) {
  const std::string world_path = RasterSidecarPath(raster_path, ".tfw");
  std::ifstream world(world_path);
  if (!world) {
    LOG(ERROR) << "Cannot open world file: " << world_path;
    return false;
  }
  double values[6];
  for (double& value : values) {
    if (!(world >> value)) {
      LOG(ERROR) << "Cannot parse world file: " << world_path;
      return false;
    }
  }
  // The two rotation terms and the negative row step are parsed but not used. From A and the
  // top-left centre (C, F) the edges follow by undoing the writer: 0.5 and 101.75 over 4 rows give
  // south = 101.75 + 0.25 - 2 = 100.
  const double A = values[0];
  const double C = values[4];
  const double F = values[5];

  const std::string prj_path = RasterSidecarPath(raster_path, ".prj");
  std::ifstream prj(prj_path, std::ios::binary);
  if (!prj) {
    LOG(ERROR) << "Cannot open projection file: " << prj_path;
    return false;
  }
  std::stringstream buffer;
  buffer << prj.rdbuf();
  const std::string text = buffer.str();
  static const std::string kPhrase = "UTM zone ";
  const size_t at = text.size() < kPhrase.size() ? std::string::npos : text.find(kPhrase);
  if (at == std::string::npos) {
    LOG(ERROR) << "Cannot parse UTM zone from PRJ file";
    return false;
  }
  const char* start = text.c_str() + at + kPhrase.size();
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(start, &end, 10);
  if (end == start || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
    LOG(ERROR) << "Cannot parse UTM zone from PRJ file";
    return false;
  }
  // The hemisphere letter comes right after the digits: "33N" parses as 33 and stops at 'N'. Any
  // other character, or the end of the text, gives north = false.
  size_t after = at + kPhrase.size();
  while (after < text.size() && text[after] >= '0' && text[after] <= '9') ++after;

  *gsd = A;
  *west = C - A * 0.5;
  *south = F + A * 0.5 - static_cast<double>(rows) * A;
  *zone = static_cast<int>(parsed);
  *north = after < text.size() && text[after] == 'N';
  return true;
}

bool ReadDsmGrid(const std::string& raster_path, RasterGrid* grid) {
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(raster_path);
  if (!input) {
    LOG(ERROR) << "Cannot open DSM: " << OIIO::geterror();
    return false;
  }
  // The size is stored before the sidecars are read, because the southern edge is computed from
  // the height.
  grid->width = input->spec().width;
  grid->height = input->spec().height;
  input->close();
  return ReadWorldFiles(raster_path, &grid->gsd, &grid->west, &grid->south,
                        static_cast<uint64_t>(grid->height), &grid->zone, &grid->north);
}

bool ReadDsmTile(OIIO::ImageInput* input, int x0, int y0, int width, int height,
                 std::vector<float>* tile) {
  // The buffer is always a whole tile; cells the raster does not reach keep this NaN.
  tile->assign(kDsmTileCells, kNaN);
  const int cols = std::min(kDsmTileSize, width - x0);
  const int rows = std::min(kDsmTileSize, height - y0);
  // A tile wholly outside the raster is a success and stays all NaN.
  if (cols <= 0 || rows <= 0) return true;
  constexpr OIIO::stride_t kPixelStride = sizeof(float);
  // Rows are a full tile apart even when the tile is clipped, so cell (r, c) is at r * 256 + c for
  // every tile.
  constexpr OIIO::stride_t kRowStride = sizeof(float) * kDsmTileSize;
  if (input->read_tiles(0, 0, x0, x0 + cols, y0, y0 + rows, 0, 1, 0, 1, OIIO::TypeDesc::FLOAT,
                        tile->data(), kPixelStride, kRowStride)) {
    return true;
  }
  (void)input->geterror();  // The tiled read's error does not concern the fallback.
  const int channels = std::max(1, input->spec().nchannels);
  // Scanlines arrive at full raster width with all channels interleaved, so the copy below steps
  // by the channel count to pick channel 0.
  std::vector<float> row(static_cast<size_t>(width) * channels);
  for (int r = 0; r < rows; ++r) {
    if (!input->read_scanline(y0 + r, 0, OIIO::TypeDesc::FLOAT, row.data())) {
      LOG(ERROR) << "Failed to read DSM row " << (y0 + r);
      return false;
    }
    for (int c = 0; c < cols; ++c) {
      (*tile)[static_cast<size_t>(r) * kDsmTileSize + c] =
          row[static_cast<size_t>(x0 + c) * channels];
    }
  }
  return true;
}

bool ReadDsmTileRow(OIIO::ImageInput* input, int tile_row, int width, int height,
                    std::vector<std::vector<float>>* tiles) {
  // Rounded up to include a clipped last tile: width 600 gives 855 / 256 = 3 tiles.
  tiles->resize((width + kDsmTileSize - 1) / kDsmTileSize);
  for (size_t i = 0; i < tiles->size(); ++i) {
    const int x0 = static_cast<int>(i) * kDsmTileSize;
    const int y0 = tile_row * kDsmTileSize;
    if (!ReadDsmTile(input, x0, y0, width, height, &(*tiles)[i])) {
      LOG(ERROR) << "Failed reading DSM tile at " << x0 << "," << y0;
      return false;
    }
  }
  return true;
}

void ExtractDtmTile(const ClothGroundResult& terrain, int x0, int y0, std::vector<float>* tile) {
  tile->assign(kDsmTileCells, kNaN);
  const ClothGrid& grid = terrain.grid;
  const int rows = std::min(kDsmTileSize, grid.height - y0);
  const int cols = std::min(kDsmTileSize, grid.width - x0);
  for (int i = 0; i < rows; ++i) {
    // Lattice rows run south to north and raster rows north to south: with 10 node rows, raster
    // row 0 takes node row 9.
    const size_t node_row = static_cast<size_t>(grid.height - 1 - (y0 + i));
    for (int j = 0; j < cols; ++j) {
      const size_t node = node_row * static_cast<size_t>(grid.width) + (x0 + j);
      // Other classes, voids included, do carry a height into the raster.
      if (terrain.classes[node] == ClothNodeClass::kOutside) continue;
      (*tile)[static_cast<size_t>(i) * kDsmTileSize + j] = terrain.heights[node];
    }
  }
}

bool WriteDtmTiles(OIIO::ImageOutput* output, const ClothGroundResult& terrain) {
  std::vector<float> tile;
  for (int y0 = 0; y0 < terrain.grid.height; y0 += kDsmTileSize) {
    for (int x0 = 0; x0 < terrain.grid.width; x0 += kDsmTileSize) {
      ExtractDtmTile(terrain, x0, y0, &tile);
      if (!output->write_tile(x0, y0, 0, OIIO::TypeDesc::FLOAT, tile.data())) {
        LOG(ERROR) << "Failed writing DTM tile: " << output->geterror();
        return false;
      }
    }
  }
  return true;
}

bool WriteDtmWorldFiles(const std::string& raster_path, const ClothGrid& grid, int zone,
                        bool north) {
  // Pixel edges lie half a cell outside the node centres: origin_x 100 at res 0.5 gives west
  // 99.75, and pixel 0 is centred on 100 again.
  return WriteWorldFiles(raster_path, grid.res, grid.origin_x - grid.res / 2,
                         grid.origin_y - grid.res / 2, static_cast<uint64_t>(grid.height), zone,
                         north);
}

void ColorizeHeightTile(const std::vector<float>& heights, float min, float range,
                        std::vector<uint8_t>* colors) {
  // Zero is black, which is what NaN cells keep, as do cells past the end of a short height
  // buffer.
  colors->assign(3 * kDsmTileCells, 0);
  for (size_t i = 0; i < kDsmTileCells && i < heights.size(); ++i) {
    const float h = heights[i];
    if (std::isnan(h)) continue;
    // Heights outside the range are clamped below. With a zero range a height above the minimum
    // divides to infinity and ends up red.
    double t = static_cast<double>((h - min) / range);
    // A zero range leaves 0 / 0 at the minimum: colour it as the minimum.
    if (std::isnan(t)) t = 0;
    t = std::clamp(t, 0.0, 1.0);
    uint8_t* rgb = colors->data() + 3 * i;
    // Truncates rather than rounds: t = 0.125 gives a green of 0.5 * 255 = 127.5, stored as 127.
    const auto level = [](double v) { return static_cast<uint8_t>(std::trunc(v * 255)); };
    // Each quarter of the range moves one channel and holds the other two, and neighbouring
    // quarters meet in the same colour: at t = 0.25 both formulas give (0, 255, 255).
    if (t < 0.25) {
      rgb[0] = 0, rgb[1] = level(t * 4), rgb[2] = 255;
    } else if (t < 0.5) {
      rgb[0] = 0, rgb[1] = 255, rgb[2] = level(1 - (t - 0.25) * 4);
    } else if (t < 0.75) {
      rgb[0] = level((t - 0.5) * 4), rgb[1] = 255, rgb[2] = 0;
    } else {
      rgb[0] = 255, rgb[1] = level(1 - (t - 0.75) * 4), rgb[2] = 0;
    }
  }
}

}  // namespace sfmkit
