// The two kernels of the GPU prefix sum and their argument records.
#pragma once

#include <cstdint>

#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace marrel::scan::kernels {

using platform::tensor::Tensor;

// Arguments of the block scan, in binding order; u32 tensors.
struct ScanBlocksKernelInfo {
  Tensor input;       // read
  Tensor output;      // written: inclusive scan within every block of 1024
  Tensor block_sums;  // written: the total of every block
};

// Arguments of the block offset fix-up, in binding order; u32 tensors.
struct AddBlockOffsetsKernelInfo {
  Tensor scanned_sums;  // read: inclusive scan of the block totals
  Tensor output;        // read and written
};

// One workgroup of 256 threads per block of 1024 values.
struct ScanBlocksKernel {
  static const platform::tensor::KernelSpec& spec();
  // Queues the kernel over `workgroups` workgroups on the input's device.
  static void launch(uint64_t workgroups, const ScanBlocksKernelInfo& info);
};

// One thread per output element, 256 per workgroup.
struct AddBlockOffsetsKernel {
  static const platform::tensor::KernelSpec& spec();
  static void launch(uint64_t workgroups, const AddBlockOffsetsKernelInfo& info);
};

}  // namespace marrel::scan::kernels
