// "geoid_undulation_at_command" as the front end sees it: through the real
// bridge and the command dispatcher, with the built-in model beside the
// built corvane.
#include <fcntl.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/geoid/geoid_command.h"
#include "src/lib/bridge_testing.h"
#include "src/process/process_registry.h"
#include "src/testing/proj_geoid.h"

namespace corvane::geoid {
namespace {

namespace fs = std::filesystem;

class GeoidBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
    app_->SetFolder(common::BaseFolder::kAppData, scratch_.Path("data"));
  }

  // The answer frame of one call through the bridge.
  nlohmann::json Call(const std::string& frame) {
    return nlohmann::json::parse(lib::testing::CallOverBridge(app_, frame));
  }

  // PROJ's geoid height of the same grid.
  std::vector<double> ProjUndulations(const std::vector<std::pair<double, double>>& lat_lon) {
    return corvane::testing::proj_egm96_undulations(gdal_tools::locate_gdal_tools(*app_).value(),
                                                    scratch_.Path(""), lat_lon);
  }

  testutil::ScratchDir scratch_{"geoid_bridge"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

TEST_F(GeoidBridgeTest, BuiltinImportedAndDeletedModels) {
  // An imported model: a copy of the built-in grid; a deleted one.
  auto stored = copy_into_model_store(
      *app_, fs::path(CORVANE_RESOURCES) / "static/geoid/us_nga_egm96_15.tif", "copy.tif");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  const std::string imported =
      R"({"id":"imported-1","name":"Copy","fileName":"copy.tif","verticalEpsg":null,"builtin":false})";
  const std::string deleted =
      R"({"id":"deleted-2","name":"Gone","fileName":"gone.tif","builtin":false})";
  log::Capture capture;
  const nlohmann::json frame =
      Call(R"({"id":3,"cmd":"geoid_undulation_at_command","args":{"models":[)" +
           builtin_geoid_model().to_json().value() + "," + imported + "," + deleted +
           R"(],"lat":47.5,"lon":8.25}})");
  ASSERT_TRUE(frame.contains("ok")) << frame.dump();
  const nlohmann::json& list = frame["ok"];
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["modelId"], "builtin-egm96-15");
  EXPECT_EQ(list[1]["modelId"], "imported-1");
  EXPECT_EQ(list[2]["modelId"], "deleted-2");
  EXPECT_EQ(list[2]["undulation"], nullptr);
  EXPECT_EQ(list[0]["undulation"], list[1]["undulation"]);
  EXPECT_NEAR(list[0]["undulation"].get<double>(), ProjUndulations({{47.5, 8.25}})[0], 1e-3);
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kGeoidCommandTarget),
            std::vector<std::string>{
                "Geoid probe at 47.5, 8.25: The geoid model “Gone” could not be found. It may "
                "have been deleted; please add it again in the settings."});
}

TEST_F(GeoidBridgeTest, BuiltinValuesAgreeWithProj) {
  // A cell centre between four nodes, a node, and both sides of the
  // antimeridian, where the grid wraps around.
  const std::vector<std::pair<double, double>> positions = {
      {47.125, 8.125}, {47.5, 8.25}, {10.0, 179.95}, {10.0, -179.95}, {-33.9, 151.2}};
  const std::vector<double> proj = ProjUndulations(positions);
  ASSERT_EQ(proj.size(), positions.size());
  const std::string model = builtin_geoid_model().to_json().value();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const nlohmann::json frame = Call(fmt::format(
        R"({{"id":1,"cmd":"geoid_undulation_at_command","args":{{"models":[{}],"lat":{},"lon":{}}}}})",
        model, positions[i].first, positions[i].second));
    ASSERT_TRUE(frame.contains("ok")) << frame.dump();
    EXPECT_NEAR(frame["ok"][0]["undulation"].get<double>(), proj[i], 1e-3) << i;
  }
}

}  // namespace
}  // namespace corvane::geoid
