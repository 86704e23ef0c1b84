/*
 * Takes splat tensors and a camera through a chain of GPU passes whose buffer sizes depend on
 * earlier results. The first kernel works on the whole set and leaves two counters, which the host
 * reads back before it can size what follows. Survivors are then ordered by depth, and from there
 * on buffers are indexed by compact position instead of global splat index. The uniforms are
 * filled in two steps, with the visible count added after the readback, so later passes and the
 * returned aux data must take them after that point.
 */
#include "crates/marrel-render/render.h"

#include <bit>
#include <string_view>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/dim_check.h"
#include "crates/marrel-render/kernels.h"
#include "crates/marrel-render/sh.h"
#include "crates/marrel-scan/prefix_sum.h"
#include "crates/marrel-sort/radix_sort.h"
#include "platform/log/log.h"
#include "platform/tensor/ops.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::DType;

constexpr std::string_view kTarget = "marrel_render::render";

// Marks the start of a render stage in the trace log.
void Stage(std::string_view name) { platform::log::Trace(kTarget, "{}", name); }

// Keeps the low 32 bits, so the splat count passed through it is exact only below 2^32.
uint32_t U32(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

RenderOutput render_forward(RenderInputs in, const RenderCamera& camera,
                            const RenderSettings& settings) {
  const uint32_t w = settings.img_size[0], h = settings.img_size[1];
  if (w == 0 || h == 0) marrel::Fault("Can't render images with 0 size.");
  const bool bwd_info = settings.pass != RenderPass::Forward;
  const bool mip_splatting = settings.render_mode == SplatRenderMode::Mip;

  Tensor transforms = in.transforms.Contiguous();
  Tensor sh_coeffs = in.sh_coeffs.Contiguous();
  Tensor raw_opacities = in.raw_opacities.Contiguous();
  Tensor min_scale = in.min_scale.Contiguous();

  // The same check object is handed from call to call, so "D" has to mean one splat count across
  // all three tensors. The dimension reads below rely on this having passed.
  DimCheck check;
  check = check_render_inputs(std::move(check), "transforms", transforms, {std::string("D"), uint64_t{10}});
  check = check_render_inputs(std::move(check), "sh_coeffs", sh_coeffs,
                              {std::string("D"), std::string("C"), uint64_t{3}});
  check = check_render_inputs(std::move(check), "raw_opacities", raw_opacities, {std::string("D")});

  const uint64_t n = transforms.dim(0);
  // The degree follows from the coefficient count alone: C = 1 gives degree 0.
  const uint32_t sh_degree = sh_degree_from_coeffs(sh_coeffs.dim(1));
  const pt::Device& device = transforms.device();

  // Not const, because the number of visible splats is unknown until the first kernel has run.
  ProjectUniforms u =
      MakeProjectUniforms(camera, w, h, sh_degree, U32(n), settings.log_scale_offset);

  Stage("ProjectSplats");
  const uint64_t bwd_n = bwd_info ? n : 1;
  // Slot 0 receives the visible splats and slot 1 the splat-tile intersections, the order in which
  // the host reads them below.
  const Tensor counts = Tensor::Zeros(device, {2}, DType::kU32);
  const Tensor intersect_counts = Tensor::Empty(device, {n}, DType::kU32);
  const Tensor max_radius = Tensor::Empty(device, {n}, DType::kF32);
  const Tensor visible = bwd_info ? Tensor::Empty(device, {n}, DType::kF32)
                                  : Tensor::Zeros(device, {1}, DType::kF32);
  const Tensor unsorted_gids = Tensor::Empty(device, {n}, DType::kU32);
  const Tensor compact_from_global = Tensor::Empty(device, {bwd_n}, DType::kU32);
  const Tensor opacities = Tensor::Empty(device, {n}, DType::kF32);
  // Depths travel as their bit patterns: for non-negative depths the order
  // of the unsigned patterns is the order of the values.
  const Tensor depths = Tensor::Empty(device, {n}, DType::kU32);
  kernels::ProjectForwardKernel::launch({mip_splatting, settings.has_min_scale, bwd_info,
                                         transforms, raw_opacities, min_scale, unsorted_gids,
                                         compact_from_global, opacities, depths, counts,
                                         intersect_counts, max_radius, visible, u});

  uint32_t num_visible = 0, num_intersections = 0;
  // An empty splat set skips the wait, and both counts stay 0.
  if (n > 0) {
    const std::vector<uint32_t> host = pt::ReadBack(counts).u32();
    if (host.size() != 2) marrel::Fault("counts");
    num_visible = host[0];
    num_intersections = host[1];
  }
  u.num_visible = num_visible;
  // Sizes are raised to at least one element so that no buffer is empty. With 0 visible splats v1
  // is 1, while u.num_visible still says 0.
  const uint64_t v1 = std::max<uint64_t>(num_visible, 1);
  const uint64_t i1 = std::max<uint64_t>(num_intersections, 1);

  // Without visible splats the sort, gather and scan have nothing to read:
  // their one-element results are zeros.
  Tensor global_from_compact_gid, splat_cum_hit_counts;
  if (num_visible == 0) {
    global_from_compact_gid = Tensor::Zeros(device, {1}, DType::kU32);
    splat_cum_hit_counts = Tensor::Zeros(device, {1}, DType::kU32);
  } else {
    Stage("DepthSort");
    // The buffers hold n entries, but only the first v1 belong to visible splats, hence the views.
    // Keys are depths and values are global ids, so depths (5.0, 2.0) with ids (7, 3) give (3, 7)
    // as the second result.
    global_from_compact_gid =
        marrel::sort::radix_sort(depths.View({v1}, {1}, 0), unsorted_gids.View({v1}, {1}, 0), 32)
            .second;
    // Tile counts are stored by global id and must be put in depth order before summing. Counts
    // (4, 0, 2) with order (2, 0) gather to (2, 4), and the running sum is (2, 6).
    const Tensor hits_in_depth_order = pt::Gather(intersect_counts, global_from_compact_gid);
    Stage("PrefixSumGaussHits");
    splat_cum_hit_counts = marrel::scan::prefix_sum(hits_in_depth_order);
  }

  const Tensor projected_splats = Tensor::Empty(device, {v1, 9}, DType::kF32);
  Stage("ProjectVisible");
  // Launched even when nothing is visible, which is why its inputs and output have at least one
  // row.
  kernels::ProjectVisibleKernel::launch({mip_splatting, settings.has_min_scale, bwd_info,
                                         sh_degree, transforms, sh_coeffs, raw_opacities,
                                         min_scale, global_from_compact_gid, compact_from_global,
                                         projected_splats, u});

  // The buffers of the tile passes; "MapGaussiansToIntersect", "Tile sort",
  // "GetTileOffsets" and "Rasterize" fill them.
  const Tensor compact_gid_from_isect = Tensor::Empty(device, {i1}, DType::kU32);
  const Tensor tile_offsets =
      Tensor::Zeros(device, {u.tile_bounds[1], u.tile_bounds[0], 2}, DType::kU32);
  const Tensor out_img = Tensor::Empty(device, {h, w, bwd_info ? 4u : 1u}, DType::kF32);
  const Tensor pixel_last_isect =
      Tensor::Empty(device, {bwd_info ? uint64_t{h} * w : 1}, DType::kU32);
  (void)splat_cum_hit_counts;

  RenderOutput out;
  out.out_img = out_img;
  RenderAux& aux = out.aux;
  aux.projected_splats = projected_splats;
  aux.global_from_compact_gid = global_from_compact_gid;
  aux.compact_from_global = compact_from_global;
  aux.compact_gid_from_isect = compact_gid_from_isect;
  aux.tile_offsets = tile_offsets;
  aux.pixel_last_isect = pixel_last_isect;
  aux.visible = visible;
  aux.max_radius = max_radius;
  aux.opacities = opacities;
  aux.num_visible = num_visible;
  aux.num_intersections = num_intersections;
  aux.img_size = settings.img_size;
  // Copied last, with num_visible already set: project_bwd sizes its gradient buffers from this
  // field.
  aux.project_uniforms = u;
  return out;
}

}  // namespace marrel::render
