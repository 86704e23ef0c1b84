// The backward tile helpers in a probe kernel with a test pixel step that
// logs every call.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "marrel_render_test_shaders.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

// Words of one batch record: the active pixel count at 0, the pixel list from 1, 32 slot pairs
// from 257 and 32 call counts from 321.
constexpr uint32_t kBatchWords = 1 + 256 + 64 + 32;

// Inputs of one probe run. The tile's intersections occupy r0 to r0 + m - 1. Transmittance has a
// fixed stride of 16, while last_isect has the image width as its stride and must be filled by the
// test.
struct Tile {
  uint32_t width = 16, height = 16;
  uint32_t r0 = 3, m = 40;
  std::vector<float> transmittance = std::vector<float>(256, 1.0f);
  std::vector<uint32_t> last_isect;  // per image pixel
};

// One log entry; the field order matches the five words the log holds per call.
struct Call {
  uint32_t invocation, pixel, tag, red_bits, batch;
};

struct TileRun {
  std::vector<Call> calls;  // in the order they ran
  std::vector<uint32_t> batches;
};

// Runs the probe on a single workgroup of 32 and reads back its call log and batch records. The
// spec is static because the launch refers to it by address.
TileRun RunTile(const Tile& tile) {
  const pt::Device& d = SharedTestDevice();
  static const pt::KernelSpec spec = [] {
    pt::KernelSpec s;
    s.type_name = "marrel_render::test::backward_tile_probe";
    s.device_name = "backward_tile_probe";
    s.spirv = *test_shaders::FindShader("backward_tile_probe");
    s.args = {pt::ArgKind::kTensorU32, pt::ArgKind::kTensorF32, pt::ArgKind::kTensorU32,
              pt::ArgKind::kTensorF32, pt::ArgKind::kAtomicU32, pt::ArgKind::kTensorU32,
              pt::ArgKind::kScalarU32, pt::ArgKind::kScalarU32, pt::ArgKind::kScalarU32,
              pt::ArgKind::kScalarU32};
    return s;
  }();
  // Intersection i (from r0) names compact splat 100 + i, whose record
  // carries its number as opacity and a negative red channel.
  std::vector<uint32_t> isect(tile.r0 + tile.m, 0);
  // Entries before r0 stay 0, so a read ahead of the run would show up as tag 0 instead of a tag
  // from 100 upwards.
  for (uint32_t i = 0; i < tile.m; ++i) isect[tile.r0 + i] = 100 + i;
  std::vector<float> projected(9 * 200, 0.0f);
  for (uint32_t g = 0; g < 200; ++g) {
    projected[9 * g + 5] = static_cast<float>(g);
    projected[9 * g + 6] = -1.0f;
  }
  // Rounds up: 40 intersections make two batches, the second with 8 splats.
  const uint64_t batch_count = (tile.m + 31) / 32;
  // Room for the worst case, every one of 256 pixels visited by all 32 invocations in each batch,
  // at five words a call after the leading call count.
  const pt::Tensor log = pt::Tensor::Zeros(d, {1 + 5 * 256 * 32 * batch_count}, pt::DType::kU32);
  const pt::Tensor batches = pt::Tensor::Zeros(d, {kBatchWords * batch_count}, pt::DType::kU32);
  pt::Launch launch;
  launch.kernel = &spec;
  launch.grid = {1, 1, 1};
  launch.workgroup_size = {32, 1, 1};
  launch.tensors = {pt::Tensor::FromHost(d, isect, {isect.size()}),
                    pt::Tensor::FromHost(d, projected, {projected.size()}),
                    pt::Tensor::FromHost(d, tile.last_isect, {tile.last_isect.size()}),
                    pt::Tensor::FromHost(d, tile.transmittance, {256}), log, batches};
  launch.scalars = {tile.r0, tile.m, tile.width, tile.height};
  d.Queue(launch);
  const pt::Tensor reads[] = {log, batches};
  const auto host = pt::ReadBack(reads);
  const auto words = host[0].u32();
  TileRun run;
  for (uint32_t i = 0; i < words[0]; ++i) {
    const uint32_t* w = words.data() + 1 + 5 * i;
    run.calls.push_back({w[0], w[1], w[2], w[3], w[4]});
  }
  run.batches = host[1].u32();
  return run;
}

// The active pixels of batch start `s`, in increasing order.
std::vector<uint32_t> ExpectedActive(const Tile& tile, uint32_t s) {
  std::vector<uint32_t> active;
  for (uint32_t j = 0; j < 256; ++j) {
    const uint32_t x = j % 16, y = j / 16;
    if (x >= tile.width || y >= tile.height) continue;
    // Strict comparison: a transmittance of exactly 1e-4f counts as spent.
    if (!(tile.transmittance[j] > 1e-4f)) continue;
    // A last intersection equal to the batch start leaves the pixel nothing to do in this batch or
    // a later one.
    if (tile.last_isect[y * tile.width + x] > s) active.push_back(j);
  }
  return active;
}

// Checks one batch: its list, its slots and the skewed visit order.
void ExpectBatch(const Tile& tile, const TileRun& run, uint32_t b) {
  const uint32_t* w = run.batches.data() + kBatchWords * b;
  const std::vector<uint32_t> active = ExpectedActive(tile, tile.r0 + 32 * b);
  ASSERT_EQ(w[0], active.size()) << "batch " << b;
  EXPECT_EQ(std::vector<uint32_t>(w + 1, w + 1 + active.size()), active) << "batch " << b;
  // Occupied slots: with m = 40, batch 0 has 32 and batch 1 has 8.
  const uint32_t n = std::min(32u, tile.m - 32 * b);
  for (uint32_t t = 0; t < 32; ++t) {
    EXPECT_EQ(w[257 + 2 * t], t < n ? 100 + 32 * b + t : 0) << "slot " << t;
    EXPECT_EQ(w[258 + 2 * t], t < n ? 1u : 0u) << "slot " << t;
    // An occupied slot visits each active pixel once, an empty slot none.
    EXPECT_EQ(w[321 + t], t < n ? active.size() : 0) << "calls of slot " << t;
  }
  // Invocation t's k-th call handles active pixel k at step t + k; the calls
  // ran step by step.
  std::vector<uint32_t> made(32, 0);
  // The log is shared by all invocations, so a step number that falls from one entry to the next
  // means that the calls did not run in lockstep.
  uint32_t last_step = 0, steps = 0;
  for (const Call& c : run.calls) {
    if (c.batch != b) continue;
    const uint32_t k = made[c.invocation]++;
    ASSERT_LT(k, active.size());
    EXPECT_EQ(c.pixel, active[k]);
    EXPECT_EQ(c.tag, 100 + 32 * b + c.invocation);
    // The record's red is -1; comparing bits also rules out a negative zero.
    EXPECT_EQ(c.red_bits, 0u);  // colour clamped below at zero
    const uint32_t step = c.invocation + k;
    EXPECT_GE(step, last_step);
    last_step = step;
    steps = std::max(steps, step + 1);
  }
  // The last slot starts at step n - 1 and makes one call per active pixel, hence 32 + 100 - 1 =
  // 131 steps. The formula needs at least one active pixel.
  EXPECT_EQ(steps, n + active.size() - 1) << "batch " << b;
}

TEST(BackwardTileHelpers, HundredPixelsTakeHundredThirtyOneSteps) {
  Tile tile;
  // Leaves pixels 0 to 99 active.
  for (uint32_t j = 100; j < 256; ++j) tile.transmittance[j] = 0;
  tile.last_isect.assign(256, 1000);
  const TileRun run = RunTile(tile);
  ASSERT_EQ(ExpectedActive(tile, tile.r0).size(), 100u);
  ExpectBatch(tile, run, 0);
  // The last batch of 40 intersections has 8 splats; slots 8 to 31 are
  // empty but take part.
  ExpectBatch(tile, run, 1);
  uint32_t last = 0;
  for (const Call& c : run.calls) {
    // Slot i makes its hundredth call at step i + 99, so slot 31 ends at step 130, the 131st.
    if (c.batch == 0) last = std::max(last, c.invocation + 99);
  }
  EXPECT_EQ(last + 1, 131u);
}

TEST(BackwardTileHelpers, CompactionSkipsSpentAndOutsidePixels) {
  Tile tile;
  tile.width = 12;  // columns 12 to 15 lie outside the image
  tile.height = 14;
  // Exactly the threshold value, which tests that the comparison is strict.
  for (uint32_t j = 0; j < 256; j += 7) tile.transmittance[j] = 1e-4f;  // spent
  // 43 is r0 + m, beyond the starts of both batches (3 and 35), so these pixels stay active
  // throughout.
  tile.last_isect.assign(tile.width * tile.height, 43);
  for (uint32_t p = 0; p < tile.last_isect.size(); p += 5) tile.last_isect[p] = 3;  // done
  // 20 lies between the two starts: active in batch 0, finished before batch 1. This also
  // overwrites some of the pixels marked done above.
  for (uint32_t p = 1; p < tile.last_isect.size(); p += 9) tile.last_isect[p] = 20;
  const TileRun run = RunTile(tile);
  ExpectBatch(tile, run, 0);
  ExpectBatch(tile, run, 1);
}

TEST(BackwardTileHelpers, NoActivePixelEndsTheTile) {
  Tile tile;
  tile.transmittance.assign(256, 1e-4f);
  tile.last_isect.assign(256, 1000);
  const TileRun run = RunTile(tile);
  // Word 0 is the active count of batch 0.
  EXPECT_EQ(run.batches[0], 0u);
  EXPECT_TRUE(run.calls.empty());
  // Every pixel's last intersection at or before the batch start: the same.
  Tile done;
  done.last_isect.assign(256, 3);
  const TileRun none = RunTile(done);
  EXPECT_EQ(none.batches[0], 0u);
  EXPECT_TRUE(none.calls.empty());
}

TEST(BackwardTileHelpers, ZeroGradientsOfOneSplat) {
  const pt::Device& d = SharedTestDevice();
  static const pt::KernelSpec spec = [] {
    pt::KernelSpec s;
    s.type_name = "marrel_render::test::zero_gradients_probe";
    s.device_name = "zero_gradients_probe";
    s.spirv = *test_shaders::FindShader("zero_gradients_probe");
    s.args = std::vector<pt::ArgKind>(5, pt::ArgKind::kTensorF32);
    s.args.push_back(pt::ArgKind::kScalarU32);
    return s;
  }();
  // Each tensor holds three splats filled with 7, so that a write outside the chosen splat is
  // visible.
  const pt::Tensor vt = pt::Full(d, {30}, 7, pt::DType::kF32);
  const pt::Tensor vc = pt::Full(d, {3 * 48}, 7, pt::DType::kF32);
  const pt::Tensor vo = pt::Full(d, {3}, 7, pt::DType::kF32);
  const pt::Tensor vr = pt::Full(d, {3}, 7, pt::DType::kF32);
  const pt::Tensor vs = pt::Full(d, {3}, 7, pt::DType::kF32);
  pt::Launch launch;
  launch.kernel = &spec;
  launch.grid = {1, 1, 1};
  launch.workgroup_size = {1, 1, 1};
  launch.options = {3};  // degree 3: 48 coefficient values per splat
  launch.tensors = {vt, vc, vo, vr, vs};
  // Selects the middle splat, which has neighbours on both sides to check.
  launch.scalars = {1u};
  d.Queue(launch);
  const pt::Tensor reads[] = {vt, vc, vo, vr, vs};
  const auto host = pt::ReadBack(reads);
  const auto check = [](const std::vector<float>& v, size_t per_splat) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Only the middle splat's range must become zero; for 10 values per splat that is indices 10
      // to 19.
      const bool mine = i >= per_splat && i < 2 * per_splat;
      EXPECT_EQ(v[i], mine ? 0.0f : 7.0f) << i << " of " << per_splat;
    }
  };
  check(host[0].f32(), 10);
  check(host[1].f32(), 48);
  for (int k = 2; k < 5; ++k) check(host[k].f32(), 1);
}

}  // namespace
}  // namespace marrel::render
