#version 450
// The fused image loss of one 16 x 16 tile and one plane per workgroup
// (planes 0-2 colour, 3 alpha). A colour plane loads the tile with a halo of
// 5 into shared memory, filters the five SSIM statistics along rows and then
// columns, and forms l1_weight * |x - y| + ssim_weight * SSIM per pixel
// (times the ground-truth alpha with MASK). The alpha plane is |pa - ga|
// (times ga with MASK). With REDUCE a tile's values are summed in shared
// memory and one thread writes the scaled sum to "partials"; without it
// every in-image pixel's value goes to "loss_map".
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"
#include "ssim_window.glsl"

layout(constant_id = 10) const bool COMPOSITE = false;
layout(constant_id = 11) const bool MASK = false;
layout(constant_id = 12) const bool REDUCE = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Pred { float data[]; };
#define pred Pred(tensor_table[0].xy).data
#define pred_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GtPacked { uint data[]; };
#define gt_packed GtPacked(tensor_table[1].xy).data
#define gt_packed_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer LossMap { float data[]; };
#define loss_map LossMap(tensor_table[2].xy).data
#define loss_map_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Partials { float data[]; };
#define partials Partials(tensor_table[3].xy).data
#define partials_length tensor_table[3].z
layout(push_constant) uniform Args {
  uint lengths[4];
  uint h;
  uint w;
  uint cn;
  float l1_weight;
  float ssim_weight;
  float rgb_weight;
  float alpha_weight;
  float bg_r;
  float bg_g;
  float bg_b;
} args;

shared float tile[1352];
shared float row_stats[2080];
shared float reduction[REDUCE ? 256 : 1];

// The sum over the workgroup of every thread's `value`, valid in thread 0.
float workgroup_sum(uint lin, float value) {
  reduction[lin] = value;
  barrier();
  [[unroll]] for (uint stride = 128u; stride >= 1u; stride >>= 1u) {
    if (lin < stride) {
      precise float s = reduction[lin] + reduction[lin + stride];
      reduction[lin] = s;
    }
    barrier();
  }
  return reduction[0];
}

void main() {
  const uint tx = gl_LocalInvocationID.x;
  const uint ty = gl_LocalInvocationID.y;
  const uint tile_x0 = gl_WorkGroupID.x * 16u;
  const uint tile_y0 = gl_WorkGroupID.y * 16u;
  const uint x = tile_x0 + tx;
  const uint y = tile_y0 + ty;
  const bool inside = x < args.w && y < args.h;
  const uint t = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  const uint p = gl_WorkGroupID.z;
  const uint lin = ty * 16u + tx;
  const uint num_tiles = ((args.w + 15u) / 16u) * ((args.h + 15u) / 16u);

  if (p == 3u) {
    float a = 0.0;
    if (inside) {
      const float pa = pred[(y * args.w + x) * args.cn + 3u];
      const float ga = unpack_channel(gt_packed[y * args.w + x], 3u);
      a = abs(pa - ga);
      if (MASK) a = a * ga;
    }
    if (REDUCE) {
      const float s = workgroup_sum(lin, a);
      if (lin == 0u) {
        precise float scaled = s * args.alpha_weight;
        partials[3u * num_tiles + t] = scaled;
      }
    } else if (inside) {
      loss_map[(y * args.w + x) * args.cn + 3u] = a;
    }
    return;
  }

  const float bg = !COMPOSITE ? 0.0 : p == 0u ? args.bg_r : p == 1u ? args.bg_g : args.bg_b;
  [[unroll]] for (uint i = 0u; i < 3u; ++i) {
    const uint j = 256u * i + lin;
    if (j < 676u) {
      const uint r = j / 26u;
      const uint c = j % 26u;
      const uint gy = tile_y0 + r;
      const uint gx = tile_x0 + c;
      const bool under = gy < 5u || gx < 5u;
      const uint sy = under ? 0u : gy - 5u;
      const uint sx = under ? 0u : gx - 5u;
      const bool outside = under || sy >= args.h || sx >= args.w;
      float xv = 0.0;
      float gc = 0.0;
      float ga = 0.0;
      if (!outside) {
        xv = pred[(sy * args.w + sx) * args.cn + p];
        const uint g = gt_packed[sy * args.w + sx];
        gc = unpack_channel(g, p);
        ga = unpack_channel(g, 3u);
      }
      precise float yv = COMPOSITE ? gc + (1.0 - ga) * bg : gc;
      tile[(r * 26u + c) * 2u] = xv;
      tile[(r * 26u + c) * 2u + 1u] = yv;
    }
  }
  barrier();

  [[unroll]] for (uint i = 0u; i < 2u; ++i) {
    const uint r = ty + 16u * i;
    if (r < 26u) {
      precise float s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
      const uint cx = tx + 5u;
      [[unroll]] for (uint d = 1u; d <= 5u; ++d) {
        const float g = ssim_tap(d);
        const uint L = r * 26u + cx - d;
        const uint R = r * 26u + cx + d;
        const float xl = tile[2u * L], yl = tile[2u * L + 1u];
        const float xr = tile[2u * R], yr = tile[2u * R + 1u];
        s0 += (xl + xr) * g;
        s1 += (xl * xl + xr * xr) * g;
        s2 += (yl + yr) * g;
        s3 += (yl * yl + yr * yr) * g;
        s4 += (xl * yl + xr * yr) * g;
      }
      const uint C = r * 26u + cx;
      const float xc = tile[2u * C], yc = tile[2u * C + 1u];
      s0 += xc * G0;
      s1 += (xc * xc) * G0;
      s2 += yc * G0;
      s3 += (yc * yc) * G0;
      s4 += (xc * yc) * G0;
      const uint o = (r * 16u + tx) * 5u;
      row_stats[o] = s0;
      row_stats[o + 1u] = s1;
      row_stats[o + 2u] = s2;
      row_stats[o + 3u] = s3;
      row_stats[o + 4u] = s4;
    }
  }
  barrier();

  const uint cy = ty + 5u;
  precise float m[5] = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
  [[unroll]] for (uint d = 1u; d <= 5u; ++d) {
    const float g = ssim_tap(d);
    const uint T = ((cy - d) * 16u + tx) * 5u;
    const uint B = ((cy + d) * 16u + tx) * 5u;
    [[unroll]] for (uint j = 0u; j < 5u; ++j) m[j] += (row_stats[T + j] + row_stats[B + j]) * g;
  }
  const uint M = (cy * 16u + tx) * 5u;
  [[unroll]] for (uint j = 0u; j < 5u; ++j) m[j] += row_stats[M + j] * G0;

  precise float v = 0.0;
  if (inside) {
    const SsimTerms q = ssim_terms(m);
    precise float ssim = clamp((q.N1 * q.N2) / (q.A * q.B), -1.0, 1.0);
    const uint c = (ty + 5u) * 26u + (tx + 5u);
    precise float l1 = abs(tile[2u * c] - tile[2u * c + 1u]);
    v = args.l1_weight * l1 + args.ssim_weight * ssim;
    if (MASK) v = v * unpack_channel(gt_packed[y * args.w + x], 3u);
  }
  if (REDUCE) {
    const float s = workgroup_sum(lin, v);
    if (lin == 0u) {
      precise float scaled = s * args.rgb_weight;
      partials[p * num_tiles + t] = scaled;
    }
  } else if (inside) {
    loss_map[(y * args.w + x) * args.cn + p] = v;
  }
}
