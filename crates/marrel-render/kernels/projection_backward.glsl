// Gradients of a splat's projection: from the gradients of its 2-D mean and
// 2-D covariance back to its camera-space mean and its world-space factor
// M = R_splat·diag(s), for the three camera models, and the small rules the
// backward projection kernel applies around them (conic to covariance,
// rotation matrix to quaternion, quaternion normalisation). Include after
// camera_projection.glsl.
//
// A symmetric 2 × 2 gradient (xx, xy, yy) holds the gradient of every entry
// of the full matrix: xy stands for each of the two mirrored entries.
#ifndef MARREL_RENDER_PROJECTION_BACKWARD_GLSL
#define MARREL_RENDER_PROJECTION_BACKWARD_GLSL

struct ProjectionGrads {
  vec3 v_mean;  // camera-space mean
  mat3 v_m;     // the factor M, column-major
};

mat3 view_rotation(ProjectUniforms u) {
  return mat3(vec3(u.vm0_x, u.vm0_y, u.vm0_z), vec3(u.vm1_x, u.vm1_y, u.vm1_z),
              vec3(u.vm2_x, u.vm2_y, u.vm2_z));
}

mat2 sym2(vec3 v) { return mat2(v.x, v.y, v.y, v.z); }

mat3x2 jacobian_matrix(Jacobian j) { return mat3x2(j.jx, j.jy, j.jz); }

// Gradient of the quaternion from the gradient V of its rotation matrix,
// the quaternion taken as unit length.
vec4 quat_to_mat_vjp(vec4 q, mat3 V) {
  const float w = q.x, x = q.y, y = q.z, z = q.w;
  const float V0 = V[0][0], V1 = V[0][1], V2 = V[0][2];
  const float V3 = V[1][0], V4 = V[1][1], V5 = V[1][2];
  const float V6 = V[2][0], V7 = V[2][1], V8 = V[2][2];
  precise float vw = 2.0 * ((x * (V5 - V7) + y * (V6 - V2)) + z * (V1 - V3));
  precise float vx =
      2.0 * ((((-2.0 * x) * (V4 + V8) + y * (V1 + V3)) + z * (V2 + V6)) + w * (V5 - V7));
  precise float vy =
      2.0 * (((x * (V1 + V3) - (2.0 * y) * (V0 + V8)) + z * (V5 + V7)) + w * (V6 - V2));
  precise float vz =
      2.0 * (((x * (V2 + V6) + y * (V5 + V7)) - (2.0 * z) * (V0 + V4)) + w * (V1 - V3));
  return vec4(vw, vx, vy, vz);
}

// Gradient of q from the gradient g of q / |q|: (|q|²·I − q·qᵀ)·g / |q|³.
vec4 quat_normalize_vjp(vec4 q, vec4 g) {
  precise float nq = dot(q, q);
  precise float f = 1.0 / (sqrt(nq) * nq);
  vec4 r;
  [[unroll]] for (int i = 0; i < 4; ++i) {
    precise float s = 0.0;
    [[unroll]] for (int k = 0; k < 4; ++k) {
      precise float a = i == k ? nq - q[i] * q[i] : -(q[i] * q[k]);
      s = s + a * g[k];
    }
    r[i] = f * s;
  }
  return r;
}

// Gradient of the 2-D covariance from the gradient V of its inverse C:
// −C·V·C.
vec3 conic_grad_to_cov2d_grad(vec3 C, vec3 V) {
  precise float axx = (-C.x) * V.x + (-C.y) * V.y;
  precise float axy = (-C.x) * V.y + (-C.y) * V.z;
  precise float ayx = (-C.y) * V.x + (-C.z) * V.y;
  precise float ayy = (-C.y) * V.y + (-C.z) * V.z;
  precise vec3 g = vec3(axx * C.x + axy * C.y, ayx * C.x + ayy * C.y, ayx * C.y + ayy * C.z);
  return g;
}

// The covariance road shared by the pinhole and Brown backward: with
// Σ_c = R·M·Mᵀ·Rᵀ and the 2-D covariance J·Σ_c·Jᵀ, the gradient of M is
// 2·(Rᵀ·Jᵀ·V·J·R)·M.
mat3 covariance_factor_grad(mat3 m, Jacobian j, vec3 V, ProjectUniforms u) {
  const mat3 R = view_rotation(u);
  const mat3x2 J = jacobian_matrix(j);
  const mat3 v_sc = transpose(J) * sym2(V) * J;
  const mat3 v_sw = transpose(R) * v_sc * R;
  return (2.0 * v_sw) * m;
}

mat3 camera_covariance(mat3 m, ProjectUniforms u) {
  const mat3 mc = view_rotation(u) * m;
  return mc * transpose(mc);
}

// Gradient of the camera-space mean through the pinhole projection (the
// plain projection for the mean, the clamped Jacobian for the covariance).
vec3 pinhole_mean_vjp(Jacobian J, vec3 p, mat3 sc, ProjectUniforms u, vec3 V, vec2 g) {
  const float fx = u.fx, fy = u.fy;
  precise float rz = 1.0 / p.z;
  precise float xr = p.x * rz;
  precise float yr = p.y * rz;
  const float uc = clamp(xr, u.lim_neg_x, u.lim_pos_x);
  const float vc = clamp(yr, u.lim_neg_y, u.lim_pos_y);
  const bool in_x = xr <= u.lim_pos_x && xr >= u.lim_neg_x;
  const bool in_y = yr <= u.lim_pos_y && yr >= u.lim_neg_y;
  precise float rz2 = rz * rz;
  precise float rz3 = rz2 * rz;
  precise float v_x = (fx * rz) * g.x;
  precise float v_y = (fy * rz) * g.y;
  precise float v_z = -((fx * p.x) * g.x + (fy * p.y) * g.y) * rz2;
  const mat2 Vm = sym2(V);
  const vec2 vjx = Vm * J.jx, vjy = Vm * J.jy, vjz = Vm * J.jz;
  const vec3 row0 = vec3(vjx.x, vjy.x, vjz.x), row1 = vec3(vjx.y, vjy.y, vjz.y);
  precise float w_xx = 2.0 * dot(row0, sc[0]);
  precise float w_yy = 2.0 * dot(row1, sc[1]);
  precise float w_zx = 2.0 * dot(row0, sc[2]);
  precise float w_zy = 2.0 * dot(row1, sc[2]);
  precise float t_x = p.z * uc;
  precise float t_y = p.z * vc;
  if (in_x) {
    v_x += (((-fx) * rz2) * w_zx);
  } else {
    v_z += ((((-fx) * rz3) * w_zx) * t_x);
  }
  if (in_y) {
    v_y += (((-fy) * rz2) * w_zy);
  } else {
    v_z += ((((-fy) * rz3) * w_zy) * t_y);
  }
  precise float extra = ((((-fx) * rz2) * w_xx - (fy * rz2) * w_yy) +
                         (((2.0 * fx) * t_x) * rz3) * w_zx) +
                        (((2.0 * fy) * t_y) * rz3) * w_zy;
  v_z += extra;
  return vec3(v_x, v_y, v_z);
}

ProjectionGrads project_backward_pinhole(vec3 p, mat3 m, ProjectUniforms u, vec3 V, vec2 g) {
  const mat3 sc = camera_covariance(m, u);
  const Jacobian J = jacobian_pinhole(p, u);
  ProjectionGrads r;
  r.v_mean = pinhole_mean_vjp(J, p, sc, u, V, g);
  r.v_m = covariance_factor_grad(m, J, V, u);
  return r;
}

// Gradient of the camera-space mean through the Brown projection: the mean
// road and the covariance road both through the clamp-aware Jacobian, which
// holds a clamped coordinate fixed.
vec3 brown_mean_vjp(vec3 p, mat3 sc, ProjectUniforms u, vec3 V, vec2 g) {
  const float fx = u.fx, fy = u.fy;
  const float z = p.z;
  precise float rz = 1.0 / z;
  precise float rz2 = rz * rz;
  precise float rz3 = rz2 * rz;
  precise float uu = p.x * rz;
  precise float vv = p.y * rz;
  const float uc = clamp(uu, u.lim_neg_x, u.lim_pos_x);
  const float vc = clamp(vv, u.lim_neg_y, u.lim_pos_y);
  precise float rho = sqrt(uc * uc + vc * vc);
  const bool over = rho > u.lim_r;
  precise float sq = u.lim_r / rho;
  const float s = over ? sq : 1.0;
  precise float up = uc * s;
  precise float vp = vc * s;
  const bool in_x = uu <= u.lim_pos_x && uu >= u.lim_neg_x && !over;
  const bool in_y = vv <= u.lim_pos_y && vv >= u.lim_neg_y && !over;
  precise float tx = up * z;
  precise float ty = vp * z;
  precise float xn = tx * rz;
  precise float yn = ty * rz;
  precise float r2 = xn * xn + yn * yn;
  precise float r4 = r2 * r2;
  // 6k3, 12k4 and 6q3 from the host's multiples 3k3, 4k4, 3q3.
  const float K3_6 = 2.0 * B3, K4_12 = 3.0 * B4, Q3_6 = 2.0 * QQ3;
  precise float N = (((1.0 + K1 * r2) + K2 * r4) + (K3 * r2) * r4) + (K4 * r4) * r4;
  precise float D = ((1.0 + Q1 * r2) + Q2 * r4) + (Q3 * r2) * r4;
  precise float N1 = ((K1 + B2 * r2) + B3 * r4) + (B4 * r2) * r4;
  precise float D1 = (Q1 + QQ2 * r2) + QQ3 * r4;
  precise float N2 = (B2 + K3_6 * r2) + K4_12 * r4;
  precise float D2 = QQ2 + Q3_6 * r2;
  precise float iD = 1.0 / D;
  precise float iD2 = iD * iD;
  precise float iD3 = iD2 * iD;
  precise float Rad = N * iD;
  precise float R1 = (N1 * D - N * D1) * iD2;
  precise float R2 = ((((N2 * D) * D - ((2.0 * N1) * D) * D1) - (N * D2) * D) +
                      ((2.0 * N) * D1) * D1) * iD3;
  precise float Rad_x = (2.0 * xn) * R1;
  precise float Rad_y = (2.0 * yn) * R1;
  precise float R1_x = (2.0 * xn) * R2;
  precise float R1_y = (2.0 * yn) * R2;
  precise float Dxx = ((Rad + ((2.0 * xn) * xn) * R1) + P1A * yn) + P2B * xn;
  precise float Dxy = ((((2.0 * xn) * yn) * R1) + P1A * xn) + P2A * yn;
  precise float Dyy = ((Rad + ((2.0 * yn) * yn) * R1) + P1B * yn) + P2A * xn;
  precise float A00 = (fx * Dxx) * rz;
  precise float A01 = (fx * Dxy) * rz;
  precise float A02 = ((-fx) * (Dxx * tx + Dxy * ty)) * rz2;
  precise float A10 = (fy * Dxy) * rz;
  precise float A11 = (fy * Dyy) * rz;
  precise float A12 = ((-fy) * (Dxy * tx + Dyy * ty)) * rz2;
  const float J00 = in_x ? A00 : 0.0, J10 = in_x ? A10 : 0.0;
  const float J01 = in_y ? A01 : 0.0, J11 = in_y ? A11 : 0.0;
  precise float J02 = ((in_x ? 0.0 : up * A00) + (in_y ? 0.0 : vp * A01)) + A02;
  precise float J12 = ((in_x ? 0.0 : up * A10) + (in_y ? 0.0 : vp * A11)) + A12;
  precise float a_x = J00 * g.x + J10 * g.y;
  precise float a_y = J01 * g.x + J11 * g.y;
  precise float a_z = J02 * g.x + J12 * g.y;
  const mat2 Vm = sym2(V);
  const vec2 H0 = Vm * vec2(J00, J10), H1 = Vm * vec2(J01, J11), H2 = Vm * vec2(J02, J12);
  float VJ[2][3];
  [[unroll]] for (int r = 0; r < 2; ++r) {
    [[unroll]] for (int c = 0; c < 3; ++c) {
      precise float d = 2.0 * dot(vec3(H0[r], H1[r], H2[r]), sc[c]);
      VJ[r][c] = d;
    }
  }
  precise float E00 = in_x ? VJ[0][0] : up * VJ[0][2];
  precise float E10 = in_x ? VJ[1][0] : up * VJ[1][2];
  precise float E01 = in_y ? VJ[0][1] : vp * VJ[0][2];
  precise float E11 = in_y ? VJ[1][1] : vp * VJ[1][2];
  precise float Dxx_xn = ((Rad_x + (4.0 * xn) * R1) + ((2.0 * xn) * xn) * R1_x) + P2B;
  precise float Dxx_yn = (Rad_y + ((2.0 * xn) * xn) * R1_y) + P1A;
  precise float Dxy_xn = ((2.0 * yn) * R1 + ((2.0 * xn) * yn) * R1_x) + P1A;
  precise float Dxy_yn = ((2.0 * xn) * R1 + ((2.0 * xn) * yn) * R1_y) + P2A;
  precise float Dyy_xn = (Rad_x + ((2.0 * yn) * yn) * R1_x) + P2A;
  precise float Dyy_yn = ((Rad_y + (4.0 * yn) * R1) + ((2.0 * yn) * yn) * R1_y) + P1B;
  // Derivatives in the camera-space coordinates (tx, ty, z).
  precise vec3 dDxx = vec3(Dxx_xn * rz, Dxx_yn * rz, (-(tx * Dxx_xn + ty * Dxx_yn)) * rz2);
  precise vec3 dDxy = vec3(Dxy_xn * rz, Dxy_yn * rz, (-(tx * Dxy_xn + ty * Dxy_yn)) * rz2);
  precise vec3 dDyy = vec3(Dyy_xn * rz, Dyy_yn * rz, (-(tx * Dyy_xn + ty * Dyy_yn)) * rz2);
  precise vec3 dA00 = vec3((fx * dDxx.x) * rz, (fx * dDxx.y) * rz, fx * (dDxx.z * rz - Dxx * rz2));
  precise vec3 dA01 = vec3((fx * dDxy.x) * rz, (fx * dDxy.y) * rz, fx * (dDxy.z * rz - Dxy * rz2));
  precise vec3 dA10 = vec3((fy * dDxy.x) * rz, (fy * dDxy.y) * rz, fy * (dDxy.z * rz - Dxy * rz2));
  precise vec3 dA11 = vec3((fy * dDyy.x) * rz, (fy * dDyy.y) * rz, fy * (dDyy.z * rz - Dyy * rz2));
  precise vec3 dA02 = vec3(
      (-fx) * ((dDxx.x * tx + Dxx) + dDxy.x * ty) * rz2,
      (-fx) * ((dDxx.y * tx + dDxy.y * ty) + Dxy) * rz2,
      (-fx) * ((dDxx.z * tx + dDxy.z * ty) * rz2 - (2.0 * (Dxx * tx + Dxy * ty)) * rz3));
  precise vec3 dA12 = vec3(
      (-fy) * ((dDxy.x * tx + Dxy) + dDyy.x * ty) * rz2,
      (-fy) * ((dDxy.y * tx + dDyy.y * ty) + Dyy) * rz2,
      (-fy) * ((dDxy.z * tx + dDyy.z * ty) * rz2 - (2.0 * (Dxy * tx + Dyy * ty)) * rz3));
  precise vec3 P = ((((E00 * dA00 + E01 * dA01) + VJ[0][2] * dA02) + E10 * dA10) + E11 * dA11) +
                   VJ[1][2] * dA12;
  if (in_x) a_x += P.x;
  if (in_y) a_y += P.y;
  a_z += P.z;
  if (!in_x) a_z += up * P.x;
  if (!in_y) a_z += vp * P.y;
  return vec3(a_x, a_y, a_z);
}

ProjectionGrads project_backward_brown(vec3 p, mat3 m, ProjectUniforms u, vec3 V, vec2 g) {
  const mat3 sc = camera_covariance(m, u);
  const Jacobian J = jacobian_brown(p, u);
  ProjectionGrads r;
  r.v_mean = brown_mean_vjp(p, sc, u, V, g);
  r.v_m = covariance_factor_grad(m, J, V, u);
  return r;
}

// Jᵀ·g of the camera model's Jacobian at x.
vec3 camera_model_vjp(vec3 x, vec2 g, ProjectUniforms u) {
  Jacobian j;
  if (CAMERA_MODEL == 1u) {
    j = jacobian_brown(x, u);
  } else if (CAMERA_MODEL == 2u) {
    j = jacobian_scaramuzza(x, pinhole_of(u));
  } else {
    j = jacobian_pinhole(x, u);
  }
  const vec3 r0 = vec3(j.jx.x, j.jy.x, j.jz.x), r1 = vec3(j.jx.y, j.jy.y, j.jz.y);
  precise vec3 v = r0 * g.x + r1 * g.y;
  return v;
}

vec2 sigma_output_grad(vec2 g_m, vec3 G, vec2 e) {
  precise vec2 r = g_m * 0.16666667 + (sym2(G) * e) * 0.33333334;
  return r;
}

// Gradients of the camera-space mean and factor M_c through the seven
// sigma points of the unscented projection.
void sigma_point_projection_vjp(vec3 mu, mat3 mc, ProjectUniforms u, vec3 G, vec2 g,
                                out vec3 v_mu, out mat3 v_mc) {
  const vec4 pin = vec4(u.fx, u.fy, 0.0, 0.0);
  const vec2 y0 = project_point(mu, pin);
  vec2 d[6];
  vec3 delta[3];
  [[unroll]] for (int i = 0; i < 3; ++i) {
    delta[i] = mc[i] * 1.7320508;
    project_sigma_pair(mu, delta[i], y0, pin, d[2 * i], d[2 * i + 1]);
  }
  precise vec2 sum = ((((d[0] + d[1]) + d[2]) + d[3]) + d[4]) + d[5];
  precise vec2 dbar = sum * 0.16666667;
  vec2 e[6];
  [[unroll]] for (int k = 0; k < 6; ++k) e[k] = d[k] - dbar;
  const vec2 n = dbar * -1.0;
  precise vec2 se = ((((e[0] + e[1]) + e[2]) + e[3]) + e[4]) + e[5];
  precise vec2 h = n * 2.0 + se * 0.16666667;
  const mat2 Gm = sym2(G);
  precise vec2 g_delta = g - (Gm * h) * 2.0;
  precise vec2 g0 = g_delta * 0.0 + (Gm * n) * 4.0;
  v_mu = camera_model_vjp(mu, g0, u);
  [[unroll]] for (int i = 0; i < 3; ++i) {
    const vec3 vp = camera_model_vjp(mu + delta[i], sigma_output_grad(g_delta, G, e[2 * i]), u);
    const vec3 vm = camera_model_vjp(mu - delta[i], sigma_output_grad(g_delta, G, e[2 * i + 1]), u);
    v_mu = (v_mu + vp) + vm;
    v_mc[i] = (vp - vm) * 1.7320508;
  }
}

ProjectionGrads project_backward_sigma_points(vec3 mu, mat3 rot, vec3 scale, ProjectUniforms u,
                                              vec3 G, vec2 g) {
  const mat3 R = view_rotation(u);
  mat3 mc = R * rot;
  [[unroll]] for (int i = 0; i < 3; ++i) mc[i] = mc[i] * scale[i];
  ProjectionGrads r;
  mat3 v_mc;
  sigma_point_projection_vjp(mu, mc, u, G, g, r.v_mean, v_mc);
  r.v_m = transpose(R) * v_mc;
  return r;
}

// The camera backward of the kernel's model.
ProjectionGrads project_backward(vec3 p, mat3 rot, vec3 scale, ProjectUniforms u, vec3 G,
                                 vec2 g) {
  if (CAMERA_MODEL == 2u) return project_backward_sigma_points(p, rot, scale, u, G, g);
  mat3 m = rot;
  [[unroll]] for (int i = 0; i < 3; ++i) m[i] = m[i] * scale[i];
  if (CAMERA_MODEL == 1u) return project_backward_brown(p, m, u, G, g);
  return project_backward_pinhole(p, m, u, G, g);
}

#endif
