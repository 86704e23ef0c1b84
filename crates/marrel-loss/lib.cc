/*
 * Computes the image loss, its gradient and the unpacked ground truth by checking shapes,
 * allocating outputs and launching the matching kernel. The plain-tensor functions do that work;
 * the `Var` overloads add dtype and graph checks and, for the reduced loss, record a backward
 * step. `CheckImageLossShapes` is shared by the forward and backward passes, so both derive the
 * same planes, tiles and weights from the same inputs. A gradient must therefore be taken with the
 * config that produced the partials.
 */
#include "crates/marrel-loss/lib.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "crates/marrel-error/error.h"
#include "crates/marrel-loss/kernels.h"
#include "platform/tensor/ops.h"

namespace marrel::loss {
namespace {

namespace pt = platform::tensor;
using pt::DType;

// Appends both values to the message, as in "gt_packed height must match pred (left: 4, right:
// 8)".
void CheckEqual(uint64_t left, uint64_t right, const char* message) {
  if (left != right) marrel::Fault(fmt::format("{} (left: {}, right: {})", message, left, right));
}

kernels::ImageLossScalars ScalarsOf(const ImageLossGeometry& g, const ImageLossConfig& config) {
  kernels::ImageLossScalars s;
  s.h = g.h;
  s.w = g.w;
  s.cn = g.cn;
  s.l1_weight = config.l1_weight;
  s.ssim_weight = config.ssim_weight;
  s.rgb_weight = g.rgb_weight;
  s.alpha_weight = g.alpha_scale;
  // Without a background the three values stay 0; the separate `composite` option, not a zero
  // colour, tells the kernel whether to blend.
  if (config.composite_bg) {
    s.bg_r = (*config.composite_bg)[0];
    s.bg_g = (*config.composite_bg)[1];
    s.bg_b = (*config.composite_bg)[2];
  }
  return s;
}

std::string FloatText(float v) { return fmt::format("{}", v); }

// The one rule for a tensor that may not carry a graph node.
void CheckUntrackedGt(const Var& gt_packed) {
  if (gt_packed.node() != nullptr) {
    marrel::Fault("only float tensors may use an autodiff primitive");
  }
}

void CheckKind(const Tensor& t, DType want, const char* what, const char* op) {
  if (t.dtype() != want) {
    marrel::Fault(fmt::format("{}: {} must be a {} tensor, got {}", op, what, pt::DTypeName(want),
                              pt::DTypeName(t.dtype())));
  }
}

// What the backward step needs from the forward call. It holds the tensors as the caller gave
// them, so `image_loss_backward` makes them contiguous and checks them again.
struct ImageLossState {
  Tensor pred;
  Tensor gt_packed;
  ImageLossConfig config;
};

}  // namespace

std::string DebugString(const ImageLossConfig& c) {
  const std::string bg =
      c.composite_bg ? fmt::format("Some([{}, {}, {}])", FloatText((*c.composite_bg)[0]),
                                   FloatText((*c.composite_bg)[1]), FloatText((*c.composite_bg)[2]))
                     : std::string("None");
  // Doubled braces are fmt's escape for one literal brace.
  return fmt::format(
      "ImageLossConfig {{ l1_weight: {}, ssim_weight: {}, composite_bg: {}, mask: {}, "
      "alpha_weight: {} }}",
      FloatText(c.l1_weight), FloatText(c.ssim_weight), bg, c.mask, FloatText(c.alpha_weight));
}

ImageLossGeometry CheckImageLossShapes(const Tensor& pred, const Tensor& gt_packed,
                                       const ImageLossConfig& config) {
  // Rank is tested before `dim(2)` is read, and the channel count before it is narrowed to 32
  // bits.
  if (pred.rank() != 3) marrel::Fault("image loss expects [H, W, C] pred");
  const uint64_t c = pred.dim(2);
  if (c != 3 && c != 4) marrel::Fault(fmt::format("image loss expects 3 or 4 channels, got {}", c));
  if (gt_packed.rank() != 2) marrel::Fault("image loss expects [H, W] gt_packed");
  CheckEqual(gt_packed.dim(0), pred.dim(0), "gt_packed height must match pred");
  CheckEqual(gt_packed.dim(1), pred.dim(1), "gt_packed width must match pred");
  ImageLossGeometry g;
  g.h = static_cast<uint32_t>(pred.dim(0));
  g.w = static_cast<uint32_t>(pred.dim(1));
  g.cn = static_cast<uint32_t>(c);
  // A NaN weight compares false and so gives no alpha plane, as do zero and negative weights.
  g.alpha_match = g.cn == 4 && config.alpha_weight > 0;
  g.planes = g.alpha_match ? 4 : 3;
  // Rounds up so that a partial tile at the edge still counts: w = 100 gives 115 / 16 = 7 tiles, h
  // = 50 gives 65 / 16 = 4, 28 in all.
  g.tiles_x = (g.w + 16 - 1) / 16;
  g.tiles_y = (g.h + 16 - 1) / 16;
  g.tiles = g.tiles_x * g.tiles_y;
  const uint32_t pixels = g.h * g.w;  // 32-bit, as the kernels compute it
  // Averages over pixels and three colours: a 100 x 50 image has 5000 pixels, so the weight is 1 /
  // 15000.
  g.rgb_weight = 1.0f / (3.0f * static_cast<float>(pixels));
  g.alpha_scale = config.alpha_weight / static_cast<float>(pixels);
  return g;
}

Tensor image_loss(const Tensor& pred_in, const Tensor& gt_in, const ImageLossConfig& config,
                  bool reduce) {
  // The kernels index flat buffers by h, w and cn, so strided views are made contiguous first.
  const Tensor pred = pred_in.Contiguous();
  const Tensor gt_packed = gt_in.Contiguous();
  const ImageLossGeometry g = CheckImageLossShapes(pred, gt_packed, config);
  const pt::Device& device = pred.device();
  Tensor partials, loss_map;
  if (reduce) {
    // Uninitialised memory is enough because the kernel writes one sum per plane and tile.
    partials = Tensor::Empty(device, {g.planes, g.tiles}, DType::kF32);
    // The argument list has four buffers in both modes, so the unused output still needs something
    // to bind.
    loss_map = pt::Placeholder(device);
  } else {
    // Without an alpha plane the kernel leaves channel 3 alone: it reads 0.
    loss_map = g.cn == 4 && !g.alpha_match ? Tensor::Zeros(device, pred.shape(), DType::kF32)
                                           : Tensor::Empty(device, pred.shape(), DType::kF32);
    partials = pt::Placeholder(device);
  }
  kernels::ImageLossForwardKernelInfo info;
  info.composite = config.composite_bg.has_value();
  info.mask = config.mask;
  info.reduce = reduce;
  info.pred = pred;
  info.gt_packed = gt_packed;
  info.loss_map = loss_map;
  info.partials = partials;
  info.scalars = ScalarsOf(g, config);
  // One workgroup per tile and plane, which is what lets a workgroup own a single entry of
  // `partials`.
  kernels::ImageLossForwardKernel::launch({g.tiles_x, g.tiles_y, g.planes}, info);
  return reduce ? partials : loss_map;
}

Tensor image_loss_backward(const Tensor& pred_in, const Tensor& gt_in,
                           const Tensor& dl_dpartials_in, const ImageLossConfig& config) {
  const Tensor pred = pred_in.Contiguous();
  const Tensor gt_packed = gt_in.Contiguous();
  const Tensor dl_dpartials = dl_dpartials_in.Contiguous();
  const ImageLossGeometry g = CheckImageLossShapes(pred, gt_packed, config);
  // The expected plane count follows the config: with C = 4 and a zero `alpha_weight`, a gradient
  // of 4 planes is refused because the forward pass gives 3.
  if (dl_dpartials.shape() != pt::Shape{g.planes, g.tiles}) {
    marrel::Fault(fmt::format("dl_dpartials must be [planes, tiles] (left: {}, right: [{}, {}])",
                              fmt::join(dl_dpartials.shape(), ", "), g.planes, g.tiles));
  }
  Tensor dl_dpred = Tensor::Empty(pred.device(), pred.shape(), DType::kF32);
  kernels::ImageLossBackwardKernelInfo info;
  info.composite = config.composite_bg.has_value();
  info.mask = config.mask;
  info.alpha_match = g.alpha_match;
  info.pred = pred;
  info.gt_packed = gt_packed;
  info.dl_dpartials = dl_dpartials;
  info.dl_dpred = dl_dpred;
  info.scalars = ScalarsOf(g, config);
  // The depth is `cn`, not `planes`: with C = 4 and no alpha plane, channel 3 must still be
  // visited to get its 0, as `dl_dpred` starts uninitialised. A 100 x 50 image with 4 channels
  // launches 13 x 7 x 4 workgroups.
  kernels::ImageLossBackwardKernel::launch({(g.w + 7) / 8, (g.h + 7) / 8, g.cn}, info);
  return dl_dpred;
}

// Does not look at the dtype; the `Var` overload checks for u32 before calling it.
Tensor unpack_gt_rgb(const Tensor& gt_in, const std::optional<std::array<float, 3>>& background) {
  const Tensor gt_packed = gt_in.Contiguous();
  if (gt_packed.rank() != 2) marrel::Fault("unpack_gt_rgb expects [H, W] gt_packed");
  kernels::UnpackGtRgbKernelInfo info;
  info.composite = background.has_value();
  if (background) {
    info.bg_r = (*background)[0];
    info.bg_g = (*background)[1];
    info.bg_b = (*background)[2];
  }
  info.h = static_cast<uint32_t>(gt_packed.dim(0));
  info.w = static_cast<uint32_t>(gt_packed.dim(1));
  info.gt_packed = gt_packed;
  info.out = Tensor::Empty(gt_packed.device(), {info.h, info.w, 3}, DType::kF32);
  // Rounding up covers the edge pixels too, so `out` needs no clearing beforehand.
  kernels::UnpackGtRgbKernel::launch({(info.w + 15) / 16, (info.h + 15) / 16, 1}, info);
  return info.out;
}

Var image_loss_forward(const Var& pred, const Var& gt_packed, const ImageLossConfig& config,
                       bool reduce) {
  // Comes before the dtype checks, so a tracked `gt_packed` reports the autodiff fault whatever
  // its type.
  CheckUntrackedGt(gt_packed);
  CheckKind(pred.tensor(), DType::kF32, "pred", "image_loss_forward");
  CheckKind(gt_packed.tensor(), DType::kU32, "gt_packed", "image_loss_forward");
  const Tensor out = image_loss(pred.tensor(), gt_packed.tensor(), config, reduce);
  if (!reduce || !pred.requires_grad()) {
    // Never recorded; a tracked input gives a result that requires nothing.
    return pred.node() != nullptr ? Var::Leaf(out, false) : Var(out);
  }
  // The operation lists `pred` as its sole input, so index 0 in the backward step means `pred`;
  // `gt_packed` travels in the state and receives no gradient.
  ImageLossState state{pred.tensor(), gt_packed.tensor(), config};
  return pt::RecordCustomOp(
      "image_loss_forward", {pred}, out, std::move(state),
      [](ImageLossState& s, pt::BackwardStep& step) {
        // Skips the backward kernel when nobody needs the gradient of `pred`.
        if (!step.NeedsGrad(0)) return;
        // `output_grad()` is the gradient of `out`, here the reduced partials, so it has the
        // [planes, tiles] shape the callee demands.
        step.Register(0, image_loss_backward(s.pred, s.gt_packed, step.output_grad(), s.config));
      });
}

Var fused_image_loss(const Var& pred, const Var& gt_packed, const ImageLossConfig& config) {
  // The partials already carry the 1 / (3 H W) and alpha scales, so a plain sum gives the loss and
  // no further division by pixels or tiles is due.
  return pt::Sum(image_loss_forward(pred, gt_packed, config, true));
}

Var unpack_gt_rgb(const Var& gt_packed, const std::optional<std::array<float, 3>>& background) {
  CheckUntrackedGt(gt_packed);
  CheckKind(gt_packed.tensor(), DType::kU32, "gt_packed", "unpack_gt_rgb");
  // Wraps the result without recording an operation, so no gradient flows back through the
  // unpacking.
  return Var(unpack_gt_rgb(gt_packed.tensor(), background));
}

}  // namespace marrel::loss
