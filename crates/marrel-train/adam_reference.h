// CPU references of the optimiser kernels for the tests: the same f32
// arithmetic in the same order, on host arrays.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "crates/marrel-train/step_ops.h"

namespace marrel::train::reference {

// Squaring seven times gives x^128, and 128 + 16 + 4 + 2 = 150. The order of the products matters:
// f32 multiplication is not associative, so another grouping could change the last bits.
inline float Pow150(float x) {
  const float x2 = x * x, x4 = x2 * x2, x8 = x4 * x4, x16 = x8 * x8, x32 = x16 * x16,
              x64 = x32 * x32, x128 = x64 * x64;
  return ((x128 * x16) * x4) * x2;
}

// Unsigned arithmetic wraps modulo 2^32 by design. The top four bits of `state` choose a shift of
// 4 to 19, so the shift stays below the word width.
inline uint32_t PcgHash(uint32_t x) {
  const uint32_t state = x * 747796405u + 2891336453u;
  const uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// Box-Muller from two chained hashes. The half added to each 24-bit integer keeps u1 at 2^-25 or
// more, so the logarithm is finite even when h1 >> 8 is 0. Storing h2 in `state` makes the next
// call draw a new value.
inline float RandomNormal(uint32_t& state) {
  const uint32_t h1 = PcgHash(state + 2654435769u);
  const uint32_t h2 = PcgHash(h1 + 2654435769u);
  const float u1 = (static_cast<float>(h1 >> 8) + 0.5f) * 5.9604644775390625e-8f;
  const float u2 = (static_cast<float>(h2 >> 8) + 0.5f) * 5.9604644775390625e-8f;
  state = h2;
  return std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
}

inline float NoiseWeight(float opacity, float vis, const AdamUniforms& u) {
  return std::clamp(Pow150(1.0f - opacity), 0.0f, 1.0f) * vis * u.noise_scale;
}

inline float Lr(uint32_t j, const AdamUniforms& u) {
  return j < u.split_0 ? u.lr_0 : (j < u.split_1 ? u.lr_1 : u.lr_2);
}

// The defaults are neutral: decays of 1 and sums of 0 turn the catch-up terms into a plain update.
struct CatchUp {
  float decay_1 = 1, decay_2 = 1, lr_0_sum = 0, plain_sum = 0;
};

// Replays in closed form the steps after `s` up to `missed_until`, taking the gradient as zero.
// With s = 10 and missed_until = 13, k is 3 and the steps are t = 11, 12 and 13. A splat that is
// up to date has k = 0 and gets the neutral factors.
inline CatchUp CatchUpFactors(float s, const AdamUniforms& u, const CatchUpUniforms& c) {
  CatchUp f;
  const float k = std::max(c.missed_until - s, 0.0f);
  f.decay_1 = std::exp(k * c.ln_beta_1);
  f.decay_2 = std::exp(k * c.ln_beta_2);
  const float t0 = s + 1.0f;
  // Without a gradient, each step scales moment_1 by beta_1 and the root of moment_2 by
  // sqrt(beta_2), so their quotient shrinks by this ratio per step.
  const float ratio = u.beta_1 / std::sqrt(u.beta_2);
  float a = ratio;
  float b1 = std::exp(t0 * c.ln_beta_1), b2 = std::exp(t0 * c.ln_beta_2);
  float ld = std::exp((t0 - c.lr_time) * c.ln_lr_0_decay);
  // The sums stop after 128 terms, while the decays above use the whole k: 200 missed steps decay
  // 200 times but add only 128 terms.
  const auto n = static_cast<uint32_t>(std::min(k, 128.0f));
  for (uint32_t i = 0; i < n; ++i) {
    const float t = a * std::sqrt(1.0f - b2) / (1.0f - b1);
    f.plain_sum += t;
    f.lr_0_sum += t * ld;
    a *= ratio;
    b1 *= u.beta_1;
    b2 *= u.beta_2;
    ld *= c.lr_0_decay;
  }
  return f;
}

// `param` and `moment_1` hold `width` values per splat. `moment_2` does too, except in reduced
// mode, where it holds one value per splat.
struct Group {
  std::vector<float> param, moment_1, moment_2;
};

// The columns of one splat; writes to `out` (may be `in`).
inline void UpdateColumns(const Group& in, Group& out, const std::vector<float>& grad,
                          uint32_t base, uint32_t grad_base, const CatchUp& f, bool catch_up,
                          bool reduced, float v_red, float v_old_red, float w, uint32_t state,
                          bool noise, const AdamUniforms& u) {
  for (uint32_t j = 0; j < u.width; ++j) {
    const uint32_t e = base + j;
    const float g = grad[grad_base + j];
    // Old values are read before anything is stored, because `out` may alias `in`.
    const float m_old = in.moment_1[e];
    const float p = in.param[e];
    const float m = m_old * f.decay_1 * u.beta_1 + g * u.one_minus_beta_1;
    // In reduced mode the caller has already updated and stored the shared second moment; the
    // columns only read it.
    float v = v_red, v_old = v_old_red;
    if (!reduced) {
      v_old = in.moment_2[e];
      v = v_old * f.decay_2 * u.beta_2 + g * g * u.one_minus_beta_2;
      out.moment_2[e] = v;
    }
    const float lr = Lr(j, u);
    const float step = (m * u.bias_1) / (std::sqrt(v * u.bias_2) + u.epsilon);
    float p_new = p - step * lr;
    if (catch_up) {
      // The sums already contain the powers of the decay and the bias terms, so they multiply the
      // old moments, not the decayed ones.
      const float cu = j < u.split_0 ? f.lr_0_sum : f.plain_sum;
      p_new = p_new - (cu * lr * m_old) / (std::sqrt(v_old) + u.epsilon);
    }
    // `state` is this splat's own copy and advances with each draw, so the three columns get
    // different noise.
    if (noise && j < 3 && w > 0.0f) {
      const float z = RandomNormal(state);
      p_new += std::clamp(z * w, -u.noise_clamp, u.noise_clamp);
    }
    out.moment_1[e] = m;
    out.param[e] = p_new;
  }
}

inline Group AdamDense(const Group& in, const std::vector<float>& grad,
                       const std::vector<float>& grad_sq,
                       const std::vector<uint32_t>& compact_from_global,
                       const std::vector<float>& opacities, const std::vector<float>& visible,
                       const AdamUniforms& u, bool reduced, bool noise) {
  // The copy lets every read come from `in`, leaving the input group unchanged.
  Group out = in;
  for (uint32_t i = 0; i < u.count; ++i) {
    const uint32_t row = compact_from_global[i];
    float v = 0;
    if (reduced) {
      v = in.moment_2[i] * u.beta_2 + grad_sq[row] * u.one_minus_beta_2;
      out.moment_2[i] = v;
    }
    float w = 0;
    uint32_t state = 0;
    if (noise) {
      w = NoiseWeight(opacities[i], visible[i], u);
      // The seed uses the global index, as AdamSelective does, so a splat draws the same noise in
      // both.
      state = PcgHash(i ^ u.noise_seed);
    }
    UpdateColumns(in, out, grad, i * u.width, row * u.width, CatchUp{}, false, reduced, v, 0, w,
                  state, noise, u);
  }
  return out;
}

// Updates in place only the splats listed in `global_from_compact`. A repeated index would be
// updated twice, and `last_step` is read but not advanced.
inline void AdamSelective(Group& g, const std::vector<float>& grad,
                          const std::vector<float>& grad_sq,
                          const std::vector<uint32_t>& global_from_compact,
                          const std::vector<float>& opacities, const std::vector<float>& visible,
                          const std::vector<float>& last_step, const AdamUniforms& u,
                          const CatchUpUniforms& c, bool reduced, bool noise, bool catch_up) {
  for (uint32_t pos = 0; pos < u.count; ++pos) {
    const uint32_t gi = global_from_compact[pos];
    // Gradient rows start at 1 here: position 0 reads row 1, and row 0 is used by no listed splat.
    const uint32_t row = pos + 1;
    const CatchUp f = catch_up ? CatchUpFactors(last_step[gi], u, c) : CatchUp{};
    float v = 0, v_old = 0;
    if (reduced) {
      // The old value is kept before the overwrite, since the catch-up term divides by its root.
      v_old = g.moment_2[gi];
      v = v_old * f.decay_2 * u.beta_2 + grad_sq[row] * u.one_minus_beta_2;
      g.moment_2[gi] = v;
    }
    float w = 0;
    uint32_t state = 0;
    if (noise) {
      w = NoiseWeight(opacities[gi], visible[gi], u);
      state = PcgHash(gi ^ u.noise_seed);
    }
    UpdateColumns(g, g, grad, gi * u.width, row * u.width, f, catch_up, reduced, v, v_old, w,
                  state, noise, u);
  }
}

// Applies only the missed steps, with no gradient term. `last_step` stays as it was, so a second
// flush with the same values would apply them again.
inline void AdamFlush(Group& g, const std::vector<float>& last_step, const AdamUniforms& u,
                      const CatchUpUniforms& c, bool reduced) {
  for (uint32_t i = 0; i < u.count; ++i) {
    const float s = last_step[i];
    if (!(s < c.missed_until)) continue;
    const CatchUp f = CatchUpFactors(s, u, c);
    float v_old_red = 0;
    if (reduced) {
      v_old_red = g.moment_2[i];
      g.moment_2[i] = v_old_red * f.decay_2;
    }
    for (uint32_t j = 0; j < u.width; ++j) {
      const uint32_t e = i * u.width + j;
      const float m_old = g.moment_1[e];
      float v_old = v_old_red;
      if (!reduced) {
        v_old = g.moment_2[e];
        g.moment_2[e] = v_old * f.decay_2;
      }
      const float cu = j < u.split_0 ? f.lr_0_sum : f.plain_sum;
      // The parameter moves first, from the undecayed moments; the first moment is decayed only
      // afterwards.
      g.param[e] = g.param[e] - (cu * Lr(j, u) * m_old) / (std::sqrt(v_old) + u.epsilon);
      g.moment_1[e] = m_old * f.decay_1;
    }
  }
}

}  // namespace marrel::train::reference
