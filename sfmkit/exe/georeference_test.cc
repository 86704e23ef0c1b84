/*
 * Runs five georeferencing commands end to end through RunQuendar and checks exit status, log text
 * and the files they write. The fixture owns one synthetic scene that stands as the truth; each
 * test writes a copy of it, in most cases moved by a known similarity, together with GCP, GPS or
 * target files computed from the unmoved truth. A command that works must therefore undo the move,
 * and its result can be compared with the truth in metres. All files live in the fixture's scratch
 * directory, while the scene itself is shared by the tests and must stay unchanged.
 */
#include "sfmkit/exe/georeference.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/exe/test_utils.h"
#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/geometry/gcp_reader.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/misc.h"

namespace sfmkit::exe_test {
namespace {

namespace fs = std::filesystem;

// Splits at newlines and keeps blank lines inside the text, but a final newline adds no empty
// entry: "a\n\nb\n" gives three entries. The line counts in the tests rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Runs of blanks count as one separator, so no field is ever empty and an empty line gives an
// empty vector. Expected rows can thus be written as one spaced string and compared whole.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream stream(line);
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}

// The rows of a report (non-comment lines) keyed by their first field.
std::map<std::string, std::vector<std::string>> Rows(const std::string& text) {
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::string& line : Lines(text)) {
    // The emptiness test must come first, because Fields of an empty line has no element 0. A
    // repeated id overwrites the earlier row, so the size of the result counts distinct ids and
    // not report lines.
    if (!line.empty() && line[0] != '#') rows[Fields(line)[0]] = Fields(line);
  }
  return rows;
}

size_t NumCommentLines(const std::string& text) {
  size_t n = 0;
  // Adds the truth value of the whole condition, 1 for a comment line and 0 otherwise.
  for (const std::string& line : Lines(text)) n += !line.empty() && line[0] == '#';
  return n;
}

// One ground control point of the fixture: its true ENU position, the
// survey's standard deviation and which images carry a pick.
struct GcpSpec {
  std::string id;
  Eigen::Vector3d enu;
  // Written to all three survey deviation columns of GcpFile. The default goes to the points the
  // commands report as hard-anchored; G5 overrides it with 0.05 and is the one reported as soft.
  double sigma = 0.005;
  // Every `stride`-th image that sees the point, at most `max_picks`.
  int stride = 3;
  // Must be at least 1: Picks compares for equality after adding a pick, so a limit of 0 would
  // never match and the picks would be unbounded.
  int max_picks = 6;
  // Picks in images the model does not hold.
  bool missing_images = false;
};

// The truth of a 20-image ring in the ENU frame of a fixed origin, and the
// model handed to the commands: the truth moved by a known similarity.
class GeoreferenceCommandTest : public ::testing::Test {
 protected:
  // Googletest calls this once before the first test of the suite, so the scene is built a single
  // time. Anything that alters a model has to work on a copy, or later tests would see a changed
  // truth.
  static void SetUpTestSuite() {
    MapperSceneOptions options;
    options.num_frames = 20;
    options.num_points = 300;
    options.pixel_noise = 0.5;
    scene_ = new MapperScene(MakeMapperScene(options));
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }

  // Hands out a const reference, so a test that wants to change the model must copy it first, as
  // Moved does.
  const Reconstruction& truth() const { return scene_->truth; }

  // The scale of 0.3 means that points 10 m apart in the truth lie 3 units apart in the input
  // model. With scale, rotation and shift all far from identity, a command that skipped its
  // alignment could not meet the centimetre tolerances below.
  Sim3d MovedFromTruth() const {
    return Sim3d(0.3,
                 Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())),
                 Eigen::Vector3d(5, -3, 2));
  }

  Reconstruction Moved() const {
    // This copy keeps the shared scene intact; Transform then changes the copy in place.
    Reconstruction moved = truth();
    moved.Transform(MovedFromTruth());
    return moved;
  }

  Eigen::Vector3d LatLonAlt(const Eigen::Vector3d& enu) const {
    // Goes from the local frame to ECEF and from there to the ellipsoid, the reverse of what a
    // reader of the files has to do. The conversion takes a list of points, hence the one-element
    // list and the [0].
    return GPSTransform(GPSTransform::WGS84).ECEFToEllipsoid({origin_.ToEcefTransform(enu)})[0];
  }

  // Projects the point with the true cameras, so the picks are exact apart from the rounding when
  // they are written. Images come in the order of RegImageIds, which makes the chosen picks
  // repeatable.
  std::vector<GcpObservation> Picks(const GcpSpec& spec) const {
    std::vector<GcpObservation> picks;
    int seen = 0;
    for (const image_t image_id : truth().RegImageIds()) {
      const Image& image = truth().Image(image_id);
      const Camera& camera = truth().Camera(image.CameraId());
      const Eigen::Vector3d cam = image.CamFromWorld() * spec.enu;
      // A point on or behind the camera plane has no valid image, so it is dropped before
      // projection.
      if (cam.z() <= 0) continue;
      const std::optional<Eigen::Vector2d> xy = camera.ImgFromCam(cam);
      // The bounds are half open: x = 0 is inside and x = width is outside. The projection itself
      // may also yield no pixel, which has to be tested before xy is read.
      if (!xy || xy->x() < 0 || xy->y() < 0 || xy->x() >= camera.width ||
          xy->y() >= camera.height) {
        continue;
      }
      // The counter moves on for images that see the point and not for the others, since those
      // have left the loop by now. With stride 3 the visible images 0, 3, 6 and so on are taken,
      // and six picks need at least 16 visible images.
      if (seen++ % spec.stride != 0) continue;
      // The counter has already been raised here, so a stride of 1 names the picks missing1.jpg,
      // missing2.jpg, missing3.jpg. The pixels remain real projections; only the names fail to
      // match the model.
      picks.push_back(
          {spec.missing_images ? "missing" + std::to_string(seen) + ".jpg" : image.Name(), *xy});
      if (static_cast<int>(picks.size()) == spec.max_picks) break;
    }
    return picks;
  }

  // The GCP file of the specs: 10 columns with the survey, or 4.
  std::string GcpFile(const std::string& name, const std::vector<GcpSpec>& specs,
                      bool world = true) const {
    // The survey is repeated on each pick row of a GCP, so a point that no image sees leaves no
    // trace in the file. Twelve decimals of a degree are about 0.1 micrometre on the ground, which
    // keeps rounding far below the tightest tolerance used here, 1e-4.
    std::string text = "# id image x y [lat lon alt std_e std_n std_u]\n";
    for (const GcpSpec& spec : specs) {
      const Eigen::Vector3d lla = LatLonAlt(spec.enu);
      for (const GcpObservation& pick : Picks(spec)) {
        char line[512];
        if (world) {
          std::snprintf(line, sizeof(line), "%s %s %.6f %.6f %.12f %.12f %.6f %g %g %g\n",
                        spec.id.c_str(), pick.image_name.c_str(), pick.pixel.x(), pick.pixel.y(),
                        lla.x(), lla.y(), lla.z(), spec.sigma, spec.sigma, spec.sigma);
        } else {
          std::snprintf(line, sizeof(line), "%s %s %.6f %.6f\n", spec.id.c_str(),
                        pick.image_name.c_str(), pick.pixel.x(), pick.pixel.y());
        }
        text += line;
      }
    }
    return dir_.WriteText(name, text);
  }

  // The 7-column target list.
  std::string TargetFile(const std::string& name, const std::vector<GcpSpec>& specs) const {
    // One row per point without any pick, and with fixed deviations in place of the sigma of the
    // spec. A point that no image sees can therefore still be a target.
    std::string text;
    for (const GcpSpec& spec : specs) {
      const Eigen::Vector3d lla = LatLonAlt(spec.enu);
      char line[256];
      std::snprintf(line, sizeof(line), "%s %.12f %.12f %.6f 0.01 0.01 0.02\n", spec.id.c_str(),
                    lla.x(), lla.y(), lla.z());
      text += line;
    }
    return dir_.WriteText(name, text);
  }

  // The GPS reference file of the true camera centres.
  std::string GpsFile(const std::string& name) const {
    // Lists all 20 images of the truth, also when the model under test holds only 18 of them. The
    // positions are exact; the last three columns merely declare a deviation.
    std::string text = "# name lat lon alt std_e std_n std_u\n";
    for (const image_t image_id : truth().RegImageIds()) {
      const Image& image = truth().Image(image_id);
      const Eigen::Vector3d lla = LatLonAlt(image.ProjectionCenter());
      char line[256];
      std::snprintf(line, sizeof(line), "%s %.12f %.12f %.6f 0.05 0.05 0.1\n", image.Name().c_str(),
                    lla.x(), lla.y(), lla.z());
      text += line;
    }
    return dir_.WriteText(name, text);
  }

  // Four well-surveyed ground points, one loosely surveyed point on the
  // wall, one far point seen at a small angle, and one with two picks.
  std::vector<GcpSpec> StandardGcps() const {
    // The order matters, because tests pick entries by index: 0 to 4 are G1 to G5, 5 is FAR and 6
    // is TWO. The expected "5 / 6 GCPs" follow from this list: seven points, less TWO, which the
    // reader drops, leave six, and FAR fails the angle test.
    return {{"G1", {4, 0, 0.05}},
            {"G2", {0, 4, 0}},
            {"G3", {-4, 0, 0}},
            {"G4", {0, -4, 0.02}},
            {"G5", {2.1, 2.1, 1.5}, 0.05},
            {"FAR", {-300, 0, 1.2}, 0.005, 1, 3},
            {"TWO", {1, 1, 0}, 0.005, 3, 2}};
  }

  std::string MovedModelPath() { return WriteModel(Moved(), dir_.path(), "moved"); }

  // The moved model without its last two frames, whose focal length is
  // `focal_scale` times the truth.
  std::string PartialModelPath(double focal_scale = 1.0) {
    Reconstruction model = Moved();
    // The ids are copied before the first frame is removed, so the indices from the end still name
    // the last two frames of the full model.
    const std::vector<frame_t> frames = model.RegFrameIds();
    model.DeRegisterFrame(frames[frames.size() - 1]);
    model.DeRegisterFrame(frames[frames.size() - 2]);
    model.PruneUnregistered();
    // The first parameter is the focal length of the fixture's SIMPLE_RADIAL camera: 1000 * 1.03
    // gives the 1030 expected in the log. The default factor of 1.0 leaves the value bit for bit
    // the same, which the exact comparison of intrinsics needs.
    for (auto& [camera_id, camera] : model.Cameras()) camera.params[0] *= focal_scale;
    return WriteModel(model, dir_.path(), "partial");
  }

  // The feature database of the truth, every image with its WGS84 position
  // as a prior (so the two images the partial model lacks keep theirs).
  std::string DatabasePath() {
    const std::string path = dir_.Path("database.db").string();
    // The handle is local, so the database is closed before the path reaches a command.
    Database database(path);
    MapperSceneDatabaseOptions options;
    options.pose_priors = true;
    options.prior_position_stddev = 0.5;
    // Has to equal origin_, or the priors would describe other places than the GPS file does.
    options.wgs84_origin = Eigen::Vector3d(46.5, 6.6, 400);
    WriteMapperSceneDatabase(*scene_, options, &database);
    return path;
  }

  // Shared by all tests of the suite and owned by the set-up and tear-down pair above.
  static MapperScene* scene_;
  // Latitude, longitude in degrees and altitude in metres of the truth's frame. The same numbers
  // appear in the expected log and report lines and in DatabasePath, so they must change together.
  const EnuOrigin origin_{46.5, 6.6, 400};
  // Googletest builds a new fixture object for each test, so every test has its own directory and
  // equal file names in two tests do not clash.
  ScratchDir dir_;
};

MapperScene* GeoreferenceCommandTest::scene_ = nullptr;

// Checks the result in three independent ways: camera centres against the truth, GCPs triangulated
// again from the written model, and intrinsics for exact equality. No refinement flag is given, so
// the log must say that intrinsics refinement was switched off.
TEST_F(GeoreferenceCommandTest, GeoregistrationAnchorsTheModelToTheSurvey) {
  const std::string input = MovedModelPath();
  const std::string gcps = GcpFile("gcps.txt", StandardGcps());
  const fs::path out = dir_.Path("out");
  fs::create_directory(out);
  const std::string csv = dir_.Path("poses.csv").string();
  const RunResult run = RunQuendar({"gcp_georegistration", "--input_path", input, "--output_path",
                                    out.string(), "--gcp_path", gcps, "--gps_export_path", csv});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "Disabling intrinsics refinement for the GCP bundle"));
  EXPECT_TRUE(Contains(
      run.err, "=> GCP georegistration residuals (IN-SAMPLE, not an accuracy estimate): rmse="));
  EXPECT_TRUE(Contains(run.err,
                       "=> GCP georegistration done: 5 / 6 GCPs used (4 hard-anchored, 1 soft); "
                       "reconstruction written to " +
                           out.string()))
      << run.err;
  // Comparing the full listing, not just looking for the expected names, also catches a temporary
  // file left behind.
  EXPECT_EQ(ListDir(out), (std::vector<std::string>{"cameras.bin", "enu_origin.txt", "frames.bin",
                                                    "images.bin", "points3D.bin", "rigs.bin"}));

  // Camera centres against the truth, through each side's origin.
  const Reconstruction result = ReadModel(out);
  // Without a pinned origin the command picks its own, so local coordinates of the two models are
  // not comparable. Both sides are taken to ECEF through their own origin, where a difference is a
  // distance in metres.
  const std::optional<EnuOrigin> result_origin = ReadEnuOrigin(out.string());
  ASSERT_TRUE(result_origin.has_value());
  double worst = 0;
  for (const image_t image_id : truth().RegImageIds()) {
    const Image& true_image = truth().Image(image_id);
    const Image* image = result.FindImageWithName(true_image.Name());
    ASSERT_NE(image, nullptr);
    worst = std::max(worst, (result_origin->ToEcefTransform(image->ProjectionCenter()) -
                             origin_.ToEcefTransform(true_image.ProjectionCenter()))
                                .norm());
  }
  EXPECT_LT(worst, 0.03);
  // The used GCPs re-triangulate onto their survey.
  std::vector<Gcp> read;
  bool has_world = false;
  // Reading with the origin of the result puts the survey into the frame of the written model, so
  // triangulated and surveyed positions can be subtracted directly.
  ASSERT_TRUE(ReadGcpFile(gcps, *result_origin, &read, &has_world));
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics(read, result, &diagnostics);
  for (size_t i = 0; i < read.size(); ++i) {
    // FAR lies about 300 m away with nearly parallel rays, so its depth is weakly determined and
    // the 2 cm bound would not be fair. TWO needs no such exception because the reader has dropped
    // it.
    if (read[i].id == "FAR") continue;
    ASSERT_TRUE(diagnostics[i].triangulated) << read[i].id;
    EXPECT_LT((diagnostics[i].xyz - read[i].enu).norm(), 0.02) << read[i].id;
  }
  // Intrinsics never change.
  for (const auto& [camera_id, camera] : truth().Cameras()) {
    EXPECT_EQ(result.Camera(camera_id).params, camera.params);
  }
  // The pose table: three comment lines, one row per image without errors.
  const std::vector<std::string> lines = Lines(ReadFile(csv));
  ASSERT_EQ(lines.size(), 3 + truth().NumRegImages());
  for (size_t i = 3; i < lines.size(); ++i) {
    // The last six characters are three commas, each with a blank after it, which is how three
    // empty error fields end a row.
    EXPECT_EQ(lines[i].substr(lines[i].size() - 6), ", , , ") << lines[i];
  }
}

// With the truth's own origin pinned, the output must land in the truth's local frame, so centres
// are compared without the detour through ECEF. The three refinement flags are off already, hence
// the log must not claim to have disabled anything.
TEST_F(GeoreferenceCommandTest, GeoregistrationRepeatsAPinnedOrigin) {
  const std::string input = MovedModelPath();
  const fs::path pin = dir_.Path("pin");
  fs::create_directory(pin);
  origin_.WriteEnuOrigin(pin.string());
  const fs::path out = dir_.Path("out");
  fs::create_directory(out);
  const RunResult run = RunQuendar(
      {"gcp_georegistration", "--input_path", input, "--output_path", out.string(), "--gcp_path",
       GcpFile("gcps.txt", StandardGcps()), "--enu_origin_path", pin.string(),
       "--BundleAdjustment.refine_focal_length", "0", "--BundleAdjustment.refine_extra_params", "0",
       "--BundleAdjustment.refine_principal_point", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(Contains(run.err, "Disabling intrinsics refinement"));
  EXPECT_TRUE(Contains(
      run.err, "=> Using pinned ENU origin (lat, lon, alt): 46.500000000, 6.600000000, 400.0000"));
  // The origin file must come out byte for byte the same, so that repeated runs share one frame
  // exactly.
  EXPECT_EQ(ReadFile(out / "enu_origin.txt"), ReadFile(pin / "enu_origin.txt"));
  const Reconstruction result = ReadModel(out);
  for (const image_t image_id : truth().RegImageIds()) {
    EXPECT_LT(
        (result.Image(image_id).ProjectionCenter() - truth().Image(image_id).ProjectionCenter())
            .norm(),
        0.03);
  }
}

TEST_F(GeoreferenceCommandTest, GeoregistrationFailuresLeaveTheOutputAlone) {
  const std::string input = MovedModelPath();
  const fs::path out = dir_.Path("out");
  fs::create_directory(out);
  WriteFile(out / "keep.txt", "keep");
  const std::string file_path = dir_.WriteText("a_file", "x");
  std::vector<GcpSpec> few = StandardGcps();
  // Takes G1, G2 and FAR. Three points are read, but FAR falls below the angle threshold and two
  // remain, one short of the three needed. The list holds copies made before the assignment, so
  // reading from the same vector is fine.
  few = {few[0], few[1], few[5]};  // two usable, one at a small angle
  struct Case {
    std::string name;
    std::string output;
    std::string gcps;
    std::string message;
  };
  // The GCP files are written while this table is built, so they all exist before the first run.
  for (const Case& c : std::vector<Case>{
           {"pick-only file", out.string(), GcpFile("picks.txt", StandardGcps(), false),
            "GCP georegistration requires world coordinates (10-col format) in "},
           {"output is a file", file_path, GcpFile("gcps.txt", StandardGcps()),
            "`output_path` is not a directory"},
           {"fewer than 3 kept", out.string(), GcpFile("few.txt", few), "Check failed"}}) {
    const RunResult run = RunQuendar({"gcp_georegistration", "--input_path", input, "--output_path",
                                      c.output, "--gcp_path", c.gcps});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_TRUE(Contains(run.err, c.message)) << c.name << "\n" << run.err;
    // The marker file must be the sole entry after each refused run, which rules out both a
    // partial model and a deleted file.
    EXPECT_EQ(ListDir(out), std::vector<std::string>{"keep.txt"}) << c.name;
    EXPECT_EQ(ReadFile(file_path), "x");
  }
}

TEST_F(GeoreferenceCommandTest, TriangulationReportRowsAndThreshold) {
  const std::string input = MovedModelPath();
  std::vector<GcpSpec> specs = StandardGcps();
  // A point the cameras do see, but with picks under unknown image names. It passes the reader
  // with three picks and then has nothing to triangulate, which gives the FAILED row; eight specs
  // less TWO make the seven rows expected below.
  specs.push_back({"MISS", {0, 0, 0}, 0.005, 1, 3, true});
  const std::string with_world = GcpFile("gcps10.txt", specs);
  const std::string picks_only = GcpFile("gcps4.txt", specs, false);
  const std::string report = dir_.Path("tri.txt").string();
  const RunResult run = RunQuendar({"gcp_triangulation_report", "--input_path", input, "--gcp_path",
                                    with_world, "--output_path", report});
  ASSERT_EQ(run.status, 0) << run.err;
  // TWO is dropped by the reader; FAR is below the default threshold.
  EXPECT_TRUE(Contains(
      run.err, "=> GCP triangulation report: 5 / 7 GCPs pass 2.00 deg threshold; wrote " + report))
      << run.err;
  const std::string text = ReadFile(report);
  EXPECT_EQ(Lines(text)[0],
            "# gcp_id num_obs max_angle_deg min_angle_deg mean_angle_deg x_recon y_recon z_recon "
            "reproj_rmse_px reproj_max_px num_valid status");
  EXPECT_EQ(NumCommentLines(text), 1u);
  const auto rows = Rows(text);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows.at("MISS"), Fields("MISS 3 0 0 0 0 0 0 NaN NaN 0 FAILED"));
  const Sim3d moved_from_truth = MovedFromTruth();
  for (const GcpSpec& spec : specs) {
    if (spec.id == "TWO" || spec.id == "MISS") continue;
    const std::vector<std::string>& row = rows.at(spec.id);
    ASSERT_EQ(row.size(), 12u);
    // The status says whether the point was triangulated, not whether it passes the angle
    // threshold: FAR is OK here and yet not among the 5 of 7 that pass.
    EXPECT_EQ(row[11], "OK");
    // The text from the dot onward holds the dot and six digits, seven characters in all.
    EXPECT_EQ(row[2].substr(row[2].find('.')).size(), 7u) << "six decimals";
    // The report is in the frame of the input model, so the expected position is the true one
    // after the same move.
    const Eigen::Vector3d expected = moved_from_truth * spec.enu;
    const Eigen::Vector3d xyz(std::stod(row[5]), std::stod(row[6]), std::stod(row[7]));
    // FAR gets a looser bound because its small ray angles magnify the rounding of the pixel
    // columns.
    EXPECT_LT((xyz - expected).norm(), spec.id == "FAR" ? 1e-3 : 1e-5) << spec.id;
    EXPECT_EQ(row[10], row[1]) << "every pick reprojects";
  }
  // The pick-only file gives the same report.
  const std::string report4 = dir_.Path("tri4.txt").string();
  ASSERT_EQ(RunQuendar({"gcp_triangulation_report", "--input_path", input, "--gcp_path", picks_only,
                        "--output_path", report4})
                .status,
            0);
  // Byte equality shows that the survey columns have no influence on this report.
  EXPECT_EQ(ReadFile(report4), text);

  // A threshold exactly at G1's largest angle counts G1 as passing.
  const std::vector<std::string>& g1 = rows.at("G1");
  std::vector<Gcp> read;
  bool has_world = false;
  // The origin is arbitrary: below, only the angle and the triangulated flag are read, and the run
  // on the pick-only file has shown that the report does not depend on world coordinates.
  ASSERT_TRUE(ReadGcpFile(with_world, EnuOrigin(0, 0, 0), &read, &has_world));
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics(read, ReadModel(input), &diagnostics);
  double threshold = 0;
  size_t expected_pass = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].id == "G1") threshold = diagnostics[i].max_angle_deg;
  }
  // Counts with >=, the same inclusive rule the command is expected to apply. With a strict
  // comparison in the command G1 would drop out and the count would be one lower.
  for (const GcpDiagnostics& d : diagnostics)
    expected_pass += d.triangulated && d.max_angle_deg >= threshold;
  char fixed[64];
  std::snprintf(fixed, sizeof(fixed), "%.6f", threshold);
  EXPECT_EQ(fixed, g1[2]);
  char threshold_text[64];
  // Seventeen significant digits bring a double back exactly. The six-decimal text of the report
  // could round up past the true angle, and G1 would then fail its own threshold.
  std::snprintf(threshold_text, sizeof(threshold_text), "%.17g", threshold);
  const RunResult at =
      RunQuendar({"gcp_triangulation_report", "--input_path", input, "--gcp_path", with_world,
                  "--output_path", report, "--min_triangulation_angle_deg", threshold_text});
  ASSERT_EQ(at.status, 0);
  char expected_line[128];
  std::snprintf(expected_line, sizeof(expected_line), "%zu / 7 GCPs pass", expected_pass);
  EXPECT_TRUE(Contains(at.err, expected_line)) << at.err;

  // Failures: an unopenable report and a file whose GCPs are all dropped.
  const RunResult dir_report =
      RunQuendar({"gcp_triangulation_report", "--input_path", input, "--gcp_path", with_world,
                  "--output_path", dir_.path().string()});
  EXPECT_EQ(dir_report.status, 1);
  EXPECT_TRUE(Contains(dir_report.err, "Check failed: (out).is_open() Could not open \""));
  // The file holds just TWO, whose two picks are too few for the reader, so no GCP is left and the
  // report must not be created.
  const RunResult none =
      RunQuendar({"gcp_triangulation_report", "--input_path", input, "--gcp_path",
                  GcpFile("two.txt", {specs[6]}), "--output_path", dir_.Path("none.txt").string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.err, "No GCPs survived parsing/validation."));
  EXPECT_FALSE(fs::exists(dir_.Path("none.txt")));
}

// The modes differ in what fixes the frame: the orientation GCPs, the image positions, or nothing
// because the model is already placed. That choice decides whether a row is in-sample (column 2)
// and how the summary line is labelled.
TEST_F(GeoreferenceCommandTest, ErrorEstimationInItsThreeModes) {
  const std::string input = MovedModelPath();
  std::vector<GcpSpec> specs = StandardGcps();
  const GcpSpec miss{"MISS", {0, 0, 0}, 0.005, 1, 3, true};
  const std::string all = GcpFile("all.txt", specs);
  const std::string orientation = GcpFile("orientation.txt", {specs[0], specs[1], specs[2]});
  // G3 is in this file and in the orientation file on purpose. Three and four points with one in
  // common give the six rows expected in the second mode.
  const std::string control = GcpFile("control.txt", {specs[2], specs[3], specs[4], miss});
  const std::string report = dir_.Path("errors.txt").string();
  // The limit applies to column 7, with 1 m for FAR because of its weak depth. A failed ASSERT
  // inside the lambda leaves the lambda only, and the test goes on.
  const auto check_errors = [&](const std::string& text, double tolerance) {
    for (const auto& [id, row] : Rows(text)) {
      if (id == "MISS") {
        EXPECT_EQ(row, Fields("MISS control 0 3 NaN NaN NaN NaN 0.000000 NaN NaN FAILED"));
        continue;
      }
      ASSERT_EQ(row.size(), 12u) << id;
      EXPECT_EQ(row[11], "OK");
      EXPECT_LT(std::stod(row[7]), id == "FAR" ? 1.0 : tolerance) << id;
    }
  };

  // Onto the orientation GCPs: every row in-sample, no check point.
  RunResult run = RunQuendar({"gcp_error_estimation", "--input_path", input, "--output_path",
                              report, "--orientation_gcp_path", all});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string text = ReadFile(report);
  EXPECT_EQ(NumCommentLines(text), 5u);
  EXPECT_EQ(Lines(text)[1], "# georeference: orientation_gcp");
  EXPECT_EQ(Rows(text).size(), 6u);
  for (const auto& [id, row] : Rows(text)) EXPECT_EQ(row[2], "1") << id;
  check_errors(text, 0.01);
  EXPECT_TRUE(
      Contains(run.err, "=> GCP error summary (in-sample, NOT an accuracy estimate): rmse="));
  EXPECT_FALSE(Contains(run.err, "independent check points):"));
  EXPECT_TRUE(Contains(run.err, "=> No independent check points"));

  // Onto the reference image positions: orientation rows are check points;
  // G3, in both files, is one orientation row.
  run = RunQuendar({"gcp_error_estimation", "--input_path", input, "--output_path", report,
                    "--orientation_gcp_path", orientation, "--control_gcp_path", control,
                    "--ref_images_path", GpsFile("gps.txt")});
  ASSERT_EQ(run.status, 0) << run.err;
  text = ReadFile(report);
  EXPECT_EQ(Lines(text)[1], "# georeference: image_geo_poses");
  const auto rows = Rows(text);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.at("G3")[1], "orientation");
  EXPECT_EQ(rows.at("G4")[1], "control");
  // The alignment used camera positions and no GCP, so even the orientation points are independent
  // and their in-sample flag is 0.
  for (const auto& [id, row] : rows) EXPECT_EQ(row[2], "0") << id;
  check_errors(text, 0.01);
  EXPECT_TRUE(Contains(run.err, "=> GCP error summary (independent check points): rmse="));
  EXPECT_FALSE(Contains(run.err, "No independent check points"));

  // Already georeferenced: the truth with its origin file; six comment lines.
  const std::string truth_path = WriteModel(truth(), dir_.path(), "truth");
  // The origin file goes into the model directory, where this mode looks for it.
  origin_.WriteEnuOrigin(truth_path);
  // The reference path names a file that does not exist, so a run that succeeds proves the option
  // is ignored in this mode.
  run = RunQuendar({"gcp_error_estimation", "--input_path", truth_path, "--output_path", report,
                    "--control_gcp_path", control, "--already_georeferenced", "1",
                    "--ref_images_path", dir_.Path("never_read.txt").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  text = ReadFile(report);
  EXPECT_EQ(NumCommentLines(text), 6u);
  EXPECT_EQ(Lines(text)[2], "# ENU origin (lat, lon, alt): 46.500000000, 6.600000000, 400.0000");
  // A hundred times tighter than before: no fit takes place, and exact picks with exact cameras
  // leave little more than file rounding.
  check_errors(text, 1e-4);
  EXPECT_TRUE(Contains(run.err, "=> GCP error summary (independent (absolute)): rmse="));

  // Failures write nothing.
  fs::remove(report);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--control_gcp_path", control},
            "One of --ref_images_path or --orientation_gcp_path is required"},
           {{"--already_georeferenced", "1"},
            "At least one of --orientation_gcp_path or --control_gcp_path is required"},
           {{"--already_georeferenced", "1", "--control_gcp_path", control},
            "--already_georeferenced requires the ENU origin of the input reconstruction, but no "
            "enu_origin.txt could be read from " +
                input + "."},
           {{"--orientation_gcp_path", GcpFile("picks.txt", specs, false)},
            "--orientation_gcp_path must be a full-format (10-col) GCP file with world "
            "coordinates."},
           {{"--orientation_gcp_path", GcpFile("few.txt", {specs[0], specs[1], specs[5]})},
            "=> Failed to georeference the reconstruction onto the orientation GCPs"}}) {
    // The input is the moved model, which has no origin file beside it; the case that asks for an
    // already georeferenced model relies on that. The last case has three orientation points, but
    // FAR is seen at too small an angle, which leaves two, and two points cannot fix a similarity.
    std::vector<std::string> args = {"gcp_error_estimation", "--input_path", input, "--output_path",
                                     report};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult failed = RunQuendar(args);
    EXPECT_EQ(failed.status, 1) << c.message;
    EXPECT_TRUE(Contains(failed.err, c.message)) << failed.err;
    EXPECT_FALSE(fs::exists(report));
  }
}

TEST_F(GeoreferenceCommandTest, VisibilityFilterPredictsThePicks) {
  const std::string input = MovedModelPath();
  const std::vector<GcpSpec> specs = StandardGcps();
  // At 100 m above the scene no camera has this point in view. It must still get its header, with
  // a count of 0, instead of vanishing from the report.
  const GcpSpec above{"ABOVE", {0, 0, 100}};
  const std::string targets = TargetFile("targets.txt", {specs[0], above, specs[4]});
  const std::string report = dir_.Path("visible.txt").string();
  // Both ways to fix the frame must give the same predictions, so the same checks run for each.
  // The second run writes over the report of the first.
  for (const std::vector<std::string>& reference :
       {std::vector<std::string>{"--ref_gcp_path", GcpFile("gcps.txt", specs)},
        std::vector<std::string>{"--ref_images_path", GpsFile("gps.txt")}}) {
    std::vector<std::string> args = {
        "gcp_visibility_filter", "--input_path", input, "--gcp_path", targets,
        "--output_path",         report};
    args.insert(args.end(), reference.begin(), reference.end());
    const RunResult run = RunQuendar(args);
    ASSERT_EQ(run.status, 0) << run.err;
    if (reference[0] == "--ref_images_path") {
      EXPECT_TRUE(Contains(run.err, "=> In-memory alignment error: "));
    }
    const std::vector<std::string> lines = Lines(ReadFile(report));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "# GCP visibility report");
    EXPECT_EQ(lines[5], "# Row:     <image_name> <px> <py> <depth_m> <centrality> <score>");
    // Per target: its header, then rows in falling score, each at the true
    // projection.
    std::string current;
    double last_score = 1e9;
    std::map<std::string, size_t> counts;
    for (size_t i = 6; i < lines.size(); ++i) {
      const std::vector<std::string> fields = Fields(lines[i]);
      // A target header starts with a lone #, so the id is field 2 and the number of predicted
      // images field 8. The score limit is reset here because the falling order holds within one
      // target, not across targets.
      if (fields[0] == "#") {
        current = fields[2];
        last_score = 1e9;
        counts[current] = std::stoul(fields[8]);
        continue;
      }
      // ABOVE is expected to have no rows, so a row belongs either to G1 or to G5.
      const GcpSpec& spec = current == "G1" ? specs[0] : specs[4];
      const Image* image = truth().FindImageWithName(fields[0]);
      ASSERT_NE(image, nullptr);
      const Eigen::Vector2d expected =
          *truth().Camera(image->CameraId()).ImgFromCam(image->CamFromWorld() * spec.enu);
      EXPECT_LT((Eigen::Vector2d(std::stod(fields[1]), std::stod(fields[2])) - expected).norm(),
                1.0)
          << lines[i];
      const double score = std::stod(fields[5]);
      // Equal scores are allowed, so ties between images do not fail the test.
      EXPECT_LE(score, last_score);
      last_score = score;
    }
    EXPECT_GT(counts["G1"], 3u);
    // Must come before the next check: operator[] inserts a 0 for a missing key, so a missing
    // header would otherwise pass as a count of 0.
    EXPECT_EQ(counts.count("ABOVE"), 1u);
    EXPECT_EQ(counts["ABOVE"], 0u);
    EXPECT_TRUE(Contains(run.err, "=> GCP visibility filter: 3 GCPs, "));
  }
  const RunResult none = RunQuendar({"gcp_visibility_filter", "--input_path", input, "--gcp_path",
                                     targets, "--output_path", dir_.Path("none.txt").string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.err, "One of --ref_images_path or --ref_gcp_path is required"));
  EXPECT_FALSE(fs::exists(dir_.Path("none.txt")));
}

TEST_F(GeoreferenceCommandTest, GeoRefinementBringsTheModelOntoItsGpsPositions) {
  const std::string input = PartialModelPath();
  const std::string database = DatabasePath();
  const fs::path out = dir_.Path("out");
  fs::create_directory(out);
  const std::string csv = dir_.Path("poses.csv").string();
  const RunResult run = RunQuendar(
      {"geo_model_refiner", "--input_path", input, "--output_path", out.string(),
       "--database_path", database, "--ref_images_path", GpsFile("gps.txt"),
       "--gps_export_path", csv, "--initial_alignment_max_error", "1",
       "--GeoRefinement.max_refinements", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  // One image per frame is assumed: the model lacks two frames, so 18 of the 20 images remain.
  const size_t num_images = truth().NumRegImages() - 2;
  EXPECT_TRUE(Contains(run.err, "=> Loaded 20 GPS reference locations into the ENU frame at "));
  EXPECT_TRUE(Contains(run.err, FormatString("=> Updated %zu pose priors in database", num_images)));
  // The two left-out images keep their WGS84 priors, which the refinement
  // ignores instead of refusing the mix.
  EXPECT_TRUE(Contains(run.err, "Ignoring 2 pose prior(s)")) << run.err;
  EXPECT_TRUE(Contains(run.err, FormatString("=> Camera intrinsics: held constant (%zu GPS priors)",
                                             num_images)));
  EXPECT_TRUE(Contains(run.err,
                       "QUENDAR-BUNDLE: {\"current_ba_iteration\": 1, \"max_ba_iterations\": 3}"));
  // The limit of three refinements must hold, so a fourth iteration must not be announced.
  EXPECT_FALSE(Contains(run.err, "\"current_ba_iteration\": 4"));
  EXPECT_FALSE(Contains(run.err, "GCP joint refinement"));
  EXPECT_TRUE(Contains(run.err, "NOT FOUND in reconstruction"));
  EXPECT_TRUE(Contains(run.err, "=> Final GPS alignment error (IN-SAMPLE, not an accuracy estimate): "));
  EXPECT_EQ(ListDir(out), (std::vector<std::string>{"cameras.bin", "enu_origin.txt", "frames.bin",
                                                    "images.bin", "points3D.bin", "rigs.bin"}));

  const Reconstruction result = ReadModel(out);
  EXPECT_EQ(result.NumRegImages(), num_images);
  const std::optional<EnuOrigin> result_origin = ReadEnuOrigin(out.string());
  ASSERT_TRUE(result_origin.has_value());
  double worst = 0;
  // Walks over the images of the result and not of the truth, because the truth has two images the
  // model lacks.
  for (const image_t image_id : result.RegImageIds()) {
    const Image& image = result.Image(image_id);
    const Image* true_image = truth().FindImageWithName(image.Name());
    ASSERT_NE(true_image, nullptr);
    worst = std::max(worst, (result_origin->ToEcefTransform(image.ProjectionCenter()) -
                             origin_.ToEcefTransform(true_image->ProjectionCenter()))
                                .norm());
  }
  EXPECT_LT(worst, 0.05);
  // Without GCPs the intrinsics are held constant, so the parameters must be equal to the last
  // bit, with no tolerance.
  for (const auto& [camera_id, camera] : result.Cameras()) {
    EXPECT_EQ(camera.params, truth().Camera(camera_id).params);
  }
  EXPECT_EQ(Lines(ReadFile(csv)).size(), 3 + num_images);

  // The reference positions are CARTESIAN priors now; the others stay.
  Database db(database);
  size_t num_cartesian = 0;
  for (const image_t image_id : truth().RegImageIds()) {
    // Adds 1 for each prior now in CARTESIAN coordinates. The loop covers all 20 images, so a
    // count of 18 also proves that the priors of the two left-out images were not converted.
    num_cartesian += db.ReadPosePrior(image_id).coordinate_system == PosePrior::CARTESIAN;
  }
  EXPECT_EQ(num_cartesian, num_images);
}

TEST_F(GeoreferenceCommandTest, GeoRefinementWithGcpsRefinesAWrongFocalLength) {
  // The focal length starts 3 percent too long, 1030 in place of 1000. The final tolerance of 0.5
  // percent is 5 pixels, so at least 25 of the 30 pixels of error must be removed.
  const std::string input = PartialModelPath(1.03);
  const fs::path out = dir_.Path("out");
  fs::create_directory(out);
  const RunResult run = RunQuendar(
      {"geo_model_refiner", "--input_path", input, "--output_path", out.string(),
       "--database_path", DatabasePath(), "--ref_images_path", GpsFile("gps.txt"), "--gcp_path",
       GcpFile("gcps.txt", StandardGcps()), "--initial_alignment_max_error", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "=> Loaded 6 GCPs for joint refinement"));
  EXPECT_TRUE(Contains(run.err, "=> Camera intrinsics: refined (18 GPS priors)"));
  EXPECT_TRUE(Contains(run.err, "=> GCP joint refinement used 5 / 6 GCPs (4 hard-anchored, 1 soft)")) << run.err;
  EXPECT_TRUE(Contains(run.err, "=> Camera 1 (SIMPLE_RADIAL) intrinsics: [1030, 500, 375, 0] -> ["))
      << run.err;
  const Reconstruction result = ReadModel(out);
  for (const auto& [camera_id, camera] : result.Cameras()) {
    const double truth_focal = truth().Camera(camera_id).params[0];
    EXPECT_NEAR(camera.params[0], truth_focal, 0.005 * truth_focal);
  }
}

TEST_F(GeoreferenceCommandTest, GeoRefinementFailuresLeaveTheOutputAlone) {
  const std::string input = PartialModelPath();
  const fs::path out = dir_.Path("out");
  fs::create_directory(out);
  WriteFile(out / "keep.txt", "keep");
  const std::string file_path = dir_.WriteText("a_file", "x");
  std::vector<GcpSpec> few = StandardGcps();
  few = {few[0], few[1], few[5]};  // two usable, one at a small angle
  const std::string gps = GpsFile("gps.txt");
  // Entry 0 is the header of the GPS file, so entries 1 and 2 are the first two images. Two common
  // positions leave the rotation about their joining line free, and the alignment has to be
  // refused.
  const std::vector<std::string> gps_lines = Lines(ReadFile(gps));
  const std::string two_images =
      dir_.WriteText("two.txt", gps_lines[1] + "\n" + gps_lines[2] + "\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string database = DatabasePath();
  // Taken once before all cases and compared byte for byte after each, so a refused run that
  // changed even one prior would show.
  const std::string database_before = ReadFile(database);
  // An empty output or references string stands for the normal value, so a case names just what it
  // wants to be wrong.
  const auto args = [&](std::vector<std::string> extra, std::string output = "",
                        std::string references = "") {
    std::vector<std::string> all = {"geo_model_refiner",
                                    "--input_path",
                                    input,
                                    "--output_path",
                                    output.empty() ? out.string() : output,
                                    "--database_path",
                                    database,
                                    "--ref_images_path",
                                    references.empty() ? gps : references};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::vector<std::string> max_error = {"--initial_alignment_max_error", "1"};
  // Adds the alignment error that the command demands, so that a case fails for its own reason and
  // not for a missing option.
  const auto with_error = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), max_error.begin(), max_error.end());
    return extra;
  };
  // The first case leaves out the alignment error and gives paths that do not exist. Getting the
  // message about the option, not one about a path, shows that the check comes before any file is
  // read.
  for (const Case& c : std::vector<Case>{
           {"no alignment error, nothing read",
            {"geo_model_refiner", "--input_path", "/no/model", "--output_path", "/no/out",
             "--database_path", "/no/db", "--ref_images_path", "/no/gps"},
            "You must provide a maximum initial alignment error > 0"},
           {"output is a file", args(max_error, file_path), "`output_path` is not a directory"},
           {"noise model spelled wrong",
            args(with_error({"--GeoRefinement.sphere_camera_ba_noise_model", "Pixel"})),
            "Invalid GeoRefinement options"},
           {"two common images", args(max_error, "", two_images), "=> Initial alignment failed"},
           {"pick-only GCPs", args(with_error({"--gcp_path", GcpFile("picks.txt", StandardGcps(), false)})),
            "GCP file must include world coordinates (10-col format) for refinement."},
           {"two usable GCPs", args(with_error({"--gcp_path", GcpFile("few.txt", few)})),
            "Only 2 / 3 GCPs have >= 3 observations and a max triangulation angle >= 2.00 deg; "
            "the joint refinement needs 3"}}) {
    const RunResult run = RunQuendar(c.args);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_TRUE(Contains(run.err, c.message)) << c.name << "\n" << run.err;
    EXPECT_EQ(ListDir(out), std::vector<std::string>{"keep.txt"}) << c.name;
    EXPECT_EQ(ReadFile(file_path), "x");
    // A refused run writes no pose prior either.
    EXPECT_EQ(ReadFile(database), database_before) << c.name;
  }
}

}  // namespace
}  // namespace sfmkit::exe_test
