#version 450
// Sum of every reduce group: up to 1024 consecutive block counts of one digit.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "sort_common.glsl"
#include "workgroup_scan.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer NumKeys { uint data[]; };
#define num_keys_arr NumKeys(tensor_table[0].xy).data
#define num_keys_arr_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Counts { uint data[]; };
#define counts Counts(tensor_table[1].xy).data
#define counts_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Reduced { uint data[]; };
#define reduced Reduced(tensor_table[2].xy).data
#define reduced_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint num_keys_arr_len;
  uint counts_len;
  uint reduced_len;
} args;

DEFINE_WORKGROUP_EXCLUSIVE_SCAN(reduce_workgroup_scan)

void main() {
  const uint n = num_keys_arr[0];
  const uint block_count = sort_block_count(n);
  const uint reduce_group_count = sort_reduce_group_count(block_count);
  const uint w = linear_workgroup_index();
  if (w >= reduce_group_count) return;
  const uint t = gl_LocalInvocationIndex;
  const uint per_digit = reduce_group_count / RADIX;
  const uint digit = w / per_digit;
  const uint digit_base = digit * block_count;
  const uint first_block = (w % per_digit) * BLOCK_KEYS;
  uint sum = 0u;
  [[dont_unroll]] for (uint k = 0u; k < KEYS_PER_THREAD; ++k) {
    const uint j = first_block + k * WORKGROUP_SIZE + t;
    if (j < block_count) sum += counts[digit_base + j];
  }
  const uint total = reduce_workgroup_scan(sum).y;
  if (t == 0u) reduced[w] = total;
}
