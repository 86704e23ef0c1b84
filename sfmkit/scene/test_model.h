// A small synthetic model shared by the tests of this folder: several camera
// models (a sphere camera among them), a two-camera rig, a rig without a
// reference sensor, posed and unposed frames, keypoints and tracks.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit::test {

inline Rigid3d MakePose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
  return Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t);
}

inline Image MakeImage(image_t image_id, camera_t camera_id, frame_t frame_id,
                       const std::string& name, size_t num_points2D) {
  Image image;
  image.SetImageId(image_id);
  image.SetCameraId(camera_id);
  image.SetFrameId(frame_id);
  image.SetName(name);
  std::vector<Eigen::Vector2d> points;
  for (size_t i = 0; i < num_points2D; ++i) {
    points.emplace_back(10.25 + 7.5 * i + image_id, 20.125 + 3.0 * i);
  }
  image.SetPoints2D(points);
  return image;
}

inline Frame MakeFrame(frame_t frame_id, rig_t rig_id, const std::vector<data_t>& data_ids) {
  Frame frame;
  frame.SetFrameId(frame_id);
  frame.SetRigId(rig_id);
  for (const data_t& data_id : data_ids) frame.AddDataId(data_id);
  return frame;
}

inline data_t CameraData(camera_t camera_id, image_t image_id) {
  return data_t(sensor_t(SensorType::CAMERA, camera_id), image_id);
}

// Cameras 1 SIMPLE_RADIAL, 2 PINHOLE, 3 SPHERE_CAMERA, 4 FULL_OPENCV.
// Rig 1: reference camera 1, camera 2 at a known pose, an IMU without pose.
// Rig 3: camera 3 alone. Rig 4: camera 4 alone. Rig 9: no sensors.
// Frames 1, 2 (rig 1, images 1-4), 3 (rig 3, image 5), 5 (rig 4, image 7)
// are posed and registered in that order; frame 4 (rig 3, image 6) is not.
// Points 1-4 have tracks over the registered images; point 5 has none.
inline Reconstruction MakeSyntheticModel() {
  Reconstruction model;
  Camera camera1 = Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 1000, 640, 480);
  camera1.params[3] = 0.1;
  model.AddCamera(camera1);
  model.AddCamera(Camera::CreateFromModelId(2, CameraModelId::kPinhole, 800.5, 320, 240));
  model.AddCamera(Camera::CreateFromModelId(3, CameraModelId::kSphereCamera, 1, 2000, 1000));
  Camera camera4 = Camera::CreateFromModelId(4, CameraModelId::kFullOpenCV, 900, 300, 200);
  for (size_t i = 4; i < camera4.params.size(); ++i) camera4.params[i] = 1e-3 * i;
  model.AddCamera(camera4);

  Rig rig1;
  rig1.SetRigId(1);
  rig1.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  rig1.AddSensor(sensor_t(SensorType::CAMERA, 2),
                 MakePose(0.1, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0.5, 0, 0.1)));
  rig1.AddSensor(sensor_t(SensorType::IMU, 1));
  model.AddRig(rig1);
  Rig rig3;
  rig3.SetRigId(3);
  rig3.AddRefSensor(sensor_t(SensorType::CAMERA, 3));
  model.AddRig(rig3);
  Rig rig4;
  rig4.SetRigId(4);
  rig4.AddRefSensor(sensor_t(SensorType::CAMERA, 4));
  model.AddRig(rig4);
  Rig rig9;
  rig9.SetRigId(9);
  model.AddRig(rig9);

  Frame frame1 = MakeFrame(1, 1, {CameraData(1, 1), CameraData(2, 2)});
  frame1.SetRigFromWorld(MakePose(0.2, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.1, 0.2, 5)));
  model.AddFrame(frame1);
  Frame frame2 = MakeFrame(2, 1, {CameraData(1, 3), CameraData(2, 4)});
  frame2.SetRigFromWorld(MakePose(-0.3, Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(-1, 0.3, 4)));
  model.AddFrame(frame2);
  Frame frame3 = MakeFrame(3, 3, {CameraData(3, 5)});
  frame3.SetRigFromWorld(MakePose(0.4, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0.7, -0.2, 1)));
  model.AddFrame(frame3);
  model.AddFrame(MakeFrame(4, 3, {CameraData(3, 6)}));
  Frame frame5 = MakeFrame(5, 4, {CameraData(4, 7)});
  frame5.SetRigFromWorld(MakePose(0.05, Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(0, 0, 6)));
  model.AddFrame(frame5);

  model.AddImage(MakeImage(1, 1, 1, "a/b/one.jpg", 4));
  model.AddImage(MakeImage(2, 2, 1, "a/two.jpg", 3));
  model.AddImage(MakeImage(3, 1, 2, "three.png", 4));
  model.AddImage(MakeImage(4, 2, 2, "four.jpg", 0));
  model.AddImage(MakeImage(5, 3, 3, "pano/five.jpg", 3));
  model.AddImage(MakeImage(6, 3, 4, "six.jpg", 2));
  model.AddImage(MakeImage(7, 4, 5, "seven.jpg", 2));

  auto track = [](std::vector<TrackElement> elements) {
    Track t;
    t.SetElements(std::move(elements));
    return t;
  };
  using Color = Eigen::Matrix<uint8_t, 3, 1>;
  model.AddPoint3D(Eigen::Vector3d(0.1, 0.2, 0.3), track({{1, 0}, {2, 0}, {3, 1}}),
                   Color(255, 0, 10));
  model.AddPoint3D(Eigen::Vector3d(-1, 2.5, 1e-20), track({{1, 1}, {3, 0}}), Color(1, 2, 3));
  model.AddPoint3D(Eigen::Vector3d(3, -2, 0.1), track({{5, 0}, {1, 3}, {7, 1}}),
                   Color(9, 8, 7));
  model.AddPoint3D(Eigen::Vector3d(0.5, 0.5, 0.5), track({{2, 2}, {5, 2}}), Color(0, 0, 0));
  Point3D lonely;
  lonely.xyz = Eigen::Vector3d(7, 8, 9);
  lonely.error = 0.75;
  model.AddPoint3DWithId(5, lonely);
  model.Point3D(1).error = 0.5;
  return model;
}

}  // namespace sfmkit::test
