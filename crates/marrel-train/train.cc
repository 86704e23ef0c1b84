/*
 * Advances the splat parameters by one Adam step per training iteration and keeps what lasts
 * between iterations: moments, step counts and a per-splat record of the last step.
 * optimizer_training_step takes or makes that record, steps the groups that have a gradient, marks
 * the visible splats and then folds the refine statistics. catch_up_all_groups uses up the record
 * to bring splats that were out of view to the present step. Tensors are moved out of the state
 * and back around the kernel calls, so that they can be updated in place.
 */
#include "crates/marrel-train/train.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "crates/marrel-error/error.h"
#include "platform/log/log.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;

constexpr const char* kTarget = "marrel_train::train";

// The member pointer lets one loop handle all groups. State and rates are indexed by the enum
// value, not by the position in kGroups.
struct GroupSlot {
  ParamGroup group;
  pt::Param mr::Splats::*field;
  const char* span;
};

constexpr GroupSlot kGroups[] = {
    {ParamGroup::kTransforms, &mr::Splats::transforms, "Transforms step"},
    {ParamGroup::kShCoeffs, &mr::Splats::sh_coeffs, "SH Coeffs step"},
    {ParamGroup::kOpacities, &mr::Splats::raw_opacities, "Opacity step"},
};

// The parameter's tensor, with the record's own handle dropped so that the
// tensor can be updated in place when nobody else holds it.
Tensor TakeValue(pt::Param& field) {
  // The handle is taken before the field is overwritten. Afterwards the field holds a placeholder,
  // so the caller must store a new value.
  Tensor value = field.value().tensor();
  field = field.WithValue(pt::Placeholder(value.device()));
  return value;
}

uint32_t StepU32(uint64_t count) {
  // Faults instead of wrapping: a count of 4294967296 would otherwise turn into step 0.
  if (count > UINT32_MAX) Fault("an Adam step count exceeds 32 bits");
  return static_cast<uint32_t>(count);
}

}  // namespace

// Runs one step for a single group. The moments leave the state for the call and return with the
// result, and the step count advances only after the kernel call has returned.
Tensor group_step(Tensor param, Tensor grad, AdamGroupState& state,
                  const GroupLrSettings& rates, const AdamConstants& constants,
                  const StepVisibility& vis, const std::optional<MeanNoise>& noise,
                  const std::optional<Tensor>& last_step, bool visible_only) {
  uint64_t d = 0;
  // Without moments the group starts over at step 1, whatever step_count says.
  if (!state.moments) {
    pt::Shape second = param.shape();
    // Keeps the row count and sets the other dimensions to 1: {n, 45} becomes {n, 1}.
    if (state.reduced) std::fill(second.begin() + 1, second.end(), 1);
    state.moments = AdamMoments{Tensor::Zeros(param.device(), param.shape(), pt::DType::kF32),
                                Tensor::Zeros(param.device(), second, pt::DType::kF32)};
  } else {
    d = state.step_count;
  }
  const float t = static_cast<float>(static_cast<int32_t>(d + 1));
  AdamStepSettings s;
  s.noise = noise;
  s.catch_up = last_step.has_value() && visible_only;
  if (s.catch_up) {
    // With d = 4 steps done, this is step 5: a splat last stepped at 2 makes up 3 and 4, and the
    // given rate counts as that of step 5.
    s.missed_until = StepU32(d);
    s.lr_time = StepU32(d + 1);
  }
  s.beta_1 = constants.beta_1;
  s.beta_2 = constants.beta_2;
  s.epsilon = constants.epsilon;
  // At the first step t is 1, so a beta_1 of 0.9 gives a factor of 10.
  s.bias_1 = 1.0f / (1.0f - powf(constants.beta_1, t));
  s.bias_2 = 1.0f / (1.0f - powf(constants.beta_2, t));
  s.rates = rates;
  s.visible_count = vis.visible_count;
  s.reduced = state.reduced;
  s.selective = visible_only;
  // The kernel call needs a tensor here even without catch-up; `visible` fills the place.
  const Tensor& record = s.catch_up ? *last_step : vis.visible;
  AdamMoments moments = std::move(*state.moments);
  state.moments.reset();
  AdamStepResult r = adam_step(std::move(param), std::move(moments.moment_1),
                               std::move(moments.moment_2), std::move(grad), vis.grad_sq,
                               vis.compact_from_global, vis.global_from_compact, vis.opacities,
                               vis.visible, record, s);
  state.moments = AdamMoments{std::move(r.moment_1), std::move(r.moment_2)};
  state.step_count = d + 1;
  return std::move(r.param);
}

mr::Splats optimizer_step(mr::Splats splats, pt::Gradients& grads, AdamState& state,
                          const std::array<GroupLrSettings, 3>& rates, const StepVisibility& vis,
                          const std::optional<MeanNoise>& noise,
                          const std::optional<Tensor>& last_step, bool visible_only) {
  for (const GroupSlot& slot : kGroups) {
    platform::log::Trace(kTarget, "{}", slot.span);
    pt::Param& field = splats.*slot.field;
    // The gradient is looked up by the field's present value, so this must come before TakeValue
    // replaces it. A group without a gradient keeps its value, moments and step count.
    std::optional<Tensor> grad = grads.Remove(field.value());
    if (!grad) continue;
    const size_t g = static_cast<size_t>(slot.group);
    // Only the transforms receive the noise.
    Tensor updated = group_step(TakeValue(field), std::move(*grad), state.groups[g], rates[g],
                                state.constants, vis,
                                slot.group == ParamGroup::kTransforms ? noise : std::nullopt,
                                last_step, visible_only);
    field = field.WithValue(updated);
  }
  return splats;
}

std::optional<MeanNoise> step_mean_noise(uint32_t step, uint32_t total_steps,
                                         uint32_t growth_stop_iter, double mean_lr,
                                         float mean_noise_weight,
                                         const std::array<float, 3>& half_extents,
                                         uint32_t noise_seed) {
  // The limit is inclusive: with limits 100 and 80, step 80 still gets noise and step 81 does not.
  if (step > std::min(total_steps, growth_stop_iter)) return std::nullopt;
  std::array<float, 3> sorted = half_extents;
  std::sort(sorted.begin(), sorted.end());
  MeanNoise noise;
  noise.noise_scale = static_cast<float>(mean_lr) * mean_noise_weight;
  // Twice the middle half extent: {3, 1, 2} sorts to {1, 2, 3} and gives 4.
  noise.noise_clamp = 2.0f * sorted[1];
  // Wraps modulo 2^32. The multiplier is odd, so different steps get different seeds.
  noise.noise_seed = noise_seed + step * 0x9E3779B9u;
  return noise;
}

// Moves the record out of the state, which holds none until the caller stores the marked one.
Tensor last_step_in_use(AdamState& state, uint64_t num_splats, const Device& device) {
  if (state.pending_last_step) {
    Tensor record = std::move(*state.pending_last_step);
    state.pending_last_step.reset();
    return record;
  }
  const AdamGroupState& transforms = state.group(ParamGroup::kTransforms);
  // With no record, the splats count as up to date: after 5 steps all entries are 5 and the next
  // step finds nothing missed. Without moments the count is 0, matching group_step's fresh start.
  const double count = transforms.moments ? static_cast<float>(transforms.step_count) : 0.0;
  return pt::Full(device, {num_splats}, count, pt::DType::kF32);
}

mr::Splats optimizer_training_step(mr::Splats splats, pt::Gradients& grads,
                                   std::optional<AdamState>& state,
                                   std::optional<RefineStats>& stats,
                                   const OptimizerStepInputs& in) {
  if (!state) state.emplace();
  // Size and device are read before `splats` is moved into the step.
  const uint64_t n = splats.num_splats();
  const Device device = splats.transforms.value().device();
  std::optional<Tensor> record;
  if (in.visible_only_adam && in.visible_adam_catch_up) {
    record = last_step_in_use(*state, n, device);
  }
  splats = optimizer_step(std::move(splats), grads, *state, in.rates, in.visibility, in.noise,
                          record, in.visible_only_adam);
  if (record) {
    const AdamGroupState& transforms = state->group(ParamGroup::kTransforms);
    // Read after the step, so the visible splats are marked with the step just taken. One record
    // serves all groups, and the transforms' count stands for them.
    const uint32_t step = transforms.moments ? StepU32(transforms.step_count) : 0;
    state->pending_last_step = mark_stepped(std::move(*record), in.visibility.global_from_compact,
                                            in.visibility.visible_count, step);
  }
  gather_refine_stats(stats, n, device, in.visibility.compact_from_global, in.refine_weight,
                      in.visibility.visible, in.max_radius);
  return splats;
}

// Replays for one group the steps that each splat missed. With step_count 10, a splat recorded at
// 7 makes up 8, 9 and 10.
Tensor catch_up_param_group(const AdamConstants& constants, const GroupLrSettings& rates,
                            Tensor param, const Tensor& last_step, AdamGroupState& state) {
  if (!state.moments) return param;
  AdamFlushSettings s;
  s.beta_1 = constants.beta_1;
  s.beta_2 = constants.beta_2;
  s.epsilon = constants.epsilon;
  s.rates = rates;
  s.step = StepU32(state.step_count);
  s.reduced = state.reduced;
  AdamMoments moments = std::move(*state.moments);
  state.moments.reset();
  AdamStepResult r = adam_flush(std::move(param), std::move(moments.moment_1),
                                std::move(moments.moment_2), last_step, s);
  state.moments = AdamMoments{std::move(r.moment_1), std::move(r.moment_2)};
  return std::move(r.param);
}

mr::Splats catch_up_all_groups(mr::Splats splats, AdamState& state,
                               const std::array<GroupLrSettings, 3>& rates) {
  if (!state.pending_last_step) return splats;
  // The record is used up here; if it stayed, a later catch-up would replay the same steps again.
  const Tensor record = std::move(*state.pending_last_step);
  state.pending_last_step.reset();
  for (const GroupSlot& slot : kGroups) {
    const size_t g = static_cast<size_t>(slot.group);
    // Checked before TakeValue, so a group that never stepped keeps its field untouched.
    if (!state.groups[g].moments) continue;
    pt::Param& field = splats.*slot.field;
    field = field.WithValue(catch_up_param_group(state.constants, rates[g], TakeValue(field),
                                                 record, state.groups[g]));
  }
  return splats;
}

// Zeroes the rows in `indices` and appends k zero rows. The same zero block serves both, so
// `indices` must name k rows: a {5, 10} moment with indices {1, 3} and k = 2 becomes {7, 10}, with
// rows 1, 3, 5 and 6 zero.
Tensor reset_and_extend_moments(const Tensor& moment, uint64_t k, const Device& device,
                                const Tensor& indices) {
  if (moment.rank() < 1 || moment.rank() > 3) {
    Fault(fmt::format("a moment to extend has rank 1 to 3, not {}", moment.rank()));
  }
  // Only the row count changes, so a reduced moment of shape {n, 1} is extended by {k, 1}.
  pt::Shape zero_shape = moment.shape();
  zero_shape[0] = k;
  const Tensor zeros = Tensor::Zeros(device, zero_shape, pt::DType::kF32);
  const Tensor reset = pt::OverwriteRows(moment, indices, zeros);
  const Tensor parts[] = {reset, zeros};
  return pt::Cat(parts, 0);
}

}  // namespace marrel::train
