// Spatial splitting of a mesh into tiles, by recursive halving in the
// horizontal plane of its z-up frame (x on even levels, y on odd ones).
//
// Each halving cuts at the mean of the axis coordinate over all vertices;
// triangles on one side go whole into that side's child, triangles across
// the plane are clipped into one triangle on the lone corner's side and two on
// the other. Inside a child, vertices whose positions agree at 1e-6 are
// merged (keeping the first one's normal and texture coordinate, so texture
// seams collapse); the clipped corners are never shared. Every child carries
// a copy of all images of its parent and is named after it with "-XL", "-XR",
// "-YL" or "-YR" appended (L the lower side, R the upper one). Tiles without
// triangles are left out.
//
// Indices must be below the vertex count (read_glb guarantees it); a
// triangle with a corner out of range is skipped.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "src/glb2tiles/glb_io.h"

namespace corvane::glb2tiles {

// Axis-aligned bounds of a tile's positions, widened to 64 bits. A
// coordinate that is not a number does not change them; a tile without
// positions has min at the largest double and max at its negative.
struct TileBounds {
  std::array<double, 3> min;
  std::array<double, 3> max;
};

// The bounds of all positions of `mesh`.
TileBounds mesh_bounds(const GlbMesh& mesh);

// One child tile under construction.
struct TileBuilder {
  struct KeyHash {
    std::size_t operator()(const std::array<std::int32_t, 3>& key) const;
  };

  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;
  std::vector<std::array<float, 2>> texcoords;
  std::vector<std::uint32_t> indices;
  // Quantised position (micrometre steps, saturated to 32 bits) -> vertex.
  std::unordered_map<std::array<std::int32_t, 3>, std::uint32_t, KeyHash> vertex_map;
  bool has_normals = false;
  bool has_texcoords = false;

  // The builder's vertex for source vertex `index`, added when no vertex of
  // the same quantised position is there yet.
  std::uint32_t add_vertex(const GlbMesh& source, std::uint32_t index);
  // Adds the triangle of source vertices (a, b, c), in that order.
  void add_triangle(const GlbMesh& source, std::uint32_t a, std::uint32_t b, std::uint32_t c);
};

// Clips the triangle (a, b, c), whose corner a lies alone on one side of the
// plane `axis` = `split`, into one triangle for `lone` and two for `other`,
// keeping the source's winding.
void clip_triangle(const GlbMesh& source, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                   int axis, float split, TileBuilder& lone, TileBuilder& other);

// Appends the leaf tiles of `mesh` after `remaining_depth` more halvings,
// starting at `level`, and their bounds, depth first with the lower side
// before the upper one.
void split_mesh(const GlbMesh& mesh, std::uint32_t remaining_depth, std::uint32_t level,
                std::vector<GlbMesh>& tiles, std::vector<TileBounds>& bounds);

struct SplitTiles {
  std::vector<GlbMesh> tiles;
  std::vector<TileBounds> bounds;  // one per tile, in the same order
};

// The tiles of `mesh` split `max_depth` times. With depth 0, or a mesh without
// indices, the mesh stays whole as one tile.
SplitTiles tile_bounds(const GlbMesh& mesh, std::uint32_t max_depth);

}  // namespace corvane::glb2tiles
