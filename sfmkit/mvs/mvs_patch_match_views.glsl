// Sampling of the reference image, the source array and the source depth
// array, homographies and the per-source costs. The including shader
// declares ref_image, src_images, cameras (and, for the geometric cost,
// src_depths), and the constants kRadius and kStep.

float CameraValue(int s, int j) { return cameras[s * CAMERA_FLOATS + j]; }

vec3 SourceCenter(int s) {
  return vec3(CameraValue(s, 16), CameraValue(s, 17), CameraValue(s, 18));
}

float RefAt(int x, int y, uint width, uint height) {
  vec2 uv = vec2((float(x) + 0.5) / float(width), (float(y) + 0.5) / float(height));
  return textureLod(ref_image, uv, 0.0).r;
}

// Row-major 3 x 3 homography K_s (R + T n^T / dist) K_ref^-1 of source s.
void Homography(int s, float d, vec3 n, vec3 ray, float inv_k[4], out float h[9]) {
  float dist = d * dot(n, ray);
  float m[9];
  for (int r = 0; r < 3; ++r) {
    float t = CameraValue(s, 13 + r) / dist;
    m[3 * r + 0] = CameraValue(s, 4 + 3 * r + 0) + t * n.x;
    m[3 * r + 1] = CameraValue(s, 4 + 3 * r + 1) + t * n.y;
    m[3 * r + 2] = CameraValue(s, 4 + 3 * r + 2) + t * n.z;
  }
  float fx = CameraValue(s, 0);
  float cx = CameraValue(s, 1);
  float fy = CameraValue(s, 2);
  float cy = CameraValue(s, 3);
  float km[9];
  for (int c = 0; c < 3; ++c) {
    km[c] = fx * m[c] + cx * m[6 + c];
    km[3 + c] = fy * m[3 + c] + cy * m[6 + c];
    km[6 + c] = m[6 + c];
  }
  for (int r = 0; r < 3; ++r) {
    h[3 * r + 0] = km[3 * r + 0] * inv_k[0];
    h[3 * r + 1] = km[3 * r + 1] * inv_k[2];
    h[3 * r + 2] = km[3 * r + 0] * inv_k[1] + km[3 * r + 1] * inv_k[3] + km[3 * r + 2];
  }
}

// |det| of the homography's Jacobian at (x, y).
float AreaScale(float h[9], float x, float y) {
  float hx = h[0] * x + h[1] * y + h[2];
  float hy = h[3] * x + h[4] * y + h[5];
  float hz = h[6] * x + h[7] * y + h[8];
  float iz2 = 1.0 / (hz * hz);
  float j00 = (h[0] * hz - hx * h[6]) * iz2;
  float j01 = (h[1] * hz - hx * h[7]) * iz2;
  float j10 = (h[3] * hz - hy * h[6]) * iz2;
  float j11 = (h[4] * hz - hy * h[7]) * iz2;
  return abs(j00 * j11 - j01 * j10);
}

// Bilateral NCC cost of (d, n) at pixel (x, y) against source s.
float NccCost(int s, int x, int y, float d, vec3 n, float inv_k[4], uint width, uint height,
              float sigma_spatial, float sigma_color, float center, float mu, float var_ref) {
  vec3 ray = PixelRay(float(x), float(y), inv_k);
  float h[9];
  Homography(s, d, n, ray, inv_k, h);
  float scale = AreaScale(h, float(x), float(y));
  float lod = scale > 1.0 ? 0.5 * log2(scale) : 0.0;
  vec2 size = vec2(textureSize(src_images, 0).xy);
  float sw = 0.0;
  float swb = 0.0;
  float swb2 = 0.0;
  float swab = 0.0;
  for (int dy = -kRadius; dy <= kRadius; dy += kStep) {
    for (int dx = -kRadius; dx <= kRadius; dx += kStep) {
      float a = RefAt(x + dx, y + dy, width, height);
      float px = float(x + dx);
      float py = float(y + dy);
      float hx = h[0] * px + h[1] * py + h[2];
      float hy = h[3] * px + h[4] * py + h[5];
      float hz = h[6] * px + h[7] * py + h[8];
      vec2 uv = vec2((hx / hz + 0.5) / size.x, (hy / hz + 0.5) / size.y);
      float b = textureLod(src_images, vec3(uv, float(s)), lod).r;
      float w = BilateralWeight(dx, dy, center, a, sigma_spatial, sigma_color);
      sw += w;
      swb += w * b;
      swb2 += w * b * b;
      swab += w * a * b;
    }
  }
  return NccFromSums(sw, swb, swb2, swab, mu, var_ref);
}

#ifdef WITH_GEOMETRIC_COST
// Forward-backward reprojection error of (d at (x, y)) through source s.
float GeometricCost(int s, int x, int y, float d, float inv_k[4], float ref_k[4],
                    float max_cost) {
  vec3 X = d * PixelRay(float(x), float(y), inv_k);
  float pu = CameraValue(s, 19) * X.x + CameraValue(s, 20) * X.y + CameraValue(s, 21) * X.z +
             CameraValue(s, 22);
  float pv = CameraValue(s, 23) * X.x + CameraValue(s, 24) * X.y + CameraValue(s, 25) * X.z +
             CameraValue(s, 26);
  float pw = CameraValue(s, 27) * X.x + CameraValue(s, 28) * X.y + CameraValue(s, 29) * X.z +
             CameraValue(s, 30);
  float us = pu / pw;
  float vs = pv / pw;
  vec2 size = vec2(textureSize(src_depths, 0).xy);
  float ds = textureLod(src_depths, vec3((us + 0.5) / size.x, (vs + 0.5) / size.y, float(s)), 0.0).r;
  if (ds == 0.0) return 0.0;
  vec4 q = vec4(us * ds, vs * ds, ds, 1.0);
  float bx = CameraValue(s, 31) * q.x + CameraValue(s, 32) * q.y + CameraValue(s, 33) * q.z +
             CameraValue(s, 34);
  float by = CameraValue(s, 35) * q.x + CameraValue(s, 36) * q.y + CameraValue(s, 37) * q.z +
             CameraValue(s, 38);
  float bz = CameraValue(s, 39) * q.x + CameraValue(s, 40) * q.y + CameraValue(s, 41) * q.z +
             CameraValue(s, 42);
  float rx = ref_k[0] * bx / bz + ref_k[1];
  float ry = ref_k[2] * by / bz + ref_k[3];
  float ex = float(x) - rx;
  float ey = float(y) - ry;
  return min(max_cost, sqrt(ex * ex + ey * ey));
}
#endif

#ifdef WITH_PRIOR
// Weight of the prior depth p (> 0) at pixel (x, y) from the reference
// variance and the agreement of the current neighbour depths with p.
float PriorWeight(int x, int y, uint width, uint height, float var_ref, float p) {
  float sum = 0.0;
  int count = 0;
  const ivec2 offsets[4] = ivec2[4](ivec2(0, -1), ivec2(0, 1), ivec2(-1, 0), ivec2(1, 0));
  for (int j = 0; j < 4; ++j) {
    int nx = x + offsets[j].x;
    int ny = y + offsets[j].y;
    if (nx < 0 || ny < 0 || nx >= int(width) || ny >= int(height)) continue;
    float dj = depths[uint(ny) * width + uint(nx)];
    if (dj > 0.0) {
      sum += abs(dj - p) / p;
      ++count;
    }
  }
  float w = exp(-50.0 * var_ref);
  if (count > 0) {
    float m = sum / float(count);
    w *= exp(-25.0 * m * m);
  }
  return w;
}
#endif
