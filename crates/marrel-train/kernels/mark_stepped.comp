#version 450
// Records `time` as the last step of every visible splat: one invocation per
// compact index below `num_visible`.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(std430, binding = 0) buffer LastStep { float last_step[]; };
layout(std430, binding = 1) readonly buffer GlobalFromCompact { uint global_from_compact[]; };
layout(push_constant) uniform Args {
  uint lengths[2];
  uint num_visible;
  float time;
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.num_visible) return;
  if (i >= uint(global_from_compact.length())) return;
  const uint g = global_from_compact[i];
  STORE_CHECKED(last_step, g, args.time);
}
