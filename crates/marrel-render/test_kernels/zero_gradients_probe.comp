#version 450
// Clears the gradients of splat `index` with the backward projection helper.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(std430, binding = 0) buffer VT { float v_transforms[]; };
layout(std430, binding = 1) buffer VC { float v_coeffs[]; };
layout(std430, binding = 2) buffer VO { float v_raw_opac[]; };
layout(std430, binding = 3) buffer VR { float v_refine_weight[]; };
layout(std430, binding = 4) buffer VS { float v_coeffs_sq[]; };
layout(push_constant) uniform Args { uint lengths[5]; uint index; } args;
layout(constant_id = 10) const uint DEGREE = 0u;

#define BACKWARD_PROJECTION_HELPERS
#include "../kernels/tile.glsl"
#include "../kernels/backward_tile.glsl"

void main() {
  if (linear_global_index() == 0u) zero_splat_gradients(args.index, DEGREE);
}
