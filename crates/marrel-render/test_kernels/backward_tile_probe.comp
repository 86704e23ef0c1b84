#version 450
// Runs the backward tile helpers over one tile at the origin with a test
// pixel step that logs every call, in the order the rasteriser uses them.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Isect { uint data[]; };
#define compact_gid_from_isect Isect(tensor_table[0].xy).data
#define compact_gid_from_isect_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Projected { float data[]; };
#define projected Projected(tensor_table[1].xy).data
#define projected_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer LastIsect { uint data[]; };
#define pixel_last_isect LastIsect(tensor_table[2].xy).data
#define pixel_last_isect_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Transmittance { float data[]; };
#define transmittance_in Transmittance(tensor_table[3].xy).data
#define transmittance_in_length tensor_table[3].z
// [0] the call counter, then five words per call: invocation, pixel, the
// splat's opacity (its tag), its red channel bits, batch.
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Log { uint data[]; };
#define call_log Log(tensor_table[4].xy).data
#define call_log_length tensor_table[4].z
// Per batch: the active count, the 256 list entries, the 32 slots' gid and
// validity and the 32 accumulated call counts.
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Batches { uint data[]; };
#define batches Batches(tensor_table[5].xy).data
#define batches_length tensor_table[5].z
layout(push_constant) uniform Args {
  uint lengths[6];
  uint r0, m, width, height;
} args;

#define BACKWARD_TILE_HELPERS
#include "../kernels/tile.glsl"
#include "../kernels/backward_tile.glsl"

uint current_batch = 0u;

void init_tile_pixel(uint j, uvec2 origin, uvec2 size) {
  const uvec2 px = origin + uvec2(j % 16u, j / 16u);
  const bool inside = px.x < size.x && px.y < size.y;
  for (uint k = 0u; k < 3u; ++k) pixel_state[256u * k + j] = 0.0;
  pixel_state[768u + j] = inside ? transmittance_in[j] : 0.0;
}

void pixel_gradient_step(ProjectedSplat splat, vec3 raw_color, uint j, inout BatchGradients acc) {
  const uint seq = atomicAdd(call_log[0], 1u);
  const uint o = 1u + 5u * seq;
  call_log[o] = gl_LocalInvocationIndex;
  call_log[o + 1u] = j;
  call_log[o + 2u] = uint(splat.opacity);
  call_log[o + 3u] = floatBitsToUint(splat.color.x);
  call_log[o + 4u] = current_batch;
  acc.g[0] += 1.0;
}

void main() {
  const uint t = gl_LocalInvocationIndex;
  for_each_thread_pixel(uvec2(0u), uvec2(args.width, args.height));
  barrier();
  const uint batch_count = (args.m + 31u) / 32u;
  for (uint b = 0u; b < batch_count; ++b) {
    current_batch = b;
    const uint r = collect_active_pixels(0u, 0u, args.width, args.r0 + 32u * b);
    const uint o = b * (1u + 256u + 64u + 32u);
    if (t == 0u) {
      batches[o] = r;
      for (uint k = 0u; k < r; ++k) batches[o + 1u + k] = active_pixels[k];
    }
    if (r == 0u) break;
    const BatchSlot slot = load_batch_splat(args.r0, args.m, b);
    batches[o + 257u + 2u * t] = slot.gid;
    batches[o + 258u + 2u * t] = slot.valid ? 1u : 0u;
    const BatchGradients acc = accumulate_batch_gradients(slot.splat, slot.valid, args.m, b, r);
    batches[o + 321u + t] = uint(acc.g[0]);
    barrier();
  }
}
