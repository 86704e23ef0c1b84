// The differentiable render end to end: its gradients against central
// differences of a double-precision CPU render (projection, SH colour and
// compositing), and the behaviour of `render_splats` around them.
#include "crates/marrel-render/render_bwd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/backward_reference.h"
#include "crates/marrel-render/projection_reference.h"
#include "crates/marrel-render/render.h"
#include "crates/marrel-render/sh.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

using reference::HostSplats;

// `n` splats in front of the camera, two to eight pixels across on a 32 × 32
// view, with colours well above zero and opacities below the 0.999 cap.
HostSplats SceneSplats(uint32_t n, uint32_t degree, uint32_t seed) {
  // The draws run in a fixed order (elements in braces are evaluated left to right), so one seed
  // gives one scene. Adding, removing or moving a draw changes the splats of the tests that use
  // that seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xy(-0.9f, 0.9f), z(3.5f, 6), ls(-2.6f, -1.6f), q(-1, 1),
      raw(-1, 1.2f), dc(1.0f, 2.2f), hi(-0.15f, 0.15f), ms(0.02f, 0.08f);
  HostSplats s;
  s.degree = degree;
  const uint32_t c = sh_coeffs_for_degree(degree);
  for (uint32_t i = 0; i < n; ++i) {
    const float zz = z(rng);
    // Row layout: position in slots 0 to 2, rotation in 3 to 6 with w first, scale in 7 to 9. x
    // and y grow with the depth, so a splat's offset from the axis is at most 0.9 / 4 = 0.225 of
    // its depth, well inside the tangent 0.48 of the 0.45 half angle in `ViewCamera`. The + 1.5
    // keeps w at 0.5 or more, so the rotation cannot come near zero length.
    s.transforms.insert(s.transforms.end(), {xy(rng) * zz / 4, xy(rng) * zz / 4, zz, q(rng) + 1.5f,
                                             q(rng), q(rng), q(rng), ls(rng), ls(rng), ls(rng)});
    // The first three values are coefficient 0 for red, green and blue. The loop after it adds the
    // higher ones in the same coefficient-then-channel order, at most 0.15 in size.
    for (int k = 0; k < 3; ++k) s.coeffs.push_back(dc(rng));
    for (uint32_t k = 3; k < 3 * c; ++k) s.coeffs.push_back(hi(rng));
    s.raw_opacities.push_back(raw(rng));
    // Drawn even when a case has no minimum scale, so the random sequence does not depend on that
    // setting; `MakeSplats` decides whether it is uploaded.
    s.min_scale.push_back(ms(rng));
  }
  return s;
}

RenderCamera ViewCamera(RenderCameraModel model) {
  RenderCamera cam;
  cam.model = std::move(model);
  // Reads `cam.model`, as the parameter has just been moved from.
  const bool omni = cam.model.index() == kScaramuzza;
  cam.fov_x = omni ? 1.6 : 0.9;
  cam.fov_y = omni ? 1.6 : 0.9;
  // The off-centre image point, the small turn and the shifted position keep the view free of
  // symmetry, so swapped axes or a dropped camera term would show in the gradients.
  cam.center_uv = {0.48f, 0.53f};
  const float a = 0.05f;
  // Quaternion with w last, unlike the splat rows, which store w first. The half angle gives a
  // turn of 0.05 radians about y.
  cam.rotation = {0, std::sin(a / 2), 0, std::cos(a / 2)};
  cam.position = {0.1f, -0.05f, 0.0f};
  return cam;
}

// The double-precision loss Σ weights ⊙ image of the splats, over the
// compositing pairs of the GPU's forward pass.
struct ReferenceRender {
  // Taken from the GPU render, so both sides project with the same camera numbers.
  ProjectUniforms u;
  reference::Options options;
  // Recorded once from the unchanged scene. The loss keeps to these pairs while a value is
  // stepped, so a splat gaining or losing a pixel cannot put a jump into the difference quotient.
  reference::CompositeTrace trace;
  // Global splat index per compact index. It stays fixed too, so stepping a depth cannot reorder
  // the compositing.
  std::vector<uint32_t> gfc;
  std::vector<float> weights;
  std::array<float, 3> background;

  // Projects the whole set again, then picks the records in compact order, since the trace refers
  // to splats by compact index. The result stays in double, because `MatchCentralDifferences`
  // subtracts two nearly equal losses.
  double Loss(const HostSplats& s) const {
    const auto proj =
        reference::Project(s.transforms, s.coeffs, s.raw_opacities, s.min_scale, u, options);
    std::vector<reference::Record> records;
    for (uint32_t g : gfc) records.push_back(proj[g].record);
    return reference::CompositeLoss(records, trace, weights, background);
  }
};

pt::Tensor Upload(const std::vector<float>& v, pt::Shape shape) {
  return pt::Tensor::FromHost(SharedTestDevice(), v, shape);
}

Splats MakeSplats(const HostSplats& h, bool has_min_scale, SplatRenderMode mode,
                  bool train_coeffs = true) {
  const uint64_t n = h.size(), c = sh_coeffs_for_degree(h.degree);
  Splats s;
  s.transforms = pt::Param(Upload(h.transforms, {n, 10}), true);
  // With `train_coeffs` false the coefficients are an untracked parent, and the backward pass then
  // yields no gradient for them.
  s.sh_coeffs = pt::Param(Upload(h.coeffs, {n, c, 3}), train_coeffs);
  s.raw_opacities = pt::Param(Upload(h.raw_opacities, {n}), true);
  if (has_min_scale) s.min_scale = Upload(h.min_scale, {n});
  s.render_mode = mode;
  return s;
}

struct Case {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  std::string name;
  RenderCameraModel model;
  uint32_t degree;
  bool min_scale;
  SplatRenderMode mode;
  RenderPass pass;
  uint32_t splats;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const BrownParams kBrown{0.06f, -0.01f, 0.002f, 0, 0.01f, 0, 0, 0.004f, -0.003f};

class RenderSplatsGradients : public ::testing::TestWithParam<Case> {};

// One row per camera model and setting; rows vary the SH degree, the
// minimum scale, mip splatting and the cutoff.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderSplatsGradients,
    ::testing::Values(
        Case{"pinhole", PinholeModel{}, 0, false, SplatRenderMode::Default, RenderPass::Backward,
             6},
        Case{"pinhole_degree_3_mip_smooth", PinholeModel{}, 3, false, SplatRenderMode::Mip,
             RenderPass::BackwardSmoothCutoff, 8},
        Case{"brown_degree_3_min_scale", kBrown, 3, true, SplatRenderMode::Default,
             RenderPass::Backward, 5},
        Case{"brown_mip", kBrown, 0, false, SplatRenderMode::Mip, RenderPass::Backward, 10},
        Case{"scaramuzza_degree_3", *make_scaramuzza_params(-0.05f, 0.01f, 0, 1.01f, 0.01f, 0), 3,
             false, SplatRenderMode::Default, RenderPass::Backward, 4},
        Case{"scaramuzza_min_scale_mip_smooth",
             *make_scaramuzza_params(-0.05f, 0.01f, 0, 1.01f, 0.01f, 0), 0, true,
             SplatRenderMode::Mip, RenderPass::BackwardSmoothCutoff, 3}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// One GPU backward pass supplies the gradients. The reference steps one input at a time and takes
// (L(v + h) − L(v − h)) / 2h of the CPU loss, over pairs recorded from a second GPU render of the
// same scene.
TEST_P(RenderSplatsGradients, MatchCentralDifferences) {
  const Case& c = GetParam();
  // Each case uses two seeds in a row, hence the factor 2. Six splats of degree 0 give 23 and 24,
  // ten give 31 and 32. The sum splats + 16 · degree differs between the rows of the table, so no
  // two cases share a seed.
  uint32_t seed = 11 + 2 * static_cast<uint32_t>(c.splats + 16 * c.degree);
  HostSplats h = SceneSplats(c.splats, c.degree, seed++);
  const RenderCamera camera = ViewCamera(c.model);
  const std::array<uint32_t, 2> size{32, 32};
  const std::array<float, 3> bg{0.2f, 0.1f, 0.3f};
  const std::vector<float> weights = reference::RandomWeights(4 * 32 * 32, seed++);

  // The GPU's gradients of the loss.
  Splats splats = MakeSplats(h, c.min_scale, c.mode);
  // `render_splats` takes its splats by value. The test passes a clone and keeps `splats`, whose
  // graph values are the keys for looking up the gradients below.
  const RenderSplatsOutput out = render_splats(splats.clone(), camera, size, bg, c.pass);
  // A culled splat would have zero gradients on both sides and its checks would pass without
  // testing anything.
  ASSERT_EQ(out.num_visible, c.splats);
  // The gradient of this sum with respect to the image is `weights` itself, so the backward step
  // starts from known random values in all four channels.
  const pt::Var loss = pt::Sum(pt::Mul(out.image, pt::Var(Upload(weights, {32, 32, 4}))));
  const pt::Gradients grads = pt::Backward(loss);
  // The passes in the table return one row per splat in global order, so the results are indexed
  // by global splat and not by compact index.
  const auto v_transforms = pt::ReadF32(*grads.Get(splats.transforms.value()));
  const auto v_coeffs = pt::ReadF32(*grads.Get(splats.sh_coeffs.value()));
  const auto v_opac = pt::ReadF32(*grads.Get(splats.raw_opacities.value()));

  // The forward's compositing pairs, from a plain render of the same view.
  RenderSettings settings;
  settings.img_size = size;
  settings.background = bg;
  settings.has_min_scale = c.min_scale;
  settings.render_mode = c.mode;
  settings.pass = c.pass;
  const uint64_t n = h.size(), cc = sh_coeffs_for_degree(c.degree);
  // `render_splats` does not hand out the projected records, the tile offsets or the intersection
  // list, so a plain forward render supplies them. It must use the same settings and run before
  // `central` steps any value in `h`.
  const RenderOutput fwd = render_forward(
      {Upload(h.transforms, {n, 10}), Upload(h.coeffs, {n, cc, 3}), Upload(h.raw_opacities, {n}),
       c.min_scale ? Upload(h.min_scale, {n}) : pt::Placeholder(SharedTestDevice()),
       pt::Placeholder(SharedTestDevice()), pt::Placeholder(SharedTestDevice())},
      camera, settings);
  ReferenceRender ref;
  ref.u = fwd.aux.project_uniforms;
  ref.options = {c.mode == SplatRenderMode::Mip, c.min_scale};
  ref.gfc = pt::ReadU32(fwd.aux.global_from_compact_gid);
  ref.trace = reference::TraceComposite(pt::ReadF32(fwd.aux.projected_splats),
                                        pt::ReadU32(fwd.aux.compact_gid_from_isect),
                                        pt::ReadU32(fwd.aux.tile_offsets), {size[0], size[1]},
                                        c.pass == RenderPass::BackwardSmoothCutoff);
  ref.weights = weights;
  ref.background = bg;

  // `values` is a vector inside `h`, so the change is seen by `ref.Loss(h)`; the old value is put
  // back before returning, or later checks would start from a shifted scene.
  const auto central = [&](std::vector<float>& values, size_t i, float h_step) {
    const float v = values[i];
    values[i] = v + h_step;
    // The stepped values are read back and their true distance is the divisor, since f32 rounds
    // the step. Near 4 the f32 spacing is about 4.8e-7, which can shift a step of 2e-4 by about
    // 0.1 percent.
    const float up = values[i];
    const double lp = ref.Loss(h);
    values[i] = v - h_step;
    const float down = values[i];
    const double lm = ref.Loss(h);
    values[i] = v;
    return (lp - lm) / (double{up} - double{down});
  };
  struct Check {
    std::string what;
    // Points into `h` and is not a copy, so that `central` can step the value in place.
    std::vector<float>* values;
    size_t index;
    double got;
  };
  std::vector<Check> checks;
  for (uint64_t g = 0; g < n; ++g) {
    for (size_t k = 0; k < 10; ++k) {
      checks.push_back(
          {"transforms " + std::to_string(k), &h.transforms, 10 * g + k, v_transforms[10 * g + k]});
    }
    checks.push_back({"raw opacity", &h.raw_opacities, g, v_opac[g]});
    checks.push_back({"sh dc", &h.coeffs, 3 * cc * g, v_coeffs[3 * cc * g]});
    // Coefficient 6 needs at least seven coefficients, so degree 2 or higher. The table has
    // degrees 0 and 3 only; with the 4 coefficients of degree 1 the offset 19 would leave the
    // splat's 12 values.
    if (cc > 1) {
      const size_t i = 3 * cc * g + 3 * 6 + 1;  // coefficient 6, green
      checks.push_back({"sh 6 green", &h.coeffs, i, v_coeffs[i]});
    }
  }
  double scale = 0;
  std::vector<double> want;
  for (const Check& k : checks) {
    want.push_back(central(*k.values, k.index, 2e-4f));
    scale = std::max(scale, std::abs(want.back()));
  }
  // With an all-zero reference the tolerance would be zero as well, and an all-zero GPU gradient
  // would pass.
  ASSERT_GT(scale, 0.0);
  for (size_t i = 0; i < checks.size(); ++i) {
    // The share of `scale` keeps small gradients from being held to a purely relative bound. With
    // want = 0.5 and scale = 10 the tolerance is 0.001 + 0.002 = 0.003.
    EXPECT_NEAR(checks[i].got, want[i], 2e-3 * std::abs(want[i]) + 2e-4 * scale)
        << checks[i].what << " of splat " << checks[i].index;
  }
}

struct Gathered {
  std::vector<float> transforms, coeffs, opac, refine, coeffs_sq;
  pt::Shape refine_shape, coeffs_sq_shape;
  bool coeffs_present = true;
  uint32_t num_visible = 0;
  // Row of each global splat in the compact layout: compact index plus one, or 0 for a splat that
  // was not visible.
  std::vector<uint32_t> cfg;
};

Gathered RenderGradients(const HostSplats& h, const RenderCamera& camera, RenderPass pass,
                         bool train_coeffs = true) {
  Splats splats = MakeSplats(h, false, SplatRenderMode::Default, train_coeffs);
  const RenderSplatsOutput out =
      render_splats(splats.clone(), camera, {32, 32}, {0.1f, 0.2f, 0.3f}, pass);
  // The fixed seed gives every call the same loss weights, so gradients from two passes over one
  // scene can be compared.
  const auto weights = reference::RandomWeights(4 * 32 * 32, 5);
  const pt::Var loss = pt::Sum(pt::Mul(out.image, pt::Var(Upload(weights, {32, 32, 4}))));
  const pt::Gradients grads = pt::Backward(loss);
  Gathered g;
  g.num_visible = out.num_visible;
  g.cfg = pt::ReadU32(out.compact_from_global);
  g.transforms = pt::ReadF32(*grads.Get(splats.transforms.value()));
  g.opac = pt::ReadF32(*grads.Get(splats.raw_opacities.value()));
  const auto coeffs = grads.Get(splats.sh_coeffs.value());
  g.coeffs_present = coeffs.has_value();
  if (coeffs) g.coeffs = pt::ReadF32(*coeffs);
  const pt::Tensor refine = *grads.Get(out.refine_weight);
  const pt::Tensor coeffs_sq = *grads.Get(out.coeffs_grad_sq);
  g.refine_shape = refine.shape();
  g.coeffs_sq_shape = coeffs_sq.shape();
  g.refine = pt::ReadF32(refine);
  g.coeffs_sq = pt::ReadF32(coeffs_sq);
  return g;
}

TEST(RenderSplats, CompactAndGlobalLayoutsAgree) {
  // Splats 0 to 5 in view, 6 behind the camera.
  HostSplats h = SceneSplats(7, 1, 3);
  h.transforms[10 * 6 + 2] = -4;
  const RenderCamera camera = ViewCamera(PinholeModel{});
  const Gathered global = RenderGradients(h, camera, RenderPass::Backward);
  const Gathered compact = RenderGradients(h, camera, RenderPass::BackwardCompact);
  ASSERT_EQ(compact.num_visible, 6u);
  // Six visible splats plus the zero row make 7 rows, as many as there are splats. The shapes
  // therefore agree in both layouts here, and it is the place of the zero row that tells them
  // apart: row 0 in compact order, row 6 in global order.
  const uint64_t v1 = compact.num_visible + 1;
  // The holders receive one value per row, whatever their own shape.
  EXPECT_EQ(compact.refine_shape, (pt::Shape{v1}));
  EXPECT_EQ(compact.coeffs_sq_shape, (pt::Shape{v1, 1, 1}));
  EXPECT_EQ(global.refine_shape, (pt::Shape{7}));
  EXPECT_EQ(global.coeffs_sq_shape, (pt::Shape{7, 1, 1}));
  ASSERT_EQ(compact.transforms.size(), 10 * v1);
  ASSERT_EQ(global.transforms.size(), 70u);
  // Compares global row s with compact row `cfg[s]`. Splat 6 maps to row 0, so its global zeros
  // meet the zero row.
  const auto same_rows = [&](const std::vector<float>& g, const std::vector<float>& c, size_t width,
                             const char* what) {
    for (size_t s = 0; s < 7; ++s) {
      for (size_t k = 0; k < width; ++k) {
        // Atomic sums differ in their last bits between runs.
        EXPECT_NEAR(g[width * s + k], c[width * compact.cfg[s] + k],
                    1e-5 * std::max(1.0f, std::abs(g[width * s + k])))
            << what << " splat " << s << " slot " << k;
      }
    }
  };
  EXPECT_EQ(compact.cfg[6], 0u);
  same_rows(global.transforms, compact.transforms, 10, "transforms");
  same_rows(global.coeffs, compact.coeffs, 12, "coefficients");
  same_rows(global.opac, compact.opac, 1, "opacity");
  same_rows(global.refine, compact.refine, 1, "refine weight");
  same_rows(global.coeffs_sq, compact.coeffs_sq, 1, "squared coefficient gradient");
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(compact.transforms[k], 0.0f);
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(global.transforms[60 + k], 0.0f);
}

TEST(RenderSplats, EmptyViewAndFrozenCoefficients) {
  HostSplats h = SceneSplats(3, 0, 4);
  for (size_t s = 0; s < 3; ++s) h.transforms[10 * s + 2] = -5;  // all behind the camera
  const Gathered empty = RenderGradients(h, ViewCamera(PinholeModel{}), RenderPass::Backward);
  EXPECT_EQ(empty.num_visible, 0u);
  EXPECT_EQ(empty.transforms, std::vector<float>(30, 0.0f));
  EXPECT_EQ(empty.opac, std::vector<float>(3, 0.0f));
  EXPECT_EQ(empty.coeffs, std::vector<float>(9, 0.0f));
  EXPECT_EQ(empty.refine, std::vector<float>(3, 0.0f));

  const Gathered frozen = RenderGradients(SceneSplats(3, 0, 4), ViewCamera(PinholeModel{}),
                                          RenderPass::BackwardCompact, false);
  EXPECT_FALSE(frozen.coeffs_present);
  // Three visible splats plus the zero row, 10 values each. Slot 10 is the first value of row 1,
  // the first real gradient, and shows that freezing the coefficients leaves the other parents'
  // gradients in place.
  EXPECT_EQ(frozen.transforms.size(), 40u);
  EXPECT_NE(frozen.transforms[10], 0.0f);
}

TEST(RenderSplats, RefusesForwardPassAndDetachedSplats) {
  const HostSplats h = SceneSplats(2, 0, 1);
  const RenderCamera camera = ViewCamera(PinholeModel{});
  const Splats splats = MakeSplats(h, false, SplatRenderMode::Default);
  // Returns the fault's text, or "no fault" when the call succeeds, so a missing check fails with
  // a readable mismatch.
  const auto message = [&](const Splats& s, RenderPass pass) {
    try {
      render_splats(s.clone(), camera, {32, 32}, {0, 0, 0}, pass);
    } catch (const marrel::InternalFault& f) {
      return std::string(f.what());
    }
    return std::string("no fault");
  };
  // Each call breaks one condition: tracked splats with the wrong pass here, then detached splats
  // with a valid pass.
  EXPECT_EQ(message(splats, RenderPass::Forward),
            "render_splats_with_pass requires a Backward variant");
  EXPECT_EQ(message(splats.detach(), RenderPass::Backward),
            "marrel_render::bwd::render_splats requires an autodiff-enabled device");
}

TEST(RenderSplats, CameraModelTextAndSharedBackwardKernels) {
  EXPECT_EQ(CameraModelText(PinholeModel{}), "Pinhole");
  EXPECT_EQ(CameraModelText(BrownParams{}),
            "Brown(BrownParams { k1: 0.0, k2: 0.0, k3: 0.0, k4: 0.0, q1: 0.0, q2: 0.0, q3: 0.0, "
            "p1: 0.0, p2: 0.0 })");
  EXPECT_EQ(ParamsText(ScaramuzzaParams{0.1f, -2, 0, 1, 0, 0, 16}),
            "ScaramuzzaParams { a2: 0.1, a3: -2.0, a4: 0.0, c: 1.0, d: 0.0, e: 0.0, s_max: 16.0 }");

  // Two views of one Brown camera share one compiled backward kernel; a
  // changed coefficient compiles another.
  const pt::Device& d = SharedTestDevice();
  const HostSplats h = SceneSplats(3, 0, 9);
  const auto backward = [&](const BrownParams& b) {
    RenderCamera cam = ViewCamera(b);
    const Gathered g = RenderGradients(h, cam, RenderPass::BackwardCompact);
    EXPECT_EQ(g.num_visible, 3u);
  };
  const BrownParams brown{0.01f, 0, 0, 0, 0, 0, 0, 0, 0};
  backward(brown);
  // The device is shared with other tests, so just the growth of the count means something. The
  // expected growth also needs coefficients that no earlier test in the same process has compiled
  // with these settings.
  const size_t after_first = d.compiled_kernel_count();
  backward(brown);
  EXPECT_EQ(d.compiled_kernel_count(), after_first);
  BrownParams other = brown;
  other.k2 = 0.001f;
  backward(other);
  // The forward projection kernels and the backward one: three new kernels.
  EXPECT_EQ(d.compiled_kernel_count(), after_first + 3);
}

}  // namespace
}  // namespace marrel::render
