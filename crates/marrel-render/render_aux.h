// What a render hands back besides the image, its check, and the state a
// recorded render keeps for its backward step.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crates/marrel-render/camera.h"
#include "platform/tensor/tensor.h"

namespace marrel::render {

using platform::tensor::Tensor;

// `Forward` keeps nothing for a backward pass; the others keep the per-splat
// and per-pixel bookkeeping, and `BackwardSmoothCutoff` also selects the
// smooth cutoff of the compositing.
enum class RenderPass : uint8_t { Forward = 0, Backward = 1, BackwardCompact = 2, BackwardSmoothCutoff = 3 };

enum class SplatRenderMode : uint8_t { Default = 0, Mip = 1 };

struct RenderAux {
  Tensor projected_splats;         // f32 [max(V, 1), 9], compact order
  Tensor global_from_compact_gid;  // u32 [max(V, 1)], depth order
  Tensor compact_from_global;      // u32 [N] (compact index + 1, 0 when culled), or [1]
  Tensor compact_gid_from_isect;   // u32 [max(I, 1)]
  Tensor tile_offsets;             // u32 [tile rows, tile columns, 2]
  Tensor pixel_last_isect;         // u32 [h·w], or [1]
  Tensor visible;                  // f32 [N], or [1]
  Tensor max_radius;               // f32 [N]
  Tensor opacities;                // f32 [N]
  uint32_t num_visible = 0;
  uint32_t num_intersections = 0;
  std::array<uint32_t, 2> img_size{0, 0};
  ProjectUniforms project_uniforms;

  // Faults when the counts are impossible: more visible splats than splats,
  // or more intersections than visible splats times tiles (in 64 bits).
  void validate() const;
};

// What the backward step of a recorded render owns; handles, not copies.
// `GaussianBackwardText` prints it for diagnostics: "GaussianBackwardState
// { transforms: f32[3, 10], ... }", the fields in declaration order, tensors
// as element type and shape.
struct GaussianBackwardState {
  Tensor transforms, sh_coeffs, raw_opacity, min_scale;
  bool has_min_scale = false;
  Tensor projected_splats;
  ProjectUniforms project_uniforms;
  Tensor global_from_compact_gid, compact_from_global;
  Tensor out_img;
  Tensor compact_gid_from_isect, tile_offsets, pixel_last_isect;
  SplatRenderMode render_mode = SplatRenderMode::Default;
  RenderPass pass = RenderPass::Forward;
  std::array<float, 3> background{0, 0, 0};
  std::array<uint32_t, 2> img_size{0, 0};
};

std::string GaussianBackwardText(const GaussianBackwardState& state);

}  // namespace marrel::render
