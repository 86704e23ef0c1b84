#version 450
// Copies a strided view of up to four dimensions into a contiguous tensor.
#extension GL_GOOGLE_include_directive : require
#include "kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Source { uint data[]; };
#define source Source(tensor_table[0].xy).data
#define source_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Destination { uint data[]; };
#define destination Destination(tensor_table[1].xy).data
#define destination_length tensor_table[1].z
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
