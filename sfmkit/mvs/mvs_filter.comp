#version 450
// Consistency filter: a source is consistent with a pixel's hypothesis when
// its triangulation angle is large enough and its cost small enough; a pixel
// with too few consistent sources loses its depth and normal.
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(constant_id = 0) const int kGeometric = 0;
const int kRadius = 0;
const int kStep = 1;
#include "mvs_sweep_bindings.glsl"
layout(push_constant) uniform Params {
  uint width;
  uint height;
  uint num_sources;
  float ncc_sigma;
  float filter_min_ncc;
  float filter_min_triangulation_angle;
  int filter_min_num_consistent;
  float geom_consistency_regularizer;
  float geom_consistency_max_cost;
  float inv_k[4];
  float ref_k[4];
} pc;
#include "mvs_patch_match_views.glsl"

float Likelihood(float c) {
  float factor = 2.0 / (sqrt(2.0 * 3.14159265358979) * pc.ncc_sigma *
                        Erf5(sqrt(2.0) / pc.ncc_sigma));
  return factor * exp(-c * c / (2.0 * pc.ncc_sigma * pc.ncc_sigma));
}

void main() {
  int x = int(gl_GlobalInvocationID.x);
  int y = int(gl_GlobalInvocationID.y);
  if (x >= int(pc.width) || y >= int(pc.height)) return;
  uint i = uint(y) * pc.width + uint(x);
  uint n_pix = pc.width * pc.height;
  int k = int(min(pc.num_sources, uint(MAX_SOURCES)));
  float d = depths[i];
  if (!(d > 0.0)) return;
  vec3 X = d * PixelRay(float(x), float(y), pc.inv_k);
  float cos_min = cos(pc.filter_min_triangulation_angle);
  float limit = Likelihood(1.0 - pc.filter_min_ncc);
  uint mask = 0u;
  int num = 0;
  for (int s = 0; s < k; ++s) {
    vec3 to_ref = -X;
    vec3 to_src = SourceCenter(s) - X;
    float cos_angle = dot(to_ref, to_src) / (length(to_ref) * length(to_src));
    if (cos_angle > cos_min) continue;
    float c = costs[uint(s) * n_pix + i];
    if (kGeometric != 0) {
      c += pc.geom_consistency_regularizer *
           GeometricCost(s, x, y, d, pc.inv_k, pc.ref_k, pc.geom_consistency_max_cost);
    }
    if (Likelihood(c) >= limit) {
      mask |= 1u << uint(s);
      ++num;
    }
  }
  if (num < pc.filter_min_num_consistent) {
    depths[i] = 0.0;
    StoreNormal(i, vec3(0.0));
    consistency_mask[i] = 0u;
  } else {
    consistency_mask[i] = mask;
  }
}
