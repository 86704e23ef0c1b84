#include "crates/marrel-scan/prefix_sum.h"

#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-scan/kernels.h"

namespace marrel::scan {

using platform::tensor::Tensor;

// Scans blocks of 1024 values, then the block totals the same way, level over
// level, until a level is one block; then walks back down adding to every
// block of a level the total of the blocks before it.
Tensor prefix_sum(Tensor input) {
  if (!input.is_contiguous()) Fault("Please ensure input is contiguous");
  const uint64_t n = input.dim(0);
  if (n == 0) return input;
  const platform::tensor::Device device = input.device();
  // The kernels see exactly the n values of the first dimension.
  Tensor current = input.View({n}, {1}, input.offset());
  std::vector<Tensor> levels;
  uint64_t m = n;
  while (true) {
    Tensor out = Tensor::Empty(device, {m}, input.dtype());
    const uint64_t blocks = (m >> 10) + ((m & 1023) != 0 ? 1 : 0);
    Tensor sums = Tensor::Empty(device, {blocks}, input.dtype());
    kernels::ScanBlocksKernel::launch(blocks, {current, out, sums});
    levels.push_back(std::move(out));
    if (blocks == 1) break;
    current = std::move(sums);
    m = blocks;
  }
  for (size_t h = levels.size() - 1; h >= 1; --h) {
    const uint64_t values = levels[h - 1].dim(0);
    const uint64_t workgroups = (values >> 8) + ((values & 255) != 0 ? 1 : 0);
    kernels::AddBlockOffsetsKernel::launch(workgroups, {levels[h], levels[h - 1]});
  }
  return levels[0];
}

}  // namespace marrel::scan
