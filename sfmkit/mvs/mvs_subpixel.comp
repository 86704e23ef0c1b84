#version 450
// Subpixel refinement: parabolic steps in inverse depth, then random
// normal perturbations in a shrinking cone, over the selected views.
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(constant_id = 0) const int kRadius = 2;
layout(constant_id = 1) const int kStep = 1;
layout(constant_id = 2) const int kGeometric = 0;
#include "mvs_sweep_bindings.glsl"
layout(push_constant) uniform Params {
  uint width;
  uint height;
  uint num_sources;
  float sigma_spatial;
  float sigma_color;
  float geom_consistency_regularizer;
  float geom_consistency_max_cost;
  float epsilon;
  float depth_step_decay;
  int num_depth_iters;
  float normal_angle;
  float normal_angle_decay;
  int num_normal_iters;
  int refine_normal;
  float inv_k[4];
  float ref_k[4];
} pc;
#include "mvs_patch_match_views.glsl"

int x_;
int y_;
int k_;
uint mask_;
float center_;
float mu_;
float var_ref_;

float ViewCost(float d, vec3 n) {
  float sum = 0.0;
  int num = 0;
  for (int s = 0; s < k_; ++s) {
    if ((mask_ & (1u << uint(s))) == 0u) continue;
    float c = NccCost(s, x_, y_, d, n, pc.inv_k, pc.width, pc.height, pc.sigma_spatial,
                      pc.sigma_color, center_, mu_, var_ref_);
    if (kGeometric != 0) {
      c += pc.geom_consistency_regularizer *
           GeometricCost(s, x_, y_, d, pc.inv_k, pc.ref_k, pc.geom_consistency_max_cost);
    }
    sum += c;
    ++num;
  }
  return num > 0 ? sum / float(num) : INVALID_COST;
}

void main() {
  int x = int(gl_GlobalInvocationID.x);
  int y = int(gl_GlobalInvocationID.y);
  if (x >= int(pc.width) || y >= int(pc.height)) return;
  uint i = uint(y) * pc.width + uint(x);
  uint n_pix = pc.width * pc.height;
  x_ = x;
  y_ = y;
  k_ = int(min(pc.num_sources, uint(MAX_SOURCES)));
  float d = depths[i];
  uint all_views = k_ >= 32 ? 0xffffffffu : ((1u << uint(k_)) - 1u);
  mask_ = selected_mask[i] & all_views;
  if (d == 0.0 || mask_ == 0u) return;
  vec3 n = NormalAt(i);
  uvec2 state = states[i];
  mu_ = ref_mean[i];
  var_ref_ = ref_mean_sq[i] - mu_ * mu_;
  center_ = RefAt(x, y, pc.width, pc.height);
  vec3 ray = PixelRay(float(x), float(y), pc.inv_k);

  float cost = ViewCost(d, n);
  float e = pc.epsilon;
  for (int it = 0; it < pc.num_depth_iters; ++it) {
    float z = 1.0 / d;
    float h = z * e;
    float c_minus = ViewCost(1.0 / (z - h), n);
    float c_plus = ViewCost(1.0 / (z + h), n);
    float c0 = cost;
    float best_z = z;
    if (c_minus < cost) { cost = c_minus; best_z = z - h; }
    if (c_plus < cost) { cost = c_plus; best_z = z + h; }
    float curv = c_minus - 2.0 * c0 + c_plus;
    if (curv > 1e-6) {
      float o = -h * (c_plus - c_minus) / (2.0 * curv);
      if (abs(o) < h) {
        float c_o = ViewCost(1.0 / (z + o), n);
        if (c_o < cost) { cost = c_o; best_z = z + o; }
      }
    }
    d = 1.0 / best_z;
    e *= pc.depth_step_decay;
  }
  if (pc.refine_normal != 0) {
    float a = pc.normal_angle;
    for (int it = 0; it < pc.num_normal_iters; ++it) {
      vec3 t1 = abs(n.z) < 0.9 ? normalize(cross(n, vec3(0.0, 0.0, 1.0)))
                               : normalize(cross(n, vec3(1.0, 0.0, 0.0)));
      vec3 t2 = cross(n, t1);
      float rho = a * sqrt(Uniform(state));
      float phi = 6.283185307179586 * Uniform(state);
      vec3 cand = normalize(n * cos(rho) + (t1 * cos(phi) + t2 * sin(phi)) * sin(rho));
      cand = FaceCamera(cand, ray);
      float c = ViewCost(d, cand);
      if (c < cost) { cost = c; n = cand; }
      a *= pc.normal_angle_decay;
    }
  }

  depths[i] = d;
  StoreNormal(i, n);
  best_cost[i] = cost;
  float sum = 0.0;
  int num_below = 0;
  for (int s = 0; s < k_; ++s) {
    float photo = NccCost(s, x, y, d, n, pc.inv_k, pc.width, pc.height, pc.sigma_spatial,
                          pc.sigma_color, center_, mu_, var_ref_);
    costs[uint(s) * n_pix + i] = photo;
    sum += photo;
    if (photo < 0.4) ++num_below;
  }
  costs[uint(k_) * n_pix + i] = sum;
  mean_photo_cost[i] = k_ > 0 ? sum / float(k_) : 2.0;
  bool weak = var_ref_ < 0.02;
  consistent_count[i] = WeakWithWeakNeighbours(x, y, pc.width, pc.height, weak, prior_depths[i])
                            ? uint(k_)
                            : uint(num_below);
}
