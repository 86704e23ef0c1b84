// View-dependent colour from real spherical harmonics up to degree 4, in
// the sign convention of splat files. The includer defines SH_COEFFS as the
// name of its coefficient buffer (f32, (d+1)² RGB triples per splat) and,
// for the gradient store, SH_COEFF_GRADS as the name of its gradient buffer,
// before including this file.
#ifndef MARREL_RENDER_SH_GLSL
#define MARREL_RENDER_SH_GLSL

vec3 read_sh_coeff(uint index) {
  return vec3(SH_COEFFS[index], SH_COEFFS[index + 1u], SH_COEFFS[index + 2u]);
}


// Number of basis values of a degree; degrees above 4 count as 4.
uint sh_basis_count(uint degree) {
  const uint d = min(degree, 4u);
  return (d + 1u) * (d + 1u);
}

// The basis values B_0 .. B_(count − 1) of the bands up to `degree` at the
// unit direction `dir`; later entries are left unset.
void sh_basis(vec3 dir, uint degree, out float b[25]) {
  b[0] = 0.2820948;
  if (degree == 0u) return;
  const float x = dir.x, y = dir.y, z = dir.z;
  b[1] = -0.4886025 * y;
  b[2] = 0.4886025 * z;
  b[3] = -0.4886025 * x;
  if (degree == 1u) return;
  precise float z2 = z * z;
  precise float t0b = -1.0925485 * z;
  precise float fc1 = x * x - y * y;
  precise float fs1 = (2.0 * x) * y;
  precise float b6 = 0.9461747 * z2 - 0.31539157;
  b[4] = 0.54627424 * fs1;
  b[5] = t0b * y;
  b[6] = b6;
  b[7] = t0b * x;
  b[8] = 0.54627424 * fc1;
  if (degree == 2u) return;
  precise float t0c = -2.285229 * z2 + 0.4570458;
  precise float t1b = 1.4453057 * z;
  precise float fc2 = x * fc1 - y * fs1;
  precise float fs2 = x * fs1 + y * fc1;
  precise float b12 = z * (1.8658817 * z2 - 1.119529);
  b[9] = -0.5900436 * fs2;
  b[10] = t1b * fs1;
  b[11] = t0c * y;
  b[12] = b12;
  b[13] = t0c * x;
  b[14] = t1b * fc1;
  b[15] = -0.5900436 * fc2;
  if (degree == 3u) return;
  precise float t0d = z * (-4.683326 * z2 + 2.0071397);
  precise float t1c = 3.3116114 * z2 - 0.47308734;
  precise float t2b = -1.7701308 * z;
  precise float fc3 = x * fc2 - y * fs2;
  precise float fs3 = x * fs2 + y * fc2;
  precise float b20 = (1.9843135 * z) * b12 - 1.0062306 * b6;
  b[16] = 0.6258358 * fs3;
  b[17] = t2b * fs2;
  b[18] = t1c * fs1;
  b[19] = t0d * y;
  b[20] = b20;
  b[21] = t0d * x;
  b[22] = t1c * fc1;
  b[23] = t2b * fc2;
  b[24] = 0.6258358 * fc3;
}

// The colour of the splat whose first coefficient value is at `base`, seen
// along the unit direction `dir`. Degrees above 4 evaluate degree 4.
vec3 eval_sh_color(uint base, uint degree, vec3 dir) {
  float b[25];
  sh_basis(dir, degree, b);
  precise vec3 colour = read_sh_coeff(base) * b[0];
  const uint count = sh_basis_count(degree);
  for (uint k = 1u; k < count; ++k) colour = colour + read_sh_coeff(base + 3u * k) * b[k];
  return colour;
}

#ifdef SH_COEFF_GRADS
// Writes the gradient v·B_k(dir) of every coefficient of the row at `base`
// (plain stores) and returns Σ_k B_k(dir)².
float sh_coeffs_grad(uint base, uint degree, vec3 dir, vec3 v) {
  float b[25];
  sh_basis(dir, degree, b);
  precise float S = 0.0;
  const uint count = sh_basis_count(degree);
  for (uint k = 0u; k < count; ++k) {
    const uint i = base + 3u * k;
    SH_COEFF_GRADS[i] = v.x * b[k];
    SH_COEFF_GRADS[i + 1u] = v.y * b[k];
    SH_COEFF_GRADS[i + 2u] = v.z * b[k];
    S = S + b[k] * b[k];
  }
  return S;
}
#endif

// The gradient of v·Σ_k B_k(dir)·c_k with respect to dir, its components
// taken as independent (the normalisation is the caller's).
vec3 sh_color_grad(uint base, uint degree, vec3 dir, vec3 v) {
  precise vec3 G = vec3(0.0);
  if (degree == 0u) return G;
  const float x = dir.x, y = dir.y, z = dir.z;
  float g[25];
  [[unroll]] for (uint k = 1u; k < 4u; ++k) g[k] = dot(read_sh_coeff(base + 3u * k), v);
  G = G + vec3(-0.4886025 * g[3], -0.4886025 * g[1], 0.4886025 * g[2]);
  if (degree == 1u) return G;
  [[unroll]] for (uint k = 4u; k < 9u; ++k) g[k] = dot(read_sh_coeff(base + 3u * k), v);
  precise float zz = z * z;
  precise float c2 = x * x - y * y;
  precise float s2 = (2.0 * x) * y;
  precise float gx2 = ((1.0925485 * y) * g[4] - (1.0925485 * z) * g[7]) + (1.0925485 * x) * g[8];
  precise float gy2 = ((1.0925485 * x) * g[4] - (1.0925485 * z) * g[5]) - (1.0925485 * y) * g[8];
  precise float gz2 = ((-1.0925485 * y) * g[5] + (1.8923494 * z) * g[6]) - (1.0925485 * x) * g[7];
  G = G + vec3(gx2, gy2, gz2);
  if (degree == 2u) return G;
  [[unroll]] for (uint k = 9u; k < 16u; ++k) g[k] = dot(read_sh_coeff(base + 3u * k), v);
  precise float q3 = -2.285229 * zz + 0.4570458;
  precise float r3 = 1.4453057 * z;
  precise float c3 = x * c2 - y * s2;
  precise float s3 = x * s2 + y * c2;
  precise float Z3 = z * (1.8658817 * zz - 1.119529);
  precise float gx3 = ((-3.5402617 * x) * y) * g[9] + ((2.0 * r3) * y) * g[10];
  gx3 = gx3 + q3 * g[13];
  gx3 = gx3 + ((2.0 * r3) * x) * g[14];
  gx3 = gx3 - (1.7701309 * c2) * g[15];
  precise float gy3 = (-1.7701309 * c2) * g[9] + ((2.0 * r3) * x) * g[10];
  gy3 = gy3 + q3 * g[11];
  gy3 = gy3 - ((2.0 * r3) * y) * g[14];
  gy3 = gy3 + ((3.5402617 * x) * y) * g[15];
  precise float gz3 = ((2.8906114 * x) * y) * g[10] - ((4.570458 * z) * y) * g[11];
  gz3 = gz3 + (5.597645 * zz - 1.119529) * g[12];
  gz3 = gz3 - ((4.570458 * z) * x) * g[13];
  gz3 = gz3 + (1.4453057 * c2) * g[14];
  G = G + vec3(gx3, gy3, gz3);
  if (degree == 3u) return G;
  [[unroll]] for (uint k = 16u; k < 25u; ++k) g[k] = dot(read_sh_coeff(base + 3u * k), v);
  precise float t4 = z * (-4.683326 * zz + 2.0071397);
  precise float u4 = 3.3116114 * zz - 0.47308734;
  precise float w4 = -1.7701308 * z;
  precise float gx4 = (2.503343 * s3) * g[16] + ((3.0 * w4) * s2) * g[17];
  gx4 = gx4 + ((2.0 * u4) * y) * g[18];
  gx4 = gx4 + t4 * g[21];
  gx4 = gx4 + ((2.0 * u4) * x) * g[22];
  gx4 = gx4 + ((3.0 * w4) * c2) * g[23];
  gx4 = gx4 + (2.503343 * c3) * g[24];
  precise float gy4 = (2.503343 * c3) * g[16] + ((3.0 * w4) * c2) * g[17];
  gy4 = gy4 + ((2.0 * u4) * x) * g[18];
  gy4 = gy4 + t4 * g[19];
  gy4 = gy4 - ((2.0 * u4) * y) * g[22];
  gy4 = gy4 - ((3.0 * w4) * s2) * g[23];
  gy4 = gy4 - (2.503343 * s3) * g[24];
  precise float dz19 = -14.049978 * zz + 2.0071397;
  precise float dz20 =
      1.9843135 * (Z3 + z * (5.597645 * zz - 1.119529)) - (1.0062306 * 1.8923494) * z;
  precise float gz4 = (-1.7701308 * s3) * g[17] + ((6.623223 * z) * s2) * g[18];
  gz4 = gz4 + (dz19 * y) * g[19];
  gz4 = gz4 + dz20 * g[20];
  gz4 = gz4 + (dz19 * x) * g[21];
  gz4 = gz4 + ((6.623223 * z) * c2) * g[22];
  gz4 = gz4 - (1.7701308 * c3) * g[23];
  G = G + vec3(gx4, gy4, gz4);
  return G;
}

#endif
