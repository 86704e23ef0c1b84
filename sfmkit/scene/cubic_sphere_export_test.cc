/*
 * Runs the export on a small model, reads the result back from disk and checks ids, names, poses
 * and points. The fixture places its two points on the viewing axis, one on each side of the
 * panorama, so the face and pixel each must land on are known without a tolerance for lens or
 * rounding effects beyond 1e-9. The last test covers a model with no registered panorama.
 */
#include "sfmkit/scene/cubic_sphere_export.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/scene/test_model.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// One 400 x 200 panorama (image 3, camera 5) centred at (1, 2, 3) looking
// along +z, a point 10 ahead of it and a point 10 behind it.
struct PanoramaFixture {
  // Declared before image_dir because members are initialised in declaration order and the path is
  // taken from this one.
  const testutil::ScratchDir image_dir_scratch{"cube_images"};
  fs::path image_dir = image_dir_scratch.path();
  Reconstruction model;
  const Eigen::Vector3d center = Eigen::Vector3d(1, 2, 3);

  PanoramaFixture() {
    Bitmap panorama(400, 200, /*as_rgb=*/true);
    // A flat colour is enough, as the tests look at file names and geometry, not at pixels.
    panorama.Fill({90, 120, 200});
    // EXPECT, not ASSERT: the fatal macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(panorama.Write((image_dir / "IMG_0007.png").string()));
    model.AddCamera(Camera::CreateFromModelId(5, CameraModelId::kSphereCamera, 1, 400, 200));
    Rig rig;
    rig.SetRigId(5);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, 5));
    model.AddRig(rig);
    Frame frame = test::MakeFrame(3, 5, {test::CameraData(5, 3)});
    // With no rotation the translation is minus the centre, which puts the projection centre at
    // (1, 2, 3).
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), -center));
    model.AddFrame(frame);
    Image image = test::MakeImage(3, 5, 3, "IMG_0007.png", 2);
    model.AddImage(image);
    Track ahead;
    // Each point gets its own keypoint of image 3: index 0 for the one ahead, index 1 for the one
    // behind.
    ahead.AddElement(3, 0);
    model.AddPoint3D(center + Eigen::Vector3d(0, 0, 10), ahead);
    Track behind;
    behind.AddElement(3, 1);
    model.AddPoint3D(center + Eigen::Vector3d(0, 0, -10), behind);
  }
};

TEST(CubicSphereExport, AllSixFacesOfOnePanorama) {
  PanoramaFixture f;
  const testutil::ScratchDir out_scratch("cube_out_all");
  const fs::path out = out_scratch.path();
  // A face size of 0 selects half the panorama's height, 200 / 2 = 100; at 90 degrees that gives
  // the focal length of 50 checked below.
  WriteCubicSphereReconstruction(f.model, out.string(), f.image_dir.string(), {0, 1, 2, 3, 4, 5},
                                 0, 90);
  Reconstruction cubic;
  // Reads the written files back, so the checks cover the saved model and not just the one in
  // memory.
  cubic.Read((out / "sparse").string());
  ASSERT_EQ(cubic.NumCameras(), 1u);
  const Camera& camera = cubic.Camera(5);
  EXPECT_EQ(camera.model_id, CameraModelId::kSimplePinhole);
  EXPECT_EQ(camera.width, 100u);
  EXPECT_EQ(camera.height, 100u);
  EXPECT_NEAR(camera.params[0], 50, 1e-12);
  EXPECT_EQ(cubic.NumRigs(), 1u);
  // Panorama 3 yields the ids 3 * 6 + 0 to 3 * 6 + 5.
  EXPECT_THAT(cubic.RegFrameIds(), ElementsAre(18, 19, 20, 21, 22, 23));
  for (int face = 0; face < 6; ++face) {
    // The face id is the last digit of the name, after the panorama's own name without its
    // extension.
    const std::string name = "IMG_0007_perspective_0000000" + std::to_string(face) + ".png";
    EXPECT_EQ(cubic.Image(18 + face).Name(), name);
    EXPECT_TRUE(fs::exists(out / name));
    // The faces turn about the panorama's centre, so all of them must report the same one.
    EXPECT_TRUE(cubic.Image(18 + face).ProjectionCenter().isApprox(f.center, 1e-12));
  }
  // Face 0 keeps the panorama's pose.
  EXPECT_TRUE(cubic.Image(18).CamFromWorld().rotation.isApprox(Eigen::Quaterniond::Identity()));

  // The point ahead lands in the centre of face 0, the one behind in face 2.
  ASSERT_EQ(cubic.NumPoints3D(), 2u);
  for (const auto& [point3D_id, point3D] : cubic.Points3D()) {
    ASSERT_EQ(point3D.track.Length(), 1u);
    const TrackElement& el = point3D.track.Element(0);
    // Points may come back in any order, so they are told apart by depth: z is 13 for the one
    // ahead and -7 for the one behind, against 3 for the centre.
    const bool ahead = point3D.xyz.z() > f.center.z();
    EXPECT_EQ(el.image_id, ahead ? 18u : 20u);
    const Point2D& point2D = cubic.Image(el.image_id).Point2D(el.point2D_idx);
    // A point on a face's axis projects onto the principal point, which is 100 / 2 = 50 in both
    // directions.
    EXPECT_TRUE(point2D.xy.isApprox(Eigen::Vector2d(50, 50), 1e-9));
    // Checks the link in the other direction: the 2D point must name the 3D point whose track
    // lists it.
    EXPECT_EQ(point2D.point3D_id, point3D_id);
  }
}

TEST(CubicSphereExport, RepeatedFacesAndPointsOutsideTheFaces) {
  PanoramaFixture f;
  const testutil::ScratchDir out_scratch("cube_out_front");
  const fs::path out = out_scratch.path();
  // Face 0 is listed twice and must still produce a single image, 3 * 6 + 0 = 18. The explicit
  // size of 64 replaces the default of 100.
  WriteCubicSphereReconstruction(f.model, out.string(), f.image_dir.string(), {0, 0}, 64, 90);
  Reconstruction cubic;
  cubic.Read((out / "sparse").string());
  EXPECT_THAT(cubic.RegImageIds(), ElementsAre(18));
  EXPECT_EQ(cubic.Camera(5).width, 64u);
  // The point behind the panorama is in no listed face.
  ASSERT_EQ(cubic.NumPoints3D(), 1u);
  EXPECT_GT(cubic.Points3D().begin()->second.xyz.z(), f.center.z());
}

TEST(CubicSphereExport, ModelsWithoutPanoramasWriteNothing) {
  const testutil::ScratchDir out_scratch("cube_out_none");
  const fs::path out = out_scratch.path();
  const Reconstruction model = test::MakeSyntheticModel();
  Reconstruction no_sphere = model;
  // The export walks registered images only, so a panorama without a registered frame does not
  // count as one.
  no_sphere.DeRegisterFrame(3);  // the only posed panorama
  WriteCubicSphereReconstruction(no_sphere, out.string(), out.string(), {0}, 0, 90);
  // The export returns before it creates the directory, so its absence shows that no model was
  // written.
  EXPECT_FALSE(fs::exists(out / "sparse"));
}

}  // namespace
}  // namespace sfmkit
