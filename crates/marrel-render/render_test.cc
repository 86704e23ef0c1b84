// The forward pipeline up to the visible projection against the CPU
// reference, per camera model, on random splats inside, beside and behind
// the view.
#include "crates/marrel-render/render.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/kernels.h"
#include "crates/marrel-render/projection_reference.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

using reference::HostSplats;

// The ranges are wide on purpose: z from -3 to 9 puts splats behind the camera as well as in
// front, x and y up to 5 put some beside the view, and raw opacities run from -4 to 4.
// `ExpectMatchesReference` relies on this mix when it asks for both visible and culled splats.
HostSplats RandomSplats(size_t n, uint32_t degree, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xy(-5, 5), z(-3, 9), ls(-3.5f, -0.7f), q(-1, 1),
      raw(-4, 4), sh(-0.6f, 0.6f), ms(0, 0.2f);
  HostSplats s;
  s.degree = degree;
  // Coefficients per channel: 1 for degree 0, 4 for degree 1, 16 for degree 3. Three channels make
  // that 48 values per splat at degree 3.
  const uint32_t c = (degree + 1) * (degree + 1);
  for (size_t i = 0; i < n; ++i) {
    s.transforms.insert(s.transforms.end(),
                        {xy(rng), xy(rng), z(rng), q(rng), q(rng), q(rng), q(rng), ls(rng),
                         ls(rng), ls(rng)});
    for (uint32_t k = 0; k < 3 * c; ++k) s.coeffs.push_back(sh(rng));
    s.raw_opacities.push_back(raw(rng));
    s.min_scale.push_back(ms(rng));
  }
  return s;
}

struct RenderRun {
  // Keeps the device tensors for shape checks and further reads; the vectors beside it are host
  // copies of six of them.
  RenderOutput out;
  std::vector<float> opacities, max_radius, projected, visible;
  std::vector<uint32_t> gfc, cfg;
};

// Uploads the splats, runs one forward render and reads the per-splat outputs back. With no splats
// the tensors have zero rows, which `EmptyAndFullyCulledSets` uses.
RenderRun Render(const HostSplats& s, const RenderCamera& cam, RenderSettings settings) {
  const pt::Device& d = SharedTestDevice();
  const uint64_t n = s.size();
  const uint64_t c = (s.degree + 1) * (s.degree + 1);
  RenderInputs in;
  in.transforms = pt::Tensor::FromHost(d, s.transforms, {n, 10});
  in.sh_coeffs = pt::Tensor::FromHost(d, s.coeffs, {n, c, 3});
  in.raw_opacities = pt::Tensor::FromHost(d, s.raw_opacities, {n});
  // The tensor has to agree with the flag: real values when `has_min_scale` is set, a placeholder
  // otherwise.
  in.min_scale = settings.has_min_scale ? pt::Tensor::FromHost(d, s.min_scale, {n})
                                        : pt::Placeholder(d);
  in.refine_weight = pt::Placeholder(d);
  in.coeffs_grad_sq = pt::Placeholder(d);
  RenderRun r;
  r.out = render_forward(in, cam, settings);
  const RenderAux& a = r.out.aux;
  // `host` follows the order of this list, so a new entry belongs at the end of both.
  const pt::Tensor reads[] = {a.opacities, a.max_radius, a.projected_splats, a.visible,
                              a.global_from_compact_gid, a.compact_from_global};
  const auto host = pt::ReadBack(reads);
  r.opacities = host[0].f32();
  r.max_radius = host[1].f32();
  r.projected = host[2].f32();
  r.visible = host[3].f32();
  r.gfc = host[4].u32();
  r.cfg = host[5].u32();
  return r;
}

// The bound is absolute for values up to 1 and relative above. With rel = 2e-3, a wanted 0.1 may
// be off by 0.002 and a wanted 40 by 0.08.
void ExpectNearRel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::abs(want))) << what;
}

// Compares one GPU render with the CPU projection in two orders. Opacity and radius are stored per
// global splat and compared directly; the screen records are stored in compact order and are
// matched through `gfc`. The CPU side takes the uniforms the render itself used, so this tests the
// projection for given uniforms and not how they are built from the camera.
void ExpectMatchesReference(const HostSplats& s, const RenderCamera& cam,
                            const RenderSettings& settings, const std::string& label) {
  const RenderRun r = Render(s, cam, settings);
  const RenderAux& a = r.out.aux;
  const auto ref = reference::Project(s.transforms, s.coeffs, s.raw_opacities, s.min_scale,
                                      a.project_uniforms,
                                      {settings.render_mode == SplatRenderMode::Mip,
                                       settings.has_min_scale});
  uint32_t visible = 0, hits = 0;
  // Counts what the CPU projection finds: the visible splats, and the tiles they touch in total,
  // which must equal the number of intersections.
  for (const auto& p : ref) {
    visible += p.visible;
    hits += p.tile_hits;
  }
  // Stops here on a mismatch, because the loops below use `visible` as the length of the compact
  // arrays.
  ASSERT_EQ(a.num_visible, visible) << label;
  // The random sets hold visible and culled splats.
  EXPECT_GT(visible, s.size() / 10) << label;
  EXPECT_LT(visible, s.size()) << label;
  EXPECT_GT(hits, visible / 2) << label;
  EXPECT_EQ(a.num_intersections, hits) << label;
  // Buffers keep at least one row even with nothing visible, so their length does not tell how
  // many splats were drawn; `num_visible` does.
  ASSERT_EQ(r.gfc.size(), std::max<size_t>(visible, 1)) << label;
  EXPECT_EQ(a.projected_splats.shape(), (pt::Shape{std::max<uint64_t>(visible, 1), 9})) << label;
  for (size_t g = 0; g < s.size(); ++g) {
    ExpectNearRel(r.opacities[g], ref[g].opacity, 1e-5, label + " opacity " + std::to_string(g));
    ExpectNearRel(r.max_radius[g], ref[g].max_radius, 1e-4, label + " radius " + std::to_string(g));
  }
  const bool bwd = settings.pass != RenderPass::Forward;
  // Counts how often a global index appears in `gfc`. No index more than once, every index visible
  // in the reference, and the right total together prove that `gfc` lists exactly the visible
  // splats.
  std::vector<uint32_t> seen(s.size(), 0);
  for (uint32_t c = 0; c < visible; ++c) {
    const uint32_t g = r.gfc[c];
    ASSERT_LT(g, s.size()) << label;
    ASSERT_TRUE(ref[g].visible) << label << " splat " << g;
    ++seen[g];
    if (c > 0) {
      // The kernel orders by f32 depth: equal within a few f32 steps.
      const double slack = 1e-6 * std::max(1.0, std::abs(double{ref[g].depth}));
      EXPECT_LE(ref[r.gfc[c - 1]].depth, ref[g].depth + slack) << label << " depth order";
    }
    for (int k = 0; k < 9; ++k) {
      ExpectNearRel(r.projected[9 * c + k], ref[g].record[k], 2e-3,
                    label + " record " + std::to_string(g) + "." + std::to_string(k));
    }
    if (bwd) {
      // Stored with one added, so that 0 can mean not visible: the front splat, compact index 0,
      // has the value 1.
      EXPECT_EQ(r.cfg[g], c + 1) << label;
    }
  }
  for (size_t g = 0; g < s.size(); ++g) {
    EXPECT_LE(seen[g], 1u) << label;
    if (bwd) {
      if (!ref[g].visible) {
        EXPECT_EQ(r.cfg[g], 0u) << label << " splat " << g;
      }
      // Only the compositing marks splats, and only those it drew.
      if (!ref[g].visible) {
        EXPECT_EQ(r.visible[g], 0.0f) << label;
      }
    }
  }
  // A forward pass leaves the training outputs at a single element, and its image holds one packed
  // word per pixel instead of four floats. `img_size` is width then height while the shape is
  // height first, hence the swapped indices.
  if (!bwd) {
    EXPECT_EQ(r.cfg.size(), 1u);
    EXPECT_EQ(r.visible, std::vector<float>{0.0f});
    EXPECT_EQ(r.out.out_img.shape(), (pt::Shape{a.img_size[1], a.img_size[0], 1}));
  }
}

RenderCamera Camera(RenderCameraModel model, double fov_x, double fov_y) {
  RenderCamera cam;
  cam.model = model;
  cam.fov_x = fov_x;
  cam.fov_y = fov_y;
  cam.center_uv = {0.45f, 0.55f};
  // A small turn about y and an offset centre.
  const float a = 0.1f;
  // Quaternion with w last; the half angle gives a turn of 0.1 radians about y.
  cam.rotation = {0, std::sin(a / 2), 0, std::cos(a / 2)};
  cam.position = {0.2f, -0.1f, -0.5f};
  return cam;
}

TEST(RenderForward, MatchesReferencePerCameraModel) {
  struct Case {
    std::string name;
    RenderCamera camera;
    RenderSettings settings;
  };
  const auto settings = [](SplatRenderMode mode, bool min_scale, RenderPass pass) {
    RenderSettings s;
    // With tiles of 16 pixels this gives 3 columns and 3 rows, the last row just 8 pixels high, so
    // a partly covered tile is part of the test.
    s.img_size = {48, 40};
    s.render_mode = mode;
    s.has_min_scale = min_scale;
    s.pass = pass;
    return s;
  };
  const BrownParams brown{0.08f, -0.01f, 0.002f, 0, 0.02f, 0, 0, 0.004f, -0.003f};
  // The rows vary camera model, scale mode, minimum scale and pass together rather than in every
  // combination. "brown zero" runs the distortion path with zero coefficients.
  const Case cases[] = {
      {"pinhole", Camera(PinholeModel{}, 1.2, 1.0),
       settings(SplatRenderMode::Default, false, RenderPass::Backward)},
      {"pinhole forward mip", Camera(PinholeModel{}, 1.2, 1.0),
       settings(SplatRenderMode::Mip, true, RenderPass::Forward)},
      {"brown zero", Camera(BrownParams{}, 1.2, 1.0),
       settings(SplatRenderMode::Default, true, RenderPass::BackwardCompact)},
      {"brown", Camera(brown, 1.2, 1.0),
       settings(SplatRenderMode::Mip, false, RenderPass::Backward)},
      {"scaramuzza", Camera(*make_scaramuzza_params(-0.05f, 0.01f, 0, 1.01f, 0.01f, 0), 2.0, 1.7),
       settings(SplatRenderMode::Default, false, RenderPass::Backward)},
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    // 300 splats: one full workgroup and a partial one.
    ExpectMatchesReference(RandomSplats(300, 1, seed++), c.camera, c.settings, c.name);
  }
  // Degree 3 colour through the same path.
  ExpectMatchesReference(RandomSplats(40, 3, 99), Camera(PinholeModel{}, 1.2, 1.0),
                         settings(SplatRenderMode::Default, false, RenderPass::Backward),
                         "degree 3");
}

// Degree-3 colour coefficients (48 per splat) of enough splats to pass the
// CPU driver's largest storage binding: the splats whose coefficients lie
// beyond its end project as the reference does, like those before it.
TEST(RenderForward, CoefficientsPastOneBindingMatchReference) {
  // 48 floats of 4 bytes are 192 bytes of coefficients per splat, the row size from which the
  // helper works out the number of splats.
  const size_t n = pt::testing::PastOneBinding(48 * sizeof(float));
  RenderSettings settings;
  settings.img_size = {32, 24};
  settings.pass = RenderPass::Backward;
  ExpectMatchesReference(RandomSplats(n, 3, 5), Camera(PinholeModel{}, 1.2, 1.0), settings,
                         "past one binding");
}

TEST(RenderForward, EmptyAndFullyCulledSets) {
  RenderSettings settings;
  settings.img_size = {17, 16};
  settings.pass = RenderPass::Backward;
  const RenderCamera cam = Camera(PinholeModel{}, 1.0, 1.0);
  // No splats at all, as opposed to the second half of the test, where there are splats but every
  // one is culled. Both must give the same one-row buffers.
  HostSplats none;
  const RenderRun empty = Render(none, cam, settings);
  EXPECT_EQ(empty.out.aux.num_visible, 0u);
  EXPECT_EQ(empty.out.aux.num_intersections, 0u);
  // One zero entry stands in the list although nothing is visible, so a reader has to go by
  // `num_visible` and not by the length.
  EXPECT_EQ(empty.gfc, std::vector<uint32_t>{0});
  EXPECT_EQ(empty.out.aux.projected_splats.shape(), (pt::Shape{1, 9}));
  // Rows, columns, then a start and an end per tile. 17 pixels need 2 tiles of 16 across, and 16
  // pixels need 1 down.
  EXPECT_EQ(empty.out.aux.tile_offsets.shape(), (pt::Shape{1, 2, 2}));
  EXPECT_EQ(empty.out.aux.compact_gid_from_isect.shape(), (pt::Shape{1}));

  HostSplats behind = RandomSplats(20, 0, 3);
  // Slot 2 is z. The camera sits at z = -0.5, so the splats are 4.5 behind it. Its turn of 0.1 can
  // add at most about 5.2 · 0.1 = 0.52 to the depth, which leaves them all behind.
  for (size_t i = 0; i < behind.size(); ++i) behind.transforms[10 * i + 2] = -5;
  const RenderRun culled = Render(behind, cam, settings);
  EXPECT_EQ(culled.out.aux.num_visible, 0u);
  EXPECT_EQ(culled.gfc, std::vector<uint32_t>{0});
  EXPECT_EQ(culled.out.aux.projected_splats.shape(), (pt::Shape{1, 9}));
  for (size_t g = 0; g < behind.size(); ++g) {
    // Culled splats get a written zero in the per-splat outputs, not leftover memory; the
    // comparison is exact.
    EXPECT_EQ(culled.opacities[g], 0.0f);
    EXPECT_EQ(culled.max_radius[g], 0.0f);
    EXPECT_EQ(culled.cfg[g], 0u);
  }
}

// Splats of one depth over several workgroups, every third behind the
// camera: the visible ones keep their global order through the numbering and
// the depth sort, on every run.
TEST(RenderForward, EqualDepthsKeepGlobalOrder) {
  RenderSettings settings;
  settings.img_size = {64, 48};
  settings.pass = RenderPass::Backward;
  RenderCamera cam = Camera(PinholeModel{}, 1.2, 1.0);
  // Undoes the turn and offset from `Camera`. With the view along +z the depth is z itself, so the
  // visible splats have exactly equal depths; a turned camera would mix x into them and break the
  // ties.
  cam.rotation = {0, 0, 0, 1};
  cam.position = {0, 0, 0};
  HostSplats s = RandomSplats(2000, 0, 11);
  std::vector<uint32_t> want;
  for (uint32_t g = 0; g < s.size(); ++g) {
    // Pulls x and y to within 1.5, while the view at depth 4 reaches about 2.7 across and 2.2 up
    // before the small shift of the image centre. No splat is then culled for lying beside the
    // image.
    s.transforms[10 * g] *= 0.3f;
    s.transforms[10 * g + 1] *= 0.3f;
    s.transforms[10 * g + 2] = g % 3 == 2 ? -4.0f : 4.0f;
    s.raw_opacities[g] = 2;
    // Filled in rising global order: 0, 1, 3, 4, 6 and so on, 1334 of the 2000 splats. `gfc` has
    // to equal this list element by element.
    if (g % 3 != 2) want.push_back(g);
  }
  // Runs twice because an order that depends on thread timing could come out right once by chance.
  for (int run = 0; run < 2; ++run) {
    const RenderRun r = Render(s, cam, settings);
    ASSERT_EQ(r.out.aux.num_visible, want.size());
    EXPECT_EQ(r.gfc, want) << "run " << run;
  }
}

// One splat per row, camera at the origin looking along +z.
TEST(RenderForward, CullCases) {
  struct Case {
    std::string name;
    RenderCameraModel model;
    double fov;
    std::array<float, 10> t;
    float raw;
    bool visible;
  };
  const float inf = INFINITY;
  // The row that must be visible: 3 units ahead, identity rotation with w in slot 3, and moderate
  // scales. Most cases change one slot of it, so a wrong result points at one culling rule.
  const std::array<float, 10> ok = {0, 0, 3, 1, 0, 0, 0, -2, -2, -2};
  // Returns a changed copy and leaves `ok` as it is, so the cases do not build on one another.
  auto with = [&](int i, float v) {
    auto t = ok;
    t[i] = v;
    return t;
  };
  auto zero_rot = ok;
  zero_rot[3] = 0;
  auto tiny_rot = ok;
  // 0.00099 squared is about 9.8e-7, so the row lies close under the limit, while the zero
  // rotation above is the extreme case.
  tiny_rot[3] = 0.00099f;  // q·q just below 1e-6
  const Case cases[] = {
      {"visible", PinholeModel{}, 1.0, ok, 0, true},
      {"behind pinhole", PinholeModel{}, 1.0, with(2, 0.005f), 0, false},
      {"far away", PinholeModel{}, 1.0, with(2, 2e10f), 0, false},
      {"non-finite mean", PinholeModel{}, 1.0, with(0, inf), 0, false},
      {"NaN mean", PinholeModel{}, 1.0, with(1, NAN), 0, false},
      {"infinite rotation", PinholeModel{}, 1.0, with(4, inf), 0, false},
      {"zero rotation", PinholeModel{}, 1.0, zero_rot, 0, false},
      {"tiny rotation", PinholeModel{}, 1.0, tiny_rot, 0, false},
      {"non-finite scale", PinholeModel{}, 1.0, with(7, inf), 0, false},
      {"left of the image", PinholeModel{}, 1.0, with(0, -30), 0, false},
      {"faint", PinholeModel{}, 1.0, ok, -6, false},
      {"brown visible", BrownParams{}, 1.0, ok, 0, true},
      // A half field of view beyond a right angle: behind the camera the
      // angle test passes, the near plane does not.
      {"brown behind, wide view", BrownParams{}, 3.0, with(2, -3), 0, false},
      {"brown beside, wide view", BrownParams{}, 3.0, with(0, 2), 0, true},
      {"scaramuzza at the centre", ScaramuzzaParams{}, 1.0, with(2, 0.005f), 0, false},
  };
  for (const Case& c : cases) {
    RenderCamera cam;
    cam.model = c.model;
    // Sets just the model and the field of view; position and rotation keep their defaults, which
    // the rows' coordinates rely on.
    cam.fov_x = cam.fov_y = c.fov;
    HostSplats s;
    s.degree = 0;
    s.transforms.assign(c.t.begin(), c.t.end());
    s.coeffs = {0.1f, 0.2f, 0.3f};
    s.raw_opacities = {c.raw};
    s.min_scale = {0};
    RenderSettings settings;
    settings.img_size = {32, 32};
    settings.pass = RenderPass::Backward;
    const RenderRun r = Render(s, cam, settings);
    EXPECT_EQ(r.out.aux.num_visible, c.visible ? 1u : 0u) << c.name;
    // A culled splat must report radius 0 as well, so a caller reading `max_radius` does not take
    // it for one on screen.
    if (!c.visible) {
      EXPECT_EQ(r.max_radius[0], 0.0f) << c.name;
    }
  }
}

TEST(RenderForward, RefusesBrokenInputs) {
  const pt::Device& d = SharedTestDevice();
  // Returns the fault's text, or an empty string when the render goes through, so a check that has
  // gone missing shows up as a text mismatch.
  const auto fault = [&](RenderInputs in, std::array<uint32_t, 2> size) -> std::string {
    RenderSettings settings;
    settings.img_size = size;
    try {
      render_forward(std::move(in), Camera(PinholeModel{}, 1, 1), settings);
    } catch (const marrel::InternalFault& f) {
      return f.what();
    }
    return "";
  };
  const auto inputs = [&](pt::Shape t, pt::Shape sh, pt::Shape op) {
    return RenderInputs{pt::Tensor::Zeros(d, t, pt::DType::kF32),
                        pt::Tensor::Zeros(d, sh, pt::DType::kF32),
                        pt::Tensor::Zeros(d, op, pt::DType::kF32), pt::Placeholder(d),
                        pt::Placeholder(d), pt::Placeholder(d)};
  };
  // Each call breaks one input and keeps the others valid, because a second broken input could
  // raise its own message first. The row count 2 of the transforms is what the other tensors are
  // measured against.
  EXPECT_EQ(fault(inputs({2, 10}, {2, 1, 3}, {2}), {0, 4}), "Can't render images with 0 size.");
  // Two coefficients per channel match no SH degree; the nearest valid counts are 1 and 4.
  EXPECT_EQ(fault(inputs({2, 10}, {2, 2, 3}, {2}), {4, 4}), "Invalid nr. of sh bases 2");
  EXPECT_EQ(fault(inputs({2, 9}, {2, 1, 3}, {2}), {4, 4}),
            "Dimension mismatch in transforms :: 9 != 10");
  EXPECT_EQ(fault(inputs({2, 10}, {2, 1, 3}, {3}), {4, 4}),
            "Dimension mismatch in raw_opacities :: 3 != 2");
  EXPECT_EQ(fault(inputs({2, 10}, {2, 3}, {2}), {4, 4}),
            "Dimension mismatch in sh_coeffs :: rank 2 != 3");
}

TEST(RenderForward, CompiledVariantsFollowTheCamera) {
  HostSplats s = RandomSplats(8, 0, 5);
  RenderSettings settings;
  settings.img_size = {16, 16};
  const BrownParams a{0.01f, 0, 0, 0, 0, 0, 0, 0, 0};
  BrownParams b = a;
  b.k2 = 0.001f;
  // The device is shared, so the test works with differences of this count and not with its
  // absolute value.
  const size_t before = SharedTestDevice().compiled_kernel_count();
  Render(s, Camera(a, 1, 1), settings);
  const size_t after_first = SharedTestDevice().compiled_kernel_count();
  Render(s, Camera(a, 1, 1), settings);
  EXPECT_EQ(SharedTestDevice().compiled_kernel_count(), after_first);
  // One changed coefficient costs two new kernels, which shows that the camera's coefficients are
  // part of the compiled variant. The other stages of the render are reused.
  Render(s, Camera(b, 1, 1), settings);
  // A new coefficient: a new forward and a new visible projection kernel.
  EXPECT_EQ(SharedTestDevice().compiled_kernel_count(), after_first + 2);
  EXPECT_GT(after_first, before);
}

}  // namespace
}  // namespace marrel::render

namespace marrel::render {
namespace {

// The forward projection alone: per-splat tile counts and the depths under
// the compact indices it hands out.
TEST(ProjectForwardKernel, PerSplatTileCountsAndDepths) {
  const pt::Device& d = SharedTestDevice();
  const RenderCameraModel models[] = {
      PinholeModel{}, BrownParams{0.05f, 0, 0, 0, 0.01f, 0, 0, 0.002f, 0},
      *make_scaramuzza_params(-0.05f, 0.01f, 0, 1, 0, 0)};
  uint32_t seed = 40;
  for (const RenderCameraModel& model : models) {
    const HostSplats s = RandomSplats(200, 0, seed++);
    const uint64_t n = s.size();
    const RenderCamera cam = Camera(model, 1.3, 1.1);
    const ProjectUniforms u = MakeProjectUniforms(cam, 40, 36, 0, n, 0);
    // Starts at zero; word 0 comes back as the number of visible splats.
    const pt::Tensor counts = pt::Tensor::Zeros(d, {2}, pt::DType::kU32);
    const pt::Tensor gids = pt::Tensor::Empty(d, {n}, pt::DType::kU32);
    const pt::Tensor depths = pt::Tensor::Empty(d, {n}, pt::DType::kU32);
    // A marker that cannot be a real count: 40 × 36 pixels have 3 × 3 tiles, so a splat touches at
    // most 9. A slot still holding it was not written.
    const pt::Tensor hits = pt::Full(d, {n}, 12345, pt::DType::kU32);
    kernels::ProjectForwardKernel::launch(
        {false, false, false, pt::Tensor::FromHost(d, s.transforms, {n, 10}),
         pt::Tensor::FromHost(d, s.raw_opacities, {n}), pt::Placeholder(d), gids,
         pt::Placeholder(d, pt::DType::kU32), pt::Tensor::Empty(d, {n}, pt::DType::kF32), depths,
         counts, hits, pt::Tensor::Empty(d, {n}, pt::DType::kF32), pt::Placeholder(d), u});
    const pt::Tensor reads[] = {counts, gids, depths, hits};
    const auto host = pt::ReadBack(reads);
    const auto ref = reference::Project(s.transforms, s.coeffs, s.raw_opacities, s.min_scale, u, {});
    const uint32_t visible = host[0].u32()[0];
    const auto g = host[1].u32();
    const auto depth_bits = host[2].u32();
    const auto h = host[3].u32();
    uint32_t want_visible = 0;
    for (size_t i = 0; i < n; ++i) {
      want_visible += ref[i].visible;
      // Culled splats leave their tile count unwritten.
      EXPECT_EQ(h[i], ref[i].visible ? ref[i].tile_hits : 12345u) << ModelTag(model) << " " << i;
    }
    ASSERT_EQ(visible, want_visible);
    // Asks for no order among the compact indices. Each depth is compared with that of the splat
    // whose global index stands at the same place in `gids`. Entries past `visible` are not read,
    // as these buffers start out unset.
    for (uint32_t c = 0; c < visible; ++c) {
      // The depth buffer is u32 and holds the bit patterns of f32 values, so it has to be
      // reinterpreted and not converted.
      EXPECT_NEAR(std::bit_cast<float>(depth_bits[c]), ref[g[c]].depth,
                  1e-5 * std::abs(ref[g[c]].depth));
    }
  }
}

}  // namespace
}  // namespace marrel::render

#include "crates/marrel-render/composite_reference.h"

namespace marrel::render {
namespace {

// The packed words of a forward render's image, held in its f32 buffer.
std::vector<uint32_t> PackedWords(const std::vector<float>& img) {
  std::vector<uint32_t> words;
  for (float f : img) words.push_back(std::bit_cast<uint32_t>(f));
  return words;
}

// A whole render against the CPU tile passes applied to the render's own
// screen records: the same tile list (so the projection's tile counts are
// the mapping's hits and no filler entry survives), the same offsets and
// the same image and training outputs.
void ExpectTilePassesMatch(const HostSplats& s, const RenderCamera& cam,
                           const RenderSettings& settings, const std::string& label) {
  const RenderRun r = Render(s, cam, settings);
  const RenderAux& a = r.out.aux;
  const reference::TileGrid grid{settings.img_size[0], settings.img_size[1]};
  const pt::Tensor reads[] = {a.compact_gid_from_isect, a.tile_offsets, a.pixel_last_isect,
                              r.out.out_img};
  const auto host = pt::ReadBack(reads);
  const std::vector<uint32_t> gids = host[0].u32();
  const reference::Intersections isect =
      reference::MapIntersections(r.projected, a.num_visible, grid);
  ASSERT_EQ(isect.tile_id_from_isect.size(), a.num_intersections) << label;
  // Without intersections the GPU list still has one element while the CPU list is empty, so the
  // two are compared just when there is something in them.
  if (a.num_intersections > 0) {
    EXPECT_EQ(gids, isect.compact_gid_from_isect) << label;
  }
  const bool bwd = settings.pass != RenderPass::Forward;
  const reference::CompositeOptions o{bwd, settings.pass == RenderPass::BackwardSmoothCutoff,
                                      settings.background};
  const std::vector<uint32_t> offsets =
      reference::TileOffsets(isect.tile_id_from_isect, grid.num_tiles());
  const reference::Composite want =
      reference::CompositeTiles(r.projected, isect.compact_gid_from_isect, offsets, r.gfc,
                                static_cast<uint32_t>(s.size()), grid, o);
  EXPECT_EQ(host[1].u32(), want.tile_offsets) << label;
  if (bwd) {
    const std::vector<float> img = host[3].f32();
    ASSERT_EQ(img.size(), want.rgba.size()) << label;
    for (size_t i = 0; i < img.size(); ++i) {
      ASSERT_NEAR(img[i], want.rgba[i], 1e-5) << label << " pixel " << i / 4;
    }
    // Compared exactly, unlike the colours: these are indices into the intersection list, and the
    // backward step depends on them.
    EXPECT_EQ(host[2].u32(), want.pixel_last_isect) << label;
    EXPECT_EQ(r.visible, want.visible) << label;
  } else {
    const std::vector<uint32_t> packed = PackedWords(host[3].f32());
    ASSERT_EQ(packed.size(), want.packed.size()) << label;
    for (size_t p = 0; p < packed.size(); ++p) {
      for (int k = 0; k < 4; ++k) {
        // Packing cuts x down to a whole number, so a tiny colour error near a whole number can
        // change the byte by one. A colour error of 1e-5 is 0.00255 in x, and channels that close
        // to a whole number are skipped: x = 51.001 is skipped, x = 127.5 is compared.
        const double x = double{want.rgba[4 * p + k]} * 255.0;
        if (std::abs(x - std::round(x)) < 255e-5) continue;
        // Channel k sits in bits 8k to 8k + 7, so red is the lowest byte and alpha the highest.
        ASSERT_EQ((packed[p] >> (8 * k)) & 0xFF, (want.packed[p] >> (8 * k)) & 0xFF)
            << label << " pixel " << p;
      }
    }
  }
}

TEST(Render, TilePassesMatchReferencePerCameraModel) {
  const auto settings = [](uint32_t w, uint32_t h, RenderPass pass) {
    RenderSettings s;
    s.img_size = {w, h};
    s.background = {0.1f, 0.3f, 0.9f};
    s.pass = pass;
    return s;
  };
  const BrownParams brown{0.08f, -0.01f, 0.002f, 0, 0.02f, 0, 0, 0.004f, -0.003f};
  const RenderCameraModel models[] = {PinholeModel{}, brown,
                                      *make_scaramuzza_params(-0.05f, 0.01f, 0, 1.01f, 0.01f, 0)};
  // Each model for the backward outputs; the packed image and the smooth
  // cutoff once each.
  const std::pair<int, RenderPass> cases[] = {{0, RenderPass::Backward},
                                              {1, RenderPass::Backward},
                                              {2, RenderPass::Backward},
                                              {0, RenderPass::Forward},
                                              {1, RenderPass::BackwardSmoothCutoff}};
  uint32_t seed = 70;
  for (const auto& [m, pass] : cases) {
    ExpectTilePassesMatch(RandomSplats(60, 1, seed++), Camera(models[m], 1.3, 1.1),
                          settings(40, 33, pass),
                          "model " + std::to_string(m) + " pass " +
                              std::to_string(static_cast<int>(pass)));
  }
}

// A few thousand splats over 17 × 16 tiles.
TEST(Render, TilePassesMatchReferenceOnManySplats) {
  RenderSettings settings;
  // 17 · 16 = 272 tiles, so tile ids run up to 271 and no longer fit in one byte. Sorting or
  // grouping by just the low 8 bits would mix up tiles here.
  settings.img_size = {17 * 16, 16 * 16};
  ExpectTilePassesMatch(RandomSplats(1500, 0, 5), Camera(PinholeModel{}, 1.2, 1.0),
                        settings, "17 x 16 tiles");
}

TEST(Render, NothingToDrawGivesTheBackground) {
  HostSplats behind = RandomSplats(20, 0, 3);
  for (size_t i = 0; i < behind.size(); ++i) behind.transforms[10 * i + 2] = -5;
  for (const HostSplats& s : {HostSplats{}, behind}) {
    for (const RenderPass pass : {RenderPass::Forward, RenderPass::Backward}) {
      RenderSettings settings;
      settings.img_size = {17, 16};
      // These values are exact in binary, so the float image can be compared for equality below.
      settings.background = {0.25f, 0.5f, 1.0f};
      settings.pass = pass;
      const RenderRun r = Render(s, Camera(PinholeModel{}, 1.0, 1.0), settings);
      const auto host = pt::ReadBack(r.out.out_img);
      if (pass == RenderPass::Forward) {
        // The bytes are cut and not rounded: 0.25 · 255 = 63.75 gives 63, 0.5 · 255 = 127.5 gives
        // 127, and 1 gives 255. The top byte, alpha, is 0 as nothing was drawn.
        for (uint32_t word : PackedWords(host.f32())) EXPECT_EQ(word, 63u | (127u << 8) | (255u << 16));
      } else {
        const std::vector<float> img = host.f32();
        for (size_t p = 0; p < img.size() / 4; ++p) {
          EXPECT_EQ((std::array<float, 4>{img[4 * p], img[4 * p + 1], img[4 * p + 2], img[4 * p + 3]}),
                    (std::array<float, 4>{0.25f, 0.5f, 1.0f, 0.0f}));
        }
      }
    }
  }
  SharedTestDevice().Sync();
}

}  // namespace
}  // namespace marrel::render
