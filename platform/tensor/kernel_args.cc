/*
 * Builds kernel descriptions and checks launch arguments for the operations of this library,
 * raising a fault when a shader is missing or a size would be cut to 32 bits.
 */
#include "platform/tensor/kernel_args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/gpu_internal.h"
#include "platform_tensor_shaders.h"

namespace platform::tensor {

KernelSpec MakeKernelSpec(const std::string& device_name, uint32_t tensors, uint32_t scalars) {
  KernelSpec spec;
  spec.type_name = "platform::tensor::" + device_name;
  spec.device_name = device_name;
  const auto spirv = shaders::FindShader(device_name);
  if (!spirv) marrel::Fault("no embedded shader " + device_name);
  spec.spirv = *spirv;
  spec.args.assign(tensors, ArgKind::kTensorWords);
  // Tensors come before scalars: 5 and 10 give five word buffers, then ten u32 values.
  spec.args.insert(spec.args.end(), scalars, ArgKind::kScalarU32);
  return spec;
}

Tensor WholeBuffer(const Tensor& t) {
  // The length comes from the buffer, so a view of a few elements still widens to all of it.
  return t.View({t.buffer()->bytes() / kElementBytes}, {1}, 0);
}

uint32_t U32(uint64_t value, const char* what) {
  if (value > UINT32_MAX) {
    marrel::Fault(fmt::format("{} {} exceeds the 32-bit indices of the kernels", what, value));
  }
  return static_cast<uint32_t>(value);
}

std::string ShapeText(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace platform::tensor
