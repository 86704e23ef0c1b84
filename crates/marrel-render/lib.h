// The render operation every caller uses (training step, evaluation,
// refinement, the backward-capable render), at the boundary between the
// gradient graph and the GPU pipeline.
//
// When no input is gradient-tracked the render is plain: the pipeline runs
// and its outputs are plain. Otherwise it is recorded: after the forward
// pipeline and the check of its counts, the image becomes the output of one
// graph node "RenderBackwards" with the five parents transforms, refine_weight,
// sh_coeffs, raw_opacities, coeffs_grad_sq (in this order; min_scale is never
// a parent). When a parent needs gradients the node keeps a
// `GaussianBackwardState` for the backward step (`render_backward_step`,
// or the one installed with `SetRenderBackward`); otherwise nothing is
// kept. Only the image is tracked.
#pragma once

#include <functional>

#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/render.h"
#include "crates/marrel-render/render_aux.h"
#include "platform/tensor/autodiff.h"

namespace marrel::render {

struct RenderVarInputs {
  platform::tensor::Var transforms, sh_coeffs, raw_opacities, min_scale, refine_weight,
      coeffs_grad_sq;
};

struct RenderResult {
  platform::tensor::Var image;
  RenderAux aux;
};

RenderResult render(RenderVarInputs inputs, const RenderCamera& camera,
                    const RenderSettings& settings);

// The backward step of a recorded render: given the kept state and the image
// gradient (step.output_grad()), registers one gradient per parent in parent
// order through `step`.
using RenderBackwardFn =
    std::function<void(const GaussianBackwardState&, platform::tensor::BackwardStep&)>;
// Installs the backward step; returns the one installed before.
RenderBackwardFn SetRenderBackward(RenderBackwardFn backward);

}  // namespace marrel::render
