// The projection backward on synthetic compositing gradients: dispatch,
// zero rows, the refine-weight guard, the coefficient statistic and a splat
// at the camera centre.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "crates/marrel-render/backward_kernels.h"
#include "crates/marrel-render/render_bwd.h"
#include "crates/marrel-render/sh.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

// Host-side input for one run. In a gradient row, slots 5 to 7 are the colour channels and slot 9
// is the refine weight, as the tests below use them.
struct Rows {
  uint32_t degree = 0;
  std::vector<float> transforms, coeffs, raw_opac;
  std::vector<std::array<float, 10>> grads;  // per visible splat, compact = global order
};

// Results on the host, with one row more than there are visible splats: row 0 stays zero and splat
// i is found at row i + 1.
struct RowsOut {
  std::vector<float> v_transforms, v_coeffs, v_raw_opac, v_refine_weight, v_coeffs_sq;
};

RenderCamera Camera() {
  RenderCamera cam;
  cam.fov_x = cam.fov_y = 1.0;
  return cam;
}

// Splat i sits at (0.1·(i mod 7), −0.05, 4).
Rows MakeRows(uint32_t count, uint32_t degree) {
  Rows r;
  r.degree = degree;
  const uint32_t c = sh_coeffs_for_degree(degree);
  for (uint32_t i = 0; i < count; ++i) {
    // One transform row: position, rotation (1, 0.1, 0, 0), which is not of unit length, and three
    // different log scales.
    r.transforms.insert(r.transforms.end(), {0.1f * static_cast<float>(i % 7), -0.05f, 4, 1, 0.1f,
                                             0, 0, -2, -2.2f, -1.8f});
    for (uint32_t k = 0; k < 3 * c; ++k) r.coeffs.push_back(0.1f + 0.01f * static_cast<float>(k));
    r.raw_opac.push_back(0.3f);
    r.grads.push_back({});
  }
  return r;
}

// Pads the inputs, runs project_bwd once and checks the output shapes before reading back. With
// grids set, it also collects the dispatch size of the backward kernel; with camera_position set,
// it replaces the position in the uniforms.
RowsOut RunRows(const Rows& r, std::vector<pt::Grid>* grids = nullptr,
                const std::array<float, 3>* camera_position = nullptr) {
  const pt::Device& d = SharedTestDevice();
  const uint32_t n = static_cast<uint32_t>(r.raw_opac.size());
  const uint64_t c = sh_coeffs_for_degree(r.degree);
  ProjectUniforms u = MakeProjectUniforms(Camera(), 64, 64, r.degree, n, 0);
  // All splats are declared visible, which matches the identity index table filled below; no
  // culling pass is run here.
  u.num_visible = n;
  // Changes the position alone and leaves the view matrix as it was, so view direction and depth
  // can be set independently.
  if (camera_position) u.camera_position = *camera_position;
  // Buffers get at least one row even for zero splats, while the uniforms still say 0. The padding
  // row must therefore have no effect on the output.
  std::vector<uint32_t> gfc(std::max(n, 1u), 0);
  std::vector<float> grads(10 * std::max<size_t>(n, 1), 0.0f);
  for (uint32_t i = 0; i < n; ++i) {
    gfc[i] = i;
    std::copy(r.grads[i].begin(), r.grads[i].end(), grads.begin() + 10 * i);
  }
  if (grids) {
    // The device is shared between tests and other kernels may launch too, so records are filtered
    // by name. The observer holds a pointer to the caller's vector and has to be removed after the
    // run.
    d.SetLaunchObserver([grids](const pt::LaunchRecord& l) {
      if (l.device_name == "project_backwards_kernel") grids->push_back(l.grid);
    });
  }
  const uint64_t rows = std::max<uint64_t>(n, 1);
  const ProjectBwdOutput out = project_bwd(
      pt::Tensor::FromHost(d, r.transforms.empty() ? std::vector<float>(10, 0) : r.transforms,
                           {rows, 10}),
      pt::Tensor::FromHost(d, r.coeffs.empty() ? std::vector<float>(3 * c, 0) : r.coeffs,
                           {rows, c, 3}),
      pt::Tensor::FromHost(d, r.raw_opac.empty() ? std::vector<float>(1, 0) : r.raw_opac, {rows}),
      pt::Placeholder(d), false, pt::Tensor::FromHost(d, gfc, {gfc.size()}), u,
      SplatRenderMode::Default, pt::Tensor::FromHost(d, grads, {rows, 10}));
  if (grids) d.SetLaunchObserver(nullptr);
  EXPECT_EQ(out.v_transforms.shape(), (pt::Shape{n + 1u, 10}));
  EXPECT_EQ(out.v_coeffs.shape(), (pt::Shape{n + 1u, c, 3}));
  EXPECT_EQ(out.v_raw_opac.shape(), (pt::Shape{n + 1u}));
  EXPECT_EQ(out.v_refine_weight.shape(), (pt::Shape{n + 1u}));
  EXPECT_EQ(out.v_coeffs_sq.shape(), (pt::Shape{n + 1u, 1, 1}));
  const pt::Tensor reads[] = {out.v_transforms, out.v_coeffs, out.v_raw_opac, out.v_refine_weight,
                              out.v_coeffs_sq};
  // All five outputs are fetched in one read; the order of `reads` fixes which host index belongs
  // to which field.
  const auto host = pt::ReadBack(reads);
  return {host[0].f32(), host[1].f32(), host[2].f32(), host[3].f32(), host[4].f32()};
}

std::vector<float> RowOf(const std::vector<float>& v, size_t width, size_t row) {
  return std::vector<float>(v.begin() + width * row, v.begin() + width * (row + 1));
}

TEST(ProjectBackwards, DispatchCoversRowZeroAndEveryVisibleSplat) {
  struct Case {
    uint32_t visible;
    uint32_t workgroups;
  };
  // The dispatch covers visible + 1 rows in groups of 256: 0 gives 1 row and one group, 255 gives
  // 256 rows and still one, 256 gives 257 rows and two.
  for (const Case& c : {Case{0, 1}, Case{255, 1}, Case{256, 2}}) {
    Rows r = MakeRows(c.visible, 0);
    // Only the last visible splat gets a gradient; every other row is zero.
    if (c.visible > 0) r.grads.back()[0] = 1.0f;
    std::vector<pt::Grid> grids;
    const RowsOut out = RunRows(r, &grids);
    ASSERT_EQ(grids.size(), 1u);
    EXPECT_EQ(grids[0].count(), c.workgroups) << c.visible;
    // Runs over rows 0 to visible - 1, leaving out the last row, which belongs to the splat with a
    // gradient. For 256 splats that last row is 256, the first in the second workgroup, so a
    // dispatch one group short would fail the check after the loop.
    for (uint32_t row = 0; row + 1 < c.visible + 1u; ++row) {
      EXPECT_EQ(RowOf(out.v_transforms, 10, row), std::vector<float>(10, 0.0f)) << row;
      EXPECT_EQ(RowOf(out.v_coeffs, 3, row), std::vector<float>(3, 0.0f)) << row;
      EXPECT_EQ(out.v_raw_opac[row], 0.0f);
      EXPECT_EQ(out.v_refine_weight[row], 0.0f);
      EXPECT_EQ(out.v_coeffs_sq[row], 0.0f);
    }
    if (c.visible > 0) {
      EXPECT_NE(out.v_transforms[10 * c.visible], 0.0f) << c.visible;
    }
  }
}

TEST(ProjectBackwards, RefineWeightIsMadeFiniteAndClamped) {
  const float inf = std::numeric_limits<float>::infinity();
  // Pairs of input and expected output. Infinities and NaN become 0 rather than the upper limit,
  // negatives become 0, finite values above 1e32 are cut to it, and ordinary ones pass unchanged.
  const std::vector<std::pair<float, float>> cases = {{-3.0f, 0.0f},  {inf, 0.0f},
                                                      {-inf, 0.0f},   {std::nanf(""), 0.0f},
                                                      {5e35f, 1e32f}, {2.5f, 2.5f}};
  Rows r = MakeRows(static_cast<uint32_t>(cases.size()), 0);
  for (size_t i = 0; i < cases.size(); ++i) r.grads[i][9] = cases[i].first;
  const RowsOut out = RunRows(r);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out.v_refine_weight[i + 1], cases[i].second) << cases[i].first;
    // Only the refine slot is set: nothing else receives a gradient.
    EXPECT_EQ(RowOf(out.v_transforms, 10, i + 1), std::vector<float>(10, 0.0f));
  }
}

TEST(ProjectBackwards, CoefficientStatistic) {
  EXPECT_EQ(kernels::InvCoeffCount(3), 1.0f / 48.0f);
  EXPECT_EQ(kernels::InvCoeffCount(0), 1.0f / 3.0f);
  for (uint32_t degree : {0u, 3u}) {
    Rows r = MakeRows(2, degree);
    // Slots 5 to 7 carry the colour gradient (0.5, -1, 2), whose squares add up to 5.25.
    r.grads[0] = {0, 0, 0, 0, 0, 0.5f, -1.0f, 2.0f, 0, 0};
    r.grads[1] = {0, 0, 0, 0, 0, 0, 0, -0.0f, 0, 0};  // −0 counts as zero
    const RowsOut out = RunRows(r);
    const double c = sh_coeffs_for_degree(degree);
    // Σ_k B_k² = C / 4π for a unit direction.
    const double want = (c / (4 * M_PI)) * (0.25 + 1 + 4) / (3 * c);
    EXPECT_NEAR(out.v_coeffs_sq[1], want, 1e-5 * want) << degree;
    // Index 3 · C is the first coefficient of row 1, the row of splat 0. Its basis value is the
    // constant 1 / (2√π), about 0.2820948, so the gradient is about 0.141 whatever the direction.
    EXPECT_NEAR(out.v_coeffs[3 * c * 1], 0.5 * 0.2820948, 1e-6);
    EXPECT_EQ(out.v_coeffs_sq[2], 0.0f);
    EXPECT_EQ(RowOf(out.v_coeffs, 3 * c, 2), std::vector<float>(3 * c, 0.0f));
  }
}

TEST(ProjectBackwards, SplatAtTheCameraCentreStaysFinite) {
  for (uint32_t degree : {0u, 3u}) {
    Rows r = MakeRows(1, degree);
    // The view direction's camera position is the splat's mean (the view
    // itself sees the splat at depth 4): the direction has no length.
    r.grads[0] = {0.3f, -0.2f, 0.1f, 0.05f, 0.2f, 0.5f, -1.0f, 2.0f, 0.7f, 1.0f};
    // Taken from the splat's own row, so the subtraction of mean and camera position gives exactly
    // zero; normalising that without a guard would yield NaN.
    const std::array<float, 3> centre = {r.transforms[0], r.transforms[1], r.transforms[2]};
    const RowsOut out = RunRows(r, nullptr, &centre);
    for (const auto* v : {&out.v_transforms, &out.v_coeffs, &out.v_raw_opac, &out.v_refine_weight,
                          &out.v_coeffs_sq}) {
      for (float x : *v) EXPECT_TRUE(std::isfinite(x)) << degree;
    }
    // Degree 0 colour does not depend on the direction: its gradient stays.
    if (degree == 0) {
      EXPECT_NEAR(out.v_coeffs[3], 0.5 * 0.2820948, 1e-6);
    }
    // The rest of the row is computed: the mean still has a gradient.
    EXPECT_NE(out.v_transforms[10], 0.0f);
  }
}

}  // namespace
}  // namespace marrel::render
