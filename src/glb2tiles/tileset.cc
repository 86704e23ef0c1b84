/*
 * Turns the per-level boxes of each tile into nested tileset JSON. For one tile, write_tileset
 * computes raw errors against the LOD-0 extents, caps them from the coarsest level down, then
 * nests the nodes from the finest level up. The boxes it uses are also collected across tiles, and
 * their union becomes the root's box at the end.
 */
#include "src/glb2tiles/tileset.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::glb2tiles {
namespace {

using nlohmann::json;

// Centre first, then three half-axis vectors. Min (0,0,0) and max (2,4,6) give 1,2,3, then 1,0,0,
// 0,2,0, 0,0,3.
json box(const TileBounds& bounds) {
  json values = json::array();
  for (int k = 0; k < 3; ++k) values.push_back((bounds.min[k] + bounds.max[k]) * 0.5);
  for (int axis = 0; axis < 3; ++axis) {
    for (int k = 0; k < 3; ++k) {
      values.push_back(k == axis ? (bounds.max[k] - bounds.min[k]) * 0.5 : 0.0);
    }
  }
  return json{{"box", std::move(values)}};
}

// The error of `level` from the extents of the tile at LOD-0 and at `level`.
double level_error(const std::vector<TileBounds>& bounds, std::uint32_t level) {
  if (level == 0) return 0.0;
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double e0 = bounds[0].max[k] - bounds[0].min[k];
    // The floor keeps a tile that is flat along an axis from dividing by zero.
    const double ev = std::max(bounds[level].max[k] - bounds[level].min[k], 1e-10);
    sum += std::fabs(e0 - ev) / ev + 1.0;
  }
  // With extents of 10 at LOD-0 and 8 at level 2 on each axis, the sum is 3 * 1.25 = 3.75 and the
  // error 14.0625.
  return std::pow(sum, static_cast<double>(level));
}

}  // namespace

TileBounds union_bounds(const std::vector<TileBounds>& bounds) {
  constexpr double kMax = std::numeric_limits<double>::max();
  TileBounds out{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}};
  for (const TileBounds& b : bounds) {
    for (int k = 0; k < 3; ++k) {
      if (b.min[k] < out.min[k]) out.min[k] = b.min[k];
      if (b.max[k] > out.max[k]) out.max[k] = b.max[k];
    }
  }
  return out;
}

json write_tileset(const std::array<double, 16>& transform, const std::vector<TileLods>& tiles,
                   double root_error, std::uint32_t level_count) {
  std::vector<TileBounds> all_bounds;
  json children = json::array();
  for (const TileLods& tile : tiles) {
    const auto levels = std::min<std::size_t>(level_count, tile.bounds.size());
    std::vector<double> errors(levels);
    for (std::size_t v = 0; v < levels; ++v) {
      errors[v] = level_error(tile.bounds, static_cast<std::uint32_t>(v));
      all_bounds.push_back(tile.bounds[v]);
    }
    double parent_error = root_error;
    // Runs from the coarsest level to the finest: with a root error of 5, raw errors 0, 3, 9, 27
    // become 0, 3, 5, 5.
    for (std::size_t v = levels; v-- > 0;) {
      if (errors[v] > parent_error) errors[v] = parent_error;
      parent_error = errors[v];
    }
    json node;
    // Each pass wraps the node built so far as the only child of the next coarser one, so the loop
    // ends holding the coarsest.
    for (std::size_t v = 0; v < levels; ++v) {
      json finer = std::move(node);
      node = json{{"boundingVolume", box(tile.bounds[v])},
                  {"content", {{"uri", fmt::format("LOD-{}/{}.b3dm", v, tile.name)}}},
                  {"geometricError", errors[v]},
                  {"refine", "REPLACE"}};
      if (v > 0) node["children"] = json::array({std::move(finer)});
    }
    if (levels > 0) children.push_back(std::move(node));
  }
  // The union of no boxes is inverted and would give infinite half lengths, so an empty tileset
  // gets a unit box.
  const TileBounds root_bounds = all_bounds.empty() ? TileBounds{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}}
                                                    : union_bounds(all_bounds);
  json root{{"boundingVolume", box(root_bounds)},
            {"children", std::move(children)},
            {"geometricError", root_error},
            {"refine", "ADD"},
            {"transform", transform}};
  return json{{"asset", {{"version", "1.0"}}},
              {"geometricError", root_error},
              {"root", std::move(root)}};
}

}  // namespace corvane::glb2tiles
