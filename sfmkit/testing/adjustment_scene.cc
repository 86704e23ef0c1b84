/*
 * Builds a bundle-adjustment problem whose exact answer is known, then moves a model away from
 * that answer. MakeAdjustmentScene adds cameras, rigs and frames first, and notes for each frame
 * which images it will hold. It then draws the points, projects them through the poses stored in
 * the model, and adds images and points whose tracks index into the keypoint lists.
 * PerturbAdjustmentScene changes such a model in place, so a test that needs the truth must keep a
 * copy or build the scene again. Each function seeds its own generator, and the order of its draws
 * is part of the result.
 */
#include "sfmkit/testing/adjustment_scene.h"

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sfmkit/testing/synthetic_scene.h"

namespace sfmkit {
namespace {

constexpr uint64_t kWidth = 640;
constexpr uint64_t kHeight = 480;

Rig SingleSensorRig(rig_t rig_id, camera_t ref_camera_id) {
  Rig rig;
  rig.SetRigId(rig_id);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, ref_camera_id));
  return rig;
}

}  // namespace

Reconstruction MakeAdjustmentScene(const AdjustmentSceneOptions& options) {
  // One generator serves the points first and the keypoint noise after them. Changing num_points
  // therefore also changes the noise, even with the same seed.
  std::mt19937 rng(options.seed);
  std::uniform_real_distribution<double> uniform(-options.point_extent, options.point_extent);
  std::normal_distribution<double> noise(0, options.pixel_noise);

  Reconstruction model;
  Camera simple_radial =
      Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 700, kWidth, kHeight);
  simple_radial.params[3] = -0.05;
  model.AddCamera(simple_radial);
  Camera opencv = Camera::CreateFromModelId(2, CameraModelId::kOpenCV, 650, kWidth, kHeight);
  // Differs from the 650 set for the other focal length, so code that mixes up the two axes gives
  // visible errors.
  opencv.params[1] = 660;
  opencv.params[4] = 0.03;
  opencv.params[5] = -0.01;
  opencv.params[6] = 0.001;
  opencv.params[7] = -0.002;
  model.AddCamera(opencv);
  model.AddCamera(Camera::CreateFromModelId(3, CameraModelId::kPinhole, 720, kWidth, kHeight));
  Camera rig_radial =
      Camera::CreateFromModelId(4, CameraModelId::kSimpleRadial, 680, kWidth, kHeight);
  rig_radial.params[3] = 0.04;
  model.AddCamera(rig_radial);

  model.AddRig(SingleSensorRig(1, 1));
  model.AddRig(SingleSensorRig(2, 2));
  Rig rig = SingleSensorRig(3, 3);
  // The second camera sits 0.4 to the right, turned slightly inwards.
  const Rigid3d sensor_from_rig(
      Eigen::Quaterniond(Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitY())),
      Eigen::Vector3d(-0.4, 0, 0));
  // The pose maps rig to camera coordinates, hence the negative x offset: the camera centre in the
  // rig is -Rᵀt, about (0.3995, 0, -0.02).
  rig.AddSensor(sensor_t(SensorType::CAMERA, 4), sensor_from_rig);
  model.AddRig(rig);

  struct PlannedImage {
    image_t image_id;
    camera_t camera_id;
    frame_t frame_id;
  };
  // Images are planned here and built later because their keypoints need the points. The frames
  // already name these image ids, so both places must use the same numbers.
  std::vector<PlannedImage> planned;
  const int num_frames = options.num_single_frames + options.num_rig_frames;
  image_t next_image_id = 1;
  for (int i = 0; i < num_frames; ++i) {
    const frame_t frame_id = static_cast<frame_t>(i + 1);
    const double angle = 2 * M_PI * i / num_frames;
    // The height cycles through 0.5, 1 and 1.5 as i % 3 goes 0, 1, 2. With the default 18 frames
    // the angle step is 20 degrees.
    const Eigen::Vector3d eye(options.ring_radius * std::cos(angle),
                              options.ring_radius * std::sin(angle), 1 + 0.5 * (i % 3 - 1));
    Frame frame;
    frame.SetFrameId(frame_id);
    frame.SetRigFromWorld(LookAt(eye, Eigen::Vector3d::Zero()));
    if (i < options.num_single_frames) {
      const camera_t camera_id = i % 2 == 0 ? 1 : 2;
      // Rigs 1 and 2 share their number with their camera, so the camera id serves as the rig id.
      frame.SetRigId(camera_id);
      frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id), next_image_id));
      planned.push_back({next_image_id++, camera_id, frame_id});
    } else {
      frame.SetRigId(3);
      for (const camera_t camera_id : {3u, 4u}) {
        frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id), next_image_id));
        planned.push_back({next_image_id++, camera_id, frame_id});
      }
    }
    model.AddFrame(frame);
  }

  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < options.num_points; ++i) {
    points.emplace_back(uniform(rng), uniform(rng), uniform(rng));
  }
  std::vector<Track> tracks(points.size());
  for (const PlannedImage& plan : planned) {
    Image image;
    image.SetImageId(plan.image_id);
    image.SetCameraId(plan.camera_id);
    image.SetFrameId(plan.frame_id);
    image.SetName("image" + std::to_string(plan.image_id) + ".jpg");
    const Camera& camera = model.Camera(plan.camera_id);
    // Asking the frame for the sensor's pose covers both cases: camera 4 gets its offset within
    // the rig, and single cameras need no branch of their own.
    const Rigid3d cam_from_world =
        model.Frame(plan.frame_id).SensorFromWorld(sensor_t(SensorType::CAMERA, plan.camera_id));
    std::vector<Eigen::Vector2d> keypoints;
    for (size_t p = 0; p < points.size(); ++p) {
      const Eigen::Vector3d in_camera = cam_from_world * points[p];
      if (in_camera.z() <= 0) continue;
      const std::optional<Eigen::Vector2d> pixel = camera.ImgFromCam(in_camera);
      // The bounds are tested on the exact projection, before noise is added, so a stored keypoint
      // may lie slightly outside the image.
      if (!pixel || pixel->x() < 0 || pixel->y() < 0 || pixel->x() >= kWidth ||
          pixel->y() >= kHeight) {
        continue;
      }
      // The list's size before the push is the index the new keypoint will get, so this line must
      // stay ahead of push_back.
      tracks[p].AddElement(plan.image_id, static_cast<point2D_t>(keypoints.size()));
      keypoints.push_back(*pixel + Eigen::Vector2d(noise(rng), noise(rng)));
    }
    image.SetPoints2D(keypoints);
    model.AddImage(image);
  }
  for (size_t p = 0; p < points.size(); ++p) {
    // A point seen once has no depth constraint and is left out; its keypoint stays in the image
    // without a 3D point.
    if (tracks[p].Length() >= 2) model.AddPoint3D(points[p], tracks[p]);
  }
  return model;
}

void PerturbAdjustmentScene(const AdjustmentPerturbation& perturbation,
                            Reconstruction* reconstruction) {
  std::mt19937 rng(perturbation.seed);
  // Unit draws are scaled where they are used, so setting one amount to 0 still consumes its draws
  // and leaves the other perturbations as they were.
  std::normal_distribution<double> normal(0, 1);
  const auto random_vector = [&]() {
    return Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
  };
  for (const frame_t frame_id : reconstruction->RegFrameIds()) {
    Rigid3d& rig_from_world = reconstruction->Frame(frame_id).RigFromWorld();
    const Eigen::Vector3d axis = random_vector().normalized();
    const Eigen::Quaterniond delta(Eigen::AngleAxisd(perturbation.rotation * normal(rng), axis));
    // The rotation is applied on the rig's side and the translation is not turned with it, so the
    // camera centre moves too: 0.01 rad at a distance of about 6 shifts it by up to 0.06.
    // Normalizing keeps rounding from building up in the quaternion.
    rig_from_world.rotation = (delta * rig_from_world.rotation).normalized();
    rig_from_world.translation += perturbation.translation * random_vector();
  }
  for (auto& [point3D_id, point3D] : reconstruction->Points3D()) {
    point3D.xyz += perturbation.point * random_vector();
  }
  for (auto& [camera_id, camera] : reconstruction->Cameras()) {
    for (const size_t idx : camera.FocalLengthIdxs()) {
      // Each focal parameter draws its own factor, so two focal lengths of one camera drift apart.
      // A draw of 1 with the default 0.02 turns 700 into 714.
      camera.params[idx] *= 1 + perturbation.focal_relative * normal(rng);
    }
    const std::span<const size_t> extra = camera.ExtraParamsIdxs();
    // The radial coefficients: the first extra parameter of the radial
    // models, the first two of OPENCV.
    const size_t num_radial = camera.model_id == CameraModelId::kOpenCV ? 2 : 1;
    // The minimum covers models without extra parameters, such as PINHOLE, where the loop does not
    // run. The tangential terms of OPENCV are left alone.
    for (size_t i = 0; i < std::min(num_radial, extra.size()); ++i) {
      camera.params[extra[i]] += perturbation.distortion * normal(rng);
    }
  }
}

}  // namespace sfmkit
