/*
 * Tests the model commands in two ways: the helper functions are called directly on small inputs
 * with hand-computed results, and the commands are run through RunQuendar, which hands back the
 * exit status and the captured output. The command tests write a generated model into a scratch
 * folder, run the command on it, read the result back and compare it with values worked out from
 * the same in-memory model. MakeGridModel supplies a flat grid of points at z = 0, given as
 * columns, rows, spacing and number of images, so point counts and box corners can be checked by
 * hand. Refused requests are judged by exit status and message, and in many cases also by the
 * output folder staying empty. The splitter and aligner tests share fixtures that write the input
 * model before each test and create the output folder before running the command.
 */
#include "sfmkit/exe/model.h"

#include <cmath>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/test_model.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ListDir;
using exe_test::MakeGridModel;
using exe_test::ScratchDir;
using exe_test::ReadFile;
using exe_test::ReadModel;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::WriteModel;

// Both ends are inclusive, so a point lying exactly on a face counts as inside. A box with its
// corners swapped on one axis contains nothing, because no coordinate can satisfy both
// comparisons.
bool InBox(const Eigen::Vector3d& x, const BoundingBox& box) {
  return (x.array() >= box.first.array()).all() && (x.array() <= box.second.array()).all();
}

TEST(ErrorStatistics, PercentilesMeanAndEmptyInput) {
  // The input is deliberately unsorted. The result interpolates between sorted neighbours: rank
  // 0.9 * (4 - 1) = 2.7 lies 0.7 of the way from 3 to 4, which gives 3.7. For 99 the rank is 2.97,
  // hence 3.97.
  EXPECT_DOUBLE_EQ(Percentile({4, 1, 3, 2}, 90), 3.7);
  EXPECT_DOUBLE_EQ(Percentile({4, 1, 3, 2}, 99), 3.97);
  EXPECT_DOUBLE_EQ(Percentile({4, 1, 3, 2}, 50), 2.5);
  std::ostringstream four;
  PrintErrorStatistics(four, {1, 2, 3, 4});
  // Labels are padded so that the values start in the same column. The text is compared byte for
  // byte, so a change of spacing or number format breaks this test.
  EXPECT_EQ(four.str(),
            "Min:    1\nMax:    4\nMean:   2.5\nMedian: 2.5\nP90:    3.7\nP99:    3.97\n");
  // With one value each rank is 0, so there is no upper neighbour to interpolate with and all six
  // lines show the value itself.
  std::ostringstream one;
  PrintErrorStatistics(one, {0.25});
  EXPECT_EQ(one.str(),
            "Min:    0.25\nMax:    0.25\nMean:   0.25\nMedian: 0.25\nP90:    0.25\nP99:    0.25\n");
  // The empty list has to be caught before any statistic is computed, since Mean requires at least
  // one value.
  std::ostringstream empty;
  PrintErrorStatistics(empty, {});
  EXPECT_EQ(empty.str(), "Cannot extract error statistics from empty input\n");
}

TEST(ErrorStatistics, ComparisonBlocksAndCsv) {
  const std::vector<ImageAlignmentError> errors = {{"a.jpg", 0.1, 2}, {"b.jpg", 0.3, 4}};
  std::ostringstream summary;
  PrintComparisonErrors(summary, errors);
  // Two values make the interpolation easy to follow: the rotation P90 is 0.1 + 0.9 * (0.3 - 0.1)
  // = 0.28, and the centre P90 is 2 + 0.9 * (4 - 2) = 3.8. Each block starts with a blank line,
  // including the first.
  EXPECT_EQ(summary.str(),
            "\nRotation errors (degrees)\nMin:    0.1\nMax:    0.3\nMean:   0.2\nMedian: 0.2\n"
            "P90:    0.28\nP99:    0.298\n\nProjection center errors\nMin:    2\nMax:    4\n"
            "Mean:   3\nMedian: 3\nP90:    3.8\nP99:    3.98\n");
  const ScratchDir scratch("errors_csv");
  const fs::path dir = scratch.path();
  EXPECT_EQ(ErrorsCsvPath(dir.string()), (dir / "errors.csv").string());
  EXPECT_EQ(ErrorsSummaryPath(dir.string()), (dir / "errors_summary.txt").string());
  WriteImageAlignmentErrors(ErrorsCsvPath(dir.string()), errors);
  // Values carry 17 significant digits, enough to read the same double back, which is why 0.1
  // appears as 0.10000000000000001. The image names are not part of the records, so a row can be
  // matched to an image only by its position.
  EXPECT_EQ(ReadFile(dir / "errors.csv"),
            "# Model comparison pose errors: one entry per common image\n"
            "# <rotation error (deg)>, <proj center error>\n"
            "0.10000000000000001, 2\n0.29999999999999999, 4\n");
}

TEST(BoxHelpers, SplitEnlargeOrderAndGps) {
  const Reconstruction model = MakeGridModel(11, 11, 10, 2);  // points span 0..100
  // Each cell is 50 x 50 x 0, as the grid has no height. With z outermost and x innermost, cell
  // (ix, iy) of this layer has index ix + 2 * iy, so index 3 is the cell at the far corner.
  const std::vector<BoundingBox> boxes = ComputeSplitBoxes(model, 2, 2, 1);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].first, Eigen::Vector3d(0, 0, 0));
  EXPECT_EQ(boxes[1].first, Eigen::Vector3d(50, 0, 0));  // x varies fastest
  EXPECT_EQ(boxes[2].first, Eigen::Vector3d(0, 50, 0));
  EXPECT_EQ(boxes[3].second, Eigen::Vector3d(100, 100, 0));

  // The growth is taken from each axis's own size: 0.1 * 100 = 10 on x and 0.1 * 10 = 1 on y. The
  // z size is 0, so that axis stays flat whatever the ratio is.
  const BoundingBox grown = EnlargeBox({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(100, 10, 0)}, 0.1);
  EXPECT_EQ(grown.first, Eigen::Vector3d(-10, -1, 0));
  EXPECT_EQ(grown.second, Eigen::Vector3d(110, 11, 0));

  // The corners mix larger and smaller coordinates, so swapping whole corners would not be enough.
  // The result takes x and z of its minimum from the second corner and y from the first.
  const BoundingBox ordered = OrderBoxCorners(Eigen::Vector3d(5, 0, 9), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(ordered.first, Eigen::Vector3d(1, 0, 3));
  EXPECT_EQ(ordered.second, Eigen::Vector3d(5, 2, 9));

  // Without rotation the expected values can be written per axis: x and y are 2 * ecef plus the
  // translation.
  const Sim3d model_from_ecef(2, Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 2, 3));
  // The reference point uses altitude 0 although the call below passes 10, because the altitude
  // must not influence x and y.
  const Eigen::Vector3d ecef =
      GPSTransform(GPSTransform::WGS84).EllipsoidToECEF({Eigen::Vector3d(47, 8, 0)})[0];
  const Eigen::Vector3d point = GpsToModelPoint(model_from_ecef, 47, 8, 10);
  EXPECT_NEAR(point.x(), 2 * ecef.x() + 1, 1e-6);
  EXPECT_NEAR(point.y(), 2 * ecef.y() + 2, 1e-6);
  // z is 2 * 10 = 20: altitude times scale, without the transform's z translation of 3. No ECEF
  // coordinate enters it, so an exact comparison holds.
  EXPECT_EQ(point.z(), 20);
}

TEST(BoxHelpers, BoundingBoxFiles) {
  const ScratchDir scratch("bbox_files");
  const fs::path dir = scratch.path();
  WriteBoundingBoxFiles(dir.string(), {Eigen::Vector3d(0.1, -2, 0), Eigen::Vector3d(1, 10, 3)},
                        "_x");
  // Each row is padded to the width of its own widest number, so the first row has wide columns
  // and the second narrow ones.
  EXPECT_EQ(ReadFile(dir / "bbox_aligned_x.txt"),
            "0.10000000000000001                  -2                   0\n"
            " 1 10  3\n");
  // The centre is the mean of the corners, (0.1 + 1) / 2 = 0.55 and (-2 + 10) / 2 = 4, and the
  // extent is their difference, 0.9 by 12 by 3. Blank lines separate centre, axes and extent.
  EXPECT_EQ(ReadFile(dir / "bbox_oriented_x.txt"),
            "0.55000000000000004                   4                 1.5\n\n"
            "1 0 0\n0 1 0\n0 0 1\n\n"
            "0.90000000000000002                  12                   3\n");
}

TEST(ModelConverter, EveryOutputType) {
  const ScratchDir scratch("converter");
  const fs::path dir = scratch.path();
  const Reconstruction grid = MakeGridModel(3, 3, 1, 3);
  const std::string input = WriteModel(grid, dir, "in");
  struct Case {
    std::string type;
    std::string output;  // relative to dir
    std::vector<std::string> files;
  };
  // The mixed spellings TXT, ply and PLY check that the type is matched without regard to case.
  // The output path is used differently by type: bundler appends its suffixes to the full name,
  // vrml puts its parts before the extension, and r3d and cam fill a folder.
  const std::vector<Case> cases = {
      {"bin", "bin", {"bin/cameras.bin", "bin/images.bin", "bin/points3D.bin"}},
      {"TXT", "txt", {"txt/cameras.txt", "txt/images.txt", "txt/points3D.txt"}},
      {"nvm", "model.nvm", {"model.nvm"}},
      {"bundler", "b.out", {"b.out.bundle.out", "b.out.list.txt"}},
      {"r3d", "r3d", {"r3d/Recon/synth_0.out", "r3d/Recon/urd-images.txt"}},
      {"cam", "cam", {"cam/img1.cam", "cam/img2.cam", "cam/img3.cam"}},
      {"ply", "lower.ply", {"lower.ply"}},
      {"PLY", "upper.ply", {"upper.ply"}},
      {"vrml", "scene.wrl", {"scene.images.wrl", "scene.points3D.wrl"}},
  };
  for (const Case& c : cases) {
    const fs::path output = dir / c.output;
    // Only the two native model formats get their folder made beforehand. The folders for r3d and
    // cam do not exist yet, so those conversions have to create them.
    if (c.type == "bin" || c.type == "TXT") fs::create_directories(output);
    const RunResult r = RunQuendar({"model_converter", "--input_path", input, "--output_path",
                                    output.string(), "--output_type", c.type});
    EXPECT_EQ(r.status, 0) << c.type << r.err;
    for (const std::string& file : c.files) {
      EXPECT_TRUE(fs::is_regular_file(dir / file)) << c.type << " " << file;
    }
    // No temporary sibling of the output may remain once the command has succeeded.
    EXPECT_FALSE(fs::exists(dir / (c.output + ".tmp"))) << c.type;
  }
  // The native formats are read back to check content and not just presence: 3 x 3 points and 3
  // images.
  EXPECT_EQ(ReadModel(dir / "txt").NumPoints3D(), 9u);
  EXPECT_EQ(ReadModel(dir / "bin").NumRegImages(), 3u);
  EXPECT_EQ(ReadFile(dir / "lower.ply"), ReadFile(dir / "upper.ply"));
  EXPECT_EQ(ReadPly(dir / "lower.ply").size(), 9u);
}

TEST(ModelConverter, RefusalsWriteNothing) {
  const ScratchDir scratch("converter_refusals");
  const fs::path dir = scratch.path();
  // The synthetic model has FULL_OPENCV and sphere cameras, which these
  // formats cannot express.
  const std::string input = WriteModel(test::MakeSyntheticModel(), dir, "in");
  for (const std::string type : {"nvm", "cam", "bundler", "r3d"}) {
    const fs::path output = dir / ("out_" + type);
    const RunResult r = RunQuendar({"model_converter", "--input_path", input, "--output_path",
                                    output.string(), "--output_type", type});
    EXPECT_EQ(r.status, 1) << type;
    EXPECT_TRUE(Contains(r.err, "refused the model")) << type << r.err;
  }
  // An unknown type is a different refusal from a model that the format cannot hold, so it has its
  // own message.
  const RunResult r = RunQuendar({"model_converter", "--input_path", input, "--output_path",
                                  (dir / "x").string(), "--output_type", "obj"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Invalid `output_type`")) << r.err;
  // Checking the whole listing after all the refusals also catches temporary or partly written
  // outputs under other names, which a test of the requested paths would miss.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"in"});
}

TEST(ModelCropper, BoxesFromNumbersAndPercentiles) {
  const ScratchDir scratch("cropper");
  const fs::path dir = scratch.path();
  const Reconstruction grid = MakeGridModel(11, 11, 10, 2);
  const std::string input = WriteModel(grid, dir, "in");
  struct Case {
    std::string boundary;
    BoundingBox box;
  };
  // Six numbers give two corners, while two numbers are fractions applied per axis. On x and on y
  // there are 121 values, each coordinate occurring 11 times: rank 0.1 * 120 = 12 falls on 10 and
  // rank 108 falls on 90. The first box keeps x 20 to 50 and y 0 to 30, which is 16 points; the
  // second keeps 9 x 9 = 81.
  const std::vector<Case> cases = {
      {"15,-1,-1;55,35,1", {Eigen::Vector3d(15, -1, -1), Eigen::Vector3d(55, 35, 1)}},
      {"0.1,0.9", {Eigen::Vector3d(10, 10, 0), Eigen::Vector3d(90, 90, 0)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path output = dir / ("out" + std::to_string(i));
    fs::create_directories(output);
    const RunResult r = RunQuendar({"model_cropper", "--input_path", input, "--output_path",
                                    output.string(), "--boundary", cases[i].boundary});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "=> Cropping succeeded"));
    const Reconstruction cropped = ReadModel(output);
    // The expected count comes from a plain scan of the original points, independent of the
    // command's own cropping.
    size_t expected = 0;
    for (const auto& [id, point] : grid.Points3D()) {
      expected += InBox(point.xyz, cases[i].box);
    }
    // Guards the comparison below: if the box missed the grid, an empty result would match an
    // expected count of 0.
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(cropped.NumPoints3D(), expected) << cases[i].boundary;
    EXPECT_EQ(cropped.NumRegImages(), 2u);
    EXPECT_TRUE(fs::is_regular_file(output / "bbox_aligned.txt"));
    EXPECT_TRUE(fs::is_regular_file(output / "bbox_oriented.txt"));
  }
  EXPECT_EQ(ReadFile(dir / "out1" / "bbox_aligned.txt"),
            "10 10  0\n90 90  0\n");

  // Five numbers match neither accepted form, so the command must fail before it writes anything
  // to the folder.
  const fs::path refused = dir / "refused";
  fs::create_directories(refused);
  const RunResult r = RunQuendar({"model_cropper", "--input_path", input, "--output_path",
                                  refused.string(), "--boundary", "1,2,3,4,5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Invalid `boundary`")) << r.err;
  EXPECT_TRUE(fs::is_empty(refused));
}

TEST(ModelCropper, GpsCornersThatMapSwappedKeepTheModel) {
  const ScratchDir scratch("cropper_gps");
  const fs::path dir = scratch.path();
  // ECEF from model: half a turn about z around a point on the ellipsoid, so
  // growing latitude and longitude give falling model x and y.
  const GPSTransform gps(GPSTransform::WGS84);
  const Eigen::Vector3d origin = gps.EllipsoidToECEF({Eigen::Vector3d(47, 8, 0)})[0];
  // The half turn negates x and y, and the translation puts the model origin on the ellipsoid
  // point at latitude 47 and longitude 8.
  const Sim3d ecef_from_model(
      1, Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ())), origin);
  WriteSim3d(ecef_from_model, (dir / "tform.txt").string());
  // The file holds the transform from model to ECEF, whereas GpsToModelPoint wants the opposite
  // direction, so the expected corners need the inverse.
  const Sim3d model_from_ecef = Inverse(ecef_from_model);
  const Eigen::Vector3d c1 = GpsToModelPoint(model_from_ecef, 47.0, 8.0, -5);
  const Eigen::Vector3d c2 = GpsToModelPoint(model_from_ecef, 47.001, 8.001, 5);
  // Checks the premise of the test. If neither x nor y came out swapped, the corners would already
  // be in order and the crop would pass without any reordering.
  ASSERT_TRUE((c1.head<2>().array() > c2.head<2>().array()).any());

  // A grid inside the box that the two corners span.
  Reconstruction grid = MakeGridModel(5, 5, 1, 2);
  const BoundingBox box = OrderBoxCorners(c1, c2);
  // The 5 x 5 grid has spacing 1, so after the shift it reaches from 1 to 5 units beyond the
  // minimum corner on x and y. Its z stays 0, between the altitudes -5 and 5. If the command used
  // the corners unordered, the box would be empty and the count of 25 below would fail.
  grid.Transform(Sim3d(1, Eigen::Quaterniond::Identity(),
                       Eigen::Vector3d(box.first.x() + 1, box.first.y() + 1, 0)));
  const std::string input = WriteModel(grid, dir, "in");
  const fs::path output = dir / "out";
  fs::create_directories(output);
  const RunResult r = RunQuendar(
      {"model_cropper", "--input_path", input, "--output_path", output.string(), "--boundary",
       "47.0,8.0,-5,47.001,8.001,5", "--gps_transform_path", (dir / "tform.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Reconstruction cropped = ReadModel(output);
  EXPECT_EQ(cropped.NumPoints3D(), 25u);
  EXPECT_EQ(cropped.NumRegImages(), 2u);
}

// The two models are built by the same generator and differ only in their number of images, so the
// refusal cannot be put down to models that have nothing in common. The output folder must not be
// created either.
TEST(ModelMerger, RefusesEvenOverlappingModels) {
  const ScratchDir scratch("merger");
  const fs::path dir = scratch.path();
  const std::string a = WriteModel(MakeGridModel(3, 3, 1, 3), dir, "a");
  const std::string b = WriteModel(MakeGridModel(3, 3, 1, 2), dir, "b");
  const RunResult r = RunQuendar({"model_merger", "--input_path1", a, "--input_path2", b,
                                  "--output_path", (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "model_merger is currently disabled.")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ModelTransformer, ModelFoldersAndPlyFilesBothWays) {
  const ScratchDir scratch("transformer");
  const fs::path dir = scratch.path();
  const Reconstruction grid = MakeGridModel(3, 2, 1, 2);
  const std::string input = WriteModel(grid, dir, "in");
  const Sim3d tform(2, Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized())),
                    Eigen::Vector3d(1, -2, 3));
  WriteSim3d(tform, (dir / "tform.txt").string());
  // The first point keeps its default values and is expected at the origin; the second differs in
  // x, so the two can be told apart after the transform.
  std::vector<PlyPoint> ply_points(2);
  ply_points[1].x = 1.5f;
  ply_points[1].r = 200;
  // The upper-case extension checks that a PLY input is recognised whatever its case.
  WritePlyPoints(dir / "points.PLY", ply_points, /*write_normals=*/false);

  for (const bool inverse : {false, true}) {
    // With the flag set, the command is expected to apply the inverse of the transform stored in
    // the file, so the same file serves both passes.
    const Sim3d applied = inverse ? Inverse(tform) : tform;
    const std::string flag = inverse ? "1" : "0";
    const fs::path out_model = dir / ("model_" + flag);
    fs::create_directories(out_model);
    RunResult r = RunQuendar({"model_transformer", "--input_path", input, "--output_path",
                              out_model.string(), "--transform_path",
                              (dir / "tform.txt").string(), "--is_inverse", flag});
    ASSERT_EQ(r.status, 0) << r.err;
    const Reconstruction moved = ReadModel(out_model);
    for (const auto& [id, point] : grid.Points3D()) {
      // The lookup uses the ids of the original model, so this also requires that the transform
      // and the write keep point ids.
      EXPECT_LT((moved.Point3D(id).xyz - applied * point.xyz).norm(), 1e-9);
    }
    // A camera's projection centre must move like any scene point. Transforming the points alone
    // would leave the images behind and fail here.
    EXPECT_LT((moved.Image(1).ProjectionCenter() - applied * grid.Image(1).ProjectionCenter()).norm(),
              1e-9);

    const fs::path out_ply = dir / ("points_" + flag + ".ply");
    r = RunQuendar({"model_transformer", "--input_path", (dir / "points.PLY").string(),
                    "--output_path", out_ply.string(), "--transform_path",
                    (dir / "tform.txt").string(), "--is_inverse", flag});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<PlyPoint> read = ReadPly(out_ply);
    ASSERT_EQ(read.size(), 2u);
    std::vector<Eigen::Vector3d> expected = {applied * Eigen::Vector3d(0, 0, 0),
                                             applied * Eigen::Vector3d(1.5, 0, 0)};
    // Point order in the written file follows the model's own order.
    if (std::abs(read[0].x - expected[0].x()) > 1e-4) std::swap(expected[0], expected[1]);
    // The tolerance is wider than for the model folder because the coordinates are read back from
    // the PLY file as floats.
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_LT((Eigen::Vector3f(read[i].x, read[i].y, read[i].z).cast<double>() - expected[i]).norm(),
                1e-4);
    }
  }

  // A path that does not exist is neither a PLY file nor a model folder, so it ends in the same
  // message as any unsuitable input.
  const RunResult r = RunQuendar({"model_transformer", "--input_path", (dir / "nope").string(),
                                  "--output_path", (dir / "x").string(), "--transform_path",
                                  (dir / "tform.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Invalid model input; not a PLY file or sparse reconstruction "
                              "directory."));
}

TEST(ModelAnalyzer, LogsCountsAndWritesPerImageErrors) {
  const ScratchDir scratch("analyzer");
  const fs::path dir = scratch.path();
  Reconstruction grid = MakeGridModel(3, 3, 1, 2);
  // A third image that looks away from the points: none of its observations
  // project.
  Frame frame;
  frame.SetFrameId(3);
  frame.SetRigId(1);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), 3));
  // The half turn about x maps a grid point at z = 0 to camera depth 0 - 100 = -100, so the points
  // lie behind this camera.
  frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())),
                                Eigen::Vector3d(0, 0, -100)));
  grid.AddFrame(frame);
  grid.AddImage(test::MakeImage(3, 1, 3, "away.jpg", 2));
  // The two extra observations bring the total from 9 * 2 = 18 to 20, which gives 20 / 9 =
  // 2.222222 per track and 20 / 3 = 6.666667 per image in the lines checked below.
  grid.AddObservation(1, TrackElement(3, 0));
  grid.AddObservation(2, TrackElement(3, 1));
  // Only two of the nine points get an error. The expected mean is (0.5 + 1.5) / 2 = 1, so points
  // without a stored error must not enter the divisor.
  grid.Point3D(1).error = 0.5;
  grid.Point3D(2).error = 1.5;
  const std::string input = WriteModel(grid, dir, "in");

  const RunResult plain = RunQuendar({"model_analyzer", "--path", input});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const std::string line :
       {"Rigs: 1\n", "Cameras: 1\n", "Frames: 3\n", "Registered frames: 3\n", "Images: 3\n",
        "Registered images: 3\n", "Points: 9\n", "Observations: 20\n",
        "Mean track length: 2.222222\n", "Mean observations per image: 6.666667\n",
        "Mean reprojection error: 1.000000px\n"}) {
    // The leading bracket and space end the log prefix, so each text must stand at the start of a
    // message and cannot match the tail of a longer one.
    EXPECT_TRUE(Contains(plain.err, "] " + line)) << line << plain.err;
  }
  // Without an output path the command only logs, and the folder must be unchanged.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"in"});

  const fs::path output = dir / "errors.txt";
  const RunResult r = RunQuendar({"model_analyzer", "--path", input, "--output_path",
                                  output.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(ReadFile(output));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "# Avg track length: 2.2222222222222223");
  // Each image takes five lines: name, number of projected observations, then minimum, maximum and
  // mean error. The reads below must follow that order.
  for (const std::string name : {"img1.jpg", "img2.jpg", "away.jpg"}) {
    std::string n, min_error, max_error, mean_error;
    std::getline(lines, line);
    std::getline(lines, n);
    std::getline(lines, min_error);
    std::getline(lines, max_error);
    std::getline(lines, mean_error);
    EXPECT_EQ(line, name);
    EXPECT_EQ(n, name == "away.jpg" ? "0" : "9");
    // The errors stay near 0 although points 1 and 2 store 0.5 and 1.5, so they must be computed
    // from the observations and not copied from the points. For away.jpg, with no projected
    // observation, the values must still be ordinary numbers, as NaN would fail this comparison
    // and the next.
    EXPECT_LT(std::stod(max_error), 1e-9) << name;
    EXPECT_LE(std::stod(min_error), std::stod(mean_error));
  }
  EXPECT_FALSE(std::getline(lines, line));

  // No point has a stored error here, so the mean has nothing to divide by and must be reported as
  // 0.
  Reconstruction no_errors = MakeGridModel(2, 2, 1, 2);
  const RunResult zero = RunQuendar({"model_analyzer", "--path", WriteModel(no_errors, dir, "z")});
  EXPECT_TRUE(Contains(zero.err, "] Mean reprojection error: 0.000000px\n")) << zero.err;
}

TEST(ModelOrientationAligner, TurnsTheImageDownAxisOntoY) {
  const ScratchDir scratch("orientation");
  const fs::path dir = scratch.path();
  Reconstruction grid = MakeGridModel(3, 3, 1, 4);
  // Tilts the whole scene by one radian, so that leaving the model as it was cannot pass the check
  // on the down axis.
  grid.Transform(Sim3d(1, Eigen::Quaterniond(Eigen::AngleAxisd(1.0, Eigen::Vector3d(1, 1, 0).normalized())),
                       Eigen::Vector3d(1, 2, 3)));
  const std::string input = WriteModel(grid, dir, "in");
  const fs::path output = dir / "out";
  fs::create_directories(output);
  RunResult r = RunQuendar({"model_orientation_aligner", "--image_path", dir.string(),
                            "--input_path", input, "--output_path", output.string(), "--method",
                            "image-orientation"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Using the rotation matrix:"));
  const Reconstruction aligned = ReadModel(output);
  for (const image_t image_id : aligned.RegImageIds()) {
    // Row 1 of the world-to-camera rotation is the camera's y axis in world coordinates, which
    // points down in the image. After alignment it must be the world y axis for each registered
    // image.
    const Eigen::Vector3d down =
        aligned.Image(image_id).CamFromWorld().rotation.toRotationMatrix().row(1).transpose();
    EXPECT_LT((down - Eigen::Vector3d(0, 1, 0)).norm(), 1e-9) << image_id;
  }

  r = RunQuendar({"model_orientation_aligner", "--image_path", dir.string(), "--input_path",
                  input, "--output_path", output.string(), "--method", "gravity"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Invalid `method` - supported values are 'IMAGE-ORIENTATION'."));
  // Leaves out both the image path and the method; the run must fail even though input and output
  // are valid.
  r = RunQuendar({"model_orientation_aligner", "--input_path", input, "--output_path",
                  output.string()});
  EXPECT_EQ(r.status, 1);
}

// Fixture for the splitter tests. It writes a grid of 121 points covering 0 to 100 on x and y, and
// Split runs the command on it with minimum image and point counts of 1, so that small parts are
// kept unless a test raises the limit.
class ModelSplitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = WriteModel(MakeGridModel(11, 11, 10, 2), dir_, "in");
  }
  // Creates the output folder, which may already exist, and appends the extra arguments last. It
  // returns the result without checking it, since some tests expect a failure.
  RunResult Split(const std::string& out, const std::string& type, const std::string& params,
                  std::vector<std::string> extra = {}, const std::string& min_num_points = "1") {
    fs::create_directories(dir_ / out);
    std::vector<std::string> args = {"model_splitter", "--input_path", input_, "--output_path",
                                     (dir_ / out).string(), "--split_type", type,
                                     "--split_params", params, "--min_reg_images", "1",
                                     "--min_num_points", min_num_points, "--num_threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuendar(args);
  }
  // Must stay declared before dir_, whose initialiser calls scratch_.path(); members are
  // initialised in the order of declaration.
  ScratchDir scratch_{"splitter"};
  fs::path dir_ = scratch_.path();
  std::string input_;
};

TEST_F(ModelSplitterTest, PartsWithOverlap) {
  const RunResult r = Split("parts", "PARTS", "2,2", {"--overlap_ratio", "0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "=> Using \"PARTS\" split type"));
  EXPECT_EQ(ListDir(dir_ / "parts"), (std::vector<std::string>{"0", "1", "2", "3"}));
  // Cell 1 spans x 50..100, y 0..50; grown by 10% of 50 on each side.
  const fs::path sub = dir_ / "parts" / "1";
  // The plain files describe the grown box that was used for cropping, and those marked exact
  // describe the cell before growing.
  EXPECT_EQ(ReadFile(sub / "bbox_aligned.txt"), "45 -5  0\n105  55   0\n");
  EXPECT_EQ(ReadFile(sub / "bbox_aligned_exact.txt"), "50  0  0\n100  50   0\n");
  EXPECT_TRUE(fs::is_regular_file(sub / "bbox_oriented_exact.txt"));
  const Reconstruction part = ReadModel(sub);
  // Growing the box adds no points in this case: the nearest columns and rows outside the cell lie
  // at x = 40 and y = 60, beyond 45 and 55.
  EXPECT_EQ(part.NumPoints3D(), 36u);  // x 50..100, y 0..50: 6 x 6 grid points
  for (const auto& [id, point] : part.Points3D()) {
    EXPECT_TRUE(InBox(point.xyz, {Eigen::Vector3d(45, -5, 0), Eigen::Vector3d(105, 55, 0)}));
  }
}

TEST_F(ModelSplitterTest, ExtentAndTiles) {
  // Only x is given, so y and z are not divided and three folders result.
  RunResult r = Split("extent", "extent", "40");  // x: int(100 / 40) + 1 = 3 parts
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListDir(dir_ / "extent"), (std::vector<std::string>{"0", "1", "2"}));

  // Tiles may run across lines.
  exe_test::WriteFile(dir_ / "tiles.txt", "west 0 0 -1 45 100 1\neast 55 0 -1\n100 100 1\n");
  r = Split("tiles", "tiles", (dir_ / "tiles.txt").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListDir(dir_ / "tiles"), (std::vector<std::string>{"east", "west"}));
  EXPECT_EQ(ReadModel(dir_ / "tiles" / "west").NumPoints3D(), 55u);
}

TEST_F(ModelSplitterTest, SkipsSmallModelsAndRefusesBadRequests) {
  // Two parts on x each hold 6 * 11 = 66 points, as the column at x = 50 belongs to both. That is
  // below the limit of 1000, and skipping a part for its size is not an error, so the status stays
  // 0.
  RunResult r = Split("skip", "parts", "2", {}, "1000");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Skipping reconstruction 0 with 2 images, 66 points")) << r.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "skip"));

  struct Case {
    std::string type;
    std::string params;
    std::string message;
  };
  // Dimensions are counted from 0, so the zero in the second place is reported as dim 1. The type
  // is lowered before it is reported, hence nope. A tile name with a parent step would place its
  // folder outside the output folder.
  const std::vector<Case> cases = {
      {"parts", "2,0", "Cannot split in less than 1 parts for dim 1"},
      {"Nope", "2", "Invalid split type: nope"},
      {"tiles", (dir_ / "escape.txt").string(), "Invalid tile name: ../up"},
      // A tile cut short is refused, not dropped.
      {"tiles", (dir_ / "partial.txt").string(),
       "Tiles file " + (dir_ / "partial.txt").string() +
           " line 2: tile bad has 2 of its six numbers x1 y1 z1 x2 y2 z2"},
  };
  exe_test::WriteFile(dir_ / "escape.txt", "../up 0 0 0 1 1 1\n");
  exe_test::WriteFile(dir_ / "partial.txt", "west 0 0 -1 45 100 1\nbad 1 2\n");
  // The cases share one output folder, and it is checked after each run, so the first refusal that
  // leaves something behind is the one that fails.
  for (const Case& c : cases) {
    r = Split("refused", c.type, c.params);
    EXPECT_EQ(r.status, 1) << c.type;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "refused"));
  }
}

TEST_F(ModelSplitterTest, AFailedSubModelFailsTheCommandAndIsNamed) {
  fs::create_directories(dir_ / "fail");
  // A regular file occupies the path where the command needs a folder, which makes exactly one of
  // the two parts fail.
  exe_test::WriteFile(dir_ / "fail" / "1", "a file where the folder of part 1 goes");
  const RunResult r = Split("fail", "parts", "2");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Failed to write reconstruction 1")) << r.err;
  EXPECT_FALSE(Contains(r.err, "Failed to write reconstruction 0"));
  // The failure of part 1 must not cost part 0: it is still written completely, with its 66
  // points.
  EXPECT_EQ(ReadModel(dir_ / "fail" / "0").NumPoints3D(), 66u);
}


TEST(ModelComparer, AModelAgainstItselfAndItsRefusals) {
  const ScratchDir scratch("comparer");
  const fs::path dir = scratch.path();
  const Reconstruction grid = MakeGridModel(4, 4, 10, 5, /*distance=*/40);
  const std::string a = WriteModel(grid, dir, "a");
  // The copy differs by a similarity with scale 3 but keeps the image names, so after a correct
  // alignment the pose errors must vanish.
  Reconstruction moved = grid;
  moved.Transform(Sim3d(3, Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())),
                        Eigen::Vector3d(5, 6, 7)));
  const std::string b = WriteModel(moved, dir, "b");
  fs::create_directories(dir / "out");

  // The model against itself, and against a copy in another frame.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {a, "reprojection"}, {b, "reprojection"}, {b, "proj_center"}};
  for (const auto& [reference, kind] : runs) {
    const RunResult r = RunQuendar({"model_comparer", "--input_path1", a, "--input_path2",
                                    reference, "--output_path", (dir / "out").string(),
                                    "--alignment_error", kind});
    ASSERT_EQ(r.status, 0) << kind << r.err;
    EXPECT_TRUE(Contains(r.err, "] Common images: 5\n")) << r.err;
    EXPECT_TRUE(Contains(r.out, "\nRotation errors (degrees)\n")) << r.out;
    std::istringstream csv(ReadFile(dir / "out" / "errors.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "# Model comparison pose errors: one entry per common image");
    // Reads past the second comment line, so that the loop below counts only data rows.
    std::getline(csv, line);
    int num_lines = 0;
    while (std::getline(csv, line)) {
      ++num_lines;
      const size_t comma = line.find(", ");
      ASSERT_NE(comma, std::string::npos) << line;
      // The first column is an angle in degrees and the second a distance in model units, so the
      // two limits are not comparable.
      EXPECT_LT(std::stod(line.substr(0, comma)), 1e-4) << line;
      EXPECT_LT(std::stod(line.substr(comma + 2)), 1e-6) << line;
    }
    EXPECT_EQ(num_lines, 5);
    EXPECT_TRUE(Contains(ReadFile(dir / "out" / "errors_summary.txt"),
                         "\nProjection center errors\nMin:    "));
  }

  // Unlike the types of the converter and the splitter, this name is case-sensitive. The point
  // count of 4 * 4 = 16 is still logged, so the model summaries come before the kind is rejected.
  RunResult r = RunQuendar({"model_comparer", "--input_path1", a, "--input_path2", b,
                            "--alignment_error", "Reprojection"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Invalid alignment_error specified.")) << r.err;
  EXPECT_TRUE(Contains(r.err, "] Points: 16\n"));
  r = RunQuendar({"model_comparer", "--input_path1", a, "--input_path2", b, "--output_path",
                  (dir / "missing").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "Provided output path is not a valid directory")) << r.err;
  // The output folder is checked before the models are reported, so a wrong path fails early.
  EXPECT_FALSE(Contains(r.err, "Reconstruction 1"));
}


// Fixture for the aligner tests. It writes the grid model and a reference file whose positions are
// the image centres moved by ref_from_model_, so a correct alignment must recover that transform.
class ModelAlignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grid_ = MakeGridModel(4, 4, 10, 5, /*distance=*/40);
    input_ = WriteModel(grid_, dir_, "in");
    ref_from_model_ = Sim3d(
        2.5, Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -1, 2).normalized())),
        Eigen::Vector3d(100, -50, 20));
    std::string lines;
    for (const image_t image_id : grid_.RegImageIds()) {
      const Eigen::Vector3d ref = ref_from_model_ * grid_.Image(image_id).ProjectionCenter();
      // The indentation and the carriage return before the newline make the reader cope with
      // surrounding white space. Seventeen digits keep the positions exact.
      lines += FormatString("  %s %.17g %.17g %.17g\r\n", grid_.Image(image_id).Name().c_str(),
                            ref.x(), ref.y(), ref.z());
    }
    exe_test::WriteFile(dir_ / "refs.txt", lines);
  }
  RunResult Align(const std::string& out, std::vector<std::string> extra) {
    fs::create_directories(dir_ / out);
    std::vector<std::string> args = {"model_aligner", "--input_path", input_,
                                     "--output_path", (dir_ / out).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuendar(args);
  }
  ScratchDir scratch_{"aligner"};
  fs::path dir_ = scratch_.path();
  Reconstruction grid_;
  std::string input_;
  Sim3d ref_from_model_;
};

TEST_F(ModelAlignerTest, ToReferencePositionsFromAFileOrAModel) {
  Reconstruction ref_model = grid_;
  ref_model.Transform(ref_from_model_);
  const std::string ref_path = WriteModel(ref_model, dir_, "ref");
  // Both sources describe the same target, once as a text file and once as a model with the
  // transform applied, so one set of checks serves both.
  const std::vector<std::vector<std::string>> sources = {
      {"--ref_images_path", (dir_ / "refs.txt").string(), "--ref_is_gps", "0"},
      // Model positions are never taken as GPS.
      {"--ref_model_path", ref_path, "--alignment_type", "ECEF"},
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    std::vector<std::string> args = sources[i];
    const fs::path tform_path = dir_ / ("tform" + std::to_string(i) + ".txt");
    args.insert(args.end(), {"--alignment_max_error", "0.01", "--transform_path",
                             tform_path.string()});
    const std::string out = "out" + std::to_string(i);
    const RunResult r = Align(out, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "=> Using 5 reference images")) << r.err;
    EXPECT_TRUE(Contains(r.err, "=> Alignment succeeded"));
    const Reconstruction aligned = ReadModel(dir_ / out);
    for (const auto& [id, point] : grid_.Points3D()) {
      // Points are not part of the text reference, so their agreement shows that the transform
      // found from the image centres was applied to the whole model.
      EXPECT_LT((aligned.Point3D(id).xyz - ref_from_model_ * point.xyz).norm(), 1e-6);
    }
    const Sim3d tform = ReadSim3d(tform_path.string());
    EXPECT_NEAR(tform.scale, 2.5, 1e-9);
    EXPECT_LT((tform.translation - ref_from_model_.translation).norm(), 1e-6);
  }
}

TEST_F(ModelAlignerTest, ToItsOwnPlaneAndOntoTheReferenceOrigin) {
  Reconstruction tilted = grid_;
  tilted.Transform(ref_from_model_);
  // Replaces the fixture's input, so the Align calls below work on the tilted model. refs.txt
  // still matches it, since both come from ref_from_model_.
  input_ = WriteModel(tilted, dir_, "tilted");
  // No reference is given, because the plane is found from the model itself. The result must lie
  // in z = 0 with its centroid at the origin.
  RunResult r = Align("plane", {"--alignment_type", "Plane", "--alignment_max_error", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Reconstruction plane = ReadModel(dir_ / "plane");
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& [id, point] : plane.Points3D()) {
    EXPECT_NEAR(point.xyz.z(), 0, 1e-6);
    centroid += point.xyz;
  }
  EXPECT_LT(centroid.norm(), 1e-6);

  // The reference positions of the untilted model: merging the origins moves
  // the first reference image exactly onto its position.
  r = Align("merged", {"--alignment_type", "plane", "--alignment_max_error", "1",
                       "--ref_images_path", (dir_ / "refs.txt").string(), "--ref_is_gps", "0",
                       "--merge_image_and_ref_origins", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Reconstruction merged = ReadModel(dir_ / "merged");
  const Eigen::Vector3d first_ref = ref_from_model_ * grid_.Image(1).ProjectionCenter();
  EXPECT_LT((merged.FindImageWithName("img1.jpg")->ProjectionCenter() - first_ref).norm(), 1e-6);
}

TEST_F(ModelAlignerTest, Refusals) {
  exe_test::WriteFile(dir_ / "two.txt", "img1.jpg 0 0 0\nimg2.jpg 1 0 0\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The trailing space in the first case checks that the type is not trimmed. Two references are
  // too few, as two point pairs leave the rotation about their connecting line open.
  const std::vector<Case> cases = {
      {{"--alignment_type", "enu ", "--alignment_max_error", "1"}, "Invalid `alignment_type`"},
      {{"--alignment_type", "plane"}, "You must provide a maximum alignment error > 0"},
      {{"--alignment_max_error", "1"}, "One of the following arguments must be specified"},
      {{"--alignment_max_error", "1", "--database_path", (dir_ / "x.db").string(),
        "--ref_images_path", (dir_ / "refs.txt").string()},
       "Use location file or database, not both"},
      {{"--alignment_max_error", "1", "--ref_images_path", (dir_ / "two.txt").string(),
        "--ref_is_gps", "0"},
       "Cannot align with insufficient reference locations."},
      {{"--alignment_max_error", "1", "--database_path", (dir_ / "x.db").string()},
       "Database file does not exist: " + (dir_ / "x.db").string()},
  };
  for (const Case& c : cases) {
    const RunResult r = Align("refused", c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "refused"));
  }
  // Opening a database can create its file, as the ENU test below relies on. The path must
  // therefore be tested for existence first, or a mistyped name would leave an empty database
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "x.db"));
}


TEST(ConvertAlignmentCoordinates, GpsToEcefOrEnuAndCartesianAsIs) {
  const std::vector<Eigen::Vector3d> lla = {Eigen::Vector3d(47, 8, 100),
                                            Eigen::Vector3d(47.001, 8.002, 90)};
  const GPSTransform gps(GPSTransform::WGS84);
  const std::vector<Eigen::Vector3d> ecef = gps.EllipsoidToECEF(lla);
  EXPECT_EQ(ConvertAlignmentCoordinates(false, "enu", lla), lla);
  EXPECT_EQ(ConvertAlignmentCoordinates(true, "custom", lla), ecef);
  // Only the exact type enu yields local coordinates; enu-plane gets ECEF like the other types.
  EXPECT_EQ(ConvertAlignmentCoordinates(true, "enu-plane", lla), ecef);
  const std::vector<Eigen::Vector3d> enu = ConvertAlignmentCoordinates(true, "enu", lla);
  ASSERT_EQ(enu.size(), 2u);
  // The first position defines the local frame and so maps to the origin, including its altitude
  // of 100.
  EXPECT_LT(enu[0].norm(), 1e-9);
  // 0.002 degrees of longitude at latitude 47 is about 150 m, and 0.001 degrees of latitude about
  // 110 m. Swapping latitude and longitude or the two output axes is not caught by these bounds
  // alone.
  EXPECT_GT(enu[1].x(), 100);  // east
  EXPECT_GT(enu[1].y(), 100);  // north
  // There is no first position to take as the origin, so the empty list must be handled
  // separately.
  EXPECT_TRUE(ConvertAlignmentCoordinates(true, "enu", {}).empty());
}

TEST_F(ModelAlignerTest, ToGpsPriorsOfADatabaseInEnu) {
  // ENU targets with the first image at the origin, stated as GPS priors.
  const GPSTransform gps(GPSTransform::WGS84);
  const std::vector<image_t> image_ids = grid_.RegImageIds();
  const Eigen::Vector3d origin = ref_from_model_ * grid_.Image(image_ids[0]).ProjectionCenter();
  std::vector<Eigen::Vector3d> enu;
  for (const image_t image_id : image_ids) {
    // Subtracting the first centre puts the first target at the origin. The command takes its ENU
    // frame from the first prior, so only then does it arrive at the same coordinates.
    enu.push_back(ref_from_model_ * grid_.Image(image_id).ProjectionCenter() - origin);
  }
  const std::vector<Eigen::Vector3d> lla = gps.ENUToEllipsoid(enu, 47, 8, 0);
  const fs::path database_path = dir_ / "priors.db";
  {
    // The inner scope closes the database before the command opens the same file.
    Database database(database_path);
    const camera_t camera_id = database.WriteCamera(
        Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kPinhole, 500, 640, 480));
    // Images are written in the order of image_ids, so the first prior in the database is the one
    // at the ENU origin.
    for (size_t i = 0; i < image_ids.size(); ++i) {
      Image image;
      image.SetName(grid_.Image(image_ids[i]).Name());
      image.SetCameraId(camera_id);
      PosePrior prior;
      prior.position = lla[i];
      // With GPS input each prior must be marked as WGS84, otherwise the command refuses the
      // database.
      prior.coordinate_system = PosePrior::WGS84;
      database.WritePosePrior(database.WriteImage(image), prior);
    }
  }
  const RunResult r = Align("enu", {"--database_path", database_path.string(), "--alignment_type",
                                    "ENU", "--alignment_max_error", "0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Converting Alignment Coordinates from GPS (lat/lon/alt) to ENU."));
  const Reconstruction aligned = ReadModel(dir_ / "enu");
  for (size_t i = 0; i < image_ids.size(); ++i) {
    // The tolerance is wider than in the Cartesian tests, since the targets go from ENU to
    // latitude and longitude and back through ECEF before the fit.
    EXPECT_LT((aligned.Image(image_ids[i]).ProjectionCenter() - enu[i]).norm(), 1e-3) << i;
  }
}

}  // namespace
}  // namespace sfmkit
