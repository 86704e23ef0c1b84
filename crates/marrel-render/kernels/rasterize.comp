#version 450
// Front-to-back compositing of a tile's splats, one workgroup of 256
// invocations per 16 × 16 tile and one invocation per pixel (Z order inside
// the tile). Splat records are loaded in batches of 256 into shared memory.
//
// Without BWD_INFO each pixel becomes one packed RGBA8 word; with it, four
// floats, the index one past its last composited intersection, the visible
// mark of every contributing splat and the tile's range end lowered to what
// its pixels used. Built twice: with FAST_DIVIDE the tile row comes from a
// multiply-high and shift by (d, m, s), else from an integer division by d.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"
#include "tile.glsl"

layout(constant_id = 10) const bool BWD_INFO = false;
layout(constant_id = 11) const bool SMOOTH_CUTOFF = false;
// 1 for the multiply-and-shift form of the tile divider, 0 for division.
layout(constant_id = 12) const uint DIVIDER_FORM = 0u;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer CompactGids { uint data[]; };
#define compact_gid_from_isect CompactGids(tensor_table[0].xy).data
#define compact_gid_from_isect_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer TileOffsets { uint data[]; };
#define tile_offsets TileOffsets(tensor_table[1].xy).data
#define tile_offsets_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Projected { float data[]; };
#define projected Projected(tensor_table[2].xy).data
#define projected_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer OutPacked { uint data[]; };
#define out_img_packed OutPacked(tensor_table[3].xy).data
#define out_img_packed_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer OutF32 { float data[]; };
#define out_img_f32 OutF32(tensor_table[4].xy).data
#define out_img_f32_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GlobalFromCompact { uint data[]; };
#define global_from_compact_gid GlobalFromCompact(tensor_table[5].xy).data
#define global_from_compact_gid_length tensor_table[5].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Visible { float data[]; };
#define visible Visible(tensor_table[6].xy).data
#define visible_length tensor_table[6].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer PixelLast { uint data[]; };
#define pixel_last_isect PixelLast(tensor_table[7].xy).data
#define pixel_last_isect_length tensor_table[7].z
layout(push_constant) uniform Args {
  uint lengths[8];
  uint tile_bw;
  uint img_w;
  uint img_h;
  float bg_r;
  float bg_g;
  float bg_b;
  uint div_d;
#ifdef FAST_DIVIDE
  uint div_m;
  uint div_s;
#endif
} args;

shared float batch_splats[256 * 9];
shared uint batch_gids[BWD_INFO ? 256 : 1];
shared uint done_count;
shared uint tile_last_isect;
shared uint tile_range[2];

uint tile_row_of(uint tile) {
#ifdef FAST_DIVIDE
  uint hi, lo;
  umulExtended(tile, args.div_m, hi, lo);
  return (hi + tile) >> args.div_s;
#else
  return tile / args.div_d;
#endif
}

// Smoothstep of alpha across 1/255 ± 0.0005.
float smooth_cutoff_weight(float alpha) {
  const float w = clamp((alpha - 0.0034215688) / 0.001, 0.0, 1.0);
  precise float s = (w * w) * (3.0 - 2.0 * w);
  return s;
}

void main() {
  const uint tile = linear_workgroup_index();
  const uint tile_bh = (args.img_h + 15u) / 16u;
  // Surplus workgroups of a folded grid leave together, before any barrier.
  if (tile >= args.tile_bw * tile_bh) return;
  const uint l = gl_LocalInvocationIndex;
  const uint ty = tile_row_of(tile);
  const uint tx = tile - ty * args.tile_bw;
  const uint px = tx * 16u + compact_even_bits(l);
  const uint py = ty * 16u + compact_even_bits(l >> 1u);
  const uint pix = px + py * args.img_w;
  const vec2 centre = vec2(float(px) + 0.5, float(py) + 0.5);
  const bool inside = px < args.img_w && py < args.img_h;

  if (l == 0u) {
    tile_range[0] = LOAD_CHECKED(tile_offsets, 2u * tile);
    tile_range[1] = LOAD_CHECKED(tile_offsets, 2u * tile + 1u);
    atomicExchange(done_count, 0u);
  }
  barrier();
  const uint range_start = tile_range[0];
  const uint range_end = tile_range[1];
  if (BWD_INFO && l == 0u) atomicExchange(tile_last_isect, range_start);

  float transmittance = 1.0;
  vec3 color = vec3(0.0);
  bool done = !inside;
  uint last_isect = range_start;
  if (done) atomicAdd(done_count, 1u);
  barrier();

  for (uint batch_start = range_start; batch_start < range_end; batch_start += 256u) {
    // Every invocation reads the same count: no one adds to it between the
    // barrier and the barrier after the batch load.
    barrier();
    const uint n_done = atomicAdd(done_count, 0u);
    if (n_done >= 256u) break;
    const uint batch_size = min(256u, range_end - batch_start);
    if (l < batch_size) {
      const uint g = LOAD_CHECKED(compact_gid_from_isect, batch_start + l);
      for (uint k = 0u; k < 9u; ++k) batch_splats[9u * l + k] = LOAD_CHECKED(projected, 9u * g + k);
      if (BWD_INFO) batch_gids[l] = LOAD_CHECKED(global_from_compact_gid, g);
    }
    barrier();
    const bool was_done = done;
    for (uint t = 0u; !done && t < batch_size; ++t) {
      const uint k = 9u * t;
      const vec2 d = centre - vec2(batch_splats[k], batch_splats[k + 1u]);
      const float a = batch_splats[k + 2u], b = batch_splats[k + 3u], c = batch_splats[k + 4u];
      const float o = batch_splats[k + 5u];
      precise float sigma = (((a * d.x) * d.x) + ((c * d.y) * d.y)) * 0.5 + (b * d.x) * d.y;
      precise float alpha = min(0.999, o * exp(-sigma));
      const float weight = SMOOTH_CUTOFF ? smooth_cutoff_weight(alpha)
                                         : (alpha >= 0.003921569 ? 1.0 : 0.0);
      if (!(sigma >= 0.0) || !(weight > 0.0)) continue;
      precise float alpha_w = alpha * weight;
      precise float next_t = transmittance * (1.0 - alpha_w);
      if (next_t <= 0.0001) {
        done = true;
        continue;
      }
      if (BWD_INFO) STORE_CHECKED(visible, batch_gids[t], 1.0);
      precise float vis = alpha_w * transmittance;
      precise vec3 add = max(vec3(batch_splats[k + 6u], batch_splats[k + 7u], batch_splats[k + 8u]),
                             vec3(0.0)) * vis;
      color = color + add;
      transmittance = next_t;
      last_isect = batch_start + t + 1u;
    }
    if (done && !was_done) atomicAdd(done_count, 1u);
  }

  if (inside) {
    precise vec3 rgb = color + transmittance * vec3(args.bg_r, args.bg_g, args.bg_b);
    precise float alpha = 1.0 - transmittance;
    if (BWD_INFO) {
      STORE_CHECKED(out_img_f32, 4u * pix, rgb.r);
      STORE_CHECKED(out_img_f32, 4u * pix + 1u, rgb.g);
      STORE_CHECKED(out_img_f32, 4u * pix + 2u, rgb.b);
      STORE_CHECKED(out_img_f32, 4u * pix + 3u, alpha);
      STORE_CHECKED(pixel_last_isect, pix, last_isect);
    } else {
      const uvec4 q = uvec4(clamp(vec4(rgb, alpha) * 255.0, 0.0, 255.0));
      STORE_CHECKED(out_img_packed, pix, q.x | (q.y << 8u) | (q.z << 16u) | (q.w << 24u));
    }
  }
  if (BWD_INFO) {
    atomicMax(tile_last_isect, last_isect);
    barrier();
    if (l == 0u) STORE_CHECKED(tile_offsets, 2u * tile + 1u, atomicAdd(tile_last_isect, 0u));
  }
}
