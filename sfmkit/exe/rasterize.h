// Raster grids and files of the raster products (surface and terrain
// models, their colour renderings, orthophotos): tiled TIFF files written
// through OpenImageIO, georeferenced by a world file (".tfw") and a
// projection file (".prj", WGS 84 / UTM) beside them; no geographic tags sit
// in the TIFF itself.
//
// Grid convention: row 0 is the northern edge; the centre of pixel (col, row)
// lies at easting west + (col + 0.5) gsd and northing
// south + (height - row - 0.5) gsd. Rasters are handled in tiles of
// kDsmTileSize² pixels, tile (tx, ty) starting at pixel (256 tx, 256 ty) and
// clipped at the eastern and southern edges. An in-memory height tile is a
// full buffer of 65,536 floats, row-major with a row stride of 256, NaN where
// there is no value; a colour tile holds 65,536 RGB triples in that order.
//
// Failures are logged at error level and reported as false (or an empty
// handle); nothing here throws. One thread per file at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <OpenImageIO/imageio.h>

#include <Eigen/Core>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/mvs/dsm_terrain.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

inline constexpr int kDsmTileSize = 256;
inline constexpr size_t kDsmTileCells = static_cast<size_t>(kDsmTileSize) * kDsmTileSize;

struct RasterGrid {
  int width = 0;
  int height = 0;
  // UTM easting of the western edge of column 0 and northing of the
  // southern edge of the last row, metres.
  double west = 0;
  double south = 0;
  // Edge length of a square pixel, metres.
  double gsd = 1.0;
  int zone = 0;
  bool north = true;

  int NumTileCols() const { return (width + kDsmTileSize - 1) / kDsmTileSize; }
  int NumTileRows() const { return (height + kDsmTileSize - 1) / kDsmTileSize; }
  // Pixel rows of tile row r (the last one may be clipped).
  int TileRowHeight(int tile_row) const {
    return std::min(kDsmTileSize, height - tile_row * kDsmTileSize);
  }
  // Continuous (col, row) of a UTM position: pixel (c, r) spans
  // [c, c + 1) x [r, r + 1).
  std::pair<double, double> WorldToPixel(double x, double y) const {
    return {(x - west) / gsd, height - (y - south) / gsd};
  }
};

// Creates and opens `path` for writing a width x height raster of
// `channels` samples of `type`, tiled 256 x 256, with the "compression"
// attribute (empty when null). On failure ("Cannot create TIFF: ",
// "Cannot open TIFF: ") `output` is left empty. The caller writes tiles and
// closes the output.
void WriteGeoTiff(std::unique_ptr<OIIO::ImageOutput>* output, const std::string& path, int width,
                  int height, int channels, OIIO::TypeDesc type, const char* compression);

// Writes the ".tfw" and ".prj" sidecars of a raster (its extension
// replaced). Returns false, with "Cannot write world file: " and the path,
// when either cannot be written whole.
bool WriteWorldFiles(const std::string& raster_path, double gsd, double west, double south,
                     uint64_t rows, int zone, bool north);

// Reads both sidecars back; `rows` is the raster's height.
bool ReadWorldFiles(const std::string& raster_path, double* gsd, double* west, double* south,
                    uint64_t rows, int* zone, bool* north);

// The grid of a raster from its size and its sidecars.
bool ReadDsmGrid(const std::string& raster_path, RasterGrid* grid);

// The height tile at pixel (x0, y0) of a width x height raster, channel 0 as
// floats; NaN outside the raster. Falls back to scanlines for untiled files.
bool ReadDsmTile(OIIO::ImageInput* input, int x0, int y0, int width, int height,
                 std::vector<float>* tile);

// Every tile of tile row r, west to east.
bool ReadDsmTileRow(OIIO::ImageInput* input, int tile_row, int width, int height,
                    std::vector<std::vector<float>>* tiles);

// The terrain tile at pixel (x0, y0) of the terrain raster, whose pixels are
// the terrain's lattice nodes, north up (raster row 0 is the northernmost
// node row). Nodes outside the data (class kOutside) and cells beyond the
// lattice are NaN.
void ExtractDtmTile(const ClothGroundResult& terrain, int x0, int y0, std::vector<float>* tile);

// Writes every tile of the terrain raster into an output opened for a
// float raster of the lattice's size ("Failed writing DTM tile: ").
bool WriteDtmTiles(OIIO::ImageOutput* output, const ClothGroundResult& terrain);

// The sidecars of the terrain raster: node centres become pixel centres.
bool WriteDtmWorldFiles(const std::string& raster_path, const ClothGrid& grid, int zone,
                        bool north);

// Colour-codes a height tile: blue at `min` through cyan, green and yellow
// to red at min + range; NaN stays black.
void ColorizeHeightTile(const std::vector<float>& heights, float min, float range,
                        std::vector<uint8_t>* colors);

// --- Views per raster tile ---
//
// The source images that can see a raster tile from above. The sparse
// model's world frame is the local ENU frame of the run's origin; the raster
// is in UTM. A view is referred to by its index in the view list.

class RasterStageReporter;

struct RasterView {
  uint32_t image_id = 0;
  Rigid3d cam_from_world;
  // The image's camera in the model (not owned: the model outlives the list).
  const Camera* camera = nullptr;
  std::string image_path;
  // Easting, northing and ellipsoidal height of the projection centre; zero
  // until CheckViewUtmZone fills it.
  Eigen::Vector3d utm_center = Eigen::Vector3d::Zero();
  // Projection centre in the ENU world frame.
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
};

// Per tile (row-major, tile (row, col) at row * tiles_x + col) the views
// whose padded footprint touches it, nearest UTM centre first, equal
// distances by lower view index.
using TileViewIndex = std::vector<std::vector<uint64_t>>;

// `image_path` when given; else the "images" folder inside the sparse model
// folder when it exists, else the "images" folder beside it.
std::string ResolveImageDir(const std::string& reconstruction_path,
                            const std::string& image_path);

// The posed images whose file exists in `image_dir` and whose optical axis
// lies within max_nadir_deg of world-down, in ascending image id. False,
// with the counts of unposed, missing and oblique images, when none is left.
bool SelectNadirViews(const Reconstruction& reconstruction, const std::string& image_dir,
                      double max_nadir_deg, std::vector<RasterView>* views);

// Fills every view's utm_center from its ENU centre (frame origin in
// degrees and metres), in the raster's hemisphere. Throws when the cameras
// fall into another zone than the raster's (most cameras decide).
void CheckViewUtmZone(const GPSTransform& gps, double latitude, double longitude,
                      double altitude, int expected_zone, bool north,
                      std::vector<RasterView>* views);

// Appends the heights (not NaN) of every 8th pixel of every 8th row of a
// full height tile.
void SampleTileHeights(const std::vector<float>& tile, std::vector<float>* samples);

// The 1st-percentile height of the samples (not empty; taken over).
double GroundPlanePercentile(std::vector<float> samples);

// Projects every view's image footprint onto the plane at ENU height
// ground_height (reach limited to max_reach_factor times the camera's
// height above it), pads it and lists the view in every tile it touches.
// Sorting runs in num_tasks (>= 1) tasks; `reporter`, when set, counts views.
TileViewIndex BuildTileViewIndex(const std::vector<RasterView>& views, const RasterGrid& grid,
                                 double ground_height, double max_reach_factor, int num_tasks,
                                 RasterStageReporter* reporter);

// The sidecar path of a raster: its extension replaced by `extension`.
std::string RasterSidecarPath(const std::string& raster_path, const std::string& extension);

}  // namespace sfmkit
