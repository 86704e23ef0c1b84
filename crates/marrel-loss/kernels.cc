/*
 * Turns the argument records that lib.cc fills into queued compute launches. For each kernel,
 * `spec()` builds a description once (shader, names, argument kinds) and `launch()` pairs it with
 * flags, tensors and scalars before handing all of it to the shared `Queue`. The argument kinds
 * and the values are listed separately, so their orders must agree: tensors first, then scalars.
 */
#include "crates/marrel-loss/kernels.h"

#include <string>
#include <vector>

#include "marrel_loss_shaders.h"

namespace marrel::loss::kernels {
namespace {

using platform::tensor::ArgKind;
using platform::tensor::Launch;
using platform::tensor::OptionWord;
using platform::tensor::Scalar;

constexpr ArgKind kF32 = ArgKind::kTensorF32;
constexpr ArgKind kU32 = ArgKind::kTensorU32;
constexpr ArgKind kScalarU32 = ArgKind::kScalarU32;
constexpr ArgKind kScalarF32 = ArgKind::kScalarF32;

// `device_name` is also the kernel's module; its type is `type`<f32>.
KernelSpec MakeSpec(const std::string& device_name, const std::string& type,
                    std::vector<ArgKind> args) {
  // For "unpack_gt_rgb_kernel" and "UnpackGtRgbKernel" the type name becomes
  // marrel_loss::kernels::unpack_gt_rgb_kernel::UnpackGtRgbKernel<f32>.
  KernelSpec spec;
  spec.type_name = "marrel_loss::kernels::" + device_name + "::" + type + "<f32>";
  spec.device_name = device_name;
  // The lookup result is dereferenced at once, so `device_name` must be in the shader table.
  spec.spirv = *shaders::FindShader(device_name);
  spec.args = std::move(args);
  return spec;
}

// Four buffers, then h, w, cn and the seven f32 scalars.
std::vector<ArgKind> ImageLossArgs() {
  return {kF32,       kU32,       kF32,       kF32,       kScalarU32, kScalarU32, kScalarU32,
          kScalarF32, kScalarF32, kScalarF32, kScalarF32, kScalarF32, kScalarF32, kScalarF32};
}

// These ten values fill the ten scalar slots of `ImageLossArgs` by position; reordering one list
// means reordering the other and the shader.
std::vector<Scalar> ScalarList(const ImageLossScalars& s) {
  return {s.h,    s.w,    s.cn,  s.l1_weight, s.ssim_weight, s.rgb_weight, s.alpha_weight,
          s.bg_r, s.bg_g, s.bg_b};
}

// `tensors` must hold at least one entry, since the first one supplies the device.
void Queue(const KernelSpec& spec, const Grid& grid, uint32_t workgroup_side,
           std::vector<uint32_t> options, std::vector<Tensor> tensors,
           std::vector<Scalar> scalars) {
  if (grid.count() == 0) return;
  Launch launch;
  // Only the address is stored, so `spec` has to outlive the launch; callers pass function-local
  // statics.
  launch.kernel = &spec;
  launch.grid = grid;
  launch.workgroup_size = {workgroup_side, workgroup_side, 1};
  launch.options = std::move(options);
  launch.scalars = std::move(scalars);
  // Read before the move below, which leaves `tensors` without its contents.
  const platform::tensor::Device device = tensors.front().device();
  launch.tensors = std::move(tensors);
  device.Queue(launch);
}

}  // namespace

const KernelSpec& ImageLossForwardKernel::spec() {
  static const KernelSpec spec =
      MakeSpec("image_loss_forward_kernel", "ImageLossForwardKernel", ImageLossArgs());
  return spec;
}
void ImageLossForwardKernel::launch(const Grid& grid, const ImageLossForwardKernelInfo& info) {
  // The 16 must match the tile size that lib.cc divides by when it sizes the grid.
  Queue(spec(), grid, 16,
        {OptionWord(info.composite), OptionWord(info.mask), OptionWord(info.reduce)},
        {info.pred, info.gt_packed, info.loss_map, info.partials}, ScalarList(info.scalars));
}

const KernelSpec& ImageLossBackwardKernel::spec() {
  static const KernelSpec spec =
      MakeSpec("image_loss_backward_kernel", "ImageLossBackwardKernel", ImageLossArgs());
  return spec;
}
void ImageLossBackwardKernel::launch(const Grid& grid, const ImageLossBackwardKernelInfo& info) {
  // Here the side is 8, and the third option is `alpha_match` where the forward kernel has
  // `reduce`.
  Queue(spec(), grid, 8,
        {OptionWord(info.composite), OptionWord(info.mask), OptionWord(info.alpha_match)},
        {info.pred, info.gt_packed, info.dl_dpartials, info.dl_dpred}, ScalarList(info.scalars));
}

const KernelSpec& UnpackGtRgbKernel::spec() {
  // Two buffers and five scalars, in the order `launch` passes them.
  static const KernelSpec spec =
      MakeSpec("unpack_gt_rgb_kernel", "UnpackGtRgbKernel",
               {kU32, kF32, kScalarU32, kScalarU32, kScalarF32, kScalarF32, kScalarF32});
  return spec;
}
void UnpackGtRgbKernel::launch(const Grid& grid, const UnpackGtRgbKernelInfo& info) {
  Queue(spec(), grid, 16, {OptionWord(info.composite)}, {info.gt_packed, info.out},
        {info.h, info.w, info.bg_r, info.bg_g, info.bg_b});
}

}  // namespace marrel::loss::kernels
