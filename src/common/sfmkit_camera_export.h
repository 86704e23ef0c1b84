// The engine's camera models evaluated by the application, and the camera
// file written for exported models.
//
// - `camera_from_world` moves a world point into a camera's frame with an
//   image's camera-from-world pose (quaternion scalar first, any length;
//   one of length at most 2^-52 counts as the identity).
// - `project_to_image` maps a camera-frame point to pixels with the
//   camera's model. Parameters are looked up by key
//   (`camera_model_has_parameter`); a missing one counts 0 for the
//   perspective kinds, while a Scaramuzza camera needs all nine. Every case
//   the model cannot evaluate (a point on or behind the image plane, a
//   vanishing rational denominator, a spherical camera, a ray beyond 110
//   degrees, no root of the Scaramuzza radius) gives no projection; it
//   never fails. `CameraProjection` resolves the keys once for many points
//   of one camera with the same results.
// - `rewrite_camera_models` writes a cameras.bin in which every
//   perspective camera is expressed in FULL_OPENCV, so an exporter needs to
//   know one model. SCARAMUZZA cameras, and FRAME_BROWN_FULL cameras whose
//   k4 is not 0 (a numerator term of r^8, which FULL_OPENCV cannot hold),
//   keep their own model; a spherical camera refuses the whole file. The
//   file is written whole under a temporary name and renamed into place, so
//   a failure leaves any earlier file as it was.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>

#include "src/common/binary_reader.h"
#include "src/common/orderings.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

inline constexpr std::string_view kCameraExportTarget = "corvane_lib::common::sfmkit_camera_export";

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;

// R(quaternion) * point + translation.
Vec3 camera_from_world(const std::array<double, 4>& quaternion, const Vec3& translation,
                       const Vec3& point);
// The same with the rotation already made (`rotation_matrix`), for many
// points of one pose.
Vec3 camera_from_world_rotated(const RotationMatrix& rotation, const Vec3& translation,
                               const Vec3& point);

// The pixel position of the camera-frame `point`, or none.
std::optional<Vec2> project_to_image(const CameraIntrinsics& camera, const Vec3& point);

// One camera's projection with its parameters looked up once.
class CameraProjection {
 public:
  explicit CameraProjection(const CameraIntrinsics& camera);
  std::optional<Vec2> project(const Vec3& point) const;

 private:
  CameraModel model_;
  // fx, fy, cx, cy, k1..k6, p1, p2 for the perspective kinds (0 when
  // missing); f, cx, cy, a2, a3, a4, c, d, e for Scaramuzza.
  std::array<double, 12> values_{};
  bool complete_ = true;  // Scaramuzza: all nine parameters present
};

// Reads `source` (a cameras.bin) and writes its cameras to `destination` in
// the export's models. Fails with the reader's errors, the spherical-camera
// refusal or the file system's error; then `destination` is not changed.
std::expected<void, FileIoError> rewrite_camera_models(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination);

}  // namespace corvane::common
