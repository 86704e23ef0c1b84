/*
 * Renders one camera's image as seen by another and scales float grids. Both camera warps run the
 * same course: PrepareWarp checks the sizes and allocates the target, WritePixel fills it pixel by
 * pixel from the source, and FinishWarp brings it to the target camera's size.
 * DownsampleFloatImage chains the other two grid routines, blurring into a temporary before it
 * resamples. No state is kept between calls.
 */
#include "sfmkit/image/warp.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Checks shared by both warps; replaces *target_image by a zeroed bitmap of
// the source size and returns the target camera rescaled to that size.
Camera PrepareWarp(const Camera& source_camera, const Camera& target_camera,
                   const Bitmap& source_image, Bitmap* target_image) {
  // These checks come before the assignment, so a mismatch throws with the caller's bitmap
  // unchanged. As the assignment discards the old pixels, *target_image must not be the source
  // image itself.
  THROW_CHECK_EQ(source_camera.width, source_image.Width());
  THROW_CHECK_EQ(source_camera.height, source_image.Height());
  THROW_CHECK_NOTNULL(target_image);
  *target_image = Bitmap(static_cast<int>(source_camera.width),
                         static_cast<int>(source_camera.height), source_image.IsRGB());
  Camera scaled_target = target_camera;
  if (target_camera.width != source_camera.width ||
      target_camera.height != source_camera.height) {
    scaled_target.Rescale(source_camera.width, source_camera.height);
  }
  return scaled_target;
}

// Clamps before the cast, because converting an out-of-range float to uint8_t is undefined. Halves
// round away from zero: 254.5 gives 255, and -3 gives 0.
uint8_t RoundToByte(float value) {
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

// Samples the source where the normalised camera-plane point p projects and
// writes the pixel (0 when the projection or the sample fails).
void WritePixel(const Camera& source_camera, const Bitmap& source_image,
                const std::optional<Eigen::Vector2d>& p, int col, int row, Bitmap* target) {
  BitmapColor<float> color;
  bool ok = false;
  if (p) {
    const std::optional<Eigen::Vector2d> q = source_camera.ImgFromCam(p->homogeneous());
    // Image points have pixel centres at .5 while the sampler counts from the centre of pixel 0,
    // so q.x = 3.5 reads column 3 exactly.
    ok = q && source_image.InterpolateBilinear(q->x() - 0.5, q->y() - 0.5, &color);
  }
  BitmapColor<uint8_t> out;
  if (ok) {
    out.r = RoundToByte(color.r);
    if (target->IsRGB()) {
      out.g = RoundToByte(color.g);
      out.b = RoundToByte(color.b);
    }
  }
  target->SetPixel(col, row, out);
}

void FinishWarp(const Camera& source_camera, const Camera& target_camera, Bitmap* target) {
  if (target_camera.width != source_camera.width ||
      target_camera.height != source_camera.height) {
    target->Rescale(static_cast<int>(target_camera.width), static_cast<int>(target_camera.height));
  }
}

}  // namespace

void WarpImageBetweenCameras(const Camera& source_camera, const Camera& target_camera,
                             const Bitmap& source_image, Bitmap* target_image) {
  const Camera scaled_target =
      PrepareWarp(source_camera, target_camera, source_image, target_image);
  for (int row = 0; row < target_image->Height(); ++row) {
    for (int col = 0; col < target_image->Width(); ++col) {
      const std::optional<Eigen::Vector2d> p =
          scaled_target.CamFromImg(Eigen::Vector2d(col + 0.5, row + 0.5));
      WritePixel(source_camera, source_image, p, col, row, target_image);
    }
  }
  FinishWarp(source_camera, target_camera, target_image);
}

// With H the identity and cameras of equal size, h.hnormalized() gives back the pixel centre and
// the output equals that of WarpImageBetweenCameras.
void WarpImageWithHomographyBetweenCameras(const Eigen::Matrix3d& H,
                                           const Camera& source_camera,
                                           const Camera& target_camera,
                                           const Bitmap& source_image, Bitmap* target_image) {
  // The homography is given in the target camera's own pixels; when the
  // sizes differ it is applied to the target camera as passed in, matching
  // the camera-to-camera warp whenever the sizes agree.
  PrepareWarp(source_camera, target_camera, source_image, target_image);
  for (int row = 0; row < target_image->Height(); ++row) {
    for (int col = 0; col < target_image->Width(); ++col) {
      const Eigen::Vector3d h = H * Eigen::Vector3d(col + 0.5, row + 0.5, 1.0);
      // Avoids the division by zero in hnormalized(); PrepareWarp has already zeroed the pixel.
      if (h.z() == 0) continue;
      const std::optional<Eigen::Vector2d> p = target_camera.CamFromImg(h.hnormalized());
      WritePixel(source_camera, source_image, p, col, row, target_image);
    }
  }
  FinishWarp(source_camera, target_camera, target_image);
}

// Maps each output cell centre back to the input and blends the four cells around it with weights
// that sum to 1. Halving 4 rows to 2 gives scale_r = 2, so output row 0 reads y = 0.5, midway
// between rows 0 and 1. The buffers must not overlap, because input is still read while output is
// written.
void ResampleFloatImageBilinear(const float* data, int rows, int cols, int new_rows,
                                int new_cols, float* resampled) {
  THROW_CHECK_NOTNULL(data);
  THROW_CHECK_NOTNULL(resampled);
  THROW_CHECK_GT(rows, 0);
  THROW_CHECK_GT(cols, 0);
  THROW_CHECK_GT(new_rows, 0);
  THROW_CHECK_GT(new_cols, 0);
  const float scale_r = static_cast<float>(rows) / static_cast<float>(new_rows);
  const float scale_c = static_cast<float>(cols) / static_cast<float>(new_cols);
  const auto at = [&](int r, int c) {
    return (r < 0 || r >= rows || c < 0 || c >= cols) ? 0.0f
                                                      : data[static_cast<size_t>(r) * cols + c];
  };
  for (int r = 0; r < new_rows; ++r) {
    const float y = scale_r * (static_cast<float>(r) + 0.5f) - 0.5f;
    // Needs floor and not truncation: for y = -0.25 the upper row must be -1, which gives row 0
    // the weight 0.75. A plain cast would yield 0 and extrapolate.
    const int y0 = static_cast<int>(std::floor(y));
    const int y1 = y0 + 1;
    for (int c = 0; c < new_cols; ++c) {
      const float x = scale_c * (static_cast<float>(c) + 0.5f) - 0.5f;
      const int x0 = static_cast<int>(std::floor(x));
      const int x1 = x0 + 1;
      const float tl = at(y0, x0);
      const float tr = at(y0, x1);
      const float bl = at(y1, x0);
      const float br = at(y1, x1);
      const float fx0 = static_cast<float>(x0);
      const float fx1 = static_cast<float>(x1);
      const float fy0 = static_cast<float>(y0);
      const float fy1 = static_cast<float>(y1);
      resampled[static_cast<size_t>(r) * new_cols + c] =
          (bl * (fx1 - x) + br * (x - fx0)) * (y - fy0) +
          (tl * (fx1 - x) + tr * (x - fx0)) * (fy1 - y);
    }
  }
}

void SmoothFloatImage(const float* data, int rows, int cols, float sigma_r, float sigma_c,
                      float* smoothed) {
  THROW_CHECK_NOTNULL(data);
  THROW_CHECK_NOTNULL(smoothed);
  THROW_CHECK_GT(rows, 0);
  THROW_CHECK_GT(cols, 0);
  THROW_CHECK_GT(sigma_r, 0);
  THROW_CHECK_GT(sigma_c, 0);
  // Three sigmas to each side plus the centre keep the size odd, as GaussianBlur requires: sigma_c
  // = 1.5 gives ceil(4.5) = 5 and so 11 taps.
  const int kernel_cols = 2 * static_cast<int>(std::ceil(3.0f * sigma_c)) + 1;
  const int kernel_rows = 2 * static_cast<int>(std::ceil(3.0f * sigma_r)) + 1;
  const cv::Mat src(rows, cols, CV_32F, const_cast<float*>(data));
  // Wraps the caller's buffer with the size and type GaussianBlur produces, so the result lands
  // there without a copy.
  cv::Mat dst(rows, cols, CV_32F, smoothed);
  cv::GaussianBlur(src, dst, cv::Size(kernel_cols, kernel_rows), sigma_c, sigma_r,
                   cv::BORDER_REPLICATE);
}

void DownsampleFloatImage(const float* data, int rows, int cols, int new_rows, int new_cols,
                          float* downsampled) {
  THROW_CHECK_NOTNULL(data);
  THROW_CHECK_NOTNULL(downsampled);
  THROW_CHECK_LE(new_rows, rows);
  THROW_CHECK_LE(new_cols, cols);
  THROW_CHECK_GT(rows, 0);
  THROW_CHECK_GT(cols, 0);
  THROW_CHECK_GT(new_rows, 0);
  THROW_CHECK_GT(new_cols, 0);
  // An axis of unchanged size has factor 1 and would get sigma 0, which SmoothFloatImage rejects.
  // This tiny floor gives a 3-tap kernel whose side weights underflow to 0, so the axis passes
  // through unblurred.
  constexpr float kEpsilon = 1.1920929e-7f;
  // Shrinking 8 rows to 2 has factor 4 and gives sigma_r = (4 - 1) * 0.5 = 1.5.
  const float sigma_r = std::max(
      (static_cast<float>(rows) / static_cast<float>(new_rows) - 1.0f) * 0.5f, kEpsilon);
  const float sigma_c = std::max(
      (static_cast<float>(cols) / static_cast<float>(new_cols) - 1.0f) * 0.5f, kEpsilon);
  std::vector<float> smoothed(static_cast<size_t>(rows) * cols);
  SmoothFloatImage(data, rows, cols, sigma_r, sigma_c, smoothed.data());
  ResampleFloatImageBilinear(smoothed.data(), rows, cols, new_rows, new_cols, downsampled);
}

}  // namespace sfmkit
