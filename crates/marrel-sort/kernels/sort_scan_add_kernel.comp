#version 450
// Turns "counts" in place into the exclusive prefix sum of the whole table in
// digit-major order: one workgroup scans one reduce group and adds the
// group's offset from "reduced".
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "sort_common.glsl"
#include "workgroup_scan.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer NumKeys { uint data[]; };
#define num_keys_arr NumKeys(tensor_table[0].xy).data
#define num_keys_arr_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Reduced { uint data[]; };
#define reduced Reduced(tensor_table[1].xy).data
#define reduced_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Counts { uint data[]; };
#define counts Counts(tensor_table[2].xy).data
#define counts_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint num_keys_arr_len;
  uint reduced_len;
  uint counts_len;
} args;

shared uint tile[BLOCK_KEYS];
DEFINE_WORKGROUP_EXCLUSIVE_SCAN(tile_workgroup_scan)
DEFINE_SCAN_TILE(scan_tile, tile, tile_workgroup_scan)

void main() {
  const uint n = num_keys_arr[0];
  const uint block_count = sort_block_count(n);
  const uint reduce_group_count = sort_reduce_group_count(block_count);
  const uint g = linear_workgroup_index();
  if (g >= reduce_group_count) return;
  const uint t = gl_LocalInvocationIndex;
  const uint groups_per_digit = reduce_group_count / RADIX;
  const uint d = g / groups_per_digit;
  const uint row_start = d * block_count;
  const uint chunk_start = ((g % groups_per_digit) * KEYS_PER_THREAD) * WORKGROUP_SIZE;
  [[dont_unroll]] for (uint r = 0u; r < KEYS_PER_THREAD; ++r) {
    const uint l = r * WORKGROUP_SIZE + t;
    const uint b = chunk_start + l;
    tile[sort_scan_shared_helper(l)] = b < block_count ? counts[row_start + b] : 0u;
  }
  barrier();
  const uint o = reduced[g];
  scan_tile(o, false);
  barrier();
  [[dont_unroll]] for (uint r = 0u; r < KEYS_PER_THREAD; ++r) {
    const uint l = r * WORKGROUP_SIZE + t;
    const uint b = chunk_start + l;
    if (b < block_count) counts[row_start + b] = tile[sort_scan_shared_helper(l)];
  }
}
