#version 450
// Writes, for every invocation below the count, the index of its workgroup.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { uint data[]; };
#define workgroup_of Out(tensor_table[0].xy).data
#define workgroup_of_length tensor_table[0].z
layout(push_constant) uniform Args { uint out_len; uint count; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.count) return;
  workgroup_of[i] = linear_workgroup_index();
}
