#version 450
// One workgroup: the exclusive prefix sums of the used entries of "reduced",
// chunk by chunk of 1024 with the running total carried between chunks.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "sort_common.glsl"
#include "workgroup_scan.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer NumKeys { uint data[]; };
#define num_keys_arr NumKeys(tensor_table[0].xy).data
#define num_keys_arr_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Reduced { uint data[]; };
#define reduced Reduced(tensor_table[1].xy).data
#define reduced_length tensor_table[1].z
layout(push_constant) uniform Args {
  uint num_keys_arr_len;
  uint reduced_len;
} args;

shared uint tile[BLOCK_KEYS];
DEFINE_WORKGROUP_EXCLUSIVE_SCAN(tile_workgroup_scan)
DEFINE_SCAN_TILE(scan_tile, tile, tile_workgroup_scan)

void main() {
  const uint n = num_keys_arr[0];
  const uint reduce_group_count = sort_reduce_group_count(sort_block_count(n));
  const uint t = gl_LocalInvocationIndex;
  uint running = 0u;
  uint start = 0u;
  while (start < reduce_group_count) {
    [[dont_unroll]] for (uint k = 0u; k < KEYS_PER_THREAD; ++k) {
      const uint x = k * WORKGROUP_SIZE + t;
      const uint i = start + x;
      tile[sort_scan_shared_helper(x)] = i < reduce_group_count ? reduced[i] : 0u;
    }
    barrier();
    const uint chunk_total = scan_tile(running, false);
    barrier();
    [[dont_unroll]] for (uint k = 0u; k < KEYS_PER_THREAD; ++k) {
      const uint x = k * WORKGROUP_SIZE + t;
      const uint i = start + x;
      if (i < reduce_group_count) reduced[i] = tile[sort_scan_shared_helper(x)];
    }
    barrier();
    running += chunk_total;
    start += BLOCK_KEYS;
  }
}
