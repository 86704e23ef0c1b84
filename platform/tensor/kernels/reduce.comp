#version 450
// One pass of a reduction of a contiguous input seen as [outer, span,
// inner] along its middle dimension; M = outer * inner results.
//
// Per-thread form: invocation m reduces the whole span of result m.
// Workgroup form: workgroup c * M + m reduces the elements
// [c * CHUNK, (c + 1) * CHUNK) of result m in a shared-memory tree and
// writes partial c of it at c * M + m; the partials are reduced by the next
// pass.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

#define T_F32 0u
#define T_U32 1u
#define T_I32 2u

#define OP_SUM 0u
#define OP_MAX 1u
#define OP_MIN 2u
#define OP_ANY 3u

layout(constant_id = 10) const uint OP = 0u;
layout(constant_id = 11) const uint TYPE = 0u;
layout(constant_id = 12) const bool PER_THREAD = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Source { uint data[]; };
#define source Source(tensor_table[0].xy).data
#define source_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Destination { uint data[]; };
#define destination Destination(tensor_table[1].xy).data
#define destination_length tensor_table[1].z
layout(push_constant) uniform Args {
  uint source_len;
  uint destination_len;
  uint offset;
  uint outer;
  uint span;
  uint inner;
} args;

const uint WORKGROUP = 256u;
const uint PER_INVOCATION = 16u;
const uint CHUNK = WORKGROUP * PER_INVOCATION;

shared uint partial[WORKGROUP];

uint identity() {
  if (OP == OP_MAX) return TYPE == T_F32 ? 0xFF800000u : (TYPE == T_I32 ? 0x80000000u : 0u);
  if (OP == OP_MIN) return TYPE == T_F32 ? 0x7F800000u : (TYPE == T_I32 ? 0x7FFFFFFFu : 0xFFFFFFFFu);
  return 0u;
}

uint combine(uint x, uint y) {
  if (OP == OP_ANY) return (x | y) != 0u ? 1u : 0u;
  if (TYPE == T_F32) {
    const float fx = uintBitsToFloat(x);
    const float fy = uintBitsToFloat(y);
    if (OP == OP_SUM) return floatBitsToUint(fx + fy);
    if (is_nan_bits(x)) return x;
    if (is_nan_bits(y)) return y;
    if (OP == OP_MAX) return fx >= fy ? x : y;
    return fx <= fy ? x : y;
  }
  if (OP == OP_SUM) return x + y;  // wraps alike for u32 and i32
  if (TYPE == T_I32) {
    if (OP == OP_MAX) return int(x) >= int(y) ? x : y;
    return int(x) <= int(y) ? x : y;
  }
  if (OP == OP_MAX) return max(x, y);
  return min(x, y);
}

uint element(uint m, uint l) {
  const uint o = m / args.inner;
  const uint n = m % args.inner;
  return source[args.offset + (o * args.span + l) * args.inner + n];
}

void main() {
  const uint results = args.outer * args.inner;
  if (PER_THREAD) {
    const uint m = linear_global_index();
    if (m >= results) return;
    uint acc = identity();
    for (uint l = 0u; l < args.span; ++l) acc = combine(acc, element(m, l));
    destination[m] = acc;
    return;
  }
  // A whole workgroup returns together, so the barriers below are uniform.
  const uint g = linear_workgroup_index();
  const uint chunks = (args.span + CHUNK - 1u) / CHUNK;
  if (g >= results * chunks) return;
  const uint m = g % results;
  const uint c = g / results;
  const uint t = gl_LocalInvocationIndex;
  uint acc = identity();
  for (uint j = 0u; j < PER_INVOCATION; ++j) {
    const uint l = c * CHUNK + j * WORKGROUP + t;
    if (l < args.span) acc = combine(acc, element(m, l));
  }
  partial[t] = acc;
  barrier();
  for (uint half_size = WORKGROUP / 2u; half_size > 0u; half_size /= 2u) {
    if (t < half_size) partial[t] = combine(partial[t], partial[t + half_size]);
    barrier();
  }
  if (t == 0u) destination[c * results + m] = partial[0];
}
