// The five kernels of one radix-sort pass and their argument records. Every
// kernel runs workgroups of 256 threads, reads the key count from element 0
// of "num_keys_arr", and returns at once in surplus workgroups of a grid
// spread over several dimensions.
#pragma once

#include <cstdint>

#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace marrel::sort::kernels {

using platform::tensor::Grid;
using platform::tensor::KernelSpec;
using platform::tensor::Tensor;

constexpr uint32_t WORKGROUP_SIZE = 256;
constexpr uint32_t KEYS_PER_THREAD = 4;
constexpr uint32_t BLOCK_KEYS = WORKGROUP_SIZE * KEYS_PER_THREAD;
constexpr uint32_t RADIX_BITS = 8;
constexpr uint32_t RADIX = 1u << RADIX_BITS;

// Per block of 1024 keys, the count of every digit value: counts[d *
// block_count + b].
struct SortCountKernelInfo {
  Tensor num_keys_arr, src, counts;
  uint32_t shift = 0;
};
// The total of every reduce group (1024 blocks of one digit) into reduced.
struct SortReduceKernelInfo {
  Tensor num_keys_arr, counts, reduced;
};
// One workgroup: the exclusive scan of the used entries of reduced.
struct SortScanKernelInfo {
  Tensor num_keys_arr, reduced;
};
// counts in place into the exclusive scan of the whole digit-major table.
struct SortScanAddKernelInfo {
  Tensor num_keys_arr, reduced, counts;
};
// Keys and values to their positions in the order of the digit at `shift`.
struct SortScatterKernelInfo {
  Tensor num_keys_arr, src, values, counts, out, out_values;
  uint32_t shift = 0;
};

struct SortCountKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const SortCountKernelInfo& info);
};
struct SortReduceKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const SortReduceKernelInfo& info);
};
struct SortScanKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const SortScanKernelInfo& info);
};
struct SortScanAddKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const SortScanAddKernelInfo& info);
};
struct SortScatterKernel {
  static const KernelSpec& spec();
  static void launch(const Grid& grid, const SortScatterKernelInfo& info);
};

}  // namespace marrel::sort::kernels
