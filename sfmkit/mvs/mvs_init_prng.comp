#version 450
// Random initialisation: one PCG32 state per pixel from the level seed.
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(std430, set = 0, binding = 0) buffer States { uvec2 states[]; };
layout(push_constant) uniform Params { uint width; uint height; uint seed; } pc;

void main() {
  uint x = gl_GlobalInvocationID.x;
  uint y = gl_GlobalInvocationID.y;
  if (x >= pc.width || y >= pc.height) return;
  uint i = y * pc.width + x;
  uint s = i ^ (pc.seed * 0x9e3779b9u);
  uvec2 state = uvec2(Fmix32(s), Fmix32(s ^ 0xdeadbeefu));
  state = PcgStep(PcgStep(state));
  states[i] = state;
}
