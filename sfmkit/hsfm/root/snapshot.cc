/*
 * Copies the geometry of a reconstruction into maps keyed by id and writes it back on request.
 * Restore looks each id up again in the current model and skips those that are gone. Cameras,
 * frames, rigs and points come first; only then can frames left without a pose be found and the
 * errors be recomputed.
 */
#include "sfmkit/hsfm/root/snapshot.h"

#include <limits>

namespace sfmkit {

ReconstructionSnapshot ReconstructionSnapshot::Capture(const Reconstruction& reconstruction) {
  ReconstructionSnapshot snapshot;
  snapshot.camera_params_.reserve(reconstruction.NumCameras());
  snapshot.camera_models_.reserve(reconstruction.NumCameras());
  for (const auto& [camera_id, camera] : reconstruction.Cameras()) {
    snapshot.camera_params_.emplace(camera_id, camera.params);
    snapshot.camera_models_.emplace(camera_id, camera.model_id);
  }
  snapshot.frame_poses_.reserve(reconstruction.NumFrames());
  for (const auto& [frame_id, frame] : reconstruction.Frames()) {
    // An unposed frame is stored as an empty optional, so that Restore can tell it from a frame
    // created later.
    snapshot.frame_poses_.emplace(frame_id, frame.MaybeRigFromWorld());
  }
  snapshot.rig_sensor_poses_.reserve(reconstruction.NumRigs());
  for (const auto& [rig_id, rig] : reconstruction.Rigs()) {
    snapshot.rig_sensor_poses_.emplace(rig_id, rig.NonRefSensors());
  }
  snapshot.point_positions_.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    snapshot.point_positions_.emplace(point3D_id, point3D.xyz);
  }
  return snapshot;
}

void ReconstructionSnapshot::Restore(Reconstruction* reconstruction) const {
  for (const auto& [camera_id, params] : camera_params_) {
    if (!reconstruction->ExistsCamera(camera_id)) continue;
    Camera& camera = reconstruction->Camera(camera_id);
    if (const auto it = camera_models_.find(camera_id); it != camera_models_.end()) {
      // Model and parameters are restored together, since the model determines how many parameters
      // there are and what they mean.
      camera.model_id = it->second;
    }
    camera.params = params;
    // Priors follow the restored layout: surplus entries go, missing ones
    // are unknown.
    if (!camera.prior_params.empty()) {
      // With 4 restored parameters, 5 priors are cut to 4 and 3 gain one NaN; an empty list stays
      // empty.
      camera.prior_params.resize(params.size(), std::numeric_limits<double>::quiet_NaN());
    }
  }

  for (const auto& [frame_id, pose] : frame_poses_) {
    if (!reconstruction->ExistsFrame(frame_id)) continue;
    Frame& frame = reconstruction->Frame(frame_id);
    if (pose.has_value()) {
      frame.SetRigFromWorld(*pose);
    } else {
      frame.ResetPose();
    }
  }

  for (const auto& [rig_id, sensors] : rig_sensor_poses_) {
    if (!reconstruction->ExistsRig(rig_id)) continue;
    Rig& rig = reconstruction->Rig(rig_id);
    // Rebuilt in place, so that frames pointing at the rig stay bound.
    Rig restored;
    restored.SetRigId(rig.RigId());
    if (rig.RefSensorId() != kInvalidSensorId) restored.AddRefSensor(rig.RefSensorId());
    for (const auto& [sensor_id, sensor_from_rig] : sensors) {
      // The current reference sensor is kept, so a captured sensor that has become the reference
      // is not added a second time.
      if (!restored.IsRefSensor(sensor_id)) restored.AddSensor(sensor_id, sensor_from_rig);
    }
    rig = std::move(restored);
  }

  for (const auto& [point3D_id, xyz] : point_positions_) {
    if (reconstruction->ExistsPoint3D(point3D_id)) reconstruction->Point3D(point3D_id).xyz = xyz;
  }

  // A frame posed after the capture lost its pose above; registered without
  // a pose it would break every later projection, so it leaves the model.
  std::vector<frame_t> unposed;
  // Ids are gathered first because deregistering changes the list being iterated.
  for (const frame_t frame_id : reconstruction->RegFrameIds()) {
    if (!reconstruction->Frame(frame_id).HasPose()) unposed.push_back(frame_id);
  }
  for (const frame_t frame_id : unposed) reconstruction->DeRegisterFrame(frame_id);

  reconstruction->UpdatePoint3DErrors();
}

}  // namespace sfmkit
