#version 450
// Backward of the per-splat projection: one invocation per output row, row
// 0 all zeros and row r the visible splat of compact index r − 1. From the
// ten compositing gradients of a splat (2-D mean, conic, colour, opacity,
// refine statistic) it writes the gradients of the splat's transforms, SH
// coefficients and raw opacity, its refine weight and the mean square of
// its coefficient gradients. The forward projection is recomputed with the
// forward kernels' own functions.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Transforms { float data[]; };
#define transforms Transforms(tensor_table[0].xy).data
#define transforms_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Coeffs { float data[]; };
#define coeffs Coeffs(tensor_table[1].xy).data
#define coeffs_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer RawOpacities { float data[]; };
#define raw_opac RawOpacities(tensor_table[2].xy).data
#define raw_opac_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer MinScale { float data[]; };
#define min_scale MinScale(tensor_table[3].xy).data
#define min_scale_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GlobalFromCompact { uint data[]; };
#define global_from_compact_gid GlobalFromCompact(tensor_table[4].xy).data
#define global_from_compact_gid_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer RasterizeGrads { float data[]; };
#define v_rasterize_grads RasterizeGrads(tensor_table[5].xy).data
#define v_rasterize_grads_length tensor_table[5].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VTransforms { float data[]; };
#define v_transforms VTransforms(tensor_table[6].xy).data
#define v_transforms_length tensor_table[6].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VCoeffs { float data[]; };
#define v_coeffs VCoeffs(tensor_table[7].xy).data
#define v_coeffs_length tensor_table[7].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VRawOpac { float data[]; };
#define v_raw_opac VRawOpac(tensor_table[8].xy).data
#define v_raw_opac_length tensor_table[8].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VRefine { float data[]; };
#define v_refine_weight VRefine(tensor_table[9].xy).data
#define v_refine_weight_length tensor_table[9].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VCoeffsSq { float data[]; };
#define v_coeffs_sq VCoeffsSq(tensor_table[10].xy).data
#define v_coeffs_sq_length tensor_table[10].z

#define SH_COEFFS coeffs
#define SH_COEFF_GRADS v_coeffs
#define BACKWARD_PROJECTION_HELPERS
#include "splat_maths.glsl"
#include "camera_projection.glsl"
#include "projection_backward.glsl"
#include "sh.glsl"
#include "backward_tile.glsl"

layout(std140, binding = 11) uniform Uniforms { ProjectUniforms u; };
layout(push_constant) uniform Args {
  uint lengths[11];
  float inv_coeff_count;
} args;

void main() {
  const uint idx = linear_global_index();
  if (idx > u.num_visible) return;
  if (idx == 0u) {
    zero_splat_gradients(0u, SH_DEGREE);
    return;
  }
  const uint j = idx - 1u;
  const uint g = global_from_compact_gid[j];
  float v[10];
  bool any = false;
  [[unroll]] for (uint k = 0u; k < 10u; ++k) {
    v[k] = v_rasterize_grads[10u * j + k];
    any = any || v[k] != 0.0;
  }
  if (!any) {
    zero_splat_gradients(idx, SH_DEGREE);
    return;
  }
  const uint C = (SH_DEGREE + 1u) * (SH_DEGREE + 1u);
  const uint base = 10u * g;
  const vec3 mean = vec3(transforms[base], transforms[base + 1u], transforms[base + 2u]);
  const vec3 scale = read_splat_scale(base, u.log_scale_offset);
  const vec4 q = read_splat_rotation(base);
  precise vec4 qn = q * (1.0 / sqrt(dot(q, q)));
  precise float o = 1.0 / (1.0 + exp(-raw_opac[g]));
  const MinScaleFiltered f = min_scale_filter(scale, o, g);

  // View direction. A splat at (or numerically at) the camera centre has no
  // direction: its forward colour does not depend on the direction terms, so
  // neither they nor the mean receive a gradient through it.
  precise vec3 w = mean - vec3(u.camera_x, u.camera_y, u.camera_z);
  precise float inv_len = 1.0 / sqrt(dot(w, w));
  const bool has_dir = is_finite_f32(inv_len);
  precise vec3 dir = has_dir ? w * inv_len : vec3(0.0);
  vec3 c_grad = vec3(v[5], v[6], v[7]);
  if (!has_dir && SH_DEGREE > 0u) c_grad = vec3(0.0);
  precise float S = sh_coeffs_grad(3u * C * idx, SH_DEGREE, dir, c_grad);
  v_coeffs_sq[idx] = (S * dot(c_grad, c_grad)) * args.inv_coeff_count;
  const vec3 d_grad = sh_color_grad(3u * C * g, SH_DEGREE, dir, c_grad);
  precise vec3 m_sh = has_dir ? (d_grad - dir * dot(dir, d_grad)) * inv_len : vec3(0.0);

  const vec3 p = world_to_camera(mean, u);
  const mat3 rot = quat_to_mat(qn);
  const vec3 cov = project_mean_and_cov(f.scale, qn, p, u).cov;
  const BlurredCovariance b = blur_covariance(cov);

  precise float vo = b.compensation * v[8];
  const float bw = f.opacity_in_range ? vo : 0.0;
  v_raw_opac[idx] = ((bw * f.volume_ratio) * o) * (1.0 - o);

  const float refine = is_finite_f32(v[9]) ? v[9] : 0.0;
  v_refine_weight[idx] = clamp(refine, 0.0, 1e32);

  const vec3 conic = conic_of(b.cov);
  vec3 G = conic_grad_to_cov2d_grad(conic, vec3(v[2], v[3] * 0.5, v[4]));
  if (MIP_SPLATTING) {
    // The opacity compensation sqrt(det / det_blurred) moves with the
    // covariance too.
    precise float det = cov.x * cov.z - cov.y * cov.y;
    precise float det_b = b.cov.x * b.cov.z - b.cov.y * b.cov.y;
    if (det > 0.0 && det_b > 0.0) {
      precise float k = (v[8] * f.opacity) * (0.5 * b.compensation);
      precise vec3 dc = vec3(cov.z / det - b.cov.z / det_b, cov.y / det_b - cov.y / det,
                             cov.x / det - b.cov.x / det_b);
      G = G + k * dc;
    }
  }
  const vec2 g_xy = vec2(v[0], v[1]);
  const ProjectionGrads pg = project_backward(p, rot, f.scale, u, G, g_xy);

  const mat3 R = view_rotation(u);
  precise vec3 v_mean = transpose(R) * pg.v_mean + m_sh;
  vec3 v_log_scale;
  [[unroll]] for (int c = 0; c < 3; ++c) {
    precise float bc = dot(rot[c], pg.v_m[c]) * f.scale[c];
    precise float r2 = f.axis_ratio_sq[c];
    v_log_scale[c] = bc * r2 + (bw * f.opacity) * (1.0 - r2);
  }
  mat3 v_rot = pg.v_m;
  [[unroll]] for (int c = 0; c < 3; ++c) v_rot[c] = v_rot[c] * f.scale[c];
  const vec4 v_qn = quat_to_mat_vjp(qn, v_rot);
  const vec4 v_q = quat_normalize_vjp(q, v_qn);
  const uint o_t = 10u * idx;
  v_transforms[o_t] = v_mean.x;
  v_transforms[o_t + 1u] = v_mean.y;
  v_transforms[o_t + 2u] = v_mean.z;
  [[unroll]] for (uint k = 0u; k < 4u; ++k) v_transforms[o_t + 3u + k] = v_q[k];
  [[unroll]] for (uint k = 0u; k < 3u; ++k) v_transforms[o_t + 7u + k] = v_log_scale[k];
}
