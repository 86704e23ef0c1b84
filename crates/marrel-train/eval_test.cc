// Held-out measurements of one view: the metrics against a photograph, the
// NaN and no-LPIPS cases, and the saved rendering.
#include "crates/marrel-train/eval.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <limits>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "crates/marrel-dataset/testing.h"
#include "crates/marrel-render/render.h"
#include "crates/marrel-train/view_score.h"
#include "crates/marrel-vfs/vfs.h"
#include "platform/log/testing.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;
namespace fs = std::filesystem;
using pt::testing::SharedTestDevice;

// The sides differ, so an exchange of width and height would show up in the saved file's size.
constexpr int kW = 24, kH = 16;

// `n` splats in front of the default camera (or behind it), with colour
// coefficients up to `dc_scale`.
mr::Splats Scene(uint32_t n, bool behind, float dc_scale) {
  // The fixed seed makes each call with the same arguments produce the same splats.
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> xy(-0.6f, 0.6f), z(3, 5), u(-1, 1);
  std::vector<float> t, c, o;
  for (uint32_t i = 0; i < n; ++i) {
    const float zz = behind ? -z(rng) : z(rng);
    // x and y are scaled by the depth, so x / z and y / z stay within 0.6 at any distance. Behind
    // the camera z is negative, between -5 and -3.
    t.insert(t.end(), {xy(rng) * zz, xy(rng) * zz, zz, 1, 0, 0, 0, -0.6f, -0.6f, -0.6f});
    for (int k = 0; k < 3; ++k) c.push_back(u(rng) * dc_scale);
    o.push_back(3);
  }
  const pt::Device& d = SharedTestDevice();
  mr::Splats s;
  s.transforms = pt::Param(Tensor::FromHost(d, t, {n, 10}), true);
  s.sh_coeffs = pt::Param(Tensor::FromHost(d, c, {n, 1, 3}), true);
  s.raw_opacities = pt::Param(Tensor::FromHost(d, o, {n}), true);
  return s;
}

// Writes a uniform picture and returns a view of it. The file name is fixed, so a second call in
// the same directory replaces the first picture; evaluate a view before making the next one.
dataset::SceneView PhotoView(const vfs::testing::TempDir& dir, uint8_t grey) {
  dataset::testing::WritePicture(dir / "photo.png", "x.png", kW, kH, 3,
                                 [grey](int, int, int) { return grey; });
  dataset::SceneView view;
  view.image.path = "photo.png";
  // The directory is the root of the file system given to the view, which is why the image path is
  // relative.
  view.image.vfs = *vfs::MarrelVfs::FromSource(dir.path());
  view.image.max_resolution = 1920;
  view.image.width = kW;
  view.image.height = kH;
  view.camera.fov_x = 0.9;
  view.camera.fov_y = 0.6;
  return view;
}

// Runs without a network and without an output path, on one case with a known exact answer and one
// with only loose bounds.
TEST(EvalView, Metrics) {
  vfs::testing::TempDir dir;
  struct Case {
    const char* name;
    mr::Splats splats;
    uint8_t grey;
  };
  std::vector<Case> cases;
  // Nothing drawn over black against a black photograph: MSE 0.
  cases.push_back({"equal", Scene(5, true, 1), 0});
  cases.push_back({"different", Scene(30, false, 1), 128});
  for (Case& c : cases) {
    // The photograph is written inside the loop, just before its evaluation, because both cases
    // share the file name.
    const dataset::SceneView view = PhotoView(dir, c.grey);
    auto r = eval_view(c.splats, view, SharedTestDevice(), nullptr, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->image, "photo.png");
    EXPECT_TRUE(std::isnan(r->lpips)) << c.name;
    if (c.grey == 0) {
      // An MSE of 0 is raised to the floor of 1e-10, and 10 * log10(1e10) is 100.
      EXPECT_NEAR(r->psnr, 100.0f, 1e-3f);
      EXPECT_NEAR(r->ssim, 1.0f, 1e-4f);
      EXPECT_EQ(r->mean_alpha, 0.0f);
    } else {
      // These bounds only exclude extremes: 40 stands for an MSE of 1e-4 and 0 for an MSE of 1.
      EXPECT_LT(r->psnr, 40.0f);
      EXPECT_GT(r->psnr, 0.0f);
      EXPECT_GT(r->mean_alpha, 0.0f);
      EXPECT_LE(r->mean_alpha, 1.0f);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "photo.png.tmp"));
}

// Calls psnr_of directly on a 2 by 2 image, so no renderer or file takes part. The cases cover the
// floor, an ordinary error and a NaN.
TEST(Psnr, FloorAndNaN) {
  const pt::Device& d = SharedTestDevice();
  const std::vector<uint32_t> grey(4, 0xFF808080u);
  const Tensor gt = Tensor::FromHost(d, std::span<const uint32_t>(grey), {2, 2});
  const float g = 128 * (1.0f / 255.0f);
  struct Case {
    float first;
    float want;  // NaN: expect NaN
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One of twelve values off by 0.1: MSE 0.01 / 12.
  for (const Case& c : std::vector<Case>{{g, 100}, {g + 0.1f, 10 * std::log10(1200.0f)},
                                         {nan, nan}}) {
    // Four pixels of three colours give twelve values, and only the first departs from the ground
    // truth. An offset of 0.1 gives 1 / (0.01 / 12) = 1200, or about 30.79 dB. A single NaN must
    // reach the result through the mean.
    std::vector<float> colour(12, g);
    colour[0] = c.first;
    const float got = pt::ReadF32(psnr_of(Tensor::FromHost(d, colour, {2, 2, 3}), gt))[0];
    // NaN compares unequal to everything, so EXPECT_NEAR could not check this case.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-3f);
    }
  }
}

// The view is valid except for its path, so the failure comes from the absent file and not from
// the splats or the camera.
TEST(EvalView, MissingImage) {
  vfs::testing::TempDir dir;
  dataset::SceneView view = PhotoView(dir, 0);
  view.image.path = "absent.png";
  EXPECT_FALSE(eval_view(Scene(3, false, 1), view, SharedTestDevice(), nullptr, std::nullopt)
                   .has_value());
}

TEST(EvalView, SavesTheQuantisedRendering) {
  vfs::testing::TempDir dir;
  const dataset::SceneView view = PhotoView(dir, 50);
  // Bright and dark colours, so that values beyond 0..1 occur.
  const mr::Splats splats = Scene(40, false, 4);
  // Neither "a" nor "b" exists yet, so the save succeeds only if both levels are created.
  const fs::path out = dir / "a" / "b" / "eval_0.png";
  // The capture has to be in place before eval_view runs. The comparison is exact, so any further
  // message at this level would fail the test.
  platform::log::ScopedCapture capture(platform::log::Level::kInfo);
  auto r = eval_view(splats, view, SharedTestDevice(), nullptr, out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(capture.messages(platform::log::Level::kInfo),
            (std::vector<std::string>{"Saving eval image to disk.",
                                      "Saving eval view to " + out.string()}));
  ASSERT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));

  auto in = OIIO::ImageInput::open(out.string());
  ASSERT_TRUE(in);
  const OIIO::ImageSpec& spec = in->spec();
  ASSERT_EQ(spec.width, kW);
  ASSERT_EQ(spec.height, kH);
  ASSERT_EQ(spec.nchannels, 3);
  std::vector<uint8_t> bytes(size_t(kW) * kH * 3);
  ASSERT_TRUE(in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT8, bytes.data()));
  in->close();

  // Renders again with the same pass to get the unquantised f32 image, from which the expected
  // bytes are worked out independently of eval_view.
  mr::RenderSettings settings;
  settings.img_size = {kW, kH};
  settings.pass = mr::RenderPass::Backward;
  const std::vector<float> image =
      pt::ReadF32(mr::render_forward(render_inputs_of(splats), view.camera, settings).out_img);
  int saturated = 0;
  for (size_t p = 0; p < size_t(kW) * kH; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      // The rendering has four channels per pixel and the file three, hence the two strides. A
      // value of 1.2 rounds to 306, is expected as 255 and counts as saturated.
      const float v = std::round(image[4 * p + c] * 255.0f);
      const int want = static_cast<int>(std::clamp(v, 0.0f, 255.0f));
      if (v > 255 || v < 0) ++saturated;
      ASSERT_EQ(bytes[3 * p + c], want) << p << " " << c;
    }
  }
  // Without at least one value out of range, the loop would pass without testing the clamp.
  EXPECT_GT(saturated, 0);
}

}  // namespace
}  // namespace marrel::train
