#version 450
// out[i] = f32(counts[i]) for every splat.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(std430, binding = 0) readonly buffer Counts { uint counts[]; };
layout(std430, binding = 1) writeonly buffer Out { float result[]; };
layout(push_constant) uniform Args {
  uint lengths[2];
  uint num_splats;
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.num_splats) return;
  STORE_CHECKED(result, i, float(LOAD_CHECKED(counts, i)));
}
