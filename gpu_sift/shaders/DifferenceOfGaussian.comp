#version 460
// DoG layer z = blurred layer z + 1 minus blurred layer z.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0, PYRAMID_FORMAT) uniform readonly image2DArray octave_image;
layout(binding = 1, PYRAMID_FORMAT) uniform writeonly image2DArray dog_image;

void main() {
  const ivec2 size = imageSize(octave_image).xy;
  const ivec3 g = ivec3(gl_GlobalInvocationID);
  if (g.x >= size.x || g.y >= size.y) return;
  const float d = imageLoad(octave_image, ivec3(g.xy, g.z + 1)).r -
                  imageLoad(octave_image, g).r;
  imageStore(dog_image, g, vec4(d, 0.0, 0.0, 1.0));
}
