/*
 * Checks how JSON rig configurations are parsed by ReadRigConfig and then applied by
 * ApplyRigConfig to a database and, in some tests, to a reconstruction. The reader tests compare
 * the parsed structs or the exception type and message. The apply tests first write cameras, then
 * images that refer to the returned camera ids, and may build a model from the finished database.
 * After the call they read rigs, frames and cameras back from the database and inspect the same
 * model object, which is changed in place.
 */
#include "sfmkit/scene/rig_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sfmkit/scene/database_test_utils.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// AngleAxisd expects a unit axis, so the axis is normalized here and callers may pass directions
// such as (0, 1, 1). The axis must not be zero, since it has no direction to normalize.
Rigid3d MakePose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
  return Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t);
}

// Rotations are compared by the angle between them, so a quaternion and its negation, which
// describe the same rotation, count as equal. A comparison of coefficients would fail on such a
// sign flip.
void ExpectPoseNear(const Rigid3d& actual, const Rigid3d& expected) {
  EXPECT_LT(actual.rotation.angularDistance(expected.rotation), 1e-9);
  EXPECT_LT((actual.translation - expected.translation).norm(), 1e-9)
      << actual.translation.transpose() << " vs. " << expected.translation.transpose();
}

data_t CameraData(camera_t camera_id, image_t image_id) {
  return data_t(sensor_t(SensorType::CAMERA, camera_id), image_id);
}

sensor_t CameraSensor(camera_t camera_id) { return sensor_t(SensorType::CAMERA, camera_id); }

// With neither optional given, the entry has no pose and no camera model, as if both were left out
// of the JSON. This lets the tests build a configuration without going through the reader.
RigConfigCamera ConfigCamera(const std::string& image_prefix, bool ref_sensor,
                             const std::optional<Rigid3d>& cam_from_rig = std::nullopt,
                             const std::optional<Camera>& camera = std::nullopt) {
  RigConfigCamera config_camera;
  config_camera.ref_sensor = ref_sensor;
  config_camera.image_prefix = image_prefix;
  config_camera.cam_from_rig = cam_from_rig;
  config_camera.camera = camera;
  return config_camera;
}

class RigConfigTest : public testutil::ScratchDirTest {
 protected:
  // Each call overwrites the same file, so a path returned earlier shows the latest contents. The
  // stream is closed when the function returns, which flushes the text before a caller opens the
  // path for reading.
  std::string WriteConfig(const std::string& json) {
    const std::string path = Path("rig_config.json").string();
    std::ofstream file(path);
    file << json;
    return path;
  }

  // A SIMPLE_PINHOLE camera per entry; returns the database ids.
  std::vector<camera_t> AddCameras(Database* database, int count) {
    std::vector<camera_t> camera_ids;
    for (int i = 0; i < count; ++i) {
      // The invalid id is a placeholder; the usable id is the one WriteCamera returns. The focal
      // length of 100 and the size of 64 x 48 are values that later assertions tell apart from
      // those of the model or the configuration.
      camera_ids.push_back(database->WriteCamera(
          Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kSimplePinhole, 100, 64, 48)));
    }
    return camera_ids;
  }

  // Writes the images (name -> camera id) in the given order; returns
  // name -> image id.
  std::map<std::string, image_t> AddImages(
      Database* database, const std::vector<std::pair<std::string, camera_t>>& images) {
    // Writing follows the order of the vector, while the returned map is sorted by name. Iterating
    // over the map therefore does not give the order of insertion. Names must be unique, as a
    // repeated name would keep just its last id.
    std::map<std::string, image_t> image_ids;
    for (const auto& [name, camera_id] : images) {
      Image image;
      image.SetName(name);
      image.SetCameraId(camera_id);
      image_ids[name] = database->WriteImage(image);
    }
    return image_ids;
  }

  // A model as read from a folder without rigs: one rig per database camera,
  // one frame per database image, under the database's ids. Model cameras are
  // PINHOLE with parameters that differ from the database's. Images named in
  // `cam_from_world` are posed; the others are not.
  static Reconstruction MakeModel(const Database& database,
                                  const std::map<std::string, Rigid3d>& cam_from_world) {
    Reconstruction model;
    for (const Camera& db_camera : database.ReadAllCameras()) {
      // Adding the camera id to the focal length gives each model camera its own parameters:
      // camera 1 gets 201 and camera 2 gets 202, against 100 in the database. A test can thus see
      // whether parameters were copied and from which camera.
      Camera camera = Camera::CreateFromModelId(db_camera.camera_id, CameraModelId::kPinhole,
                                                200.0 + db_camera.camera_id, 64, 48);
      model.AddCamera(camera);
      Rig rig;
      // The rig reuses the camera id as its own id, which is why a frame below can take the
      // image's camera id as its rig id.
      rig.SetRigId(db_camera.camera_id);
      rig.AddRefSensor(CameraSensor(db_camera.camera_id));
      model.AddRig(rig);
    }
    for (const Image& db_image : database.ReadAllImages()) {
      Frame frame;
      // The frame id equals the image id, so the image added below can point to its frame without
      // a lookup table.
      frame.SetFrameId(db_image.ImageId());
      frame.SetRigId(db_image.CameraId());
      frame.AddDataId(db_image.DataId());
      const auto pose = cam_from_world.find(db_image.Name());
      // The image's camera is the reference sensor of its rig, so its pose in the world is also
      // the rig's pose and can be stored without conversion. A name missing from the map leaves
      // the frame unposed.
      if (pose != cam_from_world.end()) frame.SetRigFromWorld(pose->second);
      model.AddFrame(frame);
      Image image;
      image.SetImageId(db_image.ImageId());
      image.SetName(db_image.Name());
      image.SetCameraId(db_image.CameraId());
      image.SetFrameId(db_image.ImageId());
      model.AddImage(image);
    }
    return model;
  }
};

TEST_F(RigConfigTest, ReadsRigsCamerasPosesAndModels) {
  const std::string path = WriteConfig(R"json([
    {"cameras": [
      {"image_prefix": "left/", "ref_sensor": true},
      {"image_prefix": "right/", "ref_sensor": false,
       "cam_from_rig_rotation": [0.5, 0.5, -0.5, 0.5],
       "cam_from_rig_translation": [1.5, -2, 0.25],
       "camera_model_name": "PINHOLE", "camera_params": [100, 110, 32, 24]},
      {"image_prefix": "", "cam_from_rig_rotation": [1, 0, 0, 0]},
      {"image_prefix": "short/", "cam_from_rig_rotation": [2, 0, 0, 0],
       "cam_from_rig_translation": [4, 5],
       "camera_model_name": "NO_SUCH_MODEL", "camera_params": [1]},
      {"image_prefix": "named/", "camera_model_name": "PINHOLE"}
    ]},
    {"cameras": [{"image_prefix": "pano/", "ref_sensor": true}]}
  ])json");
  const std::vector<RigConfig> configs = ReadRigConfig(path);
  // The size checks are fatal because the lines after them index into the vectors; a short result
  // would otherwise be read out of bounds.
  ASSERT_EQ(configs.size(), 2);
  const std::vector<RigConfigCamera>& cameras = configs[0].cameras;
  ASSERT_EQ(cameras.size(), 5);

  EXPECT_TRUE(cameras[0].ref_sensor);
  EXPECT_EQ(cameras[0].image_prefix, "left/");
  EXPECT_FALSE(cameras[0].cam_from_rig.has_value());
  EXPECT_FALSE(cameras[0].camera.has_value());

  EXPECT_FALSE(cameras[1].ref_sensor);
  ASSERT_TRUE(cameras[1].cam_from_rig.has_value());
  // The JSON lists the quaternion as w, x, y, z, whereas Eigen's coeffs() returns x, y, z, w. The
  // input [0.5, 0.5, -0.5, 0.5] therefore appears here as (0.5, -0.5, 0.5, 0.5). The negative y
  // value makes a mixed-up order visible.
  EXPECT_EQ(cameras[1].cam_from_rig->rotation.coeffs(), Eigen::Vector4d(0.5, -0.5, 0.5, 0.5));
  EXPECT_EQ(cameras[1].cam_from_rig->translation, Eigen::Vector3d(1.5, -2, 0.25));
  ASSERT_TRUE(cameras[1].camera.has_value());
  EXPECT_EQ(cameras[1].camera->model_id, CameraModelId::kPinhole);
  EXPECT_THAT(cameras[1].camera->params, ElementsAre(100, 110, 32, 24));

  // A rotation alone is no pose; an empty prefix is kept.
  EXPECT_EQ(cameras[2].image_prefix, "");
  // This entry leaves out ref_sensor, so the check covers the default of false, unlike the
  // "right/" entry, which states it.
  EXPECT_FALSE(cameras[2].ref_sensor);
  EXPECT_FALSE(cameras[2].cam_from_rig.has_value());

  // The rotation is taken as written; missing translation values are 0; an
  // unknown model name becomes the invalid model id.
  ASSERT_TRUE(cameras[3].cam_from_rig.has_value());
  // A w of 2 shows that the quaternion is not normalized on reading; a normalized one would have w
  // equal to 1.
  EXPECT_EQ(cameras[3].cam_from_rig->rotation.w(), 2);
  EXPECT_EQ(cameras[3].cam_from_rig->translation, Eigen::Vector3d(4, 5, 0));
  ASSERT_TRUE(cameras[3].camera.has_value());
  EXPECT_EQ(cameras[3].camera->model_id, CameraModelId::kInvalid);

  // A model name without parameters is no camera.
  EXPECT_FALSE(cameras[4].camera.has_value());

  ASSERT_EQ(configs[1].cameras.size(), 1);
  EXPECT_EQ(configs[1].cameras[0].image_prefix, "pano/");
}

// A root object is read like a root array: the member names are ignored and the rigs keep the
// order of the file. Since "z" comes before "a" here, sorting by name would swap the two results.
TEST_F(RigConfigTest, ReadsRigsOfARootObjectInOrderAndAnEmptyList) {
  const std::vector<RigConfig> configs = ReadRigConfig(WriteConfig(R"json({
    "z": {"cameras": [{"image_prefix": "first/", "ref_sensor": true}]},
    "a": {"cameras": [{"image_prefix": "second/", "ref_sensor": true}]}})json"));
  ASSERT_EQ(configs.size(), 2);
  EXPECT_EQ(configs[0].cameras.at(0).image_prefix, "first/");
  EXPECT_EQ(configs[1].cameras.at(0).image_prefix, "second/");

  EXPECT_TRUE(ReadRigConfig(WriteConfig("[]")).empty());
}

TEST_F(RigConfigTest, RefusesBadConfigs) {
  // Errors come in two families: property tree exceptions for broken syntax, missing nodes and
  // failed conversions, and std::invalid_argument for content that parses but breaks a rule. They
  // have no common base below std::exception, so neither handler can catch the other kind by
  // accident.
  enum class Error { kJson, kCheck };
  struct Case {
    std::string json;
    Error error;
    // Matched as a substring. An empty message accepts whatever text the exception carries, as for
    // the truncated JSON in the first case, where the exception type alone matters.
    std::string message;
  };
  // The reference sensor rule holds for each rig separately: in the case with two rigs, the
  // reference in the first does not count for the second. The size rules differ as well: a
  // rotation needs exactly four values, while a translation may be shorter than three values but
  // not longer.
  const std::vector<Case> cases = {
      {R"([{"cameras": [)", Error::kJson, ""},
      {R"([{"sensors": []}])", Error::kJson, "No such node (cameras)"},
      {R"([{"cameras": [{"ref_sensor": true}]}])", Error::kJson, "No such node (image_prefix)"},
      {R"([{"cameras": [{"image_prefix": "a", "ref_sensor": "yes"}]}])", Error::kJson,
       "conversion of data"},
      {R"([{"cameras": [{"image_prefix": "a", "ref_sensor": true},
                        {"image_prefix": "b", "cam_from_rig_rotation": [1, 0, 0, "x"],
                         "cam_from_rig_translation": [0, 0, 0]}]}])",
       Error::kJson, "conversion of data"},
      {R"([{"cameras": [{"image_prefix": "a", "ref_sensor": true,
                         "cam_from_rig_translation": [0, 0, 1]}]}])",
       Error::kCheck,
       "Check failed: !cam_from_rig_rotation_node && !cam_from_rig_translation_node Reference "
       "sensor must not have cam_from_rig"},
      {R"([{"cameras": [{"image_prefix": "a", "ref_sensor": true},
                        {"image_prefix": "b", "ref_sensor": true}]}])",
       Error::kCheck, "Check failed: !has_ref_sensor Rig must only have one reference sensor"},
      {R"([{"cameras": [{"image_prefix": "a", "ref_sensor": true}]},
           {"cameras": [{"image_prefix": "b"}]}])",
       Error::kCheck, "Check failed: has_ref_sensor Rig must have one reference sensor"},
      {R"([{"cameras": []}])", Error::kCheck,
       "Check failed: has_ref_sensor Rig must have one reference sensor"},
      {R"([{"cameras": [{"image_prefix": "a", "ref_sensor": true},
                        {"image_prefix": "b", "cam_from_rig_rotation": [1, 0, 0],
                         "cam_from_rig_translation": [0, 0, 0]}]}])",
       Error::kCheck, "cam_from_rig_rotation must hold the four values"},
      {R"([{"cameras": [{"image_prefix": "a", "ref_sensor": true},
                        {"image_prefix": "b", "cam_from_rig_rotation": [1, 0, 0, 0],
                         "cam_from_rig_translation": [0, 0, 0, 1]}]}])",
       Error::kCheck, "cam_from_rig_translation must hold at most the three values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string path = WriteConfig(c.json);
    if (c.error == Error::kJson) {
      try {
        ReadRigConfig(path);
        // Reached when the call returns normally. ADD_FAILURE records the failure without throwing
        // or returning, so the remaining cases still run.
        ADD_FAILURE() << "no error";
      } catch (const boost::property_tree::ptree_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.message));
      }
    } else {
      try {
        ReadRigConfig(path);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.message));
      }
    }
  }

  // A missing file is reported through the same exception family as bad JSON, so a caller needs no
  // separate handler for it.
  try {
    ReadRigConfig(Path("missing.json").string());
    ADD_FAILURE() << "no error";
  } catch (const boost::property_tree::ptree_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot open file"));
  }
}

TEST_F(RigConfigTest, GroupsTwoFoldersIntoFramesAndReplacesRigsAndFrames) {
  Database database(Path("database.db"));
  const std::vector<camera_t> cams = AddCameras(&database, 3);
  // The images are written out of name order, with "cam1/0002.jpg" before "cam1/0001.jpg", so the
  // image ids do not follow the frame keys. The frame checks below expect key order.
  const std::map<std::string, image_t> ids = AddImages(&database, {{"cam2/0001.jpg", cams[1]},
                                                                   {"cam1/0002.jpg", cams[0]},
                                                                   {"cam1/0001.jpg", cams[0]},
                                                                   {"other/0001.jpg", cams[2]}});
  // A stale rig and frame from an earlier configuration.
  Rig stale_rig;
  // The stale rig refers to the third camera, which no configured prefix claims. It would show up
  // as a second rig below if old rigs survived.
  stale_rig.AddRefSensor(CameraSensor(cams[2]));
  Frame stale_frame;
  // WriteRig has to come first because the frame stores the id it returns.
  stale_frame.SetRigId(database.WriteRig(stale_rig));
  stale_frame.AddDataId(CameraData(cams[2], ids.at("other/0001.jpg")));
  database.WriteFrame(stale_frame);

  const Rigid3d cam2_from_rig = MakePose(0.25, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 0, 0));
  RigConfig config;
  config.cameras.push_back(ConfigCamera("cam1/", true));
  Camera cam2_model;
  // The model id and parameters are set but no width or height, so the size check at the end shows
  // that the database's own size is kept.
  cam2_model.model_id = CameraModelId::kPinhole;
  cam2_model.params = {90, 95, 30, 20};
  config.cameras.push_back(ConfigCamera("cam2/", false, cam2_from_rig, cam2_model));
  // No reconstruction is passed, so the second camera's pose can come from nowhere but the
  // configuration.
  ApplyRigConfig({config}, &database);

  const std::vector<Rig> rigs = database.ReadAllRigs();
  ASSERT_EQ(rigs.size(), 1);
  EXPECT_EQ(rigs[0].RefSensorId(), CameraSensor(cams[0]));
  // The count includes the reference sensor: one reference camera plus one other camera.
  ASSERT_EQ(rigs[0].NumSensors(), 2);
  ASSERT_TRUE(rigs[0].SensorFromRig(CameraSensor(cams[1])).has_value());
  ExpectPoseNear(*rigs[0].SensorFromRig(CameraSensor(cams[1])), cam2_from_rig);

  // Frame keys "0001.jpg" and "0002.jpg"; the unclaimed image gets no frame.
  const std::vector<Frame> frames = database.ReadAllFrames();
  ASSERT_EQ(frames.size(), 2);
  for (const Frame& frame : frames) EXPECT_EQ(frame.RigId(), rigs[0].RigId());
  EXPECT_EQ(frames[0].DataIds(), (std::set<data_t>{CameraData(cams[0], ids.at("cam1/0001.jpg")),
                                                   CameraData(cams[1], ids.at("cam2/0001.jpg"))}));
  // The second camera has no "0002.jpg", so this frame holds a single image. An instant that lacks
  // some cameras still gets a frame.
  EXPECT_EQ(frames[1].DataIds(), (std::set<data_t>{CameraData(cams[0], ids.at("cam1/0002.jpg"))}));

  // The configured model replaces model and parameters; size stays.
  const Camera camera2 = database.ReadCamera(cams[1]);
  EXPECT_EQ(camera2.model_id, CameraModelId::kPinhole);
  EXPECT_THAT(camera2.params, ElementsAre(90, 95, 30, 20));
  EXPECT_EQ(camera2.width, 64);
  // The first camera has no configured model and there is no reconstruction to copy from, so its
  // original model stays.
  EXPECT_EQ(database.ReadCamera(cams[0]).model_id, CameraModelId::kSimplePinhole);
}

TEST_F(RigConfigTest, FrameKeyIsTheNameAfterTheLastOccurrenceOfThePrefix) {
  struct Case {
    // Image name and camera index, in database order.
    std::vector<std::pair<std::string, int>> images;
    // One prefix per camera index, the reference camera first.
    std::vector<std::string> prefixes;
    // The image names of each frame, frames in key order.
    std::vector<std::set<std::string>> frames;
  };
  const std::vector<Case> cases = {
      // Keys "/1.jpg" < "1.jpg" < "2.jpg": the last "a/" in "a/x/a/1.jpg"
      // counts, so it does not join "b/1.jpg".
      {{{"a/x/a/1.jpg", 0}, {"b/1.jpg", 1}, {"a/2.jpg", 0}},
       {"a/", "b"},
       {{"b/1.jpg"}, {"a/x/a/1.jpg"}, {"a/2.jpg"}}},
      {{{"a/x/a/1.jpg", 0}, {"b/1.jpg", 1}, {"a/2.jpg", 0}},
       {"a/", "b/"},
       {{"a/x/a/1.jpg", "b/1.jpg"}, {"a/2.jpg"}}},
      // An empty prefix claims every image under its whole name.
      {{{"q/1.jpg", 0}, {"p/1.jpg", 0}}, {""}, {{"p/1.jpg"}, {"q/1.jpg"}}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    // Each case gets its own database file, so images and rigs of one case cannot leak into the
    // next.
    Database database(Path("database" + std::to_string(c) + ".db"));
    const std::vector<camera_t> cams =
        AddCameras(&database, static_cast<int>(cases[c].prefixes.size()));
    std::vector<std::pair<std::string, camera_t>> images;
    for (const auto& [name, cam] : cases[c].images) images.emplace_back(name, cams[cam]);
    AddImages(&database, images);
    RigConfig config;
    for (size_t i = 0; i < cases[c].prefixes.size(); ++i) {
      config.cameras.push_back(ConfigCamera(cases[c].prefixes[i], i == 0));
    }
    ApplyRigConfig({config}, &database);

    std::vector<std::set<std::string>> frames;
    for (const Frame& frame : database.ReadAllFrames()) {
      // The reference to the new set stays valid through the inner loop, because the vector does
      // not grow again until the next frame.
      std::set<std::string>& names = frames.emplace_back();
      for (const image_t image_id : frame.ImageIds()) {
        names.insert(database.ReadImage(image_id).Name());
      }
    }
    // The outer vectors compare in order, which pins the sorting of frames by key, while the inner
    // sets ignore the order of images in a frame. In the second case both "a/x/a/1.jpg" and
    // "b/1.jpg" reduce to "1.jpg" and share the first frame.
    EXPECT_EQ(frames, cases[c].frames);
  }
}

// An empty list still clears the database's rigs and frames, yet the model passed along keeps its
// rig, its frame and its pose. Database and model therefore no longer agree after such a call.
TEST_F(RigConfigTest, EmptyConfigRemovesRigsAndFramesAndLeavesTheModel) {
  Database database(Path("database.db"));
  const std::vector<camera_t> cams = AddCameras(&database, 1);
  const std::map<std::string, image_t> ids = AddImages(&database, {{"a/1.jpg", cams[0]}});
  Rig rig;
  rig.AddRefSensor(CameraSensor(cams[0]));
  Frame frame;
  frame.SetRigId(database.WriteRig(rig));
  frame.AddDataId(CameraData(cams[0], ids.at("a/1.jpg")));
  database.WriteFrame(frame);
  const Rigid3d pose = MakePose(0.5, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 2, 3));
  // MakeModel reads cameras and images from the database, so it must run after they are written.
  Reconstruction model = MakeModel(database, {{"a/1.jpg", pose}});

  ApplyRigConfig(ReadRigConfig(WriteConfig("[]")), &database, &model);

  EXPECT_TRUE(database.ReadAllRigs().empty());
  EXPECT_TRUE(database.ReadAllFrames().empty());
  EXPECT_EQ(model.NumRigs(), 1);
  ASSERT_EQ(model.NumFrames(), 1);
  ExpectPoseNear(model.Image(ids.at("a/1.jpg")).CamFromWorld(), pose);
}

TEST_F(RigConfigTest, RefusesConfigsThatDoNotFitTheImages) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The reader accepts all three configurations, as each has exactly one reference sensor; they
  // fail when applied. The first lists the reference second, the second has a prefix without
  // images, and the third has an empty prefix that claims images of two different cameras.
  const std::vector<Case> cases = {
      {R"([{"cameras": [{"image_prefix": "b/"}, {"image_prefix": "a/", "ref_sensor": true}]}])",
       "The reference sensor needs to be added first before other sensors."},
      {R"([{"cameras": [{"image_prefix": "a/", "ref_sensor": true}, {"image_prefix": "x/"}]}])",
       "Check failed: camera_id.has_value() At least one image must exist for each camera in "
       "the rig"},
      {R"([{"cameras": [{"image_prefix": "", "ref_sensor": true}]}])",
       "Check failed: *camera_id == image.CameraId() (1 vs. 2) Inconsistent cameras for images "
       "with prefix: . Assign these images to one camera in the camera configuration "
       "(camera_config_path) during feature extraction."},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].json);
    Database database(Path("database" + std::to_string(c) + ".db"));
    // The expected text "(1 vs. 2)" relies on these two cameras getting the ids 1 and 2, which
    // needs a fresh database for each case.
    const std::vector<camera_t> cams = AddCameras(&database, 2);
    AddImages(&database, {{"a/1.jpg", cams[0]}, {"b/1.jpg", cams[1]}});
    Rig stale_rig;
    stale_rig.AddRefSensor(CameraSensor(cams[0]));
    database.WriteRig(stale_rig);

    // Parsing stays outside the try block, so an std::invalid_argument from the reader cannot pass
    // for the expected one from ApplyRigConfig.
    const std::vector<RigConfig> configs = ReadRigConfig(WriteConfig(cases[c].json));
    try {
      ApplyRigConfig(configs, &database);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(cases[c].message));
    }
    // Nothing is rolled back: the old rigs are gone all the same.
    EXPECT_TRUE(database.ReadAllRigs().empty());
  }
}

// Two rigs: cameras "left/" (reference), "right/" (pose to derive) and "top/"
// (configured pose and model) shot at three instants, and a one-camera rig
// "pano/". The model holds every image in a frame of its own.
TEST_F(RigConfigTest, DerivesCameraPosesAndFramePosesFromTheModel) {
  Database database(Path("database.db"));
  const std::vector<camera_t> cams = AddCameras(&database, 4);
  const camera_t left = cams[0], right = cams[1], top = cams[2], pano = cams[3];
  std::vector<std::pair<std::string, camera_t>> images;
  // At each instant the right image is written before the left one, so the reference image does
  // not have the lowest image id of its frame.
  for (const std::string k : {"1", "2", "3"}) {
    images.emplace_back("right/" + k + ".jpg", right);
    images.emplace_back("left/" + k + ".jpg", left);
    images.emplace_back("top/" + k + ".jpg", top);
  }
  images.emplace_back("pano/a.jpg", pano);
  images.emplace_back("pano/b.jpg", pano);
  const std::map<std::string, image_t> ids = AddImages(&database, images);

  const std::vector<Rigid3d> rig_from_world = {
      MakePose(0.1, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 5)),
      MakePose(-0.4, Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(1, -1, 4)),
      MakePose(0.7, Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(-2, 0.5, 6))};
  const Rigid3d right_from_rig =
      MakePose(0.3, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0.5, 0, 0.1));
  const Rigid3d top_from_rig_config(Eigen::Quaterniond(0.6, 0.8, 0, 0), Eigen::Vector3d(0, 0.4, 0));
  // The model's pose for the top camera deliberately disagrees with the configured one in both
  // rotation and translation, so the checks can tell which of the two was used.
  const Rigid3d top_from_rig_model =
      MakePose(0.6, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, -3, 0));
  const Rigid3d pano_a_from_world =
      MakePose(1.0, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(3, 3, 3));

  // The right camera's pose relative to the reference camera is off by +d in
  // the first instant and by -d in the second, so its mean is exact; the
  // third instant's reference image is not registered.
  const Eigen::Vector3d d(0.05, -0.02, 0.01);
  std::map<std::string, Rigid3d> cam_from_world;
  for (int k = 0; k < 3; ++k) {
    const std::string key = std::to_string(k + 1) + ".jpg";
    // The offset goes on the translation of the inverse pose, in rig coordinates, and leaves the
    // rotation alone. In right_from_rig it becomes the rotated offset with opposite sign, so the
    // errors of the first two instants still cancel in the mean.
    Rigid3d rig_from_right = Inverse(right_from_rig);
    if (k < 2) rig_from_right.translation += (k == 0 ? d : Eigen::Vector3d(-d));
    // "left/3.jpg" gets no entry, so MakeModel leaves it unposed. The third instant then cannot
    // contribute to the right camera's relative pose.
    if (k < 2) cam_from_world["left/" + key] = rig_from_world[k];
    cam_from_world["right/" + key] = Inverse(rig_from_right) * rig_from_world[k];
    cam_from_world["top/" + key] = top_from_rig_model * rig_from_world[k];
  }
  cam_from_world["pano/a.jpg"] = pano_a_from_world;
  Reconstruction model = MakeModel(database, cam_from_world);

  // The "right/" entry has a rotation but no translation, which the reader treats as no pose, so
  // the pose has to be derived from the model. The "top/" entry gives both and keeps its
  // configured pose.
  const std::string path = WriteConfig(R"json([
    {"cameras": [
      {"image_prefix": "left/", "ref_sensor": true},
      {"image_prefix": "right/", "cam_from_rig_rotation": [1, 0, 0, 0]},
      {"image_prefix": "top/",
       "cam_from_rig_rotation": [0.6, 0.8, 0, 0],
       "cam_from_rig_translation": [0, 0.4, 0],
       "camera_model_name": "SIMPLE_RADIAL", "camera_params": [150, 32, 24, 0.01]}]},
    {"cameras": [{"image_prefix": "pano/", "ref_sensor": true}]}])json");
  ApplyRigConfig(ReadRigConfig(path), &database, &model);

  // Database rigs: the right camera's pose derived, the top one as configured.
  const std::vector<Rig> rigs = database.ReadAllRigs();
  ASSERT_EQ(rigs.size(), 2);
  const Rig& rig = rigs[0];
  ASSERT_TRUE(rig.SensorFromRig(CameraSensor(right)).has_value());
  // This holds only for the mean over both usable instants. Either instant alone would be off by
  // the length of d, about 0.055, far above the tolerance of 1e-9.
  ExpectPoseNear(*rig.SensorFromRig(CameraSensor(right)), right_from_rig);
  ASSERT_TRUE(rig.SensorFromRig(CameraSensor(top)).has_value());
  ExpectPoseNear(*rig.SensorFromRig(CameraSensor(top)), top_from_rig_config);

  // The model cameras of the used images went into the database; the
  // configured model went into both.
  for (const camera_t camera_id : {left, right}) {
    EXPECT_EQ(database.ReadCamera(camera_id).model_id, CameraModelId::kPinhole);
    // The database started with a focal length of 100, so equal parameters show that the values
    // were copied from the model to the database and not the other way round.
    EXPECT_EQ(database.ReadCamera(camera_id).params, model.Camera(camera_id).params);
  }
  EXPECT_EQ(database.ReadCamera(top).model_id, CameraModelId::kSimpleRadial);
  EXPECT_THAT(database.ReadCamera(top).params, ElementsAre(150, 32, 24, 0.01));
  EXPECT_EQ(model.Camera(top).model_id, CameraModelId::kSimpleRadial);

  // The model now has the database's rigs and frames.
  EXPECT_EQ(model.NumRigs(), 2);
  // The eleven single-image frames of the input model become five: three instants of the first rig
  // and two images of the panorama rig. All but the frame of "pano/b.jpg" have a pose, which gives
  // four registered frames.
  ASSERT_EQ(model.NumFrames(), 5);
  EXPECT_EQ(model.NumRegFrames(), 4);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const std::string key = std::to_string(k + 1) + ".jpg";
    const Image& left_image = model.Image(ids.at("left/" + key));
    // Equal frame pointers show that the images share one frame object and do not merely have
    // equal poses.
    EXPECT_EQ(left_image.FramePtr(), model.Image(ids.at("right/" + key)).FramePtr());
    EXPECT_EQ(left_image.FramePtr(), model.Image(ids.at("top/" + key)).FramePtr());
    // The third frame's pose comes from its right image.
    ASSERT_TRUE(left_image.HasPose());
    // For the first two instants the expected pose is that of the left image. Mixing in the right
    // image would shift it, because its pose carries the offset d.
    ExpectPoseNear(left_image.FramePtr()->RigFromWorld(), rig_from_world[k]);
    // The top image's pose now follows from the frame pose and the configured sensor pose. Its
    // former pose in the model, built with top_from_rig_model, is gone.
    ExpectPoseNear(model.Image(ids.at("top/" + key)).CamFromWorld(),
                   top_from_rig_config * rig_from_world[k]);
  }
  ExpectPoseNear(model.Image(ids.at("pano/a.jpg")).CamFromWorld(), pano_a_from_world);
  EXPECT_FALSE(model.Image(ids.at("pano/b.jpg")).HasPose());
  EXPECT_NE(model.Image(ids.at("pano/a.jpg")).FramePtr(),
            model.Image(ids.at("pano/b.jpg")).FramePtr());
}

TEST_F(RigConfigTest, CameraWithoutRegisteredReferenceImagesKeepsNoPose) {
  Database database(Path("database.db"));
  const std::vector<camera_t> cams = AddCameras(&database, 2);
  const std::map<std::string, image_t> ids = AddImages(&database, {{"left/1.jpg", cams[0]},
                                                                   {"right/1.jpg", cams[1]},
                                                                   {"left/2.jpg", cams[0]},
                                                                   {"right/2.jpg", cams[1]}});
  // Only the right images are registered.
  Reconstruction model = MakeModel(
      database,
      {{"right/1.jpg", MakePose(0.1, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 1))},
       {"right/2.jpg", MakePose(0.2, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 2))}});

  // The capture must exist before the call, since the failed derivation is reported through the
  // log and not by an exception.
  LogCapture log;
  ApplyRigConfig(ReadRigConfig(WriteConfig(R"json([{"cameras": [
      {"image_prefix": "left/", "ref_sensor": true},
      {"image_prefix": "right/", "cam_from_rig_translation": [1, 0, 0]}]}])json")),
                 &database, &model);

  EXPECT_TRUE(log.Contains("Failed to derive sensor_from_rig transformation for camera " +
                           std::to_string(cams[1]) +
                           ", because the image was not registered in the given reconstruction."));
  const std::vector<Rig> rigs = database.ReadAllRigs();
  ASSERT_EQ(rigs.size(), 1);
  // The right camera stays in the rig without a pose. The configuration gave it a translation but
  // no rotation, which does not count as a pose to fall back on.
  EXPECT_FALSE(rigs[0].SensorFromRig(CameraSensor(cams[1])).has_value());
  // Without the right camera's pose in the rig, no frame can be posed.
  ASSERT_EQ(model.NumFrames(), 2);
  EXPECT_EQ(model.NumRegFrames(), 0);
  // This includes the right images, which had poses in the input model: regrouping them under the
  // new rig loses those poses when the camera's place in the rig is unknown.
  for (const auto& [name, image_id] : ids) EXPECT_FALSE(model.Image(image_id).HasPose()) << name;
}

}  // namespace
}  // namespace sfmkit
