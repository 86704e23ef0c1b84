// Per-splat footprint counts of one rendered view for the view scoring: how
// many of the view's pixels with an error above a threshold each splat is
// visibly blended into, and the scaling of accumulated scores by their
// maximum.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "crates/marrel-render/render.h"
#include "crates/marrel-train/op_frame.h"

namespace marrel::train {

// f32 [num_splats]: for every pixel with error > threshold, each splat in
// the pixel's composited range (its tile's intersections up to
// `pixel_last_isect`) that passes the compositing's visibility test at the
// pixel centre (sigma ≥ 0, alpha ≥ 1/255) counts one. The inputs are the
// bookkeeping of a "Backward" forward render of the same view; the error map
// holds one value per pixel, row-major.
Tensor footprint_counts(OpInput error, OpInput compact_gid_from_isect, OpInput tile_offsets,
                        OpInput pixel_last_isect, OpInput projected_splats,
                        OpInput global_from_compact_gid, uint32_t num_splats, uint32_t img_w,
                        uint32_t img_h, float threshold);

// `scores` (f32 [N]) divided by their maximum, raised to at least the
// smallest normal f32 so that all-zero scores stay zero. The maximum of
// 1024 or more values is taken over rows of 1024 and a tail.
Tensor normalise_by_max(const Tensor& scores);

// A training view as the view scoring reads it: camera, packed ground truth
// [H, W] (u32, RGBA8) on the splats' device, whether the image has alpha,
// and whether its alpha masks the loss.
struct ScoringView {
  render::RenderCamera camera;
  Tensor gt_packed;
  bool has_alpha = false;
  bool masked = false;
};

// The render inputs of a splat set: its tensors, the minimum scale or a
// placeholder, and placeholders for the statistics holders.
render::RenderInputs render_inputs_of(const render::Splats& splats);

struct ScoringSettings {
  float loss_threshold = 0.1f;
  float ssim_weight = 0;                  // 0 without SSIM
  std::array<float, 3> background{0, 0, 0};  // each in [0, 1]
};

// Renders the splats from every view, normalises each view's per-pixel L1
// error to [0, 1] and credits every splat with the view's pixels above the
// threshold that it is blended into. Returns the densify score (whole
// credits per view, rounded down) and the prune score (credits weighted by
// the view loss, divided by their maximum), both f32 [N]. No view is an
// internal fault.
std::pair<Tensor, Tensor> score_views(const render::Splats& splats,
                                      std::span<const ScoringView> views,
                                      const ScoringSettings& settings);

}  // namespace marrel::train
