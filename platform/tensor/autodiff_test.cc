/*
 * Tests reverse-mode differentiation on the shared test device: host values become tensors, are
 * wrapped as Var leaves, combined into a scalar loss and passed to Backward, whose gradients are
 * read back and compared. The first case checks a long chain of operations against numeric
 * differences of the same function written on the host. The others pin down which values receive
 * gradients, how long a custom operation's state lives, how gradients add up, which calls fault,
 * and how a Param keeps its id while its value changes.
 */
#include "platform/tensor/autodiff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/testing.h"

namespace platform::tensor {
namespace {

using testing::ExpectGradientsMatch;
using testing::NumericGradient;
using testing::RandomValues;
using testing::SharedTestDevice;

Tensor F32(std::span<const float> v, const Shape& shape) {
  return Tensor::FromHost(SharedTestDevice(), v, shape);
}

// A missing gradient becomes an empty vector, so a comparison with expected values fails instead
// of dereferencing an empty optional.
std::vector<float> Host(const std::optional<Tensor>& t) {
  if (!t) return {};
  return ReadF32(*t);
}

// x [3, 4], y [1, 4], z [3, 1] through broadcasting, slices, cat, mean and
// sum, with the same function in double precision on the host.
TEST(Autodiff, ChainMatchesCentralDifferences) {
  const auto x = RandomValues(12, -1, 1, 1);
  const auto y = RandomValues(4, 0.5, 1.5, 2);
  const auto z = RandomValues(3, -1, 1, 3);

  auto device_loss = [](const Var& vx, const Var& vy, const Var& vz) {
    const Var a = vx * vy + vz;                                            // [3, 4]
    // The slice takes dimension 1 from 1 up to but not including 3, so b is built from columns 1
    // and 2 of a.
    const Var b = Sigmoid(Slice(a, 1, 1, 3));                              // [3, 2]
    const Var c = Cat(std::vector<Var>{b, Exp(Slice(vx, 1, 0, 1))}, 1);    // [3, 3]
    const Var d = Mean(c, 0);                                              // [3]
    // Adding 1 keeps the root's argument at 1 or more, and the clamp holds the divisor between 1.5
    // and 2.5, so neither derivative blows up.
    const Var e = Sqrt(a * a + 1.0) / (2.0 + Clamp(vz, -0.5, 0.5));        // [3, 4]
    const std::vector<size_t> order = {1, 0};
    // f enters the loss only through a sum, so the host version may add the elements of x and a in
    // any order.
    const Var f = Reshape(Permute(vx, order), {12}) - Log(Abs(Flatten(a, 0)) + 1.0);
    return Sum(Powf(d, 2.0f)) + Mean(e) - 0.1 * Sum(Unsqueeze(f, 0)) +
           Sum(Mean(Neg(vy), 1, true)) + 3.0 * Sum(Div(vx, 4.0) - 1.0) +
           Sum(Sum(Sub(vx, vy) / (vy + 1.0), 1, true)) + Sum(Slice(SwapDims(vx, 0, 1), 0, 0, 1));
  };
  // Takes the inputs as one flat vector of 19 doubles, so that they can be varied one at a time: x
  // at 0 to 11, y at 12 to 15, z at 16 to 18.
  auto host_loss = [](const std::vector<double>& p) {
    const double* x = p.data();
    const double* y = p.data() + 12;
    const double* z = p.data() + 16;
    double a[12];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) a[i * 4 + j] = x[i * 4 + j] * y[j] + z[i];
    double loss = 0;
    for (int col = 0; col < 3; ++col) {
      double mean = 0;
      for (int i = 0; i < 3; ++i) {
        // Columns 0 and 1 are the sigmoid of a's columns 1 and 2, and column 2 is the exponential
        // of x's column 0, matching the concatenation on the device.
        mean += col < 2 ? 1 / (1 + std::exp(-a[i * 4 + 1 + col])) : std::exp(x[i * 4]);
      }
      mean /= 3;
      loss += mean * mean;
    }
    double e = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) {
        e += std::sqrt(a[i * 4 + j] * a[i * 4 + j] + 1) / (2 + std::clamp(z[i], -0.5, 0.5));
      }
    loss += e / 12;
    double f = 0;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 3; ++i) f += x[i * 4 + j];
    for (int k = 0; k < 12; ++k) f -= std::log(std::abs(a[k]) + 1);
    loss -= 0.1 * f;
    loss += -(y[0] + y[1] + y[2] + y[3]) / 4;
    double g = 0;
    for (int k = 0; k < 12; ++k) g += x[k] / 4 - 1;
    loss += 3 * g;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) loss += (x[i * 4 + j] - y[j]) / (y[j] + 1);
    // The first row of the transposed x is column 0 of x.
    for (int i = 0; i < 3; ++i) loss += x[i * 4];
    return loss;
  };

  std::vector<double> packed;
  // The order x, y, z has to agree with the offsets in host_loss and with the order in which the
  // analytic gradients are joined below.
  for (const auto* v : {&x, &y, &z}) packed.insert(packed.end(), v->begin(), v->end());
  const std::vector<double> numeric = NumericGradient(host_loss, packed);

  const std::vector<float> fx(x.begin(), x.end()), fy(y.begin(), y.end()), fz(z.begin(), z.end());
  const Var vx = Var::Leaf(F32(fx, {3, 4}), true);
  const Var vy = Var::Leaf(F32(fy, {1, 4}), true);
  const Var vz = Var::Leaf(F32(fz, {3, 1}), true);
  const Var loss = device_loss(vx, vy, vz);
  EXPECT_NEAR(ReadF32(loss.tensor())[0], host_loss(packed), 1e-4);
  const Gradients grads = Backward(loss);
  // y and z were broadcast to [3, 4], yet their gradients must come back reduced to the shapes of
  // the leaves.
  EXPECT_EQ(grads.Get(vx)->shape(), (Shape{3, 4}));
  EXPECT_EQ(grads.Get(vy)->shape(), (Shape{1, 4}));
  EXPECT_EQ(grads.Get(vz)->shape(), (Shape{3, 1}));
  std::vector<float> analytic = Host(grads.Get(vx));
  for (const auto& g : {Host(grads.Get(vy)), Host(grads.Get(vz))}) {
    analytic.insert(analytic.end(), g.begin(), g.end());
  }
  ExpectGradientsMatch(analytic, numeric, 1e-3);
}

TEST(Autodiff, ANodeUsedTwiceReceivesTheSum) {
  const std::vector<float> v = {1, -2, 3};
  const Var x = Var::Leaf(F32(v, {3}), true);
  const Gradients grads = Backward(Sum(x * x + x));
  // The derivative is 2x + 1: each operand of the product contributes x and the lone x adds 1, so
  // -2 gives -2 - 2 + 1 = -3.
  EXPECT_EQ(Host(grads.Get(x)), (std::vector<float>{3, -3, 7}));
  // A constant operand gets nothing; the result of constants is a constant.
  const Var c = F32(v, {3});
  EXPECT_FALSE(c.requires_grad());
  EXPECT_FALSE((c * c).requires_grad());
  EXPECT_EQ((c * c).node_id(), 0u);
  const Var frozen = Var::Leaf(F32(v, {3}), false);
  EXPECT_FALSE((frozen + 1.0).requires_grad());
  const Var y = Var::Leaf(F32(v, {3}), true);
  const Gradients only_y = Backward(Sum(y * frozen * c));
  // The gradient for y is frozen times c, and both hold v, hence the squares 1, 4, 9.
  EXPECT_EQ(Host(only_y.Get(y)), (std::vector<float>{1, 4, 9}));
  EXPECT_FALSE(only_y.Get(frozen).has_value());
  EXPECT_FALSE(only_y.Get(c).has_value());
}

// A custom operation keeps a state for its backward step, registers a
// gradient of another shape for a [1] holder, and none reaches the untracked
// parent.
TEST(Autodiff, CustomOperationWithStateAndHolderGradients) {
  const Device& device = SharedTestDevice();
  const std::vector<float> v = {0.5f, -1, 2, 4};
  const Var x = Var::Leaf(F32(v, {4}), true);
  const Var holder = GradientHolder(device, {1});
  const Var holder3 = GradientHolder(device, {1, 1, 1});
  const Var untracked = Var::Leaf(F32(v, {4}), false);
  struct State {
    Tensor scale;  // saved by the forward
    int runs = 0;
  };
  const std::vector<float> scale = {2, 3, 4, 5};
  State state{F32(scale, {4})};
  // A second handle on the state's storage: is_exclusive() on it later tells whether the recorded
  // state is still alive.
  const Tensor saved = state.scale;
  const Tensor out = Mul(x.tensor(), state.scale);
  int runs = 0;
  // The position in the parent list is the index the backward step uses: 0 is x, 1 holder, 2
  // untracked, 3 holder3.
  const Var y = RecordCustomOp(
      "scale", {x, holder, untracked, holder3}, out, std::move(state),
      [&runs, &device](State& s, BackwardStep& step) {
        ++runs;
        EXPECT_EQ(step.parent_count(), 4u);
        EXPECT_TRUE(step.NeedsGrad(0));
        EXPECT_FALSE(step.NeedsGrad(2));
        step.Register(0, Mul(step.output_grad(), s.scale));
        const std::vector<float> per_row = {9, 8, 7, 6, 5};  // V + 1 rows
        step.Register(1, Tensor::FromHost(device, std::span<const float>(per_row), {5}));
        step.Register(2, Tensor::Zeros(device, {4}, DType::kF32));  // dropped
        step.Register(3, Tensor::Zeros(device, {5, 1, 1}, DType::kF32));
      });
  EXPECT_TRUE(y.requires_grad());
  EXPECT_FALSE(saved.is_exclusive());  // the graph holds the state
  // The step receives 2y as its output gradient and multiplies it by the scale. For element 0, y
  // is 2 * 0.5 = 1, so x gets 2 * 1 * 2 = 4.
  const Gradients grads = Backward(Sum(y * y));
  EXPECT_EQ(runs, 1);
  // d/dx sum((k x)^2) = 2 k^2 x.
  EXPECT_EQ(Host(grads.Get(x)), (std::vector<float>{4, -18, 64, 200}));
  EXPECT_EQ(Host(grads.Get(holder)), (std::vector<float>{9, 8, 7, 6, 5}));
  EXPECT_EQ(grads.Get(holder3)->shape(), (Shape{5, 1, 1}));
  EXPECT_FALSE(grads.Get(untracked).has_value());
  // The three entries are x, holder and holder3; neither the intermediate y nor the untracked
  // parent leaves one.
  EXPECT_EQ(grads.size(), 3u);
  EXPECT_TRUE(saved.is_exclusive());  // the step consumed the state

  // With no parent that requires gradients, the state is dropped at once.
  State dropped{F32(scale, {4})};
  const Tensor dropped_saved = dropped.scale;
  const Var constant = RecordCustomOp("scale", {untracked}, out, std::move(dropped),
                                      [](State&, BackwardStep&) { ADD_FAILURE(); });
  EXPECT_FALSE(constant.requires_grad());
  EXPECT_TRUE(dropped_saved.is_exclusive());
}

TEST(Autodiff, GradientStoreTakesRegistersAndAdds) {
  const std::vector<float> v = {1, 2};
  const Var x = Var::Leaf(F32(v, {2}), true);
  Gradients grads = Backward(Sum(x));
  // Backward left ones for x, and registering adds to them: 1 + 1 = 2 and 1 + 2 = 3.
  grads.Register(x, F32(v, {2}));
  EXPECT_EQ(Host(grads.Get(x)), (std::vector<float>{2, 3}));
  // The element count agrees here, but [1, 2] is not the leaf's shape [2], and that alone must
  // fault.
  EXPECT_THROW(grads.Register(x, F32(v, {1, 2})), marrel::InternalFault);
  EXPECT_EQ(Host(grads.Remove(x)), (std::vector<float>{2, 3}));
  EXPECT_FALSE(grads.Get(x).has_value());
  EXPECT_THROW(grads.Register(Var(F32(v, {2})), F32(v, {2})), marrel::InternalFault);
}

TEST(Autodiff, MisuseIsAFault) {
  const std::vector<float> v = {1, 2};
  const Var x = Var::Leaf(F32(v, {2}), true);
  const Var loss = Sum(Exp(x));
  // This pass uses the graph up, which is why the next call on the same loss has to fault.
  Backward(loss);
  EXPECT_THROW(Backward(loss), marrel::InternalFault);              // the graph ran
  EXPECT_THROW(Backward(Var(F32(v, {1}))), marrel::InternalFault);  // a constant
  EXPECT_THROW(Backward(Exp(x)), marrel::InternalFault);            // two elements
}

TEST(Autodiff, ParamsKeepTheirIdentity) {
  const std::vector<float> v = {1, 2, 3};
  const Param a(F32(v, {3}), true);
  const Param b(F32(v, {3}), false);
  EXPECT_NE(a.id(), b.id());
  EXPECT_GT(b.id(), a.id());
  EXPECT_TRUE(a.value().requires_grad());
  EXPECT_FALSE(b.value().requires_grad());

  const std::vector<float> w = {4, 5, 6};
  // The id and the gradient flag come from a, even though the new value is a plain tensor.
  const Param replaced = a.WithValue(F32(w, {3}));
  EXPECT_EQ(replaced.id(), a.id());
  EXPECT_TRUE(replaced.requires_grad());
  EXPECT_EQ(ReadF32(replaced.value().tensor()), w);

  // A computed value keeps its history until detached.
  const Param computed = a.WithValue(a.value() * 2.0);
  EXPECT_EQ(computed.id(), a.id());
  // Detaching makes a new leaf under the same id, so the gradient below stops there and none
  // reaches a.
  const Param detached = computed.Detach();
  EXPECT_EQ(detached.id(), a.id());
  EXPECT_TRUE(detached.requires_grad());
  EXPECT_NE(detached.value().node_id(), computed.value().node_id());
  const Gradients grads = Backward(Sum(detached.value()));
  EXPECT_EQ(Host(grads.Get(detached.value())), (std::vector<float>{1, 1, 1}));
  EXPECT_FALSE(grads.Get(a.value()).has_value());
  EXPECT_FALSE(b.Detach().value().requires_grad());
}

}  // namespace
}  // namespace platform::tensor
