/*
 * Carries projected splats through tiling and blending with plain loops. A record has nine floats:
 * centre, three conic entries, opacity and colour. MapIntersections lists splat and tile pairs
 * sorted by tile, TileOffsets turns the sorted ids into start and end pairs, and CompositeTiles
 * blends each pixel through the run of its tile. Records must arrive front to back, because their
 * index order is the blending order within a tile. Mapping and compositing need the same TileGrid,
 * since tile ids depend on its width.
 */
#include "crates/marrel-render/composite_reference.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace marrel::render::reference {
namespace {

struct Extent {
  float x, y;
};

// Half width and half height of the ellipse on which the exponent equals `power`. For a = c = 1, b
// = 0 and power 2 both are 2.
Extent SplatExtent(float a, float b, float c, float power) {
  const float d = a * c - b * b;
  // Written as a negation so that a NaN determinant is caught too.
  if (!(d > 0.0f)) return {-1.0f, -1.0f};
  const float s = 1.0f / d;
  return {std::sqrt(2.0f * power * c * s), std::sqrt(2.0f * power * a * s)};
}

// Clamps before the cast, since converting a negative float to unsigned is undefined. The cast
// truncates: 3.7 becomes 3. The value n is allowed because it serves as an exclusive end.
uint32_t ClampToGrid(float v, uint32_t n) {
  return static_cast<uint32_t>(std::clamp(v, 0.0f, static_cast<float>(n)));
}

// Finds the tile point with the smallest exponent and compares that exponent with `power`. A
// centre inside the tile or on its border passes at once.
bool OverlapsTile(uint32_t tx, uint32_t ty, float cx, float cy, float a, float b, float c,
                  float power) {
  const float x0 = static_cast<float>(tx * 16), y0 = static_cast<float>(ty * 16);
  const float x1 = x0 + 16.0f, y1 = y0 + 16.0f;
  const bool inside_x = !(cx < x0 || cx > x1);
  const bool inside_y = !(cy < y0 || cy > y1);
  if (inside_x && inside_y) return true;
  // Start at the corner facing the centre and walk along its two edges; ux and uy point from that
  // corner into the tile's span.
  const float sx = cx < x0 ? x0 : x1;
  const float sy = cy < y0 ? y0 : y1;
  const float ux = cx < x0 ? (x1 - x0) : -(x1 - x0);
  const float uy = cy < y0 ? (y1 - y0) : -(y1 - y0);
  const float ex = cx - sx, ey = cy - sy;
  const float t1 = ((ux * a) * ex + (ux * b) * ey) / ((ux * a) * ux);
  // Each step minimises the exponent along one edge. For tile (48, 32, 64, 48), centre (70, 40)
  // and conic (0.5, 0.1, 0.3), t2 = (0.6 - 2.4) / (0.3·-16) = 0.375, so y = 48 - 6 = 42.
  const float t2 = ((uy * b) * ex + (uy * c) * ey) / ((uy * c) * uy);
  // If the centre is level with the tile on one axis, the walk stays on the facing edge. If it is
  // outside on both, a positive definite conic lets at most one step exceed 0, as both would need
  // b² > a·c.
  const float u1 = inside_y ? 0.0f : std::clamp(t1, 0.0f, 1.0f);
  const float u2 = inside_x ? 0.0f : std::clamp(t2, 0.0f, 1.0f);
  const float dx = (sx + u1 * ux) - cx, dy = (sy + u2 * uy) - cy;
  const float sigma = 0.5f * ((a * dx) * dx + (c * dy) * dy) + (b * dx) * dy;
  return sigma <= power;
}

}  // namespace

float GaussianExponent(float a, float b, float c, float dx, float dy) {
  return ((a * dx) * dx + (c * dy) * dy) * 0.5f + (b * dx) * dy;
}

float CutoffWeight(float alpha, bool smooth_cutoff) {
  if (!smooth_cutoff) return alpha >= 0.003921569f ? 1.0f : 0.0f;
  // A smoothstep 0.001 wide, centred on the hard threshold 1/255, where the weight is one half.
  const float w = std::clamp((alpha - 0.0034215688f) / 0.001f, 0.0f, 1.0f);
  return (w * w) * (3.0f - 2.0f * w);
}

uint32_t PackRgba(const std::array<float, 4>& rgba) {
  uint32_t word = 0;
  for (int k = 0; k < 4; ++k) {
    // Truncates instead of rounding, so 0.5 gives 127; channel 0 goes to the lowest byte.
    const auto q = static_cast<uint32_t>(std::clamp(rgba[k] * 255.0f, 0.0f, 255.0f));
    word |= q << (8 * k);
  }
  return word;
}

std::vector<uint32_t> SplatTiles(std::span<const float, 9> r, const TileGrid& grid) {
  const float x = r[0], y = r[1], a = r[2], b = r[3], c = r[4];
  // The exponent at which opacity·exp(-power) is 1/255: about 5.54 for opacity 1.
  const float power = std::log(255.0f * r[5]);
  const Extent e = SplatExtent(a, b, c, power);
  const float tx = x / 16.0f, ty = y / 16.0f, rx = e.x / 16.0f, ry = e.y / 16.0f;
  const uint32_t bw = grid.tile_bw(), bh = grid.tile_bh();
  const uint32_t min_x = ClampToGrid(tx - rx, bw), min_y = ClampToGrid(ty - ry, bh);
  // The added 1 makes the truncated end exclusive: x = 16.5 with extent 2 gives 2.156, so columns
  // 0 and 1.
  const uint32_t max_x = ClampToGrid((tx + rx) + 1.0f, bw);
  const uint32_t max_y = ClampToGrid((ty + ry) + 1.0f, bh);
  std::vector<uint32_t> tiles;
  for (uint32_t j = min_y; j < max_y; ++j) {
    for (uint32_t i = min_x; i < max_x; ++i) {
      // The box is wider than the ellipse, so its corner tiles need the exact test.
      if (OverlapsTile(i, j, x, y, a, b, c, power)) tiles.push_back(i + j * bw);
    }
  }
  return tiles;
}

Intersections MapIntersections(std::span<const float> projected, uint32_t num_visible,
                               const TileGrid& grid) {
  Intersections out;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t g = 0; g < num_visible; ++g) {
    const auto tiles = SplatTiles(std::span<const float, 9>(projected.subspan(9 * g, 9)), grid);
    out.hits_per_splat.push_back(static_cast<uint32_t>(tiles.size()));
    for (uint32_t t : tiles) pairs.push_back({t, g});
  }
  // Stability keeps splat indices ascending within a tile, which compositing relies on for depth
  // order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& l, const auto& r) { return l.first < r.first; });
  for (const auto& [t, g] : pairs) {
    out.tile_id_from_isect.push_back(t);
    out.compact_gid_from_isect.push_back(g);
  }
  return out;
}

std::vector<uint32_t> TileOffsets(std::span<const uint32_t> ids, uint32_t num_tiles) {
  std::vector<uint32_t> offsets(2 * size_t{num_tiles}, 0);
  // Takes one run of equal ids per pass: ids 0, 0, 2 with three tiles give (0, 2), (0, 0), (2, 3).
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    if (ids[i] < num_tiles) {
      offsets[2 * ids[i]] = static_cast<uint32_t>(i);
      offsets[2 * ids[i] + 1] = static_cast<uint32_t>(j);
    }
    i = j;
  }
  return offsets;
}

Composite CompositeTiles(std::span<const float> projected,
                         std::span<const uint32_t> compact_gid_from_isect,
                         std::span<const uint32_t> tile_offsets,
                         std::span<const uint32_t> global_from_compact_gid, uint32_t num_splats,
                         const TileGrid& grid, const CompositeOptions& options) {
  const uint32_t w = grid.img_w, h = grid.img_h, bw = grid.tile_bw();
  const size_t pixels = size_t{w} * h;
  Composite out;
  out.rgba.assign(4 * pixels, 0.0f);
  out.packed.assign(pixels, 0);
  out.pixel_last_isect.assign(pixels, 0);
  out.visible.assign(num_splats, 0.0f);
  out.tile_offsets.assign(tile_offsets.begin(), tile_offsets.end());
  for (uint32_t tile = 0; tile < grid.num_tiles(); ++tile) {
    const uint32_t start = tile_offsets[2 * tile], end = tile_offsets[2 * tile + 1];
    uint32_t tile_last = start;
    const uint32_t tx = tile % bw, ty = tile / bw;
    for (uint32_t py = ty * 16; py < std::min(ty * 16 + 16, h); ++py) {
      for (uint32_t px = tx * 16; px < std::min(tx * 16 + 16, w); ++px) {
        const float cx = static_cast<float>(px) + 0.5f, cy = static_cast<float>(py) + 0.5f;
        float t = 1.0f;
        std::array<float, 3> color{0, 0, 0};
        uint32_t last = start;
        for (uint32_t i = start; i < end; ++i) {
          const uint32_t g = compact_gid_from_isect[i];
          const float* r = projected.data() + 9 * size_t{g};
          const float sigma = GaussianExponent(r[2], r[3], r[4], cx - r[0], cy - r[1]);
          // With alpha capped at 0.999 a single splat leaves at least about 0.001 of the light, so
          // the first one cannot trigger the break below.
          const float alpha = std::min(0.999f, r[5] * std::exp(-sigma));
          const float weight = CutoffWeight(alpha, options.smooth_cutoff);
          // The negated comparisons also skip a NaN exponent or weight.
          if (!(sigma >= 0.0f) || !(weight > 0.0f)) continue;
          const float alpha_w = alpha * weight;
          const float next_t = t * (1.0f - alpha_w);
          // Leaves before blending: the splat that would use up the light adds no colour and is
          // not marked visible here.
          if (next_t <= 0.0001f) break;
          if (options.bwd_info) out.visible[global_from_compact_gid[g]] = 1.0f;
          const float vis = alpha_w * t;
          for (int k = 0; k < 3; ++k) color[k] += std::max(r[6 + k], 0.0f) * vis;
          t = next_t;
          // One past the last blended entry; skipped entries after it do not count.
          last = i + 1;
        }
        const size_t p = px + size_t{py} * w;
        std::array<float, 4> rgba;
        for (int k = 0; k < 3; ++k) rgba[k] = color[k] + t * options.background[k];
        rgba[3] = 1.0f - t;
        std::copy(rgba.begin(), rgba.end(), out.rgba.begin() + 4 * p);
        out.packed[p] = PackRgba(rgba);
        out.pixel_last_isect[p] = last;
        tile_last = std::max(tile_last, last);
      }
    }
    // The tile's end shrinks to the furthest entry that one of its pixels blended, or to its start
    // if none did.
    if (options.bwd_info) out.tile_offsets[2 * tile + 1] = tile_last;
  }
  return out;
}

std::vector<float> RandomRecords(uint32_t count, const TileGrid& grid, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(-20, grid.img_w + 20.0f), y(-20, grid.img_h + 20.0f),
      size(0.5f, 12), rho(-0.8f, 0.8f), opacity(0.02f, 1), color(-0.2f, 1.2f);
  std::vector<float> out;
  out.reserve(9 * size_t{count});
  for (uint32_t i = 0; i < count; ++i) {
    const float sx = size(rng), sy = size(rng), r = rho(rng);
    // A covariance with 0.3 added to the diagonal. As |r| stays within 0.8 the determinant is
    // positive, and the record stores the inverse.
    const float xx = sx * sx + 0.3f, xy = r * sx * sy, yy = sy * sy + 0.3f;
    const float det = xx * yy - xy * xy;
    // A braced list is evaluated left to right, which fixes the order of the random draws.
    out.insert(out.end(), {x(rng), y(rng), yy / det, -xy / det, xx / det, opacity(rng),
                           color(rng), color(rng), color(rng)});
  }
  return out;
}

}  // namespace marrel::render::reference
