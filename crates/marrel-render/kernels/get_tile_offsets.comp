#version 450
// Start and end of every tile's run in the tile-sorted intersection list,
// eight entries per invocation. Each boundary is written by the one entry
// that opens or follows it. Entries with an id of num_tiles or more (filler)
// are no tiles; the first of them closes the run of the real tile before it.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer TileIds { uint data[]; };
#define tile_id_from_isect TileIds(tensor_table[0].xy).data
#define tile_id_from_isect_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer TileOffsets { uint data[]; };
#define tile_offsets TileOffsets(tensor_table[1].xy).data
#define tile_offsets_length tensor_table[1].z
layout(push_constant) uniform Args {
  uint lengths[2];
  uint num_inter;
  uint num_tiles;
} args;

void tile_offset_step(uint idx) {
  if (idx >= args.num_inter) return;
  const uint tile = LOAD_CHECKED(tile_id_from_isect, idx);
  const uint prev = idx > 0u ? LOAD_CHECKED(tile_id_from_isect, idx - 1u) : tile;
  if (tile >= args.num_tiles) {
    if (idx > 0u && prev < args.num_tiles) STORE_CHECKED(tile_offsets, 2u * prev + 1u, idx);
    return;
  }
  if (idx == args.num_inter - 1u) STORE_CHECKED(tile_offsets, 2u * tile + 1u, idx + 1u);
  if (idx == 0u) {
    STORE_CHECKED(tile_offsets, 2u * tile, 0u);
    return;
  }
  if (prev == tile) return;
  if (prev < args.num_tiles) STORE_CHECKED(tile_offsets, 2u * prev + 1u, idx);
  STORE_CHECKED(tile_offsets, 2u * tile, idx);
}

void main() {
  const uint base = linear_global_index() * 8u;
  [[unroll]] for (uint i = 0u; i < 8u; ++i) tile_offset_step(base + i);
}
