#version 450
#extension GL_GOOGLE_include_directive : require
// Warps the source intensity into the reference view through the mesh.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#include "refine_common.glsl"

layout(binding = 0) uniform sampler2D ref_depth;
layout(binding = 1) uniform usampler2D ref_face_vertices;
layout(binding = 2) uniform sampler2D src_depth;
layout(binding = 3) uniform sampler2D src_intensity;
layout(binding = 4, r32f) uniform writeonly image2D warped_img;
layout(binding = 5, rg32f) uniform writeonly image2D coords_img;
layout(binding = 6, r32ui) uniform writeonly uimage2D valid_img;
layout(std140, binding = 7) uniform Block {
  mat4 ref_inv_mvp;
  mat4 src_mvp;
  mat4 src_inv_mvp;
  vec4 src_center;
  vec2 ref_size;
  vec2 src_size;
  float tolerance;
} u;

void Invalid(ivec2 p) {
  imageStore(warped_img, p, vec4(0.0));
  imageStore(coords_img, p, vec4(0.0));
  imageStore(valid_img, p, uvec4(0u));
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(u.ref_size.x) || p.y >= int(u.ref_size.y)) return;
  if (texelFetch(ref_face_vertices, p, 0).x == 0xFFFFFFFFu) {
    Invalid(p);
    return;
  }
  vec3 X = UnprojectPixel(u.ref_inv_mvp, p, u.ref_size, texelFetch(ref_depth, p, 0).r);
  vec4 c = u.src_mvp * vec4(X, 1.0);
  if (c.w <= 0.0) {
    Invalid(p);
    return;
  }
  vec3 ndc = c.xyz / c.w;
  if (ndc.x < -1.0 || ndc.x > 1.0 || ndc.y < -1.0 || ndc.y > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) {
    Invalid(p);
    return;
  }
  vec2 s = (ndc.xy * 0.5 + 0.5) * u.src_size;
  ivec2 q = clamp(ivec2(floor(s)), ivec2(0), ivec2(u.src_size) - 1);
  vec3 Y = UnprojectPixel(u.src_inv_mvp, q, u.src_size, texelFetch(src_depth, q, 0).r);
  if (length(X - Y) >= u.tolerance * length(X - u.src_center.xyz)) {
    Invalid(p);
    return;
  }
  // Clamped to the view's own texel centres: the image may be larger than
  // the view, and clamping the position samples as the view's edge would.
  vec2 sample_at = clamp(s, vec2(0.5), u.src_size - 0.5);
  float warped = texture(src_intensity, sample_at / vec2(textureSize(src_intensity, 0))).r;
  imageStore(warped_img, p, vec4(warped, 0.0, 0.0, 0.0));
  imageStore(coords_img, p, vec4(s - 0.5, 0.0, 0.0));
  imageStore(valid_img, p, uvec4(1u));
}
