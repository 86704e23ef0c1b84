// A CPU reference of the tile passes of a render, for tests and benchmarks:
// the intersection list of projected splat records, its tile offsets, and
// the front-to-back compositing, all in single precision with the kernels'
// order of operations (so results agree to rounding of exp and log).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace marrel::render::reference {

struct TileGrid {
  uint32_t img_w = 0, img_h = 0;
  uint32_t tile_bw() const { return (img_w + 15) / 16; }
  uint32_t tile_bh() const { return (img_h + 15) / 16; }
  uint32_t num_tiles() const { return tile_bw() * tile_bh(); }
};

// The tiles (ids, row by row) that the record of one visible splat reaches,
// by the mapping's box and overlap test.
std::vector<uint32_t> SplatTiles(std::span<const float, 9> record, const TileGrid& grid);

struct Intersections {
  std::vector<uint32_t> hits_per_splat;          // tiles per compact splat
  std::vector<uint32_t> tile_id_from_isect;      // sorted by tile, stable
  std::vector<uint32_t> compact_gid_from_isect;  // in the same order
};
// The sorted list of `num_visible` records (9 floats each).
Intersections MapIntersections(std::span<const float> projected, uint32_t num_visible,
                               const TileGrid& grid);

// Run boundaries of a tile-sorted id list, 2 words per tile; tiles without
// entries keep (0, 0) and ids of `num_tiles` or more belong to no tile.
std::vector<uint32_t> TileOffsets(std::span<const uint32_t> sorted_tile_ids, uint32_t num_tiles);

struct CompositeOptions {
  bool bwd_info = false;
  bool smooth_cutoff = false;
  std::array<float, 3> background{0, 0, 0};
};

struct Composite {
  std::vector<float> rgba;             // 4 per pixel
  std::vector<uint32_t> packed;        // 1 per pixel
  std::vector<uint32_t> pixel_last_isect;
  std::vector<float> visible;          // per global splat
  std::vector<uint32_t> tile_offsets;  // ends lowered to what the pixels used
};

// Composites every pixel from the tile list. `global_from_compact_gid` maps
// compact to global indices of `num_splats` splats (only for `visible`).
Composite CompositeTiles(std::span<const float> projected,
                         std::span<const uint32_t> compact_gid_from_isect,
                         std::span<const uint32_t> tile_offsets,
                         std::span<const uint32_t> global_from_compact_gid, uint32_t num_splats,
                         const TileGrid& grid, const CompositeOptions& options);

// The f32 operations of one pixel's compositing, shared with the backward
// references: the exponent at offset (dx, dy), and the cutoff weight.
float GaussianExponent(float a, float b, float c, float dx, float dy);
float CutoffWeight(float alpha, bool smooth_cutoff);
uint32_t PackRgba(const std::array<float, 4>& rgba);

// `count` random screen records over and around the image: elliptic splats
// of 0.5 to 12 pixels, opacities in [0.02, 1), colours in [−0.2, 1.2).
std::vector<float> RandomRecords(uint32_t count, const TileGrid& grid, uint32_t seed);

}  // namespace marrel::render::reference
