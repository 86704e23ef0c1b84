#version 450
// Copies a strided view of up to four dimensions into a contiguous tensor.
#extension GL_GOOGLE_include_directive : require
#include "kernel.glsl"

layout(std430, binding = 0) readonly buffer Source { uint source[]; };
layout(std430, binding = 1) writeonly buffer Destination { uint destination[]; };
layout(push_constant) uniform Args {
  uint source_len;
  uint destination_len;
  uint count;
  uint offset;
  uint shape[4];
  uint strides[4];
} args;

void main() {
  uint i = linear_global_index();
  if (i >= args.count) return;
  uint rest = i;
  uint at = args.offset;
  for (int d = 3; d >= 0; --d) {
    at += (rest % args.shape[d]) * args.strides[d];
    rest /= args.shape[d];
  }
  destination[i] = source[at];
}
