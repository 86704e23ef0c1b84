#version 450
// 2-D convolution, stride 1, NCHW: input [N, C, H, W], weight [O, C, K, K],
// optional bias [O], output [N, O, OH, OW] with OH = H + 2P - K + 1 (likewise
// OW). One invocation per element of what the mode computes:
//   FORWARD: out[n, o, y, x] = bias[o] + sum over c, ky, kx of
//            input[n, c, y + ky - P, x + kx - P] * weight[o, c, ky, kx];
//   INPUT_GRAD: the gradient of the input from grad_out;
//   WEIGHT_GRAD: the gradient of the weight from grad_out.
// Positions outside the input are zero padding.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

#define MODE_FORWARD 0u
#define MODE_INPUT_GRAD 1u
#define MODE_WEIGHT_GRAD 2u

layout(constant_id = 10) const uint MODE = 0u;
layout(constant_id = 11) const bool HAS_BIAS = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Input { float data[]; };
#define input_values Input(tensor_table[0].xy).data
#define input_values_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Weight { float data[]; };
#define weight Weight(tensor_table[1].xy).data
#define weight_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Bias { float data[]; };
#define bias Bias(tensor_table[2].xy).data
#define bias_length tensor_table[2].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GradOut { float data[]; };
#define grad_out GradOut(tensor_table[3].xy).data
#define grad_out_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { float data[]; };
#define result Out(tensor_table[4].xy).data
#define result_length tensor_table[4].z
layout(push_constant) uniform Args {
  uint input_len;
  uint weight_len;
  uint bias_len;
  uint grad_out_len;
  uint out_len;
  uint n;
  uint c;
  uint h;
  uint w;
  uint o;
  uint k;
  uint pad;
  uint oh;
  uint ow;
  uint count;
} args;

uint input_at(uint n, uint c, uint y, uint x) { return ((n * args.c + c) * args.h + y) * args.w + x; }
uint weight_at(uint o, uint c, uint ky, uint kx) { return ((o * args.c + c) * args.k + ky) * args.k + kx; }
uint out_at(uint n, uint o, uint y, uint x) { return ((n * args.o + o) * args.oh + y) * args.ow + x; }

void main() {
  const uint i = linear_global_index();
  if (i >= args.count) return;
  // Signed positions: y + ky - P may fall before the first row.
  const int pad = int(args.pad);
  if (MODE == MODE_FORWARD) {
    const uint x = i % args.ow;
    const uint y = (i / args.ow) % args.oh;
    const uint o = (i / (args.ow * args.oh)) % args.o;
    const uint n = i / (args.ow * args.oh * args.o);
    float acc = HAS_BIAS ? bias[o] : 0.0;
    for (uint c = 0u; c < args.c; ++c) {
      for (uint ky = 0u; ky < args.k; ++ky) {
        const int iy = int(y + ky) - pad;
        if (iy < 0 || iy >= int(args.h)) continue;
        for (uint kx = 0u; kx < args.k; ++kx) {
          const int ix = int(x + kx) - pad;
          if (ix < 0 || ix >= int(args.w)) continue;
          acc += input_values[input_at(n, c, uint(iy), uint(ix))] * weight[weight_at(o, c, ky, kx)];
        }
      }
    }
    result[i] = acc;
  } else if (MODE == MODE_INPUT_GRAD) {
    const uint x = i % args.w;
    const uint y = (i / args.w) % args.h;
    const uint c = (i / (args.w * args.h)) % args.c;
    const uint n = i / (args.w * args.h * args.c);
    float acc = 0.0;
    for (uint o = 0u; o < args.o; ++o) {
      for (uint ky = 0u; ky < args.k; ++ky) {
        const int oy = int(y) + pad - int(ky);
        if (oy < 0 || oy >= int(args.oh)) continue;
        for (uint kx = 0u; kx < args.k; ++kx) {
          const int ox = int(x) + pad - int(kx);
          if (ox < 0 || ox >= int(args.ow)) continue;
          acc += grad_out[out_at(n, o, uint(oy), uint(ox))] * weight[weight_at(o, c, ky, kx)];
        }
      }
    }
    result[i] = acc;
  } else {
    const uint kx = i % args.k;
    const uint ky = (i / args.k) % args.k;
    const uint c = (i / (args.k * args.k)) % args.c;
    const uint o = i / (args.k * args.k * args.c);
    float acc = 0.0;
    for (uint n = 0u; n < args.n; ++n) {
      for (uint y = 0u; y < args.oh; ++y) {
        const int iy = int(y + ky) - pad;
        if (iy < 0 || iy >= int(args.h)) continue;
        for (uint x = 0u; x < args.ow; ++x) {
          const int ix = int(x + kx) - pad;
          if (ix < 0 || ix >= int(args.w)) continue;
          acc += grad_out[out_at(n, o, y, x)] * input_values[input_at(n, c, uint(iy), uint(ix))];
        }
      }
    }
    result[i] = acc;
  }
}
