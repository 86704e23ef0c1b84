#version 450
// The ascending indices of the true entries of a 1-D bool tensor in three
// passes over blocks of 1024 entries (256 invocations, 4 consecutive entries
// each):
//   COUNT: counts[b] = true entries of block b;
//   SCAN: one workgroup turns counts[0..blocks) into their exclusive prefix
//         sums and writes the total at counts[blocks];
//   SCATTER: every block writes the indices of its true entries from
//         counts[b] on.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

#define MODE_COUNT 0u
#define MODE_SCAN 1u
#define MODE_SCATTER 2u

layout(constant_id = 10) const uint MODE = 0u;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Mask { uint data[]; };
#define mask Mask(tensor_table[0].xy).data
#define mask_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Counts { uint data[]; };
#define counts Counts(tensor_table[1].xy).data
#define counts_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { uint data[]; };
#define result Out(tensor_table[2].xy).data
#define result_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint mask_len;
  uint counts_len;
  uint out_len;
  uint offset;
  uint count;
  uint blocks;
} args;

const uint WORKGROUP = 256u;
const uint BLOCK = 1024u;

shared uint scan[WORKGROUP];

// Inclusive scan of v over the workgroup (Hillis and Steele): x is the sum
// over the invocations up to this one, y the workgroup total.
uvec2 workgroup_inclusive_scan(uint v) {
  const uint t = gl_LocalInvocationIndex;
  scan[t] = v;
  barrier();
  for (uint step = 1u; step < WORKGROUP; step *= 2u) {
    const uint add = t >= step ? scan[t - step] : 0u;
    barrier();
    scan[t] += add;
    barrier();
  }
  const uvec2 r = uvec2(scan[t], scan[WORKGROUP - 1u]);
  barrier();
  return r;
}

bool is_set(uint i) { return i < args.count && mask[args.offset + i] != 0u; }

void main() {
  const uint t = gl_LocalInvocationIndex;
  if (MODE == MODE_SCAN) {
    uint carry = 0u;
    for (uint base = 0u; base < args.blocks; base += WORKGROUP) {
      const uint v = base + t < args.blocks ? counts[base + t] : 0u;
      const uvec2 inclusive = workgroup_inclusive_scan(v);
      if (base + t < args.blocks) counts[base + t] = carry + inclusive.x - v;
      carry += inclusive.y;
    }
    if (t == 0u) counts[args.blocks] = carry;
    return;
  }
  const uint block = linear_workgroup_index();
  if (block >= args.blocks) return;
  const uint first = block * BLOCK + t * 4u;
  uint own = 0u;
  for (uint j = 0u; j < 4u; ++j) own += is_set(first + j) ? 1u : 0u;
  const uvec2 inclusive = workgroup_inclusive_scan(own);
  if (MODE == MODE_COUNT) {
    if (t == 0u) counts[block] = inclusive.y;
    return;
  }
  uint at = counts[block] + inclusive.x - own;
  for (uint j = 0u; j < 4u; ++j) {
    if (is_set(first + j)) result[at++] = first + j;
  }
}
