// The three tile kernels of the render and their launch records:
//   MapGaussiansToIntersectKernel  one (tile id, compact splat) entry per tile
//                                  a visible splat reaches, in its own slice
//                                  of the list; spare slots get the filler id
//                                  tile_bw · tile_bh
//   GetTileOffsets                 start and end of every tile's run in the
//                                  tile-sorted list (2 words per tile)
//   RasterizeKernel                front-to-back compositing, one workgroup
//                                  of 256 per 16 × 16 tile
// All run workgroups of 256 invocations over grids folded by the device
// (GridFor); surplus invocations and workgroups return at once. A launch
// with nothing to do queues nothing. A kernel is compiled once per option
// set (RasterizeKernel: bwd_info, smooth_cutoff and the divider form).
#pragma once

#include <array>
#include <cstdint>

#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace marrel::render::kernels {

using platform::tensor::KernelSpec;
using platform::tensor::Tensor;

struct MapGaussiansToIntersectKernelInfo {
  Tensor projected, splat_cum_hit_counts, tile_id_from_isect, compact_gid_from_isect;
  uint32_t tile_bw = 0, tile_bh = 0, num_visible = 0;
};

struct GetTileOffsetsInfo {
  uint32_t num_inter = 0, num_tiles = 0;
  Tensor tile_id_from_isect, tile_offsets;
};

struct RasterizeUniforms {
  uint32_t tile_bw = 0, img_w = 0, img_h = 0;
  std::array<float, 3> background{0, 0, 0};
};

// The tile-row divisor d prepared for division in the kernel. Fast: the row
// of tile n is (mulhi(n, m) + n) >> s, exact for every u32 n below 2^31;
// Fallback: n / d.
enum class DividerForm : uint8_t { Fallback = 0, Fast = 1 };
struct TileDivider {
  DividerForm form = DividerForm::Fallback;
  uint32_t divisor = 0, multiplier = 0, shift = 0;
};
TileDivider MakeTileDivider(uint32_t divisor, DividerForm form);
// Fast when the device has 64-bit integers, else Fallback.
DividerForm DividerFormFor(const platform::tensor::Device& device);

// `out_img_packed` takes a tensor of any 32-bit element type (the render
// passes its f32 image buffer).
struct RasterizeKernelInfo {
  bool bwd_info = false;
  bool smooth_cutoff = false;
  Tensor compact_gid_from_isect, tile_offsets, projected, out_img_packed, out_img_f32,
      global_from_compact_gid, visible, pixel_last_isect;
  RasterizeUniforms u;
  TileDivider tile_bw_div;
};

struct MapGaussiansToIntersectKernel {
  static const KernelSpec& spec();
  // ⌈num_visible / 256⌉ workgroups.
  static void launch(const MapGaussiansToIntersectKernelInfo& info);
};
struct GetTileOffsets {
  static const KernelSpec& spec();
  // ⌈num_inter / 2048⌉ workgroups, eight entries per invocation.
  static void launch(const GetTileOffsetsInfo& info);
};
struct RasterizeKernel {
  static const KernelSpec& spec(DividerForm form);
  // One workgroup per tile: tile_bw · ⌈img_h / 16⌉.
  static void launch(const RasterizeKernelInfo& info);
};

}  // namespace marrel::render::kernels
