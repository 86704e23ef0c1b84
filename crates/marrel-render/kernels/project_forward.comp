#version 450
// First pass of a render: per splat, cull it against the view or flag it
// visible, with its depth and the number of tiles it touches; every splat
// gets its filtered opacity and its screen extent. The visible splats are
// counted here and numbered afterwards by a scan of the flags, so that their
// compact order is their global order.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Transforms { float data[]; };
#define transforms Transforms(tensor_table[0].xy).data
#define transforms_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer RawOpacities { float data[]; };
#define raw_opacities RawOpacities(tensor_table[1].xy).data
#define raw_opacities_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer MinScale { float data[]; };
#define min_scale MinScale(tensor_table[2].xy).data
#define min_scale_length tensor_table[2].z
// 1 for a visible splat, 0 for a culled one.
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer VisibleFlags { uint data[]; };
#define visible_flags VisibleFlags(tensor_table[3].xy).data
#define visible_flags_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer CompactFromGlobal { uint data[]; };
#define compact_from_global CompactFromGlobal(tensor_table[4].xy).data
#define compact_from_global_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Opacities { float data[]; };
#define opacities Opacities(tensor_table[5].xy).data
#define opacities_length tensor_table[5].z
// Depths as their bit patterns, the keys of the depth sort, per splat.
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer SplatDepths { uint data[]; };
#define splat_depths SplatDepths(tensor_table[6].xy).data
#define splat_depths_length tensor_table[6].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Counts { uint data[]; };
#define counts Counts(tensor_table[7].xy).data
#define counts_length tensor_table[7].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer IntersectCounts { uint data[]; };
#define intersect_counts IntersectCounts(tensor_table[8].xy).data
#define intersect_counts_length tensor_table[8].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer MaxRadius { float data[]; };
#define max_radius MaxRadius(tensor_table[9].xy).data
#define max_radius_length tensor_table[9].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Visible { float data[]; };
#define visible Visible(tensor_table[10].xy).data
#define visible_length tensor_table[10].z

#include "splat_maths.glsl"
#include "camera_projection.glsl"
#include "tile.glsl"

layout(std140, binding = 11) uniform Uniforms { ProjectUniforms u; };
layout(push_constant) uniform Args { uint lengths[11]; } args;

bool all_finite(vec3 v) { return is_finite_f32(v.x) && is_finite_f32(v.y) && is_finite_f32(v.z); }

void main() {
  const uint g = linear_global_index();
  if (g >= u.total_splats) return;
  if (BWD_INFO) {
    compact_from_global[g] = 0u;
    visible[g] = 0.0;
  }
  opacities[g] = 0.0;
  max_radius[g] = 0.0;
  visible_flags[g] = 0u;
  const uint base = 10u * g;
  const vec3 p = world_to_camera(vec3(transforms[base], transforms[base + 1u], transforms[base + 2u]), u);
  if (!all_finite(p) || !(p.z <= 1e10)) return;
  // Pinhole and Brown cameras also refuse anything at or behind the near
  // plane: with a half field of view beyond a right angle a splat behind a
  // Brown camera would pass the angle test and be mirrored into the image.
  if (CAMERA_MODEL == 0u || CAMERA_MODEL == 1u) {
    if (p.z < 0.01) return;
  }
  if (CAMERA_MODEL != 0u) {
    const float theta = atan(sqrt(p.x * p.x + p.y * p.y), p.z);
    if (theta > u.half_max_render_fov) return;
    if (CAMERA_MODEL == 2u && sqrt(dot(p, p)) < 0.01) return;
  }
  const vec3 scale = read_splat_scale(base, u.log_scale_offset);
  if (!all_finite(scale)) return;
  vec4 q = read_splat_rotation(base);
  const float qn = dot(q, q);
  if (!(qn >= 1e-6) || !is_finite_f32(qn)) return;
  const float raw = raw_opacities[g];
  if (!is_finite_f32(raw)) return;
  q = q * (1.0 / sqrt(dot(q, q)));
  const float opacity = 1.0 / (1.0 + exp(-raw));
  const MinScaleFiltered f = min_scale_filter(scale, opacity, g);
  opacities[g] = f.opacity;
  const ProjectedMeanCov pc = project_mean_and_cov(f.scale, q, p, u);
  const BlurredCovariance b = blur_covariance(pc.cov);
  precise float o = f.opacity * b.compensation;
  if (!all_finite(b.cov)) return;
  if (!(o >= 0.003921569)) return;
  const float power = log(255.0 * o);
  const vec3 conic = conic_of(b.cov);
  const vec2 extent = splat_extent(conic, power);
  if (!(extent.x >= 0.0) || !(extent.y >= 0.0)) return;
  const float W = float(u.img_w), H = float(u.img_h);
  const vec2 m = pc.mean2d;
  if (!(m.x + extent.x > 0.0 && m.x - extent.x < W && m.y + extent.y > 0.0 &&
        m.y - extent.y < H)) {
    return;
  }
  const uvec4 range = tile_bbox(m, extent, u.tile_bw, u.tile_bh);
  const uint n = count_tile_hits(range, m, conic, power);
  intersect_counts[g] = n;
  atomicAdd(counts[1], n);
  max_radius[g] = max(extent.x / W, extent.y / H);
  atomicAdd(counts[0], 1u);
  visible_flags[g] = 1u;
  splat_depths[g] = floatBitsToUint(CAMERA_MODEL == 2u ? sqrt(dot(p, p)) : p.z);
}
