#version 450
// Per-source cost: the prior-blended bilateral NCC cost of every pixel's
// hypothesis against each source, and their sum in the last plane.
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(constant_id = 0) const int kRadius = 2;
layout(constant_id = 1) const int kStep = 1;
layout(set = 0, binding = 0) uniform sampler2D ref_image;
layout(set = 0, binding = 1) uniform sampler2DArray src_images;
layout(std430, set = 0, binding = 2) buffer Depths { float depths[]; };
layout(std430, set = 0, binding = 3) buffer Normals { float normals[]; };
layout(std430, set = 0, binding = 4) buffer Mean { float ref_mean[]; };
layout(std430, set = 0, binding = 5) buffer MeanSq { float ref_mean_sq[]; };
layout(std430, set = 0, binding = 6) buffer Costs { float costs[]; };
layout(std430, set = 0, binding = 7) buffer Cameras { float cameras[]; };
layout(std430, set = 0, binding = 8) buffer PriorDepths { float prior_depths[]; };
layout(push_constant) uniform Params {
  uint width;
  uint height;
  uint num_sources;
  float sigma_spatial;
  float sigma_color;
  float inv_k[4];
  float ref_k[4];
} pc;

#define WITH_PRIOR
#include "mvs_patch_match_views.glsl"

void main() {
  int x = int(gl_GlobalInvocationID.x);
  int y = int(gl_GlobalInvocationID.y);
  if (x >= int(pc.width) || y >= int(pc.height)) return;
  uint i = uint(y) * pc.width + uint(x);
  uint n_pix = pc.width * pc.height;
  int k = int(min(pc.num_sources, uint(MAX_SOURCES)));
  float d = depths[i];
  vec3 n = vec3(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]);
  if (!ValidHypothesis(d, n)) {
    for (int s = 0; s < k; ++s) costs[uint(s) * n_pix + i] = INVALID_COST;
    costs[uint(k) * n_pix + i] = INVALID_COST * float(k);
    return;
  }
  float mu = ref_mean[i];
  float var_ref = ref_mean_sq[i] - mu * mu;
  float center = RefAt(x, y, pc.width, pc.height);
  float p = prior_depths[i];
  float wp = p > 0.0 ? PriorWeight(x, y, pc.width, pc.height, var_ref, p) : 0.0;
  float sum = 0.0;
  for (int s = 0; s < k; ++s) {
    float c = NccCost(s, x, y, d, n, pc.inv_k, pc.width, pc.height, pc.sigma_spatial,
                      pc.sigma_color, center, mu, var_ref);
    c = PriorBlend(c, d, p, wp);
    costs[uint(s) * n_pix + i] = c;
    sum += c;
  }
  costs[uint(k) * n_pix + i] = sum;
}
