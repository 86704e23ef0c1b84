#version 450
// Clears the gradients of splat `index` with the backward projection helper.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) buffer VT { float data[]; };
#define v_transforms VT(tensor_table[0].xy).data
#define v_transforms_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer VC { float data[]; };
#define v_coeffs VC(tensor_table[1].xy).data
#define v_coeffs_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer VO { float data[]; };
#define v_raw_opac VO(tensor_table[2].xy).data
#define v_raw_opac_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer VR { float data[]; };
#define v_refine_weight VR(tensor_table[3].xy).data
#define v_refine_weight_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer VS { float data[]; };
#define v_coeffs_sq VS(tensor_table[4].xy).data
#define v_coeffs_sq_length tensor_table[4].z
layout(push_constant) uniform Args { uint lengths[5]; uint index; } args;
layout(constant_id = 10) const uint DEGREE = 0u;

#define BACKWARD_PROJECTION_HELPERS
#include "../kernels/tile.glsl"
#include "../kernels/backward_tile.glsl"

void main() {
  if (linear_global_index() == 0u) zero_splat_gradients(args.index, DEGREE);
}
