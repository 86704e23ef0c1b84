// The whole report of a georeferenced fixture segment, built into a PDF with
// this build's resources and the packaged typst, and read back with
// pdftotext and pdffonts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/common/model_files_testing.h"
#include "src/common/testing.h"
#include "src/export/report/testing/four_point_model.h"
#include "src/export/report/report_command.h"

namespace corvane::exports::report {
namespace {

namespace fs = std::filesystem;

// SetUp looks for the packaged typst below this folder and then registers the same folder as the
// resource folder, so the skip check and the build look in one place.
const fs::path kResources = fs::path(SUITE_BINARY_DIR) / "src";

// Asks the shell through "command -v", which exits with 0 only when it can resolve the name. The
// name goes in unquoted, so it has to be a plain tool name without blanks.
bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// ASSERT_EQ needs a function returning void, and it leaves only this function. After a failed
// command FixtureChunk therefore carries on, with the test already marked as failed and the
// command in the message.
void Run(const std::string& command) {
  ASSERT_EQ(std::system((command + " > /dev/null 2>&1").c_str()), 0) << command;
}

// Keeps a path with blanks as one shell word. The path itself must not contain a single quote,
// which would end the quoting early.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A 4 × 2 elevation raster of 2 m cells (two NaN) in UTM 32N, with its ".tfw".
void MakeElevation(const testutil::ScratchDir& dir, const std::string& name, double base) {
  std::ostringstream text;
  // The corner is the lower left one and the first row of values is the northern one. Four cells
  // of 2 m by two rows cover 500000 to 500008 east and 4000000 to 4000004 north, the same ground
  // as the orthophoto in FixtureChunk.
  text << "ncols 4\nnrows 2\nxllcorner 500000\nyllcorner 4000000\ncellsize 2\n"
       << base << " nan " << base + 1.5 << " nan\n"
       << base + 3 << " " << base + 4 << " " << base + 5 << " " << base + 6 << "\n";
  const fs::path asc = dir.WriteText(name + ".asc", text.str());
  // The text grid carries no coordinate reference, so -a_srs attaches one; it labels the raster
  // and moves no coordinates. Declaring NaN as the no-data value marks the two holes as missing
  // heights.
  Run("gdal_translate -q -ot Float32 -a_nodata nan -a_srs EPSG:32632 -co TFW=YES " +
      Quoted(asc) + " " + Quoted(dir.Path(name + ".tif")));
}

// The report model test's segment (two registered images of three, four
// points), georeferenced from image positions, with ground control points
// and their error report, and a surface model, a terrain model and an
// orthophoto.
common::ProjectChunk FixtureChunk(const testutil::ScratchDir& dir) {
  // One model folder serves as both the sparse model and the ENU model below, so the two cannot
  // disagree.
  const fs::path model = dir.Path("sparse_enu");
  testing::WriteFourPointModel(model);

  common::ProjectChunk chunk;
  // The double quotes and the non-ASCII letter have to survive the way through the data file and
  // the template; the first test looks for this exact text in the PDF.
  chunk.chunk_name = "Quarry \"north\" Ä";
  chunk.chunk_last_modification_unix_timestamp = 1'699'999'000;
  chunk.reconstruction_info.is_reconstructed = true;
  chunk.reconstruction_info.sparse_dir_path = model.string();
  chunk.reconstruction_info.reconstruction_step_timings.feature_extraction_seconds = 12.0;
  common::ChunkCamera chunk_camera;
  chunk_camera.camera_id = 1;
  chunk_camera.camera_make = "Acme";
  chunk_camera.camera_model_name = "X100";
  chunk_camera.width = 600;
  chunk_camera.height = 400;
  chunk.camera_list.push_back(chunk_camera);
  // All three images point to camera 1 above. c.jpg gets no pose in the georeference loop further
  // down.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    common::ImageExtractedInformation image;
    image.image_name = name;
    image.camera_id = 1;
    chunk.image_extracted_information_list.push_back(image);
  }

  auto& geo = chunk.georeference_info;
  geo.is_georeferenced = true;
  geo.sparse_enu_dir_path = model.string();
  geo.geo_information_origin = common::GeoInformationOrigin::kImageAnchorExif;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    common::GeoreferenceImagePose pose;
    pose.filename = name;
    // Each error component stays within the tagged accuracy of its axis: 0.02, 0.01 and 0.05
    // against 0.05, 0.05 and 0.1.
    pose.final_geo_position_enu_error = {0.02, -0.01, 0.05};
    pose.tagged_geo_accuracy_meters = {0.05, 0.05, 0.1};
    geo.georeferenced_image_pose_list.push_back(pose);
  }
  auto& control = geo.ground_control_info;
  for (const char* id : {"g1", "g2", "g3"}) {
    common::GroundControlPoint point;
    point.id = id;
    point.name = std::string("Marker ") + id;
    point.lat = 36.1;
    point.lon = 9.0;
    control.gcp_list.push_back(point);
    common::GcpErrorReportRow row;
    row.gcp_id = id;
    // True for g1 and g2 and false for g3, so the error report holds rows of both kinds.
    row.in_sample = std::string(id) != "g3";
    row.num_obs = 2;
    row.east_error_meters = 0.01;
    row.north_error_meters = -0.02;
    row.up_error_meters = 0.03;
    // The length of the three components above: the square root of 0.0001 + 0.0004 + 0.0009 =
    // 0.0014 is about 0.0374. Change it together with them.
    row.total_error_meters = 0.0374;
    row.status = "OK";
    control.last_error_report_list.push_back(row);
  }
  control.last_solve_rmse_meters = 0.03;
  control.last_solve_rmse_pixels = 0.4;

  // Both rasters have their holes in the same cells, and the different bases put the surface 1.5 m
  // above the terrain in every filled cell.
  MakeElevation(dir, "dsm", 10.5);
  MakeElevation(dir, "dtm", 9.0);
  // The -a_ullr corners are upper left, then lower right. They span 8 m by 4 m over 400 by 200
  // pixels, which gives 0.02 m per pixel, the value set as orthophoto_gsd below.
  Run("gdal_create -of GTiff -outsize 400 200 -bands 3 -ot Byte -burn 90 -burn 140 -burn 60"
      " -a_srs EPSG:32632 -a_ullr 500000 4000004 500008 4000000 -co TFW=YES " +
      Quoted(dir.Path("ortho.tif")));
  auto& tiling = chunk.tiling_info;
  tiling.has_digital_surface_model = true;
  tiling.digital_surface_model_file_path = dir.Path("dsm.tif").string();
  tiling.has_digital_terrain_model = true;
  tiling.digital_terrain_model_file_path = dir.Path("dtm.tif").string();
  tiling.has_orthophoto = true;
  tiling.orthophoto_tiff_file_path = dir.Path("ortho.tif").string();
  tiling.orthophoto_gsd = 0.02;
  return chunk;
}

// Prepares one complete request that a test may alter before each call of Build, and reads the
// finished PDF back through command line tools. On a machine without typst, poppler or GDAL the
// tests are skipped instead of failing.
class ReportPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks come before FixtureChunk because that function already runs the GDAL tools.
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    if (!fs::exists(kResources / "binaries/typst-linux-x86_64/typst-0.10.0")) {
      GTEST_SKIP() << "no packaged typst";
    }
    if (!HaveTool("pdftotext") || !HaveTool("pdffonts")) GTEST_SKIP() << "no poppler tools";
    if (!HaveTool("gdal_create") || !HaveTool("gdal_translate")) {
      GTEST_SKIP() << "no GDAL tools on PATH";
    }
    app_->SetFolder(common::BaseFolder::kResource, kResources);
    app_->Manage(std::make_shared<app_state::AppState>(common::HardwareInfo{},
                                                       common::HardwareCapability{}));
    request_.chunk = FixtureChunk(dir_);
    request_.project_name = "Survey 2023";
    request_.title = "Quarry survey";
    request_.language = "en";
    request_.export_crs.crs = "SPECIFIC_EPSG";
    request_.export_crs.epsg_code = 32632;
    common::GeoidModel geoid;
    geoid.id = "egm96";
    geoid.name = "EGM96";
    geoid.vertical_epsg = 5773;
    // The first test expects this geoid in print as "Geoid EGM96 (EPSG:5773)", next to the
    // horizontal "EPSG:32632".
    request_.export_crs.geoid_model = geoid;
    request_.full_tables = true;
    // DataFile reads report.json from the kept workspace, so the language test depends on this
    // switch.
    request_.keep_sources = true;
  }

  // Builds the report into a fresh export folder named after `tag`; the PDF.
  fs::path Build(const std::string& tag) {
    // A test that builds twice passes two tags, which keeps the second report out of the folder of
    // the first.
    request_.destination = dir_.Path("CORVANE_EXPORT_" + tag);
    fs::create_directories(request_.destination);
    auto result = build_report(app_, request_, [](std::string_view, int) {});
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // a successful result. After a failure the empty path returned below stops the test at its
    // is_regular_file assertion.
    EXPECT_TRUE(result.has_value()) << result.error().code << " " << result.error().detail;
    if (!result) return {};
    EXPECT_TRUE(result->sections_omitted.empty());
    return result->pdf_path;
  }

  // Error output goes into the same file as standard output, so a tool's messages become part of
  // the returned text. Each call overwrites out.txt, which is read before the function returns.
  std::string Output(const std::string& command) {
    const fs::path out = dir_.Path("out.txt");
    EXPECT_EQ(std::system((command + " > " + Quoted(out) + " 2>&1").c_str()), 0) << command;
    return testutil::ReadFile(out);
  }

  // The PDF's text on one line per line, with no-break spaces as spaces.
  std::string Text(const fs::path& pdf) {
    std::string text = Output("pdftotext -enc UTF-8 " + Quoted(pdf) + " -");
    // A no-break space is the two bytes C2 A0 in UTF-8, hence the length of 2. Each round removes
    // one of them, so the loop ends.
    for (std::size_t at; (at = text.find("\u00a0")) != std::string::npos;) {
      text.replace(at, 2, " ");
    }
    return text;
  }

  // The data file that the build left in the kept workspace.
  static std::string DataFile(const fs::path& pdf) {
    return testutil::ReadFile(pdf.parent_path() / "source/data/report.json");
  }

  testutil::ScratchDir dir_{"report_pdf"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
  ReportBuildRequest request_;
};

TEST_F(ReportPdfTest, TheFixtureReportPrintsEverySection) {
  const fs::path pdf = Build("en");
  ASSERT_TRUE(fs::is_regular_file(pdf));
  const std::string text = Text(pdf);
  for (const char* wanted :
       {"Quarry survey", "Quarry \"north\" Ä", "Survey 2023", "Registered images", "2 / 3",
        "EPSG:32632", "Geoid EGM96 (EPSG:5773)", "Overview", "Cameras", "Camera positions",
        "Matches and tracks", "Geolocation", "Ground control", "Digital surface model",
        "Digital terrain model", "Orthophoto", "Processing environment",
        "Images with the largest residuals", "Notes", "Appendix"}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << "missing \"" << wanted << "\" in\n"
                                                     << text;
  }
  // Every placeholder was filled and every printed key translated.
  EXPECT_EQ(text.find('{'), std::string::npos) << text;
  EXPECT_EQ(text.find("gcp.kind."), std::string::npos) << text;

  // Only the workspace's fonts: DejaVu and Noto Sans CJK, or typst's own.
  std::istringstream fonts(Output("pdffonts " + Quoted(pdf)));
  std::string line;
  // pdffonts opens with a line of column titles and a line of dashes; both are dropped before the
  // fonts are counted.
  std::getline(fonts, line);
  std::getline(fonts, line);
  int listed = 0;
  while (std::getline(fonts, line)) {
    if (line.empty()) continue;
    ++listed;
    const std::string name = line.substr(0, line.find(' '));
    // An embedded subset carries a tag before its name: "ABCDEF+DejaVuSans" becomes "DejaVuSans".
    // Without a plus sign find gives npos, npos + 1 wraps to 0, and the whole name is kept.
    const std::string family = name.substr(name.find('+') + 1);
    EXPECT_TRUE(family.starts_with("DejaVuSans") || family.starts_with("NotoSansCJK") ||
                family.starts_with("NewCM") || family.starts_with("LinLibertine") ||
                family.starts_with("NewComputerModern"))
        << line;
    EXPECT_NE(line.find(" yes "), std::string::npos) << "not embedded: " << line;
  }
  // Without this count an empty font list would pass, because the loop would then check nothing.
  EXPECT_GT(listed, 0);
}

TEST_F(ReportPdfTest, GermanAndJapaneseRequestsBuild) {
  request_.language = "de";
  const fs::path german = Build("de");
  ASSERT_TRUE(fs::is_regular_file(german));
  EXPECT_NE(DataFile(german).find("\"language\": \"de\""), std::string::npos);
  // The title is the user's own text, so it has to appear unchanged in the German report too.
  EXPECT_NE(Text(german).find("Quarry survey"), std::string::npos);

  request_.language = "ja";
  request_.title = "採石場の測量";
  const fs::path japanese = Build("ja");
  ASSERT_TRUE(fs::is_regular_file(japanese));
  EXPECT_NE(DataFile(japanese).find("\"language\": \"ja\""), std::string::npos);
  const std::string text = Text(japanese);
  // The last ideograph shares its glyph with a compatibility ideograph,
  // which pdftotext may give back instead.
  EXPECT_NE(text.find("採石場の測"), std::string::npos) << text;
  // The ideographs of the title need a CJK font, so one has to be listed in this PDF.
  EXPECT_NE(Output("pdffonts " + Quoted(japanese)).find("NotoSansCJK"), std::string::npos);
}

}  // namespace
}  // namespace corvane::exports::report
