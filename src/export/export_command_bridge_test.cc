// "export_chunk_command" as the front end sees it: through the real bridge
// and dispatcher, one georeferenced chunk with its ENU cloud, terrain
// rasters, contours and a textured ENU mesh exported to UTM 32 N with a
// geoid model the test makes and a report, every written file judged by
// gdal-bin's readers, pdftotext and the test's own conversion of the ENU
// coordinates; and the same chunk in its local frame, copied without GDAL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "src/common/export_request_records.h"
#include "src/common/geotiff_transformer/raster_testing.h"
#include "src/common/testing.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/georeference_fixture.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Point = std::array<double, 3>;

// The ENU origin (latitude, longitude, ellipsoidal height) near the DSM of
// `WriteSlope`, which lies at UTM 32 N (500000, 5000000).
constexpr Point kOrigin = {45.15, 9.0, 300.0};

// The test's geoid: undulations linear in longitude and latitude, so that
// any bilinear sampling of its grid gives them exactly.
double undulation(double latitude, double longitude) {
  return 40.0 + 2.0 * (longitude - 8.0) + (latitude - 44.0);
}

// The geoid as a GeoTIFF in EPSG:4326 covering 8–10 E, 44–46 N in cells of
// 0.1 degree, each holding the undulation at its centre.
void write_geoid(const fs::path& tif) {
  std::string grid = "ncols 20\nnrows 20\nxllcorner 8\nyllcorner 44\ncellsize 0.1\n";
  for (int row = 0; row < 20; ++row) {
    for (int col = 0; col < 20; ++col) {
      grid += fmt::format("{:.6f} ", undulation(46 - 0.05 - 0.1 * row, 8 + 0.05 + 0.1 * col));
    }
    grid += "\n";
  }
  fs::create_directories(tif.parent_path());
  const fs::path asc = tif.parent_path() / "geoid.asc";
  testutil::WriteFile(asc, grid);
  testutil::GdalOutput("gdal_translate", {"-q", "-of", "GTiff", "-a_srs", "EPSG:4326", "-ot",
                                          "Float32", "--config", "GDAL_PAM_ENABLED", "NO",
                                          asc.string(), tif.string()});
  fs::remove(asc);
}

// The standard output of `script` run by the shell, which must succeed.
std::string shell_output(const std::string& script) {
  auto command = gdal_tools::tool_command("/bin/sh", std::nullopt, {"-c", script});
  auto output = process::output(command);
  EXPECT_TRUE(output && output->status.success()) << script;
  return output ? output->stdout_bytes : std::string();
}

// ENU metres about `kOrigin` in UTM 32 N, heights above the test's geoid:
// the ENU offsets turned to Earth-centred coordinates here, then projected
// by gdal-bin's gdaltransform.
std::vector<Point> enu_to_utm(const std::vector<Point>& enu, const fs::path& scratch) {
  constexpr double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const double lat = kOrigin[0] * M_PI / 180, lon = kOrigin[1] * M_PI / 180;
  const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
  const Point centre = {(n + kOrigin[2]) * std::cos(lat) * std::cos(lon),
                        (n + kOrigin[2]) * std::cos(lat) * std::sin(lon),
                        (n * (1 - e2) + kOrigin[2]) * std::sin(lat)};
  std::string input;
  for (const Point& p : enu) {
    const double x = centre[0] - std::sin(lon) * p[0] - std::sin(lat) * std::cos(lon) * p[1] +
                     std::cos(lat) * std::cos(lon) * p[2];
    const double y = centre[1] + std::cos(lon) * p[0] - std::sin(lat) * std::sin(lon) * p[1] +
                     std::cos(lat) * std::sin(lon) * p[2];
    const double z = centre[2] + std::cos(lat) * p[1] + std::sin(lat) * p[2];
    input += fmt::format("{:.6f} {:.6f} {:.6f}\n", x, y, z);
  }
  const fs::path in = scratch / "ecef.txt";
  testutil::WriteFile(in, input);
  std::istringstream words(shell_output(
      "/usr/bin/gdaltransform -s_srs EPSG:4978 -t_srs EPSG:32632 < '" + in.string() + "'"));
  std::vector<Point> out(enu.size());
  // Within a few metres of the origin the geoid's tilt is far below a millimetre.
  for (Point& p : out) {
    words >> p[0] >> p[1] >> p[2];
    p[2] -= undulation(kOrigin[0], kOrigin[1]);
  }
  return out;
}

template <typename T>
T read_at(const std::string& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The vertices of an OBJ, in file order.
std::vector<Point> obj_vertices(const fs::path& obj) {
  std::vector<Point> out;
  std::istringstream lines(testutil::ReadFile(obj));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("v ")) continue;
    std::istringstream words(line.substr(2));
    Point& v = out.emplace_back();
    words >> v[0] >> v[1] >> v[2];
  }
  return out;
}

// The first three values of each vertex of an ASCII PLY, whose one element
// is its vertices.
std::vector<Point> ascii_ply_positions(const fs::path& path) {
  const std::string text = testutil::ReadFile(path);
  EXPECT_NE(text.find("format ascii 1.0"), std::string::npos);
  std::istringstream lines(text.substr(text.find("end_header\n") + 11));
  std::vector<Point> out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Point& p = out.emplace_back();
    words >> p[0] >> p[1] >> p[2];
  }
  return out;
}

// The first word after `key` on the first line that begins with it.
std::string line_value(const fs::path& file, const std::string& key) {
  std::istringstream lines(testutil::ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
  }
  return "";
}

class ExportBridgeTest : public ::testing::Test {
 protected:
  // 300 ENU points on a tilted 20 × 15 grid within 10 m of the origin, as
  // an ASCII PLY with a class sidecar.
  fs::path write_cloud() {
    std::string body;
    for (int j = 0; j < 15; ++j) {
      for (int i = 0; i < 20; ++i) {
        const Point& p =
            cloud_.emplace_back(Point{i * 0.5 - 5.0, j * 0.5 - 3.5, 0.1 * i - 0.05 * j});
        body += fmt::format("{} {} {}\n", p[0], p[1], p[2]);
      }
    }
    const fs::path ply = scratch_.WriteText(
        "chunk/dense_enu.ply", fmt::format("ply\nformat ascii 1.0\nelement vertex {}\nproperty "
                                           "double x\nproperty double y\nproperty double z\n"
                                           "end_header\n",
                                           cloud_.size()) +
                                   body);
    const auto le = [](std::uint64_t value, int count) {
      std::string bytes;
      for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
      return bytes;
    };
    std::string codes;
    for (std::size_t i = 0; i < cloud_.size(); ++i) {
      codes.push_back(static_cast<char>(i % 3 ? 2 : 6));
    }
    testutil::WriteFile(ply.string() + ".class", "PCLS" + le(1, 4) + le(cloud_.size(), 8) +
                                                     le(5, 4) + le(0, 4) + codes);
    return ply;
  }

  // A textured 3 × 3 vertex grid in ENU metres naming "mesh.mtl", whose
  // texture is a real 2 × 2 PNG.
  fs::path write_mesh() {
    const fs::path folder = scratch_.Path("chunk/mesh");
    std::string obj = "mtllib mesh.mtl\nusemtl m\n";
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) {
        const Point& v = mesh_.emplace_back(Point{2.0 * i, 2.0 * j + 1, 1 + 0.1 * i});
        obj += fmt::format("v {} {} {}\nvt {} {}\n", v[0], v[1], v[2], i / 2.0, j / 2.0);
      }
    }
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        const int a = j * 3 + i + 1, b = a + 1, c = a + 4, d = a + 3;
        obj += fmt::format("f {0}/{0} {1}/{1} {2}/{2}\nf {0}/{0} {2}/{2} {3}/{3}\n", a, b, c, d);
      }
    }
    testutil::WriteFile(folder / "mesh.obj", obj);
    testutil::WriteFile(folder / "mesh.mtl", "newmtl m\nKd 1 1 1\nmap_Kd texture.png\n");
    const fs::path asc = folder / "texture.asc";
    testutil::WriteFile(asc,
                        "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n0 90\n180 255\n");
    testutil::GdalOutput("gdal_translate", {"-q", "-of", "PNG", "-ot", "Byte", "--config",
                                            "GDAL_PAM_ENABLED", "NO", asc.string(),
                                            (folder / "texture.png").string()});
    fs::remove(asc);
    return folder / "mesh.obj";
  }

  void SetUp() override {
    fs::create_directories(scratch_.Path("chunk/mesh"));
    dsm_ = testutil::WriteSlope(scratch_.Path("chunk"), "dsm", 12);
  }

  // A reconstructed chunk, which the report reads, with its ENU clouds,
  // terrain rasters, contour interval and textured ENU mesh, and a request
  // for all of them in the local frame.
  common::ExportRequest chunk_request() {
    fs::create_directories(scratch_.Path("out"));
    common::ExportRequest request;
    common::ProjectChunk& chunk = request.project_chunk;
    chunk = testing::write_georeference_fixture(scratch_.Path("chunk"), {}).chunk;
    chunk.chunk_name = "Field 7";
    auto& geo = chunk.georeference_info;
    geo.is_georeferenced = true;
    geo.enu_geo_origin = kOrigin;
    geo.dense_reconstruction_enu_ply_file_path = write_cloud().string();
    geo.sparse_reconstruction_enu_ply_file_path = scratch_.Path("chunk/none.ply").string();
    geo.mesh_textured_enu_obj_file_path = write_mesh().string();
    auto& tiling = chunk.tiling_info;
    tiling.digital_surface_model_file_path = dsm_.string();
    tiling.digital_terrain_model_file_path =
        testutil::WriteSlope(scratch_.Path("chunk"), "dtm", 12).string();
    tiling.has_digital_terrain_model = true;
    tiling.hillshade_file_path =
        testutil::WriteSlope(scratch_.Path("chunk"), "hillshade", 12).string();
    tiling.has_contours = true;
    tiling.contour_interval = 0.25;
    request.destination_dir = scratch_.Path("out").string();
    request.crs.crs = "WGS84";
    // The LAS writer has no LAZ compression for LAS 1.4 point formats.
    request.point_cloud = {common::PointCloudFormat::kPly, common::PointCloudFormat::kLas};
    request.dsm = {common::RasterFormat::kGeoTiff};
    request.dtm = {common::RasterFormat::kGeoTiff};
    request.hillshade = {common::RasterFormat::kGeoTiff};
    request.contours = {common::VectorFormat::kShapefile};
    request.mesh = {common::MeshFormat::kObj, common::MeshFormat::kGlb};
    return request;
  }

  // The frames of one export call with `resources`; the one result, after
  // checking that no error came and the answer is null.
  Json run(const common::ExportRequest& request, const fs::path& resources) {
    testing::BridgeCall call;
    call.command = "export_chunk_command";
    call.args = {{"request", Json::parse(request.to_json().value())}};
    call.resources = resources;
    call.app_data = scratch_.Path("data");
    frames_ = testing::run_bridge_call(call);
    EXPECT_FALSE(frames_.empty());
    if (frames_.empty()) return Json();
    EXPECT_EQ(frames_.back().event, "");
    EXPECT_TRUE(frames_.back().payload.is_null()) << frames_.back().payload.dump();
    for (const auto* error : testing::frames_named(frames_, "export_chunk_command_error")) {
      ADD_FAILURE() << error->payload.dump();
    }
    const auto results = testing::frames_named(frames_, "export_chunk_command_result");
    EXPECT_EQ(results.size(), 1u);
    return results.size() == 1 ? results[0]->payload : Json();
  }

  testutil::ScratchDir scratch_{"export_bridge"};
  fs::path dsm_;
  std::vector<Point> cloud_;
  std::vector<Point> mesh_;
  std::vector<testing::BridgeFrame> frames_;
};

TEST_F(ExportBridgeTest, AGeoreferencedChunkToUtmWithAGeoidModel) {
  write_geoid(scratch_.Path("data/geoid_models/test_geoid.tif"));
  common::ExportRequest request = chunk_request();
  request.crs.crs = "SPECIFIC_EPSG";
  request.crs.epsg_code = 32632;
  common::GeoidModel model;
  model.id = "test-geoid";
  model.name = "Test geoid";
  model.file_name = "test_geoid.tif";
  model.vertical_epsg = 5773;
  request.crs.geoid_model = model;
  common::ExportReportOptions report;
  report.project_name = "Field survey";
  report.title = "Field 7";
  request.report = report;
  const Json result = run(request, CORVANE_RESOURCES);
  ASSERT_TRUE(result.is_object());

  // Progress rises: the products' steps below 70, then the report's
  // percentages mapped onto 70 to 100.
  std::vector<std::string> steps;
  int previous = -1;
  for (const auto* progress : testing::frames_named(frames_, "export_progress")) {
    const std::string key = progress->payload["stageKey"].get<std::string>();
    const int percent = progress->payload["percent"].get<int>();
    EXPECT_GT(percent, previous) << progress->payload.dump();
    if (key.starts_with("export.")) {
      steps.push_back(key + " " + progress->payload["format"].get<std::string>());
      EXPECT_LT(percent, 70) << key;
    } else {
      EXPECT_GE(percent, 70) << key;
    }
    previous = percent;
  }
  EXPECT_EQ(previous, 100);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "export.geoPointCloudSparse ply", "export.geoPointCloudSparse las",
                       "export.geoPointCloudDense ply", "export.geoPointCloudDense las",
                       "export.dsm geotiff", "export.dtm geotiff", "export.hillshade geotiff",
                       "export.contours shapefile", "export.geoMesh obj", "export.geoMesh glb"}));

  // Every written file, in the order of the steps, is there.
  const fs::path folder = result["exportFolder"].get<std::string>();
  EXPECT_EQ(result["exportedFiles"],
            Json({"Field_7_geo_dense.ply", "Field_7_geo_dense.las", "dsm/Field_7_dsm.tif",
                  "dtm/Field_7_dtm.tif", "hillshade/Field_7_hillshade.tif",
                  "contours/Field_7_contours.dbf", "contours/Field_7_contours.prj",
                  "contours/Field_7_contours.shp", "contours/Field_7_contours.shx",
                  "Field_7_geo_mesh_textured.obj", "Field_7_geo_mesh_textured.mtl", "texture.png",
                  "Field_7_geo_mesh_textured.glb"}));
  for (const auto& name : result["exportedFiles"]) {
    EXPECT_TRUE(fs::is_regular_file(folder / name.get<std::string>())) << name;
  }

  // The report names the target system; without the packaged typst it is
  // only a warning.
  if (fs::exists(fs::path(CORVANE_RESOURCES) / "binaries/typst-linux-x86_64/typst-0.10.0")) {
    ASSERT_TRUE(result["pdfPath"].is_string()) << result.dump();
    const fs::path pdf = result["pdfPath"].get<std::string>();
    EXPECT_TRUE(pdf.string().starts_with(folder.string() + "/")) << pdf;
    EXPECT_TRUE(fs::is_regular_file(pdf)) << pdf;
    const std::string text = shell_output("pdftotext '" + pdf.string() + "' -");
    EXPECT_NE(text.find("EPSG:32632"), std::string::npos) << text;
  } else {
    EXPECT_TRUE(result["pdfPath"].is_null());
    EXPECT_EQ(testing::frames_named(frames_, "export_report_warning").size(), 1u);
  }

  // The contours: lines in UTM 32 N with their heights.
  const std::string contours = testutil::GdalOutput(
      "ogrinfo", {"-so", "-al", (folder / "contours/Field_7_contours.shp").string()});
  EXPECT_NE(contours.find("Geometry: Line String"), std::string::npos) << contours;
  EXPECT_NE(contours.find("UTM zone 32N"), std::string::npos) << contours;
  EXPECT_EQ(contours.find("Feature Count: 0\n"), std::string::npos) << contours;

  // The DSM: UTM 32 N compounded with the geoid's heights, its values the
  // source's less the undulation.
  const fs::path exported_dsm = folder / "dsm/Field_7_dsm.tif";
  const std::string srs =
      testutil::GdalOutput("gdalsrsinfo", {"-o", "wkt2", exported_dsm.string()});
  EXPECT_TRUE(srs.starts_with("\nCOMPOUNDCRS[") || srs.starts_with("COMPOUNDCRS[")) << srs;
  EXPECT_NE(srs.find("ID[\"EPSG\",32632]]"), std::string::npos) << srs;
  EXPECT_NE(srs.find("ID[\"EPSG\",5773]]"), std::string::npos) << srs;
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{
           {500002.5, 5000009.5}, {500006.5, 5000005.5}, {500010.5, 5000001.5}}) {
    SCOPED_TRACE(fmt::format("{} {}", x, y));
    const auto value = [&](const fs::path& tif) {
      return std::stod(testutil::GdalOutput(
          "gdallocationinfo", {"-valonly", "-geoloc", tif.string(), fmt::format("{}", x),
                               fmt::format("{}", y)}));
    };
    std::istringstream lon_lat(shell_output(fmt::format(
        "echo {} {} | /usr/bin/gdaltransform -s_srs EPSG:32632 -t_srs EPSG:4326 -output_xy", x,
        y)));
    double lon = 0, lat = 0;
    lon_lat >> lon >> lat;
    EXPECT_NEAR(value(exported_dsm), value(dsm_) - undulation(lat, lon), 0.01);
  }

  // The LAS: millimetre scale, WKT of UTM 32 N, the sidecar's classes, the
  // points where the test's own conversion puts them.
  const std::vector<Point> utm = enu_to_utm(cloud_, scratch_.path());
  const std::string las = testutil::ReadFile(folder / "Field_7_geo_dense.las");
  ASSERT_GT(las.size(), 400u);
  for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(read_at<double>(las, 131 + axis * 8), 0.001);
  EXPECT_NE(las.find("32632"), std::string::npos);
  const auto offset = read_at<std::uint32_t>(las, 96);
  const auto record = read_at<std::uint16_t>(las, 105);
  ASSERT_EQ(read_at<std::uint64_t>(las, 247), cloud_.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{123}, cloud_.size() - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<unsigned char>(las[offset + i * record + 16]), i % 3 ? 2 : 6);
    for (int axis = 0; axis < 3; ++axis) {
      const double value = read_at<std::int32_t>(las, offset + i * record + axis * 4) * 0.001 +
                           read_at<double>(las, 155 + axis * 8);
      EXPECT_NEAR(value, utm[i][axis], 0.002) << axis;
    }
  }

  // The reprojected PLY likewise.
  const std::vector<Point> ply = ascii_ply_positions(folder / "Field_7_geo_dense.ply");
  ASSERT_EQ(ply.size(), cloud_.size());
  for (std::size_t i = 0; i < ply.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) ASSERT_NEAR(ply[i][axis], utm[i][axis], 0.002) << i;
  }

  // The OBJ in UTM naming the MTL beside it, which names the texture.
  const fs::path obj = folder / "Field_7_geo_mesh_textured.obj";
  const std::string mtl = line_value(obj, "mtllib");
  EXPECT_EQ(mtl, "Field_7_geo_mesh_textured.mtl");
  EXPECT_TRUE(fs::is_regular_file(folder / line_value(folder / mtl, "map_Kd")));
  const std::vector<Point> vertices = obj_vertices(obj);
  const std::vector<Point> mesh_utm = enu_to_utm(mesh_, scratch_.path());
  ASSERT_EQ(vertices.size(), mesh_utm.size());
  Point low = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(vertices[i][axis], mesh_utm[i][axis], 0.002) << i << " " << axis;
      low[axis] = std::min(low[axis], vertices[i][axis]);
    }
  }

  // The GLB: a whole binary glTF 2.0 with its texture, its node translated
  // to a whole-metre origin, its positions within a centimetre of the OBJ's.
  const std::string glb = testutil::ReadFile(folder / "Field_7_geo_mesh_textured.glb");
  ASSERT_GT(glb.size(), 20u);
  EXPECT_EQ(glb.substr(0, 4), "glTF");
  EXPECT_EQ(read_at<std::uint32_t>(glb, 4), 2u);
  EXPECT_EQ(read_at<std::uint32_t>(glb, 8), glb.size());
  const nlohmann::json gltf =
      nlohmann::json::parse(glb.substr(20, read_at<std::uint32_t>(glb, 12)));
  EXPECT_EQ(gltf["images"].size(), 1u);
#if defined(NODE_PATH) && defined(GLTF_VALIDATOR_DIR)
  // The glTF validator, where scripts/install-deps installed it, finds
  // neither errors nor warnings.
  if (fs::exists(GLTF_VALIDATOR_DIR "/node_modules/gltf-validator")) {
    const std::string issues = shell_output(
        "cd '" GLTF_VALIDATOR_DIR "' && '" NODE_PATH "' --input-type=module -e \""
        "import fs from 'node:fs'; import v from 'gltf-validator'; "
        "const r = await v.validateBytes(new Uint8Array(fs.readFileSync(process.argv[1]))); "
        "console.log(r.issues.numErrors, r.issues.numWarnings);\" '" +
        (folder / "Field_7_geo_mesh_textured.glb").string() + "'");
    EXPECT_EQ(issues, "0 0\n");
  }
#endif
  const auto& translation = gltf["nodes"][0]["translation"];
  ASSERT_TRUE(translation.is_array()) << gltf.dump();
  const auto& accessor =
      gltf["accessors"][gltf["meshes"][0]["primitives"][0]["attributes"]["POSITION"].get<int>()];
  EXPECT_EQ(accessor["count"], vertices.size());
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(translation[axis].get<double>(), std::floor(low[axis]));
    EXPECT_NEAR(translation[axis].get<double>() + accessor["min"][axis].get<double>(), low[axis],
                0.01);
  }
}

TEST_F(ExportBridgeTest, TheLocalFrameIsCopiedWithoutGdal) {
  common::ExportRequest request = chunk_request();
  // Without GDAL tools any GDAL child would fail; contours need them.
  request.contours.clear();
  auto& geo = request.project_chunk.georeference_info;
  geo.mesh_textured_enu_glb_file_path = scratch_.WriteText("chunk/mesh/mesh.glb", "glb").string();
  fs::create_directories(scratch_.Path("no_resources"));
  const Json result = run(request, scratch_.Path("no_resources"));
  ASSERT_TRUE(result.is_object());
  const fs::path folder = result["exportFolder"].get<std::string>();
  // Each written file and its source: byte-for-byte copies but for the
  // LAS, written from the PLY, and the OBJ, whose "mtllib" names its copied MTL.
  struct Case {
    const char* name;
    std::string source;  // empty: not a copy
  };
  const auto in_chunk = [&](const char* name) {
    return scratch_.Path("chunk").string() + "/" + name;
  };
  const Case cases[] = {
      {"Field_7_geo_dense.ply", in_chunk("dense_enu.ply")},
      {"Field_7_geo_dense.las", ""},
      {"dsm/Field_7_dsm.tif", in_chunk("dsm.tif")},
      {"dsm/Field_7_dsm.tfw", in_chunk("dsm.tfw")},
      {"dsm/Field_7_dsm.prj", in_chunk("dsm.prj")},
      {"dtm/Field_7_dtm.tif", in_chunk("dtm.tif")},
      {"dtm/Field_7_dtm.tfw", in_chunk("dtm.tfw")},
      {"dtm/Field_7_dtm.prj", in_chunk("dtm.prj")},
      {"hillshade/Field_7_hillshade.tif", in_chunk("hillshade.tif")},
      {"hillshade/Field_7_hillshade.tfw", in_chunk("hillshade.tfw")},
      {"hillshade/Field_7_hillshade.prj", in_chunk("hillshade.prj")},
      {"Field_7_geo_mesh_textured.obj", ""},
      {"Field_7_geo_mesh_textured.mtl", in_chunk("mesh/mesh.mtl")},
      {"texture.png", in_chunk("mesh/texture.png")},
      {"Field_7_geo_mesh_textured.glb", in_chunk("mesh/mesh.glb")},
  };
  ASSERT_EQ(result["exportedFiles"].size(), std::size(cases)) << result.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(result["exportedFiles"][i], cases[i].name);
    if (!cases[i].source.empty()) {
      EXPECT_EQ(testutil::ReadFile(folder / cases[i].name), testutil::ReadFile(cases[i].source));
    }
  }
  std::string obj = testutil::ReadFile(scratch_.Path("chunk/mesh/mesh.obj"));
  obj.replace(0, std::string("mtllib mesh.mtl").size(), "mtllib Field_7_geo_mesh_textured.mtl");
  EXPECT_EQ(testutil::ReadFile(folder / "Field_7_geo_mesh_textured.obj"), obj);
  EXPECT_EQ(testutil::ReadFile(folder / "Field_7_geo_dense.las").substr(0, 4), "LASF");
}

}  // namespace
}  // namespace corvane::exports
