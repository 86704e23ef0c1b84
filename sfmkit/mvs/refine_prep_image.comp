#version 450
// Intensity and its Sobel gradient of one view's colour image.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D color_tex;
layout(binding = 1, r32f) uniform writeonly image2D intensity_img;
layout(binding = 2, rg32f) uniform writeonly image2D gradient_img;
layout(push_constant) uniform Push {
  ivec2 size;
} pc;

float L(ivec2 q) {
  q = clamp(q, ivec2(0), pc.size - 1);
  return dot(texelFetch(color_tex, q, 0).rgb, vec3(0.2126, 0.7152, 0.0722));
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.size.x || p.y >= pc.size.y) return;
  float gx = 0.125 * (L(p + ivec2(1, -1)) + 2.0 * L(p + ivec2(1, 0)) + L(p + ivec2(1, 1)) -
                      L(p + ivec2(-1, -1)) - 2.0 * L(p + ivec2(-1, 0)) - L(p + ivec2(-1, 1)));
  float gy = 0.125 * (L(p + ivec2(-1, 1)) + 2.0 * L(p + ivec2(0, 1)) + L(p + ivec2(1, 1)) -
                      L(p + ivec2(-1, -1)) - 2.0 * L(p + ivec2(0, -1)) - L(p + ivec2(1, -1)));
  imageStore(intensity_img, p, vec4(L(p), 0.0, 0.0, 0.0));
  imageStore(gradient_img, p, vec4(gx, gy, 0.0, 0.0));
}
