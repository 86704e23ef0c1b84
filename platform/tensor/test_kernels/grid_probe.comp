#version 450
// Writes, for every invocation below the count, the index of its workgroup.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(std430, binding = 0) writeonly buffer Out { uint workgroup_of[]; };
layout(push_constant) uniform Args { uint out_len; uint count; } args;

void main() {
  uint i = linear_global_index();
  if (i >= args.count) return;
  workgroup_of[i] = linear_workgroup_index();
}
