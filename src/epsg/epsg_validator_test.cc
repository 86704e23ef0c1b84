/*
 * Tests the validator at three levels: the WKT readers on fixed text, the `validate_epsg_code`
 * command as JSON in and out, and the raster functions on a tool set. Tools are either the
 * system's GDAL or small shell scripts that a fixture writes into a scratch folder, which makes
 * odd output and failures repeatable. The tests with system tools compare real names and messages,
 * so they need GDAL and its PROJ database installed.
 */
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
  // Must be declared before `app`: members are initialised in this order, and the lambda below
  // reads the folder's path.
  testutil::ScratchDir resources{"epsg_resources"};
  std::shared_ptr<common::RecordingAppHandle> app = [this] {
    auto handle = std::make_shared<common::RecordingAppHandle>();
    handle->SetFolder(common::BaseFolder::kResource, resources.path());
    return handle;
  }();

  // Makes the bundled folder, with a stand-in gdalsrsinfo running `script`
  // when one is given; answers the folder.
  fs::path Bundle(const std::string& script) const {
    // This is the place where the lookup expects a bundled GDAL. Once the folder exists it is used
    // instead of the tools on PATH, even if it is empty.
    const fs::path folder = resources.path() / "binaries" / "gdal-linux-x86_64";
    fs::create_directories(folder);
    if (!script.empty()) {
      testutil::WriteFile(folder / "gdalsrsinfo", "#!/bin/sh\n" + script + "\n");
      // Without execute permission the script could not be started, and the test would see a start
      // failure instead of the script's output.
      fs::permissions(folder / "gdalsrsinfo", fs::perms::owner_all);
    }
    return folder;
  }
};

// Goes through the command, so argument parsing and JSON output are tested together with the
// verdict. The answer begins with a status word, such as "ok ", ahead of the JSON.
std::string Validate(const common::AppHandleRef& app, const std::string& args) {
  return lib::testing::RunBody(&validate_epsg_code, app, "validate_epsg_code", args);
}

TEST(EpsgWktTest, KeywordsAndNames) {
  // The rows cover leading blank lines, both generations of keywords, an empty name, an unlisted
  // keyword and empty text. COMPD_CS["C",GEOGCS["G"]] counts as projected yet is named "G": the
  // flags look at the start of the text, the name at the keyword order.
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
  // Each requirement appears with a code that meets it or fails it. The 32633 row with both
  // `requireVertical` and `rejectCompound` gives "notVertical", and the 4326 refusal has a null
  // rejection. A null `rejectCompound` is accepted like an absent one, whereas a code given as a
  // string never reaches the validator.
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
    // Cuts off the status word up to the first space, so verdicts and argument errors can share
    // one column of expected text.
    EXPECT_EQ(answer.substr(answer.find(' ') + 1), c.answer) << c.args;
  }
  // Validation answers through its return value alone and emits no events to the application.
  EXPECT_TRUE(gdal.app->events().empty());
}

TEST(ValidateEpsgTest, BundledToolAndMissingTools) {
  const std::string unrecognised =
      R"({"valid":false,"epsgCode":3857,"message":"EPSG:3857 is not a recognized coordinate )"
      R"(reference system.","isProjected":false,"name":"","rejection":null})";
  // These failures differ only in their message; the name stays empty because no WKT was read.
  auto verdict = [](const std::string& message) {
    return R"({"valid":false,"epsgCode":3857,"message":")" + message +
           R"(","isProjected":false,"name":"","rejection":null})";
  };
  {
    // This handle has no resource folder set, so locating the tools fails before a tool is looked
    // for.
    common::AppHandleRef nowhere = std::make_shared<common::RecordingAppHandle>();
    EXPECT_EQ(Validate(nowhere, R"({"epsgCode":3857})"),
              "ok " + verdict("Failed to locate GDAL tools. The application may be incompletely "
                              "installed."));
  }
  {
    SystemGdal gdal;
    // The folder exists but holds no gdalsrsinfo, so the lookup succeeds and the separate check
    // for the tool fails.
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
    // The script prints its environment and arguments as the name of a projected system, so the
    // verdict itself shows how it was called: "<folder> -o wkt EPSG:3857". The four placeholders
    // match the data folder and three arguments.
    const fs::path folder = gdal.Bundle(R"(printf 'PROJCRS["%s %s %s %s"]' "$PROJ_DATA" "$@")");
    const std::string name = folder.string() + " -o wkt EPSG:3857";
    EXPECT_EQ(Validate(gdal.app, R"({"epsgCode":3857,"requireProjected":true})"),
              R"(ok {"valid":true,"epsgCode":3857,"message":"EPSG:3857 — )" + name +
                  R"(","isProjected":true,"name":")" + name + R"(","rejection":null})");
  }
}

TEST(GdalSrsInfoTest, LookupsAndLasSystems) {
  SystemGdal gdal;
  // Compares the whole expected object with a bool, so a failed lookup fails the check instead of
  // being read as false.
  EXPECT_EQ(is_compound_epsg(*gdal.app, 9518), true);
  EXPECT_EQ(is_compound_epsg(*gdal.app, 4326), false);
  EXPECT_EQ(run_gdalsrsinfo(*gdal.app, "EPSG:0", "wkt").error(),
            "EPSG:0 is not a recognized coordinate reference system: ERROR 1: PROJ: "
            "proj_create_from_database: crs not found\nERROR 1: ERROR - failed to load SRS "
            "definition from EPSG:0");
  // The answer is in the older WKT1 form, COMPD_CS rather than COMPOUNDCRS, because LAS lookups
  // ask for "wkt1".
  EXPECT_TRUE(las_crs_wkt(*gdal.app, 32633, 5773).value().starts_with("COMPD_CS[\"WGS 84 / UTM"));
  {
    log::Capture capture;
    // Vertical code 0 is present but unknown, so the compound lookup fails, one warning is logged
    // and the horizontal system is still returned.
    EXPECT_TRUE(las_crs_wkt(*gdal.app, 32633, 0).value().starts_with("PROJCS[\"WGS 84 / UTM"));
    const auto warnings = capture.Messages(log::Level::kWarn, kEpsgValidatorTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        "No compound CRS EPSG:32633+0 for LAS, writing the horizontal CRS alone: EPSG:32633+0 is "
        "not a recognized coordinate reference system: "))
        << warnings[0];
  }
  // The same application switches from the system tools to the empty bundle here, which shows that
  // the tools are located anew for each call.
  gdal.Bundle("");
  // Unlike `validate_epsg`, this function does not check for the tool first, so the operating
  // system's own error comes through.
  EXPECT_EQ(run_gdalsrsinfo(*gdal.app, "EPSG:4326", "wkt").error(),
            "Failed to execute gdalsrsinfo: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::epsg

namespace corvane::epsg {
namespace {

// A tool set of stand-in scripts in a scratch folder.
struct StandInTools {
  testutil::ScratchDir dir{"raster_srs"};
  // Only the paths are set; a tool exists once `Script` has written it. The initialiser reads
  // `dir`, which therefore has to be declared first.
  GdalToolSet tools{dir.path(), dir.path() / "gdal_translate", dir.path() / "gdalsrsinfo"};

  void Script(const fs::path& path, const std::string& body) const {
    testutil::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
};

TEST(RasterSrsTest, LinesFromStandInTools) {
  struct Case {
    std::string name;
    std::string script;  // answers by "$2", the format
    std::optional<std::string> srs;
  };
  // The first row has a blank line, quotes, padding and a carriage return around the code.
  // "Confidence 0", "EPSG:-1" and "EPSG" are all refused as codes and lead to the "proj4"
  // question. The failing script prints a good code but exits with 1, so its output is ignored
  // both times.
  const std::vector<Case> cases = {
      {"quoted code", "[ \"$2\" = epsg ] && printf \"\\n  'EPSG:32632'  \\r\\n\"", "EPSG:32632"},
      {"code", "[ \"$2\" = epsg ] && echo EPSG:4326", "EPSG:4326"},
      {"no code", "if [ \"$2\" = epsg ]; then echo 'Confidence 0'; else\n"
                  "printf \"\\n''\\n'+proj=utm +zone=32 +datum=WGS84'\\n\"; fi",
       "+proj=utm +zone=32 +datum=WGS84"},
      {"no code number", "if [ \"$2\" = epsg ]; then echo EPSG:-1; else echo '+proj=eqc'; fi",
       "+proj=eqc"},
      {"short", "if [ \"$2\" = epsg ]; then echo EPSG; else echo '+proj=longlat'; fi",
       "+proj=longlat"},
      {"failing", "echo EPSG:4326; exit 1", std::nullopt},
      {"empty", "printf \"\\n ' ' \\n\"", std::nullopt},
  };
  for (const Case& c : cases) {
    StandInTools stand_in;
    stand_in.Script(stand_in.tools.gdalsrsinfo, c.script);
    // The raster need not exist, because the scripts never open it.
    EXPECT_EQ(raster_srs(stand_in.tools, "raster.tif"), c.srs) << c.name;
  }
  StandInTools missing;
  // No script was written here, so the lookup ends at the existence check.
  EXPECT_EQ(raster_srs(missing.tools, "raster.tif"), std::nullopt);
}

TEST(RasterSrsTest, RealToolsOnARaster) {
  testutil::ScratchDir dir;
  // gdal-bin's tools with PROJ's own data folder as the GDAL folder.
  const GdalToolSet tools{"/usr/share/proj", "/usr/bin/gdal_translate", "/usr/bin/gdalsrsinfo"};
  const fs::path grid = dir.path() / "grid.asc";
  // A 2 by 2 text grid is a small input without a coordinate system of its own, so what is read
  // back later comes from "-a_srs".
  testutil::WriteFile(grid, "ncols 2\nnrows 2\nxllcorner 500000\nyllcorner 5000000\n"
                            "cellsize 1\n1 2\n3 4\n");
  const fs::path tagged = dir.path() / "tagged.tif";
  const fs::path local = dir.path() / "local.tif";
  ASSERT_TRUE(run_gdal_translate(tools, {"-q", "-a_srs", "EPSG:32632", grid.string(),
                                         tagged.string()}));
  // A central meridian of 7.3 degrees belongs to no registered code here, so this raster has to be
  // described by its PROJ.4 text.
  ASSERT_TRUE(run_gdal_translate(tools, {"-q", "-a_srs", "+proj=tmerc +lat_0=0 +lon_0=7.3 "
                                         "+k=1 +x_0=0 +y_0=0 +ellps=GRS80 +units=m",
                                         grid.string(), local.string()}));
  EXPECT_EQ(raster_srs(tools, tagged), "EPSG:32632");
  auto proj4 = raster_srs(tools, local);
  ASSERT_TRUE(proj4);
  // Only the projection is compared, leaving out how the tool formats the remaining parameters.
  EXPECT_TRUE(proj4->starts_with("+proj=tmerc")) << *proj4;

  // The source does not exist, so the tool starts and then fails by itself: the error carries its
  // exit code and its standard error, trimmed of the final newline.
  auto failed = run_gdal_translate(tools, {grid.string() + ".none", tagged.string()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("gdal_translate failed with Some(1): ERROR 4:"))
      << failed.error();
  EXPECT_FALSE(failed.error().ends_with("\n"));
  StandInTools stand_in;
  // Here the tool is missing, so no exit code exists and the other error text is used.
  auto missing = run_gdal_translate(stand_in.tools, {"a", "b"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to run gdal_translate: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::epsg
