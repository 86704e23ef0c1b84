#version 450
// out[k, c] = source[index[k], c] over rows of `width` words; an index
// outside the rows reads 0.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Source { uint data[]; };
#define source Source(tensor_table[0].xy).data
#define source_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Index { uint data[]; };
#define index Index(tensor_table[1].xy).data
#define index_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { uint data[]; };
#define result Out(tensor_table[2].xy).data
#define result_length tensor_table[2].z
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
