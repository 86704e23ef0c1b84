// The two projection kernels of the render (with the numbering step of the
// first) and their launch records. Each projection kernel is compiled once
// per option set: the flags, the SH degree and the camera model with its
// constants (CameraOptionWords), compared bit for bit. All run workgroups
// of 256 invocations and ignore surplus invocations.
#pragma once

#include <cstdint>
#include <vector>

#include "crates/marrel-render/camera.h"
#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace marrel::render::kernels {

using platform::tensor::KernelSpec;
using platform::tensor::Tensor;

constexpr uint32_t kWorkgroupSize = 256;

// Culls every splat against the view; counts [0] visible splats and [1]
// tile intersections. The visible splats get their compact indices in
// global order (a prefix sum of their flags), so `global_from_compact_gid`
// and `depths` come out the same on every run.
struct ProjectForwardKernelInfo {
  bool mip_splatting = false;
  bool has_min_scale = false;
  bool bwd_info = false;
  Tensor transforms, raw_opacities, min_scale, global_from_compact_gid, compact_from_global,
      opacities, depths, counts, intersect_counts, max_radius, visible;
  ProjectUniforms u;
};

// Writes the nine-float record of every visible splat, in compact order.
struct ProjectVisibleKernelInfo {
  bool mip_splatting = false;
  bool has_min_scale = false;
  bool bwd_info = false;
  uint32_t sh_degree = 0;
  Tensor transforms, coeffs, raw_opacities, min_scale, global_from_compact_gid,
      compact_from_global, projected;
  ProjectUniforms u;
};

struct ProjectForwardKernel {
  static const KernelSpec& spec();
  // ⌈total_splats / 256⌉ workgroups for each of the projection and the
  // numbering, with the flags' scan between them; none for zero splats.
  static void launch(const ProjectForwardKernelInfo& info);
};
// The numbering step of ProjectForwardKernel: scatters the index and depth
// of every flagged splat to its compact index.
struct CompactVisibleKernel {
  static const KernelSpec& spec();
};
struct ProjectVisibleKernel {
  static const KernelSpec& spec();
  // ⌈num_visible / 256⌉ workgroups.
  static void launch(const ProjectVisibleKernelInfo& info);
};

// The specialisation words of a projection kernel: mip_splatting,
// has_min_scale, bwd_info, sh_degree, then the camera model's words.
std::vector<uint32_t> ProjectionOptions(bool mip_splatting, bool has_min_scale, bool bwd_info,
                                        uint32_t sh_degree, const RenderCameraModel& model);

}  // namespace marrel::render::kernels
