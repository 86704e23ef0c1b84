// One capture instant of a rig: the data (images, ...) taken at that instant
// and, once known, the rig's pose in the world.
#pragma once

#include <optional>
#include <ranges>
#include <set>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/types.h"
#include "sfmkit/sensor/rig.h"

namespace sfmkit {

class Frame {
 public:
  frame_t FrameId() const { return frame_id_; }
  void SetFrameId(frame_t frame_id) { frame_id_ = frame_id; }

  rig_t RigId() const { return rig_id_; }
  void SetRigId(rig_t rig_id) { rig_id_ = rig_id; }
  bool HasRigId() const { return rig_id_ != kInvalidRigId; }

  // The bound rig; fails when none is bound.
  Rig* RigPtr() const;
  void SetRigPtr(Rig* rig) { rig_ptr_ = rig; }
  void ResetRigPtr() { rig_ptr_ = nullptr; }
  bool HasRigPtr() const { return rig_ptr_ != nullptr; }

  // Data ids in ascending order; a repeated id is stored once.
  const std::set<data_t>& DataIds() const { return data_ids_; }
  std::set<data_t>& DataIds() { return data_ids_; }
  void AddDataId(const data_t& data_id) { data_ids_.insert(data_id); }
  bool HasDataId(const data_t& data_id) const { return data_ids_.count(data_id) > 0; }

  // The image ids of the frame: its CAMERA data ids, in data-id order.
  auto ImageIds() const {
    return data_ids_ |
           std::views::filter([](const data_t& d) { return d.sensor_id.type == SensorType::CAMERA; }) |
           std::views::transform([](const data_t& d) { return static_cast<image_t>(d.id); });
  }

  bool HasPose() const { return rig_from_world_.has_value(); }
  // The pose; fails when the frame has none.
  const Rigid3d& RigFromWorld() const;
  Rigid3d& RigFromWorld();
  const std::optional<Rigid3d>& MaybeRigFromWorld() const { return rig_from_world_; }
  void SetRigFromWorld(const Rigid3d& rig_from_world) { rig_from_world_ = rig_from_world; }
  void ResetPose() { rig_from_world_.reset(); }

  // The pose of one sensor of the rig: the frame pose for the reference
  // sensor, else sensor_from_rig * rig_from_world (throws
  // std::invalid_argument naming the rig and sensor when the sensor's pose in
  // the rig is unknown).
  Rigid3d SensorFromWorld(const sensor_t& sensor_id) const;

  // Sets the frame pose from the measured pose of one of its cameras, so that
  // composing that camera's sensor_from_rig with the frame pose gives it back.
  void SetPoseFromCamera(camera_t camera_id, const Rigid3d& cam_from_world);

 private:
  frame_t frame_id_ = kInvalidFrameId;
  std::set<data_t> data_ids_;
  std::optional<Rigid3d> rig_from_world_;
  rig_t rig_id_ = kInvalidRigId;
  Rig* rig_ptr_ = nullptr;
};

}  // namespace sfmkit
