#version 450
// Multiplies every value of a buffer by FACTOR (2 unless defined otherwise).
#ifndef FACTOR
#define FACTOR 2
#endif
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Values { uint values[]; };
layout(push_constant) uniform Push { uint count; } push;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < push.count) values[i] *= FACTOR;
}
