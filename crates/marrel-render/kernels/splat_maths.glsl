// The per-view uniform record, the kernel options every projection kernel
// shares, and the per-splat maths done before and after the camera model:
// world-to-camera, scale and rotation reads, the minimum-scale filter, the
// screen-space low-pass filter and the conic.
//
// The includer declares, before including this file, the storage buffers
// `transforms` (f32, 10 per splat) and `min_scale` (f32, one per splat).
// Options are specialisation constants; the host forms the camera constants
// (CameraOptionWords) in single precision.
#ifndef MARREL_RENDER_SPLAT_MATHS_GLSL
#define MARREL_RENDER_SPLAT_MATHS_GLSL

layout(constant_id = 10) const bool MIP_SPLATTING = false;
layout(constant_id = 11) const bool HAS_MIN_SCALE = false;
layout(constant_id = 12) const bool BWD_INFO = false;
layout(constant_id = 13) const uint SH_DEGREE = 0u;
// 0 Pinhole, 1 Brown, 2 Scaramuzza.
layout(constant_id = 14) const uint CAMERA_MODEL = 0u;
layout(constant_id = 15) const float K1 = 0.0;
layout(constant_id = 16) const float K2 = 0.0;
layout(constant_id = 17) const float K3 = 0.0;
layout(constant_id = 18) const float K4 = 0.0;
layout(constant_id = 19) const float Q1 = 0.0;
layout(constant_id = 20) const float Q2 = 0.0;
layout(constant_id = 21) const float Q3 = 0.0;
layout(constant_id = 22) const float P1 = 0.0;
layout(constant_id = 23) const float P2 = 0.0;
layout(constant_id = 24) const float A2 = 0.0;
layout(constant_id = 25) const float A3 = 0.0;
layout(constant_id = 26) const float A4 = 0.0;
layout(constant_id = 27) const float SC = 1.0;
layout(constant_id = 28) const float SD = 0.0;
layout(constant_id = 29) const float SE = 0.0;
layout(constant_id = 30) const float S_MAX = 16.0;
// Multiples formed on the host: 2p1, 2p2, 6p1, 6p2, 2k2, 3k3, 4k4, 2q2, 3q3,
// 2a2, 3a3, 4a4 and f(s_max).
layout(constant_id = 31) const float P1A = 0.0;
layout(constant_id = 32) const float P2A = 0.0;
layout(constant_id = 33) const float P1B = 0.0;
layout(constant_id = 34) const float P2B = 0.0;
layout(constant_id = 35) const float B2 = 0.0;
layout(constant_id = 36) const float B3 = 0.0;
layout(constant_id = 37) const float B4 = 0.0;
layout(constant_id = 38) const float QQ2 = 0.0;
layout(constant_id = 39) const float QQ3 = 0.0;
layout(constant_id = 40) const float AA2 = 0.0;
layout(constant_id = 41) const float AA3 = 0.0;
layout(constant_id = 42) const float AA4 = 0.0;
layout(constant_id = 43) const float FMAX = 1.0;

// The 33 scalars of the view, in the host's KernelRecordWords order.
struct ProjectUniforms {
  float vm0_x, vm0_y, vm0_z, vm1_x, vm1_y, vm1_z, vm2_x, vm2_y, vm2_z, vm3_x, vm3_y, vm3_z;
  float half_max_render_fov;
  float fx, fy, cx, cy;
  float lim_pos_x, lim_pos_y, lim_neg_x, lim_neg_y, lim_r;
  float camera_x, camera_y, camera_z;
  uint img_w, img_h, tile_bw, tile_bh, sh_degree, total_splats, num_visible;
  float log_scale_offset;
};

vec4 pinhole_of(ProjectUniforms u) { return vec4(u.fx, u.fy, u.cx, u.cy); }

// ((vm0·x + vm1·y) + vm2·z) + vm3.
vec3 world_to_camera(vec3 p, ProjectUniforms u) {
  precise vec3 a = vec3(u.vm0_x, u.vm0_y, u.vm0_z) * p.x;
  precise vec3 b = vec3(u.vm1_x, u.vm1_y, u.vm1_z) * p.y;
  precise vec3 c = vec3(u.vm2_x, u.vm2_y, u.vm2_z) * p.z;
  precise vec3 r = ((a + b) + c) + vec3(u.vm3_x, u.vm3_y, u.vm3_z);
  return r;
}

vec3 read_splat_scale(uint base, float log_scale_offset) {
  return vec3(exp(transforms[base + 7u] + log_scale_offset),
              exp(transforms[base + 8u] + log_scale_offset),
              exp(transforms[base + 9u] + log_scale_offset));
}

// (w, x, y, z) as stored, not normalised.
vec4 read_splat_rotation(uint base) {
  return vec4(transforms[base + 3u], transforms[base + 4u], transforms[base + 5u],
              transforms[base + 6u]);
}

struct MinScaleFiltered {
  vec3 scale;
  float opacity;
  float volume_ratio;
  vec3 axis_ratio_sq;
  bool opacity_in_range;
};

MinScaleFiltered min_scale_filter(vec3 scale, float opacity, uint splat_index) {
  MinScaleFiltered f;
  f.scale = scale;
  f.opacity = opacity;
  f.volume_ratio = 1.0;
  f.axis_ratio_sq = vec3(1.0);
  f.opacity_in_range = true;
  if (!HAS_MIN_SCALE) return f;
  precise float m = min_scale[splat_index];
  precise float m2 = m * m;
  precise vec3 grown = sqrt(scale * scale + m2);
  precise vec3 r = scale / grown;
  precise float volume = (r.x * r.y) * r.z;
  precise float o = opacity * volume;
  f.scale = grown;
  f.volume_ratio = volume;
  f.axis_ratio_sq = r * r;
  f.opacity_in_range = o > 1e-6 && o < 0.999999;
  f.opacity = clamp(o, 1e-6, 0.999999);
  return f;
}

struct BlurredCovariance {
  vec3 cov;  // xx, xy, yy
  float compensation;
};

BlurredCovariance blur_covariance(vec3 cov) {
  const float c = MIP_SPLATTING ? 0.1 : 0.3;
  BlurredCovariance b;
  b.cov = vec3(cov.x + c, cov.y, cov.z + c);
  b.compensation = 1.0;
  if (MIP_SPLATTING) {
    precise float det = cov.x * cov.z - cov.y * cov.y;
    precise float det2 = b.cov.x * b.cov.z - b.cov.y * b.cov.y;
    b.compensation = sqrt(max(det, 0.0) / det2);
  }
  return b;
}

// The inverse of a 2-D covariance (xx, xy, yy); zeros when the determinant is
// not positive (or NaN).
vec3 conic_of(vec3 cov) {
  precise float det = cov.x * cov.z - cov.y * cov.y;
  const float s = det > 0.0 ? 1.0 / det : 0.0;
  return vec3(cov.z * s, -cov.y * s, cov.x * s);
}

#endif
