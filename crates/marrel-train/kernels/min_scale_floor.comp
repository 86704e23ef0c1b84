#version 450
// The world-space floor of every splat's scale: sqrt(factor) times the
// smallest (distance to a camera centre / focal length) over all cameras.
// `cams` holds x, y, z and 1 / fx² per camera. One invocation per splat.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Means { float data[]; };
#define means Means(tensor_table[0].xy).data
#define means_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Cams { float data[]; };
#define cams Cams(tensor_table[1].xy).data
#define cams_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { float data[]; };
#define result Out(tensor_table[2].xy).data
#define result_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint lengths[3];
  uint num_splats;
  uint num_cams;
  float sqrt_factor;
} args;

float squared_pixel_size(vec3 m, uint c) {
  const uint b = 4u * c;
  precise float dx = m.x - LOAD_CHECKED(cams, b);
  precise float dy = m.y - LOAD_CHECKED(cams, b + 1u);
  precise float dz = m.z - LOAD_CHECKED(cams, b + 2u);
  precise float q = (dx * dx + dy * dy + dz * dz) * LOAD_CHECKED(cams, b + 3u);
  return q;
}

void main() {
  const uint p = linear_global_index();
  if (p >= args.num_splats) return;
  const vec3 m = vec3(LOAD_CHECKED(means, 3u * p), LOAD_CHECKED(means, 3u * p + 1u),
                      LOAD_CHECKED(means, 3u * p + 2u));
  float best = squared_pixel_size(m, 0u);
  for (uint c = 1u; c < args.num_cams; ++c) best = min(best, squared_pixel_size(m, c));
  precise float floor_value = sqrt(best) * args.sqrt_factor;
  STORE_CHECKED(result, p, floor_value);
}
