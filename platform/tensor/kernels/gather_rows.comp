#version 450
// out[k, c] = source[index[k], c] over rows of `width` words; an index
// outside the rows reads 0.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(std430, binding = 0) readonly buffer Source { uint source[]; };
layout(std430, binding = 1) readonly buffer Index { uint index[]; };
layout(std430, binding = 2) writeonly buffer Out { uint result[]; };
layout(push_constant) uniform Args {
  uint source_len;
  uint index_len;
  uint out_len;
  uint source_offset;
  uint index_offset;
  uint rows;
  uint width;
  uint count;
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.count) return;
  const uint k = i / args.width;
  const uint c = i % args.width;
  const uint row = index[args.index_offset + k];
  result[i] = row < args.rows ? LOAD_CHECKED(source, args.source_offset + row * args.width + c) : 0u;
}
