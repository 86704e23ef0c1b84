// Where a camera model keeps its named intrinsics, which of them a mask frees,
// and the lens family and normalising image radius of a model.
//
// The self-calibration never indexes a camera's parameter vector by position:
// it asks a `CameraParamLayout` for the focal length, principal point, radial
// and tangential coefficients. Every position of a model's parameter vector
// belongs to exactly one field of its layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sfmkit/scene/camera.h"
#include "sfmkit/sensor/models.h"

namespace sfmkit {

// One intrinsic as other parts look it up in a layout.
enum class IntrinsicSlot : int {
  kFocal = 0,
  kCx = 1,
  kCy = 2,
  kK1 = 3,
  kK2 = 4,
  kK3 = 5,
  kK4 = 6,
  kP1 = 7,
  kP2 = 8,
};

struct CameraParamLayout {
  // Builds the layout of the model; an unknown id throws the camera-model
  // table's domain error.
  explicit CameraParamLayout(CameraModelId model_id);

  // "f", or "fx" of two-focal models; -1 when absent.
  int32_t focal = -1;
  // "fy"; -1 for single-focal models.
  int32_t fy = -1;
  int32_t cx = -1;
  int32_t cy = -1;
  // k1, k2, k3, k4 as a gap-free run from k1 (at most 4 entries).
  std::vector<int32_t> radial;
  // p1 and p2, or empty.
  std::vector<int32_t> tangential;
  // SCARAMUZZA's "c"; -1 for every other model.
  int32_t affine_c = -1;
  // Everything else: unrecognised names in parameter order, then radial
  // candidates cut off by a gap, then a lone p1 or p2.
  std::vector<int32_t> other;

  // The slot's parameter position, or -1 (a two-focal model has no single
  // focal slot).
  int32_t IndexOfSlot(IntrinsicSlot slot) const;
};

// Which intrinsics of a camera are free in the coming adjustment.
struct IntrinsicsFreeMask {
  bool f = false;
  bool k1 = false;
  bool k2 = false;
  bool k3 = false;
  bool k4 = false;
  // Both principal-point coordinates.
  bool pp = false;
  // Both tangential coefficients.
  bool p1p2 = false;
  // SCARAMUZZA's affine "c".
  bool c = false;

  friend bool operator==(const IntrinsicsFreeMask&, const IntrinsicsFreeMask&) = default;
};

// The model's parameter names, split from the camera-model table and trimmed.
// Built once per model id for the life of the program (thread-safe); the
// returned reference stays valid.
const std::vector<std::string>& CameraModelParamNames(CameraModelId model_id);

// The parameter positions the mask frees for the camera, ascending. The focal
// length of a two-focal model is never freed.
std::vector<uint64_t> FreeIntrinsicIndices(const Camera& camera, const IntrinsicsFreeMask& mask);

enum class LensKind : int { kPerspective = 0, kFisheye = 1, kSphere = 2 };

// Sphere for SPHERE_CAMERA, fisheye for SCARAMUZZA, perspective otherwise.
LensKind LensKindOfModel(CameraModelId model_id);

// The image radius in pixels against which radial positions are normalised:
// half the shorter side for a fisheye, half the diagonal otherwise.
double NormalizingRadius(LensKind kind, uint64_t width, uint64_t height);

}  // namespace sfmkit
