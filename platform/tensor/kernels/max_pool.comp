#version 450
// 2 x 2 max pooling with stride 2, NCHW, output size rounded down.
//   FORWARD: out[n, c, y, x] = the largest of the window at (2y, 2x) (NaN
//            when the window holds one), and where[...] = the flat input
//            index of the first largest entry in row-major window order;
//   BACKWARD: grad_in[where[i]] = grad_out[i]; the windows do not overlap,
//            so every input element receives at most one gradient and
//            grad_in starts zero-filled.
#extension GL_GOOGLE_include_directive : require
#include "../kernel.glsl"

layout(constant_id = 10) const bool BACKWARD = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Source { float data[]; };
#define source Source(tensor_table[0].xy).data
#define source_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Where { uint data[]; };
#define where_index Where(tensor_table[1].xy).data
#define where_index_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Out { float data[]; };
#define result Out(tensor_table[2].xy).data
#define result_length tensor_table[2].z
layout(push_constant) uniform Args {
  uint source_len;
  uint where_len;
  uint out_len;
  uint h;
  uint w;
  uint oh;
  uint ow;
  uint count;  // output elements
} args;

void main() {
  const uint i = linear_global_index();
  if (i >= args.count) return;
  if (BACKWARD) {
    STORE_CHECKED(result, where_index[i], source[i]);
    return;
  }
  const uint x = i % args.ow;
  const uint y = (i / args.ow) % args.oh;
  const uint plane = i / (args.ow * args.oh);
  const uint top_left = (plane * args.h + 2u * y) * args.w + 2u * x;
  uint best = top_left;
  float value = source[best];
  bool nan = is_nan_f32(value);
  for (uint j = 1u; j < 4u; ++j) {
    const uint at = top_left + (j / 2u) * args.w + (j % 2u);
    const float v = source[at];
    if (is_nan_f32(v) && !nan) {
      nan = true;
      best = at;
      value = v;
    } else if (!nan && v > value) {
      best = at;
      value = v;
    }
  }
  result[i] = value;
  where_index[i] = best;
}
