#version 450
// Backward of the tile compositing: one workgroup of 32 invocations per
// 16 × 16 tile walks the tile's intersections front to back in batches of
// 32 (one splat per invocation), carries every pixel's image gradient back
// through the compositing and writes each intersection's ten gradient sums
// over the tile's pixels to its row of `v_isect`: mean x, y; conic a, b, c;
// colour r, g, b (before the clamp at zero); opacity; refine weight. Rows of
// intersections that add nothing are left as they are (zero). Each splat's
// rows are summed afterwards in a fixed order, never by atomic adds, so the
// gradients are the same on every run.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"

layout(constant_id = 10) const bool SMOOTH_CUTOFF = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer CompactGids { uint data[]; };
#define compact_gid_from_isect CompactGids(tensor_table[0].xy).data
#define compact_gid_from_isect_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer TileOffsets { uint data[]; };
#define tile_offsets TileOffsets(tensor_table[1].xy).data
#define tile_offsets_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Projected { float data[]; };
#define projected Projected(tensor_table[2].xy).data
#define projected_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Output { float data[]; };
#define out_img Output(tensor_table[3].xy).data
#define out_img_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer VOutput { float data[]; };
#define v_output VOutput(tensor_table[4].xy).data
#define v_output_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer PixelLast { uint data[]; };
#define pixel_last_isect PixelLast(tensor_table[5].xy).data
#define pixel_last_isect_length tensor_table[5].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VIsect { float data[]; };
#define v_isect VIsect(tensor_table[6].xy).data
#define v_isect_length tensor_table[6].z
layout(push_constant) uniform Args {
  uint lengths[7];
  uint tile_bw;
  uint img_w;
  uint img_h;
  float bg_r;
  float bg_g;
  float bg_b;
} args;

#define BACKWARD_TILE_HELPERS
#include "tile.glsl"
#include "backward_tile.glsl"

shared uint tile_range[2];

uvec2 tile_origin;

// Remaining colour (the pixel's composited colour without the background)
// and transmittance 1 inside the image; zeros outside it.
void init_tile_pixel(uint j, uvec2 origin, uvec2 size) {
  const uvec2 px = origin + uvec2(j % 16u, j / 16u);
  if (px.x < size.x && px.y < size.y) {
    const uint p = 4u * (px.x + px.y * args.img_w);
    precise float t_final = 1.0 - out_img[p + 3u];
    precise float r = out_img[p] - t_final * args.bg_r;
    precise float g = out_img[p + 1u] - t_final * args.bg_g;
    precise float b = out_img[p + 2u] - t_final * args.bg_b;
    pixel_state[j] = r;
    pixel_state[256u + j] = g;
    pixel_state[512u + j] = b;
    pixel_state[768u + j] = 1.0;
  } else {
    for (uint k = 0u; k < 4u; ++k) pixel_state[256u * k + j] = 0.0;
  }
}

// Derivative of the smooth cutoff weight in alpha.
float smooth_cutoff_derivative(float x) {
  const bool inside = x > 0.0034215688 && x < 0.0044215689;
  precise float t = (x - 0.0034215688) / 0.001;
  precise float d = ((6.0 * t) - (6.0 * t) * t) / 0.001;
  return inside ? d : 0.0;
}

float smooth_cutoff_weight(float x) {
  const float t = clamp((x - 0.0034215688) / 0.001, 0.0, 1.0);
  precise float w = (t * t) * (3.0 - 2.0 * t);
  return w;
}

// One (pixel, splat) visit: recomputes the forward quantities, adds the
// splat's contributions at this pixel and advances the pixel's state.
void pixel_gradient_step(ProjectedSplat splat, vec3 raw_color, uint j, inout BatchGradients acc) {
  const float T = pixel_state[768u + j];
  if (!(T > 1e-4)) return;
  const uint px = tile_origin.x + j % 16u, py = tile_origin.y + j / 16u;
  const float cx = float(px) + 0.5, cy = float(py) + 0.5;
  precise float dx = splat.mean2d.x - cx;
  precise float dy = splat.mean2d.y - cy;
  const float a = splat.conic.x, b = splat.conic.y, c = splat.conic.z;
  precise float sigma = 0.5 * ((a * dx) * dx + (c * dy) * dy) + (b * dx) * dy;
  precise float g = exp(-sigma);
  precise float og = splat.opacity * g;
  const float x = min(0.999, og);
  const float w = SMOOTH_CUTOFF ? smooth_cutoff_weight(x) : (x >= 0.003921569 ? 1.0 : 0.0);
  if (!(sigma >= 0.0) || !(w > 0.0)) return;
  precise float alpha = x * w;
  precise float t_next = T * (1.0 - alpha);
  if (t_next <= 1e-4) {
    pixel_state[768u + j] = 0.0;
    return;
  }
  acc.flag = true;
  const vec3 B = vec3(pixel_state[j], pixel_state[256u + j], pixel_state[512u + j]);
  precise float vis = alpha * T;
  const uint p = 4u * (px + py * args.img_w);
  const vec4 V = vec4(v_output[p], v_output[p + 1u], v_output[p + 2u], v_output[p + 3u]);
  const float A = out_img[p + 3u];
  precise float t_final = 1.0 - A;
  precise float q = (V.w - ((args.bg_r * V.x + args.bg_g * V.y) + args.bg_b * V.z)) * t_final;
  for (int k = 0; k < 3; ++k) {
    precise float add = raw_color[k] >= 0.0 ? vis * V[k] : 0.0;
    acc.g[5 + k] += add;
  }
  const vec3 col = splat.color;
  precise float ra = 1.0 / (1.0 - alpha);
  precise float v_alpha_c =
      ((col.x * T - B.x) * V.x + (col.y * T - B.y) * V.y) + (col.z * T - B.z) * V.z;
  precise float v_alpha = v_alpha_c * ra + q * ra;
  precise vec3 B_next = vec3(B.x - vis * col.x, B.y - vis * col.y, B.z - vis * col.z);
  precise float v_x = SMOOTH_CUTOFF ? v_alpha * (w + x * smooth_cutoff_derivative(x)) : v_alpha;
  precise float v_sigma = (-x) * v_x;
  precise float gx = v_sigma * ((a * dx) + (b * dy));
  precise float gy = v_sigma * ((b * dx) + (c * dy));
  if (og <= 0.999) {
    acc.g[2] += ((0.5 * v_sigma) * dx) * dx;
    acc.g[3] += (v_sigma * dx) * dy;
    acc.g[4] += ((0.5 * v_sigma) * dy) * dy;
    acc.g[0] += gx;
    acc.g[1] += gy;
    acc.g[8] += v_x * g;
    const float W = float(args.img_w), H = float(args.img_h);
    precise float len = sqrt(((gx * W) * gx) * W + ((gy * H) * gy) * H);
    acc.g[9] += len / max(A, 1e-5);
  }
  pixel_state[j] = B_next.x;
  pixel_state[256u + j] = B_next.y;
  pixel_state[512u + j] = B_next.z;
  pixel_state[768u + j] = t_next;
}

void main() {
  const uint tile = linear_workgroup_index();
  const uint t = gl_LocalInvocationIndex;
  tile_origin = uvec2((tile % args.tile_bw) * 16u, (tile / args.tile_bw) * 16u);
  for_each_thread_pixel(tile_origin, uvec2(args.img_w, args.img_h));
  barrier();
  if (t == 0u) {
    tile_range[0] = LOAD_CHECKED(tile_offsets, 2u * tile);
    tile_range[1] = LOAD_CHECKED(tile_offsets, 2u * tile + 1u);
  }
  barrier();
  const uint start = tile_range[0];
  const uint end = tile_range[1];
  const uint n = end - start;
  const uint batches = (n + 31u) / 32u;
  for (uint b = 0u; b < batches; ++b) {
    const uint r = collect_active_pixels(tile_origin.x, tile_origin.y, args.img_w, start + 32u * b);
    if (r == 0u) break;
    const BatchSlot slot = load_batch_splat(start, n, b);
    const BatchGradients acc = accumulate_batch_gradients(slot.splat, slot.valid, n, b, r);
    if (slot.valid && acc.flag) {
      const uint isect = start + 32u * b + t;
      [[unroll]] for (uint k = 0u; k < 10u; ++k) v_isect[10u * isect + k] = acc.g[k];
    }
  }
}
