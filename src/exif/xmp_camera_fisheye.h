// Fisheye calibration from the XMP "Camera" namespace, turned into the
// parameters of the engine's SCARAMUZZA camera model.
//
// The XMP side: a lens polynomial P(t) = p0 + p1 t + ... in the normalised
// off-axis angle t = theta / (pi/2), whose value times F is the radius in
// pixels, and an affine matrix (C, D, E, F) that mixes that radius into the
// image. The engine's side: for a pixel at normalised radius rho (pixels
// over f) the ray is (rho, z(rho)) with z = 1 + a2 rho^2 + a3 rho^3 +
// a4 rho^4, and an affine part [c d; e 1] on the image side.
//
// `fit_fisheye` gives the affine part and f in closed form and fits a2, a3,
// a4 by weighted least squares over the angles that the lens and the image
// corners cover:
// - `Unusable`: the tags cannot describe a lens (non-finite values, a
//   non-positive affine diagonal, fewer than two coefficients, p1 not
//   positive, a degenerate or mirrored affine part);
// - `Seeded`: a valid lens whose polynomial gives no trustworthy shape; f
//   and the affine part are kept and the shape is the equidistant seed
//   a2 = -1/3, a3 = 0, a4 = -1/45 (a warning is logged);
// - `Fitted`: the fitted shape, whose largest sampled error is at most 2 px.
// The principal point passed in is not changed. Every loop has a fixed
// length.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::exif {

inline constexpr std::string_view kFisheyeTarget = "corvane_lib::exif::xmp_camera_fisheye";

struct XmpFisheyeCalibration {
  std::vector<double> polynomial;  // p0, p1, ...
  double affine[4] = {0.0, 0.0, 0.0, 0.0};  // C, D, E, F
};

struct FisheyeFitted {
  double f = 0.0;
  common::ScaramuzzaShape shape;
  double fit_error_px = 0.0;
};
struct FisheyeSeeded {
  double f = 0.0;
  common::ScaramuzzaShape shape;  // the equidistant seed with the affine part
};
struct FisheyeUnusable {
  std::string message;
};
using FisheyeFit = std::variant<FisheyeFitted, FisheyeSeeded, FisheyeUnusable>;

FisheyeFit fit_fisheye(const XmpFisheyeCalibration& calibration, double cx, double cy,
                       double width, double height);

}  // namespace corvane::exif
