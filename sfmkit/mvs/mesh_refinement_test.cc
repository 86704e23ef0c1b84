/*
 * Tests the mesh refinement without a GPU, from single steps up to whole runs. The option checks,
 * view matrices and CPU steps are called directly on tiny meshes whose results can be worked out
 * by hand. The RefineMesh tests replace the Vulkan context by FakeSource, which derives gradients
 * from the positions uploaded last and writes each call into a log owned by the test. That log
 * lets them check the order of calls as well as the resulting mesh.
 */
#include "sfmkit/mvs/mesh_refinement.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/testing/mesh_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::LogCapture;
using testutil::ThrownMessage;

Image MakeCamera(const Eigen::Vector3f& center, const Eigen::Vector3f& axis, int width,
                 int height, float focal) {
  return MakeLookingImage(center, axis, width, height, focal);
}

// Eigen matrices are column-major by default, so the map reads the array in the layout RefineView
// uses for its two 4 x 4 matrices.
Eigen::Vector4f Apply(const std::array<float, 16>& m, const Eigen::Vector4f& v) {
  return Eigen::Map<const Eigen::Matrix4f>(m.data()) * v;
}

// Flattens the faces to three consecutive indices each, the form the CPU steps take; face f starts
// at index 3 * f.
std::vector<uint32_t> Faces(const PlyMesh& mesh) {
  std::vector<uint32_t> faces;
  for (const PlyMeshFace& f : mesh.faces) {
    faces.push_back(static_cast<uint32_t>(f.vertex_idx1));
    faces.push_back(static_cast<uint32_t>(f.vertex_idx2));
    faces.push_back(static_cast<uint32_t>(f.vertex_idx3));
  }
  return faces;
}

Positions PositionsOf(const PlyMesh& mesh) {
  Positions x;
  for (const PlyMeshVertex& v : mesh.vertices) x.emplace_back(v.x, v.y, v.z);
  return x;
}

TEST(MeshRefinementOptionsTest, CheckNamesFirstBadField) {
  struct Case {
    // Applied to fresh default options, so each case breaks only the fields it names.
    std::function<void(MeshRefinementOptions*)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto* o) { o->scale_schedule.clear(); }, "Check failed: !scale_schedule.empty() "},
      {[](auto* o) { o->scale_schedule = {0.5, -1.0}; }, "Check failed: s > 0.0 (-1 vs. 0) "},
      {[](auto* o) { o->iters_per_scale = 0; }, "Check failed: iters_per_scale > 0 (0 vs. 0) "},
      {[](auto* o) { o->noise_variance = -1e-3; },
       "Check failed: noise_variance >= 0.0 (-0.001 vs. 0) "},
      {[](auto* o) { o->min_grazing_cos = 0.0; }, "Check failed: min_grazing_cos > 0.0 (0 vs. 0) "},
      {[](auto* o) { o->grad_scale = 0.0; }, "Check failed: grad_scale > 0.0 (0 vs. 0) "},
      {[](auto* o) { o->reg_cap = 0.05; }, "Check failed: reg_cap >= reg_floor (0.05 vs. 0.07) "},
      {[](auto* o) { o->flip_cos_max = -1.0; }, "Check failed: flip_cos_max > -1.0 (-1 vs. -1) "},
      {[](auto* o) { o->min_face_area_ratio = 1.5; },
       "Check failed: min_face_area_ratio <= 1.0 (1.5 vs. 1) "},
      {[](auto* o) { o->tangential_relax_every = -1; },
       "Check failed: tangential_relax_every >= 0 (-1 vs. 0) "},
      {[](auto* o) {
         // Two fields are invalid at once. The expected message names patch_radius, which pins
         // down that it is checked before num_neighbors.
         o->patch_radius = 0;
         o->num_neighbors = 0;
       },
       "Check failed: patch_radius > 0 (0 vs. 0) "},
  };
  // The defaults have to pass; otherwise a case below could report a field it did not touch.
  MeshRefinementOptions().Check();
  for (const Case& c : cases) {
    MeshRefinementOptions options;
    c.change(&options);
    EXPECT_EQ(ThrownMessage([&] { options.Check(); }), c.message);
  }
}

TEST(MeshRefinementOptionsTest, PrintShowsMainSettings) {
  LogCapture log;
  MeshRefinementOptions().Print();
  const std::vector<std::string> lines = log.Messages();
  // One heading and 14 settings.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "Mesh refinement options:");
  // The schedule is shown by its number of scales, not by its values.
  EXPECT_EQ(lines[1], "  scales            : 3");
  EXPECT_EQ(lines[5], "  noise_variance    : 3.5e-05");
  // The default 0.70710678 appears with six significant digits.
  EXPECT_EQ(lines[12], "  flip_cos_max      : 0.707107");
  // This label has 19 characters, one more than the column the others are padded to, so its colon
  // follows directly.
  EXPECT_EQ(lines[13], "  min_face_area_ratio: 0.1");
  EXPECT_EQ(lines[14], "  tang_relax_every  : 5");
}

TEST(RefineViewTest, MapsPixelCentresToClipSpaceAndBack) {
  // Off-centre and tilted, so that a swapped axis or a transposed rotation would show up in the
  // checks below.
  const Image image = MakeCamera({0.3f, -0.2f, -4.0f}, {0.05f, 0.1f, 1.0f}, 80, 60, 70.0f);
  const Eigen::Vector3f box_min(-1, -1, -0.5f), box_max(1, 1, 0.5f);
  const RefineView view = MakeRefineView(image, box_min, box_max);
  EXPECT_EQ(view.width, 80);
  EXPECT_EQ(view.height, 60);
  EXPECT_EQ(view.fx, 70.0f);
  // The test camera's vertical focal length is 1.1 times the one passed in (70 gives 77), so
  // exchanging fx and fy would be noticed.
  EXPECT_FLOAT_EQ(view.fy, 77.0f);
  // Unlike the 4 x 4 matrices, R is stored by rows and needs an explicit row-major map.
  const Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>> R(view.R.data());
  const Eigen::Map<const Eigen::Vector3f> T(view.T.data());
  const Eigen::Map<const Eigen::Vector3f> C(view.center.data());
  // The camera centre must map to the origin of the camera frame.
  EXPECT_LT((R * C + T).norm(), 1e-5f);

  // Camera-frame depths of the box corners give the depth range.
  float z_min = 1e30f, z_max = -1e30f;
  // The bits of c choose the sides of the box: c = 5 sets bits 0 and 2 and gives the corner (1,
  // -1, 0.5).
  for (int c = 0; c < 8; ++c) {
    const Eigen::Vector3f p((c & 1) ? 1.0f : -1.0f, (c & 2) ? 1.0f : -1.0f,
                            (c & 4) ? 0.5f : -0.5f);
    z_min = std::min(z_min, (R * p + T).z());
    z_max = std::max(z_max, (R * p + T).z());
  }
  // The expected planes leave a margin of 10 percent on both sides of the box's depth range.
  const float near_plane = 0.9f * z_min;
  const float far_plane = 1.1f * z_max;
  struct Case {
    float u, v, depth;  // pixel position and camera-frame depth
    float clip_depth;   // expected, or < 0 when not checked
  };
  // Pixel centres lie at half-integers. Column 40 has its centre at u = 40.5, which maps to 2 *
  // 40.5 / 80 - 1 = 0.0125. The last two cases have no expected depth, since clip depth is not
  // linear in camera depth.
  const std::vector<Case> cases = {{40.5f, 30.5f, near_plane, 0.0f},
                                   {0.5f, 0.5f, far_plane, 1.0f},
                                   {79.5f, 10.5f, 4.0f, -1.0f},
                                   {12.5f, 59.5f, 4.3f, -1.0f}};
  const float* K = image.GetK();
  for (const Case& c : cases) {
    // The world point seen at the pixel at that depth.
    const Eigen::Vector3f cam((c.u - K[2]) / K[0] * c.depth, (c.v - K[5]) / K[4] * c.depth,
                              c.depth);
    // Undoes cam = R * world + T; the transpose serves as the inverse because R is a rotation.
    const Eigen::Vector3f world = R.transpose() * (cam - T);
    const Eigen::Vector4f clip = Apply(view.mvp, world.homogeneous());
    const Eigen::Vector3f ndc = clip.head<3>() / clip.w();
    EXPECT_NEAR(ndc.x(), 2.0f * c.u / 80.0f - 1.0f, 1e-5f);
    // There is no sign flip: the top row, v = 0.5, gives -0.983, as rows run downward in Vulkan
    // clip space.
    EXPECT_NEAR(ndc.y(), 2.0f * c.v / 60.0f - 1.0f, 1e-5f);
    if (c.clip_depth >= 0.0f) {
      EXPECT_NEAR(ndc.z(), c.clip_depth, 1e-5f);
    }
    // The way back needs its own division by w. The tolerance is wider than for the forward
    // direction because the single-precision rounding of both matrices adds up.
    const Eigen::Vector4f back = Apply(view.inv_mvp, Eigen::Vector4f(ndc.x(), ndc.y(), ndc.z(), 1));
    EXPECT_LT((back.head<3>() / back.w() - world).norm(), 1e-3f);
  }
}

TEST(RefineViewTest, NearPlaneStaysInFrontOfCamera) {
  // The camera sits inside the box: the near plane falls back to 0.001.
  const Image image = MakeCamera({0, 0, 0}, {0, 0, 1}, 40, 40, 30.0f);
  // Box corners reach depth -1 here, so 0.9 times the smallest depth would lie behind the camera.
  // A point at depth 0.001 must land on clip depth 0 instead.
  const RefineView view = MakeRefineView(image, {-1, -1, -1}, {1, 1, 1});
  const Eigen::Vector4f clip = Apply(view.mvp, Eigen::Vector4f(0, 0, 0.001f, 1));
  EXPECT_NEAR(clip.z() / clip.w(), 0.0f, 1e-4f);
}

TEST(RefineViewTest, NeighboursByAgreementOfOpticalAxes) {
  // In the x-z plane these axes stand at about 0, 11.3, 38.7, -21.8 and 84.3 degrees. View 2 is
  // thus 27.3 degrees from view 1, 38.7 from 0, 45.6 from 4 and 60.5 from 3, which gives its full
  // order 1, 0, 4, 3.
  const std::vector<Eigen::Vector3f> axes = {
      {0, 0, 1}, {0.2f, 0, 1}, {0.8f, 0, 1}, {-0.4f, 0, 1}, {1, 0, 0.1f}};
  std::vector<Image> images;
  std::vector<RefineView> views;
  // All images are stored before the first view is made, because a view holds a pointer to its
  // image and a growing vector would move the images.
  for (const Eigen::Vector3f& a : axes) images.push_back(MakeCamera(-3.0f * a, a, 20, 20, 20));
  for (const Image& image : images) views.push_back(MakeRefineView(image, {-1, -1, -1}, {1, 1, 1}));
  struct Case {
    int num_neighbors;
    std::vector<std::vector<int>> expected;
  };
  // Asking for 9 neighbours when only 4 other views exist returns those 4; a view is not its own
  // neighbour.
  const std::vector<Case> cases = {
      {1, {{1}, {0}, {1}, {0}, {2}}},
      {2, {{1, 3}, {0, 2}, {1, 0}, {0, 1}, {2, 1}}},
      {9, {{1, 3, 2, 4}, {0, 2, 3, 4}, {1, 0, 4, 3}, {0, 1, 2, 4}, {2, 1, 0, 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectViewNeighbors(views, c.num_neighbors), c.expected) << c.num_neighbors;
  }
  // A single view still gets an entry, an empty one.
  EXPECT_EQ(SelectViewNeighbors({views[0]}, 4), std::vector<std::vector<int>>{{}});
}

TEST(MeshRefinementStepsTest, StepFactorFallsToItsFloor) {
  // The factor falls as 0.7 * (1 - k / 5): 0.7, 0.56, 0.42, 0.28. For k = 4 that would be 0.14,
  // below the floor of a quarter of the start value, so 0.175 applies.
  const std::vector<float> expected = {0.7f, 0.56f, 0.42f, 0.28f, 0.175f};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(RefineStepFactor(k, 5, 0.7), expected[k], 1e-6f) << k;
  // Linear decay would give 0.1 here; the floor gives 0.25.
  EXPECT_NEAR(RefineStepFactor(9, 10, 1.0), 0.25f, 1e-7f);
}

TEST(MeshRefinementStepsTest, FlipGuardHalvesPerBadFace) {
  // Two faces sharing vertices 1 and 2; moving 2 across edge 0-1 flips the
  // first face.
  const Positions x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  const std::vector<uint32_t> one_face = {0, 1, 2};
  const std::vector<uint32_t> two_faces = {0, 1, 2, 2, 1, 3};
  // The full step takes vertex 2 from (0, 1) to (0, -1) and reverses the face. Half of it ends at
  // (0, 0) with no area. A quarter ends at (0, 0.5), where half the area is left, above the
  // minimum ratio of 0.1.
  const Positions flip_2 = {{0, 0, 0}, {0, 0, 0}, {0, -2, 0}, {0, 0, 0}};
  // The full step takes vertex 1 to (-0.9, 1.9) and flips the first face. At factor 0.5 it stands
  // at (0.05, 0.95), where the second face keeps only 0.05 of its area, below the 0.1 required.
  const Positions lift_1 = {{0, 0, 0}, {-1.9f, 1.9f, 0.0f}, {0, 0, 0}, {0, 0, 0}};
  struct Case {
    std::string name;
    std::vector<uint32_t> faces;
    Positions updates;
    int passes;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      // Pass 1 flips (halve), pass 2 squashes to zero area (halve), pass 3
      // is good and ends the guard.
      {"flip", one_face, flip_2, 3, {0.25f, 0.25f, 0.25f, 1.0f}},
      {"one pass", one_face, flip_2, 1, {0.5f, 0.5f, 0.5f, 1.0f}},
      {"no passes", one_face, flip_2, 0, {1, 1, 1, 1}},
      {"no change", two_faces, Positions(4, Eigen::Vector3f::Zero()), 3, {1, 1, 1, 1}},
      // Moving 1 past 2 flips the first face; at half the step it still
      // squashes the second (scales lowered earlier in a pass count), so
      // vertices 1 and 2 are halved once per face.
      {"shared", two_faces, lift_1, 1, {0.5f, 0.25f, 0.25f, 0.5f}},
  };
  for (const Case& c : cases) {
    MeshRefinementOptions options;
    options.flip_guard_passes = c.passes;
    // Exact comparison is fine, since repeated halving of 1 has no rounding error.
    EXPECT_EQ(ComputeFlipGuardScales(x, c.updates, c.faces, options), c.expected) << c.name;
  }
}

TEST(MeshRefinementStepsTest, AdjacencyBoundaryEdgesAndNormals) {
  // Nine vertices with spacing 0.5; vertex 4 is the centre.
  const PlyMesh grid = MakeGridMesh(2, [](double, double) { return 0.0; });
  const std::vector<uint32_t> faces = Faces(grid);
  const Adjacency adjacency = BuildVertexAdjacency(grid.vertices.size(), faces);
  // First face (0, 1, 4): 1 to 0, 0 to 1, 4 to 1, 1 to 4, 0 to 4, 4 to 0.
  EXPECT_EQ(adjacency[0], (std::vector<uint32_t>{1, 4, 3}));
  // Four neighbours along the grid lines and two along the diagonals that split the cells.
  EXPECT_EQ(adjacency[4].size(), 6u);
  const std::vector<uint8_t> boundary = FindBoundaryVertices(grid.vertices.size(), faces);
  // Only the centre lies on no edge that a single face uses.
  EXPECT_EQ(boundary, (std::vector<uint8_t>{1, 1, 1, 1, 0, 1, 1, 1, 1}));
  const Positions x = PositionsOf(grid);
  for (const Eigen::Vector3f& n : ComputeVertexNormals(x, faces)) {
    EXPECT_LT((n - Eigen::Vector3f::UnitZ()).norm(), 1e-6f);
  }
  const std::vector<float> edges = ComputeMeanEdgeLengths(x, adjacency);
  // Four edges of 0.5 and two diagonals of 0.7071 have a mean of about 0.569.
  EXPECT_NEAR(edges[4], (4 * 0.5f + 2 * std::sqrt(0.5f)) / 6.0f, 1e-6f);
  // A vertex without faces has no neighbours, no edge length and no normal.
  Positions with_loose = x;
  with_loose.emplace_back(5, 5, 5);
  EXPECT_EQ(ComputeMeanEdgeLengths(with_loose, BuildVertexAdjacency(10, faces))[9], 0.0f);
  EXPECT_EQ(ComputeVertexNormals(with_loose, faces)[9], Eigen::Vector3f::Zero());
}

TEST(MeshRefinementStepsTest, BilateralTargetsPullBumpsBack) {
  const PlyMesh grid = MakeGridMesh(4, [](double, double) { return 0.0; });
  const std::vector<uint32_t> faces = Faces(grid);
  const Adjacency adjacency = BuildVertexAdjacency(grid.vertices.size(), faces);
  Positions x = PositionsOf(grid);
  // On the flat grid an interior vertex's neighbours balance out.
  Positions targets = ComputeBilateralTargets(x, adjacency, faces);
  // Vertex 12 is the centre of the 5 x 5 vertices, and its neighbours lie in opposite pairs, so
  // their weighted offsets cancel.
  EXPECT_LT((targets[12] - x[12]).norm(), 1e-6f);
  x[12].z() = 0.1f;
  targets = ComputeBilateralTargets(x, adjacency, faces);
  // The target lies below the bump, yet not below the plane of the neighbours: smoothing must not
  // overshoot.
  EXPECT_LT(targets[12].z(), 0.1f);
  EXPECT_GT(targets[12].z(), -1e-6f);
  EXPECT_GT(targets[7].z(), 0.0f);  // a neighbour is pulled up
  // Without neighbours the target is the vertex itself, so no step follows from it.
  EXPECT_EQ(ComputeBilateralTargets({{1, 2, 3}}, Adjacency(1), {}), Positions({{1, 2, 3}}));
}

TEST(MeshRefinementStepsTest, SmoothingMixesWeightedNeighbours) {
  // A chain 0 - 1 - 2.
  const Adjacency chain = {{1}, {0, 2}, {1}};
  const std::vector<float> values = {1.0f, 0.0f, -1.0f};
  // Vertex 2 has no weight, so its own value of -1 must vanish and be replaced by what its
  // neighbour offers.
  const std::vector<float> weights = {2.0f, 1.0f, 0.0f};
  // No passes return the input unchanged, even where the weight is 0.
  EXPECT_EQ(SmoothVertexField(values, weights, chain, 0, 0.5f), values);
  const std::vector<float> one = SmoothVertexField(values, weights, chain, 1, 0.5f);
  EXPECT_FLOAT_EQ(one[0], (2.0f * 1.0f + 0.5f * 1.0f * 0.0f) / (2.0f + 0.5f));
  // Expected are 0.8, 0.5 and 0. The 0.5 shows that a pass reads old values only: with the new 0.8
  // of vertex 0 it would be 0.4.
  EXPECT_FLOAT_EQ(one[1], (0.0f + 0.5f * 2.0f * 1.0f + 0.0f) / (1.0f + 0.5f * 2.0f));
  EXPECT_FLOAT_EQ(one[2], (0.0f + 0.5f * 1.0f * 0.0f) / (0.0f + 0.5f));
  // Without any weight the value is 0.
  EXPECT_EQ(SmoothVertexField({3.0f}, {0.0f}, Adjacency(1), 2, 0.5f), std::vector<float>{0.0f});
}

TEST(MeshRefinementStepsTest, RelaxationMovesInteriorVerticesInTheirPlane) {
  const PlyMesh grid = MakeGridMesh(4, [](double, double) { return 0.0; });
  const std::vector<uint32_t> faces = Faces(grid);
  const Adjacency adjacency = BuildVertexAdjacency(grid.vertices.size(), faces);
  const std::vector<uint8_t> boundary = FindBoundaryVertices(grid.vertices.size(), faces);
  Positions x = PositionsOf(grid);
  // The shift stays within the plane, so it is purely tangential and the relaxation may reduce it.
  x[12] += Eigen::Vector3f(0.1f, 0.05f, 0.0f);
  x[1] += Eigen::Vector3f(0.05f, 0.0f, 0.0f);  // a border vertex
  const Positions before = x;
  RelaxTangentially(&x, adjacency, boundary, faces, 0.2f);
  // Border vertices have to stay bit for bit, including the one that was shifted; otherwise the
  // outline of an open mesh would shrink.
  EXPECT_EQ(x[1], before[1]);
  EXPECT_EQ(x[0], before[0]);
  EXPECT_LT(x[12].x(), before[12].x());
  EXPECT_LT(x[12].y(), before[12].y());
  // With all normals along z, the tangential part of any offset has no z component.
  for (const Eigen::Vector3f& p : x) EXPECT_NEAR(p.z(), 0.0f, 1e-6f);
}

// A gradient source that pulls every vertex towards the plane z = 0 (or
// nothing at all), recording the calls it gets.
class FakeSource : public RefinementGradientSource {
 public:
  // kTowardsPlane gives every vertex weight 10 and score 0.9; kNothing gives zeros throughout;
  // kScores also has no weight, but scores that fall with the vertex index.
  enum Mode { kTowardsPlane, kNothing, kScores };
  // The log is borrowed and must outlive the source, which the tests ensure by declaring it before
  // they call RefineMesh.
  FakeSource(Mode mode, std::vector<std::string>* calls) : mode_(mode), calls_(calls) {}

  void UploadMesh(const Positions& positions, const std::vector<uint32_t>& faces) override {
    calls_->push_back("mesh " + std::to_string(positions.size()) + " " +
                      std::to_string(faces.size() / 3));
    x_ = positions;
  }
  void UploadPositions(const Positions& positions) override {
    calls_->push_back("positions");
    // ComputeGradients works from this copy, so an iteration without an upload would make the pull
    // follow outdated positions.
    x_ = positions;
  }
  void PrepareScale(const std::vector<RefineView>& views) override {
    std::string widths;
    for (const RefineView& v : views) widths += " " + std::to_string(v.width);
    calls_->push_back("scale" + widths);
  }
  VertexGradients ComputeGradients(const std::vector<RefineView>&,
                                   const std::vector<std::vector<int>>&) override {
    calls_->push_back("gradients");
    VertexGradients g;
    for (size_t i = 0; i < x_.size(); ++i) {
      const float weight = mode_ == kTowardsPlane ? 10.0f : 0.0f;
      // Full strength beyond 0.002 from the plane, proportional within it, so that vertices settle
      // instead of jumping across: z = 0.04 gives -1, z = 0.001 gives -0.5.
      const float pull = std::clamp(-x_[i].z() / 0.002f, -1.0f, 1.0f);
      // Scaled by the weight like an accumulated sum; dividing by the weight gives back the pull.
      g.gradient.push_back(Eigen::Vector3f(0, 0, weight * pull));
      g.weight.push_back(weight);
      g.score.push_back(mode_ == kScores         ? 1.5f - static_cast<float>(i)
                        : mode_ == kTowardsPlane ? 0.9f
                                                 : 0.0f);
    }
    return g;
  }
  void ReleaseScale() override { calls_->push_back("release"); }

 private:
  Mode mode_;
  std::vector<std::string>* calls_;
  Positions x_;
};

GradientSourceFactory Fake(FakeSource::Mode mode, std::vector<std::string>* calls) {
  return [mode, calls](const MeshRefinementOptions&) {
    return std::make_unique<FakeSource>(mode, calls);
  };
}

std::vector<Image> TwoImages() {
  return {MakeCamera({0, 0, -3}, {0, 0, 1}, 40, 30, 40), MakeCamera({1, 0, -3}, {0, 0, 1}, 40, 30, 40)};
}

TEST(RefineMeshTest, FakeGradientMovesDisplacedPlaneOntoIt) {
  // Parallel to the target plane at z = 0.04, so the vertex normals run along the pull.
  const PlyMesh mesh = MakeGridMesh(8, [](double, double) { return 0.04; });
  std::vector<std::string> calls;
  LogCapture log;
  const PlyMesh out = RefineMesh(mesh, TwoImages(), MeshRefinementOptions(),
                                 Fake(FakeSource::kTowardsPlane, &calls));
  ASSERT_EQ(out.vertices.size(), mesh.vertices.size());
  // A tenth of the initial distance may remain.
  for (const PlyMeshVertex& v : out.vertices) EXPECT_NEAR(v.z, 0.0f, 0.004f);
  ASSERT_EQ(out.faces.size(), mesh.faces.size());
  EXPECT_EQ(out.faces[5].vertex_idx3, mesh.faces[5].vertex_idx3);
  // The order of the calls, with the images rescaled per scale.
  std::vector<std::string> expected = {"mesh 81 128"};
  // The stored width of 40 at scales 0.25, 0.5 and 1, once for each of the two images.
  for (const std::string widths : {" 10 10", " 20 20", " 40 40"}) {
    expected.push_back("scale" + widths);
    for (int k = 0; k < 5; ++k) {
      expected.push_back("gradients");
      // An upload follows every evaluation, also the last one of a scale, so the next scale starts
      // from current positions.
      expected.push_back("positions");
    }
    expected.push_back("release");
  }
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(log.Contains("Refining mesh: 81 vertices, 128 faces, 2 images"));
  // Progress lines count iterations from 1 and print the scale with three decimals.
  EXPECT_TRUE(log.Contains(
      "QUENDAR: {\"refine_scale\": 0.250, \"refine_iter\": 1, \"refine_iters\": 5}"));
  EXPECT_TRUE(log.Contains(
      "QUENDAR: {\"refine_scale\": 1.000, \"refine_iter\": 5, \"refine_iters\": 5}"));
}

TEST(RefineMeshTest, WithoutPhotometricValuesOnlyRegularisationMoves) {
  // Without pairs (one image) gradients, weights and scores are 0: the
  // bilateral step smooths a rough interior; the border stays in its plane.
  std::mt19937 random(3);
  std::uniform_real_distribution<double> noise(-0.02, 0.02);
  PlyMesh mesh = MakeGridMesh(8, [](double, double) { return 0.0; });
  for (PlyMeshVertex& v : mesh.vertices) {
    // Only vertices off the border of the unit square are disturbed.
    if (v.x > 0.01f && v.x < 0.99f && v.y > 0.01f && v.y < 0.99f) v.z = static_cast<float>(noise(random));
  }
  // Root mean square of z, the distance from the plane the noise was added to.
  const auto roughness = [](const PlyMesh& m) {
    double sum = 0.0;
    for (const PlyMeshVertex& v : m.vertices) sum += v.z * v.z;
    return std::sqrt(sum / m.vertices.size());
  };
  std::vector<std::string> calls;
  MeshRefinementOptions options;
  options.scale_schedule = {1.0};
  const PlyMesh out = RefineMesh(mesh, {TwoImages()[0]}, options, Fake(FakeSource::kNothing, &calls));
  // The five iterations of the single scale must at least halve it.
  EXPECT_LT(roughness(out), 0.5 * roughness(mesh));
  EXPECT_EQ(calls[1], "scale 40");  // a schedule of 1.0 keeps the stored size
  for (const PlyMeshVertex& v : out.vertices) {
    // Score 0 is the red end of the colour range.
    EXPECT_EQ(v.r, 255);
    EXPECT_EQ(v.g, 0);
    EXPECT_EQ(v.b, 0);
  }
}

TEST(RefineMeshTest, ColoursFollowTheLastScores) {
  PlyMesh mesh;
  mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  mesh.faces = {{0, 1, 2}, {2, 1, 3}};
  std::vector<std::string> calls;
  MeshRefinementOptions options;
  options.scale_schedule = {1.0};
  // With one iteration the first scores are also the last ones.
  options.iters_per_scale = 1;
  const PlyMesh out = RefineMesh(mesh, TwoImages(), options, Fake(FakeSource::kScores, &calls));
  // Scores 1.5, 0.5, -0.5, -1.5.
  const std::vector<std::array<int, 3>> expected = {{0, 255, 0}, {127, 127, 0}, {255, 0, 0},
                                                    {255, 0, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(out.vertices[i].r, expected[i][0]) << i;
    EXPECT_EQ(out.vertices[i].g, expected[i][1]) << i;
    EXPECT_EQ(out.vertices[i].b, expected[i][2]) << i;
  }
}

TEST(RefineMeshTest, BitmapsAreLoadedAtTheRecordedSize) {
  testutil::ScratchDir dir;
  struct Case {
    int file_width, file_height;
  };
  std::vector<Image> images;
  // The recorded size is 40 x 30 throughout. The files have the same size, twice that size, and a
  // smaller size with another aspect ratio. Widths must differ between cases, because they name
  // the files.
  for (const Case& c : std::vector<Case>{{40, 30}, {80, 60}, {20, 16}}) {
    Bitmap bitmap(c.file_width, c.file_height, false);
    bitmap.Fill({90, 90, 90});
    const std::string path = dir.Path(std::to_string(c.file_width) + ".png").string();
    ASSERT_TRUE(bitmap.Write(path));
    const Image camera = MakeCamera({0, 0, -3}, {0, 0, 1}, 40, 30, 40);
    images.emplace_back(path, 40, 30, camera.GetK(), camera.GetR(), camera.GetT());
  }
  LoadRefinementBitmaps(&images);
  for (const Image& image : images) {
    EXPECT_EQ(image.GetBitmap().Width(), 40);
    EXPECT_EQ(image.GetBitmap().Height(), 30);
    EXPECT_TRUE(image.GetBitmap().IsRGB());
  }
  std::vector<Image> missing = {Image(dir.Path("none.png").string(), 4, 4, images[0].GetK(),
                                      images[0].GetR(), images[0].GetT())};
  // The message contains the source text of the failing check, so rewording that expression in the
  // loader changes this string.
  EXPECT_EQ(ThrownMessage([&] { LoadRefinementBitmaps(&missing); }),
            "Check failed: bitmap.Read(PathToUtf8(image.GetPath()), true) Failed to read image: " +
                dir.Path("none.png").string());
}

TEST(RefineMeshTest, ChecksComeBeforeAnyGpuWork) {
  PlyMesh no_faces;
  // One vertex gets this mesh past the vertex check, leaving the missing faces as the reason to
  // fail.
  no_faces.vertices = {{0, 0, 0}};
  MeshRefinementOptions bad;
  bad.iters_per_scale = 0;
  struct Case {
    PlyMesh mesh;
    MeshRefinementOptions options;
    std::string message;
  };
  // The bad options come with a valid mesh, so that only they can cause the third message.
  const std::vector<Case> cases = {
      {PlyMesh(), MeshRefinementOptions(), "Check failed: V > 0 (0 vs. 0) "},
      {no_faces, MeshRefinementOptions(), "Check failed: F > 0 (0 vs. 0) "},
      {MakeGridMesh(1, [](double, double) { return 0.0; }), bad,
       "Check failed: iters_per_scale > 0 (0 vs. 0) "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    EXPECT_EQ(ThrownMessage([&] {
                RefineMesh(c.mesh, TwoImages(), c.options, Fake(FakeSource::kNothing, &calls));
              }),
              c.message);
    // No method of the source may have run, not even UploadMesh. Merely constructing a source
    // would leave no trace in the log.
    EXPECT_TRUE(calls.empty());
  }
}

}  // namespace
}  // namespace sfmkit::mvs
