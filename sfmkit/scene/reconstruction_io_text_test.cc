/*
 * Checks the text model format in both directions: the exact lines written, the values read back,
 * and the errors for input that cannot be used. Format cases run the readers and writers on string
 * streams, while cases that depend on several files go through Reconstruction::WriteText and Read
 * on a scratch folder. Input comes from a synthetic model, from a small hand-built one whose
 * output can be listed in full, or from literal text. Cases on inconsistent folders write a good
 * model first and then edit or remove files, so the error comes from that change.
 */
#include "sfmkit/scene/reconstruction_io_text.h"

#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/scene/test_model.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const char* const kFiles[] = {"rigs.txt", "cameras.txt", "frames.txt", "images.txt",
                              "points3D.txt"};

TEST(TextModel, RoundTripsExactly) {
  const testutil::ScratchDir dir1_scratch("txt_rt1");
  const fs::path dir1 = dir1_scratch.path();
  const testutil::ScratchDir dir2_scratch("txt_rt2");
  const fs::path dir2 = dir2_scratch.path();
  const testutil::ScratchDir bin1_scratch("txt_rt_bin1");
  const fs::path bin1 = bin1_scratch.path();
  const testutil::ScratchDir bin2_scratch("txt_rt_bin2");
  const fs::path bin2 = bin2_scratch.path();
  const Reconstruction model = test::MakeSyntheticModel();
  model.WriteText(dir1.string());
  Reconstruction read;
  read.Read(dir1.string());
  read.WriteText(dir2.string());
  for (const char* file : kFiles) {
    EXPECT_EQ(testutil::ReadFile(dir1 / file), testutil::ReadFile(dir2 / file)) << file;
  }
  // Every value came back bit for bit.
  model.WriteBinary(bin1.string());
  // Equal text files alone would not prove this, since a writer that dropped digits would drop the
  // same ones on the second pass. The binary files come from the original and from the re-read
  // model, so a lost bit shows up here.
  read.WriteBinary(bin2.string());
  for (const char* file : {"rigs.bin", "cameras.bin", "frames.bin", "images.bin",
                           "points3D.bin"}) {
    EXPECT_EQ(testutil::ReadFile(bin1 / file), testutil::ReadFile(bin2 / file)) << file;
  }
}

// A two-camera rig with one image per camera and one point.
Reconstruction MakeSmallModel() {
  // Parts go in by dependency: cameras, the rig that names them, the frame that names the rig, the
  // images, then the points whose track names an image.
  Reconstruction model;
  Camera camera = Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 3200, 4000, 3000);
  camera.params[3] = 0.01;
  model.AddCamera(camera);
  model.AddCamera(Camera::CreateFromModelId(2, CameraModelId::kSphereCamera, 1, 200, 100));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  rig.AddSensor(sensor_t(SensorType::CAMERA, 2),
                Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.5, 0, 0)));
  model.AddRig(rig);
  Frame frame = test::MakeFrame(7, 1, {test::CameraData(1, 1), test::CameraData(2, 2)});
  // 0.1 has no exact double, so 17 digits print it as 0.10000000000000001. Composed with camera
  // 2's offset of 0.5 in x, it gives image 2 the translation (0.5, 0, 0.1), while image 1 uses the
  // reference sensor and keeps the frame's own pose.
  frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 0.1)));
  model.AddFrame(frame);
  Image image1 = test::MakeImage(1, 1, 7, "a.jpg", 0);
  image1.SetPoints2D(std::vector<Eigen::Vector2d>{{1, 2}, {0.5, 1e-20}});
  model.AddImage(image1);
  model.AddImage(test::MakeImage(2, 2, 7, "b.jpg", 0));
  Track track;
  // Point indices start at 0, so this is image 1's second point. Its POINT3D_ID is therefore
  // written as 1 and that of the first point as -1.
  track.AddElement(1, 1);
  const point3D_t id = model.AddPoint3D(Eigen::Vector3d(1, 2, 3), track,
                                        Eigen::Matrix<uint8_t, 3, 1>(255, 128, 0));
  model.Point3D(id).error = 0.5;
  // A point without a track gives the shortest record: its line ends in a blank after the error of
  // -1. It also brings the mean track length down to (1 + 0) / 2 = 0.5.
  Point3D empty;
  empty.xyz = Eigen::Vector3d(4, 5, 6);
  model.AddPoint3DWithId(9, empty);
  return model;
}

TEST(TextModel, WritesTheDocumentedLines) {
  const Reconstruction model = MakeSmallModel();
  struct Case {
    // The std::ostream parameter picks the stream overload of each writer; the bare function names
    // below would otherwise be ambiguous with the path overloads.
    void (*write)(const Reconstruction&, std::ostream&);
    std::string expected;
  };
  // One observation over two images gives the mean of 0.5 in the images header. Image 2 has no
  // points but still gets its second line, left empty, because images are read back as pairs of
  // lines.
  const Case cases[] = {
      {WriteRigsText,
       "# Rig calib list with one line of data per calib:\n"
       "#   RIG_ID, NUM_SENSORS, REF_SENSOR_TYPE, REF_SENSOR_ID, SENSORS[] as (SENSOR_TYPE, "
       "SENSOR_ID, HAS_POSE, [QW, QX, QY, QZ, TX, TY, TZ])\n"
       "# Number of rigs: 1\n"
       "1 2 CAMERA 1 CAMERA 2 1 1 0 0 0 0.5 0 0\n"},
      {WriteCamerasText,
       "# Camera list with one line of data per camera:\n"
       "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
       "# Number of cameras: 2\n"
       "1 SIMPLE_RADIAL 4000 3000 3200 2000 1500 0.01\n"
       "2 SPHERE_CAMERA 200 100 1 100 50\n"},
      {WriteFramesText,
       "# Frame list with one line of data per frame:\n"
       "#   FRAME_ID, RIG_ID, RIG_FROM_WORLD[QW, QX, QY, QZ, TX, TY, TZ], NUM_DATA_IDS, "
       "DATA_IDS[] as (SENSOR_TYPE, SENSOR_ID, DATA_ID)\n"
       "# Number of frames: 1\n"
       "7 1 1 0 0 0 0 0 0.10000000000000001 2 CAMERA 1 1 CAMERA 2 2\n"},
      {WriteImagesText,
       "# Image list with two lines of data per image:\n"
       "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
       "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
       "# Number of images: 2, mean observations per image: 0.5\n"
       "1 1 0 0 0 0 0 0.10000000000000001 1 a.jpg\n"
       "1 2 -1 0.5 9.9999999999999995e-21 1\n"
       "2 1 0 0 0 0.5 0 0.10000000000000001 2 b.jpg\n"
       "\n"},
      {WritePoints3DText,
       "# 3D point list with one line of data per point:\n"
       "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n"
       "# Number of points: 2, mean track length: 0.5\n"
       "1 1 2 3 255 128 0 0.5 1 1\n"
       "9 4 5 6 0 0 0 -1 \n"},
  };
  for (const Case& c : cases) {
    std::ostringstream stream;
    c.write(model, stream);
    EXPECT_EQ(stream.str(), c.expected);
  }
}

TEST(TextModel, LineReaderToleratesLineEndsBlanksAndComments) {
  Reconstruction model;
  // Mixes CRLF and LF line ends, an empty line, blanks around a record, a comment between records
  // and a last line without a line end.
  std::istringstream cameras(
      "# header\r\n\r\n\t 1 PINHOLE 10 20 5 6 5 10 \t\r\n# between\n2 SIMPLE_PINHOLE 4 4 1 2 2");
  ReadCamerasText(model, cameras);
  EXPECT_THAT(model.Camera(1).params, ElementsAre(5, 6, 5, 10));
  EXPECT_EQ(model.Camera(2).width, 4u);

  // HAS_POSE other than exactly "1" means no pose follows.
  std::istringstream rigs("1 3 CAMERA 1 CAMERA 2 0 IMU 4 x\n2 0\n");
  // The "x" in the HAS_POSE place of IMU 4 is accepted and read as no pose. Rig 2 announces zero
  // sensors, so it has not even a reference sensor.
  ReadRigsText(model, rigs);
  EXPECT_FALSE(model.Rig(1).SensorFromRig(sensor_t(SensorType::CAMERA, 2)).has_value());
  EXPECT_FALSE(model.Rig(1).SensorFromRig(sensor_t(SensorType::IMU, 4)).has_value());
  EXPECT_EQ(model.Rig(2).NumSensors(), 0u);

  // Reading stops after the one announced data id, so the extra word does no harm.
  std::istringstream frames("5 1 1 0 0 0 1 2 3 1 CAMERA 1 10 trailing\n");
  ReadFramesText(model, frames);
  EXPECT_THAT(model.RegFrameIds(), ElementsAre(5));

  // The line after an image's first line is its point line, comment or not.
  std::istringstream commented("10 1 0 0 0 1 2 3 1 dir/x.jpg\n# 1 2\n");
  EXPECT_THROW(ReadImagesText(model, commented), std::invalid_argument);
  // Words after the name are dropped, and the empty second line means no points. The commented
  // line stands where the next image would begin, so here it is skipped and the model keeps one
  // image.
  std::istringstream images("10 1 0 0 0 1 2 3 1 dir/x.jpg ignored\n\n# 11 1 0 0 0 1 2 3 1 y\n");
  ReadImagesText(model, images);
  EXPECT_EQ(model.Image(10).Name(), "dir/x.jpg");
  EXPECT_EQ(model.Image(10).NumPoints2D(), 0u);
  EXPECT_EQ(model.NumImages(), 1u);

  Reconstruction model2;
  // The readers take a non-const reference, which a temporary stream cannot bind to. Dereferencing
  // the unique_ptr gives an lvalue that lives until the end of the full expression.
  ReadCamerasText(model2, *std::make_unique<std::istringstream>("1 PINHOLE 10 20 5 6 5 10"));
  ReadRigsText(model2, *std::make_unique<std::istringstream>("1 1 CAMERA 1"));
  ReadFramesText(model2, *std::make_unique<std::istringstream>("5 1 1 0 0 0 1 2 3 1 CAMERA 1 10"));
  // Six numbers make two points, and -1 leaves the first without a 3D point. Id 7 is stored
  // although point 7 is not in the model yet, because images are read before points.
  std::istringstream images2("10 1 0 0 0 1 2 3 1 x.jpg\n1 2 -1 3 4 7\n");
  ReadImagesText(model2, images2);
  EXPECT_EQ(model2.Image(10).NumPoints2D(), 2u);
  EXPECT_EQ(model2.Image(10).NumPoints3D(), 1u);
  EXPECT_EQ(model2.Image(10).Point2D(1).point3D_id, 7u);
  // Color values keep their low eight bits: 256 becomes 0 and 511 becomes 255.
  std::istringstream points("7 1 2 3 256 255 511 0.5 10 1\n");
  ReadPoints3DText(model2, points);
  EXPECT_EQ(model2.Point3D(7).color, (Eigen::Matrix<uint8_t, 3, 1>(0, 255, 255)));
  EXPECT_THAT(model2.Point3D(7).track.Elements(), ElementsAre(TrackElement(10, 1)));
}

TEST(TextModel, MalformedLinesAreRefused) {
  struct Case {
    const char* cameras;
    const char* what;
  };
  const Case cases[] = {
      {"1 PINHOLE 10 20 5 6 5", "Check failed: camera.VerifyParams() "},
      {"1 PINHOLE 10 20 5 6 5 10 11", "Check failed: camera.VerifyParams() "},
      {"1 PINHOLE 10 20 5  6 5 10",
       "cameras.txt line 1: expected PARAMS[] as a real number, found nothing"},
      {"x PINHOLE 10 20 5 6 5 10",
       "cameras.txt line 1: expected CAMERA_ID as an unsigned 32-bit integer, found \"x\""},
      {"# header\n\n4294967296 PINHOLE 10 20 5 6 5 10",
       "cameras.txt line 3: expected CAMERA_ID as an unsigned 32-bit integer, found "
       "\"4294967296\" (out of range)"},
  };
  for (const Case& c : cases) {
    Reconstruction model;
    std::istringstream stream(c.cameras);
    try {
      ReadCamerasText(model, stream);
      // FAIL returns from the test function, so an input that is accepted also ends the cases
      // after it.
      FAIL() << c.cameras;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.what)) << c.cameras;
    }
  }
  Reconstruction model;
  // Model names and sensor type names are matched with their case, and the two mismatches raise
  // different exception types.
  std::istringstream lower("1 pinhole 10 20 5 6 5 10");
  EXPECT_THROW(ReadCamerasText(model, lower), std::domain_error);
  std::istringstream bad_type("1 2 CAMERA 1 camera 2 0");
  EXPECT_THROW(ReadRigsText(model, bad_type), std::runtime_error);
  // The counts are binding: this rig announces three sensors and lists two, and the frame below
  // announces two data ids and lists one.
  std::istringstream short_rig("1 3 CAMERA 1 CAMERA 2 0");
  EXPECT_THROW(ReadRigsText(model, short_rig), std::runtime_error);
  std::istringstream short_frame("5 1 1 0 0 0 1 2 3 2 CAMERA 1 10");
  EXPECT_THROW(ReadFramesText(model, short_frame), std::runtime_error);
}

TEST(TextModel, NamesWithBlanksAreRefusedOnWrite) {
  const testutil::ScratchDir dir_scratch("txt_blank");
  const fs::path dir = dir_scratch.path();
  Reconstruction model = test::MakeSyntheticModel();
  model.Image(3).SetName("my folder/three.png");
  try {
    model.WriteText(dir.string());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Image 3"));
    EXPECT_THAT(e.what(), HasSubstr("\"my folder/three.png\""));
  }
  // The name is refused while the file is being written, so neither the target nor its temporary
  // may be left behind.
  EXPECT_FALSE(fs::exists(dir / "images.txt"));
  EXPECT_FALSE(fs::exists(dir / "images.txt.tmp"));
}

TEST(TextModel, HeaderOnlyFilesGiveAnEmptyModel) {
  const testutil::ScratchDir dir_scratch("txt_empty");
  const fs::path dir = dir_scratch.path();
  Reconstruction().WriteText(dir.string());
  Reconstruction read;
  read.Read(dir.string());
  EXPECT_EQ(read.NumRigs() + read.NumCameras() + read.NumFrames() + read.NumImages() +
                read.NumPoints3D(),
            0u);
}

// Edits the tokens of the first data line of the file whose first token is
// `first` (or of the line `offset` lines below it) with `edit`.
void EditLine(const fs::path& path, const std::string& first, int offset,
              const std::function<void(std::vector<std::string>&)>& edit) {
  std::vector<std::string> lines;
  std::istringstream text(testutil::ReadFile(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Compares the whole first token, so "1" does not match a line that starts with "10". Without
    // a blank in the line, find gives npos and substr takes all of it.
    if (lines[i].empty() || lines[i][0] == '#' || lines[i].substr(0, lines[i].find(' ')) != first) {
      continue;
    }
    // The line at this offset must exist. For an image line, offset 1 is its point line, which the
    // writer puts out even when empty.
    std::string& target = lines[i + offset];
    std::vector<std::string> tokens;
    // Splitting with >> swallows runs of blanks, and the tokens are joined again with single ones,
    // so only the edit itself can make the line malformed.
    std::istringstream fields(target);
    for (std::string token; fields >> token;) tokens.push_back(token);
    edit(tokens);
    target.clear();
    for (const std::string& token : tokens) target += (target.empty() ? "" : " ") + token;
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    testutil::WriteFile(path, joined);
    return;
  }
  // This ends only the helper; the calling test goes on with the unedited file.
  FAIL() << "no line " << first << " in " << path;
}

// A model written by the writers, then one field edited: the reader refuses
// it with a message that names what is wrong.
TEST(TextModel, InconsistentFieldsAreRefusedWithTheirCause) {
  struct Case {
    const char* file;
    const char* first;  // first token of the line to edit
    int offset;         // 1: the point line below an image line
    std::function<void(std::vector<std::string>&)> edit;
    const char* message;
  };
  const Case cases[] = {
      // Rig 1's camera 2 loses its pose: HAS_POSE 0, the seven values gone.
      {"rigs.txt", "1", 0,
       [](std::vector<std::string>& t) { t.erase(t.begin() + 7, t.begin() + 14); t[6] = "0"; },
       "Image 2 of frame 1: rig 1 has no sensor_from_rig pose for its sensor (CAMERA, 2)"},
      // Point 1's last track element (image 3, point2D_idx 1).
      {"points3D.txt", "1", 0, [](std::vector<std::string>& t) { t.back() = "999"; },
       "Point3D 1 track element 2: point2D_idx 999 is past the 4 points2D of image 3 "
       "(\"three.png\")"},
      {"points3D.txt", "1", 0, [](std::vector<std::string>& t) { t[t.size() - 2] = "99"; },
       "Point3D 1 track element 2: image 99 is not in the model"},
      // Frame 3 names image 55 instead of image 5.
      {"frames.txt", "3", 0, [](std::vector<std::string>& t) { t.back() = "55"; },
       "Image 5 is held by no frame"},
      {"images.txt", "1", 1, [](std::vector<std::string>& t) { t[2] = "abc"; },
       "expected POINT3D_ID as an integer, found \"abc\""},
      {"images.txt", "1", 0, [](std::vector<std::string>& t) { t[8] = "one"; },
       "images.txt line 5: expected CAMERA_ID as an unsigned 32-bit integer, found \"one\""},
  };
  for (const Case& c : cases) {
    const testutil::ScratchDir dir_scratch("txt_edit");
    const fs::path dir = dir_scratch.path();
    // A fresh folder for each case keeps the edits from mixing.
    test::MakeSyntheticModel().WriteText(dir.string());
    EditLine(dir / c.file, c.first, c.offset, c.edit);
    Reconstruction read;
    // The whole folder is read because some faults appear only across files: the rig without the
    // pose is valid by itself and fails once image 2 needs it.
    EXPECT_THAT(testutil::AnyThrownMessage([&] { read.Read(dir.string()); }), HasSubstr(c.message))
        << c.file;
  }
}

TEST(TextModel, RigsWithoutFramesAreRefused) {
  const testutil::ScratchDir dir_scratch("txt_noframes");
  const fs::path dir = dir_scratch.path();
  test::MakeSyntheticModel().WriteText(dir.string());
  // With rigs.txt still present, the folder is not treated as a legacy one, so no frames are made
  // up for the images.
  fs::remove(dir / "frames.txt");
  Reconstruction read;
  EXPECT_THROW(read.Read(dir.string()), std::out_of_range);
}

TEST(TextModel, LegacyFolderGetsOneRigPerCameraAndOneFramePerImage) {
  const testutil::ScratchDir dir_scratch("txt_legacy");
  const fs::path dir = dir_scratch.path();
  const Reconstruction model = test::MakeSyntheticModel();
  model.WriteText(dir.string());
  fs::remove(dir / "rigs.txt");
  fs::remove(dir / "frames.txt");
  Reconstruction read;
  read.Read(dir.string());
  EXPECT_EQ(read.NumRigs(), read.NumCameras());
  // Made frames take the ids of their images, so an image id can be used below to look up its
  // frame.
  EXPECT_THAT(read.RegFrameIds(), ElementsAre(1, 2, 3, 4, 5, 7));
  for (const image_t image_id : read.RegImageIds()) {
    // Each camera is now the reference sensor of its own rig, so the frame's pose must equal the
    // camera pose that the original model composed from frame and rig. Exact equality is fair
    // because 17 digits restore a double.
    const Rigid3d expected = model.Image(image_id).CamFromWorld();
    EXPECT_EQ(read.Frame(image_id).RigFromWorld().translation, expected.translation);
    EXPECT_EQ(read.Rig(read.Frame(image_id).RigId()).RefSensorId(),
              read.Image(image_id).SensorId());
  }
}

}  // namespace
}  // namespace sfmkit
