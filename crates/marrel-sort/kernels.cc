/*
 * Describes the five sort kernels to the device layer and queues them. Each spec() builds its
 * kernel's description on first use, and the matching launch() hands it to Queue with a grid, the
 * tensors and any scalar. Arguments are matched by position, so the kinds listed in a spec and the
 * tensors listed in its launch must change together.
 */
#include "crates/marrel-sort/kernels.h"

#include <string>
#include <vector>

#include "marrel_sort_shaders.h"

namespace marrel::sort::kernels {
namespace {

using platform::tensor::ArgKind;
using platform::tensor::Launch;

// `device_name` is also the kernel's module; its type is `type`.
KernelSpec MakeSpec(const std::string& device_name, const std::string& type,
                    std::vector<ArgKind> args) {
  KernelSpec spec;
  // For the count kernel this gives "marrel_sort::kernels::sort_count_kernel::SortCountKernel".
  spec.type_name = "marrel_sort::kernels::" + device_name + "::" + type;
  spec.device_name = device_name;
  // The shader table must hold an entry under this exact name, as the lookup result is
  // dereferenced at once.
  spec.spirv = *shaders::FindShader(device_name);
  spec.args = std::move(args);
  return spec;
}

void Queue(const KernelSpec& spec, const Grid& grid, std::vector<Tensor> tensors,
           std::vector<platform::tensor::Scalar> scalars = {}) {
  // The first tensor picks the device, so the list must not be empty.
  const platform::tensor::Device& device = tensors.front().device();
  Launch launch;
  // Only the address is stored. The specs passed here are function-local statics, so it stays
  // valid after this call returns.
  launch.kernel = &spec;
  launch.grid = grid;
  launch.workgroup_size = {WORKGROUP_SIZE, 1, 1};
  launch.tensors = std::move(tensors);
  launch.scalars = std::move(scalars);
  device.Queue(launch);
}

constexpr ArgKind kU32 = ArgKind::kTensorU32;
// Values may be of any 32-bit element type; they are moved as words.
constexpr ArgKind kWords = ArgKind::kTensorWords;

}  // namespace

const KernelSpec& SortCountKernel::spec() {
  // Built once, on the first call, and shared by every later launch; the language makes this
  // initialization thread-safe.
  static const KernelSpec spec =
      MakeSpec("sort_count_kernel", "SortCountKernel", {kU32, kU32, kU32, ArgKind::kScalarU32});
  return spec;
}
void SortCountKernel::launch(const Grid& grid, const SortCountKernelInfo& info) {
  // The shift travels apart from the tensors and matches the scalar kind at the end of the spec's
  // list.
  Queue(spec(), grid, {info.num_keys_arr, info.src, info.counts}, {info.shift});
}

const KernelSpec& SortReduceKernel::spec() {
  static const KernelSpec spec =
      MakeSpec("sort_reduce_kernel", "SortReduceKernel", {kU32, kU32, kU32});
  return spec;
}
void SortReduceKernel::launch(const Grid& grid, const SortReduceKernelInfo& info) {
  Queue(spec(), grid, {info.num_keys_arr, info.counts, info.reduced});
}

const KernelSpec& SortScanKernel::spec() {
  static const KernelSpec spec = MakeSpec("sort_scan_kernel", "SortScanKernel", {kU32, kU32});
  return spec;
}
void SortScanKernel::launch(const Grid& grid, const SortScanKernelInfo& info) {
  Queue(spec(), grid, {info.num_keys_arr, info.reduced});
}

const KernelSpec& SortScanAddKernel::spec() {
  static const KernelSpec spec =
      MakeSpec("sort_scan_add_kernel", "SortScanAddKernel", {kU32, kU32, kU32});
  return spec;
}
void SortScanAddKernel::launch(const Grid& grid, const SortScanAddKernelInfo& info) {
  // Here `reduced` comes before `counts`, the reverse of the reduce kernel. Both are u32 tensors,
  // so a swap would not show in the argument kinds.
  Queue(spec(), grid, {info.num_keys_arr, info.reduced, info.counts});
}

const KernelSpec& SortScatterKernel::spec() {
  // Keys are declared as u32 but both value tensors as words, which lets float values pass through
  // unchanged.
  static const KernelSpec spec =
      MakeSpec("sort_scatter_kernel", "SortScatterKernel",
               {kU32, kU32, kWords, kU32, kU32, kWords, ArgKind::kScalarU32});
  return spec;
}
void SortScatterKernel::launch(const Grid& grid, const SortScatterKernelInfo& info) {
  Queue(spec(), grid,
        {info.num_keys_arr, info.src, info.values, info.counts, info.out, info.out_values},
        {info.shift});
}

}  // namespace marrel::sort::kernels
