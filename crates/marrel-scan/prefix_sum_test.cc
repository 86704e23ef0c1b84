/*
 * Compares prefix_sum with a sequential scan on the host and checks which kernels it queues, in
 * which order and over how many workgroups. Inputs come from a seeded generator, so a failing size
 * can be reproduced. LaunchLog installs an observer on the device for the length of a scope, and
 * the tests place that scope around the calls whose launches they examine.
 */
#include "crates/marrel-scan/prefix_sum.h"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/testing.h"

namespace marrel::scan {
namespace {

using platform::tensor::Device;
using platform::tensor::DeviceOptions;
using platform::tensor::DType;
using platform::tensor::LaunchRecord;
using platform::tensor::ReadBack;
using platform::tensor::Tensor;
using platform::tensor::testing::OpenTestDevice;
using platform::tensor::testing::SharedTestDevice;

struct Launched {
  std::string kernel;
  uint64_t workgroups;
  // Lets a whole launch sequence be compared at once, so a wrong order fails just like a wrong
  // count.
  bool operator==(const Launched&) const = default;
};

// Collects the launches queued on a device while it lives.
class LaunchLog {
 public:
  explicit LaunchLog(const Device& device) : device_(device) {
    // The callback captures `this`, so the log has to stay at one address until its destructor
    // clears the observer.
    device_.SetLaunchObserver(
        [this](const LaunchRecord& r) { launches.push_back({r.device_name, r.grid.count()}); });
  }
  // The shared device outlives the log; without this reset a later launch would append to a
  // destroyed vector.
  ~LaunchLog() { device_.SetLaunchObserver(nullptr); }
  std::vector<Launched> launches;

 private:
  Device device_;
};

// A linear congruential generator whose arithmetic wraps at 32 bits; the same seed gives the same
// values.
std::vector<uint32_t> RandomValues(size_t n, uint32_t seed) {
  std::vector<uint32_t> values(n);
  uint32_t state = seed;
  for (auto& v : values) {
    state = state * 1664525u + 1013904223u;
    v = state;
  }
  return values;
}

std::vector<uint32_t> CpuScan(const std::vector<uint32_t>& values) {
  std::vector<uint32_t> out(values.size());
  std::inclusive_scan(values.begin(), values.end(), out.begin());  // wraps mod 2^32
  return out;
}

TEST(PrefixSum, ScansEverySizeWithTheExpectedLaunches) {
  const Device& device = SharedTestDevice();
  const std::string scan = "scan_blocks_kernel", add = "add_block_offsets_kernel";
  struct Case {
    size_t n;
    std::vector<Launched> launches;
  };
  // The sizes sit on both sides of a level boundary. 1025 values fill 2 blocks, their 2 totals
  // fill 1, and the way down covers 1025 values with 5 workgroups of 256. 1048577 values need 1025
  // blocks, then 2, then 1, so there are two downward passes: 5 workgroups for the 1025 totals,
  // then 4097 for the values.
  const Case cases[] = {
      {1, {{scan, 1}}},
      {1024, {{scan, 1}}},
      {1025, {{scan, 2}, {scan, 1}, {add, 5}}},
      {1048576, {{scan, 1024}, {scan, 1}, {add, 4096}}},
      {1048577, {{scan, 1025}, {scan, 2}, {scan, 1}, {add, 5}, {add, 4097}}},
  };
  for (const Case& c : cases) {
    // Full 32-bit values: every size past one value wraps past 2^32.
    const std::vector<uint32_t> values = RandomValues(c.n, static_cast<uint32_t>(c.n));
    const Tensor input = Tensor::FromHost(device, std::span<const uint32_t>(values), {c.n});
    Tensor result;
    {
      // The inner scope ends the log before the read-back, so it holds the launches of prefix_sum
      // alone.
      LaunchLog log(device);
      result = prefix_sum(input);
      EXPECT_EQ(log.launches, c.launches) << c.n;
    }
    EXPECT_EQ(result.shape(), input.shape());
    EXPECT_EQ(result.dtype(), DType::kU32);
    const auto host = ReadBack(std::vector<Tensor>{result, input});
    ASSERT_EQ(host[0].u32(), CpuScan(values)) << c.n;
    EXPECT_EQ(host[1].u32(), values) << "the input is never written";
  }
}

TEST(PrefixSum, AllOnesCountUpAndLargeValuesWrap) {
  const Device& device = SharedTestDevice();
  // 3000 ones span three blocks (1024, 1024 and 952), so the count continues past 1024 only if the
  // block offsets are added.
  const size_t n = 3000;
  const std::vector<uint32_t> ones(n, 1);
  std::vector<uint32_t> counting(n);
  std::iota(counting.begin(), counting.end(), 1u);
  EXPECT_EQ(ReadBack(prefix_sum(Tensor::FromHost(device, std::span<const uint32_t>(ones), {n})))
                .u32(),
            counting);

  // Running sums modulo 2^32: 0xFFFFFFFF + 2 wraps to 1, adding 0x80000000 gives 0x80000001,
  // adding it again wraps to 1, and 7 more make 8.
  const std::vector<uint32_t> big = {0xFFFFFFFFu, 2u, 0x80000000u, 0x80000000u, 7u};
  EXPECT_EQ(ReadBack(prefix_sum(Tensor::FromHost(device, std::span<const uint32_t>(big), {5})))
                .u32(),
            (std::vector<uint32_t>{0xFFFFFFFFu, 1u, 0x80000001u, 1u, 8u}));
}

TEST(PrefixSum, EmptyInputIsReturnedWithoutLaunches) {
  const Device& device = SharedTestDevice();
  const Tensor empty = Tensor::Empty(device, {0}, DType::kU32);
  LaunchLog log(device);
  const Tensor result = prefix_sum(empty);
  // The same buffer shows that the input itself came back, not a new empty tensor.
  EXPECT_EQ(result.buffer(), empty.buffer());
  EXPECT_TRUE(log.launches.empty());
}

TEST(PrefixSum, RefusesNonContiguousAndDimensionlessInputs) {
  const Device& device = SharedTestDevice();
  const Tensor base = Tensor::Zeros(device, {16}, DType::kU32);
  try {
    // Every second element of the 16: the view stays inside the buffer, so the stride is the
    // reason for the refusal.
    prefix_sum(base.View({8}, {2}, 0));
    FAIL() << "a strided input was accepted";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "Please ensure input is contiguous");
  }
  EXPECT_THROW(prefix_sum(Tensor::Zeros(device, {}, DType::kU32)), InternalFault);
}

// A small per-dimension workgroup limit spreads every launch over y and z,
// with surplus workgroups; the result is the same.
TEST(PrefixSum, SpreadGridsGiveTheSameResult) {
  DeviceOptions options;
  options.workgroup_count_cap = {3, 2, 65535};
  // A device of its own keeps the small cap away from the tests on the shared device.
  const Device device = OpenTestDevice(options);
  for (size_t n : {5000u, 300001u}) {
    const std::vector<uint32_t> values = RandomValues(n, 7);
    LaunchLog log(device);
    const Tensor result =
        prefix_sum(Tensor::FromHost(device, std::span<const uint32_t>(values), {n}));
    EXPECT_EQ(ReadBack(result).u32(), CpuScan(values)) << n;
    // 5000 values need 5 blocks and 300001 need 293; a grid 3 wide and 2 high holds multiples of
    // 6, such as 6 and 294.
    EXPECT_GT(log.launches.at(0).workgroups, (n + 1023) / 1024) << "the grid has surplus";
  }
}

// A scan longer than the CPU driver's largest storage binding matches the
// host's, on both sides of the binding's end.
TEST(PrefixSum, ScansPastOneBinding) {
  const size_t n = platform::tensor::testing::PastOneBinding(sizeof(uint32_t));
  const std::vector<uint32_t> values = RandomValues(n, 17);
  const Tensor out =
      prefix_sum(Tensor::FromHost(SharedTestDevice(), std::span<const uint32_t>(values), {n}));
  // Compared as a plain bool, so a mismatch does not print the contents of these long vectors.
  EXPECT_TRUE(ReadBack(std::vector<Tensor>{out})[0].u32() == CpuScan(values));
}

}  // namespace
}  // namespace marrel::scan
