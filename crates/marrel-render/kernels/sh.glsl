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


// The colour of the splat whose first coefficient value is at `base`, seen
// along the unit direction `dir`. Degrees above 4 evaluate degree 4.
vec3 eval_sh_color(uint base, uint degree, vec3 dir) {
  precise vec3 colour = read_sh_coeff(base) * 0.2820948;
  if (degree == 0u) return colour;
  const float x = dir.x, y = dir.y, z = dir.z;
  precise float b1 = -0.4886025 * y;
  precise float b2 = 0.4886025 * z;
  precise float b3 = -0.4886025 * x;
  colour = colour + read_sh_coeff(base + 3u) * b1;
  colour = colour + read_sh_coeff(base + 6u) * b2;
  colour = colour + read_sh_coeff(base + 9u) * b3;
  if (degree == 1u) return colour;
  precise float z2 = z * z;
  precise float t0b = -1.0925485 * z;
  precise float fc1 = x * x - y * y;
  precise float fs1 = (2.0 * x) * y;
  precise float b4 = 0.54627424 * fs1;
  precise float b5 = t0b * y;
  precise float b6 = 0.9461747 * z2 - 0.31539157;
  precise float b7 = t0b * x;
  precise float b8 = 0.54627424 * fc1;
  colour = colour + read_sh_coeff(base + 12u) * b4;
  colour = colour + read_sh_coeff(base + 15u) * b5;
  colour = colour + read_sh_coeff(base + 18u) * b6;
  colour = colour + read_sh_coeff(base + 21u) * b7;
  colour = colour + read_sh_coeff(base + 24u) * b8;
  if (degree == 2u) return colour;
  precise float t0c = -2.285229 * z2 + 0.4570458;
  precise float t1b = 1.4453057 * z;
  precise float fc2 = x * fc1 - y * fs1;
  precise float fs2 = x * fs1 + y * fc1;
  precise float b9 = -0.5900436 * fs2;
  precise float b10 = t1b * fs1;
  precise float b11 = t0c * y;
  precise float b12 = z * (1.8658817 * z2 - 1.119529);
  precise float b13 = t0c * x;
  precise float b14 = t1b * fc1;
  precise float b15 = -0.5900436 * fc2;
  colour = colour + read_sh_coeff(base + 27u) * b9;
  colour = colour + read_sh_coeff(base + 30u) * b10;
  colour = colour + read_sh_coeff(base + 33u) * b11;
  colour = colour + read_sh_coeff(base + 36u) * b12;
  colour = colour + read_sh_coeff(base + 39u) * b13;
  colour = colour + read_sh_coeff(base + 42u) * b14;
  colour = colour + read_sh_coeff(base + 45u) * b15;
  if (degree == 3u) return colour;
  precise float t0d = z * (-4.683326 * z2 + 2.0071397);
  precise float t1c = 3.3116114 * z2 - 0.47308734;
  precise float t2b = -1.7701308 * z;
  precise float fc3 = x * fc2 - y * fs2;
  precise float fs3 = x * fs2 + y * fc2;
  precise float b16 = 0.6258358 * fs3;
  precise float b17 = t2b * fs2;
  precise float b18 = t1c * fs1;
  precise float b19 = t0d * y;
  precise float b20 = (1.9843135 * z) * b12 - 1.0062306 * b6;
  precise float b21 = t0d * x;
  precise float b22 = t1c * fc1;
  precise float b23 = t2b * fc2;
  precise float b24 = 0.6258358 * fc3;
  colour = colour + read_sh_coeff(base + 48u) * b16;
  colour = colour + read_sh_coeff(base + 51u) * b17;
  colour = colour + read_sh_coeff(base + 54u) * b18;
  colour = colour + read_sh_coeff(base + 57u) * b19;
  colour = colour + read_sh_coeff(base + 60u) * b20;
  colour = colour + read_sh_coeff(base + 63u) * b21;
  colour = colour + read_sh_coeff(base + 66u) * b22;
  colour = colour + read_sh_coeff(base + 69u) * b23;
  colour = colour + read_sh_coeff(base + 72u) * b24;
  return colour;
}

#ifdef SH_COEFF_GRADS
// Stores v_colour·basis for the coefficient at `index`; returns basis².
float write_sh_coeff_grad(uint index, vec3 v_colour, float basis) {
  SH_COEFF_GRADS[index] = v_colour.x * basis;
  SH_COEFF_GRADS[index + 1u] = v_colour.y * basis;
  SH_COEFF_GRADS[index + 2u] = v_colour.z * basis;
  precise float sq = basis * basis;
  return sq;
}

// Writes the gradient v·B_k(dir) of every coefficient of the row at `base`
// and returns Σ_k B_k(dir)².
float sh_coeffs_grad(uint base, uint degree, vec3 dir, vec3 v) {
  precise float S = write_sh_coeff_grad(base, v, 0.2820948);
  if (degree == 0u) return S;
  const float x = dir.x, y = dir.y, z = dir.z;
  S = S + write_sh_coeff_grad(base + 3u, v, -0.4886025 * y);
  S = S + write_sh_coeff_grad(base + 6u, v, 0.4886025 * z);
  S = S + write_sh_coeff_grad(base + 9u, v, -0.4886025 * x);
  if (degree == 1u) return S;
  precise float zz = z * z;
  precise float p2 = -1.0925485 * z;
  precise float c2 = x * x - y * y;
  precise float s2 = (2.0 * x) * y;
  precise float Z2 = 0.9461747 * zz - 0.31539157;
  precise float b[9];
  b[0] = 0.54627424 * s2;
  b[1] = p2 * y;
  b[2] = Z2;
  b[3] = p2 * x;
  b[4] = 0.54627424 * c2;
  [[unroll]] for (uint k = 0u; k < 5u; ++k) S = S + write_sh_coeff_grad(base + 12u + 3u * k, v, b[k]);
  if (degree == 2u) return S;
  precise float q3 = -2.285229 * zz + 0.4570458;
  precise float r3 = 1.4453057 * z;
  precise float c3 = x * c2 - y * s2;
  precise float s3 = x * s2 + y * c2;
  precise float Z3 = z * (1.8658817 * zz - 1.119529);
  b[0] = -0.5900436 * s3;
  b[1] = r3 * s2;
  b[2] = q3 * y;
  b[3] = Z3;
  b[4] = q3 * x;
  b[5] = r3 * c2;
  b[6] = -0.5900436 * c3;
  [[unroll]] for (uint k = 0u; k < 7u; ++k) S = S + write_sh_coeff_grad(base + 27u + 3u * k, v, b[k]);
  if (degree == 3u) return S;
  precise float t4 = z * (-4.683326 * zz + 2.0071397);
  precise float u4 = 3.3116114 * zz - 0.47308734;
  precise float w4 = -1.7701308 * z;
  precise float c4 = x * c3 - y * s3;
  precise float s4 = x * s3 + y * c3;
  b[0] = 0.6258358 * s4;
  b[1] = w4 * s3;
  b[2] = u4 * s2;
  b[3] = t4 * y;
  b[4] = (1.9843135 * z) * Z3 - 1.0062306 * Z2;
  b[5] = t4 * x;
  b[6] = u4 * c2;
  b[7] = w4 * c3;
  b[8] = 0.6258358 * c4;
  [[unroll]] for (uint k = 0u; k < 9u; ++k) S = S + write_sh_coeff_grad(base + 48u + 3u * k, v, b[k]);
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
