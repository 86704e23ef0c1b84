/*
 * Describes and queues three compute kernels of the renderer's backward pass. Each spec() builds
 * its description once, on the first call, and returns the same object afterwards. Each launch()
 * works out a grid, fills in tensors and scalars, and queues the kernel on the device of one of
 * its tensors. The tensors and then the scalars must follow the order of the argument kinds in the
 * spec. The rasterize and the sum kernel are both given v_isect.
 */
#include "crates/marrel-render/backward_kernels.h"

#include <cstring>
#include <string>

#include "crates/marrel-render/kernels.h"
#include "crates/marrel-render/sh.h"
#include "marrel_render_shaders.h"

namespace marrel::render::kernels {
namespace {

namespace pt = platform::tensor;
using pt::ArgKind;

constexpr ArgKind kF32 = ArgKind::kTensorF32;
constexpr ArgKind kU32 = ArgKind::kTensorU32;
constexpr ArgKind kSU32 = ArgKind::kScalarU32;
constexpr ArgKind kSF32 = ArgKind::kScalarF32;

// Ends inside an open angle bracket; spec() completes the name with "FixedOrderSum>".
constexpr const char* kRasterizeType =
    "marrel_render::bwd::kernels::rasterize_backwards::rasterize_backwards_kernel::"
    "RasterizeBackwardsKernel<marrel_render::bwd::kernels::rasterize_backwards::";

}  // namespace

const KernelSpec& RasterizeBackwardsKernel::spec() {
  static const KernelSpec spec = [] {
    KernelSpec s;
    s.type_name = std::string(kRasterizeType) + "FixedOrderSum>";
    s.device_name = "rasterize_backwards_kernel";
    s.spirv = *shaders::FindShader("rasterize_backwards");
    s.args = {kU32,  kU32,  kF32,  kF32,  kF32,  kU32, kF32,
              kSU32, kSU32, kSU32, kSF32, kSF32, kSF32};
    return s;
  }();
  return spec;
}

void RasterizeBackwardsKernel::launch(const RasterizeBackwardsKernelInfo& i) {
  const pt::Device& device = i.v_isect.device();
  // Divides by 16 and rounds up without adding first, so it cannot overflow: 16 gives 1, 17 gives
  // 2 and 0 gives 0.
  const auto tiles = [](uint32_t v) { return (v >> 4) + ((v & 15u) != 0 ? 1u : 0u); };
  pt::Launch launch;
  launch.kernel = &spec();
  launch.grid = {tiles(i.u.img_w), tiles(i.u.img_h), 1};
  // An image with no width or no height has no tiles, and nothing is queued for it.
  if (launch.grid.count() == 0) return;
  launch.workgroup_size = {32, 1, 1};
  launch.options = {pt::OptionWord(i.smooth_cutoff)};
  launch.tensors = {i.compact_gid_from_isect, i.tile_offsets, i.projected, i.output, i.v_output,
                    i.pixel_last_isect,       i.v_isect};
  launch.scalars = {i.u.tile_bw,       i.u.img_w,         i.u.img_h,
                    i.u.background[0], i.u.background[1], i.u.background[2]};
  device.Queue(launch);
}

const KernelSpec& SumSplatGradientsKernel::spec() {
  static const KernelSpec spec = [] {
    KernelSpec s;
    s.type_name = "marrel_render::bwd::kernels::sum_splat_gradients::SumSplatGradientsKernel";
    s.device_name = "sum_splat_gradients";
    s.spirv = *shaders::FindShader("sum_splat_gradients");
    s.args = {kU32, kU32, kF32, kF32, kF32, kSU32, kSU32, kSU32};
    return s;
  }();
  return spec;
}

void SumSplatGradientsKernel::launch(const SumSplatGradientsInfo& i) {
  const pt::Device& device = i.v_splats.device();
  const uint64_t rows = i.v_splats.dim(0);
  const auto tiles = [](uint32_t v) { return (v >> 4) + ((v & 15u) != 0 ? 1u : 0u); };
  pt::Launch launch;
  launch.kernel = &spec();
  // The row count is rounded up to whole workgroups, so kWorkgroupSize + 1 rows need two.
  launch.grid = device.GridFor((rows + kWorkgroupSize - 1) / kWorkgroupSize);
  launch.workgroup_size = {kWorkgroupSize, 1, 1};
  launch.tensors = {i.compact_gid_from_isect, i.tile_offsets, i.projected, i.v_isect, i.v_splats};
  launch.scalars = {static_cast<uint32_t>(rows), tiles(i.img_w), tiles(i.img_h)};
  device.Queue(launch);
}

float InvCoeffCount(uint32_t sh_degree) {
  // Three values per coefficient: a degree with 16 coefficients gives n = 48 and a result of 1/48.
  const uint64_t n = uint64_t{sh_coeffs_for_degree(sh_degree)} * 3;
  return 1.0f / static_cast<float>(n);
}

const KernelSpec& ProjectBackwardsKernel::spec() {
  static const KernelSpec spec = [] {
    KernelSpec s;
    s.type_name =
        "marrel_render::bwd::kernels::project_backwards::project_backwards_kernel::"
        "ProjectBackwardsKernel";
    s.device_name = "project_backwards_kernel";
    s.spirv = *shaders::FindShader("project_backwards");
    s.args = {kF32, kF32, kF32, kF32, kU32, kF32, kF32, kF32, kF32, kF32, kF32, kSF32};
    // The record that launch() copies has to match this size, at four bytes per word.
    s.record_bytes = kProjectUniformWords * 4;
    return s;
  }();
  return spec;
}

void ProjectBackwardsKernel::launch(const ProjectBackwardsKernelInfo& i) {
  const pt::Device& device = i.v_transforms.device();
  // One row more than the visible splats, which leaves one workgroup even when none is visible.
  // The count is widened first, as adding 1 to the largest uint32_t would wrap to 0.
  const uint64_t rows = uint64_t{i.u.num_visible} + 1;
  pt::Launch launch;
  launch.kernel = &spec();
  launch.grid = device.GridFor((rows + kWorkgroupSize - 1) / kWorkgroupSize);
  launch.workgroup_size = {kWorkgroupSize, 1, 1};
  launch.options =
      ProjectionOptions(i.mip_splatting, i.has_min_scale, false, i.sh_degree, i.u.camera_model);
  launch.tensors = {
      i.transforms,        i.sh_coeffs,    i.raw_opac, i.min_scale,  i.global_from_compact_gid,
      i.v_rasterize_grads, i.v_transforms, i.v_coeffs, i.v_raw_opac, i.v_refine_weight,
      i.v_coeffs_sq};
  launch.scalars = {InvCoeffCount(i.sh_degree)};
  const auto words = KernelRecordWords(i.u);
  launch.record.resize(words.size() * 4);
  std::memcpy(launch.record.data(), words.data(), launch.record.size());
  device.Queue(launch);
}

}  // namespace marrel::render::kernels
