#version 450
// Sum of all values with native f32 atomic adds.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_atomic_float : require
#include "../kernel.glsl"

layout(std430, binding = 0) readonly buffer Values { float values[]; };
layout(std430, binding = 1) buffer Sum { float sum[]; };
layout(push_constant) uniform Args { uint values_len; uint sum_len; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.values_len) return;
  atomicAdd(sum[0], values[i]);
}
