// The tileset document of a 3D Tiles output: one root placed on the globe by
// its transform, and under it one chain of level nodes per spatial tile, the
// coarsest level first (LOD-3 -> LOD-2 -> LOD-1 -> LOD-0), each refining its
// parent by replacement and showing "LOD-{level}/{tile}.b3dm".
//
// A level's geometric error grows with how much its extents differ from the
// finest level's: (r_x + r_y + r_z)^v for level v, r = |e0 - ev| / ev + 1 per
// axis (0 at level 0; 3, 9, 27 for equal extents). Those numbers carry no
// unit while the root's error is in metres, so each node's error is capped
// at its parent's (the root's for the coarsest level): errors never grow
// from the root down.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/glb2tiles/split.h"

namespace corvane::glb2tiles {

// One spatial tile of the tileset.
struct TileLods {
  std::string name;                // the tile's name at LOD-0
  std::vector<TileBounds> bounds;  // one per level, LOD-0 first
};

// The smallest box holding all of `bounds` (a bound that is not a number
// leaves the box as it is); for no bounds min is the largest double and max
// its negative.
TileBounds union_bounds(const std::vector<TileBounds>& bounds);

// The smallest box holding all of `bounds` (a bound that is not a number
// leaves the box as it is); for no bounds min is the largest double and max
// its negative.
TileBounds union_bounds(const std::vector<TileBounds>& bounds);

// The tileset document (keys in byte order) for `tiles` with `level_count`
// levels, the root's `transform` (column order) and geometric error.
nlohmann::json write_tileset(const std::array<double, 16>& transform,
                             const std::vector<TileLods>& tiles, double root_error,
                             std::uint32_t level_count);

}  // namespace corvane::glb2tiles
