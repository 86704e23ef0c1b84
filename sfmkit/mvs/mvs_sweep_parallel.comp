#version 450
// One colour of a checkerboard sweep: region candidates from the other
// colour, view selection by Monte Carlo draws, random refinement, the prior
// hypothesis, then the stored hypothesis's per-source costs. Built with
// DETAIL_SWEEP for the detail-restoring variant (diagonal near regions, the
// two best direct neighbours and a uniform depth candidate).
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(constant_id = 0) const int kRadius = 2;
layout(constant_id = 1) const int kStep = 1;
layout(constant_id = 2) const int kGeometric = 0;
layout(constant_id = 3) const int kFirstColor = 1;
#include "mvs_sweep_bindings.glsl"
layout(push_constant) uniform Params {
  uint width;
  uint height;
  uint num_sources;
  float perturbation;
  float depth_min;
  float depth_max;
  float sigma_spatial;
  float sigma_color;
  float ncc_sigma;
  float min_triangulation_angle;
  float incident_angle_sigma;
  float geom_consistency_regularizer;
  float geom_consistency_max_cost;
  float filter_min_ncc;
  float filter_min_triangulation_angle;
  int filter_min_num_consistent;
  float filter_geom_consistency_max_cost;
  float inv_k[4];
  float ref_k[4];
  int iteration;
  int scale_weighting;
} pc;
#include "mvs_patch_match_views.glsl"

#ifdef DETAIL_SWEEP
#define NUM_NEAR 12
#define MAX_CANDIDATES 10
const ivec2 kNear[NUM_NEAR] = ivec2[NUM_NEAR](
    ivec2(1, -2), ivec2(2, -1), ivec2(2, -3), ivec2(3, -2), ivec2(3, -4), ivec2(4, -3),
    ivec2(4, -5), ivec2(5, -4), ivec2(5, -6), ivec2(6, -5), ivec2(6, -7), ivec2(7, -6));
ivec2 RegionOffset(int region, int j) {
  if (region < 4) {
    ivec2 o = kNear[j];
    if (region == 1 || region == 3) o.x = -o.x;
    if (region >= 2) o.y = -o.y;
    return o;
  }
  int step = 3 + 2 * j;
  if (region == 4) return ivec2(0, -step);
  if (region == 5) return ivec2(0, step);
  if (region == 6) return ivec2(-step, 0);
  return ivec2(step, 0);
}
#else
#define NUM_NEAR 7
#define MAX_CANDIDATES 8
const ivec2 kNearUp[NUM_NEAR] = ivec2[NUM_NEAR](ivec2(0, -1), ivec2(-1, -2), ivec2(1, -2),
                                               ivec2(-2, -3), ivec2(2, -3), ivec2(-3, -4),
                                               ivec2(3, -4));
const ivec2 kNearLeft[NUM_NEAR] = ivec2[NUM_NEAR](ivec2(-1, 0), ivec2(-2, -1), ivec2(-2, 1),
                                                 ivec2(-3, -2), ivec2(-3, 2), ivec2(-4, -3),
                                                 ivec2(-4, 3));
ivec2 RegionOffset(int region, int j) {
  if (region == 0) return kNearUp[j];
  if (region == 1) return ivec2(kNearUp[j].x, -kNearUp[j].y);
  if (region == 2) return kNearLeft[j];
  if (region == 3) return ivec2(-kNearLeft[j].x, kNearLeft[j].y);
  int step = 3 + 2 * j;
  if (region == 4) return ivec2(0, -step);
  if (region == 5) return ivec2(0, step);
  if (region == 6) return ivec2(-step, 0);
  return ivec2(step, 0);
}
#endif
#define NUM_FAR 11

int gx_;
int gy_;
uint n_pix_;
int k_;
float center_;
float mu_;
float var_ref_;
float prior_;
float prior_weight_;
vec3 ray_;
int counts_[MAX_SOURCES];

// Whether neighbour (nx, ny) may lend its hypothesis to the pixel.
bool Eligible(int nx, int ny, bool weak) {
  if (nx < 0 || ny < 0 || nx >= int(pc.width) || ny >= int(pc.height)) return false;
  uint j = uint(ny) * pc.width + uint(nx);
  if (!(depths[j] > 0.0)) return false;
  if (abs(center_ - RefAt(nx, ny, pc.width, pc.height)) > 0.1) return false;
  return IsWeak(j) == weak;
}

// The neighbour's plane moved to the pixel; false when it is dropped.
bool MoveToPixel(int nx, int ny, out float d, out vec3 n) {
  uint j = uint(ny) * pc.width + uint(nx);
  n = NormalAt(j);
  float dj = depths[j];
  float denom = dot(n, ray_);
  d = abs(denom) < 1e-6 ? dj : dj * dot(n, PixelRay(float(nx), float(ny), pc.inv_k)) / denom;
  return ValidHypothesis(d, n) && d >= pc.depth_min && d <= pc.depth_max;
}

float SourceCost(int s, float d, vec3 n) {
  float c = NccCost(s, gx_, gy_, d, n, pc.inv_k, pc.width, pc.height, pc.sigma_spatial,
                    pc.sigma_color, center_, mu_, var_ref_);
  c = PriorBlend(c, d, prior_, prior_weight_);
  if (kGeometric != 0) {
    c += pc.geom_consistency_regularizer *
         GeometricCost(s, gx_, gy_, d, pc.inv_k, pc.ref_k, pc.geom_consistency_max_cost);
  }
  return c;
}

// The cost of a hypothesis over the drawn views.
float DrawnCost(float d, vec3 n) {
  float sum = 0.0;
  for (int s = 0; s < k_; ++s) {
    if (counts_[s] > 0) sum += float(counts_[s]) * SourceCost(s, d, n);
  }
  return sum / 32.0;
}

vec3 RotatedNormal(vec3 nb, float a1, float a2, float a3) {
  float c1 = cos(a1), s1 = sin(a1), c2 = cos(a2), s2 = sin(a2), c3 = cos(a3), s3 = sin(a3);
  // M = Rx(a1) Ry(a2) Rz(a3), rows; the result is M^T nb.
  vec3 r0 = vec3(c2 * c3, -c2 * s3, s2);
  vec3 r1 = vec3(c1 * s3 + s1 * s2 * c3, c1 * c3 - s1 * s2 * s3, -s1 * c2);
  vec3 r2 = vec3(s1 * s3 - c1 * s2 * c3, s1 * c3 + c1 * s2 * s3, c1 * c2);
  return r0 * nb.x + r1 * nb.y + r2 * nb.z;
}

void main() {
  int gy = int(gl_GlobalInvocationID.y);
  int color = kFirstColor != 0 ? 0 : 1;
  int x = 2 * int(gl_GlobalInvocationID.x) + ((gy + color) & 1);
  int y = gy;
  if (x >= int(pc.width) || y >= int(pc.height)) return;
  gx_ = x;
  gy_ = y;
  uint i = uint(y) * pc.width + uint(x);
  n_pix_ = pc.width * pc.height;
  k_ = int(min(pc.num_sources, uint(MAX_SOURCES)));
  ray_ = PixelRay(float(x), float(y), pc.inv_k);

  // 1. The pixel's state.
  float d = depths[i];
  vec3 n = NormalAt(i);
  uvec2 state = states[i];
  mu_ = ref_mean[i];
  var_ref_ = ref_mean_sq[i] - mu_ * mu_;
  bool weak = var_ref_ < 0.02;
  center_ = RefAt(x, y, pc.width, pc.height);
  prior_ = prior_depths[i];
  prior_weight_ = prior_ > 0.0 ? PriorWeight(x, y, pc.width, pc.height, var_ref_, prior_) : 0.0;
  bool current_valid = ValidHypothesis(d, n);

  // 2.-4. Region candidates and their per-source costs.
  float cand_d[MAX_CANDIDATES];
  vec3 cand_n[MAX_CANDIDATES];
  float cand_cost[MAX_CANDIDATES][MAX_SOURCES];
  int num_cand = 0;
  for (int region = 0; region < 8; ++region) {
    int len = region < 4 ? NUM_NEAR : NUM_FAR;
    int best_j = -1;
    float best_sum = 0.0;
    ivec2 best_pos = ivec2(0);
    for (int j = 0; j < len; ++j) {
      ivec2 q = ivec2(x, y) + RegionOffset(region, j);
      if (!Eligible(q.x, q.y, weak)) continue;
      float sum = costs[uint(k_) * n_pix_ + uint(q.y) * pc.width + uint(q.x)];
      if (best_j < 0 || sum < best_sum) {
        best_j = j;
        best_sum = sum;
        best_pos = q;
      }
    }
    if (best_j < 0) continue;
    float cd;
    vec3 cn;
    if (!MoveToPixel(best_pos.x, best_pos.y, cd, cn)) continue;
    cand_d[num_cand] = cd;
    cand_n[num_cand] = cn;
    for (int s = 0; s < k_; ++s) cand_cost[num_cand][s] = SourceCost(s, cd, cn);
    ++num_cand;
  }
  int num_region = num_cand;
#ifdef DETAIL_SWEEP
  {
    const ivec2 direct[4] = ivec2[4](ivec2(0, -1), ivec2(0, 1), ivec2(-1, 0), ivec2(1, 0));
    int first = -1, second = -1;
    float first_sum = 0.0, second_sum = 0.0;
    for (int j = 0; j < 4; ++j) {
      ivec2 q = ivec2(x, y) + direct[j];
      if (!Eligible(q.x, q.y, weak)) continue;
      float sum = costs[uint(k_) * n_pix_ + uint(q.y) * pc.width + uint(q.x)];
      if (first < 0 || sum < first_sum) {
        second = first;
        second_sum = first_sum;
        first = j;
        first_sum = sum;
      } else if (second < 0 || sum < second_sum) {
        second = j;
        second_sum = sum;
      }
    }
    for (int t = 0; t < 2; ++t) {
      int j = t == 0 ? first : second;
      if (j < 0) continue;
      ivec2 q = ivec2(x, y) + direct[j];
      float cd;
      vec3 cn;
      if (!MoveToPixel(q.x, q.y, cd, cn)) continue;
      cand_d[num_cand] = cd;
      cand_n[num_cand] = cn;
      for (int s = 0; s < k_; ++s) cand_cost[num_cand][s] = SourceCost(s, cd, cn);
      ++num_cand;
    }
  }
#endif

  // 5. View selection.
  float tau = 0.8 * exp(-float(pc.iteration * pc.iteration) / 32.0);
  float weights[MAX_SOURCES];
  float weight_sum = 0.0;
  float cos_m = cos(pc.min_triangulation_angle);
  vec3 X = d * ray_;
  float h[9];
  for (int s = 0; s < k_; ++s) {
    float pv = 0.0;
    const ivec2 four[4] = ivec2[4](ivec2(0, -1), ivec2(0, 1), ivec2(-1, 0), ivec2(1, 0));
    for (int j = 0; j < 4; ++j) {
      int nx = x + four[j].x;
      int ny = y + four[j].y;
      if (nx < 0 || ny < 0 || nx >= int(pc.width) || ny >= int(pc.height)) continue;
      pv += (selected_mask[uint(ny) * pc.width + uint(nx)] & (1u << uint(s))) != 0u ? 0.9 : 0.1;
    }
    int n_good = 0;
    int n_bad = 0;
    float g = 0.0;
    for (int c = 0; c < num_region; ++c) {
      float cost = cand_cost[c][s];
      if (cost < tau) {
        ++n_good;
        g += exp(-cost * cost / (2.0 * 0.3 * 0.3));
      }
      if (cost >= INVALID_COST) ++n_bad;
    }
    float w;
    if (n_good > 2 && n_bad < 3) {
      w = pv * g / float(n_good);
    } else if (n_bad < 3) {
      w = pv * exp(-tau * tau / (2.0 * 0.4 * 0.4));
    } else {
      w = 0.0;
    }
    if (current_valid) {
      vec3 v = SourceCenter(s) - X;
      float lv = length(v);
      float cos_t = abs(dot(v, X)) / (lv * length(X));
      float tri = 1.0;
      if (!(cos_t <= cos_m || cos_m >= 1.0)) {
        float t = 1.0 - (1.0 - cos_t) / (1.0 - cos_m);
        tri = clamp(1.0 - t * t, 0.0, 1.0);
      }
      float inc = 1.0 - max(0.0, dot(v, normalize(n)) / lv);
      w *= tri * exp(-0.5 * inc * inc / (pc.incident_angle_sigma * pc.incident_angle_sigma));
      if (pc.scale_weighting != 0) {
        Homography(s, d, n, ray_, pc.inv_k, h);
        float scale = AreaScale(h, float(x), float(y));
        if (scale < 1.0) w *= max(scale, 0.0);
      }
    }
    weights[s] = w;
    weight_sum += w;
  }
  float cdf[MAX_SOURCES];
  if (weight_sum > 0.0) {
    float acc = 0.0;
    for (int s = 0; s < k_; ++s) {
      acc += weights[s];
      cdf[s] = s == k_ - 1 ? 1.0 : acc / weight_sum;
    }
  } else {
    for (int s = 0; s < k_; ++s) cdf[s] = float(s + 1) / float(k_);
  }
  for (int s = 0; s < MAX_SOURCES; ++s) counts_[s] = 0;
  for (int draw = 0; draw < 32; ++draw) {
    float u = Uniform(state);
    for (int s = 0; s < k_; ++s) {
      if (cdf[s] > u) {
        ++counts_[s];
        break;
      }
    }
  }

  // 6. The current and the candidates' drawn-view costs.
  float best = 0.0;
  for (int s = 0; s < k_; ++s) {
    if (counts_[s] == 0) continue;
    float c = costs[uint(s) * n_pix_ + i];
    if (kGeometric != 0 && current_valid) {
      c += pc.geom_consistency_regularizer *
           GeometricCost(s, x, y, d, pc.inv_k, pc.ref_k, pc.geom_consistency_max_cost);
    }
    best += float(counts_[s]) * c;
  }
  best /= 32.0;
  float bd = d;
  vec3 bn = n;
  for (int c = 0; c < num_cand; ++c) {
    float sum = 0.0;
    for (int s = 0; s < k_; ++s) sum += float(counts_[s]) * cand_cost[c][s];
    sum /= 32.0;
    if (sum < best) {
      best = sum;
      bd = cand_d[c];
      bn = cand_n[c];
    }
  }

  // 7. The drawn views.
  uint mask = 0u;
  for (int s = 0; s < k_; ++s) {
    if (counts_[s] > 0) mask |= 1u << uint(s);
  }
  selected_mask[i] = mask;

  // 8. Refinement around the selected hypothesis.
  float p = pc.perturbation;
  float dp = bd * (1.0 - p + 2.0 * p * Uniform(state));
  vec3 np = bn;
  float a = p * 3.14159265358979;
  for (int attempt = 0; attempt < 4; ++attempt) {
    float a1 = (Uniform(state) - 0.5) * a;
    float a2 = (Uniform(state) - 0.5) * a;
    float a3 = (Uniform(state) - 0.5) * a;
    vec3 cand = RotatedNormal(bn, a1, a2, a3);
    if (dot(cand, ray_) < 0.0) {
      np = normalize(cand);
      break;
    }
    a *= 0.5;
  }
  vec3 nr = normalize(RandomNormal(state, ray_));
#ifdef DETAIL_SWEEP
  float du = bd > 0.0 ? pc.depth_min + Uniform(state) * (pc.depth_max - pc.depth_min) : 0.0;
#endif
  vec3 ng = vec3(0.0);
  {
    float d_up = depths[uint(max(y - 1, 0)) * pc.width + uint(x)];
    float d_down = depths[uint(min(y + 1, int(pc.height) - 1)) * pc.width + uint(x)];
    float d_left = depths[uint(y) * pc.width + uint(max(x - 1, 0))];
    float d_right = depths[uint(y) * pc.width + uint(min(x + 1, int(pc.width) - 1))];
    if (d_up > 0.0 && d_down > 0.0 && d_left > 0.0 && d_right > 0.0) {
      float grad_x = 0.5 * (d_right - d_left);
      float grad_y = 0.5 * (d_down - d_up);
      ng = normalize(vec3(pc.ref_k[0] * grad_x, pc.ref_k[2] * grad_y,
                          (pc.ref_k[1] - float(x)) * grad_x + (pc.ref_k[3] - float(y)) * grad_y - bd));
      ng = FaceCamera(ng, ray_);
    }
  }
  float rd[6];
  vec3 rn[6];
  int num_refine = 0;
  rd[num_refine] = dp; rn[num_refine] = bn; ++num_refine;
  rd[num_refine] = bd; rn[num_refine] = np; ++num_refine;
  rd[num_refine] = bd; rn[num_refine] = nr; ++num_refine;
  rd[num_refine] = dp; rn[num_refine] = np; ++num_refine;
#ifdef DETAIL_SWEEP
  rd[num_refine] = du; rn[num_refine] = bn; ++num_refine;
#endif
  if (length(ng) > 0.5) {
    rd[num_refine] = bd; rn[num_refine] = ng; ++num_refine;
  }
  float sel_d = bd;
  vec3 sel_n = bn;
  for (int c = 0; c < num_refine; ++c) {
    if (!ValidHypothesis(rd[c], rn[c])) continue;
    float cost = DrawnCost(rd[c], rn[c]);
    if (cost < best) {
      best = cost;
      sel_d = rd[c];
      sel_n = rn[c];
    }
  }

  // 9. The prior hypothesis.
  vec3 prior_n = vec3(prior_normals[3 * i], prior_normals[3 * i + 1], prior_normals[3 * i + 2]);
  if (prior_ > 0.0 && prior_ >= pc.depth_min && prior_ <= pc.depth_max &&
      dot(prior_n, prior_n) > 1e-8) {
    float cost = DrawnCost(prior_, prior_n);
    if (cost < best) {
      best = cost;
      sel_d = prior_;
      sel_n = prior_n;
    }
  }

  // 10. Store.
  depths[i] = sel_d;
  StoreNormal(i, sel_n);
  best_cost[i] = best;

  // 11. The stored hypothesis's per-source costs.
  bool sel_valid = ValidHypothesis(sel_d, sel_n);
  float plane_sum = 0.0;
  float photo_sum = 0.0;
  int num_below = 0;
  for (int s = 0; s < k_; ++s) {
    float photo = sel_valid ? NccCost(s, x, y, sel_d, sel_n, pc.inv_k, pc.width, pc.height,
                                      pc.sigma_spatial, pc.sigma_color, center_, mu_, var_ref_)
                            : INVALID_COST;
    float blended = PriorBlend(photo, sel_d, prior_, prior_weight_);
    costs[uint(s) * n_pix_ + i] = blended;
    plane_sum += blended;
    photo_sum += photo;
    if (photo < 0.4) ++num_below;
  }
  costs[uint(k_) * n_pix_ + i] = plane_sum;
  mean_photo_cost[i] = k_ > 0 ? photo_sum / float(k_) : 2.0;
  consistent_count[i] = WeakWithWeakNeighbours(x, y, pc.width, pc.height, weak, prior_)
                            ? uint(k_)
                            : uint(num_below);

  // 12. The advanced random state.
  states[i] = state;
}
