// The trainer's image losses: the fused L1/SSIM loss of a rendered image
// against its packed ground truth, and the unpacking of that ground truth
// into f32 RGB.
//
// Packed ground truth `gt_packed`: u32 [H, W], one word per pixel, bits 0-7
// red, 8-15 green, 16-23 blue, 24-31 alpha; a byte b stands for b times the
// f32 nearest 1/255. `pred`: f32 [H, W, C] with C = 3 or 4 (channel 3 alpha).
//
// Per pixel and colour plane the loss is l1_weight * |x - y| + ssim_weight *
// SSIM, SSIM over an 11 x 11 Gaussian window (sigma 1.5) whose cells beyond
// the image hold rendered 0 and ground truth 0 (the background with
// compositing). With `composite_bg` the ground truth is laid over the
// background with its alpha (colour + (1 - alpha) * bg); with `mask` every
// pixel's value is multiplied by the ground-truth alpha. With C = 4 and
// `alpha_weight` > 0 (NaN is not) a fourth plane holds |alpha - gt alpha|
// (masked likewise).
//
// Two forms:
// - training (`reduce`): `partials` f32 [planes, tiles], entry p * tiles + t
//   the sum over the 16 x 16 tile t of plane p's values, scaled by 1 / (3 H W)
//   for colour planes and alpha_weight / (H W) for the alpha plane, so that
//   the sum of all entries is the loss; tiles are numbered row by row.
// - map (not `reduce`): `loss_map` f32 [H, W, C], the unscaled per-pixel
//   value of each plane at its channel; channel 3 is 0 when C = 4 without an
//   alpha plane.
//
// Broken shapes are internal faults with the messages of CheckImageLossShapes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/tensor/autodiff.h"
#include "platform/tensor/tensor.h"

namespace marrel::loss {

using platform::tensor::Tensor;
using platform::tensor::Var;

struct ImageLossConfig {
  float l1_weight = 0;
  // A negative weight makes a higher similarity lower the loss.
  float ssim_weight = 0;
  std::optional<std::array<float, 3>> composite_bg;
  bool mask = false;
  float alpha_weight = 0;
};

// "ImageLossConfig { l1_weight: 0.8, ssim_weight: -0.2, composite_bg: None,
// mask: true, alpha_weight: 0 }".
std::string DebugString(const ImageLossConfig& config);

// What the shapes and the config give.
struct ImageLossGeometry {
  uint32_t h = 0, w = 0, cn = 0;
  bool alpha_match = false;
  uint32_t planes = 3;
  uint32_t tiles_x = 0, tiles_y = 0, tiles = 0;
  float rgb_weight = 0;
  float alpha_scale = 0;
};

// Checks, in this order: "image loss expects [H, W, C] pred", "image loss
// expects 3 or 4 channels, got C", "image loss expects [H, W] gt_packed",
// "gt_packed height must match pred", "gt_packed width must match pred".
ImageLossGeometry CheckImageLossShapes(const Tensor& pred, const Tensor& gt_packed,
                                       const ImageLossConfig& config);

// The forward computation on plain tensors (strided inputs are copied).
Tensor image_loss(const Tensor& pred, const Tensor& gt_packed, const ImageLossConfig& config,
                  bool reduce);
// dl_dpred [H, W, C] from dl_dpartials [planes, tiles] ("dl_dpartials must be
// [planes, tiles]" otherwise).
Tensor image_loss_backward(const Tensor& pred, const Tensor& gt_packed, const Tensor& dl_dpartials,
                           const ImageLossConfig& config);

// f32 RGB [H, W, 3] of a packed [H, W] image ("unpack_gt_rgb expects [H, W]
// gt_packed" otherwise), laid over `background` with its alpha when given.
Tensor unpack_gt_rgb(const Tensor& gt_packed,
                     const std::optional<std::array<float, 3>>& background);

// --- With automatic differentiation ---------------------------------------
//
// `pred` must be f32 and `gt_packed` u32; a `gt_packed` with a graph node is
// the fault "only float tensors may use an autodiff primitive".

// The training form (`reduce`) records "image_loss_forward" when `pred`
// requires gradients; its backward step runs image_loss_backward on the
// gradient of `partials` and hands dl_dpred to `pred`. The map form is never
// recorded: its result requires no gradient.
Var image_loss_forward(const Var& pred, const Var& gt_packed, const ImageLossConfig& config,
                       bool reduce);
// The scalar training loss: the sum of the training form's partials, [1].
Var fused_image_loss(const Var& pred, const Var& gt_packed, const ImageLossConfig& config);
// Unpacking as a constant of the graph.
Var unpack_gt_rgb(const Var& gt_packed, const std::optional<std::array<float, 3>>& background);

}  // namespace marrel::loss
