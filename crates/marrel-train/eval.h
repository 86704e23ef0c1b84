// Held-out measurement of one view: renders the splat set from the view's
// camera at the image's size over black and compares the colour, quantised
// to 8 bits, with the photograph: PSNR (data range 1, at most 100), mean
// SSIM, the mean rendered alpha and, with an LPIPS network, the LPIPS
// distance. Optionally writes the rendering as an 8-bit RGB image.
//
// Nothing is trained and the splat set is not changed. The metrics stay on
// the device until one read-back of three or four values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "crates/lpips/lib.h"
#include "crates/marrel-dataset/scene.h"
#include "crates/marrel-error/error.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "platform/tensor/device.h"

namespace marrel::train {

struct ViewEvalRecord {
  std::string image;  // the view's image path
  float psnr = 0;
  float ssim = 0;
  float lpips = 0;  // NaN without an LPIPS network
  float mean_alpha = 0;
};

// 10·log10(1 / max(MSE, 1e-10)) of f32 colours [H, W, 3] against packed
// ground truth [H, W], as a [1] tensor: 100 for equal images, NaN when a
// colour is NaN.
platform::tensor::Tensor psnr_of(const platform::tensor::Tensor& colour,
                                 const platform::tensor::Tensor& gt_packed);

// Fails with the loader's error when the image cannot be read; with an
// output path, creates its missing parent directories ("Failed to create
// eval output directory {}") and writes the file whole through a ".tmp"
// sibling, the format following the extension.
marrel::Result<ViewEvalRecord> eval_view(const render::Splats& splats,
                                         const dataset::SceneView& view,
                                         const platform::tensor::Device& device,
                                         const lpips::LpipsModel* lpips,
                                         const std::optional<std::filesystem::path>& output);

}  // namespace marrel::train
