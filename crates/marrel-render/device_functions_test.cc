// The shared device functions, run alone by a probe kernel against
// double-precision references.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/kernels.h"
#include "crates/marrel-render/projection_reference.h"
#include "marrel_render_test_shaders.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using Row = std::array<float, 16>;
using reference::Vec3;

// The value goes to the kernel as its last option and picks the function under test. It also
// decides what the 16 input and 32 output floats of a row mean, so each test has its own layout.
enum Func : uint32_t {
  kShBasis = 0,
  kBrownFn = 1,
  kScaramuzzaFn = 2,
  kOverlap = 3,
  kEvenBits = 4,
  kBlur = 5,
  kMinScale = 6,
  kTileBbox = 7,
  kShGrads = 8,
  kProjectBackward = 9,
  kQuatNormalizeVjp = 10,
  kCovLinear = 11,
  kNewtonStep = 12,
  kCameraModelVjp = 13
};

// Camera and option settings of one probe run; the defaults give a pinhole camera with neither mip
// blur nor a minimum scale.
struct Probe {
  RenderCameraModel model = PinholeModel{};
  // RunProbe replaces the camera model inside these uniforms with `model`, so tests set `model`
  // alone.
  ProjectUniforms u;
  bool mip = false;
  bool has_min_scale = false;
  std::vector<float> min_scale = {0};
};

// `coeff_grads`, when given, receives the 75 coefficient gradients of each
// row (kShGrads).
std::vector<std::array<float, 32>> RunProbe(Func func, const std::vector<Row>& rows,
                                            const Probe& probe = {},
                                            std::vector<float>* coeff_grads = nullptr) {
  const pt::Device& d = pt::testing::SharedTestDevice();
  // Static because the launch holds a pointer to it; it is built once and outlives each run.
  static const pt::KernelSpec spec = [] {
    pt::KernelSpec s;
    s.type_name = "marrel_render::test::device_probe";
    s.device_name = "device_probe";
    s.spirv = *test_shaders::FindShader("device_probe");
    // The order must match the launch below: six tensors, then the row count as the scalar.
    s.args = {pt::ArgKind::kTensorF32, pt::ArgKind::kTensorF32, pt::ArgKind::kTensorF32,
              pt::ArgKind::kTensorF32, pt::ArgKind::kTensorF32, pt::ArgKind::kTensorF32,
              pt::ArgKind::kScalarU32};
    s.record_bytes = kProjectUniformWords * 4;
    return s;
  }();
  std::vector<float> in;
  for (const Row& r : rows) in.insert(in.end(), r.begin(), r.end());
  // 26 coefficient blocks of degree 4; block k < 25 is 1 in channel R of
  // coefficient k, block 25 is 1 in channel R of every coefficient.
  std::vector<float> coeffs(26 * 75, 0.0f);
  // A block has 25 coefficients of 3 channels, hence 75 floats; channel R of coefficient k is at
  // 3·k.
  for (int k = 0; k < 25; ++k) coeffs[75 * k + 3 * k] = 1;
  for (int k = 0; k < 25; ++k) coeffs[75 * 25 + 3 * k] = 1;
  const uint64_t n = rows.size();
  const pt::Tensor out = pt::Tensor::Zeros(d, {n * 32}, pt::DType::kF32);
  const pt::Tensor grads = pt::Tensor::Zeros(d, {n * 75}, pt::DType::kF32);
  pt::Launch launch;
  launch.kernel = &spec;
  // One group handles 256 rows, rounded up, so even a single row gets a group.
  launch.grid = d.GridFor((n + 255) / 256);
  launch.options =
      kernels::ProjectionOptions(probe.mip, probe.has_min_scale, false, 0, probe.model);
  // Must follow the projection options, since the kernel finds the function number by its
  // position.
  launch.options.push_back(func);
  launch.tensors = {pt::Tensor::FromHost(d, in, {n * 16}), out, pt::Placeholder(d),
                    pt::Tensor::FromHost(d, probe.min_scale, {probe.min_scale.size()}),
                    pt::Tensor::FromHost(d, coeffs, {coeffs.size()}), grads};
  launch.scalars = {static_cast<uint32_t>(n)};
  // Works on a copy so that the record and the options above describe the same camera model.
  ProjectUniforms u = probe.u;
  u.camera_model = probe.model;
  const auto words = KernelRecordWords(u);
  launch.record.resize(words.size() * 4);
  std::memcpy(launch.record.data(), words.data(), launch.record.size());
  d.Queue(launch);
  const std::vector<float> host = pt::ReadF32(out);
  // The tensor is filled on the device in each run but copied back just for callers that ask for
  // it.
  if (coeff_grads) *coeff_grads = pt::ReadF32(grads);
  std::vector<std::array<float, 32>> res(n);
  for (size_t i = 0; i < n; ++i) std::memcpy(res[i].data(), host.data() + 32 * i, 32 * 4);
  return res;
}

// The remaining 13 floats are zero. The blur test also uses this for the three entries of a
// covariance.
Row Point(double x, double y, double z) {
  return Row{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

TEST(DeviceFunctions, ShBasisValues) {
  // The axis directions come first because the exact checks at the end address them as rows 0 and
  // 1.
  std::vector<Vec3> dirs = {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}};
  const auto values = pt::testing::RandomValues(3 * 6, -1, 1, 11);
  for (size_t i = 0; i < 6; ++i) {
    Vec3 v = {values[3 * i], values[3 * i + 1], values[3 * i + 2]};
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The reference values hold for unit directions, so random vectors are normalised in double
    // before the cast to float.
    for (double& c : v) c /= n;
    dirs.push_back(v);
  }
  std::vector<Row> rows;
  for (const Vec3& v : dirs) rows.push_back(Point(v[0], v[1], v[2]));
  const auto got = RunProbe(kShBasis, rows);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto want = reference::ShBasis(dirs[i]);
    for (int k = 0; k < 25; ++k) EXPECT_NEAR(got[i][k], want[k], 2e-6) << "dir " << i << " b" << k;
  }
  // Along the axis: b12, b6 and the degree-4 zonal value, which subtracts
  // 1.0062306·b6.
  EXPECT_NEAR(got[0][12], 0.74635267f, 1e-6);
  EXPECT_NEAR(got[0][6], 0.63078308f, 1e-6);
  EXPECT_NEAR(got[0][20], 0.84628445f, 1e-6);
  // The zonal function of degree 2 goes as (3z² - 1) / 2, so at z = 0 it is minus half its value
  // on the axis.
  EXPECT_NEAR(got[1][6], -0.31539157f, 1e-7);
  EXPECT_NEAR(got[1][8], 0.54627424f, 1e-7);
  EXPECT_EQ(got[1][4], 0.0f);
}

TEST(DeviceFunctions, BrownJacobian) {
  Probe probe;
  const BrownParams b{0.1f, 0, 0, 0, 0, 0, 0, 0.01f, 0};
  probe.model = b;
  // The principal point at 0 leaves the projected point without an offset; the Jacobian does not
  // depend on it.
  probe.u.pinhole_params = {500, 400, 0, 0};
  probe.u.jacobian_clamp_limits = {10, 10, -10, -10, 3.4028235e38f};
  const auto worked = RunProbe(kBrownFn, {Point(0.2, -0.1, 2)}, probe)[0];
  // Here u = x/z = 0.1, v = -0.05 and r² = 0.0125, so the radial factor is 1.00125. The first
  // entry is 250·(1.00125 + 0.002 - 0.001) = 250.5625. Entries run column by column, two for each
  // of x, y and z. The z column is -(u·x column + v·y column): -(25.05625 - 0.0125) = -25.04375.
  const float want[] = {250.5625f, 0.2f, 0.25f, 199.75f, -25.04375f, 9.9675f};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(worked[k], want[k], 2e-4 * std::abs(want[k]) + 1e-4) << k;

  // Random points with distortion against differences of the projection.
  const BrownParams distorted{0.08f, -0.02f, 0.003f, 0.0005f, 0.03f, 0.002f, 0, 0.004f, -0.006f};
  probe.model = distorted;
  probe.u.pinhole_params = {450, 420, 30, 20};
  const auto v = pt::testing::RandomValues(3 * 8, -0.6, 0.6, 3);
  std::vector<reference::Vec3> points;
  std::vector<Row> rows;
  for (int i = 0; i < 8; ++i) {
    // Depth lies between 0.9 and 2.1, and multiplying by it makes x/z and y/z the random values
    // themselves, which stay inside the limit of 1 set below.
    const double z = 1.5 + v[3 * i + 2];
    points.push_back({v[3 * i] * z, v[3 * i + 1] * z, z});
    rows.push_back(Point(points.back()[0], points.back()[1], z));
  }
  // Beyond the box: x/z = 3 against a limit of 1.
  probe.u.jacobian_clamp_limits = {1, 1, -1, -1, 3.4028235e38f};
  points.push_back({6, 0.4, 2});
  rows.push_back(Point(6, 0.4, 2));
  // The same point moved further out, x/z = 4, for the comparison of the last two rows.
  points.push_back({8, 0.4, 2});
  rows.push_back(Point(8, 0.4, 2));
  const auto got = RunProbe(kBrownFn, rows, probe);
  for (size_t i = 0; i < points.size(); ++i) {
    const auto j = reference::JacobianBrown(points[i], distorted, probe.u.pinhole_params,
                                            probe.u.jacobian_clamp_limits);
    for (int c = 0; c < 3; ++c) {
      for (int e = 0; e < 2; ++e) {
        EXPECT_NEAR(got[i][2 * c + e], j[c][e], 1e-3 * std::max(1.0, std::abs(j[c][e])))
            << "point " << i << " column " << c;
      }
    }
    // Outputs 6 and 7 are the projected point. The reference takes no clamp limits here, so the
    // point is checked unclamped even for the rows beyond the box.
    const auto p = reference::ProjectPoint(points[i], distorted, probe.u.pinhole_params);
    EXPECT_NEAR(got[i][6], p[0], 1e-3 * std::abs(p[0]) + 1e-3);
    EXPECT_NEAR(got[i][7], p[1], 1e-3 * std::abs(p[1]) + 1e-3);
  }
  // Past the clamp the in-plane columns no longer depend on x.
  const size_t last = points.size() - 1;
  // Outputs 0 to 3 are the x and y columns; with x/z held at 1 they must agree for x/z = 3 and 4.
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(got[last][k], got[last - 1][k]);
}

TEST(DeviceFunctions, ScaramuzzaJacobian) {
  Probe probe;
  const ScaramuzzaParams s = *make_scaramuzza_params(-0.05f, 0.01f, 0.002f, 1.01f, 0.01f, 0.02f);
  probe.model = s;
  probe.u.pinhole_params = {300, 280, 0, 0};
  struct Case {
    Vec3 p;
    const char* where;
  };
  // At z = 1 this is a radius half as large again as the largest usable one.
  const double far = s.s_max * 1.5;
  const Case cases[] = {{{0.3, -0.2, 1.5}, "inside"},
                        {{-0.7, 0.4, 1.0}, "inside"},
                        {{far, 0.3, 1.0}, "beyond the cone"},
                        {{0.5, 0.5, -1.0}, "behind"},
                        {{0, 0, 2.0}, "on the axis"}};
  std::vector<Row> rows;
  for (const Case& c : cases) rows.push_back(Point(c.p[0], c.p[1], c.p[2]));
  const auto got = RunProbe(kScaramuzzaFn, rows, probe);
  const PinholeParams& pin = probe.u.pinhole_params;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Vec3& p = cases[i].p;
    for (int c = 0; c < 3; ++c) {
      Vec3 a = p, b = p;
      // The differences are taken in double: at this step float rounding would swamp them.
      const double h = 1e-5;
      a[c] += h;
      b[c] -= h;
      const auto pa = reference::ProjectPoint(a, s, pin), pb = reference::ProjectPoint(b, s, pin);
      for (int e = 0; e < 2; ++e) {
        const double want = (pa[e] - pb[e]) / (2 * h);
        // Relative for entries above 1 and absolute below, so that entries near zero can pass.
        EXPECT_NEAR(got[i][2 * c + e], want, 2e-3 * std::max(1.0, std::abs(want)))
            << cases[i].where << " column " << c << " entry " << e;
      }
    }
  }
  // Beyond the cone and behind the camera nothing moves along the ray.
  EXPECT_EQ(got[2][4], 0.0f);
  EXPECT_EQ(got[2][5], 0.0f);
  // On the axis: (fx·c/z, fy·e/z), (fx·d/z, fy/z), 0; the point lands on the
  // principal point.
  EXPECT_NEAR(got[4][0], 300 * 1.01 / 2, 1e-3);
  EXPECT_NEAR(got[4][1], 280 * 0.02 / 2, 1e-3);
  EXPECT_NEAR(got[4][2], 300 * 0.01 / 2, 1e-3);
  EXPECT_NEAR(got[4][3], 140, 1e-3);
  EXPECT_EQ(got[4][4], 0.0f);
  // The principal point is (0, 0) in this test, hence the two zeros.
  EXPECT_EQ(got[4][6], 0.0f);
  EXPECT_EQ(got[4][7], 0.0f);
}

TEST(DeviceFunctions, TileOverlapAndPixelOrder) {
  // `power` is the largest exponent that still counts as a hit. Pairs of cases just at and just
  // below the minimum over the tile show that the comparison is inclusive.
  struct Case {
    std::array<float, 4> rect;
    float cx, cy;
    std::array<float, 3> conic;
    float power;
    bool overlaps;
  };
  const std::array<float, 4> tile = {0, 0, 16, 16};
  const Case cases[] = {
      {tile, 8, 8, {1, 0, 1}, -1, true},     // centre inside, whatever the power
      {tile, 16, 3, {1, 0, 1}, -1, true},    // on the border
      {tile, -1, 8, {1, 0, 1}, 0.5f, true},  // σ = 0.5 at (0, 8)
      {tile, -1, 8, {1, 0, 1}, 0.49f, false},
      {tile, -1, -1, {1, 0, 1}, 1.0f, true},  // the corner, σ = 1
      {tile, -1, -1, {1, 0, 1}, 0.99f, false},
      // Beside the tile (48, 32, 64, 48) with a skewed conic: the nearest
      // point of the facing edge is (64, 42), where σ = 8.4.
      {{48, 32, 64, 48}, 70, 40, {0.5f, 0.1f, 0.3f}, 8.41f, true},
      {{48, 32, 64, 48}, 70, 40, {0.5f, 0.1f, 0.3f}, 8.39f, false},
  };
  std::vector<Row> rows;
  for (const Case& c : cases) {
    // Rectangle, centre, conic and power, then a tile column and row, here (3, 2), for which the
    // probe returns the pixel rectangle.
    rows.push_back(Row{c.rect[0], c.rect[1], c.rect[2], c.rect[3], c.cx, c.cy, c.conic[0],
                       c.conic[1], c.conic[2], c.power, 3, 2});
  }
  const auto got = RunProbe(kOverlap, rows);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(got[i][0] == 1.0f, c.overlaps) << "case " << i;
    // The double-precision reference faces the same table, so it is held to the hand-worked
    // answers and not just to the device.
    const bool ref = reference::SplatOverlapsTile({c.rect[0], c.rect[1], c.rect[2], c.rect[3]},
                                                  {c.cx, c.cy}, {c.conic[0], c.conic[1], c.conic[2]},
                                                  c.power);
    EXPECT_EQ(ref, c.overlaps) << "reference, case " << i;
  }
  // Tile (3, 2) starts at (3·16, 2·16) and ends 16 pixels further on each axis.
  EXPECT_EQ((std::array<float, 4>{got[0][1], got[0][2], got[0][3], got[0][4]}),
            (std::array<float, 4>{48, 32, 64, 48}));

  const uint32_t inputs[] = {5, 11, 0xFFFFFFFFu, 3, 3 >> 1, 11 >> 1, 255, 255 >> 1};
  // Z-order index z gives column compact_even_bits(z) and row
  // compact_even_bits(z >> 1): 3 is (1, 1), 11 is (1, 3), 255 is (15, 15).
  const uint32_t want[] = {3, 1, 0xFFFF, 1, 1, 3, 15, 15};
  std::vector<Row> bits;
  // Integers enter as float bit patterns because the input tensor holds floats; the result returns
  // as an ordinary float, exact up to 0xFFFF. For example 5 is 101 in binary, whose even bits 0
  // and 2 pack to 11, that is 3.
  for (uint32_t v : inputs) bits.push_back(Row{std::bit_cast<float>(v)});
  const auto even = RunProbe(kEvenBits, bits);
  for (size_t i = 0; i < std::size(inputs); ++i) EXPECT_EQ(even[i][0], float(want[i])) << inputs[i];
}

TEST(DeviceFunctions, TileRange) {
  // 17 × 16 image: a splat at (16.5, 8) with extent (2, 2) covers tiles
  // (0, 0) and (1, 0).
  const auto got = RunProbe(kTileBbox, {Row{16.5f, 8, 2, 2, 2, 1}, Row{-40, 8, 2, 2, 2, 1}});
  EXPECT_EQ((std::array<float, 4>{got[0][0], got[0][1], got[0][2], got[0][3]}),
            (std::array<float, 4>{0, 0, 2, 1}));
  // Left of the image both x ends clamp to 0, so the range is empty although y still gives one
  // row.
  EXPECT_EQ((std::array<float, 4>{got[1][0], got[1][1], got[1][2], got[1][3]}),
            (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(DeviceFunctions, BlurAndMinScale) {
  Probe plain;
  Probe mip;
  mip.mip = true;
  // Each row is a covariance as xx, xy, yy. The second has determinant 1 - 4 = -3, which no real
  // splat has.
  const std::vector<Row> covs = {Point(4, 0, 9), Point(1, 2, 1)};
  const auto without = RunProbe(kBlur, covs, plain);
  EXPECT_NEAR(without[0][0], 4.3f, 1e-6);
  EXPECT_NEAR(without[0][2], 9.3f, 1e-6);
  EXPECT_EQ(without[0][3], 1.0f);
  const auto with = RunProbe(kBlur, covs, mip);
  EXPECT_NEAR(with[0][0], 4.1f, 1e-6);
  // Mip mode adds 0.1 to the diagonal instead of 0.3 and returns an opacity factor, the root of
  // the determinant before over after: 36 / 37.31.
  EXPECT_NEAR(with[0][3], std::sqrt(36 / (4.1 * 9.1)), 1e-6);
  EXPECT_NEAR(with[0][3], 0.9823, 1e-4);
  EXPECT_EQ(with[1][3], 0.0f);  // a negative determinant

  Probe filter;
  filter.has_min_scale = true;
  // Row entry 4 indexes this list, so the first row uses 0.5 and the second 0.
  filter.min_scale = {0.5f, 0.0f};
  const auto f = RunProbe(kMinScale, {Row{0.5f, 0.5f, 0.5f, 0.8f, 0}, Row{1, 2, 3, 1.0f, 1}},
                          filter);
  EXPECT_NEAR(f[0][0], 0.5 * std::sqrt(2.0), 1e-6);
  // Scales combine as √(s² + m²). With s = m = 0.5 each s² / (s² + m²) is 0.5, and the opacity
  // factor is the root of the product over three axes, 0.5^1.5, about 0.354. Opacity 0.8 becomes
  // about 0.283.
  EXPECT_NEAR(f[0][4], std::pow(0.5, 1.5), 1e-6);
  EXPECT_NEAR(f[0][5], 0.5, 1e-6);
  EXPECT_NEAR(f[0][3], 0.8 * std::pow(0.5, 1.5), 1e-6);
  // Output 8 is 1 while the opacity lies inside the clamp bounds and 0 once it meets them.
  EXPECT_EQ(f[0][8], 1.0f);
  // m = 0: scale unchanged, opacity 1 clamped and out of range.
  EXPECT_EQ(f[1][1], 2.0f);
  EXPECT_EQ(f[1][4], 1.0f);
  EXPECT_NEAR(f[1][3], 0.999999f, 1e-7);
  EXPECT_EQ(f[1][8], 0.0f);
  // Without the filter an opacity of 1 passes unclamped.
  const auto off = RunProbe(kMinScale, {Row{1, 2, 3, 1.0f, 0}}, plain);
  EXPECT_EQ(off[0][3], 1.0f);
  EXPECT_EQ(off[0][8], 1.0f);
}


// An identity view with fx = fy = 30, the principal point at (16, 16) and
// clamp limits ±1.2.
Probe BackwardProbe(RenderCameraModel model = PinholeModel{}) {
  Probe p;
  p.model = model;
  // With an identity view, camera and world coordinates agree, so positions and rotations in a row
  // need no further transform.
  p.u.viewmat = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  p.u.pinhole_params = {30, 30, 16, 16};
  p.u.jacobian_clamp_limits = {1.2f, 1.2f, -1.2f, -1.2f, 3.4028235e38f};
  return p;
}

using Mat3 = std::array<std::array<double, 3>, 3>;  // [row][column]

// Σ_c = M·Mᵀ for M = R(q)·diag(s), the view being the identity.
Mat3 CameraCovariance(const std::array<double, 4>& q, const Vec3& s) {
  // The scalar comes first. The matrix is a rotation for unit quaternions alone, so callers
  // normalise first.
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const Mat3 r = {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                   {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                   {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
  Mat3 c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Scales enter squared, since M·Mᵀ multiplies each column of M by itself.
      for (int k = 0; k < 3; ++k) c[i][j] += r[i][k] * s[k] * s[k] * r[j][k];
    }
  }
  return c;
}

// Σ_ij V_ij·(J·Σ_c·Jᵀ)_ij with V = [[V0, V1], [V1, V2]].
double CovarianceRoad(const std::array<reference::Vec2, 3>& j, const Mat3& c, const Vec3& v) {
  double t[2][2] = {};
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      for (int k = 0; k < 3; ++k) {
        // `j` is indexed by column first, so j[k][a] is the entry in image row a for camera axis
        // k.
        for (int l = 0; l < 3; ++l) t[a][b] += j[k][a] * c[k][l] * j[l][b];
      }
    }
  }
  // The middle entry counts twice because V is symmetric and stores its off-diagonal value once.
  return v[0] * t[0][0] + 2 * v[1] * t[0][1] + v[2] * t[1][1];
}

std::array<reference::Vec2, 3> PinholeJacobian(const Vec3& p, const JacobianClampLimits& l) {
  // The clamp affects the z column alone. The focal length 30 is that of BackwardProbe, and the
  // two must change together.
  const double tx = std::clamp(p[0] / p[2], double{l.lim_neg_x}, double{l.lim_pos_x});
  const double ty = std::clamp(p[1] / p[2], double{l.lim_neg_y}, double{l.lim_pos_y});
  return {{{30 / p[2], 0}, {0, 30 / p[2]}, {-30 * tx / p[2], -30 * ty / p[2]}}};
}

Row BackwardRow(const Vec3& p, const Vec3& v, const reference::Vec2& g,
                const std::array<double, 4>& q, const Vec3& s) {
  Row r{};
  const double vals[15] = {p[0], p[1], p[2], v[0], v[1], v[2], g[0], g[1],
                           q[0], q[1], q[2], q[3], s[0], s[1], s[2]};
  // Position, covariance gradient, mean gradient, quaternion and scales fill 15 floats; the last
  // stays 0.
  for (int k = 0; k < 15; ++k) r[k] = static_cast<float>(vals[k]);
  return r;
}

// Central differences of `f` in the three coordinates of p.
template <typename F>
Vec3 Gradient(const Vec3& p, F f, double h = 1e-5) {
  // `f` must be smooth within h of p. The tests therefore keep their points away from the clamp
  // limits, where a difference across the kink would match neither side.
  Vec3 g{};
  for (int k = 0; k < 3; ++k) {
    Vec3 up = p, down = p;
    up[k] += h;
    down[k] -= h;
    g[k] = (f(up) - f(down)) / (2 * h);
  }
  return g;
}

void ExpectNear3(const float* got, const Vec3& want, double rel, const std::string& what) {
  // The error is measured against the largest component, so a small one is not held to its own
  // size; the floor of 1e-3 keeps a zero vector testable.
  const double scale = std::max({1e-3, std::abs(want[0]), std::abs(want[1]), std::abs(want[2])});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], rel * scale) << what << " " << k;
}

TEST(BackwardFunctions, ShGradients) {
  // Basis values (channel R of the coefficient gradients with v = (1, 0, 0)).
  std::vector<float> grads;
  // A row holds direction, degree, the colour gradient v and a coefficient block. With v = (1, 0,
  // 0) the gradient of each red coefficient equals its basis value.
  RunProbe(kShGrads, {Row{0, 0, 1, 4, 1, 0, 0, 25}, Row{1, 0, 0, 4, 1, 0, 0, 25}},
           BackwardProbe(), &grads);
  const std::vector<std::pair<int, float>> up = {
      {0, 0.2820948f}, {2, 0.4886025f}, {6, 0.6307831f}, {12, 0.7463527f}, {20, 0.8462844f}};
  const std::vector<std::pair<int, float>> side = {
      {0, 0.2820948f},  {3, -0.4886025f}, {6, -0.3153916f}, {8, 0.5462742f},  {13, 0.4570458f},
      {15, -0.5900436f}, {20, 0.3173566f}, {22, -0.4730873f}, {24, 0.6258358f}};
  for (int row = 0; row < 2; ++row) {
    std::vector<float> want(25, 0.0f);
    // Indices missing from the lists are expected to be 0; on the z axis this leaves the five
    // zonal functions.
    for (const auto& [k, b] : row == 0 ? up : side) want[k] = b;
    for (int k = 0; k < 25; ++k) {
      EXPECT_NEAR(grads[75 * row + 3 * k], want[k], 2e-6) << "row " << row << " basis " << k;
      // The green entry of v is 0, so no gradient may leak into that channel.
      EXPECT_EQ(grads[75 * row + 3 * k + 1], 0.0f);
    }
  }
  // Σ B_k² = (D + 1)² / 4π at any unit direction, and G with every g_k = 1
  // at (0, 0, 1).
  const double g_up[5][3] = {{0, 0, 0},
                             {-0.4886025, -0.4886025, 0.4886025},
                             {-1.58115, -1.58115, 2.38095},
                             {-3.40933, -3.40933, 6.85907},
                             {-6.08552, -6.08552, 15.3219}};
  for (uint32_t degree = 0; degree <= 4; ++degree) {
    // Brings (0.6, -0.8, 0.5) to unit length; the identity for the sum of squares holds on the
    // unit sphere.
    const float n = 1 / std::sqrt(0.36f + 0.64f + 0.25f);
    const auto r = RunProbe(
        kShGrads, {Row{0.6f * n, -0.8f * n, 0.5f * n, float(degree), 1, 0, 0, 25},
                   Row{0, 0, 1, float(degree), 1, 0, 0, 25}},
        BackwardProbe());
    // Each degree l contributes (2l + 1) / 4π, so degree 4 sums to 25 / 4π, about 1.989. The
    // tolerance grows with the number of terms.
    const double c = (degree + 1.0) * (degree + 1.0);
    EXPECT_NEAR(r[0][0], c / (4 * M_PI), 2e-6 * c) << degree;
    for (int k = 0; k < 3; ++k) {
      // Each row of g_up also contains the degrees below it. Degree 0 is constant and gives zero;
      // degree 1 adds -0.4886 for x and y and +0.4886 for z.
      EXPECT_NEAR(r[1][1 + k], g_up[degree][k], 2e-5 * std::max(1.0, std::abs(g_up[degree][k])))
          << "degree " << degree << " component " << k;
    }
  }
  // Against central differences of v·Σ_k B_k(d)·c_k at random directions,
  // the components of d taken as independent.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 4; ++trial) {
    Vec3 d = {u(rng), u(rng), u(rng)};
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double& x : d) x /= len;
    const double v = u(rng);
    // The 0.3 and -0.2 must not affect the result, because block 25 has coefficients in the red
    // channel alone.
    const auto r = RunProbe(kShGrads, {Row{float(d[0]), float(d[1]), float(d[2]), 4,
                                           float(v), 0.3f, -0.2f, 25}},
                            BackwardProbe());
    const Vec3 df = Gradient(d, [&](const Vec3& x) {
      const auto b = reference::ShBasis(x);
      double s = 0;
      // Starts at 1 because the constant k = 0 term has no gradient.
      for (int k = 1; k < 25; ++k) s += b[k];
      // Uses the float value of v, as the kernel does, so the cast adds no difference between the
      // two sides.
      return float(v) * s;
    });
    ExpectNear3(&r[0][1], df, 1e-4, "sh colour gradient " + std::to_string(trial));
  }
}

TEST(BackwardFunctions, PinholeBackward) {
  const std::array<double, 4> q = {0.9, 0.3, -0.2, 0.1};
  const double qn = std::sqrt(0.81 + 0.09 + 0.04 + 0.01);
  // CameraCovariance needs a unit quaternion, and the kernel row gets the same one.
  const std::array<double, 4> qu = {q[0] / qn, q[1] / qn, q[2] / qn, q[3] / qn};
  const Vec3 s = {0.2, 0.1, 0.05};
  // On the axis with only a mean gradient: (fx / z, 0, 0), no factor gradient.
  const auto axis = RunProbe(kProjectBackward, {BackwardRow({0, 0, 4}, {0, 0, 0}, {1, 0}, qu, s)},
                             BackwardProbe());
  // fx / z = 30 / 4.
  EXPECT_FLOAT_EQ(axis[0][0], 7.5f);
  EXPECT_EQ(axis[0][1], 0.0f);
  EXPECT_EQ(axis[0][2], 0.0f);
  // Outputs 3 to 11 are the gradient of the 3×3 covariance factor, which must vanish when V is
  // zero.
  for (int k = 3; k < 12; ++k) EXPECT_EQ(axis[0][k], 0.0f);
  // A covariance gradient inside and outside the x limit: when x/z is
  // clamped the Jacobian no longer moves with x and its term goes to z.
  const Probe probe = BackwardProbe();
  const Vec3 V = {0.3, -0.1, 0.2};
  // x/z is 0.25 for the first point and 1.5 for the second, against a limit of 1.2.
  for (const Vec3& p : {Vec3{1, 0.5, 4}, Vec3{6, 0.5, 4}}) {
    const auto r = RunProbe(kProjectBackward, {BackwardRow(p, V, {0, 0}, qu, s)}, probe);
    const Mat3 c = CameraCovariance(qu, s);
    const Vec3 want = Gradient(p, [&](const Vec3& x) {
      // The covariance stays fixed while the Jacobian is rebuilt at each shifted point; with a
      // zero mean gradient this is the whole loss.
      return CovarianceRoad(PinholeJacobian(x, probe.u.jacobian_clamp_limits), c, V);
    });
    ExpectNear3(&r[0][0], want, 1e-4, "pinhole at x = " + std::to_string(p[0]));
    if (p[0] / p[2] > 1.2) {
      // Exactly zero: with x/z clamped, no entry of the pinhole Jacobian contains x.
      EXPECT_EQ(r[0][0], 0.0f);
    }
  }
}

TEST(BackwardFunctions, BrownBackward) {
  const std::array<double, 4> q = {0.8, 0.2, -0.3, 0.1};
  const double qn = std::sqrt(0.64 + 0.04 + 0.09 + 0.01);
  const std::array<double, 4> qu = {q[0] / qn, q[1] / qn, q[2] / qn, q[3] / qn};
  const Vec3 s = {0.15, 0.08, 0.05};
  const Vec3 V = {0.3, -0.1, 0.2};
  const reference::Vec2 g = {0.7, -0.4};
  // Zero coefficients: the pinhole backward.
  const Row row = BackwardRow({0.5, -0.3, 3}, V, g, qu, s);
  const auto pin = RunProbe(kProjectBackward, {row}, BackwardProbe());
  // With zero coefficients the distortion must drop out of outputs 0 to 11, the position and
  // factor gradients alike.
  const auto zero = RunProbe(kProjectBackward, {row}, BackwardProbe(BrownParams{}));
  for (int k = 0; k < 12; ++k) {
    EXPECT_NEAR(zero[0][k], pin[0][k], 1e-5 * std::max(1.0f, std::abs(pin[0][k]))) << k;
  }
  // k1 = 0.1, p1 = 0.01 at (0.2, −0.1, 2): both roads against central
  // differences of g·f(p) + ⟨V, J(p)·Σ_c·J(p)ᵀ⟩ with Σ_c fixed.
  BrownParams brown;
  brown.k1 = 0.1f;
  brown.p1 = 0.01f;
  const Probe probe = BackwardProbe(brown);
  const PinholeParams pp = probe.u.pinhole_params;
  const Vec3 p = {0.2, -0.1, 2};
  const Mat3 c = CameraCovariance(qu, s);
  const auto r = RunProbe(kProjectBackward, {BackwardRow(p, V, g, qu, s)}, probe);
  const Vec3 want = Gradient(p, [&](const Vec3& x) {
    const auto f = reference::ProjectPoint(x, brown, pp);
    const auto j = reference::JacobianBrown(x, brown, pp, probe.u.jacobian_clamp_limits);
    // The first two terms are the road through the projected mean, the last is the road through
    // the covariance; the kernel returns their sum.
    return g[0] * f[0] + g[1] * f[1] + CovarianceRoad(j, c, V);
  });
  ExpectNear3(&r[0][0], want, 2e-4, "brown");
  // With x/z beyond its limit the clamped coordinate is held fixed: both
  // roads follow the clamped projection and its Jacobian J', whose x column
  // is zero and whose z column takes u'·J_x.
  const JacobianClampLimits& lim = probe.u.jacobian_clamp_limits;
  const auto clamped_jacobian = [&](const Vec3& x) {
    auto j = reference::JacobianBrown(x, brown, pp, lim);
    const double u = x[0] / x[2], v = x[1] / x[2];
    const bool in_x = u <= lim.lim_pos_x && u >= lim.lim_neg_x;
    const bool in_y = v <= lim.lim_pos_y && v >= lim.lim_neg_y;
    const double uc = std::clamp(u, double{lim.lim_neg_x}, double{lim.lim_pos_x});
    const double vc = std::clamp(v, double{lim.lim_neg_y}, double{lim.lim_pos_y});
    for (int k = 0; k < 2; ++k) {
      // The z column holds -u·J_x because u falls as z grows. A clamped u no longer changes, so
      // adding uc·J_x cancels that part. This must happen before the x column is zeroed below.
      if (!in_x) j[2][k] += uc * j[0][k];
      if (!in_y) j[2][k] += vc * j[1][k];
    }
    if (!in_x) j[0] = {0, 0};
    if (!in_y) j[1] = {0, 0};
    return j;
  };
  // The first point exceeds the x limit alone, with x/z = 1.5. The second also has y/z = -1.4,
  // below -1.2, so both coordinates are clamped.
  for (const Vec3& pc : {Vec3{3, 0.2, 2}, Vec3{3, -2.8, 2}}) {
    const auto rc = RunProbe(kProjectBackward, {BackwardRow(pc, V, g, qu, s)}, probe);
    const Vec3 wc = Gradient(pc, [&](const Vec3& x) {
      const double uc = std::clamp(x[0] / x[2], double{lim.lim_neg_x}, double{lim.lim_pos_x});
      const double vc = std::clamp(x[1] / x[2], double{lim.lim_neg_y}, double{lim.lim_pos_y});
      // Projecting (uc, vc, 1) gives the image of the clamped direction, since the projection
      // depends on the two ratios.
      const auto f = reference::ProjectPoint({uc, vc, 1}, brown, pp);
      return g[0] * f[0] + g[1] * f[1] + CovarianceRoad(clamped_jacobian(x), c, V);
    });
    ExpectNear3(&rc[0][0], wc, 2e-4, "brown clamped at y = " + std::to_string(pc[1]));
    // x reaches the loss through the clamped ratio alone, so its gradient is exactly zero.
    EXPECT_EQ(rc[0][0], 0.0f);
  }
  // Beyond the radius limit the clamp-aware Jacobian vanishes, and with it
  // the mean gradient; the factor still receives the covariance gradient.
  Probe over = probe;
  over.u.jacobian_clamp_limits.lim_r = 1.0f;
  // x/z = y/z = 0.9 stays inside the box limit of 1.2, but the radius 1.27 exceeds 1, so the
  // radius limit alone acts here.
  const auto o = RunProbe(kProjectBackward, {BackwardRow({1.8, 1.8, 2}, V, g, qu, s)}, over);
  // The bound is tied to the ordinary gradient r, so "zero" means small beside what an unclamped
  // point receives.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(o[0][k], 0.0f, 1e-4 * std::abs(r[0][0])) << k;
  float factor = 0;
  for (int k = 3; k < 12; ++k) factor = std::max(factor, std::abs(o[0][k]));
  EXPECT_GT(factor, 1e-3f);
}

TEST(BackwardFunctions, SigmaPoints) {
  const ScaramuzzaParams omni = *make_scaramuzza_params(-0.05f, 0.01f, 0, 1.01f, 0.01f, 0);
  const Probe probe = BackwardProbe(omni);
  // The identity rotation aligns the splat's axes with the camera's, so the sigma points below can
  // be placed by coordinate.
  const std::array<double, 4> q = {1, 0, 0, 0};
  const Vec3 p = {0.4, -0.3, 3};
  // A zero scale on one axis gives an exactly zero column.
  const auto flat = RunProbe(kProjectBackward,
                             {BackwardRow(p, {0.3, -0.1, 0.2}, {0.5, 0.2}, q, {0.3, 0, 0.2})},
                             probe);
  // The factor gradient starts at output 3 and is stored by columns, so the y column, whose scale
  // is 0, takes outputs 6 to 8.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(flat[0][3 + 3 + k], 0.0f) << k;
  // Shows that the gradient as a whole did not vanish, which would satisfy the zero check
  // trivially.
  EXPECT_NE(flat[0][3], 0.0f);
  // Without a covariance gradient each outer point receives g / 6.
  const Vec3 s = {0.3, 0.2, 0.1};
  const reference::Vec2 g = {0.5, 0.2};
  const auto r = RunProbe(kProjectBackward, {BackwardRow(p, {0, 0, 0}, g, q, s)}, probe);
  std::vector<Row> points;
  for (int axis = 0; axis < 3; ++axis) {
    for (double sign : {1.0, -1.0}) {
      Vec3 x = p;
      // The six outer points lie √3 scales from the mean, one on each side along each axis.
      x[axis] += sign * 1.7320508 * s[axis];
      points.push_back(Row{float(x[0]), float(x[1]), float(x[2]), float(g[0] / 6),
                           float(g[1] / 6)});
    }
  }
  const auto vjps = RunProbe(kCameraModelVjp, points, probe);
  // Shifting p shifts each sigma point equally, so the position gradient is the plain sum of the
  // gradients at the points.
  Vec3 want{0, 0, 0};
  for (const auto& v : vjps) {
    for (int k = 0; k < 3; ++k) want[k] += v[k];
  }
  ExpectNear3(&r[0][0], want, 1e-5, "sigma points");
}

TEST(BackwardFunctions, QuaternionAndCovariance) {
  // |q| = 2: (g − q̂·(q̂·g)) / 2.
  const std::array<double, 4> qh = {0.5, 0.5, -0.5, 0.5};
  const std::array<double, 4> g = {0.3, -0.7, 0.2, 0.9};
  // The row holds the unnormalised quaternion (1, 1, -1, 1), then g. The dot product is 0.15, so
  // the first entry is (0.3 - 0.075) / 2 = 0.1125.
  const auto r = RunProbe(kQuatNormalizeVjp, {Row{1, 1, -1, 1, 0.3f, -0.7f, 0.2f, 0.9f}});
  double dot = 0;
  for (int k = 0; k < 4; ++k) dot += qh[k] * g[k];
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(r[0][k], (g[k] - qh[k] * dot) / 2, 1e-6) << k;
  // An isotropic splat on the axis: ((fx·s / z)², 0, (fy·s / z)²).
  const auto iso = RunProbe(kCovLinear, {Row{0.1f, 0.1f, 0.1f, 0, 1, 0, 0, 0, 0, 0, 4}},
                            BackwardProbe());
  // (30·0.1 / 4)² = 0.75². The row has the scales first, the quaternion from entry 4 and the
  // position from entry 8.
  EXPECT_FLOAT_EQ(iso[0][0], 0.5625f);
  EXPECT_NEAR(iso[0][1], 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(iso[0][2], 0.5625f);
  // Entries above 1e18 are scaled down together.
  const auto big = RunProbe(kCovLinear, {Row{1e10f, 5e9f, 1e9f, 0, 1, 0, 0, 0, 0, 0, 1}},
                            BackwardProbe());
  // Unscaled, the entries would be (30·1e10)² = 9e22 and (30·5e9)² = 2.25e22. The larger is
  // brought to 1e18, and the ratio 0.25 survives because both share one factor.
  EXPECT_FLOAT_EQ(big[0][0], 1e18f);
  EXPECT_FLOAT_EQ(big[0][2] / big[0][0], 0.25f);
}

TEST(BackwardFunctions, RadiusNewtonStep) {
  // One step narrows the bracket [lo, hi] around the root of h and proposes the next rho, by
  // Newton or by bisection.
  struct Case {
    std::string name;
    ScaramuzzaParams params;
    Row in;  // rho, lo, hi, r, z
    float rho, lo, hi;
  };
  ScaramuzzaParams flat;  // f = 1: h = r − z·ρ, h' = −z
  flat.a2 = flat.a3 = flat.a4 = 0;
  ScaramuzzaParams steep = flat;
  steep.a2 = 1;  // h'(1) = 2r − z > 0
  // A positive h moves lo up to rho; otherwise hi moves down to it. The Newton candidate is rho -
  // h / h'. In the last case h = 1 - 2·0.25 = 0.5 and h' = -2, so 0.25 + 0.25 = 0.5. In the fourth
  // the candidate 1 lies above hi = 0.8, so the midpoint of 0.5 and 0.8 is taken. In the first h'
  // = 1.5, and the midpoint of 1 and 3 is used.
  const Case cases[] = {
      {"h' >= 0 bisects", steep, Row{1, 0, 3, 1, 0.5f}, 2, 1, 3},
      {"candidate on hi is taken", flat, Row{0.5f, 0, 1, 1, 1}, 1, 0.5f, 1},
      {"h = 0 moves hi", flat, Row{1, 0, 2, 1, 1}, 1, 0, 1},
      {"candidate outside bisects", flat, Row{0.5f, 0, 0.8f, 1, 1}, 0.65f, 0.5f, 0.8f},
      {"Newton step", flat, Row{0.25f, 0, 2, 1, 2}, 0.5f, 0.25f, 2},
  };
  for (const Case& c : cases) {
    Probe probe = BackwardProbe(c.params);
    const auto r = RunProbe(kNewtonStep, {c.in}, probe);
    EXPECT_FLOAT_EQ(r[0][0], c.rho) << c.name;
    // The bracket ends are compared exactly because they are copies of rho or of the old ends,
    // never computed values.
    EXPECT_EQ(r[0][1], c.lo) << c.name;
    EXPECT_EQ(r[0][2], c.hi) << c.name;
  }
}

TEST(BackwardFunctions, OpacityRangeGuard) {
  Probe filter;
  filter.has_min_scale = true;
  filter.min_scale = {0};
  // With m = 0 the factor is 1: the opacity itself meets the bounds.
  const auto f = RunProbe(kMinScale, {Row{1, 1, 1, 1e-6f, 0}, Row{1, 1, 1, 0.999999f, 0},
                                      Row{1, 1, 1, 2e-6f, 0}},
                          filter);
  // Both bounds are exclusive: an opacity equal to 1e-6 or 0.999999 keeps its value but is flagged
  // out of range.
  EXPECT_EQ(f[0][8], 0.0f);
  EXPECT_EQ(f[0][3], 1e-6f);
  EXPECT_EQ(f[1][8], 0.0f);
  EXPECT_EQ(f[1][3], 0.999999f);
  // Just above the lower bound, the flag is set again.
  EXPECT_EQ(f[2][8], 1.0f);
}

}  // namespace
}  // namespace marrel::render
