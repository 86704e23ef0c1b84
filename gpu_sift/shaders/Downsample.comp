#version 460
// Next octave's layer 0: every second texel of layer `source_layer`.
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0) uniform sampler2DArray source;
layout(binding = 1, PYRAMID_FORMAT) uniform writeonly image2DArray destination;
layout(push_constant) uniform Push { uint source_layer; } pc;

void main() {
  const ivec2 size = imageSize(destination).xy;
  const ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  if (g.x >= size.x || g.y >= size.y) return;
  const float v = texelFetch(source, ivec3(2 * g, int(pc.source_layer)), 0).r;
  imageStore(destination, ivec3(g, 0), vec4(v, 0.0, 0.0, 1.0));
}
