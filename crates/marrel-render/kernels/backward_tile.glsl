// Work distribution of the backward tile rasteriser (one workgroup of 32
// invocations per tile, batches of 32 splats, only the pixels a batch can
// still affect, visited in a skewed order) and the zero gradients of a splat
// the backward projection skips. Include after tile.glsl.
//
// With BACKWARD_TILE_HELPERS defined the includer declares the buffers
// `compact_gid_from_isect` (u32), `projected` (f32, 9 per splat) and
// `pixel_last_isect` (u32) and defines, after including,
//   void init_tile_pixel(uint j, uvec2 origin, uvec2 size);
//   void pixel_gradient_step(ProjectedSplat splat, vec3 raw_color, uint j,
//                            inout BatchGradients acc);
// (`splat.color` clamped below at zero, `raw_color` as evaluated). This
// file declares the workgroup arrays those steps share.
//
// With BACKWARD_PROJECTION_HELPERS defined the includer declares the f32
// gradient buffers `v_transforms`, `v_coeffs`, `v_raw_opac`,
// `v_refine_weight` and `v_coeffs_sq`.
#ifndef MARREL_RENDER_BACKWARD_TILE_GLSL
#define MARREL_RENDER_BACKWARD_TILE_GLSL

#ifdef BACKWARD_PROJECTION_HELPERS
void zero_splat_gradients(uint i, uint degree) {
  for (uint k = 0u; k < 10u; ++k) v_transforms[10u * i + k] = 0.0;
  const uint t = 3u * (degree + 1u) * (degree + 1u);
  for (uint k = 0u; k < t; ++k) v_coeffs[t * i + k] = 0.0;
  v_raw_opac[i] = 0.0;
  v_refine_weight[i] = 0.0;
  v_coeffs_sq[i] = 0.0;
}
#endif

#ifdef BACKWARD_TILE_HELPERS
const uint BWD_THREADS = 32u;

// Per-pixel state: four planes of 256, plane 3 the running transmittance.
shared float pixel_state[1024];
shared uint active_pixels[256];
shared uint thread_counts[32];
shared uint active_total[1];

struct BatchGradients {
  float g[10];
  bool flag;
};

struct BatchSlot {
  uint gid;
  ProjectedSplat splat;
  bool valid;
};

void init_tile_pixel(uint j, uvec2 origin, uvec2 size);
void pixel_gradient_step(ProjectedSplat splat, vec3 raw_color, uint j, inout BatchGradients acc);

void for_each_thread_pixel(uvec2 origin, uvec2 size) {
  const uint t = gl_LocalInvocationIndex;
  for (uint i = 0u; i < 8u; ++i) {
    const uint j = 32u * i + t;
    if (j < 256u) init_tile_pixel(j, origin, size);
  }
}

// Lists the tile pixels batch start `s` can still affect, in increasing
// order; returns their number in every invocation.
uint collect_active_pixels(uint x0, uint y0, uint width, uint s) {
  const uint t = gl_LocalInvocationIndex;
  uint mask = 0u;
  uint count = 0u;
  for (uint i = 0u; i < 8u; ++i) {
    const uint j = 8u * t + i;
    if (pixel_state[768u + j] > 1e-4) {
      if (pixel_last_isect[(y0 + j / 16u) * width + (x0 + j % 16u)] > s) {
        mask |= 1u << i;
        ++count;
      }
    }
  }
  thread_counts[t] = count;
  barrier();
  uint offset = 0u;
  uint total = 0u;
  for (uint k = 0u; k < BWD_THREADS; ++k) {
    const uint c = thread_counts[k];
    if (k < t) offset += c;
    total += c;
  }
  for (uint i = 0u; i < 8u; ++i) {
    if ((mask & (1u << i)) != 0u) {
      active_pixels[offset] = 8u * t + i;
      ++offset;
    }
  }
  if (t == 0u) active_total[0] = total;
  barrier();
  return active_total[0];
}

BatchSlot load_batch_splat(uint r0, uint m, uint b) {
  const uint idx = 32u * b + gl_LocalInvocationIndex;
  BatchSlot slot;
  slot.gid = 0u;
  slot.splat = ProjectedSplat(vec2(0.0), vec3(0.0), 0.0, vec3(0.0));
  slot.valid = false;
  if (idx < m) {
    const uint gid = compact_gid_from_isect[r0 + idx];
    const uint o = 9u * gid;
    slot.gid = gid;
    slot.splat = ProjectedSplat(vec2(projected[o], projected[o + 1u]),
                                vec3(projected[o + 2u], projected[o + 3u], projected[o + 4u]),
                                projected[o + 5u],
                                vec3(projected[o + 6u], projected[o + 7u], projected[o + 8u]));
    slot.valid = true;
  }
  return slot;
}

// Runs the batch's splats over the `r` active pixels: at step k invocation t
// handles active pixel k − t, so each pixel sees the splats in order and no
// two invocations share a pixel in one step.
BatchGradients accumulate_batch_gradients(ProjectedSplat splat, bool valid, uint m, uint b,
                                          uint r) {
  const uint t = gl_LocalInvocationIndex;
  const vec3 raw_color = splat.color;
  splat.color = max(splat.color, vec3(0.0));
  const uint n = min(32u, m - 32u * b);
  const uint steps = (n + r) - 1u;
  BatchGradients acc;
  for (int i = 0; i < 10; ++i) acc.g[i] = 0.0;
  acc.flag = false;
  for (uint k = 0u; k < steps; ++k) {
    if (valid && k >= t && (k - t) < r) {
      pixel_gradient_step(splat, raw_color, active_pixels[k - t], acc);
    }
    barrier();
  }
  return acc;
}
#endif

#endif
