#version 450
// Records `time` as the last step of every visible splat: one invocation per
// compact index below `num_visible`.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) buffer LastStep { float data[]; };
#define last_step LastStep(tensor_table[0].xy).data
#define last_step_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GlobalFromCompact { uint data[]; };
#define global_from_compact GlobalFromCompact(tensor_table[1].xy).data
#define global_from_compact_length tensor_table[1].z
layout(push_constant) uniform Args {
  uint lengths[2];
  uint num_visible;
  float time;
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.num_visible) return;
  if (i >= global_from_compact_length) return;
  const uint g = global_from_compact[i];
  STORE_CHECKED(last_step, g, args.time);
}
