/*
 * Turns one training view into one update of the splats. They are made differentiable, rendered
 * and scored by a single summed loss, so one backward pass covers every term. That pass also
 * carries two per-step statistics, which are taken out of the gradient set before the optimiser
 * receives it. The step counter is raised before the learning rates and the noise are asked for,
 * so both belong to the step being run.
 */
#include "crates/marrel-train/train_step.h"

#include <optional>
#include <utility>

#include "crates/marrel-render/render_bwd.h"
#include "crates/marrel-train/train.h"
#include "platform/tensor/autodiff.h"
#include "platform/tensor/ops.h"

namespace marrel::train {

namespace pt = platform::tensor;
namespace mr = marrel::render;

loss::ImageLossConfig step_loss_config(float ssim_weight, bool use_ssim,
                                       const std::array<float, 3>& background, bool has_alpha,
                                       dataset::AlphaMode alpha_mode, float match_alpha_weight) {
  loss::ImageLossConfig c;
  c.l1_weight = use_ssim ? 1.0f - ssim_weight : 1.0f;
  // Negative because SSIM grows with similarity while the loss is minimised: an ssim_weight of 0.2
  // gives 0.8 for L1 and −0.2 here.
  c.ssim_weight = use_ssim ? -ssim_weight : 0.0f;
  const bool black = background[0] == 0 && background[1] == 0 && background[2] == 0;
  if (has_alpha && !black) c.composite_bg = background;
  // Set from the mode alone, even for a view without alpha, unlike the two settings around it.
  c.mask = alpha_mode == dataset::AlphaMode::kMasked;
  c.alpha_weight = alpha_mode == dataset::AlphaMode::kTransparent && has_alpha &&
                           match_alpha_weight > 0
                       ? match_alpha_weight
                       : 0.0f;
  return c;
}

TrainStepOutput train_step(SplatTrainer& trainer, mr::Splats splats,
                           const dataset::SceneBatch& batch, const Device& device) {
  splats = std::move(splats).into_autodiff();
  // Has to come before the counter is raised, or the test would never hold on the first step.
  if (trainer.iter == 0) trainer.sh_degree = splats.sh_degree();
  trainer.iter += 1;
  const uint32_t s = trainer.iter;

  const Tensor gt = Tensor::FromHost(device, std::span<const uint32_t>(*batch.packed_image),
                                     {batch.height, batch.width});
  const auto& base = trainer.config.background_color;
  if (base.size() < 3) Fault("The background colour needs three values");
  // Drawn once and given to both the renderer and the loss settings, so the two sides are compared
  // over the same colour.
  const std::array<float, 3> background = noisy_background_color(
      {base[0], base[1], base[2]}, trainer.config.background_noise_strength, trainer.rng);

  const StepLrSettings lr = trainer.step_lr_settings();
  mr::RenderSplatsOutput out = mr::render_splats(splats.clone(), batch.camera,
                                                 {batch.width, batch.height}, background,
                                                 mr::RenderPass::BackwardCompact);
  const loss::ImageLossConfig cfg =
      step_loss_config(trainer.config.ssim_weight, trainer.use_ssim, background, batch.has_alpha,
                       batch.alpha_mode, trainer.config.match_alpha_weight);
  const pt::Var gt_var(gt);
  pt::Var total = loss::fused_image_loss(out.image, gt_var, cfg);
  if (trainer.lpips) {
    // Drops alpha and adds a batch axis for the network: {H, W, 4} becomes {1, H, W, 3}.
    const pt::Var rendered = pt::Unsqueeze(pt::Slice(out.image, 2, 0, 3), 0);
    const pt::Var truth = pt::Unsqueeze(loss::unpack_gt_rgb(gt_var, std::nullopt), 0);
    total = pt::Add(total, pt::Mul(trainer.lpips->forward(rendered, truth),
                                   static_cast<double>(trainer.config.lpips_loss_weight)));
  }
  pt::Gradients grads = pt::Backward(total);
  std::optional<Tensor> refine_weight = grads.Remove(out.refine_weight);
  if (!refine_weight) Fault("XY gradients need to be calculated.");
  std::optional<Tensor> grad_sq = grads.Remove(out.coeffs_grad_sq);
  if (!grad_sq) Fault("SH gradient moments need to be calculated.");

  OptimizerStepInputs in;
  in.visibility = {pt::Reshape(*grad_sq, {grad_sq->num_elements()}),
                   out.compact_from_global,
                   out.global_from_compact_gid,
                   out.opacities,
                   out.visible,
                   out.num_visible};
  in.refine_weight = *refine_weight;
  in.max_radius = out.max_radius;
  in.rates = lr.groups;
  // Takes the raised counter, so the first step is 1; the result is empty once the step is past
  // the growth stop.
  in.noise = step_mean_noise(s, trainer.config.total_train_iters,
                             trainer.config.growth_stop_iter, lr.mean_lr,
                             trainer.config.mean_noise_weight, trainer.bounds.extent,
                             trainer.noise_seed);
  in.visible_only_adam = trainer.config.visible_only_adam;
  in.visible_adam_catch_up = trainer.config.visible_adam_catch_up;
  splats = optimizer_training_step(std::move(splats), grads, trainer.optimizer,
                                   trainer.refine_stats, in);
  // Detached so that this step's graph is not carried into the next, which starts tracking anew.
  return TrainStepOutput{splats.detach(), lr.mean_lr, out.num_visible, out.num_intersections};
}

}  // namespace marrel::train
