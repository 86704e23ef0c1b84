/*
 * Estimates a depth and surface normal for each pixel of a reference image by PatchMatch: plane
 * hypotheses are scored by how well source images, warped through the plane, correlate with the
 * reference. The free functions are passes over one shared PatchMatchReferenceLevel, and the Pass
 * helper gives them the common geometry, sampling and cost code. Window statistics and generator
 * states must exist before planes are seeded, and the cost planes must be filled before
 * ReferenceSweep, which ranks neighbours by them. ReferenceSubpixel then polishes the result using
 * the source masks the sweep left behind, and ReferenceFilter drops pixels that too few sources
 * support.
 */
#include "sfmkit/mvs/patch_match_reference.h"

#include <algorithm>
#include <cmath>

#include "sfmkit/mvs/patch_match_vulkan.h"

namespace sfmkit::mvs {
namespace {

// Costs are 1 - correlation, so they run from 0 to 2. This value ranks below an uncorrelated
// window (1.0) but above a strongly inverted one, and view selection counts costs at or above it
// as bad.
constexpr float kInvalidCost = 1.2f;
// Floats per source camera: 0-3 fx, cx, fy, cy; 4-12 rotation; 13-15 translation; 16-18 centre;
// 19-30 a 3x4 projection from the reference frame; 31-42 a 3x4 matrix back into it.
constexpr int kCameraFloats = 43;
constexpr float kDegToRad = 0.0174532925199432f;

struct Vec3 {
  float x = 0, y = 0, z = 0;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(float s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
// The vector must have non-zero length, otherwise the result is NaN.
Vec3 Normalize(Vec3 a) { return (1.0f / Length(a)) * a; }
Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Every step can be inverted, so two different inputs never give the same output.
uint32_t Fmix32(uint32_t s) {
  s ^= s >> 16;
  s *= 0x85ebca6bu;
  s ^= s >> 13;
  s *= 0xc2b2ae35u;
  s ^= s >> 16;
  return s;
}

// Takes the output from the current state and only then advances it, so the caller must keep the
// updated state to get a new number next time.
float Uniform(uint64_t* state) {
  const uint32_t value = PcgOutput(*state);
  *state = PcgStep(*state);
  return UniformFromBits(value);
}

}  // namespace

// Keeps the top 24 bits, which a float holds exactly, and scales by 2^-24. The largest input gives
// 16777215 / 16777216, so the result stays below 1, which the source draw in ReferenceSweep relies
// on.
float UniformFromBits(uint32_t bits) {
  return static_cast<float>(bits >> 8) * 5.9604644775390625e-8f;
}

namespace {

// Scales by 2^-31 to cover -1 to 1. The top end can be reached, because the largest 32-bit values
// round up to 2^32 as floats.
float Symmetric(uint64_t* state) {
  const uint32_t value = PcgOutput(*state);
  *state = PcgStep(*state);
  return static_cast<float>(value) * 4.656612873077393e-10f - 1.0f;
}

// Rays point away from the camera, so a visible surface has a negative dot product with its ray.
Vec3 FaceCamera(Vec3 n, Vec3 ray) { return Dot(n, ray) > 0 ? -n : n; }
// Zero depth or a zero normal means "no hypothesis". NaN also fails, since both comparisons are
// then false.
bool Valid(float d, Vec3 n) { return d > 0 && Dot(n, n) > 1e-8f; }

Vec3 RandomNormal(uint64_t* state, Vec3 ray) {
  float s = 2.0f, alpha = 0, beta = 0;
  for (int attempt = 0; attempt < 8 && s >= 1.0f; ++attempt) {
    alpha = Symmetric(state);
    beta = Symmetric(state);
    s = alpha * alpha + beta * beta;
  }
  Vec3 n;
  if (s < 1.0f) {
    const float root = std::sqrt(1.0f - s);
    n = {2 * alpha * root, 2 * beta * root, 1 - 2 * s};
  } else {
    n = Normalize(-ray);
  }
  return FaceCamera(n, ray);
}

// Falls with distance from the window centre and with intensity difference from it, so samples
// across an edge count little.
float BilateralWeight(int dx, int dy, float center, float a, float sigma_spatial,
                      float sigma_color) {
  const float dc = center - a;
  return std::exp(-static_cast<float>(dx * dx + dy * dy) / (2 * sigma_spatial * sigma_spatial) -
                  dc * dc / (2 * sigma_color * sigma_color));
}

// Mixes in the relative distance to the prior depth, capped at 0.5 so that a wrong prior has
// bounded effect. With cost 0.4, d 2.5, p 2 and w 0.5, rel is 0.25 and the result is 0.2 + 0.125 =
// 0.325. Without a prior the cost passes through unchanged.
float PriorBlend(float cost, float d, float p, float w) {
  if (p <= 0) return cost;
  const float rel = std::min(std::abs(p - d) / p, 0.5f);
  return std::clamp((1 - w) * cost + w * rel, 0.0f, 2.0f);
}

// Polynomial approximation of the error function. It is fitted for x >= 0, so negative input is
// mirrored through the sign.
float Erf5(float x) {
  const float s = x < 0 ? -1.0f : 1.0f;
  x = std::abs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * x);
  const float y =
      1.0f - (((((1.061405429f * t - 1.453152027f) * t) + 1.421413741f) * t - 0.284496736f) * t +
              0.254829592f) *
                 t * std::exp(-x * x);
  return s * y;
}

// Up, down, left, right. These have the opposite checkerboard colour to the centre pixel, so they
// stay unchanged while a sweep updates that pixel.
const int kFour[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};

// Per-level helper with the options of one pass converted to float.
class Pass {
 public:
  Pass(PatchMatchReferenceLevel* level, const PatchMatchOptions& options)
      : L(*level),
        radius_(options.window_radius),
        step_(options.window_step),
        sigma_spatial_(static_cast<float>(options.sigma_spatial)),
        sigma_color_(static_cast<float>(options.sigma_color)),
        k_(static_cast<int>(level->NumCostSources())),
        n_pix_(static_cast<size_t>(level->width) * level->height) {}

  // A reference, not a copy: writes through it change the caller's level.
  PatchMatchReferenceLevel& L;
  int radius_;
  int step_;
  float sigma_spatial_;
  float sigma_color_;
  int k_;
  // Distance between cost planes: source s at pixel i is costs[s * n_pix_ + i], and plane k_ holds
  // the sum over the sources.
  size_t n_pix_;

  bool Inside(int x, int y) const {
    return x >= 0 && y >= 0 && x < static_cast<int>(L.width) && y < static_cast<int>(L.height);
  }
  // Widens before multiplying so large images do not overflow 32 bits. There is no bounds check,
  // so call Inside first for neighbours.
  size_t Index(int x, int y) const { return static_cast<size_t>(y) * L.width + x; }
  // ref_inv_K is packed as two scale and offset pairs, one for x and one for y. Since z is 1,
  // depth times ray gives a point whose z equals the depth.
  Vec3 Ray(float x, float y) const {
    return {L.ref_inv_K[0] * x + L.ref_inv_K[1], L.ref_inv_K[2] * y + L.ref_inv_K[3], 1.0f};
  }
  Vec3 NormalAt(size_t i) const {
    return {L.normal[3 * i], L.normal[3 * i + 1], L.normal[3 * i + 2]};
  }
  void StoreNormal(size_t i, Vec3 n) {
    L.normal[3 * i] = n.x;
    L.normal[3 * i + 1] = n.y;
    L.normal[3 * i + 2] = n.z;
  }
  // Pixels outside the image read as black, the same border rule as SourceTexel. The statistics
  // pass reads through here too, so its means match the windows seen by Ncc.
  float RefAt(int x, int y) const {
    if (!Inside(x, y)) return 0.0f;
    return L.ref[Index(x, y)] / 255.0f;
  }
  // Variance below 0.02 on the 0-1 scale, a deviation of about 36 grey levels. ReferenceSweep and
  // ReferenceSubpixel repeat this threshold inline, so the three must change together.
  bool IsWeak(size_t i) const {
    const float mu = L.ref_mean[i];
    return L.ref_mean_sq[i] - mu * mu < 0.02f;
  }
  float Cam(int s, int j) const { return L.cameras[static_cast<size_t>(s) * kCameraFloats + j]; }
  // Expressed in the reference camera's frame, where the reference centre is the origin.
  Vec3 Center(int s) const { return {Cam(s, 16), Cam(s, 17), Cam(s, 18)}; }

  // Levels are stored one after another, each as consecutive layers of w * h bytes. Sizes halve
  // per level but never drop below 1.
  float SourceTexel(uint32_t level, int s, int x, int y) const {
    const int w = static_cast<int>(std::max(L.array_width >> level, 1u));
    const int h = static_cast<int>(std::max(L.array_height >> level, 1u));
    if (x < 0 || y < 0 || x >= w || y >= h) return 0.0f;
    return L.src_array[L.src_offsets[level] + static_cast<size_t>(s) * w * h +
                       static_cast<size_t>(y) * w + x] /
           255.0f;
  }
  // Bilinear lookup with u and v in 0-1 across the padded array. Texel centres sit at half
  // positions: with w = 4, u = 0.5 gives fu = 1.5, an even mix of texels 1 and 2.
  float SampleLevel(uint32_t level, int s, float u, float v) const {
    const float w = static_cast<float>(std::max(L.array_width >> level, 1u));
    const float h = static_cast<float>(std::max(L.array_height >> level, 1u));
    const float fu = u * w - 0.5f;
    const float fv = v * h - 0.5f;
    const float i0 = std::floor(fu);
    const float j0 = std::floor(fv);
    const float a = fu - i0;
    const float b = fv - j0;
    const int i = static_cast<int>(i0);
    const int j = static_cast<int>(j0);
    return (1 - a) * (1 - b) * SourceTexel(level, s, i, j) +
           a * (1 - b) * SourceTexel(level, s, i + 1, j) +
           (1 - a) * b * SourceTexel(level, s, i, j + 1) +
           a * b * SourceTexel(level, s, i + 1, j + 1);
  }
  // Blends two neighbouring levels by the fraction of lod: 1.25 takes three quarters of level 1
  // and one quarter of level 2. A whole lod needs just one lookup.
  float SampleSource(int s, float u, float v, float lod) const {
    const uint32_t max_level = L.array_levels - 1;
    lod = std::clamp(lod, 0.0f, static_cast<float>(max_level));
    const uint32_t lo = static_cast<uint32_t>(std::floor(lod));
    const float frac = lod - static_cast<float>(lo);
    const float a = SampleLevel(lo, s, u, v);
    if (frac == 0.0f) return a;
    const float b = SampleLevel(std::min(lo + 1, max_level), s, u, v);
    return a + frac * (b - a);
  }

  // Builds K_src * (R + t * n^T / dist) * K_ref^-1, which maps reference pixels to source pixels
  // for points on the plane n.X = dist. Here dist comes from the point at depth d along the
  // pixel's ray. It is negative for a camera-facing normal, and the sign cancels between n and
  // dist.
  void Homography(int s, float d, Vec3 n, Vec3 ray, float h[9]) const {
    const float dist = d * Dot(n, ray);
    float m[9];
    for (int r = 0; r < 3; ++r) {
      const float t = Cam(s, 13 + r) / dist;
      m[3 * r + 0] = Cam(s, 4 + 3 * r + 0) + t * n.x;
      m[3 * r + 1] = Cam(s, 4 + 3 * r + 1) + t * n.y;
      m[3 * r + 2] = Cam(s, 4 + 3 * r + 2) + t * n.z;
    }
    const float fx = Cam(s, 0), cx = Cam(s, 1), fy = Cam(s, 2), cy = Cam(s, 3);
    float km[9];
    // Multiplies by the source intrinsics, skipping their zero entries; there is no skew term.
    for (int c = 0; c < 3; ++c) {
      km[c] = fx * m[c] + cx * m[6 + c];
      km[3 + c] = fy * m[3 + c] + cy * m[6 + c];
      km[6 + c] = m[6 + c];
    }
    const float* ik = L.ref_inv_K;
    // ik is packed as (x scale, x offset, y scale, y offset), so columns 0 and 1 are only scaled
    // and the offsets flow into column 2.
    for (int r = 0; r < 3; ++r) {
      h[3 * r + 0] = km[3 * r + 0] * ik[0];
      h[3 * r + 1] = km[3 * r + 1] * ik[2];
      h[3 * r + 2] = km[3 * r + 0] * ik[1] + km[3 * r + 1] * ik[3] + km[3 * r + 2];
    }
  }
  // Absolute determinant of the warp's Jacobian at (x, y), from the quotient rule. A value of 4
  // means one reference pixel covers about four source pixels.
  static float AreaScale(const float h[9], float x, float y) {
    const float hx = h[0] * x + h[1] * y + h[2];
    const float hy = h[3] * x + h[4] * y + h[5];
    const float hz = h[6] * x + h[7] * y + h[8];
    const float iz2 = 1.0f / (hz * hz);
    const float j00 = (h[0] * hz - hx * h[6]) * iz2;
    const float j01 = (h[1] * hz - hx * h[7]) * iz2;
    const float j10 = (h[3] * hz - hy * h[6]) * iz2;
    const float j11 = (h[4] * hz - hy * h[7]) * iz2;
    return std::abs(j00 * j11 - j01 * j10);
  }

  // One minus the bilateral-weighted correlation between the reference window and its warped
  // source window. mu and var_ref must come from ReferenceStatistics run with the same window and
  // sigma options, because they are combined with sums taken here over the same sample grid and
  // weights.
  float Ncc(int s, int x, int y, float d, Vec3 n, float center, float mu, float var_ref) const {
    const Vec3 ray = Ray(static_cast<float>(x), static_cast<float>(y));
    float h[9];
    Homography(s, d, n, ray, h);
    const float scale = AreaScale(h, static_cast<float>(x), static_cast<float>(y));
    // Turns area into a pyramid level: scale 4 gives 0.5 * log2(4) = 1, the half-size level.
    // Magnified windows stay on level 0. One level, measured at the centre, serves the whole
    // window.
    const float lod = scale > 1.0f ? 0.5f * std::log2(scale) : 0.0f;
    const float sx = static_cast<float>(L.array_width);
    const float sy = static_cast<float>(L.array_height);
    float sw = 0, swb = 0, swb2 = 0, swab = 0;
    for (int dy = -radius_; dy <= radius_; dy += step_) {
      for (int dx = -radius_; dx <= radius_; dx += step_) {
        const float a = RefAt(x + dx, y + dy);
        const float px = static_cast<float>(x + dx);
        const float py = static_cast<float>(y + dy);
        const float hx = h[0] * px + h[1] * py + h[2];
        const float hy = h[3] * px + h[4] * py + h[5];
        const float hz = h[6] * px + h[7] * py + h[8];
        // Integer pixel coordinates are texel centres, hence the half added before dividing by the
        // array size.
        const float b = SampleSource(s, (hx / hz + 0.5f) / sx, (hy / hz + 0.5f) / sy, lod);
        const float w = BilateralWeight(dx, dy, center, a, sigma_spatial_, sigma_color_);
        sw += w;
        swb += w * b;
        swb2 += w * b * b;
        swab += w * a * b;
      }
    }
    const float mean_b = swb / sw;
    const float var_b = swb2 / sw - mean_b * mean_b;
    const float cov = swab / sw - mu * mean_b;
    // Flat windows have no meaningful correlation. The test also catches variances that rounding
    // pushed below zero, before they reach the square root.
    if (var_ref < 1e-5f || var_b < 1e-5f) return kInvalidCost;
    return std::clamp(1.0f - cov / std::sqrt(var_ref * var_b), 0.0f, 2.0f);
  }

  // Reprojection error in pixels: projects the point into the source, reads the depth stored
  // there, carries that point back and measures how far it lands from (x, y), capped at max_cost.
  float Geometric(int s, int x, int y, float d, float max_cost) const {
    const Vec3 X = d * Ray(static_cast<float>(x), static_cast<float>(y));
    const float pu = Cam(s, 19) * X.x + Cam(s, 20) * X.y + Cam(s, 21) * X.z + Cam(s, 22);
    const float pv = Cam(s, 23) * X.x + Cam(s, 24) * X.y + Cam(s, 25) * X.z + Cam(s, 26);
    const float pw = Cam(s, 27) * X.x + Cam(s, 28) * X.y + Cam(s, 29) * X.z + Cam(s, 30);
    const float us = pu / pw;
    const float vs = pv / pw;
    // Picks the nearest texel: us = 10.4 reads column 10 and 10.6 reads column 11.
    const float fu = std::floor((us + 0.5f) / L.depth_width * L.depth_width);
    const float fv = std::floor((vs + 0.5f) / L.depth_height * L.depth_height);
    float ds = 0.0f;
    // A NaN projection fails these comparisons, so it is handled like one outside the map.
    if (fu >= 0 && fv >= 0 && fu < L.depth_width && fv < L.depth_height) {
      ds = L.src_depths[static_cast<size_t>(s) * L.depth_width * L.depth_height +
                        static_cast<size_t>(fv) * L.depth_width + static_cast<size_t>(fu)];
    }
    // With no source depth there is nothing to contradict the hypothesis, so it gets no penalty
    // rather than the maximum.
    if (ds == 0.0f) return 0.0f;
    const float q[4] = {us * ds, vs * ds, ds, 1.0f};
    const float bx = Cam(s, 31) * q[0] + Cam(s, 32) * q[1] + Cam(s, 33) * q[2] + Cam(s, 34);
    const float by = Cam(s, 35) * q[0] + Cam(s, 36) * q[1] + Cam(s, 37) * q[2] + Cam(s, 38);
    const float bz = Cam(s, 39) * q[0] + Cam(s, 40) * q[1] + Cam(s, 41) * q[2] + Cam(s, 42);
    const float rx = L.ref_K[0] * bx / bz + L.ref_K[1];
    const float ry = L.ref_K[2] * by / bz + L.ref_K[3];
    const float ex = static_cast<float>(x) - rx;
    const float ey = static_cast<float>(y) - ry;
    return std::min(max_cost, std::sqrt(ex * ex + ey * ey));
  }

  // Prior weight (p > 0) from the current neighbour depths.
  float PriorWeight(int x, int y, float var_ref, float p) const {
    // Averages the relative gap between the prior and those neighbours that have a depth. With
    // none, only the variance term below decides.
    float sum = 0;
    int count = 0;
    for (const auto& o : kFour) {
      const int nx = x + o[0], ny = y + o[1];
      if (!Inside(nx, ny)) continue;
      const float dj = L.depth[Index(nx, ny)];
      if (dj > 0) {
        sum += std::abs(dj - p) / p;
        ++count;
      }
    }
    // The flatter the window, the more the prior counts: variance 0 gives 1, and 0.02 gives about
    // 0.37.
    float w = std::exp(-50.0f * var_ref);
    if (count > 0) {
      const float m = sum / static_cast<float>(count);
      // Trust drops when the neighbourhood disagrees with the prior: a mean gap of 20% multiplies
      // the weight by exp(-1), about 0.37.
      w *= std::exp(-25.0f * m * m);
    }
    return w;
  }

  // True when a prior exists and neither the pixel nor any neighbour inside the image has strong
  // texture. The callers then report all k sources as consistent, since photometric counts say
  // little there.
  bool WeakWithWeakNeighbours(int x, int y, bool weak, float prior) const {
    if (!weak || prior <= 0) return false;
    for (const auto& o : kFour) {
      const int nx = x + o[0], ny = y + o[1];
      if (Inside(nx, ny) && !IsWeak(Index(nx, ny))) return false;
    }
    return true;
  }
};

}  // namespace

// The top five state bits choose how far the mixed word is rotated. Masking the left shift keeps
// it defined when the rotation is 0, where it would otherwise be a shift by 32.
uint32_t PcgOutput(uint64_t state) {
  const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
  const uint32_t rot = static_cast<uint32_t>(state >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// Linear congruential step; the 64-bit wraparound is intended. The odd multiplier makes it
// reversible, so distinct states stay distinct.
uint64_t PcgStep(uint64_t state) { return state * 6364136223846793005ull + 1442695040888963407ull; }

// Resets the per-pixel buffers, discarding earlier results. Width, height and whatever
// NumCostSources depends on must be set first. Zero depths and normals mark pixels as empty, which
// ReferenceInitNormals later fills.
void PatchMatchReferenceLevel::AllocateBuffers() {
  const size_t n = static_cast<size_t>(width) * height;
  const size_t k = NumCostSources();
  states.assign(n, 0);
  depth.assign(n, 0.0f);
  normal.assign(3 * n, 0.0f);
  // One plane per source plus a final plane for their sum.
  costs.assign(n * (k + 1), 0.0f);
  selected_mask.assign(n, 0);
  consistency_mask.assign(n, 0);
  intensity.assign(n, 0);
  ref_mean.assign(n, 0.0f);
  ref_mean_sq.assign(n, 0.0f);
  prior_depth.assign(n, 0.0f);
  prior_normal.assign(3 * n, 0.0f);
  // 2 is the worst possible correlation cost.
  best_cost.assign(n, 2.0f);
  mean_photo_cost.assign(n, 2.0f);
  consistent_count.assign(n, 0);
}

void BuildReferenceSourceArray(const std::vector<std::vector<uint8_t>>& images,
                               const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                               uint32_t padded_width, uint32_t padded_height, uint32_t levels,
                               PatchMatchReferenceLevel* level) {
  level->array_width = padded_width;
  level->array_height = padded_height;
  level->array_levels = levels;
  // Keeps at least one layer, so the array has a valid shape even with no images.
  const uint32_t layers = static_cast<uint32_t>(std::max<size_t>(images.size(), 1));
  level->src_offsets = ImageLevelOffsets(padded_width, padded_height, layers, 1, levels);
  // The last offset doubles as the total size. Zero filling makes bytes that packing leaves
  // untouched read as black.
  level->src_array.assign(level->src_offsets.back(), 0);
  std::vector<const uint8_t*> pointers;
  for (const auto& image : images) pointers.push_back(image.data());
  PackSourcePyramid(pointers, sizes, padded_width, padded_height, levels, level->src_offsets,
                    level->src_array.data());
}

// Gives each pixel its own generator, derived from its index and the seed, so random draws do not
// depend on the order in which pixels are visited.
void ReferenceInitPrng(PatchMatchReferenceLevel* level, uint32_t seed) {
  const size_t n = static_cast<size_t>(level->width) * level->height;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = static_cast<uint32_t>(i) ^ (seed * 0x9e3779b9u);
    // Two different mixes of the same word fill the upper and lower halves of the state.
    uint64_t state = (static_cast<uint64_t>(Fmix32(s ^ 0xdeadbeefu)) << 32) | Fmix32(s);
    level->states[i] = PcgStep(PcgStep(state));
  }
}

// Stores the weighted mean and mean square of each reference window; their difference mean_sq -
// mean^2 is the variance used by the other passes. Grid, weights and border handling must stay
// identical to Ncc, or its covariance would no longer fit these values.
void ReferenceStatistics(PatchMatchReferenceLevel* level, const PatchMatchOptions& options) {
  Pass p(level, options);
  for (int y = 0; y < static_cast<int>(level->height); ++y) {
    for (int x = 0; x < static_cast<int>(level->width); ++x) {
      const float c = p.RefAt(x, y);
      float sw = 0, swa = 0, swa2 = 0;
      for (int dy = -p.radius_; dy <= p.radius_; dy += p.step_) {
        for (int dx = -p.radius_; dx <= p.radius_; dx += p.step_) {
          const float a = p.RefAt(x + dx, y + dy);
          const float w = BilateralWeight(dx, dy, c, a, p.sigma_spatial_, p.sigma_color_);
          sw += w;
          swa += w * a;
          swa2 += w * a * a;
        }
      }
      const size_t i = p.Index(x, y);
      level->intensity[i] = static_cast<uint32_t>(std::floor(255.0f * c));
      level->ref_mean[i] = swa / sw;
      level->ref_mean_sq[i] = swa2 / sw;
    }
  }
}

// Fills pixels that lack a depth or a normal with a random plane and leaves existing hypotheses
// alone, so estimates already in the level survive.
void ReferenceInitNormals(PatchMatchReferenceLevel* level, const PatchMatchOptions& options) {
  Pass p(level, options);
  const float dmin = static_cast<float>(options.depth_min);
  const float dmax = static_cast<float>(options.depth_max);
  for (int y = 0; y < static_cast<int>(level->height); ++y) {
    for (int x = 0; x < static_cast<int>(level->width); ++x) {
      const size_t i = p.Index(x, y);
      const Vec3 n = p.NormalAt(i);
      if (level->depth[i] > 0 && Dot(n, n) > 0) continue;
      uint64_t state = level->states[i];
      // Uniform over the depth range: with limits 2 and 10, a draw of 0.25 gives 4.
      level->depth[i] = dmin + Uniform(&state) * (dmax - dmin);
      p.StoreNormal(i, RandomNormal(&state, p.Ray(static_cast<float>(x), static_cast<float>(y))));
      // Saved so that later passes continue the sequence instead of repeating these draws.
      level->states[i] = state;
    }
  }
}

// Scores the current planes against the sources and fills the cost planes. Values include the
// prior blend but not the geometric term, which ReferenceSweep adds itself when it reads them.
void ReferenceComputeCost(PatchMatchReferenceLevel* level, const PatchMatchOptions& options) {
  Pass p(level, options);
  const int k = p.k_;
  for (int y = 0; y < static_cast<int>(level->height); ++y) {
    for (int x = 0; x < static_cast<int>(level->width); ++x) {
      const size_t i = p.Index(x, y);
      const float d = level->depth[i];
      const Vec3 n = p.NormalAt(i);
      if (!Valid(d, n)) {
        for (int s = 0; s < k; ++s) level->costs[s * p.n_pix_ + i] = kInvalidCost;
        // Keeps the sum plane equal to the sum of the k entries just written.
        level->costs[k * p.n_pix_ + i] = kInvalidCost * static_cast<float>(k);
        continue;
      }
      const float mu = level->ref_mean[i];
      const float var_ref = level->ref_mean_sq[i] - mu * mu;
      const float center = p.RefAt(x, y);
      const float prior = level->prior_depth[i];
      const float wp = prior > 0 ? p.PriorWeight(x, y, var_ref, prior) : 0.0f;
      float sum = 0;
      for (int s = 0; s < k; ++s) {
        const float c = PriorBlend(p.Ncc(s, x, y, d, n, center, mu, var_ref), d, prior, wp);
        level->costs[s * p.n_pix_ + i] = c;
        sum += c;
      }
      level->costs[k * p.n_pix_ + i] = sum;
    }
  }
}

// Replaces planes that score badly at this level with a random one near the neighbouring depths.
// The cost planes are not touched, so run ReferenceComputeCost before the next sweep.
void ReferenceUpsampleReseed(PatchMatchReferenceLevel* level, const PatchMatchOptions& options) {
  Pass p(level, options);
  // Neighbour averages read this copy, so pixels already reseeded in this pass do not influence
  // later ones.
  const std::vector<float> depth_in = level->depth;
  const float tau = static_cast<float>(options.upsample_reseed_tau);
  const float bad = static_cast<float>(options.upsample_reseed_bad);
  const float dmin = static_cast<float>(options.depth_min);
  const float dmax = static_cast<float>(options.depth_max);
  for (int y = 0; y < static_cast<int>(level->height); ++y) {
    for (int x = 0; x < static_cast<int>(level->width); ++x) {
      const size_t i = p.Index(x, y);
      const float d = depth_in[i];
      const Vec3 n = p.NormalAt(i);
      // Empty pixels have nothing to re-score, and correlation on weak texture is too unreliable
      // to reject a plane.
      if (!Valid(d, n) || p.IsWeak(i)) continue;
      const float mu = level->ref_mean[i];
      const float var_ref = level->ref_mean_sq[i] - mu * mu;
      const float center = p.RefAt(x, y);
      float cost = 2.0f;
      if (p.k_ > 0) {
        float sum = 0;
        for (int s = 0; s < p.k_; ++s) sum += p.Ncc(s, x, y, d, n, center, mu, var_ref);
        cost = sum / static_cast<float>(p.k_);
      }
      // Reseeds when the cost rose by more than tau or exceeds the absolute limit. With best 0.3
      // and tau 0.2, a new cost of 0.6 triggers it. A NaN cost fails both tests and keeps the
      // plane.
      if (!(cost > level->best_cost[i] + tau || cost > bad)) continue;
      float sum = 0;
      int num = 0;
      for (const auto& o : kFour) {
        const int nx = x + o[0], ny = y + o[1];
        if (!p.Inside(nx, ny)) continue;
        const float dj = depth_in[p.Index(nx, ny)];
        if (dj > 0) {
          sum += dj;
          ++num;
        }
      }
      const float m = num > 0 ? sum / static_cast<float>(num) : d;
      uint64_t state = level->states[i];
      // Spreads the new depth over 0.7 to 1.3 times the neighbour mean, so a mean of 10 gives 7 to
      // 13, then clamps to the allowed range.
      level->depth[i] = std::clamp(m * (0.7f + 0.6f * Uniform(&state)), dmin, dmax);
      p.StoreNormal(i, RandomNormal(&state, p.Ray(static_cast<float>(x), static_cast<float>(y))));
    }
  }
}

namespace {

// In these tables dx + dy is odd for every entry, so samples always land on the opposite
// checkerboard colour. ReferenceSweep depends on this; an even offset would read pixels changed
// during the same half sweep.
const int kNearUp[7][2] = {{0, -1}, {-1, -2}, {1, -2}, {-2, -3}, {2, -3}, {-3, -4}, {3, -4}};
const int kNearLeft[7][2] = {{-1, 0}, {-2, -1}, {-2, 1}, {-3, -2}, {-3, 2}, {-4, -3}, {-4, 3}};
const int kNearDetail[12][2] = {{1, -2}, {2, -1}, {2, -3}, {3, -2}, {3, -4}, {4, -3},
                                {4, -5}, {5, -4}, {5, -6}, {6, -5}, {6, -7}, {7, -6}};

// Regions 0-3 are close to the pixel and 4-7 are straight arms up, down, left and right. In detail
// mode the close regions are four diagonal bands, mirrored from a single table.
void RegionOffset(bool detail, int region, int j, int* dx, int* dy) {
  if (region < 4) {
    if (detail) {
      *dx = kNearDetail[j][0];
      *dy = kNearDetail[j][1];
      if (region == 1 || region == 3) *dx = -*dx;
      if (region >= 2) *dy = -*dy;
      return;
    }
    if (region == 0) {
      *dx = kNearUp[j][0];
      *dy = kNearUp[j][1];
    }
    if (region == 1) {
      *dx = kNearUp[j][0];
      *dy = -kNearUp[j][1];
    }
    if (region == 2) {
      *dx = kNearLeft[j][0];
      *dy = kNearLeft[j][1];
    }
    if (region == 3) {
      *dx = -kNearLeft[j][0];
      *dy = kNearLeft[j][1];
    }
    return;
  }
  // Steps are 3, 5, ... up to 23 for j = 10; being odd, they keep to the opposite colour.
  const int step = 3 + 2 * j;
  *dx = region == 6 ? -step : region == 7 ? step : 0;
  *dy = region == 4 ? -step : region == 5 ? step : 0;
}

// Rotates by three Euler angles without changing length. Weighting the rows by the vector applies
// the transposed, that is inverse, rotation; the caller draws angles symmetrically around zero.
Vec3 RotatedNormal(Vec3 nb, float a1, float a2, float a3) {
  const float c1 = std::cos(a1), s1 = std::sin(a1), c2 = std::cos(a2), s2 = std::sin(a2),
              c3 = std::cos(a3), s3 = std::sin(a3);
  const Vec3 r0 = {c2 * c3, -c2 * s3, s2};
  const Vec3 r1 = {c1 * s3 + s1 * s2 * c3, c1 * c3 - s1 * s2 * s3, -s1 * c2};
  const Vec3 r2 = {s1 * s3 - c1 * s2 * c3, s1 * c3 + c1 * s2 * s3, c1 * c2};
  return nb.x * r0 + nb.y * r1 + nb.z * r2;
}

}  // namespace

// Updates one checkerboard colour: gathers neighbour planes, draws source views, keeps the best
// candidate, then tries perturbed planes. Other pixels' data is read only from the opposite
// colour, so visiting order within a call does not matter. A full iteration takes one call per
// colour.
void ReferenceSweep(PatchMatchReferenceLevel* level, const PatchMatchOptions& options,
                    int iteration, bool first_colour) {
  Pass p(level, options);
  PatchMatchReferenceLevel& L = *level;
  const bool detail = options.use_detail_restore;
  const bool geometric = options.geom_consistency;
  const float dmin = static_cast<float>(options.depth_min);
  const float dmax = static_cast<float>(options.depth_max);
  const float geom_reg = static_cast<float>(options.geom_consistency_regularizer);
  const float geom_max = static_cast<float>(options.geom_consistency_max_cost);
  const float min_tri = static_cast<float>(options.min_triangulation_angle) * kDegToRad;
  const float inc_sigma = static_cast<float>(options.incident_angle_sigma);
  // Search width halves per iteration: 1 at iteration 0, 0.125 at iteration 3. The cap keeps the
  // shift within 32 bits.
  const float perturbation = 1.0f / static_cast<float>(1u << std::min(iteration, 31));
  const int k = p.k_;
  const int W = static_cast<int>(L.width), H = static_cast<int>(L.height);
  const int colour = first_colour ? 0 : 1;
  for (int y = 0; y < H; ++y) {
    // The first colour covers pixels where x + y is even, the second those where it is odd.
    for (int x = ((y + colour) & 1); x < W; x += 2) {
      const size_t i = p.Index(x, y);
      const Vec3 ray = p.Ray(static_cast<float>(x), static_cast<float>(y));
      const float d = L.depth[i];
      const Vec3 n = p.NormalAt(i);
      uint64_t state = L.states[i];
      const float mu = L.ref_mean[i];
      const float var_ref = L.ref_mean_sq[i] - mu * mu;
      const bool weak = var_ref < 0.02f;
      const float center = p.RefAt(x, y);
      const float prior = L.prior_depth[i];
      const float wp = prior > 0 ? p.PriorWeight(x, y, var_ref, prior) : 0.0f;
      const bool current_valid = Valid(d, n);

      // Full cost of a plane in one source. Candidates, refinements and the current plane must be
      // scored with the same terms, or comparing them would be meaningless.
      const auto source_cost = [&](int s, float cd, Vec3 cn) {
        float c = PriorBlend(p.Ncc(s, x, y, cd, cn, center, mu, var_ref), cd, prior, wp);
        if (geometric) c += geom_reg * p.Geometric(s, x, y, cd, geom_max);
        return c;
      };
      // A neighbour may lend its plane if it has a depth, its intensity is within 0.1 of this
      // pixel's and it falls in the same texture class. This discourages planes from spreading
      // across object edges.
      const auto eligible = [&](int nx, int ny) {
        if (!p.Inside(nx, ny)) return false;
        const size_t j = p.Index(nx, ny);
        if (!(L.depth[j] > 0)) return false;
        if (std::abs(center - p.RefAt(nx, ny)) > 0.1f) return false;
        return p.IsWeak(j) == weak;
      };
      // Intersects this pixel's ray with the neighbour's plane. With depth 5 and dot products -0.9
      // at the neighbour and -1.0 here, the depth becomes 4.5. Rays almost parallel to the plane
      // keep the neighbour's depth, and results outside the depth range are refused.
      const auto move_to_pixel = [&](int nx, int ny, float* cd, Vec3* cn) {
        const size_t j = p.Index(nx, ny);
        *cn = p.NormalAt(j);
        const float dj = L.depth[j];
        const float denom = Dot(*cn, ray);
        *cd = std::abs(denom) < 1e-6f
                  ? dj
                  : dj * Dot(*cn, p.Ray(static_cast<float>(nx), static_cast<float>(ny))) / denom;
        return Valid(*cd, *cn) && *cd >= dmin && *cd <= dmax;
      };

      std::vector<float> cand_d;
      std::vector<Vec3> cand_n;
      std::vector<std::vector<float>> cand_cost;
      const auto add_candidate = [&](float cd, Vec3 cn) {
        cand_d.push_back(cd);
        cand_n.push_back(cn);
        std::vector<float> c(k);
        for (int s = 0; s < k; ++s) c[s] = source_cost(s, cd, cn);
        cand_cost.push_back(c);
      };
      // Each region offers at most one plane, that of its eligible pixel with the lowest summed
      // cost, so nearby and distant areas are both represented.
      for (int region = 0; region < 8; ++region) {
        const int len = region < 4 ? (detail ? 12 : 7) : 11;
        int best_j = -1, bx = 0, by = 0;
        float best_sum = 0;
        for (int j = 0; j < len; ++j) {
          int dx, dy;
          RegionOffset(detail, region, j, &dx, &dy);
          const int qx = x + dx, qy = y + dy;
          if (!eligible(qx, qy)) continue;
          const float sum = L.costs[k * p.n_pix_ + p.Index(qx, qy)];
          if (best_j < 0 || sum < best_sum) {
            best_j = j;
            best_sum = sum;
            bx = qx;
            by = qy;
          }
        }
        if (best_j < 0) continue;
        float cd;
        Vec3 cn;
        if (move_to_pixel(bx, by, &cd, &cn)) add_candidate(cd, cn);
      }
      // Taken before the extra detail candidates are added, so the view votes below count only
      // region candidates, eight at most.
      const int num_region = static_cast<int>(cand_d.size());
      if (detail) {
        int first = -1, second = -1;
        float first_sum = 0, second_sum = 0;
        for (int j = 0; j < 4; ++j) {
          const int qx = x + kFour[j][0], qy = y + kFour[j][1];
          if (!eligible(qx, qy)) continue;
          const float sum = L.costs[k * p.n_pix_ + p.Index(qx, qy)];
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
        // Adds the two cheapest eligible direct neighbours, which the detail pattern for the close
        // regions leaves out.
        for (const int j : {first, second}) {
          if (j < 0) continue;
          float cd;
          Vec3 cn;
          if (move_to_pixel(x + kFour[j][0], y + kFour[j][1], &cd, &cn)) add_candidate(cd, cn);
        }
      }

      // View selection.
      const float tau = 0.8f * std::exp(-static_cast<float>(iteration * iteration) / 32.0f);
      std::vector<float> weights(k, 0.0f);
      float weight_sum = 0;
      const float cos_m = std::cos(min_tri);
      const Vec3 X = d * ray;
      for (int s = 0; s < k; ++s) {
        float pv = 0;
        for (const auto& o : kFour) {
          const int nx = x + o[0], ny = y + o[1];
          if (!p.Inside(nx, ny)) continue;
          // Favours sources that the neighbours selected: with four neighbours, two of which use
          // this source, pv is 2.0.
          pv += (L.selected_mask[p.Index(nx, ny)] & (1u << s)) ? 0.9f : 0.1f;
        }
        int n_good = 0, n_bad = 0;
        float g = 0;
        for (int c = 0; c < num_region; ++c) {
          const float cost = cand_cost[c][s];
          if (cost < tau) {
            ++n_good;
            g += std::exp(-cost * cost / (2.0f * 0.3f * 0.3f));
          }
          if (cost >= kInvalidCost) ++n_bad;
        }
        float w;
        // At least three good matches and at most two bad ones earn the mean quality of the good
        // ones. Too few good ones earn a small default, about 0.135 times pv at tau 0.8. Three or
        // more bad ones rule the source out.
        if (n_good > 2 && n_bad < 3) {
          w = pv * g / static_cast<float>(n_good);
        } else if (n_bad < 3) {
          w = pv * std::exp(-tau * tau / (2.0f * 0.4f * 0.4f));
        } else {
          w = 0;
        }
        // The geometric factors need a 3D point, so they are skipped when the current plane is
        // empty.
        if (current_valid) {
          const Vec3 v = p.Center(s) - X;
          const float lv = Length(v);
          const float cos_t = std::abs(Dot(v, X)) / (lv * Length(X));
          float tri = 1.0f;
          // Fades sources seen under less than the minimum angle: zero angle gives 0, and halfway
          // in cosine gives t = 0.5 and a factor of 0.75. A minimum angle of zero makes cos_m 1;
          // the factor then stays 1 and the division by zero is avoided.
          if (!(cos_t <= cos_m || cos_m >= 1.0f)) {
            const float t = 1.0f - (1.0f - cos_t) / (1.0f - cos_m);
            tri = std::clamp(1.0f - t * t, 0.0f, 1.0f);
          }
          // Zero when the source looks straight at the surface, 1 when it views it edge-on or from
          // behind.
          const float inc = 1.0f - std::max(0.0f, Dot(v, Normalize(n)) / lv);
          w *= tri * std::exp(-0.5f * inc * inc / (inc_sigma * inc_sigma));
          if (L.scale_aware) {
            float h[9];
            p.Homography(s, d, n, ray, h);
            const float scale = Pass::AreaScale(h, static_cast<float>(x), static_cast<float>(y));
            // The source sees the surface at lower resolution than the reference, so its weight
            // shrinks in proportion.
            if (scale < 1.0f) w *= std::max(scale, 0.0f);
          }
        }
        weights[s] = w;
        weight_sum += w;
      }
      std::vector<float> cdf(k);
      // Turns the weights into a cumulative distribution, uniform if no source has weight. The
      // last entry is exactly 1 despite rounding, so every draw below 1 finds a source.
      if (weight_sum > 0) {
        float acc = 0;
        for (int s = 0; s < k; ++s) {
          acc += weights[s];
          cdf[s] = s == k - 1 ? 1.0f : acc / weight_sum;
        }
      } else {
        for (int s = 0; s < k; ++s) cdf[s] = static_cast<float>(s + 1) / static_cast<float>(k);
      }
      // Each source's share of the 32 draws becomes its weight: 16 draws count as 0.5. Sources
      // never drawn need no evaluation in drawn_cost.
      std::vector<int> counts(k, 0);
      for (int draw = 0; draw < 32; ++draw) {
        const float u = Uniform(&state);
        for (int s = 0; s < k; ++s) {
          if (cdf[s] > u) {
            ++counts[s];
            break;
          }
        }
      }
      const auto drawn_cost = [&](float cd, Vec3 cn) {
        float sum = 0;
        for (int s = 0; s < k; ++s) {
          if (counts[s] > 0) sum += static_cast<float>(counts[s]) * source_cost(s, cd, cn);
        }
        return sum / 32.0f;
      };

      // Re-scores the current plane with the new draws, since an earlier best_cost used other
      // weights. The stored costs lack the geometric term, so it is added here.
      float best = 0;
      for (int s = 0; s < k; ++s) {
        if (counts[s] == 0) continue;
        float c = L.costs[s * p.n_pix_ + i];
        if (geometric && current_valid) c += geom_reg * p.Geometric(s, x, y, d, geom_max);
        best += static_cast<float>(counts[s]) * c;
      }
      best /= 32.0f;
      float bd = d;
      Vec3 bn = n;
      for (size_t c = 0; c < cand_d.size(); ++c) {
        float sum = 0;
        for (int s = 0; s < k; ++s) sum += static_cast<float>(counts[s]) * cand_cost[c][s];
        sum /= 32.0f;
        // Strictly lower, so on a tie the current plane stays.
        if (sum < best) {
          best = sum;
          bd = cand_d[c];
          bn = cand_n[c];
        }
      }
      uint32_t mask = 0;
      for (int s = 0; s < k; ++s) {
        if (counts[s] > 0) mask |= 1u << s;
      }
      // Read by the other colour when it weighs sources, and by ReferenceSubpixel to choose its
      // views.
      L.selected_mask[i] = mask;

      // Refinement.
      const float pert = perturbation;
      // A random factor between 1 - pert and 1 + pert: at iteration 3, from 0.875 to 1.125.
      const float dp = bd * (1.0f - pert + 2.0f * pert * Uniform(&state));
      Vec3 np = bn;
      float a = pert * 3.14159265358979f;
      // Tilts the best normal by random angles, halving their range whenever the result faces away
      // from the camera. After four failures np remains the unperturbed normal.
      for (int attempt = 0; attempt < 4; ++attempt) {
        const float a1 = (Uniform(&state) - 0.5f) * a;
        const float a2 = (Uniform(&state) - 0.5f) * a;
        const float a3 = (Uniform(&state) - 0.5f) * a;
        const Vec3 cand = RotatedNormal(bn, a1, a2, a3);
        if (Dot(cand, ray) < 0) {
          np = Normalize(cand);
          break;
        }
        a *= 0.5f;
      }
      const Vec3 nr = Normalize(RandomNormal(&state, ray));
      float du = 0;
      if (detail) du = bd > 0 ? dmin + Uniform(&state) * (dmax - dmin) : 0.0f;
      Vec3 ng;
      {
        const float d_up = L.depth[p.Index(x, std::max(y - 1, 0))];
        const float d_down = L.depth[p.Index(x, std::min(y + 1, H - 1))];
        const float d_left = L.depth[p.Index(std::max(x - 1, 0), y)];
        const float d_right = L.depth[p.Index(std::min(x + 1, W - 1), y)];
        if (d_up > 0 && d_down > 0 && d_left > 0 && d_right > 0) {
          const float gx = 0.5f * (d_right - d_left);
          const float gy = 0.5f * (d_down - d_up);
          // Surface normal derived from the depth gradient and intrinsics. With no gradient it
          // reduces to (0, 0, -1), straight at the camera.
          ng = Normalize({L.ref_K[0] * gx, L.ref_K[2] * gy,
                          (L.ref_K[1] - static_cast<float>(x)) * gx +
                              (L.ref_K[3] - static_cast<float>(y)) * gy - bd});
          ng = FaceCamera(ng, ray);
        }
      }
      std::vector<std::pair<float, Vec3>> refine = {{dp, bn}, {bd, np}, {bd, nr}, {dp, np}};
      if (detail) refine.push_back({du, bn});
      // ng keeps its zero default when a neighbour depth is missing, while a computed one has unit
      // length; this test separates the two.
      if (Length(ng) > 0.5f) refine.push_back({bd, ng});
      float sel_d = bd;
      Vec3 sel_n = bn;
      for (const auto& [cd, cn] : refine) {
        if (!Valid(cd, cn)) continue;
        const float cost = drawn_cost(cd, cn);
        if (cost < best) {
          best = cost;
          sel_d = cd;
          sel_n = cn;
        }
      }
      const Vec3 prior_n = {L.prior_normal[3 * i], L.prior_normal[3 * i + 1],
                            L.prior_normal[3 * i + 2]};
      // The prior plane competes as a last candidate, but only if it lies in the depth range and
      // has a usable normal.
      if (prior > 0 && prior >= dmin && prior <= dmax && Dot(prior_n, prior_n) > 1e-8f) {
        const float cost = drawn_cost(prior, prior_n);
        if (cost < best) {
          best = cost;
          sel_d = prior;
          sel_n = prior_n;
        }
      }
      L.depth[i] = sel_d;
      p.StoreNormal(i, sel_n);
      L.best_cost[i] = best;

      // Evaluates all k sources, not just the drawn ones, because neighbours compare the summed
      // plane and each pixel's sum must cover the same sources.
      const bool sel_valid = Valid(sel_d, sel_n);
      float plane_sum = 0, photo_sum = 0;
      int num_below = 0;
      for (int s = 0; s < k; ++s) {
        const float photo =
            sel_valid ? p.Ncc(s, x, y, sel_d, sel_n, center, mu, var_ref) : kInvalidCost;
        const float blended = PriorBlend(photo, sel_d, prior, wp);
        // Stored with the prior blend but without the geometric term, the convention
        // ReferenceComputeCost uses.
        L.costs[s * p.n_pix_ + i] = blended;
        plane_sum += blended;
        photo_sum += photo;
        // A cost below 0.4 means a correlation above 0.6.
        if (photo < 0.4f) ++num_below;
      }
      L.costs[k * p.n_pix_ + i] = plane_sum;
      L.mean_photo_cost[i] = k > 0 ? photo_sum / static_cast<float>(k) : 2.0f;
      L.consistent_count[i] = p.WeakWithWeakNeighbours(x, y, weak, prior)
                                  ? static_cast<uint32_t>(k)
                                  : static_cast<uint32_t>(num_below);
      L.states[i] = state;
    }
  }
}

// Refines depth, and optionally the normal, in small steps against the views chosen by the sweep.
// Pixels without a depth or selected view are left as they are. No pixel reads another's depth
// here, so order does not matter.
void ReferenceSubpixel(PatchMatchReferenceLevel* level, const PatchMatchOptions& options) {
  Pass p(level, options);
  PatchMatchReferenceLevel& L = *level;
  const int k = p.k_;
  const bool geometric = options.geom_consistency;
  const float geom_reg = static_cast<float>(options.geom_consistency_regularizer);
  const float geom_max = static_cast<float>(options.geom_consistency_max_cost);
  // Shifting by 32 would be undefined, so that case is handled separately.
  const uint32_t all_views = k >= 32 ? 0xffffffffu : ((1u << k) - 1u);
  for (int y = 0; y < static_cast<int>(L.height); ++y) {
    for (int x = 0; x < static_cast<int>(L.width); ++x) {
      const size_t i = p.Index(x, y);
      float d = L.depth[i];
      const uint32_t mask = L.selected_mask[i] & all_views;
      if (d == 0.0f || mask == 0) continue;
      Vec3 n = p.NormalAt(i);
      uint64_t state = L.states[i];
      const float mu = L.ref_mean[i];
      const float var_ref = L.ref_mean_sq[i] - mu * mu;
      const float center = p.RefAt(x, y);
      const Vec3 ray = p.Ray(static_cast<float>(x), static_cast<float>(y));
      // Plain mean over the selected views, without draw counts or prior. It is therefore not
      // comparable with the sweep's best_cost, and the starting cost is computed afresh below.
      const auto view_cost = [&](float cd, Vec3 cn) {
        float sum = 0;
        int num = 0;
        for (int s = 0; s < k; ++s) {
          if (!(mask & (1u << s))) continue;
          float c = p.Ncc(s, x, y, cd, cn, center, mu, var_ref);
          if (geometric) c += geom_reg * p.Geometric(s, x, y, cd, geom_max);
          sum += c;
          ++num;
        }
        return num > 0 ? sum / static_cast<float>(num) : kInvalidCost;
      };
      float cost = view_cost(d, n);
      float e = static_cast<float>(options.subpixel_epsilon);
      for (int it = 0; it < options.subpixel_num_depth_iters; ++it) {
        const float z = 1.0f / d;
        // Steps are taken in inverse depth and scale with it: depth 4 with e = 0.01 gives z = 0.25
        // and h = 0.0025.
        const float h = z * e;
        const float c_minus = view_cost(1.0f / (z - h), n);
        const float c_plus = view_cost(1.0f / (z + h), n);
        const float c0 = cost;
        float best_z = z;
        if (c_minus < cost) {
          cost = c_minus;
          best_z = z - h;
        }
        if (c_plus < cost) {
          cost = c_plus;
          best_z = z + h;
        }
        // Fits a parabola through the three costs and tries its lowest point. With 0.30, 0.20 and
        // 0.24, curv is 0.14 and the offset about +0.21 h. It needs upward curvature and an offset
        // inside the sampled interval, and counts only if the measured cost is lower. c0 must be
        // the cost from before the updates above.
        const float curv = c_minus - 2.0f * c0 + c_plus;
        if (curv > 1e-6f) {
          const float o = -h * (c_plus - c_minus) / (2.0f * curv);
          if (std::abs(o) < h) {
            const float c_o = view_cost(1.0f / (z + o), n);
            if (c_o < cost) {
              cost = c_o;
              best_z = z + o;
            }
          }
        }
        d = 1.0f / best_z;
        e *= static_cast<float>(options.subpixel_depth_step_decay);
      }
      if (options.subpixel_refine_normal) {
        float a = static_cast<float>(options.subpixel_normal_angle_deg) * kDegToRad;
        for (int it = 0; it < options.subpixel_num_normal_iters; ++it) {
          // Crosses with the axis that is not nearly parallel to n, so the product cannot vanish.
          const Vec3 t1 = std::abs(n.z) < 0.9f ? Normalize(Cross(n, {0, 0, 1}))
                                               : Normalize(Cross(n, {1, 0, 0}));
          const Vec3 t2 = Cross(n, t1);
          // The square root spreads samples evenly over the cone's area instead of crowding them
          // at its centre.
          const float rho = a * std::sqrt(Uniform(&state));
          const float phi = 6.283185307179586f * Uniform(&state);
          Vec3 cand = Normalize(std::cos(rho) * n +
                                std::sin(rho) * (std::cos(phi) * t1 + std::sin(phi) * t2));
          cand = FaceCamera(cand, ray);
          const float c = view_cost(d, cand);
          if (c < cost) {
            cost = c;
            n = cand;
          }
          // Narrows the cone on every iteration, whether or not the candidate was accepted.
          a *= static_cast<float>(options.subpixel_normal_angle_decay);
        }
      }
      L.depth[i] = d;
      p.StoreNormal(i, n);
      L.best_cost[i] = cost;
      float sum = 0;
      int num_below = 0;
      for (int s = 0; s < k; ++s) {
        const float photo = p.Ncc(s, x, y, d, n, center, mu, var_ref);
        // Replaces the blended value with the pure photometric cost, which ReferenceFilter then
        // judges.
        L.costs[s * p.n_pix_ + i] = photo;
        sum += photo;
        if (photo < 0.4f) ++num_below;
      }
      L.costs[k * p.n_pix_ + i] = sum;
      L.mean_photo_cost[i] = k > 0 ? sum / static_cast<float>(k) : 2.0f;
      L.consistent_count[i] = p.WeakWithWeakNeighbours(x, y, var_ref < 0.02f, L.prior_depth[i])
                                  ? static_cast<uint32_t>(k)
                                  : static_cast<uint32_t>(num_below);
    }
  }
}

// Keeps a pixel only if enough sources agree with it. A source counts when its viewing angle is
// wide enough and its stored cost, plus the geometric term if enabled, is low enough.
void ReferenceFilter(PatchMatchReferenceLevel* level, const PatchMatchOptions& options) {
  Pass p(level, options);
  PatchMatchReferenceLevel& L = *level;
  const float ncc_sigma = static_cast<float>(options.ncc_sigma);
  // Scales the Gaussian so that it integrates to 1 over the cost range 0 to 2.
  const float factor =
      2.0f / (std::sqrt(2.0f * 3.14159265358979f) * ncc_sigma * Erf5(std::sqrt(2.0f) / ncc_sigma));
  const auto likelihood = [&](float c) {
    return factor * std::exp(-c * c / (2.0f * ncc_sigma * ncc_sigma));
  };
  // The same factor is on both sides of the later test, so it cancels: a minimum correlation of
  // 0.1 simply admits costs up to 0.9.
  const float limit = likelihood(1.0f - static_cast<float>(options.filter_min_ncc));
  const float cos_min =
      std::cos(static_cast<float>(options.filter_min_triangulation_angle) * kDegToRad);
  const float geom_reg = static_cast<float>(options.geom_consistency_regularizer);
  const float geom_max = static_cast<float>(options.geom_consistency_max_cost);
  // Pixels without depth are skipped below, so their masks have to be cleared here.
  std::fill(L.consistency_mask.begin(), L.consistency_mask.end(), 0u);
  for (int y = 0; y < static_cast<int>(L.height); ++y) {
    for (int x = 0; x < static_cast<int>(L.width); ++x) {
      const size_t i = p.Index(x, y);
      const float d = L.depth[i];
      if (!(d > 0)) continue;
      const Vec3 X = d * p.Ray(static_cast<float>(x), static_cast<float>(y));
      uint32_t mask = 0;
      int num = 0;
      for (int s = 0; s < p.k_; ++s) {
        const Vec3 to_ref = -X;
        const Vec3 to_src = p.Center(s) - X;
        // A cosine above the limit means the two rays are too close to parallel to fix the depth
        // well.
        if (Dot(to_ref, to_src) / (Length(to_ref) * Length(to_src)) > cos_min) continue;
        float c = L.costs[s * p.n_pix_ + i];
        if (options.geom_consistency) c += geom_reg * p.Geometric(s, x, y, d, geom_max);
        if (likelihood(c) >= limit) {
          mask |= 1u << s;
          ++num;
        }
      }
      if (num < options.filter_min_num_consistent) {
        // Zero depth and normal return the pixel to the "no hypothesis" state that Valid rejects
        // and ReferenceInitNormals would fill again.
        L.depth[i] = 0;
        p.StoreNormal(i, {0, 0, 0});
        L.consistency_mask[i] = 0;
      } else {
        L.consistency_mask[i] = mask;
      }
    }
  }
}

}  // namespace sfmkit::mvs
