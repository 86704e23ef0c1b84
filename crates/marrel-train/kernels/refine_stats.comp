#version 450
// Folds one training step into the refine statistics: per splat the largest
// refine weight (read through its compact row), the sum of its visibility and
// the largest screen extent. One invocation per splat; `stats` is only read.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(std430, binding = 0) readonly buffer Stats { float stats[]; };
layout(std430, binding = 1) readonly buffer CompactFromGlobal { uint compact_from_global[]; };
layout(std430, binding = 2) readonly buffer RefineWeight { float refine_weight[]; };
layout(std430, binding = 3) readonly buffer Visible { float visible[]; };
layout(std430, binding = 4) readonly buffer MaxRadius { float max_radius[]; };
layout(std430, binding = 5) writeonly buffer Out { float result[]; };
layout(push_constant) uniform Args {
  uint lengths[6];
  uint num_splats;
} args;

void main() {
  const uint p = linear_global_index();
  if (p >= args.num_splats) return;
  const uint c = LOAD_CHECKED(compact_from_global, p);
  const uint r = 3u * p;
  STORE_CHECKED(result, r, max(LOAD_CHECKED(stats, r), LOAD_CHECKED(refine_weight, c)));
  precise float seen = LOAD_CHECKED(stats, r + 1u) + LOAD_CHECKED(visible, p);
  STORE_CHECKED(result, r + 1u, seen);
  STORE_CHECKED(result, r + 2u, max(LOAD_CHECKED(stats, r + 2u), LOAD_CHECKED(max_radius, p)));
}
