#version 450
// One (tile, splat) entry per tile a visible splat reaches, written into the
// splat's own slice [cum[g − 1], cum[g]) of the intersection list, tiles row
// by row over the splat's tile box. Slots the box did not fill get the
// filler tile id tile_bw · tile_bh, which sorts after every real tile.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"
#include "tile.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Projected { float data[]; };
#define projected Projected(tensor_table[0].xy).data
#define projected_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer CumHits { uint data[]; };
#define splat_cum_hit_counts CumHits(tensor_table[1].xy).data
#define splat_cum_hit_counts_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer TileIds { uint data[]; };
#define tile_id_from_isect TileIds(tensor_table[2].xy).data
#define tile_id_from_isect_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer CompactGids { uint data[]; };
#define compact_gid_from_isect CompactGids(tensor_table[3].xy).data
#define compact_gid_from_isect_length tensor_table[3].z
layout(push_constant) uniform Args {
  uint lengths[4];
  uint tile_bw;
  uint tile_bh;
  uint num_visible;
} args;

void write_entry(uint slot, uint tile, uint g) {
  STORE_CHECKED(tile_id_from_isect, slot, tile);
  STORE_CHECKED(compact_gid_from_isect, slot, g);
}

void main() {
  const uint g = linear_global_index();
  if (g >= args.num_visible) return;
  const uint r = 9u * g;
  const vec2 xy = vec2(LOAD_CHECKED(projected, r), LOAD_CHECKED(projected, r + 1u));
  const vec3 conic = vec3(LOAD_CHECKED(projected, r + 2u), LOAD_CHECKED(projected, r + 3u),
                          LOAD_CHECKED(projected, r + 4u));
  const float opacity = LOAD_CHECKED(projected, r + 5u);
  const float power = log(255.0 * opacity);
  const uvec4 box = record_tile_box(xy, conic, opacity, args.tile_bw, args.tile_bh);

  const uint before = LOAD_CHECKED(splat_cum_hit_counts, max(g, 1u) - 1u);
  const uint base = g == 0u ? 0u : before;
  const uint count = LOAD_CHECKED(splat_cum_hit_counts, g) - base;
  const uint filler = args.tile_bw * args.tile_bh;

  const uint w = box.z - box.x, h = box.w - box.y;
  uint hits = 0u;
  for (uint i = 0u; i < w * h; ++i) {
    const uint tx = box.x + i % w, ty = box.y + i / w;
    if (splat_overlaps_tile(tile_rect(tx, ty), xy, conic, power) && hits < count) {
      write_entry(base + hits, tx + ty * args.tile_bw, g);
      ++hits;
    }
  }
  for (uint i = hits; i < count; ++i) write_entry(base + i, filler, g);
}
