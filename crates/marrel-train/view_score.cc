/*
 * Rates each splat by how often it covers badly rendered pixels, giving one score for densifying
 * and one for pruning. For each view, score_views renders the splats, turns the L1 error into a
 * map scaled to that view's own range, and passes it with the render's bookkeeping to
 * footprint_counts. The counts accumulate in two running sums, one plain and one weighted by the
 * view loss. After the last view the plain sum is averaged and floored, and the weighted one goes
 * through normalise_by_max.
 */
#include "crates/marrel-train/view_score.h"

#include "crates/marrel-error/error.h"
#include "crates/marrel-loss/lib.h"
#include "crates/marrel-render/render.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
using pt::ArgKind;

// The static is built on the first call and reused. The kinds follow the order in which
// footprint_counts passes its arguments, tensors first and then scalars, so a change on either
// side needs the same change on the other.
const pt::KernelSpec& FootprintCountKernel() {
  static const pt::KernelSpec spec = make_kernel_spec(
      "marrel_train::view_score::kernel::footprint_count_kernel::FootprintCountKernel",
      "footprint_count_kernel",
      {ArgKind::kTensorF32, ArgKind::kTensorU32, ArgKind::kTensorU32, ArgKind::kTensorU32,
       ArgKind::kTensorF32, ArgKind::kTensorU32, ArgKind::kAtomicU32, ArgKind::kScalarU32,
       ArgKind::kScalarU32, ArgKind::kScalarU32, ArgKind::kScalarF32});
  return spec;
}

const pt::KernelSpec& CountsToFloatKernel() {
  static const pt::KernelSpec spec = make_kernel_spec(
      "marrel_train::view_score::kernel::counts_to_float_kernel::CountsToFloatKernel",
      "counts_to_float_kernel", {ArgKind::kTensorU32, ArgKind::kTensorF32, ArgKind::kScalarU32});
  return spec;
}

constexpr float kSmallestNormal = 1.1754944e-38f;
constexpr uint64_t kRow = 1024;

}  // namespace

Tensor footprint_counts(OpInput error, OpInput compact_gid_from_isect, OpInput tile_offsets,
                        OpInput pixel_last_isect, OpInput projected_splats,
                        OpInput global_from_compact_gid, uint32_t num_splats, uint32_t img_w,
                        uint32_t img_h, float threshold) {
  const pt::Device device = check_op_inputs(
      "footprint_counts",
      {{"error", &error, InputKind::kFloat},
       {"compact_gid_from_isect", &compact_gid_from_isect, InputKind::kInteger},
       {"tile_offsets", &tile_offsets, InputKind::kInteger},
       {"pixel_last_isect", &pixel_last_isect, InputKind::kInteger},
       {"projected_splats", &projected_splats, InputKind::kFloat},
       {"global_from_compact_gid", &global_from_compact_gid, InputKind::kInteger}});
  const uint32_t pixels = img_w * img_h;
  assert_count(error.tensor().num_elements(), pixels, "the error map has one value per pixel");
  assert_count(pixel_last_isect.tensor().num_elements(), pixels,
               "the forward must have kept its per-pixel bookkeeping (a Backward pass)");
  // The counts start at zero because the kernel accumulates into them atomically, one dispatch
  // item per pixel, and several pixels may hit the same splat. The output can start uninitialised,
  // since the second kernel fills it.
  const Tensor counts = Tensor::Zeros(device, {num_splats}, pt::DType::kU32);
  Tensor out = Tensor::Empty(device, {num_splats}, pt::DType::kF32);
  // Tiles per row, rounded up so that a partial tile at the right edge counts: a width of 100
  // gives 6 + 1 = 7, a width of 96 gives 6.
  const uint32_t tile_bw = img_w / 16 + (img_w % 16 != 0 ? 1 : 0);
  queue_kernel(FootprintCountKernel(), pixels, {},
               {error.tensor().Contiguous(), compact_gid_from_isect.tensor().Contiguous(),
                tile_offsets.tensor().Contiguous(), pixel_last_isect.tensor().Contiguous(),
                projected_splats.tensor().Contiguous(),
                global_from_compact_gid.tensor().Contiguous(), counts},
               {img_w, img_h, tile_bw, threshold});
  // Must be queued after the counting kernel, whose totals it converts to floats.
  queue_kernel(CountsToFloatKernel(), num_splats, {}, {counts, out}, {num_splats});
  return out;
}

Tensor normalise_by_max(const Tensor& scores) {
  if (scores.rank() != 1) Fault("normalise_by_max takes a one-dimensional tensor");
  const uint64_t n = scores.dim(0);
  // An empty tensor has no maximum, so it is returned unchanged.
  if (n == 0) return scores;
  Tensor m;
  if (n < kRow) {
    m = pt::Max(scores);
  } else {
    // With 2500 scores, whole is 2048: two rows of 1024 are reduced first, then the tail of 452 is
    // merged in. With exactly 2048 the tail is empty and must be skipped.
    const uint64_t whole = n - n % kRow;
    m = pt::Max(pt::Max(pt::Reshape(pt::Slice(scores, 0, 0, whole), {whole / kRow, kRow}), 1));
    if (n % kRow != 0) m = pt::Maximum(m, pt::Max(pt::Slice(scores, 0, whole, n)));
  }
  return pt::Div(scores, pt::ClampMin(m, kSmallestNormal));
}

}  // namespace marrel::train

namespace marrel::train {

// Builds a fresh set on each call, because score_views moves it into the renderer once per view.
render::RenderInputs render_inputs_of(const render::Splats& splats) {
  const Device device = splats.transforms.value().tensor().device();
  render::RenderInputs in;
  in.transforms = splats.transforms.value().tensor();
  in.sh_coeffs = splats.sh_coeffs.value().tensor();
  in.raw_opacities = splats.raw_opacities.value().tensor();
  in.min_scale = splats.min_scale_or_zeros().first;
  in.refine_weight = pt::Placeholder(device);
  in.coeffs_grad_sq = pt::Placeholder(device);
  return in;
}

std::pair<Tensor, Tensor> score_views(const render::Splats& splats,
                                      std::span<const ScoringView> views,
                                      const ScoringSettings& settings) {
  // The view count is also the divisor of the densify score.
  if (views.empty()) Fault("scoring needs at least one view");
  const Tensor& transforms = splats.transforms.value().tensor();
  const Device device = transforms.device();
  const uint32_t n = static_cast<uint32_t>(splats.num_splats());
  Tensor credit = Tensor::Zeros(device, {n}, pt::DType::kF32);
  Tensor weighted = Tensor::Zeros(device, {n}, pt::DType::kF32);
  const bool has_min_scale = splats.min_scale.has_value();
  const bool black = settings.background == std::array<float, 3>{0, 0, 0};
  for (const ScoringView& view : views) {
    // The ground truth is stored rows first, so dimension 0 is the height.
    const uint32_t h = static_cast<uint32_t>(view.gt_packed.shape()[0]);
    const uint32_t w = static_cast<uint32_t>(view.gt_packed.shape()[1]);
    render::RenderInputs in = render_inputs_of(splats);
    render::RenderSettings rs;
    rs.img_size = {w, h};
    rs.background = settings.background;
    rs.has_min_scale = has_min_scale;
    rs.render_mode = splats.render_mode;
    // This pass keeps the per-pixel last intersection that footprint_counts requires.
    rs.pass = render::RenderPass::Backward;
    const render::RenderOutput out = render::render_forward(std::move(in), view.camera, rs);
    const Tensor pred = pt::Slice(out.out_img, 2, 0, 3);

    loss::ImageLossConfig cfg;
    if (view.has_alpha && !black) cfg.composite_bg = settings.background;
    cfg.mask = view.masked;
    cfg.l1_weight = 1;
    // Averages over the channels but keeps that dimension, leaving one L1 value per pixel.
    const Tensor error = pt::Mean(loss::image_loss(pred, view.gt_packed, cfg, false), 2, true);
    Tensor view_loss = pt::Mean(error);
    if (settings.ssim_weight > 0) {
      loss::ImageLossConfig ssim_cfg = cfg;
      ssim_cfg.l1_weight = 0;
      ssim_cfg.ssim_weight = 1;
      const Tensor ssim = pt::Mean(loss::image_loss(pred, view.gt_packed, ssim_cfg, false));
      // Blends L1 with the SSIM shortfall: weight 0.2, L1 0.05 and SSIM 0.9 give 0.04 + 0.02 =
      // 0.06. This changes only the view's weight in the prune score, not which pixels pass the
      // threshold.
      view_loss = view_loss * (1.0 - settings.ssim_weight) +
                  pt::RSub(1.0, ssim) * static_cast<double>(settings.ssim_weight);
    }
    const Tensor lo = pt::Min(error), hi = pt::Max(error);
    // The threshold is therefore relative to each view: with errors from 0.02 to 0.42, a threshold
    // of 0.1 selects pixels above 0.06. A uniform error map becomes all zeros, as the clamp
    // prevents 0 / 0.
    const Tensor map = pt::Div(pt::Sub(pt::Reshape(error, {uint64_t{h} * w}), lo),
                               pt::ClampMin(pt::Sub(hi, lo), 1.1754944e-38));
    const Tensor counts = footprint_counts(map, out.aux.compact_gid_from_isect,
                                           out.aux.tile_offsets, out.aux.pixel_last_isect,
                                           out.aux.projected_splats,
                                           out.aux.global_from_compact_gid, n, w, h,
                                           settings.loss_threshold);
    weighted = weighted + counts * view_loss;
    credit = credit + counts;
  }
  // Credits of 5, 0 and 3 over three views give 8 / 3, floored to 2. A splat averaging less than
  // one pixel per view scores 0.
  const Tensor densify = pt::Floor(pt::Div(credit, static_cast<double>(views.size())));
  return {densify, normalise_by_max(weighted)};
}

}  // namespace marrel::train
