#version 450
// Histogram of small values with atomic u32 adds on a storage buffer.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Values { uint data[]; };
#define values Values(tensor_table[0].xy).data
#define values_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Counts { uint data[]; };
#define counts Counts(tensor_table[1].xy).data
#define counts_length tensor_table[1].z
layout(push_constant) uniform Args { uint values_len; uint counts_len; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.values_len) return;
  atomicAdd(counts[values[i] % args.counts_len], 1u);
}
