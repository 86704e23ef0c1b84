// The optimiser's step operations on the GPU: one Adam step of a parameter
// group (dense, or visible-only in place with an optional catch-up of the
// steps a splat missed), the flush of all missed steps, the last-step record
// of the visible splats, and the refine statistics of one step.
//
// Shapes: N splats (rows of a parameter), W values per splat, V visible
// splats. Gradients come in compact rows: (V + 1) rows of W values, row 0
// zeros, row c + 1 the c-th visible splat. `compact_from_global` [N] gives a
// splat's gradient row (0 when not visible), `global_from_compact` (at least
// V entries) a visible position's splat.
//
// Every operation takes its tensors by value and checks them with the frame
// of op_frame.h; a shape that does not fit is an internal fault. Tensors
// updated in place are used directly when moved in exclusively, else copied
// first (with one warning per process).
//
// Step numbers travel as f32 and are exact below 2^24. The catch-up sums at
// most 128 missed steps in closed form but decays the moments by all of
// them, so a splat out of view for longer coasts less far than dense Adam
// would have carried it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "crates/marrel-train/op_frame.h"

namespace marrel::train {

// A group's learning rates of one step: column c uses lr_0 when c < split_0,
// lr_1 when c < split_1, else lr_2; lr_0 decays by lr_0_decay per step.
struct GroupLrSettings {
  uint32_t split_0 = 0xFFFFFFFFu;
  uint32_t split_1 = 0xFFFFFFFFu;
  float lr_0 = 0, lr_1 = 0, lr_2 = 0;
  float lr_0_decay = 1;
};

// Position noise of one step (first three columns only).
struct MeanNoise {
  float noise_scale = 0;
  float noise_clamp = 0;
  uint32_t noise_seed = 0;
};

struct AdamStepSettings {
  std::optional<MeanNoise> noise;
  bool catch_up = false;
  uint32_t missed_until = 0;  // the group's step count before this step
  uint32_t lr_time = 0;       // the group's step count after this step
  float beta_1 = 0.9f, beta_2 = 0.999f, epsilon = 1e-15f;
  float bias_1 = 1, bias_2 = 1;
  GroupLrSettings rates;
  uint32_t visible_count = 0;
  bool reduced = false;
  bool selective = false;
};

struct AdamFlushSettings {
  float beta_1 = 0.9f, beta_2 = 0.999f, epsilon = 1e-15f;
  GroupLrSettings rates;
  uint32_t step = 0;
  bool reduced = false;
};

// The record every Adam kernel reads, 17 words in this order.
struct AdamUniforms {
  uint32_t count = 0;
  uint32_t width = 0;
  float beta_1 = 0, beta_2 = 0;
  float one_minus_beta_1 = 0, one_minus_beta_2 = 0;
  float bias_1 = 1, bias_2 = 1;
  float epsilon = 0;
  float lr_0 = 0, lr_1 = 0, lr_2 = 0;
  uint32_t split_0 = 0, split_1 = 0;
  float noise_scale = 0, noise_clamp = 0;
  uint32_t noise_seed = 0;
};
static_assert(sizeof(AdamUniforms) == 17 * 4);

// What the visible-only and flush kernels need to apply missed steps.
struct CatchUpUniforms {
  float missed_until = 0;
  float lr_time = 0;
  float ln_beta_1 = 0, ln_beta_2 = 0;
  float lr_0_decay = 1;
  float ln_lr_0_decay = 0;
};

// The records as the launchers fill them (count = V when selective, else N).
AdamUniforms adam_step_uniforms(const AdamStepSettings& s, uint32_t num_splats, uint32_t width);
CatchUpUniforms adam_step_catch_up(const AdamStepSettings& s);
AdamUniforms adam_flush_uniforms(const AdamFlushSettings& s, uint32_t num_splats, uint32_t width);
CatchUpUniforms adam_flush_catch_up(const AdamFlushSettings& s);

struct AdamStepResult {
  Tensor param, moment_1, moment_2;
};

// One Adam step of a group. Dense: every splat, fresh outputs; selective:
// the V visible splats, in place. `last_step` is read only with catch-up
// (callers without one pass `visible` there). N = 0 returns the inputs.
AdamStepResult adam_step(OpInput param, OpInput moment_1, OpInput moment_2, OpInput grad,
                         OpInput grad_sq, OpInput compact_from_global,
                         OpInput global_from_compact, OpInput opacities, OpInput visible,
                         OpInput last_step, const AdamStepSettings& settings);

// Applies, in place, the steps every splat missed up to `settings.step`;
// `last_step` is only read. N = 0 returns the inputs.
AdamStepResult adam_flush(OpInput param, OpInput moment_1, OpInput moment_2, OpInput last_step,
                          const AdamFlushSettings& settings);

// Sets, in place, the last step of the splats global_from_compact[0..count)
// to f32(step).
Tensor mark_stepped(OpInput last_step, OpInput global_from_compact, uint32_t count,
                    uint32_t step);

// The refine statistics [N, 3] after one more step: column 0 the largest
// refine weight (through the compact row), column 1 the summed visibility,
// column 2 the largest screen extent. `stats` is only read.
Tensor refine_stats(OpInput stats, OpInput compact_from_global, OpInput refine_weight,
                    OpInput visible, OpInput max_radius);

}  // namespace marrel::train
