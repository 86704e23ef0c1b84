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

#ifdef SH_COEFF_GRADS
// Stores v_colour·basis for the coefficient at `index`; returns basis².
float write_sh_coeff_grad(uint index, vec3 v_colour, float basis) {
  SH_COEFF_GRADS[index] = v_colour.x * basis;
  SH_COEFF_GRADS[index + 1u] = v_colour.y * basis;
  SH_COEFF_GRADS[index + 2u] = v_colour.z * basis;
  return basis * basis;
}
#endif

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

#endif
