/*
 * Describes the projection kernels to the device and queues their launches. The forward launch
 * runs a culling pass that writes a flag and a depth per splat, sums the flags, then scatters the
 * flagged splats to compact positions. The visible launch takes those index tables and needs
 * num_visible already filled in its uniforms. Tensor lists are matched to argument lists by
 * position, so a spec and its launch must be changed together.
 */
#include "crates/marrel-render/kernels.h"

#include <cstring>
#include <string>

#include "crates/marrel-scan/prefix_sum.h"
#include "marrel_render_shaders.h"

namespace marrel::render::kernels {
namespace {

using platform::tensor::ArgKind;
using platform::tensor::Launch;

// The shader is looked up by device_name and the result dereferenced at once, so the name must
// exist in the shader table. The record size declared here has to match the bytes that Queue
// copies from KernelRecordWords.
KernelSpec MakeSpec(const std::string& device_name, const std::string& type,
                    std::vector<ArgKind> args) {
  KernelSpec spec;
  spec.type_name =
      "marrel_render::kernels::" + device_name + "::" + device_name + "_kernel::" + type;
  spec.device_name = device_name;
  spec.spirv = *shaders::FindShader(device_name);
  spec.args = std::move(args);
  spec.record_bytes = kProjectUniformWords * 4;
  return spec;
}

void Queue(const KernelSpec& spec, uint32_t invocations, std::vector<uint32_t> options,
           std::vector<Tensor> tensors, const ProjectUniforms& u) {
  // An empty dispatch is dropped before tensors.front() is touched; past this point the tensor
  // list must not be empty.
  if (invocations == 0) return;
  const platform::tensor::Device& device = tensors.front().device();
  Launch launch;
  launch.kernel = &spec;
  // Widening to 64 bits before rounding up keeps counts close to 2^32 from wrapping. For example,
  // 256 invocations need one workgroup and 257 need two.
  launch.grid = device.GridFor((uint64_t{invocations} + kWorkgroupSize - 1) / kWorkgroupSize);
  launch.workgroup_size = {kWorkgroupSize, 1, 1};
  launch.options = std::move(options);
  launch.tensors = std::move(tensors);
  const auto words = KernelRecordWords(u);
  launch.record.resize(words.size() * 4);
  std::memcpy(launch.record.data(), words.data(), launch.record.size());
  device.Queue(launch);
}

constexpr ArgKind kF32 = ArgKind::kTensorF32;
constexpr ArgKind kU32 = ArgKind::kTensorU32;

}  // namespace

// The word order is a contract with the shaders' specialisation constants: three flags, the
// degree, then the camera words.
std::vector<uint32_t> ProjectionOptions(bool mip_splatting, bool has_min_scale, bool bwd_info,
                                        uint32_t sh_degree, const RenderCameraModel& model) {
  std::vector<uint32_t> words = {platform::tensor::OptionWord(mip_splatting),
                                 platform::tensor::OptionWord(has_min_scale),
                                 platform::tensor::OptionWord(bwd_info), sh_degree};
  for (uint32_t w : CameraOptionWords(model)) words.push_back(w);
  return words;
}

const KernelSpec& ProjectForwardKernel::spec() {
  // Built once on first use and kept for the life of the program, so the address stored in
  // Launch::kernel stays valid after the launch function returns.
  static const KernelSpec spec =
      MakeSpec("project_forward", "ProjectForwardKernel",
               {kF32, kF32, kF32, kU32, kU32, kF32, kU32, ArgKind::kAtomicU32, kU32, kF32, kF32});
  return spec;
}

const KernelSpec& CompactVisibleKernel::spec() {
  // Built by hand instead of through MakeSpec because this kernel takes no uniform record; its one
  // plain parameter is the splat count, passed as a scalar.
  static const KernelSpec spec = [] {
    KernelSpec s;
    s.type_name = "marrel_render::kernels::compact_visible::CompactVisibleKernel";
    s.device_name = "compact_visible";
    s.spirv = *shaders::FindShader("compact_visible");
    s.args = {kU32, kU32, kU32, kU32, kU32, ArgKind::kScalarU32};
    return s;
  }();
  return spec;
}

void ProjectForwardKernel::launch(const ProjectForwardKernelInfo& i) {
  const uint32_t n = i.u.total_splats;
  if (n == 0) return;
  const platform::tensor::Device& device = i.transforms.device();
  // Per splat: the visibility flag and the depth, numbered into compact
  // order by the flags' prefix sum.
  const Tensor flags = Tensor::Empty(device, {n}, platform::tensor::DType::kU32);
  const Tensor splat_depths = Tensor::Empty(device, {n}, platform::tensor::DType::kU32);
  // Degree 0 is passed whatever the scene's degree, since this pass takes no coefficients; the
  // option set then does not multiply with the SH degree.
  Queue(spec(), n,
        ProjectionOptions(i.mip_splatting, i.has_min_scale, i.bwd_info, 0, i.u.camera_model),
        {i.transforms, i.raw_opacities, i.min_scale, flags, i.compact_from_global, i.opacities,
         splat_depths, i.counts, i.intersect_counts, i.max_radius, i.visible},
        i.u);
  // The sum must be queued after the pass that writes the flags and before the scatter that reads
  // both. Reordering these would number splats from stale data.
  const Tensor flag_sums = marrel::scan::prefix_sum(flags);
  Launch launch;
  launch.kernel = &CompactVisibleKernel::spec();
  launch.grid = device.GridFor((uint64_t{n} + kWorkgroupSize - 1) / kWorkgroupSize);
  launch.workgroup_size = {kWorkgroupSize, 1, 1};
  launch.tensors = {flags, flag_sums, splat_depths, i.global_from_compact_gid, i.depths};
  launch.scalars = {n};
  device.Queue(launch);
}

const KernelSpec& ProjectVisibleKernel::spec() {
  static const KernelSpec spec = MakeSpec("project_visible", "ProjectVisibleKernel",
                                          {kF32, kF32, kF32, kF32, kU32, kU32, kF32});
  return spec;
}

void ProjectVisibleKernel::launch(const ProjectVisibleKernelInfo& i) {
  // The dispatch covers visible splats, not all of them; when num_visible is 0, Queue returns
  // without launching.
  Queue(spec(), i.u.num_visible,
        ProjectionOptions(i.mip_splatting, i.has_min_scale, i.bwd_info, i.sh_degree,
                          i.u.camera_model),
        {i.transforms, i.coeffs, i.raw_opacities, i.min_scale, i.global_from_compact_gid,
         i.compact_from_global, i.projected},
        i.u);
}

}  // namespace marrel::render::kernels
