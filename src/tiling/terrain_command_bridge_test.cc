// "generate_contours_command" and "generate_hillshade_command" as the front
// end sees them: through the real bridge and the command dispatcher, with
// the GDAL folder laid out beside the built corvane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/geotiff_transformer/raster_testing.h"
#include "src/common/testing.h"
#include "src/lib/bridge_testing.h"

namespace corvane::tiling {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test a scratch chunk with a small sloped raster and an app handle that records
// events. Tests build a chunk record, send it through the bridge with Call, and compare the answer
// frame and the files written. Both models point at the same raster, which is enough because each
// command reads just one of them.
class TerrainBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the full GDAL folder; a test that needs a broken one switches the handle later.
    app_->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
    fs::create_directories(chunk_dir_ / "orthophoto");
    // The raster sits in the folder the commands write to, so their outputs land beside it.
    dem_ = testutil::WriteSlope(chunk_dir_ / "orthophoto", "dtm", 40);  // 100 to 104 m
  }

  // The answer frame of one call through the bridge.
  nlohmann::ordered_json Call(const std::string& command, const nlohmann::ordered_json& args) {
    const nlohmann::ordered_json frame = {{"id", 1}, {"cmd", command}, {"args", args}};
    // Arguments and answer both pass through JSON text, so the decoding of the command's arguments
    // is tested as well.
    return nlohmann::ordered_json::parse(lib::testing::CallOverBridge(app_, frame.dump()));
  }

  // The stored test chunk in the scratch folder, with both models at the
  // sloped ground.
  nlohmann::ordered_json Chunk() const {
    // Starting from a stored record fills the fields the commands do not use, and lets the tests
    // show that these come back unchanged.
    nlohmann::ordered_json chunk = nlohmann::ordered_json::parse(testutil::ReadFile(
        std::string(SUITE_SOURCE_DIR) + "/src/common/testdata/chunk_map.json"));
    chunk["chunkPath"] = chunk_dir_.string();
    nlohmann::ordered_json& tiling = chunk["tilingInfo"];
    tiling["hasDigitalTerrainModel"] = true;
    tiling["digitalTerrainModelFilePath"] = dem_.string();
    tiling["hasDigitalSurfaceModel"] = true;
    tiling["digitalSurfaceModelFilePath"] = dem_.string();
    return chunk;
  }

  // A resource folder whose GDAL folder holds only gdal_translate.
  void UseIncompleteGdalFolder() {
    const fs::path folder = scratch_.path() / "resources/binaries/gdal-linux-x86_64";
    fs::create_directories(folder);
    // Leaves out gdal_contour and gdaldem, the first tool each command resolves. Creating the link
    // throws if it already exists, so the folder must be removed before this runs again.
    fs::create_symlink("/usr/bin/gdal_translate", folder / "gdal_translate");
    app_->SetFolder(common::BaseFolder::kResource, scratch_.path() / "resources");
  }

  // Declared before chunk_dir_, whose initializer uses its path; members are built in this order.
  testutil::ScratchDir scratch_{"terrain_bridge"};
  fs::path chunk_dir_ = scratch_.path() / "chunk";
  fs::path dem_;
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

// At 0.5 m on ground from 100 to 104 m, the levels inside the range run from 100.5 to 103.5 in
// half-metre steps.
TEST_F(TerrainBridgeTest, ContoursFromTheTerrainModel) {
  const nlohmann::ordered_json chunk = Chunk();
  const nlohmann::ordered_json frame = Call("generate_contours_command",
                                    {{"projectChunk", chunk}, {"interval", 0.5}});
  ASSERT_TRUE(frame.contains("ok")) << frame.dump();
  const fs::path contours = chunk_dir_ / "orthophoto" / "contours.geojson";
  nlohmann::ordered_json expected = chunk;
  expected["tilingInfo"]["hasContours"] = true;
  expected["tilingInfo"]["contoursFilePath"] = contours.string();
  expected["tilingInfo"]["contourInterval"] = 0.5;
  // Comparing the whole record shows that the three contour fields are the only change.
  EXPECT_EQ(frame["ok"], expected);
  const std::string listing = testutil::GdalOutput("ogrinfo", {"-al", "-q", contours.string()});
  EXPECT_THAT(listing, HasSubstr("elev (Real) = 100.5"));
  // The line end keeps 101.5 from passing for 101.
  EXPECT_THAT(listing, HasSubstr("elev (Real) = 101\n"));
  EXPECT_THAT(listing, HasSubstr("elev (Real) = 103.5"));
  EXPECT_TRUE(app_->events().empty());
}

// Checks the answer record first, then asks gdalinfo whether the file has the cloud-optimised
// layout and the expected reference system.
TEST_F(TerrainBridgeTest, HillshadeOfTheSurfaceModel) {
  const nlohmann::ordered_json chunk = Chunk();
  const nlohmann::ordered_json frame = Call("generate_hillshade_command", {{"projectChunk", chunk}});
  ASSERT_TRUE(frame.contains("ok")) << frame.dump();
  const fs::path hillshade = chunk_dir_ / "orthophoto" / "hillshade.tiff";
  nlohmann::ordered_json expected = chunk;
  expected["tilingInfo"]["hasHillshade"] = true;
  expected["tilingInfo"]["hillshadeFilePath"] = hillshade.string();
  EXPECT_EQ(frame["ok"], expected);
  const std::string info = testutil::GdalOutput("gdalinfo", {hillshade.string()});
  EXPECT_THAT(info, HasSubstr("LAYOUT=COG"));
  // The closing brackets and the heading after them pin the code to the end of the system's
  // description, so an identifier nested inside it cannot match.
  EXPECT_THAT(info, HasSubstr("ID[\"EPSG\",32632]]\nData axis"));
  EXPECT_TRUE(app_->events().empty());
}

// Runs one table of broken requests through both commands. Each case starts from a valid request
// and spoils one thing, so the code in the answer tells which check caught it.
TEST_F(TerrainBridgeTest, ErrorRecords) {
  // The file exists, so it passes the model check and fails only in GDAL, giving 97CTC or 96HC. A
  // path such as /none/dtm.tif is caught earlier, as 61CTC.
  const fs::path junk = chunk_dir_ / "orthophoto" / "junk.tif";
  testutil::WriteFile(junk, "not a raster");
  struct Case {
    std::string name;
    std::string command;
    // Receives the chunk's tiling part and the whole argument object, both by reference, and edits
    // them in place.
    std::function<void(nlohmann::ordered_json& tiling, nlohmann::ordered_json& args)> change;
    std::string code;
    // Stays false for the rows that leave it out; the two missing-tool cases set it.
    bool incomplete_gdal = false;
  };
  const std::vector<Case> cases = {
      {"interval 0", "generate_contours_command", [](auto&, auto& a) { a["interval"] = 0; },
       "52CTC"},
      {"interval -1", "generate_contours_command", [](auto&, auto& a) { a["interval"] = -1; },
       "52CTC"},
      {"no terrain model", "generate_contours_command",
       [](auto& t, auto&) { t["hasDigitalTerrainModel"] = false; }, "61CTC"},
      {"terrain model gone", "generate_contours_command",
       [](auto& t, auto&) { t["digitalTerrainModelFilePath"] = "/none/dtm.tif"; }, "61CTC"},
      {"no gdal_contour", "generate_contours_command", [](auto&, auto&) {}, "69CTC", true},
      {"damaged terrain model", "generate_contours_command",
       [&](auto& t, auto&) { t["digitalTerrainModelFilePath"] = junk.string(); }, "97CTC"},
      {"no surface model", "generate_hillshade_command",
       [](auto& t, auto&) { t["hasDigitalSurfaceModel"] = false; }, "60HC"},
      {"surface model gone", "generate_hillshade_command",
       [](auto& t, auto&) { t["digitalSurfaceModelFilePath"] = "/none/dsm.tif"; }, "60HC"},
      {"no gdaldem", "generate_hillshade_command", [](auto&, auto&) {}, "68HC", true},
      {"damaged surface model", "generate_hillshade_command",
       [&](auto& t, auto&) { t["digitalSurfaceModelFilePath"] = junk.string(); }, "96HC"},
  };
  // Texts are keyed by code because several cases share one. A new code in the table above needs
  // an entry here, or the lookup with at throws.
  const std::map<std::string, std::pair<std::string, std::string>> messages = {
      {"52CTC", {"The contour interval must be a positive number of meters.", "contourGeneration"}},
      {"61CTC", {"Cannot generate contour lines: the segment has no digital terrain model. "
                 "Please generate the orthophoto again.", "contourGeneration"}},
      {"69CTC", {"Failed to locate the GDAL tools needed for contour line generation. The "
                 "application may be corrupted or incompletely installed.", "contourGeneration"}},
      {"97CTC", {"Contour line generation failed. The digital terrain model may be damaged, or "
                 "there may not be enough free disk space.", "contourGeneration"}},
      {"60HC", {"Cannot generate the hillshade: the segment has no digital surface model. "
                "Please generate the orthophoto first.", "hillshadeGeneration"}},
      {"68HC", {"Failed to locate the GDAL tools needed for hillshade generation. The "
                "application may be corrupted or incompletely installed.", "hillshadeGeneration"}},
      {"96HC", {"Hillshade generation failed. The digital surface model may be damaged, or "
                "there may not be enough free disk space.", "hillshadeGeneration"}},
  };
  for (const Case& c : cases) {
    // Undoes the switch to the incomplete folder that an earlier case may have made.
    app_->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
    if (c.incomplete_gdal) UseIncompleteGdalFolder();
    nlohmann::ordered_json args = {{"projectChunk", Chunk()}};
    // The default goes in before the case's change, so "interval 0" can overwrite 0.5 with 0. The
    // hillshade command gets no interval.
    if (c.command == "generate_contours_command") args["interval"] = 0.5;
    c.change(args["projectChunk"]["tilingInfo"], args);
    const nlohmann::ordered_json frame = Call(c.command, args);
    const auto& [message, context] = messages.at(c.code);
    const bool contour = context == "contourGeneration";
    // The order of the keys counts, since the frames are compared as text below.
    const nlohmann::ordered_json record = {
        {"isFatal", true},
        {"isWarning", false},
        {"userFriendlyMessage", message},
        {"userFriendlyContext", contour ? "Contour Line Generation" : "Hillshade Generation"},
        {"errorCode", c.code},
        {"params", nlohmann::json::object()},
        {"contextCode", context}};
    // Comparing the dumped text fixes key order and number form as well as the values; the case
    // name tells which row failed.
    EXPECT_EQ(frame.dump(), nlohmann::ordered_json({{"id", 1}, {"err", record}}).dump())
        << c.name;
    // Clears the incomplete folder so that the next case needing it can create its link afresh.
    fs::remove_all(scratch_.path() / "resources");
  }
  // Neither command leaves anything when it fails.
  EXPECT_FALSE(fs::exists(chunk_dir_ / "orthophoto" / "contours.geojson"));
  // Checked once after all cases, so a file left by any one of them would show.
  EXPECT_FALSE(fs::exists(chunk_dir_ / "orthophoto" / "hillshade.tiff"));
}

}  // namespace
}  // namespace corvane::tiling
