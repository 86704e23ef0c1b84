#version 450
// Runs one device function of the render per invocation on 16 input floats
// and writes up to 32 results, for comparison with a CPU reference.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer In { float data[]; };
#define in_data In(tensor_table[0].xy).data
#define in_data_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { float data[]; };
#define out_data Out(tensor_table[1].xy).data
#define out_data_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Transforms { float data[]; };
#define transforms Transforms(tensor_table[2].xy).data
#define transforms_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer MinScale { float data[]; };
#define min_scale MinScale(tensor_table[3].xy).data
#define min_scale_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Coeffs { float data[]; };
#define coeffs Coeffs(tensor_table[4].xy).data
#define coeffs_length tensor_table[4].z
// 75 coefficient gradients per invocation.
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer CoeffGrads { float data[]; };
#define coeff_grads CoeffGrads(tensor_table[5].xy).data
#define coeff_grads_length tensor_table[5].z

#define SH_COEFFS coeffs
#define SH_COEFF_GRADS coeff_grads
#include "../kernels/splat_maths.glsl"
#include "../kernels/camera_projection.glsl"
#include "../kernels/projection_backward.glsl"
#include "../kernels/sh.glsl"
#include "../kernels/tile.glsl"

layout(std140, binding = 6) uniform Uniforms { ProjectUniforms u; };
layout(push_constant) uniform Args { uint lengths[6]; uint count; } args;

// 0 SH basis, 1 Brown, 2 Scaramuzza, 3 tile overlap, 4 compact_even_bits,
// 5 blur_covariance, 6 min_scale_filter, 7 tile_bbox, 8 SH gradients,
// 9 projection backward, 10 quat_normalize_vjp, 11 project_cov_linear,
// 12 radius_newton_step, 13 camera_model_vjp.
layout(constant_id = 44) const uint FUNC = 0u;

void main() {
  const uint i = linear_global_index();
  if (i >= args.count) return;
  const uint b = 16u * i, o = 32u * i;
  const vec3 p = vec3(in_data[b], in_data[b + 1u], in_data[b + 2u]);
  if (FUNC == 0u) {
    // Coefficient block k holds (1, 0, 0) at coefficient k: channel R of its
    // colour is the basis value b_k.
    for (uint k = 0u; k < 25u; ++k) out_data[o + k] = eval_sh_color(75u * k, 4u, p).x;
  } else if (FUNC == 1u || FUNC == 2u) {
    Jacobian j = FUNC == 1u ? jacobian_brown(p, u) : jacobian_scaramuzza(p, pinhole_of(u));
    const vec2 q = project_point(p, pinhole_of(u));
    out_data[o] = j.jx.x;
    out_data[o + 1u] = j.jx.y;
    out_data[o + 2u] = j.jy.x;
    out_data[o + 3u] = j.jy.y;
    out_data[o + 4u] = j.jz.x;
    out_data[o + 5u] = j.jz.y;
    out_data[o + 6u] = q.x;
    out_data[o + 7u] = q.y;
  } else if (FUNC == 3u) {
    const vec4 rect = vec4(in_data[b], in_data[b + 1u], in_data[b + 2u], in_data[b + 3u]);
    const vec2 c = vec2(in_data[b + 4u], in_data[b + 5u]);
    const vec3 conic = vec3(in_data[b + 6u], in_data[b + 7u], in_data[b + 8u]);
    out_data[o] = splat_overlaps_tile(rect, c, conic, in_data[b + 9u]) ? 1.0 : 0.0;
    const vec4 r = tile_rect(uint(in_data[b + 10u]), uint(in_data[b + 11u]));
    out_data[o + 1u] = r.x;
    out_data[o + 2u] = r.y;
    out_data[o + 3u] = r.z;
    out_data[o + 4u] = r.w;
  } else if (FUNC == 4u) {
    out_data[o] = float(compact_even_bits(floatBitsToUint(in_data[b])));
  } else if (FUNC == 5u) {
    const BlurredCovariance bc = blur_covariance(p);
    out_data[o] = bc.cov.x;
    out_data[o + 1u] = bc.cov.y;
    out_data[o + 2u] = bc.cov.z;
    out_data[o + 3u] = bc.compensation;
  } else if (FUNC == 6u) {
    const MinScaleFiltered f = min_scale_filter(p, in_data[b + 3u], uint(in_data[b + 4u]));
    out_data[o] = f.scale.x;
    out_data[o + 1u] = f.scale.y;
    out_data[o + 2u] = f.scale.z;
    out_data[o + 3u] = f.opacity;
    out_data[o + 4u] = f.volume_ratio;
    out_data[o + 5u] = f.axis_ratio_sq.x;
    out_data[o + 6u] = f.axis_ratio_sq.y;
    out_data[o + 7u] = f.axis_ratio_sq.z;
    out_data[o + 8u] = f.opacity_in_range ? 1.0 : 0.0;
  } else if (FUNC == 7u) {
    const uvec4 r = tile_bbox(vec2(in_data[b], in_data[b + 1u]), vec2(in_data[b + 2u], in_data[b + 3u]),
                              uint(in_data[b + 4u]), uint(in_data[b + 5u]));
    for (uint k = 0u; k < 4u; ++k) out_data[o + k] = float(r[k]);
  }
  else if (FUNC == 8u) {
    // Direction, degree, colour gradient, coefficient block.
    const vec3 v = vec3(in_data[b + 4u], in_data[b + 5u], in_data[b + 6u]);
    const uint degree = uint(in_data[b + 3u]);
    out_data[o] = sh_coeffs_grad(75u * i, degree, p, v);
    const vec3 g = sh_color_grad(75u * uint(in_data[b + 7u]), degree, p, v);
    for (uint k = 0u; k < 3u; ++k) out_data[o + 1u + k] = g[k];
  } else if (FUNC == 9u) {
    // Mean, covariance gradient, mean gradient, quaternion, scale.
    const vec3 V = vec3(in_data[b + 3u], in_data[b + 4u], in_data[b + 5u]);
    const vec2 g = vec2(in_data[b + 6u], in_data[b + 7u]);
    const vec4 q = vec4(in_data[b + 8u], in_data[b + 9u], in_data[b + 10u], in_data[b + 11u]);
    const vec3 s = vec3(in_data[b + 12u], in_data[b + 13u], in_data[b + 14u]);
    const ProjectionGrads r = project_backward(p, quat_to_mat(q), s, u, V, g);
    for (uint k = 0u; k < 3u; ++k) out_data[o + k] = r.v_mean[k];
    for (uint c = 0u; c < 3u; ++c) {
      for (uint k = 0u; k < 3u; ++k) out_data[o + 3u + 3u * c + k] = r.v_m[c][k];
    }
  } else if (FUNC == 10u) {
    const vec4 q = vec4(in_data[b], in_data[b + 1u], in_data[b + 2u], in_data[b + 3u]);
    const vec4 g = vec4(in_data[b + 4u], in_data[b + 5u], in_data[b + 6u], in_data[b + 7u]);
    const vec4 r = quat_normalize_vjp(q, g);
    for (uint k = 0u; k < 4u; ++k) out_data[o + k] = r[k];
  } else if (FUNC == 11u) {
    // Scale, quaternion at 4, mean at 8.
    const vec4 q = vec4(in_data[b + 4u], in_data[b + 5u], in_data[b + 6u], in_data[b + 7u]);
    const vec3 mu = vec3(in_data[b + 8u], in_data[b + 9u], in_data[b + 10u]);
    const vec3 c = project_cov_linear(p, q, mu, u);
    for (uint k = 0u; k < 3u; ++k) out_data[o + k] = c[k];
  } else if (FUNC == 12u) {
    float rho = in_data[b], lo = in_data[b + 1u], hi = in_data[b + 2u];
    radius_newton_step(rho, lo, hi, in_data[b + 3u], in_data[b + 4u]);
    out_data[o] = rho;
    out_data[o + 1u] = lo;
    out_data[o + 2u] = hi;
  } else if (FUNC == 13u) {
    const vec3 r = camera_model_vjp(p, vec2(in_data[b + 3u], in_data[b + 4u]), u);
    for (uint k = 0u; k < 3u; ++k) out_data[o + k] = r[k];
  }
}
