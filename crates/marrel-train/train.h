// The host side of the trainer's optimiser: the Adam state of the three
// parameter groups, the group step that turns a group's state, rates and
// the step's visibility data into one `adam_step`, the optimiser step over
// the groups in the order transforms, SH coefficients, opacities, and what
// one training step does with them afterwards (the last-step record of the
// visible-only catch-up, the refine statistics).
//
// Modes: dense Adam updates every splat each step (splats out of view get a
// zero gradient and coast on their momentum); visible-only Adam updates the
// visible splats only, and with catch-up a splat coming back into view first
// takes the steps it missed, bookkept in one last-step value per splat.
//
// Everything runs on the training thread; the GPU work is queued in call
// order. Parameters and moments are moved into the operations so that the
// visible-only updates work in place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "crates/marrel-render/gaussian_splats.h"
#include "crates/marrel-train/stats.h"
#include "crates/marrel-train/step_ops.h"
#include "platform/tensor/autodiff.h"

namespace marrel::train {

struct AdamMoments {
  Tensor moment_1;  // shaped like the parameter
  Tensor moment_2;  // like the parameter, or [N, 1, ...] when reduced
};

struct AdamGroupState {
  std::optional<AdamMoments> moments;  // created by the group's first step
  uint64_t step_count = 0;             // steps since the moments were created
  bool reduced = false;                // second moment kept per splat
};

struct AdamConstants {
  float beta_1 = 0.9f, beta_2 = 0.999f, epsilon = 1e-15f;
};

enum class ParamGroup { kTransforms = 0, kShCoeffs = 1, kOpacities = 2 };

struct AdamState {
  // Indexed by ParamGroup; SH coefficients keep a reduced second moment.
  std::array<AdamGroupState, 3> groups{AdamGroupState{std::nullopt, 0, false},
                                       AdamGroupState{std::nullopt, 0, true},
                                       AdamGroupState{std::nullopt, 0, false}};
  AdamConstants constants;
  // Stored after every mark-stepped call; taken by the next step or by the
  // catch-up of all groups.
  std::optional<Tensor> pending_last_step;

  AdamGroupState& group(ParamGroup g) { return groups[static_cast<size_t>(g)]; }
  const AdamGroupState& group(ParamGroup g) const { return groups[static_cast<size_t>(g)]; }
};

// What the step's render and backward pass tell the optimiser.
struct StepVisibility {
  Tensor grad_sq;              // f32, one value per gradient row (SH group)
  Tensor compact_from_global;  // u32 [N]
  Tensor global_from_compact;  // u32, at least V entries
  Tensor opacities;            // f32 [N]
  Tensor visible;              // f32 [N]
  uint32_t visible_count = 0;  // V
};

// One Adam step of a group: creates zero moments on the first step, takes
// the bias corrections of step d + 1, and returns the updated parameter.
// With `last_step` and `visible_only` the visible splats catch up first.
Tensor group_step(Tensor param, Tensor grad, AdamGroupState& state,
                  const GroupLrSettings& rates, const AdamConstants& constants,
                  const StepVisibility& vis, const std::optional<MeanNoise>& noise,
                  const std::optional<Tensor>& last_step, bool visible_only);

// The group steps of transforms (with `noise`), SH coefficients and
// opacities, each with the gradient `grads` holds for it; a group without a
// gradient keeps its parameter and step count. Indexed by ParamGroup.
render::Splats optimizer_step(render::Splats splats, platform::tensor::Gradients& grads,
                              AdamState& state, const std::array<GroupLrSettings, 3>& rates,
                              const StepVisibility& vis, const std::optional<MeanNoise>& noise,
                              const std::optional<Tensor>& last_step, bool visible_only);

// The position noise of trainer step `step` (the first step is 1): present
// while step ≤ min(total_steps, growth_stop_iter), scaled by the step's mean
// rate times `mean_noise_weight`, clamped at twice the median half-extent,
// seeded with noise_seed + step · 0x9E3779B9 (wrapping).
std::optional<MeanNoise> step_mean_noise(uint32_t step, uint32_t total_steps,
                                         uint32_t growth_stop_iter, double mean_lr,
                                         float mean_noise_weight,
                                         const std::array<float, 3>& half_extents,
                                         uint32_t noise_seed);

// The last-step record one step uses under visible-only Adam with catch-up:
// the pending one (taken), else a fresh one holding the transforms group's
// step count (0 without moments) for each of `num_splats` splats.
Tensor last_step_in_use(AdamState& state, uint64_t num_splats, const Device& device);

struct OptimizerStepInputs {
  StepVisibility visibility;
  Tensor refine_weight;  // f32, one value per gradient row
  Tensor max_radius;     // f32 [N]
  std::array<GroupLrSettings, 3> rates;
  std::optional<MeanNoise> noise;
  bool visible_only_adam = false;
  bool visible_adam_catch_up = false;
};

// What one training step does after its backward pass: creates the Adam
// state when absent, puts a last-step record in use (visible-only Adam with
// catch-up), runs the optimiser step, marks the visible splats with the
// transforms group's new step count and keeps the record pending, and folds
// the step into the refine statistics.
render::Splats optimizer_training_step(render::Splats splats,
                                       platform::tensor::Gradients& grads,
                                       std::optional<AdamState>& state,
                                       std::optional<RefineStats>& stats,
                                       const OptimizerStepInputs& in);

// Brings one group up to date: every splat takes the steps it missed since
// its entry in `last_step` (adam_flush). A group without moments gets its
// parameter back unchanged; the step count and the record stay as they are.
Tensor catch_up_param_group(const AdamConstants& constants, const GroupLrSettings& rates,
                            Tensor param, const Tensor& last_step, AdamGroupState& state);

// The catch-up of all groups, whenever the whole splat set must be current:
// with a pending last-step record, takes it and flushes transforms, SH
// coefficients and opacities in turn; otherwise does nothing.
render::Splats catch_up_all_groups(render::Splats splats, AdamState& state,
                                   const std::array<GroupLrSettings, 3>& rates);

// A moment tensor (rank 1 to 3, one row per splat) for a refinement that
// adds k splats: the rows at `indices` (k u32 or i32 entries) become zero
// and k zero rows are appended.
Tensor reset_and_extend_moments(const Tensor& moment, uint64_t k, const Device& device,
                                const Tensor& indices);

}  // namespace marrel::train
