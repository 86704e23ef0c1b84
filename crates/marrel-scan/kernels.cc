/*
 * Describes the two prefix-sum kernels to the tensor platform and queues them. Each launch
 * flattens its argument record into a tensor list in binding order and passes it to one shared
 * helper, which sizes the grid on the tensors' device.
 */
#include "crates/marrel-scan/kernels.h"

#include "marrel_scan_shaders.h"

namespace marrel::scan::kernels {
namespace {

using platform::tensor::ArgKind;
using platform::tensor::KernelSpec;
using platform::tensor::Launch;

KernelSpec MakeSpec(const char* type_name, const char* device_name, int tensors) {
  KernelSpec spec;
  spec.type_name = type_name;
  spec.device_name = device_name;
  // `device_name` must be a name FindShader knows, because its result is dereferenced directly.
  spec.spirv = *shaders::FindShader(device_name);
  spec.args.assign(tensors, ArgKind::kTensorU32);
  return spec;
}

// `tensors` must not be empty, since the first one supplies the device. The launch keeps the
// address of `spec`, so callers pass the function-local statics below, which live until program
// exit.
void Queue(const KernelSpec& spec, uint64_t workgroups, std::vector<Tensor> tensors) {
  const platform::tensor::Device& device = tensors.front().device();
  Launch launch;
  launch.kernel = &spec;
  launch.grid = device.GridFor(workgroups);
  launch.workgroup_size = {256, 1, 1};
  launch.tensors = std::move(tensors);
  device.Queue(launch);
}

}  // namespace

const KernelSpec& ScanBlocksKernel::spec() {
  static const KernelSpec spec = MakeSpec(
      "marrel_scan::kernels::scan_blocks_kernel::ScanBlocksKernel", "scan_blocks_kernel", 3);
  return spec;
}

void ScanBlocksKernel::launch(uint64_t workgroups, const ScanBlocksKernelInfo& info) {
  Queue(spec(), workgroups, {info.input, info.output, info.block_sums});
}

const KernelSpec& AddBlockOffsetsKernel::spec() {
  static const KernelSpec spec =
      MakeSpec("marrel_scan::kernels::add_block_offsets_kernel::AddBlockOffsetsKernel",
               "add_block_offsets_kernel", 2);
  return spec;
}

void AddBlockOffsetsKernel::launch(uint64_t workgroups, const AddBlockOffsetsKernelInfo& info) {
  Queue(spec(), workgroups, {info.scanned_sums, info.output});
}

}  // namespace marrel::scan::kernels
