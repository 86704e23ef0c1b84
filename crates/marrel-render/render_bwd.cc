/*
 * Carries the gradient of a rendered image back to the splat parameters, and starts the recorded
 * renders that need it. The backward step first turns the image gradient into one gradient row per
 * projected splat, then pushes those rows through the projection to the transforms, coefficients
 * and opacities. It relies on buffers saved by the forward render, so cutoff, render mode and
 * uniforms must be those of that render. Two extra per-splat statistics travel the same way, as
 * gradients of small holder variables that the caller gets back with the image.
 */
#include "crates/marrel-render/render_bwd.h"

#include <string_view>
#include <utility>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/lib.h"
#include "crates/marrel-render/sh.h"
#include "platform/log/log.h"
#include "platform/tensor/ops.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::DType;

constexpr std::string_view kTarget = "marrel_render::bwd::render_bwd";

void Span(std::string_view name) { platform::log::Trace(kTarget, "{}", name); }

}  // namespace

// Works in two kernels: the first writes a gradient for each splat-tile intersection, the second
// adds these up per splat. The second reads v_isect, so the launch order matters. The result has
// one row per row of projected_splats.
Tensor rasterize_bwd(const Tensor& out_img, const Tensor& projected_splats,
                     const Tensor& compact_gid_from_isect, const Tensor& tile_offsets,
                     const Tensor& pixel_last_isect, const std::array<float, 3>& background,
                     uint32_t img_w, uint32_t img_h, const Tensor& v_output, bool smooth_cutoff) {
  Span("rasterize_bwd");
  const pt::Device& device = projected_splats.device();
  const Tensor v_out = v_output.Contiguous();
  const uint64_t rows = projected_splats.dim(0);
  // Starts at zero so that an intersection for which the first kernel writes nothing adds nothing
  // to its splat's sum.
  const Tensor v_isect =
      Tensor::Zeros(device, {compact_gid_from_isect.dim(0), 10}, DType::kF32);
  Span("RasterizeBackwards");
  // The first uniform is the number of tile columns, rounded up for 16-pixel tiles: width 40 gives
  // 55 / 16 = 3, and width 32 gives 47 / 16 = 2. It must agree with the grid that tile_offsets was
  // built on.
  kernels::RasterizeBackwardsKernel::launch(
      {smooth_cutoff, compact_gid_from_isect, tile_offsets, projected_splats, out_img, v_out,
       pixel_last_isect, v_isect,
       kernels::RasterizeBackwardsUniforms{(img_w + 15) / 16, img_w, img_h, background}});
  const Tensor v_splats = Tensor::Empty(device, {rows, 10}, DType::kF32);
  Span("SumSplatGradients");
  kernels::SumSplatGradientsKernel::launch(
      {compact_gid_from_isect, tile_offsets, projected_splats, v_isect, v_splats, img_w, img_h});
  return v_splats;
}

// Takes the per-splat rows from rasterize_bwd in compact order and returns five buffers, also in
// compact order but shifted by one row.
ProjectBwdOutput project_bwd(const Tensor& transforms, const Tensor& sh_coeffs,
                             const Tensor& raw_opacity, const Tensor& min_scale, bool has_min_scale,
                             const Tensor& global_from_compact_gid, const ProjectUniforms& u,
                             SplatRenderMode render_mode, const Tensor& v_rasterize_grads) {
  Span("project_bwd");
  const pt::Device& device = transforms.device();
  // Row 0 stands for culled splats and compact splat i sits in row i + 1, matching
  // compact_from_global, where 0 means culled. Five visible splats give six rows.
  const uint64_t rows = uint64_t{u.num_visible} + 1;
  const uint64_t c = sh_coeffs_for_degree(u.sh_degree);
  ProjectBwdOutput out{
      Tensor::Empty(device, {rows, 10}, DType::kF32),
      Tensor::Empty(device, {rows, c, 3}, DType::kF32), Tensor::Empty(device, {rows}, DType::kF32),
      Tensor::Empty(device, {rows}, DType::kF32), Tensor::Empty(device, {rows, 1, 1}, DType::kF32)};
  Span("ProjectBackwards");
  kernels::ProjectBackwardsKernel::launch(
      {render_mode == SplatRenderMode::Mip, has_min_scale, u.sh_degree, transforms.Contiguous(),
       sh_coeffs.Contiguous(), raw_opacity.Contiguous(), min_scale.Contiguous(),
       global_from_compact_gid, v_rasterize_grads, out.v_transforms, out.v_coeffs, out.v_raw_opac,
       out.v_refine_weight, out.v_coeffs_sq, u});
  return out;
}

// Both stages run in full whichever parents want gradients; only the registration at the end is
// selective. The smooth cutoff is used for BackwardSmoothCutoff alone, as in the forward
// compositing.
void render_backward_step(const GaussianBackwardState& s, pt::BackwardStep& step) {
  Span("render_gaussians backwards");
  const Tensor v_splats =
      rasterize_bwd(s.out_img, s.projected_splats, s.compact_gid_from_isect, s.tile_offsets,
                    s.pixel_last_isect, s.background, s.img_size[0], s.img_size[1],
                    step.output_grad(), s.pass == RenderPass::BackwardSmoothCutoff);
  const ProjectBwdOutput g =
      project_bwd(s.transforms, s.sh_coeffs, s.raw_opacity, s.min_scale, s.has_min_scale,
                  s.global_from_compact_gid, s.project_uniforms, s.render_mode, v_splats);
  // Parent order: transforms, refine_weight, sh_coeffs, raw_opacities,
  // coeffs_grad_sq.
  const Tensor grads[] = {g.v_transforms, g.v_refine_weight, g.v_coeffs, g.v_raw_opac,
                          g.v_coeffs_sq};
  // The index p is the position in the parent order above, so grads and the recorded parents must
  // change together. min_scale is not among them and gets no gradient.
  for (size_t p = 0; p < 5; ++p) {
    if (!step.NeedsGrad(p)) continue;
    // BackwardCompact hands over the compact rows as they are, num_visible + 1 of them. Otherwise
    // they are spread to one row per global splat: with compact_from_global (2, 0, 1, 0), splat 0
    // takes row 2, splat 2 takes row 1, and the culled splats 1 and 3 share row 0.
    step.Register(p, s.pass == RenderPass::BackwardCompact
                         ? grads[p]
                         : pt::Gather(grads[p], s.compact_from_global));
  }
}

RenderSplatsOutput render_splats(Splats splats, const RenderCamera& camera,
                                 std::array<uint32_t, 2> img_size, std::array<float, 3> background,
                                 RenderPass pass) {
  const pt::Var& transforms = splats.transforms.value();
  // A variable without a graph node is not tracked by autodiff, so no backward step could ever
  // reach it.
  if (transforms.node() == nullptr) {
    marrel::Fault("marrel_render::bwd::render_splats requires an autodiff-enabled device");
  }
  const pt::Device& device = transforms.device();
  // The values of these holders are never read; they exist to receive v_refine_weight and
  // v_coeffs_sq as gradients. Their ranks, 1 and 3, match those buffers, though the row counts
  // differ.
  const pt::Var refine_weight = pt::GradientHolder(device, {1});
  const pt::Var coeffs_grad_sq = pt::GradientHolder(device, {1, 1, 1});
  // When the flag is false the tensor is only a filler, and the kernels learn this through
  // settings.has_min_scale.
  const auto [min_scale, has_min_scale] = splats.min_scale_or_zeros();
  if (pass == RenderPass::Forward) {
    marrel::Fault("render_splats_with_pass requires a Backward variant");
  }
  RenderSettings settings;
  settings.img_size = img_size;
  settings.log_scale_offset = 0.0f;
  settings.background = background;
  settings.has_min_scale = has_min_scale;
  settings.render_mode = splats.render_mode;
  settings.pass = pass;
  // The inputs are matched by position, and this order differs from the parent order used in
  // render_backward_step.
  RenderResult r = render({transforms, splats.sh_coeffs.value(), splats.raw_opacities.value(),
                           min_scale, refine_weight, coeffs_grad_sq},
                          camera, settings);
  RenderSplatsOutput out;
  out.image = std::move(r.image);
  out.visible = r.aux.visible;
  out.max_radius = r.aux.max_radius;
  out.opacities = r.aux.opacities;
  // The caller keeps the same holders that went into the render, since their gradients exist only
  // after the backward pass has run.
  out.refine_weight = refine_weight;
  out.coeffs_grad_sq = coeffs_grad_sq;
  out.compact_from_global = r.aux.compact_from_global;
  out.global_from_compact_gid = r.aux.global_from_compact_gid;
  out.num_visible = r.aux.num_visible;
  out.num_intersections = r.aux.num_intersections;
  return out;
}

}  // namespace marrel::render
