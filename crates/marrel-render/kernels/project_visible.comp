#version 450
// Second projection pass: per visible splat, in compact order, its screen
// record (centre, conic, screen opacity, colour) and, for a backward pass,
// the map from its global index back to its compact index + 1.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"

layout(std430, binding = 0) readonly buffer Transforms { float transforms[]; };
layout(std430, binding = 1) readonly buffer Coeffs { float coeffs[]; };
layout(std430, binding = 2) readonly buffer RawOpacities { float raw_opacities[]; };
layout(std430, binding = 3) readonly buffer MinScale { float min_scale[]; };
layout(std430, binding = 4) readonly buffer GlobalFromCompact { uint global_from_compact_gid[]; };
layout(std430, binding = 5) writeonly buffer CompactFromGlobal { uint compact_from_global[]; };
layout(std430, binding = 6) writeonly buffer Projected { float projected[]; };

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
