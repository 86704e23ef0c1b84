/*
 * Exercises dataset loading end to end on small datasets written to temporary folders, then its
 * pieces alone: path lookup, camera mapping, pose inversion and error texts. The fixture builds a
 * model with the engine's own types, writes it with the engine's writers beside real pictures,
 * mounts the folder or a zip of it and hands the mount to LoadDataset. Expected poses are
 * recomputed from that same in-memory model, so fixture numbers and assertions have to change
 * together. Many expected counts rest on one fact: of the five images in the main model,
 * "missing.png" has no picture.
 */
#include "crates/marrel-dataset/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "crates/marrel-dataset/testing.h"
#include "crates/marrel-vfs/testing.h"
#include "crates/sfmkit-reader/testing.h"
#include "platform/log/testing.h"

namespace marrel::dataset {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;
using sfmkit_reader::testing::EngineCamera;
using sfmkit_reader::testing::EngineImage;
using sfmkit_reader::testing::EngineModel;
using sfmkit_reader::testing::EnginePoint;
using vfs::testing::TempDir;
using vfs::testing::WriteFile;
using Id = sfmkit::CameraModelId;

// Baseline that tests adjust one setting at a time. A units_per_meter of 1 leaves positions as the
// model stores them, so they can be compared directly with the engine's values.
LoadDatasetConfig Config() {
  LoadDatasetConfig config;
  config.max_resolution = 1920;
  config.units_per_meter = 1;
  return config;
}

// Uses EXPECT rather than ASSERT because a fatal assertion can't return from a function with a
// result. A failed mount is therefore recorded and the caller goes on with a null pointer.
std::shared_ptr<const vfs::MarrelVfs> Mount(const fs::path& source) {
  auto vfs = vfs::MarrelVfs::FromSource(source);
  EXPECT_TRUE(vfs) << (vfs ? "" : vfs.error().Text());
  return vfs ? *vfs : nullptr;
}

// Maps success to "ok", so a load that was expected to fail shows up as a plain text mismatch
// instead of reading error() from a result that holds a value.
std::string Text(const DatasetResult<DatasetLoad>& result) {
  return result ? "ok" : result.error().Text();
}

// The axis may have any non-zero length, since it is normalised here; AngleAxisd itself expects a
// unit vector.
Eigen::Quaterniond Rot(double angle, Eigen::Vector3d axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// The engine's model of the main fixture: four usable cameras, a FOV camera
// that only image "z_fov.png" uses, five images (one without its file).
sfmkit::Reconstruction MainModel(bool with_fov_image) {
  // Each entry starts with the image id, then the camera id. Images 1 to 4 use the camera of the
  // same number and "missing.png" shares camera 1. The names are already in sorted order, which
  // lets the tests pair view i with image id i + 1.
  std::vector<EngineImage> images = {
      {1, 1, "img_a.png", Rot(0.2, {1, 0, 0}), Eigen::Vector3d(0.1, 0.2, 5)},
      {2, 2, "img_b.jpg", Rot(-0.3, {0, 1, 1}), Eigen::Vector3d(-1, 0.3, 4)},
      {3, 3, "img_c.png", Rot(0.4, {0, 0, 1}), Eigen::Vector3d(0.7, -0.2, 1)},
      {4, 4, "img_d.png", Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, -5)},
      {5, 1, "missing.png", Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 1)},
  };
  // Camera 5 is in the model either way. Only an image that uses it makes the load fail, so the
  // other tests also show that an unused FOV camera does no harm.
  if (with_fov_image) images.push_back({6, 5, "z_fov.png"});
  // Cameras 1 to 3 have different focal lengths in x and y, and the distortion values within a
  // camera differ from each other, so a swapped or shifted parameter changes an asserted number.
  return EngineModel(
      {{1, Id::kPinhole, 640, 480, {500, 600, 320, 240}},
       {2, Id::kOpenCV, 640, 480, {500, 510, 330, 250, 0.1, -0.05, 0.001, 0.002}},
       {3, Id::kFullOpenCV, 800, 600, {700, 710, 400, 300, 0.1, 0.2, 0.01, 0.02, 0.3, 0.4, 0.5, 0.6}},
       {4, Id::kScaramuzza, 640, 480, {300, 320, 240, 0, 0, 0, 1, 0, 0}},
       {5, Id::kFOV, 640, 480, {500, 500, 320, 240, 0.9}}},
      images,
      {{Eigen::Vector3d(0.1, 0.2, 0.3), {255, 0, 10}},
       {Eigen::Vector3d(-1, 2.5, 1), {1, 2, 3}},
       {Eigen::Vector3d(3, -2, 0.1), {128, 64, 32}}});
}

// A dataset folder: sparse/0 (the main model), sparse/1 (one image), the
// pictures and a mask for img_a.
void WriteDatasetFolder(const fs::path& root, bool binary, bool with_fov_image = false) {
  const sfmkit::Reconstruction main = MainModel(with_fov_image);
  // Registers one image against five, so sparse/0 wins the choice while it is readable. It has no
  // points, which lets a test tell from the absent initial splats that this model was used.
  const sfmkit::Reconstruction small =
      EngineModel({{1, Id::kPinhole, 64, 48, {50, 50, 32, 24}}}, {{1, 1, "img_a.png"}}, {});
  // The pairs hold pointers to the two local models, which outlive the loop. The folder is created
  // before the model is written into it.
  for (const auto& [folder, model] : {std::pair{"sparse/0", &main}, std::pair{"sparse/1", &small}}) {
    fs::create_directories(root / folder);
    binary ? model->WriteBinary((root / folder).string()) : model->WriteText((root / folder).string());
  }
  // "missing.png" is left out on purpose: it is the image that ends up in `skipped`. The picture
  // for "z_fov.png" is written even when no image of the model names it.
  for (const char* name : {"img_a.png", "img_c.png", "img_d.png", "z_fov.png"}) {
    testing::WritePicture(root / "images" / name, "x.png", 8, 6, 3, [](int, int, int) { return 100; });
  }
  testing::WriteJpeg(root / "images/img_b.jpg", 8, 6, JCS_RGB, {10, 20, 30});
  // The only mask in the folder, so view 0 is the one view expected to have a mask and the masked
  // alpha mode.
  testing::WritePicture(root / "masks/img_a.png", "x.png", 8, 6, 1, [](int x, int, int) { return x * 30; });
}

struct Form {
  bool binary;
  bool zip;
};

// Binary and text models, each from a plain folder and from a zip, must give the same views; the
// assertions below don't depend on the form.
TEST(LoadDatasetTest, EngineWrittenDatasetsLoadIntoViews) {
  for (const Form form : {Form{true, false}, Form{false, false}, Form{true, true}, Form{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "binary " << form.binary << " zip " << form.zip);
    TempDir dir;
    WriteDatasetFolder(dir / "data", form.binary);
    fs::path source = dir / "data";
    if (form.zip) {
      ASSERT_TRUE(vfs::testing::WriteZip(dir / "data.zip", testing::EntriesOf(dir / "data")));
      source = dir / "data.zip";
    }
    auto vfs = Mount(source);
    // Has to be alive before LoadDataset runs, or the messages checked below would be missed.
    platform::log::ScopedCapture capture(Level::kInfo);
    auto load = LoadDataset(vfs, Config(), std::nullopt);
    ASSERT_TRUE(load) << load.error().Text();
    // A superset match leaves the order of the messages open and allows others, so new info
    // messages don't break the test.
    EXPECT_THAT(capture.messages(Level::kInfo),
                ::testing::IsSupersetOf({"Loading sfmkit dataset", "Sfmkit model 'sparse/0' registered 5 images",
                                         "Sfmkit model 'sparse/1' registered 1 images",
                                         "Selected sfmkit model 'sparse/0'", "Loading 5 images for sfmkit dataset",
                                         "Starting from sfmkit points: 3"}));
    // A registered image without its file is reported and left out, while the load as a whole
    // succeeds.
    EXPECT_THAT(load->skipped, ::testing::ElementsAre("Skipped 'missing.png': image file not found"));
    EXPECT_FALSE(load->dataset.eval.has_value());
    const Scene& train = load->dataset.train;
    ASSERT_EQ(train.size(), 4u);
    const std::vector<std::string> paths = {"images/img_a.png", "images/img_b.jpg", "images/img_c.png",
                                            "images/img_d.png"};
    // Rebuilt in memory rather than read back, so the expected poses keep double precision and
    // don't depend on the file form under test.
    const sfmkit::Reconstruction model = MainModel(false);
    const std::vector<sfmkit::image_t> ids = {1, 2, 3, 4};
    for (size_t i = 0; i < train.size(); ++i) {
      const SceneView& view = train[i];
      EXPECT_EQ(view.image.path, paths[i]);
      EXPECT_EQ(view.image.vfs, vfs);
      EXPECT_EQ(view.image.mask.has_value(), i == 0);
      EXPECT_EQ(view.image.alpha_mode, i == 0 ? AlphaMode::kMasked : AlphaMode::kTransparent);
      EXPECT_EQ(view.image.max_resolution, 1920u);
      const sfmkit::Rigid3d cam_from_world = model.Image(ids[i]).CamFromWorld();
      // For a world-to-camera pose x_cam = R x + t, the camera centre is the point that maps to
      // zero: -(R^-1 t).
      const Eigen::Vector3d centre = -(cam_from_world.rotation.inverse() * cam_from_world.translation);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(view.camera.position[k], centre[k], 1e-5);
      const Eigen::Vector4d inverse = cam_from_world.rotation.inverse().coeffs();
      // q and -q are the same rotation, so the expected quaternion is flipped to match the sign of
      // the view's w, which is index 3 in both layouts. This needs a w well away from zero; the
      // fixture's angles of at most 0.4 keep it close to 1.
      const double sign = inverse[3] * view.camera.rotation[3] < 0 ? -1 : 1;
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(view.camera.rotation[k], sign * inverse[k], 1e-5);
    }
    EXPECT_EQ(train[0].image.mask, fs::path("masks/img_a.png"));
    // Half the width over the focal length: 2 atan(320 / 500) is about 1.139 radians, while the
    // height gives 2 atan(240 / 600), about 0.761.
    EXPECT_NEAR(train[0].camera.fov_x, 2 * std::atan(320.0 / 500), 1e-9);
    EXPECT_NEAR(train[0].camera.fov_y, 2 * std::atan(240.0 / 600), 1e-9);
    EXPECT_EQ(train[0].camera.center_uv, (std::array<float, 2>{0.5f, 0.5f}));
    EXPECT_TRUE(std::holds_alternative<render::PinholeModel>(train[0].camera.model));
    const auto& opencv = std::get<render::BrownParams>(train[1].camera.model);
    EXPECT_EQ(opencv.k1, 0.1f);
    EXPECT_EQ(opencv.p2, 0.002f);
    EXPECT_EQ(train[1].camera.center_uv, (std::array<float, 2>{330.0f / 640, 250.0f / 480}));
    const auto& full = std::get<render::BrownParams>(train[2].camera.model);
    // The tangential terms 0.01 and 0.02 sit in the middle of the camera's parameter list but come
    // last in BrownParams, and the fourth slot, which this camera model doesn't fill, stays 0.
    EXPECT_EQ(full, (render::BrownParams{0.1f, 0.2f, 0.3f, 0, 0.4f, 0.5f, 0.6f, 0.01f, 0.02f}));
    EXPECT_TRUE(std::holds_alternative<render::ScaramuzzaParams>(train[3].camera.model));
    // The angle here is width over the first parameter, 640 / 300 or about 2.133 radians, not the
    // pinhole formula, which would give about 1.635.
    EXPECT_NEAR(train[3].camera.fov_x, 640.0 / 300, 1e-6);
    // Identity rotation and t = (0, 0, -5): centre (0, 0, 5).
    EXPECT_EQ(train[3].camera.rotation, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(train[3].camera.position, (std::array<float, 3>{0, 0, 5}));
    ASSERT_TRUE(load->init.has_value());
    EXPECT_EQ(load->init->total_splats, 3u);
    // Means are flat x y z triples, so index 3 is the x of the second point.
    EXPECT_EQ(load->init->data.means[3], -1.0f);
    // A colour byte c becomes (c / 255 - 0.5) / 0.2820948: red 255 of the first point gives about
    // 1.772, and index 8, blue 32 of the third point, about -1.328.
    EXPECT_FLOAT_EQ((*load->init->data.sh_coeffs)[0], (255.0f / 255 - 0.5f) / 0.2820948f);
    EXPECT_FLOAT_EQ((*load->init->data.sh_coeffs)[8], (32.0f / 255 - 0.5f) / 0.2820948f);
    EXPECT_FALSE(load->init->data.rotations.has_value());
  }
}

TEST(LoadDatasetTest, OptionsShapeTheViews) {
  TempDir dir;
  WriteDatasetFolder(dir.path(), true);
  auto vfs = Mount(dir.path());
  // When `error` is set, only the text is compared and the three counts are ignored.
  struct Case {
    std::function<void(LoadDatasetConfig&)> set;
    size_t train, eval, skipped;
    std::string error;
  };
  // With a split of 2, views 0 and 2 of the four usable ones are held out, leaving 2 and 2. With a
  // split of 1 each index divides evenly, training is left empty and the load fails. Subsampling
  // comes before the frame limit: the other order would visit images 0 and 2 only and skip
  // nothing. A limit of 2 stops before "missing.png", hence no skipped image.
  const std::vector<Case> cases = {
      {[](auto& c) { c.eval_split_every = 2; }, 2, 2, 1, ""},
      {[](auto& c) { c.eval_split_every = 1; }, 0, 0, 0,
       "Error when decoding format: dataset contains no usable training views (all images missing or "
       "filtered out)"},
      // Sorted images 0, 2 and 4 are visited: img_a, img_c, missing.png.
      {[](auto& c) { c.subsample_frames = 2; c.max_frames = 3; }, 2, 0, 1, ""},
      {[](auto& c) { c.max_frames = 2; }, 2, 0, 0, ""},
      {[](auto& c) { c.max_frames = 0; }, 0, 0, 0,
       "Error when decoding format: dataset contains no usable training views (all images missing or "
       "filtered out)"},
      {[](auto& c) { c.alpha_mode = AlphaMode::kTransparent; c.invert_masks = true; }, 4, 0, 1, ""},
      {[](auto& c) { c.units_per_meter = 0; }, 0, 0, 0,
       "Error when decoding format: units_per_meter must be a positive number, got 0"},
      {[](auto& c) { c.units_per_meter = -1; }, 0, 0, 0,
       "Error when decoding format: units_per_meter must be a positive number, got -1"},
      {[](auto& c) { c.units_per_meter = NAN; }, 0, 0, 0,
       "Error when decoding format: units_per_meter must be a positive number, got NaN"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps one case's settings from leaking into the next.
    LoadDatasetConfig config = Config();
    c.set(config);
    auto load = LoadDataset(vfs, config, std::nullopt);
    if (!c.error.empty()) {
      EXPECT_EQ(Text(load), c.error);
      continue;
    }
    ASSERT_TRUE(load) << load.error().Text();
    EXPECT_EQ(load->dataset.train.size(), c.train);
    // The evaluation scene is absent when no split was asked for, which counts as 0 here.
    EXPECT_EQ(load->dataset.eval ? load->dataset.eval->size() : 0, c.eval);
    EXPECT_EQ(load->skipped.size(), c.skipped);
  }
  LoadDatasetConfig config = Config();
  config.alpha_mode = AlphaMode::kTransparent;
  // Both camera positions and initial points are divided: img_d's 5 becomes 0.005 and the first
  // point's x of 0.1 becomes 0.0001.
  config.units_per_meter = 1000;
  auto load = LoadDataset(vfs, config, std::nullopt);
  ASSERT_TRUE(load);
  // View 0 has a mask file, yet the configured alpha mode wins over the masked mode it gets by
  // default.
  EXPECT_EQ(load->dataset.train[0].image.alpha_mode, AlphaMode::kTransparent);
  EXPECT_NEAR(load->dataset.train[3].camera.position[2], 0.005f, 1e-7);
  EXPECT_NEAR(load->init->data.means[0], 0.0001f, 1e-9);
  // With eval every 2: views 0 and 2 held out.
  config = Config();
  config.eval_split_every = 2;
  load = LoadDataset(vfs, config, std::nullopt);
  EXPECT_EQ(load->dataset.eval->views()[1].image.path, "images/img_c.png");
  EXPECT_EQ(load->dataset.train[0].image.path, "images/img_b.jpg");
}

TEST(LoadDatasetTest, RefusalsAndModelChoice) {
  {
    // One visited image with a refused camera fails the whole load; it isn't skipped the way an
    // image without a file is.
    TempDir dir;
    WriteDatasetFolder(dir.path(), true, /*with_fov_image=*/true);
    auto load = LoadDataset(Mount(dir.path()), Config(), std::nullopt);
    EXPECT_EQ(Text(load),
              "Error decoding camera parameters: camera 5 uses the FOV model, which is not supported");
  }
  {
    TempDir dir;
    WriteFile(dir / "images/a.jpg", "x");
    auto load = LoadDataset(Mount(dir.path()), Config(), std::nullopt);
    EXPECT_EQ(Text(load),
              "No SFMKIT model found: expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)");
  }
  {
    // A damaged images file in sparse/0 leaves sparse/1.
    TempDir dir;
    WriteDatasetFolder(dir.path(), true);
    // Replaces the file with a single byte. The choice between models depends on the images file,
    // so this model drops out with a warning and the load goes on with the smaller one.
    WriteFile(dir / "sparse/0/images.bin", "\x05");
    platform::log::ScopedCapture capture(Level::kInfo);
    auto load = LoadDataset(Mount(dir.path()), Config(), std::nullopt);
    ASSERT_TRUE(load) << load.error().Text();
    EXPECT_EQ(load->dataset.train.size(), 1u);
    EXPECT_FALSE(load->init.has_value());
    EXPECT_THAT(capture.messages(Level::kWarn),
                ::testing::ElementsAre("Skipping sfmkit model 'sparse/0': can't read images"));
  }
  {
    // A points file named .BIN is read as text: the binary content fails,
    // which a searched model survives without initial points.
    TempDir dir;
    WriteDatasetFolder(dir.path(), true);
    // Only the case of the extension changes: the file is still found, but no longer taken for
    // binary.
    fs::rename(dir / "sparse/0/points3D.bin", dir / "sparse/0/points3D.BIN");
    auto load = LoadDataset(Mount(dir.path()), Config(), std::nullopt);
    ASSERT_TRUE(load) << load.error().Text();
    EXPECT_FALSE(load->init.has_value());
    EXPECT_EQ(load->dataset.train.size(), 4u);
  }
  {
    // An image naming a missing camera; a broken cameras file.
    TempDir dir;
    WriteFile(dir / "sparse/0/cameras.txt", "1 PINHOLE 640 480 500 500 320 240\n");
    // The ninth field is the camera id, 9, while the cameras file defines only camera 1.
    WriteFile(dir / "sparse/0/images.txt", "1 1 0 0 0 0 0 0 9 a.png\n\n");
    // The picture has to exist so that the image isn't left out as missing before its camera
    // matters. Its content is no real image and the load doesn't get far enough for that to count.
    WriteFile(dir / "a.png", "x");
    EXPECT_EQ(Text(LoadDataset(Mount(dir.path()), Config(), std::nullopt)),
              "Error when decoding format: Image 'a.png' references camera ID 9 which doesn't exist in "
              "camera data");
    // The images file is still good, so the model is chosen as before and the broken cameras file
    // is an error, unlike a broken images file, which only rules its model out.
    WriteFile(dir / "sparse/0/cameras.txt", "1 PINHOLE 640\n");
    EXPECT_EQ(Text(LoadDataset(Mount(dir.path()), Config(), std::nullopt)),
              "Error when decoding format: can't parse sparse/0/cameras.txt: cameras.txt line 1: expected "
              "at least 4 fields (id, model, width, height), got 3");
  }
}

TEST(LoadDatasetTest, InitialPlyAndExplicitModel) {
  TempDir dir;
  WriteDatasetFolder(dir / "data", true);
  // Writes positions only, with the vertex count taken from the number of floats, so xyz must hold
  // whole triples. The floats are copied as they lie in memory, which matches the header on a
  // little-endian machine.
  auto binary_ply = [](std::vector<float> xyz) {
    std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                       std::to_string(xyz.size() / 3) +
                       "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    text.append(reinterpret_cast<const char*>(xyz.data()), xyz.size() * sizeof(float));
    return text;
  };
  const std::string ply = binary_ply({1, 2, 3, 4, 5, 6});
  const std::string empty_ply = binary_ply({});
  WriteFile(dir / "data/b.ply", ply);
  // Not a PLY at all: had this file been picked, the load would fail, as it does for the
  // unreadable init.ply below.
  WriteFile(dir / "data/a.ply", "not a ply");
  auto vfs = Mount(dir / "data");
  auto load = LoadDataset(vfs, Config(), std::nullopt);
  ASSERT_TRUE(load) << load.error().Text();
  EXPECT_EQ(load->init->total_splats, 2u);  // b.ply, the last in order
  // An init.ply goes before the other PLY files, and when it can't be read the load fails; there
  // is no falling back to b.ply or to the model's points.
  WriteFile(dir / "data/init.ply", "");
  EXPECT_THAT(Text(LoadDataset(Mount(dir / "data"), Config(), std::nullopt)),
              ::testing::StartsWith("Failed to load initial point cloud: Error while deserializing ply: "));
  // A valid file with zero vertices is no error but yields no initial splats, and the model's
  // three points don't step in for it.
  WriteFile(dir / "data/init.ply", empty_ply);
  load = LoadDataset(Mount(dir / "data"), Config(), std::nullopt);
  ASSERT_TRUE(load) << load.error().Text();
  EXPECT_FALSE(load->init.has_value());

  // An explicit model folder: its points are required, the dataset's PLY
  // files are not used, init_ply names one.
  fs::create_directories(dir / "model");
  MainModel(false).WriteBinary((dir / "model").string());
  WriteFile(dir / "model/start.ply", ply);
  // The model folder has its own mount, so init_ply and the model files are looked up there while
  // the pictures still come from the dataset's mount.
  ExplicitModel model{dir / "model", std::nullopt, Mount(dir / "model")};
  load = LoadDataset(vfs, Config(), model);
  ASSERT_TRUE(load) << load.error().Text();
  EXPECT_EQ(load->init->total_splats, 3u);
  // The count tells the sources apart: 2 vertices in the PLY against 3 points in the model.
  model.init_ply = "start.ply";
  load = LoadDataset(vfs, Config(), model);
  ASSERT_TRUE(load) << load.error().Text();
  EXPECT_EQ(load->init->total_splats, 2u);
  // init_ply is still set at this point, so the points file of an explicit model is required even
  // when a PLY is named. A searched model would load without initial points instead.
  fs::remove(dir / "model/points3D.bin");
  model.vfs = Mount(dir / "model");
  EXPECT_EQ(Text(LoadDataset(vfs, Config(), model)),
            "Error when decoding format: can't parse " + (dir / "model/points3D.bin").string() +
                ": File not found: points3D.bin");
}

TEST(FindPathTest, ImagesAndMasks) {
  TempDir dir;
  for (const char* name :
       {"images/img_1.jpg", "images/xIMG_1.JPG", "masks/IMG_1.JPG", "b/IMG_2.JPG", "a/IMG_2.JPG",
        "images/cam1/IMG_3.JPG", "data/Masks/cam1/IMG_3.png", "masks/cam2/IMG_4.png",
        "images/cam1/IMG_4.JPG", "masks/x/cam1/IMG_5.png", "images/cam1/IMG_5.JPG",
        "images/IMG_6.JPG", "masks/IMG_6.JPG.png", "images/IMG_7.JPG", "masks/IMG_7.mask.png"}) {
    WriteFile(dir / name, "x");
  }
  auto vfs = Mount(dir.path());
  struct Case {
    std::string name;
    std::optional<fs::path> image, mask;
  };
  // Names match whole path components without regard to case, so "xIMG_1.JPG" is no match for
  // "IMG_1.JPG", and of a/ and b/ the lesser path wins. Masks must fit the image's folder: cam1
  // under "Masks" ends images/cam1, but cam2 doesn't, nor does x/cam1. The last two masks cover
  // the full name and the ".mask" suffix as stem.
  const std::vector<Case> cases = {
      {"IMG_1.JPG", "images/img_1.jpg", "masks/IMG_1.JPG"},
      {"IMG_2.JPG", "a/IMG_2.JPG", std::nullopt},
      {"cam1/IMG_3.JPG", "images/cam1/IMG_3.JPG", "data/Masks/cam1/IMG_3.png"},
      {"IMG_4.JPG", "images/cam1/IMG_4.JPG", std::nullopt},
      {"IMG_5.JPG", "images/cam1/IMG_5.JPG", std::nullopt},
      {"IMG_6.JPG", "images/IMG_6.JPG", "masks/IMG_6.JPG.png"},
      {"IMG_7.JPG", "images/IMG_7.JPG", "masks/IMG_7.mask.png"},
      {"IMG_8.JPG", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto image = FindImagePath(*vfs, c.name);
    EXPECT_EQ(image, c.image) << c.name;
    if (image) {
      // The lookup takes the path that was found, not the name from the model: "IMG_4.JPG" carries
      // no folder, but its path images/cam1/IMG_4.JPG does, and that rules out the mask in cam2.
      EXPECT_EQ(FindMaskPath(*vfs, *image), c.mask) << c.name;
    }
  }
}

TEST(PiecesTest, CamerasPosesAndErrors) {
  using sfmkit_reader::CameraModel;
  struct ModelCase {
    CameraModel model;
    std::vector<double> params;
    std::string error;
  };
  // The refused SCARAMUZZA list differs from the main fixture's accepted one only in its last two
  // values, 1 and 1 instead of 0 and 0.
  const std::vector<ModelCase> model_cases = {
      {CameraModel::kFov, {1, 1, 1, 1, 1}, "camera 3 uses the FOV model, which is not supported"},
      {CameraModel::kSphereCamera, {1, 1, 1},
       "camera 3 uses the SPHERE_CAMERA model, which is not supported"},
      {CameraModel::kScaramuzza, {300, 320, 240, 0, 0, 0, 1, 1, 1},
       "camera 3 has SCARAMUZZA parameters that don't describe a lens"},
  };
  for (const auto& c : model_cases) {
    auto got = CameraModelFromId({3, c.model, 10, 10, c.params});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "Error decoding camera parameters: " + c.error);
  }
  // Distinct values show where each parameter goes: 4, 5 and 6 fill the first three slots, 9 the
  // fourth, and 7 and 8 the last two. The first three values don't appear among the distortion
  // terms.
  auto brown = CameraModelFromId({1, CameraModel::kFrameBrownFull, 10, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9}});
  EXPECT_EQ(std::get<render::BrownParams>(*brown), (render::BrownParams{4, 5, 6, 9, 0, 0, 0, 7, 8}));

  // The general inverse of the rotation matrix handles a quaternion that is
  // not of unit length like the unit one.
  const auto [rotation, position] = InvertPose({0, 0, 0, 2}, {0, 0, -5});
  EXPECT_EQ(position, (std::array<float, 3>{0, 0, 5}));
  EXPECT_NEAR(rotation[3], 1, 1e-6);
  const Eigen::Quaterniond q = Rot(2.5, {1, -2, 0.5});
  // The pose goes in as floats in x y z w order, while the expected values stay in double, hence
  // the 1e-5 tolerance.
  const auto [r, p] = InvertPose({float(q.x()), float(q.y()), float(q.z()), float(q.w())}, {1, 2, 3});
  const Eigen::Quaterniond inv = q.inverse();
  const Eigen::Vector3d centre = -(inv * Eigen::Vector3d(1, 2, 3));
  // Same sign alignment as for the loaded views; w is cos(1.25), about 0.315, so its sign is
  // reliable.
  const double sign = r[3] * inv.w() < 0 ? -1 : 1;
  EXPECT_NEAR(r[0], sign * inv.x(), 1e-5);
  EXPECT_NEAR(r[1], sign * inv.y(), 1e-5);
  EXPECT_NEAR(r[2], sign * inv.z(), 1e-5);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], centre[k], 1e-5);

  struct ErrorCase {
    DatasetError error;
    std::string text;
    std::vector<std::string> causes;
  };
  const IoError not_found(IoError::Kind::kNotFound, "File not found: sparse/0/images.bin");
  // Causes run from the outermost carried error to the innermost. A PLY failure has two, the
  // reader's text with its prefix and then the bare I/O error; an I/O or image failure has one; a
  // missing model or a bad model folder carries none.
  const std::vector<ErrorCase> error_cases = {
      {FormatError::Io(not_found), "I/O error while loading dataset: File not found: sparse/0/images.bin",
       {"File not found: sparse/0/images.bin"}},
      {DatasetError::FormatNotSupported(),
       "No SFMKIT model found: expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)", {}},
      {DatasetError::ModelDir("/m", "cameras.bin is missing"), "Model folder /m: cameras.bin is missing", {}},
      {DatasetError::InitialPointCloud(InvalidDataError("Couldn't load single splat from ply")),
       "Failed to load initial point cloud: Error while deserializing ply: Couldn't load single splat from ply",
       {"Error while deserializing ply: Couldn't load single splat from ply",
        "Couldn't load single splat from ply"}},
      {FormatError::Ply(InvalidDataError("Unknown format")),
       "Error loading splat data: Error while deserializing ply: Unknown format",
       {"Error while deserializing ply: Unknown format", "Unknown format"}},
      {FormatError::Image("bad"), "Error loading image in data: bad", {"bad"}},
  };
  for (const auto& c : error_cases) {
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(c.error.Causes(), c.causes);
    // The conversion to the trainer's error must keep both the text and the whole chain of causes.
    EXPECT_EQ(c.error.ToError().message(), c.text);
    EXPECT_EQ(c.error.ToError().causes(), c.causes);
  }
}

}  // namespace
}  // namespace marrel::dataset
