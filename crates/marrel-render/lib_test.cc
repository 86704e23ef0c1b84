// The render entry at the gradient-graph boundary, with a test backward
// step that records what it receives.
#include "crates/marrel-render/lib.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::render {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;

struct Scene {
  pt::Tensor transforms, sh, opacities;
};

// Two degree-0 splats at depths 3 and 4, close to the view axis, so both survive culling; the
// tests rely on a visible count of 2. Each transform row is position, rotation, then log scales.
Scene MakeScene() {
  const pt::Device& d = SharedTestDevice();
  const std::vector<float> t = {0, 0, 3, 1, 0, 0, 0, -1.5f, -1.5f, -1.5f,
                                0.5f, 0.2f, 4, 1, 0.2f, 0, 0, -1.8f, -1.8f, -1.8f};
  return {pt::Tensor::FromHost(d, t, {2, 10}),
          pt::Tensor::FromHost(d, std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f, 0.2f, 0.1f}, {2, 1, 3}),
          pt::Tensor::FromHost(d, std::vector<float>{1, 2}, {2})};
}

// Width and height differ on purpose of telling them apart: img_size is {32, 24}, while the image
// tensor has shape {24, 32, 4}, height first.
RenderSettings Settings() {
  RenderSettings s;
  s.img_size = {32, 24};
  s.pass = RenderPass::Backward;
  s.background = {0.1f, 0.2f, 0.3f};
  return s;
}

RenderCamera Camera() {
  RenderCamera c;
  c.fov_x = 1.2;
  c.fov_y = 1.0;
  return c;
}

// Holds what the backward step saw. It is kept behind a shared_ptr because the installed function
// owns a reference too, so neither side depends on the other's lifetime.
struct Recorded {
  int calls = 0;
  std::vector<bool> needs;
  GaussianBackwardState state;
  pt::Shape grad_shape;
};

// Installs a backward step that records its state and gives each parent a
// gradient of ones of its own shape; restores the previous one on exit.
struct RecordingBackward {
  std::shared_ptr<Recorded> seen = std::make_shared<Recorded>();
  RenderBackwardFn previous;
  RecordingBackward() {
    // The lambda captures a copy of the pointer rather than `this`, so the stored function does
    // not refer to the RecordingBackward object.
    auto s = seen;
    previous = SetRenderBackward([s](const GaussianBackwardState& state, pt::BackwardStep& step) {
      ++s->calls;
      s->state = state;
      s->grad_shape = step.output_grad().shape();
      for (size_t p = 0; p < step.parent_count(); ++p) s->needs.push_back(step.NeedsGrad(p));
      for (size_t p = 0; p < step.parent_count(); ++p) {
        // Parent p receives p + 1 elements, all of value p + 1. Both length and value thus
        // identify the slot, and a gradient delivered to the wrong parent cannot pass unnoticed;
        // parent 2, for instance, gets {3, 3, 3}.
        step.Register(p, pt::Full(SharedTestDevice(), {static_cast<uint64_t>(p + 1)}, double(p + 1),
                                  pt::DType::kF32));
      }
    });
  }
  // The slot is shared by the whole process, so the earlier step has to come back before another
  // test renders.
  ~RecordingBackward() { SetRenderBackward(previous); }
};

TEST(RenderEntry, PlainInputsGivePlainOutputs) {
  RecordingBackward backward;
  const Scene s = MakeScene();
  const pt::Device& d = SharedTestDevice();
  // Plain tensors convert to Vars without a node, which takes the early return in render;
  // placeholders fill the inputs this scene does not use.
  const RenderResult r = render({s.transforms, s.sh, s.opacities, pt::Placeholder(d),
                                 pt::Placeholder(d), pt::Placeholder(d)},
                                Camera(), Settings());
  EXPECT_EQ(r.image.node(), nullptr);
  EXPECT_EQ(r.aux.num_visible, 2u);
  EXPECT_EQ(r.image.shape(), (pt::Shape{24, 32, 4}));
  EXPECT_EQ(backward.seen->calls, 0);
}

TEST(RenderEntry, TrackedInputsWithoutGradientsKeepNoState) {
  RecordingBackward backward;
  const Scene s = MakeScene();
  const pt::Device& d = SharedTestDevice();
  const RenderResult r =
      render({pt::Var::Leaf(s.transforms, false), pt::Var::Leaf(s.sh, false),
              pt::Var::Leaf(s.opacities, false), pt::Placeholder(d), pt::Placeholder(d),
              pt::Placeholder(d)},
             Camera(), Settings());
  // The leaves have nodes but need no gradients, so the image is a leaf with a node of its own and
  // requires_grad false. This is the middle case between plain and recorded with state.
  ASSERT_NE(r.image.node(), nullptr);
  EXPECT_FALSE(r.image.requires_grad());
  // No backward state holds the inputs once the render has returned.
  EXPECT_TRUE(s.transforms.is_exclusive());
  EXPECT_TRUE(s.sh.is_exclusive());
  EXPECT_EQ(backward.seen->calls, 0);
}

TEST(RenderEntry, GradientsGiveOneNodeWithFiveParents) {
  RecordingBackward backward;
  const Scene s = MakeScene();
  const pt::Device& d = SharedTestDevice();
  const pt::Var transforms = pt::Var::Leaf(s.transforms, true);
  const pt::Var sh = pt::Var::Leaf(s.sh, true);
  const pt::Var opacities = pt::Var::Leaf(s.opacities, true);
  // Gradient holders are parents whose purpose is to receive a result from the backward step.
  // Their own shapes, {1} and {1, 1, 1}, are unrelated to the gradient lengths checked below.
  const pt::Var refine = pt::GradientHolder(d, {1});
  const pt::Var coeffs_sq = pt::GradientHolder(d, {1, 1, 1});
  // A plain minimum scale next to tracked splats is lifted as a constant.
  const pt::Tensor min_scale = pt::Placeholder(d);
  RenderSettings settings = Settings();
  const RenderResult r =
      render({transforms, sh, opacities, min_scale, refine, coeffs_sq}, Camera(), settings);
  ASSERT_TRUE(r.image.requires_grad());
  // Summing reduces the image to one value to start from; the gradient reaching the render node
  // then has the image's shape.
  const pt::Gradients grads = pt::Backward(pt::Sum(r.image));
  ASSERT_EQ(backward.seen->calls, 1);
  EXPECT_EQ(backward.seen->needs, (std::vector<bool>{true, true, true, true, true}));
  EXPECT_EQ(backward.seen->grad_shape, (pt::Shape{24, 32, 4}));
  // Parent order: transforms, refine_weight, sh_coeffs, raw_opacities,
  // coeffs_grad_sq.
  EXPECT_EQ(pt::ReadF32(*grads.Get(transforms)), std::vector<float>{1});
  // refine is the fifth argument of render but parent 1, hence two elements of value 2. Following
  // the argument order would have produced five of value 5.
  EXPECT_EQ(pt::ReadF32(*grads.Get(refine)), (std::vector<float>{2, 2}));
  EXPECT_EQ(pt::ReadF32(*grads.Get(sh)), (std::vector<float>{3, 3, 3}));
  EXPECT_EQ(pt::ReadF32(*grads.Get(opacities)), (std::vector<float>{4, 4, 4, 4}));
  EXPECT_EQ(pt::ReadF32(*grads.Get(coeffs_sq)), (std::vector<float>{5, 5, 5, 5, 5}));
  const GaussianBackwardState& st = backward.seen->state;
  // Comparing buffers rather than contents shows that the state shares memory with the inputs and
  // outputs instead of holding copies.
  EXPECT_EQ(st.transforms.buffer(), s.transforms.buffer());
  EXPECT_EQ(st.sh_coeffs.buffer(), s.sh.buffer());
  EXPECT_EQ(st.raw_opacity.buffer(), s.opacities.buffer());
  // min_scale gets no gradient, yet the backward step receives it through the state.
  EXPECT_EQ(st.min_scale.buffer(), min_scale.buffer());
  EXPECT_FALSE(st.has_min_scale);
  EXPECT_EQ(st.out_img.buffer(), r.image.tensor().buffer());
  EXPECT_EQ(st.projected_splats.buffer(), r.aux.projected_splats.buffer());
  EXPECT_EQ(st.global_from_compact_gid.buffer(), r.aux.global_from_compact_gid.buffer());
  EXPECT_EQ(st.compact_from_global.buffer(), r.aux.compact_from_global.buffer());
  EXPECT_EQ(st.tile_offsets.buffer(), r.aux.tile_offsets.buffer());
  EXPECT_EQ(st.pixel_last_isect.buffer(), r.aux.pixel_last_isect.buffer());
  EXPECT_EQ(st.project_uniforms.num_visible, 2u);
  EXPECT_EQ(st.pass, RenderPass::Backward);
  EXPECT_EQ(st.background, settings.background);
  EXPECT_EQ(st.img_size, settings.img_size);
  // The diagnostic text lists the fields in order.
  const std::string text = GaussianBackwardText(st);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(text.rfind("GaussianBackwardState { transforms: f32[2, 10], sh_coeffs: f32[2, 1, 3], "
                       "raw_opacity: f32[2], min_scale: f32[1], has_min_scale: false, "
                       "projected_splats: f32[2, 9], project_uniforms: ProjectUniforms { viewmat: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("camera_model: Pinhole"), std::string::npos) << text;
  EXPECT_NE(text.find("sh_degree: 0, total_splats: 2, num_visible: 2, log_scale_offset: 0.0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", out_img: f32[24, 32, 4], "), std::string::npos) << text;
  const std::string end =
      "render_mode: Default, pass: Backward, background: [0.1, 0.2, 0.3], img_size: [32, 24] }";
  // Comparing the tail pins the closing fields without fixing the text in between, which contains
  // the camera and buffer descriptions.
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

TEST(RenderAux, ValidateOnForgedCounts) {
  struct Case {
    uint32_t visible, intersections, total;
    std::array<uint32_t, 2> tiles;
    std::string fault;
  };
  // The bound on intersections is visible splats times tiles, so 5 · 2 · 2 = 20 passes and 21
  // faults, and with nothing visible a single intersection is too many. In the last row the
  // product is 6,553,600,000; wrapped to 32 bits it would be 2,258,632,704, below the
  // 4,000,000,000 given, and the valid counts would fault.
  const Case cases[] = {
      {0, 0, 5, {2, 2}, ""},
      {0, 1, 5, {2, 2}, "num_intersections (1) > max possible 0"},
      {5, 20, 5, {2, 2}, ""},
      {6, 0, 5, {2, 2}, "num_visible (6) > total_splats (5)"},
      {5, 21, 5, {2, 2}, "num_intersections (21) > max possible 20"},
      // 100000 · 65536 · 1 exceeds 2^32 without wrapping.
      {100000, 4000000000u, 100000, {65536, 1}, ""},
  };
  for (const Case& c : cases) {
    RenderAux aux;
    aux.num_visible = c.visible;
    aux.num_intersections = c.intersections;
    aux.project_uniforms.total_splats = c.total;
    aux.project_uniforms.tile_bounds = c.tiles;
    // Stays empty when validate returns normally, so an empty fault in the table means that the
    // counts are accepted.
    std::string got;
    try {
      aux.validate();
    } catch (const marrel::InternalFault& f) {
      got = f.what();
    }
    EXPECT_EQ(got, c.fault);
  }
}

}  // namespace
}  // namespace marrel::render
