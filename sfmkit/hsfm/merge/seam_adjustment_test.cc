/*
 * Checks how fused group calibrations land in cameras, on models that hold cameras only, without
 * images or points. A table drives the fused path through model upgrades, fallback to priors and
 * cameras that must keep their model. A second test covers the group that was never fused, where
 * the log output and the untouched cameras are both part of the expected result.
 */
#include "sfmkit/hsfm/merge/seam_adjustment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;

Camera MakeCamera(camera_t camera_id, CameraModelId model_id, std::vector<double> params) {
  Camera camera;
  camera.camera_id = camera_id;
  camera.model_id = model_id;
  camera.width = 1000;
  camera.height = 800;
  camera.params = std::move(params);
  return camera;
}

// One camera in one group, fused (provenance 3) at the group's model.
struct Case {
  std::string name;
  Camera camera;
  CameraModelId group_model;
  std::vector<double> group_params;
  CalibrationPrior prior;
  CameraModelId expected_model;
  std::vector<double> expected_params;
  // True just when the case's prior carries a focal length, whatever focal value the camera ends
  // up with.
  bool expected_prior_focal;
};

TEST(ApplyFusedCalibrations, ClimbsTheLadderAndCopiesTheSharedSlots) {
  CalibrationPrior radial_prior;
  radial_prior.f = 1200;
  // Differs from the fused -0.05 used in other cases, so an expected -0.1 can only have come from
  // the prior.
  radial_prior.k1 = -0.1;
  radial_prior.k2 = 0.03;
  // Input values differ from the group's in every shared slot, so a missed copy shows. In the
  // kOpenCV case the group supplies just cx, cy and k1: 500 becomes 510, 400 becomes 390 and 0.01
  // becomes -0.05, while the other five numbers stay.
  const std::vector<Case> cases = {
      {"SIMPLE_RADIAL upgraded to RADIAL takes f, cx, cy, k1 and k2",
       MakeCamera(1, CameraModelId::kSimpleRadial, {900, 500, 400, 0.01}),
       CameraModelId::kRadial, {1000, 510, 390, -0.05, 0.02}, {}, CameraModelId::kRadial,
       {1000, 510, 390, -0.05, 0.02}, false},
      {"fused parameters too short fall back to the prior",
       MakeCamera(1, CameraModelId::kSimpleRadial, {900, 500, 400, 0.01}),
       CameraModelId::kRadial, {1000, 510, 390}, radial_prior, CameraModelId::kRadial,
       {1000, 510, 390, -0.1, 0.03}, true},
      {"a camera off the ladder keeps its model; two-focal fx, fy and unshared slots stay",
       MakeCamera(1, CameraModelId::kOpenCV, {900, 905, 500, 400, 0.01, 0.002, 0.003, 0.004}),
       CameraModelId::kSimpleRadial, {1000, 510, 390, -0.05}, {}, CameraModelId::kOpenCV,
       {900, 905, 510, 390, -0.05, 0.002, 0.003, 0.004}, false},
      {"a camera above the group's model is not moved down",
       MakeCamera(1, CameraModelId::kRadial, {900, 500, 400, 0.01, 0.02}),
       CameraModelId::kSimpleRadial, {1000, 510, 390, -0.05}, {}, CameraModelId::kRadial,
       {1000, 510, 390, -0.05, 0.02}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconstruction model;
    model.AddCamera(c.camera);
    CalibrationGroups groups;
    // The lookup goes from camera id to group index to map entry, so this key, group_id and the
    // value in camera_index below must agree.
    CalibrationGroup& group = groups.groups[7];
    group.group_id = 7;
    group.model_id = c.group_model;
    group.params = c.group_params;
    group.prior = c.prior;
    group.provenance = 3;
    groups.camera_index[1] = 7;
    LogCapture log;
    ApplyFusedCalibrations(groups, &model);
    EXPECT_TRUE(log.Warnings().empty());
    const Camera& camera = model.Camera(1);
    EXPECT_EQ(camera.model_id, c.expected_model);
    // Exact comparison of doubles works because values are copied, not computed.
    EXPECT_EQ(camera.params, c.expected_params);
    EXPECT_EQ(camera.has_prior_focal_length, c.expected_prior_focal);
  }
}

// Two cameras of a group that was never fused keep their values and give one
// warning; a camera in no group is left alone.
TEST(ApplyFusedCalibrations, UnfusedGroupWarnsOnceAndChangesNothing) {
  Reconstruction model;
  const Camera first = MakeCamera(1, CameraModelId::kSimpleRadial, {900, 500, 400, 0.01});
  const Camera second = MakeCamera(2, CameraModelId::kSimpleRadial, {950, 501, 401, 0.02});
  const Camera outside = MakeCamera(3, CameraModelId::kSimplePinhole, {800, 500, 400});
  model.AddCamera(first);
  model.AddCamera(second);
  model.AddCamera(outside);
  CalibrationGroups groups;
  CalibrationGroup& group = groups.groups[4];
  group.group_id = 4;
  group.model_id = CameraModelId::kRadial;
  // Usable parameters that differ from both cameras, so the provenance alone must be what prevents
  // the copy.
  group.params = {1000, 510, 390, -0.05, 0.02};
  // The highest value still treated as unfused; the table above uses 3, the first on the other
  // side.
  group.provenance = 2;
  groups.camera_index[1] = 4;
  groups.camera_index[2] = 4;
  LogCapture log;
  ApplyFusedCalibrations(groups, &model);
  // Comparing the whole list checks the count as well as the text: a warning per camera would give
  // two entries.
  EXPECT_EQ(log.Warnings(),
            std::vector<std::string>{
                "dorvik reconcile: group 4 was never fused (no proposal survived), so its "
                "clusters keep their own calibration and are merged unreconciled"});
  EXPECT_EQ(model.Camera(1), first);
  EXPECT_EQ(model.Camera(2), second);
  // Camera 3 has no entry in camera_index, so it also must not add a warning.
  EXPECT_EQ(model.Camera(3), outside);
}

}  // namespace
}  // namespace sfmkit
