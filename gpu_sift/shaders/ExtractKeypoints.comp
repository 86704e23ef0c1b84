#version 460
// Finds scale-space extrema of one octave's DoG image (layer gz + 1), refines
// them to sub-pixel position and scale, applies the contrast and edge tests
// and appends the keypoints to the octave's feature list. Each invocation
// examines RUN consecutive pixels of a row.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0, PYRAMID_FORMAT) uniform readonly image2DArray dog;
layout(std430, binding = 1) buffer FeatureList {
  uint count;
  uint capacity;
  Feature features[];
} list;
layout(std430, binding = 2) buffer Dispatch { uint x; uint y; uint z; } orientation_dispatch;
layout(push_constant) uniform Push {
  int octave;
  float seed_sigma;
  float dog_threshold;
  float edge_threshold;
  float coord_offset;
} pc;

float D(int x, int y, int s) { return imageLoad(dog, ivec3(x, y, s)).r; }

// The DoG values that one refinement step reads around (x, y, s): the centre,
// its six face neighbours and the twelve edge neighbours of the mixed
// derivatives.
struct Stencil {
  float c, xp, xm, yp, ym, sp, sm;
  float xpsp, xmsp, xpsm, xmsm, ypsp, ymsp, ypsm, ymsm, xpyp, xpym, xmyp, xmym;
};

Stencil LoadStencil(int x, int y, int s) {
  Stencil t;
  t.c = D(x, y, s);
  t.xp = D(x + 1, y, s); t.xm = D(x - 1, y, s);
  t.yp = D(x, y + 1, s); t.ym = D(x, y - 1, s);
  t.sp = D(x, y, s + 1); t.sm = D(x, y, s - 1);
  t.xpsp = D(x + 1, y, s + 1); t.xmsp = D(x - 1, y, s + 1);
  t.xpsm = D(x + 1, y, s - 1); t.xmsm = D(x - 1, y, s - 1);
  t.ypsp = D(x, y + 1, s + 1); t.ymsp = D(x, y - 1, s + 1);
  t.ypsm = D(x, y + 1, s - 1); t.ymsm = D(x, y - 1, s - 1);
  t.xpyp = D(x + 1, y + 1, s); t.xpym = D(x + 1, y - 1, s);
  t.xmyp = D(x - 1, y + 1, s); t.xmym = D(x - 1, y - 1, s);
  return t;
}

// Appends the keypoint refined from the candidate extremum at (x, y, s).
void Refine(int x, int y, int s, int W, int H, int S) {
  Stencil n = LoadStencil(x, y, s);
  vec3 offset = vec3(0.0);  // (s, x, y)
  vec3 grad = vec3(0.0);
  float dxx = 0.0, dyy = 0.0, dxy = 0.0;
  for (int t = 0; t < 5; ++t) {
    const float c = n.c;
    grad = vec3(0.5 * (n.sp - n.sm), 0.5 * (n.xp - n.xm), 0.5 * (n.yp - n.ym));
    const float dss = n.sp + n.sm - 2.0 * c;
    dxx = n.xp + n.xm - 2.0 * c;
    dyy = n.yp + n.ym - 2.0 * c;
    const float dxs = 0.25 * (n.xpsp - n.xmsp - n.xpsm + n.xmsm);
    const float dys = 0.25 * (n.ypsp - n.ymsp - n.ypsm + n.ymsm);
    dxy = 0.25 * (n.xpyp - n.xpym - n.xmyp + n.xmym);
    // Hessian over (s, x, y), inverted through its adjugate.
    const float a = dss, b = dxs, cc = dys, d = dxx, e = dxy, f = dyy;
    const float det = a * (d * f - e * e) - b * (b * f - e * cc) + cc * (b * e - d * cc);
    if (det == 0.0) return;
    const mat3 adj = mat3(d * f - e * e, cc * e - b * f, b * e - cc * d,
                          cc * e - b * f, a * f - cc * cc, b * cc - a * e,
                          b * e - cc * d, b * cc - a * e, a * d - b * b);
    offset = -(adj * grad) / det;
    if (abs(offset.x) < 0.6 && abs(offset.y) < 0.6 && abs(offset.z) < 0.6) break;
    if (t == 4) break;
    if (offset.y >= 0.6 && x < W - 2) x += 1;
    else if (offset.y <= -0.6 && x > 1) x -= 1;
    if (offset.z >= 0.6 && y < H - 2) y += 1;
    else if (offset.z <= -0.6 && y > 1) y -= 1;
    if (offset.x >= 0.6 && s < S) s += 1;
    else if (offset.x <= -0.6 && s > 1) s -= 1;
    n = LoadStencil(x, y, s);
  }
  const float xf = float(x) + offset.y;
  const float yf = float(y) + offset.z;
  const float sf = float(s) + offset.x;
  const float contrast = n.c + 0.5 * dot(grad, offset);
  if (!(abs(contrast) > pc.dog_threshold)) return;
  if (abs(offset.x) >= 1.5 || abs(offset.y) >= 1.5 || abs(offset.z) >= 1.5) return;
  if (xf < 0.0 || xf >= float(W) || yf < 0.0 || yf >= float(H) || sf < 0.0 ||
      sf > float(S + 1))
    return;
  const float tr = dxx + dyy;
  const float hdet = dxx * dyy - dxy * dxy;
  const float ratio = tr * tr / hdet;
  const float r = pc.edge_threshold;
  if (!(hdet > 0.0 && ratio >= 0.0 && ratio < (r + 1.0) * (r + 1.0) / r)) return;

  const uint i = atomicAdd(list.count, 1u);
  if (i >= list.capacity) return;
  atomicAdd(orientation_dispatch.x, 1u);
  const float scale = exp2(float(pc.octave));
  // The descriptor words are left as they are: the descriptor pass writes all
  // of them for every record stored here or copied from one.
  list.features[i].x = xf * scale + pc.coord_offset;
  list.features[i].y = yf * scale + pc.coord_offset;
  list.features[i].x_octave = xf;
  list.features[i].y_octave = yf;
  list.features[i].scale_index = uint(round(sf));
  list.features[i].octave = pc.octave;
  list.features[i].sigma = pc.seed_sigma * exp2(sf / float(S)) * scale;
  list.features[i].orientation = 0.0;
  list.features[i].response = contrast;
}

// Pixels per invocation along x; the recording divides the dispatch along x
// by the same number.
#define RUN 32

void main() {
  const ivec2 size = imageSize(dog).xy;
  const int W = size.x;
  const int H = size.y;
  const int S = int(gl_NumWorkGroups.z);
  const int x0 = int(gl_GlobalInvocationID.x) * RUN;
  const int y = int(gl_GlobalInvocationID.y);
  const int s = int(gl_GlobalInvocationID.z) + 1;
  if (x0 >= W - 1 || y < 1 || y >= H - 1) return;

  // The 3 x 3 x 3 blocks of neighbouring pixels share their columns of 9
  // values (3 layers x 3 rows), so the run loads each column once, left to
  // right. v > all 26 neighbours is v > their maximum: the maximum of the
  // pixel's own column without its centre and of the two whole columns
  // beside it; the same with minima. Pixel j is decided when column j + 1
  // has been loaded.
  uint candidates = 0u;
  float left_max = 0.0, left_min = 0.0;  // whole column j - 1
  float centre = 0.0, own_max = 0.0, own_min = 0.0;  // column j
  for (int c = -1; c <= RUN; ++c) {
    const int x = clamp(x0 + c, 0, W - 1);
    float hi = -Infinity(), lo = Infinity(), mid = 0.0;
    for (int l = -1; l <= 1; ++l)
      for (int r = -1; r <= 1; ++r) {
        const float d = D(x, y + r, s + l);
        if (l == 0 && r == 0) {
          mid = d;
        } else {
          hi = max(hi, d);
          lo = min(lo, d);
        }
      }
    const float right_max = max(hi, mid), right_min = min(lo, mid);
    const int j = c - 1;
    if (j >= 0) {
      const float v = centre;
      const float nmax = max(own_max, max(left_max, right_max));
      const float nmin = min(own_min, min(left_min, right_min));
      const int px = x0 + j;
      if (px >= 1 && px < W - 1 && abs(v) > 0.8 * pc.dog_threshold && (v > nmax || v < nmin))
        candidates |= 1u << j;
    }
    left_max = max(own_max, centre);
    left_min = min(own_min, centre);
    centre = mid;
    own_max = hi;
    own_min = lo;
  }
  // Candidates are rare: one loop refines those of the run, so on devices
  // that run every branch for all lanes the refinement costs about one pass
  // for a whole vector of invocations instead of one a pixel.
  while (candidates != 0u) {
    const int j = findLSB(candidates);
    candidates &= candidates - 1u;
    Refine(x0 + j, y, s, W, H, S);
  }
}
