/*
 * Checks the neural network operations and layers on the shared test device against values worked
 * out on the host. The gradient test runs one small network twice, in double precision through
 * HostConv and in f32 through Var, and compares the loss first and then the gradients. The other
 * tests cover odd sizes and NaN in pooling, and the loading of named arrays into layers. The
 * gradient test depends on one packing order of inputs and parameters, used alike by the host
 * loss, the numeric gradient and the analytic one.
 */
#include "platform/tensor/nn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/testing.h"

namespace platform::tensor {
namespace {

using testing::ExpectGradientsMatch;
using testing::NumericGradient;
using testing::RandomValues;
using testing::SharedTestDevice;

// Test data is generated in double and narrowed here, so the host reference and the device start
// from the same numbers up to float rounding.
Tensor F32(const std::vector<double>& v, const Shape& shape) {
  const std::vector<float> f(v.begin(), v.end());
  return Tensor::FromHost(SharedTestDevice(), std::span<const float>(f), shape);
}

// Host convolution in double precision, NCHW, stride 1.
std::vector<double> HostConv(const std::vector<double>& x, size_t n, size_t c, size_t h, size_t w,
                             const double* weight, const double* bias, size_t o, size_t k,
                             size_t pad) {
  // A 3x3 kernel with pad 1 keeps the size, 8 + 2 - 3 + 1 = 8, and a 1x1 kernel with pad 0 does
  // too. The arithmetic is unsigned, so the kernel must not be larger than the padded input.
  const size_t oh = h + 2 * pad - k + 1, ow = w + 2 * pad - k + 1;
  std::vector<double> out(n * o * oh * ow);
  for (size_t b = 0; b < n; ++b)
    for (size_t oc = 0; oc < o; ++oc)
      for (size_t y = 0; y < oh; ++y)
        for (size_t xx = 0; xx < ow; ++xx) {
          double acc = bias != nullptr ? bias[oc] : 0;
          for (size_t ic = 0; ic < c; ++ic)
            for (size_t ky = 0; ky < k; ++ky)
              for (size_t kx = 0; kx < k; ++kx) {
                // Signed, because a tap can lie before the image: y = 0, ky = 0 and pad = 1 give
                // -1, which would wrap around in size_t.
                const ptrdiff_t iy = static_cast<ptrdiff_t>(y + ky) - static_cast<ptrdiff_t>(pad);
                const ptrdiff_t ix = static_cast<ptrdiff_t>(xx + kx) - static_cast<ptrdiff_t>(pad);
                // Skipping a tap in the border equals reading a zero there, which is zero padding.
                if (iy < 0 || ix < 0 || iy >= static_cast<ptrdiff_t>(h) ||
                    ix >= static_cast<ptrdiff_t>(w)) {
                  continue;
                }
                // The kernel is not flipped: tap (ky, kx) multiplies the input at the same
                // relative position.
                acc += x[((b * c + ic) * h + iy) * w + ix] *
                       weight[((oc * c + ic) * k + ky) * k + kx];
              }
          out[((b * o + oc) * oh + y) * ow + xx] = acc;
        }
  return out;
}

// 3x3 pad-1 convolution with bias, ReLU, 2x2 max pooling and a 1x1
// convolution without bias on 8x8 inputs, against central differences of
// the same network on the host.
TEST(Nn, ConvReluMaxPoolMatchCentralDifferences) {
  constexpr size_t kN = 2, kC = 3, kH = 8, kW = 8, kO = 4, kO2 = 2;
  const auto x = RandomValues(kN * kC * kH * kW, -1, 1, 1);
  const auto w1 = RandomValues(kO * kC * 9, -0.5, 0.5, 2);
  const auto b1 = RandomValues(kO, -0.2, 0.2, 3);
  const auto w2 = RandomValues(kO2 * kO, -1, 1, 4);
  // Random factors that turn the 4x4 outputs into one scalar loss. Giving each output its own
  // factor keeps errors in different outputs from cancelling in a plain sum.
  const auto r = RandomValues(kN * kO2 * 16, -1, 1, 5);

  auto host_loss = [&](const std::vector<double>& p) {
    const std::vector<double> px(p.begin(), p.begin() + x.size());
    // The pointers walk the packed vector: 384 values of x, 108 of w1, 4 of b1 and 8 of w2, so w1
    // starts at 384, b1 at 492 and w2 at 496.
    const double* pw1 = p.data() + x.size();
    const double* pb1 = pw1 + w1.size();
    const double* pw2 = pb1 + b1.size();
    std::vector<double> a = HostConv(px, kN, kC, kH, kW, pw1, pb1, kO, 3, 1);
    for (double& v : a) v = std::max(v, 0.0);
    std::vector<double> pooled(kN * kO * 16);
    for (size_t plane = 0; plane < kN * kO; ++plane)
      for (size_t y = 0; y < 4; ++y)
        for (size_t xx = 0; xx < 4; ++xx) {
          // Lower than anything the ReLU leaves, so the first value of the window replaces it.
          double m = -1e300;
          for (size_t j = 0; j < 4; ++j) {
            // j counts through the 2x2 window, j / 2 being the row and j % 2 the column; j = 2 is
            // the lower left value.
            m = std::max(m, a[(plane * kH + 2 * y + j / 2) * kW + 2 * xx + j % 2]);
          }
          pooled[(plane * 4 + y) * 4 + xx] = m;
        }
    const std::vector<double> out = HostConv(pooled, kN, kO, 4, 4, pw2, nullptr, kO2, 1, 0);
    double loss = 0;
    for (size_t i = 0; i < out.size(); ++i) loss += out[i] * r[i];
    return loss;
  };
  std::vector<double> packed;
  // This order must agree with the offsets in host_loss and with the loop that collects the
  // analytic gradients.
  for (const auto* v : {&x, &w1, &b1, &w2}) packed.insert(packed.end(), v->begin(), v->end());
  const std::vector<double> numeric = NumericGradient(host_loss, packed);

  const Var vx = Var::Leaf(F32(x, {kN, kC, kH, kW}), true);
  const Var vw1 = Var::Leaf(F32(w1, {kO, kC, 3, 3}), true);
  const Var vb1 = Var::Leaf(F32(b1, {kO}), true);
  const Var vw2 = Var::Leaf(F32(w2, {kO2, kO, 1, 1}), true);
  const Var out = Conv2d(MaxPool2x2(Relu(Conv2d(vx, vw1, vb1, 1))), vw2, std::nullopt, 0);
  EXPECT_EQ(out.shape(), (Shape{kN, kO2, 4, 4}));
  const Var loss = Sum(out * Var(F32(r, out.shape())));
  // The forward results are compared first, so that a gradient mismatch further down points at the
  // backward pass and not at two different networks.
  EXPECT_NEAR(ReadF32(loss.tensor())[0], host_loss(packed), 1e-4);
  const Gradients grads = Backward(loss);
  std::vector<float> analytic;
  // Appending in packing order lines analytic[i] up with numeric[i].
  for (const Var* v : {&vx, &vw1, &vb1, &vw2}) {
    const auto g = ReadF32(*grads.Get(*v));
    EXPECT_EQ(grads.Get(*v)->shape(), v->shape());
    analytic.insert(analytic.end(), g.begin(), g.end());
  }
  ExpectGradientsMatch(analytic, numeric, 1e-4);
}

TEST(Nn, PoolingRoundsDownAndPropagatesNaN) {
  const Device& device = SharedTestDevice();
  // 17 is odd at the first step only; halving with rounding down then gives 8, 4, 2, 1 and at last
  // 0, where a 1x1 plane has no full window and the result is an empty tensor.
  std::vector<double> v(17 * 17);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  Var x = F32(v, {1, 1, 17, 17});
  const size_t sizes[] = {8, 4, 2, 1, 0};
  for (size_t s : sizes) {
    x = MaxPool2x2(x);
    EXPECT_EQ(x.shape(), (Shape{1, 1, s, s}));
  }
  // Two channels of 2x2. The NaN in the first is followed by larger numbers that must not displace
  // it, and the second channel must still give its own maximum, 8.
  const std::vector<float> with_nan = {1, std::numeric_limits<float>::quiet_NaN(), 3, 2,
                                       5, 6, 7, 8};
  const auto pooled = ReadF32(
      MaxPool2x2(Tensor::FromHost(device, std::span<const float>(with_nan), {1, 2, 2, 2}))
          .tensor());
  EXPECT_TRUE(std::isnan(pooled[0]));
  EXPECT_EQ(pooled[1], 8.0f);
  EXPECT_EQ(ReadF32(Relu(Tensor::FromHost(device, std::span<const float>(with_nan), {8}))
                        .tensor())[3],
            2.0f);
}

TEST(Nn, LayersLoadNamedArraysAndRefuseOtherConfigurations) {
  const Device& device = SharedTestDevice();
  Conv2dLayer conv(device, {.in_channels = 2, .out_channels = 3, .kernel_size = 3, .padding = 1});
  Conv2dLayer head(device, {.in_channels = 3, .out_channels = 1, .kernel_size = 1, .bias = false});
  std::vector<NamedParam> params = conv.NamedParams("blocks.0.convs.0");
  for (const NamedParam& p : head.NamedParams("heads.0")) params.push_back(p);
  // Weight and bias of conv plus the weight of head, which was built without a bias.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[1].name, "blocks.0.convs.0.bias");
  const ParamId weight_id = conv.weight().id();

  std::map<std::string, HostArray> arrays = {
      {"blocks.0.convs.0.weight", {{3, 2, 3, 3}, std::vector<float>(54, 0.5f)}},
      {"blocks.0.convs.0.bias", {{3}, {1, 2, 3}}},
      {"heads.0.weight", {{1, 3, 1, 1}, {1, -1, 2}}},
  };
  // Each refusal below changes one thing in a fresh copy of the valid arrays, so the message can
  // only come from that change.
  auto missing = arrays;
  missing.erase("heads.0.weight");
  EXPECT_THAT(LoadNamedParams(params, missing).error().message(),
              ::testing::HasSubstr("no tensor named heads.0.weight"));
  auto reshaped = arrays;
  // Still three values, so this shows that the exact shape is compared and not just the element
  // count.
  reshaped["blocks.0.convs.0.bias"].shape = {1, 3};
  EXPECT_THAT(LoadNamedParams(params, reshaped).error().message(),
              ::testing::HasSubstr("tensor blocks.0.convs.0.bias has shape [1, 3]"));
  auto extra = arrays;
  extra["heads.9.weight"] = {{1}, {0}};
  EXPECT_THAT(LoadNamedParams(params, extra).error().message(),
              ::testing::HasSubstr("heads.9.weight fits no parameter"));
  // The bias array was valid in the first and third attempts, so zeros here show that a refused
  // load writes none of the parameters, not even the matching ones.
  EXPECT_EQ(ReadF32(conv.bias()->value().tensor()), (std::vector<float>{0, 0, 0}));  // untouched

  ASSERT_TRUE(LoadNamedParams(params, arrays).has_value());
  // Loading replaces the value and keeps the identity, so an id taken before the load still finds
  // the parameter.
  EXPECT_EQ(conv.weight().id(), weight_id);
  EXPECT_EQ(ReadF32(conv.bias()->value().tensor()), (std::vector<float>{1, 2, 3}));
  // A constant 1 image: every output of the 3x3 convolution is bias + 0.5
  // times the number of input taps inside the image.
  const Var image = Tensor::Zeros(device, {1, 2, 4, 4}, DType::kF32) + 1.0;
  const auto y = ReadF32(head.Forward(conv.Forward(image)).tensor());
  // Corner: 2 channels x 4 taps x 0.5 = 4, plus biases 1, 2, 3, weighted
  // 1, -1, 2 by the head: 5 - 6 + 14.
  EXPECT_FLOAT_EQ(y[0], 13.0f);
  EXPECT_FALSE(conv.weight().requires_grad());

  // Configurations other than stride 1, one group and 2x2 pooling must fail when the layer is
  // constructed, not at the first Forward.
  Conv2dConfig strided{.in_channels = 1, .out_channels = 1, .kernel_size = 3, .stride = 2};
  EXPECT_THROW(Conv2dLayer(device, strided), marrel::InternalFault);
  Conv2dConfig grouped{.in_channels = 2, .out_channels = 2, .kernel_size = 1, .groups = 2};
  EXPECT_THROW(Conv2dLayer(device, grouped), marrel::InternalFault);
  EXPECT_THROW(MaxPool2dLayer({.kernel_size = 3}), marrel::InternalFault);
  EXPECT_THROW(head.Forward(image), marrel::InternalFault);  // 2 channels for 3
}

}  // namespace
}  // namespace platform::tensor
