#version 450
// Gradient of the fused image loss with respect to the rendered image, one
// 8 x 8 block of one channel per workgroup. A colour channel rebuilds the
// SSIM statistics of every position whose window reaches the block (the
// block with a margin of 5, from a window of the block with a halo of 10),
// forms each position's derivatives of SSIM with respect to mu_x, E[x^2] and
// E[xy] weighted by its upstream factor, pulls them back through the same
// separable window (rows, then columns) and adds the L1 part of the pixel
// itself. Channel 3 gets the alpha term's gradient with ALPHA_MATCH and 0
// without it. Every element of "dl_dpred" in the image is written once.
//
// The per-thread step loops of the four passes (13, 8, 6 and 3 steps) stay
// loops: fully unrolled, one variant takes about 7 s to compile on a CPU
// Vulkan device instead of under 1 s. The tap loops inside them are unrolled.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"
#include "ssim_window.glsl"

layout(constant_id = 10) const bool COMPOSITE = false;
layout(constant_id = 11) const bool MASK = false;
layout(constant_id = 12) const bool ALPHA_MATCH = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Pred { float data[]; };
#define pred Pred(tensor_table[0].xy).data
#define pred_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GtPacked { uint data[]; };
#define gt_packed GtPacked(tensor_table[1].xy).data
#define gt_packed_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer DlDpartials { float data[]; };
#define dl_dpartials DlDpartials(tensor_table[2].xy).data
#define dl_dpartials_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer DlDpred { float data[]; };
#define dl_dpred DlDpred(tensor_table[3].xy).data
#define dl_dpred_length tensor_table[3].z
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

// The window's cells, later the coefficients of the margin positions.
shared float window_cells[1568];
// The row statistics, later the row sums of the coefficients.
shared float row_stats[2520];

float sign_of(float d) { return d > 0.0 ? 1.0 : d < 0.0 ? -1.0 : 0.0; }

uint tile_of(uint y, uint x, uint tiles_x) { return (y / 16u) * tiles_x + x / 16u; }

void main() {
  const uint tx = gl_LocalInvocationID.x;
  const uint ty = gl_LocalInvocationID.y;
  const uint x0 = gl_WorkGroupID.x * 8u;
  const uint y0 = gl_WorkGroupID.y * 8u;
  const uint c = gl_WorkGroupID.z;
  const uint x = x0 + tx;
  const uint y = y0 + ty;
  const bool inside = x < args.w && y < args.h;
  const uint lin = ty * 8u + tx;
  const uint i_out = (y * args.w + x) * args.cn + c;
  const uint tiles_x = (args.w + 15u) / 16u;
  const uint num_tiles = tiles_x * ((args.h + 15u) / 16u);

  if (c == 3u) {
    if (inside) {
      float grad = 0.0;
      if (ALPHA_MATCH) {
        const float pa = pred[i_out];
        const float ga = unpack_channel(gt_packed[y * args.w + x], 3u);
        const float s = sign_of(pa - ga);
        precise float u = dl_dpartials[3u * num_tiles + tile_of(y, x, tiles_x)] * args.alpha_weight;
        if (MASK) u = u * ga;
        grad = s * u;
      }
      dl_dpred[i_out] = grad;
    }
    return;
  }

  const float bg = !COMPOSITE ? 0.0 : c == 0u ? args.bg_r : c == 1u ? args.bg_g : args.bg_b;

  // Pass 1: the block with a halo of 10.
  [[dont_unroll]] for (uint i = 0u; i < 13u; ++i) {
    const uint j = 64u * i + lin;
    if (j < 784u) {
      const uint r = j / 28u;
      const uint c0 = j % 28u;
      const bool outside =
          y0 + r < 10u || x0 + c0 < 10u || y0 + r - 10u >= args.h || x0 + c0 - 10u >= args.w;
      float xv = 0.0;
      precise float yv = bg;
      if (!outside) {
        const uint py = y0 + r - 10u;
        const uint px = x0 + c0 - 10u;
        xv = pred[(py * args.w + px) * args.cn + c];
        const uint g = gt_packed[py * args.w + px];
        const float gc = unpack_channel(g, c);
        yv = COMPOSITE ? gc + (1.0 - unpack_channel(g, 3u)) * bg : gc;
      }
      window_cells[(r * 28u + c0) * 2u] = xv;
      window_cells[(r * 28u + c0) * 2u + 1u] = yv;
    }
  }
  barrier();

  // Pass 2: horizontal sums of the statistics, 28 rows x 18 columns.
  [[dont_unroll]] for (uint i = 0u; i < 8u; ++i) {
    const uint j = 64u * i + lin;
    if (j < 504u) {
      const uint r = j / 18u;
      const uint c0 = j % 18u;
      const uint cc = c0 + 5u;
      precise float s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
      [[unroll]] for (uint d = 1u; d <= 5u; ++d) {
        const float g = ssim_tap(d);
        const uint L = r * 28u + cc - d;
        const uint R = r * 28u + cc + d;
        const float xl = window_cells[2u * L], yl = window_cells[2u * L + 1u];
        const float xr = window_cells[2u * R], yr = window_cells[2u * R + 1u];
        s0 += (xl + xr) * g;
        s1 += (xl * xl + xr * xr) * g;
        s2 += (yl + yr) * g;
        s3 += (yl * yl + yr * yr) * g;
        s4 += (xl * yl + xr * yr) * g;
      }
      const uint M = r * 28u + cc;
      const float xc = window_cells[2u * M], yc = window_cells[2u * M + 1u];
      s0 += xc * G0;
      s1 += (xc * xc) * G0;
      s2 += yc * G0;
      s3 += (yc * yc) * G0;
      s4 += (xc * yc) * G0;
      const uint o = (r * 18u + c0) * 5u;
      row_stats[o] = s0;
      row_stats[o + 1u] = s1;
      row_stats[o + 2u] = s2;
      row_stats[o + 3u] = s3;
      row_stats[o + 4u] = s4;
    }
  }
  barrier();

  // Pass 3: SSIM derivatives of the 18 x 18 margin positions, times their
  // upstream factors, into the window's storage (last read by pass 2).
  [[dont_unroll]] for (uint i = 0u; i < 6u; ++i) {
    const uint j = 64u * i + lin;
    if (j < 324u) {
      const uint r = j / 18u;
      const uint c0 = j % 18u;
      const uint rc = r + 5u;
      precise float m[5] = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
      [[unroll]] for (uint d = 1u; d <= 5u; ++d) {
        const float g = ssim_tap(d);
        const uint P1 = ((rc - d) * 18u + c0) * 5u;
        const uint P2 = ((rc + d) * 18u + c0) * 5u;
        [[unroll]] for (uint k = 0u; k < 5u; ++k) {
          m[k] += (row_stats[P1 + k] + row_stats[P2 + k]) * g;
        }
      }
      const uint P0 = (rc * 18u + c0) * 5u;
      [[unroll]] for (uint k = 0u; k < 5u; ++k) m[k] += row_stats[P0 + k] * G0;

      const SsimTerms q = ssim_terms(m);
      const float mu_x = q.mu_x, mu_y = q.mu_y, A = q.A, B = q.B, N1 = q.N1, N2 = q.N2;
      precise float rB = 1.0 / B;
      precise float rAB = 1.0 / (A * B);
      precise float S = (N1 * N2) * rAB;
      precise float e0 = 0.0, e1 = 0.0, e2 = 0.0;
      if (!(S < -1.0 || S > 1.0)) {
        e0 = (2.0 * rAB) * ((mu_y * (N2 - N1)) - ((mu_x * S) * (B - A)));
        e1 = (-S) * rB;
        e2 = (2.0 * N1) * rAB;
      }
      precise float u = 0.0;
      const bool outside =
          y0 + r < 5u || x0 + c0 < 5u || y0 + r - 5u >= args.h || x0 + c0 - 5u >= args.w;
      if (!outside) {
        const uint qy = y0 + r - 5u;
        const uint qx = x0 + c0 - 5u;
        u = dl_dpartials[c * num_tiles + tile_of(qy, qx, tiles_x)] * args.rgb_weight;
        if (MASK) u = u * unpack_channel(gt_packed[qy * args.w + qx], 3u);
      }
      precise float k0 = e0 * u, k1 = e1 * u, k2 = e2 * u;
      window_cells[j * 3u] = k0;
      window_cells[j * 3u + 1u] = k1;
      window_cells[j * 3u + 2u] = k2;
    }
  }
  barrier();

  // Pass 4: row sums of the coefficients, 18 rows x 8 columns, into the row
  // statistics' storage (last read by pass 3).
  [[dont_unroll]] for (uint i = 0u; i < 3u; ++i) {
    const uint r = ty + 8u * i;
    if (r < 18u) {
      const uint cx = tx + 5u;
      precise float b[3] = float[3](0.0, 0.0, 0.0);
      [[unroll]] for (uint d = 1u; d <= 5u; ++d) {
        const float g = ssim_tap(d);
        const uint L = (r * 18u + cx - d) * 3u;
        const uint R = (r * 18u + cx + d) * 3u;
        [[unroll]] for (uint k = 0u; k < 3u; ++k) {
          b[k] += (window_cells[L + k] + window_cells[R + k]) * g;
        }
      }
      const uint M = (r * 18u + cx) * 3u;
      [[unroll]] for (uint k = 0u; k < 3u; ++k) b[k] += window_cells[M + k] * G0;
      [[unroll]] for (uint k = 0u; k < 3u; ++k) row_stats[(r * 8u + tx) * 3u + k] = b[k];
    }
  }
  barrier();

  if (!inside) return;
  const uint cy = ty + 5u;
  precise float a[3] = float[3](0.0, 0.0, 0.0);
  [[unroll]] for (uint d = 1u; d <= 5u; ++d) {
    const float g = ssim_tap(d);
    const uint P1 = ((cy - d) * 8u + tx) * 3u;
    const uint P2 = ((cy + d) * 8u + tx) * 3u;
    [[unroll]] for (uint k = 0u; k < 3u; ++k) a[k] += (row_stats[P1 + k] + row_stats[P2 + k]) * g;
  }
  const uint P0 = (cy * 8u + tx) * 3u;
  [[unroll]] for (uint k = 0u; k < 3u; ++k) a[k] += row_stats[P0 + k] * G0;

  const float p = pred[i_out];
  const uint gw = gt_packed[y * args.w + x];
  const float gc = unpack_channel(gw, c);
  const float ga = unpack_channel(gw, 3u);
  precise float g = COMPOSITE ? gc + (1.0 - ga) * bg : gc;
  precise float ssim_grad = (a[0] + (2.0 * p) * a[1]) + g * a[2];
  const float s = sign_of(p - g);
  precise float u = dl_dpartials[c * num_tiles + tile_of(y, x, tiles_x)] * args.rgb_weight;
  if (MASK) u = u * ga;
  precise float result = args.ssim_weight * ssim_grad + (args.l1_weight * s) * u;
  dl_dpred[i_out] = result;
}
