// Inclusive prefix sum of u32 values on the GPU.
#pragma once

#include "platform/tensor/tensor.h"

namespace marrel::scan {

// Element i of the result is the sum, modulo 2^32, of input elements 0 to i,
// over the input's first dimension n. The result is a new tensor on the
// input's device, or the input itself when n is 0. Only queues work; the
// input is never written. A non-contiguous input or one without dimensions
// is an internal fault.
platform::tensor::Tensor prefix_sum(platform::tensor::Tensor input);

}  // namespace marrel::scan
