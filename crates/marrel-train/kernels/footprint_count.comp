#version 450
// Counts, per splat, the pixels above the error threshold in whose
// compositing the splat takes a visible part: one invocation per pixel walks
// its tile's intersections up to the end the forward pass composited and
// applies the compositing's visibility test at the pixel centre.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Error { float data[]; };
#define error_map Error(tensor_table[0].xy).data
#define error_map_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer CompactGid { uint data[]; };
#define compact_gid_from_isect CompactGid(tensor_table[1].xy).data
#define compact_gid_from_isect_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer TileOffsets { uint data[]; };
#define tile_offsets TileOffsets(tensor_table[2].xy).data
#define tile_offsets_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer PixelLast { uint data[]; };
#define pixel_last_isect PixelLast(tensor_table[3].xy).data
#define pixel_last_isect_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Projected { float data[]; };
#define projected Projected(tensor_table[4].xy).data
#define projected_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GlobalFromCompact { uint data[]; };
#define global_from_compact_gid GlobalFromCompact(tensor_table[5].xy).data
#define global_from_compact_gid_length tensor_table[5].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Counts { uint data[]; };
#define counts Counts(tensor_table[6].xy).data
#define counts_length tensor_table[6].z
layout(push_constant) uniform Args {
  uint lengths[7];
  uint img_w;
  uint img_h;
  uint tile_bw;
  float threshold;
} args;

void main() {
  const uint p = linear_global_index();
  if (p >= args.img_w * args.img_h) return;
  if (!(LOAD_CHECKED(error_map, p) > args.threshold)) return;
  const uint x = p % args.img_w;
  const uint y = p / args.img_w;
  const uint t = x / 16u + (y / 16u) * args.tile_bw;
  const uint first = LOAD_CHECKED(tile_offsets, 2u * t);
  const uint last = LOAD_CHECKED(pixel_last_isect, p);
  const float px = float(x) + 0.5;
  const float py = float(y) + 0.5;
  for (uint i = first; i < last; ++i) {
    const uint g = LOAD_CHECKED(compact_gid_from_isect, i);
    const uint r = 9u * g;
    precise float dx = px - LOAD_CHECKED(projected, r);
    precise float dy = py - LOAD_CHECKED(projected, r + 1u);
    // The compositing's own order of operations, so that the test agrees
    // with it bit for bit.
    precise float sigma = (((LOAD_CHECKED(projected, r + 2u) * dx) * dx) +
                           ((LOAD_CHECKED(projected, r + 4u) * dy) * dy)) * 0.5 +
                          (LOAD_CHECKED(projected, r + 3u) * dx) * dy;
    precise float alpha = min(0.999, LOAD_CHECKED(projected, r + 5u) * exp(-sigma));
    if (sigma >= 0.0 && alpha >= 0.003921569) {
      const uint s = LOAD_CHECKED(global_from_compact_gid, g);
      if (s < counts_length) atomicAdd(counts[s], 1u);
    }
  }
}
