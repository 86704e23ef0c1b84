// Projection of a splat into the image under the three camera models: the
// point projections, the Scaramuzza radius solve, the Jacobians of the
// distorted models and the projected mean and 2-D covariance. Include after
// splat_maths.glsl. Pinhole parameters are vec4(fx, fy, cx, cy).
#ifndef MARREL_RENDER_CAMERA_PROJECTION_GLSL
#define MARREL_RENDER_CAMERA_PROJECTION_GLSL

vec2 project_pinhole(vec3 p, vec4 pin) {
  precise float rz = 1.0 / p.z;
  precise float px = (pin.x * p.x) * rz + pin.z;
  precise float py = (pin.y * p.y) * rz + pin.w;
  return vec2(px, py);
}

vec2 project_brown(vec3 p, vec4 pin) {
  precise float xn = p.x / p.z;
  precise float yn = p.y / p.z;
  precise float xx = xn * xn;
  precise float yy = yn * yn;
  precise float r2 = xx + yy;
  precise float r4 = r2 * r2;
  precise float r6 = r4 * r2;
  precise float r8 = r4 * r4;
  precise float num = (((1.0 + K1 * r2) + K2 * r4) + K3 * r6) + K4 * r8;
  precise float den = ((1.0 + Q1 * r2) + Q2 * r4) + Q3 * r6;
  precise float rad = num / den;
  precise float xy = xn * yn;
  precise float xd = (xn * rad + P1A * xy) + P2 * (r2 + 2.0 * xx);
  precise float yd = (yn * rad + P2A * xy) + P1 * (r2 + 2.0 * yy);
  precise float px = pin.x * xd + pin.z;
  precise float py = pin.y * yd + pin.w;
  return vec2(px, py);
}

struct ScaramuzzaSolve {
  float ux, uy, inv_norm, k, k_r, k_z;
};

// One bracketed Newton step on h(ρ) = r·f(ρ) − z·ρ: the bracket moves to ρ
// (lo when h > 0, else hi), then ρ takes the Newton candidate when h' < 0
// and the candidate lies in the bracket, else the bracket's midpoint.
void radius_newton_step(inout float rho, inout float lo, inout float hi, float r, float z) {
  precise float rho2 = rho * rho;
  precise float f = ((1.0 + A2 * rho2) + (A3 * rho2) * rho) + (A4 * rho2) * rho2;
  precise float df = (AA2 * rho + AA3 * rho2) + (AA4 * rho2) * rho;
  precise float h = r * f - z * rho;
  precise float dh = r * df - z;
  if (h > 0.0) {
    lo = rho;
  } else {
    hi = rho;
  }
  precise float cand = rho - h / dh;
  rho = (dh < 0.0 && cand >= lo && cand <= hi) ? cand : 0.5 * (lo + hi);
}

ScaramuzzaSolve solve_scaramuzza_radius(vec3 p) {
  precise float n = sqrt((p.x * p.x + p.y * p.y) + p.z * p.z);
  precise float inv_norm = 1.0 / max(n, 1e-12);
  precise float ux = p.x * inv_norm;
  precise float uy = p.y * inv_norm;
  precise float uz = p.z * inv_norm;
  precise float r = sqrt(ux * ux + uy * uy);
  const bool outside = r * FMAX - uz * S_MAX > 0.0;
  float lo = 0.0;
  float hi = S_MAX;
  float rho = min(atan(r, uz), S_MAX);
  [[unroll]] for (int i = 0; i < 8; ++i) radius_newton_step(rho, lo, hi, r, uz);
  precise float q = (AA2 + AA3 * rho) + (AA4 * rho) * rho;
  precise float gc = min((r * rho) * q - uz, -1e-4);
  precise float kin = r < 1e-8 ? 1.0 / uz : rho / max(r, 1e-8);
  precise float krin = ((kin * kin) * q) / gc;
  precise float kzin = kin / gc;
  precise float rc = max(r, 1e-4);
  precise float kout = S_MAX / rc;
  precise float krout = kout / (rc * rc);
  ScaramuzzaSolve s;
  s.ux = ux;
  s.uy = uy;
  s.inv_norm = inv_norm;
  s.k = outside ? kout : kin;
  s.k_r = outside ? krout : krin;
  s.k_z = outside ? 0.0 : kzin;
  return s;
}

vec2 project_scaramuzza(vec3 p, vec4 pin) {
  const ScaramuzzaSolve s = solve_scaramuzza_radius(p);
  precise float xi = s.k * s.ux;
  precise float yi = s.k * s.uy;
  precise float px = pin.x * (SC * xi + SD * yi) + pin.z;
  precise float py = pin.y * (SE * xi + yi) + pin.w;
  return vec2(px, py);
}

vec2 project_point(vec3 p, vec4 pin) {
  if (CAMERA_MODEL == 1u) return project_brown(p, pin);
  if (CAMERA_MODEL == 2u) return project_scaramuzza(p, pin);
  return project_pinhole(p, pin);
}

// The Jacobian's columns (d/dx, d/dy, d/dz), entries (u, v).
struct Jacobian {
  vec2 jx, jy, jz;
};

Jacobian jacobian_brown(vec3 p, ProjectUniforms u) {
  precise float iz = 1.0 / p.z;
  precise float iz2 = iz * iz;
  precise float tx = clamp(p.x * iz, u.lim_neg_x, u.lim_pos_x);
  precise float ty = clamp(p.y * iz, u.lim_neg_y, u.lim_pos_y);
  precise float r = sqrt(tx * tx + ty * ty);
  precise float s = r > u.lim_r ? u.lim_r / r : 1.0;
  precise float nx = tx * s;
  precise float ny = ty * s;
  precise float xc = nx * p.z;
  precise float yc = ny * p.z;
  precise float r2 = nx * nx + ny * ny;
  precise float r4 = r2 * r2;
  precise float r6 = r4 * r2;
  precise float num = (((1.0 + K1 * r2) + K2 * r4) + K3 * r6) + (K4 * r4) * r4;
  precise float den = ((1.0 + Q1 * r2) + Q2 * r4) + Q3 * r6;
  precise float dnum = ((K1 + B2 * r2) + B3 * r4) + B4 * r6;
  precise float dden = (Q1 + QQ2 * r2) + QQ3 * r4;
  precise float id = 1.0 / den;
  precise float R = num * id;
  precise float dR = (dnum * den - num * dden) * (id * id);
  precise float d00 = ((R + ((2.0 * nx) * nx) * dR) + P1A * ny) + P2B * nx;
  precise float d01 = ((((2.0 * nx) * ny) * dR) + P1A * nx) + P2A * ny;
  precise float d11 = ((R + ((2.0 * ny) * ny) * dR) + P1B * ny) + P2A * nx;
  Jacobian j;
  j.jx = vec2((u.fx * d00) * iz, (u.fy * d01) * iz);
  j.jy = vec2((u.fx * d01) * iz, (u.fy * d11) * iz);
  precise float jzu = ((-u.fx) * (d00 * xc + d01 * yc)) * iz2;
  precise float jzv = ((-u.fy) * (d01 * xc + d11 * yc)) * iz2;
  j.jz = vec2(jzu, jzv);
  return j;
}

// The pinhole Jacobian with x/z and y/z clamped to the view's limits.
Jacobian jacobian_pinhole(vec3 p, ProjectUniforms u) {
  Jacobian j;
  precise float tx = clamp(p.x / p.z, u.lim_neg_x, u.lim_pos_x);
  precise float ty = clamp(p.y / p.z, u.lim_neg_y, u.lim_pos_y);
  j.jx = vec2(u.fx / p.z, 0.0);
  j.jy = vec2(0.0, u.fy / p.z);
  precise vec2 jz = vec2((-u.fx * tx) / p.z, (-u.fy * ty) / p.z);
  j.jz = jz;
  return j;
}

Jacobian jacobian_scaramuzza(vec3 p, vec4 pin) {
  const ScaramuzzaSolve s = solve_scaramuzza_radius(p);
  precise float dxx = (s.k - (s.k_r * s.ux) * s.ux) * s.inv_norm;
  precise float dxy = (((-s.k_r) * s.ux) * s.uy) * s.inv_norm;
  precise float dyy = (s.k - (s.k_r * s.uy) * s.uy) * s.inv_norm;
  precise float dxz = (s.ux * s.k_z) * s.inv_norm;
  precise float dyz = (s.uy * s.k_z) * s.inv_norm;
  Jacobian j;
  precise vec2 jx = vec2(pin.x * (SC * dxx + SD * dxy), pin.y * (SE * dxx + dxy));
  precise vec2 jy = vec2(pin.x * (SC * dxy + SD * dyy), pin.y * (SE * dxy + dyy));
  precise vec2 jz = vec2(pin.x * (SC * dxz + SD * dyz), pin.y * (SE * dxz + dyz));
  j.jx = jx;
  j.jy = jy;
  j.jz = jz;
  return j;
}

// Columns of W·R·diag(s): W the view rotation, R the rotation of the unit
// quaternion q = (w, x, y, z).
// Rotation matrix of a unit quaternion (w, x, y, z), column-major.
mat3 quat_to_mat(vec4 q) {
  precise float xx = q.y * q.y, yy = q.z * q.z, zz = q.w * q.w;
  precise float xy = q.y * q.z, xz = q.y * q.w, yz = q.z * q.w;
  precise float wx = q.x * q.y, wy = q.x * q.z, wz = q.x * q.w;
  precise mat3 rot = mat3(1.0 - 2.0 * (yy + zz), 2.0 * (xy + wz), 2.0 * (xz - wy),
                          2.0 * (xy - wz), 1.0 - 2.0 * (xx + zz), 2.0 * (yz + wx),
                          2.0 * (xz + wy), 2.0 * (yz - wx), 1.0 - 2.0 * (xx + yy));
  return rot;
}

mat3 splat_camera_axes(vec3 s, vec4 q, ProjectUniforms u) {
  const mat3 rot = quat_to_mat(q);
  const vec3 vm0 = vec3(u.vm0_x, u.vm0_y, u.vm0_z);
  const vec3 vm1 = vec3(u.vm1_x, u.vm1_y, u.vm1_z);
  const vec3 vm2 = vec3(u.vm2_x, u.vm2_y, u.vm2_z);
  precise mat3 m;
  [[unroll]] for (int j = 0; j < 3; ++j) {
    precise vec3 col = (vm0 * rot[j].x + vm1 * rot[j].y) + vm2 * rot[j].z;
    m[j] = col * s[j];
  }
  return m;
}

// J·M·Mᵀ·Jᵀ with J the linearised projection at μ (pinhole or Brown), scaled
// down together when an entry exceeds 1e18.
vec3 project_cov_linear(vec3 s, vec4 q, vec3 mu, ProjectUniforms u) {
  const mat3 m = splat_camera_axes(s, q, u);
  Jacobian j;
  if (CAMERA_MODEL == 1u) {
    j = jacobian_brown(mu, u);
  } else {
    j = jacobian_pinhole(mu, u);
  }
  precise vec2 t0 = (j.jx * m[0].x + j.jy * m[0].y) + j.jz * m[0].z;
  precise vec2 t1 = (j.jx * m[1].x + j.jy * m[1].y) + j.jz * m[1].z;
  precise vec2 t2 = (j.jx * m[2].x + j.jy * m[2].y) + j.jz * m[2].z;
  precise vec3 cov = vec3((t0.x * t0.x + t1.x * t1.x) + t2.x * t2.x,
                          (t0.x * t0.y + t1.x * t1.y) + t2.x * t2.y,
                          (t0.y * t0.y + t1.y * t1.y) + t2.y * t2.y);
  const float mx = max(max(abs(cov.x), abs(cov.z)), abs(cov.y));
  if (mx > 1e18) cov = cov * (1e18 / mx);
  return cov;
}

// proj(μ + d) − p0 and proj(μ − d) − p0.
void project_sigma_pair(vec3 mu, vec3 d, vec2 p0, vec4 pin, out vec2 plus, out vec2 minus) {
  precise vec3 a = mu + d;
  precise vec3 b = mu - d;
  plus = project_point(a, pin) - p0;
  minus = project_point(b, pin) - p0;
}

vec3 accumulate_outer_product(vec3 acc, vec2 delta, float w) {
  precise vec3 r = vec3(acc.x + (w * delta.x) * delta.x, acc.y + (w * delta.x) * delta.y,
                        acc.z + (w * delta.y) * delta.y);
  return r;
}

struct ProjectedMeanCov {
  vec2 mean2d;
  vec3 cov;  // xx, xy, yy
};

ProjectedMeanCov project_mean_and_cov_linear(vec3 s, vec4 q, vec3 mu, ProjectUniforms u) {
  ProjectedMeanCov r;
  r.mean2d = project_point(mu, pinhole_of(u));
  r.cov = project_cov_linear(s, q, mu, u);
  return r;
}

ProjectedMeanCov project_mean_and_cov_unscented(vec3 mu, mat3 m, vec4 pin) {
  const vec4 p = vec4(pin.x, pin.y, 0.0, 0.0);
  const vec2 p0 = project_point(mu, p);
  vec2 ys[6];
  [[unroll]] for (int j = 0; j < 3; ++j) {
    precise vec3 d = m[j] * 1.7320508;
    project_sigma_pair(mu, d, p0, p, ys[2 * j], ys[2 * j + 1]);
  }
  precise vec2 sum = ((((ys[0] + ys[1]) + ys[2]) + ys[3]) + ys[4]) + ys[5];
  precise vec2 mean = sum * 0.16666667;
  vec3 cov = accumulate_outer_product(vec3(0.0), mean, 2.0);
  [[unroll]] for (int k = 0; k < 6; ++k) {
    precise vec2 delta = ys[k] - mean;
    cov = accumulate_outer_product(cov, delta, 0.16666667);
  }
  ProjectedMeanCov r;
  precise vec2 centre = vec2((p0.x + mean.x) + pin.z, (p0.y + mean.y) + pin.w);
  r.mean2d = centre;
  r.cov = cov;
  return r;
}

ProjectedMeanCov project_mean_and_cov(vec3 s, vec4 q, vec3 mu, ProjectUniforms u) {
  if (CAMERA_MODEL == 2u) {
    return project_mean_and_cov_unscented(mu, splat_camera_axes(s, q, u), pinhole_of(u));
  }
  return project_mean_and_cov_linear(s, q, mu, u);
}

#endif
