/*
 * Moves cameras and calibration groups to richer lens models while keeping the values they already
 * hold. One constant array fixes the order of the models, and the position lookups, the one-way
 * check and the choice of coefficients to seed all rest on it. A group is upgraded by building a
 * camera from it, upgrading that camera and copying model and parameters back, so the seeding
 * rules live in one place.
 */
#include "sfmkit/hsfm/calib/ladder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// The index is the rung, so the order decides what counts as an upgrade. LadderModelOfRung clamps
// to the literal 3, the last index here, which has to follow any change of length.
constexpr std::array<CameraModelId, 4> kLadder = {
    CameraModelId::kSimplePinhole, CameraModelId::kSimpleRadial, CameraModelId::kRadial,
    CameraModelId::kFrameBrown};

}  // namespace

int LadderPositionOfModel(CameraModelId model_id) {
  for (size_t i = 0; i < kLadder.size(); ++i) {
    if (kLadder[i] == model_id) return static_cast<int>(i);
  }
  return -1;
}

CameraModelId LadderModelOfRung(int32_t rung) {
  return kLadder[static_cast<size_t>(std::clamp(rung, 0, 3))];
}

bool UpgradeGroupModel(CalibrationGroup* group, CameraModelId target) {
  const int current = LadderPositionOfModel(group->model_id);
  // A target off the ladder has position -1, so the second test holds and the call returns false
  // instead of reaching the throwing check in Upgrade.
  if (current < 0 || current >= LadderPositionOfModel(target)) return false;
  // The upgrade works on a local camera and the group is written only after it returns, so a throw
  // leaves the group as it was.
  Camera camera = group->MakeCamera(group->camera_id);
  CameraModelLadder::Upgrade(&camera, target, group->prior);
  group->model_id = camera.model_id;
  group->params = camera.params;
  return true;
}

int CameraModelLadder::Rank(CameraModelId model_id) {
  const int position = LadderPositionOfModel(model_id);
  if (position >= 0) return position;
  const CameraParamLayout layout(model_id);
  // The richest feature is tested first: OPENCV has two radial coefficients but also tangential
  // ones, so it ranks 3, not 2.
  if (!layout.tangential.empty()) return 3;
  if (layout.radial.size() >= 2) return 2;
  if (layout.radial.size() == 1) return 1;
  return 0;
}

void CameraModelLadder::Upgrade(Camera* camera, CameraModelId to, const CalibrationPrior& prior) {
  if (to == camera->model_id) return;
  const int from_rank = LadderPositionOfModel(camera->model_id);
  const int to_rank = LadderPositionOfModel(to);
  THROW_CHECK(from_rank >= 0) << "Camera model " << CameraModelIdToName(camera->model_id)
                              << " is not on the hsfm ladder";
  THROW_CHECK(to_rank > from_rank) << "Upgrades are one-way: cannot move from "
                                   << CameraModelIdToName(camera->model_id) << " to "
                                   << CameraModelIdToName(to);
  const size_t num_params = CameraModelNumParams(to);
  camera->params.resize(num_params, 0.0);
  if (!camera->prior_params.empty()) {
    camera->prior_params.resize(num_params, std::numeric_limits<double>::quiet_NaN());
  }
  camera->model_id = to;

  auto set = [camera](int32_t pos, const std::optional<double>& value) {
    if (pos < 0 || static_cast<size_t>(pos) >= camera->params.size()) return;
    camera->params[static_cast<size_t>(pos)] = value.value_or(0.0);
  };
  // The old count comes from from_rank because model_id is already overwritten. Seeding starts
  // there so the prior cannot replace a coefficient the camera already holds: from SIMPLE_RADIAL
  // to FRAME_BROWN it is 1, and only k2 and k3 are set.
  const size_t n_old = CameraParamLayout(kLadder[static_cast<size_t>(from_rank)]).radial.size();
  const CameraParamLayout layout(to);
  const std::array<const std::optional<double>*, 3> radial_prior = {&prior.k1, &prior.k2,
                                                                    &prior.k3};
  for (size_t k = n_old; k < std::min<size_t>(layout.radial.size(), 3); ++k) {
    set(layout.radial[k], *radial_prior[k]);
  }
  // Only the top rung has tangential coefficients, so these two writes cannot overwrite earlier
  // values.
  if (layout.tangential.size() == 2) {
    set(layout.tangential[0], prior.p1);
    set(layout.tangential[1], prior.p2);
  }
}

}  // namespace sfmkit
