// The forward render pipeline: one splat set and one view into an image and
// the buffers the training statistics and the backward pass read.
//
// Passes, queued in order on the splats' device:
//   1 "ProjectSplats"       cull and count every splat (project_forward)
//   2                       read back the visible and intersection counts,
//                           the only host wait of a render
//   3 "DepthSort"           visible splats by depth (compact order)
//   4 "PrefixSumGaussHits"  inclusive running sum of their tile counts
//   5 "ProjectVisible"      screen record and colour per visible splat
//   6-9                     tile mapping, tile sort, tile offsets and
//                           compositing into the image buffers created here
// Every broken input (zero image size, a shape or device mismatch, an
// unsupported coefficient count) is an internal fault.
#pragma once

#include <array>
#include <cstdint>

#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/render_aux.h"
#include "platform/tensor/tensor.h"

namespace marrel::render {

struct RenderInputs {
  Tensor transforms;      // f32 [N, 10]
  Tensor sh_coeffs;       // f32 [N, C, 3]
  Tensor raw_opacities;   // f32 [N]
  Tensor min_scale;       // f32 [N], or [1] without a minimum scale
  Tensor refine_weight;   // held until the render ends, never read
  Tensor coeffs_grad_sq;  // held until the render ends, never read
};

struct RenderSettings {
  std::array<uint32_t, 2> img_size{0, 0};  // width, height
  float log_scale_offset = 0;
  std::array<float, 3> background{0, 0, 0};
  bool has_min_scale = false;
  SplatRenderMode render_mode = SplatRenderMode::Default;
  RenderPass pass = RenderPass::Forward;
};

struct RenderOutput {
  // f32 [h, w, 4] for a backward pass, else [h, w, 1] of packed 8-bit RGBA.
  Tensor out_img;
  RenderAux aux;
};

RenderOutput render_forward(RenderInputs inputs, const RenderCamera& camera,
                            const RenderSettings& settings);

}  // namespace marrel::render
