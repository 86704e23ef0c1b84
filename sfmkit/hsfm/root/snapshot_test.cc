/*
 * Captures a snapshot of a small synthetic scene, changes the model in a specific way and checks
 * what Restore brings back, skips or removes. Most tests compare against a full copy or values
 * noted before the change, and the fixture gives each test a scene of its own.
 */
#include "sfmkit/hsfm/root/snapshot.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/testing/adjustment_scene.h"

namespace sfmkit {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Compares quaternion coefficients, so the same rotation with opposite sign would count as
// different; restored poses are copies and keep their sign.
void ExpectSamePose(const Rigid3d& a, const Rigid3d& b) {
  EXPECT_TRUE(a.rotation.coeffs().isApprox(b.rotation.coeffs(), 1e-15));
  EXPECT_TRUE(a.translation.isApprox(b.translation, 1e-15));
}

// Cameras, frame poses, rig sensor poses and point positions of `actual`
// equal those of `expected` wherever both hold the entity.
void ExpectSameGeometry(const Reconstruction& expected, const Reconstruction& actual) {
  for (const auto& [camera_id, camera] : expected.Cameras()) {
    EXPECT_EQ(actual.Camera(camera_id).model_id, camera.model_id);
    EXPECT_EQ(actual.Camera(camera_id).params, camera.params);
  }
  for (const auto& [frame_id, frame] : expected.Frames()) {
    // The flags must agree before the poses are read, as an unposed frame has none to compare.
    ASSERT_EQ(actual.Frame(frame_id).HasPose(), frame.HasPose()) << frame_id;
    if (frame.HasPose()) ExpectSamePose(actual.Frame(frame_id).RigFromWorld(), frame.RigFromWorld());
  }
  for (const auto& [rig_id, rig] : expected.Rigs()) {
    const auto& sensors = actual.Rig(rig_id).NonRefSensors();
    ASSERT_EQ(sensors.size(), rig.NonRefSensors().size());
    for (const auto& [sensor_id, pose] : rig.NonRefSensors()) {
      ASSERT_EQ(sensors.at(sensor_id).has_value(), pose.has_value());
      if (pose) ExpectSamePose(*sensors.at(sensor_id), *pose);
    }
  }
  for (const auto& [point3D_id, point3D] : expected.Points3D()) {
    // Points may have been deleted on one side, whereas cameras, frames and rigs are expected to
    // be present.
    if (actual.ExistsPoint3D(point3D_id)) {
      EXPECT_EQ(actual.Point3D(point3D_id).xyz, point3D.xyz);
    }
  }
}

class ReconstructionSnapshotTest : public ::testing::Test {
 protected:
  ReconstructionSnapshotTest() {
    AdjustmentSceneOptions options;
    options.num_single_frames = 6;
    options.num_points = 30;
    model_ = MakeAdjustmentScene(options);
    // Computed errors serve as the reference for those that Restore recalculates.
    model_.UpdatePoint3DErrors();
  }
  Reconstruction model_;
};

TEST_F(ReconstructionSnapshotTest, RestoresPerturbedGeometryAndCanRestoreTwice) {
  const Reconstruction before = model_;
  const ReconstructionSnapshot snapshot = ReconstructionSnapshot::Capture(model_);
  // Into the unchanged model: every value stays, only errors are recomputed.
  for (auto& [id, point3D] : model_.Points3D()) point3D.error = -1;
  // The errors were set to -1, so matching values afterwards can only come from the recomputation.
  snapshot.Restore(&model_);
  ExpectSameGeometry(before, model_);
  for (const auto& [id, point3D] : model_.Points3D()) {
    EXPECT_DOUBLE_EQ(point3D.error, before.Point3D(id).error);
  }

  // The second round shows that restoring does not use up or alter the snapshot.
  for (int round = 0; round < 2; ++round) {
    PerturbAdjustmentScene(AdjustmentPerturbation(), &model_);
    // Moves a sensor within its rig explicitly, so that the rig poses are certain to differ before
    // the restore.
    model_.Rig(3).SensorFromRig(sensor_t(SensorType::CAMERA, 4))->translation.x() += 0.5;
    snapshot.Restore(&model_);
    ExpectSameGeometry(before, model_);
    EXPECT_EQ(model_.RegFrameIds(), before.RegFrameIds());
  }
}

TEST_F(ReconstructionSnapshotTest, SkipsVanishedAndKeepsNewEntities) {
  const ReconstructionSnapshot snapshot = ReconstructionSnapshot::Capture(model_);
  const point3D_t deleted = model_.Points3D().begin()->first;
  model_.DeletePoint3D(deleted);
  // A point triangulated after the capture, from the first two images.
  Track track;
  track.AddElement(1, 0);
  track.AddElement(2, 0);
  // A 2D point refers to one 3D point at a time, so both observations are released before the new
  // track claims them.
  for (const TrackElement& el : track.Elements()) {
    const point3D_t old_id = model_.Image(el.image_id).Point2D(el.point2D_idx).point3D_id;
    if (model_.ExistsPoint3D(old_id)) model_.DeleteObservation(el.image_id, el.point2D_idx);
  }
  const Eigen::Vector3d new_xyz(0.1, 0.2, 0.3);
  const point3D_t added = model_.AddPoint3D(new_xyz, track);
  // The negative error shows later that points created after the capture are recomputed too,
  // although their positions are left alone.
  model_.Point3D(added).error = -1;

  snapshot.Restore(&model_);
  EXPECT_FALSE(model_.ExistsPoint3D(deleted));
  EXPECT_EQ(model_.Point3D(added).xyz, new_xyz);
  EXPECT_GT(model_.Point3D(added).error, 0);
}

TEST_F(ReconstructionSnapshotTest, FramePosedAfterCaptureLosesPoseAndRegistration) {
  // Frame 1 unposed at capture; frame 2 unposed and never registered.
  model_.DeRegisterFrame(1);
  // Both frames are unposed at capture, but only frame 1 is registered again below, which
  // separates losing the pose from losing the registration.
  model_.DeRegisterFrame(2);
  const ReconstructionSnapshot snapshot = ReconstructionSnapshot::Capture(model_);
  model_.Frame(1).SetRigFromWorld(Rigid3d());
  model_.RegisterFrame(1);
  model_.Frame(2).SetRigFromWorld(Rigid3d());
  const size_t num_registered = model_.NumRegFrames();

  snapshot.Restore(&model_);
  EXPECT_FALSE(model_.Frame(1).HasPose());
  EXPECT_FALSE(model_.Frame(2).HasPose());
  EXPECT_THAT(model_.RegFrameIds(), Not(Contains(frame_t{1})));
  // Frame 2 was not in the registered list, so the count falls by one and not by two.
  EXPECT_EQ(model_.NumRegFrames(), num_registered - 1);
  for (const frame_t frame_id : model_.RegFrameIds()) EXPECT_TRUE(model_.Frame(frame_id).HasPose());
}

TEST_F(ReconstructionSnapshotTest, CameraModelAndPriorParamsFollowTheRestoredLayout) {
  // Camera 1 is SIMPLE_RADIAL (4 parameters); it is upgraded to RADIAL (5).
  struct Case {
    size_t prior_size_after_upgrade;
    size_t expected_prior_size;
    bool last_is_nan;
  };
  // Covers a prior list longer than the restored 4 parameters, one shorter, and an empty one,
  // which must not be filled up.
  for (const Case& c : {Case{5, 4, false}, Case{3, 4, true}, Case{0, 0, false}}) {
    // Each case upgrades the camera, so it works on its own copy of the fixture's model.
    Reconstruction model = model_;
    const std::vector<double> params = model.Camera(1).params;
    ASSERT_EQ(params.size(), 4u);
    const ReconstructionSnapshot snapshot = ReconstructionSnapshot::Capture(model);
    Camera& camera = model.Camera(1);
    camera.model_id = CameraModelId::kRadial;
    camera.params = {params[0] * 1.1, params[1], params[2], params[3], 0.01};
    // The value 7 marks entries that must survive the resizing unchanged.
    camera.prior_params.assign(c.prior_size_after_upgrade, 7.0);

    snapshot.Restore(&model);
    EXPECT_EQ(model.Camera(1).model_id, CameraModelId::kSimpleRadial);
    EXPECT_EQ(model.Camera(1).params, params);
    const std::vector<double>& prior = model.Camera(1).prior_params;
    ASSERT_EQ(prior.size(), c.expected_prior_size);
    for (size_t i = 0; i < prior.size(); ++i) {
      if (c.last_is_nan && i + 1 == prior.size()) {
        // NaN is unequal to itself, so the padded entry needs isnan and not a comparison.
        EXPECT_TRUE(std::isnan(prior[i]));
      } else {
        EXPECT_EQ(prior[i], 7.0);
      }
    }
  }
}

TEST_F(ReconstructionSnapshotTest, RigLosesSensorAddedAfterCapture) {
  const ReconstructionSnapshot snapshot = ReconstructionSnapshot::Capture(model_);
  const sensor_t extra(SensorType::CAMERA, 9);
  // The rig existed at capture, so its sensor list is put back as a whole and the addition
  // disappears, unlike a new point, which would stay.
  model_.Rig(3).AddSensor(extra, Rigid3d());
  snapshot.Restore(&model_);
  EXPECT_FALSE(model_.Rig(3).HasSensor(extra));
  EXPECT_TRUE(model_.Rig(3).HasSensor(sensor_t(SensorType::CAMERA, 4)));
  EXPECT_EQ(model_.Rig(3).RefSensorId(), sensor_t(SensorType::CAMERA, 3));
  // Frames stay bound to the rebuilt rig.
  for (const auto& [frame_id, frame] : model_.Frames()) {
    if (frame.RigId() == 3) {
      // Comparing addresses shows that the rig was overwritten in place; a replaced object would
      // leave the frames with a stale pointer.
      EXPECT_EQ(frame.RigPtr(), &model_.Rig(3));
    }
  }
}

}  // namespace
}  // namespace sfmkit
