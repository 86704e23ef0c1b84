#version 450
// out[i] = record[i] * scale + offset, with a 160-byte record that travels in
// a uniform buffer.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { float data[]; };
#define result Out(tensor_table[0].xy).data
#define result_length tensor_table[0].z
layout(std140, binding = 1) uniform Record { vec4 values[10]; } record;
layout(push_constant) uniform Args { uint out_len; uint offset; float scale; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.out_len || i >= 40u) return;
  result[i] = record.values[i / 4u][i % 4u] * args.scale + float(args.offset);
}
