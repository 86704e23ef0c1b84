#version 450
// Folds one training step into the refine statistics: per splat the largest
// refine weight (read through its compact row), the sum of its visibility and
// the largest screen extent. One invocation per splat; `stats` is only read.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Stats { float data[]; };
#define stats Stats(tensor_table[0].xy).data
#define stats_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer CompactFromGlobal { uint data[]; };
#define compact_from_global CompactFromGlobal(tensor_table[1].xy).data
#define compact_from_global_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer RefineWeight { float data[]; };
#define refine_weight RefineWeight(tensor_table[2].xy).data
#define refine_weight_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Visible { float data[]; };
#define visible Visible(tensor_table[3].xy).data
#define visible_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer MaxRadius { float data[]; };
#define max_radius MaxRadius(tensor_table[4].xy).data
#define max_radius_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { float data[]; };
#define result Out(tensor_table[5].xy).data
#define result_length tensor_table[5].z
layout(push_constant) uniform Args {
  uint lengths[6];
  uint num_splats;
} args;

void main() {
  const uint p = linear_global_index();
  if (p >= args.num_splats) return;
  const uint c = LOAD_CHECKED(compact_from_global, p);
  const uint r = 3u * p;
  STORE_CHECKED(result, r, max(LOAD_CHECKED(stats, r), LOAD_CHECKED(refine_weight, c)));
  precise float seen = LOAD_CHECKED(stats, r + 1u) + LOAD_CHECKED(visible, p);
  STORE_CHECKED(result, r + 1u, seen);
  STORE_CHECKED(result, r + 2u, max(LOAD_CHECKED(stats, r + 2u), LOAD_CHECKED(max_radius, p)));
}
