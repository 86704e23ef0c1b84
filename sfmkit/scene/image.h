// The photograph that one camera took in one frame, with its keypoints.
//
// The camera and frame pointers are bound by the owning reconstruction; the
// image's pose is its frame's pose composed with its camera's pose in the rig.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/frame.h"
#include "sfmkit/scene/point2d.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class Image {
 public:
  image_t ImageId() const { return image_id_; }
  void SetImageId(image_t image_id) { image_id_ = image_id; }

  // Path relative to the image folder, "/" between folders.
  const std::string& Name() const { return name_; }
  std::string& Name() { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  camera_t CameraId() const { return camera_id_; }
  bool HasCameraId() const { return camera_id_ != kInvalidCameraId; }
  // Requires a valid id and no bound camera.
  void SetCameraId(camera_t camera_id);

  frame_t FrameId() const { return frame_id_; }
  bool HasFrameId() const { return frame_id_ != kInvalidFrameId; }
  // Requires a valid id and no bound frame.
  void SetFrameId(frame_t frame_id);

  // The sensor and data id of this image in its frame.
  sensor_t SensorId() const { return sensor_t(SensorType::CAMERA, camera_id_); }
  data_t DataId() const { return data_t(SensorId(), image_id_); }

  // Binds the camera. Without a bound camera its id must be the image's;
  // with one bound, the image takes over the new camera's id.
  void SetCameraPtr(struct Camera* camera);
  void ResetCameraPtr() { camera_ptr_ = nullptr; }
  bool HasCameraPtr() const { return camera_ptr_ != nullptr; }
  struct Camera* CameraPtr() const;

  // As SetCameraPtr, for the frame.
  void SetFramePtr(class Frame* frame);
  void ResetFramePtr() { frame_ptr_ = nullptr; }
  bool HasFramePtr() const { return frame_ptr_ != nullptr; }
  class Frame* FramePtr() const;

  point2D_t NumPoints2D() const { return static_cast<point2D_t>(points2D_.size()); }
  point2D_t NumPoints3D() const { return num_points3D_; }

  // Throws std::out_of_range past the end.
  const struct Point2D& Point2D(point2D_t point2D_idx) const { return points2D_.at(point2D_idx); }
  struct Point2D& Point2D(point2D_t point2D_idx) { return points2D_.at(point2D_idx); }
  const std::vector<struct Point2D>& Points2D() const { return points2D_; }

  // Resizes the keypoint list and copies the positions; kept keypoints keep
  // their 3D points (use on images without keypoints).
  void SetPoints2D(const std::vector<Eigen::Vector2d>& points);
  // Requires an image without keypoints; counts the triangulated ones.
  void SetPoints2D(const std::vector<struct Point2D>& points);
  void SetPoint3DForPoint2D(point2D_t point2D_idx, point3D_t point3D_id);
  void ResetPoint3DForPoint2D(point2D_t point2D_idx);

  // Bound frame with a pose.
  bool HasPose() const;
  // True when the image's camera is the reference sensor of its frame's rig,
  // so that the frame's rig_from_world is the image's cam_from_world. Fails
  // when no frame, or no rig of the frame, is bound.
  bool HasTrivialFrame() const;
  Rigid3d CamFromWorld() const;
  // World position of the camera centre.
  Eigen::Vector3d ProjectionCenter() const;
  // Pixel of a world point; no value when the camera cannot project it.
  std::optional<Eigen::Vector2d> ProjectPoint(const Eigen::Vector3d& point3D) const;

 private:
  image_t image_id_ = kInvalidImageId;
  std::string name_;
  camera_t camera_id_ = kInvalidCameraId;
  struct Camera* camera_ptr_ = nullptr;
  frame_t frame_id_ = kInvalidFrameId;
  class Frame* frame_ptr_ = nullptr;
  point2D_t num_points3D_ = 0;
  std::vector<struct Point2D> points2D_;
};

}  // namespace sfmkit
