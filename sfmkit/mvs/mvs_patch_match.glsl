// Formulas shared by the patch-match stereo passes. The CPU reference in
// patch_match_reference.cc computes the same expressions in the same order.
#extension GL_GOOGLE_include_directive : require

#define WORKGROUP_SIZE 16
#define MAX_SOURCES 32
#define INVALID_COST 1.2
#define CAMERA_FLOATS 43

// ---- Random numbers: a 64-bit PCG32 state held as (low, high) words. ----

uint PcgOutput(uvec2 state) {
  // ((state >> 18) ^ state) >> 27, truncated to 32 bits.
  uint lo = ((state.x >> 18) | (state.y << 14)) ^ state.x;
  uint hi = (state.y >> 18) ^ state.y;
  uint xorshifted = (lo >> 27) | (hi << 5);
  uint rot = state.y >> 27;
  return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

uvec2 PcgStep(uvec2 state) {
  // state * 6364136223846793005 + 1442695040888963407 (mod 2^64).
  const uint kMulLo = 0x4C957F2Du;
  const uint kMulHi = 0x5851F42Du;
  const uint kIncLo = 0xF767814Fu;
  const uint kIncHi = 0x14057B7Eu;
  uint prod_hi;
  uint prod_lo;
  umulExtended(state.x, kMulLo, prod_hi, prod_lo);
  prod_hi += state.x * kMulHi + state.y * kMulLo;
  uint carry;
  uint lo = uaddCarry(prod_lo, kIncLo, carry);
  uint hi = prod_hi + kIncHi + carry;
  return uvec2(lo, hi);
}

uint NextUint(inout uvec2 state) {
  uint out_value = PcgOutput(state);
  state = PcgStep(state);
  return out_value;
}

// In [0, 1): the top 24 bits are exact in a float, where the full 32 would
// round up to 1.0 for the largest draws.
float Uniform(inout uvec2 state) { return float(NextUint(state) >> 8u) * 5.9604644775390625e-8; }
float Symmetric(inout uvec2 state) { return float(NextUint(state)) * 4.656612873077393e-10 - 1.0; }

uint Fmix32(uint s) {
  s ^= s >> 16;
  s *= 0x85ebca6bu;
  s ^= s >> 13;
  s *= 0xc2b2ae35u;
  s ^= s >> 16;
  return s;
}

// ---- Geometry. ----

vec3 PixelRay(float x, float y, float inv_k[4]) {
  return vec3(inv_k[0] * x + inv_k[1], inv_k[2] * y + inv_k[3], 1.0);
}

vec3 FaceCamera(vec3 n, vec3 ray) { return dot(n, ray) > 0.0 ? -n : n; }

bool ValidHypothesis(float d, vec3 n) { return d > 0.0 && dot(n, n) > 1e-8; }

vec3 RandomNormal(inout uvec2 state, vec3 ray) {
  float s = 2.0;
  float alpha = 0.0;
  float beta = 0.0;
  for (int attempt = 0; attempt < 8 && s >= 1.0; ++attempt) {
    alpha = Symmetric(state);
    beta = Symmetric(state);
    s = alpha * alpha + beta * beta;
  }
  vec3 n;
  if (s < 1.0) {
    float root = sqrt(1.0 - s);
    n = vec3(2.0 * alpha * root, 2.0 * beta * root, 1.0 - 2.0 * s);
  } else {
    n = normalize(-ray);
  }
  return FaceCamera(n, ray);
}

// The sampled weighted window statistics and the cost of a window.
float NccFromSums(float sw, float swb, float swb2, float swab, float mu, float var_ref) {
  float mean_b = swb / sw;
  float var_b = swb2 / sw - mean_b * mean_b;
  float cov = swab / sw - mu * mean_b;
  if (var_ref < 1e-5 || var_b < 1e-5) return INVALID_COST;
  return clamp(1.0 - cov / sqrt(var_ref * var_b), 0.0, 2.0);
}

float BilateralWeight(int dx, int dy, float center, float a, float sigma_spatial,
                      float sigma_color) {
  float dc = center - a;
  return exp(-float(dx * dx + dy * dy) / (2.0 * sigma_spatial * sigma_spatial) -
             dc * dc / (2.0 * sigma_color * sigma_color));
}

float PriorBlend(float cost, float d, float prior_depth, float prior_weight) {
  if (prior_depth <= 0.0) return cost;
  float rel = min(abs(prior_depth - d) / prior_depth, 0.5);
  return clamp((1.0 - prior_weight) * cost + prior_weight * rel, 0.0, 2.0);
}

float Erf5(float x) {
  // Abramowitz-Stegun 7.1.26.
  float s = sign(x);
  x = abs(x);
  float t = 1.0 / (1.0 + 0.3275911 * x);
  float y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t +
                   0.254829592) * t * exp(-x * x);
  return s * y;
}
