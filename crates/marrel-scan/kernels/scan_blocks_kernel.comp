#version 450
// Inclusive scan of every block of 1024 input values, one block per
// workgroup of 256 threads, and the total of every block.
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "../../marrel-sort/kernels/workgroup_scan.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Input { uint data[]; };
#define input_values Input(tensor_table[0].xy).data
#define input_values_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Output { uint data[]; };
#define output_values Output(tensor_table[1].xy).data
#define output_values_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer BlockSums { uint data[]; };
#define block_sums BlockSums(tensor_table[2].xy).data
#define block_sums_length tensor_table[2].z
layout(push_constant) uniform Lengths {
  uint input_len;
  uint output_len;
  uint block_sums_len;
} lengths;

shared uint tile[1024];
DEFINE_WORKGROUP_EXCLUSIVE_SCAN(tile_workgroup_scan)
DEFINE_SCAN_TILE(scan_tile, tile, tile_workgroup_scan)

void main() {
  const uint t = gl_LocalInvocationIndex;
  const uint b = linear_workgroup_index();
  const uint n = lengths.input_len;
  const uint base = b * 1024u;
  for (uint i = 0u; i < 4u; ++i) {
    const uint x = i * 256u + t;
    const uint g = base + x;
    tile[sort_scan_shared_helper(x)] = g < n ? input_values[g] : 0u;
  }
  barrier();
  const uint total = scan_tile(0u, true);
  barrier();
  for (uint i = 0u; i < 4u; ++i) {
    const uint x = i * 256u + t;
    const uint g = base + x;
    if (g < n) output_values[g] = tile[sort_scan_shared_helper(x)];
  }
  // Surplus workgroups of a spread grid lie past the end and store nothing.
  if (t == 0u && b < lengths.block_sums_len) block_sums[b] = total;
}
