#version 450
// Moves every key with its value to its place in the order of the current
// 8-bit digit. A workgroup sorts its block row by row (256 keys) in shared
// memory, 2 bits of the digit per split, and writes each row at the block's
// running per-digit output positions. Stable.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "../../../platform/tensor/kernel.glsl"
#include "sort_common.glsl"
#include "workgroup_scan.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer NumKeys { uint data[]; };
#define num_keys_arr NumKeys(tensor_table[0].xy).data
#define num_keys_arr_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Src { uint data[]; };
#define src Src(tensor_table[1].xy).data
#define src_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Values { uint data[]; };
#define values Values(tensor_table[2].xy).data
#define values_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Counts { uint data[]; };
#define counts Counts(tensor_table[3].xy).data
#define counts_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { uint data[]; };
#define out_keys Out(tensor_table[4].xy).data
#define out_keys_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer OutValues { uint data[]; };
#define out_values OutValues(tensor_table[5].xy).data
#define out_values_length tensor_table[5].z
layout(push_constant) uniform Args {
  uint num_keys_arr_len;
  uint src_len;
  uint values_len;
  uint counts_len;
  uint out_len;
  uint out_values_len;
  uint shift;
} args;

shared uint row_histogram[RADIX];
shared uint key_exchange[WORKGROUP_SIZE];
shared uint value_exchange[WORKGROUP_SIZE];
shared uint digit_prefix[RADIX];
shared uint bin_offsets[RADIX];
DEFINE_WORKGROUP_EXCLUSIVE_SCAN(split_scan)
DEFINE_WORKGROUP_EXCLUSIVE_SCAN(histogram_scan)

// Slots at or above n hold this key; its digit is 255 at every shift, so it
// sorts behind the row's genuine keys and lands at positions >= n.
const uint TAIL_KEY = 0xFFFFFFFFu;

void main() {
  const uint n = num_keys_arr[0];
  const uint block_count = sort_block_count(n);
  const uint w = linear_workgroup_index();
  if (w >= block_count) return;
  const uint t = gl_LocalInvocationIndex;
  const uint shift = args.shift;
  if (t < RADIX) bin_offsets[t] = counts[t * block_count + w];
  barrier();
  uint data_index = BLOCK_KEYS * w + t;
  [[dont_unroll]] for (uint r = 0u; r < KEYS_PER_THREAD; ++r) {
    if (t < RADIX) atomicExchange(row_histogram[t], 0u);
    uint local_key = TAIL_KEY;
    uint local_value = 0u;
    if (data_index < n) {
      local_key = src[data_index];
      local_value = values[data_index];
    }
    [[dont_unroll]] for (uint bit_shift = 0u; bit_shift < RADIX_BITS; bit_shift += 2u) {
      const uint digit = (local_key >> shift) & (RADIX - 1u);
      const uint bit_key = (digit >> bit_shift) & 3u;
      // One count in the 8-bit lane bit_key: one scan ranks all four values.
      const uint packed = 1u << (bit_key * 8u);
      const uvec2 scanned = split_scan(packed);
      const uint total = scanned.y;
      const uint starts = (total << 8u) + (total << 16u) + (total << 24u);
      const uint local_sum = starts + scanned.x;
      const uint key_offset = (local_sum >> (bit_key * 8u)) & 255u;
      key_exchange[key_offset] = local_key;
      value_exchange[key_offset] = local_value;
      barrier();
      local_key = key_exchange[t];
      local_value = value_exchange[t];
    }
    const uint digit = (local_key >> shift) & (RADIX - 1u);
    atomicAdd(row_histogram[digit], 1u);
    barrier();
    const uint h = atomicAdd(row_histogram[t], 0u);
    digit_prefix[t] = histogram_scan(h).x + h;
    barrier();
    const uint global_offset = bin_offsets[digit];
    barrier();
    uint local_offset = t;
    if (digit > 0u) local_offset -= digit_prefix[digit - 1u];
    const uint total_offset = global_offset + local_offset;
    if (total_offset < n) {
      out_keys[total_offset] = local_key;
      out_values[total_offset] = local_value;
    }
    if (t < RADIX) bin_offsets[t] += atomicAdd(row_histogram[t], 0u);
    barrier();
    data_index += WORKGROUP_SIZE;
  }
}
