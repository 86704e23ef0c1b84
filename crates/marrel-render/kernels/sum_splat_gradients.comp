#version 450
// The fixed-order sum of the compositing backward's per-intersection
// gradients into per-splat rows, in two modes:
//   NUMBER: order[i] = i for every intersection i (the values that a stable
//           sort by splat turns into each splat's intersections in list
//           order);
//   SUM:    for splat row c, whose intersections are order[start..end) with
//           (start, end) = ranges[c], v_splats[c] = Σ v_isect[order[j]] over
//           j in increasing order, ten floats each (zeros for none).
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"

#define MODE_NUMBER 0u
#define MODE_SUM 1u

layout(constant_id = 10) const uint MODE = 0u;

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Order { uint data[]; };
#define order Order(tensor_table[0].xy).data
#define order_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Ranges { uint data[]; };
#define ranges Ranges(tensor_table[1].xy).data
#define ranges_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer VIsect { float data[]; };
#define v_isect VIsect(tensor_table[2].xy).data
#define v_isect_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VSplats { float data[]; };
#define v_splats VSplats(tensor_table[3].xy).data
#define v_splats_length tensor_table[3].z
layout(push_constant) uniform Args {
  uint lengths[4];
  uint count;
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.count) return;
  if (MODE == MODE_NUMBER) {
    order[i] = i;
    return;
  }
  const uint start = ranges[2u * i], end = ranges[2u * i + 1u];
  float sum[10];
  [[unroll]] for (uint k = 0u; k < 10u; ++k) sum[k] = 0.0;
  for (uint j = start; j < end; ++j) {
    const uint row = 10u * order[j];
    [[unroll]] for (uint k = 0u; k < 10u; ++k) sum[k] += v_isect[row + k];
  }
  [[unroll]] for (uint k = 0u; k < 10u; ++k) v_splats[10u * i + k] = sum[k];
}
