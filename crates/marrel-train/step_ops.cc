/*
 * Turns each Adam step, flush, last-step update and statistics update into at most one queued
 * kernel run. An operation checks its inputs and counts first; the Adam ones then pack their
 * settings into an AdamUniforms record, with six catch-up scalars for the selective and flush
 * kernels. The selective step, the flush and mark_stepped update tensors they take over, while the
 * dense step and refine_stats allocate new ones. With catch-up, mark_stepped belongs after
 * adam_step, which still needs the earlier last steps.
 */
#include "crates/marrel-train/step_ops.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

using platform::tensor::ArgKind;
using platform::tensor::KernelSpec;
using platform::tensor::OptionWord;
using platform::tensor::Scalar;

constexpr ArgKind kF32 = ArgKind::kTensorF32;
constexpr ArgKind kU32 = ArgKind::kTensorU32;
constexpr ArgKind kSF32 = ArgKind::kScalarF32;
constexpr ArgKind kSU32 = ArgKind::kScalarU32;
constexpr uint32_t kAdamRecordBytes = sizeof(AdamUniforms);

std::string KernelType(const std::string& device_name, const std::string& type) {
  return "marrel_train::step_ops::kernel::" + device_name + "::" + type;
}

// Built on the first call and shared afterwards; C++ makes that initialisation thread-safe. The
// kinds stand for eight inputs, from param to visible, then the three outputs.
const KernelSpec& AdamDenseKernel() {
  static const KernelSpec spec = make_kernel_spec(
      KernelType("adam_dense_kernel", "AdamDenseKernel"), "adam_dense_kernel",
      {kF32, kF32, kF32, kF32, kF32, kU32, kF32, kF32, kF32, kF32, kF32}, kAdamRecordBytes);
  return spec;
}

// Nine tensors, of which the first three are updated in place, then the six catch-up scalars. The
// scalars are declared whether or not catch-up is on, so adam_step passes them every time.
const KernelSpec& AdamSelectiveKernel() {
  static const KernelSpec spec = make_kernel_spec(
      KernelType("adam_selective_kernel", "AdamSelectiveKernel"), "adam_selective_kernel",
      {kF32, kF32, kF32, kF32, kF32, kU32, kF32, kF32, kF32, kSF32, kSF32, kSF32, kSF32, kSF32,
       kSF32},
      kAdamRecordBytes);
  return spec;
}

const KernelSpec& AdamFlushKernel() {
  static const KernelSpec spec = make_kernel_spec(
      KernelType("adam_flush_kernel", "AdamFlushKernel"), "adam_flush_kernel",
      {kF32, kF32, kF32, kF32, kSF32, kSF32, kSF32, kSF32, kSF32, kSF32}, kAdamRecordBytes);
  return spec;
}

const KernelSpec& MarkSteppedKernel() {
  static const KernelSpec spec =
      make_kernel_spec(KernelType("mark_stepped_kernel", "MarkSteppedKernel"),
                       "mark_stepped_kernel", {kF32, kU32, kSU32, kSF32});
  return spec;
}

const KernelSpec& RefineStatsKernel() {
  static const KernelSpec spec =
      make_kernel_spec(KernelType("refine_stats_kernel", "RefineStatsKernel"),
                       "refine_stats_kernel", {kF32, kU32, kF32, kF32, kF32, kF32, kSU32});
  return spec;
}

// A plain copy works because the record is trivially copyable and its 17 four-byte words leave no
// padding, which gives 68 bytes.
std::vector<std::byte> RecordBytes(const AdamUniforms& u) {
  std::vector<std::byte> bytes(sizeof(u));
  std::memcpy(bytes.data(), &u, sizeof(u));
  return bytes;
}

// The order must follow the kernel's scalar list. All six are f32, so two swapped values would
// still fit the declared kinds.
std::vector<Scalar> CatchUpScalars(const CatchUpUniforms& c) {
  return {c.missed_until, c.lr_time, c.ln_beta_1, c.ln_beta_2, c.lr_0_decay, c.ln_lr_0_decay};
}

float LnF32(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

// Fills what a step and a flush have in common; count, width, the bias factors and any noise are
// left to the caller.
void FillCommon(AdamUniforms& u, float beta_1, float beta_2, float epsilon,
                const GroupLrSettings& r) {
  u.beta_1 = beta_1;
  u.beta_2 = beta_2;
  u.one_minus_beta_1 = 1.0f - beta_1;
  u.one_minus_beta_2 = 1.0f - beta_2;
  u.epsilon = epsilon;
  u.lr_0 = r.lr_0;
  u.lr_1 = r.lr_1;
  u.lr_2 = r.lr_2;
  u.split_0 = r.split_0;
  u.split_1 = r.split_1;
}

// With the logarithms at hand, a power over k steps is exp(k * ln beta): for beta 0.9 and k = 10
// that is exp(-1.0536), about 0.349. Betas and decay must be above 0 for finite logarithms.
CatchUpUniforms FillCatchUp(float missed_until, float lr_time, float beta_1, float beta_2,
                            float lr_0_decay) {
  return {missed_until, lr_time, LnF32(beta_1), LnF32(beta_2), lr_0_decay, LnF32(lr_0_decay)};
}

// Kernels count rows in 32 bits, so a larger first dimension faults here rather than being cut off
// by the cast.
uint32_t Rows(const Tensor& t, const char* what) {
  if (t.rank() == 0) Fault(fmt::format("{} has no rows", what));
  const uint64_t n = t.dim(0);
  if (n > UINT32_MAX) Fault(fmt::format("{} has more rows than a kernel can index", what));
  return static_cast<uint32_t>(n);
}

// N and W of a group, after the moment checks both Adam operations share;
// (0, 0) for a group without splats, whose moments are not checked.
std::pair<uint32_t, uint32_t> GroupShape(const Tensor& param, const Tensor& moment_1,
                                         const Tensor& moment_2, bool reduced) {
  const uint32_t n = Rows(param, "the parameter");
  if (n == 0) return {0, 0};
  assert_count(moment_1.num_elements(), param.num_elements(),
               "the first moment is shaped like the parameter");
  assert_count(moment_2.num_elements(), reduced ? n : param.num_elements(),
               "the second moment is per value, or per splat when reduced");
  // Everything after the first dimension counts as width: a parameter of shape [4, 3, 5] gives N =
  // 4 and W = 60 / 4 = 15. The early return for n = 0 keeps this division valid.
  return {n, static_cast<uint32_t>(param.num_elements() / n)};
}

struct InPlace {
  Tensor param, moment_1, moment_2;
};

// Takes the tensors by value so that callers can move them in; another live handle to the same
// data would make exclusive_for_update copy it first.
InPlace TakeInPlace(Tensor param, Tensor moment_1, Tensor moment_2) {
  InPlace out;
  out.param = exclusive_for_update(std::move(param), "a parameter");
  out.moment_1 = exclusive_for_update(std::move(moment_1), "a first moment");
  out.moment_2 = exclusive_for_update(std::move(moment_2), "a second moment");
  return out;
}

}  // namespace

AdamUniforms adam_step_uniforms(const AdamStepSettings& s, uint32_t num_splats, uint32_t width) {
  AdamUniforms u;
  u.count = s.selective ? s.visible_count : num_splats;
  u.width = width;
  FillCommon(u, s.beta_1, s.beta_2, s.epsilon, s.rates);
  u.bias_1 = s.bias_1;
  u.bias_2 = s.bias_2;
  if (s.noise) {
    u.noise_scale = s.noise->noise_scale;
    u.noise_clamp = s.noise->noise_clamp;
    u.noise_seed = s.noise->noise_seed;
  }
  return u;
}

// With catch-up off the two step numbers are sent as 0, because the selective kernel takes six
// scalars either way. Step 100 with catch-up sends missed_until 99 and lr_time 100.
CatchUpUniforms adam_step_catch_up(const AdamStepSettings& s) {
  return FillCatchUp(s.catch_up ? static_cast<float>(s.missed_until) : 0.0f,
                     s.catch_up ? static_cast<float>(s.lr_time) : 0.0f, s.beta_1, s.beta_2,
                     s.rates.lr_0_decay);
}

AdamUniforms adam_flush_uniforms(const AdamFlushSettings& s, uint32_t num_splats,
                                 uint32_t width) {
  AdamUniforms u;
  u.count = num_splats;
  u.width = width;
  FillCommon(u, s.beta_1, s.beta_2, s.epsilon, s.rates);
  u.bias_1 = 1.0f;
  u.bias_2 = 1.0f;
  return u;
}

// A flush takes no step of its own, so both numbers are the same: step 100 sends 100 and 100,
// where adam_step would send 99 and 100.
CatchUpUniforms adam_flush_catch_up(const AdamFlushSettings& s) {
  const float step = static_cast<float>(s.step);
  return FillCatchUp(step, step, s.beta_1, s.beta_2, s.rates.lr_0_decay);
}

AdamStepResult adam_step(OpInput param, OpInput moment_1, OpInput moment_2, OpInput grad,
                         OpInput grad_sq, OpInput compact_from_global,
                         OpInput global_from_compact, OpInput opacities, OpInput visible,
                         OpInput last_step, const AdamStepSettings& s) {
  check_op_inputs("adam_step", {{"param", &param, InputKind::kFloat},
                                {"moment_1", &moment_1, InputKind::kFloat},
                                {"moment_2", &moment_2, InputKind::kFloat},
                                {"grad", &grad, InputKind::kFloat},
                                {"grad_sq", &grad_sq, InputKind::kFloat},
                                {"compact_from_global", &compact_from_global, InputKind::kInteger},
                                {"global_from_compact", &global_from_compact, InputKind::kInteger},
                                {"opacities", &opacities, InputKind::kFloat},
                                {"visible", &visible, InputKind::kFloat},
                                {"last_step", &last_step, InputKind::kFloat}});
  const auto [n, w] = GroupShape(param.tensor(), moment_1.tensor(), moment_2.tensor(), s.reduced);
  // Returns before the gradient and index counts are checked, so those inputs may have any size
  // for an empty group.
  if (n == 0) {
    return {std::move(param).take(), std::move(moment_1).take(), std::move(moment_2).take()};
  }
  // Widened to 64 bits so that (v + 1) * w cannot wrap; 3 visible splats of width 10 need 4 * 10 =
  // 40 gradient values.
  const uint64_t v = s.visible_count;
  if (s.selective && s.catch_up && last_step.tensor().num_elements() != n) {
    Fault("the catch-up needs one last step per splat");
  }
  assert_count(grad.tensor().num_elements(), (v + 1) * w,
               "the gradient has a zero row and one row per visible splat");
  assert_count(compact_from_global.tensor().num_elements(), n,
               "compact_from_global has one entry per splat");
  // Row 0 counts too, so 3 visible splats need at least 4 values. A full second moment skips this
  // check.
  if (s.reduced && grad_sq.tensor().num_elements() <= v) {
    Fault("a reduced second moment needs one grad_sq value per gradient row");
  }
  // The list may be longer than V; only a shorter one faults, in the dense case as well.
  if (global_from_compact.tensor().num_elements() < v) {
    Fault("global_from_compact covers the visible splats");
  }
  const AdamUniforms u = adam_step_uniforms(s, n, w);
  const bool noise = s.noise.has_value();
  // Runs over the V visible positions and reaches each splat through global_from_compact. take()
  // gives up param and both moments, so from here on only io may be used for them.
  if (s.selective) {
    InPlace io = TakeInPlace(std::move(param).take(), std::move(moment_1).take(),
                             std::move(moment_2).take());
    queue_kernel(AdamSelectiveKernel(), v,
                 {OptionWord(s.reduced), OptionWord(noise), OptionWord(s.catch_up)},
                 {io.param, io.moment_1, io.moment_2, grad.tensor().Contiguous(),
                  grad_sq.tensor().Contiguous(), global_from_compact.tensor().Contiguous(),
                  opacities.tensor().Contiguous(), visible.tensor().Contiguous(),
                  last_step.tensor().Contiguous()},
                 CatchUpScalars(adam_step_catch_up(s)), RecordBytes(u));
    return {std::move(io.param), std::move(io.moment_1), std::move(io.moment_2)};
  }
  const Tensor& p = param.tensor();
  const Tensor& m1 = moment_1.tensor();
  const Tensor& m2 = moment_2.tensor();
  using platform::tensor::DType;
  // Each output has its own input's shape, so a reduced second moment stays at one value per
  // splat.
  AdamStepResult out{Tensor::Empty(p.device(), p.shape(), DType::kF32),
                     Tensor::Empty(p.device(), m1.shape(), DType::kF32),
                     Tensor::Empty(p.device(), m2.shape(), DType::kF32)};
  // Runs over all N splats; hidden ones reach the zero gradient row through their 0 in
  // compact_from_global.
  queue_kernel(AdamDenseKernel(), n, {OptionWord(s.reduced), OptionWord(noise)},
               {p.Contiguous(), m1.Contiguous(), m2.Contiguous(), grad.tensor().Contiguous(),
                grad_sq.tensor().Contiguous(), compact_from_global.tensor().Contiguous(),
                opacities.tensor().Contiguous(), visible.tensor().Contiguous(), out.param,
                out.moment_1, out.moment_2},
               {}, RecordBytes(u));
  return out;
}

AdamStepResult adam_flush(OpInput param, OpInput moment_1, OpInput moment_2, OpInput last_step,
                          const AdamFlushSettings& s) {
  check_op_inputs("adam_flush", {{"param", &param, InputKind::kFloat},
                                 {"moment_1", &moment_1, InputKind::kFloat},
                                 {"moment_2", &moment_2, InputKind::kFloat},
                                 {"last_step", &last_step, InputKind::kFloat}});
  const auto [n, w] = GroupShape(param.tensor(), moment_1.tensor(), moment_2.tensor(), s.reduced);
  if (n == 0) {
    return {std::move(param).take(), std::move(moment_1).take(), std::move(moment_2).take()};
  }
  assert_count(last_step.tensor().num_elements(), n, "the flush needs one last step per splat");
  const AdamUniforms u = adam_flush_uniforms(s, n, w);
  InPlace io = TakeInPlace(std::move(param).take(), std::move(moment_1).take(),
                           std::move(moment_2).take());
  // Runs over all N splats. No new last-step record comes back, so the caller has to bring it up
  // to date before the next catch-up.
  queue_kernel(AdamFlushKernel(), n, {OptionWord(s.reduced)},
               {io.param, io.moment_1, io.moment_2, last_step.tensor().Contiguous()},
               CatchUpScalars(adam_flush_catch_up(s)), RecordBytes(u));
  return {std::move(io.param), std::move(io.moment_1), std::move(io.moment_2)};
}

Tensor mark_stepped(OpInput last_step, OpInput global_from_compact, uint32_t count,
                    uint32_t step) {
  check_op_inputs("mark_stepped",
                  {{"last_step", &last_step, InputKind::kFloat},
                   {"global_from_compact", &global_from_compact, InputKind::kInteger}});
  // Only the listed splats change, so the record is taken over and updated rather than rebuilt;
  // the others keep their step.
  Tensor record = exclusive_for_update(std::move(last_step).take(), "the last-step record");
  if (global_from_compact.tensor().num_elements() < count) {
    Fault("global_from_compact covers the visible splats");
  }
  // count is both the kernel's range and a scalar. The step goes as f32, where 2^24 + 1 = 16777217
  // would already round to 16777216.
  queue_kernel(MarkSteppedKernel(), count, {},
               {record, global_from_compact.tensor().Contiguous()},
               {count, static_cast<float>(step)});
  return record;
}

Tensor refine_stats(OpInput stats, OpInput compact_from_global, OpInput refine_weight,
                    OpInput visible, OpInput max_radius) {
  check_op_inputs("refine_stats",
                  {{"stats", &stats, InputKind::kFloat},
                   {"compact_from_global", &compact_from_global, InputKind::kInteger},
                   {"refine_weight", &refine_weight, InputKind::kFloat},
                   {"visible", &visible, InputKind::kFloat},
                   {"max_radius", &max_radius, InputKind::kFloat}});
  const Tensor& in = stats.tensor();
  const uint32_t n = Rows(in, "the refine statistics");
  assert_count(compact_from_global.tensor().num_elements(), n,
               "compact_from_global has one entry per splat");
  // A separate output keeps the input statistics intact while the kernel reads them;
  // gather_refine_stats then stores the result in its record.
  Tensor out = Tensor::Empty(in.device(), in.shape(), platform::tensor::DType::kF32);
  queue_kernel(RefineStatsKernel(), n, {},
               {in.Contiguous(), compact_from_global.tensor().Contiguous(),
                refine_weight.tensor().Contiguous(), visible.tensor().Contiguous(),
                max_radius.tensor().Contiguous(), out},
               {n});
  return out;
}

}  // namespace marrel::train
