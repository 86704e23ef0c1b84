/*
 * Checks the three model readers in both forms, first against files that the engine's own writer
 * puts into a temporary folder, then against hand-made text and bytes. The error tests are tables:
 * the content of a row goes through a StringReader, and Message turns the result into a string to
 * compare, "ok" for success. StringReader hands out at most 7 bytes per read by default, so an
 * 8-byte value spans several reads. The last test also captures the log to check the progress
 * lines.
 */
#include "crates/sfmkit-reader/model_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "crates/marrel-vfs/testing.h"
#include "crates/sfmkit-reader/testing.h"
#include "platform/log/testing.h"

namespace marrel::sfmkit_reader {
namespace {

using platform::log::Level;
using testing::Bytes;
using testing::EngineCamera;
using testing::EngineImage;
using testing::StringReader;
using vfs::testing::ReadText;
using vfs::testing::TempDir;
using Id = sfmkit::CameraModelId;

// The error message of a failed read, or "ok".
template <typename T>
std::string Message(const IoResult<T>& result, IoError::Kind kind = IoError::Kind::kInvalidData) {
  // On success the expected kind is not looked at, so table rows with the message "ok" may carry
  // any kind.
  if (result) return "ok";
  EXPECT_EQ(result.error().kind(), kind) << result.error().message();
  return result.error().message();
}

// Covers parameter lists of 4, 8, 12 and 9 values. The image ids 7 and 3 are out of order, one
// name holds a folder, and no 2D points or tracks are set.
sfmkit::Reconstruction FourCameraModel() {
  std::vector<double> opencv = {500, 510, 320, 240, 0.1, -0.05, 0.001, 0.002};
  std::vector<double> full = {700, 710, 400, 300, 0.1, 0.2, 0.01, 0.02, 0.3, 0.4, 0.5, 0.6};
  std::vector<double> scara = {300, 300, 320, 240, 0.01, 0.001, 0.0001, 1, 0, 0};
  // The engine's SCARAMUZZA camera has nine parameters.
  scara.resize(9);
  return testing::EngineModel(
      {{1, Id::kPinhole, 640, 480, {500, 600, 320, 240}},
       {2, Id::kOpenCV, 640, 480, opencv},
       {3, Id::kFullOpenCV, 800, 600, full},
       {4, Id::kScaramuzza, 640, 480, scara}},
      {{7, 1, "b.jpg", Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 1, 0))),
        Eigen::Vector3d(0.1, -0.2, 5)},
       {3, 4, "sub/a.jpg", Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, -5)}},
      {{Eigen::Vector3d(0.1, 0.2, 0.3), {255, 0, 10}}, {Eigen::Vector3d(-1, 2.5, 1e-3), {1, 2, 3}}});
}

TEST(ModelFilesTest, ReadsWhatTheEngineWrites) {
  const sfmkit::Reconstruction model = FourCameraModel();
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "txt");
  model.WriteBinary((dir / "bin").string());
  model.WriteText((dir / "txt").string());
  for (const bool binary : {true, false}) {
    const std::string ext = binary ? ".bin" : ".txt";
    const std::filesystem::path folder = dir / (binary ? "bin" : "txt");
    StringReader cameras_in(ReadText(folder / ("cameras" + ext)));
    auto cameras = ReadCameras(cameras_in, binary);
    ASSERT_TRUE(cameras) << cameras.error().message();
    ASSERT_EQ(cameras->size(), 4u);
    // Records are looked up by id in the engine's model, so the comparison does not depend on the
    // order in which the writer puts them out.
    for (const auto& camera : *cameras) {
      const sfmkit::Camera& engine = model.Camera(camera.id);
      // The enums are compared as numbers because the binary form stores the model as its id; both
      // must number the models alike.
      EXPECT_EQ(static_cast<int>(camera.model), static_cast<int>(engine.model_id));
      EXPECT_EQ(camera.width, engine.width);
      EXPECT_EQ(camera.height, engine.height);
      ASSERT_EQ(camera.params.size(), engine.params.size());
      for (size_t k = 0; k < camera.params.size(); ++k)
        EXPECT_DOUBLE_EQ(camera.params[k], engine.params[k]);
    }
    StringReader images_in(ReadText(folder / ("images" + ext)));
    auto images = ReadImages(images_in, binary, false);
    ASSERT_TRUE(images) << images.error().message();
    ASSERT_EQ(images->size(), 2u);
    for (const auto& image : *images) {
      const sfmkit::Image& engine = model.Image(image.id);
      EXPECT_EQ(image.name, engine.Name());
      EXPECT_EQ(image.camera_id, static_cast<int32_t>(engine.CameraId()));
      EXPECT_FALSE(image.points2d.has_value());
      const sfmkit::Rigid3d pose = engine.CamFromWorld();
      const Eigen::Vector4d q = pose.rotation.coeffs();  // x, y, z, w
      // The reader keeps 32-bit floats while the engine holds doubles, hence the tolerance.
      // Components are compared one by one, so a quaternion with all signs flipped would fail
      // although it is the same rotation.
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(image.rotation[k], q[k], 1e-6);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(image.translation[k], pose.translation[k], 1e-6);
    }
    StringReader points_in(ReadText(folder / ("points3D" + ext)));
    auto points = ReadPoints3d(points_in, binary, false);
    ASSERT_TRUE(points) << points.error().message();
    ASSERT_EQ(points->size(), 2u);
    for (const auto& point : *points) {
      const sfmkit::Point3D& engine = model.Point3D(point.id);
      for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(point.position[k], engine.xyz[k]);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(point.color[k], engine.color[k]);
      EXPECT_FALSE(point.track.has_value());
    }
  }
}

TEST(ModelFilesTest, TextCameraErrors) {
  struct Case {
    std::string text, message;
  };
  const std::string ok = "1 PINHOLE 640 480 500 500 320 240\n";
  const std::vector<Case> cases = {
      {"# comment\n   \n1 PINHOLE 640\n", "cameras.txt line 3: expected at least 4 fields (id, model, width, height), got 3"},
      {"1 PINHOLE 640 480 500 500 320\n",
       "cameras.txt line 1 (camera id 1): got 3 params, expected 4 for model \"PINHOLE\""},
      {"1 pinhole 640 480 500 500 320 240\n", "cameras.txt line 1: unknown camera model \"pinhole\""},
      {ok + " # note\n", "cameras.txt line 2: expected at least 4 fields (id, model, width, height), got 2"},
      {"1 PINHOLE -1 480 500 500 320 240\n",
       "cameras.txt line 1: could not parse \"-1\": invalid digit found in string"},
      {"2147483648 PINHOLE 640 480 500 500 320 240\n",
       "cameras.txt line 1: could not parse \"2147483648\": number too large to fit in target type"},
      {"1 PINHOLE 640 480 500 abc 320 240\n",
       "cameras.txt line 1 (camera id 1): could not parse float \"abc\""},
      {"1 PINHOLE 640 480 500 500 320 240\r\n\xff\n", "invalid utf-8 sequence of 1 bytes from index 0"},
      {ok + "1 PINHOLE 640 480 -nan(ind) NAN 320 240", "ok"},
  };
  for (const auto& c : cases) {
    StringReader in(c.text);
    EXPECT_EQ(Message(ReadCameras(in, false)), c.message) << c.text;
  }
  // Id 7 occurs twice, and both records must be kept in file order. The CR must not end up in the
  // last parameter, and the last line has no LF.
  StringReader in(ok + "7 SIMPLE_PINHOLE 10 20 1 2 3\r\n7 SIMPLE_PINHOLE 30 40 1 2 3");
  auto cameras = ReadCameras(in, false);
  ASSERT_TRUE(cameras);
  ASSERT_EQ(cameras->size(), 3u);
  EXPECT_EQ((*cameras)[2].width, 30u);
  StringReader nan_in("1 PINHOLE 640 480 -nan(ind) NAN 320 240");
  auto nan = ReadCameras(nan_in, false);
  // The minus of "-nan(ind)" must be dropped: the stored NaN has its sign bit clear.
  EXPECT_TRUE(std::isnan((*nan)[0].params[0]) && !std::signbit((*nan)[0].params[0]));
  EXPECT_TRUE(std::isnan((*nan)[0].params[1]));
}

TEST(ModelFilesTest, BinaryCameraErrors) {
  // Builds a file of one camera with id 5: 8 bytes of count, 4 of id, 4 of model id and 8 for each
  // size make 32, and four parameters add 32 more.
  auto camera = [](int32_t model_id, bool with_params) {
    Bytes b;
    b.Put<uint64_t>(1).Put<int32_t>(5).Put<int32_t>(model_id).Put<uint64_t>(640).Put<uint64_t>(480);
    if (with_params)
      for (int k = 0; k < 4; ++k) b.Put<double>(k);
    return b.str();
  };
  struct Case {
    std::string bytes, message;
    IoError::Kind kind;
  };
  // Model id 1 needs four parameters, so the file without them ends too early. Cutting at 20 bytes
  // leaves 4 of the 8 width bytes. The ids 14 and -1 lie just outside the table's range of 0 to
  // 13.
  const std::vector<Case> cases = {
      {camera(1, true), "ok", IoError::Kind::kInvalidData},
      {camera(14, false), "camera id 5: unknown camera model id 14", IoError::Kind::kInvalidData},
      {camera(-1, false), "camera id 5: unknown camera model id -1", IoError::Kind::kInvalidData},
      // The model id is judged only once the sizes are read.
      {camera(14, false).substr(0, 20), "unexpected end of file", IoError::Kind::kUnexpectedEof},
      {camera(1, false), "unexpected end of file", IoError::Kind::kUnexpectedEof},
      // A count far beyond the content is a loop bound, not a reservation.
      {Bytes().Put<uint64_t>(1ull << 62).str(), "unexpected end of file", IoError::Kind::kUnexpectedEof},
  };
  for (const auto& c : cases) {
    StringReader in(c.bytes);
    EXPECT_EQ(Message(ReadCameras(in, true), c.kind), c.message);
  }
}

TEST(ModelFilesTest, Images) {
  struct Case {
    std::string text;
    bool with_points2d;
    std::string message;
    size_t images;
  };
  const std::string image1 = "1 1 0 0 0 0 0 -5 1 a.jpg\n";
  // The token count decides the kind of a line. A name with one space gives 11 tokens, neither 10
  // nor a multiple of 3, and fails. The name "my  b c.jpg" gives 12, so its line passes as four
  // points of the image before it and one image is returned. The line of spaces has no tokens and
  // counts as a points line without points; a further points line for the same image is accepted.
  const std::vector<Case> cases = {
      {image1 + "\n" + "2 1 0 0 0 0 0 -5 1 b.jpg\n1.5 2.5 -1\n", false, "ok", 2},
      {"1 1 0 0 0 0 0 -5 1 my a.jpg\n", false,
       "Invalid line: expected 10 elements (image) or 3*k elements (points), got 11", 0},
      {image1 + "2 1 0 0 0 0 0 -5 1 my  b c.jpg\n", false, "ok", 1},
      {"1.5 2.5 -1\n" + image1, true, "Points line found before any image", 0},
      {image1 + "   \n1.5 2.5 -1 3 4 9\n", true, "ok", 1},
      {"1 1 0 0 0 0 0 x 1 a.jpg\n", false, "could not parse \"x\": invalid float literal", 0},
  };
  for (const auto& c : cases) {
    StringReader in(c.text);
    auto images = ReadImages(in, false, c.with_points2d);
    EXPECT_EQ(Message(images), c.message) << c.text;
    if (images) {
      EXPECT_EQ(images->size(), c.images) << c.text;
    }
  }
  StringReader in(image1 + "1.5 2.5 -1 3 4 9\n");
  auto images = ReadImages(in, false, true);
  ASSERT_TRUE(images);
  EXPECT_EQ((*images)[0].rotation, (std::array<float, 4>{0, 0, 0, 1}));
  // Six tokens are two triples of x, y and point id; the id -1 is kept as read.
  EXPECT_EQ((*images)[0].points2d->point3d_ids, (std::vector<int64_t>{-1, 9}));
  EXPECT_EQ((*images)[0].points2d->xys[1], (std::array<float, 2>{3, 4}));

  // The name goes in raw, so the caller supplies the terminating zero. Count, image id, seven
  // doubles and camera id take 8 + 4 + 56 + 4 = 72 bytes before it.
  auto binary_image = [](const std::string& name_bytes) {
    Bytes b;
    b.Put<uint64_t>(1).Put<int32_t>(1);
    for (double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, -5.0}) b.Put<double>(v);
    b.Put<int32_t>(1).Text(name_bytes);
    return b.str();
  };
  struct BinaryCase {
    std::string bytes, message;
    IoError::Kind kind;
  };
  const std::string whole = binary_image(std::string("a.jpg", 6)) + Bytes().Put<uint64_t>(0).str();
  // Cutting at 30 bytes ends inside the third double, which starts at byte 28. The last row fails
  // although 2D points are not asked for: the reader still has to get past them to reach the next
  // image.
  const std::vector<BinaryCase> binary_cases = {
      {whole, "ok", IoError::Kind::kInvalidData},
      {binary_image("a.j"), "image name was not null-terminated (truncated images file?)",
       IoError::Kind::kUnexpectedEof},
      {whole.substr(0, 30), "unexpected end of file", IoError::Kind::kUnexpectedEof},
      {binary_image(std::string("a\xff", 3)) + Bytes().Put<uint64_t>(0).str(),
       "invalid utf-8 sequence of 1 bytes from index 1", IoError::Kind::kInvalidData},
      {binary_image(std::string("a.jpg", 6)) + Bytes().Put<uint64_t>(1ull << 60).str(),
       "unexpected end of file", IoError::Kind::kUnexpectedEof},
  };
  for (const auto& c : binary_cases) {
    StringReader bin(c.bytes);
    EXPECT_EQ(Message(ReadImages(bin, true, false), c.kind), c.message);
  }
}

TEST(ModelFilesTest, Points) {
  struct Case {
    std::string text;
    bool with_tracks;
    std::string message;
  };
  // An empty line is not skipped here and fails at its first element. With tracks on, the ninth
  // token 3 starts a pair that has no second half. The row with 256 also lacks the error value,
  // but the color fails first.
  const std::vector<Case> cases = {
      {"# c\n1 0.5 1 2 255 0 7 0.25 3 4 5 6\n", true, "ok"},
      {"1 0.5 1 2 255 0 7 0.25\n\n", false, "Missing element"},
      {"1 0.5 1 2 255 0\n", false, "Missing element"},
      {"1 0.5 1 2 255 0 7 0.25 3\n", true, "Missing element"},
      {"1 0.5 1 2 256 0 7\n", false, "could not parse \"256\": number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    StringReader in(c.text);
    EXPECT_EQ(Message(ReadPoints3d(in, false, c.with_tracks)), c.message) << c.text;
  }
  StringReader in("1 0.5 1 2 255 0 7 0.25 3 4 5 6\n");
  auto points = ReadPoints3d(in, false, true);
  ASSERT_TRUE(points);
  // After the error value the tokens alternate between image id and 2D point index: 3 4 5 6 gives
  // (3, 4) and (5, 6).
  EXPECT_EQ((*points)[0].track->image_ids, (std::vector<int32_t>{3, 5}));
  EXPECT_EQ((*points)[0].track->point2d_idxs, (std::vector<int32_t>{4, 6}));
  EXPECT_EQ((*points)[0].error, 0.25);

  // Progress lines name the ids that are multiples of 100000.
  platform::log::ScopedCapture capture(Level::kInfo);
  // The rows end after the color, which is enough when tracks are not asked for. Id 0 counts as a
  // multiple of 100000, id 5 logs nothing.
  StringReader text("0 0 0 0 1 1 1\n5 0 0 0 1 1 1\n100000 0 0 0 1 1 1\n200000 0 0 0 1 1 1\n");
  ASSERT_TRUE(ReadPoints3d(text, false, false));
  EXPECT_THAT(capture.messages(Level::kInfo),
              ::testing::ElementsAre("Processed 0 points", "Processed 100000 points",
                                     "Processed 200000 points"));
  Bytes b;
  b.Put<uint64_t>(1).Put<int64_t>(100000).Put<double>(1).Put<double>(2).Put<double>(3);
  b.Put<uint8_t>(1).Put<uint8_t>(2).Put<uint8_t>(3).Put<double>(0.5).Put<uint64_t>(1);
  b.Put<int32_t>(4).Put<int32_t>(5);
  StringReader bin(b.str());
  auto binary = ReadPoints3d(bin, true, true);
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)[0].track->image_ids, (std::vector<int32_t>{4}));
  // The binary read of id 100000 must add no progress line to the three from the text form.
  EXPECT_EQ(capture.messages(Level::kInfo).size(), 3u);
  // Two bytes are missing from the last track index. The read fails even with tracks off, because
  // the track bytes still have to be consumed.
  StringReader cut(b.str().substr(0, b.str().size() - 2));
  EXPECT_EQ(Message(ReadPoints3d(cut, true, false), IoError::Kind::kUnexpectedEof),
            "unexpected end of file");
}

}  // namespace
}  // namespace marrel::sfmkit_reader
