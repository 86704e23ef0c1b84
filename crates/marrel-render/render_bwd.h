// The differentiable render: `render_splats` renders one view of a splat set
// and records the whole render as one gradient operation, "RenderBackwards",
// with the parents transforms, refine_weight, sh_coeffs, raw_opacities and
// coeffs_grad_sq (in this order; the minimum scale gets no gradient).
//
// Its backward step runs the compositing backward (`rasterize_bwd`, ten
// gradients per visible splat) and then the projection backward
// (`project_bwd`), at once and in order, and registers per tracked parent a
// gradient of num_visible + 1 rows in compact order (row 0 zeros, row k + 1
// the visible splat of compact index k). "BackwardCompact" registers them
// unchanged; the other Backward passes gather them into one row per splat
// with `compact_from_global`, so a splat that was not visible gets zeros.
// The holders receive the per-splat refine weight [rows] and the mean
// squared SH-coefficient gradient [rows, 1, 1], whatever their own shape.
#pragma once

#include <array>
#include <cstdint>

#include "crates/marrel-render/backward_kernels.h"
#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "crates/marrel-render/render_aux.h"
#include "platform/tensor/autodiff.h"

namespace marrel::render {

// The compositing backward: `v_splats` f32 [rows of `projected_splats`, 10],
// each splat's sums over its intersections added in list order, so equal
// inputs give equal bits.
Tensor rasterize_bwd(const Tensor& out_img, const Tensor& projected_splats,
                     const Tensor& compact_gid_from_isect, const Tensor& tile_offsets,
                     const Tensor& pixel_last_isect, const std::array<float, 3>& background,
                     uint32_t img_w, uint32_t img_h, const Tensor& v_output, bool smooth_cutoff);

struct ProjectBwdOutput {
  Tensor v_transforms, v_coeffs, v_raw_opac, v_refine_weight, v_coeffs_sq;
};

// The projection backward over the view's visible splats (the counts and the
// SH degree come from `u`).
ProjectBwdOutput project_bwd(const Tensor& transforms, const Tensor& sh_coeffs,
                             const Tensor& raw_opacity, const Tensor& min_scale, bool has_min_scale,
                             const Tensor& global_from_compact_gid, const ProjectUniforms& u,
                             SplatRenderMode render_mode, const Tensor& v_rasterize_grads);

// The backward step of a recorded render (the render's default).
void render_backward_step(const GaussianBackwardState& state, platform::tensor::BackwardStep& step);

struct RenderSplatsOutput {
  platform::tensor::Var image;  // f32 [h, w, 4], tracked
  Tensor visible, max_radius, opacities;
  platform::tensor::Var refine_weight;   // holder, zeros [1]
  platform::tensor::Var coeffs_grad_sq;  // holder, zeros [1, 1, 1]
  Tensor compact_from_global, global_from_compact_gid;
  uint32_t num_visible = 0, num_intersections = 0;
};

// Faults for a splat set whose transforms are no graph value ("...requires
// an autodiff-enabled device") and for the "Forward" pass.
RenderSplatsOutput render_splats(Splats splats, const RenderCamera& camera,
                                 std::array<uint32_t, 2> img_size, std::array<float, 3> background,
                                 RenderPass pass);

}  // namespace marrel::render
