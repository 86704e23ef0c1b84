// A hand-made model for the tests of the root refinement's point choice:
// one PINHOLE camera (800 x 800, focal 400, principal point at the centre),
// image 1 in a registered frame at the identity pose, image 2 posed but not
// registered, images 3.. in unposed, unregistered frames. Every image holds
// the same number of 2D points, bound one by one as points are added.
#pragma once

#include <vector>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit::test {

class PointChoiceScene {
 public:
  explicit PointChoiceScene(int num_images = 42, int num_points2D = 800) {
    model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 400, 800, 800));
    Rig rig;
    rig.SetRigId(1);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
    model.AddRig(rig);
    for (int i = 1; i <= num_images; ++i) {
      const auto id = static_cast<uint32_t>(i);
      Frame frame;
      frame.SetFrameId(id);
      frame.SetRigId(1);
      frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), id));
      if (i <= 2) frame.SetRigFromWorld(Rigid3d());
      model.AddFrame(frame);
      Image image;
      image.SetImageId(id);
      image.SetCameraId(1);
      image.SetFrameId(id);
      image.SetName("image" + std::to_string(i));
      image.SetPoints2D(std::vector<Eigen::Vector2d>(num_points2D, Eigen::Vector2d::Zero()));
      model.AddImage(image);
    }
    model.RegisterFrame(1);
    next_index_.assign(num_images + 1, 0);
  }

  // A point at depth 5 that projects to (x, y) in the posed images, observed
  // there with the keypoint `offset` pixels to the right, in image 1 and
  // then in the next images up to `track_length` observations.
  point3D_t AddPoint(double x, double y, double offset = 0, int track_length = 2) {
    const Eigen::Vector3d xyz((x - 400) / 400 * 5, (y - 400) / 400 * 5, 5);
    Track track;
    for (int i = 1; i <= track_length; ++i) {
      const auto image_id = static_cast<image_t>(i);
      const point2D_t idx = next_index_[i]++;
      model.Image(image_id).Point2D(idx).xy = Eigen::Vector2d(x + offset, y);
      track.AddElement(image_id, idx);
    }
    return model.AddPoint3D(xyz, track);
  }

  Reconstruction model;

 private:
  std::vector<point2D_t> next_index_;
};

}  // namespace sfmkit::test
