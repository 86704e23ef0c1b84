/*
 * Checks the tensor operations against plain CPU loops and hand-worked values. Most tests follow
 * one path: make host data, upload it, run the operation, read the result back and compare it with
 * a reference computed in C++. Random data comes from fixed seeds. The tests share one device,
 * apart from two places that open another: one to provoke a device mismatch, one to run with small
 * workgroup caps. Results expected to be exact are compared for equality, the others within a
 * tolerance, and broken arguments must throw a fault with the expected text.
 */
#include "platform/tensor/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/testing.h"

namespace platform::tensor {
namespace {

using testing::SharedTestDevice;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The generator is seeded on each call, so one seed gives the same values again and a failure can
// be repeated. The range is half open, [lo, hi).
std::vector<float> RandomF32(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Unlike RandomF32, both ends are included: lo = -50 and hi = 50 can give either bound.
std::vector<int32_t> RandomI32(size_t n, int32_t lo, int32_t hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> dist(lo, hi);
  std::vector<int32_t> v(n);
  for (int32_t& x : v) x = dist(rng);
  return v;
}

Tensor F32(std::span<const float> v, const Shape& shape) {
  return Tensor::FromHost(SharedTestDevice(), v, shape);
}

// Index of output element `i` of `out` in an operand of shape `in` that
// broadcasts to it (row-major, aligned at the last dimension).
size_t BroadcastIndex(size_t i, const Shape& out, const Shape& in) {
  // Peels the coordinates off `i` from the last dimension backwards while `stride` grows with the
  // operand's own sizes. For `out` [5, 6] and i = 8 the coordinates are 2 in the last dimension
  // and 1 in the first: an operand [5, 1] gives index 1, an operand [1, 6] gives index 2.
  size_t at = 0, stride = 1;
  for (size_t d = 0; d < out.size(); ++d) {
    const size_t od = out.size() - 1 - d;
    const size_t k = i % out[od];
    i /= out[od];
    // Dimensions that the operand lacks still use up their part of `i` above, but add nothing to
    // the index.
    if (d < in.size()) {
      const size_t id = in.size() - 1 - d;
      // A dimension of size 1 repeats its single element, so its coordinate is ignored; the stride
      // is then multiplied by 1 and does not change.
      if (in[id] != 1) at += k * stride;
      stride *= in[id];
    }
  }
  return at;
}

// Both NaN, equal (infinities), or within `tolerance` relative to the
// reference (absolute below 1).
void ExpectClose(const std::vector<float>& got, const std::vector<float>& want, double tolerance,
                 const std::string& what) {
  // Leaves this helper at once on a size mismatch, since the loop below indexes `want` by the size
  // of `got`. The calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  int failures = 0;
  // Stops after five reports, so that one wrong kernel does not print 70000 lines.
  for (size_t i = 0; i < got.size() && failures < 5; ++i) {
    // The equality test is needed for infinities: inf - inf is NaN, and NaN is never <= the bound.
    // The same rule makes a NaN on one side only a failure. With tolerance 1e-5 a reference of
    // 1000 may differ by 0.01, one of 0.5 by 0.00001; tolerance 0 asks for equal values.
    const bool ok = (std::isnan(got[i]) && std::isnan(want[i])) || got[i] == want[i] ||
                    std::abs(double{got[i]} - want[i]) <=
                        tolerance * std::max(1.0, std::abs(double{want[i]}));
    if (!ok) {
      ++failures;
      ADD_FAILURE() << what << " element " << i << ": got " << got[i] << ", want " << want[i];
    }
  }
}

TEST(Ops, ElementWiseF32MatchesTheCpuOverShapesAndBroadcasting) {
  struct Shapes {
    Shape a, b;
  };
  // Covers a single element, lengths on either side of 256, a length above 65536, both operands
  // stretched at once ([5, 1] with [1, 6] gives [5, 6]), and operands of different rank with the
  // shorter one on either side.
  const Shapes shapes[] = {
      {{1}, {1}},          {{255}, {255}},       {{256}, {1}},     {{257}, {257}},
      {{70000}, {70000}},  {{5, 1}, {1, 6}},     {{4, 6, 1}, {4, 1, 6}},
      {{2, 3, 4, 5}, {4, 1}}, {{3}, {2, 3}},
  };
  struct BinaryCase {
    const char* name;
    std::function<Tensor(const Tensor&, const Tensor&)> device;
    std::function<float(float, float)> cpu;
    double tolerance;
  };
  // Comparisons return bool tensors, so they are cast to 0 or 1 in f32 and can share the float
  // table and ExpectClose. Only division is given room for rounding.
  const BinaryCase binaries[] = {
      {"add", [](auto& a, auto& b) { return a + b; }, [](float x, float y) { return x + y; }, 0},
      {"sub", [](auto& a, auto& b) { return a - b; }, [](float x, float y) { return x - y; }, 0},
      {"mul", [](auto& a, auto& b) { return a * b; }, [](float x, float y) { return x * y; }, 0},
      {"div", [](auto& a, auto& b) { return a / b; }, [](float x, float y) { return x / y; },
       1e-6},
      {"maximum", Maximum, [](float x, float y) { return std::max(x, y); }, 0},
      {"minimum", Minimum, [](float x, float y) { return std::min(x, y); }, 0},
      {"gt", [](auto& a, auto& b) { return Cast(Gt(a, b), DType::kF32); },
       [](float x, float y) { return x > y ? 1.0f : 0.0f; }, 0},
      {"le", [](auto& a, auto& b) { return Cast(Le(a, b), DType::kF32); },
       [](float x, float y) { return x <= y ? 1.0f : 0.0f; }, 0},
  };
  uint32_t seed = 1;
  for (const Shapes& s : shapes) {
    const auto a = RandomF32(ElementCount(s.a), -3, 3, seed++);
    // Kept at 0.5 or above so that the division case never divides by zero or by a tiny number;
    // `a` spans both signs.
    const auto b = RandomF32(ElementCount(s.b), 0.5f, 4, seed++);
    const Tensor ta = F32(a, s.a), tb = F32(b, s.b);
    const Shape out = BroadcastShapes(s.a, s.b, "test");
    for (const BinaryCase& c : binaries) {
      std::vector<float> want(ElementCount(out));
      for (size_t i = 0; i < want.size(); ++i) {
        // Each output element picks its own operand elements through BroadcastIndex, so the
        // reference never builds a broadcast copy.
        want[i] = c.cpu(a[BroadcastIndex(i, out, s.a)], b[BroadcastIndex(i, out, s.b)]);
      }
      const Tensor result = c.device(ta, tb);
      EXPECT_EQ(result.shape(), out);
      ExpectClose(ReadF32(result), want, c.tolerance,
                  std::string(c.name) + " of " + std::to_string(want.size()));
    }
  }
}

TEST(Ops, UnaryAndScalarF32MatchTheCpu) {
  // The reference works in double and is rounded to float once, so that the tolerance covers the
  // error of the device and hardly any of the reference. `lo` and `hi` bound the random inputs.
  struct Case {
    const char* name;
    std::function<Tensor(const Tensor&)> device;
    std::function<double(double)> cpu;
    float lo, hi;
    double tolerance;
  };
  // The input ranges keep each function within its domain: log starts at 0.001, the reciprocals
  // stay away from 0, and the power 2.5 gets no negative base. The power 2 does get negative
  // bases, which must work because the exponent is integral.
  const Case cases[] = {
      {"neg", [](auto& a) { return -a; }, [](double x) { return -x; }, -5, 5, 0},
      {"recip", Recip, [](double x) { return 1 / x; }, 0.1f, 5, 1e-6},
      {"exp", Exp, [](double x) { return std::exp(x); }, -10, 10, 1e-5},
      {"log", Log, [](double x) { return std::log(x); }, 1e-3f, 100, 1e-5},
      {"sqrt", Sqrt, [](double x) { return std::sqrt(x); }, 0, 100, 1e-6},
      {"abs", Abs, [](double x) { return std::abs(x); }, -5, 5, 0},
      {"sigmoid", Sigmoid, [](double x) { return 1 / (1 + std::exp(-x)); }, -20, 20, 1e-6},
      {"powf 2.5", [](auto& a) { return Powf(a, 2.5f); },
       [](double x) { return std::pow(x, 2.5); }, 0, 4, 1e-5},
      {"powf 2 of negatives", [](auto& a) { return Powf(a, 2.0f); },
       [](double x) { return x * x; }, -4, 4, 1e-6},
      {"powi 3", [](auto& a) { return Powi(a, 3); }, [](double x) { return x * x * x; }, -3, 3,
       1e-6},
      {"powi -2", [](auto& a) { return Powi(a, -2); }, [](double x) { return 1 / (x * x); }, 0.5f,
       3, 1e-6},
      {"floor", Floor, [](double x) { return std::floor(x); }, -5, 5, 0},
      {"round", Round, [](double x) { return std::round(x); }, -5, 5, 0},
      {"clamp", [](auto& a) { return Clamp(a, -1, 2); },
       [](double x) { return std::clamp(x, -1.0, 2.0); }, -5, 5, 0},
      {"clamp_min", [](auto& a) { return ClampMin(a, 0.5); },
       [](double x) { return std::max(x, 0.5); }, -5, 5, 0},
      {"clamp_max", [](auto& a) { return ClampMax(a, 0.5); },
       [](double x) { return std::min(x, 0.5); }, -5, 5, 0},
      {"add scalar", [](auto& a) { return a + 1.5; }, [](double x) { return x + 1.5; }, -5, 5,
       1e-7},
      {"scalar minus", [](auto& a) { return 1.5 - a; }, [](double x) { return 1.5 - x; }, -5, 5,
       1e-7},
      {"times scalar", [](auto& a) { return 3.0 * a; }, [](double x) { return 3 * x; }, -5, 5,
       1e-7},
      {"scalar over", [](auto& a) { return 2.0 / a; }, [](double x) { return 2 / x; }, 0.5f, 5,
       1e-6},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    for (uint64_t n : {1, 257, 70000}) {
      const auto a = RandomF32(n, c.lo, c.hi, seed++);
      std::vector<float> want(n);
      // `a[i]` widens to double exactly, so both sides start from the same input.
      for (size_t i = 0; i < n; ++i) want[i] = static_cast<float>(c.cpu(a[i]));
      ExpectClose(ReadF32(c.device(F32(a, {n}))), want, c.tolerance,
                  std::string(c.name) + " of " + std::to_string(n));
    }
  }
}

TEST(Ops, SpecialValuesThroughIsFiniteClampMaximumAndRound) {
  const std::vector<float> v = {kNaN, kInf, -kInf, 0.0f, -2.5f, 2.5f, 0.5f, -0.5f, 1.5f, 3e38f};
  const Tensor t = F32(v, {v.size()});
  // The first three entries are NaN and the infinities. 3e38 still counts as finite, since the
  // largest float is about 3.4e38.
  EXPECT_EQ(ReadU32(IsFinite(t)), (std::vector<uint32_t>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
  const auto clamped = ReadF32(Clamp(t, -1, 1));
  EXPECT_TRUE(std::isnan(clamped[0]));
  // The NaN is checked on its own and left out here, because NaN == NaN is false and would make
  // the vectors unequal.
  EXPECT_EQ(std::vector<float>(clamped.begin() + 1, clamped.end()),
            (std::vector<float>{1, -1, 0, -1, 1, 0.5f, -0.5f, 1, 1}));
  // The one-element operand broadcasts, so each entry is compared with 0: the NaN stays, +inf
  // stays and -inf becomes 0.
  const auto maxed = ReadF32(Maximum(t, F32(std::vector<float>{0.0f}, {1})));
  EXPECT_TRUE(std::isnan(maxed[0]));
  EXPECT_EQ(maxed[1], kInf);
  EXPECT_EQ(maxed[2], 0.0f);
  const auto rounded = ReadF32(Round(t));
  // Starts after the NaN and the infinities. The halves tell the rounding rules apart: away from
  // zero, -2.5 gives -3 and 0.5 gives 1, where rounding to even would give -2 and 0.
  EXPECT_EQ(std::vector<float>(rounded.begin() + 3, rounded.end()),
            (std::vector<float>{0, -3, 3, 1, -1, 2, 3e38f}));
  EXPECT_EQ(ReadU32(Ne(t, t))[0], 1u);  // NaN != NaN
  EXPECT_EQ(ReadU32(Eq(t, t))[0], 0u);
  EXPECT_EQ(ReadU32(Gt(t, 0.0))[0], 0u);
}

TEST(Ops, IntegerArithmeticComparisonsLogicAndCasts) {
  const Device& device = SharedTestDevice();
  const auto a = RandomI32(300, -1000, 1000, 7);
  // With `a` within 1000 and `b` within 50 of zero, products stay within 50000, so the signed CPU
  // reference cannot overflow, which would be undefined in C++. `b` may contain zeros.
  auto b = RandomI32(300, -50, 50, 8);
  const Tensor ta = Tensor::FromHost(device, std::span<const int32_t>(a), {3, 100});
  const Tensor tb = Tensor::FromHost(device, std::span<const int32_t>(b), {3, 100});
  // Negative values turn into large unsigned ones, -1 into 4294967295.
  std::vector<uint32_t> ua(a.begin(), a.end()), ub(b.begin(), b.end());
  // Only `ua` is cut to 16 bits; `ub` keeps its large values, so sums can wrap. For a = -1000 and
  // b = -1, `ua` is 64536, `ub` is 4294967295 and the sum is 64535.
  for (uint32_t& x : ua) x &= 0xFFFFu;
  const Tensor tua = Tensor::FromHost(device, std::span<const uint32_t>(ua), {300});
  const Tensor tub = Tensor::FromHost(device, std::span<const uint32_t>(ub), {300});
  std::vector<int32_t> sum, diff, prod, quot, mx;
  std::vector<uint32_t> gt, eq, usum, uquot, umin;
  for (size_t i = 0; i < a.size(); ++i) {
    sum.push_back(a[i] + b[i]);
    diff.push_back(a[i] - b[i]);
    prod.push_back(a[i] * b[i]);
    // The guard gives the device's result for a zero divisor, where C++ has none. Otherwise C++
    // truncates toward zero, so -7 / 2 is -3, and the device must do the same.
    quot.push_back(b[i] == 0 ? 0 : a[i] / b[i]);
    mx.push_back(std::max(a[i], b[i]));
    // The bool is stored as 0 or 1, the form in which ReadU32 returns a bool tensor.
    gt.push_back(a[i] > b[i]);
    eq.push_back(a[i] == b[i]);
    usum.push_back(ua[i] + ub[i]);  // wraps
    uquot.push_back(ub[i] == 0 ? 0 : ua[i] / ub[i]);
    umin.push_back(std::min(ua[i], ub[i]));
  }
  EXPECT_EQ(ReadI32(ta + tb), sum);
  EXPECT_EQ(ReadI32(ta - tb), diff);
  EXPECT_EQ(ReadI32(ta * tb), prod);
  EXPECT_EQ(ReadI32(ta / tb), quot);
  EXPECT_EQ(ReadI32(Maximum(ta, tb)), mx);
  EXPECT_EQ(ReadU32(Gt(ta, tb)), gt);
  EXPECT_EQ(ReadU32(Eq(ta, tb)), eq);
  EXPECT_EQ(ReadU32(tua + tub), usum);
  EXPECT_EQ(ReadU32(tua / tub), uquot);
  EXPECT_EQ(ReadU32(Minimum(tua, tub)), umin);
  EXPECT_EQ(ReadI32(-Tensor::FromHost(device, std::span<const int32_t>(a), {300}))[5], -a[5]);
  // The scalar is a double and has to be converted to u32 first; the result stays a u32 tensor.
  EXPECT_EQ(ReadU32(tua + 3.0)[0], ua[0] + 3);

  // The two vectors pair up all four combinations of true and false, so each line below checks a
  // full truth table.
  const std::vector<uint8_t> p = {1, 1, 0, 0}, q = {1, 0, 1, 0};
  const Tensor tp = FromHostBool(device, p, {4}), tq = FromHostBool(device, q, {4});
  EXPECT_EQ(tp.dtype(), DType::kBool);
  EXPECT_EQ(ReadU32(And(tp, tq)), (std::vector<uint32_t>{1, 0, 0, 0}));
  EXPECT_EQ(ReadU32(Or(tp, tq)), (std::vector<uint32_t>{1, 1, 1, 0}));
  EXPECT_EQ(ReadU32(Not(tp)), (std::vector<uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(ReadI32(Cast(tp, DType::kI32)), (std::vector<int32_t>{1, 1, 0, 0}));
  EXPECT_EQ(ReadU32(Cast(tq, DType::kU32)), (std::vector<uint32_t>{1, 0, 1, 0}));
  EXPECT_EQ(ReadF32(Cast(tq, DType::kF32)), (std::vector<float>{1, 0, 1, 0}));
  EXPECT_EQ(ReadF32(Cast(ta, DType::kF32))[3], static_cast<float>(a[3]));
  EXPECT_EQ(ReadF32(Cast(tua, DType::kF32))[4], static_cast<float>(ua[4]));
  EXPECT_EQ(ReadF32(Full(device, {3}, -1.25, DType::kF32)), (std::vector<float>(3, -1.25f)));
  EXPECT_EQ(ReadI32(Full(device, {2}, -7, DType::kI32)), (std::vector<int32_t>(2, -7)));
  EXPECT_EQ(ReadInteger(Full(device, {1}, 42, DType::kU32)), 42);
  // One element is what counts, not the rank, and the sign must survive the widening to 64 bits.
  EXPECT_EQ(ReadInteger(Full(device, {1, 1}, -42, DType::kI32)), -42);
}

TEST(Ops, BrokenArgumentsAreFaultsNamingTheOperationAndShapes) {
  const Device& device = SharedTestDevice();
  const Tensor f = Tensor::Zeros(device, {2, 3}, DType::kF32);
  const Tensor g = Tensor::Zeros(device, {4}, DType::kF32);
  const Tensor u = Tensor::Zeros(device, {2, 3}, DType::kU32);
  const Tensor b = Tensor::Zeros(device, {3}, DType::kBool);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Each entry breaks one rule and gives a part of the message to look for. The slice ends at 4 in
  // a dimension of size 3, the permutation names dimension 0 twice, and the last case uses equal
  // shapes and types so that only the device differs.
  const Case cases[] = {
      {"shapes", [&] { Add(f, g); }, "add: shapes [2, 3] and [4] do not broadcast"},
      {"types", [&] { Add(f, u); }, "add: operands of types f32 and u32"},
      {"exp of u32", [&] { Exp(u); }, "exp: operands of type u32"},
      {"logic of f32", [&] { Not(f); }, "not: operands of type f32"},
      {"arithmetic of bool", [&] { Add(b, b); }, "add: operands of type bool"},
      {"slice", [&] { Slice(f, 1, 2, 4); }, "slice: range 2..4 of dimension 1"},
      {"cat", [&] { Cat(std::vector<Tensor>{f, u}, 0); }, "cat along dimension 0"},
      {"gather index", [&] { Gather(f, f); }, "gather: the index must be a 1-D u32 or i32"},
      {"nonzero", [&] { Nonzero(f); }, "nonzero: a 1-D bool tensor is needed"},
      {"cast", [&] { Cast(f, DType::kU32); }, "cast: f32 to u32"},
      {"max of empty", [&] { Max(Tensor::Zeros(device, {0}, DType::kF32)); }, "max of an empty"},
      {"any of f32", [&] { Any(f, 0); }, "any: a bool tensor is needed"},
      {"permute", [&] { Permute(f, std::vector<size_t>{0, 0}); }, "permute: order 0,0"},
      {"read integer", [&] { ReadInteger(f); }, "read_integer"},
      {"devices", [&] { Add(f, Tensor::Zeros(testing::OpenTestDevice(), {2, 3}, DType::kF32)); },
       "add: operands [2, 3] and [2, 3] live on different devices"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only when the call returns. Results are mostly not read back, so the fault has to
      // come from the call itself and not from a later wait.
      ADD_FAILURE() << c.name << " did not fault";
    } catch (const marrel::InternalFault& fault) {
      // The leading :: is needed: inside this namespace plain `testing` means
      // platform::tensor::testing, not the one of GoogleTest.
      EXPECT_THAT(fault.what(), ::testing::HasSubstr(c.message)) << c.name;
    }
  }
}

TEST(Ops, StridedInputsAndShapeOperations) {
  std::vector<float> values(24);
  // Each element holds its own position, so the expected values below read directly as source
  // indices.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const Tensor t = F32(values, {2, 3, 4});
  // A transposed view [4, 3] of the first [3, 4] block, and a column slice.
  const Tensor transposed = t.View({4, 3}, {1, 4}, 0);
  // The view has strides 1 and 4, so element [r, c] comes from position r + 4c and row 1 is 1, 5,
  // 9. Adding 0 sends it through an element-wise kernel, which must follow the strides.
  EXPECT_EQ(ReadF32(transposed + 0.0),
            (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  const Tensor columns = Slice(t, 2, 1, 3);  // [2, 3, 2]
  // The second operand has only zero strides at offset 12, so both of its elements are the value
  // 12. The column slice begins 1, 2, 5, which gives 12, 24, 60.
  EXPECT_EQ(ReadF32(columns * transposed.View({2, 1, 1}, {0, 0, 0}, 12)),
            (std::vector<float>{12, 24, 60, 72, 108, 120, 156, 168, 204, 216, 252, 264}));
  EXPECT_EQ(ReadF32(Slice(Reshape(t, {24}), 0, 20, 24)), (std::vector<float>{20, 21, 22, 23}));
  EXPECT_EQ(Flatten(t, 1).shape(), (Shape{2, 12}));
  EXPECT_EQ(Unsqueeze(t, 0).shape(), (Shape{1, 2, 3, 4}));
  // `dim` equal to the rank is allowed and appends the new dimension at the end.
  EXPECT_EQ(Unsqueeze(t, 3).shape(), (Shape{2, 3, 4, 1}));
  // The slice is not contiguous, so Reshape must gather its elements first: they run 1, 2, 5, 6,
  // and entry 2 is 5. Reading the buffer straight on would give 3.
  EXPECT_EQ(ReadF32(Reshape(columns, {12}))[2], 5.0f);

  // NHWC to NCHW.
  const Tensor nhwc = F32(values, {1, 2, 3, 4});
  // Entry i names the input dimension that becomes result dimension i, so sizes [1, 2, 3, 4] turn
  // into [1, 4, 2, 3].
  const std::vector<size_t> order = {0, 3, 1, 2};
  const Tensor nchw = Permute(nhwc, order);
  EXPECT_EQ(nchw.shape(), (Shape{1, 4, 2, 3}));
  EXPECT_EQ(ReadF32(nchw), (std::vector<float>{0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21,
                                               2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23}));
  // Element [0, 1] of the swapped [6, 4] tensor is element [1, 0] of the [4, 6] input, at position
  // 6.
  EXPECT_EQ(ReadF32(SwapDims(F32(values, {4, 6}), 0, 1))[1], 6.0f);

  // Cat along each dimension, and slice-assign.
  const Tensor a = F32(std::vector<float>{1, 2, 3, 4}, {2, 2});
  const Tensor b = F32(std::vector<float>{5, 6}, {2, 1});
  // Joining along the last dimension interleaves the rows: 1, 2 is followed by 5, and 3, 4 by 6.
  EXPECT_EQ(ReadF32(Cat(std::vector<Tensor>{a, b}, 1)), (std::vector<float>{1, 2, 5, 3, 4, 6}));
  EXPECT_EQ(ReadF32(Cat(std::vector<Tensor>{a, a}, 0)),
            (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(ReadF32(SliceAssign(a, 1, 1, b)), (std::vector<float>{1, 5, 3, 6}));
  EXPECT_EQ(ReadF32(a), (std::vector<float>{1, 2, 3, 4}));  // untouched
  EXPECT_EQ(ReadF32(BroadcastTo(b, {2, 3})), (std::vector<float>{5, 5, 5, 6, 6, 6}));
  const Tensor splat_columns = F32(RandomF32(30, 0, 1, 3), {3, 10});
  const std::vector<float> all = ReadF32(splat_columns);
  const std::vector<float> rotation = ReadF32(Slice(splat_columns, 1, 3, 7));
  // The slice keeps 4 of 10 columns, so its entry 4 is the start of row 1, column 3 of the source:
  // 10 + 3 = 13.
  EXPECT_EQ(rotation[4], all[13]);
  EXPECT_EQ(ReadF32(Slice(F32(all, {30}), 0, 0, 3)), (std::vector<float>{all[0], all[1], all[2]}));
}

TEST(Ops, ReductionsMatchTheCpuOverAllAndAlongEachDimension) {
  // Lengths just below, at and above 1024, at and above 4096, and one much longer.
  for (uint64_t n : {1023, 1024, 1025, 4096, 4097, 70000}) {
    const auto v = RandomF32(n, -2, 2, static_cast<uint32_t>(n));
    // Summed in double so that the reference carries little rounding error; the f32 result gets an
    // absolute tolerance.
    double sum = 0;
    for (float x : v) sum += x;
    const Tensor t = F32(v, {n});
    EXPECT_NEAR(ReadF32(Sum(t))[0], sum, 1e-3) << n;
    EXPECT_NEAR(ReadF32(Mean(t))[0], sum / n, 1e-6) << n;
    EXPECT_EQ(ReadF32(Max(t))[0], *std::max_element(v.begin(), v.end())) << n;
    EXPECT_EQ(ReadF32(Min(t))[0], *std::min_element(v.begin(), v.end())) << n;
    const auto ints = RandomI32(n, -100000, 100000, static_cast<uint32_t>(n));
    const Tensor ti = Tensor::FromHost(SharedTestDevice(), std::span<const int32_t>(ints), {n});
    // The reference adds in 64 bits. It equals the wrapping i32 result only while the total fits
    // in i32, which relies on positive and negative values largely cancelling out.
    int64_t isum = 0;
    for (int32_t x : ints) isum += x;
    EXPECT_EQ(ReadI32(Sum(ti))[0], isum);
    EXPECT_EQ(ReadI32(Min(ti))[0], *std::min_element(ints.begin(), ints.end()));
    // Negative values become the largest unsigned ones, so the maximum is the negative value
    // closest to zero. A signed comparison on the device would pick another element.
    std::vector<uint32_t> u(ints.begin(), ints.end());
    const Tensor tu = Tensor::FromHost(SharedTestDevice(), std::span<const uint32_t>(u), {n});
    EXPECT_EQ(ReadU32(Max(tu))[0], *std::max_element(u.begin(), u.end()));
  }
  // Along each dimension of [3, 1025, 4] (a long middle one), with and
  // without keepdim.
  const Shape shape = {3, 1025, 4};
  const auto v = RandomF32(ElementCount(shape), -1, 1, 99);
  const Tensor t = F32(v, shape);
  for (size_t dim = 0; dim < 3; ++dim) {
    Shape out_shape = shape;
    // The reference is laid out with the reduced dimension kept at size 1. Dropping that dimension
    // does not change the row-major order, so the same vectors also serve the results without
    // keepdim.
    out_shape[dim] = 1;
    std::vector<double> sums(ElementCount(out_shape), 0);
    std::vector<float> maxes(ElementCount(out_shape), -kInf);
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 1025; ++j)
        for (size_t k = 0; k < 4; ++k) {
          size_t idx[3] = {i, j, k};
          // Sends all elements along `dim` to one output slot. For dim = 1 and element [2, 7, 3]
          // the index becomes [2, 0, 3] in shape [3, 1, 4], which is slot 11.
          idx[dim] = 0;
          const size_t o = (idx[0] * out_shape[1] + idx[1]) * out_shape[2] + idx[2];
          const float x = v[(i * 1025 + j) * 4 + k];
          sums[o] += x;
          maxes[o] = std::max(maxes[o], x);
        }
    const Tensor s = Sum(t, dim, true);
    EXPECT_EQ(s.shape(), out_shape);
    std::vector<float> want_sum(sums.begin(), sums.end());
    ExpectClose(ReadF32(s), want_sum, 1e-4, "sum along " + std::to_string(dim));
    const Tensor m = Max(t, dim);
    Shape dropped = shape;
    dropped.erase(dropped.begin() + static_cast<ptrdiff_t>(dim));
    EXPECT_EQ(m.shape(), dropped);
    EXPECT_EQ(ReadF32(m), maxes);
    std::vector<float> want_mean(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) want_mean[i] = static_cast<float>(sums[i] / shape[dim]);
    ExpectClose(ReadF32(Mean(t, dim)), want_mean, 1e-5, "mean along " + std::to_string(dim));
  }
  // A strided input, NaN propagation, any and counts.
  EXPECT_EQ(ReadF32(Min(t.View({4, 3}, {1, 4100}, 0), 1)),
            (std::vector<float>{std::min({v[0], v[4100], v[8200]}),
                                std::min({v[1], v[4101], v[8201]}),
                                std::min({v[2], v[4102], v[8202]}),
                                std::min({v[3], v[4103], v[8203]})}));
  // The NaN sits in the middle, so it must survive the comparison with a later, ordinary number.
  EXPECT_TRUE(std::isnan(ReadF32(Max(F32(std::vector<float>{1, kNaN, 3}, {3})))[0]));
  const std::vector<uint8_t> bits = {0, 0, 1, 0, 0, 0, 0, 1, 1};
  const Tensor mask = FromHostBool(SharedTestDevice(), bits, {3, 3});
  // The rows of the mask are 0 0 1, 0 0 0 and 0 1 1. Along dimension 1 each row gives one answer,
  // along dimension 0 each column does.
  EXPECT_EQ(ReadU32(Any(mask, 1)), (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_EQ(ReadU32(Any(mask, 0, true)), (std::vector<uint32_t>{0, 1, 1}));
  EXPECT_EQ(ReadInteger(CountTrue(mask)), 3);
  EXPECT_EQ(ReadU32(Sum(mask, 0)), (std::vector<uint32_t>{0, 1, 2}));
  // An empty sum is 0, whereas Max of an empty tensor is a fault.
  EXPECT_EQ(ReadF32(Sum(Tensor::Zeros(SharedTestDevice(), {0}, DType::kF32)))[0], 0.0f);
}

TEST(Ops, GatherAndOverwriteRowsWithRepeatedAndEmptyIndices) {
  const Device& device = SharedTestDevice();
  const std::vector<float> rows = {0, 1, 10, 11, 20, 21, 30, 31};
  const Tensor t = F32(rows, {4, 2});
  const std::vector<int32_t> idx = {3, 0, 3, 9};  // repeated, and one outside
  const Tensor index = Tensor::FromHost(device, std::span<const int32_t>(idx), {4});
  EXPECT_EQ(ReadF32(Gather(t, index)), (std::vector<float>{30, 31, 0, 1, 30, 31, 0, 0}));
  const std::vector<uint32_t> uidx = {2, 1};
  const Tensor uindex = Tensor::FromHost(device, std::span<const uint32_t>(uidx), {2});
  // In a 1-D tensor each row is a single element, so the indices 2 and 1 give 10 and 1.
  EXPECT_EQ(ReadF32(Gather(F32(rows, {8}), uindex)), (std::vector<float>{10, 1}));
  const Tensor none = Tensor::Empty(device, {0}, DType::kU32);
  // No rows are gathered, but the result keeps the row width of 2.
  EXPECT_EQ(Gather(t, none).shape(), (Shape{0, 2}));

  // Overwrite: the last of repeated indices wins, the outside one is dropped,
  // nothing is added to the old rows.
  const std::vector<float> values = {-1, -2, -3, -4, -5, -6, -7, -8};
  const Tensor written = OverwriteRows(t, index, F32(values, {4, 2}));
  // The index is 3, 0, 3, 9. Row 3 first gets -1, -2 and ends with -5, -6; row 0 gets -3, -4; the
  // values -7, -8 aimed at row 9 vanish, and rows 1 and 2 keep their old contents.
  EXPECT_EQ(ReadF32(written), (std::vector<float>{-3, -4, 10, 11, 20, 21, -5, -6}));
  EXPECT_EQ(ReadF32(OverwriteRows(t, none, Tensor::Empty(device, {0, 2}, DType::kF32))), rows);
  // A large row overwrite of 1-D u32.
  std::vector<uint32_t> big(5000, 7), positions, repl;
  // Every third row, 0 to 4998, is overwritten with its own position, so a value that lands in the
  // wrong row shows up, as does a 7 that was lost.
  for (uint32_t i = 0; i < 5000; i += 3) {
    positions.push_back(i);
    repl.push_back(i);
  }
  const Tensor over = OverwriteRows(
      Tensor::FromHost(device, std::span<const uint32_t>(big), {5000}),
      Tensor::FromHost(device, std::span<const uint32_t>(positions), {positions.size()}),
      Tensor::FromHost(device, std::span<const uint32_t>(repl), {repl.size()}));
  const auto got = ReadU32(over);
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(got[i], i % 3 == 0 ? i : 7u) << i;
}

TEST(Ops, NonzeroGivesAscendingIndices) {
  const Device& device = SharedTestDevice();
  struct Case {
    const char* name;
    std::vector<uint8_t> bits;
  };
  std::vector<uint8_t> random(1000000);
  std::mt19937 rng(5);
  for (uint8_t& b : random) b = rng() & 1;
  const Case cases[] = {
      {"empty", {}},
      {"all false", std::vector<uint8_t>(3000, 0)},
      {"all true", std::vector<uint8_t>(3000, 1)},
      {"last only", [] {
         // A single true entry at index 2048, right at the end, so the scan must cover the last
         // element.
         std::vector<uint8_t> v(2049, 0);
         v.back() = 1;
         return v;
       }()},
      {"a million random bits", random},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want;
    // Walking upwards makes `want` ascending, and the vector comparison below checks the order as
    // well as the set of indices.
    for (uint32_t i = 0; i < c.bits.size(); ++i) {
      if (c.bits[i]) want.push_back(i);
    }
    const Tensor mask = FromHostBool(device, c.bits, {c.bits.size()});
    const Tensor found = Nonzero(mask);
    EXPECT_EQ(found.dtype(), DType::kU32);
    EXPECT_EQ(ReadU32(found), want) << c.name;
  }
}

TEST(Ops, SpreadGridsGiveTheSameResults) {
  DeviceOptions options;
  // Runs the operations below under a small cap in each direction, where 70000 elements must still
  // give the full result.
  options.workgroup_count_cap = {8, 8, 8};
  const Device capped = testing::OpenTestDevice(options);
  const auto v = RandomF32(70000, -1, 1, 11);
  // Uploaded to `capped` and not through F32, which uses the shared device; operands on two
  // devices would be a fault.
  const Tensor t = Tensor::FromHost(capped, std::span<const float>(v), {70000});
  std::vector<float> doubled(v.size());
  double sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Doubling a float is exact at this range, so the results can be compared for equality.
    doubled[i] = v[i] + v[i];
    sum += v[i];
  }
  EXPECT_EQ(ReadF32(t + t), doubled);
  EXPECT_NEAR(ReadF32(Sum(t))[0], sum, 1e-3);
  // Only the number of row maxima is checked here, one for each of the 70 rows.
  EXPECT_EQ(ReadF32(Max(Reshape(t, {70, 1000}), 1)).size(), 70u);
  std::vector<uint8_t> bits(70000);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = v[i] > 0;
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) want.push_back(i);
  }
  EXPECT_EQ(ReadU32(Nonzero(FromHostBool(capped, bits, {70000}))), want);
}

}  // namespace
}  // namespace platform::tensor
