/*
 * Exercises the camera warp on a small synthetic gradient and the float grid routines on values
 * worked out by hand. Expected pixels follow from the half-pixel convention, and failing checks
 * are matched by their message text through testutil::ThrownMessage.
 */
#include "sfmkit/image/warp.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;

Camera Pinhole(uint64_t width, uint64_t height) {
  return Camera::CreateFromModelId(1, CameraModelId::kPinhole, 50, width, height);
}

// Pixel (c, r) holds 10 * c + r, which is distinct for each pixel of an 8 x 6 image, so a swap of
// rows and columns would show. The largest value there is 75, within a byte.
Bitmap Gradient(int width, int height) {
  Bitmap bitmap(width, height, /*as_rgb=*/false);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      bitmap.SetPixel(c, r, BitmapColor<uint8_t>{static_cast<uint8_t>(10 * c + r), 0, 0});
    }
  }
  return bitmap;
}

// A focal of 64 keeps the pixel-to-plane round trip exact in binary, so the
// first column samples at exactly 0 and not a rounding error below it.
TEST(WarpImageBetweenCameras, IdenticalCamerasCopyAllButTheLastRowAndColumn) {
  const Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 64, 8, 6);
  const Bitmap source = Gradient(8, 6);
  Bitmap target;
  WarpImageBetweenCameras(camera, camera, source, &target);
  ASSERT_EQ(target.Width(), 8);
  ASSERT_EQ(target.Height(), 6);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) {
      BitmapColor<uint8_t> got, want;
      target.GetPixel(c, r, &got);
      source.GetPixel(c, r, &want);
      // Column 7 and row 5 would blend with column 8 and row 6, which do not exist, so they come
      // out 0.
      EXPECT_EQ(got.r, (r == 5 || c == 7) ? 0 : want.r) << c << "," << r;
    }
  }
}

TEST(WarpImageBetweenCameras, SizeChecksRunBeforeTheTargetIsTouched) {
  Bitmap target = Gradient(3, 3);
  EXPECT_THAT(testutil::ThrownMessage([&] {
                WarpImageBetweenCameras(Pinhole(8, 5), Pinhole(8, 5), Gradient(8, 6), &target);
              }),
              HasSubstr("source_camera.height == source_image.Height()"));
  EXPECT_EQ(target.Width(), 3);
  // The sizes agree here because the null check runs after the size checks and would otherwise not
  // be reached.
  EXPECT_THAT(testutil::ThrownMessage([&] {
                WarpImageBetweenCameras(Pinhole(8, 6), Pinhole(8, 6), Gradient(8, 6), nullptr);
              }),
              HasSubstr("'target_image' Must be non NULL"));
}

TEST(WarpImageBetweenCameras, LargerTargetIsWarpedAtSourceSizeThenEnlarged) {
  Camera target_camera = Pinhole(8, 6);
  target_camera.Rescale(uint64_t{16}, uint64_t{12});
  Bitmap target;
  WarpImageBetweenCameras(Pinhole(8, 6), target_camera, Gradient(8, 6), &target);
  EXPECT_EQ(target.Width(), 16);
  EXPECT_EQ(target.Height(), 12);
}

TEST(ResampleFloatImageBilinear, AveragesWhenHalvingAndDarkensTheRingWhenEnlarging) {
  std::vector<float> grid(16);
  for (int i = 0; i < 16; ++i) grid[i] = static_cast<float>(i);
  std::vector<float> half(4);
  // Output cell 0 samples at (0.5, 0.5), where each of the four neighbours weighs 0.25, giving
  // 2.5.
  ResampleFloatImageBilinear(grid.data(), 4, 4, 2, 2, half.data());
  EXPECT_FLOAT_EQ(half[0], (0 + 1 + 4 + 5) / 4.0f);

  const std::vector<float> ones(16, 1.0f);
  std::vector<float> twice(64);
  ResampleFloatImageBilinear(ones.data(), 4, 4, 8, 8, twice.data());
  // The corner samples at -0.25 on both axes and keeps 0.75 * 0.75 = 0.5625 of the value; cell (3,
  // 3) samples at 1.25, inside the grid.
  EXPECT_LT(twice[0], 1.0f);
  EXPECT_FLOAT_EQ(twice[3 * 8 + 3], 1.0f);
}

TEST(DownsampleFloatImage, SameSizeIsUnchangedAndEnlargingFails) {
  std::vector<float> grid(12);
  for (int i = 0; i < 12; ++i) grid[i] = static_cast<float>(i * i);
  std::vector<float> out(12);
  // Factor 1 on both axes leaves the blur without effect and puts the samples on the cells
  // themselves, so exact equality holds.
  DownsampleFloatImage(grid.data(), 3, 4, 3, 4, out.data());
  EXPECT_EQ(out, grid);
  std::vector<float> big(20);
  EXPECT_THAT(testutil::ThrownMessage(
                  [&] { DownsampleFloatImage(grid.data(), 3, 4, 5, 4, big.data()); }),
              HasSubstr("new_rows <= rows"));
}

TEST(SmoothFloatImage, ChecksItsArgumentsAndKeepsConstants) {
  const std::vector<float> ones(20, 2.0f);
  std::vector<float> out(20);
  // Normalised kernels and a replicated border keep a constant grid constant up to its edges.
  SmoothFloatImage(ones.data(), 4, 5, 0.5f, 1.5f, out.data());
  for (const float v : out) EXPECT_NEAR(v, 2.0f, 1e-6);
  EXPECT_THAT(testutil::ThrownMessage(
                  [&] { SmoothFloatImage(ones.data(), 4, 5, 0.0f, 1.0f, out.data()); }),
              HasSubstr("sigma_r > 0"));
}

}  // namespace
}  // namespace sfmkit
