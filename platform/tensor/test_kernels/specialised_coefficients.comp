#version 450
// out[i] = data[i] * A + B with two f32 compile-time coefficients.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(constant_id = 10) const float A = 1.0;
layout(constant_id = 11) const float B = 0.0;
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Data { float data[]; };
#define data Data(tensor_table[0].xy).data
#define data_length tensor_table[0].z
layout(push_constant) uniform Args { uint data_len; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.data_len) return;
  data[i] = data[i] * A + B;
}
