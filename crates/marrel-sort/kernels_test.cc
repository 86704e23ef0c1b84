#include "crates/marrel-sort/kernels.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/tensor/testing.h"

namespace marrel::sort::kernels {
namespace {

using platform::tensor::DType;
using platform::tensor::ReadBack;
using platform::tensor::testing::SharedTestDevice;

// Past 4,194,304 keys the reduce groups exceed one chunk of 1024: the scan's
// single workgroup carries its running total from chunk to chunk, and leaves
// the entries at and above the used count alone.
TEST(SortScanKernel, CarriesTheTotalAcrossChunks) {
  const auto& device = SharedTestDevice();
  const uint32_t n = 5'000'000;  // 4883 blocks: 5 groups per digit, 1280 groups
  const uint32_t used = 1280;
  std::vector<uint32_t> reduced(2048);
  uint32_t state = 1;
  for (auto& r : reduced) {
    state = state * 1103515245u + 12345u;
    r = state >> 4;
  }
  const uint32_t num_keys[] = {n};
  const Tensor reduced_tensor =
      Tensor::FromHost(device, std::span<const uint32_t>(reduced), {reduced.size()});
  SortScanKernel::launch({1, 1, 1},
                         {Tensor::FromHost(device, std::span<const uint32_t>(num_keys), {1}),
                          reduced_tensor});
  const auto got = ReadBack(reduced_tensor).u32();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < reduced.size(); ++i) {
    if (i < used) {
      ASSERT_EQ(got[i], sum) << i;
      sum += reduced[i];
    } else {
      ASSERT_EQ(got[i], reduced[i]) << i;
    }
  }
}

// The count kernel's digit-major table for a partial last block at the top
// digit, and the scan-add result for keys that all share one digit. Every
// launch runs over a grid with surplus workgroups, which change nothing.
TEST(SortCountKernel, CountsEveryDigitOfEveryBlock) {
  const auto& device = SharedTestDevice();
  const uint32_t n = 1025;
  std::vector<uint32_t> keys(n);
  for (uint32_t i = 0; i < n; ++i) keys[i] = (i % 3) << 24 | 0xABu;
  const uint32_t num_keys[] = {n};
  const Tensor num_keys_arr = Tensor::FromHost(device, std::span<const uint32_t>(num_keys), {1});
  const Tensor src = Tensor::FromHost(device, std::span<const uint32_t>(keys), {n});
  Tensor counts = Tensor::Empty(device, {2 * 256}, DType::kU32);
  SortCountKernel::launch({3, 2, 5}, {num_keys_arr, src, counts, 24});
  std::vector<uint32_t> expected(512, 0);
  for (uint32_t i = 0; i < n; ++i) ++expected[(keys[i] >> 24) * 2 + i / 1024];
  EXPECT_EQ(ReadBack(counts).u32(), expected);

  Tensor low = Tensor::Empty(device, {2 * 256}, DType::kU32);
  SortCountKernel::launch({3, 1, 1}, {num_keys_arr, src, low, 0});
  Tensor reduced = Tensor::Empty(device, {1024}, DType::kU32);
  SortReduceKernel::launch({7, 5, 9}, {num_keys_arr, low, reduced});
  SortScanKernel::launch({1, 1, 1}, {num_keys_arr, reduced});
  SortScanAddKernel::launch({300, 1, 1}, {num_keys_arr, reduced, low});
  // Digit 0xAB holds every key: lower rows start at 0, its row at 0 and
  // 1024 (the first block's count), higher rows at n.
  std::vector<uint32_t> offsets(512);
  for (uint32_t d = 0; d < 256; ++d) {
    offsets[2 * d] = d <= 0xAB ? 0 : n;
    offsets[2 * d + 1] = d < 0xAB ? 0 : d == 0xAB ? 1024 : n;
  }
  EXPECT_EQ(ReadBack(low).u32(), offsets);

  // The scatter then writes every key once, in input order within the digit.
  const std::vector<uint32_t> positions = [&] {
    std::vector<uint32_t> p(n);
    for (uint32_t i = 0; i < n; ++i) p[i] = i;
    return p;
  }();
  Tensor out = Tensor::Empty(device, {n}, DType::kU32);
  Tensor out_values = Tensor::Empty(device, {n}, DType::kU32);
  SortScatterKernel::launch(
      {2, 2, 2}, {num_keys_arr, src,
                  Tensor::FromHost(device, std::span<const uint32_t>(positions), {n}), low, out,
                  out_values, 0});
  const auto host = ReadBack(std::vector<Tensor>{out, out_values});
  EXPECT_EQ(host[0].u32(), keys);
  EXPECT_EQ(host[1].u32(), positions);
}

}  // namespace
}  // namespace marrel::sort::kernels
