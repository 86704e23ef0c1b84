/*
 * Runs the tensor handles against a real device and compares what comes back with values worked
 * out on the host. The tests cover transfers, layout rules, the strided copy, handle counting and
 * device identity. They share one device, opened on first use, and wrong use is expected to throw
 * marrel::InternalFault.
 */
#include "platform/tensor/tensor.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/testing.h"

namespace platform::tensor {
namespace {

using testing::SharedTestDevice;

TEST(Tensor, UploadsZeroFillsAndReadsBackInOneBatch) {
  const Device& device = SharedTestDevice();
  const std::vector<float> f = {1.5f, -2.0f, 0.0f, 1e30f, -0.0f, 3.25f};
  // The extreme values of both integer types show that words pass through unchanged.
  const std::vector<uint32_t> u = {0, 1, 0xFFFFFFFF, 42};
  const std::vector<int32_t> i = {-1, 7, INT32_MIN, INT32_MAX};
  const std::vector<Tensor> tensors = {
      Tensor::FromHost(device, std::span<const float>(f), {2, 3}),
      Tensor::FromHost(device, std::span<const uint32_t>(u), {4}),
      Tensor::FromHost(device, std::span<const int32_t>(i), {2, 1, 2}),
      Tensor::Zeros(device, {3, 5}, DType::kF32),
      Tensor::Zeros(device, {0}, DType::kU32),
  };
  // The batch mixes element types, ranks and an empty tensor, so each result must keep its own
  // place, dtype and length.
  const auto host = ReadBack(tensors);
  ASSERT_EQ(host.size(), tensors.size());
  EXPECT_EQ(host[0].f32(), f);
  EXPECT_EQ(host[0].shape, (Shape{2, 3}));
  EXPECT_EQ(host[1].u32(), u);
  EXPECT_EQ(host[2].i32(), i);
  EXPECT_EQ(host[3].f32(), std::vector<float>(15, 0.0f));
  EXPECT_TRUE(host[4].u32().empty());
  // The data is u32, and the accessors check the dtype instead of converting.
  EXPECT_THROW(host[1].f32(), marrel::InternalFault);
  EXPECT_THROW(Tensor::FromHost(device, std::span<const uint32_t>(u), {5}),
               marrel::InternalFault);
}

TEST(Tensor, ShapesStridesAndContiguity) {
  const Device& device = SharedTestDevice();
  const Tensor t = Tensor::Zeros(device, {2, 3, 4}, DType::kU32);
  EXPECT_EQ(t.rank(), 3u);
  EXPECT_EQ(t.num_elements(), 24u);
  EXPECT_EQ(t.strides(), (Strides{12, 4, 1}));
  EXPECT_EQ(t.dim(1), 3u);
  EXPECT_THROW(t.dim(3), marrel::InternalFault);
  EXPECT_TRUE(t.is_contiguous());
  // Row-major strides for {3, 2} would be {2, 1}.
  EXPECT_FALSE(t.View({3, 2}, {1, 3}, 0).is_contiguous());
  EXPECT_EQ(t.Reshape({6, 4}).shape(), (Shape{6, 4}));
  EXPECT_THROW(t.Reshape({5, 5}), marrel::InternalFault);
  // The element count matches at 6, so it is the layout alone that makes this fault.
  EXPECT_THROW(t.View({3, 2}, {1, 3}, 0).Reshape({6}), marrel::InternalFault);
  // One element past the end: 25 * 4 = 100 bytes in a buffer made for 24 * 4 = 96.
  EXPECT_THROW(t.View({25}, {1}, 0), marrel::InternalFault);
  // Only the rank is wrong here, as five dimensions of 1 still hold a single element.
  EXPECT_THROW(Tensor::Empty(device, {1, 1, 1, 1, 1}, DType::kF32), marrel::InternalFault);
  // Rank 0 has no strides but does have one element, the empty product.
  EXPECT_EQ(ContiguousStrides({}), Strides{});
  EXPECT_EQ(ElementCount({}), 1u);
}

TEST(Tensor, MakesStridedViewsContiguous) {
  const Device& device = SharedTestDevice();
  std::vector<uint32_t> values(60);
  // Each value equals its index, so a wrong element in a copy shows directly which source position
  // was read.
  std::iota(values.begin(), values.end(), 0u);
  const Tensor base = Tensor::FromHost(device, std::span<const uint32_t>(values), {60});
  struct Case {
    Shape shape;
    Strides strides;
    uint64_t offset;
  };
  // Every case must stay inside the 60 elements. The last one reaches furthest: 1 + 1 * 30 + 0 * 1
  // + 2 * 10 + 1 * 4 = 55.
  const Case cases[] = {
      {{4, 3}, {1, 4}, 0},               // transposed 3 x 4
      {{5}, {7}, 3},                     // every 7th from 3
      {{2, 2, 3}, {20, 1, 5}, 2},        // rank 3, permuted
      {{2, 1, 3, 2}, {30, 1, 10, 4}, 1}, // rank 4
  };
  for (const Case& c : cases) {
    const Tensor view = base.View(c.shape, c.strides, c.offset);
    const Tensor copy = view.Contiguous();
    EXPECT_TRUE(copy.is_contiguous());
    EXPECT_EQ(copy.shape(), c.shape);
    std::vector<uint32_t> expected;
    // Pads to rank 4 at the front so that one loop nest serves every case. Shape {5} with stride 7
    // becomes {1, 1, 1, 5} and {0, 0, 0, 7}, and from offset 3 yields 3, 10, 17, 24, 31.
    const Shape s = {c.shape.size() > 3 ? c.shape[c.shape.size() - 4] : 1,
                     c.shape.size() > 2 ? c.shape[c.shape.size() - 3] : 1,
                     c.shape.size() > 1 ? c.shape[c.shape.size() - 2] : 1, c.shape.back()};
    const Strides st = {c.shape.size() > 3 ? c.strides[c.shape.size() - 4] : 0,
                        c.shape.size() > 2 ? c.strides[c.shape.size() - 3] : 0,
                        c.shape.size() > 1 ? c.strides[c.shape.size() - 2] : 0, c.strides.back()};
    // The last dimension runs fastest, which is the row-major order the copy must have.
    for (uint64_t a = 0; a < s[0]; ++a)
      for (uint64_t b = 0; b < s[1]; ++b)
        for (uint64_t d = 0; d < s[2]; ++d)
          for (uint64_t e = 0; e < s[3]; ++e)
            expected.push_back(values[c.offset + a * st[0] + b * st[1] + d * st[2] + e * st[3]]);
    EXPECT_EQ(ReadBack(copy).u32(), expected);
    // Reading the view directly goes through the same copy.
    EXPECT_EQ(ReadBack(view).u32(), expected);
  }
}

TEST(Tensor, ExclusiveOnlyWithoutOtherHandles) {
  const Device& device = SharedTestDevice();
  Tensor t = Tensor::Zeros(device, {8}, DType::kF32);
  // The fill queued by Zeros() holds the buffer and not a tensor handle, so it does not count.
  EXPECT_TRUE(t.is_exclusive());
  {
    const Tensor alias = t;
    EXPECT_FALSE(t.is_exclusive());
    // A view shares the storage like a plain copy does, which makes three handles at this point.
    const Tensor view = t.View({4}, {2}, 0);
    EXPECT_FALSE(view.is_exclusive());
  }
  // The alias and the view ended with the block, leaving t as the sole handle.
  EXPECT_TRUE(t.is_exclusive());
  EXPECT_FALSE(Tensor().is_exclusive());
  EXPECT_FALSE(Tensor().defined());
  EXPECT_THROW(Tensor().device(), marrel::InternalFault);
}

TEST(Tensor, KnowsItsDevice) {
  const Device& device = SharedTestDevice();
  // Opened separately, so it must compare unequal to the shared device.
  const Device other = testing::OpenTestDevice();
  const Tensor a = Tensor::Zeros(device, {1}, DType::kU32);
  const Tensor b = Tensor::Zeros(device, {2}, DType::kBool);
  const Tensor c = Tensor::Zeros(other, {1}, DType::kU32);
  EXPECT_TRUE(a.SameDevice(b));
  EXPECT_FALSE(a.SameDevice(c));
  EXPECT_EQ(b.dtype(), DType::kBool);
  EXPECT_EQ(ReadBack(b).u32(), (std::vector<uint32_t>{0, 0}));
  // Faults on the second tensor, before any transfer is started.
  EXPECT_THROW(ReadBack(std::vector<Tensor>{a, c}), marrel::InternalFault);
}

}  // namespace
}  // namespace platform::tensor
