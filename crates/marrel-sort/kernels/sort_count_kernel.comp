#version 450
// Per block of 1024 keys, the number of keys with each value of the current
// 8-bit digit, written into the digit-major table "counts".
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"
#include "sort_common.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer NumKeys { uint data[]; };
#define num_keys_arr NumKeys(tensor_table[0].xy).data
#define num_keys_arr_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Src { uint data[]; };
#define src Src(tensor_table[1].xy).data
#define src_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Counts { uint data[]; };
#define counts Counts(tensor_table[2].xy).data
#define counts_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint num_keys_arr_len;
  uint src_len;
  uint counts_len;
  uint shift;
} args;

shared uint histogram[RADIX];

void main() {
  const uint n = num_keys_arr[0];
  const uint block_count = sort_block_count(n);
  const uint w = linear_workgroup_index();
  if (w >= block_count) return;
  const uint t = gl_LocalInvocationIndex;
  if (t < RADIX) atomicExchange(histogram[t], 0u);
  barrier();
  uint i = w * BLOCK_KEYS + t;
  [[dont_unroll]] for (uint k = 0u; k < KEYS_PER_THREAD; ++k) {
    if (i < n) {
      const uint digit = (src[i] >> args.shift) & (RADIX - 1u);
      atomicAdd(histogram[digit], 1u);
    }
    i += WORKGROUP_SIZE;
  }
  barrier();
  if (t < RADIX) counts[t * block_count + w] = atomicAdd(histogram[t], 0u);
}
