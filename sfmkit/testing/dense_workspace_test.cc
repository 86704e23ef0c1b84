/*
 * Writes a small synthetic dense workspace into the scratch directory and reads it back through
 * the code that normally consumes one. Images, sparse model and configs are compared with what the
 * scene itself yields when rendered, ray-cast or projected, so the scene is the reference and the
 * files are under test. Depth and normal maps are optional in the writer, and both cases are
 * covered. The last test checks that bad input is refused before any image folder appears.
 */
#include "sfmkit/testing/dense_workspace.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/mvs/model.h"
#include "sfmkit/mvs/workspace.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Three 64 x 48 views of the default scene, the arc centred south of it.
struct TinyScene {
  SyntheticScene scene = SyntheticScene::Make({});
  // The focal length is 50 pixels and the principal point is the image centre, so the calibration
  // read back has K[0] = 50 and K[2] = 64 / 2 = 32.
  std::vector<SyntheticView> views =
      MakeArcViews(3, 64, 48, 50, Eigen::Vector3d(0, 0, 0.5), 6, 2, 30);
};

DenseWorkspaceOptions WithMaps() {
  DenseWorkspaceOptions options;
  options.write_maps = true;
  return options;
}

mvs::Workspace::Options ReadOptions(const fs::path& folder) {
  mvs::Workspace::Options options;
  options.workspace_path = folder.string();
  options.input_type = "geometric";
  options.num_threads = 1;
  return options;
}

class DenseWorkspaceTest : public testutil::ScratchDirTest {};

TEST_F(DenseWorkspaceTest, LoadsThroughWorkspaceWithStampAndConfigs) {
  const TinyScene tiny;
  const DenseWorkspace written = WriteDenseWorkspace(tiny.scene, tiny.views, WithMaps(), dir_);
  ASSERT_THAT(written.image_names,
              testing::ElementsAre("image000.png", "image001.png", "image002.png"));

  // Each image takes two lines here, its name and then its source specification, while fusion.cfg
  // lists names alone.
  EXPECT_EQ(ReadText((dir_ / "stereo" / "patch-match.cfg").string()),
            "image000.png\n__auto__, 20\nimage001.png\n__auto__, 20\n"
            "image002.png\n__auto__, 20\n");
  EXPECT_EQ(ReadText((dir_ / "stereo" / "fusion.cfg").string()),
            "image000.png\nimage001.png\nimage002.png\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "stereo" / "consistency_graphs"));
  // The Verify form reports by throwing; the Check form used in the next test returns a message
  // that is empty on success.
  EXPECT_NO_THROW(mvs::VerifyStereoFormatVersion(dir_ / "stereo"));

  mvs::Workspace workspace(ReadOptions(dir_));
  workspace.Load(written.image_names);
  const mvs::Model& model = workspace.GetModel();
  ASSERT_EQ(model.images.size(), 3u);
  ASSERT_FALSE(model.points.empty());
  // A point needs two views to be triangulated, so shorter tracks must not come through.
  for (const mvs::Model::Point& point : model.points) EXPECT_GE(point.track.size(), 2u);
  for (size_t k = 0; k < tiny.views.size(); ++k) {
    // Looked up by name, so the test does not depend on the model keeping the order in which the
    // views were written.
    const int image_idx = model.GetImageIdx(written.image_names[k]);
    const mvs::Image& image = model.images[static_cast<size_t>(image_idx)];
    EXPECT_EQ(image.GetWidth(), 64u);
    EXPECT_EQ(image.GetHeight(), 48u);
    EXPECT_FLOAT_EQ(image.GetK()[0], 50);
    EXPECT_FLOAT_EQ(image.GetK()[2], 32);

    // The image on file is the view's rendering.
    const Bitmap rendered = RenderSyntheticImage(tiny.scene, tiny.views[k]);
    Bitmap grey;
    ASSERT_TRUE(grey.Read(workspace.GetBitmapPath(image_idx).string(), /*as_rgb=*/false));
    // Exact equality works because PNG is lossless; a lossy format would need a tolerance.
    EXPECT_EQ(grey.RowMajorData(), rendered.RowMajorData());

    EXPECT_EQ(workspace.GetBitmap(image_idx)->Width(), 64);
    const std::shared_ptr<const mvs::DepthMap> depth_map = workspace.GetDepthMap(image_idx);
    const std::shared_ptr<const mvs::NormalMap> normal_map = workspace.GetNormalMap(image_idx);
    EXPECT_EQ(depth_map->GetWidth(), 64u);
    EXPECT_EQ(depth_map->GetHeight(), 48u);
    EXPECT_EQ(normal_map->GetDepth(), 3u);
  }

  // Every image has depth ranges from its track points.
  for (const auto& [depth_min, depth_max] : model.ComputeDepthRanges()) {
    EXPECT_GT(depth_min, 0);
    EXPECT_GT(depth_max, depth_min);
  }
}

TEST_F(DenseWorkspaceTest, WithoutMapsLeavesTheStereoFolderUnstamped) {
  const TinyScene tiny;
  WriteDenseWorkspace(tiny.scene, tiny.views, {}, dir_);
  EXPECT_FALSE(mvs::StereoFolderHasMaps(dir_ / "stereo"));
  EXPECT_NE(mvs::CheckStereoFormatVersion(dir_ / "stereo"), "");
  // The model is read directly here because there are no maps for a Workspace to serve; the sparse
  // part must be complete without them.
  mvs::Model model;
  model.Read(dir_.string(), "sparse", "images");
  EXPECT_EQ(model.images.size(), 3u);
  EXPECT_FALSE(model.points.empty());
}

TEST_F(DenseWorkspaceTest, TrueMapsHoldTheScenePointAndItsNormal) {
  const TinyScene tiny;
  const DenseWorkspace written = WriteDenseWorkspace(tiny.scene, tiny.views, WithMaps(), dir_);
  mvs::Workspace workspace(ReadOptions(dir_));
  workspace.Load(written.image_names);

  // These counts prove at the end that both the ground branch and the empty branch were reached;
  // otherwise the loop could pass without testing them.
  size_t num_ground = 0;
  size_t num_empty = 0;
  for (size_t k = 0; k < tiny.views.size(); ++k) {
    const SyntheticView& view = tiny.views[k];
    const int image_idx = workspace.GetModel().GetImageIdx(written.image_names[k]);
    const mvs::DepthMap& depth_map = *workspace.GetDepthMap(image_idx);
    const mvs::NormalMap& normal_map = *workspace.GetNormalMap(image_idx);
    // The transpose of a rotation is its inverse, so this turns camera directions into world
    // directions.
    const Eigen::Matrix3d world_from_cam =
        view.cam_from_world.rotation.toRotationMatrix().transpose();
    // Every third row and column gives 16 x 22 = 352 samples per view.
    for (int r = 0; r < view.height; r += 3) {
      for (int c = 0; c < view.width; c += 3) {
        // Pixel centres lie at half-integers, so column 0 is sampled at x = 0.5.
        const Eigen::Vector2d pixel(c + 0.5, r + 0.5);
        const float depth = depth_map.Get(r, c);
        const Eigen::Vector3d normal(normal_map.Get(r, c, 0), normal_map.Get(r, c, 1),
                                     normal_map.Get(r, c, 2));
        const std::optional<Eigen::Vector3d> truth = ScenePointAtPixel(tiny.scene, view, pixel);
        if (!truth) {
          EXPECT_EQ(depth, 0) << r << " " << c;
          EXPECT_EQ(normal, Eigen::Vector3d::Zero()) << r << " " << c;
          ++num_empty;
          continue;
        }
        // depth * (x, y, 1) on the normalised image plane is the point.
        const Eigen::Vector3d on_ray((pixel.x() - view.params[2]) / view.params[0],
                                     (pixel.y() - view.params[3]) / view.params[1], 1);
        const Eigen::Vector3d in_camera = view.cam_from_world * *truth;
        // The tolerance grows with distance because the stored depth is a float with a relative
        // rounding error.
        EXPECT_NEAR((depth * on_ray - in_camera).norm(), 0, 1e-5 * in_camera.norm())
            << r << " " << c;
        EXPECT_NEAR(normal.norm(), 1, 1e-6);
        // in_camera runs from the camera to the point, so a normal facing the camera has a
        // negative dot product with it.
        EXPECT_LT(normal.dot(in_camera), 0) << "faces away: " << r << " " << c;
        // The ground is the plane z = 0, whose normal in the world is +z.
        if (std::abs(truth->z()) < 1e-9) {
          EXPECT_NEAR((world_from_cam * normal - Eigen::Vector3d::UnitZ()).norm(), 0, 1e-6);
          ++num_ground;
        }
      }
    }
  }
  EXPECT_GT(num_ground, 0u);
  EXPECT_GT(num_empty, 0u);
}

TEST_F(DenseWorkspaceTest, PointsReprojectOntoTheirKeypointsInEveryViewThatSeesThem) {
  const TinyScene tiny;
  const DenseWorkspace written = WriteDenseWorkspace(tiny.scene, tiny.views, {}, dir_);
  Reconstruction model;
  model.Read((dir_ / "sparse").string());
  ASSERT_EQ(model.NumPoints3D(), written.sparse.NumPoints3D());
  ASSERT_GT(model.NumPoints3D(), 10u);
  for (const auto& [point3D_id, point3D] : model.Points3D()) {
    std::vector<image_t> seen_by;
    for (size_t k = 0; k < tiny.views.size(); ++k) {
      // The visibility tolerance scales with the point's distance from the origin, as rounding
      // does.
      if (IsScenePointVisible(tiny.scene, tiny.views[k], point3D.xyz,
                              1e-6 * (1 + point3D.xyz.norm()))) {
        // Image ids start at 1 in view order, so view k is image k + 1.
        seen_by.push_back(static_cast<image_t>(k + 1));
      }
    }
    std::vector<image_t> track_images;
    for (const TrackElement& element : point3D.track.Elements()) {
      const Image& image = model.Image(element.image_id);
      const std::optional<Eigen::Vector2d> projection = image.ProjectPoint(point3D.xyz);
      ASSERT_TRUE(projection.has_value());
      EXPECT_NEAR((*projection - image.Point2D(element.point2D_idx).xy).norm(), 0, 1e-9);
      EXPECT_EQ(image.Point2D(element.point2D_idx).point3D_id, point3D_id);
      track_images.push_back(element.image_id);
    }
    // The vectors are compared in order, so a track must name exactly the views that see the
    // point, by ascending image id.
    EXPECT_EQ(track_images, seen_by);
  }
}

TEST_F(DenseWorkspaceTest, RefusesDistortedViewsAndNoViews) {
  TinyScene tiny;
  EXPECT_THROW(WriteDenseWorkspace(tiny.scene, {}, {}, dir_), std::invalid_argument);
  // Only the middle view is distorted, with a first radial coefficient of 0.1, so checking the
  // first view alone would miss it.
  tiny.views[1].model_id = CameraModelId::kOpenCV;
  tiny.views[1].params = {50, 50, 32, 24, 0.1, 0, 0, 0};
  EXPECT_THROW(WriteDenseWorkspace(tiny.scene, tiny.views, {}, dir_), std::invalid_argument);
  // Neither refused call may leave output behind, which requires all views to be checked before
  // the first image is written.
  EXPECT_FALSE(fs::exists(dir_ / "images"));
}

}  // namespace
}  // namespace sfmkit
