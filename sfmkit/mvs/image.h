// The stereo image of the dense steps: one undistorted pinhole view with its
// intrinsic matrix K, its world-to-camera pose (R, T; a world point X maps to
// R X + T), the projection matrix P = K [R | T], the first three rows of the
// inverse of [P; 0 0 0 1], and the image's bitmap (empty until set).
//
// All matrices are single-precision and row-major. P and its inverse always
// follow the current K, R and T. When the bitmap holds pixels its size
// equals the image's (SetBitmap and RescaleWithBitmap check this). The record
// is a plain value; it is not the sparse model's Image.
#pragma once

#include <cstddef>
#include <string>

#include "sfmkit/sensor/bitmap.h"

namespace sfmkit::mvs {

class Image {
 public:
  Image() = default;
  Image(std::string path, size_t width, size_t height, const float* K, const float* R,
        const float* T);

  const std::string& GetPath() const { return path_; }
  size_t GetWidth() const { return width_; }
  size_t GetHeight() const { return height_; }
  const float* GetK() const { return K_; }
  const float* GetR() const { return R_; }
  const float* GetT() const { return T_; }
  const float* GetP() const { return P_; }
  const float* GetInvP() const { return inv_P_; }
  const Bitmap& GetBitmap() const { return bitmap_; }

  // Copies the bitmap in, then checks that its size is the image's (the
  // new bitmap stays in place when it is not).
  void SetBitmap(const Bitmap& bitmap);

  // Scales the size by the factor (each side rounded, halves away from
  // zero), resizes a bitmap holding pixels to it, and scales fx, cx by the
  // width ratio and fy, cy by the height ratio.
  void Rescale(float factor);
  // The same geometry change, installing a bitmap scaled elsewhere; a bitmap
  // of another size than the scaled one is refused before anything changes.
  void RescaleWithBitmap(const Bitmap& scaled_bitmap, float factor);

 private:
  void ScaleToSize(size_t new_width, size_t new_height);

  std::string path_;
  size_t width_ = 0;
  size_t height_ = 0;
  float K_[9] = {0};
  float R_[9] = {0};
  float T_[3] = {0};
  float P_[12] = {0};
  float inv_P_[12] = {0};
  Bitmap bitmap_;
};

// P = K [R | T].
void MakeProjectionMatrix(const float K[9], const float R[9], const float T[3], float P[12]);
// The first three rows of the inverse of [P; 0 0 0 1]; applied to
// (d x, d y, d, 1) it gives the world point seen at pixel (x, y) and depth d.
void MakeInverseProjectionMatrix(const float K[9], const float R[9], const float T[3],
                                 float inv_P[12]);
// The camera centre in world coordinates, -R^T T.
void ProjectionCenterOf(const float R[9], const float T[3], float C[3]);
// The pose from camera 1 to camera 2 of two world-to-camera poses:
// R = R2 R1^T, T = T2 - R T1.
void RelativePoseOf(const float R1[9], const float T1[3], const float R2[9], const float T2[3],
                    float R[9], float T[3]);

}  // namespace sfmkit::mvs
