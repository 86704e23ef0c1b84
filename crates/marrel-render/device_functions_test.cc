// The shared device functions, run alone by a probe kernel against
// double-precision references.
#include <array>
#include <cmath>
#include <cstring>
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

enum Func : uint32_t {
  kShBasis = 0,
  kBrownFn = 1,
  kScaramuzzaFn = 2,
  kOverlap = 3,
  kEvenBits = 4,
  kBlur = 5,
  kMinScale = 6,
  kTileBbox = 7
};

struct Probe {
  RenderCameraModel model = PinholeModel{};
  ProjectUniforms u;
  bool mip = false;
  bool has_min_scale = false;
  std::vector<float> min_scale = {0};
};

std::vector<std::array<float, 32>> RunProbe(Func func, const std::vector<Row>& rows,
                                            const Probe& probe = {}) {
  const pt::Device& d = pt::testing::SharedTestDevice();
  static const pt::KernelSpec spec = [] {
    pt::KernelSpec s;
    s.type_name = "marrel_render::test::device_probe";
    s.device_name = "device_probe";
    s.spirv = *test_shaders::FindShader("device_probe");
    s.args = {pt::ArgKind::kTensorF32, pt::ArgKind::kTensorF32, pt::ArgKind::kTensorF32,
              pt::ArgKind::kTensorF32, pt::ArgKind::kTensorF32, pt::ArgKind::kScalarU32};
    s.record_bytes = kProjectUniformWords * 4;
    return s;
  }();
  std::vector<float> in;
  for (const Row& r : rows) in.insert(in.end(), r.begin(), r.end());
  // 25 coefficient blocks of degree 4; block k is 1 in channel R of
  // coefficient k.
  std::vector<float> coeffs(25 * 75, 0.0f);
  for (int k = 0; k < 25; ++k) coeffs[75 * k + 3 * k] = 1;
  const uint64_t n = rows.size();
  const pt::Tensor out = pt::Tensor::Zeros(d, {n * 32}, pt::DType::kF32);
  pt::Launch launch;
  launch.kernel = &spec;
  launch.grid = d.GridFor((n + 255) / 256);
  launch.options =
      kernels::ProjectionOptions(probe.mip, probe.has_min_scale, false, 0, probe.model);
  launch.options.push_back(func);
  launch.tensors = {pt::Tensor::FromHost(d, in, {n * 16}), out, pt::Placeholder(d),
                    pt::Tensor::FromHost(d, probe.min_scale, {probe.min_scale.size()}),
                    pt::Tensor::FromHost(d, coeffs, {coeffs.size()})};
  launch.scalars = {static_cast<uint32_t>(n)};
  ProjectUniforms u = probe.u;
  u.camera_model = probe.model;
  const auto words = KernelRecordWords(u);
  launch.record.resize(words.size() * 4);
  std::memcpy(launch.record.data(), words.data(), launch.record.size());
  d.Queue(launch);
  const std::vector<float> host = pt::ReadF32(out);
  std::vector<std::array<float, 32>> res(n);
  for (size_t i = 0; i < n; ++i) std::memcpy(res[i].data(), host.data() + 32 * i, 32 * 4);
  return res;
}

Row Point(double x, double y, double z) {
  return Row{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

TEST(DeviceFunctions, ShBasisValues) {
  std::vector<Vec3> dirs = {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}};
  const auto values = pt::testing::RandomValues(3 * 6, -1, 1, 11);
  for (size_t i = 0; i < 6; ++i) {
    Vec3 v = {values[3 * i], values[3 * i + 1], values[3 * i + 2]};
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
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
  EXPECT_NEAR(got[1][6], -0.31539157f, 1e-7);
  EXPECT_NEAR(got[1][8], 0.54627424f, 1e-7);
  EXPECT_EQ(got[1][4], 0.0f);
}

TEST(DeviceFunctions, BrownJacobian) {
  Probe probe;
  const BrownParams b{0.1f, 0, 0, 0, 0, 0, 0, 0.01f, 0};
  probe.model = b;
  probe.u.pinhole_params = {500, 400, 0, 0};
  probe.u.jacobian_clamp_limits = {10, 10, -10, -10, 3.4028235e38f};
  const auto worked = RunProbe(kBrownFn, {Point(0.2, -0.1, 2)}, probe)[0];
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
    const double z = 1.5 + v[3 * i + 2];
    points.push_back({v[3 * i] * z, v[3 * i + 1] * z, z});
    rows.push_back(Point(points.back()[0], points.back()[1], z));
  }
  // Beyond the box: x/z = 3 against a limit of 1.
  probe.u.jacobian_clamp_limits = {1, 1, -1, -1, 3.4028235e38f};
  points.push_back({6, 0.4, 2});
  rows.push_back(Point(6, 0.4, 2));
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
    const auto p = reference::ProjectPoint(points[i], distorted, probe.u.pinhole_params);
    EXPECT_NEAR(got[i][6], p[0], 1e-3 * std::abs(p[0]) + 1e-3);
    EXPECT_NEAR(got[i][7], p[1], 1e-3 * std::abs(p[1]) + 1e-3);
  }
  // Past the clamp the in-plane columns no longer depend on x.
  const size_t last = points.size() - 1;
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
      const double h = 1e-5;
      a[c] += h;
      b[c] -= h;
      const auto pa = reference::ProjectPoint(a, s, pin), pb = reference::ProjectPoint(b, s, pin);
      for (int e = 0; e < 2; ++e) {
        const double want = (pa[e] - pb[e]) / (2 * h);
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
  EXPECT_EQ(got[4][6], 0.0f);
  EXPECT_EQ(got[4][7], 0.0f);
}

TEST(DeviceFunctions, TileOverlapAndPixelOrder) {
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
    rows.push_back(Row{c.rect[0], c.rect[1], c.rect[2], c.rect[3], c.cx, c.cy, c.conic[0],
                       c.conic[1], c.conic[2], c.power, 3, 2});
  }
  const auto got = RunProbe(kOverlap, rows);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(got[i][0] == 1.0f, c.overlaps) << "case " << i;
    const bool ref = reference::SplatOverlapsTile({c.rect[0], c.rect[1], c.rect[2], c.rect[3]},
                                                  {c.cx, c.cy}, {c.conic[0], c.conic[1], c.conic[2]},
                                                  c.power);
    EXPECT_EQ(ref, c.overlaps) << "reference, case " << i;
  }
  EXPECT_EQ((std::array<float, 4>{got[0][1], got[0][2], got[0][3], got[0][4]}),
            (std::array<float, 4>{48, 32, 64, 48}));

  const uint32_t inputs[] = {5, 11, 0xFFFFFFFFu, 3, 3 >> 1, 11 >> 1, 255, 255 >> 1};
  // Z-order index z gives column compact_even_bits(z) and row
  // compact_even_bits(z >> 1): 3 is (1, 1), 11 is (1, 3), 255 is (15, 15).
  const uint32_t want[] = {3, 1, 0xFFFF, 1, 1, 3, 15, 15};
  std::vector<Row> bits;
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
  EXPECT_EQ((std::array<float, 4>{got[1][0], got[1][1], got[1][2], got[1][3]}),
            (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(DeviceFunctions, BlurAndMinScale) {
  Probe plain;
  Probe mip;
  mip.mip = true;
  const std::vector<Row> covs = {Point(4, 0, 9), Point(1, 2, 1)};
  const auto without = RunProbe(kBlur, covs, plain);
  EXPECT_NEAR(without[0][0], 4.3f, 1e-6);
  EXPECT_NEAR(without[0][2], 9.3f, 1e-6);
  EXPECT_EQ(without[0][3], 1.0f);
  const auto with = RunProbe(kBlur, covs, mip);
  EXPECT_NEAR(with[0][0], 4.1f, 1e-6);
  EXPECT_NEAR(with[0][3], std::sqrt(36 / (4.1 * 9.1)), 1e-6);
  EXPECT_NEAR(with[0][3], 0.9823, 1e-4);
  EXPECT_EQ(with[1][3], 0.0f);  // a negative determinant

  Probe filter;
  filter.has_min_scale = true;
  filter.min_scale = {0.5f, 0.0f};
  const auto f = RunProbe(kMinScale, {Row{0.5f, 0.5f, 0.5f, 0.8f, 0}, Row{1, 2, 3, 1.0f, 1}},
                          filter);
  EXPECT_NEAR(f[0][0], 0.5 * std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(f[0][4], std::pow(0.5, 1.5), 1e-6);
  EXPECT_NEAR(f[0][5], 0.5, 1e-6);
  EXPECT_NEAR(f[0][3], 0.8 * std::pow(0.5, 1.5), 1e-6);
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

}  // namespace
}  // namespace marrel::render
