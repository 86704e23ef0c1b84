#version 460
// Dominant gradient orientations of one keypoint per workgroup: a 36-bin
// histogram in fixed point, smoothed, whose peaks above 80% of the maximum
// become the keypoint's orientation and extra copies of the keypoint.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;
layout(binding = 0, PYRAMID_FORMAT) uniform readonly image2DArray octave_image;
layout(std430, binding = 1) buffer FeatureList {
  uint count;
  uint capacity;
  Feature features[];
} list;
layout(std430, binding = 2) buffer Dispatch { uint x; uint y; uint z; } descriptor_dispatch;
layout(push_constant) uniform Push { uint max_orientations; } pc;

shared Feature s_key;
shared uint s_hist[36];
shared uint s_tmp[36];
shared uint s_max;
shared float s_peak[36];
shared float s_angle[36];
shared int s_radius;
shared float s_fixed_scale;
shared float s_sigma;

float L(int x, int y, int layer) { return imageLoad(octave_image, ivec3(x, y, layer)).r; }

void SmoothPass(bool forward) {
  for (uint b = gl_LocalInvocationID.x; b < 36; b += 32) {
    const uint l = (b + 35) % 36, r = (b + 1) % 36;
    if (forward) s_tmp[b] = uint(float(s_hist[l] + s_hist[b] + s_hist[r]) * 0.33333334);
    else s_hist[b] = uint(float(s_tmp[l] + s_tmp[b] + s_tmp[r]) * 0.33333334);
  }
  barrier();
}

void main() {
  const uint k = gl_WorkGroupID.x;
  const uint lid = gl_LocalInvocationID.x;
  if (lid == 0) {
    s_key = list.features[k];
    s_max = 0u;
    const float sigma_o = s_key.sigma / exp2(float(s_key.octave));
    const int R = int(floor(4.5 * sigma_o));
    const float w = 1.5 * sigma_o;
    float G = 0.0;
    for (int i = -R; i <= R; ++i) G += exp(-float(i * i) / (2.0 * w * w));
    s_radius = R;
    s_sigma = sigma_o;
    s_fixed_scale = exp2(30.0 - ceil(log2(G * G * sqrt(2.0))));
  }
  for (uint b = lid; b < 36; b += 32) s_hist[b] = 0u;
  barrier();

  const ivec2 size = imageSize(octave_image).xy;
  const int R = s_radius;
  const int side = 2 * R + 1;
  const int cx = int(round(s_key.x_octave));
  const int cy = int(round(s_key.y_octave));
  const int layer = int(s_key.scale_index);
  const float w = 1.5 * s_sigma;
  for (int p = int(lid); p < side * side; p += 32) {
    const int px = cx + p % side - R;
    const int py = cy + p / side - R;
    if (px < 1 || px >= size.x - 1 || py < 1 || py >= size.y - 1) continue;
    const float ddx = float(px) - s_key.x_octave;
    const float ddy = float(py) - s_key.y_octave;
    const float gx = 0.5 * (L(px + 1, py, layer) - L(px - 1, py, layer));
    const float gy = 0.5 * (L(px, py + 1, layer) - L(px, py - 1, layer));
    const float angle = WrapAngle(atan(gy, gx));
    const uint bin = uint(angle * 36.0 / TWO_PI) % 36u;
    const float weight = exp(-(ddx * ddx + ddy * ddy) / (2.0 * w * w));
    atomicAdd(s_hist[bin], uint(weight * sqrt(gx * gx + gy * gy) * s_fixed_scale));
  }
  barrier();

  for (int pass = 0; pass < 3; ++pass) {
    SmoothPass(true);
    SmoothPass(false);
  }
  for (uint b = lid; b < 36; b += 32) atomicMax(s_max, s_hist[b]);
  barrier();
  for (uint b = lid; b < 36; b += 32) {
    const float h = float(s_hist[b]);
    const float hl = float(s_hist[(b + 35) % 36]);
    const float hr = float(s_hist[(b + 1) % 36]);
    if (h >= 0.8 * float(s_max) && h > hl && h > hr) {
      s_peak[b] = h;
      s_angle[b] = (float(b) + 0.5 * (hl - hr) / (hl - 2.0 * h + hr) + 0.5) * TWO_PI / 36.0;
    } else {
      s_peak[b] = 0.0;
      s_angle[b] = 0.0;
    }
  }
  barrier();

  if (lid != 0) return;
  const uint limit = pc.max_orientations == 0u ? 36u : pc.max_orientations;
  for (uint n = 0; n < limit; ++n) {
    int best = -1;
    float best_value = 0.0;
    for (int b = 0; b < 36; ++b) {
      if (s_peak[b] > best_value) {
        best = b;
        best_value = s_peak[b];
      }
    }
    if (best < 0) break;
    s_peak[best] = 0.0;
    if (n == 0) {
      list.features[k].orientation = s_angle[best];
    } else {
      const uint i = atomicAdd(list.count, 1u);
      if (i < list.capacity) {
        atomicAdd(descriptor_dispatch.x, 1u);
        Feature copy = s_key;
        copy.orientation = s_angle[best];
        list.features[i] = copy;
      }
    }
  }
}
