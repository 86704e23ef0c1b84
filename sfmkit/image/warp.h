// Resampling of images between cameras, and smoothing, resampling and
// downsampling of single-channel float grids.
//
// Pixel convention of the camera warps: pixel (col, row) has its centre at
// the image point (col + 0.5, row + 0.5). A warp walks the target pixels at
// the source camera's resolution: it unprojects each pixel centre through the
// target camera (rescaled to the source size), projects the ray into the
// source camera and samples the source bilinearly; pixels whose ray cannot be
// mapped or whose 2 x 2 source neighbourhood leaves the image are 0. When the
// target camera's size differs, the result is resized to it once at the end.
//
// Float grids are caller-owned arrays of rows x cols values, row by row.
// Every routine is reentrant; broken preconditions throw
// std::invalid_argument after logging "Check failed: ...".
#pragma once

#include <Eigen/Core>

#include "sfmkit/scene/camera.h"
#include "sfmkit/sensor/bitmap.h"

namespace sfmkit {

// Replaces *target_image by the view of the target camera resampled from the
// source image. Grey stays grey, colour stays colour.
void WarpImageBetweenCameras(const Camera& source_camera, const Camera& target_camera,
                             const Bitmap& source_image, Bitmap* target_image);

// As WarpImageBetweenCameras, but each target pixel centre is first mapped by
// the homography H (target pixel to the target camera's image plane); a pixel
// whose homogeneous weight is 0 keeps the zero of the new bitmap.
void WarpImageWithHomographyBetweenCameras(const Eigen::Matrix3d& H,
                                           const Camera& source_camera,
                                           const Camera& target_camera,
                                           const Bitmap& source_image, Bitmap* target_image);

// Bilinear resampling of a rows x cols grid to new_rows x new_cols, sample
// positions at the centres of the output cells; positions outside the grid
// read 0.
void ResampleFloatImageBilinear(const float* data, int rows, int cols, int new_rows,
                                int new_cols, float* resampled);

// Separable Gaussian blur (replicated border), sigma_r along the rows
// (vertical), sigma_c along the columns (horizontal), kernels of
// 2 * ceil(3 * sigma) + 1 taps.
void SmoothFloatImage(const float* data, int rows, int cols, float sigma_r, float sigma_c,
                      float* smoothed);

// Smooths against aliasing (sigma (factor - 1) / 2 per axis) and resamples
// bilinearly to the smaller size; never enlarges.
void DownsampleFloatImage(const float* data, int rows, int cols, int new_rows, int new_cols,
                          float* downsampled);

}  // namespace sfmkit
