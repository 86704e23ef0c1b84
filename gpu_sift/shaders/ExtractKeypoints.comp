#version 460
// Finds scale-space extrema of one octave's DoG image (layer gz + 1), refines
// them to sub-pixel position and scale, applies the contrast and edge tests
// and appends the keypoints to the octave's feature list. Each invocation
// examines RUN consecutive pixels on each of two neighbouring rows.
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

// Pixels per row and rows per invocation (rows 2 gy and 2 gy + 1); the
// recording divides the dispatch along x by RUN and along y by 2.
#define RUN 32

// Whether pixel j of a run, whose value is v, is a candidate: strictly above
// or below its 26 neighbours, the columns of 9 values beside it having
// maxima and minima left_* and right_*, its own column without the centre
// own_*.
bool Candidate(float v, float own_max, float own_min, float left_max, float left_min,
               float right_max, float right_min) {
  const float nmax = max(own_max, max(left_max, right_max));
  const float nmin = min(own_min, min(left_min, right_min));
  return abs(v) > 0.8 * pc.dog_threshold && (v > nmax || v < nmin);
}

void main() {
  const ivec2 size = imageSize(dog).xy;
  const int W = size.x;
  const int H = size.y;
  const int S = int(gl_NumWorkGroups.z);
  const int x0 = int(gl_GlobalInvocationID.x) * RUN;
  const int y0 = int(gl_GlobalInvocationID.y) * 2;
  const int s = int(gl_GlobalInvocationID.z) + 1;
  if (x0 >= W - 1 || y0 >= H - 1) return;
  const bool row_a = y0 >= 1;          // row y0
  const bool row_b = y0 + 1 < H - 1;   // row y0 + 1

  // The 3 x 3 x 3 blocks of neighbouring pixels share their columns, so the
  // run loads each column of 3 layers x 4 rows (y0 - 1 to y0 + 2) once, left
  // to right, for both rows. v > all 26 neighbours is v > their maximum: the
  // maximum of the pixel's own column without its centre and of the two
  // whole columns beside it; the same with minima. Pixel j is decided when
  // column j + 1 has been loaded.
  uint candidates_a = 0u, candidates_b = 0u;
  // Column j - 1 whole, column j without its centre, and the centres.
  float left_max_a = 0.0, left_min_a = 0.0, own_max_a = 0.0, own_min_a = 0.0, centre_a = 0.0;
  float left_max_b = 0.0, left_min_b = 0.0, own_max_b = 0.0, own_min_b = 0.0, centre_b = 0.0;
  for (int c = -1; c <= RUN; ++c) {
    const int x = clamp(x0 + c, 0, W - 1);
    float v[3][4];
    for (int l = 0; l < 3; ++l)
      for (int r = 0; r < 4; ++r) v[l][r] = D(x, clamp(y0 - 1 + r, 0, H - 1), s - 1 + l);
    // Rows y0 and y0 + 1 of the layers below and above, shared by both pixels.
    const float mid_max0 = max(v[0][1], v[0][2]), mid_min0 = min(v[0][1], v[0][2]);
    const float mid_max2 = max(v[2][1], v[2][2]), mid_min2 = min(v[2][1], v[2][2]);
    const float outer_max = max(mid_max0, mid_max2), outer_min = min(mid_min0, mid_min2);
    // Row a: rows 0 to 2 with centre v[1][1]; row b: rows 1 to 3, centre v[1][2].
    const float hi_a = max(max(outer_max, max(v[0][0], v[2][0])), max(v[1][0], v[1][2]));
    const float lo_a = min(min(outer_min, min(v[0][0], v[2][0])), min(v[1][0], v[1][2]));
    const float hi_b = max(max(outer_max, max(v[0][3], v[2][3])), max(v[1][1], v[1][3]));
    const float lo_b = min(min(outer_min, min(v[0][3], v[2][3])), min(v[1][1], v[1][3]));
    const float right_max_a = max(hi_a, v[1][1]), right_min_a = min(lo_a, v[1][1]);
    const float right_max_b = max(hi_b, v[1][2]), right_min_b = min(lo_b, v[1][2]);
    const int j = c - 1;
    const int px = x0 + j;
    if (j >= 0 && px >= 1 && px < W - 1) {
      if (row_a && Candidate(centre_a, own_max_a, own_min_a, left_max_a, left_min_a, right_max_a,
                             right_min_a))
        candidates_a |= 1u << j;
      if (row_b && Candidate(centre_b, own_max_b, own_min_b, left_max_b, left_min_b, right_max_b,
                             right_min_b))
        candidates_b |= 1u << j;
    }
    left_max_a = max(own_max_a, centre_a);
    left_min_a = min(own_min_a, centre_a);
    left_max_b = max(own_max_b, centre_b);
    left_min_b = min(own_min_b, centre_b);
    centre_a = v[1][1];
    centre_b = v[1][2];
    own_max_a = hi_a;
    own_min_a = lo_a;
    own_max_b = hi_b;
    own_min_b = lo_b;
  }
  // Candidates are rare: one loop refines those of the run, so on devices
  // that run every branch for all lanes the refinement costs about one pass
  // for a whole vector of invocations instead of one a pixel.
  while (candidates_a != 0u || candidates_b != 0u) {
    const bool a = candidates_a != 0u;
    const uint c = a ? candidates_a : candidates_b;
    const int j = findLSB(c);
    if (a) candidates_a &= candidates_a - 1u;
    else candidates_b &= candidates_b - 1u;
    Refine(x0 + j, a ? y0 : y0 + 1, s, W, H, S);
  }
}
