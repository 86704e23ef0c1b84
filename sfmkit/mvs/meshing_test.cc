/*
 * Checks both readers against expectations built by another route. The dense reader is compared
 * with the points and visibility that a fusion run holds in memory, and the sparse reader with a
 * second read of the same model files. The last test writes visibility files byte by byte: one
 * valid, several inconsistent, and the valid one cut at every length. Each test first has
 * WriteWorkspace fill the fixture's scratch folder, then calls the reader on what lies there.
 */
#include "sfmkit/mvs/meshing.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/mvs/fusion.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;
using testutil::ThrownMessage;

// Places num_views cameras on an arc around a synthetic scene and writes the result as a dense
// workspace. The test that runs fusion asks for the maps; the other two need only the sparse
// model. The returned object also holds that model in memory, which the sparse test alters and
// writes out again.
DenseWorkspace WriteWorkspace(const fs::path& folder, int num_views, bool write_maps) {
  const SyntheticScene scene = SyntheticScene::Make({});
  const std::vector<SyntheticView> views =
      MakeArcViews(num_views, 48, 36, 42, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5, 50);
  DenseWorkspaceOptions options;
  options.write_maps = write_maps;
  return WriteDenseWorkspace(scene, views, options, folder);
}

// Copies the value's memory as it stands, so the argument's type decides how many bytes are
// written.
template <typename T>
void Append(std::string* bytes, T value) {
  bytes->append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A visibility file's bytes: the count, then per point its indices.
std::string VisBytes(uint64_t num_points, const std::vector<std::vector<int32_t>>& lists) {
  std::string bytes;
  // The count is passed separately from the lists, so a test can write a header that disagrees
  // with the records after it.
  Append(&bytes, num_points);
  for (const std::vector<int32_t>& list : lists) {
    // The cast sets the width: a 64-bit size would append eight bytes where the format has four.
    Append(&bytes, static_cast<uint32_t>(list.size()));
    for (const int32_t index : list) Append(&bytes, index);
  }
  return bytes;
}

class MeshingInputTest : public testutil::ScratchDirTest {};

TEST_F(MeshingInputTest, ReadDenseGivesTheFusedPointsAndTheirImages) {
  WriteWorkspace(dir_, 4, /*write_maps=*/true);
  StereoFusionOptions options;
  options.num_threads = 2;
  StereoFusion fusion(options, dir_.string());
  fusion.Run();
  const std::vector<PlyPoint>& points = fusion.GetFusedPoints();
  const std::vector<std::vector<int>>& visibility = fusion.GetFusedPointsVisibility();
  // With an empty or tiny cloud the loops below would pass while checking next to nothing.
  ASSERT_GT(points.size(), 50u);
  WriteFusedPointsAndVisibility(dir_ / "fused.ply", points, visibility);

  const MeshingInput input = MeshingInput::ReadDense(dir_);
  ASSERT_EQ(input.points.size(), points.size());
  // Turns the per-point image lists into per-image point lists. Points are visited in increasing
  // order, as the reader does, so whole vectors can be compared, order included.
  std::vector<std::vector<uint64_t>> expected_lists(4);
  for (size_t p = 0; p < points.size(); ++p) {
    EXPECT_EQ(input.points[p].position, Eigen::Vector3f(points[p].x, points[p].y, points[p].z));
    EXPECT_EQ(input.points[p].num_views, visibility[p].size());
    for (const int image_idx : visibility[p]) expected_lists.at(image_idx).push_back(p);
  }
  // Image k is image k of the dense model that fusion numbered.
  Model model;
  model.Read(dir_.string(), "sparse", "images");
  ASSERT_EQ(input.images.size(), model.images.size());
  for (size_t k = 0; k < input.images.size(); ++k) {
    EXPECT_EQ(input.images[k].point_indices, expected_lists[k]);
    float center[3];
    ProjectionCenterOf(model.images[k].GetR(), model.images[k].GetT(), center);
    // The two centres come from different computations, so they are compared within 1e-4 rather
    // than exactly like the positions above.
    EXPECT_NEAR((input.images[k].camera_center - Eigen::Vector3f(center[0], center[1], center[2]))
                    .norm(),
                0, 1e-4);
  }
}

TEST_F(MeshingInputTest, ReadSparseGivesTheModelPointsAndTracks) {
  const DenseWorkspace written = WriteWorkspace(dir_, 3, /*write_maps=*/false);
  Reconstruction model = written.sparse;
  // An unregistered image and a 2D point without a 3D point add nothing.
  const image_t unregistered = model.RegImageIds().back();
  // Takes the model from three registered images to two, the number asserted below.
  model.DeRegisterFrame(model.Image(unregistered).FrameId());
  fs::create_directories(dir_ / "model");
  model.WriteBinary((dir_ / "model").string());
  // Expectations come from the written files rather than from the model in memory, because
  // positions follow the iteration order of a freshly read model, which the one in memory need not
  // share.
  Reconstruction read;
  read.Read((dir_ / "model").string());

  const MeshingInput input = MeshingInput::ReadSparse(dir_ / "model");
  ASSERT_EQ(input.points.size(), read.NumPoints3D());
  // Leads from a position back to the model's point id, so each image's list can be compared with
  // the ids on its own 2D points, in their order.
  std::unordered_map<uint64_t, point3D_t> id_of_index;
  size_t index = 0;
  for (const auto& [point3D_id, point3D] : read.Points3D()) {
    EXPECT_EQ(input.points[index].position, point3D.xyz.cast<float>());
    EXPECT_EQ(input.points[index].num_views, point3D.track.Length());
    id_of_index[index++] = point3D_id;
  }
  const std::vector<image_t> image_ids = read.RegImageIds();
  ASSERT_EQ(input.images.size(), 2u);
  ASSERT_EQ(image_ids.size(), 2u);
  size_t num_without_point3D = 0;
  for (size_t k = 0; k < image_ids.size(); ++k) {
    const sfmkit::Image& image = read.Image(image_ids[k]);
    EXPECT_EQ(input.images[k].camera_center, image.ProjectionCenter().cast<float>());
    std::vector<point3D_t> expected;
    for (const Point2D& point2D : image.Points2D()) {
      if (point2D.HasPoint3D()) {
        expected.push_back(point2D.point3D_id);
      } else {
        ++num_without_point3D;
      }
    }
    std::vector<point3D_t> listed;
    for (const uint64_t p : input.images[k].point_indices) listed.push_back(id_of_index.at(p));
    EXPECT_EQ(listed, expected);
  }
  // Proves that the images did hold 2D points without a 3D point, so the reader's skip was
  // exercised.
  EXPECT_GT(num_without_point3D, 0u);
  // Any std::exception will do; the comparison only rules out a quiet return.
  EXPECT_NE(ThrownMessage<std::exception>([&] { MeshingInput::ReadSparse(dir_ / "missing"); }),
            "(nothing thrown)");
}

TEST_F(MeshingInputTest, ReadDenseChecksTheVisibilityFile) {
  WriteWorkspace(dir_, 3, /*write_maps=*/false);
  std::vector<PlyPoint> points(3);
  // x equals the index, so a position read back tells which vertex it came from.
  for (size_t p = 0; p < points.size(); ++p) points[p].x = static_cast<float>(p);
  WritePlyPoints(dir_ / "fused.ply", points, /*write_normals=*/true);
  const fs::path vis = dir_ / "fused.ply.vis";

  // A point seen by no image, a point listing image 2 twice.
  const std::string valid = VisBytes(3, {{0, 2, 2}, {}, {1}});
  testutil::WriteFile(vis, valid + "trailing bytes are not read");
  MeshingInput input = MeshingInput::ReadDense(dir_);
  ASSERT_EQ(input.points.size(), 3u);
  EXPECT_EQ(input.points[1].num_views, 0u);
  EXPECT_EQ(input.points[2].position.x(), 2.0f);
  EXPECT_THAT(input.images[0].point_indices, testing::ElementsAre(0));
  EXPECT_THAT(input.images[1].point_indices, testing::ElementsAre(2));
  // The repeated image index puts point 0 into this list twice.
  EXPECT_THAT(input.images[2].point_indices, testing::ElementsAre(0, 0));

  // The expected error is either a piece of the message or the marker "out_of_range", which the
  // first catch below sets in place of the message.
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first case fails on the count, before any record is read. The index 0xFFFFFFF is
  // 268435455, still positive as a 32-bit integer but far past the three images, while 3 is the
  // first index outside them. In the last case the count of point 1 reads as 4294967295 with 8
  // bytes left, room for two indices.
  const std::vector<Case> cases = {
      {VisBytes(2, {{0}, {1}}), "Check failed: vis_num_points == ply_points.size() (2 vs. 3) "},
      {VisBytes(3, {{0}, {1, 0xFFFFFFF}, {2}}), "out_of_range"},
      {VisBytes(3, {{0}, {1}, {-1}}), "out_of_range"},
      {VisBytes(3, {{0}, {3}, {1}}), "out_of_range"},
      // A forged count larger than the rest of the file.
      {VisBytes(3, {{0}}) + std::string("\xff\xff\xff\xff", 4) + std::string(8, '\0'),
       "lists more images for point 1 than it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testutil::WriteFile(vis, c.bytes);
    std::string message;
    // The two exception types are siblings, neither derived from the other, so separate handlers
    // can tell a bad index from a failed check. The marker is replaced by the real message only in
    // the second.
    try {
      MeshingInput::ReadDense(dir_);
      message = "(nothing thrown)";
    } catch (const std::out_of_range& error) {
      message = "out_of_range";
      EXPECT_THAT(error.what(), testing::HasSubstr("fused.ply.vis"));
    } catch (const std::invalid_argument& error) {
      message = error.what();
    }
    EXPECT_THAT(message, testing::HasSubstr(c.error));
  }

  // Every truncated prefix fails with a message naming the file.
  for (size_t size = 0; size < valid.size(); ++size) {
    testutil::WriteFile(vis, valid.substr(0, size));
    EXPECT_THAT(ThrownMessage([&] { MeshingInput::ReadDense(dir_); }),
                testing::AllOf(testing::HasSubstr("fused.ply.vis"),
                               testing::HasSubstr(size < 8 ? "point count" : "point ")))
        << size;
  }

  // The sparse model and the PLY are still in place, so the read gets as far as opening the
  // visibility file and fails there.
  fs::remove(vis);
  EXPECT_THAT(ThrownMessage([&] { MeshingInput::ReadDense(dir_); }),
              testing::StartsWith("Check failed: (vis_file).is_open() Could not open " +
                                  vis.string() +
                                  ". Is the path a directory or does the parent dir not exist?"));
}

}  // namespace
}  // namespace sfmkit::mvs
