#version 450
// out[i] = f32(counts[i]) for every splat.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Counts { uint data[]; };
#define counts Counts(tensor_table[0].xy).data
#define counts_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { float data[]; };
#define result Out(tensor_table[1].xy).data
#define result_length tensor_table[1].z
layout(push_constant) uniform Args {
  uint lengths[2];
  uint num_splats;
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.num_splats) return;
  STORE_CHECKED(result, i, float(LOAD_CHECKED(counts, i)));
}
