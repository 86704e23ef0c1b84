/*
 * Checks the arguments, then queues count, reduce, scan, scan-add and scatter for each 8-bit
 * digit, lowest digit first. Within a pass each kernel reads what the one before it wrote, so
 * their order is fixed. Each pass scatters into new tensors that become the next pass's input, so
 * the caller's tensors are not written. Every scatter has to be stable, because a later digit
 * relies on the order left by the earlier ones.
 */
#include "crates/marrel-sort/radix_sort.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "crates/marrel-error/error.h"
#include "crates/marrel-sort/kernels.h"
#include "platform/log/log.h"

namespace marrel::sort {
namespace {

using platform::tensor::DType;
using platform::tensor::Tensor;
using namespace kernels;  // NOLINT: the kernels and their constants

// ceil(a / 1024) as the shift and a test of the low ten bits.
uint32_t CeilBlocks(uint32_t a) { return (a >> 10) + ((a & (BLOCK_KEYS - 1)) != 0 ? 1 : 0); }

// A diagnostic span logged at trace level while it lives.
class TraceSpan {
 public:
  // The level is tested once and remembered, so the destructor takes the same branch and never
  // reads an unset start time.
  explicit TraceSpan(const char* name) : name_(name), on_(platform::log::Enabled(platform::log::Level::kTrace)) {
    if (on_) {
      start_ = std::chrono::steady_clock::now();
      platform::log::Trace("marrel_sort", "{}: start", name_);
    }
  }
  ~TraceSpan() {
    if (on_) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start_)
                          .count();
      platform::log::Trace("marrel_sort", "{}: done in {} us", name_, us);
    }
  }

 private:
  const char* name_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::pair<Tensor, Tensor> radix_sort(Tensor keys, Tensor values, uint32_t sorting_bits) {
  if (keys.dim(0) != values.dim(0)) {
    Fault(fmt::format("Input keys and values must have the same number of elements ({} and {})",
                      keys.dim(0), values.dim(0)));
  }
  // With 33 bits a fifth pass would run with a shift of 32, past the width of a key.
  if (sorting_bits > 32) Fault("Can only sort up to 32 bits");
  if (!keys.is_contiguous()) Fault("Please ensure input keys are contiguous");
  if (!values.is_contiguous()) Fault("Please ensure input values are contiguous");
  // The time logged is that of checking out and queueing the launches on the host, not of the GPU
  // work itself.
  const TraceSpan span("Radix sort");
  // Placed after the checks, so bad arguments fault even when there is nothing to sort.
  if (sorting_bits == 0) return {std::move(keys), std::move(values)};

  const platform::tensor::Device device = keys.device();
  const uint32_t n = static_cast<uint32_t>(keys.dim(0));
  const uint32_t host_n[] = {n};
  const Tensor num_keys_arr = Tensor::FromHost(device, std::span<const uint32_t>(host_n), {1});

  const uint32_t block_count = CeilBlocks(n);
  // Each digit has its own groups of up to 1024 blocks. 1048577 keys make 1025 blocks, so 2 groups
  // per digit and 512 in all.
  const uint32_t reduce_group_count = ((block_count + BLOCK_KEYS - 1) >> 10) * RADIX;
  const platform::tensor::Grid block_grid = device.GridFor(block_count);
  const platform::tensor::Grid reduce_grid = device.GridFor(reduce_group_count);
  const platform::tensor::Grid scan_grid{1, 1, 1};
  const uint64_t counts_len = uint64_t{block_count} * RADIX;
  // Rounded up to whole chunks of 1024 entries: 1280 groups get 2048. The minimum of one chunk
  // keeps the tensor non-empty when there are no keys.
  const uint64_t reduced_len = uint64_t{BLOCK_KEYS} * std::max(1u, CeilBlocks(reduce_group_count));
  // Whole digits only: 20 bits give 27 >> 3 = 3 passes, so bits 20 to 23 take part in the order
  // too.
  const uint32_t pass_count = (sorting_bits + 7) >> 3;

  // The kernels see exactly n keys and n values.
  Tensor current_keys = keys.View({n}, {1}, keys.offset());
  Tensor current_values = values.View({n}, {1}, values.offset());
  // Drops the parameters' own handles, leaving the two views as this function's only hold on the
  // inputs.
  keys = Tensor();
  values = Tensor();
  for (uint32_t pass = 0; pass < pass_count; ++pass) {
    const uint32_t shift = RADIX_BITS * pass;
    Tensor counts = Tensor::Empty(device, {counts_len}, DType::kU32);
    SortCountKernel::launch(block_grid, {num_keys_arr, current_keys, counts, shift});
    Tensor reduced = Tensor::Empty(device, {reduced_len}, DType::kU32);
    SortReduceKernel::launch(reduce_grid, {num_keys_arr, counts, reduced});
    SortScanKernel::launch(scan_grid, {num_keys_arr, reduced});
    SortScanAddKernel::launch(reduce_grid, {num_keys_arr, reduced, counts});
    // The scatter needs only `counts`, so this handle goes before the output tensors are
    // allocated.
    reduced = Tensor();
    Tensor out = Tensor::Empty(device, {n}, current_keys.dtype());
    Tensor out_values = Tensor::Empty(device, {n}, current_values.dtype());
    SortScatterKernel::launch(block_grid, {num_keys_arr, current_keys, current_values, counts, out,
                                           out_values, shift});
    current_keys = std::move(out);
    current_values = std::move(out_values);
  }
  return {std::move(current_keys), std::move(current_values)};
}

}  // namespace marrel::sort
