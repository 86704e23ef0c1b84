#version 460
// One separable Gaussian pass. Horizontal (direction 0): layer `layer` of the
// octave image into layer 0 of the temporary image; vertical (direction 1):
// layer 0 of the temporary image into layer `layer` of the octave image.
// With INTERPOLATED, pairs of taps are one bilinear sample: kernel[i] is the
// pair's weight and kernel[i + 1] its offset in texels.
//
// Each invocation blurs RUN consecutive pixels along the blur direction (a
// run of a row in the horizontal pass, of a column in the vertical one) on
// two neighbouring rows or columns, which share the walk's weights. It walks
// the texels under the run's windows once, gathering each 2 x 2 block of
// them (two texels of both lines) a single time, and adds every texel into
// each output whose window covers it; a pair's bilinear sample is the same
// blend of its two texels, so both kernel layouts are taps at integer
// offsets here. Borders are the sampler's mirrored repeat.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "common.glsl"
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0) uniform sampler2DArray source;
layout(binding = 1, PYRAMID_FORMAT) uniform writeonly image2DArray destination;
layout(push_constant) uniform Push {
  uint direction;
  uint layer;
  uint kernel_size;
  float kernel[20];
} pc;

// Pixels per line and lines per invocation (the gather below reads two
// lines); the recording divides the dispatch along and across the blur
// direction by the same numbers.
#define RUN 16
#define LINES 2

// Weight of the texel d texels from the output pixel (0 <= d).
float Tap(int d) {
  const int size = int(min(pc.kernel_size, 20u));
  if (d == 0) return pc.kernel[0];
#ifdef INTERPOLATED
  // Pair j (even, j < size, j + 1 < 20) samples at offset kernel[j + 1] in
  // (j - 1, j): texel j - 1 gets (j - offset) of the pair's weight, texel j
  // the rest. Every other texel belongs to exactly one pair.
  const int j = (d & 1) == 1 ? d + 1 : d;
  if (j >= size || j >= 19) return 0.0;
  const float upper = pc.kernel[j + 1] - float(j - 1);
  return pc.kernel[j] * ((d & 1) == 1 ? 1.0 - upper : upper);
#else
  return d < size ? pc.kernel[d] : 0.0;
#endif
}

// taps[d] for a uniform distance d that the device need not know to be
// uniform: a tree of selects on the bits of d over the table, which stays in
// registers, instead of an indexed read; 0 from 20 texels on.
float Pick(const float taps[20], int d) {
  float a[10];
  [[unroll]] for (int i = 0; i < 10; ++i) a[i] = (d & 1) != 0 ? taps[2 * i + 1] : taps[2 * i];
  float b[5];
  [[unroll]] for (int i = 0; i < 5; ++i) b[i] = (d & 2) != 0 ? a[2 * i + 1] : a[2 * i];
  const float c0 = (d & 4) != 0 ? b[1] : b[0];
  const float c1 = (d & 4) != 0 ? b[3] : b[2];
  const float c2 = (d & 4) != 0 ? 0.0 : b[4];
  const float e0 = (d & 8) != 0 ? c1 : c0;
  const float e1 = (d & 8) != 0 ? 0.0 : c2;
  return d < 20 ? ((d & 16) != 0 ? e1 : e0) : 0.0;
}

void main() {
  const ivec2 size = textureSize(source, 0).xy;
  const bool vertical = pc.direction == 1;
  const ivec2 g = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 first = vertical ? ivec2(LINES * g.x, g.y * RUN) : ivec2(g.x * RUN, LINES * g.y);
  if (first.x >= size.x || first.y >= size.y) return;
  const ivec2 across = vertical ? ivec2(1, 0) : ivec2(0, 1);
  const int lines = min(LINES, vertical ? size.x - first.x : size.y - first.y);
  const int src_layer = pc.direction == 0 ? int(pc.layer) : 0;
  const int dst_layer = vertical ? int(pc.layer) : 0;
  const int n = vertical ? size.y : size.x;
  const int start = vertical ? first.y : first.x;
  const ivec2 along = vertical ? ivec2(0, 1) : ivec2(1, 0);

  // A direction other than 0 or 1 copies the centre texel scaled by
  // kernel[0]: the same walk with a kernel of that single tap (every branch
  // costs its full price on devices that run all of them for every lane).
  const bool centre_only = pc.direction > 1;
  const int radius = centre_only ? 0 : int(max(min(pc.kernel_size, 20u), 1u)) - 1;
  float taps[20];
  [[unroll]] for (int d = 0; d < 20; ++d) taps[d] = centre_only && d > 0 ? 0.0 : Tap(d);
  // weight[r] is the weight of texel start + k in output r, |k - r| texels
  // away; moving to the next texel shifts every output one step further.
  // A last line past the image (the sampler mirrors it onto the one before)
  // is not stored.
  float sum[LINES][RUN];
  float weight[RUN];
  [[unroll]] for (int r = 0; r < RUN; ++r) {
    [[unroll]] for (int l = 0; l < LINES; ++l) sum[l][r] = 0.0;
    weight[r] = 0.0;
  }
  weight[0] = Pick(taps, radius);
  // One gather reads texels i and i + 1 of both lines: the 2 x 2 footprint
  // around the point between them, each texel mirrored by the sampler. The
  // walk is 2 radius + RUN texels long, always even.
  const vec2 texel = 1.0 / vec2(size);
  const int line = vertical ? first.x : first.y;
  for (int k = -radius; k < RUN + radius; k += 2) {
    const int i = start + k;
    const vec2 at = vertical ? vec2(line + 1, i + 1) : vec2(i + 1, line + 1);
    const vec4 q = textureGather(source, vec3(at * texel, float(src_layer)), 0);
    // q = (u0 v1, u1 v1, u1 v0, u0 v0) with u along x and v along y.
    const float t[2][2] = vertical ? float[2][2](float[2](q.w, q.z), float[2](q.x, q.y))
                                   : float[2][2](float[2](q.w, q.x), float[2](q.z, q.y));
    [[unroll]] for (int h = 0; h < 2; ++h) {
      [[unroll]] for (int l = 0; l < LINES; ++l)
        [[unroll]] for (int r = 0; r < RUN; ++r) sum[l][r] += t[h][l] * weight[r];
      [[unroll]] for (int r = RUN - 1; r > 0; --r) weight[r] = weight[r - 1];
      weight[0] = Pick(taps, abs(k + h + 1));
    }
  }
  [[unroll]] for (int l = 0; l < LINES; ++l)
    [[unroll]] for (int r = 0; r < RUN; ++r)
      if (l < lines && start + r < n)
        imageStore(destination, ivec3(first + across * l + along * r, dst_layer),
                   vec4(sum[l][r], 0.0, 0.0, 1.0));
}
