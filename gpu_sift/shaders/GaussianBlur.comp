#version 460
// One separable Gaussian pass. Horizontal (direction 0): layer `layer` of the
// octave image into layer 0 of the temporary image; vertical (direction 1):
// layer 0 of the temporary image into layer `layer` of the octave image.
// With INTERPOLATED, pairs of taps are one bilinear sample: kernel[i] is the
// pair's weight and kernel[i + 1] its offset in texels.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0) uniform sampler2DArray source;
layout(binding = 1, PYRAMID_FORMAT) uniform writeonly image2DArray destination;
layout(push_constant) uniform Push {
  uint direction;
  uint layer;
  uint kernel_size;
  float kernel[20];
} pc;

void main() {
  const ivec2 size = textureSize(source, 0).xy;
  const ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  if (g.x >= size.x || g.y >= size.y) return;
  const float src_layer = pc.direction == 0 ? float(pc.layer) : 0.0;
  const int dst_layer = pc.direction == 1 ? int(pc.layer) : 0;
  const vec2 centre = (vec2(g) + 0.5) / vec2(size);
  float sum = textureLod(source, vec3(centre, src_layer), 0.0).r * pc.kernel[0];
  if (pc.direction > 1) {
    imageStore(destination, ivec3(g, 0), vec4(sum, 0.0, 0.0, 1.0));
    return;
  }
  const vec2 step = pc.direction == 0 ? vec2(1.0 / float(size.x), 0.0)
                                      : vec2(0.0, 1.0 / float(size.y));
#ifdef INTERPOLATED
  for (uint i = 2; i < pc.kernel_size && i + 1 < 20; i += 2) {
    const vec2 offset = step * pc.kernel[i + 1];
    sum += (textureLod(source, vec3(centre + offset, src_layer), 0.0).r +
            textureLod(source, vec3(centre - offset, src_layer), 0.0).r) * pc.kernel[i];
  }
#else
  for (uint i = 1; i < pc.kernel_size && i < 20; ++i) {
    const vec2 offset = step * float(i);
    sum += (textureLod(source, vec3(centre + offset, src_layer), 0.0).r +
            textureLod(source, vec3(centre - offset, src_layer), 0.0).r) * pc.kernel[i];
  }
#endif
  imageStore(destination, ivec3(g, dst_layer), vec4(sum, 0.0, 0.0, 1.0));
}
