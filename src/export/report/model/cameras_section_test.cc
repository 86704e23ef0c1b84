/*
 * Writes small binary model files into a scratch folder, runs the camera section and the residual
 * pass on them and checks the texts, numbers and notes that come back. The section tests get
 * make-model texts and prior intrinsics from a project chunk, matched to the files by image name
 * and camera id. The residual tests skip the section: they build rows and intrinsics by hand, and
 * the pass fills the rows in place. Both functions append to a note list that the caller owns, so
 * the expected notes depend on how many calls share one list.
 */
#include "src/export/report/model/cameras_section.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/common/model_files_testing.h"
#include "src/common/testing.h"
#include "src/export/report/model/residual_pass.h"

namespace corvane::exports::report::model::cameras {
namespace {

using common::QualityClass;
using testutil::TestCamera;
using testutil::TestImage;

// Model ids as they are stored in cameras.bin. The number of parameters written with a camera has
// to fit its id: three for the pinhole and the sphere here, twelve for the full model.
constexpr std::int32_t kSimplePinhole = 0;
constexpr std::int32_t kFullOpencv = 5;
constexpr std::int32_t kSphere = 7;

// The parameters are one focal length and then the principal point. The point is fixed at (2000,
// 1500), the centre of the default size, and does not move when another width or height is passed.
TestCamera Pinhole(std::uint32_t id, std::uint64_t width = 4000, std::uint64_t height = 3000) {
  return {id, kSimplePinhole, width, height, {1000, 2000, 1500}};
}

TestImage Image(std::uint32_t id, std::uint32_t camera, std::string name) {
  TestImage image;
  image.id = id;
  image.camera_id = camera;
  image.name = std::move(name);
  return image;
}

common::ImageExtractedInformation Info(std::string name, std::string make_model,
                                       std::optional<std::string> make = std::nullopt,
                                       std::optional<std::string> model = std::nullopt) {
  common::ImageExtractedInformation image;
  image.image_name = std::move(name);
  image.camera_make_model = std::move(make_model);
  image.camera_make = std::move(make);
  image.camera_model_name = std::move(model);
  return image;
}

TEST(CamerasSectionTest, MakeModelVoteSensorSizeAndSevenCameras) {
  const testutil::ScratchDir dir;
  std::vector<TestCamera> cameras;
  // Seven pinhole cameras are one more than kMaxCameraRows, so camera 7 must lose its row. The
  // spherical camera 8 takes none of the six places.
  for (std::uint32_t id = 1; id <= 7; ++id) cameras.push_back(Pinhole(id));
  cameras.push_back({8, kSphere, 4000, 2000, {1000, 2000, 1000}});
  dir.WriteText("cameras.bin", testutil::CamerasFile(cameras));
  // The images set up one case per camera: camera 1 has two images whose texts differ, camera 2
  // has two that agree, camera 3 has one that the chunk does not list, and cameras 4 to 7 have
  // none.
  dir.WriteText("images.bin",
                testutil::ImagesFile({Image(1, 1, "b1"), Image(2, 1, "a1"), Image(3, 2, "d1"),
                                      Image(4, 2, "d2"), Image(5, 3, "elsewhere"),
                                      Image(6, 8, "sphere")}));
  common::ProjectChunk chunk;
  // The blanks around "B cam" must be trimmed before the vote. Only d1 carries make and model as
  // separate fields, while d2 supports the same name through its joined text alone.
  chunk.image_extracted_information_list = {
      Info("b1", "  B cam "), Info("a1", "A cam"),
      Info("d1", "DJI FC6310", std::string("DJI"), std::string("FC6310")),
      Info("d2", "DJI FC6310")};

  NoteList notes;
  const auto section = cameras_section(chunk, dir.path(), notes);
  ASSERT_TRUE(section) << section.error();
  ASSERT_EQ(section->rows.size(), 6u);
  const auto& rows = section->rows;
  EXPECT_EQ(rows[0].make_model, "B cam");  // one each: the greater text
  EXPECT_EQ(rows[0].sensor_size, std::nullopt);
  EXPECT_EQ(rows[0].image_count_display, "2");
  EXPECT_EQ(rows[1].make_model, "DJI FC6310");
  // The height fits the shape of the image: 13.2 * 3000 / 4000 = 9.9. The blanks are no-break
  // spaces, so a plain space in the formatter would fail here.
  EXPECT_EQ(rows[1].sensor_size, "13.2\u00a0\u00d7\u00a09.9\u00a0mm");
  EXPECT_EQ(rows[1].resolution, "4,000\u00a0\u00d7\u00a03,000\u00a0px");
  // Not in the segment, whose images hold several texts: no name at all.
  EXPECT_EQ(rows[2].make_model, std::nullopt);
  // Camera 4 has no image at all and still keeps its row, with a count of zero.
  EXPECT_EQ(rows[3].image_count, 0u);
  EXPECT_EQ(rows[5].camera_id, 6u);
  EXPECT_EQ(rows[0].family_key, std::nullopt);  // no segment camera

  // Camera 7 is missing because its row was dropped, while camera 8 is present without having a
  // row, since the residual pass has to see the spherical cameras too.
  std::vector<std::uint32_t> kept;
  for (const auto& camera : section->cameras) kept.push_back(camera.camera_id);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 8}));
  // The sensor note names camera 1 alone. Cameras 3 to 6 also lack a sensor size, but they have no
  // make-model text that could be listed. The omitted count of 1 is camera 7.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].code, "note.sensorSizeUnknown");
  EXPECT_EQ(notes[0].params.at("cameras"), "B cam");
  EXPECT_EQ(notes[1].code, "note.camerasOmitted");
  EXPECT_EQ(notes[1].params.at("count"), "1");

  // With one text across the segment, a camera whose images are not in
  // its list takes that text.
  chunk.image_extracted_information_list = {Info("x", "DJI FC6310"), Info("y", "DJI FC6310 ")};
  // The trailing blank of the second text is trimmed, so the list holds one distinct text and the
  // fallback applies. The call appends to the same note list, which is why the note counts are
  // checked before it.
  const auto fallback = cameras_section(chunk, dir.path(), notes);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->rows[2].make_model, "DJI FC6310");
  // Equal texts are not merged: two images give two entries.
  EXPECT_EQ(collect_make_models(chunk.image_extracted_information_list),
            (std::vector<std::string>{"DJI FC6310", "DJI FC6310"}));
}

TEST(CamerasSectionTest, ParameterRowsAgainstThePrior) {
  const testutil::ScratchDir dir;
  // The twelve parameters start with fx, fy, cx, cy and k1. They differ from the prior by amounts
  // that give round percentages, such as 1010 against 1000 for +1.00%.
  dir.WriteText("cameras.bin",
                testutil::CamerasFile({{1, kFullOpencv, 4000, 3000,
                                        {1010, 1020, 1990, 1500, 0.01, 0, 0, 0, 0, 0, 0, 0}}}));
  // No image uses the camera, and its parameter rows are expected all the same.
  dir.WriteText("images.bin", testutil::ImagesFile({}));
  common::ProjectChunk chunk;
  common::ChunkCamera prior;
  prior.camera_id = 1;
  prior.model = common::CameraModel::kSimplePinhole;
  prior.prior_rung = common::CameraPriorRung::kC1;
  // The prior belongs to a simpler model with a single focal length, so its 1000 has to serve as
  // the initial value of both fx and fy. It has no k1, which leaves that row without an initial
  // value or a delta.
  prior.params = {1000, 2000, 0};
  chunk.camera_list.push_back(prior);

  const struct Case {
    common::CameraPriorRung rung;
    std::size_t row;
    std::string key;
    std::optional<std::string> initial, optimized, delta, percent;
  } cases[] = {
      {common::CameraPriorRung::kC1, 0, "param.fx", "1,000.00", "1,010.00", "+10.00", "+1.00%"},
      {common::CameraPriorRung::kC1, 1, "param.fy", "1,000.00", "1,020.00", "+20.00", "+2.00%"},
      {common::CameraPriorRung::kC1, 2, "param.cx", "2,000.00", "1,990.00", "-10.00", "-0.50%"},
      // An initial 0 is shown for a principal point, without a percentage.
      {common::CameraPriorRung::kC1, 3, "param.cy", "0.00", "1,500.00", "+1,500.00",
       std::nullopt},
      {common::CameraPriorRung::kC1, 4, "param.k1", std::nullopt, "0.01000", std::nullopt,
       std::nullopt},
      // A first-rung prior hides the focal lengths it started from.
      {common::CameraPriorRung::kC0, 0, "param.fx", std::nullopt, "1,010.00", std::nullopt,
       std::nullopt},
  };
  // Only the rung changes from case to case. The files stay as written, so one folder serves them
  // all, while each run gets a fresh note list.
  for (const Case& c : cases) {
    chunk.camera_list[0].prior_rung = c.rung;
    NoteList notes;
    const auto section = cameras_section(chunk, dir.path(), notes);
    ASSERT_TRUE(section) << section.error();
    ASSERT_EQ(section->rows.at(0).parameters.size(), 12u);
    const common::ReportParameterRow& row = section->rows[0].parameters.at(c.row);
    EXPECT_EQ(row.key, c.key);
    EXPECT_EQ(row.initial, c.initial) << c.key;
    EXPECT_EQ(row.optimized, c.optimized) << c.key;
    EXPECT_EQ(row.delta, c.delta) << c.key;
    EXPECT_EQ(row.delta_percent, c.percent) << c.key;
    EXPECT_EQ(section->rows[0].family_key, "camera.family.frame");
  }
}

TEST(CamerasSectionTest, UnknownModelOrMissingFileLeavesTheSectionOut) {
  const testutil::ScratchDir dir;
  NoteList notes;
  auto section = cameras_section({}, dir.path(), notes);
  ASSERT_FALSE(section);
  // The missing file and the unknown model further down both come back as an error string. The
  // prefix names the folder, so the text after it is left open here.
  EXPECT_TRUE(section.error().starts_with("Failed to read cameras.bin in " + dir.path().string() +
                                          ": "))
      << section.error();
  // The four parameters make the record itself readable, so the failure comes from the model id.
  dir.WriteText("cameras.bin", testutil::CamerasFile({{1, 1, 100, 100, {1, 2, 3, 4}}}));
  section = cameras_section({}, dir.path(), notes);
  ASSERT_FALSE(section);
  EXPECT_NE(section.error().find("Unsupported camera model ID 1"), std::string::npos)
      << section.error();
  // Neither failed call may leave a note behind, as both shared this list.
  EXPECT_TRUE(notes.empty());
}

// Observations displaced from their points' projections by known vectors.
TEST(ResidualPassTest, RecoversPlantedResiduals) {
  const testutil::ScratchDir dir;
  const TestCamera camera{1, kSimplePinhole, 6000, 4000, {1000, 3000, 2000}};
  struct Plant {
    std::uint32_t image;
    double x, y, dx, dy;  // observed position and residual
  };
  // The first two plants lie in the same 100 px grid cell and share one residual, so their cell
  // mean is again (3, 4). The others each have a cell of their own.
  const Plant plants[] = {
      {1, 1210, 1220, 3, 4}, {1, 1250, 1260, 3, 4}, {2, 4800, 3200, 0, 1}, {3, 3000, 2000, 0, -2}};
  std::vector<TestImage> images = {Image(1, 1, "i1"), Image(2, 1, "i2"), Image(3, 1, "i3"),
                                   Image(4, 2, "pano")};
  std::vector<testutil::TestPoint3D> points;
  for (std::size_t k = 0; k < std::size(plants); ++k) {
    const Plant& p = plants[k];
    testutil::TestPoint3D point;
    point.id = k + 1;
    const double depth = 10.0;
    // Inverts the pinhole projection at the observed position minus the residual, so observed
    // minus projected gives the planted vector back. For the first plant x is (1210 - 3 - 3000) /
    // 1000 * 10 = -17.93, which projects to 1207. No pose is applied, so the images must keep an
    // identity pose.
    point.xyz = {(p.x - p.dx - 3000) / 1000 * depth, (p.y - p.dy - 2000) / 1000 * depth, depth};
    auto& observed = images[p.image - 1].points;
    // The track stores the index the observation is about to get, so the size has to be read
    // before the push below.
    point.track.push_back({p.image, static_cast<std::uint32_t>(observed.size())});
    observed.push_back({p.x, p.y, point.id});
    points.push_back(point);
  }
  // The spherical image also refers to point 1. It must not be counted: four observations are
  // expected, not five.
  images[3].points.push_back({10, 10, 1});
  dir.WriteText("images.bin", testutil::ImagesFile(images));
  dir.WriteText("points3D.bin", testutil::PointsFile(points));

  std::vector<common::ReportCameraEntry> rows(1);
  rows[0].camera_id = 1;
  common::CameraIntrinsics intrinsics;
  intrinsics.camera_id = 1;
  intrinsics.model = common::CameraModel::kSimplePinhole;
  intrinsics.width = 6000;
  intrinsics.height = 4000;
  intrinsics.params = camera.params;
  common::CameraIntrinsics sphere = intrinsics;
  sphere.camera_id = 2;
  sphere.model = common::CameraModel::kSphereCamera;
  NoteList notes;
  const ResidualPassResult result = residual_pass(rows, {intrinsics, sphere}, dir.path(), notes);

  ASSERT_TRUE(rows[0].residuals);
  const common::ReportResidualSummary& r = *rows[0].residuals;
  // The sorted magnitudes are 1, 2, 5 and 5, so the median is (2 + 5) / 2 = 3.50.
  EXPECT_EQ(r.rms, "3.71");  // sqrt((25 + 25 + 1 + 4) / 4)
  EXPECT_EQ(r.median, "3.50");
  EXPECT_EQ(r.p95, "5.00");
  EXPECT_EQ(r.p99, "5.00");
  EXPECT_EQ(r.observation_count, "4");
  EXPECT_EQ(r.quality_class, QualityClass::kPoor);
  const common::ResidualGrid& grid = r.grid;
  // The 6000 x 4000 image is divided into 100 px cells, and the axes hold cell centres: the first
  // x is 50 and the last y is 39 * 100 + 50 = 3950.
  ASSERT_EQ(grid.xs.size(), 60u);
  ASSERT_EQ(grid.ys.size(), 40u);
  EXPECT_DOUBLE_EQ(grid.xs[0], 50.0);
  EXPECT_DOUBLE_EQ(grid.ys[39], 3950.0);
  // Cells are addressed by row and then column, so y comes first: the plant at (4800, 3200)
  // belongs to row 32, column 48.
  const struct Cell {
    std::size_t row, column;
    double dx, dy, magnitude;
  } cells[] = {{12, 12, 3, 4, 5}, {32, 48, 0, 1, 1}, {20, 30, 0, -2, 2}};
  // Counting the filled cells proves that the rest of the grid is empty, which the checks of
  // single cells below would not notice.
  std::size_t filled = 0;
  for (const auto& line : grid.magnitudes) {
    for (const auto& cell : line) filled += cell.has_value();
  }
  EXPECT_EQ(filled, std::size(cells));
  for (const Cell& c : cells) {
    const auto& direction = grid.directions[c.row][c.column];
    const auto& magnitude = grid.magnitudes[c.row][c.column];
    ASSERT_TRUE(direction && magnitude) << c.row << "," << c.column;
    EXPECT_NEAR((*direction)[0], c.dx, 1e-6);
    EXPECT_NEAR((*direction)[1], c.dy, 1e-6);
    EXPECT_NEAR(*magnitude, c.magnitude, 1e-6);
  }
  EXPECT_NEAR(grid.max_magnitude, 5.0, 1e-6);
  EXPECT_EQ(grid.max_magnitude_label, "5.00");
  EXPECT_NEAR(grid.arrow_scale, 18.0, 1e-6);  // 100 px cells * 0.9 / 5
  EXPECT_EQ(grid.arrow_scale_label, "18");
  EXPECT_EQ(grid.image_width, 6000u);

  // The ranking runs from the largest rms down, and i1 gets 5.00 from two residuals of length 5.
  // The image "pano" is absent because its camera is not measured.
  std::vector<std::pair<std::string, std::string>> ranking;
  for (const WorstImageRow& row : result.worst_images) ranking.emplace_back(row.image_name, row.rms);
  EXPECT_EQ(ranking, (std::vector<std::pair<std::string, std::string>>{
                         {"i1", "5.00"}, {"i3", "2.00"}, {"i2", "1.00"}}));
  EXPECT_EQ(result.all_images.size(), 3u);
  EXPECT_EQ(result.worst_images[1].quality_class, QualityClass::kMarginal);  // 2.0
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, "note.residualsUnsupportedModel");
  EXPECT_EQ(notes[0].params.at("id"), "2");
}

TEST(ResidualPassTest, GridWithoutMagnitudeAndUnreadableModel) {
  // Without observations there is no largest magnitude to divide by, so the arrow scale is
  // expected to fall back to 1.
  sfmkit::CameraResidualSummary summary;
  summary.image_width = 600;
  summary.image_height = 400;
  const common::ResidualGrid grid = residual_grid(summary);
  EXPECT_EQ(grid.arrow_scale, 1.0);
  EXPECT_EQ(grid.arrow_scale_label, "1");

  // The folder stays empty, so there is no model to read. The pass must then return empty lists
  // and leave the row without residuals.
  const testutil::ScratchDir dir;
  std::vector<common::ReportCameraEntry> rows(1);
  NoteList notes;
  const ResidualPassResult result = residual_pass(rows, {}, dir.path(), notes);
  EXPECT_TRUE(result.worst_images.empty());
  EXPECT_TRUE(result.all_images.empty());
  EXPECT_FALSE(rows[0].residuals);
}

}  // namespace
}  // namespace corvane::exports::report::model::cameras
