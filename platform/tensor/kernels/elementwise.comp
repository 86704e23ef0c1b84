#version 450
// One element-wise operation over up to four dimensions: out = op(a, b) with
// a and b read through their own offsets and strides (stride 0 broadcasts),
// b a tensor, a scalar or absent, and the result written through the output's
// offset and strides. Every element is one 32-bit word whose meaning the
// element types give; the operation and the types are compile-time options.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

// Element types.
#define T_F32 0u
#define T_U32 1u
#define T_I32 2u
#define T_BOOL 3u

// Operations; the codes are those of ops.cc.
#define OP_ADD 0u
#define OP_SUB 1u
#define OP_MUL 2u
#define OP_DIV 3u
#define OP_MAXIMUM 4u
#define OP_MINIMUM 5u
#define OP_POW 6u
#define OP_GT 7u
#define OP_LT 8u
#define OP_GE 9u
#define OP_LE 10u
#define OP_EQ 11u
#define OP_NE 12u
#define OP_AND 13u
#define OP_OR 14u
#define OP_COPY 20u
#define OP_NEG 21u
#define OP_RECIP 22u
#define OP_EXP 23u
#define OP_LOG 24u
#define OP_SQRT 25u
#define OP_ABS 26u
#define OP_SIGMOID 27u
#define OP_FLOOR 28u
#define OP_ROUND 29u
#define OP_NOT 30u
#define OP_IS_FINITE 31u
#define OP_POWI 32u
#define OP_CLAMP 33u

// Where b comes from.
#define B_NONE 0u
#define B_TENSOR 1u
#define B_SCALAR 2u

layout(constant_id = 10) const uint OP = 0u;
layout(constant_id = 11) const uint A_TYPE = 0u;
layout(constant_id = 12) const uint B_SOURCE = 0u;
layout(constant_id = 13) const uint OUT_TYPE = 0u;
// Every tensor operand is contiguous over the whole shape: element i of each
// lies at its offset plus i.
layout(constant_id = 14) const bool FLAT = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer A { uint data[]; };
#define a A(tensor_table[0].xy).data
#define a_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer B { uint data[]; };
#define b B(tensor_table[1].xy).data
#define b_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { uint data[]; };
#define result Out(tensor_table[2].xy).data
#define result_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint a_len;
  uint b_len;
  uint out_len;
  uint count;
  uint shape[4];
  uint a_offset;
  uint a_strides[4];
  uint b_offset;
  uint b_strides[4];
  uint out_offset;
  uint out_strides[4];
  uint s0;  // the scalar b, the exponent of powi or the lower clamp bound
  uint s1;  // the upper clamp bound
} args;

const uint F32_NAN = 0x7FC00000u;

float f(uint w) { return uintBitsToFloat(w); }
uint w(float x) { return floatBitsToUint(x); }
uint w(bool x) { return x ? 1u : 0u; }

// x to the integer power n by repeated squaring; a negative n gives 1 / x^-n.
float powi(float x, int n) {
  uint e = uint(abs(n));
  float base = x;
  float r = 1.0;
  while (e != 0u) {
    if ((e & 1u) != 0u) r *= base;
    base *= base;
    e >>= 1u;
  }
  return n < 0 ? 1.0 / r : r;
}

// x to the real power y: integral exponents go through powi so that negative
// bases work; another exponent of a negative base gives NaN.
float powf(float x, float y) {
  if (is_nan_f32(x) || is_nan_f32(y)) return f(F32_NAN);
  if (y == floor(y) && abs(y) < 16777216.0) return powi(x, int(y));
  if (x < 0.0) return f(F32_NAN);
  if (x == 0.0) return y > 0.0 ? 0.0 : uintBitsToFloat(0x7F800000u);
  return exp2(y * log2(x));
}

// Rounds half away from zero: x - trunc(x) is exact.
float round_half_away(float x) {
  float t = trunc(x);
  if (abs(x - t) >= 0.5) t += sign(x);
  return t;
}

float max_nan(float x, float y) {
  if (is_nan_f32(x) || is_nan_f32(y)) return f(F32_NAN);
  return x > y ? x : y;
}
float min_nan(float x, float y) {
  if (is_nan_f32(x) || is_nan_f32(y)) return f(F32_NAN);
  return x < y ? x : y;
}

uint binary_f32(float x, float y) {
  switch (OP) {
    case OP_ADD: return w(x + y);
    case OP_SUB: return w(x - y);
    case OP_MUL: return w(x * y);
    case OP_DIV: return w(x / y);
    case OP_MAXIMUM: return w(max_nan(x, y));
    case OP_MINIMUM: return w(min_nan(x, y));
    case OP_POW: return w(powf(x, y));
    case OP_GT: return w(x > y);
    case OP_LT: return w(x < y);
    case OP_GE: return w(x >= y);
    case OP_LE: return w(x <= y);
    case OP_EQ: return w(x == y);
    case OP_NE: return w(!(x == y));
  }
  return 0u;
}

uint binary_i32(int x, int y) {
  switch (OP) {
    case OP_ADD: return uint(x + y);
    case OP_SUB: return uint(x - y);
    case OP_MUL: return uint(x * y);
    case OP_DIV: return y == 0 ? 0u : uint(x / y);
    case OP_MAXIMUM: return uint(max(x, y));
    case OP_MINIMUM: return uint(min(x, y));
    case OP_GT: return w(x > y);
    case OP_LT: return w(x < y);
    case OP_GE: return w(x >= y);
    case OP_LE: return w(x <= y);
    case OP_EQ: return w(x == y);
    case OP_NE: return w(x != y);
  }
  return 0u;
}

uint binary_u32(uint x, uint y) {
  switch (OP) {
    case OP_ADD: return x + y;
    case OP_SUB: return x - y;
    case OP_MUL: return x * y;
    case OP_DIV: return y == 0u ? 0u : x / y;
    case OP_MAXIMUM: return max(x, y);
    case OP_MINIMUM: return min(x, y);
    case OP_GT: return w(x > y);
    case OP_LT: return w(x < y);
    case OP_GE: return w(x >= y);
    case OP_LE: return w(x <= y);
    case OP_EQ: return w(x == y);
    case OP_NE: return w(x != y);
    case OP_AND: return w(x != 0u && y != 0u);
    case OP_OR: return w(x != 0u || y != 0u);
  }
  return 0u;
}

uint unary_f32(float x) {
  switch (OP) {
    case OP_NEG: return w(-x);
    case OP_RECIP: return w(1.0 / x);
    case OP_EXP: return w(exp(x));
    case OP_LOG: return w(log(x));
    case OP_SQRT: return w(sqrt(x));
    case OP_ABS: return w(abs(x));
    case OP_SIGMOID: return w(1.0 / (1.0 + exp(-x)));
    case OP_FLOOR: return w(floor(x));
    case OP_ROUND: return w(round_half_away(x));
    case OP_IS_FINITE: return w(is_finite_f32(x));
    case OP_POWI: return w(powi(x, int(args.s0)));
    case OP_CLAMP: return w(min_nan(max_nan(x, f(args.s0)), f(args.s1)));
  }
  return 0u;
}

// Identity, or a cast from A_TYPE to OUT_TYPE.
uint convert(uint x) {
  if (OUT_TYPE == A_TYPE) return x;
  if (OUT_TYPE == T_F32) {
    if (A_TYPE == T_I32) return w(float(int(x)));
    return w(float(x));
  }
  return x;  // bool to u32 or i32: the word 0 or 1 as it is
}

uint apply(uint x, uint y) {
  if (OP == OP_COPY) return convert(x);
  if (OP == OP_NOT) return w(x == 0u);
  if (B_SOURCE == B_NONE) return A_TYPE == T_F32 ? unary_f32(f(x)) : 0u;
  if (A_TYPE == T_F32) return binary_f32(f(x), f(y));
  if (A_TYPE == T_I32) return binary_i32(int(x), int(y));
  return binary_u32(x, y);
}

void main() {
  const uint i = linear_global_index();
  if (i >= args.count) return;
  uint rest = i;
  uint at_a = args.a_offset;
  uint at_b = args.b_offset;
  uint at_out = args.out_offset;
  if (FLAT) {
    at_a += i;
    at_b += i;
    at_out += i;
  } else for (int d = 3; d >= 0; --d) {
    const uint k = rest % args.shape[d];
    rest /= args.shape[d];
    at_a += k * args.a_strides[d];
    at_b += k * args.b_strides[d];
    at_out += k * args.out_strides[d];
  }
  const uint x = a[at_a];
  uint y = 0u;
  if (B_SOURCE == B_TENSOR) y = b[at_b];
  if (B_SOURCE == B_SCALAR) y = args.s0;
  result[at_out] = apply(x, y);
}
