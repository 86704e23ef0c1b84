// The differentiable render end to end: its gradients against central
// differences of a double-precision CPU render (projection, SH colour and
// compositing), and the behaviour of `render_splats` around them.
#include "crates/marrel-render/render_bwd.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

struct HostSplats {
  std::vector<float> transforms, coeffs, raw_opacities, min_scale;
  uint32_t degree = 0;
  uint64_t size() const { return raw_opacities.size(); }
};

// `n` splats in front of the camera, two to eight pixels across on a 32 × 32
// view, with colours well above zero and opacities below the 0.999 cap.
HostSplats SceneSplats(uint32_t n, uint32_t degree, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xy(-0.9f, 0.9f), z(3.5f, 6), ls(-2.6f, -1.6f),
      q(-1, 1), raw(-1, 1.2f), dc(1.0f, 2.2f), hi(-0.15f, 0.15f), ms(0.02f, 0.08f);
  HostSplats s;
  s.degree = degree;
  const uint32_t c = sh_coeffs_for_degree(degree);
  for (uint32_t i = 0; i < n; ++i) {
    const float zz = z(rng);
    s.transforms.insert(s.transforms.end(), {xy(rng) * zz / 4, xy(rng) * zz / 4, zz, q(rng) + 1.5f,
                                              q(rng), q(rng), q(rng), ls(rng), ls(rng), ls(rng)});
    for (int k = 0; k < 3; ++k) s.coeffs.push_back(dc(rng));
    for (uint32_t k = 3; k < 3 * c; ++k) s.coeffs.push_back(hi(rng));
    s.raw_opacities.push_back(raw(rng));
    s.min_scale.push_back(ms(rng));
  }
  return s;
}

RenderCamera ViewCamera(RenderCameraModel model) {
  RenderCamera cam;
  cam.model = std::move(model);
  const bool omni = cam.model.index() == kScaramuzza;
  cam.fov_x = omni ? 1.6 : 0.9;
  cam.fov_y = omni ? 1.6 : 0.9;
  cam.center_uv = {0.48f, 0.53f};
  const float a = 0.05f;
  cam.rotation = {0, std::sin(a / 2), 0, std::cos(a / 2)};
  cam.position = {0.1f, -0.05f, 0.0f};
  return cam;
}

// The double-precision loss Σ weights ⊙ image of the splats, over the
// compositing pairs of the GPU's forward pass.
struct ReferenceRender {
  ProjectUniforms u;
  reference::Options options;
  reference::CompositeTrace trace;
  std::vector<uint32_t> gfc;
  std::vector<float> weights;
  std::array<float, 3> background;

  double Loss(const HostSplats& s) const {
    const auto proj = reference::Project(s.transforms, s.coeffs, s.raw_opacities, s.min_scale, u,
                                         options);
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
  s.sh_coeffs = pt::Param(Upload(h.coeffs, {n, c, 3}), train_coeffs);
  s.raw_opacities = pt::Param(Upload(h.raw_opacities, {n}), true);
  if (has_min_scale) s.min_scale = Upload(h.min_scale, {n});
  s.render_mode = mode;
  return s;
}

struct Case {
  std::string name;
  RenderCameraModel model;
  uint32_t degree;
  bool min_scale;
  SplatRenderMode mode;
  RenderPass pass;
  uint32_t splats;
};

TEST(RenderSplats, GradientsMatchCentralDifferences) {
  const BrownParams brown{0.06f, -0.01f, 0.002f, 0, 0.01f, 0, 0, 0.004f, -0.003f};
  const ScaramuzzaParams omni = *make_scaramuzza_params(-0.05f, 0.01f, 0, 1.01f, 0.01f, 0);
  const Case cases[] = {
      {"pinhole", PinholeModel{}, 0, false, SplatRenderMode::Default, RenderPass::Backward, 6},
      {"pinhole degree 3 mip", PinholeModel{}, 3, false, SplatRenderMode::Mip,
       RenderPass::BackwardSmoothCutoff, 8},
      {"brown min scale", brown, 3, true, SplatRenderMode::Default, RenderPass::Backward, 5},
      {"brown degree 0 mip", brown, 0, false, SplatRenderMode::Mip, RenderPass::Backward, 10},
      {"scaramuzza degree 3", omni, 3, false, SplatRenderMode::Default, RenderPass::Backward, 4},
      {"scaramuzza min scale mip", omni, 0, true, SplatRenderMode::Mip,
       RenderPass::BackwardSmoothCutoff, 3},
  };
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSplats h = SceneSplats(c.splats, c.degree, seed++);
    const RenderCamera camera = ViewCamera(c.model);
    const std::array<uint32_t, 2> size{32, 32};
    const std::array<float, 3> bg{0.2f, 0.1f, 0.3f};
    const std::vector<float> weights = reference::RandomWeights(4 * 32 * 32, seed++);

    // The GPU's gradients of the loss.
    Splats splats = MakeSplats(h, c.min_scale, c.mode);
    const RenderSplatsOutput out = render_splats(splats.clone(), camera, size, bg, c.pass);
    ASSERT_EQ(out.num_visible, c.splats);
    const pt::Var loss = pt::Sum(pt::Mul(out.image, pt::Var(Upload(weights, {32, 32, 4}))));
    const pt::Gradients grads = pt::Backward(loss);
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
    const RenderOutput fwd = render_forward(
        {Upload(h.transforms, {n, 10}), Upload(h.coeffs, {n, cc, 3}), Upload(h.raw_opacities, {n}),
         c.min_scale ? Upload(h.min_scale, {n}) : pt::Placeholder(SharedTestDevice()),
         pt::Placeholder(SharedTestDevice()), pt::Placeholder(SharedTestDevice())},
        camera, settings);
    ReferenceRender ref;
    ref.u = fwd.aux.project_uniforms;
    ref.options = {c.mode == SplatRenderMode::Mip, c.min_scale};
    ref.gfc = pt::ReadU32(fwd.aux.global_from_compact_gid);
    ref.trace = reference::TraceComposite(
        pt::ReadF32(fwd.aux.projected_splats), pt::ReadU32(fwd.aux.compact_gid_from_isect),
        pt::ReadU32(fwd.aux.tile_offsets), {size[0], size[1]},
        c.pass == RenderPass::BackwardSmoothCutoff);
    ref.weights = weights;
    ref.background = bg;

    const auto central = [&](std::vector<float>& values, size_t i, float h_step) {
      const float v = values[i];
      values[i] = v + h_step;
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
      std::vector<float>* values;
      size_t index;
      double got;
    };
    std::vector<Check> checks;
    for (uint64_t g = 0; g < n; ++g) {
      for (size_t k = 0; k < 10; ++k) {
        checks.push_back({"transforms " + std::to_string(k), &h.transforms, 10 * g + k,
                          v_transforms[10 * g + k]});
      }
      checks.push_back({"raw opacity", &h.raw_opacities, g, v_opac[g]});
      checks.push_back({"sh dc", &h.coeffs, 3 * cc * g, v_coeffs[3 * cc * g]});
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
    ASSERT_GT(scale, 0.0);
    for (size_t i = 0; i < checks.size(); ++i) {
      EXPECT_NEAR(checks[i].got, want[i], 2e-3 * std::abs(want[i]) + 2e-4 * scale)
          << checks[i].what << " of splat " << checks[i].index;
    }
  }
}

}  // namespace
}  // namespace marrel::render
