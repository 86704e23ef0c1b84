#version 450
// Counts, per splat, the pixels above the error threshold in whose
// compositing the splat takes a visible part: one invocation per pixel walks
// its tile's intersections up to the end the forward pass composited and
// applies the compositing's visibility test at the pixel centre.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(std430, binding = 0) readonly buffer Error { float error_map[]; };
layout(std430, binding = 1) readonly buffer CompactGid { uint compact_gid_from_isect[]; };
layout(std430, binding = 2) readonly buffer TileOffsets { uint tile_offsets[]; };
layout(std430, binding = 3) readonly buffer PixelLast { uint pixel_last_isect[]; };
layout(std430, binding = 4) readonly buffer Projected { float projected[]; };
layout(std430, binding = 5) readonly buffer GlobalFromCompact { uint global_from_compact_gid[]; };
layout(std430, binding = 6) buffer Counts { uint counts[]; };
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
      if (s < uint(counts.length())) atomicAdd(counts[s], 1u);
    }
  }
}
