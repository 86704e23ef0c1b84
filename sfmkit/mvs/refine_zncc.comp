#version 450
// Zero-normalised cross-correlation of square windows of the reference and
// the warped source intensity, and its derivative by the warped centre value.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D ref_intensity;
layout(binding = 1) uniform sampler2D warped_intensity;
layout(binding = 2) uniform usampler2D valid_mask;
layout(binding = 3, r32f) uniform writeonly image2D score_img;
layout(binding = 4, r32f) uniform writeonly image2D derivative_img;
layout(push_constant) uniform Push {
  ivec2 size;
  int radius;
  float noise_variance;
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size.x || p.y >= pc.size.y) return;
  imageStore(score_img, p, vec4(0.0));
  imageStore(derivative_img, p, vec4(0.0));
  if (texelFetch(valid_mask, p, 0).x == 0u) return;
  float sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
  for (int dy = -pc.radius; dy <= pc.radius; ++dy) {
    for (int dx = -pc.radius; dx <= pc.radius; ++dx) {
      ivec2 q = p + ivec2(dx, dy);
      if (q.x < 0 || q.y < 0 || q.x >= pc.size.x || q.y >= pc.size.y) return;
      if (texelFetch(valid_mask, q, 0).x == 0u) return;
      float a = texelFetch(ref_intensity, q, 0).r;
      float b = texelFetch(warped_intensity, q, 0).r;
      sa += a;
      sb += b;
      saa += a * a;
      sbb += b * b;
      sab += a * b;
    }
  }
  float n = float((2 * pc.radius + 1) * (2 * pc.radius + 1));
  float mu_a = sa / n;
  float mu_b = sb / n;
  float var_a = max(saa / n - mu_a * mu_a, 0.0);
  float var_b = max(sbb / n - mu_b * mu_b, 0.0);
  float cov = sab / n - mu_a * mu_b;
  float va = var_a + pc.noise_variance;
  float vb = var_b + pc.noise_variance;
  float D = sqrt(max(va, 1e-12)) * sqrt(max(vb, 1e-12));
  float z = clamp(cov / D, -1.0, 1.0);
  imageStore(score_img, p, vec4(z, 0.0, 0.0, 0.0));
  float derivative = 0.0;
  if (var_a >= 4.0 * pc.noise_variance && var_b >= 4.0 * pc.noise_variance) {
    float a = texelFetch(ref_intensity, p, 0).r;
    float b = texelFetch(warped_intensity, p, 0).r;
    derivative = (1.0 / n) * ((a - mu_a) / D - z * (b - mu_b) / vb);
  }
  imageStore(derivative_img, p, vec4(derivative, 0.0, 0.0, 0.0));
}
