/*
 * Checks the GPU sort against host references over sizes, key patterns and bit counts, and also
 * checks which launches it queues and which arguments it refuses. Most order tests make keys with
 * MakeKeys and compare GpuSort with CpuSort. The values are the input positions, so a pair of
 * equal keys that changed places shows in the values even though the keys look right. Tests on the
 * shared device must leave no launch observer behind.
 */
#include "crates/marrel-sort/radix_sort.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-error/error.h"
#include "crates/marrel-sort/kernels.h"
#include "platform/tensor/testing.h"

namespace marrel::sort {
namespace {

using platform::tensor::Device;
using platform::tensor::DeviceOptions;
using platform::tensor::DType;
using platform::tensor::LaunchRecord;
using platform::tensor::ReadBack;
using platform::tensor::Tensor;
using platform::tensor::testing::OpenTestDevice;
using platform::tensor::testing::SharedTestDevice;

// The equal patterns test stability, since any movement is an error; all-ones keys also put every
// key in the last digit row, 255, in each pass.
enum class Keys { kRandom, kAllEqual, kAllOnesBits, kMixedTop };

std::vector<uint32_t> MakeKeys(Keys kind, size_t n, uint32_t seed) {
  std::vector<uint32_t> keys(n);
  // Xorshift never leaves zero, so the added 1 gives seed 0 a usable start.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    switch (kind) {
      case Keys::kRandom:
        keys[i] = state;
        break;
      case Keys::kAllEqual:
        keys[i] = 0x12345678u;
        break;
      case Keys::kAllOnesBits:
        keys[i] = 0xFFFFFFFFu;
        break;
      case Keys::kMixedTop:  // few distinct keys, many 0xFFFFFFFF
        // About a quarter of the draws become all ones. The others keep only the top byte and the
        // low four bits, so their two middle digits are zero: 0xAB12CD36 becomes 0xAB000006.
        keys[i] = (state & 3) == 0 ? 0xFFFFFFFFu : (state & 0xFF00000Fu);
        break;
    }
  }
  return keys;
}

struct Sorted {
  std::vector<uint32_t> keys, values;
};

// What the sort must give: the stable order of the keys by their low
// 8 * ceil(bits / 8) bits; the values are the input positions.
Sorted CpuSort(const std::vector<uint32_t>& keys, uint32_t bits) {
  // The sort works in whole digits, so 20 bits compare as 8 * (27 / 8) = 24.
  const uint32_t kept = 8 * ((bits + 7) / 8);
  // Shifting a 32-bit one by 32 is undefined, so the full mask is chosen separately. With 0 bits
  // the mask is 0, all keys compare equal and the input order stays.
  const uint32_t mask = kept >= 32 ? 0xFFFFFFFFu : (1u << kept) - 1;
  std::vector<uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorts positions instead of keys, so `order` is at once the expected values and the recipe for
  // the expected keys.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return (keys[a] & mask) < (keys[b] & mask); });
  Sorted out{{}, order};
  for (uint32_t i : order) out.keys.push_back(keys[i]);
  return out;
}

// Uploads the keys with their positions as values, sorts, and reads both results back to the host.
Sorted GpuSort(const Device& device, const std::vector<uint32_t>& keys, uint32_t bits) {
  std::vector<uint32_t> positions(keys.size());
  std::iota(positions.begin(), positions.end(), 0u);
  auto [k, v] =
      radix_sort(Tensor::FromHost(device, std::span<const uint32_t>(keys), {keys.size()}),
                 Tensor::FromHost(device, std::span<const uint32_t>(positions), {keys.size()}),
                 bits);
  // The result must be one-dimensional with n elements, also when n is 0.
  EXPECT_EQ(k.shape(), (platform::tensor::Shape{keys.size()}));
  const auto host = ReadBack(std::vector<Tensor>{k, v});
  return {host[0].u32(), host[1].u32()};
}

TEST(RadixSort, MatchesStableSortOverSizesAndBitCounts) {
  const Device& device = SharedTestDevice();
  // The sizes sit at block edges: 1024 fills one block, 1025 puts one key in a second, and 1048577
  // makes 1025 blocks, the first count that needs two reduce groups per digit.
  for (size_t n : {0u, 1u, 1000u, 1024u, 1025u, 1048577u}) {
    const std::vector<uint32_t> keys = MakeKeys(Keys::kRandom, n, static_cast<uint32_t>(n));
    for (uint32_t bits : {0u, 8u, 20u, 32u}) {
      const Sorted got = GpuSort(device, keys, bits);
      const Sorted want = CpuSort(keys, bits);
      ASSERT_EQ(got.keys, want.keys) << "n " << n << " bits " << bits;
      ASSERT_EQ(got.values, want.values) << "n " << n << " bits " << bits;
    }
  }
}

TEST(RadixSort, EqualAndAllOnesKeysKeepTheirOrder) {
  const Device& device = SharedTestDevice();
  for (Keys kind : {Keys::kAllEqual, Keys::kAllOnesBits, Keys::kMixedTop}) {
    // 1000 keys fit in one partial block; 5000 take five, the last holding 904, so order must also
    // hold across blocks.
    for (size_t n : {1000u, 5000u}) {
      const std::vector<uint32_t> keys = MakeKeys(kind, n, 3);
      const Sorted got = GpuSort(device, keys, 32);
      const Sorted want = CpuSort(keys, 32);
      ASSERT_EQ(got.keys, want.keys) << static_cast<int>(kind) << " n " << n;
      ASSERT_EQ(got.values, want.values) << static_cast<int>(kind) << " n " << n;
    }
  }
}

TEST(RadixSort, MovesValuesOfAnyThirtyTwoBitType) {
  const Device& device = SharedTestDevice();
  // The two keys of 1 carry -1.0 and 7.0, which must come out in that order. Negative and
  // fractional values would not survive a conversion to integers.
  const std::vector<uint32_t> keys = {3, 1, 2, 1};
  const std::vector<float> values = {0.5f, -1.0f, 2.5f, 7.0f};
  auto [k, v] = radix_sort(Tensor::FromHost(device, std::span<const uint32_t>(keys), {4}),
                           Tensor::FromHost(device, std::span<const float>(values), {4}), 8);
  EXPECT_EQ(v.dtype(), DType::kF32);
  EXPECT_EQ(ReadBack(k).u32(), (std::vector<uint32_t>{1, 1, 2, 3}));
  EXPECT_EQ(ReadBack(v).f32(), (std::vector<float>{-1.0f, 7.0f, 2.5f, 0.5f}));
}

// One queued kernel and the workgroup count of its grid; the defaulted equality lets whole lists
// be compared.
struct Launched {
  std::string kernel;
  uint64_t workgroups;
  bool operator==(const Launched&) const = default;
};

// Records what one sort queues, in order, through the device's launch observer.
std::vector<Launched> LaunchesOf(const Device& device, size_t n, uint32_t bits) {
  std::vector<Launched> launches;
  device.SetLaunchObserver(
      [&](const LaunchRecord& r) { launches.push_back({r.device_name, r.grid.count()}); });
  const Tensor keys = Tensor::Zeros(device, {n}, DType::kU32);
  const Tensor values = Tensor::Zeros(device, {n}, DType::kU32);
  // Discards whatever was recorded while the input tensors were made, so only the sort's launches
  // remain.
  launches.clear();
  radix_sort(keys, values, bits);
  // The observer holds a reference to the local vector, so it must be removed before this function
  // returns.
  device.SetLaunchObserver(nullptr);
  return launches;
}

// Builds the expected list: count and scatter run over the blocks, reduce and scan-add over the
// reduce groups, and the scan in a single workgroup.
std::vector<Launched> Passes(uint32_t passes, uint64_t blocks, uint64_t groups) {
  std::vector<Launched> out;
  for (uint32_t p = 0; p < passes; ++p) {
    out.insert(out.end(), {{"sort_count_kernel", blocks},
                           {"sort_reduce_kernel", groups},
                           {"sort_scan_kernel", 1},
                           {"sort_scan_add_kernel", groups},
                           {"sort_scatter_kernel", blocks}});
  }
  return out;
}

TEST(RadixSort, QueuesFiveLaunchesPerPass) {
  const Device& device = SharedTestDevice();
  struct Case {
    size_t n;
    uint32_t bits;
    std::vector<Launched> launches;
  };
  // 1025 keys are 2 blocks and one group for each of 256 digits; 20 bits need 3 passes. With no
  // keys a pass still queues its five launches, four of them over zero workgroups.
  const Case cases[] = {
      {1000, 0, {}},
      {0, 8, Passes(1, 0, 0)},
      {1025, 20, Passes(3, 2, 256)},
      {1048577, 32, Passes(4, 1025, 512)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LaunchesOf(device, c.n, c.bits), c.launches) << c.n << " " << c.bits;
  }
  const auto empty = radix_sort(Tensor::Empty(device, {0}, DType::kU32),
                                Tensor::Empty(device, {0}, DType::kU32), 32);
  EXPECT_EQ(empty.first.num_elements(), 0u);
  EXPECT_EQ(empty.second.num_elements(), 0u);
}

// Comparing the buffers shows that the inputs themselves come back, where equal contents would
// also fit a copy.
TEST(RadixSort, BitCountZeroReturnsTheInputs) {
  const Device& device = SharedTestDevice();
  const Tensor keys = Tensor::Zeros(device, {10}, DType::kU32);
  const Tensor values = Tensor::Zeros(device, {10}, DType::kU32);
  const auto [k, v] = radix_sort(keys, values, 0);
  EXPECT_EQ(k.buffer(), keys.buffer());
  EXPECT_EQ(v.buffer(), values.buffer());
}

TEST(RadixSort, RefusesBrokenArguments) {
  const Device& device = SharedTestDevice();
  const Tensor keys = Tensor::Zeros(device, {8}, DType::kU32);
  const Tensor values = Tensor::Zeros(device, {8}, DType::kU32);
  const Tensor wide = Tensor::Zeros(device, {16}, DType::kU32);
  // Each case breaks one rule and keeps the others, so the message shows which check fired.
  struct Case {
    Tensor keys, values;
    uint32_t bits;
    std::string message;
  };
  // The views take every second of 16 elements: the right length, 8, but a stride of 2. Offset 1
  // still ends in range, at element 15.
  const Case cases[] = {
      {keys, Tensor::Zeros(device, {7}, DType::kU32), 8,
       "Input keys and values must have the same number of elements (8 and 7)"},
      {keys, values, 33, "Can only sort up to 32 bits"},
      {wide.View({8}, {2}, 0), values, 8, "Please ensure input keys are contiguous"},
      {keys, wide.View({8}, {2}, 1), 8, "Please ensure input values are contiguous"},
  };
  for (const Case& c : cases) {
    try {
      radix_sort(c.keys, c.values, c.bits);
      // Runs only when the sort returned normally, so a missing fault fails the test.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const InternalFault& fault) {
      EXPECT_EQ(std::string(fault.what()), c.message);
    }
  }
}

// A small per-dimension limit spreads the block and reduce grids over y and z
// with surplus workgroups; the order is the same.
TEST(RadixSort, SpreadGridsGiveTheSameOrder) {
  DeviceOptions options;
  // 9000 keys make 9 blocks and 256 reduce groups. Both exceed the 3 * 2 = 6 workgroups of one x-y
  // layer, so the grids must extend into z.
  options.workgroup_count_cap = {3, 2, 65535};
  const Device device = OpenTestDevice(options);
  const std::vector<uint32_t> keys = MakeKeys(Keys::kRandom, 9000, 11);
  const Sorted got = GpuSort(device, keys, 32);
  const Sorted want = CpuSort(keys, 32);
  EXPECT_EQ(got.keys, want.keys);
  EXPECT_EQ(got.values, want.values);
}

// A sort longer than the CPU driver's largest storage binding, keys and
// values, matches the stable host sort (one 8-bit pass keeps it quick).
TEST(RadixSort, SortsPastOneBinding) {
  const size_t n = platform::tensor::testing::PastOneBinding(sizeof(uint32_t));
  const std::vector<uint32_t> keys = MakeKeys(Keys::kRandom, n, 23);
  const Sorted got = GpuSort(SharedTestDevice(), keys, 8);
  // The stable order by the low byte, by counting.
  std::vector<size_t> start(257, 0);
  // Each count goes one slot above its digit, so after the running sum start[d] is the number of
  // keys with a lower digit. Digits 2, 0, 2 give starts 0, 1, 1: digit 0 begins at 0 and digit 2
  // at 1.
  for (uint32_t k : keys) ++start[(k & 0xFFu) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  Sorted want{std::vector<uint32_t>(n), std::vector<uint32_t>(n)};
  for (size_t i = 0; i < n; ++i) {
    // Takes the digit's next free slot and moves it on; going through the input in order keeps
    // equal digits stable.
    const size_t at = start[keys[i] & 0xFFu]++;
    want.keys[at] = keys[i];
    want.values[at] = static_cast<uint32_t>(i);
  }
  // Compared as a plain bool, so a mismatch in these very long vectors prints no elements.
  EXPECT_TRUE(got.keys == want.keys);
  EXPECT_TRUE(got.values == want.values);
}

}  // namespace
}  // namespace marrel::sort
