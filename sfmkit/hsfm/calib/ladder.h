// The four-rung camera-model ladder of the self-calibration: SIMPLE_PINHOLE,
// SIMPLE_RADIAL, RADIAL, FRAME_BROWN. The models share the prefix f, cx, cy,
// k1, k2, so a camera climbs one way, keeping every value in place, as the
// data earn each new coefficient.
#pragma once

#include "sfmkit/scene/camera.h"
#include "sfmkit/sensor/models.h"

namespace sfmkit {

struct CalibrationPrior;
struct CalibrationGroup;

class CameraModelLadder {
 public:
  // The rung 0..3 of a model: the ladder models by position, any other model
  // by its layout (3 with tangential coefficients, else 2 with two or more
  // radial ones, 1 with one, else 0).
  static int Rank(CameraModelId model_id);

  // Moves the camera up to the ladder model `to`: new coefficients are seeded
  // from the prior's k1..k3, p1, p2 (or 0), new prior parameters are NaN.
  // No change when `to` is the camera's model. Throws std::invalid_argument,
  // leaving the camera unchanged, when the camera's model is not on the
  // ladder or `to` is not above it.
  static void Upgrade(Camera* camera, CameraModelId to, const CalibrationPrior& prior);
};

// The ladder model of a rung 0..3 (FRAME_BROWN above 3).
CameraModelId LadderModelOfRung(int32_t rung);
// The position of a model on the ladder, -1 when it is not on it.
int LadderPositionOfModel(CameraModelId model_id);

// Moves the group's model up to `target` (a ladder model) through a camera
// of the group, when its current model is on the ladder and lower; new
// coefficients are seeded from the group's prior. True when it moved.
bool UpgradeGroupModel(CalibrationGroup* group, CameraModelId target);

}  // namespace sfmkit
