#version 460
// Merges the per-slice two-nearest results of the split-K pass into one match
// record per query; slices are taken in order so ties keep the lowest index.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 0) readonly buffer ListA { uint count; uint capacity; Feature features[]; } a;
layout(std430, binding = 2) writeonly buffer Matches { Match matches[]; };
struct Partial { uint nn1_idx; uint nn2_idx; float nn1_dist_sq; float nn2_dist_sq; };
layout(std430, binding = 3) readonly buffer Partials { Partial partials[]; };
layout(push_constant) uniform Push { uint nb_splits; } pc;

float best1, best2;
uint nn1, nn2;

void Insert(float d, uint idx) {
  if (d < best1) {
    best2 = best1;
    nn2 = nn1;
    best1 = d;
    nn1 = idx;
  } else if (d < best2) {
    best2 = d;
    nn2 = idx;
  }
}

void main() {
  const uint q = gl_GlobalInvocationID.x;
  if (q >= a.count) return;
  best1 = Infinity();
  best2 = Infinity();
  nn1 = 0u;
  nn2 = 0u;
  for (uint k = 0u; k < pc.nb_splits; ++k) {
    const Partial p = partials[q * pc.nb_splits + k];
    Insert(p.nn1_dist_sq, p.nn1_idx);
    Insert(p.nn2_dist_sq, p.nn2_idx);
  }
  matches[q] = Match(q, nn1, nn2, sqrt(best1), sqrt(best2));
}
