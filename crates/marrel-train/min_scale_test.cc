// The minimum-scale floor on small camera sets.
#include "crates/marrel-train/min_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

Tensor Means(const std::vector<float>& xyz) {
  return Tensor::FromHost(SharedTestDevice(), xyz, {xyz.size() / 3, 3});
}

// Each expected value is sqrt(factor) × distance / fx at the camera where distance / fx is
// smallest. With three cameras at distances 10, 4 and 20, fx 100 and factor 0.25, the nearest
// decides: 0.5 × 4 / 100 = 0.02. In the last case the splat at x = 4 is 4 from one camera and 6
// from the other, so it gets 4 / 200.
TEST(MinScaleFloor, SizeOfOnePixelAtTheFinestCamera) {
  struct Case {
    std::string name;
    std::vector<FloorCamera> cams;
    std::vector<float> means;
    float factor;
    std::vector<float> want;
  };
  const float r01 = std::sqrt(0.1f);
  const Case cases[] = {
      {"one camera at distance 10", {{0, 0, 0, 1000}}, {0, 0, 10}, 0.1f, {r01 * 0.01f}},
      {"splat at the centre", {{1, 2, 3, 500}}, {1, 2, 3}, 0.1f, {0.0f}},
      {"zero focal length counts as 1e-6", {{0, 0, 0, 0}}, {0, 3, 4}, 1.0f, {5e6f}},
      {"NaN focal length counts as 1e-6", {{0, 0, 0, NAN}}, {0, 0, 1}, 1.0f, {1e6f}},
      {"nearer camera decides",
       {{0, 0, 10, 100}, {0, 0, -4, 100}, {0, 0, 20, 100}},
       {0, 0, 0},
       0.25f,
       {0.5f * 4 / 100}},
      {"larger focal length decides at equal distance",
       {{0, 0, 5, 100}, {0, 0, -5, 400}},
       {0, 0, 0},
       1.0f,
       {5.0f / 400}},
      {"every splat its own camera",
       {{0, 0, 0, 200}, {10, 0, 0, 200}},
       {1, 0, 0, 9, 0, 0, 4, 0, 0},
       1.0f,
       {1.0f / 200, 1.0f / 200, 4.0f / 200}},
  };
  for (const Case& c : cases) {
    auto got = min_scale_floor(Means(c.means), c.cams, c.factor);
    ASSERT_TRUE(got.has_value()) << c.name;
    const std::vector<float> values = pt::ReadF32(*got);
    ASSERT_EQ(values.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < values.size(); ++i) {
      // The tolerance is absolute up to a value of 1 and relative above it: the expected 5e6 may
      // be off by 5, which an absolute 1e-6 in f32 could not allow.
      EXPECT_NEAR(values[i], c.want[i], 1e-6 * std::max(1.0f, c.want[i])) << c.name;
    }
  }
}

TEST(MinScaleFloor, EmptyInputsAndTracking) {
  const auto none = min_scale_floor(Means({0, 0, 1}), {}, 0.1f);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "the floor needs at least one camera");

  const std::vector<FloorCamera> cams = {{0, 0, 0, 10}};
  // Zero splats are valid input, unlike zero cameras: the result has shape [0] and no kernel is
  // queued.
  const auto empty =
      min_scale_floor(Tensor::Zeros(SharedTestDevice(), {0, 3}, pt::DType::kF32), cams, 0.1f);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->shape(), pt::Shape{0});

  // Means as the first columns of the transforms (a strided view).
  const std::vector<float> transforms = {0, 0, 3, 1, 0, 0, 0, -1, -1, -1,
                                         0, 4, 0, 1, 0, 0, 0, -1, -1, -1};
  const Tensor t = Tensor::FromHost(SharedTestDevice(), transforms, {2, 10});
  // The slice keeps columns 0 to 2 of rows ten floats wide. Reading it as packed data would take
  // the second mean from the first row's rotation; read correctly, distances 3 and 4 at fx 10 give
  // 0.3 and 0.4.
  const auto view = min_scale_floor(pt::Slice(t, 1, 0, 3), cams, 1.0f);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(pt::ReadF32(*view), (std::vector<float>{0.3f, 0.4f}));

  // Tracked means give a plain result of their values.
  const pt::Var tracked = pt::Var::Leaf(Means({0, 0, 2}), true);
  const auto floor = min_scale_floor(tracked, cams, 1.0f);
  ASSERT_TRUE(floor.has_value());
  const pt::Var as_var = *floor;
  EXPECT_FALSE(as_var.requires_grad());
  EXPECT_NEAR(pt::ReadF32(*floor)[0], 0.2f, 1e-7);
}

}  // namespace
}  // namespace marrel::train
