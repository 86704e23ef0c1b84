/*
 * Builds splat records from host arrays or tensors and derives changed records from them. Host
 * data is checked for length, uploaded and passed to the tensor constructor, which packs means,
 * rotations and log-scales into columns 0-2, 3-6 and 7-9 of one tensor; the later slices depend on
 * that layout. The minimum scale stays separate until it is folded in, either for one use or
 * permanently by baking. Operations that consume a record swap parameter values through
 * `WithValue` and move the record out.
 */
#include "crates/marrel-render/gaussian_splats.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "crates/marrel-render/sh.h"
#include "platform/log/log.h"

namespace marrel::render {

namespace {
constexpr const char* kTarget = "marrel_render::gaussian_splats";
}  // namespace

std::pair<pt::Var, pt::Var> fold_min_scale(const pt::Var& transforms, const pt::Var& raw_opacities,
                                           const pt::Tensor& min_scale) {
  const uint64_t n = transforms.shape()[0];
  const pt::Var ls = pt::Slice(transforms, 1, 7, 10);
  // Doubling the log-scale before the exponential gives the variance, and halving the logarithm
  // below turns the sum back into a log-scale. A scale of 3 with a minimum of 4 becomes sqrt(9 +
  // 16) = 5.
  const pt::Var s2 = pt::Exp(ls * 2.0);
  // The trailing dimension of 1 lets one value per splat broadcast over its three axes.
  const pt::Var m2 = pt::Var(pt::Reshape(pt::Mul(min_scale, min_scale), {n, 1}));
  const pt::Var ls_new = pt::Log(s2 + m2) * 0.5;
  const pt::Var folded = pt::Cat(std::vector<pt::Var>{pt::Slice(transforms, 1, 0, 7), ls_new}, 1);
  // Summing log differences gives the product of old over new scales: 3 to 5 on all three axes
  // yields 0.6³ = 0.216, so an opacity of 0.5 drops to 0.108.
  const pt::Var ratio = pt::Reshape(pt::Exp(pt::Sum(ls - ls_new, 1, false)), {n});
  // Keeps the inverse sigmoid below finite, as 0 would reach log(0) and 1 would divide by zero.
  const pt::Var p = pt::Clamp(pt::Sigmoid(raw_opacities) * ratio, 1e-6, 0.999999);
  const pt::Var raw = pt::Log(p / ((-p) + 1.0));
  return {folded, raw};
}

marrel::Result<Splats> Splats::from_raw(std::span<const float> means,
                                        std::span<const float> rotations,
                                        std::span<const float> log_scales,
                                        std::span<const float> sh_coeffs,
                                        std::span<const float> raw_opacities,
                                        SplatRenderMode mode, const pt::Device& device) {
  platform::log::Trace(kTarget, "Splats::from_raw");
  const uint64_t n = means.size() / 3;
  // Must precede the next line, which divides by `n`.
  if (n == 0) return std::unexpected(marrel::Error("Splats::from_raw needs at least one splat"));
  const uint64_t c = (sh_coeffs.size() / n) / 3;
  // Multiplying back exposes remainders lost in the divisions: 2 splats with 25 SH values give c =
  // 4, and 24 differs from 25.
  if (rotations.size() != 4 * n || log_scales.size() != 3 * n || raw_opacities.size() != n ||
      sh_coeffs.size() != 3 * c * n || means.size() != 3 * n) {
    marrel::Fault(fmt::format(
        "Splats::from_raw: array lengths {}, {}, {}, {}, {} do not fit {} splats", means.size(),
        rotations.size(), log_scales.size(), sh_coeffs.size(), raw_opacities.size(), n));
  }
  return from_tensors(pt::Tensor::FromHost(device, means, {n, 3}),
                      pt::Tensor::FromHost(device, rotations, {n, 4}),
                      pt::Tensor::FromHost(device, log_scales, {n, 3}),
                      pt::Tensor::FromHost(device, sh_coeffs, {n, c, 3}),
                      pt::Tensor::FromHost(device, raw_opacities, {n}), mode);
}

Splats Splats::from_tensors(const pt::Tensor& means, const pt::Tensor& rotations,
                            const pt::Tensor& log_scales, const pt::Tensor& sh_coeffs,
                            const pt::Tensor& raw_opacities, SplatRenderMode mode) {
  if (means.rank() < 2 || means.dim(1) != 3) marrel::Fault("Means must be 3D");
  if (rotations.rank() < 2 || rotations.dim(1) != 4) marrel::Fault("Rotation must be 4D");
  if (log_scales.rank() < 2 || log_scales.dim(1) != 3) marrel::Fault("Scales must be 3D");
  Splats s;
  s.transforms = pt::Param(pt::Cat(std::vector<pt::Tensor>{means, rotations, log_scales}, 1), true);
  s.sh_coeffs = pt::Param(sh_coeffs, true);
  s.raw_opacities = pt::Param(raw_opacities, true);
  s.render_mode = mode;
  return s;
}

std::pair<pt::Tensor, bool> Splats::min_scale_or_zeros() const {
  if (min_scale) return {*min_scale, true};
  return {pt::Tensor::Zeros(transforms.value().device(), {1}, pt::DType::kF32), false};
}

std::pair<pt::Var, pt::Var> Splats::apply_min_scale() const {
  if (!min_scale) return {transforms.value(), raw_opacities.value()};
  return fold_min_scale(transforms.value(), raw_opacities.value(), *min_scale);
}

Splats Splats::bake_min_scale() && {
  if (!min_scale) return std::move(*this);
  // The fold has to run before the reset, which in turn stops later calls from adding the same
  // variance again.
  auto [t, r] = apply_min_scale();
  min_scale.reset();
  transforms = transforms.WithValue(t.tensor());
  raw_opacities = raw_opacities.WithValue(r.tensor());
  return std::move(*this);
}

Splats Splats::scaled_by(float factor) && {
  const pt::Tensor& t = transforms.value().tensor();
  const pt::Tensor means = pt::Mul(pt::Slice(t, 1, 0, 3), double{factor});
  // Adding ln f to a log-scale multiplies the scale by f, so `factor` must be positive.
  const pt::Tensor ls = pt::Add(pt::Slice(t, 1, 7, 10), double{std::log(factor)});
  transforms = transforms.WithValue(pt::SliceAssign(pt::SliceAssign(t, 1, 0, means), 1, 7, ls));
  // Scaling the minimum alike preserves the fold's opacity ratio: 3 and 4 doubled to 6 and 8 fold
  // to 10, still 0.6.
  if (min_scale) min_scale = pt::Mul(*min_scale, double{factor});
  return std::move(*this);
}

Splats Splats::with_sh_degree(uint32_t degree) && {
  sh_coeffs = resize_sh_coeffs(sh_coeffs, sh_coeffs_for_degree(degree), num_splats());
  return std::move(*this);
}

uint32_t Splats::sh_degree() const {
  return sh_degree_from_coeffs(sh_coeffs.value().shape()[1]);
}

Splats Splats::into_autodiff() && {
  for (pt::Param* p : {&transforms, &sh_coeffs, &raw_opacities}) {
    // Parameters already in a graph are left alone, so their existing history survives.
    if (p->requires_grad() && !p->value().requires_grad()) *p = p->WithValue(p->value().tensor());
  }
  return std::move(*this);
}

Splats Splats::detach() const {
  Splats s = *this;
  for (pt::Param* p : {&s.transforms, &s.sh_coeffs, &s.raw_opacities}) {
    *p = p->WithValue(pt::Var(p->value().tensor()));
  }
  return s;
}

}  // namespace marrel::render
