/*
 * Builds the specs of three compute kernels and queues their launches. A launch turns its info
 * record into tensors and scalars, works out a workgroup count and passes them to Queue; tensors
 * and scalars must each follow the order of their kinds in the spec. The specs are function-local
 * statics, built on first use. For the rasterizer, the divider's form also decides which shader
 * runs and how many scalars it gets.
 */
#include "crates/marrel-render/tile_kernels.h"

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "marrel_render_shaders.h"

namespace marrel::render::kernels {
namespace {

namespace pt = platform::tensor;
using pt::ArgKind;

// Sets both the workgroup size in Queue and the divisor in the launch counts, so the two stay in
// step.
constexpr uint32_t kGroup = 256;
constexpr ArgKind kF32 = ArgKind::kTensorF32;
constexpr ArgKind kU32 = ArgKind::kTensorU32;
constexpr ArgKind kScalarU32 = ArgKind::kScalarU32;
constexpr ArgKind kScalarF32 = ArgKind::kScalarF32;

KernelSpec MakeSpec(std::string type_name, std::string device_name, std::string_view shader,
                    std::vector<ArgKind> args) {
  KernelSpec spec;
  spec.type_name = std::move(type_name);
  spec.device_name = std::move(device_name);
  spec.spirv = *shaders::FindShader(shader);
  spec.args = std::move(args);
  return spec;
}

void Queue(const KernelSpec& spec, uint64_t workgroups, std::vector<uint32_t> options,
           std::vector<Tensor> tensors, std::vector<pt::Scalar> scalars) {
  // Returning here also means that an empty launch never reaches tensors.front(), which needs at
  // least one tensor.
  if (workgroups == 0) return;
  const pt::Device& device = tensors.front().device();
  pt::Launch launch;
  // Only the address is stored, so spec must outlive the launch; the static specs below do.
  launch.kernel = &spec;
  launch.grid = device.GridFor(workgroups);
  launch.workgroup_size = {kGroup, 1, 1};
  launch.options = std::move(options);
  launch.tensors = std::move(tensors);
  launch.scalars = std::move(scalars);
  device.Queue(launch);
}

// Rounds up: 257 over 256 gives 2, and 0 gives 0, which Queue drops. b must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

TileDivider MakeTileDivider(uint32_t d, DividerForm form) {
  TileDivider div;
  div.form = form;
  div.divisor = d;
  // Fallback needs only the divisor, so multiplier and shift stay 0; a d of 0 must leave before
  // the division below.
  if (form == DividerForm::Fallback || d == 0) return div;
  // The shift is the smallest s with 2^s ≥ d. For d = 5 it is 3, rest is 3 and the multiplier is
  // 2576980378; tile 9 then gives (5 + 9) >> 3 = 1 and tile 10 gives (6 + 10) >> 3 = 2.
  div.shift = d <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(d - 1));
  const uint64_t two_s = uint64_t{1} << div.shift;
  const uint64_t rest = (two_s - d) & 0xFFFFFFFFu;
  div.multiplier = static_cast<uint32_t>(((rest << 32) / d) + 1);
  return div;
}

DividerForm DividerFormFor(const pt::Device& device) {
  return device.properties().int64 ? DividerForm::Fast : DividerForm::Fallback;
}

const KernelSpec& MapGaussiansToIntersectKernel::spec() {
  static const KernelSpec spec = MakeSpec(
      "marrel_render::kernels::map_gaussians::map_gaussians_to_intersect_kernel::"
      "MapGaussiansToIntersectKernel",
      "map_gaussians_to_intersect_kernel", "map_gaussians",
      {kF32, kU32, kU32, kU32, kScalarU32, kScalarU32, kScalarU32});
  return spec;
}

void MapGaussiansToIntersectKernel::launch(const MapGaussiansToIntersectKernelInfo& i) {
  Queue(spec(), CeilDiv(i.num_visible, kGroup), {},
        {i.projected, i.splat_cum_hit_counts, i.tile_id_from_isect, i.compact_gid_from_isect},
        {i.tile_bw, i.tile_bh, i.num_visible});
}

const KernelSpec& GetTileOffsets::spec() {
  static const KernelSpec spec =
      MakeSpec("marrel_render::get_tile_offset::get_tile_offsets::GetTileOffsets",
               "get_tile_offsets", "get_tile_offsets", {kScalarU32, kScalarU32, kU32, kU32});
  return spec;
}

void GetTileOffsets::launch(const GetTileOffsetsInfo& i) {
  // One workgroup covers 8 · 256 = 2048 entries, so 9000 entries take 5.
  Queue(spec(), CeilDiv(i.num_inter, 8 * kGroup), {}, {i.tile_id_from_isect, i.tile_offsets},
        {i.num_inter, i.num_tiles});
}

const KernelSpec& RasterizeKernel::spec(DividerForm form) {
  const auto make = [](std::string_view shader, std::vector<ArgKind> divider) {
    std::vector<ArgKind> args = {kU32, kU32, kF32, ArgKind::kTensorWords, kF32, kU32, kF32, kU32,
                                 kScalarU32, kScalarU32, kScalarU32, kScalarF32, kScalarF32,
                                 kScalarF32};
    // The divider scalars come last: the divisor alone for Fallback, or divisor, multiplier and
    // shift for Fast. launch appends them in this order.
    args.insert(args.end(), divider.begin(), divider.end());
    return MakeSpec("marrel_render::kernels::rasterize::rasterize_kernel::RasterizeKernel",
                    "rasterize_kernel", shader, std::move(args));
  };
  static const KernelSpec fallback = make("rasterize", {kScalarU32});
  static const KernelSpec fast = make("rasterize_fast", {kScalarU32, kScalarU32, kScalarU32});
  return form == DividerForm::Fast ? fast : fallback;
}

void RasterizeKernel::launch(const RasterizeKernelInfo& i) {
  // With tile_bw 33 and img_h 631 there are 40 rows, the last one partial, hence 1320 workgroups.
  const uint64_t tiles = uint64_t{i.u.tile_bw} * CeilDiv(i.u.img_h, 16);
  const TileDivider& div = i.tile_bw_div;
  std::vector<pt::Scalar> scalars = {i.u.tile_bw,       i.u.img_w,         i.u.img_h,
                                     i.u.background[0], i.u.background[1], i.u.background[2],
                                     div.divisor};
  if (div.form == DividerForm::Fast) {
    scalars.push_back(div.multiplier);
    scalars.push_back(div.shift);
  }
  // The same form picks the spec and fills the third option word, keeping shader, option and
  // scalar count in agreement.
  Queue(spec(div.form), tiles,
        {pt::OptionWord(i.bwd_info), pt::OptionWord(i.smooth_cutoff),
         static_cast<uint32_t>(div.form)},
        {i.compact_gid_from_isect, i.tile_offsets, i.projected, i.out_img_packed, i.out_img_f32,
         i.global_from_compact_gid, i.visible, i.pixel_last_isect},
        std::move(scalars));
}

}  // namespace marrel::render::kernels
