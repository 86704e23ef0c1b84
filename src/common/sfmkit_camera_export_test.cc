/*
 * Compares the projection code with the engine's own camera models, then checks the rewriting of a
 * cameras.bin on real files in scratch folders. One list of sample cameras serves both halves: the
 * projection tests evaluate each camera with both implementations, and the rewrite test stores the
 * same cameras, reads the result back and lets the engine evaluate the written models.
 * Hand-computed cases cover the inputs that give no projection, and the failure test checks that a
 * refused or blocked rewrite leaves the folder as it was.
 */
#include "src/common/sfmkit_camera_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <numbers>
#include <random>

#include "sfmkit/sensor/models.h"
#include "src/common/chunk_helpers.h"
#include "src/common/log.h"
#include "src/common/model_files_testing.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/testing.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

// The size is the same for each camera because the rewrite test checks that 1000 by 800 is carried
// over. The id matters only where cameras share a file or a message names one, so it defaults to
// 1.
SparseCamera MakeCamera(CameraModel model, std::vector<double> params, std::uint32_t id = 1) {
  SparseCamera camera;
  camera.camera_id = id;
  camera.model = model;
  camera.width = 1000;
  camera.height = 800;
  camera.params = std::move(params);
  return camera;
}

// Plausible parameters of every kind but the sphere, distortion included.
std::vector<SparseCamera> EveryPerspectiveKind() {
  // The rewrite test relies on this order: index 4 is FRAME_BROWN, 5 FRAME_BROWN_FULL, 6
  // FULL_OPENCV and 7 SCARAMUZZA. A new kind inserted before them shifts the indices, the expected
  // models and the camera number in the expected log message.
  return {
      MakeCamera(CameraModel::kSimplePinhole, {800, 500, 400}),
      MakeCamera(CameraModel::kSimpleRadial, {800, 500, 400, -0.05}),
      MakeCamera(CameraModel::kRadial, {800, 500, 400, -0.05, 0.01}),
      MakeCamera(CameraModel::kRadialExtended, {800, 500, 400, -0.05, 0.01, -0.002}),
      MakeCamera(CameraModel::kFrameBrown, {800, 500, 400, -0.05, 0.01, -0.002, 0.001, -0.0005}),
      MakeCamera(CameraModel::kFrameBrownFull,
                 {800, 500, 400, -0.05, 0.01, -0.002, 0.001, -0.0005, 0.0003}),
      MakeCamera(CameraModel::kFullOpencv,
                 {810, 790, 505, 395, -0.05, 0.01, 0.001, -0.0005, -0.002, 0.02, -0.003, 0.0004}),
      MakeCamera(CameraModel::kScaramuzza,
                 {300, 500, 400, 0.05, -0.01, 0.001, 1.001, 0.002, -0.003}),
  };
}

// What the engine's own model gives for the camera-frame point.
std::optional<Vec2> EngineProjection(const SparseCamera& camera, const Vec3& point) {
  // The engine knows its models by number, so the id comes from the same table entry that
  // CamerasOf uses to write the test files.
  const auto id = static_cast<sfmkit::CameraModelId>(camera_model_entry(camera.model).engine_id);
  const auto uv = sfmkit::CameraModelImgFromCam(id, camera.params,
                                                Eigen::Vector3d(point[0], point[1], point[2]));
  if (!uv) return std::nullopt;
  return Vec2{uv->x(), uv->y()};
}

// Random points in front of the camera within 40 degrees of its axis.
std::vector<Vec3> InViewPoints(unsigned seed) {
  // A fixed seed makes a failure repeatable, since the same camera id gives the same points on
  // each run.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> angle(-0.6, 0.6);
  std::uniform_real_distribution<double> depth(0.5, 50.0);
  std::vector<Vec3> points;
  for (int i = 0; i < 200; ++i) {
    const double z = depth(random);
    // Scaling the tangents by z keeps x/z and y/z within tan(0.6), about 0.68, whatever the depth,
    // so the distortion terms stay moderate and each sample camera can project each point.
    points.push_back({std::tan(angle(random)) * z, std::tan(angle(random)) * z, z});
  }
  return points;
}

// The first camera is evaluated by the application and the second by the engine. Passing one
// camera twice compares the implementations; passing a source camera and its rewritten form also
// proves that the conversion keeps the projection.
void ExpectAgreesWithEngine(const SparseCamera& camera, const SparseCamera& engine_camera) {
  for (const Vec3& point : InViewPoints(camera.camera_id + 17)) {
    const auto ours = project_to_image(camera, point);
    const auto engine = EngineProjection(engine_camera, point);
    // Both results must exist before they are dereferenced below. A failure leaves this helper
    // only, so the caller goes on with its next camera.
    ASSERT_TRUE(ours && engine) << enum_name(camera.model);
    EXPECT_NEAR((*ours)[0], (*engine)[0], 1e-6) << enum_name(camera.model);
    EXPECT_NEAR((*ours)[1], (*engine)[1], 1e-6) << enum_name(camera.model);
  }
}

TEST(CameraProjectionTest, EveryKindAgreesWithTheEngine) {
  for (const SparseCamera& camera : EveryPerspectiveKind()) ExpectAgreesWithEngine(camera, camera);
}

// The two depths bracket the cut-off: z = 1e-9 is refused and z = 2e-9 accepted. In the accepted
// point x/z is 0.5 and y/z is 1, ordinary values, so only the depth decides the outcome.
TEST(CameraProjectionTest, NoPerspectiveKindProjectsFromTheImagePlane) {
  for (const SparseCamera& camera : EveryPerspectiveKind()) {
    // SCARAMUZZA works with the angle of the ray rather than a division by z, and accepts rays up
    // to 110 degrees, so the image plane is no limit for it.
    if (camera.model == CameraModel::kScaramuzza) continue;
    EXPECT_EQ(project_to_image(camera, {1, 2, 1e-9}), std::nullopt) << enum_name(camera.model);
    EXPECT_TRUE(project_to_image(camera, {1e-9, 2e-9, 2e-9})) << enum_name(camera.model);
  }
}

TEST(CameraProjectionTest, EdgeCases) {
  // With a2, a3, a4, d and e at 0 and c at 1, the polynomial is flat and the affine part is the
  // identity, so the expected pixels can be worked out by hand.
  const SparseCamera scaramuzza =
      MakeCamera(CameraModel::kScaramuzza, {300, 500, 400, 0, 0, 0, 1, 0, 0});
  SparseCamera without_e = scaramuzza;
  // Parameters are stored in key order with e last, so dropping the last value makes exactly that
  // key missing.
  without_e.params.pop_back();
  const double nan = std::nan("");
  struct Case {
    std::string label;
    SparseCamera camera;
    Vec3 point;
    std::optional<Vec2> expected;
  };
  // The first two cases share their numbers: x/z = 0.1 and y/z = 0.2 with f = 1000 give 100 + 500
  // and 200 + 400, so both coordinates are 600. In the vanishing case r2 = 0.01 + 0.04 = 0.05 and
  // k4 = -20, so the denominator is 1 - 1 = 0. The angle 2.0944 is 120 degrees in radians, past
  // the 110 degree limit.
  const Case cases[] = {
      {"simple radial",
       MakeCamera(CameraModel::kSimpleRadial, {1000, 500, 400, 0}),
       {1, 2, 10},
       Vec2{600, 600}},
      {"missing parameters count 0",
       MakeCamera(CameraModel::kFrameBrown, {1000, 500, 400}),
       {1, 2, 10},
       Vec2{600, 600}},
      {"on the image plane",
       MakeCamera(CameraModel::kSimplePinhole, {1000, 500, 400}),
       {1, 2, 1e-9},
       std::nullopt},
      {"behind",
       MakeCamera(CameraModel::kFullOpencv, std::vector<double>(12, 1.0)),
       {1, 2, -3},
       std::nullopt},
      // 1 + k4 r2 = 0 at r2 = 0.05.
      {"vanishing denominator",
       MakeCamera(CameraModel::kFullOpencv, {1000, 1000, 500, 400, 0, 0, 0, 0, 0, -20, 0, 0}),
       {1, 2, 10},
       std::nullopt},
      {"sphere", MakeCamera(CameraModel::kSphereCamera, {1, 2, 3}), {0, 0, 1}, std::nullopt},
      // With a flat polynomial a ray at 45 degrees meets t = 1.
      {"scaramuzza 45 degrees",
       scaramuzza,
       {std::cos(0.3), std::sin(0.3), 1},
       Vec2{500 + 300 * std::cos(0.3), 400 + 300 * std::sin(0.3)}},
      {"scaramuzza on the axis", scaramuzza, {0, 0, 2}, Vec2{500, 400}},
      {"scaramuzza 120 degrees", scaramuzza, {std::sin(2.0944), 0, std::cos(2.0944)}, std::nullopt},
      {"scaramuzza without e", without_e, {1, 0, 1}, std::nullopt},
      {"scaramuzza at the centre", scaramuzza, {0, 0, 0}, std::nullopt},
      {"scaramuzza with f 0",
       MakeCamera(CameraModel::kScaramuzza, {0, 500, 400, 0, 0, 0, 1, 0, 0}),
       {1, 0, 1},
       std::nullopt},
      {"not a number",
       MakeCamera(CameraModel::kScaramuzza, {300, 500, 400, 0, 0, 0, 1, 0, 0}),
       {nan, 0, 1},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto uv = project_to_image(c.camera, c.point);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(uv.has_value(), c.expected.has_value()) << c.label;
    if (!uv) continue;
    EXPECT_NEAR((*uv)[0], (*c.expected)[0], 1e-9) << c.label;
    EXPECT_NEAR((*uv)[1], (*c.expected)[1], 1e-9) << c.label;
  }
}

TEST(CameraProjectionTest, CameraFromWorld) {
  // A zero quaternion is the identity: only the translation moves the point.
  EXPECT_EQ(camera_from_world({0, 0, 0, 0}, {1, 2, 3}, {4, 5, 6}), (Vec3{5, 7, 9}));
  // A quarter turn about z of any length: x goes to y.
  const double s = std::sqrt(0.5);
  // Both non-zero parts equal 2 * sqrt(0.5), so the quaternion has length 2 and only a normalised
  // rotation gives the right answer. The turn takes (1, 0, 0) to (0, 1, 0), and the translation
  // then makes it (0, 1, 1).
  const Vec3 turned = camera_from_world({2 * s, 0, 0, 2 * s}, {0, 0, 1}, {1, 0, 0});
  EXPECT_NEAR(turned[0], 0, 1e-15);
  EXPECT_NEAR(turned[1], 1, 1e-15);
  EXPECT_NEAR(turned[2], 1, 1e-15);
}

// Builds the source file through the test helper instead of the code under test, keeping the
// cameras in the order given.
std::string CamerasOf(const std::vector<SparseCamera>& cameras) {
  std::vector<testutil::TestCamera> rows;
  for (const SparseCamera& c : cameras) {
    rows.push_back(
        {c.camera_id, camera_model_entry(c.model).engine_id, c.width, c.height, c.params});
  }
  return testutil::CamerasFile(rows);
}

TEST(CameraExportTest, RewritesIntoFullOpencv) {
  testutil::ScratchDir dir("camera_export");
  const fs::path source = dir.path() / "cameras.bin";
  const fs::path destination = dir.path() / "export.bin";
  // The sample cameras all carry id 1, so the loop below numbers them from 1 to 8 to make them
  // distinct in one file.
  std::vector<SparseCamera> cameras = EveryPerspectiveKind();
  for (std::size_t i = 0; i < cameras.size(); ++i)
    cameras[i].camera_id = static_cast<std::uint32_t>(i + 1);
  // Index 5 is the FRAME_BROWN_FULL camera and its params[8] is k4. With k4 at 0 the same model
  // does fit FULL_OPENCV, so this copy must be converted while the original must not.
  SparseCamera brown_full_without_k4 = cameras[5];
  brown_full_without_k4.camera_id = 20;
  brown_full_without_k4.params[8] = 0.0;
  cameras.push_back(brown_full_without_k4);
  testutil::WriteFile(source, CamerasOf(cameras));

  // The capture has to exist before the rewrite runs, or the messages checked at the end would be
  // missed.
  log::Capture capture;
  ASSERT_TRUE(rewrite_camera_models(source, destination));
  auto written = read_cameras_bin(destination);
  ASSERT_TRUE(written) << written.error().message;
  // The loop below indexes the written cameras by source position, so the counts must match first.
  ASSERT_EQ(written->size(), cameras.size());

  // The written model of each source kind, and the written parameters of
  // the FRAME_BROWN camera in FULL_OPENCV order.
  const CameraModel kinds[] = {
      CameraModel::kFullOpencv, CameraModel::kFullOpencv, CameraModel::kFullOpencv,
      CameraModel::kFullOpencv, CameraModel::kFullOpencv, CameraModel::kFrameBrownFull,
      CameraModel::kFullOpencv, CameraModel::kScaramuzza, CameraModel::kFullOpencv};
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    EXPECT_EQ((*written)[i].model, kinds[i]) << enum_name(cameras[i].model);
    EXPECT_EQ((*written)[i].camera_id, cameras[i].camera_id);
    EXPECT_EQ((*written)[i].width, 1000u);
    EXPECT_EQ((*written)[i].height, 800u);
    // The written camera projects as the source camera does.
    ExpectAgreesWithEngine(cameras[i], (*written)[i]);
  }
  // The single focal length 800 becomes both fx and fy, and k3 = -0.002 moves behind p1 and p2.
  // The k4, k5 and k6 that FRAME_BROWN lacks are written as 0.
  EXPECT_EQ((*written)[4].params, (std::vector<double>{800, 800, 500, 400, -0.05, 0.01, 0.001,
                                                       -0.0005, -0.002, 0, 0, 0}));
  // A camera that keeps its model, including one already in FULL_OPENCV, must come out with its
  // parameters untouched.
  EXPECT_EQ((*written)[6].params, cameras[6].params);
  EXPECT_EQ((*written)[7].params, cameras[7].params);
  EXPECT_EQ((*written)[5].params, cameras[5].params);
  EXPECT_EQ((*written)[8].params, (std::vector<double>{800, 800, 500, 400, -0.05, 0.01, 0.001,
                                                       -0.0005, -0.002, 0, 0, 0}));
  // Comparing the whole list also shows that neither the SCARAMUZZA camera, number 8, nor the
  // converted camera 20 logs an info message of its own under this target.
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kCameraExportTarget),
            (std::vector<std::string>{
                "Camera 6 keeps its FRAME_BROWN_FULL model: its k4 term has no FULL_OPENCV form",
                "Camera models rewritten for export (binary) at: " + destination.string()}));
}

TEST(CameraExportTest, FailuresWriteNothing) {
  testutil::ScratchDir dir("camera_export_failures");
  const fs::path source = dir.path() / "cameras.bin";
  const fs::path destination = dir.path() / "export.bin";
  // Known content at the destination lets each failure below show that the earlier file was
  // neither replaced nor emptied.
  testutil::WriteFile(destination, "earlier");
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };

  // The pinhole camera comes first and could be converted by itself, which shows that one sphere
  // anywhere refuses the whole file.
  testutil::WriteFile(source, CamerasOf({MakeCamera(CameraModel::kSimplePinhole, {1, 2, 3}, 1),
                                         MakeCamera(CameraModel::kSphereCamera, {1, 2, 3}, 4)}));
  auto refused = rewrite_camera_models(source, destination);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileIoError::Kind::kInvalidData);
  EXPECT_EQ(refused.error().message,
            "camera 4 is a raw SPHERE_CAMERA (equirectangular) camera, which has no FULL_OPENCV "
            "form; sphere models must be exported through the cubic projection before they reach "
            "an exporter");
  EXPECT_EQ(testutil::ReadFile(destination), "earlier");

  // The bytes are a count of 1, camera id 1, model id 4, then width and height of 1. They stop
  // before any parameters, so the model id has to be rejected before those are read.
  testutil::WriteFile(source, testutil::ModelBytes().u64(1).u32(1).i32(4).u64(1).u64(1).str());
  auto unsupported = rewrite_camera_models(source, destination);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().message.starts_with("Unsupported camera model ID 4 in "));
  EXPECT_EQ(testutil::ReadFile(destination), "earlier");

  // A destination that cannot be written over (a folder) keeps what is
  // there, and no temporary file stays behind.
  testutil::WriteFile(source, CamerasOf({MakeCamera(CameraModel::kSimplePinhole, {1, 2, 3})}));
  // A folder with something in it cannot be replaced by renaming a file onto it, so this makes the
  // last step of the rewrite fail.
  fs::create_directories(dir.path() / "taken" / "inside");
  auto blocked = rewrite_camera_models(source, dir.path() / "taken");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, FileIoError::Kind::kSystem);
  EXPECT_TRUE(fs::exists(dir.path() / "taken" / "inside"));
  // The exact listing would reveal a temporary file left by the failed rename.
  EXPECT_EQ(listing(), (std::vector<std::string>{"cameras.bin", "export.bin", "taken"}));

  // Over an earlier file the rewrite replaces it whole.
  ASSERT_TRUE(rewrite_camera_models(source, destination));
  EXPECT_EQ(read_cameras_bin(destination)->front().model, CameraModel::kFullOpencv);
  EXPECT_EQ(listing(), (std::vector<std::string>{"cameras.bin", "export.bin", "taken"}));
}

}  // namespace
}  // namespace corvane::common
