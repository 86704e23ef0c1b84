#version 450
// Adds the compile-time option AMOUNT to every element in place.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(constant_id = 10) const uint AMOUNT = 1u;
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Data { uint data[]; };
#define data Data(tensor_table[0].xy).data
#define data_length tensor_table[0].z
layout(push_constant) uniform Args { uint data_len; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.data_len) return;
  data[i] += AMOUNT;
}
