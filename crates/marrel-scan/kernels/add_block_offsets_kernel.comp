#version 450
// Adds to every element the total of all blocks of 1024 before its own,
// taken from the inclusive scan of the block totals.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(std430, binding = 0) readonly buffer ScannedSums { uint scanned_sums[]; };
layout(std430, binding = 1) buffer Output { uint output_values[]; };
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
