/*
 * Binds an image to its camera and frame and derives pose and projection from them. An id is set
 * first and the pointer second; rebinding moves the id along, so the two agree at the time of
 * binding. Pose queries ask the bound frame for the pose of this image's camera sensor, and
 * projection passes the transformed point on to the bound camera. The keypoint setters maintain
 * num_points3D_ next to the keypoints.
 */
#include "sfmkit/scene/image.h"

#include "sfmkit/sensor/sphere_camera.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

void Image::SetCameraId(camera_t camera_id) {
  THROW_CHECK_NE(camera_id, kInvalidCameraId);
  THROW_CHECK(!HasCameraPtr());
  camera_id_ = camera_id;
}

void Image::SetFrameId(frame_t frame_id) {
  THROW_CHECK_NE(frame_id, kInvalidFrameId);
  THROW_CHECK(!HasFramePtr());
  frame_id_ = frame_id;
}

void Image::SetCameraPtr(struct Camera* camera) {
  THROW_CHECK_NOTNULL(camera);
  THROW_CHECK_NE(camera->camera_id, kInvalidCameraId);
  if (!HasCameraPtr()) {
    THROW_CHECK_EQ(camera->camera_id, camera_id_);
  } else {
    camera_id_ = camera->camera_id;
  }
  camera_ptr_ = camera;
}

struct Camera* Image::CameraPtr() const { return THROW_CHECK_NOTNULL(camera_ptr_); }

void Image::SetFramePtr(class Frame* frame) {
  THROW_CHECK_NOTNULL(frame);
  THROW_CHECK_NE(frame->FrameId(), kInvalidFrameId);
  if (!HasFramePtr()) {
    THROW_CHECK_EQ(frame->FrameId(), frame_id_);
  } else {
    frame_id_ = frame->FrameId();
  }
  frame_ptr_ = frame;
}

class Frame* Image::FramePtr() const { return THROW_CHECK_NOTNULL(frame_ptr_); }

void Image::SetPoints2D(const std::vector<Eigen::Vector2d>& points) {
  points2D_.resize(points.size());
  for (size_t i = 0; i < points.size(); ++i) points2D_[i].xy = points[i];
}

void Image::SetPoints2D(const std::vector<struct Point2D>& points) {
  THROW_CHECK(points2D_.empty());
  points2D_ = points;
  num_points3D_ = 0;
  for (const struct Point2D& point : points2D_) {
    if (point.HasPoint3D()) num_points3D_ += 1;
  }
}

void Image::SetPoint3DForPoint2D(point2D_t point2D_idx, point3D_t point3D_id) {
  THROW_CHECK_NE(point3D_id, kInvalidPoint3DId);
  struct Point2D& point = points2D_.at(point2D_idx);
  // The counter rises when the keypoint had no 3D point; replacing point 10 by 11 leaves it as it
  // was. An index past the end throws above, before anything changes.
  if (!point.HasPoint3D()) num_points3D_ += 1;
  point.point3D_id = point3D_id;
}

void Image::ResetPoint3DForPoint2D(point2D_t point2D_idx) {
  struct Point2D& point = points2D_.at(point2D_idx);
  // A keypoint without a 3D point is left alone, so a repeated reset cannot lower the counter
  // twice.
  if (point.HasPoint3D()) {
    point.point3D_id = kInvalidPoint3DId;
    num_points3D_ -= 1;
  }
}

bool Image::HasPose() const { return frame_ptr_ != nullptr && frame_ptr_->HasPose(); }

bool Image::HasTrivialFrame() const { return FramePtr()->RigPtr()->IsRefSensor(SensorId()); }

Rigid3d Image::CamFromWorld() const { return FramePtr()->SensorFromWorld(SensorId()); }

Eigen::Vector3d Image::ProjectionCenter() const {
  // For x_cam = R x + t the centre solves R x + t = 0, and -R^T t is the translation of the
  // inverse.
  return Inverse(CamFromWorld()).translation;
}

std::optional<Eigen::Vector2d> Image::ProjectPoint(const Eigen::Vector3d& point3D) const {
  THROW_CHECK(HasCameraPtr());
  const Eigen::Vector3d cam_point = CamFromWorld() * point3D;
  if (camera_ptr_->model_id == CameraModelId::kSphereCamera) {
    // The sphere model maps spherical coordinates, not camera-frame points:
    // every direction has a pixel, only the camera centre has none.
    const std::optional<Eigen::Vector2d> uv = SphereCoordinates(cam_point);
    if (!uv) return std::nullopt;
    // Appends 1, as the camera takes a three-vector: (u, v, 1).
    return camera_ptr_->ImgFromCam(uv->homogeneous());
  }
  return camera_ptr_->ImgFromCam(cam_point);
}

}  // namespace sfmkit
