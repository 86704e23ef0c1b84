/*
 * Exports one small two-image model through the model writers into scratch directories and
 * compares the resulting files with text spelled out here. All tests draw on the same model
 * builder, so the expected strings also show where the formats differ: the sign of the distortion,
 * camera centre against translation, axis directions, the origin of keypoints, and how a second
 * observation in one image is treated. Refused camera models and paths that cannot be opened are
 * covered as well.
 */
#include "sfmkit/scene/reconstruction_io.h"

#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/scene/test_model.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Two single-camera rigs: image 1 (SIMPLE_RADIAL, k = 0.05) at the origin,
// image 2 (PINHOLE) one unit along x; one point seen twice in image 1 and
// once in image 2.
Reconstruction MakeTwoImageModel(CameraModelId second_model = CameraModelId::kPinhole) {
  Reconstruction model;
  // The numbers after the model are focal length, width and height. Principal points therefore lie
  // at the image centres, (50, 40) here and (60, 50) for camera 2, and the keypoint offsets
  // expected below depend on them.
  Camera camera1 = Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 100, 100, 80);
  camera1.params[3] = 0.05;
  model.AddCamera(camera1);
  Camera camera2 = Camera::CreateFromModelId(2, second_model, 120, 120, 100);
  // For PINHOLE this is fy, so fx = 120 and fy = 110. Formats with one focal length per image
  // expect the mean, (120 + 110) / 2 = 115.
  camera2.params[camera2.FocalLengthIdxs().back()] = 110;
  model.AddCamera(camera2);
  for (const camera_t camera_id : {1, 2}) {
    Rig rig;
    rig.SetRigId(camera_id);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id));
    model.AddRig(rig);
  }
  Frame frame1 = test::MakeFrame(1, 1, {test::CameraData(1, 1)});
  frame1.SetRigFromWorld(Rigid3d());
  model.AddFrame(frame1);
  Frame frame2 = test::MakeFrame(2, 2, {test::CameraData(2, 2)});
  // The pose maps world to rig, so with no rotation a translation of -1 puts the camera centre at
  // x = +1.
  frame2.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-1, 0, 0)));
  model.AddFrame(frame2);
  Image image1 = test::MakeImage(1, 1, 1, "sub/one.jpg", 0);
  image1.SetPoints2D(std::vector<Eigen::Vector2d>{{75.5, 50.25}, {76, 51}});
  model.AddImage(image1);
  Image image2 = test::MakeImage(2, 2, 2, "two.png", 0);
  image2.SetPoints2D(std::vector<Eigen::Vector2d>{{30, 60}});
  model.AddImage(image2);
  Track track;
  // Image 1 occurs twice in this track. NVM and Recon3D are expected to list one observation per
  // image, count 2, while Bundler lists all three.
  track.AddElement(1, 0);
  track.AddElement(1, 1);
  track.AddElement(2, 0);
  model.AddPoint3D(Eigen::Vector3d(0.5, 0.25, 2), track,
                   Eigen::Matrix<uint8_t, 3, 1>(10, 20, 255));
  return model;
}

TEST(ModelExports, NVM) {
  const testutil::ScratchDir dir_scratch("export_nvm");
  const fs::path dir = dir_scratch.path();
  const std::string path = (dir / "model.nvm").string();
  ASSERT_TRUE(WriteNVMModel(MakeTwoImageModel(), path, false));
  // An image line holds focal length, quaternion, camera centre and negated distortion: two.png
  // shows centre 1 0 0 for translation -1 0 0, and k = 0.05 becomes -0.05. Keypoints keep their
  // pixel values, and image indices count from 0.
  EXPECT_EQ(testutil::ReadFile(path),
            "NVM_V3 \n"
            " \n"
            "2  \n"
            "sub/one.jpg 100 1 0 0 0 0 0 0 -0.050000000000000003 0\n"
            "two.png 115 1 0 0 0 1 0 0 0 0\n"
            "\n"
            "1\n"
            "0.5 0.25 2 10 20 255 2 0 0 75.5 50.25 1 0 30 60\n");

  ASSERT_TRUE(WriteNVMModel(Reconstruction(), path, false));
  EXPECT_EQ(testutil::ReadFile(path), "NVM_V3 \n \n0  \n\n0\n");

  // A RADIAL camera is refused after the lines of the images before it.
  EXPECT_FALSE(WriteNVMModel(MakeTwoImageModel(CameraModelId::kRadial), path, false));
  // The header still announces 2 images because it precedes the refused camera. Success shows in
  // the return value, not in the file being there.
  EXPECT_EQ(testutil::ReadFile(path),
            "NVM_V3 \n \n2  \nsub/one.jpg 100 1 0 0 0 0 0 0 -0.050000000000000003 0\n");
  // Without distortion any model goes.
  ASSERT_TRUE(WriteNVMModel(MakeTwoImageModel(CameraModelId::kOpenCV), path, true));
  EXPECT_THAT(testutil::ReadFile(path), HasSubstr("sub/one.jpg 100 1 0 0 0 0 0 0 0 0\n"));
}

TEST(ModelExports, CAM) {
  const testutil::ScratchDir dir_scratch("export_cam");
  const fs::path dir = dir_scratch.path();
  ASSERT_TRUE(WriteCAMModel(MakeTwoImageModel(), dir.string(), false));
  // Translation comes first, then the rotation matrix. In the second line k keeps its sign, unlike
  // in NVM, and is followed by 1e-10 rather than 0. The export itself creates the directory taken
  // from the image name.
  EXPECT_EQ(testutil::ReadFile(dir / "sub" / "one.cam"),
            "0 0 0 1 0 0 0 1 0 0 0 1\n"
            "1 0.050000000000000003 1e-10 1 0.5 0.5\n");
  // fx / width = 1 against fy / height = 1.1: the smaller ratio.
  EXPECT_EQ(testutil::ReadFile(dir / "two.cam"),
            "-1 0 0 1 0 0 0 1 0 0 0 1\n"
            "1 0 0 0.91666666666666663 0.5 0.5\n");

  const testutil::ScratchDir plain_scratch("export_cam_plain");
  const fs::path plain = plain_scratch.path();
  ASSERT_TRUE(WriteCAMModel(MakeTwoImageModel(), plain.string(), true));
  EXPECT_THAT(testutil::ReadFile(plain / "sub" / "one.cam"), HasSubstr("\n1 0 0 1 0.5 0.5\n"));

  const testutil::ScratchDir refused_scratch("export_cam_refused");
  const fs::path refused = refused_scratch.path();
  EXPECT_FALSE(WriteCAMModel(MakeTwoImageModel(CameraModelId::kOpenCV), refused.string(), false));
  EXPECT_TRUE(fs::exists(refused / "two.cam"));
  // The refusal comes after the file is opened and before anything is written, so an empty file
  // remains.
  EXPECT_EQ(fs::file_size(refused / "two.cam"), 0u);
}

TEST(ModelExports, Recon3D) {
  const testutil::ScratchDir dir_scratch("export_recon3d");
  const fs::path dir = dir_scratch.path() / "out";
  ASSERT_TRUE(WriteRecon3DModel(MakeTwoImageModel(), dir.string(), false));
  // Focal lengths and keypoints are divided by the larger image side: 115 / 120 = 0.9583, and
  // (75.5, 50.25) in the 100 x 80 image becomes (75.5 - 50) / 100 = 0.255 and (50.25 - 40) / 100 =
  // 0.1025.
  EXPECT_EQ(testutil::ReadFile(dir / "Recon" / "synth_0.out"),
            "sfmkit 1.0\n"
            "2 1\n"
            "1 -0.050000000000000003 0\n"
            "1 0 0\n"
            "0 1 0\n"
            "0 0 1\n"
            "0 0 0\n"
            "0.95833333333333337 0 0\n"
            "1 0 0\n"
            "0 1 0\n"
            "0 0 1\n"
            "-1  0  0\n"
            "0.5 0.25 2\n"
            "10 20 255\n"
            "2 0 0 -1.0 0.255 0.1025 1 0 -1.0 -0.25 0.0833333\n");
  EXPECT_EQ(testutil::ReadFile(dir / "Recon" / "urd-images.txt"),
            "sub/one.jpg\n100 80\ntwo.png\n120 100\n");
  EXPECT_EQ(testutil::ReadFile(dir / "Recon" / "imagemap_0.txt"), "0\n1\n");
}

TEST(ModelExports, Bundler) {
  const testutil::ScratchDir dir_scratch("export_bundler");
  const fs::path dir = dir_scratch.path();
  const std::string path = (dir / "m.bundle.out").string();
  const std::string list_path = (dir / "m.list.txt").string();
  ASSERT_TRUE(WriteBundlerModel(MakeTwoImageModel(), path, list_path, false));
  // The y and z axes are flipped, which negates the last two rotation rows and translation
  // entries. Keypoints are taken from the principal point with y upwards: (75.5, 50.25) gives 75.5
  // - 50 = 25.5 and 40 - 50.25 = -10.25.
  EXPECT_EQ(testutil::ReadFile(path),
            "# Bundle file v0.3\n"
            "2 1\n"
            "100 0.050000000000000003 0\n"
            "1 0 0\n"
            "-0 -1 -0\n"
            "-0 -0 -1\n"
            "0 -0 -0\n"
            "115 0 0\n"
            "1 0 0\n"
            "-0 -1 -0\n"
            "-0 -0 -1\n"
            "-1 -0 -0\n"
            "0.5 0.25 2\n"
            "10 20 255\n"
            "3 0 0 25.5 -10.25 0 1 26 -11 1 0 -30 -10\n");
  EXPECT_EQ(testutil::ReadFile(list_path), "sub/one.jpg\ntwo.png\n");
}

TEST(ModelExports, PlyPoints) {
  const testutil::ScratchDir dir_scratch("export_ply");
  const fs::path dir = dir_scratch.path();
  const std::string path = (dir / "points.ply").string();
  WriteModelPly(MakeTwoImageModel(), path);
  const std::vector<PlyPoint> points = ReadPly(path);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 0.5f);
  EXPECT_EQ(points[0].z, 2.0f);
  EXPECT_EQ(points[0].b, 255);
  const std::string bytes = testutil::ReadFile(path);
  EXPECT_THAT(bytes, HasSubstr("element vertex 1\n"));
  EXPECT_EQ(bytes.find("nx"), std::string::npos);
  // The 11 skips "end_header\n" itself. What is left is one binary vertex: three 4-byte floats and
  // three colour bytes, 15 in all.
  EXPECT_EQ(bytes.size() - (bytes.find("end_header\n") + 11), 15u);
}

TEST(ModelExports, VRML) {
  const testutil::ScratchDir dir_scratch("export_vrml");
  const fs::path dir = dir_scratch.path();
  Reconstruction model = MakeTwoImageModel();
  // With frame 1 deregistered, the expected files hold one camera mesh, that of image 2, and one
  // point, the one added below.
  model.DeRegisterFrame(1);
  const std::string images_path = (dir / "m.images.wrl").string();
  const std::string points_path = (dir / "m.points3D.wrl").string();
  Track track;
  track.AddElement(2, 0);
  model.AddPoint3D(Eigen::Vector3d(1, 2, 3), track, Eigen::Matrix<uint8_t, 3, 1>(255, 0, 51));
  WriteVRMLModel(model, images_path, points_path, 1, Eigen::Vector3d(1, 0, 0));
  // Vertices 0 to 3 are the image rectangle, 4 is the camera centre (1, 0, 0), and 5 to 8 are a
  // rectangle a third of the size. The faces refer to these positions, so vertex order matters.
  EXPECT_EQ(testutil::ReadFile(images_path),
            "Shape{\n"
            " appearance Appearance {\n"
            "  material DEF Default-ffRffGffB Material {\n"
            "  ambientIntensity 0\n"
            "  diffuseColor  1 0 0\n"
            "  emissiveColor 0.1 0.1 0.1 } }\n"
            " geometry IndexedFaceSet {\n"
            " solid FALSE \n"
            " colorPerVertex TRUE \n"
            " ccw TRUE \n"
            " coord Coordinate {\n"
            " point [\n"
            "0.85 -0.1 0.3\n"
            "1.15 -0.1 0.3\n"
            "1.15 0.1 0.3\n"
            "0.85 0.1 0.3\n"
            "1 0 0\n"
            "0.95 -0.0333333 0.3\n"
            "1.05 -0.0333333 0.3\n"
            "1.05 0.0333333 0.3\n"
            "0.95 0.0333333 0.3\n"
            " ] }\n"
            "color Color {color [\n"
            " 1 0 0\n 1 0 0\n 1 0 0\n 1 0 0\n 1 0 0\n 1 0 0\n 1 0 0\n 1 0 0\n 1 0 0\n"
            "\n"
            "] }\n"
            "coordIndex [\n"
            " 0, 1, 2, 3, -1\n"
            " 5, 6, 4, -1\n"
            " 6, 7, 4, -1\n"
            " 7, 8, 4, -1\n"
            " 8, 5, 4, -1\n"
            " \n"
            "] \n"
            " texCoord TextureCoordinate { point [\n"
            "  1 1,\n"
            "  0 1,\n"
            "  0 0,\n"
            "  1 0,\n"
            "  0 0,\n  0 0,\n  0 0,\n  0 0,\n  0 0,\n"
            " ] }\n"
            "} }\n");
  // Colours are written as fractions of 255, so 51 becomes 0.2.
  EXPECT_EQ(testutil::ReadFile(points_path),
            "#VRML V2.0 utf8\n"
            "Background { skyColor [1.0 1.0 1.0] } \n"
            "Shape{ appearance Appearance {\n"
            " material Material {emissiveColor 1 1 1} }\n"
            " geometry PointSet {\n"
            " coord Coordinate {\n"
            "  point [\n"
            "1, 2, 3\n"
            " ] }\n"
            " color Color { color [\n"
            "1, 0, 0.2\n"
            " ] } } }\n");
}

TEST(ModelExports, UnopenableFilesFailTheirChecks) {
  const std::string missing = "/nonexistent-dir/x";
  try {
    WriteNVMModel(MakeTwoImageModel(), missing, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The message carries the checked expression and the path, so rewording either in the writer
    // breaks this test.
    EXPECT_THAT(e.what(), HasSubstr("Check failed: (file).is_open() Could not open " + missing +
                                    ". Is the path a directory or does the parent dir not exist?"));
  }
  EXPECT_THROW(WriteBundlerModel(MakeTwoImageModel(), missing, missing, false),
               std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
