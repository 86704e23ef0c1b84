#version 450
// Numbers the visible splats in global order: a splat g that the forward
// projection kept, with the inclusive prefix sum s of the visibility flags,
// takes compact index c = s[g] − 1 and writes its index and its depth there.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Flags { uint data[]; };
#define visible_flags Flags(tensor_table[0].xy).data
#define visible_flags_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Scan { uint data[]; };
#define flag_sums Scan(tensor_table[1].xy).data
#define flag_sums_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer SplatDepths { uint data[]; };
#define splat_depths SplatDepths(tensor_table[2].xy).data
#define splat_depths_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer GlobalFromCompact { uint data[]; };
#define global_from_compact_gid GlobalFromCompact(tensor_table[3].xy).data
#define global_from_compact_gid_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Depths { uint data[]; };
#define depths Depths(tensor_table[4].xy).data
#define depths_length tensor_table[4].z
layout(push_constant) uniform Args {
  uint lengths[5];
  uint total_splats;
} args;

void main() {
  const uint g = linear_global_index();
  if (g >= args.total_splats || visible_flags[g] == 0u) return;
  const uint c = flag_sums[g] - 1u;
  STORE_CHECKED(global_from_compact_gid, c, g);
  STORE_CHECKED(depths, c, splat_depths[g]);
}
