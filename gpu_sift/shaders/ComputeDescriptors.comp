#version 460
// The 128-bin SIFT descriptor of one keypoint per workgroup: a 4 x 4 grid of
// 8-bin gradient histograms in the keypoint's frame, optionally pooled over
// several support sizes taken from up to eight source octaves, normalised and
// quantised to bytes.
//
// Built with PRIVATE_BINS for CPU devices: they run shared-memory atomics
// lane by lane, so each invocation sums its pixels into bins of its own and
// the bins are added up once per subgroup at the end. The bins hold integers,
// so both forms give the same histogram.
#extension GL_GOOGLE_include_directive : require
#ifdef PRIVATE_BINS
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
#include "common.glsl"
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(binding = 0) uniform sampler2DArray source0;
layout(binding = 1) uniform sampler2DArray source1;
layout(binding = 2) uniform sampler2DArray source2;
layout(binding = 3) uniform sampler2DArray source3;
layout(binding = 4) uniform sampler2DArray source4;
layout(binding = 5) uniform sampler2DArray source5;
layout(binding = 6) uniform sampler2DArray source6;
layout(binding = 7) uniform sampler2DArray source7;
layout(std430, binding = 8) buffer FeatureList {
  uint count;
  uint capacity;
  Feature features[];
} list;
layout(push_constant) uniform Push {
  uint orientation_sense;
  float dsp_min_scale;
  float dsp_max_scale;
  uint dsp_nb_scales;
  uint nb_scales_per_octave;
  float seed_sigma;
  float clamp_ratio;
  int pyramid_octave;
  int first_source_octave;
  int nb_source_octaves;
  int nb_octaves;
  int upsampled;
  uint root_normalization;
} pc;

const int kSlots = 88;
shared Feature s_key;
shared uint s_hist[128];
shared uint s_slot_count[kSlots];
shared float s_slot_sigma[kSlots];
shared float s_slot_weight[kSlots];
shared float s_fixed_scale;
shared float s_partial[64];
shared float s_norm;

#ifdef PRIVATE_BINS
uint g_bins[128];
void AddToBin(int bin, uint value) { g_bins[bin] += value; }
#else
void AddToBin(int bin, uint value) { atomicAdd(s_hist[bin], value); }
#endif

// Sum of one value per invocation, valid for every invocation afterwards.
float WorkgroupSum(float v) {
  s_partial[gl_LocalInvocationID.x] = v;
  barrier();
  if (gl_LocalInvocationID.x == 0) {
    float total = 0.0;
    for (int i = 0; i < 64; ++i) total += s_partial[i];
    s_norm = total;
  }
  barrier();
  const float total = s_norm;
  barrier();
  return total;
}

// The span (first column, count) of window row `row` that can hold pixels of
// the rotated grid |u| < 2.5, |v| < 2.5 bin widths (half_grid in pixels) and
// lies inside the image's interior, widened by a pixel against rounding: the
// exact test is made on each pixel. Window column c is pixel x0 + c.
ivec2 GridRowSpan(int row, int x0, int y0, int side, ivec2 size, float xs, float ys, float ct,
                  float st, float half_grid) {
  const int py = y0 + row;
  if (py < 1 || py >= size.y - 1) return ivec2(0, 0);
  const float ddy = float(py) - ys;
  float lo = -1.0e6, hi = 1.0e6;
  // u * bin_width = ct * ddx + st * ddy and v * bin_width = -st * ddx + ct * ddy,
  // each within (-half_grid, half_grid); a near-zero factor leaves ddx free.
  if (abs(ct) > 1.0e-3) {
    const float a = (-half_grid - st * ddy) / ct, b = (half_grid - st * ddy) / ct;
    lo = max(lo, min(a, b));
    hi = min(hi, max(a, b));
  }
  if (abs(st) > 1.0e-3) {
    const float a = (half_grid + ct * ddy) / st, b = (-half_grid + ct * ddy) / st;
    lo = max(lo, min(a, b));
    hi = min(hi, max(a, b));
  }
  const int first = max(max(int(ceil(lo + xs)) - 1, 1) - x0, 0);
  const int last = min(min(int(floor(hi + xs)) + 1, size.x - 2) - x0, side - 1);
  return ivec2(first, max(last - first + 1, 0));
}

// Adds the windows of the pooling slots of source binding j, read from
// `source`, to the histogram; nothing for a binding beyond the source window.
// The source is a parameter so that every read in the pixel loop goes to one
// image: a selection among the eight bindings inside the loop would make a
// device that runs both sides of a branch read all eight.
void AccumulateSource(sampler2DArray source, int j, int max_layer, float ct, float st,
                      float theta) {
  const ivec2 size = textureSize(source, 0).xy;
  const float inv_w = 1.0 / float(size.x), inv_h = 1.0 / float(size.y);
  const float to_source = exp2(float(pc.pyramid_octave - (pc.first_source_octave + j)));
  const float xs = s_key.x_octave * to_source;
  const float ys = s_key.y_octave * to_source;
  const int cx = int(round(xs));
  const int cy = int(round(ys));
  const int last_layer = j < pc.nb_source_octaves ? max_layer : -1;
  for (int l = 0; l <= last_layer; ++l) {
    const int slot = j * 11 + l;
    if (s_slot_count[slot] == 0u) continue;
    const float sigma = s_slot_sigma[slot];
    const float weight = s_slot_weight[slot] * s_fixed_scale;
    const float bin_width = 3.0 * sigma;
    const int R = int(floor(sigma * 10.606602 + 0.5));
    // Only pixels with |u| < 2.5 and |v| < 2.5 reach a bin of the 4 x 4 grid;
    // the rest of the window adds nothing, so the loop walks the window's part
    // that holds the rotated grid (all of it at 45 degrees).
    const int reach = min(R, int(ceil(2.5 * bin_width * (abs(ct) + abs(st)))) + 1);
    const int side = 2 * reach + 1;
    const int x0 = cx - reach, y0 = cy - reach;
    // Each invocation walks the pixels p = lane, lane + 64, ... of the window
    // rows' spans that can hold grid pixels, taken in order: at a slant the
    // square window holds up to twice the pixels the grid does, and a lane
    // that skips a pixel costs as much as one that adds it.
    int row = 0;
    int col = int(gl_LocalInvocationID.x);
    ivec2 span = GridRowSpan(row, x0, y0, side, size, xs, ys, ct, st, 2.5 * bin_width);
    while (true) {
      while (row < side && col >= span.y) {
        col -= span.y;
        ++row;
        span = GridRowSpan(row, x0, y0, side, size, xs, ys, ct, st, 2.5 * bin_width);
      }
      if (row >= side) break;
      const int px = x0 + span.x + col;
      const int py = y0 + row;
      col += 64;
      if (px < 1 || px >= size.x - 1 || py < 1 || py >= size.y - 1) continue;
      const float ddx = float(px) - xs;
      const float ddy = float(py) - ys;
      const float u = (ct * ddx + st * ddy) / bin_width;
      const float v = (ct * ddy - st * ddx) / bin_width;
      // Beyond 2.5 bin widths from the centre a pixel reaches no bin.
      if (abs(u) >= 2.5 || abs(v) >= 2.5) continue;
      // The four neighbours by two gathers of 2 x 2 texels: the corner
      // (px, py) in texel units selects texels px - 1, px and rows py - 1, py;
      // the corner (px + 1, py + 1) texels px, px + 1 and rows py, py + 1.
      // A gather returns the texels unfiltered, so the values equal fetches.
      const vec4 low = textureGather(source, vec3(float(px) * inv_w, float(py) * inv_h, l));
      const vec4 high =
          textureGather(source, vec3(float(px + 1) * inv_w, float(py + 1) * inv_h, l));
      const float gx = 0.5 * (high.z - low.x);
      const float gy = 0.5 * (high.x - low.z);
      const float relative = WrapAngle(WrapAngle(atan(gy, gx)) - theta);
      float ob = relative * 8.0 / TWO_PI;
      if (pc.orientation_sense == 0u) ob = -ob;
      const float bxf = floor(u + 1.5), byf = floor(v + 1.5), bof = floor(ob);
      const float fx = u + 1.5 - bxf, fy = v + 1.5 - byf, fo = ob - bof;
      const int bx = int(bxf), by = int(byf), bo = int(bof);
      const float common_weight = exp(-(u * u + v * v) / 8.0) * sqrt(gx * gx + gy * gy) * weight;
      for (int i = 0; i < 2; ++i) {
        const int col = bx + i;
        if (col < 0 || col > 3) continue;
        for (int jj = 0; jj < 2; ++jj) {
          const int row = by + jj;
          if (row < 0 || row > 3) continue;
          for (int kk = 0; kk < 2; ++kk) {
            const int ori = (bo + kk) & 7;  // bo + kk modulo 8, also below 0
            const float w = abs(1.0 - float(i) - fx) * abs(1.0 - float(jj) - fy) *
                            abs(1.0 - float(kk) - fo) * common_weight;
            AddToBin(row * 32 + col * 8 + ori, uint(w));
          }
        }
      }
    }
  }
}

void main() {
  const uint k = gl_WorkGroupID.x;
  const uint lid = gl_LocalInvocationID.x;
  const int S = int(pc.nb_scales_per_octave);
  const int max_layer = min(S + 2, 10);
  if (lid == 0) s_key = list.features[k];
  for (uint b = lid; b < 128; b += 64) s_hist[b] = 0u;
  for (uint b = lid; b < kSlots; b += 64) {
    s_slot_count[b] = 0u;
    s_slot_sigma[b] = 0.0;
    s_slot_weight[b] = 0.0;
  }
  barrier();

  if (lid == 0) {
    for (uint j = 0; j < pc.dsp_nb_scales; ++j) {
      const float f = pc.dsp_min_scale + ((float(j) + 0.5) / float(pc.dsp_nb_scales)) *
                                             (pc.dsp_max_scale - pc.dsp_min_scale);
      const float sigma_j = f * s_key.sigma;
      const float v = log2(sigma_j / pc.seed_sigma) + float(pc.upsampled);
      const float d = v - float(pc.pyramid_octave);
      int source = (d >= -0.0001 && d <= float(S + 2) / float(S) + 0.0001) ? pc.pyramid_octave
                                                                           : int(floor(v));
      source = clamp(source, 0, pc.nb_octaves - 1);
      const int slot =
          clamp(source - pc.first_source_octave, 0, pc.nb_source_octaves - 1) * 11 +
          clamp(int(round((v - float(source)) * float(S))), 0, max_layer);
      s_slot_count[slot] += 1u;
      s_slot_sigma[slot] += sigma_j / exp2(float(source - pc.upsampled));
    }
    float sigma_max = 0.0;
    for (int i = 0; i < kSlots; ++i) {
      if (s_slot_count[i] == 0u) continue;
      s_slot_sigma[i] /= float(s_slot_count[i]);
      sigma_max = max(sigma_max, s_slot_sigma[i]);
    }
    float total_weight = 0.0;
    for (int i = 0; i < kSlots; ++i) {
      if (s_slot_count[i] == 0u) continue;
      s_slot_weight[i] = float(s_slot_count[i]) * sigma_max / s_slot_sigma[i];
      total_weight += s_slot_weight[i];
    }
    const int m = int(floor(sigma_max * 10.606602 + 0.5)) / 2;
    float G = 0.0;
    for (int i = 0; i < m; ++i) G += exp(-float(i * i) / 8.0);
    s_fixed_scale = exp2(max(
        0.0, 24.0 - ceil(log2(max(sqrt(2.0) * G * G, 1.0) * max(total_weight, 1.0)))));
  }
  barrier();

  const float theta = s_key.orientation;
  const float ct = cos(theta);
  const float st = sin(theta);
#ifdef PRIVATE_BINS
  for (int b = 0; b < 128; ++b) g_bins[b] = 0u;
#endif
  // One call per binding rather than a selection inside a loop over the
  // source octaves: every copy of the accumulation costs a pass on a device
  // that runs both sides of a branch, used or not.
  AccumulateSource(source0, 0, max_layer, ct, st, theta);
  AccumulateSource(source1, 1, max_layer, ct, st, theta);
  AccumulateSource(source2, 2, max_layer, ct, st, theta);
  AccumulateSource(source3, 3, max_layer, ct, st, theta);
  AccumulateSource(source4, 4, max_layer, ct, st, theta);
  AccumulateSource(source5, 5, max_layer, ct, st, theta);
  AccumulateSource(source6, 6, max_layer, ct, st, theta);
  AccumulateSource(source7, 7, max_layer, ct, st, theta);
#ifdef PRIVATE_BINS
  for (int b = 0; b < 128; ++b) {
    const uint total = subgroupAdd(g_bins[b]);
    if (subgroupElect()) atomicAdd(s_hist[b], total);
  }
#endif
  barrier();

  // Clamp at a fraction of the L2 norm, then normalise by L1 (root) or L2.
  const float h0 = float(s_hist[lid]), h1 = float(s_hist[lid + 64]);
  const float l2 = sqrt(WorkgroupSum(h0 * h0 + h1 * h1));
  const float limit = l2 * pc.clamp_ratio;
  const uint c0 = uint(min(h0, limit)), c1 = uint(min(h1, limit));
  barrier();
  s_hist[lid] = c0;
  s_hist[lid + 64] = c1;
  barrier();
  const float f0 = float(c0), f1 = float(c1);
  float norm;
  if (pc.root_normalization != 0u) norm = WorkgroupSum(f0 + f1);
  else norm = sqrt(WorkgroupSum(f0 * f0 + f1 * f1));
  const float scale = norm > 0.0 ? 1.0 / norm : 0.0;

  if (lid < 32) {
    uint word = 0u;
    for (uint b = 0; b < 4; ++b) {
      float value = float(s_hist[4 * lid + b]) * scale;
      if (pc.root_normalization != 0u) value = sqrt(value);
      const uint byte_value = uint(clamp(512.0 * value + 0.5, 0.0, 255.0));
      word |= byte_value << (8u * b);
    }
    list.features[k].descriptor[lid] = word;
  }
}
