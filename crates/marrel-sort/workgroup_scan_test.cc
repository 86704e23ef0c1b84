// The shared workgroup scan steps, run alone by small probe kernels.
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "marrel_sort_test_shaders.h"
#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/testing.h"

namespace marrel::sort {
namespace {

using platform::tensor::ArgKind;
using platform::tensor::Device;
using platform::tensor::DType;
using platform::tensor::KernelSpec;
using platform::tensor::Launch;
using platform::tensor::ReadBack;
using platform::tensor::Tensor;
using platform::tensor::testing::SharedTestDevice;

KernelSpec ProbeSpec(const char* name, std::vector<ArgKind> args) {
  KernelSpec spec;
  spec.type_name = std::string("marrel_sort::test::") + name;
  spec.device_name = name;
  spec.spirv = *test_shaders::FindShader(name);
  spec.args = std::move(args);
  return spec;
}

std::vector<uint32_t> Values(size_t n, uint32_t seed) {
  std::vector<uint32_t> v(n);
  for (auto& x : v) {
    seed = seed * 747796405u + 2891336453u;
    x = seed;
  }
  return v;
}

// A CPU model of the workgroup exclusive scan's steps, for a workgroup of
// values.size() threads in subgroups of `lanes` (thread t is lane t % lanes
// of subgroup t / lanes). It covers subgroup sizes the test device lacks.
std::pair<std::vector<uint32_t>, uint32_t> ModelWorkgroupScan(const std::vector<uint32_t>& v,
                                                              uint32_t lanes) {
  const uint32_t size = static_cast<uint32_t>(v.size());
  const uint32_t nsg = size / lanes;
  EXPECT_LE(nsg, 32u);
  std::vector<uint32_t> subgroup_sums(32, 0xBAADF00Du);
  uint32_t workgroup_total = 0xBAADF00Du;
  std::vector<uint32_t> incl(size);
  for (uint32_t sg = 0; sg < nsg; ++sg) {
    uint32_t running = 0;
    for (uint32_t lane = 0; lane < lanes; ++lane) {
      running += v[sg * lanes + lane];
      incl[sg * lanes + lane] = running;
    }
    subgroup_sums[sg] = running;  // written by the last lane
  }
  if (nsg <= lanes) {  // subgroup 0 scans the totals
    std::vector<uint32_t> x(lanes, 0);
    for (uint32_t lane = 0; lane < nsg; ++lane) x[lane] = subgroup_sums[lane];
    uint32_t e = 0;
    for (uint32_t lane = 0; lane < lanes; ++lane) {
      if (lane < nsg) subgroup_sums[lane] = e;
      if (lane == nsg - 1) workgroup_total = e + x[lane];
      e += x[lane];
    }
  } else {  // thread 0 alone
    uint32_t sum = 0;
    for (uint32_t i = 0; i < nsg; ++i) {
      const uint32_t y = subgroup_sums[i];
      subgroup_sums[i] = sum;
      sum += y;
    }
    workgroup_total = sum;
  }
  std::vector<uint32_t> prefix(size);
  for (uint32_t t = 0; t < size; ++t) prefix[t] = subgroup_sums[t / lanes] + incl[t] - v[t];
  return {prefix, workgroup_total};
}

TEST(WorkgroupExclusiveScan, StepsHoldForEverySubgroupSize) {
  struct Case {
    uint32_t threads, lanes;
  };
  // 64 lanes: 4 subgroups, lanes 4 to 63 add 0; 16: 16 subgroups still fit
  // one subgroup; 8: 32 subgroups, thread 0 scans them.
  const Case cases[] = {{256, 64}, {256, 32}, {256, 16}, {256, 8}, {64, 8}, {32, 8}};
  for (const Case& c : cases) {
    for (bool ones : {true, false}) {
      const std::vector<uint32_t> v =
          ones ? std::vector<uint32_t>(c.threads, 1) : Values(c.threads, c.lanes);
      const auto [prefix, total] = ModelWorkgroupScan(v, c.lanes);
      uint32_t sum = 0;
      for (uint32_t t = 0; t < c.threads; ++t) {
        ASSERT_EQ(prefix[t], sum) << c.threads << " threads, " << c.lanes << " lanes, t " << t;
        sum += v[t];
      }
      EXPECT_EQ(total, sum);
      if (ones) {
        EXPECT_EQ(total, c.threads);
      }
    }
  }
}

// The subgroup totals are scanned by one subgroup when it can hold them all
// (workgroup size / subgroup size <= subgroup size) and by thread 0 alone
// otherwise. With the device's subgroup size s, workgroups of s * s threads
// and fewer take the subgroup path and larger ones the thread path, so the
// table covers both on any device whose s * s lies within 32 to 256 threads.
TEST(WorkgroupExclusiveScan, BothPathsGivePrefixAndTotal) {
  const Device& device = SharedTestDevice();
  const uint32_t s = device.properties().subgroup_size;
  const KernelSpec spec =
      ProbeSpec("workgroup_scan_probe", {ArgKind::kTensorU32, ArgKind::kTensorU32,
                                         ArgKind::kTensorU32});
  bool subgroup_path = false, thread_path = false;
  for (uint32_t size : {256u, 128u, 64u, 32u}) {
    if (size < s || size / s > 32) continue;
    (size / s <= s ? subgroup_path : thread_path) = true;
    const uint32_t groups = 3;
    for (bool ones : {true, false}) {
      const std::vector<uint32_t> values =
          ones ? std::vector<uint32_t>(size * groups, 1) : Values(size * groups, size);
      Launch launch;
      launch.kernel = &spec;
      launch.grid = {groups, 1, 1};
      launch.workgroup_size = {size, 1, 1};
      launch.tensors = {
          Tensor::FromHost(device, std::span<const uint32_t>(values), {values.size()}),
          Tensor::Empty(device, {values.size()}, DType::kU32),
          Tensor::Empty(device, {values.size()}, DType::kU32)};
      device.Queue(launch);
      const auto host = ReadBack(std::vector<Tensor>{launch.tensors[1], launch.tensors[2]});
      const auto prefix = host[0].u32(), total = host[1].u32();
      for (uint32_t g = 0; g < groups; ++g) {
        uint32_t sum = 0;
        for (uint32_t t = 0; t < size; ++t) {
          ASSERT_EQ(prefix[g * size + t], sum) << "size " << size << " thread " << t;
          if (ones) {
            ASSERT_EQ(sum, t);
          }
          sum += values[g * size + t];
        }
        for (uint32_t t = 0; t < size; ++t) ASSERT_EQ(total[g * size + t], sum) << size;
      }
    }
  }
  EXPECT_TRUE(thread_path);
  if (s <= 16) {
    EXPECT_TRUE(subgroup_path);
  }
}

TEST(ScanTile, InclusiveAndExclusiveWithCarry) {
  const Device& device = SharedTestDevice();
  const KernelSpec spec =
      ProbeSpec("scan_tile_probe", {ArgKind::kTensorU32, ArgKind::kTensorU32,
                                    ArgKind::kTensorU32, ArgKind::kScalarU32});
  struct Case {
    bool inclusive;
    uint32_t carry;
    bool ones;
  };
  const Case cases[] = {
      {true, 0, true}, {false, 0, true}, {true, 5, false}, {false, 0xFFFFFFF0u, false}};
  for (const Case& c : cases) {
    const uint32_t groups = 2;
    const std::vector<uint32_t> values =
        c.ones ? std::vector<uint32_t>(1024 * groups, 1) : Values(1024 * groups, c.carry);
    Launch launch;
    launch.kernel = &spec;
    launch.grid = {groups, 1, 1};
    launch.options = {c.inclusive ? 1u : 0u};
    launch.tensors = {
        Tensor::FromHost(device, std::span<const uint32_t>(values), {values.size()}),
        Tensor::Empty(device, {values.size()}, DType::kU32),
        Tensor::Empty(device, {groups}, DType::kU32)};
    launch.scalars = {c.carry};
    device.Queue(launch);
    const auto host = ReadBack(std::vector<Tensor>{launch.tensors[1], launch.tensors[2]});
    const auto scanned = host[0].u32(), totals = host[1].u32();
    for (uint32_t g = 0; g < groups; ++g) {
      uint32_t sum = 0;
      for (uint32_t x = 0; x < 1024; ++x) {
        const uint32_t v = values[g * 1024 + x];
        const uint32_t expected = c.carry + (c.inclusive ? sum + v : sum);
        ASSERT_EQ(scanned[g * 1024 + x], expected)
            << "inclusive " << c.inclusive << " carry " << c.carry << " x " << x;
        if (c.ones) {
          ASSERT_EQ(expected, c.inclusive ? x + 1 : x);
        }
        sum += v;
      }
      EXPECT_EQ(totals[g], sum) << "the total leaves the carry out";
    }
  }
}

}  // namespace
}  // namespace marrel::sort
