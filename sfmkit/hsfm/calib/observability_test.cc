#include "sfmkit/hsfm/calib/observability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

#include "sfmkit/testing/adjustment_scene.h"

namespace sfmkit {
namespace {

// Groups 0 and 1 for the scene's cameras 1 and 2, found through the camera
// index (the image index is left empty).
CalibrationGroups GroupsOfCameras() {
  CalibrationGroups groups;
  for (uint32_t camera_id : {1u, 2u}) {
    CalibrationGroup group;
    group.group_id = camera_id - 1;
    group.camera_id = camera_id;
    groups.groups[group.group_id] = group;
    groups.camera_index[camera_id] = group.group_id;
  }
  return groups;
}

Reconstruction Scene(int num_frames, int num_points) {
  AdjustmentSceneOptions options;
  options.num_single_frames = num_frames;
  options.num_rig_frames = 0;
  options.num_points = num_points;
  return MakeAdjustmentScene(options);
}

// Every frame of the scene looks straight down, turned about its optical axis
// by the angle of its index.
void LookDown(Reconstruction* reconstruction, const std::vector<double>& headings) {
  std::vector<frame_t> frame_ids;
  for (const auto& [frame_id, frame] : reconstruction->Frames()) frame_ids.push_back(frame_id);
  std::sort(frame_ids.begin(), frame_ids.end());
  const Eigen::Quaterniond down(Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitX()));
  for (size_t i = 0; i < frame_ids.size(); ++i) {
    const Eigen::Quaterniond turn(
        Eigen::AngleAxisd(headings[i % headings.size()], Eigen::Vector3d::UnitZ()));
    reconstruction->Frame(frame_ids[i]).RigFromWorld() =
        Rigid3d(turn * down, Eigen::Vector3d(0, 0, 10));
  }
}

TEST(GroupObservabilityTest, ViewingDirectionsAndImagePlaneRotations) {
  CalibGateOptions options;
  options.gate_max_reproj_error_px = 0;  // The moved poses no longer fit.
  const double half_pi = std::numbers::pi / 2;
  const std::vector<std::pair<std::vector<double>, double>> cases = {
      {{0.0}, 0.0}, {{0.0, 0.0, half_pi, half_pi}, 0.5}, {{0.0, 0.0, 2 * half_pi, 2 * half_pi}, 1.0}};
  for (const auto& [headings, expected_pp] : cases) {
    // Eight frames: four of each camera, in the heading pattern per camera.
    Reconstruction reconstruction = Scene(8, 20);
    std::vector<double> per_frame;
    for (size_t i = 0; i < 8; ++i) per_frame.push_back(headings[(i / 2) % headings.size()]);
    LookDown(&reconstruction, per_frame);
    const auto records = ComputeGroupObservability(reconstruction, GroupsOfCameras(), options);
    ASSERT_EQ(records.size(), 2u);
    const GroupObservability& record = records.at(0);
    EXPECT_EQ(record.num_images, 4u);
    EXPECT_NEAR(record.D_rot, 0, 1e-12);
    EXPECT_NEAR(record.D_pp, expected_pp, 1e-12) << headings.size();
  }

  // On the ring the cameras look in many directions.
  const auto ring = ComputeGroupObservability(Scene(8, 20), GroupsOfCameras(), CalibGateOptions());
  EXPECT_GT(ring.at(0).D_rot, 0.1);
  EXPECT_GT(ring.at(0).D_z, 0);
  EXPECT_EQ(ring.at(0).num_observations, 4u * 20u);
}

TEST(GroupObservabilityTest, RadialExtentNeedsEnoughObservations) {
  const CalibGateOptions options;
  // Two frames: one image per camera, every point seen.
  const auto few = ComputeGroupObservability(Scene(2, 49), GroupsOfCameras(), options);
  const GroupObservability& record = few.at(0);
  EXPECT_EQ(record.num_observations, 49u);
  EXPECT_EQ(record.D_r, 0);
  EXPECT_EQ(record.radial_gap, 1.0);
  EXPECT_EQ(record.num_altitudes, 0u);
  EXPECT_EQ(record.altitude_range, 0);
  // A single image keeps many log depths: one value in the D_z list.
  EXPECT_GT(record.D_z, 0);

  const Reconstruction reconstruction = Scene(2, 50);
  const auto enough = ComputeGroupObservability(reconstruction, GroupsOfCameras(), options);
  // The 50th largest of 50 radii is the smallest.
  const Image& image = reconstruction.Image(1);
  const Camera& camera = reconstruction.Camera(image.CameraId());
  const Eigen::Vector2d pp(camera.PrincipalPointX(), camera.PrincipalPointY());
  double smallest = 1e9;
  for (const Point2D& point2D : image.Points2D()) {
    if (point2D.HasPoint3D()) {
      smallest = std::min(smallest, (point2D.xy - pp).norm() /
                                        (0.5 * std::hypot(camera.width, camera.height)));
    }
  }
  EXPECT_EQ(enough.at(0).num_observations, 50u);
  EXPECT_NEAR(enough.at(0).D_r, smallest, 1e-12);
}

TEST(GroupObservabilityTest, AltitudeRangeCutsTheTails) {
  Reconstruction reconstruction = Scene(8, 10);
  CalibrationGroups groups = GroupsOfCameras();
  // Images 1, 3, 5, 7 belong to camera 1.
  groups.image_altitudes = {{1, 100}, {3, 101}, {5, 104}, {7, 150}};
  const auto records = ComputeGroupObservability(reconstruction, groups, CalibGateOptions());
  EXPECT_EQ(records.at(0).num_altitudes, 4u);
  // n = 4, q = 0.05: lo = floor(0.15) = 0, hi = ceil(2.85) = 3.
  EXPECT_DOUBLE_EQ(records.at(0).altitude_range, 50);
  groups.image_altitudes = {{1, 100}};
  EXPECT_EQ(ComputeGroupObservability(reconstruction, groups, CalibGateOptions()).at(0).altitude_range,
            0);
}

TEST(LongestRadialGapTest, UnobservedCentreAndRings) {
  const CalibGateOptions options;
  std::array<RadialHistogram, 4> quadrants{};
  // Observed from 0.3 to 0.8 only: the centre is a gap of 0.3.
  for (int bin = 300; bin < 800; ++bin) quadrants[bin % 4][static_cast<size_t>(bin)] = 5;
  EXPECT_NEAR(LongestRadialGap(quadrants, 0.8, options), 0.3, 1e-12);
  // A ring 0.5 .. 0.6 emptied as well: the centre stays the longest.
  for (int bin = 500; bin < 600; ++bin) quadrants[bin % 4][static_cast<size_t>(bin)] = 0;
  EXPECT_NEAR(LongestRadialGap(quadrants, 0.8, options), 0.3, 1e-12);
  // Fill the centre: only the ring is left.
  for (int bin = 0; bin < 300; ++bin) quadrants[0][static_cast<size_t>(bin)] = 5;
  EXPECT_NEAR(LongestRadialGap(quadrants, 0.8, options), 0.1, 1e-12);
  EXPECT_EQ(LongestRadialGap(quadrants, 0, options), 1.0);
  CalibGateOptions no_bands;
  no_bands.radial_gap_band_width = 0;
  EXPECT_EQ(LongestRadialGap(quadrants, 0.8, no_bands), 0);
}

}  // namespace
}  // namespace sfmkit
