#version 450
// Sum of all values with native f32 atomic adds.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_atomic_float : require
#include "../kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Values { float data[]; };
#define values Values(tensor_table[0].xy).data
#define values_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Sum { float data[]; };
#define sum Sum(tensor_table[1].xy).data
#define sum_length tensor_table[1].z
layout(push_constant) uniform Args { uint values_len; uint sum_len; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.values_len) return;
  atomicAdd(sum[0], values[i]);
}
