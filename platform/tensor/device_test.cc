#include "platform/tensor/device.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/testing.h"
#include "platform_tensor_test_shaders.h"

namespace platform::tensor {
namespace {

using testing::OpenTestDevice;
using testing::SharedTestDevice;

KernelSpec TestKernel(const char* name, std::vector<ArgKind> args, uint32_t record_bytes = 0) {
  KernelSpec spec;
  spec.type_name = std::string("platform::tensor::test::") + name;
  spec.device_name = name;
  spec.spirv = *test_shaders::FindShader(name);
  spec.args = std::move(args);
  spec.record_bytes = record_bytes;
  return spec;
}

DeviceOptions CappedGrid(std::array<uint32_t, 3> cap) {
  DeviceOptions options;
  options.workgroup_count_cap = cap;
  return options;
}

DeviceOptions CacheIn(const std::filesystem::path& dir) {
  DeviceOptions options;
  options.kernel_cache_dir = dir;
  return options;
}

const KernelSpec& GridProbe() {
  static const KernelSpec spec =
      TestKernel("grid_probe", {ArgKind::kTensorU32, ArgKind::kScalarU32});
  return spec;
}

const KernelSpec& SpecialisedAdd() {
  static const KernelSpec spec = TestKernel("specialised_add", {ArgKind::kTensorU32});
  return spec;
}

void QueueAdd(const Device& device, const Tensor& data, uint32_t amount) {
  Launch launch;
  launch.kernel = &SpecialisedAdd();
  launch.grid = device.GridFor((data.num_elements() + 255) / 256);
  launch.options = {amount};
  launch.tensors = {data};
  device.Queue(launch);
}

TEST(SpreadWorkgroups, FoldsXIntoYThenYIntoZ) {
  struct Case {
    uint64_t count;
    std::array<uint32_t, 3> limit;
    Grid expected;
  };
  const Case cases[] = {
      {0, {65535, 65535, 65535}, {0, 0, 0}},
      {1, {65535, 65535, 65535}, {1, 1, 1}},
      {65535, {65535, 65535, 65535}, {65535, 1, 1}},
      {65536, {65535, 65535, 65535}, {32768, 2, 1}},
      // 10 -> 5 -> 3 in x while y doubles twice: 12 workgroups for 10.
      {10, {4, 4, 4}, {3, 4, 1}},
      // x: 100 -> 50 -> 25 -> 13 -> 7 -> 4 (y = 32); y: 32 -> 16 -> 8 -> 4 (z = 8).
      {100, {4, 4, 64}, {4, 4, 8}},
  };
  for (const Case& c : cases) {
    const Grid grid = SpreadWorkgroups(c.count, c.limit);
    EXPECT_EQ(grid, c.expected) << c.count;
    EXPECT_GE(grid.count(), c.count);
  }
  EXPECT_THROW(SpreadWorkgroups(1000, {2, 2, 2}), marrel::InternalFault);
}

TEST(Device, ReportsWhatKernelsNeed) {
  const DeviceProperties& p = SharedTestDevice().properties();
  EXPECT_FALSE(p.name.empty());
  EXPECT_TRUE(p.subgroup_arithmetic);
  EXPECT_GE(p.subgroup_size, 8u);
  EXPECT_GE(p.max_workgroup_invocations, 256u);
  EXPECT_GE(p.shared_memory_bytes, 10256u);
  for (uint32_t limit : p.max_workgroup_count) EXPECT_GE(limit, 65535u);
}

TEST(Device, CpuDeviceNeedsTheVariable) {
  const char* saved = std::getenv("CORVANE_ALLOW_CPU_GPU");
  ASSERT_NE(saved, nullptr);
  const std::string value = saved;
  setenv("CORVANE_ALLOW_CPU_GPU", "0", 1);
  EXPECT_FALSE(CpuDeviceAllowed());
  auto refused = Device::Open();
  setenv("CORVANE_ALLOW_CPU_GPU", value.c_str(), 1);
  EXPECT_TRUE(CpuDeviceAllowed());
  if (SharedTestDevice().properties().is_cpu && refused) {
    EXPECT_FALSE(refused->properties().is_cpu);
  } else if (!refused) {
    EXPECT_NE(refused.error().Report().find("CORVANE_ALLOW_CPU_GPU"), std::string::npos)
        << refused.error().Report();
  }
}

// Two devices seeded alike draw alike; another seed draws otherwise.
TEST(Device, SeededGeneratorsRepeatTheirDraws) {
  const Device a = OpenTestDevice(), b = OpenTestDevice();
  auto draws = [](const Device& d, uint64_t seed) {
    d.Seed(seed);
    std::vector<uint64_t> v;
    for (int i = 0; i < 4; ++i) v.push_back(d.NextRandom());
    return v;
  };
  const std::vector<uint64_t> first = draws(a, 42);
  EXPECT_EQ(first, draws(b, 42));
  EXPECT_EQ(first, draws(a, 42));
  EXPECT_NE(first, draws(b, 43));
}

TEST(Device, ReportsADeviceIndexOutOfRange) {
  DeviceOptions options;
  options.device_index = 99;
  const auto opened = Device::Open(options);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Report().find("GPU index 99 is out of range"), std::string::npos)
      << opened.error().Report();
}

// Every invocation below the count writes its workgroup's linear index, over
// grids folded into y and z by a small per-dimension cap; surplus workgroups
// of a folded grid write nothing.
TEST(Device, LaunchesFoldedGridsInLinearOrder) {
  const Device device = OpenTestDevice(CappedGrid({3, 2, 65535}));
  EXPECT_EQ(device.properties().max_workgroup_count[0], 3u);
  for (uint32_t workgroups : {1u, 4u, 7u, 13u}) {
    const uint32_t count = workgroups * 256 - 5;
    const Grid grid = device.GridFor(workgroups);
    EXPECT_LE(grid.x, 3u);
    EXPECT_LE(grid.y, 2u);
    std::vector<uint32_t> sentinel(count + 300, 0xDEADBEEF);
    Tensor out = Tensor::FromHost(device, std::span<const uint32_t>(sentinel), {sentinel.size()});
    Launch launch;
    launch.kernel = &GridProbe();
    launch.grid = grid;
    launch.tensors = {out};
    launch.scalars = {count};
    device.Queue(launch);
    const auto got = ReadBack(out).u32();
    for (uint32_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], i < count ? i / 256 : 0xDEADBEEF)
          << "workgroups " << workgroups << " i " << i;
    }
  }
}

TEST(Device, PassesScalarsAndLargeRecordsInAUniformBuffer) {
  const Device& device = SharedTestDevice();
  const KernelSpec spec = TestKernel(
      "scalars_and_record", {ArgKind::kTensorF32, ArgKind::kScalarU32, ArgKind::kScalarF32}, 160);
  EXPECT_TRUE(spec.record_in_buffer());
  std::vector<float> record(40);
  std::iota(record.begin(), record.end(), 1.0f);
  Tensor out = Tensor::Empty(device, {40}, DType::kF32);
  Launch launch;
  launch.kernel = &spec;
  launch.grid = device.GridFor(1);
  launch.tensors = {out};
  launch.scalars = {uint32_t{7}, 0.5f};
  launch.record.resize(160);
  std::memcpy(launch.record.data(), record.data(), 160);
  device.Queue(launch);
  const auto got = ReadBack(out).f32();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], record[i] * 0.5f + 7.0f) << i;

  // A small record fits the push constants beside the scalars.
  KernelSpec small = spec;
  small.record_bytes = 16;
  EXPECT_FALSE(small.record_in_buffer());
}

TEST(Device, AtomicAddsOnStorageBuffers) {
  const Device& device = SharedTestDevice();
  std::vector<uint32_t> values(5000);
  std::vector<uint32_t> expected(7, 0);
  for (uint32_t i = 0; i < values.size(); ++i) {
    values[i] = i * 2654435761u >> 7;
    ++expected[values[i] % 7];
  }
  const KernelSpec counts_spec =
      TestKernel("atomic_counts", {ArgKind::kTensorU32, ArgKind::kAtomicU32});
  Tensor counts = Tensor::Zeros(device, {7}, DType::kU32);
  Launch launch;
  launch.kernel = &counts_spec;
  launch.grid = device.GridFor((values.size() + 255) / 256);
  launch.tensors = {Tensor::FromHost(device, std::span<const uint32_t>(values), {values.size()}),
                    counts};
  device.Queue(launch);
  EXPECT_EQ(ReadBack(counts).u32(), expected);

  if (!device.properties().float_atomic_add) GTEST_SKIP() << "no native f32 atomic add";
  const KernelSpec sum_spec =
      TestKernel("atomic_float_sum", {ArgKind::kTensorF32, ArgKind::kAtomicF32});
  const std::vector<float> ones(3000, 0.25f);
  Tensor sum = Tensor::Zeros(device, {1}, DType::kF32);
  launch.kernel = &sum_spec;
  launch.grid = device.GridFor((ones.size() + 255) / 256);
  launch.tensors = {Tensor::FromHost(device, std::span<const float>(ones), {ones.size()}), sum};
  device.Queue(launch);
  EXPECT_EQ(ReadBack(sum).f32()[0], 750.0f);
}

// Options are specialisation constants: one compiled kernel per option value
// and workgroup size, reused by later launches.
TEST(Device, CompilesEachKernelIdentityOnce) {
  const Device device = OpenTestDevice();
  Tensor data = Tensor::Zeros(device, {1000}, DType::kU32);
  QueueAdd(device, data, 3);
  QueueAdd(device, data, 5);
  QueueAdd(device, data, 3);
  EXPECT_EQ(device.compiled_kernel_count(), 2u);
  Launch wide;
  wide.kernel = &SpecialisedAdd();
  wide.grid = device.GridFor(16);
  wide.workgroup_size = {64, 1, 1};
  wide.options = {3};
  wide.tensors = {data};
  device.Queue(wide);
  EXPECT_EQ(device.compiled_kernel_count(), 3u);
  EXPECT_EQ(ReadBack(data).u32(), std::vector<uint32_t>(1000, 14));
}

// f32 options are compared by their bits: two coefficient sets compile two
// variants, repeating either (a NaN one included) compiles none.
TEST(Device, F32OptionsIdentifyVariantsBitForBit) {
  const Device device = OpenTestDevice();
  static const KernelSpec spec =
      TestKernel("specialised_coefficients", {ArgKind::kTensorF32});
  const std::vector<float> values = {1.0f, 2.0f};
  Tensor data = Tensor::FromHost(device, std::span<const float>(values), {2});
  auto queue = [&](float a, float b) {
    Launch launch;
    launch.kernel = &spec;
    launch.grid = device.GridFor(1);
    launch.options = {OptionWord(a), OptionWord(b)};
    launch.tensors = {data};
    device.Queue(launch);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  queue(2.0f, 0.5f);
  queue(1.0f, nan);
  EXPECT_EQ(device.compiled_kernel_count(), 2u);
  queue(2.0f, 0.5f);
  queue(1.0f, nan);
  queue(1.0f, nan);
  EXPECT_EQ(device.compiled_kernel_count(), 2u);
  // The NaN variant ran: its coefficient reached the kernel.
  EXPECT_TRUE(std::isnan(ReadBack(data).f32()[0]));
  // -0 and 0 differ in their bits.
  queue(-0.0f, 0.0f);
  queue(0.0f, 0.0f);
  EXPECT_EQ(device.compiled_kernel_count(), 4u);
  EXPECT_EQ(OptionWord(true), 1u);
  EXPECT_EQ(OptionWord(7u), 7u);
  EXPECT_EQ(OptionWord(1.0f), 0x3F800000u);
}

// Hundreds of launches, more than one command batch holds, run in call order;
// inputs released right after queuing stay alive for the work that reads them.
TEST(Device, RunsLaunchesInOrderAndKeepsReleasedBuffersAlive) {
  const Device& device = SharedTestDevice();
  Tensor data = Tensor::Zeros(device, {4096}, DType::kU32);
  for (int i = 0; i < 300; ++i) QueueAdd(device, data, 1 + i % 2);
  Tensor out;
  {
    // Every second element of the temporary is taken by a queued strided
    // copy; the temporary's last handle goes before that copy has run.
    std::vector<uint32_t> host(6000, 41);
    Tensor temporary = Tensor::FromHost(device, std::span<const uint32_t>(host), {6000});
    QueueAdd(device, temporary, 1);
    out = temporary.View({3000}, {2}, 0).Contiguous();
  }
  const auto results = ReadBack(std::vector<Tensor>{data, out});
  EXPECT_EQ(results[0].u32(), std::vector<uint32_t>(4096, 450));
  EXPECT_EQ(results[1].u32(), std::vector<uint32_t>(3000, 42));
}

TEST(Device, RefusesBrokenLaunches) {
  const Device& device = SharedTestDevice();
  const Device other = OpenTestDevice();
  Tensor floats = Tensor::Zeros(device, {8}, DType::kF32);
  Tensor elsewhere = Tensor::Zeros(other, {8}, DType::kU32);
  Launch launch;
  launch.kernel = &SpecialisedAdd();
  launch.grid = {1, 1, 1};
  launch.tensors = {floats};
  EXPECT_THROW(device.Queue(launch), marrel::InternalFault);
  launch.tensors = {elsewhere};
  EXPECT_THROW(device.Queue(launch), marrel::InternalFault);
  launch.tensors = {};
  EXPECT_THROW(device.Queue(launch), marrel::InternalFault);
  launch.tensors = {Tensor::Zeros(device, {8}, DType::kU32)};
  launch.grid = {device.properties().max_workgroup_count[0] + 1, 1, 1};
  EXPECT_THROW(device.Queue(launch), marrel::InternalFault);
}

// The kernel cache file is written atomically under the cache folder and a
// device opened later starts from it.
TEST(Device, KeepsCompiledKernelsInACacheFile) {
  const std::filesystem::path dir = testing::TestCacheRoot() / "own-cache";
  std::filesystem::path file;
  {
    const Device device = OpenTestDevice(CacheIn(dir));
    Tensor data = Tensor::Zeros(device, {10}, DType::kU32);
    QueueAdd(device, data, 9);
    auto saved = device.SaveKernelCache();
    ASSERT_TRUE(saved) << saved.error().Report();
    file = *saved;
    EXPECT_EQ(file, device.kernel_cache_path());
  }
  EXPECT_EQ(file.parent_path(), dir);
  // At least the header that ties the file to this device and driver.
  EXPECT_GE(std::filesystem::file_size(file), 32u);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // A damaged file is ignored rather than handed to the driver.
  {
    const Device device = OpenTestDevice(CacheIn(dir));
    Tensor data = Tensor::Zeros(device, {10}, DType::kU32);
    QueueAdd(device, data, 9);
    EXPECT_EQ(ReadBack(data).u32(), std::vector<uint32_t>(10, 9));
  }
  std::filesystem::resize_file(file, 20);
  const Device device = OpenTestDevice(CacheIn(dir));
  Tensor data = Tensor::Zeros(device, {10}, DType::kU32);
  QueueAdd(device, data, 2);
  EXPECT_EQ(ReadBack(data).u32(), std::vector<uint32_t>(10, 2));
}

// A program may end with kernels on its shared device, whose handle is then
// released by the exit-time destructors; the driver's shader compiler may by
// then have lost static objects it set up while earlier kernels ran. With a
// new kernel variant only queued, or with a full batch of it already handed
// to the GPU, the program still ends normally. Each case runs in a fresh
// process of this program.
TEST(Device, ProgramEndsCleanlyWithKernelsStillQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int launches : {1, 200}) {
    EXPECT_EXIT(
        {
          {
            const Device& device = SharedTestDevice();
            Tensor data = Tensor::Zeros(device, {16}, DType::kU32);
            QueueAdd(device, data, 1);
            if (ReadBack(data).u32() != std::vector<uint32_t>(16, 1)) std::exit(2);
            for (int i = 0; i < launches; ++i) QueueAdd(device, data, 2);
          }
          // The shared device's handle is now the last one.
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << launches << " launches";
  }
}

TEST(Device, DefaultCacheFolderFollowsXdgCacheHome) {
  const Device& device = SharedTestDevice();
  EXPECT_EQ(device.kernel_cache_path().parent_path(), testing::TestCacheRoot() / "velmora");
}

}  // namespace
}  // namespace platform::tensor

