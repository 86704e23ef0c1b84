// The dense chain on a known scene: the rendered views of the ground, wall
// and boxes with their true cameras as the sparse model go through
// "image_undistorter", "patch_match_stereo" (on the CPU Vulkan device),
// "stereo_fuser" and "delaunay_mesher", and the fused cloud and the mesh are
// measured against the scene's surfaces.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/mvs/meshing.h"
#include "sfmkit/mvs/meshing_test_scene.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/testing/surface_coverage.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::ScratchDir;

// The wall of the default scene stands on the ground's northern edge.
constexpr double kWallY = 4.0;

// Share of the values at most `limit`.
double ShareWithin(const std::vector<double>& values, double limit) {
  if (values.empty()) return 0;
  const auto count =
      std::count_if(values.begin(), values.end(), [&](double v) { return v <= limit; });
  return static_cast<double>(count) / static_cast<double>(values.size());
}

TEST(DenseChain, CloudAndMeshOfTheTrueModelLieOnTheScene) {
  const ScratchDir scratch;
  const SyntheticScene scene = SyntheticScene::Make({});
  // Ten small views on an arc of 50 degrees south of the scene, looking at
  // the boxes in front of the wall.
  const std::vector<SyntheticView> views =
      MakeArcViews(10, 200, 150, 175, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5, 50);
  const fs::path input = scratch.path() / "input";
  WriteDenseWorkspace(scene, views, DenseWorkspaceOptions(), input);

  const fs::path dense = scratch.path() / "dense";
  const fs::path cloud_path = dense / "fused.ply";
  const fs::path mesh_path = dense / "mesh.ply";
  // Few sources and iterations keep the run short on the CPU device.
  const std::vector<std::vector<std::string>> steps = {
      {"image_undistorter", "--image_path", (input / "images").string(), "--input_path",
       (input / "sparse").string(), "--output_path", dense.string(), "--max_image_size", "200",
       "--num_patch_match_src_images", "4"},
      {"patch_match_stereo", "--workspace_path", dense.string(),
       "--PatchMatchStereo.num_iterations", "2", "--PatchMatchStereo.num_iterations_geom", "1",
       "--PatchMatchStereo.num_sub_resolution_levels", "1", "--PatchMatchStereo.num_threads", "2"},
      {"stereo_fuser", "--workspace_path", dense.string(), "--output_path", cloud_path.string(),
       "--StereoFusion.num_threads", "2"},
      {"delaunay_mesher", "--input_path", dense.string(), "--output_path", mesh_path.string(),
       "--DelaunayMeshing.num_threads", "2"},
  };
  for (const std::vector<std::string>& step : steps) {
    const RunResult run = RunQuendar(step, "env CORVANE_ALLOW_CPU_GPU=1 ");
    ASSERT_EQ(run.status, 0) << step.front() << ":\n" << run.err;
  }

  // The cloud: each point's distance to the nearest scene rectangle, and the
  // share of the seen surface (every third pixel of every view) with a
  // point within 2 cm and within 5 cm.
  std::vector<Eigen::Vector3d> cloud;
  std::vector<double> distances;
  for (const PlyPoint& point : ReadPly(cloud_path)) {
    cloud.emplace_back(point.x, point.y, point.z);
    distances.push_back(mvs::testing::DistanceToScene(scene, cloud.back()));
  }
  ASSERT_GT(cloud.size(), 1000u);
  const std::vector<Eigen::Vector3d> samples = SeenSurfaceSamples(scene, views, 3);
  const double within_2cm = ShareWithin(distances, 0.02);
  const double within_5cm = ShareWithin(distances, 0.05);
  const double complete_2cm = CoveredShare(cloud, samples, 0.02);
  const double complete_5cm = CoveredShare(cloud, samples, 0.05);

  // The mesh: its vertices and face centroids near the surfaces, its faces
  // facing the cameras that see them, and the share of the boxes' surface
  // within 5 cm of a face.
  const PlyMesh mesh = ReadPlyMesh(mesh_path).mesh;
  ASSERT_GT(mesh.faces.size(), 1000u);
  const mvs::MeshingInput meshing_input = mvs::MeshingInput::ReadDense(dense);
  const mvs::MeshingInput box_samples = mvs::testing::SampleSceneInput(scene, views, 2000, 2);
  const mvs::testing::MeshQuality quality =
      mvs::testing::EvaluateMesh(scene, meshing_input, box_samples, mesh, 0.05, kWallY);

  std::printf(
      "fused points %zu: within 2 cm %.3f, within 5 cm %.3f; seen surface covered within 2 cm "
      "%.3f, within 5 cm %.3f\n"
      "mesh %zu vertices, %zu faces: mean vertex distance %.4f, p95 %.4f; face centroids within "
      "5 cm %.3f; facing their cameras %.3f; boxes covered within 5 cm %.3f\n",
      cloud.size(), within_2cm, within_5cm, complete_2cm, complete_5cm, mesh.vertices.size(),
      mesh.faces.size(), quality.mean_vertex_distance, quality.p95_vertex_distance,
      quality.near_face_share, quality.towards_camera_share, quality.covered_share);
  RecordProperty("cloud_within_2cm", std::to_string(within_2cm));
  RecordProperty("cloud_within_5cm", std::to_string(within_5cm));
  RecordProperty("completeness_2cm", std::to_string(complete_2cm));
  RecordProperty("completeness_5cm", std::to_string(complete_5cm));
  RecordProperty("mesh_faces_near", std::to_string(quality.near_face_share));
  RecordProperty("mesh_faces_facing_cameras", std::to_string(quality.towards_camera_share));
  RecordProperty("mesh_boxes_covered", std::to_string(quality.covered_share));

  // Fusion keeps a point only where several views agree on its depth and
  // normal, so nearly every point lies on a surface (about 98 % within 2 cm
  // and 99 % within 5 cm on this scene); the margins allow for the
  // device's unordered propagation, which moves the figures by about a
  // percent between runs.
  EXPECT_GE(within_2cm, 0.95);
  EXPECT_GE(within_5cm, 0.97);
  // A fused point stands for a few pixels of each view that sees it (a
  // pixel is about 3.4 cm wide at the scene's distance), so a 2 cm ball
  // around a sample holds one only now and then (about 18 %); within 5 cm
  // about two thirds of the seen surface is covered (68 %). Nearly every
  // sample is seen by two views or more: the rest are the gaps that the few
  // iterations and sources of this quick run leave in the maps.
  EXPECT_GE(complete_2cm, 0.14);
  EXPECT_GE(complete_5cm, 0.55);
  // The mesh's vertices are fused points (mean distance about 5 mm, 95th
  // percentile about 9 mm); a face bridging two surfaces leaves its
  // centroid off both (about 1.3 % do, at the boxes' edges); the graph cut
  // puts the faces between the free space the cameras see through and the
  // space behind, so they face those cameras (99.9 %); the boxes, inside the
  // cloud's hull, are covered where the views see them (about 93 %).
  EXPECT_LT(quality.mean_vertex_distance, 0.02);
  EXPECT_LT(quality.p95_vertex_distance, 0.03);
  EXPECT_GE(quality.near_face_share, 0.95);
  EXPECT_GE(quality.towards_camera_share, 0.97);
  EXPECT_GE(quality.covered_share, 0.85);
}

}  // namespace
}  // namespace sfmkit
