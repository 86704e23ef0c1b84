#version 450
// Every workgroup of 256 scans one tile of 1024 values with a carry; the
// option INCLUSIVE picks the form. Results in local-value order and the tile
// total per workgroup.
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "../kernels/workgroup_scan.glsl"

layout(constant_id = 10) const bool INCLUSIVE = true;
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Values { uint data[]; };
#define values Values(tensor_table[0].xy).data
#define values_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Scanned { uint data[]; };
#define scanned Scanned(tensor_table[1].xy).data
#define scanned_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Totals { uint data[]; };
#define totals Totals(tensor_table[2].xy).data
#define totals_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint values_len;
  uint scanned_len;
  uint totals_len;
  uint carry;
} args;

shared uint tile[1024];
DEFINE_WORKGROUP_EXCLUSIVE_SCAN(probe_scan)
DEFINE_SCAN_TILE(scan_tile, tile, probe_scan)

void main() {
  const uint t = gl_LocalInvocationIndex;
  const uint base = linear_workgroup_index() * 1024u;
  for (uint i = 0u; i < 4u; ++i) {
    const uint x = i * 256u + t;
    tile[sort_scan_shared_helper(x)] = values[base + x];
  }
  barrier();
  const uint total = scan_tile(args.carry, INCLUSIVE);
  barrier();
  for (uint i = 0u; i < 4u; ++i) {
    const uint x = i * 256u + t;
    scanned[base + x] = tile[sort_scan_shared_helper(x)];
  }
  if (t == 0u) totals[linear_workgroup_index()] = total;
}
