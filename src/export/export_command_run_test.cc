/*
 * Drives whole export runs against a recording app handle and a scratch directory, then judges
 * them by the events sent and the files left on disk. A scene holds the request, the handle and
 * the folders; each test adds its products to the request, calls the run and reads the result or
 * the error back through the scene. The free helpers lay out rasters and meshes or pick OBJ, GLB
 * and LAS output apart. Tests that reproject or trace contours take their tools from the program's
 * real resources, while those about failures and cancelling build a fake GDAL folder. Working
 * files have to be in place before the run starts, because a missing product is skipped without an
 * error.
 */
#include "src/export/export_command_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "src/common/app_handle_testing.h"
#include "src/common/geotiff_transformer/raster_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"

namespace corvane::exports {
namespace {
namespace fs = std::filesystem;

// The first vertex sits at 0 0 0, the ENU origin itself, so its projected position can be worked
// out independently from the origin's latitude and longitude. The three vertices also have to
// match the point count in the class sidecar of the dense cloud test.
constexpr std::string_view kCloud =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
    "property float z\nend_header\n0 0 0\n1.5 2 3\n-4 5.25 6\n";

// A chunk request into a fresh destination, and the events of its run.
struct ExportScene {
  // The destination has to exist before a run, or it ends with "7EC". The slash in the chunk name
  // is there to be replaced: products are expected under "Quarry_North". "WGS84" stands for a run
  // without a target EPSG code.
  ExportScene() {
    fs::create_directories(destination());
    request.project_chunk.chunk_name = "Quarry/North";
    request.destination_dir = destination().string();
    request.crs.crs = "WGS84";
  }

  fs::path destination() const { return scratch.Path("out"); }
  // Lays out a GDAL folder below the resources holding `tools` (not
  // runnable: only their presence is judged before they would run).
  void gdal_folder(std::initializer_list<const char*> tools) {
    const fs::path folder = scratch.Path("resources/binaries/gdal-linux-x86_64");
    fs::create_directories(folder);
    for (const char* tool : tools) testutil::WriteFile(folder / tool, "");
    // The handle gets its resource folder here or from a test directly, not in the constructor; a
    // scene without one is what the "42EC" case relies on.
    app->SetFolder(common::BaseFolder::kResource, scratch.Path("resources"));
  }
  // The sparse file exists and the dense path names a file that is not written. A cloud request
  // therefore gives sparse files, while the dense steps only advance the progress. The origin is
  // latitude, longitude, height, and 7.4 E falls in UTM zone 32.
  void georeferenced_clouds() {
    auto& geo = request.project_chunk.georeference_info;
    geo.is_georeferenced = true;
    geo.enu_geo_origin = {46.5, 7.4, 500.0};
    geo.sparse_reconstruction_enu_ply_file_path =
        scratch.WriteText("sparse.ply", std::string(kCloud)).string();
    geo.dense_reconstruction_enu_ply_file_path = scratch.Path("missing.ply").string();
  }
  // Replaces the whole list, so a test that wants a second format has to append it after this
  // call.
  void tiling_contours(common::VectorFormat format) { request.contours = {format}; }
  std::vector<fs::path> export_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(destination())) out.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes an index into the list repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Answers a code only when exactly one error was sent. Otherwise the text holds the count, such
  // as "errors: 0", so a comparison with a code fails with a readable message instead of an
  // exception.
  std::string error_code() const {
    const auto errors = app->Payloads("export_chunk_command_error");
    if (errors.size() != 1) return "errors: " + std::to_string(errors.size());
    return nlohmann::json::parse(errors.front())["errorCode"];
  }
  // Null unless exactly one result was sent, so both a lacking and a doubled result fail the
  // comparison. Most callers assert first that no error came, since reading a key from a const
  // null value throws.
  nlohmann::json result() const {
    const auto results = app->Payloads("export_chunk_command_result");
    return results.size() == 1 ? nlohmann::json::parse(results.front()) : nlohmann::json();
  }

  testutil::ScratchDir scratch;
  std::shared_ptr<common::RecordingAppHandle> app = std::make_shared<common::RecordingAppHandle>();
  common::ExportRequest request;
};

// The scene is a base class, so a test uses its members as its own, while table tests create a
// separate scene for each case.
class ExportRunTest : public ::testing::Test, public ExportScene {};

// Enters through the command with request JSON instead of calling the run directly, so decoding is
// covered too, with most product lists left out. The command itself answers null; the outcome
// arrives as an event.
TEST_F(ExportRunTest, AnEmptyRequestMakesTheFolderAndAnEmptyResult) {
  const std::string answer = lib::testing::RunBody(
      &export_chunk_command, app, "export_chunk_command",
      nlohmann::json{{"request",
                      {{"projectChunk", request.project_chunk.to_json_value().value()},
                       {"destinationDir", destination().string()},
                       {"dtm", nlohmann::json::array()},
                       {"crs", {{"crs", "WGS84"}}}}}}
          .dump());
  EXPECT_EQ(answer, "ok null");
  const auto folders = export_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].filename().string().starts_with("CORVANE_EXPORT_"));
  EXPECT_TRUE(fs::is_empty(folders[0]));
  EXPECT_EQ(result(),
            nlohmann::json::parse(nlohmann::json{{"exportFolder", folders[0].string()},
                                                 {"exportedFiles", nlohmann::json::array()},
                                                 {"pdfPath", nullptr},
                                                 {"reportSectionsOmitted", nlohmann::json::array()}}
                                      .dump()));
  // No product means no step, and so no progress event, yet the result is still sent.
  EXPECT_TRUE(app->Payloads("export_progress").empty());
  EXPECT_TRUE(app->Payloads("export_chunk_command_error").empty());
}

TEST_F(ExportRunTest, EarlyFailuresComeBeforeAnyProduct) {
  struct Case {
    const char* name;
    std::function<void(ExportScene&)> set_up;
    std::string code;
    // Splits the checks by their place in the order: destination and geoid are judged before the
    // folder is created, GDAL tools, LAS CRS and splat encoder after it. A failure of the second
    // group leaves an empty folder behind.
    bool folder_made;
  };
  const auto epsg = [](ExportScene& t) {
    t.request.crs.crs = "SPECIFIC_EPSG";
    t.request.crs.epsg_code = 32632;
  };
  // No file "g.tif" is written, so the cases that use this model have to be refused by the rules
  // on the request before the model would be opened.
  const auto geoid = [](ExportScene& t) {
    common::GeoidModel model;
    model.id = "g";
    model.name = "G";
    model.file_name = "g.tif";
    model.vertical_epsg = 5773;
    t.request.crs.geoid_model = model;
  };
  const Case cases[] = {
      {"deleted destination",
       [](ExportScene& t) { t.request.destination_dir = t.scratch.Path("gone").string(); }, "7EC",
       false},
      {"geoid without a target EPSG",
       [&](ExportScene& t) {
         t.georeferenced_clouds();
         geoid(t);
       },
       "343EC", false},
      {"geoid on a chunk that is not georeferenced",
       [&](ExportScene& t) {
         epsg(t);
         geoid(t);
       },
       "343EC", false},
      {"geoid on local ground control",
       [&](ExportScene& t) {
         t.georeferenced_clouds();
         epsg(t);
         geoid(t);
         common::GcpOriginalCrs local;
         local.mode = "LOCAL";
         t.request.project_chunk.georeference_info.ground_control_info.original_crs = local;
       },
       "343EC", false},
      {"geoid with a compound target",
       [&](ExportScene& t) {
         t.georeferenced_clouds();
         epsg(t);
         geoid(t);
         // Overwrites the 32632 set by epsg(t), so it has to come after that call. A compound code
         // brings a vertical system of its own, which leaves no room for a geoid model.
         t.request.crs.epsg_code = 5972;
         t.app->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
       },
       "353EC", false},
      {"geoid on ground control without a height reference",
       [&](ExportScene& t) {
         t.georeferenced_clouds();
         epsg(t);
         geoid(t);
         auto& control = t.request.project_chunk.georeference_info.ground_control_info;
         // This record has a mode and a code but no height reference, which is what leads to
         // "373EC". Compare the "LOCAL" case above, where the mode alone gives "343EC".
         common::GcpOriginalCrs projected;
         projected.mode = "EPSG";
         projected.epsg_code = 2056;
         control.original_crs = projected;
         control.gcp_list.resize(1);
       },
       "373EC", false},
      {"no gdal_translate in the GDAL folder",
       [&](ExportScene& t) {
         epsg(t);
         // This chunk is not georeferenced and no product is requested, yet the tools are looked
         // up: the target code alone is enough to require them.
         t.gdal_folder({"gdaltransform", "gdalwarp"});
       },
       "40EC", true},
      {"no resource folder for GDAL", [&](ExportScene& t) { epsg(t); }, "42EC", true},
      {"no WKT for LAS 1.4",
       [&](ExportScene& t) {
         t.georeferenced_clouds();
         epsg(t);
         // All three names are present, so the lookup passes and the run gets as far as the LAS
         // CRS. The files are empty, so no WKT can be obtained with them.
         t.gdal_folder({"gdaltransform", "gdalwarp", "gdal_translate"});
         t.request.point_cloud = {common::PointCloudFormat::kLaz};
       },
       "190EC", true},
      {"no splat encoder",
       [](ExportScene& t) {
         t.georeferenced_clouds();
         // This cloud could be written, but the folder is expected to be empty afterwards. That
         // shows the encoder is checked before the first cloud goes out.
         t.request.point_cloud = {common::PointCloudFormat::kPly};
         t.request.project_chunk.splat_info.final_filtered_ply_splat =
             t.scratch.WriteText("splat.ply", "ply").string();
         // The encoder is required here because the splat file exists. With no splat to convert,
         // as in the copy test below, the same format passes without one.
         t.request.splat = {common::SplatFormat::kSog};
       },
       "44EC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scene per case keeps the events and folders of one case out of the counts of the
    // next.
    ExportScene t;
    c.set_up(t);
    run_export(t.app, t.request);
    EXPECT_EQ(t.error_code(), c.code);
    EXPECT_TRUE(t.app->Payloads("export_chunk_command_result").empty());
    EXPECT_TRUE(t.app->Payloads("export_progress").empty());
    const auto folders = fs::exists(t.destination()) ? t.export_folders() : std::vector<fs::path>{};
    // An assertion that stops the test, because the line below indexes the first folder.
    ASSERT_EQ(folders.size(), c.folder_made ? 1u : 0u);
    if (c.folder_made) {
      EXPECT_TRUE(fs::is_empty(folders[0]));
    }
  }
}

TEST_F(ExportRunTest, WithoutATargetEpsgCloudsAreCopiedAndNoGdalIsResolved) {
  // No resource folder: resolving GDAL would fail, and must not be tried.
  georeferenced_clouds();
  // LAS comes twice and ahead of PLY, yet one PLY and then one LAS are expected: the formats are
  // made distinct and ascending first. With two formats for two clouds and one splat there are 5
  // steps of 20 percent, hence 0, 20, 40, 60 and 80; counting the duplicate would give 7 steps.
  request.point_cloud = {common::PointCloudFormat::kLas, common::PointCloudFormat::kPly,
                         common::PointCloudFormat::kLas};
  // No splat path is set, so this step is announced and counted but writes nothing, and no encoder
  // is asked for.
  request.splat = {common::SplatFormat::kSog};
  run_export(app, request);
  ASSERT_TRUE(app->Payloads("export_chunk_command_error").empty()) << error_code();
  const nlohmann::json out = result();
  EXPECT_EQ(out["exportedFiles"],
            nlohmann::json({"Quarry_North_geo_sparse.ply", "Quarry_North_geo_sparse.las"}));
  const fs::path folder = out["exportFolder"].get<std::string>();
  // Without a target the PLY has to match its source byte for byte; the LAS is a conversion, so
  // only its signature is compared here.
  EXPECT_EQ(testutil::ReadFile(folder / "Quarry_North_geo_sparse.ply"), kCloud);
  EXPECT_EQ(testutil::ReadFile(folder / "Quarry_North_geo_sparse.las").substr(0, 4), "LASF");
  // Two steps per cloud format and one for the splat, which is missing.
  EXPECT_EQ(app->Payloads("export_progress"),
            (std::vector<std::string>{
                R"({"stageKey":"export.geoPointCloudSparse","format":"ply","percent":0})",
                R"({"stageKey":"export.geoPointCloudSparse","format":"las","percent":20})",
                R"({"stageKey":"export.geoPointCloudDense","format":"ply","percent":40})",
                R"({"stageKey":"export.geoPointCloudDense","format":"las","percent":60})",
                R"({"stageKey":"export.splat","format":"sog","percent":80})",
            }));
}

TEST_F(ExportRunTest, AFailedReportIsAWarningAndTheResultFollows) {
  georeferenced_clouds();
  request.point_cloud = {common::PointCloudFormat::kPly};
  request.report = common::ExportReportOptions{};
  run_export(app, request);
  EXPECT_TRUE(app->Payloads("export_chunk_command_error").empty());
  const auto warnings = app->Payloads("export_report_warning");
  ASSERT_EQ(warnings.size(), 1u);
  const nlohmann::json warning = nlohmann::json::parse(warnings[0]);
  EXPECT_EQ(warning["isFatal"], false);
  EXPECT_EQ(warning["isWarning"], true);
  EXPECT_EQ(warning["contextCode"], "segmentReport");
  // Report codes end in "RC", those of a failed run in "EC". Just the suffix is checked, which
  // leaves open at which point the report fails.
  EXPECT_TRUE(warning["errorCode"].get<std::string>().ends_with("RC"));
  const nlohmann::json out = result();
  EXPECT_EQ(out["pdfPath"], nullptr);
  EXPECT_EQ(out["exportedFiles"], nlohmann::json({"Quarry_North_geo_sparse.ply"}));
  const auto progress = app->Payloads("export_progress");
  // At least two, not exactly two, because steps of the report may follow those of the clouds.
  ASSERT_GE(progress.size(), 2u);
  // One of two cloud steps is done at this point, which would be 50 percent without a report. The
  // expected 35 is 70 percent of that, so the rest of the scale is kept for the report.
  EXPECT_EQ(progress[1], R"({"stageKey":"export.geoPointCloudDense","format":"ply","percent":35})");
}

TEST_F(ExportRunTest, RunsOfOneSecondGetFoldersOfTheirOwn) {
  EXPECT_EQ(create_export_folder(destination(), "CORVANE_EXPORT_x").value(),
            destination() / "CORVANE_EXPORT_x");
  EXPECT_EQ(create_export_folder(destination(), "CORVANE_EXPORT_x").value(),
            destination() / "CORVANE_EXPORT_x_2");
  EXPECT_EQ(create_export_folder(destination(), "CORVANE_EXPORT_x").value(),
            destination() / "CORVANE_EXPORT_x_3");
  // Two runs in a row have to get separate folders whether or not the second changes between them.
  // With the three made above that is 5.
  run_export(app, request);
  run_export(app, request);
  EXPECT_EQ(app->Payloads("export_chunk_command_result").size(), 2u);
  EXPECT_EQ(export_folders().size(), 5u);

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The name is in local time, so the zone is fixed to UTC first; otherwise the expected text
  // would depend on the machine. The value lies 32621 seconds after midnight: 9 h, 3 min and 41 s.
  EXPECT_EQ(export_folder_name(1715936621), "CORVANE_EXPORT_2024-05-17_09-03-41");
}

// The chunk's rasters: a sloped DSM and DTM (each with ".tfw" and ".prj"),
// a hillshade without an extension, no orthophoto.
void add_rasters(ExportScene& t) {
  auto& tiling = t.request.project_chunk.tiling_info;
  tiling.digital_surface_model_file_path =
      testutil::WriteSlope(t.scratch.path(), "dsm", 12).string();
  tiling.digital_terrain_model_file_path =
      testutil::WriteSlope(t.scratch.path(), "dtm", 12).string();
  // Plain text is enough where the file is only copied, but it cannot be warped, so the test with
  // a target EPSG drops the hillshade. The exported copy is named with ".tif" although the source
  // has no extension.
  tiling.hillshade_file_path = t.scratch.WriteText("hillshade", "raster").string();
  // The path is set but no such file is written, so the orthophoto has a progress step and no
  // output.
  tiling.orthophoto_tiff_file_path = t.scratch.Path("orthophoto.tif").string();
  tiling.has_digital_terrain_model = true;
  tiling.has_contours = true;
  // An interval above zero is needed for contours; a test below sets it to 0 and gets none.
  tiling.contour_interval = 0.25;
  t.request.orthophoto = {common::RasterFormat::kGeoTiff};
  t.request.dsm = {common::RasterFormat::kGeoTiff};
  // The doubled format has to give one DTM and one progress step.
  t.request.dtm = {common::RasterFormat::kGeoTiff, common::RasterFormat::kGeoTiff};
  t.request.hillshade = {common::RasterFormat::kGeoTiff};
  t.app->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
}

// Percentages are left out, so tests compare which steps ran and in what order without depending
// on the step count.
std::vector<std::string> stage_keys(const ExportScene& t) {
  std::vector<std::string> out;
  for (const std::string& payload : t.app->Payloads("export_progress")) {
    const auto event = nlohmann::json::parse(payload);
    // Reading a null format as a string would throw, so it is spelled out as text.
    out.push_back(event["stageKey"].get<std::string>() + " " +
                  (event["format"].is_null() ? "null" : event["format"].get<std::string>()));
  }
  return out;
}

TEST_F(ExportRunTest, RastersInTheLocalFrameAreCopiedWithTheirSideFiles) {
  add_rasters(*this);
  tiling_contours(common::VectorFormat::kShapefile);
  run_export(app, request);
  ASSERT_TRUE(app->Payloads("export_chunk_command_error").empty()) << error_code();
  const nlohmann::json out = result();
  const fs::path folder = out["exportFolder"].get<std::string>();
  // A shapefile is a set of files, listed here in the order of their extensions. The hillshade has
  // no side files at its source, so its ".tif" stands alone.
  EXPECT_EQ(out["exportedFiles"],
            nlohmann::json(
                {"dsm/Quarry_North_dsm.tif", "dsm/Quarry_North_dsm.tfw", "dsm/Quarry_North_dsm.prj",
                 "dtm/Quarry_North_dtm.tif", "dtm/Quarry_North_dtm.tfw", "dtm/Quarry_North_dtm.prj",
                 "hillshade/Quarry_North_hillshade.tif", "contours/Quarry_North_contours.dbf",
                 "contours/Quarry_North_contours.prj", "contours/Quarry_North_contours.shp",
                 "contours/Quarry_North_contours.shx"}));
  for (const char* name : {"dsm.tif", "dsm.tfw", "dsm.prj"}) {
    EXPECT_EQ(testutil::ReadFile(folder / "dsm" / ("Quarry_North_" + std::string(name))),
              scratch.ReadText(name));
  }
  // A product's subfolder is not made when its source is missing.
  EXPECT_FALSE(fs::exists(folder / "orthophoto"));
  // One scratch folder served the tracing and is gone.
  for (const auto& entry : fs::directory_iterator(folder / "contours")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".contours-"));
  }
  EXPECT_EQ(stage_keys(*this),
            (std::vector<std::string>{"export.orthophoto geotiff", "export.dsm geotiff",
                                      "export.dtm geotiff", "export.hillshade geotiff",
                                      "export.contours shapefile"}));
}

TEST_F(ExportRunTest, ContoursWithoutAnIntervalAreSkipped) {
  add_rasters(*this);
  request.orthophoto.clear();
  request.dsm.clear();
  request.dtm.clear();
  request.hillshade.clear();
  // Zero means no interval. Both contour steps are still announced, but nothing is traced and no
  // "contours" folder appears.
  request.project_chunk.tiling_info.contour_interval = 0.0;
  tiling_contours(common::VectorFormat::kShapefile);
  // Appended after the shapefile, yet expected ahead of it in the progress: steps follow the order
  // of the format values, not of the request.
  request.contours.push_back(common::VectorFormat::kDxf);
  run_export(app, request);
  ASSERT_TRUE(app->Payloads("export_chunk_command_error").empty()) << error_code();
  EXPECT_EQ(result()["exportedFiles"], nlohmann::json::array());
  EXPECT_FALSE(fs::exists(fs::path(result()["exportFolder"].get<std::string>()) / "contours"));
  EXPECT_EQ(stage_keys(*this),
            (std::vector<std::string>{"export.contours dxf", "export.contours shapefile"}));
}

TEST_F(ExportRunTest, RastersToAnEpsgCodeAreWarpedAndContoursTracedFromTheWarpedModel) {
  add_rasters(*this);
  // Called for the georeference, not for the clouds, which are not requested; a raster is
  // reprojected only for a georeferenced chunk.
  georeferenced_clouds();
  request.hillshade.clear();
  request.crs.crs = "SPECIFIC_EPSG";
  request.crs.epsg_code = 32633;
  tiling_contours(common::VectorFormat::kDxf);
  run_export(app, request);
  ASSERT_TRUE(app->Payloads("export_chunk_command_error").empty()) << error_code();
  const nlohmann::json out = result();
  EXPECT_EQ(out["exportedFiles"],
            nlohmann::json({"dsm/Quarry_North_dsm.tif", "dtm/Quarry_North_dtm.tif",
                            "contours/Quarry_North_contours.dxf"}));
  const fs::path folder = out["exportFolder"].get<std::string>();
  // A separate GDAL tool reads the system back from the written file, so the check does not rest
  // on what the run reports about itself.
  const std::string info = testutil::GdalOutput(
      "gdalsrsinfo", {"-o", "epsg", (folder / "dsm/Quarry_North_dsm.tif").string()});
  EXPECT_NE(info.find("32633"), std::string::npos) << info;
  // The warped GeoTIFF carries its position itself. The source's ".tfw" describes the old grid and
  // would misplace the new one if it were copied along.
  EXPECT_FALSE(fs::exists(folder / "dsm/Quarry_North_dsm.tfw"));
}

TEST_F(ExportRunTest, AFailingRasterStepAfterTheCloudsEndsTheRun) {
  georeferenced_clouds();
  // Clouds are written before rasters, so this file is already there when the hillshade fails. The
  // run keeps what it has finished; it does not clear the folder.
  request.point_cloud = {common::PointCloudFormat::kPly};
  // A hillshade "file" that is a folder cannot be copied.
  fs::create_directories(scratch.Path("hillshade.tif"));
  request.project_chunk.tiling_info.hillshade_file_path = scratch.Path("hillshade.tif").string();
  request.hillshade = {common::RasterFormat::kGeoTiff};
  run_export(app, request);
  EXPECT_EQ(error_code(), "1311EC");
  EXPECT_TRUE(app->Payloads("export_chunk_command_result").empty());
  const auto folders = export_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / "Quarry_North_geo_sparse.ply"));
}

// A textured quad as "<stem>.obj" naming "<stem>.mtl", with "texture.png",
// in `folder`, the positions `offset` metres east of the ENU origin.
fs::path write_mesh(const fs::path& folder, const std::string& stem, double offset) {
  fs::create_directories(folder);
  // Two triangles share the quad's diagonal. With an offset of 10 the x values are 10 and 12, y
  // runs from 0 to 3 and z from 1 to 2, so the lowest corner is known on each axis.
  testutil::WriteFile(folder / (stem + ".obj"),
                      fmt::format("mtllib {0}.mtl\nusemtl m\nv {1} 0 1\nv {2} 0 1\nv {2} 3 2\n"
                                  "v {1} 3 2\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                  "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\n",
                                  stem, offset, offset + 2));
  // The material refers to the image by name, so the texture has to stay "texture.png" beside the
  // export while the OBJ and MTL are renamed.
  testutil::WriteFile(folder / (stem + ".mtl"), "newmtl m\nKd 1 1 1\nmap_Kd texture.png\n");
  // The converter embeds the image's bytes as they are.
  testutil::WriteFile(folder / "texture.png", "png bytes");
  return folder / (stem + ".obj");
}

// Collects every such line, so a leftover of the old name beside the new one would fail the
// comparison.
std::vector<std::string> mtllib_lines(const fs::path& obj) {
  std::vector<std::string> out;
  std::istringstream lines(testutil::ReadFile(obj));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("mtllib")) out.push_back(line);
  }
  return out;
}

TEST_F(ExportRunTest, LocalMeshesAreCopiedWithACompanionTheirMtllibNames) {
  auto& local = request.project_chunk.reconstruction_info;
  local.mesh_textured_obj_file_path = write_mesh(scratch.Path("mesh"), "textured", 0).string();
  local.mesh_textured_glb_file_path = scratch.WriteText("mesh/textured.glb", "glb").string();
  // The decimated level belongs to the GLB format and is copied as a second file, after the
  // textured one.
  local.mesh_decimated_light_glb_file_path = scratch.WriteText("mesh/light.glb", "light").string();
  // Given in reverse of the expected order of steps. The chunk has no georeference, so the 3D
  // Tiles step is announced but adds no file.
  request.mesh = {common::MeshFormat::k3dTiles, common::MeshFormat::kGlb, common::MeshFormat::kObj};
  run_export(app, request);
  ASSERT_TRUE(app->Payloads("export_chunk_command_error").empty()) << error_code();
  const nlohmann::json out = result();
  EXPECT_EQ(out["exportedFiles"],
            nlohmann::json({"Quarry_North_mesh_textured.obj", "Quarry_North_mesh_textured.mtl",
                            "texture.png", "Quarry_North_mesh_textured.glb",
                            "Quarry_North_mesh_decimated_light.glb"}));
  const fs::path folder = out["exportFolder"].get<std::string>();
  EXPECT_EQ(mtllib_lines(folder / "Quarry_North_mesh_textured.obj"),
            (std::vector<std::string>{"mtllib Quarry_North_mesh_textured.mtl"}));
  EXPECT_EQ(testutil::ReadFile(folder / "Quarry_North_mesh_textured.glb"), "glb");
  EXPECT_EQ(stage_keys(*this), (std::vector<std::string>{"export.mesh obj", "export.mesh glb",
                                                         "export.mesh 3dtiles"}));
}

TEST_F(ExportRunTest, TilesNeedEveryLevelAndARealPosition) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::string code;  // empty: skipped without failure
  };
  // Both cases lack the light level. The local frame still passes without an error, so the
  // position is judged before the levels are.
  const Case cases[] = {{"local frame", "LOCAL", ""}, {"missing light level", "EPSG", "175EC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportScene t;
    t.georeferenced_clouds();
    auto& geo = t.request.project_chunk.georeference_info;
    // Textured, medium and strong are present and light is left unset, so a set of three levels
    // has to be refused as a whole.
    geo.mesh_textured_enu_glb_file_path = t.scratch.WriteText("t.glb", "glb").string();
    geo.mesh_decimated_medium_enu_glb_file_path = t.scratch.WriteText("m.glb", "glb").string();
    geo.mesh_decimated_strong_enu_glb_file_path = t.scratch.WriteText("s.glb", "glb").string();
    common::GcpOriginalCrs crs;
    crs.mode = *c.mode;
    crs.height_reference = common::HeightReference{};
    geo.ground_control_info.original_crs = crs;
    t.request.mesh = {common::MeshFormat::k3dTiles};
    run_export(t.app, t.request);
    if (c.code.empty()) {
      EXPECT_TRUE(t.app->Payloads("export_chunk_command_error").empty());
      EXPECT_EQ(t.result()["exportedFiles"], nlohmann::json::array());
    } else {
      EXPECT_EQ(t.error_code(), c.code);
    }
    // Holds for the skipped and the failed case alike: no partly filled tile folder may remain.
    EXPECT_FALSE(fs::exists(t.export_folders().at(0) / "Quarry_North_geo_mesh_3dtiles"));
  }
}

// The JSON chunk of a GLB.
nlohmann::json glb_json(const std::string& glb) {
  // A GLB starts with a 12-byte header. The first chunk's length follows at byte 12, its type at
  // 16 and its JSON at 20. The length is copied as it is, which presumes a little-endian machine.
  std::uint32_t length = 0;
  std::memcpy(&length, glb.data() + 12, 4);
  return nlohmann::json::parse(glb.substr(20, length));
}

TEST_F(ExportRunTest, AGeoMeshInUtmKeepsItsTextureAndItsGlbALocalOrigin) {
  georeferenced_clouds();
  auto& geo = request.project_chunk.georeference_info;
  geo.mesh_textured_enu_obj_file_path = write_mesh(scratch.Path("enu"), "mesh", 10).string();
  request.crs.crs = "SPECIFIC_EPSG";
  request.crs.epsg_code = 32632;
  request.mesh = {common::MeshFormat::kGlb, common::MeshFormat::kObj};
  app->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
  run_export(app, request);
  ASSERT_TRUE(app->Payloads("export_chunk_command_error").empty()) << error_code();
  const nlohmann::json out = result();
  EXPECT_EQ(
      out["exportedFiles"],
      nlohmann::json({"Quarry_North_geo_mesh_textured.obj", "Quarry_North_geo_mesh_textured.mtl",
                      "texture.png", "Quarry_North_geo_mesh_textured.glb"}));
  const fs::path folder = out["exportFolder"].get<std::string>();
  const fs::path obj = folder / "Quarry_North_geo_mesh_textured.obj";
  EXPECT_EQ(mtllib_lines(obj),
            (std::vector<std::string>{"mtllib Quarry_North_geo_mesh_textured.mtl"}));
  // Starts above any real coordinate, so the first vertex replaces all three values. The minimum
  // is taken per axis and need not be one vertex.
  std::array<double, 3> low = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  std::istringstream lines(testutil::ReadFile(obj));
  for (std::string line; std::getline(lines, line);) {
    // The space matters: without it the "vt" lines would be read as positions.
    if (!line.starts_with("v ")) continue;
    std::istringstream words(line.substr(2));
    std::array<double, 3> v;
    words >> v[0] >> v[1] >> v[2];
    for (int i = 0; i < 3; ++i) low[i] = std::min(low[i], v[i]);
  }
  // 7.4 E, 46.5 N lies in UTM 32 N near easting 376000.
  EXPECT_NEAR(low[0], 376000, 2000);
  EXPECT_NEAR(low[1], 5151000, 3000);

  const nlohmann::json glb =
      glb_json(testutil::ReadFile(folder / "Quarry_North_geo_mesh_textured.glb"));
  const auto translation = glb["nodes"][0]["translation"];
  ASSERT_TRUE(translation.is_array()) << glb.dump();
  const auto position_min =
      glb["accessors"][glb["meshes"][0]["primitives"][0]["attributes"]["POSITION"].get<int>()]
         ["min"];
  // The node's translation is the minimum rounded down, and the positions are relative to it. GLB
  // positions are 32-bit floats, whose step near a northing of 5151000 is 0.5 m; with the large
  // part moved into the translation the sum stays within 0.01 m of the OBJ.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(translation[i].get<double>(), std::floor(low[i]));
    EXPECT_NEAR(translation[i].get<double>() + position_min[i].get<double>(), low[i], 0.01);
  }
  EXPECT_EQ(glb["images"].size(), 1u);
  // The conversion works in a scratch folder inside the export folder, which has to be gone by the
  // end.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".glb-crs-"));
  }
}

template <typename T>
T read_at(const std::string& bytes, std::size_t offset) {
  // Copied bytewise because LAS fields are not aligned: the double at 131, for one, is not on a
  // multiple of 8. The caller has to make sure that the offset lies within the bytes.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST_F(ExportRunTest, AGeoreferencedDenseCloudInUtmCarriesItsClassesAndItsSystem) {
  georeferenced_clouds();
  auto& geo = request.project_chunk.georeference_info;
  geo.dense_reconstruction_enu_ply_file_path =
      scratch.WriteText("dense.ply", std::string(kCloud)).string();
  // The class sidecar: magic, format 1, 3 points, class version 5, then the codes.
  const auto le = [](std::uint64_t value, int count) {
    // Lowest byte first, so le(3, 8) is a 3 followed by seven zero bytes.
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return bytes;
  };
  // The header takes 4 + 4 + 8 + 4 + 4 = 24 bytes, then comes one byte per point in vertex order.
  // A class 0 could not be written in this literal, as the string would end at it.
  testutil::WriteFile(scratch.Path("dense.ply.class"), "PCLS" + le(1, 4) + le(3, 8) + le(5, 4) +
                                                           le(0, 4) + std::string("\x02\x06\x09"));
  // Replaces the sparse file of the scene by a missing one, which leaves the dense cloud as the
  // sole output.
  geo.sparse_reconstruction_enu_ply_file_path = scratch.Path("none.ply").string();
  request.crs.crs = "SPECIFIC_EPSG";
  request.crs.epsg_code = 32632;
  request.point_cloud = {common::PointCloudFormat::kLas, common::PointCloudFormat::kPly};
  app->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
  run_export(app, request);
  ASSERT_TRUE(app->Payloads("export_chunk_command_error").empty()) << error_code();
  const nlohmann::json out = result();
  EXPECT_EQ(out["exportedFiles"],
            nlohmann::json({"Quarry_North_geo_dense.ply", "Quarry_North_geo_dense.las"}));
  const fs::path folder = out["exportFolder"].get<std::string>();
  EXPECT_NE(testutil::ReadFile(folder / "Quarry_North_geo_dense.ply"), kCloud);

  const std::string las = testutil::ReadFile(folder / "Quarry_North_geo_dense.las");
  // Has to stop the test on a short file, since the reads below use fixed header offsets.
  ASSERT_GT(las.size(), 400u);
  EXPECT_EQ(read_at<double>(las, 131), 0.001);
  EXPECT_NE(las.find("UTM zone 32N"), std::string::npos);
  // Where the points start and how long each record is come from the header, because the embedded
  // CRS text moves the points by its own length.
  const auto offset = read_at<std::uint32_t>(las, 96);
  const auto record = read_at<std::uint16_t>(las, 105);
  std::vector<int> classes;
  // Byte 16 of a record is the class in the LAS 1.4 point formats. The cast keeps codes above 127
  // from turning negative.
  for (int i = 0; i < 3; ++i)
    classes.push_back(static_cast<unsigned char>(las[offset + i * record + 16]));
  EXPECT_EQ(classes, (std::vector<int>{2, 6, 9}));
  // The first point is the ENU origin itself: gdal-bin's own projection of
  // (7.4 E, 46.5 N, 500 m).
  auto command = gdal_tools::tool_command(
      "/bin/sh", std::nullopt,
      {"-c", "echo 7.4 46.5 500 | /usr/bin/gdaltransform -s_srs EPSG:4979 -t_srs EPSG:32632"});
  // The command is given longitude before latitude, the reverse of the order in enu_geo_origin.
  auto expected = process::output(command);
  ASSERT_TRUE(expected && expected->status.success());
  std::istringstream words(expected->stdout_bytes);
  std::array<double, 3> utm;
  words >> utm[0] >> utm[1] >> utm[2];
  for (int axis = 0; axis < 3; ++axis) {
    // A stored coordinate is a whole number of millimetres from the header's offset for that axis.
    // The tolerance of 0.002 is two such steps, enough for rounding in the file and in the tool's
    // printed text.
    const double value = read_at<std::int32_t>(las, offset + axis * 4) * 0.001 +
                         read_at<double>(las, 155 + axis * 8);
    EXPECT_NEAR(value, utm[axis], 0.002) << axis;
  }
}

TEST_F(ExportRunTest, ACancelDuringAChildEndsTheRunWithoutAnErrorOrAResult) {
  georeferenced_clouds();
  request.crs.crs = "SPECIFIC_EPSG";
  request.crs.epsg_code = 32633;
  request.project_chunk.tiling_info.digital_surface_model_file_path =
      scratch.WriteText("dsm.tif", "raster").string();
  request.dsm = {common::RasterFormat::kGeoTiff};
  // These two only need to be present. The gdalwarp is written separately below because it really
  // has to start.
  gdal_folder({"gdaltransform", "gdal_translate"});
  // A gdalwarp that would outlive the test; the user cancels once it runs.
  const fs::path warp = scratch.Path("resources/binaries/gdal-linux-x86_64/gdalwarp");
  // With exec the shell becomes the sleep itself, so ending the child leaves no second process
  // behind.
  testutil::WriteFile(warp, "#!/bin/sh\nexec sleep 600\n");
  // Without the execute right the child could not start, and the run would fail instead of being
  // cancelled.
  fs::permissions(warp, fs::perms::owner_all);
  // As the desktop program wires it: errors of a cancelled run are dropped.
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  // Cancelling from the spawn hook ties the cancel to the child's start, so the test needs no
  // waiting and no guess about timing.
  process::set_spawn_hook_for_testing([] { process::cancel_running_task_command(); });
  run_export(app, request);
  // The hook is shared by the whole process; left in place, it would cancel the children of later
  // tests too.
  process::set_spawn_hook_for_testing(nullptr);
  EXPECT_EQ(app->Payloads("task_cancelled").size(), 1u);
  EXPECT_TRUE(app->Payloads("export_chunk_command_error").empty());
  EXPECT_TRUE(app->Payloads("export_chunk_command_result").empty());
  // A cancelled job has to leave the registry as a finished one does.
  EXPECT_FALSE(process::is_any_job_running());
}

}  // namespace
}  // namespace corvane::exports
