#version 450
// A packed RGBA8 ground truth [H, W] to f32 RGB [H, W, 3], one thread per
// pixel in 16 x 16 workgroups. With COMPOSITE the stored colour is laid over
// the background weighted by 1 - alpha (the colour itself is not multiplied
// by alpha, and nothing is clamped); without it the alpha byte is ignored.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"
#include "ssim_window.glsl"

layout(constant_id = 10) const bool COMPOSITE = false;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GtPacked { uint data[]; };
#define gt_packed GtPacked(tensor_table[0].xy).data
#define gt_packed_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Out { float data[]; };
#define out_rgb Out(tensor_table[1].xy).data
#define out_rgb_length tensor_table[1].z
layout(push_constant) uniform Args {
  uint lengths[2];
  uint h;
  uint w;
  float bg_r;
  float bg_g;
  float bg_b;
} args;

void main() {
  const uint y = gl_WorkGroupID.y * 16u + gl_LocalInvocationID.y;
  const uint x = gl_WorkGroupID.x * 16u + gl_LocalInvocationID.x;
  if (x >= args.w || y >= args.h) return;
  const uint i = y * args.w + x;
  const uint p = gt_packed[i];
  precise float r = unpack_channel(p, 0u);
  precise float g = unpack_channel(p, 1u);
  precise float b = unpack_channel(p, 2u);
  if (COMPOSITE) {
    precise float t = 1.0 - float(p >> 24u) * K_BYTE;
    r = r + t * args.bg_r;
    g = g + t * args.bg_g;
    b = b + t * args.bg_b;
  }
  out_rgb[3u * i] = r;
  out_rgb[3u * i + 1u] = g;
  out_rgb[3u * i + 2u] = b;
}
