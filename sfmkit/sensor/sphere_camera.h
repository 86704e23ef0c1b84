// Sphere-camera (equirectangular panorama) helpers: bearings of pixels, the
// observation record of the spherical bundle-adjustment residuals, and the
// reprojection of a panorama into perspective cube-face images.
//
// Bearings follow the SPHERE_CAMERA convention: (u, v) maps to
// (sin(2 pi u) cos(2 pi v), sin(2 pi v), cos(2 pi u) cos(2 pi v)); +Z is the
// panorama centre, +X a quarter turn to the right, +Y straight down.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/camera.h"
#include "sfmkit/sensor/bitmap.h"

namespace sfmkit {

// Noise models of the spherical residuals.
inline constexpr int kSpherePixelNoiseModel = 0;
inline constexpr int kSphereAngularNoiseModel = 1;

struct SphereObservation {
  // Unit bearing of the observed pixel.
  Eigen::Vector3d bearing = Eigen::Vector3d(0, 0, 1);
  // Unit vector perpendicular to the bearing, horizontal where possible.
  Eigen::Vector3d tangent1 = Eigen::Vector3d(1, 0, 0);
  // tangent1 x bearing.
  Eigen::Vector3d tangent2 = Eigen::Vector3d(0, 1, 0);
  // Factors applied to the residuals along the two tangents.
  double scale1 = 1;
  double scale2 = 1;
};

// Normalised spherical coordinates (u, v) of a direction, the inverse of
// `SphereBearing`: u = atan2(x, z) / 2 pi, v = atan2(y, hypot(x, z)) / 2 pi.
// No value for the zero (or a non-finite) direction.
std::optional<Eigen::Vector2d> SphereCoordinates(const Eigen::Vector3d& direction);

// The two tangent vectors of a unit bearing and, optionally,
// n = sqrt(bx^2 + bz^2) (the cosine of the latitude).
void SphereTangentBasis(const Eigen::Vector3d& bearing, Eigen::Vector3d* tangent1,
                        Eigen::Vector3d* tangent2, double* n = nullptr);

// The observation of a bearing (normalised first). Pixel noise model: the
// horizontal residual is scaled by focal / max(0.05, n), the vertical one by
// focal; angular noise model: both by focal; other modes keep 1.
SphereObservation MakeSphereObservation(const Eigen::Vector3d& bearing, double focal, int mode);

// The observation of a pixel of a SPHERE_CAMERA camera, with the pixels per
// radian along the equator as the focal.
SphereObservation SphereBearingFromImagePoint(const Camera& camera, const Eigen::Vector2d& pixel,
                                              int mode);

// Ry(yaw) * Rx(pitch) * Rz(roll), angles in degrees: turns a ray of a face
// camera into the sphere camera's frame.
Eigen::Matrix3d FaceRotationFromAngles(double yaw, double pitch, double roll);

// The six cube faces: 0 +Z (centre), 1 +X, 2 -Z (the seam), 3 -X, 4 up,
// 5 down.
std::unordered_map<int, Eigen::Matrix3d> SphereFaceRotations();

// Renders the face camera's view along `rotation` from the panorama: a
// bitmap of the face camera's size, grey or RGB like the panorama.
Bitmap RenderPerspectiveFace(const Camera& sphere_camera, const Bitmap& sphere_bitmap,
                             const Eigen::Matrix3d& rotation, const Camera& face_camera);

// Renders and writes one image per face id (repeated ids once) in parallel,
// named "<stem>_perspective_<id as 8 digits><extension>" after the panorama
// in `output_folder`. Returns the written paths indexed by face id (length
// largest id + 1); ids not requested, and faces that failed to render or
// write (logged), stay empty.
std::vector<std::string> RenderSphereFaces(const Camera& sphere_camera,
                                           const Bitmap& sphere_bitmap,
                                           const std::string& sphere_image_path,
                                           const Camera& face_camera,
                                           const std::string& output_folder,
                                           const std::vector<int>& image_ids,
                                           const std::unordered_map<int, Eigen::Matrix3d>& rotations);

}  // namespace sfmkit
