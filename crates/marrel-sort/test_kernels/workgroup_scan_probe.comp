#version 450
// Every workgroup scans its slice of the input with the workgroup exclusive
// scan: prefix[i] and total[i] for every invocation i.
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "../kernels/workgroup_scan.glsl"

layout(std430, binding = 0) readonly buffer Values { uint values[]; };
layout(std430, binding = 1) writeonly buffer Prefix { uint prefix[]; };
layout(std430, binding = 2) writeonly buffer Total { uint total[]; };
layout(push_constant) uniform Args { uint values_len; uint prefix_len; uint total_len; } args;

DEFINE_WORKGROUP_EXCLUSIVE_SCAN(probe_scan)

void main() {
  const uint i = linear_global_index();
  const uvec2 scanned = probe_scan(values[i]);
  prefix[i] = scanned.x;
  total[i] = scanned.y;
}
