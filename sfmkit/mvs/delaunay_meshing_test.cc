/*
 * Tests the integration of images into cell weights on its own, then the whole meshing from
 * options to faces. The integration tests use IntegrationRun, which wires up by hand the same
 * context that DelaunayMeshing builds, so a change to that set-up has to be made in both places.
 * The clouds come from fixed seeds, and the expected weights are derived from the soft-weight
 * formula rather than from stored results.
 */
#include "sfmkit/mvs/delaunay_meshing.h"

#include <atomic>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/mvs/meshing_test_scene.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::ThrownMessage;

// The wall of the default scene stands on the ground's northern edge.
constexpr double kWallY = 4.0;

std::vector<SyntheticView> SceneViews() {
  return MakeArcViews(8, 64, 48, 56, Eigen::Vector3d(0, 0.5, 0.5), 6.0, 3.0, 70);
}

// A small cloud in a box, every point seen from one camera inside the box.
MeshingInput BoxCloud(const Eigen::Vector3f& camera, int num_views) {
  MeshingInput input;
  // The fixed seed gives the same 100 points on each call, so cases differ only in camera and view
  // count.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  for (int i = 0; i < 100; ++i) {
    // The view count is set directly and need not match the single image below: passing 15 raises
    // the weight of each ray without adding rays.
    input.points.push_back({{coordinate(rng), coordinate(rng), coordinate(rng)},
                            static_cast<uint32_t>(num_views)});
  }
  MeshingImage image;
  image.camera_center = camera;
  for (uint64_t i = 0; i < input.points.size(); ++i) image.point_indices.push_back(i);
  input.images.push_back(image);
  return input;
}

// Everything an integration run reads.
struct IntegrationRun {
  // Builds each stage from the one before it in the initializer list, and fills the sigmas and the
  // context in the body once the tracer is ready.
  explicit IntegrationRun(const MeshingInput& in)
      : input(in),
        triangulation(CreateDelaunayTriangulation(input, &coordinates)),
        nb_cells(static_cast<uint32_t>(triangulation->NumCells())),
        adjacency(CellAdjacency::Build(*triangulation, nb_cells)),
        tracer(*triangulation, nb_cells, adjacency),
        sigmas() {
    tracer.CollectHullFacets();
    tracer.BuildHullBvh();
    // The defaults of visibility_sigma and distance_sigma_factor; the expected 1/18 in the tests
    // below comes from this 3.
    sigmas = ComputeIntegrationSigmas(*triangulation, nb_cells, 3.0, 1.0);
    // From here the context points into this very object, so a run must stay where it was
    // constructed.
    context.input = &input;
    context.tracer = &tracer;
    context.sigmas = &sigmas;
    context.triangulation = triangulation.get();
    context.nb_cells = nb_cells;
    context.adjacency = &adjacency;
    context.cameras_not_located = &cameras_not_located;
    context.behind_points_not_located = &behind_points_not_located;
  }

  // Members are initialized in the order declared here, whatever the constructor's list says. The
  // coordinates must come before the triangulation, which fills them, and the triangulation before
  // the cell count, adjacency and tracer that read it.
  MeshingInput input;
  std::vector<double> coordinates;
  std::shared_ptr<const DelaunayTriangulation3D> triangulation;
  uint32_t nb_cells;
  CellAdjacency adjacency;
  CellRayTracer tracer;
  IntegrationSigmas sigmas;
  std::atomic<uint64_t> cameras_not_located{0};
  std::atomic<uint64_t> behind_points_not_located{0};
  IntegrationContext context;
};

double SumSource(const std::vector<CellWeights>& weights) {
  double sum = 0;
  for (const CellWeights& w : weights) sum += w.source_weight;
  return sum;
}

TEST(MeshingIntegration, SoftWeights) {
  // Only the sigmas are returned; the run they were computed from is gone when the checks start.
  const IntegrationSigmas sigmas = [] {
    IntegrationRun run(BoxCloud({0, 0, 0}, 1));
    return run.sigmas;
  }();
  // One view with a deviation of 3 gives 1 - exp(-1 / (2 * 3 * 3)), about 0.0540.
  EXPECT_NEAR(SoftWeight(1, sigmas.visibility_cutoff, sigmas.visibility_factor),
              1 - std::exp(-1.0 / 18), 1e-12);
  EXPECT_NEAR(SoftWeight(1, sigmas.visibility_cutoff, sigmas.visibility_factor), 0.0540, 5e-5);
  // The argument is a squared view count, here 15 * 15. The formula alone would give 1 -
  // exp(-12.5), short of 1 by about 4e-6, so exact equality holds only if the cutoff applies.
  EXPECT_EQ(SoftWeight(225, sigmas.visibility_cutoff, sigmas.visibility_factor), 1.0);
  EXPECT_GT(sigmas.distance_sigma, 0.0);
}

TEST(MeshingIntegration, CamerasInsideAndOutsideTheHull) {
  struct Case {
    const char* label;
    Eigen::Vector3f camera;
    int num_views;
    uint64_t cameras_not_located;
    double alpha;
  };
  const std::vector<Case> cases = {
      {"inside, one view", {0.05f, 0.02f, 0.01f}, 1, 0, 1 - std::exp(-1.0 / 18)},
      {"inside, fifteen views", {0.05f, 0.02f, 0.01f}, 15, 0, 1.0},
      {"outside the hull", {5.0f, 0.1f, 0.2f}, 15, 1, 1.0},
  };
  for (const Case& c : cases) {
    IntegrationRun run(BoxCloud(c.camera, c.num_views));
    ThreadPool pool(2);
    const std::vector<CellWeights> weights = IntegrateImages(run.context, &pool);
    EXPECT_EQ(run.cameras_not_located.load(), c.cameras_not_located) << c.label;
    // Every ray gives the first cell on it alpha of source weight; a camera
    // outside gives it to the first cell inside the hull.
    size_t rays = 0;
    for (const MeshingPoint& p : run.input.points) {
      // Counts the points far enough from the camera to define a ray direction. The count is an
      // upper bound on the rays that add source weight.
      if ((p.position - c.camera).norm() >= 1e-10) ++rays;
    }
    // (A ray to a point in the camera's own cell, or to a hull point seen
    // from outside, crosses no facet.)
    EXPECT_LE(SumSource(weights), rays * c.alpha * (1 + 1e-6)) << c.label;
    EXPECT_GE(SumSource(weights), 0.7 * rays * c.alpha) << c.label;
    // Each contributing ray adds the same alpha, so the sum divided by alpha must be a whole
    // number. Adding 0.5 moves whole numbers to the middle of the range: 86.9998 gives 0.4998,
    // whereas without the shift its fraction would be 0.9998, far from 0.
    EXPECT_NEAR(std::fmod(SumSource(weights) / c.alpha + 0.5, 1.0), 0.5, 1e-3) << c.label;
    double facet_sum = 0;
    double sink_sum = 0;
    for (const CellWeights& w : weights) {
      sink_sum += w.sink_weight;
      for (const float f : w.facet_weights) facet_sum += f;
    }
    EXPECT_GT(facet_sum, 0) << c.label;
    EXPECT_GT(sink_sum, 0) << c.label;
  }
}

TEST(MeshingIntegration, ZeroImagesAndAFailingTask) {
  MeshingInput input = BoxCloud({0, 0, 0}, 3);
  input.images.clear();
  {
    IntegrationRun run(input);
    ThreadPool pool(2);
    const std::vector<CellWeights> weights = IntegrateImages(run.context, &pool);
    // The result has one entry per cell even when no image was processed.
    ASSERT_EQ(weights.size(), run.nb_cells);
    for (const CellWeights& w : weights) {
      EXPECT_EQ(w.source_weight, 0.0f);
      EXPECT_EQ(w.sink_weight, 0.0f);
      for (const float f : w.facet_weights) EXPECT_EQ(f, 0.0f);
    }
  }
  // One image of many lists a point that does not exist: the run ends with
  // that task's error instead of waiting for its result.
  input = BoxCloud({0, 0, 0}, 3);
  // Makes 13 images for two workers, so there are more tasks than threads. The cloud has 100
  // points, which puts index 100000 far out of range in the sixth image only.
  for (int k = 0; k < 12; ++k) input.images.push_back(input.images.front());
  input.images[5].point_indices.push_back(100000);
  IntegrationRun run(input);
  ThreadPool pool(2);
  EXPECT_THROW(IntegrateImages(run.context, &pool), std::out_of_range);
}

TEST(DelaunayMeshing, OptionChecks) {
  struct Case {
    const char* label;
    std::function<void(DelaunayMeshingOptions*)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"defaults", [](DelaunayMeshingOptions*) {}, true},
      {"max_depth_dist 2", [](DelaunayMeshingOptions* o) { o->max_depth_dist = 2; }, false},
      {"num_threads 0", [](DelaunayMeshingOptions* o) { o->num_threads = 0; }, false},
      {"num_threads -2", [](DelaunayMeshingOptions* o) { o->num_threads = -2; }, false},
      {"visibility_sigma 0", [](DelaunayMeshingOptions* o) { o->visibility_sigma = 0; }, false},
      {"percentile 101",
       [](DelaunayMeshingOptions* o) { o->max_side_length_percentile = 101; }, false},
      {"max_proj_dist 0", [](DelaunayMeshingOptions* o) { o->max_proj_dist = 0; }, true},
  };
  for (const Case& c : cases) {
    DelaunayMeshingOptions options;
    // Each case starts from fresh defaults, so the verdict depends on a single changed field.
    c.change(&options);
    EXPECT_EQ(options.Check(), c.valid) << c.label;
  }
  DelaunayMeshingOptions bad;
  bad.num_threads = 0;
  // The trailing space belongs to the message: the failed check adds it even though no further
  // text follows.
  EXPECT_EQ(ThrownMessage([&] { DelaunayMeshing(bad, BoxCloud({0, 0, 0}, 3)); }),
            "Check failed: options.Check() ");
}

TEST(DelaunayMeshing, DegenerateInputAndNoSurface) {
  DelaunayMeshingOptions options;
  options.num_threads = 2;
  MeshingInput planar;
  // The integer remainder and quotient lay out a grid of 5 by 4 points in the plane z = 0.
  for (int i = 0; i < 20; ++i) planar.points.push_back({{float(i % 5), float(i / 5), 0.0f}, 2});
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message begins with this text; what follows it may vary.
  EXPECT_EQ(ThrownMessage([&] { DelaunayMeshing(options, planar); })
                .rfind("Check failed: SpansThreeDimensions() The points are coplanar", 0),
            0u);
  MeshingInput collinear;
  // Points on one line are reported with the same message as coplanar ones.
  for (int i = 0; i < 20; ++i) collinear.points.push_back({{float(i), float(2 * i), 1.0f}, 2});
  EXPECT_EQ(ThrownMessage([&] { DelaunayMeshing(options, collinear); })
                .rfind("Check failed: SpansThreeDimensions() The points are coplanar", 0),
            0u);
  // Points seen by no image: no ray, every cell on the source side.
  MeshingInput unseen = BoxCloud({0, 0, 0}, 3);
  unseen.images.clear();
  EXPECT_EQ(ThrownMessage([&] { DelaunayMeshing(options, unseen); })
                .rfind("Check failed: !surface_facets.empty() The graph cut separated no "
                       "surface: either no visibility ray reaches the points",
                       0),
            0u);
}

TEST(DelaunayMeshing, MeshOfTheSceneFromTrueVisibility) {
  const SyntheticScene scene = SyntheticScene::Make({});
  const std::vector<SyntheticView> views = SceneViews();
  const MeshingInput input = testing::SampleSceneInput(scene, views, 3000, 1);
  // A second draw with a different last argument. It goes only to EvaluateMesh, so the mesh is
  // judged on samples it was not built from.
  const MeshingInput samples = testing::SampleSceneInput(scene, views, 600, 2);
  ASSERT_GT(input.points.size(), 1000u);
  DelaunayMeshingOptions options;
  options.num_threads = 3;
  const PlyMesh mesh = DelaunayMeshing(options, input);
  ASSERT_GT(mesh.faces.size(), 100u);
  const testing::MeshQuality quality =
      testing::EvaluateMesh(scene, input, samples, mesh, 0.05, kWallY);
  std::cout << "vertices " << mesh.vertices.size() << " faces " << mesh.faces.size()
            << " mean distance " << quality.mean_vertex_distance << " p95 "
            << quality.p95_vertex_distance << " covered " << quality.covered_share
            << " towards cameras " << quality.towards_camera_share << "\n";
  // Mesh vertices are input points rounded to float, so their distance to the scene says little
  // about the faces; the covered and towards-camera shares below test those.
  EXPECT_LT(quality.mean_vertex_distance, 1e-3);
  EXPECT_LT(quality.p95_vertex_distance, 1e-3);
  EXPECT_GT(quality.covered_share, 0.8);
  EXPECT_GT(quality.towards_camera_share, 0.9);

  // The long-edge filter: percentile 100 with factor 1 keeps every face;
  // factor 0 drops all of them but keeps the vertices.
  options.max_side_length_percentile = 100;
  options.max_side_length_factor = 1;
  const PlyMesh all = DelaunayMeshing(options, input);
  options.max_side_length_factor = 0;
  const PlyMesh none = DelaunayMeshing(options, input);
  // The cut is the same in all three runs and only the filter differs, so the default filter can
  // at most remove faces from the full set.
  EXPECT_GE(all.faces.size(), mesh.faces.size());
  EXPECT_TRUE(none.faces.empty());
  // Vertices are collected before the filter runs, which is why even a threshold of 0 leaves their
  // number unchanged.
  EXPECT_EQ(none.vertices.size(), all.vertices.size());
}

}  // namespace
}  // namespace sfmkit::mvs
