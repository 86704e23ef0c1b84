#version 450
// Histogram of small values with atomic u32 adds on a storage buffer.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(std430, binding = 0) readonly buffer Values { uint values[]; };
layout(std430, binding = 1) buffer Counts { uint counts[]; };
layout(push_constant) uniform Args { uint values_len; uint counts_len; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.values_len) return;
  atomicAdd(counts[values[i] % args.counts_len], 1u);
}
