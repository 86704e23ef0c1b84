// Edge refinement of a surface model (DSM) just written by the surface-model
// command: the height steps of roof outlines and walls are moved onto the
// edges that the near-nadir source images show.
//
// Files beside the model at dsm_path ("<stem><ext>"):
//   - the model is renamed to "<stem>_coarse<ext>" at the start and gets
//     world files there; it is the input of every stage;
//   - the refined model and its ".tfw", ".prj" and ".hpyr" are written under
//     the temporary names "<stem>.tmp<ext>", "<stem>.tmp.tfw", ... and
//     renamed into place after the last tile, then the coarse files are
//     deleted;
//   - on any failure the temporaries are removed and the coarse files stay,
//     so nothing partial stands under the model's name.
//
// Progress: five consecutive stages of the caller's reporter, which must be
// positioned before "edge_extract": "edge_extract" (tile rows), "edge_views"
// (samples), "edge_snap" (images), "edge_fit" (polylines), "edge_rewrite"
// (tile rows). Only three coarse bands and one output band are held at a
// time. The output does not depend on the thread count: task results are
// merged in a fixed order and sorted.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>
#include <OpenImageIO/imageio.h>

#include "sfmkit/exe/height_pyramid.h"
#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/rasterize.h"
#include "sfmkit/mvs/dsm_edge_refine.h"
#include "sfmkit/mvs/dsm_terrain.h"

namespace sfmkit {

// Reads tile row r of an open DSM into one row-major band of
// grid.width x grid.TileRowHeight(r) heights. False when a tile cannot be
// read (logged by the tile reader).
bool ReadDsmBand(OIIO::ImageInput* input, const RasterGrid& grid, int tile_row,
                 std::vector<float>* band);

// The grid frame of the edge kernels for a raster grid.
DsmGridFrame DsmFrameOfGrid(const RasterGrid& grid);

// "<stem>_coarse<ext>" beside dsm_path.
std::string CoarseDsmPath(const std::string& dsm_path);
// "<stem>.tmp<ext>" beside dsm_path.
std::string TemporaryDsmPath(const std::string& dsm_path);

// Refines the DSM at dsm_path in place (see above).
//   grid, zone, north: the DSM's grid and UTM zone;
//   origin: latitude, longitude (degrees) and altitude (metres) of the ENU
//     origin of the sparse model at options.reconstruction_path (its images
//     in options.image_path, or found beside the model);
//   coarse_pyramid: the DSM's height pyramid, for occlusion tests;
//   ground_z: height of the ground plane in the DSM's vertical frame;
//   options: checked by the caller (DsmEdgeRefineOptions::Check);
//   terrain (may be null) and class_threshold: the terrain model that
//     low-side cells without a donor may take, within class_threshold;
//   out_min, out_max: lowest and highest height written (+-FLT_MAX when none);
//   num_threads: worker threads, -1 for one per hardware thread.
// True when the refined model and its sidecars are in place. Failures are
// logged; a UTM zone mismatch of the cameras throws.
bool RefineDsmEdges(const std::string& dsm_path, const RasterGrid& grid, int zone, bool north,
                    const Eigen::Vector3d& origin, const HeightPyramid& coarse_pyramid,
                    double ground_z, const DsmEdgeRefineOptions& options,
                    const ClothGroundResult* terrain, double class_threshold,
                    RasterStageReporter* reporter, float* out_min, float* out_max,
                    int num_threads = -1);

}  // namespace sfmkit
