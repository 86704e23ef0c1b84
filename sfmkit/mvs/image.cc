/*
 * Keeps a pinhole view's size, intrinsics and derived projection matrices in step, and provides
 * the pose arithmetic behind them. The constructor and both rescaling methods end in the same two
 * matrix builders, so the cached P and its inverse are recomputed whenever K changes. Eigen maps
 * with explicit row-major types let the calculations work directly on the plain float arrays.
 */
#include "sfmkit/mvs/image.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

using RowMatrix3f = Eigen::Matrix<float, 3, 3, Eigen::RowMajor>;
using RowMatrix34f = Eigen::Matrix<float, 3, 4, Eigen::RowMajor>;
using RowMatrix4f = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;

// round(size * factor) in single precision, halves away from zero.
size_t ScaledSize(size_t size, float factor) {
  // For example, 1001 * 0.5 = 500.5 gives 501, and 5 * 0.25 = 1.25 gives 1.
  return static_cast<size_t>(std::round(static_cast<float>(size) * factor));
}

}  // namespace

Image::Image(std::string path, size_t width, size_t height, const float* K, const float* R,
             const float* T)
    : path_(std::move(path)), width_(width), height_(height) {
  std::copy(K, K + 9, K_);
  std::copy(R, R + 9, R_);
  std::copy(T, T + 3, T_);
  MakeProjectionMatrix(K_, R_, T_, P_);
  MakeInverseProjectionMatrix(K_, R_, T_, inv_P_);
}

void Image::SetBitmap(const Bitmap& bitmap) {
  bitmap_ = bitmap;
  THROW_CHECK_EQ(width_, bitmap_.Width());
  THROW_CHECK_EQ(height_, bitmap_.Height());
}

void Image::Rescale(float factor) {
  const size_t new_width = ScaledSize(width_, factor);
  const size_t new_height = ScaledSize(height_, factor);
  // An image without pixels changes its geometry alone.
  if (!bitmap_.IsEmpty()) {
    bitmap_.Rescale(static_cast<int>(new_width), static_cast<int>(new_height));
  }
  ScaleToSize(new_width, new_height);
}

void Image::RescaleWithBitmap(const Bitmap& scaled_bitmap, float factor) {
  const size_t new_width = ScaledSize(width_, factor);
  const size_t new_height = ScaledSize(height_, factor);
  THROW_CHECK_EQ(static_cast<size_t>(scaled_bitmap.Width()), new_width);
  THROW_CHECK_EQ(static_cast<size_t>(scaled_bitmap.Height()), new_height);
  bitmap_ = scaled_bitmap;
  ScaleToSize(new_width, new_height);
}

void Image::ScaleToSize(size_t new_width, size_t new_height) {
  // Uses the ratio of the rounded sizes, not the requested factor: 1001 to 501 scales by about
  // 0.5005. The old width_ and height_ are needed here, so they are replaced last.
  const float scale_x = static_cast<float>(new_width) / static_cast<float>(width_);
  const float scale_y = static_cast<float>(new_height) / static_cast<float>(height_);
  K_[0] *= scale_x;
  K_[2] *= scale_x;
  K_[4] *= scale_y;
  K_[5] *= scale_y;
  MakeProjectionMatrix(K_, R_, T_, P_);
  MakeInverseProjectionMatrix(K_, R_, T_, inv_P_);
  width_ = new_width;
  height_ = new_height;
}

void MakeProjectionMatrix(const float K[9], const float R[9], const float T[3], float P[12]) {
  RowMatrix34f Rt;
  Rt.leftCols<3>() = Eigen::Map<const RowMatrix3f>(R);
  Rt.col(3) = Eigen::Map<const Eigen::Vector3f>(T);
  Eigen::Map<RowMatrix34f> P_out(P);
  P_out = Eigen::Map<const RowMatrix3f>(K) * Rt;
}

void MakeInverseProjectionMatrix(const float K[9], const float R[9], const float T[3],
                                 float inv_P[12]) {
  float P[12];
  MakeProjectionMatrix(K, R, T, P);
  // The identity supplies the bottom row 0 0 0 1, which makes the 3x4 matrix square and so
  // invertible.
  RowMatrix4f P4 = RowMatrix4f::Identity();
  P4.topRows<3>() = Eigen::Map<const RowMatrix34f>(P);
  const RowMatrix4f inverse = P4.inverse();
  Eigen::Map<RowMatrix34f> inv_P_out(inv_P);
  inv_P_out = inverse.topRows<3>();
}

void ProjectionCenterOf(const float R[9], const float T[3], float C[3]) {
  Eigen::Map<Eigen::Vector3f> C_out(C);
  // Solves R C + T = 0; for a rotation the transpose is the inverse.
  C_out = -Eigen::Map<const RowMatrix3f>(R).transpose() * Eigen::Map<const Eigen::Vector3f>(T);
}

void RelativePoseOf(const float R1[9], const float T1[3], const float R2[9], const float T2[3],
                    float R[9], float T[3]) {
  // Follows from putting X = R1^T (X1 - T1) into X2 = R2 X + T2. The local product is reused for
  // the translation.
  const RowMatrix3f rotation =
      Eigen::Map<const RowMatrix3f>(R2) * Eigen::Map<const RowMatrix3f>(R1).transpose();
  Eigen::Map<RowMatrix3f> R_out(R);
  Eigen::Map<Eigen::Vector3f> T_out(T);
  R_out = rotation;
  T_out = Eigen::Map<const Eigen::Vector3f>(T2) - rotation * Eigen::Map<const Eigen::Vector3f>(T1);
}

}  // namespace sfmkit::mvs
