/*
 * Runs the forward render and, if an input belongs to the gradient graph, ties the image back to
 * that graph. Untracked inputs return straight after the pipeline. Tracked ones go through count
 * validation, and state is saved for a custom graph node only if a parent needs gradients. The
 * node's callback fetches the installed backward step from a mutex-guarded slot.
 */
#include "crates/marrel-render/lib.h"

#include <mutex>
#include <utility>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/render_bwd.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;

std::mutex backward_mutex;
RenderBackwardFn& InstalledBackward() {
  static RenderBackwardFn backward = render_backward_step;
  return backward;
}

// Returns a copy taken under the lock, so the step itself runs with the mutex released and may
// call SetRenderBackward without deadlocking.
RenderBackwardFn CurrentBackward() {
  std::lock_guard lock(backward_mutex);
  return InstalledBackward();
}

// A leaf created with requires_grad false still has a node and counts as tracked; whether
// gradients are needed is a separate question, asked later.
bool Tracked(const pt::Var& v) { return v.node() != nullptr; }

}  // namespace

RenderBackwardFn SetRenderBackward(RenderBackwardFn backward) {
  std::lock_guard lock(backward_mutex);
  return std::exchange(InstalledBackward(), std::move(backward));
}

RenderResult render(RenderVarInputs in, const RenderCamera& camera,
                    const RenderSettings& settings) {
  // min_scale counts here although it is not among the parents, so a tracked min_scale alone makes
  // the render recorded but without gradients.
  const bool recorded = Tracked(in.transforms) || Tracked(in.sh_coeffs) ||
                        Tracked(in.raw_opacities) || Tracked(in.min_scale) ||
                        Tracked(in.refine_weight) || Tracked(in.coeffs_grad_sq);
  RenderInputs plain{in.transforms.tensor(),    in.sh_coeffs.tensor(),
                     in.raw_opacities.tensor(), in.min_scale.tensor(),
                     in.refine_weight.tensor(), in.coeffs_grad_sq.tensor()};
  RenderOutput out = render_forward(plain, camera, settings);
  if (!recorded) return {pt::Var(out.out_img), std::move(out.aux)};

  out.aux.validate();
  // This order is an interface: the backward step registers gradients by index, so index 1 is
  // refine_weight and index 2 is sh_coeffs. It differs from the field order of RenderVarInputs.
  std::vector<pt::Var> parents = {in.transforms, in.refine_weight, in.sh_coeffs,
                                  in.raw_opacities, in.coeffs_grad_sq};
  bool needs_grad = false;
  for (const pt::Var& p : parents) needs_grad = needs_grad || p.requires_grad();
  if (!needs_grad) return {pt::Var::Leaf(out.out_img, false), std::move(out.aux)};

  const RenderAux& aux = out.aux;
  // Initialised by position, so the entries must follow the field order of GaussianBackwardState.
  GaussianBackwardState state{plain.transforms,
                              plain.sh_coeffs,
                              plain.raw_opacities,
                              plain.min_scale,
                              settings.has_min_scale,
                              aux.projected_splats,
                              aux.project_uniforms,
                              aux.global_from_compact_gid,
                              aux.compact_from_global,
                              out.out_img,
                              aux.compact_gid_from_isect,
                              aux.tile_offsets,
                              aux.pixel_last_isect,
                              settings.render_mode,
                              settings.pass,
                              settings.background,
                              settings.img_size};
  pt::Var image = pt::RecordCustomOp(
      "RenderBackwards", std::move(parents), out.out_img, std::move(state),
      [](GaussianBackwardState& s, pt::BackwardStep& step) {
        // The step is looked up when gradients are computed, not when the render is recorded, so
        // one installed in between is the one used. An empty function is accepted at installation
        // and faults here.
        const RenderBackwardFn backward = CurrentBackward();
        if (!backward) marrel::Fault("render: no backward step is installed");
        backward(s, step);
      });
  return {std::move(image), std::move(out.aux)};
}

}  // namespace marrel::render
