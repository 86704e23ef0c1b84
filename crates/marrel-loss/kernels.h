// The image-loss kernels and their argument records. Each kernel is compiled
// once per value of its compile-time flags (specialisation constants); the
// sizes, weights and background are run-time scalars and never recompile.
//
// Image loss (forward): 16 x 16 workgroups, ceil(w / 16) x ceil(h / 16) x
// planes of them; planes 0-2 colour, 3 alpha. With `reduce` one scaled sum
// per plane and tile goes to `partials` [planes, tiles]; without it the
// per-pixel values go to `loss_map` [h, w, cn]. The output not written may be
// a one-element placeholder.
//
// Image loss (backward): 8 x 8 workgroups, ceil(w / 8) x ceil(h / 8) x cn of
// them; writes every element of `dl_dpred` [h, w, cn] (channel 3 is 0 without
// `alpha_match`).
//
// Unpacking: 16 x 16 workgroups, ceil(w / 16) x ceil(h / 16) x 1; writes
// every element of `out` [h, w, 3].
//
// Tensors are contiguous; sizes satisfy h * w * cn < 2^32.
#pragma once

#include <cstdint>

#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace marrel::loss::kernels {

using platform::tensor::Grid;
using platform::tensor::KernelSpec;
using platform::tensor::Tensor;

// The run-time scalars both image-loss kernels take, in binding order.
struct ImageLossScalars {
  uint32_t h = 0, w = 0, cn = 0;
  float l1_weight = 0, ssim_weight = 0;
  // 1 / (3 h w) and the configured alpha weight / (h w).
  float rgb_weight = 0, alpha_weight = 0;
  float bg_r = 0, bg_g = 0, bg_b = 0;
};

struct ImageLossForwardKernelInfo {
  bool composite = false;
  bool mask = false;
  bool reduce = false;
  Tensor pred, gt_packed, loss_map, partials;
  ImageLossScalars scalars;
};

struct ImageLossBackwardKernelInfo {
  bool composite = false;
  bool mask = false;
  bool alpha_match = false;
  Tensor pred, gt_packed, dl_dpartials, dl_dpred;
  ImageLossScalars scalars;
};

struct UnpackGtRgbKernelInfo {
  bool composite = false;
  Tensor gt_packed, out;
  uint32_t h = 0, w = 0;
  float bg_r = 0, bg_g = 0, bg_b = 0;
};

struct ImageLossForwardKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const ImageLossForwardKernelInfo& info);
};
struct ImageLossBackwardKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const ImageLossBackwardKernelInfo& info);
};
struct UnpackGtRgbKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const UnpackGtRgbKernelInfo& info);
};

}  // namespace marrel::loss::kernels
