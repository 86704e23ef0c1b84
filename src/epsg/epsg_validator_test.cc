#include "src/epsg/epsg_validator.h"

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/epsg/validate_epsg_command.h"
#include "src/lib/call_testing.h"

namespace corvane::epsg {
namespace {

namespace fs = std::filesystem;

// An application whose resource folder has no bundled GDAL: the tools are
// gdal-bin's on PATH.
struct SystemGdal {
  testutil::ScratchDir resources{"epsg_resources"};
  std::shared_ptr<common::RecordingAppHandle> app = [this] {
    auto handle = std::make_shared<common::RecordingAppHandle>();
    handle->SetFolder(common::BaseFolder::kResource, resources.path());
    return handle;
  }();

  // Makes the bundled folder, with a stand-in gdalsrsinfo running `script`
  // when one is given; answers the folder.
  fs::path Bundle(const std::string& script) const {
    const fs::path folder = resources.path() / "binaries" / "gdal-linux-x86_64";
    fs::create_directories(folder);
    if (!script.empty()) {
      testutil::WriteFile(folder / "gdalsrsinfo", "#!/bin/sh\n" + script + "\n");
      fs::permissions(folder / "gdalsrsinfo", fs::perms::owner_all);
    }
    return folder;
  }
};

std::string Validate(const common::AppHandleRef& app, const std::string& args) {
  return lib::testing::RunBody(&validate_epsg_code, app, "validate_epsg_code", args);
}

TEST(EpsgWktTest, KeywordsAndNames) {
  const struct {
    std::string wkt;
    bool projected, compound;
    std::optional<std::string> name;
  } cases[] = {
      {"\n\n  PROJCRS[\"WGS 84 / UTM zone 33N\",BASEGEOGCRS[\"WGS 84\"]]", true, false,
       "WGS 84 / UTM zone 33N"},
      {"PROJCS[\"NAD27\"]", true, false, "NAD27"},
      {"GEOGCRS[\"WGS 84\",ENSEMBLE[\"e\"]]", false, false, "WGS 84"},
      // The projected part's name comes first.
      {"COMPOUNDCRS[\"A + B\",PROJCRS[\"A\"],VERTCRS[\"B\"]]", true, true, "A"},
      {"COMPD_CS[\"C\",GEOGCS[\"G\"]]", true, true, "G"},
      {"VERTCRS[\"EGM96 height\"]", false, false, "EGM96 height"},
      // A keyword without a closing quote is skipped.
      {"VERT_CS[\"x\"] PROJCRS[\"open", false, false, "x"},
      {"GEOGCRS[\"\"]", false, false, ""},
      {"ENGCRS[\"local\"]", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_projected_wkt(c.wkt), c.projected) << c.wkt;
    EXPECT_EQ(is_compound_wkt(c.wkt), c.compound) << c.wkt;
    EXPECT_EQ(crs_name(c.wkt), c.name) << c.wkt;
  }
}

TEST(ValidateEpsgTest, VerdictsFromGdal) {
  SystemGdal gdal;
  const std::string geographic =
      "EPSG:4326 is a geographic (lat/lon) coordinate system. Please choose a projected CRS with "
      "metric units (e.g. UTM).";
  const struct {
    std::string args, answer;
  } cases[] = {
      {R"({"epsgCode":5773,"requireVertical":true})",
       R"({"valid":true,"epsgCode":5773,"message":"EPSG:5773 — EGM96 height","isProjected":false,)"
       R"("name":"EGM96 height","rejection":null})"},
      {R"({"epsgCode":32633,"requireVertical":true,"rejectCompound":true})",
       R"({"valid":false,"epsgCode":32633,"message":"EPSG:32633 — WGS 84 / UTM zone 33N )"
       R"j((notVertical)","isProjected":true,"name":"WGS 84 / UTM zone 33N",)j"
       R"("rejection":"notVertical"})"},
      {R"({"epsgCode":32633,"requireProjected":true,"rejectCompound":null})",
       R"({"valid":true,"epsgCode":32633,"message":"EPSG:32633 — WGS 84 / UTM zone 33N",)"
       R"("isProjected":true,"name":"WGS 84 / UTM zone 33N","rejection":null})"},
      {R"({"epsgCode":4326,"requireProjected":true,"rejectCompound":true})",
       R"({"valid":false,"epsgCode":4326,"message":")" + geographic +
           R"(","isProjected":false,"name":"WGS 84","rejection":null})"},
      {R"({"epsgCode":4326})",
       R"({"valid":true,"epsgCode":4326,"message":"EPSG:4326 — WGS 84","isProjected":false,)"
       R"("name":"WGS 84","rejection":null})"},
      {R"({"epsgCode":9518,"rejectCompound":true})",
       R"j({"valid":false,"epsgCode":9518,"message":"EPSG:9518 — WGS 84 (compound)",)j"
       R"("isProjected":true,"name":"WGS 84","rejection":"compound"})"},
      {R"({"epsgCode":0,"requireProjected":true})",
       R"({"valid":false,"epsgCode":0,"message":"EPSG:0 is not a recognized coordinate )"
       R"(reference system.","isProjected":false,"name":"","rejection":null})"},
      {R"({"epsgCode":"4326"})",
       R"("invalid args `epsgCode` for command `validate_epsg_code`: invalid type: string )"
       R"(\"4326\", expected u32")"},
  };
  for (const auto& c : cases) {
    const std::string answer = Validate(gdal.app, c.args);
    EXPECT_EQ(answer.substr(answer.find(' ') + 1), c.answer) << c.args;
  }
  EXPECT_TRUE(gdal.app->events().empty());
}

TEST(ValidateEpsgTest, BundledToolAndMissingTools) {
  const std::string unrecognised =
      R"({"valid":false,"epsgCode":3857,"message":"EPSG:3857 is not a recognized coordinate )"
      R"(reference system.","isProjected":false,"name":"","rejection":null})";
  auto verdict = [](const std::string& message) {
    return R"({"valid":false,"epsgCode":3857,"message":")" + message +
           R"(","isProjected":false,"name":"","rejection":null})";
  };
  {
    common::AppHandleRef nowhere = std::make_shared<common::RecordingAppHandle>();
    EXPECT_EQ(Validate(nowhere, R"({"epsgCode":3857})"),
              "ok " + verdict("Failed to locate GDAL tools. The application may be incompletely "
                              "installed."));
  }
  {
    SystemGdal gdal;
    gdal.Bundle("");
    EXPECT_EQ(Validate(gdal.app, R"({"epsgCode":3857})"), "ok " + verdict("GDAL tools not found."));
  }
  {
    // "ERROR" on standard output with exit code 0 is no system.
    SystemGdal gdal;
    gdal.Bundle("echo 'ERROR 1: crs not found'");
    EXPECT_EQ(Validate(gdal.app, R"({"epsgCode":3857})"), "ok " + unrecognised);
  }
  {
    // The bundled tool runs with its data folder and is asked for the code.
    SystemGdal gdal;
    const fs::path folder = gdal.Bundle(R"(printf 'PROJCRS["%s %s %s %s"]' "$PROJ_DATA" "$@")");
    const std::string name = folder.string() + " -o wkt EPSG:3857";
    EXPECT_EQ(Validate(gdal.app, R"({"epsgCode":3857,"requireProjected":true})"),
              R"(ok {"valid":true,"epsgCode":3857,"message":"EPSG:3857 — )" + name +
                  R"(","isProjected":true,"name":")" + name + R"(","rejection":null})");
  }
}

TEST(GdalSrsInfoTest, LookupsAndLasSystems) {
  SystemGdal gdal;
  EXPECT_EQ(is_compound_epsg(*gdal.app, 9518), true);
  EXPECT_EQ(is_compound_epsg(*gdal.app, 4326), false);
  EXPECT_EQ(run_gdalsrsinfo(*gdal.app, "EPSG:0", "wkt").error(),
            "EPSG:0 is not a recognized coordinate reference system: ERROR 1: PROJ: "
            "proj_create_from_database: crs not found\nERROR 1: ERROR - failed to load SRS "
            "definition from EPSG:0");
  EXPECT_TRUE(las_crs_wkt(*gdal.app, 32633, 5773).value().starts_with("COMPD_CS[\"WGS 84 / UTM"));
  {
    log::Capture capture;
    EXPECT_TRUE(las_crs_wkt(*gdal.app, 32633, 0).value().starts_with("PROJCS[\"WGS 84 / UTM"));
    const auto warnings = capture.Messages(log::Level::kWarn, kEpsgValidatorTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        "No compound CRS EPSG:32633+0 for LAS, writing the horizontal CRS alone: EPSG:32633+0 is "
        "not a recognized coordinate reference system: "))
        << warnings[0];
  }
  gdal.Bundle("");
  EXPECT_EQ(run_gdalsrsinfo(*gdal.app, "EPSG:4326", "wkt").error(),
            "Failed to execute gdalsrsinfo: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::epsg
