#version 450
// Every workgroup scans its slice of the input with the workgroup exclusive
// scan: prefix[i] and total[i] for every invocation i.
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "../kernels/workgroup_scan.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Values { uint data[]; };
#define values Values(tensor_table[0].xy).data
#define values_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Prefix { uint data[]; };
#define prefix Prefix(tensor_table[1].xy).data
#define prefix_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Total { uint data[]; };
#define total Total(tensor_table[2].xy).data
#define total_length tensor_table[2].z
layout(push_constant) uniform Args { uint values_len; uint prefix_len; uint total_len; } args;

DEFINE_WORKGROUP_EXCLUSIVE_SCAN(probe_scan)

void main() {
  const uint i = linear_global_index();
  const uvec2 scanned = probe_scan(values[i]);
  prefix[i] = scanned.x;
  total[i] = scanned.y;
}
