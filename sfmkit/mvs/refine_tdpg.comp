#version 450
// Gaussian-weighted mean of the correlation derivative over the valid pixels
// of a window.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D derivative_tex;
layout(binding = 1) uniform usampler2D valid_mask;
layout(binding = 2, r32f) uniform writeonly image2D gathered_img;
layout(push_constant) uniform Push {
  ivec2 size;
  int radius;
  float sigma;
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size.x || p.y >= pc.size.y) return;
  imageStore(gathered_img, p, vec4(0.0));
  if (texelFetch(valid_mask, p, 0).x == 0u) return;
  float k = 1.0 / (2.0 * pc.sigma * pc.sigma);
  float sum = 0.0, weight = 0.0;
  for (int dy = -pc.radius; dy <= pc.radius; ++dy) {
    for (int dx = -pc.radius; dx <= pc.radius; ++dx) {
      ivec2 q = p + ivec2(dx, dy);
      if (q.x < 0 || q.y < 0 || q.x >= pc.size.x || q.y >= pc.size.y) continue;
      if (texelFetch(valid_mask, q, 0).x == 0u) continue;
      float w = exp(-float(dx * dx + dy * dy) * k);
      sum += w * texelFetch(derivative_tex, q, 0).r;
      weight += w;
    }
  }
  imageStore(gathered_img, p, vec4(weight > 0.0 ? sum / weight : 0.0, 0.0, 0.0, 0.0));
}
