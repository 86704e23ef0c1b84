#version 450
// Row overwrite out[index[k], :] = values[k, :] in two passes, so that of
// repeated indices the last one wins as in a sequential loop:
//   CLAIM: claim[index[k]] = max(claim[index[k]], k + 1) over all k;
//   WRITE: row k is written only where it holds the claim.
// Indices outside the rows are dropped.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(constant_id = 10) const bool WRITE = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Values { uint data[]; };
#define values Values(tensor_table[0].xy).data
#define values_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Index { uint data[]; };
#define index Index(tensor_table[1].xy).data
#define index_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Claim { uint data[]; };
#define claim Claim(tensor_table[2].xy).data
#define claim_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { uint data[]; };
#define result Out(tensor_table[3].xy).data
#define result_length tensor_table[3].z
layout(push_constant) uniform Args {
  uint values_len;
  uint index_len;
  uint claim_len;
  uint out_len;
  uint values_offset;
  uint index_offset;
  uint rows;
  uint width;
  uint count;  // index entries (CLAIM) or entries times width (WRITE)
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.count) return;
  if (!WRITE) {
    const uint row = index[args.index_offset + i];
    if (row < args.rows) atomicMax(claim[row], i + 1u);
    return;
  }
  const uint k = i / args.width;
  const uint c = i % args.width;
  const uint row = index[args.index_offset + k];
  if (row < args.rows && claim[row] == k + 1u) {
    result[row * args.width + c] = values[args.values_offset + i];
  }
}
