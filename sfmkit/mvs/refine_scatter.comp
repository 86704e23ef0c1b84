#version 450
#extension GL_GOOGLE_include_directive : require
// Turns the gathered derivative into the derivative by a move of the surface
// along its face normal and adds it, with the score, to the face's vertices
// in fixed point.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
#include "refine_common.glsl"

layout(binding = 0) uniform sampler2D ref_depth;
layout(binding = 1) uniform usampler2D ref_face_vertices;
layout(binding = 2) uniform sampler2D ref_barycentric;
layout(binding = 3) uniform sampler2D gathered_tex;
layout(binding = 4) uniform sampler2D coords_tex;
layout(binding = 5) uniform usampler2D valid_mask;
layout(binding = 6) uniform sampler2D src_gradient;
layout(binding = 7) uniform sampler2D score_tex;
layout(std430, binding = 8) readonly buffer Positions { float positions[]; };
layout(std430, binding = 9) buffer Gradients { int gradients[]; };
layout(std430, binding = 10) buffer ScoreSums { int score_sums[]; };
layout(std430, binding = 11) buffer WeightSums { int weight_sums[]; };
layout(std140, binding = 12) uniform Block {
  mat4 ref_inv_mvp;
  vec4 src_r_columns[3];
  vec4 src_t;
  vec4 ref_center;
  vec2 src_focal;
  vec2 ref_size;
} u;
layout(push_constant) uniform Push {
  float grad_scale;
  float score_scale;
  float scal_max;
  float min_grazing_cos;
} pc;

vec3 Position(uint v) {
  return vec3(positions[3u * v], positions[3u * v + 1u], positions[3u * v + 2u]);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(u.ref_size.x) || p.y >= int(u.ref_size.y)) return;
  if (texelFetch(valid_mask, p, 0).x == 0u) return;
  vec3 X = UnprojectPixel(u.ref_inv_mvp, p, u.ref_size, texelFetch(ref_depth, p, 0).r);
  uvec3 abc = texelFetch(ref_face_vertices, p, 0).xyz;
  vec2 b = texelFetch(ref_barycentric, p, 0).xy;
  float weights[3] = float[3](b.x, b.y, 1.0 - b.x - b.y);
  vec3 pa = Position(abc.x);
  vec3 n = normalize(cross(Position(abc.y) - pa, Position(abc.z) - pa));

  mat3 R = mat3(u.src_r_columns[0].xyz, u.src_r_columns[1].xyz, u.src_r_columns[2].xyz);
  vec3 Xs = R * X + u.src_t.xyz;
  if (Xs.z <= 1e-6) return;
  float iota = 1.0 / Xs.z;
  vec3 Ju = vec3(u.src_focal.x * iota, 0.0, -u.src_focal.x * Xs.x * iota * iota) * R;
  vec3 Jv = vec3(0.0, u.src_focal.y * iota, -u.src_focal.y * Xs.y * iota * iota) * R;
  vec2 s = texelFetch(coords_tex, p, 0).xy + 0.5;
  vec2 G = texture(src_gradient, s / vec2(textureSize(src_gradient, 0))).xy;
  vec3 dI = G.x * Ju + G.y * Jv;

  vec3 r = X - u.ref_center.xyz;
  float cos_angle = dot(n, r);
  float r_len = length(r);
  if (r_len < 1e-12 || abs(cos_angle) < pc.min_grazing_cos * r_len) return;
  float d = clamp(texelFetch(gathered_tex, p, 0).r * dot(dI, r) / cos_angle, -pc.scal_max,
                  pc.scal_max);
  float z = texelFetch(score_tex, p, 0).r;
  for (int k = 0; k < 3; ++k) {
    uint v = abc[k];
    float w = weights[k];
    atomicAdd(gradients[4u * v], int(round(w * d * n.x * pc.grad_scale)));
    atomicAdd(gradients[4u * v + 1u], int(round(w * d * n.y * pc.grad_scale)));
    atomicAdd(gradients[4u * v + 2u], int(round(w * d * n.z * pc.grad_scale)));
    atomicAdd(gradients[4u * v + 3u], int(round(w * abs(d) * pc.grad_scale)));
    atomicAdd(score_sums[v], int(round(w * z * pc.score_scale)));
    atomicAdd(weight_sums[v], int(round(w * pc.score_scale)));
  }
}
