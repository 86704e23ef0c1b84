// 16 × 16 pixel tiles: a splat's screen extent and tile range, the exact
// tile-overlap test (one exponent σ for counting and for mapping, so a
// counted tile is always a mapped tile) and the Z order of a tile's pixels.
#ifndef MARREL_RENDER_TILE_GLSL
#define MARREL_RENDER_TILE_GLSL

const uint TILE_WIDTH = 16u;

// Half extents of the ellipse where the exponent reaches `power`; (−1, −1)
// for a conic whose determinant is not positive.
vec2 splat_extent(vec3 conic, float power) {
  precise float d = conic.x * conic.z - conic.y * conic.y;
  if (!(d > 0.0)) return vec2(-1.0);
  const float s = 1.0 / d;
  precise vec2 e = vec2(sqrt(2.0 * power * conic.z * s), sqrt(2.0 * power * conic.x * s));
  return e;
}

// Tile range (min x, min y, max x, max y), max exclusive.
uvec4 tile_bbox(vec2 mean2d, vec2 extent, uint tile_bw, uint tile_bh) {
  const float tx = mean2d.x / 16.0, ty = mean2d.y / 16.0;
  const float rx = extent.x / 16.0, ry = extent.y / 16.0;
  const float bw = float(tile_bw), bh = float(tile_bh);
  precise float x1 = (tx + rx) + 1.0;
  precise float y1 = (ty + ry) + 1.0;
  return uvec4(uint(clamp(tx - rx, 0.0, bw)), uint(clamp(ty - ry, 0.0, bh)),
               uint(clamp(x1, 0.0, bw)), uint(clamp(y1, 0.0, bh)));
}

// The tile range of a screen record (centre, conic, opacity): the box the
// intersection mapping walks, and the one the per-splat gradient sums walk
// again to find the splat's entries.
uvec4 record_tile_box(vec2 xy, vec3 conic, float opacity, uint tile_bw, uint tile_bh) {
  const float power = log(255.0 * opacity);
  return tile_bbox(xy, splat_extent(conic, power), tile_bw, tile_bh);
}

vec4 tile_rect(uint tx, uint ty) {
  const float x0 = float(tx * 16u), y0 = float(ty * 16u);
  return vec4(x0, y0, x0 + 16.0, y0 + 16.0);
}

// The splat's Gaussian exponent at offset d from its centre.
float splat_sigma(vec3 conic, vec2 d) {
  precise float s = 0.5 * ((conic.x * d.x) * d.x + (conic.z * d.y) * d.y) + (conic.y * d.x) * d.y;
  return s;
}

bool splat_overlaps_tile(vec4 rect, vec2 centre, vec3 conic, float power) {
  const float x0 = rect.x, y0 = rect.y, x1 = rect.z, y1 = rect.w;
  const float cx = centre.x, cy = centre.y;
  const bool inside_x = !(cx < x0 || cx > x1);
  const bool inside_y = !(cy < y0 || cy > y1);
  if (inside_x && inside_y) return true;
  const float sx = cx < x0 ? x0 : x1;
  const float sy = cy < y0 ? y0 : y1;
  const float ux = cx < x0 ? (x1 - x0) : -(x1 - x0);
  const float uy = cy < y0 ? (y1 - y0) : -(y1 - y0);
  const float ex = cx - sx, ey = cy - sy;
  const float a = conic.x, b = conic.y, c = conic.z;
  precise float t1 = ((ux * a) * ex + (ux * b) * ey) / ((ux * a) * ux);
  precise float t2 = ((uy * b) * ex + (uy * c) * ey) / ((uy * c) * uy);
  const float u1 = inside_y ? 0.0 : clamp(t1, 0.0, 1.0);
  const float u2 = inside_x ? 0.0 : clamp(t2, 0.0, 1.0);
  precise vec2 q = vec2(sx + u1 * ux, sy + u2 * uy);
  return splat_sigma(conic, q - centre) <= power;
}

// The tiles of `range` the splat reaches, counted row by row.
uint count_tile_hits(uvec4 range, vec2 centre, vec3 conic, float power) {
  const uint w = range.z - range.x, h = range.w - range.y;
  uint n = 0u;
  for (uint i = 0u; i < w * h; ++i) {
    const uint tx = range.x + i % w, ty = range.y + i / w;
    if (splat_overlaps_tile(tile_rect(tx, ty), centre, conic, power)) ++n;
  }
  return n;
}

// The even-numbered bits of v gathered into the low 16 bits.
uint compact_even_bits(uint v) {
  uint x = v & 0x55555555u;
  x = (x | (x >> 1)) & 0x33333333u;
  x = (x | (x >> 2)) & 0x0F0F0F0Fu;
  x = (x | (x >> 4)) & 0x00FF00FFu;
  x = (x | (x >> 8)) & 0x0000FFFFu;
  return x;
}

#endif

#ifndef MARREL_RENDER_PROJECTED_SPLAT
#define MARREL_RENDER_PROJECTED_SPLAT
// The nine floats of a visible splat's screen record.
struct ProjectedSplat {
  vec2 mean2d;
  vec3 conic;  // xx, xy, yy
  float opacity;
  vec3 color;
};
#endif
