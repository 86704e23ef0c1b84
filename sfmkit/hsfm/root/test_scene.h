// Test models of the root refinement.
//
// PointChoiceScene, a hand-made model for the tests of the point choice:
// one PINHOLE camera (800 x 800, focal 400, principal point at the centre),
// image 1 in a registered frame at the identity pose, image 2 posed but not
// registered, images 3.. in unposed, unregistered frames. Every image holds
// the same number of 2D points, bound one by one as points are added.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/calib/ladder.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/testing/mapper_scene.h"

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

// A merged model for the round tests: the posed, registered ring of
// MakeMapperScene (one camera per frame, cameras used round-robin) with its
// true points and tracks.
inline Reconstruction MakeRingModel(int num_frames, int num_points, int num_cameras,
                                    CameraModelId model, const std::vector<double>& params) {
  MapperSceneOptions options;
  options.num_frames = num_frames;
  options.num_points = num_points;
  options.num_cameras = num_cameras;
  options.camera_model = model;
  options.camera_params = params;
  return MakeMapperScene(options).truth;
}

// Gives the camera a new model and parameters and replaces the keypoints of
// its images by the projections of their points through it, plus Gaussian
// noise of `noise` pixels.
inline void ReprojectCamera(camera_t camera_id, CameraModelId model,
                            const std::vector<double>& params, double noise, uint32_t seed,
                            Reconstruction* reconstruction) {
  Camera& camera = reconstruction->Camera(camera_id);
  camera.model_id = model;
  camera.params = params;
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  for (const auto& [point3D_id, point3D] : reconstruction->Points3D()) {
    for (const TrackElement& element : point3D.track.Elements()) {
      Image& image = reconstruction->Image(element.image_id);
      if (image.CameraId() != camera_id) continue;
      const std::optional<Eigen::Vector2d> xy = camera.ImgFromCam(image.CamFromWorld() * point3D.xyz);
      if (!xy) continue;
      image.Point2D(element.point2D_idx).xy = *xy + Eigen::Vector2d(gauss(rng), gauss(rng));
    }
  }
  reconstruction->UpdatePoint3DErrors();
}

// The calibration groups of the model's cameras as the merge hands them on:
// every group fused (provenance 3) at its camera's model and parameters.
inline CalibrationGroups FusedGroupsOf(const Reconstruction& reconstruction,
                                       const CalibGateOptions& options) {
  CalibrationGroups groups =
      BuildCalibrationGroups(reconstruction.Cameras(), reconstruction.Images(), options);
  for (auto& [group_id, group] : groups.groups) {
    const Camera& camera = reconstruction.Camera(group.camera_id);
    group.model_id = camera.model_id;
    group.params = camera.params;
    group.saved_params = camera.params;
    group.rung = CameraModelLadder::Rank(camera.model_id);
    group.provenance = 3;
  }
  return groups;
}

// Gates under which a ring group frees focal, k1 and k2 as its images
// allow, while k3 and the principal point stay shut.
inline void OpenRoundGates(CalibGateOptions* gates) {
  gates->gate_max_reproj_error_px = 0;
  gates->k1_gate_D_r = gates->k2_gate_D_r = -1;
  gates->k1_gate_max_radial_gap = gates->k2_gate_max_radial_gap = 1.0;
  gates->k3_gate_D_r = 2;
  gates->pp_gate_D_pp = 2;
}

// The same frames (with their poses), images, cameras and points (positions
// and track lengths) in both models, poses and points within `tolerance`
// (0: bit for bit).
inline void ExpectSameGeometry(const Reconstruction& expected, const Reconstruction& actual,
                               double tolerance = 0) {
  for (const auto& [camera_id, camera] : expected.Cameras()) {
    ASSERT_TRUE(actual.ExistsCamera(camera_id));
    EXPECT_EQ(actual.Camera(camera_id).model_id, camera.model_id);
    EXPECT_EQ(actual.Camera(camera_id).params, camera.params);
  }
  ASSERT_EQ(actual.NumRegFrames(), expected.NumRegFrames());
  ASSERT_EQ(actual.NumImages(), expected.NumImages());
  for (const auto& [frame_id, frame] : expected.Frames()) {
    ASSERT_TRUE(actual.ExistsFrame(frame_id));
    ASSERT_EQ(actual.Frame(frame_id).HasPose(), frame.HasPose());
    if (!frame.HasPose()) continue;
    const Rigid3d& pose = actual.Frame(frame_id).RigFromWorld();
    EXPECT_LE((pose.translation - frame.RigFromWorld().translation).norm(), tolerance);
    EXPECT_LE(pose.rotation.angularDistance(frame.RigFromWorld().rotation), tolerance);
  }
  ASSERT_EQ(actual.NumPoints3D(), expected.NumPoints3D());
  for (const auto& [point3D_id, point3D] : expected.Points3D()) {
    ASSERT_TRUE(actual.ExistsPoint3D(point3D_id));
    EXPECT_LE((actual.Point3D(point3D_id).xyz - point3D.xyz).norm(), tolerance);
    EXPECT_EQ(actual.Point3D(point3D_id).track.Length(), point3D.track.Length());
  }
}

}  // namespace sfmkit::test
