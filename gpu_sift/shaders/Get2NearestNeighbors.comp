#version 460
// Two nearest descriptors of buffer B for every feature of buffer A, one
// query per invocation, candidates streamed through shared memory 64 at a
// time. Squared distances are exact integers: |a|^2 + |b|^2 - 2 a.b over the
// packed bytes. Equal distances go to the lowest candidate index.
//
// Variants: GUIDED keeps candidates that pass an epipolar and/or homography
// test, SPHERE keeps candidates near the query's epipolar great circle of
// equirectangular images, SPLIT_K scans one slice of B per workgroup row and
// writes partial results for the reduction pass.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
#include "dot.glsl"
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 0) readonly buffer ListA { uint count; uint capacity; Feature features[]; } a;
layout(std430, binding = 1) readonly buffer ListB { uint count; uint capacity; Feature features[]; } b;
#ifdef SPLIT_K
struct Partial { uint nn1_idx; uint nn2_idx; float nn1_dist_sq; float nn2_dist_sq; };
layout(std430, binding = 3) writeonly buffer Partials { Partial partials[]; };
#else
layout(std430, binding = 2) writeonly buffer Matches { Match matches[]; };
#endif

#if defined(GUIDED)
layout(push_constant) uniform Push {
  float epipolar_matrix[9];
  float homography[9];
  int mode;
  float threshold;
} pc;
shared vec2 s_position[64];
shared vec2 s_epipolar_terms[64];
#elif defined(SPHERE)
layout(push_constant) uniform Push {
  float essential[9];
  float cx_a;
  float cy_a;
  float width_a;
  float cx_b;
  float cy_b;
  float width_b;
  float epipolar_sine;
  float max_abs_sin_latitude;
} pc;
shared vec3 s_ray[64];

vec3 Ray(vec2 p, float cx, float cy, float width) {
  const float lon = ((p.x - cx) / width) * TWO_PI;
  const float lat = ((p.y - cy) / width) * -TWO_PI;
  return vec3(cos(lat) * sin(lon), -sin(lat), cos(lat) * cos(lon));
}
#endif

shared uint s_words[64][32];
shared uint s_norm[64];

void main() {
  const uint q = gl_GlobalInvocationID.x;
  const uint t = gl_LocalInvocationID.x;
  const uint na = a.count;
  const uint nb = b.count;
  bool valid = q < na;

  uint words[32];
  uint qq = 0u;
  if (valid) {
    for (int w = 0; w < 32; ++w) {
      words[w] = a.features[q].descriptor[w];
      qq += DotWords(words[w], words[w]);
    }
  }

#if defined(GUIDED)
  const mat3 M = mat3(pc.epipolar_matrix[0], pc.epipolar_matrix[1], pc.epipolar_matrix[2],
                      pc.epipolar_matrix[3], pc.epipolar_matrix[4], pc.epipolar_matrix[5],
                      pc.epipolar_matrix[6], pc.epipolar_matrix[7], pc.epipolar_matrix[8]);
  const mat3 Hm = mat3(pc.homography[0], pc.homography[1], pc.homography[2],
                       pc.homography[3], pc.homography[4], pc.homography[5],
                       pc.homography[6], pc.homography[7], pc.homography[8]);
  const bool use_epipolar = (pc.mode & 1) != 0;
  const bool use_homography = (pc.mode & 2) != 0;
  vec3 line = vec3(0.0);
  float line_norm = 0.0;
  vec2 transferred = vec2(0.0);
  if (valid) {
    const vec3 p = vec3(a.features[q].x, a.features[q].y, 1.0);
    if (use_epipolar) {
      line = M * p;
      line_norm = line.x * line.x + line.y * line.y;
    }
    if (use_homography) {
      const vec3 hp = Hm * p;
      transferred = hp.xy / hp.z;
    }
  }
#elif defined(SPHERE)
  vec3 normal = vec3(0.0);
  float bound = pc.epipolar_sine;
  if (valid) {
    const vec3 ray = Ray(vec2(a.features[q].x, a.features[q].y), pc.cx_a, pc.cy_a, pc.width_a);
    if (abs(ray.y) > pc.max_abs_sin_latitude) {
      matches[q] = Match(q, 0u, 0u, Infinity(), Infinity());
      valid = false;
    } else {
      const mat3 E = mat3(pc.essential[0], pc.essential[1], pc.essential[2],
                          pc.essential[3], pc.essential[4], pc.essential[5],
                          pc.essential[6], pc.essential[7], pc.essential[8]);
      normal = E * ray;
      const float len = length(normal);
      if (len <= 1e-10) {
        normal = vec3(0.0);
        bound = 1.0;
      } else {
        normal /= len;
      }
    }
  }
#endif

  float best1 = Infinity(), best2 = Infinity();
  uint nn1 = 0u, nn2 = 0u;

#ifdef SPLIT_K
  const uint K = gl_NumWorkGroups.y;
  const uint slice = gl_WorkGroupID.y;
  const uint slice_length = ((((nb + K - 1u) / K) + 63u) / 64u) * 64u;
  const uint begin = min(slice * slice_length, nb);
  const uint end = min(begin + slice_length, nb);
#else
  const uint begin = 0u;
  const uint end = nb;
#endif

  for (uint block = begin; block < end; block += 64u) {
    const uint c = block + t;
    if (c < end) {
      uint norm = 0u;
      for (int w = 0; w < 32; ++w) {
        const uint word = b.features[c].descriptor[w];
        s_words[t][w] = word;
        norm += DotWords(word, word);
      }
      s_norm[t] = norm;
#if defined(GUIDED)
      const vec2 pos = vec2(b.features[c].x, b.features[c].y);
      s_position[t] = pos;
      if (use_epipolar) {
        const vec3 tl = transpose(M) * vec3(pos, 1.0);
        s_epipolar_terms[t] = vec2(tl.x * tl.x, tl.y * tl.y);
      }
#elif defined(SPHERE)
      s_ray[t] = Ray(vec2(b.features[c].x, b.features[c].y), pc.cx_b, pc.cy_b, pc.width_b);
#endif
    }
    barrier();
    if (valid) {
      const uint n = min(64u, end - block);
      for (uint i = 0u; i < n; ++i) {
#if defined(GUIDED)
        bool pass = false;
        if (use_epipolar) {
          const vec2 p2 = s_position[i];
          const float e = line.x * p2.x + line.y * p2.y + line.z;
          pass = e * e <= pc.threshold * (line_norm + s_epipolar_terms[i].x + s_epipolar_terms[i].y);
        }
        if (!pass && use_homography) {
          const vec2 diff = transferred - s_position[i];
          pass = dot(diff, diff) <= pc.threshold;
        }
        if (!pass) continue;
#elif defined(SPHERE)
        const vec3 rb = s_ray[i];
        if (abs(rb.y) > pc.max_abs_sin_latitude) continue;
        if (!(abs(dot(normal, rb)) <= bound)) continue;
#endif
        uint dot_sum = 0u;
        for (int w = 0; w < 32; ++w) dot_sum += DotWords(words[w], s_words[i][w]);
        const float d2 = float(qq + s_norm[i] - 2u * dot_sum);
        const uint idx = block + i;
        if (d2 < best1) {
          best2 = best1;
          nn2 = nn1;
          best1 = d2;
          nn1 = idx;
        } else if (d2 < best2) {
          best2 = d2;
          nn2 = idx;
        }
      }
    }
    barrier();
  }

  if (!valid) return;
#ifdef SPLIT_K
  partials[q * K + slice] = Partial(nn1, nn2, best1, best2);
#else
  matches[q] = Match(q, nn1, nn2, sqrt(best1), sqrt(best2));
#endif
}
