/*
 * Tests the mapper command and its GPS reference loader on small scenes with a known answer. The
 * fixture gives each test a scratch folder, writes a synthetic scene into a database there, and
 * runs the command with fixed thread counts. The tests then read the model back and compare it
 * with the truth: in metres when GPS positions were given, otherwise after the free choice of
 * scale and frame is taken out. The last test builds its database with the program's own commands
 * from rendered images, so there the order of the commands matters.
 */
#include "sfmkit/exe/hsfm.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::RunQuendar;
using exe_test::RunResult;
using testing::HasSubstr;

// Kept in sorted order because two tests compare it as a whole with a folder listing. That
// comparison also fails on an extra file, such as an origin file in a run without GPS positions.
const std::vector<std::string> kModelFiles = {"cameras.bin", "frames.bin", "images.bin",
                                              "points3D.bin", "rigs.bin"};

class HsfmCommandTest : public testutil::ScratchDirTest {
 protected:
  // The command line takes strings, while the scratch folder hands out paths.
  std::string P(const std::string& name) const { return Path(name).string(); }

  // Runs the command and returns its status and output without judging them, so each test states
  // its own expectation. The output folder is left to the caller, because the command refuses one
  // that does not exist.
  RunResult Mapper(const std::string& database, const std::string& output,
                   const std::vector<std::string>& more = {}) const {
    // The images folder must exist; the scenes have no image files.
    fs::create_directories(Path("images"));
    // Small fixed worker and thread counts keep the load of a test independent of the machine it
    // runs on.
    std::vector<std::string> args = {"dorvik_mapper", "--database_path", database,
                                     "--image_path", P("images"), "--output_path", output,
                                     "--num_workers", "2", "--max_num_threads", "4"};
    args.insert(args.end(), more.begin(), more.end());
    return RunQuendar(args);
  }

  // A synthetic scene written into the folder's "database.db".
  MapperScene WriteSceneDatabase(int num_frames, int num_points,
                                 MapperSceneLayout layout = MapperSceneLayout::kRing) const {
    MapperSceneOptions options;
    options.layout = layout;
    options.num_frames = num_frames;
    options.num_points = num_points;
    MapperScene scene = MakeMapperScene(options);
    // The handle is local to this function, so it is gone before the caller starts the command on
    // the same file.
    Database database(P("database.db"));
    WriteMapperSceneDatabase(scene, {}, &database);
    return scene;
  }
};

// The GPS reference file: positions into the database's pose priors, in the
// origin's ENU frame; a name listed twice counts twice with the later line
// winning, lines that are not seven fields and names the database lacks are
// skipped with their warnings.
TEST_F(HsfmCommandTest, ReferencePositionsBecomeCartesianEnuPriors) {
  const MapperScene scene = WriteSceneDatabase(3, 60);
  const std::string db = P("database.db");
  const std::string name1 = scene.truth.Image(1).Name();
  const std::string name2 = scene.truth.Image(2).Name();
  // The first reference line sits exactly at this origin, so if it won over the later line the
  // stored position would be zero and the checks below would fail.
  const EnuOrigin origin(47.0, 8.0, 400.0);
  // Four data lines: name1 is valid, name2 has only three fields, missing.jpg is valid but not in
  // the database, and name1 comes again with other values. A comment line and an empty line are
  // mixed in as well.
  const std::string ref = WriteText(
      "ref.txt", "# name lat lon alt std_e std_n std_u\n\n" + name1 +
                     " 47.0 8.0 400.0 1 1 2\n" + name2 + " 47.0 8.0\n" +
                     "missing.jpg 47.0 8.0 400 1 1 1\n" + name1 +
                     " 47.0001 8.0 410.0 0.5 0.5 1\n");
  // The capture has to exist before the call, or the warnings would be missed.
  testutil::LogCapture log;
  // Both name1 lines count, and the short line and the unknown name do not, which gives 2.
  EXPECT_EQ(LoadGpsReferenceIntoPosePriors(ref, db, origin), 2u);
  const std::vector<std::string> messages = log.Messages();
  EXPECT_THAT(messages, testing::Contains(HasSubstr(
                            "Skipping GPS reference line that is not 'name lat lon alt std_e "
                            "std_n std_u': " + name2)));
  EXPECT_THAT(messages, testing::Contains("Image not found in database: missing.jpg"));
  EXPECT_THAT(messages, testing::Contains("=> Updated 2 pose priors in database"));

  Database database(db);
  const PosePrior prior = database.ReadPosePrior(1);
  EXPECT_EQ(prior.coordinate_system, PosePrior::CARTESIAN);
  const Eigen::Vector3d expected = origin.EllipsoidToEnu({{47.0001, 8.0, 410.0}})[0];
  EXPECT_LT((prior.position - expected).norm(), 1e-6);
  EXPECT_NEAR(prior.position.y(), 11.1, 0.1);  // 0.0001 degree of latitude north
  // The later line states std_u = 1, so the variance is 1. The first line's value of 2 would have
  // left 4 here, which shows that the covariance was replaced along with the position.
  EXPECT_NEAR(prior.position_covariance(2, 2), 1.0, 1e-3);
  // The name2 line was dropped while reading, so that image must not have received a prior from
  // its partial fields.
  EXPECT_FALSE(database.ExistsPosePrior(2));
}

// A database written from the truth, with GPS reference positions of the
// true centres: the priors are rewritten, the model comes out in metres in
// the ENU frame of the origin, which is written beside it.
TEST_F(HsfmCommandTest, ReferencePositionsGiveAMetricModelAndItsOrigin) {
  const MapperScene scene = WriteSceneDatabase(20, 1200, MapperSceneLayout::kGrid);
  const std::string db = P("database.db");
  const Eigen::Vector3d origin(46.5, 7.25, 600.0);
  std::ostringstream ref;
  // Twelve significant digits leave ten decimals on a latitude such as 46.5, far below a
  // millimetre on the ground. The default of six would round to about 10 metres and ruin the
  // comparison.
  ref.precision(12);
  for (const image_t image_id : scene.truth.RegImageIds()) {
    const Image& image = scene.truth.Image(image_id);
    const Eigen::Vector3d lla = WorldToLatLonAlt(origin, image.ProjectionCenter());
    // The small stated deviations, 2 cm across and 5 cm in height, tell the mapper to hold the
    // model closely to these positions.
    ref << image.Name() << " " << lla.x() << " " << lla.y() << " " << lla.z() << " 0.02 0.02 0.05\n";
  }
  const std::string ref_path = WriteText("ref.txt", ref.str());
  fs::create_directories(Path("sparse"));

  const RunResult run = Mapper(db, P("sparse"), {"--ref_images_path", ref_path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("=> Updated 20 pose priors in database"));
  // The trailing space after 20 is part of the match, so a count such as 200 would not pass.
  EXPECT_THAT(run.err, HasSubstr("dorvik prior residuals: n=20 "));
  for (const std::string& name : kModelFiles) EXPECT_TRUE(fs::exists(Path("sparse/" + name)));
  ASSERT_TRUE(fs::exists(Path("sparse/enu_origin.txt")));

  Reconstruction model;
  model.ReadBinary(P("sparse"));
  EXPECT_EQ(model.NumRegImages(), 20u);
  const MapperSceneComparison comparison = CompareWithTruth(scene, model);
  // The scale is checked against 1 because the priors are in metres. Without them the size of a
  // model made from images alone is arbitrary, which is why the sixty view test does not check it.
  EXPECT_NEAR(comparison.scale, 1.0, 0.01);
  EXPECT_LT(comparison.max_centre_error, 0.01);
}

// Sixty views from a database written from the truth, through the command.
TEST_F(HsfmCommandTest, SixtyViewsFromTheTruthGiveAModelOfEveryView) {
  const MapperScene scene = WriteSceneDatabase(60, 3000);
  const std::string db = P("database.db");
  fs::create_directories(Path("sparse"));
  const RunResult run = Mapper(db, P("sparse"));
  ASSERT_EQ(run.status, 0) << run.err;
  // No reference file was given, so the exact listing also shows that no origin file was written.
  EXPECT_EQ(exe_test::ListDir(Path("sparse")), kModelFiles);
  Reconstruction model;
  model.ReadBinary(P("sparse"));
  EXPECT_EQ(model.NumRegImages(), 60u);
  EXPECT_LT(hsfm::MeanReprojectionError(model), 1.0);
  const MapperSceneComparison comparison = CompareWithTruth(scene, model);
  std::printf("sixty views: largest rotation error %.4f deg, centre error %.5f of the scene size\n",
              comparison.max_rotation_error_deg, comparison.max_centre_error);
  EXPECT_LT(comparison.max_rotation_error_deg, 0.5);
  EXPECT_LT(comparison.max_centre_error, 0.01);
}

// The real chain on twelve rendered views: database, features and matches on
// the CPU Vulkan device, then the mapper.
TEST_F(HsfmCommandTest, TwelveRenderedViewsGiveAModelOfEveryView) {
  // The demo program writes the images, the camera configuration and the true cameras into the
  // scratch folder; the later steps read them from there. Its output is discarded, so only the
  // exit status tells of a failure.
  const std::string cmd = std::string(DEMO_VIEWS_PATH) + " " + exe_test::ShellQuote(P("")) +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string db = P("database.db");
  // Passed as an environment setting to the extractor and the matcher alone; the other commands
  // here run without it.
  const std::string gpu = "CORVANE_ALLOW_CPU_GPU=1 ";
  // Each command reads what the one before it left in the database, so every status is asserted at
  // once. Going on after a failure would only report a misleading error further down.
  RunResult r = RunQuendar({"database_creator", "--database_path", db});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunQuendar({"feature_extractor", "--database_path", db, "--image_path", P("images"),
                  "--camera_config_path", P("camera_config.json"),
                  // Fewer features keep the matching on the CPU device short.
                  "--SiftExtraction.max_num_features", "1500"},
                 "env " + gpu);
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunQuendar({"exhaustive_matcher", "--database_path", db}, "env " + gpu);
  ASSERT_EQ(r.status, 0) << r.err;
  fs::create_directories(Path("sparse"));
  r = Mapper(db, P("sparse"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("=> Wrote reconstruction with 12 images"));
  EXPECT_EQ(exe_test::ListDir(Path("sparse")), kModelFiles);

  Reconstruction model;
  model.ReadBinary(P("sparse"));
  EXPECT_EQ(model.NumRegImages(), 12u);
  EXPECT_LT(hsfm::MeanReprojectionError(model), 1.0);

  // The true cameras: name, centre, cam_from_world rotation (w x y z).
  std::ifstream file(Path("true_cameras.txt"));
  std::string name;
  double values[7];
  Eigen::Matrix3Xd src(3, 0), dst(3, 0);
  std::vector<Eigen::Quaterniond> model_rotations, true_rotations;
  // Eight fields make one camera: the name, three for the centre and four for the rotation. The
  // loop stops at the first incomplete record, and the count check after it catches a file that
  // ended early.
  while (file >> name >> values[0] >> values[1] >> values[2] >> values[3] >> values[4] >>
         values[5] >> values[6]) {
    const Image* image = model.FindImageWithName(name);
    ASSERT_NE(image, nullptr) << name;
    // Column i of src and dst and entry i of the rotation lists must describe the same camera, so
    // all four grow together.
    src.conservativeResize(3, src.cols() + 1);
    dst.conservativeResize(3, dst.cols() + 1);
    src.col(src.cols() - 1) = image->ProjectionCenter();
    dst.col(dst.cols() - 1) = Eigen::Vector3d(values[0], values[1], values[2]);
    model_rotations.push_back(image->CamFromWorld().rotation);
    // This Eigen constructor takes w first, which matches the order in the file.
    true_rotations.push_back(Eigen::Quaterniond(values[3], values[4], values[5], values[6]));
  }
  ASSERT_EQ(src.cols(), 12);
  // The model has its own scale, rotation and position, so the best similarity from model to truth
  // is fitted first. What is left after it is real error.
  const Eigen::Matrix4d true_from_model = Eigen::umeyama(src, dst, true);
  // The upper left block is scale times rotation, and a rotation's columns have length 1, so the
  // length of one column is the scale.
  const double scale = true_from_model.topLeftCorner<3, 3>().col(0).norm();
  const Eigen::Matrix3d rotation = true_from_model.topLeftCorner<3, 3>() / scale;
  // The largest distance between two true centres serves as the unit for the centre error, which
  // makes the limit independent of the scene's size: 0.02 means 2 percent of it.
  double spread = 0;
  for (Eigen::Index i = 0; i < dst.cols(); ++i) {
    for (Eigen::Index j = 0; j < dst.cols(); ++j) {
      spread = std::max(spread, (dst.col(i) - dst.col(j)).norm());
    }
  }
  double max_centre_error = 0;
  double max_rotation_error = 0;
  for (Eigen::Index i = 0; i < src.cols(); ++i) {
    const Eigen::Vector3d aligned =
        true_from_model.topLeftCorner<3, 3>() * src.col(i) + true_from_model.topRightCorner<3, 1>();
    max_centre_error = std::max(max_centre_error, (aligned - dst.col(i)).norm() / spread);
    // The model rotation takes model axes to camera axes, so multiplying by the transposed
    // alignment makes it start from the true axes. Multiplying by the transposed true rotation
    // then leaves the identity when both agree.
    const Eigen::Quaterniond difference(model_rotations[static_cast<size_t>(i)].toRotationMatrix() *
                                        rotation.transpose() *
                                        true_rotations[static_cast<size_t>(i)].toRotationMatrix().transpose());
    // A quaternion and its negative are the same rotation, so the absolute value of w picks the
    // smaller angle. atan2 stays accurate near zero, where an arc cosine of w would lose digits.
    max_rotation_error = std::max(
        max_rotation_error,
        2.0 * std::atan2(difference.vec().norm(), std::abs(difference.w())) * 180.0 / M_PI);
  }
  RecordProperty("max_rotation_error_deg", std::to_string(max_rotation_error));
  RecordProperty("max_centre_error_of_spread", std::to_string(max_centre_error));
  std::printf("twelve views: largest rotation error %.4f deg, centre error %.5f of the spread\n",
              max_rotation_error, max_centre_error);
  EXPECT_LT(max_rotation_error, 1.0);
  EXPECT_LT(max_centre_error, 0.02);
}

}  // namespace
}  // namespace sfmkit
