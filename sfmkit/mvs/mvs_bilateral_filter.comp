#version 450
// Reference statistics: the reference intensity and the bilaterally
// weighted mean and mean of squares of every pixel's window.
#include "mvs_patch_match.glsl"
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(set = 0, binding = 0) uniform sampler2D ref_image;
layout(std430, set = 0, binding = 1) buffer Intensity { uint intensity[]; };
layout(std430, set = 0, binding = 2) buffer Mean { float ref_mean[]; };
layout(std430, set = 0, binding = 3) buffer MeanSq { float ref_mean_sq[]; };
layout(push_constant) uniform Params {
  uint width;
  uint height;
  int window_radius;
  int window_step;
  float sigma_spatial;
  float sigma_color;
} pc;

float RefAt(int x, int y) {
  vec2 uv = vec2((float(x) + 0.5) / float(pc.width), (float(y) + 0.5) / float(pc.height));
  return textureLod(ref_image, uv, 0.0).r;
}

void main() {
  int x = int(gl_GlobalInvocationID.x);
  int y = int(gl_GlobalInvocationID.y);
  if (x >= int(pc.width) || y >= int(pc.height)) return;
  uint i = uint(y) * pc.width + uint(x);
  float c = texelFetch(ref_image, ivec2(x, y), 0).r;
  float sw = 0.0;
  float swa = 0.0;
  float swa2 = 0.0;
  for (int dy = -pc.window_radius; dy <= pc.window_radius; dy += pc.window_step) {
    for (int dx = -pc.window_radius; dx <= pc.window_radius; dx += pc.window_step) {
      float a = RefAt(x + dx, y + dy);
      float w = BilateralWeight(dx, dy, c, a, pc.sigma_spatial, pc.sigma_color);
      sw += w;
      swa += w * a;
      swa2 += w * a * a;
    }
  }
  intensity[i] = uint(floor(255.0 * c));
  ref_mean[i] = swa / sw;
  ref_mean_sq[i] = swa2 / sw;
}
