// The orthophoto, contour and hillshade commands with the real engine and
// GDAL tools on a small synthetic survey (a checkerboard ground rising
// 0.1 m per metre eastwards, three boxes).
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/geotiff_transformer/raster_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/tiling/contour_command.h"
#include "src/tiling/hillshade_command.h"
#include "src/tiling/tiling_command.h"

namespace corvane::tiling {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the command bodies against a scratch resource folder that links to the real engine and GDAL
// tools. Survey has an external generator write a chunk, Run passes it to a command, and app_
// records the emitted events so that a test can check them afterwards.
class OrthophotoEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVANE_ALLOW_CPU_GPU", "1", 1);
    const fs::path binaries = scratch_.path() / "resources/binaries";
    // The parent folder has to exist before the engine's link can be placed in it. GDAL is linked
    // as a whole directory and needs no such step.
    fs::create_directories(binaries / "quendar-linux-x86_64");
    fs::create_symlink(QUENDAR_PATH, binaries / "quendar-linux-x86_64/quendar");
    fs::create_directory_symlink(fs::path(CORVANE_RESOURCES) / "binaries/gdal-linux-x86_64",
                                 binaries / "gdal-linux-x86_64");
    app_->SetFolder(common::BaseFolder::kResource, scratch_.path() / "resources");
  }

  // A survey chunk in `name`, with or without the visibility sidecar.
  nlohmann::json Survey(const std::string& name, bool visibility) {
    const fs::path folder = scratch_.path() / name;
    std::string command = std::string(SURVEY_CHUNK_PATH) + " " + folder.string() +
                          " --slope 0.1 --checker 2" + (visibility ? "" : " --no-visibility");
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return nlohmann::json::parse(testutil::ReadFile(folder / "chunk.json"));
  }

  std::string Run(lib::CommandHandler body, const std::string& name, const nlohmann::json& args) {
    return lib::testing::RunBody(body, app_, name, args.dump());
  }

  // The band values of `raster` at the survey's ENU point (east, north),
  // metres from its origin, read by gdallocationinfo.
  static std::vector<int> PixelAt(const fs::path& raster, const nlohmann::json& chunk, double east,
                                  double north) {
    const double lat0 = chunk["georeferenceInfo"]["enuGeoOrigin"][0];
    const double lon0 = chunk["georeferenceInfo"]["enuGeoOrigin"][1];
    // WGS84 radii of curvature at the origin; exact enough within the survey.
    constexpr double kA = 6378137.0;
    constexpr double kE2 = 6.69437999014e-3;
    const double phi = lat0 * M_PI / 180;
    // Shared term of both radii, 1 - e² sin²φ. At latitude 45° it is about 0.99665, which gives a
    // meridian radius near 6,367,382 m and a normal radius near 6,388,838 m.
    const double w = 1 - kE2 * std::sin(phi) * std::sin(phi);
    const double meridian = kA * (1 - kE2) / (w * std::sqrt(w));
    const double normal = kA / std::sqrt(w);
    const double lat = lat0 + north / meridian * 180 / M_PI;
    // Circles of latitude shrink with the cosine, so the same distance covers more degrees
    // eastwards than northwards: at 45°, 10 m is about 0.0001268° east but 0.0000900° north.
    const double lon = lon0 + east / (normal * std::cos(phi)) * 180 / M_PI;
    const auto degrees = [](double value) {
      std::ostringstream text;
      // Default stream output keeps six significant digits, which would turn 45.00009 into 45.0001
      // and move the point by about a metre. Ten decimals resolve far less than a millimetre.
      text << std::fixed << std::setprecision(10) << value;
      return text.str();
    };
    // With -wgs84 the tool takes longitude first and latitude second, the reverse of the order in
    // enuGeoOrigin.
    std::istringstream values(testutil::GdalOutput(
        "gdallocationinfo", {"-valonly", "-wgs84", raster.string(), degrees(lon), degrees(lat)}));
    std::vector<int> bands;
    // Ends at the first thing that is not a number. A point without values gives an empty vector,
    // which is why the caller checks the size before indexing.
    for (int value = 0; values >> value;) bands.push_back(value);
    return bands;
  }

  testutil::ScratchDir scratch_{"orthophoto_engine"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

TEST_F(OrthophotoEngineTest, SurveyToRastersContoursAndHillshade) {
  const nlohmann::json chunk = Survey("survey", true);
  ASSERT_EQ(Run(&generate_orthophoto_command, "generate_orthophoto_command",
                {{"projectChunk", chunk}, {"gsd", 0.1}}),
            "ok null");
  // The events in order: started, the step at "dsm", the surface model's
  // progress, the step at "orthorectification", the orthophoto's progress,
  // the result.
  std::vector<std::string> order;
  // Kept across iterations, so a long row of progress events of one type adds a single entry to
  // `order`.
  std::string last_type;
  std::uint32_t last_stage = 0;
  for (const auto& event : app_->events()) {
    if (event.name == "generate_orthophoto_progress") {
      // The ordered type keeps the keys as they stand in the payload, so the comparison below also
      // checks their order.
      const nlohmann::ordered_json payload = nlohmann::ordered_json::parse(event.payload);
      std::vector<std::string> keys;
      for (const auto& item : payload.items()) keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"raster_type", "stage", "stage_idx",
                                                "num_stages", "progress", "done", "total"}));
      const std::string type = payload["raster_type"];
      // Stage numbers start again with each raster type, so the lower bound is reset before the
      // check. Within one type they may repeat but must not fall.
      if (type != last_type) last_stage = 0;
      EXPECT_GE(payload["stage_idx"].get<std::uint32_t>(), last_stage) << event.payload;
      last_stage = payload["stage_idx"];
      if (type != last_type) order.push_back("progress " + type);
      last_type = type;
    } else if (event.name == "generate_orthophoto_step_update") {
      order.push_back("step " +
                      nlohmann::json::parse(event.payload)["orthophotoWorkflowStep"].get<std::string>());
    } else {
      order.push_back(event.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"orthophoto_generation_started", "step dsm",
                                             "progress dsm", "step orthorectification",
                                             "progress ortho",
                                             "generate_orthophoto_command_result"}));
  const auto results = app_->Payloads("generate_orthophoto_command_result");
  ASSERT_EQ(results.size(), 1u);
  const nlohmann::json result = nlohmann::json::parse(results[0]);
  const fs::path folder = scratch_.path() / "survey/orthophoto";
  const nlohmann::json& tiling = result["tilingInfo"];
  EXPECT_EQ(result["orthophotoWorkflowStep"], "finished");
  EXPECT_EQ(tiling["orthophotoTiffFilePath"], (folder / "orthophoto.tiff").string());
  EXPECT_EQ(tiling["digitalTerrainModelFilePath"], (folder / "dsm_dtm.tiff").string());
  EXPECT_EQ(tiling["hasDigitalTerrainModel"], true);
  EXPECT_EQ(tiling["orthophotoGsd"], 0.1);
  // These three are the rasters that the command converts. dsm.tiff and dsm_dtm.tiff stay as the
  // engine wrote them and are not checked for the layout.
  for (const char* name : {"dsm_colored.tiff", "dsm_dtm_colored.tiff", "orthophoto.tiff"}) {
    EXPECT_THAT(testutil::GdalOutput("gdalinfo", {(folder / name).string()}),
                HasSubstr("LAYOUT=COG"))
        << name;
  }
  EXPECT_THAT(testutil::GdalOutput("gdalsrsinfo", {"-o", "epsg",
                                                   (folder / "orthophoto.tiff").string()}),
              HasSubstr("EPSG:32632"));

  // The ground is a checkerboard of 2 m squares from (-15, -15), grey 40 on
  // squares whose column and row indices sum to an even number, 140 on the
  // others. At the centres of the inner squares away from the boxes (their
  // footprints grown by 2 m) the orthophoto shows these greys.
  const struct {
    double x0, y0, x1, y1;
  } boxes[] = {{-12, -11, -2, -2}, {-1, 0, 10, 10}, {3, -13, 12, -5}};
  // Counts the squares actually compared, so the loop cannot pass by skipping them all.
  int probed = 0;
  for (int a = 2; a <= 12; ++a) {
    for (int b = 2; b <= 12; ++b) {
      // Centre of square a: the grid starts at -15 and a square is 2 m wide, so a = 2 covers -11
      // to -9 and has its centre at -10.
      const double x = 2 * a - 14;
      const double y = 2 * b - 14;
      bool near_box = false;
      for (const auto& box : boxes) {
        near_box |= x >= box.x0 && x <= box.x1 && y >= box.y0 && y <= box.y1;
      }
      if (near_box) continue;
      // For a = 2, b = 12 the point is (-10, 10), clear of the boxes, and the sum 14 is even, so
      // grey 40 is expected. One square east the sum is 15 and the grey is 140.
      const int grey = (a + b) % 2 == 0 ? 40 : 140;
      const std::vector<int> pixel = PixelAt(folder / "orthophoto.tiff", chunk, x, y);
      ASSERT_GE(pixel.size(), 3u) << x << " " << y;
      for (int band = 0; band < 3; ++band) {
        // The tolerance leaves room for resampling and compression, yet is far below the
        // difference of 100 between the greys, so a shift by one square fails.
        EXPECT_NEAR(pixel[band], grey, 8) << "band " << band << " at " << x << ", " << y;
      }
      ++probed;
    }
  }
  // Of the 11 by 11 centres, 25, 36 and 12 fall into the three grown boxes, which leaves 48 to
  // compare.
  EXPECT_GT(probed, 0);

  // Contours every 0.5 m on the sloped terrain model, and its hillshade.
  const std::string contours = Run(&generate_contours_command, "generate_contours_command",
                                   {{"projectChunk", result}, {"interval", 0.5}});
  ASSERT_TRUE(contours.starts_with("ok ")) << contours;
  EXPECT_THAT(testutil::GdalOutput("ogrinfo", {"-al", "-q", (folder / "contours.geojson").string()}),
              HasSubstr("elev (Real) = "));
  const std::string hillshade =
      Run(&generate_hillshade_command, "generate_hillshade_command", {{"projectChunk", result}});
  // Takes the chunk from the result event and not the survey's own, because the paths of the
  // finished rasters are recorded only there.
  ASSERT_TRUE(hillshade.starts_with("ok ")) << hillshade;
  EXPECT_THAT(testutil::GdalOutput("gdalinfo", {(folder / "hillshade.tiff").string()}),
              HasSubstr("LAYOUT=COG"));
}

TEST_F(OrthophotoEngineTest, WithoutVisibilitySidecar) {
  const nlohmann::json chunk = Survey("plain", false);
  ASSERT_EQ(Run(&generate_orthophoto_command, "generate_orthophoto_command",
                {{"projectChunk", chunk}, {"gsd", 0.1}}),
            "ok null");
  // The streamed text is evaluated only when the expectation fails, so at(0) is not reached while
  // the list is empty.
  EXPECT_TRUE(app_->Payloads("generate_orthophoto_command_error").empty())
      << app_->Payloads("generate_orthophoto_command_error").at(0);
  EXPECT_EQ(app_->Payloads("generate_orthophoto_command_result").size(), 1u);
}

}  // namespace
}  // namespace corvane::tiling
