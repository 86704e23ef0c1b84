// Stable least-significant-digit radix sort of u32 keys with one 32-bit value
// per key, on the GPU.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/tensor/tensor.h"

namespace marrel::sort {

// Orders `keys` (one-dimensional, contiguous, u32) with `values` (contiguous,
// first dimension equal to the key count, any 32-bit type) by the low
// `sorting_bits` bits of the keys, in 8-bit passes; keys equal in the sorted
// bits keep their input order. Returns new tensors of n elements, or the
// inputs when `sorting_bits` is 0. Only queues work on the keys' device.
// Mismatched lengths, more than 32 bits and non-contiguous inputs are
// internal faults.
std::pair<platform::tensor::Tensor, platform::tensor::Tensor> radix_sort(
    platform::tensor::Tensor keys, platform::tensor::Tensor values, uint32_t sorting_bits);

}  // namespace marrel::sort
