// What the operations of this library share to describe and bind their
// kernels; used only inside the library.
#pragma once

#include <cstdint>
#include <string>

#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {

// A kernel of this library's shader set with `tensors` buffers of 32-bit
// words followed by `scalars` u32 scalars.
KernelSpec MakeKernelSpec(const std::string& device_name, uint32_t tensors, uint32_t scalars);

// A handle over the whole buffer of `t`, for kernels that add the view's
// offset themselves.
Tensor WholeBuffer(const Tensor& t);

// `value` as a kernel's u32 argument; a fault when it does not fit.
uint32_t U32(uint64_t value, const char* what);

// "[2, 3]".
std::string ShapeText(const Shape& shape);

}  // namespace platform::tensor
