#version 450
// Upsample-reseed: a pixel whose upsampled hypothesis matches much worse
// than the coarser level did gets a fresh depth near its neighbours' and a
// random normal. The neighbours' depths come from the unchanged copy of the
// upsampled depths that the host leaves in the cost buffer (the cost pass
// that follows rewrites it), so that no pixel reads a neighbour's fresh draw.
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(constant_id = 0) const int kRadius = 2;
layout(constant_id = 1) const int kStep = 1;
#include "mvs_sweep_bindings.glsl"
layout(push_constant) uniform Params {
  uint width;
  uint height;
  uint num_sources;
  float sigma_spatial;
  float sigma_color;
  float tau;
  float bad;
  float depth_min;
  float depth_max;
  float inv_k[4];
} pc;
#include "mvs_patch_match_views.glsl"

void main() {
  int x = int(gl_GlobalInvocationID.x);
  int y = int(gl_GlobalInvocationID.y);
  if (x >= int(pc.width) || y >= int(pc.height)) return;
  uint i = uint(y) * pc.width + uint(x);
  int k = int(min(pc.num_sources, uint(MAX_SOURCES)));
  float d = depths[i];
  vec3 n = NormalAt(i);
  if (!ValidHypothesis(d, n) || IsWeak(i)) return;
  float mu = ref_mean[i];
  float var_ref = ref_mean_sq[i] - mu * mu;
  float center = RefAt(x, y, pc.width, pc.height);
  float cost = 2.0;
  if (k > 0) {
    float sum = 0.0;
    for (int s = 0; s < k; ++s) {
      sum += NccCost(s, x, y, d, n, pc.inv_k, pc.width, pc.height, pc.sigma_spatial,
                     pc.sigma_color, center, mu, var_ref);
    }
    cost = sum / float(k);
  }
  if (!(cost > best_cost[i] + pc.tau || cost > pc.bad)) return;
  float sum = 0.0;
  int num = 0;
  const ivec2 four[4] = ivec2[4](ivec2(0, -1), ivec2(0, 1), ivec2(-1, 0), ivec2(1, 0));
  for (int j = 0; j < 4; ++j) {
    int nx = x + four[j].x;
    int ny = y + four[j].y;
    if (nx < 0 || ny < 0 || nx >= int(pc.width) || ny >= int(pc.height)) continue;
    float dj = costs[uint(ny) * pc.width + uint(nx)];
    if (dj > 0.0) {
      sum += dj;
      ++num;
    }
  }
  float m = num > 0 ? sum / float(num) : d;
  uvec2 state = states[i];
  depths[i] = clamp(m * (0.7 + 0.6 * Uniform(state)), pc.depth_min, pc.depth_max);
  StoreNormal(i, RandomNormal(state, PixelRay(float(x), float(y), pc.inv_k)));
}
