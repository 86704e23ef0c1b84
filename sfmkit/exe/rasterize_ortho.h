// Orthophotos: the decoded-image cache of the raster commands, the colour
// samples that feed the orthophoto colour balance, the rendering of one
// orthophoto tile and the "generate_ortho" command.
//
// The orthophoto lies on the surface model's grid (RasterGrid, rasterize.h):
// every DSM cell with a height is carried from UTM into the sparse model's
// ENU world, projected into the views that see it steeply from above, and
// coloured from them; cells without a height, or seen by no view, stay black
// with image id 0. Views are referred to by their index in the RasterView
// list; images are keyed by that index in the image cache.
//
// Image positions are continuous pixel coordinates: pixel (c, r) covers
// [c, c + 1) x [r, r + 1), so samplers subtract 0.5 to address pixel
// centres. Decoded images hold 8-bit blue, green, red pixels; every sampler
// here returns red, green, blue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include "sfmkit/exe/height_pyramid.h"
#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/rasterize.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/mvs/ortho_color_balance.h"
#include "sfmkit/scene/camera.h"

namespace sfmkit {

// --- Image cache ---
//
// Decoded photographs under a byte budget, least recently used evicted
// first, optionally decoded at 1/2, 1/4 or 1/8 of their size. A photograph
// that cannot be decoded, or whose decoded size does not match its camera,
// is refused once with a warning and cached as an empty image. One mutex is
// held across a whole Get, decode included: decodes through one cache run one
// at a time, and a thread asking for an image being decoded waits for it and
// then finds it cached. Returned images share the cached pixels and stay
// valid after the cache has evicted them or is gone.
class ImageCache {
 public:
  // `reduce` must be 1, 2, 4 or 8 (a precondition failure otherwise).
  ImageCache(uint64_t max_bytes, int reduce);
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The image of `key`, decoding `path` on a miss. `width` and `height` are
  // the camera's full-resolution size: the decoded size must equal
  // size / reduce, exactly at reduce 1 and within one pixel otherwise. May
  // return an empty image. Safe to call from many threads.
  cv::Mat Get(uint64_t key, const std::string& path, int width, int height);

 private:
  struct Entry {
    cv::Mat image;
    std::list<uint64_t>::iterator lru_pos;
  };

  std::unordered_map<uint64_t, Entry> entries_;
  // Most recently used first.
  std::list<uint64_t> lru_;
  uint64_t used_bytes_ = 0;
  const uint64_t max_bytes_;
  const int reduce_;
  std::mutex mutex_;
};

// --- Colour samples for the colour balance ---

struct OrthoColorSamplingOptions {
  // Most images sampled per lattice point.
  int max_views = 6;
  // Budget of image pairs over all points; sets the lattice spacing.
  uint64_t max_pairs = 1000000;
  // Cells of the flatness window and of the sampling footprint; also the
  // smallest lattice spacing.
  int block_cells = 8;
  // Largest height range in the flatness window, metres.
  double max_block_relief = 0.5;
  // Images are decoded at 1/image_reduce of their size.
  int image_reduce = 4;
  // Budget of the sampling's own image cache, bytes.
  uint64_t cache_bytes = 2147483648ull;
  // A window whose mean in any channel is at or below dark_dn, or holding any
  // value at or above saturated_dn, is clipped.
  int dark_dn = 2;
  int saturated_dn = 250;

  // Tests the fields in order; logs the first failure and returns false.
  bool Check() const;
};

// The window mean of the colour sampling.
struct OrthoColorSampler {
  // The mean colour (R, G, B on the 8-bit scale) of the window of half-size
  // `radius` full-size pixels around `point` (full-size pixel coordinates of
  // `camera`), mapped onto `image` by the ratio of its size to the camera's;
  // each half-size is clamped to 0.5 ... 32 image pixels. False, leaving
  // `color` alone, when the window leaves the image. `clipped` is set when a
  // mean is at or below dark_dn or a value at or above saturated_dn.
  static bool SamplePixel(const cv::Mat& image, const Camera& camera,
                          const Eigen::Vector2d& point, double radius,
                          const OrthoColorSamplingOptions& options, Eigen::Vector3f* color,
                          bool* clipped);
};

// Everything the colour sampling reads; the references are not owned.
struct OrthoColorSamplingInput {
  const std::vector<RasterView>* views = nullptr;
  const TileViewIndex* index = nullptr;
  const RasterGrid* grid = nullptr;
  const GPSTransform* gps = nullptr;
  const RasterEnuFrame* enu = nullptr;
  int zone = 0;
  bool north = true;
  // Reads one tile row of the surface model.
  DsmTileRowLoader tile_row_reader;
  // With a pyramid, views whose sight line the DSM blocks are not sampled.
  const HeightPyramid* pyramid = nullptr;
  // Tile rows kept at full resolution around the current one.
  int window_radius = 1;
  // Metres the DSM may rise above a sight line before it blocks.
  double tolerance = 0.2;
};

// Lays a lattice over the surface model (spaced so that the image pairs stay
// within max_pairs), keeps the points on locally flat ground and samples
// each in up to max_views of the steepest views that see it; a point seen by
// at least two becomes one row of `samples`, steepest view first. Tile
// columns of a tile row run in up to num_tasks tasks and are merged in
// column order. `progress` (may be empty) gets the number of tile rows done.
// False when a tile row cannot be read (the rows gathered so far stay).
// Invalid options and a null `samples` are precondition failures.
bool SampleOrthoColors(const OrthoColorSamplingInput& input,
                       const OrthoColorSamplingOptions& options, int num_tasks,
                       const std::function<void(uint64_t)>& progress,
                       OrthoColorSamples* samples);

// --- Orthophoto tiles ---

// The inputs of one tile row, shared read-only by the calls for its tile
// columns except for the outputs, of which each call writes its column's.
struct OrthoTileRowInputs {
  const RasterGrid* grid = nullptr;
  int tile_row = 0;
  // One buffer of kDsmTileCells heights per tile column of the row.
  const std::vector<std::vector<float>>* heights = nullptr;
  const std::vector<RasterView>* views = nullptr;
  const TileViewIndex* index = nullptr;
  const GPSTransform* gps = nullptr;
  const RasterEnuFrame* enu = nullptr;
  ImageCache* cache = nullptr;
  // Views kept per cell for the median-brightness choice, 1 ... 5.
  int median_views = 1;
  // Least horizontal distance between the centres of two kept views, metres;
  // 0 switches the test off.
  double min_camera_distance = 0;
  // The search stops once every kept view is steeper than this cosine.
  float nadir_stop = 0.9848f;
  // With the occlusion test: the DSM window around the row, and the metres
  // the DSM may rise above a sight line before it blocks.
  const DsmTileWindow* occluder = nullptr;
  double tolerance = 0.2;
  // One per view, or empty for none.
  const std::vector<OrthoColorCorrection>* corrections = nullptr;
  // Outputs per tile column: 3 * kDsmTileCells bytes R, G, B (zero-filled by
  // the caller); kDsmTileCells image ids or null without the image
  // reference; the number of cells coloured by a view hidden from them.
  std::vector<std::vector<uint8_t>>* colors = nullptr;
  std::vector<std::vector<uint32_t>>* references = nullptr;
  std::vector<uint64_t>* hidden = nullptr;
};

// Colours tile column `tile_col` of the row: per cell the up to median_views
// steepest visible candidates, each sampled with a filter of the cell's
// footprint and colour-corrected, and the one of median brightness kept (of
// two middle ones the steeper). When every candidate is hidden the steepest
// hidden one colours the cell and is counted.
void RenderOrthoTile(const OrthoTileRowInputs& inputs, int tile_col);

// Radius in pixels of the footprint filter: 0 (bilinear) for a footprint of
// at most one pixel, else footprint / 2 rounded, 1 ... 8.
int FootprintFilterRadius(double footprint);

// The colour around the image position (u, v) of a camera of width x height
// pixels, cubic-filtered over the footprint's radius with the edge pixels
// repeated, or bilinear for small footprints.
std::array<uint8_t, 3> SampleFootprintColor(const cv::Mat& image, double u, double v,
                                            double footprint, int width, int height);

// Bilinear interpolation at pixel-centre coordinates (x, y), clamped to the
// image; three values in the image's channel order (0, 0, 0 when empty).
std::array<uint8_t, 3> SampleBilinearColor(const cv::Mat& image, double x, double y);

// --- The command ---

// "generate_ortho": the orthophoto of a surface model and its posed images,
// optionally occlusion-tested, colour-balanced and with an image-reference
// raster. Both rasters and their sidecars are written under temporary names
// and put in place only when complete. 0 on success, 1 on a reported failure.
int RunGenerateOrtho(int argc, char** argv);

}  // namespace sfmkit
