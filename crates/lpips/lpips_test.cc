// The LPIPS network on a random-weight pack that the test writes in the
// pack format and loads through the same decoder as the built-in pack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crates/lpips/lib.h"
#include "crates/lpips/weight_pack.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace lpips {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;
using ::testing::HasSubstr;

// `v` as the pack stores it.
float FloatToHalfValue(float v) { return HalfToFloat(FloatToHalf(v)); }

// The 31 tensors with random values: weights uniform with a variance that
// keeps activations of the order of 1, biases and non-negative heads small.
std::map<std::string, pt::HostArray> RandomWeights(uint32_t seed) {
  // The fixed seed makes the weights the same in every run.
  std::mt19937 rng(seed);
  std::map<std::string, pt::HostArray> arrays;
  // Count, input and output channels per block, written out again so that a changed network no
  // longer fits this pack and fails to load.
  const std::array<std::array<uint32_t, 3>, 5> blocks = {
      {{2, 3, 64}, {2, 64, 128}, {3, 128, 256}, {3, 256, 512}, {3, 512, 512}}};
  auto fill = [&](pt::Shape shape, double lo, double hi) {
    std::uniform_real_distribution<float> d{float(lo), float(hi)};
    pt::HostArray a{shape, std::vector<float>(pt::ElementCount(shape))};
    // Rounding to half precision here means that storing the values in the pack loses nothing
    // more, so host computations can use the same weights as the model.
    for (float& v : a.values) v = FloatToHalfValue(d(rng));
    return a;
  };
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (uint32_t c = 0; c < blocks[b][0]; ++c) {
      const uint64_t in = c == 0 ? blocks[b][1] : blocks[b][2], out = blocks[b][2];
      // A uniform value in [-b, b] has variance b * b / 3, here 2 / (9 * in). Summed over the 9 *
      // in inputs of a convolution that makes 2, which offsets the half that ReLU removes. For 3
      // channels b is 0.47.
      const double bound = std::sqrt(6.0 / double(in * 9));
      const std::string prefix = "blocks." + std::to_string(b) + ".convs." + std::to_string(c);
      // The order is output, input, row, column, which the host convolution below relies on when
      // it indexes the values.
      arrays[prefix + ".weight"] = fill({out, in, 3, 3}, -bound, bound);
      arrays[prefix + ".bias"] = fill({out}, -0.1, 0.1);
    }
  }
  const std::array<uint64_t, 5> heads = {64, 128, 256, 512, 512};
  for (size_t h = 0; h < heads.size(); ++h) {
    // With no negative head weight the distance cannot be negative.
    arrays["heads." + std::to_string(h) + ".weight"] = fill({1, heads[h], 1, 1}, 0, 0.1);
  }
  return arrays;
}

// Made once and shared by the tests, so a test that wants to change the weights takes a copy.
const std::map<std::string, pt::HostArray>& TestWeights() {
  static const auto weights = RandomWeights(5);
  return weights;
}

// Encoding and loading this many weights is slow enough to do only once, on first use.
const LpipsModel& TestModel() {
  static const LpipsModel model =
      LpipsModel::load_from_pack(SharedTestDevice(), EncodePack(TestWeights()));
  return model;
}

// A [1, h, w, 3] image of uniform values in [0, 1).
std::vector<float> RandomImage(int h, int w, uint32_t seed) {
  const std::vector<double> v = pt::testing::RandomValues(size_t(h) * w * 3, 0, 1, seed);
  return std::vector<float>(v.begin(), v.end());
}
// The values are row by row with the three colours of a pixel together. For n above 1 the images
// follow one another.
pt::Tensor ImageTensor(const std::vector<float>& v, int h, int w, int n = 1) {
  return pt::Tensor::FromHost(SharedTestDevice(), std::span<const float>(v),
                              {uint64_t(n), uint64_t(h), uint64_t(w), 3});
}
double Distance(const std::vector<float>& a, const std::vector<float>& b, int h, int w) {
  return pt::ReadF32(
      TestModel().forward(Var(ImageTensor(a, h, w)), Var(ImageTensor(b, h, w))).tensor())[0];
}

TEST(WeightPack, HalvesRoundTrip) {
  struct Case {
    float value;
    uint16_t half;
  };
  // The cases sit at the edges of the format: 65504 is the largest finite half, 0x0001 the
  // smallest subnormal, 0x0400 the smallest normal number. 1e6 overflows to infinity, and 0.1 has
  // no exact half, so it comes back as 0.099975586.
  const Case cases[] = {{1.0f, 0x3C00}, {-2.0f, 0xC000},         {65504.0f, 0x7BFF},
                        {0.0f, 0x0000}, {5.9604645e-8f, 0x0001}, {6.1035156e-5f, 0x0400},
                        {1e6f, 0x7C00}, {0.1f, 0x2E66}};
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToHalf(c.value), c.half) << c.value;
    if (c.half != 0x7C00) {
      EXPECT_EQ(HalfToFloat(c.half), c.half == 0x2E66 ? 0.099975586f : c.value);
    }
  }
  // An exponent of all ones means infinity with a zero fraction and NaN with any other.
  EXPECT_TRUE(std::isinf(HalfToFloat(0x7C00)));
  EXPECT_TRUE(std::isnan(HalfToFloat(0x7E00)));
}

TEST(WeightPack, DecodesWhatItEncodesAndRefusesDamage) {
  std::map<std::string, pt::HostArray> arrays;
  // The byte positions patched below count on "a" being the first tensor in the pack. A name that
  // sorts before it would shift them.
  arrays["a"] = {{2, 3}, {1, 2, 3, 4, 5, -6}};
  arrays["b.bias"] = {{1}, {0.5f}};
  const std::vector<std::byte> pack = EncodePack(arrays);
  auto decoded = DecodePack(pack);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Report();
  EXPECT_EQ(decoded->at("a").shape, (pt::Shape{2, 3}));
  EXPECT_EQ(decoded->at("a").values, arrays["a"].values);
  EXPECT_EQ(decoded->at("b.bias").values, arrays["b.bias"].values);

  // Changes one byte in a fresh copy, so every case has a single kind of damage.
  auto patched = [&](size_t at, uint8_t value) {
    std::vector<std::byte> p = pack;
    p[at] = std::byte(value);
    return p;
  };
  struct Case {
    std::vector<std::byte> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "the magic"},
      {std::vector<std::byte>(pack.begin(), pack.end() - 1), "tensor values"},
      {std::vector<std::byte>(pack.begin(), pack.begin() + 14), "the tensor count"},
      {patched(0, 'X'), "bad magic"},
      {patched(8, 2), "pack version 2"},
      {patched(12, 3), "a name length"},                           // three tensors announced
      {patched(16, 200), "a name"},                                // name longer than the pack
      {patched(21, 9), "rank 9"},                                  // rank of "a"
      {patched(25, 0xFF), "more values than the pack has bytes"},  // a huge dimension
      {[&] {
         auto p = pack;
         p.push_back(std::byte(0));
         return p;
       }(),
       "1 bytes after"},
  };
  // Checking the message as well as the failure shows that each pack is refused at the intended
  // point, not by some earlier check.
  for (const Case& c : cases) {
    auto r = DecodePack(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error().Report(), HasSubstr(c.message));
  }
}

TEST(Lpips, DistanceOfAnImageToItselfIsZero) {
  const std::vector<float> a = RandomImage(20, 18, 1);
  // Exact equality holds because both passes compute the same features, their difference is zero
  // and the heads have no bias to add.
  EXPECT_EQ(Distance(a, a, 20, 18), 0.0);
  const std::vector<float> b = RandomImage(20, 18, 2);
  const double d = Distance(a, b, 20, 18);
  EXPECT_GT(d, 0.0);
  EXPECT_TRUE(std::isfinite(d));
}

TEST(Lpips, StageSizesHalveAndABatchFails) {
  const std::vector<float> a = RandomImage(17, 17, 3);
  const std::vector<Var> stages = TestModel().stage_features(Var(ImageTensor(a, 17, 17)));
  // Pooling rounds down, so 17 gives 8, 4, 2 and 1.
  const std::array<uint64_t, 5> sizes = {17, 8, 4, 2, 1};
  const std::array<uint64_t, 5> channels = {64, 128, 256, 512, 512};
  ASSERT_EQ(stages.size(), 5u);
  for (size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(stages[s].shape(), (pt::Shape{1, channels[s], sizes[s], sizes[s]})) << s;
  }
  // An input under 16 pixels has fewer stages and still a finite distance.
  const std::vector<float> small = RandomImage(9, 12, 4);
  // The rows go 9, 4, 2, 1 and the columns 12, 6, 3, 1. The fourth map is 1 x 1 and cannot be
  // pooled again, so there is no fifth stage.
  EXPECT_EQ(TestModel().stage_features(Var(ImageTensor(small, 9, 12))).size(), 4u);
  EXPECT_TRUE(std::isfinite(Distance(small, RandomImage(9, 12, 5), 9, 12)));

  // Two 16 x 16 images in one tensor would give two distances, which do not fit the single value
  // that forward returns.
  const std::vector<float> batch = RandomImage(2 * 16, 16, 6);
  EXPECT_THROW(
      TestModel().forward(Var(ImageTensor(batch, 16, 16, 2)), Var(ImageTensor(batch, 16, 16, 2))),
      marrel::InternalFault);
}

TEST(Lpips, FirstStageMatchesHostConvolutions) {
  const int n = 8;
  const std::vector<float> image = RandomImage(n, n, 7);
  // Input scaling, then two 3 x 3 convolutions with padding 1, each + ReLU.
  const std::array<double, 3> shift = {-0.030, -0.088, -0.188}, scale = {0.458, 0.448, 0.450};
  std::vector<double> x(3 * n * n);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < n * n; ++i) {
      // Also changes the layout from colours per pixel to one plane per channel. With n = 8,
      // channel 2 of pixel 10 moves from index 32 to 2 * 64 + 10 = 138.
      x[c * n * n + i] = (double(image[i * 3 + c]) * 2 - 1 - shift[c]) / scale[c];
    }
  }
  auto conv_relu = [&](const std::vector<double>& in, int cin, const pt::HostArray& w,
                       const pt::HostArray& b) {
    const int cout = int(w.shape[0]);
    std::vector<double> out(size_t(cout) * n * n);
    for (int o = 0; o < cout; ++o) {
      for (int y = 0; y < n; ++y) {
        for (int xx = 0; xx < n; ++xx) {
          // The sum starts from the bias of the output channel.
          double s = b.values[o];
          for (int c = 0; c < cin; ++c) {
            for (int ky = 0; ky < 3; ++ky) {
              for (int kx = 0; kx < 3; ++kx) {
                const int sy = y + ky - 1, sx = xx + kx - 1;
                // Skipping positions outside the image has the same effect as padding with zeros.
                if (sy < 0 || sx < 0 || sy >= n || sx >= n) continue;
                s +=
                    w.values[((size_t(o) * cin + c) * 3 + ky) * 3 + kx] * in[(c * n + sy) * n + sx];
              }
            }
          }
          out[(o * n + y) * n + xx] = std::max(0.0, s);
        }
      }
    }
    return out;
  };
  const auto& w = TestWeights();
  const std::vector<double> h1 =
      conv_relu(x, 3, w.at("blocks.0.convs.0.weight"), w.at("blocks.0.convs.0.bias"));
  const std::vector<double> want =
      conv_relu(h1, 64, w.at("blocks.0.convs.1.weight"), w.at("blocks.0.convs.1.bias"));
  const std::vector<float> got =
      pt::ReadF32(TestModel().stage_features(Var(ImageTensor(image, n, n)))[0].tensor());
  ASSERT_EQ(got.size(), want.size());
  double peak = 0;
  // The tolerance is relative to the largest feature, since a relative one per element would be
  // far too strict for values near zero.
  for (double v : want) peak = std::max(peak, std::abs(v));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * peak) << i;
}

TEST(Lpips, GradientMatchesFiniteDifferences) {
  const int n = 24;
  const std::vector<float> a = RandomImage(n, n, 8);
  const std::vector<float> b = RandomImage(n, n, 9);
  // Only the first image is tracked, so the gradient is taken with the second held constant.
  const Var va = Var::Leaf(ImageTensor(a, n, n), true);
  const pt::Gradients grads = pt::Backward(TestModel().forward(va, Var(ImageTensor(b, n, n))));
  const std::vector<float> grad = pt::ReadF32(*grads.Get(va));
  ASSERT_EQ(grad.size(), a.size());
  // Along a random direction and along one element (green of the centre
  // pixel). The step is large enough that the rounding noise of two f32
  // network passes stays well under the tolerance.
  const std::vector<double> dir = pt::testing::RandomValues(a.size(), -1, 1, 10);
  std::vector<std::vector<double>> directions = {dir};
  std::vector<double> e(a.size(), 0.0);
  // Row 12, column 11, colour 1: 3 * (24 * 12 + 11) + 1 = 898.
  e[3 * (n * 12 + 11) + 1] = 1;
  directions.push_back(e);
  const double h = 1e-2;
  for (const std::vector<double>& d : directions) {
    std::vector<float> up = a, down = a;
    double analytic = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      up[i] = float(a[i] + h * d[i]);
      down[i] = float(a[i] - h * d[i]);
      // The slope along d is the dot product of gradient and direction, so one number stands for a
      // check of all elements.
      analytic += grad[i] * d[i];
    }
    // The central difference cancels the error of first order in h, which allows the fairly large
    // step.
    const double numeric = (Distance(up, b, n, n) - Distance(down, b, n, n)) / (2 * h);
    // The small absolute part keeps the check meaningful when the slope itself is close to zero.
    EXPECT_NEAR(analytic, numeric, 2e-2 * std::abs(numeric) + 1e-5);
  }
}

TEST(Lpips, LoadFailures) {
  const pt::Device& device = SharedTestDevice();
  const std::vector<std::byte> pack = EncodePack(TestWeights());
  try {
    // Cutting the pack in half leaves announced tensors without their values, so decoding fails
    // before a model is made.
    LpipsModel::load_from_pack(device, std::span(pack).first(pack.size() / 2));
    ADD_FAILURE();
  } catch (const marrel::InternalFault& e) {
    EXPECT_THAT(e.what(), HasSubstr("Should decode packed weights"));
  }
  // This is a copy, so the shared weights keep the entry that is erased here.
  auto missing = TestWeights();
  missing.erase("blocks.3.convs.1.bias");
  try {
    LpipsModel::load_from_pack(device, EncodePack(missing));
    ADD_FAILURE();
  } catch (const marrel::InternalFault& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to load record"));
    // The message must name the missing tensor, so that a user can tell which one the pack lacks.
    EXPECT_THAT(e.what(), HasSubstr("blocks.3.convs.1.bias"));
  }
  // Only the check for an absent pack depends on the build, so it comes last and the two above
  // have already run.
  if (!builtin_pack().empty()) GTEST_SKIP() << "this build carries a weight pack";
  auto absent = LpipsModel::load(device);
  ASSERT_FALSE(absent.has_value());
  EXPECT_THAT(absent.error().Report(), HasSubstr("weights are absent"));
  EXPECT_THAT(absent.error().Report(), HasSubstr("Supplying the weights"));
}

}  // namespace
}  // namespace lpips
