/*
 * Checks the sparse model readers in two ways: against small files built byte by byte, and against
 * models the engine writes and its own analyser reports on. Most format tests run a table of
 * cases, writing each case's bytes to one scratch path, reading them back and comparing the result
 * or the error as a single text. The report, ground sample distance and cell tests plant points
 * whose projections, depths and cells can be worked out by hand. Several cases rely on exact byte
 * offsets in the files, so a change to the test file builders or to a record's size moves where
 * they cut.
 */
#include "src/common/read_sfmkit_output_binary.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/models.h"
#include "src/common/chunk_helpers.h"
#include "src/common/model_files_testing.h"
#include "src/common/testing.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
using testutil::CamerasFile;
using testutil::ImagesFile;
using testutil::ModelBytes;
using testutil::PointsFile;
using testutil::TestCamera;
using testutil::TestImage;
using testutil::TestPoint3D;

// Written out by hand rather than built from the table, so that a change of the table's content or
// order fails the tests. The order is the table's, not that of the ids.
constexpr std::string_view kSupported =
    "SIMPLE_PINHOLE(0), SIMPLE_RADIAL(2), RADIAL(3), RADIAL_EXTENDED(10), FRAME_BROWN(11), "
    "FRAME_BROWN_FULL(12), FULL_OPENCV(5), SPHERE_CAMERA(7), SCARAMUZZA(13)";

// The full layout error, where `detail` is the part that differs between the cases.
std::string LayoutText(const fs::path& path, std::string_view detail) {
  return path.string() + " " + std::string(detail) +
         " — its layout does not match the supported camera models (" + std::string(kSupported) +
         "). It was most likely written by a quendar build that predates the current model ids; "
         "re-run the reconstruction.";
}

// A read's outcome as one comparable text.
template <typename T, typename Show>
std::string Outcome(const std::expected<T, FileIoError>& result, Show show) {
  if (result) return show(*result);
  // Indexed by the numeric value of the error kind, so the order here must follow the enumerators
  // of FileIoError::Kind.
  const char* kinds[] = {"eof", "invalid", "system"};
  return std::string(kinds[static_cast<int>(result.error().kind)]) + ": " + result.error().message;
}

// One bracket per camera in file order. An empty list gives an empty text, which cannot be
// confused with an error because those start with their kind.
std::string ShowCameras(const std::vector<SparseCamera>& cameras) {
  std::string text;
  for (const SparseCamera& c : cameras) {
    text += fmt::format("[{} {} {}x{} {}]", c.camera_id, enum_name(c.model), c.width, c.height,
                        fmt::join(c.params, ","));
  }
  return text;
}

TEST(SparseModelReaderTest, SupportedModelsTextAndTable) {
  EXPECT_EQ(supported_camera_models_text(), kSupported);
  // The application's table agrees with the engine's for every kind it
  // reads, and reads none of the others.
  for (const CameraModelEntry& entry : camera_model_table()) {
    const auto engine_id = static_cast<sfmkit::CameraModelId>(entry.engine_id);
    EXPECT_EQ(sfmkit::CameraModelIdToName(engine_id), entry.engine_name);
    // A table entry has one key per stored parameter, so the number of keys must equal the
    // engine's parameter count; otherwise each later camera would be read from the wrong offset.
    EXPECT_EQ(sfmkit::CameraModelNumParams(engine_id), entry.keys.size()) << entry.engine_name;
    EXPECT_EQ(model_param_count(static_cast<std::uint32_t>(entry.engine_id)), entry.keys.size());
  }
  // The gaps between the supported ids, the first id past them, and -1 as it looks when taken as
  // unsigned.
  for (std::uint32_t id : {1u, 4u, 6u, 8u, 9u, 14u, 0xffffffffu}) {
    EXPECT_EQ(model_param_count(id), std::nullopt) << id;
  }
}

TEST(SparseModelReaderTest, ReadsCameraFiles) {
  testutil::ScratchDir dir("cameras");
  const fs::path path = dir.path() / "cameras.bin";
  const std::vector<double> radial = {1000, 500, 400, 0.1};
  // 64 bytes: the count (8), then an entry of id and model (4 each), width and height (8 each) and
  // four parameters (32). Cases below drop the count with substr(8) and put another in front.
  const std::string one_radial = CamerasFile({{7, 2, 640, 480, radial}});
  struct Case {
    std::string label;
    std::string bytes;
    std::string expected;
  };
  // The wide camera stores 2^32 + 10, whose low 32 bits are 10. The cut in the parameters keeps 52
  // of the entry's 56 bytes, so the last parameter is half there. A count of 2^61 must end in the
  // layout error rather than in a huge reservation. A file too short for the count itself gives
  // the plain end-of-file error instead.
  const Case cases[] = {
      {"two cameras", CamerasFile({{7, 2, 640, 480, radial}, {9, 7, 2000, 1000, {1, 2, 3}}}),
       "[7 simpleRadial 640x480 1000,500,400,0.1][9 sphereCamera 2000x1000 1,2,3]"},
      {"no cameras", ModelBytes().u64(0).str(), ""},
      {"wide camera", CamerasFile({{1, 0, (std::uint64_t{1} << 32) + 10, 5, {1, 2, 3}}}),
       "[1 simplePinhole 10x5 1,2,3]"},
      {"engine OPENCV", CamerasFile({{1, 4, 640, 480, {1, 1, 2, 2, 0, 0, 0, 0}}}),
       "invalid: Unsupported camera model ID 4 in " + path.string() +
           ". Supported: " + std::string(kSupported) + "."},
      {"negative id", CamerasFile({{1, -1, 640, 480, {}}}),
       "invalid: Unsupported camera model ID -1 in " + path.string() +
           ". Supported: " + std::string(kSupported) + "."},
      {"cut in parameters",
       ModelBytes().u64(1).str() + one_radial.substr(8, one_radial.size() - 12),
       "invalid: " + LayoutText(path, "ends inside a camera entry")},
      {"cut in header fields", ModelBytes().u64(1).u32(7).i32(2).u64(640).str(),
       "invalid: " + LayoutText(path, "ends inside a camera entry")},
      {"byte left over", one_radial + "x",
       "invalid: " + LayoutText(path, "has bytes left over after its 1 camera(s)")},
      {"count larger than the file",
       ModelBytes().u64(std::uint64_t{1} << 61).str() + one_radial.substr(8),
       "invalid: " + LayoutText(path, "ends inside a camera entry")},
      {"under 8 bytes", std::string("\x01\0\0\0", 4), "eof: unexpected end of file"},
      {"empty file", "", "eof: unexpected end of file"},
  };
  // Every case reuses the same path, because the expected messages contain it.
  for (const Case& c : cases) {
    testutil::WriteFile(path, c.bytes);
    EXPECT_EQ(Outcome(read_cameras_bin(path), ShowCameras), c.expected) << c.label;
  }
  // A file that cannot be opened is a system error, with no word about the layout.
  EXPECT_EQ(Outcome(read_cameras_bin(dir.path() / "missing.bin"), ShowCameras),
            "system: No such file or directory (os error 2)");
}

// Poses are printed as stored, so a reordered or normalised quaternion would change the text.
std::string ShowImages(const std::vector<SparseImagePose>& images) {
  std::string text;
  for (const SparseImagePose& i : images) {
    text += fmt::format("[{} cam {} q {},{},{},{} t {},{},{} '{}']", i.image_id, i.camera_id, i.qw,
                        i.qx, i.qy, i.qz, i.tx, i.ty, i.tz, i.name);
  }
  return text;
}

TEST(SparseModelReaderTest, ReadsImageFiles) {
  testutil::ScratchDir dir("images");
  const fs::path path = dir.path() / "images.bin";
  TestImage first{3, {0.5, 0.5, 0.5, 0.5, 1, 2, 3}, 7, "a/one.jpg", {{1, 2, 5}, {3, 4, ~0ull}}};
  // The name is split into two literals because a hex escape takes in every hex digit after it,
  // and "b" is one. Both 0xff and the 0xc3 lacking its second byte are invalid UTF-8, so each
  // becomes U+FFFD, the bytes ef bf bd.
  TestImage bare{4,
                 {1, 0, 0, 0, 0, 0, 0},
                 7,
                 "\xff"
                 "b\xc3",
                 {}};
  const std::string two = ImagesFile({first, bare});
  struct Case {
    std::string label;
    std::string bytes;
    std::string expected;
  };
  // In `two` the first image's 2-D points begin at byte 90: count 8, id 4, pose 56, camera id 4,
  // name with its zero byte 10, point count 8. Cutting at 100 therefore ends inside the first
  // point, which shows that skipped points must still be present. The count of 1000 shows that two
  // good images are not returned as a partial list.
  const Case cases[] = {
      {"points skipped, invalid UTF-8 replaced", two,
       "[3 cam 7 q 0.5,0.5,0.5,0.5 t 1,2,3 'a/one.jpg'][4 cam 7 q 1,0,0,0 t 0,0,0 '\xef\xbf\xbd"
       "b\xef\xbf\xbd']"},
      {"no images", ModelBytes().u64(0).str(), ""},
      {"count larger than the file", ModelBytes().u64(1000).str() + two.substr(8),
       "eof: unexpected end of file"},
      {"cut in the 2-D points", two.substr(0, 100), "eof: unexpected end of file"},
      {"name without its zero byte",
       ModelBytes().u64(1).u32(1).f64s({1, 0, 0, 0, 0, 0, 0}).u32(1).str() + "abc",
       "eof: unexpected end of file"},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(path, c.bytes);
    EXPECT_EQ(Outcome(read_images_bin(path), ShowImages), c.expected) << c.label;
  }
}

TEST(SparseModelReaderTest, EntryCounts) {
  testutil::ScratchDir dir("counts");
  // The extra byte after the count makes no difference, since this call looks at the count alone.
  testutil::WriteFile(dir.path() / "a.bin", ModelBytes().u64(42).u8(1).str());
  testutil::WriteFile(dir.path() / "short.bin", "1234567");
  EXPECT_EQ(read_entry_count(dir.path() / "a.bin"), 42u);
  EXPECT_EQ(read_entry_count(dir.path() / "short.bin"), std::nullopt);
  EXPECT_EQ(read_entry_count(dir.path() / "missing.bin"), std::nullopt);
  // A directory can exist and still not be readable as a file; that too gives no count.
  EXPECT_EQ(read_entry_count(dir.path()), std::nullopt);
}

TEST(SparseModelReaderTest, FirstCameraSize) {
  testutil::ScratchDir dir("first_camera");
  const fs::path path = dir.path() / "cameras.bin";
  const auto show = [](const CameraSize& size) {
    return fmt::format("{}x{}", size.width, size.height);
  };
  // The second camera has another size, so taking the wrong entry would show.
  const std::string sphere =
      CamerasFile({{1, 7, 4000, 2000, {1, 2, 3}}, {2, 0, 10, 20, {1, 2, 3}}});
  struct Case {
    std::string label;
    std::string bytes;
    std::string expected;
  };
  // The size alone is returned, yet the first camera's parameters must be in the file: with 16 of
  // the 24 bytes the read fails. A count of 0 is an error even when a whole camera follows it.
  // Unlike in `read_cameras_bin`, an entry cut short gives the plain end-of-file error.
  const Case cases[] = {
      {"first of two", sphere, "4000x2000"},
      {"24 parameter bytes", CamerasFile({{1, 7, 4000, 2000, {1, 2, 3}}}), "4000x2000"},
      {"16 parameter bytes", CamerasFile({{1, 7, 4000, 2000, {1, 2}}}),
       "eof: unexpected end of file"},
      {"count 0 with data after it", ModelBytes().u64(0).str() + sphere.substr(8),
       "invalid: cameras.bin contains zero cameras"},
      {"engine PINHOLE", CamerasFile({{1, 1, 640, 480, {1, 1, 2, 2}}}),
       "invalid: Unsupported camera model ID 1 in " + path.string() +
           ". Supported: " + std::string(kSupported) + "."},
      {"negative id", CamerasFile({{1, -3, 640, 480, {}}}),
       "invalid: Unsupported camera model ID -3 in " + path.string() +
           ". Supported: " + std::string(kSupported) + "."},
      {"cut in the size", ModelBytes().u64(1).u32(1).u32(7).u64(4000).str(),
       "eof: unexpected end of file"},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(path, c.bytes);
    EXPECT_EQ(Outcome(read_first_camera_size(path), show), c.expected) << c.label;
  }
}

// ---------------------------------------------------------------------------
// Statistics

// The line "] {label}: {value}" that the engine's analyser logs.
std::string AnalyzerValue(const std::string& log, const std::string& label) {
  // The bracket that closes the log prefix ties the label to the start of the message, so a label
  // that ends another one does not match.
  const std::string marker = "] " + label + ": ";
  const std::size_t at = log.find(marker);
  // This text equals no number, so a value the analyser did not log fails the comparison.
  if (at == std::string::npos) return "(missing)";
  const std::size_t begin = at + marker.size();
  // Without a final newline find() gives npos, and substr() then takes the rest of the log. For "]
  // Points: 10" the result is "10".
  return log.substr(begin, log.find('\n', begin) - begin);
}

// A model of `num_points` points in front of three SIMPLE_RADIAL images, with
// tracks of one to three observations and assorted errors, as the engine
// writes it.
sfmkit::Reconstruction EngineModel(int num_points) {
  using namespace sfmkit;
  Reconstruction model;
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 500, 640, 480));
  // No image uses camera 2. It makes the camera count 2 and the image count 3, so mixing them up
  // would fail.
  model.AddCamera(Camera::CreateFromModelId(2, CameraModelId::kFrameBrown, 700, 800, 600));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  for (image_t id = 1; id <= 3; ++id) {
    Frame frame;
    frame.SetFrameId(id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), id));
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(id, 0, 10)));
    model.AddFrame(frame);
    Image image;
    image.SetImageId(id);
    image.SetCameraId(1);
    image.SetFrameId(id);
    image.SetName("img" + std::to_string(id) + ".jpg");
    // Each image gets one 2-D point per 3-D point, so index p is valid in all three images
    // whichever of them the track names.
    image.SetPoints2D(std::vector<Eigen::Vector2d>(num_points, Eigen::Vector2d(320, 240)));
    model.AddImage(image);
  }
  for (int p = 0; p < num_points; ++p) {
    Track track;
    // Track lengths run 1, 2, 3, 1, ...; ten points give 19 observations and a mean length of 1.9.
    for (int i = 0; i < 1 + p % 3; ++i) track.AddElement(static_cast<image_t>(i + 1), p);
    const point3D_t id = model.AddPoint3D(Eigen::Vector3d(p * 0.1, -p * 0.05, 1), track,
                                          Eigen::Matrix<uint8_t, 3, 1>(1, 2, 3));
    // Errors run from 0.125 to 1.625 in steps of 0.25. Such eighths are exact in binary, so their
    // sum does not depend on the order of adding.
    model.Point3D(id).error = 0.25 * (p % 7) + 0.125;
  }
  return model;
}

// What `quendar model_analyzer` logs for `folder`.
std::string RunAnalyzer(const fs::path& folder) {
  // Standard error is merged into the pipe so that the log is caught whichever stream it goes to.
  const std::string command =
      std::string(QUENDAR_PATH) + " model_analyzer --path '" + folder.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty log makes every AnalyzerValue "(missing)", so the caller's comparisons fail.
  if (pipe == nullptr) return "";
  std::string log;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) log.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << log;
  return log;
}

TEST(ModelStatisticsTest, MatchesTheEngineAnalyzer) {
  testutil::ScratchDir dir("statistics");
  // One point gives distributions of a single value; 10 and 37 are not multiples of 3, so the
  // track lengths are unevenly mixed.
  for (int num_points : {1, 10, 37}) {
    const fs::path folder = dir.path() / std::to_string(num_points);
    fs::create_directories(folder);
    EngineModel(num_points).WriteBinary(folder.string());

    auto stats = read_model_statistics(folder);
    ASSERT_TRUE(stats) << stats.error().message;
    const std::string log = RunAnalyzer(folder);
    EXPECT_EQ(AnalyzerValue(log, "Points"), std::to_string(stats->num_points));
    EXPECT_EQ(AnalyzerValue(log, "Registered images"),
              std::to_string(stats->num_registered_images));
    EXPECT_EQ(AnalyzerValue(log, "Cameras"), std::to_string(stats->num_cameras));
    EXPECT_EQ(AnalyzerValue(log, "Observations"), std::to_string(stats->num_observations));
    // Compared as text with six decimals, the precision the analyser prints.
    EXPECT_EQ(AnalyzerValue(log, "Mean track length"),
              fmt::format("{:.6f}", stats->mean_track_length));
    EXPECT_EQ(AnalyzerValue(log, "Mean reprojection error"),
              fmt::format("{:.6f}px", stats->mean_reprojection_error));
    EXPECT_EQ(stats->track_length_distribution.count, stats->num_points);
    EXPECT_EQ(stats->median_reprojection_error, stats->reprojection_error_distribution.median);
  }
}

TEST(ModelStatisticsTest, FoldersWithoutImagesOrPoints) {
  testutil::ScratchDir dir("statistics_edges");
  const fs::path points_only = dir.path() / "points_only";
  fs::create_directories(points_only);
  testutil::WriteFile(
      points_only / "points3D.bin",
      PointsFile({{1, {0, 0, 0}, 0.5, {{1, 0}, {2, 0}}}, {2, {1, 0, 0}, 1.5, {{1, 1}}}}));
  auto stats = read_model_statistics(points_only);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->num_points, 2u);
  EXPECT_EQ(stats->num_registered_images, 0u);
  EXPECT_EQ(stats->num_cameras, 0u);
  // Two track elements and one make 3 observations, hence the mean length 3 / 2 = 1.5. The errors
  // 0.5 and 1.5 have both mean and median 1.
  EXPECT_EQ(stats->num_observations, 3u);
  EXPECT_EQ(stats->mean_track_length, 1.5);
  EXPECT_EQ(stats->mean_reprojection_error, 1.0);
  EXPECT_EQ(stats->median_reprojection_error, 1.0);

  const fs::path empty = dir.path() / "empty";
  fs::create_directories(empty);
  testutil::WriteFile(empty / "points3D.bin", PointsFile({}));
  testutil::WriteFile(empty / "images.bin", ImagesFile({TestImage{}}));
  stats = read_model_statistics(empty);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->num_registered_images, 1u);
  // Comparing the whole structure shows that with no points every mean and distribution keeps its
  // default, with no division by zero.
  ReconstructionStatistics expected;
  expected.num_registered_images = 1;
  EXPECT_EQ(*stats, expected);

  // Only points3D.bin can fail the statistics.
  EXPECT_EQ(read_model_statistics(dir.path()).error().kind, FileIoError::Kind::kSystem);
  // A header that claims three points with none behind it.
  testutil::WriteFile(empty / "points3D.bin", ModelBytes().u64(3).str());
  EXPECT_EQ(read_model_statistics(empty).error().kind, FileIoError::Kind::kUnexpectedEof);
}

// ---------------------------------------------------------------------------
// The residual pass

TEST(ReportPassTest, SamplingStepAndReservation) {
  // Large enough to hold every count below except the last, so the file size does not limit those
  // reservations.
  const std::uint64_t big = std::uint64_t{1} << 40;
  struct Case {
    std::uint64_t count;
    std::uint64_t file_size;
    ReportPointSampling expected;
  };
  // The step is the count divided by 2,000,000, rounded up: 4,000,001 gives 3. The reservation is
  // the smallest of the count, 2,000,000 and the entries that fit after the 8 byte header, at 51
  // bytes for a point with an empty track. 50 spare bytes hold no further point, and the 12 bytes
  // left in a 20 byte file hold none at all. The largest count checks that rounding up does not
  // overflow.
  const Case cases[] = {
      {0, 8, {1, 0}},
      {10, 8 + 10 * 51, {1, 10}},
      {2'000'000, big, {1, 2'000'000}},
      {2'000'001, big, {2, 2'000'000}},
      {4'000'001, big, {3, 2'000'000}},
      // A header that claims more than the file holds reserves what fits.
      {4'000'001, 8 + 100 * 51 + 50, {3, 100}},
      {std::numeric_limits<std::uint64_t>::max(), 20, {9223372036855, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report_point_sampling(c.count, c.file_size), c.expected) << c.count;
  }
}

// A pinhole camera 1 (f 100, principal point (50, 40), 100 x 80) at the
// origin looking along +z.
SparseCamera Pinhole(std::uint32_t id, std::uint32_t width = 100, std::uint32_t height = 80) {
  SparseCamera camera;
  camera.camera_id = id;
  camera.model = CameraModel::kSimplePinhole;
  camera.width = width;
  camera.height = height;
  // Focal length, then the principal point x and y.
  camera.params = {100, 50, 40};
  return camera;
}

// Point id at (px - 50, py - 40, 100) / 100 projects to (px, py) in a
// pinhole image at the origin.
TestPoint3D PointAt(std::uint64_t id, double px, double py) {
  // The track is left empty because the residual pass finds a point through the ids in images.bin.
  return TestPoint3D{id, {(px - 50) / 100.0, (py - 40) / 100.0, 1.0}, 0.0, {}};
}

TEST(ReportPassTest, PlantedResiduals) {
  testutil::ScratchDir dir("residuals");
  const fs::path folder = dir.path();
  // Points project to (10, 10), (99.5, 79.5), (50, 40), (20, 20).
  testutil::WriteFile(folder / "points3D.bin",
                      PointsFile({PointAt(1, 10, 10), PointAt(2, 99.5, 79.5), PointAt(3, 50, 40),
                                  PointAt(4, 20, 20)}));
  const SparseCamera sphere = [] {
    SparseCamera c = Pinhole(9, 200, 100);
    c.model = CameraModel::kSphereCamera;
    return c;
  }();
  // A sphere camera without height: its image must be passed over before the camera is listed, so
  // id 10 is missing from the expected ids.
  SparseCamera flat_sphere = sphere;
  flat_sphere.camera_id = 10;
  flat_sphere.height = 0;
  // Six cameras, of which 1 and 2 yield residuals. The others are a sphere, one of zero width, one
  // behind which the point lies, and the flat sphere.
  const std::vector<SparseCamera> cameras = {Pinhole(1),        Pinhole(2), sphere,
                                             Pinhole(3, 0, 80), Pinhole(4), flat_sphere};
  const std::uint64_t none = ~std::uint64_t{0};
  testutil::WriteFile(
      folder / "images.bin",
      ImagesFile({
          // Residuals (3, 4) = 5 at (13, 14); (0, 0) at (99.5, 79.5); exactly
          // 50 at (50, 90), outside the image (y >= 80) so without a cell;
          // one above 50; a 2-D point without a 3-D point; an unknown point.
          {1,
           {1, 0, 0, 0, 0, 0, 0},
           1,
           "first.jpg",
           {{13, 14, 1}, {99.5, 79.5, 2}, {50, 90, 3}, {50, 90.5, 3}, {1, 1, none}, {1, 1, 77}}},
          // An observation at x = width: no cell, but it counts.
          {2, {1, 0, 0, 0, 0, 0, 0}, 1, "second.jpg", {{100, 40, 3}}},
          // Same RMS as the next one: file order decides.
          {3, {1, 0, 0, 0, 0, 0, 0}, 2, "tie_a.jpg", {{23, 24, 4}}},
          {4, {1, 0, 0, 0, 0, 0, 0}, 2, "tie_b.jpg", {{24, 23, 4}}},
          // Sphere cameras give nothing and are listed once.
          {5, {1, 0, 0, 0, 0, 0, 0}, 9, "pano1.jpg", {{1, 1, 1}}},
          {6, {1, 0, 0, 0, 0, 0, 0}, 9, "pano2.jpg", {{1, 1, 1}}},
          // Zero width (a sphere camera too), unknown camera, a point behind
          // the camera.
          {10, {1, 0, 0, 0, 0, 0, 0}, 10, "flat_pano.jpg", {{1, 1, 1}}},
          {7, {1, 0, 0, 0, 0, 0, 0}, 3, "zero.jpg", {{1, 1, 1}}},
          {8, {1, 0, 0, 0, 0, 0, 0}, 42, "unknown.jpg", {{1, 1, 1}}},
          {9, {0, 1, 0, 0, 0, 0, 0}, 4, "behind.jpg", {{1, 1, 1}}},
      }));

  auto pass = read_model_for_report(folder, cameras);
  ASSERT_TRUE(pass) << pass.error().message;
  // Three from first.jpg, one from second.jpg and one from each tie. The observation at (50, 90.5)
  // is 50.5 pixels off and is left out, while exactly 50 still counts.
  EXPECT_EQ(pass->observation_count, 6u);
  EXPECT_EQ(pass->sphere_camera_ids, std::vector<std::uint32_t>{9});

  // Images that gave no residual do not appear at all.
  ASSERT_EQ(pass->images.size(), 4u);
  // second.jpg leads with 50, then first.jpg with about 29.
  const std::vector<ImageResidual> expected_images = {
      {"second.jpg", 50.0, 1},
      {"first.jpg", std::sqrt((25.0 + 0.0 + 2500.0) / 3.0), 3},
      {"tie_a.jpg", 5.0, 1},
      {"tie_b.jpg", 5.0, 1},
  };
  for (std::size_t i = 0; i < expected_images.size(); ++i) {
    EXPECT_EQ(pass->images[i].name, expected_images[i].name);
    EXPECT_DOUBLE_EQ(pass->images[i].rms, expected_images[i].rms);
    EXPECT_EQ(pass->images[i].count, expected_images[i].count);
  }

  ASSERT_EQ(pass->cameras.size(), 2u);
  const auto& one = pass->cameras[0];
  EXPECT_EQ(one.camera_id, 1u);
  EXPECT_EQ(one.image_width, 100u);
  EXPECT_EQ(one.image_height, 80u);
  EXPECT_EQ(one.count, 4u);  // 5, 0, 50, 50
  // The squares are 25, 0, 2500 and 2500. Residuals outside the image count here although they
  // fill no cell.
  EXPECT_DOUBLE_EQ(one.rms, std::sqrt((25.0 + 5000.0) / 4.0));
  // Sorted they are 0, 5, 50, 50, so the median lies halfway between 5 and 50. The upper
  // percentiles fall between the two 50s.
  EXPECT_DOUBLE_EQ(one.median, 27.5);
  EXPECT_DOUBLE_EQ(one.p95, 50.0);
  EXPECT_DOUBLE_EQ(one.p99, 50.0);
  // (13, 14) is in column 7, row 7; (99.5, 79.5) in the last cell.
  ASSERT_EQ(one.mean_vectors.size(), 40u);
  // The grid has 40 rows of 60 columns and is indexed by row first. For (13, 14) in a 100 x 80
  // image the column is 13 * 60 / 100 = 7.8 and the row 14 * 40 / 80 = 7, both rounded down.
  ASSERT_EQ(one.mean_vectors[0].size(), 60u);
  // Observed minus projected: (13, 14) - (10, 10).
  EXPECT_EQ(one.mean_vectors[7][7], (std::array<double, 2>{3, 4}));
  EXPECT_EQ(one.mean_magnitudes[7][7], 5.0);
  EXPECT_EQ(one.mean_vectors[39][59], (std::array<double, 2>{0, 0}));
  // Taken over the cells, so the residuals of 50 outside the image do not raise it.
  EXPECT_EQ(one.max_magnitude, 5.0);
  std::size_t filled = 0;
  for (const auto& row : one.mean_magnitudes) {
    for (const auto& cell : row) filled += cell.has_value();
  }
  // The cell with a zero residual counts as filled; an empty cell has no value, which is different
  // from 0.
  EXPECT_EQ(filled, 2u);
  EXPECT_EQ(pass->cameras[1].camera_id, 2u);
  EXPECT_EQ(pass->cameras[1].count, 2u);
}

TEST(ReportPassTest, StopsTakingResidualsAtTheLimit) {
  testutil::ScratchDir dir("residual_limit");
  const fs::path folder = dir.path();
  testutil::WriteFile(folder / "points3D.bin", PointsFile({PointAt(1, 10, 10)}));
  TestImage many{1, {1, 0, 0, 0, 0, 0, 0}, 1, "many.jpg", {}};
  // One image uses up the whole limit with residuals of one pixel each.
  many.points.assign(kMaxReportResiduals, {11, 10, 1});
  // This observation fits perfectly but comes after the limit, so its image must be missing from
  // the result.
  TestImage late{2, {1, 0, 0, 0, 0, 0, 0}, 1, "late.jpg", {{10, 10, 1}}};
  testutil::WriteFile(folder / "images.bin", ImagesFile({many, late}));
  auto pass = read_model_for_report(folder, {Pinhole(1)});
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_EQ(pass->observation_count, kMaxReportResiduals);
  ASSERT_EQ(pass->images.size(), 1u);
  EXPECT_EQ(pass->images[0].name, "many.jpg");
}

TEST(ReportPassTest, FailsWithTheFilesErrors) {
  testutil::ScratchDir dir("residual_errors");
  const fs::path folder = dir.path();
  // First no file exists, then points3D.bin alone, then images.bin is cut at byte 30, inside the
  // first pose. An empty camera list does not hide these errors.
  EXPECT_EQ(read_model_for_report(folder, {}).error().kind, FileIoError::Kind::kSystem);
  testutil::WriteFile(folder / "points3D.bin", PointsFile({PointAt(1, 10, 10)}));
  EXPECT_EQ(read_model_for_report(folder, {}).error().kind, FileIoError::Kind::kSystem);
  testutil::WriteFile(folder / "images.bin", ImagesFile({{}}).substr(0, 30));
  EXPECT_EQ(read_model_for_report(folder, {}).error().kind, FileIoError::Kind::kUnexpectedEof);
}

// ---------------------------------------------------------------------------
// Ground sample distances and covered cells

TEST(GsdSamplesTest, SamplesDepthsAndDistances) {
  testutil::ScratchDir dir("gsd");
  const fs::path file = dir.path() / "points3D.bin";
  testutil::WriteFile(
      file, PointsFile({
                {1, {0, 0, 10}, 0, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}},  // counter 0: sampled
                {2, {0, 0, 20}, 0, {{1, 0}}},                          // counter 1: skipped
                {3, {0, 0, 30}, 0, {}},                                // counter 2: empty track
                {4, {0, 0, -5}, 0, {{1, 0}, {2, 0}}},                  // counter 3: skipped
                {5, {3, 4, 0}, 0, {{1, 0}, {2, 0}}},                   // counter 4: sampled
            }));
  GsdSampling sampling;
  // With stride 2 the points with counters 0, 2 and 4 are sampled.
  sampling.stride = 2;
  // Image 1 looks along +z from the origin (depth = z), image 2 along -z
  // (depth = -z), image 3 is spherical at (0, 0, 4); image 4 is unknown.
  sampling.images[1] = {7, GsdProjection::kPerspective, 1000.0, {0, 0, 1, 0}, {0, 0, 0}};
  sampling.images[2] = {7, GsdProjection::kPerspective, 1000.0, {0, 0, -1, 0}, {0, 0, 0}};
  sampling.images[3] = {8, GsdProjection::kSpherical, 2.0, {}, {0, 0, 4}};

  auto observations = collect_gsd_samples(file, sampling);
  ASSERT_TRUE(observations) << observations.error().message;
  // All track lengths, 4 + 1 + 0 + 2 + 2: points that are not sampled and observations in unknown
  // images count too.
  EXPECT_EQ(*observations, 9u);
  EXPECT_EQ(sampling.point_counter, 5u);
  // Point 1 in image 2 (depth -10) and point 5 in images 1 and 2 (depth 0).
  EXPECT_EQ(sampling.rejected, 3u);
  // Depth 10 divided by 1000 pixels per metre at unit depth.
  EXPECT_EQ(sampling.samples[7], (std::vector<double>{0.01}));
  // A spherical image uses the distance instead of the depth: from (0, 0, 4) to (0, 0, 10) is 6,
  // divided by 2.
  EXPECT_EQ(sampling.samples[8], (std::vector<double>{3.0}));
  // Image 2 gave a rejected depth only, so it is not among the camera's images yet.
  EXPECT_EQ(sampling.camera_images[7], (std::unordered_set<std::uint32_t>{1}));

  // The counter runs on across files: the next file's first point is
  // number 5 and is not sampled.
  auto again = collect_gsd_samples(file, sampling);
  ASSERT_TRUE(again);
  EXPECT_EQ(sampling.point_counter, 10u);
  // Counters 6 and 8 fall on the second and fourth point. Image 1 sees the second at depth 20,
  // giving 0.02; the fourth is behind image 1 but at depth 5 in image 2, giving 0.005.
  EXPECT_EQ(sampling.samples[7], (std::vector<double>{0.01, 0.02, 0.005}));
  EXPECT_EQ(sampling.camera_images[7], (std::unordered_set<std::uint32_t>{1, 2}));

  // A camera with an empty sample list must get no estimate.
  sampling.samples[9] = {};
  std::vector<GsdEstimate> estimates = gsd_estimates(sampling.samples, sampling.camera_images);
  // The estimates come out of an unordered map, so they are sorted before being compared by
  // position.
  std::sort(estimates.begin(), estimates.end(),
            [](const GsdEstimate& a, const GsdEstimate& b) { return a.camera_id < b.camera_id; });
  ASSERT_EQ(estimates.size(), 2u);
  EXPECT_EQ(estimates[0].camera_id, 7u);
  EXPECT_DOUBLE_EQ(estimates[0].meters_per_pixel, 0.01);
  // The sorted samples are 0.005, 0.01, 0.02. The 10th percentile is at position 0.2, so 0.005 +
  // 0.2 * 0.005 = 0.006; the 90th is at 1.8, so 0.01 + 0.8 * 0.01 = 0.018.
  EXPECT_DOUBLE_EQ(estimates[0].p10_meters_per_pixel, 0.006);
  EXPECT_DOUBLE_EQ(estimates[0].p90_meters_per_pixel, 0.018);
  EXPECT_EQ(estimates[0].observation_count, 3u);
  EXPECT_EQ(estimates[0].image_count, 2u);
  EXPECT_EQ(estimates[1].meters_per_pixel, 3.0);
  // With a single sample each percentile is that sample.
  EXPECT_EQ(estimates[1].p10_meters_per_pixel, 3.0);

  // 50 bytes end one byte short of the end of the point's error field.
  testutil::WriteFile(file, PointsFile({{1, {0, 0, 10}, 0, {{1, 0}}}}).substr(0, 50));
  GsdSampling cut;
  cut.images = sampling.images;
  EXPECT_EQ(collect_gsd_samples(file, cut).error().kind, FileIoError::Kind::kUnexpectedEof);
}

TEST(CoveredCellsTest, FloorsFinitePoints) {
  testutil::ScratchDir dir("cells");
  const fs::path file = dir.path() / "points3D.bin";
  const double inf = std::numeric_limits<double>::infinity();
  // Flooring puts -0.5 and -0.1 both in column -1, where truncation would give 0, so the first two
  // points share one cell. Infinity and NaN in x or y exclude a point. 1e300 is finite, so its
  // point counts, and its cell is clamped to the limits of a 64-bit integer.
  testutil::WriteFile(file, PointsFile({{1, {-0.5, 2.9, 7}, 0, {{1, 0}}},
                                        {2, {-0.1, 2.0, 0}, 0, {}},
                                        {3, {inf, 1, 0}, 0, {}},
                                        {4, {1, std::nan(""), 0}, 0, {}},
                                        {5, {1e300, -1e300, 0}, 0, {}}}));
  std::uint64_t finite = 0;
  std::set<std::pair<std::int64_t, std::int64_t>> cells;
  auto count = collect_xy_cells(file, finite, cells);
  ASSERT_TRUE(count) << count.error().message;
  // The file's count includes the two points without finite coordinates; `finite` leaves them out.
  EXPECT_EQ(*count, 5u);
  EXPECT_EQ(finite, 3u);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(cells, (std::set<std::pair<std::int64_t, std::int64_t>>{{-1, 2}, {max, min}}));
}

}  // namespace
}  // namespace corvane::common
