/*
 * Checks the splitting of a sparse model into blocks, first stage by stage and then as whole runs
 * on disk. Small synthetic models with round coordinates let each expected cut, share and count be
 * worked out by hand. The stage tests call the partition, index, image and point functions
 * directly; PointsScene chains them in the order they depend on each other: index, plane
 * coordinates, tree, point cores, visibility counts, images, points. The later tests write a model
 * to a scratch folder, run the command or SplitIntoBlocks on it, and compare the folders,
 * "blocks.json", the log and the thrown messages with what the scene implies.
 */
#include "sfmkit/exe/splat_blocks.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ListDir;
using exe_test::ReadFile;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::ScratchDir;
using testutil::LogCapture;
using testutil::ThrownMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Marks the open sides of a cell, matching the defaults of UvBox.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Registered PINHOLE images (id i + 1, identity rotation, looking along +z)
// with their projection centres at `centers`, and points (id j + 1) at
// `points`; every image observes every point, its keypoint j being point j.
Reconstruction MakeViewsModel(const std::vector<Eigen::Vector3d>& centers,
                              const std::vector<Eigen::Vector3d>& points) {
  Reconstruction model;
  // Focal length 100 on a 640 x 480 image; the keypoint formula below relies on this and on a
  // principal point at (320, 240).
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 100, 640, 480));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  for (size_t i = 0; i < centers.size(); ++i) {
    const image_t image_id = static_cast<image_t>(i + 1);
    Frame frame;
    frame.SetFrameId(image_id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), image_id));
    // With an identity rotation the projection centre is the negated translation, so passing
    // -centers[i] puts the camera exactly at centers[i]. There is one frame per image, with the
    // same id, so deregistering frame n takes out image n alone.
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), -centers[i]));
    model.AddFrame(frame);
    Image image;
    image.SetImageId(image_id);
    image.SetCameraId(1);
    image.SetFrameId(image_id);
    image.SetName("view" + std::to_string(image_id) + ".jpg");
    std::vector<Eigen::Vector2d> keypoints;
    for (const Eigen::Vector3d& point : points) {
      const Eigen::Vector3d in_camera = point - centers[i];
      // Pinhole projection by hand: a camera at x = 0, z = -10 sees the point at x = 4, z = 0 at
      // depth 10, so its column is 100 * 4 / 10 + 320 = 360. It divides by the depth, so callers
      // must keep points off the camera's own z plane.
      keypoints.emplace_back(100 * in_camera.x() / in_camera.z() + 320,
                             100 * in_camera.y() / in_camera.z() + 240);
    }
    image.SetPoints2D(keypoints);
    model.AddImage(image);
  }
  for (size_t j = 0; j < points.size(); ++j) {
    Track track;
    for (size_t i = 0; i < centers.size(); ++i) {
      track.AddElement(static_cast<image_t>(i + 1), static_cast<point2D_t>(j));
    }
    // The third colour channel carries the point's index, which lets a test tell after a round
    // trip through the files that a point kept its own data. The channel is 8 bits wide, so this
    // identifies points only in small scenes.
    model.AddPoint3D(points[j], track, Eigen::Matrix<uint8_t, 3, 1>(1, 2, 3 + j));
  }
  return model;
}

// Places everything on one line with y = 0. Such a row spans no plane, which the fallback tests
// for the principal plane depend on, and it has no extent along v, so the identity frame yields
// cuts across u only.
std::vector<Eigen::Vector3d> RowOf(const std::vector<double>& xs, double z) {
  std::vector<Eigen::Vector3d> positions;
  for (const double x : xs) positions.emplace_back(x, 0, z);
  return positions;
}

// Plane coordinates given directly, so the partition tests need neither a model nor a frame.
std::vector<Eigen::Vector2d> UvOf(const std::vector<std::pair<double, double>>& coordinates) {
  std::vector<Eigen::Vector2d> uv;
  for (const auto& [a, b] : coordinates) uv.emplace_back(a, b);
  return uv;
}

// Leaves the other options at their defaults. In particular visibility_min_points stays 50, so in
// a scene with a handful of points no outside image joins a block unless the test lowers that
// limit.
BlockSplitOptions CoreOptions(int max_core_images, int min_core_images) {
  BlockSplitOptions options;
  options.max_core_images = max_core_images;
  options.min_core_images = min_core_images;
  return options;
}

// Creates the folder first and hands the path back, so a test can write a model and name its
// folder in one expression.
fs::path WriteModel(const Reconstruction& model, const fs::path& path) {
  fs::create_directories(path);
  model.WriteBinary(path.string());
  return path;
}

// Sorts the ids so that comparisons with a literal list do not depend on the iteration order of
// the model's container.
std::vector<image_t> SortedImageIds(const Reconstruction& model) {
  std::vector<image_t> ids;
  for (const auto& [id, image] : model.Images()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<point3D_t> SortedPointIds(const Reconstruction& model) {
  std::vector<point3D_t> ids;
  for (const auto& [id, point] : model.Points3D()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---------------------------------------------------------------- partition

TEST(CoreTree, FiveCamerasInARow) {
  // The root holds 5 cameras and the limit is 2, so it is cut. Leaving s = 2 or s = 3 cameras on
  // the lo side is equally close to the middle, and the smaller s wins: the cut is (1 + 2) / 2 =
  // 1.5. The hi part still holds 3 cameras and is cut the same way at s = 1, giving (2 + 3) / 2 =
  // 2.5.
  const std::vector<Eigen::Vector2d> uv = UvOf({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
  const CoreTree tree = BuildCoreTree(uv, CoreOptions(2, 1));
  ASSERT_EQ(tree.nodes.size(), 5u);
  EXPECT_EQ(tree.nodes[0].axis, 0);
  EXPECT_EQ(tree.nodes[0].split, 1.5);  // s = 2 wins over s = 3.
  EXPECT_EQ(tree.nodes[0].lo, 1);
  EXPECT_EQ(tree.nodes[0].hi, 2);
  EXPECT_EQ(tree.nodes[2].axis, 0);
  EXPECT_EQ(tree.nodes[2].split, 2.5);
  // Both children of a cut get consecutive node numbers, so the root's are 1 and 2 and those of
  // node 2 are 3 and 4. Leaf numbers are separate from node numbers: leaves 0, 1 and 2 sit in
  // nodes 1, 3 and 4.
  EXPECT_THAT(tree.leaf_nodes, ElementsAre(1, 3, 4));
  EXPECT_THAT(tree.leaf_cameras, ElementsAre(ElementsAre(0u, 1u), ElementsAre(2u),
                                             ElementsAre(3u, 4u)));
  EXPECT_THAT(tree.leaf_oversized, ElementsAre(false, false, false));
  EXPECT_EQ(tree.nodes[1].cell.max_u, 1.5);
  EXPECT_EQ(tree.nodes[3].cell.min_u, 1.5);
  EXPECT_EQ(tree.nodes[3].cell.max_u, 2.5);
  EXPECT_EQ(tree.nodes[4].cell.min_u, 2.5);
  // A side that no cut has touched stays infinite, which is what makes the leaf cells cover the
  // whole plane.
  EXPECT_EQ(tree.nodes[4].cell.max_u, kInf);
  EXPECT_EQ(tree.nodes[4].cell.min_v, -kInf);

  // Points on a cut go to the hi side, with the cameras of that coordinate;
  // a coordinate that is not a number goes to hi too.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Descent is by "coordinate < split". 1.5 fails that at the root and passes it against 2.5,
  // which gives leaf 1. Every comparison with NaN is false, so NaN takes the hi branch twice and
  // ends in leaf 2. The v values do not matter because no node cuts across v.
  const std::vector<std::pair<Eigen::Vector2d, int>> located = {
      {{1.4999, 0}, 0}, {{1.5, 0}, 1}, {{2.5, -7}, 2}, {{-100, 9}, 0}, {{nan, 0}, 2}};
  for (const auto& [point, block] : located) {
    EXPECT_EQ(LocateCore(tree, point), block) << point.transpose();
  }
}

// Each case fixes the axis of the root cut, the cameras of every leaf in leaf order and the
// oversized flags; a root axis of -1 means that the root stayed a leaf.
TEST(CoreTree, CutRules) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, double>> uv;
    int max_core_images;
    int min_core_images;
    int root_axis;
    std::vector<std::vector<uint32_t>> leaves;
    std::vector<bool> oversized;
  };
  // A cut has to satisfy both minimum sides at once. Three cameras with a minimum of 2 would need
  // s >= 2 and 3 - s >= 2, which no s meets. Four cameras with a minimum of 2 allow only s = 2,
  // and with coordinates 0, 0, 0, 1 that step would separate equal values, so it is refused on
  // both axes. With v values 0, 0, 3, 3 the same s = 2 is admissible and cuts at 1.5.
  const std::vector<Case> cases = {
      {"equal extents try u first", {{0, 0}, {1, 1}}, 1, 1, 0, {{0}, {1}}, {false, false}},
      {"the wider v goes first", {{0, 0}, {1, 5}}, 1, 1, 1, {{0}, {1}}, {false, false}},
      {"all cameras at one position", {{2, 2}, {2, 2}, {2, 2}}, 2, 1, -1, {{0, 1, 2}}, {true}},
      {"min_core_images 0 cuts like 1",
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 2, 0, 0, {{0, 1}, {2}, {3, 4}},
       {false, false, false}},
      {"no side can keep min_core_images", {{0, 0}, {1, 0}, {2, 0}}, 2, 2, -1, {{0, 1, 2}},
       {true}},
      {"steps only between equal coordinates on both axes",
       {{0, 0}, {0, 0}, {0, 0}, {1, 1}}, 2, 2, -1, {{0, 1, 2, 3}}, {true}},
      {"the v cut when u has none", {{0, 0}, {0, 0}, {0, 3}, {1, 3}}, 2, 2, 1,
       {{0, 1}, {2, 3}}, {false, false}},
      {"leaf camera lists ascend by position", {{5, 0}, {0, 0}, {4, 0}, {1, 0}}, 2, 1, 0,
       {{1, 3}, {0, 2}}, {false, false}},
  };
  for (const Case& c : cases) {
    const CoreTree tree = BuildCoreTree(UvOf(c.uv), CoreOptions(c.max_core_images,
                                                               c.min_core_images));
    EXPECT_EQ(tree.nodes[0].axis, c.root_axis) << c.name;
    EXPECT_EQ(tree.leaf_cameras, c.leaves) << c.name;
    EXPECT_EQ(tree.leaf_oversized, c.oversized) << c.name;
    // Every camera lies in its leaf's cell.
    for (size_t leaf = 0; leaf < tree.leaf_cameras.size(); ++leaf) {
      for (const uint32_t camera : tree.leaf_cameras[leaf]) {
        // The lists come from sorting and counting cameras, while LocateCore compares coordinates
        // with the stored cuts. Both must agree, or points would be assigned to a different core
        // than the cameras standing beside them.
        EXPECT_EQ(LocateCore(tree, UvOf(c.uv)[camera]), static_cast<int>(leaf)) << c.name;
      }
    }
  }
}

TEST(CoreTree, CutNeverFallsOnTheLowerValue) {
  // The midpoint of two neighbouring doubles rounds to the lower one; the cut
  // then takes the upper value, so the lower camera stays below it.
  const double a = 1.0;
  // The next double after 1.0. The exact midpoint of the two lies halfway between neighbouring
  // doubles and rounds to the even one, 1.0. A cut at 1.0 would send the camera at 1.0 to the hi
  // side, because the lo side requires a strictly smaller coordinate.
  const double b = std::nextafter(1.0, 2.0);
  // The larger coordinate stands at position 0, so the input order is wrong on purpose and the
  // function has to sort.
  const std::vector<Eigen::Vector2d> uv = UvOf({{b, 0}, {a, 0}});
  std::vector<uint32_t> cameras = {0, 1};
  const auto cut = FindCellSplit(&cameras, uv, 0, 1);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->first, b);
  EXPECT_EQ(cut->second, 1u);
  // The vector is reordered in place, so its first cut->second entries are the lo side.
  EXPECT_THAT(cameras, ElementsAre(1u, 0u));
  // Two equal coordinates leave no step to cut at, so the result is empty even though both sides
  // could meet the minimum.
  EXPECT_FALSE(FindCellSplit(&cameras, UvOf({{a, 0}, {a, 0}}), 0, 1).has_value());
}

TEST(CoreTree, ManyCellsStayDepthFirst) {
  // Thousands of cells cut from the stack: leaf numbers follow the cameras
  // along u, lo before hi at every level.
  std::vector<std::pair<double, double>> coordinates;
  const int n = 5000;
  for (int i = 0; i < n; ++i) coordinates.emplace_back(i, 0);
  // A limit of 1 with distinct coordinates forces one leaf per camera, so 5000 cameras give 5000
  // leaves and leaf i must hold camera i.
  const CoreTree tree = BuildCoreTree(UvOf(coordinates), CoreOptions(1, 0));
  ASSERT_EQ(tree.leaf_cameras.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_THAT(tree.leaf_cameras[i], ElementsAre(static_cast<uint32_t>(i)));
    // Checks the link in both directions: the node listed for leaf i must itself name i as its
    // block.
    ASSERT_EQ(tree.nodes[tree.leaf_nodes[i]].block, i);
  }
}

// The points fill the plane z = 0.5 x. They reach about 22.4 units up the slope (20 * sqrt(1.25))
// and 10 along y, so the first principal axis is the slope direction and the normal is (-0.5, 0,
// 1), normalized.
TEST(PartitionFrame, EnuIsTheIdentityAndPcaTheTiltedPlane) {
  std::vector<Eigen::Vector3d> points;
  for (int x = 0; x <= 20; ++x) {
    for (int y = 0; y <= 10; ++y) points.emplace_back(x, y, 0.5 * x);
  }
  const Reconstruction model = MakeViewsModel(RowOf({0, 5, 10}, -10), points);
  BlockSplitOptions options;
  // The camera centres may be left empty here: "enu" looks at no data, and "pca" turns to the
  // centres only when the points fail to give a plane.
  const PartitionFrame enu = ChoosePartitionFrame(options, model, {});
  EXPECT_EQ(enu.u, Eigen::Vector3d::UnitX());
  EXPECT_EQ(enu.v, Eigen::Vector3d::UnitY());
  EXPECT_EQ(enu.up, Eigen::Vector3d::UnitZ());

  options.partition_frame = "pca";
  const PartitionFrame pca = ChoosePartitionFrame(options, model, {});
  // An eigenvector is defined only up to its sign, but isApprox tells the two signs apart. The
  // expected vectors therefore also pin the orientation: u towards positive x and up towards
  // positive z. The cross product then checks that the axes are right-handed.
  EXPECT_TRUE(pca.u.isApprox(Eigen::Vector3d(1, 0, 0.5).normalized(), 1e-9)) << pca.u;
  EXPECT_TRUE(pca.up.isApprox(Eigen::Vector3d(-0.5, 0, 1).normalized(), 1e-9)) << pca.up;
  EXPECT_TRUE(pca.u.cross(pca.v).isApprox(pca.up, 1e-12));
}

TEST(PartitionFrame, PcaFallsBackToCamerasThenToTheIdentity) {
  const std::string points_warning =
      "The sparse points span no plane; partitioning on the camera centres instead";
  const std::string cameras_warning =
      "The camera centres span no plane either; partitioning on the model's x and y axes";
  const std::vector<Eigen::Vector3d> line = RowOf({0, 1, 2, 3, 4}, 0);
  // Four corners of a 10 x 10 square and its middle, all at z = -10. The spread is the same in
  // every direction of that plane, so no in-plane axis is preferred and the test can check only
  // the normal.
  const std::vector<Eigen::Vector3d> plane = {
      {0, 0, -10}, {10, 0, -10}, {0, 10, -10}, {10, 10, -10}, {5, 5, -10}};
  BlockSplitOptions options;
  options.partition_frame = "pca";
  {
    // The capture lives in its own scope so that each part sees just its own warnings.
    LogCapture log;
    const Reconstruction model = MakeViewsModel(plane, line);
    std::vector<Eigen::Vector3d> centers;
    for (const image_t id : model.RegImageIds()) {
      centers.push_back(model.Image(id).ProjectionCenter());
    }
    const PartitionFrame frame = ChoosePartitionFrame(options, model, centers);
    EXPECT_THAT(log.Warnings(), ElementsAre(points_warning));
    EXPECT_TRUE(frame.up.isApprox(Eigen::Vector3d::UnitZ(), 1e-12));
  }
  // A line of points and no points at all must take the same path. The camera centres are
  // collinear here too, so both warnings appear in order and the identity is returned.
  for (const auto& points : {line, std::vector<Eigen::Vector3d>{}}) {
    LogCapture log;
    const Reconstruction model = MakeViewsModel(RowOf({0, 10, 20}, -10), points);
    const PartitionFrame frame = ChoosePartitionFrame(options, model, RowOf({0, 10, 20}, -10));
    EXPECT_THAT(log.Warnings(), ElementsAre(points_warning, cameras_warning));
    EXPECT_EQ(frame.u, Eigen::Vector3d::UnitX());
    EXPECT_EQ(frame.up, Eigen::Vector3d::UnitZ());
  }
}

// ---------------------------------------------------------------- the index

TEST(BlockSplitInput, ObservationIndexInvariants) {
  Reconstruction model = MakeViewsModel(RowOf({0, 10, 20}, -10), {});
  for (const image_t id : {1, 2, 3}) {
    // A model made without points gives its images no keypoints. Four per image make keypoint
    // indexes 0 to 3 valid for the tracks added below.
    model.Image(id).SetPoints2D(std::vector<Eigen::Vector2d>(4, Eigen::Vector2d(1, 1)));
  }
  model.DeRegisterFrame(2);  // Its image's track elements are ignored.
  // Inserted out of id order; point 20 is seen twice by image 3.
  const auto add = [&](point3D_t id, std::vector<TrackElement> elements) {
    Point3D point;
    point.xyz = Eigen::Vector3d(static_cast<double>(id), 0, 0);
    point.track.SetElements(std::move(elements));
    model.AddPoint3DWithId(id, point);
  };
  // Sorted by id, points 10, 20 and 30 take positions 0, 1 and 2. Image 1 then has keypoint 0 on
  // position 0 and keypoint 2 on position 2. Image 3 has keypoints 3 and 1 on position 1, in track
  // order, and keypoint 0 on position 2. The elements of image 2 disappear with its frame.
  add(30, {{3, 0}, {1, 2}, {2, 0}});
  add(10, {{1, 0}, {2, 1}});
  add(20, {{3, 3}, {3, 1}});

  const BlockSplitInput input = BuildBlockSplitInput(model);
  EXPECT_THAT(input.image_ids, ElementsAre(1u, 3u));
  EXPECT_THAT(input.point_ids, ElementsAre(10u, 20u, 30u));
  // The map leads from an image id to its position among the registered images: with image 2 gone,
  // id 3 is at position 1.
  EXPECT_EQ(input.image_index.at(3), 1u);
  EXPECT_EQ(input.camera_centers[1], Eigen::Vector3d(20, 0, -10));
  // One more entry than there are images: image 1 owns entries 0 and 1, image 3 owns entries 2 to
  // 4, and the last value is the total.
  EXPECT_THAT(input.obs_offsets, ElementsAre(0u, 2u, 5u));
  // Per image by point position, a point's elements adjacent in track order.
  EXPECT_THAT(input.obs_point, ElementsAre(0u, 2u, 1u, 1u, 2u));
  EXPECT_THAT(input.obs_point2D_idx, ElementsAre(0u, 2u, 3u, 1u, 0u));
  // The index points into the model rather than holding copies, so the model must outlive it and
  // must not change while it is in use.
  EXPECT_EQ(input.points[2], &model.Point3D(30));
  // Plane coordinates need a frame, and "pca" needs the camera centres from this index to choose
  // one, so they are filled in a later step by ComputePlaneCoordinates.
  EXPECT_TRUE(input.camera_uv.empty());
  EXPECT_TRUE(input.point_uv.empty());
}

// Each of the twelve images has 3 keypoints, one per point, so index 5 is out of range for image
// 12. The message has to name both the point and the image so that a broken model can be traced.
TEST(BlockSplitInput, KeypointThatTheImageLacksFails) {
  Reconstruction model = MakeViewsModel(RowOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, -10),
                                        RowOf({0, 1, 2}, 0));
  Point3D point;
  point.track.AddElement(12, 5);
  model.AddPoint3DWithId(4711, point);
  EXPECT_THAT(ThrownMessage([&] { BuildBlockSplitInput(model); }),
              HasSubstr("Check failed: element.point2D_idx < "
                        "input.images[it->second]->NumPoints2D() (5 vs. 3) Point 4711 names a "
                        "keypoint image 12 does not have"));
}

// ------------------------------------------------------------ block assembly

TEST(BlockImages, CapDropsSmallestSharesThenFarthestImages) {
  // Core [0, 10) x [0, 10), widened to [-2, 12) x [-2, 12). Positions
  // 0-899 are core images, 900-949 expanded candidates (farther with the
  // position), 950-989 visibility candidates with shares 0.50 to 0.89, and
  // 990-992 outside images below a threshold.
  const Reconstruction empty;
  // The index is filled by hand around an empty model. The image pointers stay null: their number
  // matters here, together with the plane coordinates and the offsets, and the images themselves
  // must not be read.
  BlockSplitInput input(empty);
  std::vector<std::pair<uint32_t, uint32_t>> visibility;
  input.obs_offsets = {0};
  const auto add_image = [&](double a, double b, uint32_t observations) {
    input.images.push_back(nullptr);
    input.camera_uv.emplace_back(a, b);
    // Only the offsets are built. The difference of two neighbours is the image's total number of
    // observations, which is the denominator of its share.
    input.obs_offsets.push_back(input.obs_offsets.back() + observations);
  };
  // i % 10 and the integer division i / 90 both run from 0 to 9, so all 900 centres fall inside
  // the core.
  for (int i = 0; i < 900; ++i) add_image(i % 10, i / 90, 100);
  // The u coordinates run from 10.01 to 10.5: outside the core, inside the widened cell, and at a
  // distance from the core that grows with the position.
  for (int i = 0; i < 50; ++i) add_image(10 + 0.01 * (i + 1), 5, 100);
  for (int i = 0; i < 40; ++i) {
    visibility.emplace_back(static_cast<uint32_t>(input.images.size()), 50 + i);
    add_image(100, 100, 100);
  }
  // Its share of 0.49 would pass the default ratio of 0.25, but 49 observations are below the
  // default minimum of 50.
  visibility.emplace_back(static_cast<uint32_t>(input.images.size()), 49);  // Too few.
  add_image(100, 100, 100);
  // The opposite case: 60 observations are enough, but 60 / 300 = 0.2 is below the ratio. An image
  // needs both.
  visibility.emplace_back(static_cast<uint32_t>(input.images.size()), 60);  // Share 0.2.
  add_image(100, 100, 300);
  visibility.emplace_back(3, 80);  // A core image: never a visibility candidate.
  // The counts must ascend by position, as CountCoreObservations delivers them, and the entry for
  // image 3 was appended last.
  std::sort(visibility.begin(), visibility.end());

  struct Case {
    int max_block_images;
    uint64_t core, expanded, visible;
    // Expanded images from the first value on are gone, and visibility images before the second
    // value are gone; 990 means that none is left.
    uint32_t first_expanded_dropped, first_visible_kept;
    bool warning;
  };
  // There are 900 + 50 + 40 = 990 candidates. A cap of 960 drops the 30 smallest shares, positions
  // 950 to 979. A cap of 920 must drop 70: all 40 visibility images and then the 30 farthest
  // expanded ones, 920 to 949. A cap of 899 drops all 90 and still leaves 900, because core images
  // stay; that is the case that warns.
  const std::vector<Case> cases = {
      {960, 900, 50, 10, 950, 980, false},
      {2000, 900, 50, 40, 950, 950, false},
      {920, 900, 20, 0, 920, 990, false},
      {899, 900, 0, 0, 900, 990, true},
  };
  for (const Case& c : cases) {
    BlockSplitOptions options;
    options.max_block_images = c.max_block_images;
    BlockRecord block;
    // The braces follow the member order of UvBox: both minima first, then both maxima.
    block.core = {0, 0, 10, 10};
    block.expanded = {-2, -2, 12, 12};
    SelectBlockImages(input, visibility, options, &block);
    EXPECT_EQ(block.num_core_images, c.core) << c.max_block_images;
    EXPECT_EQ(block.num_expanded_images, c.expanded) << c.max_block_images;
    EXPECT_EQ(block.num_visibility_images, c.visible) << c.max_block_images;
    ASSERT_EQ(block.images.size(), c.core + c.expanded + c.visible);
    EXPECT_TRUE(std::is_sorted(block.images.begin(), block.images.end()));
    const std::set<uint32_t> kept(block.images.begin(), block.images.end());
    // The nearest expanded images and the largest shares stay.
    for (uint32_t i = 900; i < 950; ++i) {
      EXPECT_EQ(kept.count(i), i < c.first_expanded_dropped ? 1u : 0u) << i;
    }
    // The range runs past the 40 candidates to 992, so it also checks that the three images
    // failing a threshold or lying outside stay out at every cap.
    for (uint32_t i = 950; i < 993; ++i) {
      EXPECT_EQ(kept.count(i), i >= c.first_visible_kept && i < 990 ? 1u : 0u) << i;
    }
    EXPECT_EQ(block.warnings, c.warning ? std::vector<std::string>{kWarningTooManyCoreImages}
                                        : std::vector<std::string>{});
  }
}

// Images 1 and 2 are both at distance 1 from the core, and images 3 and 4 both have a share of 5 /
// 10. Ties need a fixed order, or the same model could give different blocks.
TEST(BlockImages, EqualScoresDropTheLowerPositionFirst) {
  const Reconstruction empty;
  BlockSplitInput input(empty);
  input.images.assign(5, nullptr);
  input.camera_uv = UvOf({{1, 1}, {11, 1}, {11, 1}, {50, 50}, {50, 50}});
  input.obs_offsets = {0, 10, 20, 30, 40, 50};
  BlockSplitOptions options;
  // Five observations would fail the default minimum of 50, so both thresholds are opened to make
  // images 3 and 4 candidates.
  options.visibility_min_points = 0;
  options.visibility_ratio = 0;
  BlockRecord block;
  block.core = {0, 0, 10, 10};
  block.expanded = {-2, -2, 12, 12};
  options.max_block_images = 4;  // Drops one visibility image of two equal shares.
  SelectBlockImages(input, {{3, 5}, {4, 5}}, options, &block);
  EXPECT_THAT(block.images, ElementsAre(0u, 1u, 2u, 4u));
  // The selection writes its results into the record, so the second run starts from a fresh one
  // and has to be given its boxes again.
  block = BlockRecord();
  block.core = {0, 0, 10, 10};
  block.expanded = {-2, -2, 12, 12};
  // Three of the five images must go: both visibility images, then image 1, the lower of the two
  // equally distant expanded ones.
  options.max_block_images = 2;  // Then one expanded image of two equal distances.
  SelectBlockImages(input, {{3, 5}, {4, 5}}, options, &block);
  EXPECT_THAT(block.images, ElementsAre(0u, 2u));
}

TEST(BlockBoxes, ExpandCoreBoxGrowsBoundedSidesOnly) {
  const std::vector<Eigen::Vector2d> uv = UvOf({{2, 1}, {6, 4}});
  // Finite on both u sides: extent 10. Unbounded on v: the cameras' spread 3.
  const UvBox grown = ExpandCoreBox({0, -kInf, 10, 5}, {0, 1}, uv, 0.5);
  EXPECT_EQ(grown.min_u, -5);
  EXPECT_EQ(grown.max_u, 15);
  EXPECT_EQ(grown.min_v, -kInf);
  EXPECT_EQ(grown.max_v, 6.5);
  const UvBox same = ExpandCoreBox({0, -kInf, 10, 5}, {0, 1}, uv, 0.0);
  EXPECT_EQ(same.min_u, 0);
  EXPECT_EQ(same.max_v, 5);
  // One camera has no spread: the unbounded-axis side stays where it is.
  EXPECT_EQ(ExpandCoreBox({-kInf, 0, 3, 1}, {0}, uv, 0.2).max_u, 3);
}

TEST(BlockPoints, ContextDrawIsSplitMix64) {
  // The upper 53 bits of the 64-bit result are scaled by 2^-53. A double holds 53 significant
  // bits, so nothing is rounded and the largest possible value is 1 - 2^-53. Scaling the full 64
  // bits could round up to 1.0 and break the half-open range.
  EXPECT_EQ(ContextDraw(0), static_cast<double>(0xE220A8397B1DCDAFULL >> 11) * 0x1.0p-53);
  EXPECT_EQ(ContextDraw(1234567), static_cast<double>(6457827717110365317ULL >> 11) * 0x1.0p-53);
  EXPECT_LT(ContextDraw(std::numeric_limits<uint64_t>::max()), 1.0);
}

// A two-core scene on the u axis: core 0 holds cameras at u 0 and 1,
// core 1 cameras at u 10 and 11 (cut at 5.5). Points: ids 1-3 in core 0, seen by
// some cameras each, and ids 100-299 in core 1, seen only by camera 0.
struct PointsScene {
  PointsScene() {
    model = MakeViewsModel(RowOf({0, 1, 10, 11}, -10), {});
    for (const image_t id : {1, 2, 3, 4}) {
      // 210 keypoints cover the highest index used below, 203 for point 299.
      model.Image(id).SetPoints2D(std::vector<Eigen::Vector2d>(210, Eigen::Vector2d(1, 1)));
    }
    const auto add = [&](point3D_t id, double u, std::vector<TrackElement> elements) {
      Point3D point;
      point.xyz = Eigen::Vector3d(u, 0, 0);
      point.track.SetElements(std::move(elements));
      model.AddPoint3DWithId(id, point);
    };
    // The repeated element separates two ways of counting: it is two observations of the core but
    // one image covering the point.
    add(1, 0.5, {{1, 0}, {1, 1}, {3, 0}});  // Seen twice by image 1.
    add(2, 1.0, {{2, 2}});
    add(3, 2.0, {{1, 3}, {2, 3}, {3, 3}});
    // Keypoint id - 96 runs from 4 to 203, clear of the keypoints 0, 1 and 3 that image 1 already
    // uses for the first points.
    for (point3D_t id = 100; id < 300; ++id) add(id, 8.0, {{1, static_cast<point2D_t>(id - 96)}});
  }

  // Rebuilds everything from the model on each call, so a test may edit the model between calls,
  // and returns the block of core 0. It repeats the stages of a full run without widening the core
  // or touching the disk.
  BlockRecord Assemble(const BlockSplitOptions& options) {
    BlockSplitInput input = BuildBlockSplitInput(model);
    ComputePlaneCoordinates(PartitionFrame(), &input);
    const CoreTree tree = BuildCoreTree(input.camera_uv, options);
    std::vector<int> point_core;
    std::vector<std::vector<uint32_t>> lists(tree.leaf_nodes.size());
    for (size_t p = 0; p < input.points.size(); ++p) {
      point_core.push_back(LocateCore(tree, input.point_uv[p]));
      lists[point_core.back()].push_back(static_cast<uint32_t>(p));
    }
    const CoreVisibility visibility =
        CountCoreObservations(input, point_core, static_cast<int>(lists.size()));
    BlockRecord block;
    block.core = tree.nodes[tree.leaf_nodes[0]].cell;
    // With no widening no image counts as expanded, and every point beyond the cut at 5.5 can
    // enter the block only through the context draw.
    block.expanded = block.core;
    SelectBlockImages(input, visibility[0], options, &block);
    // One pair of scratch buffers is meant to serve all blocks in turn, without being cleared in
    // between. That works only if each call leaves them as it found them, which the two checks
    // after the call verify.
    std::vector<bool> taken(input.points.size(), false);
    std::vector<uint32_t> counters(input.points.size(), 0);
    SelectBlockPoints(input, tree, lists, point_core, 0, options, &taken, &counters, &block);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), true), 0);
    EXPECT_EQ(std::count(counters.begin(), counters.end(), 0u),
              static_cast<ptrdiff_t>(counters.size()));
    ids.clear();
    for (const uint32_t p : block.points) ids.push_back(input.point_ids[p]);
    return block;
  }

  Reconstruction model;
  // Point ids of the last assembled block, in the block's order.
  std::vector<point3D_t> ids;
};

TEST(BlockPoints, CoverageMedianCountsEachImageOnce) {
  PointsScene scene;
  BlockSplitOptions options = CoreOptions(2, 1);
  // Image 3 observes only points 1 and 3 of the core, far below the default minimum of 50. With
  // open thresholds it joins the block; image 4 observes nothing and stays out even so, since it
  // has no entry in the counts.
  options.visibility_min_points = 0;
  options.visibility_ratio = 0;
  // Image coverage of points 1, 2, 3: 2 (image 1 twice counts once), 1, 3.
  BlockRecord block = scene.Assemble(options);
  EXPECT_THAT(block.images, ElementsAre(0u, 1u, 2u));
  EXPECT_EQ(block.num_visibility_images, 1u);
  EXPECT_THAT(scene.ids, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(block.core_points, 3u);
  EXPECT_EQ(block.coverage_median, 2.0);
  EXPECT_TRUE(block.has_bound);
  EXPECT_EQ(block.bound_min, Eigen::Vector3d(0.5, 0, 0));
  EXPECT_EQ(block.bound_max, Eigen::Vector3d(2, 0, 0));
  // Without point 2 the two middle counts, 2 and 3, average to 2.5.
  scene.model.DeletePoint3D(2);
  block = scene.Assemble(options);
  EXPECT_EQ(block.coverage_median, 2.5);
}

TEST(BlockPoints, ContextPointsAreDrawnByIdAndTheSameOnARerun) {
  PointsScene scene;
  // The visibility limits keep their defaults, so the block's images are the two core images.
  // Image 1 sees all 200 far points, which makes each of them a candidate for the draw.
  BlockSplitOptions options = CoreOptions(2, 1);
  struct Case {
    double rate;
    size_t min_context, max_context;
  };
  // The middle case expects about 100 of 200 points and accepts 60 to 140. The draws depend only
  // on the ids, so the number is the same in each run and the wide range does not make the test
  // flaky.
  for (const Case& c : {Case{0.0, 0, 0}, Case{0.5, 60, 140}, Case{1.0, 200, 200}}) {
    options.context_rate = c.rate;
    const BlockRecord block = scene.Assemble(options);
    const std::vector<point3D_t> first = scene.ids;
    std::vector<point3D_t> expected = {1, 2, 3};
    for (point3D_t id = 100; id < 300; ++id) {
      // The comparison is strict and the draws lie in [0, 1), so a rate of 0 takes nothing and a
      // rate of 1 takes everything, without special cases.
      if (c.rate > ContextDraw(id)) expected.push_back(id);
    }
    EXPECT_EQ(first, expected) << c.rate;
    EXPECT_GE(first.size() - 3, c.min_context) << c.rate;
    EXPECT_LE(first.size() - 3, c.max_context) << c.rate;
    // Context points enlarge the block but do not count as points of its core.
    EXPECT_EQ(block.core_points, 3u);
    scene.Assemble(options);
    EXPECT_EQ(scene.ids, first) << c.rate;
  }
}

// ---------------------------------------------------------------- the command

// Cameras at u 0, 10, 20 over points at u 0, 4, 10, 16, 20; one camera per
// core (cuts at 5 and 15).
Reconstruction RowScene() {
  return MakeViewsModel(RowOf({0, 10, 20}, -10), RowOf({0, 4, 10, 16, 20}, 0));
}

std::vector<std::string> ProgressLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = log.find("QUENDAR: {", at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    // Skips the 9 characters of "QUENDAR: " and keeps the text from the brace to the line end. If
    // the last line has no line end, substr stops at the end of the log and the next search finds
    // nothing, which ends the loop.
    lines.push_back(log.substr(at + 9, end - at - 9));
    at = end;
  }
  return lines;
}

TEST(SplatBlockSplitter, WritesBlockFoldersAndBlocksJson) {
  const ScratchDir scratch("blocks_command");
  const fs::path input = WriteModel(RowScene(), scratch.Path("sparse"));
  const fs::path output = scratch.Path("blocks");
  // Each image sees all 5 points. Cores 0 and 2 hold 2 points each, so outside images have a share
  // of 2 / 5 = 0.4 and 2 observations and pass both limits. Core 1 holds only the point at u = 10,
  // and 1 observation is below 2, so block 1 keeps its single core image.
  const RunResult run = RunQuendar(
      {"splat_block_splitter", "--input_path", input.string(), "--output_path", output.string(),
       "--partition_frame", "enu", "--max_core_images", "1", "--min_core_images", "0",
       "--visibility_ratio", "0.2", "--visibility_min_points", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(ListDir(output), ElementsAre("0", "1", "2", "blocks.json"));
  EXPECT_FALSE(fs::exists(scratch.Path("blocks.tmp")));
  // The order of the lines shows the order of work: the partition once, then every block
  // assembled, and only then the first block written.
  EXPECT_THAT(ProgressLines(run.err),
              ElementsAre(R"({"stage": "partition"})",
                          R"({"stage": "assign", "done": 1, "total": 3})",
                          R"({"stage": "assign", "done": 2, "total": 3})",
                          R"({"stage": "assign", "done": 3, "total": 3})",
                          R"({"stage": "write", "done": 1, "total": 3})",
                          R"({"stage": "write", "done": 2, "total": 3})",
                          R"({"stage": "write", "done": 3, "total": 3})"));
  EXPECT_TRUE(Contains(run.err, "Read 3 images and 5 points ("));
  EXPECT_TRUE(Contains(run.err, "Partitioned 3 camera centres into 3 cores"));
  EXPECT_TRUE(Contains(run.err, "Block 1: 1 images (1 core, 0 expanded, 0 visibility), 3 points "
                                "(1 core), coverage median 1"));
  EXPECT_TRUE(Contains(run.err, "Wrote 3 blocks to \"" + output.string() + "\" ("));

  // JSON has no infinity, so an open side is written as null. For the outer cores the bounded side
  // does not move either: their extent is the spread of a single camera, which is 0. The middle
  // core is 10 wide and grows by 0.2 * 10 = 2 on each side, to [3, 17), which brings in the points
  // at 4 and 16.
  const std::string side_box = R"({"u": [null, 5.0], "v": [null, null]})";
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
    "version": 1,
    "generator": "quendar QUENDAR 1.0.0",
    "source_model": )" + nlohmann::json(input.string()).dump() + R"(,
    "parameters": {"partition_frame": "enu", "max_core_images": 1, "min_core_images": 0,
      "max_block_images": 960, "margin": 0.2, "visibility_ratio": 0.2,
      "visibility_min_points": 2, "context_rate": 0.0},
    "partition": {"axes": [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], "up": [0.0, 0.0, 1.0]},
    "tree": {"axis": "u", "split": 5.0, "lo": {"block": 0},
      "hi": {"axis": "u", "split": 15.0, "lo": {"block": 1}, "hi": {"block": 2}}},
    "blocks": [
      {"index": 0, "dir": "0", "core": )" + side_box + R"(, "expanded": )" + side_box + R"(,
       "images": {"total": 3, "core": 1, "expanded": 0, "visibility": 2},
       "points": 2, "core_points": 2, "coverage_median": 3.0,
       "bound": {"min": [0.0, 0.0, 0.0], "max": [4.0, 0.0, 0.0]}, "warnings": []},
      {"index": 1, "dir": "1", "core": {"u": [5.0, 15.0], "v": [null, null]},
       "expanded": {"u": [3.0, 17.0], "v": [null, null]},
       "images": {"total": 1, "core": 1, "expanded": 0, "visibility": 0},
       "points": 3, "core_points": 1, "coverage_median": 1.0,
       "bound": {"min": [4.0, 0.0, 0.0], "max": [16.0, 0.0, 0.0]}, "warnings": []},
      {"index": 2, "dir": "2", "core": {"u": [15.0, null], "v": [null, null]},
       "expanded": {"u": [15.0, null], "v": [null, null]},
       "images": {"total": 3, "core": 1, "expanded": 0, "visibility": 2},
       "points": 2, "core_points": 2, "coverage_median": 3.0,
       "bound": {"min": [16.0, 0.0, 0.0], "max": [20.0, 0.0, 0.0]}, "warnings": []}
    ]})");
  const std::string text = ReadFile(output / "blocks.json");
  // Compares text rather than parsed values, so member order, indentation and number format are
  // fixed as well. It works because ordered_json keeps the members in the order in which they were
  // parsed.
  EXPECT_EQ(text, expected.dump(2));
  EXPECT_EQ(text.substr(0, 58), "{\n  \"version\": 1,\n  \"generator\": \"quendar QUENDAR 1.0.0\",\n");
  EXPECT_TRUE(Contains(text, "\n  \"tree\": {\n    \"axis\": \"u\",\n    \"split\": 5.0,\n"));
  EXPECT_EQ(text.back(), '}');

  // Every folder reads back as a model of the listed images and points,
  // whose keypoints and tracks stay inside the block.
  const std::vector<std::vector<image_t>> images = {{1, 2, 3}, {2}, {1, 2, 3}};
  const std::vector<std::vector<point3D_t>> points = {{1, 2}, {2, 3, 4}, {4, 5}};
  for (size_t k = 0; k < 3; ++k) {
    Reconstruction block;
    // Works without rig and frame files because each image record carries its own pose; the
    // comparison of projection centres below shows that the pose survives exactly.
    block.ReadBinary((output / std::to_string(k)).string());
    EXPECT_EQ(SortedImageIds(block), images[k]) << k;
    EXPECT_EQ(SortedPointIds(block), points[k]) << k;
    EXPECT_EQ(block.NumCameras(), 1u);
    for (const auto& [image_id, image] : block.Images()) {
      // All five keypoints stay in each image, including those whose point is outside the block.
      // Removing them would shift the keypoint indexes stored in the tracks; instead their link to
      // the point is reset to the invalid id.
      EXPECT_EQ(image.NumPoints2D(), 5u);
      EXPECT_EQ(image.ProjectionCenter(), RowScene().Image(image_id).ProjectionCenter());
      for (point2D_t j = 0; j < 5; ++j) {
        const bool in_block = block.ExistsPoint3D(j + 1);
        EXPECT_EQ(image.Point2D(j).point3D_id, in_block ? j + 1 : kInvalidPoint3DId);
      }
    }
    for (const auto& [point_id, point] : block.Points3D()) {
      // Every image saw every point, so a track cut down to the block has exactly one element per
      // image of the block; in block 1 that leaves a length of 1.
      EXPECT_EQ(point.track.Length(), images[k].size());
      // Points keep their ids from the source model, and the colour channel was set to 3 plus the
      // index, which is the id minus 1. A point stored under another's id would show here.
      EXPECT_EQ(point.color(2), 3 + point_id - 1);
    }
  }
}

TEST(SplatBlockSplitter, PcaFrameAndMissingPartitionFrame) {
  const ScratchDir scratch("blocks_pca");
  std::vector<Eigen::Vector3d> points;
  for (int x = 0; x <= 20; x += 2) {
    for (int y = 0; y <= 10; y += 2) points.emplace_back(x, y, 0.5 * x);
  }
  // The centres lie on two rows of three, 20 apart in x and 10 in z, parallel to the plane of the
  // points.
  const Reconstruction model = MakeViewsModel(
      {{0, 0, -20}, {0, 5, -20}, {0, 10, -20}, {20, 0, -10}, {20, 5, -10}, {20, 10, -10}},
      points);
  const fs::path input = WriteModel(model, scratch.Path("sparse"));
  const fs::path output = scratch.Path("blocks");

  // The option struct has a default frame, but the command insists on an explicit choice. It must
  // reject the call before reading the model or creating the output.
  const RunResult missing = RunQuendar({"splat_block_splitter", "--input_path", input.string(),
                                        "--output_path", output.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(Contains(missing.err, "Read "));
  EXPECT_FALSE(fs::exists(output));

  const RunResult run =
      RunQuendar({"splat_block_splitter", "--input_path", input.string(), "--output_path",
                  output.string(), "--partition_frame", "pca", "--max_core_images", "3",
                  "--min_core_images", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(ReadFile(output / "blocks.json"));
  EXPECT_EQ(json["parameters"]["partition_frame"], "pca");
  const Eigen::Vector3d u(json["partition"]["axes"][0][0], json["partition"]["axes"][0][1],
                          json["partition"]["axes"][0][2]);
  const Eigen::Vector3d up(json["partition"]["up"][0], json["partition"]["up"][1],
                           json["partition"]["up"][2]);
  EXPECT_TRUE(u.isApprox(Eigen::Vector3d(1, 0, 0.5).normalized(), 1e-9));
  EXPECT_TRUE(up.isApprox(Eigen::Vector3d(-0.5, 0, 1).normalized(), 1e-9));
  // Two rows of three cameras across the tilted plane: one cut along u.
  EXPECT_EQ(json["tree"]["axis"], "u");
  ASSERT_EQ(json["blocks"].size(), 2u);
  EXPECT_EQ(json["blocks"][0]["images"]["core"], 3);
  EXPECT_EQ(json["blocks"][1]["images"]["core"], 3);
  EXPECT_THAT(ListDir(output), ElementsAre("0", "1", "blocks.json"));
}

TEST(SplitIntoBlocks, OptionChecks) {
  const ScratchDir scratch("blocks_options");
  const fs::path input = WriteModel(RowScene(), scratch.Path("sparse"));
  struct Case {
    std::string name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*change)(BlockSplitOptions*);
    std::string failure;  // Empty when the run passes the checks.
  };
  // Each case changes the defaults in one place, so the expected message can come from one check
  // only. The pair 266 and 265 brackets the limit for max_core_images 530: 2 * 266 = 532 exceeds
  // 531, while 530 does not. NaN fails "margin >= 0.0" because any comparison with it is false.
  const std::vector<Case> cases = {
      {"defaults", [](BlockSplitOptions*) {}, ""},
      {"ENU in capitals", [](BlockSplitOptions* o) { o->partition_frame = "ENU"; },
       "Check failed: options.partition_frame == \"enu\" || options.partition_frame == \"pca\" "
       "partition_frame must be enu or pca, not ENU"},
      {"max_core_images 0", [](BlockSplitOptions* o) { o->max_core_images = 0; },
       "Check failed: options.max_core_images >= 1 (0 vs. 1)"},
      {"min_core_images -1", [](BlockSplitOptions* o) { o->min_core_images = -1; },
       "Check failed: options.min_core_images >= 0 (-1 vs. 0)"},
      {"min_core_images 266", [](BlockSplitOptions* o) { o->min_core_images = 266; },
       "Check failed: 2 * static_cast<int64_t>(options.min_core_images) <= "
       "static_cast<int64_t>(options.max_core_images) + 1 (532 vs. 531) min_core_images can be "
       "at most (max_core_images + 1) / 2"},
      {"min_core_images 265", [](BlockSplitOptions* o) { o->min_core_images = 265; }, ""},
      {"no overflow at the largest values",
       [](BlockSplitOptions* o) {
         // Twice the largest int does not fit in an int. The expected text shows both sides
         // computed in 64 bits.
         o->max_core_images = std::numeric_limits<int>::max();
         o->min_core_images = std::numeric_limits<int>::max();
       },
       "(4294967294 vs. 2147483648)"},
      {"max_block_images 0", [](BlockSplitOptions* o) { o->max_block_images = 0; },
       "Check failed: options.max_block_images >= 1 (0 vs. 1)"},
      {"margin -0.1", [](BlockSplitOptions* o) { o->margin = -0.1; },
       "Check failed: options.margin >= 0.0 (-0.1 vs. 0)"},
      {"margin NaN",
       [](BlockSplitOptions* o) { o->margin = std::numeric_limits<double>::quiet_NaN(); },
       "Check failed: options.margin >= 0.0"},
      {"visibility_ratio 1.5", [](BlockSplitOptions* o) { o->visibility_ratio = 1.5; },
       "Check failed: options.visibility_ratio >= 0.0 && options.visibility_ratio <= 1.0"},
      {"visibility_ratio -0.5", [](BlockSplitOptions* o) { o->visibility_ratio = -0.5; },
       "Check failed: options.visibility_ratio >= 0.0 && options.visibility_ratio <= 1.0"},
      {"visibility_min_points -1", [](BlockSplitOptions* o) { o->visibility_min_points = -1; },
       "Check failed: options.visibility_min_points >= 0 (-1 vs. 0)"},
      {"context_rate 2", [](BlockSplitOptions* o) { o->context_rate = 2; },
       "Check failed: options.context_rate >= 0.0 && options.context_rate <= 1.0"},
      {"context_rate -1", [](BlockSplitOptions* o) { o->context_rate = -1; },
       "Check failed: options.context_rate >= 0.0 && options.context_rate <= 1.0"},
  };
  for (const Case& c : cases) {
    BlockSplitOptions options;
    c.change(&options);
    // The position of the case in the vector gives each case its own output folder, so a folder
    // written by a passing case cannot hide a failing one.
    const fs::path output = scratch.Path("out_" + std::to_string(&c - cases.data()));
    const std::string message =
        ThrownMessage([&] { SplitIntoBlocks(input, output, options); });
    if (c.failure.empty()) {
      EXPECT_EQ(message, "(nothing thrown)") << c.name;
      EXPECT_TRUE(fs::exists(output / "blocks.json")) << c.name;
    } else {
      EXPECT_THAT(message, HasSubstr(c.failure)) << c.name;
      // Options are checked before anything is written, so a rejected run leaves no output behind.
      EXPECT_FALSE(fs::exists(output)) << c.name;
    }
  }
}

TEST(SplitIntoBlocks, PathChecksKeepTheInputModel) {
  const ScratchDir scratch("blocks_paths");
  const fs::path parent = scratch.Path("project");
  const fs::path input = WriteModel(RowScene(), parent / "sparse");
  const fs::path dotted = WriteModel(RowScene(), scratch.Path("other.tmp"));
  // A snapshot of the model's bytes, compared after each case to show that neither a refusal nor a
  // run altered the input.
  const std::string model_files = ReadFile(input / "images.bin") + ReadFile(input / "points3D.bin");
  struct Case {
    std::string name;
    fs::path input;
    fs::path output;
    std::string failure;
  };
  // Replacing a folder that is the input or one of its parents would delete the model, so both are
  // refused, also when the path is spelled with extra separators or dots. An output inside the
  // input deletes nothing and is allowed. That case adds a "blocks" folder to the input, which the
  // listing after the loop expects.
  const std::vector<Case> cases = {
      {"missing input", parent / "nothing", scratch.Path("out1"),
       "Check failed: sfmkit::ExistsDir(path_val) Directory \"" + (parent / "nothing").string() +
           "\" does not exist."},
      {"output is the input", input, input,
       "Check failed: !IsSameOrInsidePath(input_path, output_path) output_path \"" +
           input.string() + "\" holds the input model \"" + input.string() +
           "\", which writing the blocks would delete"},
      {"output with a trailing separator and dots", input, input.string() + "/./", 
       "!IsSameOrInsidePath(input_path, output_path)"},
      {"output is a parent of the input", input, parent,
       "!IsSameOrInsidePath(input_path, output_path)"},
      // A sibling named like the old staging folder is not ours to touch.
      {"sibling .tmp holds the input", dotted, scratch.Path("other"), ""},
      {"output inside the input", input, input / "blocks", ""},
  };
  for (const Case& c : cases) {
    const std::string message = ThrownMessage([&] { SplitIntoBlocks(c.input, c.output, {}); });
    if (c.failure.empty()) {
      EXPECT_EQ(message, "(nothing thrown)") << c.name;
    } else {
      EXPECT_THAT(message, HasSubstr(c.failure)) << c.name;
    }
    EXPECT_EQ(ReadFile(input / "images.bin") + ReadFile(input / "points3D.bin"), model_files)
        << c.name;
    // This input is named exactly as the output "other" with ".tmp" appended, so staging has to
    // use another name and leave this folder alone.
    EXPECT_TRUE(fs::exists(dotted / "cameras.bin")) << c.name;
  }
  EXPECT_THAT(ListDir(input), ElementsAre("blocks", "cameras.bin", "frames.bin", "images.bin",
                                          "points3D.bin", "rigs.bin"));

  // A file at the output path is not a folder to replace.
  const std::string file = scratch.WriteText("notes.txt", "keep me");
  EXPECT_THAT(ThrownMessage([&] { SplitIntoBlocks(input, file, {}); }),
              HasSubstr("exists and is not a folder"));
  EXPECT_EQ(ReadFile(file), "keep me");

  // A model without registered images.
  Reconstruction cameras_only;
  // The model can be read, but with no camera centres there is nothing to partition. The refusal
  // therefore comes from the check after reading and names the model's folder.
  cameras_only.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 100, 64, 48));
  const fs::path empty = WriteModel(cameras_only, scratch.Path("empty"));
  EXPECT_THAT(ThrownMessage([&] { SplitIntoBlocks(empty, scratch.Path("out2"), {}); }),
              HasSubstr("Check failed: !input.images.empty() The model at \"" + empty.string() +
                        "\" has no registered images"));
}

// Names of the entries beside `output` that start with its name.
std::vector<std::string> Siblings(const fs::path& output) {
  // Matches by prefix rather than by one fixed name, because a staging folder takes another name
  // when "<output>.tmp" is already occupied. A leftover under any name that starts with the
  // output's shows up here.
  std::vector<std::string> names;
  for (const std::string& name : ListDir(output.parent_path())) {
    if (name.starts_with(output.filename().string())) names.push_back(name);
  }
  return names;
}

TEST(SplitIntoBlocks, ReplacesOnlyAnEarlierOutputAndStagesInAFreshFolder) {
  const ScratchDir scratch("blocks_replace");
  const fs::path input = WriteModel(RowScene(), scratch.Path("sparse"));
  const fs::path output = scratch.Path("blocks");
  const fs::path sibling = scratch.Path("blocks.tmp");
  BlockSplitOptions options = CoreOptions(1, 0);

  // An earlier output with more blocks is replaced whole; a folder named
  // like a staging folder beside it is the user's and stays.
  fs::create_directories(output / "7");
  exe_test::WriteFile(output / "blocks.json", "{}");
  fs::create_directories(sibling / "0");
  exe_test::WriteFile(sibling / "0" / "junk", "x");
  SplitIntoBlocks(input, output, options);
  EXPECT_THAT(ListDir(output), ElementsAre("0", "1", "2", "blocks.json"));
  EXPECT_THAT(ListDir(output / "0"), ElementsAre("cameras.bin", "images.bin", "points3D.bin"));
  EXPECT_EQ(ReadFile(sibling / "0" / "junk"), "x");
  EXPECT_THAT(Siblings(output), ElementsAre("blocks", "blocks.tmp"));

  // A run that fails leaves the earlier output and removes its staging.
  const std::string first = ReadFile(output / "blocks.json");
  const fs::path broken = WriteModel(RowScene(), scratch.Path("broken"));
  // The failure strikes while the model is being read, after the checks of the paths have passed.
  // The earlier output survives because it is replaced only once the new one is complete.
  fs::remove(broken / "points3D.bin");
  EXPECT_THAT(ThrownMessage([&] { SplitIntoBlocks(broken, output, options); }),
              HasSubstr("points3D.bin"));
  EXPECT_EQ(ReadFile(output / "blocks.json"), first);
  EXPECT_THAT(Siblings(output), ElementsAre("blocks", "blocks.tmp"));
}

// A folder the splitter did not write is refused before the model is read,
// naming the folder or the entry that is not the splitter's.
TEST(SplitIntoBlocks, RefusesAFolderItDidNotWrite) {
  const ScratchDir scratch("blocks_foreign");
  const fs::path input = WriteModel(RowScene(), scratch.Path("sparse"));
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string failure;
  };
  // Having a "blocks.json" is not enough: each entry must be one that the splitter writes, down to
  // the files inside the block folders. A folder whose name is not a block number is foreign even
  // if its content looks right.
  const std::vector<Case> cases = {
      {"no blocks.json", {"notes.txt"}, "is not empty and holds no blocks.json"},
      {"a foreign file", {"blocks.json", "0/cameras.bin", "photo.jpg"}, "holds \"photo.jpg\""},
      {"a foreign file in a block", {"blocks.json", "0/cameras.bin", "0/mine.txt"},
       "holds \"0/mine.txt\""},
      {"a foreign folder", {"blocks.json", "data/cameras.bin"}, "holds \"data\""},
  };
  for (const Case& c : cases) {
    const fs::path output = scratch.Path("out_" + std::to_string(&c - cases.data()));
    for (const std::string& file : c.files) {
      // Creates the block folder for names such as "0/cameras.bin"; for plain names it is the
      // output folder itself.
      fs::create_directories((output / file).parent_path());
      exe_test::WriteFile(output / file, "the user's " + file);
    }
    EXPECT_THAT(ThrownMessage([&] { SplitIntoBlocks(input, output, CoreOptions(1, 0)); }),
                HasSubstr(c.failure))
        << c.name;
    for (const std::string& file : c.files) {
      EXPECT_EQ(ReadFile(output / file), "the user's " + file) << c.name;
    }
    // Only the folder itself may match, which shows that the refusal came without leaving a
    // staging folder.
    EXPECT_THAT(Siblings(output), ElementsAre(output.filename().string())) << c.name;
  }
  // An empty folder is filled.
  fs::create_directories(scratch.Path("empty_out"));
  // With nothing in it there is nothing to lose, so no "blocks.json" is demanded.
  SplitIntoBlocks(input, scratch.Path("empty_out"), CoreOptions(1, 0));
  EXPECT_TRUE(fs::exists(scratch.Path("empty_out/blocks.json")));
}

TEST(SplitIntoBlocks, ModelWithoutPointsAndSingleBlock) {
  const ScratchDir scratch("blocks_edges");
  const fs::path bare = WriteModel(MakeViewsModel(RowOf({0, 10, 20}, -10), {}),
                                   scratch.Path("bare"));
  BlockSplitOptions options = CoreOptions(1, 0);
  options.partition_frame = "pca";
  {
    LogCapture log;
    SplitIntoBlocks(bare, scratch.Path("bare_blocks"), options);
    const std::vector<std::string> warnings = log.Warnings();
    // Two warnings come from choosing the frame, since there are no points and the cameras stand
    // on a line, and one from each of the three blocks, which have no points.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_THAT(warnings[0], HasSubstr("The sparse points span no plane"));
    EXPECT_THAT(warnings[1], HasSubstr("The camera centres span no plane either"));
    EXPECT_EQ(warnings[2], "Block 0: block has no points");
  }
  const nlohmann::ordered_json json =
      nlohmann::ordered_json::parse(ReadFile(scratch.Path("bare_blocks") / "blocks.json"));
  ASSERT_EQ(json["blocks"].size(), 3u);
  for (const auto& block : json["blocks"]) {
    EXPECT_EQ(block["points"], 0);
    EXPECT_EQ(block["core_points"], 0);
    EXPECT_EQ(block["coverage_median"], 0.0);
    // With no points there are no extremes to report. The bound is null rather than a box of
    // zeros, which would look like a real position.
    EXPECT_TRUE(block["bound"].is_null());
    EXPECT_EQ(block["warnings"], nlohmann::ordered_json::array({"block has no points"}));
  }
  // The binary file consists of its 64-bit point count alone, here zero.
  EXPECT_EQ(ReadFile(scratch.Path("bare_blocks") / "1" / "points3D.bin"),
            std::string(8, '\0'));

  // At most max_core_images cameras: one block of every image and point.
  const fs::path input = WriteModel(RowScene(), scratch.Path("sparse"));
  LogCapture log;
  // Three cameras are well below the default limit of 530, so the root stays a leaf. Its cell is
  // the whole plane, and widening leaves the open sides open.
  SplitIntoBlocks(input, scratch.Path("one"), {});
  EXPECT_THAT(log.Take("QUENDAR: "),
              ElementsAre(R"(QUENDAR: {"stage": "partition"})",
                          R"(QUENDAR: {"stage": "assign", "done": 1, "total": 1})",
                          R"(QUENDAR: {"stage": "write", "done": 1, "total": 1})"));
  const nlohmann::ordered_json one =
      nlohmann::ordered_json::parse(ReadFile(scratch.Path("one") / "blocks.json"));
  EXPECT_EQ(one["tree"].dump(), R"({"block":0})");
  const std::string unbounded = R"({"u":[null,null],"v":[null,null]})";
  EXPECT_EQ(one["blocks"][0]["core"].dump(), unbounded);
  EXPECT_EQ(one["blocks"][0]["expanded"].dump(), unbounded);
  // All three images are core images. They see every point of the core, but an image is counted in
  // one group only, so the other two counts are 0.
  EXPECT_EQ(one["blocks"][0]["images"].dump(),
            R"({"total":3,"core":3,"expanded":0,"visibility":0})");
  EXPECT_EQ(one["blocks"][0]["points"], 5);
  EXPECT_EQ(one["blocks"][0]["core_points"], 5);
}

TEST(SplitIntoBlocks, OversizedCoreWarningComesFirst) {
  const ScratchDir scratch("blocks_oversized");
  // Four cameras at one place: no cut, an oversized core over the cap.
  const fs::path input = WriteModel(
      MakeViewsModel({{0, 0, -10}, {0, 0, -10}, {0, 0, -10}, {0, 0, -10}}, RowOf({0}, 0)),
      scratch.Path("sparse"));
  // Four equal positions offer no cut, so the core stays above the limit of 2. It also exceeds the
  // block cap of 3, and because core images are kept, the block ends up with 4 images and both
  // warnings, the one from the partition before the one from the image selection.
  BlockSplitOptions options = CoreOptions(2, 1);
  options.max_block_images = 3;
  SplitIntoBlocks(input, scratch.Path("blocks"), options);
  const nlohmann::ordered_json json =
      nlohmann::ordered_json::parse(ReadFile(scratch.Path("blocks") / "blocks.json"));
  EXPECT_EQ(json["blocks"][0]["warnings"],
            nlohmann::ordered_json::array({kWarningOversizedCore, kWarningTooManyCoreImages}));
  EXPECT_EQ(json["blocks"][0]["images"]["total"], 4);
}

}  // namespace
}  // namespace sfmkit
