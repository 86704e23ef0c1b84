#version 450
// The Adam updates of one parameter group, one invocation per splat walking
// the splat's columns in order. Built three times from this source:
//   ADAM_DENSE      every splat, results to fresh output tensors;
//   ADAM_SELECTIVE  the visible splats only, in place, optionally applying
//                   first the steps each splat missed (catch-up);
//   ADAM_FLUSH      every splat behind `missed_until` takes its missed steps
//                   without a new gradient, in place.
// Gradients come in compact rows: row 0 zeros, row c + 1 the c-th visible
// splat. Float expressions are `precise` so that they run in the written
// order, without fused multiply-adds.
#extension GL_GOOGLE_include_directive : require
#include "../../../platform/tensor/kernel.glsl"

layout(constant_id = 10) const bool REDUCED = false;
layout(constant_id = 11) const bool NOISE = false;
layout(constant_id = 12) const bool CATCH_UP = false;

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Param { float data[]; };
#define param Param(tensor_table[0].xy).data
#define param_length tensor_table[0].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Moment1 { float data[]; };
#define moment_1 Moment1(tensor_table[1].xy).data
#define moment_1_length tensor_table[1].z
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Moment2 { float data[]; };
#define moment_2 Moment2(tensor_table[2].xy).data
#define moment_2_length tensor_table[2].z
#if defined(ADAM_DENSE)
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Grad { float data[]; };
#define grad Grad(tensor_table[3].xy).data
#define grad_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GradSq { float data[]; };
#define grad_sq GradSq(tensor_table[4].xy).data
#define grad_sq_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer CompactFromGlobal { uint data[]; };
#define compact_from_global CompactFromGlobal(tensor_table[5].xy).data
#define compact_from_global_length tensor_table[5].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Opacities { float data[]; };
#define opacities Opacities(tensor_table[6].xy).data
#define opacities_length tensor_table[6].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Visible { float data[]; };
#define visible Visible(tensor_table[7].xy).data
#define visible_length tensor_table[7].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer OutParam { float data[]; };
#define out_param OutParam(tensor_table[8].xy).data
#define out_param_length tensor_table[8].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer OutMoment1 { float data[]; };
#define out_moment_1 OutMoment1(tensor_table[9].xy).data
#define out_moment_1_length tensor_table[9].z
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer OutMoment2 { float data[]; };
#define out_moment_2 OutMoment2(tensor_table[10].xy).data
#define out_moment_2_length tensor_table[10].z
#define TENSOR_COUNT 11
#elif defined(ADAM_SELECTIVE)
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Grad { float data[]; };
#define grad Grad(tensor_table[3].xy).data
#define grad_length tensor_table[3].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GradSq { float data[]; };
#define grad_sq GradSq(tensor_table[4].xy).data
#define grad_sq_length tensor_table[4].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GlobalFromCompact { uint data[]; };
#define global_from_compact GlobalFromCompact(tensor_table[5].xy).data
#define global_from_compact_length tensor_table[5].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Opacities { float data[]; };
#define opacities Opacities(tensor_table[6].xy).data
#define opacities_length tensor_table[6].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Visible { float data[]; };
#define visible Visible(tensor_table[7].xy).data
#define visible_length tensor_table[7].z
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer LastStep { float data[]; };
#define last_step LastStep(tensor_table[8].xy).data
#define last_step_length tensor_table[8].z
#define TENSOR_COUNT 9
#elif defined(ADAM_FLUSH)
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer LastStep { float data[]; };
#define last_step LastStep(tensor_table[3].xy).data
#define last_step_length tensor_table[3].z
#define TENSOR_COUNT 4
#endif

// The binding lengths, the six catch-up scalars (not in the dense kernel),
// then the 17 words of the Adam record.
layout(push_constant) uniform Args {
  uint lengths[TENSOR_COUNT];
#if !defined(ADAM_DENSE)
  float missed_until;
  float lr_time;
  float ln_beta_1;
  float ln_beta_2;
  float lr_0_decay;
  float ln_lr_0_decay;
#endif
  uint count;
  uint width;
  float beta_1;
  float beta_2;
  float one_minus_beta_1;
  float one_minus_beta_2;
  float bias_1;
  float bias_2;
  float epsilon;
  float lr_0;
  float lr_1;
  float lr_2;
  uint split_0;
  uint split_1;
  float noise_scale;
  float noise_clamp;
  uint noise_seed;
} u;

float pow_150(float x) {
  precise float x2 = x * x;
  precise float x4 = x2 * x2;
  precise float x8 = x4 * x4;
  precise float x16 = x8 * x8;
  precise float x32 = x16 * x16;
  precise float x64 = x32 * x32;
  precise float x128 = x64 * x64;
  precise float r = x128 * x16;
  r = r * x4;
  r = r * x2;
  return r;
}

uint pcg_hash(uint x) {
  const uint state = x * 747796405u + 2891336453u;
  const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// One standard-normal value by Box-Muller; `state` moves on.
float random_normal(inout uint state) {
  const uint h1 = pcg_hash(state + 2654435769u);
  const uint h2 = pcg_hash(h1 + 2654435769u);
  precise float u1 = (float(h1 >> 8u) + 0.5) * 5.9604644775390625e-8;
  precise float u2 = (float(h2 >> 8u) + 0.5) * 5.9604644775390625e-8;
  state = h2;
  precise float r = sqrt(-2.0 * log(u1)) * cos(6.2831855 * u2);
  return r;
}

float opacity_noise_weight(float opacity, float vis) {
  precise float w = clamp(pow_150(1.0 - opacity), 0.0, 1.0) * vis * u.noise_scale;
  return w;
}

float lr_of(uint j) { return j < u.split_0 ? u.lr_0 : (j < u.split_1 ? u.lr_1 : u.lr_2); }

#if !defined(ADAM_DENSE)
// The closed form of the steps s + 1 ... missed_until: moment decays over
// all of them, the momentum moves summed over at most 128.
void catch_up_factors(float s, out float decay_1, out float decay_2, out float lr_0_sum,
                      out float plain_sum) {
  precise float k = max(u.missed_until - s, 0.0);
  decay_1 = exp(k * u.ln_beta_1);
  decay_2 = exp(k * u.ln_beta_2);
  precise float t0 = s + 1.0;
  precise float a = u.beta_1 / sqrt(u.beta_2);
  precise float b1 = exp(t0 * u.ln_beta_1);
  precise float b2 = exp(t0 * u.ln_beta_2);
  precise float ld = exp((t0 - u.lr_time) * u.ln_lr_0_decay);
  precise float lr0 = 0.0;
  precise float plain = 0.0;
  const uint n = uint(min(k, 128.0));
  precise float ratio = u.beta_1 / sqrt(u.beta_2);
  for (uint i = 0u; i < n; ++i) {
    precise float f = a * sqrt(1.0 - b2) / (1.0 - b1);
    plain = plain + f;
    lr0 = lr0 + f * ld;
    a = a * ratio;
    b1 = b1 * u.beta_1;
    b2 = b2 * u.beta_2;
    ld = ld * u.lr_0_decay;
  }
  lr_0_sum = lr0;
  plain_sum = plain;
}
#endif

#if defined(ADAM_DENSE) || defined(ADAM_SELECTIVE)
#if defined(ADAM_DENSE)
#define OUT_PARAM out_param
#define OUT_PARAM_length out_param_length
#define OUT_MOMENT_1 out_moment_1
#define OUT_MOMENT_1_length out_moment_1_length
#define OUT_MOMENT_2 out_moment_2
#define OUT_MOMENT_2_length out_moment_2_length
#else
#define OUT_PARAM param
#define OUT_PARAM_length param_length
#define OUT_MOMENT_1 moment_1
#define OUT_MOMENT_1_length moment_1_length
#define OUT_MOMENT_2 moment_2
#define OUT_MOMENT_2_length moment_2_length
#endif

// The columns of one splat: parameter and moments from `base`, gradient from
// `grad_base`. `v_reduced` and `v_old_reduced` are the splat's second moment
// after and before this step when it is kept per splat.
void update_columns(uint base, uint grad_base, float d1, float d2, float lr_0_sum,
                    float plain_sum, float v_reduced, float v_old_reduced, float w, uint state) {
  for (uint j = 0u; j < u.width; ++j) {
    const uint e = base + j;
    const float g = LOAD_CHECKED(grad, grad_base + j);
    const float m_old = LOAD_CHECKED(moment_1, e);
    const float p = LOAD_CHECKED(param, e);
    precise float m = m_old * d1 * u.beta_1 + g * u.one_minus_beta_1;
    float v = v_reduced;
    float v_old = v_old_reduced;
    if (!REDUCED) {
      v_old = LOAD_CHECKED(moment_2, e);
      precise float vv = v_old * d2 * u.beta_2 + g * g * u.one_minus_beta_2;
      v = vv;
      STORE_CHECKED(OUT_MOMENT_2, e, v);
    }
    const float lr = lr_of(j);
    precise float step = (m * u.bias_1) / (sqrt(v * u.bias_2) + u.epsilon);
    precise float p_new = p - step * lr;
#if defined(ADAM_SELECTIVE)
    if (CATCH_UP) {
      const float cu = j < u.split_0 ? lr_0_sum : plain_sum;
      p_new = p_new - (cu * lr * m_old) / (sqrt(v_old) + u.epsilon);
    }
#endif
    if (NOISE && j < 3u && w > 0.0) {
      const float z = random_normal(state);
      p_new = p_new + clamp(z * w, -u.noise_clamp, u.noise_clamp);
    }
    STORE_CHECKED(OUT_MOMENT_1, e, m);
    STORE_CHECKED(OUT_PARAM, e, p_new);
  }
}
#endif

void main() {
  const uint pos = linear_global_index();
  if (pos >= u.count) return;
#if defined(ADAM_DENSE)
  const uint i = pos;
  const uint row = LOAD_CHECKED(compact_from_global, i);
  float v = 0.0;
  if (REDUCED) {
    precise float vv = LOAD_CHECKED(moment_2, i) * u.beta_2 +
                       LOAD_CHECKED(grad_sq, row) * u.one_minus_beta_2;
    v = vv;
    STORE_CHECKED(out_moment_2, i, v);
  }
  float w = 0.0;
  uint state = 0u;
  if (NOISE) {
    w = opacity_noise_weight(LOAD_CHECKED(opacities, i), LOAD_CHECKED(visible, i));
    state = pcg_hash(i ^ u.noise_seed);
  }
  update_columns(i * u.width, row * u.width, 1.0, 1.0, 0.0, 0.0, v, 0.0, w, state);
#elif defined(ADAM_SELECTIVE)
  const uint gi = LOAD_CHECKED(global_from_compact, pos);
  const uint row = pos + 1u;
  float d1 = 1.0, d2 = 1.0, lr_0_sum = 0.0, plain_sum = 0.0;
  if (CATCH_UP) catch_up_factors(LOAD_CHECKED(last_step, gi), d1, d2, lr_0_sum, plain_sum);
  float v = 0.0, v_old = 0.0;
  if (REDUCED) {
    v_old = LOAD_CHECKED(moment_2, gi);
    precise float vv = v_old * d2 * u.beta_2 + LOAD_CHECKED(grad_sq, row) * u.one_minus_beta_2;
    v = vv;
    STORE_CHECKED(moment_2, gi, v);
  }
  float w = 0.0;
  uint state = 0u;
  if (NOISE) {
    w = opacity_noise_weight(LOAD_CHECKED(opacities, gi), LOAD_CHECKED(visible, gi));
    state = pcg_hash(gi ^ u.noise_seed);
  }
  update_columns(gi * u.width, row * u.width, d1, d2, lr_0_sum, plain_sum, v, v_old, w, state);
#elif defined(ADAM_FLUSH)
  const uint i = pos;
  const float s = LOAD_CHECKED(last_step, i);
  if (!(s < u.missed_until)) return;
  float d1, d2, lr_0_sum, plain_sum;
  catch_up_factors(s, d1, d2, lr_0_sum, plain_sum);
  float v_old_reduced = 0.0;
  if (REDUCED) {
    v_old_reduced = LOAD_CHECKED(moment_2, i);
    precise float vv = v_old_reduced * d2;
    STORE_CHECKED(moment_2, i, vv);
  }
  const uint base = i * u.width;
  for (uint j = 0u; j < u.width; ++j) {
    const uint e = base + j;
    const float m_old = LOAD_CHECKED(moment_1, e);
    float v_old = v_old_reduced;
    if (!REDUCED) {
      v_old = LOAD_CHECKED(moment_2, e);
      precise float vv = v_old * d2;
      STORE_CHECKED(moment_2, e, vv);
    }
    const float cu = j < u.split_0 ? lr_0_sum : plain_sum;
    precise float p_new =
        LOAD_CHECKED(param, e) - (cu * lr_of(j) * m_old) / (sqrt(v_old) + u.epsilon);
    STORE_CHECKED(param, e, p_new);
    precise float m_new = m_old * d1;
    STORE_CHECKED(moment_1, e, m_new);
  }
#endif
}
