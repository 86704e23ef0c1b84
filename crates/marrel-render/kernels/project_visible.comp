#version 450
// Second projection pass: per visible splat, in compact order, its screen
// record (centre, conic, screen opacity, colour) and, for a backward pass,
// the map from its global index back to its compact index + 1.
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
#define raw_opacities RawOpacities(tensor_table[2].xy).data
#define raw_opacities_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer MinScale { float data[]; };
#define min_scale MinScale(tensor_table[3].xy).data
#define min_scale_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GlobalFromCompact { uint data[]; };
#define global_from_compact_gid GlobalFromCompact(tensor_table[4].xy).data
#define global_from_compact_gid_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer CompactFromGlobal { uint data[]; };
#define compact_from_global CompactFromGlobal(tensor_table[5].xy).data
#define compact_from_global_length tensor_table[5].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Projected { float data[]; };
#define projected Projected(tensor_table[6].xy).data
#define projected_length tensor_table[6].z

#define SH_COEFFS coeffs
#include "splat_maths.glsl"
#include "camera_projection.glsl"
#include "sh.glsl"

layout(std140, binding = 7) uniform Uniforms { ProjectUniforms u; };
layout(push_constant) uniform Args { uint lengths[7]; } args;

float stored_channel(float v) {
  float t = v + 0.5;
  if (!is_finite_f32(t)) t = 0.0;
  return clamp(t, -100.0, 100.0);
}

void main() {
  const uint c = linear_global_index();
  if (c >= u.num_visible) return;
  const uint g = global_from_compact_gid[c];
  if (BWD_INFO) compact_from_global[g] = c + 1u;
  const uint base = 10u * g;
  const vec3 mean = vec3(transforms[base], transforms[base + 1u], transforms[base + 2u]);
  const vec3 scale = read_splat_scale(base, u.log_scale_offset);
  vec4 q = read_splat_rotation(base);
  q = q * (1.0 / sqrt(dot(q, q)));
  const float opacity = 1.0 / (1.0 + exp(-raw_opacities[g]));
  const MinScaleFiltered f = min_scale_filter(scale, opacity, g);
  const vec3 p = world_to_camera(mean, u);
  const ProjectedMeanCov pc = project_mean_and_cov(f.scale, q, p, u);
  const BlurredCovariance b = blur_covariance(pc.cov);
  precise float o = f.opacity * b.compensation;
  const vec3 conic = conic_of(b.cov);
  precise vec3 v = mean - vec3(u.camera_x, u.camera_y, u.camera_z);
  precise vec3 dir = v * (1.0 / sqrt(dot(v, v)));
  const uint stride = 3u * (SH_DEGREE + 1u) * (SH_DEGREE + 1u);
  const vec3 colour = eval_sh_color(g * stride, SH_DEGREE, dir);
  const uint r = 9u * c;
  projected[r] = pc.mean2d.x;
  projected[r + 1u] = pc.mean2d.y;
  projected[r + 2u] = conic.x;
  projected[r + 3u] = conic.y;
  projected[r + 4u] = conic.z;
  projected[r + 5u] = o;
  projected[r + 6u] = stored_channel(colour.x);
  projected[r + 7u] = stored_channel(colour.y);
  projected[r + 8u] = stored_channel(colour.z);
}
