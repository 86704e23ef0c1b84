/*
 * Measures one rendered view against its photograph and can save the rendering. The photograph is
 * loaded first, because its packed size sets the render size; the rendered colour is then rounded
 * to 8-bit steps, and this one tensor feeds the metrics and the saved file alike. The metrics are
 * gathered on the device and read back together, in an order that the record relies on. Saving
 * comes after that, so a failed save returns an error instead of the record.
 */
#include "crates/marrel-train/eval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <fmt/format.h>

#include "crates/marrel-dataset/load_image.h"
#include "crates/marrel-loss/lib.h"
#include "crates/marrel-render/render.h"
#include "crates/marrel-train/view_score.h"
#include "platform/log/log.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace fs = std::filesystem;

constexpr const char* kTarget = "marrel_train::eval";

// A bare file name such as "eval.png" has an empty parent and needs no directory. A directory that
// already exists is no error either.
marrel::Result<void> CreateParent(const fs::path& output) {
  const fs::path parent = output.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(marrel::Error(ec.message())
                               .Context(fmt::format("Failed to create eval output directory {}",
                                                    parent.string())));
  }
  return {};
}

// Writes 8-bit RGB pixels to `output` through "{output}.tmp"; the format
// follows the extension of `output`.
marrel::Result<void> WriteRgb8(const fs::path& output, uint32_t w, uint32_t h,
                               const std::vector<uint8_t>& pixels) {
  // The writer is chosen from the final name, before ".tmp" is appended, since the temporary name
  // no longer ends in the image extension.
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(output.string());
  if (!out) {
    return std::unexpected(marrel::Error(
        fmt::format("Cannot write an image of this kind: {} ({})", output.string(),
                    OIIO::geterror())));
  }
  fs::path temporary = output;
  // `+=` appends without a separator, so "a/b.png" becomes "a/b.png.tmp" in the same directory,
  // which lets the rename below stay within one directory.
  temporary += ".tmp";
  const OIIO::ImageSpec spec(static_cast<int>(w), static_cast<int>(h), 3, OIIO::TypeDesc::UINT8);
  // `close` counts towards success because a writer may still emit data while closing.
  const bool ok = out->open(temporary.string(), spec) &&
                  out->write_image(OIIO::TypeDesc::UINT8, pixels.data()) && out->close();
  if (!ok) {
    // The reason is fetched before the clean-up, and the partial file is then removed so that none
    // stays behind.
    const std::string reason = out->geterror();
    std::error_code ec;
    fs::remove(temporary, ec);
    return std::unexpected(
        marrel::Error(fmt::format("Failed to write {}: {}", output.string(), reason)));
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return std::unexpected(marrel::Error(
        fmt::format("Failed to write {}: {}", output.string(), ec.message())));
  }
  return {};
}

}  // namespace

// The L1 difference is squared, which makes its sign irrelevant. The factor is 10 / ln 10, as Log
// is the natural logarithm: an MSE of 0.01 gives 4.605 * 4.343 = 20. The floor on the MSE keeps
// the reciprocal finite for equal images.
Tensor psnr_of(const Tensor& colour, const Tensor& gt_packed) {
  loss::ImageLossConfig l1;
  l1.l1_weight = 1;
  const Tensor diff = loss::image_loss(colour, gt_packed, l1, false);
  const Tensor mse = pt::Mean(diff * diff);
  return pt::Log(pt::Recip(pt::ClampMin(mse, 1e-10))) * 4.3429448;
}

marrel::Result<ViewEvalRecord> eval_view(const render::Splats& splats,
                                         const dataset::SceneView& view,
                                         const platform::tensor::Device& device,
                                         const lpips::LpipsModel* lpips,
                                         const std::optional<fs::path>& output) {
  auto picture = dataset::LoadImageFile(view.image);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const dataset::PackedImage packed = dataset::ViewToPacked(*picture, view.image.alpha_mode);
  const uint32_t w = packed.width, h = packed.height;
  const Tensor gt = Tensor::FromHost(device, std::span<const uint32_t>(packed.words), {h, w});

  render::RenderSettings settings;
  settings.img_size = {w, h};
  settings.has_min_scale = splats.min_scale.has_value();
  settings.render_mode = splats.render_mode;
  settings.pass = render::RenderPass::Backward;  // keeps the f32 image
  const render::RenderOutput rendered =
      render::render_forward(render_inputs_of(splats), view.camera, settings);
  rendered.aux.validate();
  const Tensor& image = rendered.out_img;

  const Tensor mean_alpha = pt::Mean(pt::Slice(image, 2, 3, 4));
  // Rounds to multiples of 1/255 without clamping: 0.2 becomes 51/255, and 1.2 becomes 306/255 and
  // stays above 1 in the tensor that the metrics receive.
  const Tensor q = pt::Round(pt::Slice(image, 2, 0, 3) * 255.0) / 255.0;

  const Tensor psnr = psnr_of(q, gt);
  loss::ImageLossConfig ssim_cfg;
  ssim_cfg.ssim_weight = 1;
  const Tensor ssim = pt::Mean(loss::image_loss(q, gt, ssim_cfg, false));
  // The order here fixes the indices used to fill the record below; LPIPS must stay last because
  // it is optional.
  std::vector<Tensor> parts = {psnr, ssim, mean_alpha};
  if (lpips) {
    const Tensor gt_rgb = loss::unpack_gt_rgb(gt, std::nullopt);
    parts.push_back(
        lpips->forward(Var(pt::Unsqueeze(q, 0)), Var(pt::Unsqueeze(gt_rgb, 0))).tensor());
  }
  const std::vector<float> values = pt::ReadF32(pt::Cat(parts, 0));

  if (output) {
    if (auto made = CreateParent(*output); !made) return std::unexpected(std::move(made.error()));
    platform::log::Info(kTarget, "Saving eval image to disk.");
    const std::vector<float> colour = pt::ReadF32(q);
    std::vector<uint8_t> pixels(colour.size());
    // NaN is replaced by 0 before `lround`, whose result for NaN is unspecified; std::clamp would
    // let it through. The values are already multiples of 1/255, so the product lands next to an
    // integer: 51/255 gives back 51, and 306/255 is clamped to 255.
    for (size_t i = 0; i < colour.size(); ++i) {
      const float c = std::clamp(colour[i], 0.0f, 1.0f);
      pixels[i] = static_cast<uint8_t>(std::lround((std::isnan(colour[i]) ? 0.0f : c) * 255.0f));
    }
    platform::log::Info(kTarget, "Saving eval view to {}", output->string());
    if (auto written = WriteRgb8(*output, w, h, pixels); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }

  ViewEvalRecord record;
  record.image = view.image.path.string();
  record.psnr = values[0];
  record.ssim = values[1];
  record.mean_alpha = values[2];
  // A fourth value exists only when a network was given, so NaN means "not measured" and cannot be
  // mistaken for a distance of 0.
  record.lpips = values.size() == 4 ? values[3] : std::numeric_limits<float>::quiet_NaN();
  return record;
}

}  // namespace marrel::train
