#version 450
// The fixed-order sum of the compositing backward's per-intersection
// gradients into per-splat rows: invocation c walks the tile box of splat
// c's screen record row by row, as the intersection mapping did, finds the
// splat's entry in each tile's run by binary search (a run lists its splats
// in increasing compact order) and adds that entry's ten values. Every
// splat's entries are so added in list order, from zero, whatever order the
// backward wrote them in; a splat without entries gets zeros.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"
#include "tile.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer CompactGids { uint data[]; };
#define compact_gid_from_isect CompactGids(tensor_table[0].xy).data
#define compact_gid_from_isect_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer TileOffsets { uint data[]; };
#define tile_offsets TileOffsets(tensor_table[1].xy).data
#define tile_offsets_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Projected { float data[]; };
#define projected Projected(tensor_table[2].xy).data
#define projected_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer VIsect { float data[]; };
#define v_isect VIsect(tensor_table[3].xy).data
#define v_isect_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VSplats { float data[]; };
#define v_splats VSplats(tensor_table[4].xy).data
#define v_splats_length tensor_table[4].z
layout(push_constant) uniform Args {
  uint lengths[5];
  uint rows;
  uint tile_bw;
  uint tile_bh;
} args;

// Position of `c` in the tile's run [start, end), or end when absent.
uint find_in_run(uint c, uint start, uint end) {
  uint lo = start, hi = end;
  while (lo < hi) {
    const uint mid = lo + (hi - lo) / 2u;
    if (LOAD_CHECKED(compact_gid_from_isect, mid) < c) {
      lo = mid + 1u;
    } else {
      hi = mid;
    }
  }
  return lo < end && LOAD_CHECKED(compact_gid_from_isect, lo) == c ? lo : end;
}

void main() {
  const uint c = linear_global_index();
  if (c >= args.rows) return;
  const uint r = 9u * c;
  const vec2 xy = vec2(projected[r], projected[r + 1u]);
  const vec3 conic = vec3(projected[r + 2u], projected[r + 3u], projected[r + 4u]);
  const uvec4 box = record_tile_box(xy, conic, projected[r + 5u], args.tile_bw, args.tile_bh);
  float sum[10];
  [[unroll]] for (uint k = 0u; k < 10u; ++k) sum[k] = 0.0;
  for (uint ty = box.y; ty < box.w; ++ty) {
    for (uint tx = box.x; tx < box.z; ++tx) {
      const uint tile = tx + ty * args.tile_bw;
      const uint start = LOAD_CHECKED(tile_offsets, 2u * tile);
      const uint end = LOAD_CHECKED(tile_offsets, 2u * tile + 1u);
      const uint i = find_in_run(c, start, end);
      if (i == end) continue;
      [[unroll]] for (uint k = 0u; k < 10u; ++k) sum[k] += v_isect[10u * i + k];
    }
  }
  [[unroll]] for (uint k = 0u; k < 10u; ++k) v_splats[10u * c + k] = sum[k];
}
