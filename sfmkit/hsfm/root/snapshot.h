// A value copy of the adjustable geometry of a reconstruction: every
// camera's model and parameters, every frame's optional pose, every rig's
// sensor poses and every 3D point's position. A stage that may make the
// model worse captures one before it changes anything and restores it when
// the change is to be undone.
//
// The snapshot holds no references into the reconstruction: between capture
// and restore the model may gain or lose cameras, frames, rigs and points.
// Restore writes back only what still exists and leaves entities created
// since the capture as they are. Images, 2D points, tracks, colours, the
// registered-frame list (except as below), camera sizes and prior flags are
// not captured.
//
// A registered frame that is left without a pose by the restore (it was
// unposed at capture and posed since) is deregistered, so that no registered
// frame lacks a pose. Restore ends by recomputing every point's error.
#pragma once

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/models.h"

namespace sfmkit {

class ReconstructionSnapshot {
 public:
  static ReconstructionSnapshot Capture(const Reconstruction& reconstruction);

  // Writes the captured values back; the snapshot stays unchanged and may be
  // restored again.
  void Restore(Reconstruction* reconstruction) const;

 private:
  std::unordered_map<camera_t, std::vector<double>> camera_params_;
  std::unordered_map<camera_t, CameraModelId> camera_models_;
  std::unordered_map<frame_t, std::optional<Rigid3d>> frame_poses_;
  std::unordered_map<rig_t, std::map<sensor_t, std::optional<Rigid3d>>> rig_sensor_poses_;
  std::unordered_map<point3D_t, Eigen::Vector3d> point_positions_;
};

}  // namespace sfmkit
