#version 450
// Adds to every element the total of all blocks of 1024 before its own,
// taken from the inclusive scan of the block totals.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer ScannedSums { uint data[]; };
#define scanned_sums ScannedSums(tensor_table[0].xy).data
#define scanned_sums_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Output { uint data[]; };
#define output_values Output(tensor_table[1].xy).data
#define output_values_length tensor_table[1].z
layout(push_constant) uniform Lengths {
  uint scanned_sums_len;
  uint output_len;
} lengths;

void main() {
  const uint i = linear_global_index();
  if (i >= lengths.output_len) return;
  const uint blk = i / 1024u;
  if (blk > 0u) output_values[i] += scanned_sums[blk - 1u];
}
