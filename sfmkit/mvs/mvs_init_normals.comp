#version 450
// Normal initialisation: a random depth in the range and a random normal
// for every pixel without a starting hypothesis.
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(std430, set = 0, binding = 0) buffer States { uvec2 states[]; };
layout(std430, set = 0, binding = 1) buffer Normals { float normals[]; };
layout(std430, set = 0, binding = 2) buffer Depths { float depths[]; };
layout(push_constant) uniform Params {
  uint width;
  uint height;
  float inv_k[4];
  float depth_min;
  float depth_max;
} pc;

void main() {
  uint x = gl_GlobalInvocationID.x;
  uint y = gl_GlobalInvocationID.y;
  if (x >= pc.width || y >= pc.height) return;
  uint i = y * pc.width + x;
  vec3 n = vec3(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]);
  if (depths[i] > 0.0 && dot(n, n) > 0.0) return;
  uvec2 state = states[i];
  depths[i] = pc.depth_min + Uniform(state) * (pc.depth_max - pc.depth_min);
  n = RandomNormal(state, PixelRay(float(x), float(y), pc.inv_k));
  normals[3 * i] = n.x;
  normals[3 * i + 1] = n.y;
  normals[3 * i + 2] = n.z;
  states[i] = state;
}
