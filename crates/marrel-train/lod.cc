/*
 * Ranks splats by how strongly an L1 image loss reacts to their position and scale columns, and
 * provides the steps for thinning a set. For every view, sensitivity_scores adds the outer product
 * of each splat's gradient to a 6 by 6 matrix on the device; after the last view the matrices are
 * read back once and pup_log_det turns each into a score. Ordering, target count and selection are
 * separate functions that the caller combines: sorted indices, cut to the target, can be passed to
 * select_splats.
 */
#include "crates/marrel-train/lod.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "crates/marrel-dataset/load_image.h"
#include "crates/marrel-loss/lib.h"
#include "crates/marrel-render/render_bwd.h"
#include "platform/log/log.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {
constexpr const char* kTarget = "marrel_train::lod";
}  // namespace

// Cholesky factorisation of a row-major symmetric matrix, reading only the diagonal and the part
// below it. The determinant is the squared product of the factor's diagonal, hence twice the sum
// of logs. For 4 times the identity each pivot is 2, giving 12 * ln 2 = 8.32, which is ln 4096.
float pup_log_det(std::span<const float, 36> a) {
  float l[6][6] = {};
  for (int i = 0; i < 6; ++i) {
    float s = 0.0f;
    for (int k = 0; k < i; ++k) s += l[i][k] * l[i][k];
    const float d = a[6 * i + i] - s;
    // A singular matrix, such as the all-zero one of a splat without gradient, ends here and ranks
    // below every finite score.
    if (d <= 0.0f) return -std::numeric_limits<float>::infinity();
    l[i][i] = std::sqrt(d);
    for (int j = i + 1; j < 6; ++j) {
      float dot = 0.0f;
      for (int k = 0; k < i; ++k) dot += l[j][k] * l[i][k];
      l[j][i] = (a[6 * j + i] - dot) / l[i][i];
    }
  }
  // Adding logarithms avoids forming the product, which could underflow for tiny gradients.
  float sum = std::log(l[0][0]);
  for (int i = 1; i < 6; ++i) sum += std::log(l[i][i]);
  return 2.0f * sum;
}

}  // namespace marrel::train

namespace marrel::train {

namespace pt = platform::tensor;
namespace mr = marrel::render;
using pt::Tensor;

// Returns (index, score) pairs, highest score first, with ties in index order: scores {1, 3, 3}
// give the indices 1, 2, 0.
std::vector<std::pair<uint32_t, float>> keep_order(std::span<const float> scores) {
  std::vector<std::pair<uint32_t, float>> order;
  order.reserve(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) order.emplace_back(static_cast<uint32_t>(i), scores[i]);
  // Comparisons with NaN are false both ways, which a stable merge sort
  // takes as equal; the order of the others is strict.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return order;
}

// The fraction is dropped, and the result is at least 1: 25 percent of 10 gives 2, and 50 percent
// of 1 gives 1.
uint32_t decimation_target(uint32_t count, uint32_t keep_percent) {
  const float t = std::max(1.0f, static_cast<float>(count) * static_cast<float>(keep_percent) /
                                     100.0f);
  // Converting a float of 2^32 or more to uint32_t is undefined, so such values saturate first.
  if (t >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(t);
}

Result<std::vector<float>> sensitivity_scores(const mr::Splats& splats,
                                              const dataset::Scene& scene,
                                              const pt::Device& device) {
  const uint64_t n = splats.num_splats();
  Tensor h = Tensor::Zeros(device, {n, 6, 6}, pt::DType::kF32);
  loss::ImageLossConfig cfg;
  cfg.l1_weight = 1;
  for (size_t v = 0; v < scene.size(); ++v) {
    const dataset::SceneView& view = scene[v];
    platform::log::Info(kTarget, "PUP scoring: view {}/{}", v + 1, scene.size());
    auto picture = dataset::LoadImageFile(view.image);
    if (!picture) {
      return std::unexpected(
          std::move(picture.error()).Context("Failed to load image for PUP scoring"));
    }
    const dataset::PackedImage packed =
        dataset::ViewToPacked(*picture, view.image.alpha_mode);
    const Tensor gt = Tensor::FromHost(device, std::span<const uint32_t>(packed.words),
                                       {packed.height, packed.width});
    // A fresh detached copy per view keeps each backward pass to that view's gradients.
    // `transforms` is taken from it before rendering, as the key for the gradient lookup.
    mr::Splats copy = splats.detach().into_autodiff();
    const pt::Var transforms = copy.transforms.value();
    mr::RenderSplatsOutput out = mr::render_splats(copy.clone(), view.camera,
                                                   {packed.width, packed.height}, {0, 0, 0},
                                                   mr::RenderPass::Backward);
    const pt::Var total = loss::fused_image_loss(out.image, pt::Var(gt), cfg);
    pt::Gradients grads = pt::Backward(total);
    const std::optional<Tensor> grad = grads.Get(transforms);
    if (!grad) Fault("Transform gradients required for PUP scoring");
    // Joins columns 0 to 2 and 7 to 9 into six per splat; columns 3 to 6 do not count.
    const Tensor parts[] = {pt::Slice(*grad, 1, 0, 3), pt::Slice(*grad, 1, 7, 10)};
    const Tensor g = pt::Cat(parts, 1);
    // Broadcasting [n, 6, 1] against [n, 1, 6] gives one outer product per splat.
    h = h + pt::Reshape(g, {n, 6, 1}) * pt::Reshape(g, {n, 1, 6});
  }
  const std::vector<float> values = pt::ReadF32(h);
  std::vector<float> scores(n);
  for (uint64_t i = 0; i < n; ++i) {
    scores[i] = pup_log_det(std::span<const float, 36>(&values[36 * i], 36));
  }
  return scores;
}

// All per-splat tensors are gathered with the same index list, so their rows stay matched. The
// output follows the order of `indices`, and a repeated index repeats the splat.
mr::Splats select_splats(const mr::Splats& splats, std::span<const uint32_t> indices) {
  const pt::Device& device = splats.transforms.value().tensor().device();
  const Tensor idx = Tensor::FromHost(device, indices, {indices.size()});
  mr::Splats out = splats.detach();
  out.transforms = out.transforms.WithValue(pt::Gather(out.transforms.value().tensor(), idx));
  out.sh_coeffs = out.sh_coeffs.WithValue(pt::Gather(out.sh_coeffs.value().tensor(), idx));
  out.raw_opacities =
      out.raw_opacities.WithValue(pt::Gather(out.raw_opacities.value().tensor(), idx));
  if (out.min_scale) out.min_scale = pt::Gather(*out.min_scale, idx);
  return out;
}

}  // namespace marrel::train
