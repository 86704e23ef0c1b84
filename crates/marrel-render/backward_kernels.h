// The kernels of the render's backward pass and their launch records:
//   RasterizeBackwardsKernel  the compositing backward, one workgroup of 32
//                             invocations per 16 × 16 tile, ten gradient
//                             sums per intersection
//   SumSplatGradientsKernel   the per-splat sums of those rows, each splat's
//                             intersections added in list order, one
//                             invocation per splat
//   ProjectBackwardsKernel    the projection backward, one invocation per
//                             row of num_visible + 1 rows (row 0 zeros)
// No gradient is summed by atomic adds: the same inputs give the same bits
// on every run. A kernel is compiled once per option set: the compositing
// backward per smooth-cutoff flag, the sums once, the projection
// backward per camera model with its coefficients, SH degree, minimum-scale
// and mip flags.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "crates/marrel-render/camera.h"
#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace marrel::render::kernels {

using platform::tensor::KernelSpec;
using platform::tensor::Tensor;

struct RasterizeBackwardsUniforms {
  uint32_t tile_bw = 0, img_w = 0, img_h = 0;
  std::array<float, 3> background{0, 0, 0};
};

// `v_isect` is f32 [entries of `compact_gid_from_isect`, 10] and zero
// before the launch; the kernel writes the rows of the intersections that
// contribute.
struct RasterizeBackwardsKernelInfo {
  bool smooth_cutoff = false;
  Tensor compact_gid_from_isect, tile_offsets, projected, output, v_output, pixel_last_isect,
      v_isect;
  RasterizeBackwardsUniforms u;
};

struct RasterizeBackwardsKernel {
  static const KernelSpec& spec();
  // (⌈img_w / 16⌉, ⌈img_h / 16⌉, 1) workgroups of 32 × 1 × 1.
  static void launch(const RasterizeBackwardsKernelInfo& info);
};

// Sums the rows of `v_isect` (f32 [entries of `compact_gid_from_isect`,
// 10]) into `v_splats` (f32 [rows of `projected`, 10]), one invocation per
// splat: the tiles of the splat's box row by row, as the intersection
// mapping walked them, each tile's entry of the splat found by binary search
// in the tile's run (runs list their splats in increasing compact order, as
// the stable tile sort of the depth-ordered list leaves them). Each splat's
// entries are added in list order; every row of `v_splats` is written.
struct SumSplatGradientsInfo {
  Tensor compact_gid_from_isect, tile_offsets, projected, v_isect, v_splats;
  uint32_t img_w = 0, img_h = 0;
};

struct SumSplatGradientsKernel {
  static const KernelSpec& spec();
  static void launch(const SumSplatGradientsInfo& info);
};

// The outputs have num_visible + 1 rows: v_transforms [rows, 10], v_coeffs
// [rows, C, 3], v_raw_opac, v_refine_weight [rows], v_coeffs_sq [rows, 1, 1].
struct ProjectBackwardsKernelInfo {
  bool mip_splatting = false;
  bool has_min_scale = false;
  uint32_t sh_degree = 0;
  Tensor transforms, sh_coeffs, raw_opac, min_scale, global_from_compact_gid, v_rasterize_grads,
      v_transforms, v_coeffs, v_raw_opac, v_refine_weight, v_coeffs_sq;
  ProjectUniforms u;
};

struct ProjectBackwardsKernel {
  static const KernelSpec& spec();
  // ⌈(num_visible + 1) / 256⌉ workgroups of 256, folded by the device.
  static void launch(const ProjectBackwardsKernelInfo& info);
};

// 1 / (3·C) in single precision, C = (sh_degree + 1)².
float InvCoeffCount(uint32_t sh_degree);

}  // namespace marrel::render::kernels
