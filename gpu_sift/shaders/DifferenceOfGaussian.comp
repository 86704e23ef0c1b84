#version 460
// DoG layer z = blurred layer z + 1 minus blurred layer z. Each invocation
// computes every DoG layer of its pixel, so each blurred layer is loaded once
// for the two differences it takes part in.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0, PYRAMID_FORMAT) uniform readonly image2DArray octave_image;
layout(binding = 1, PYRAMID_FORMAT) uniform writeonly image2DArray dog_image;

void main() {
  const ivec3 size = imageSize(dog_image);
  const ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  if (g.x >= size.x || g.y >= size.y) return;
  float below = imageLoad(octave_image, ivec3(g, 0)).r;
  for (int z = 0; z < size.z; ++z) {
    const float above = imageLoad(octave_image, ivec3(g, z + 1)).r;
    imageStore(dog_image, ivec3(g, z), vec4(above - below, 0.0, 0.0, 1.0));
    below = above;
  }
}
