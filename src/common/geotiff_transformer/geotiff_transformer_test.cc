/*
 * Tests the raster operations with the GDAL tools under /usr/bin, and with small shell scripts in
 * their place where a tool has to fail or misbehave. The tests that touch files write a small
 * sloping raster into a scratch folder, call one operation, and then check the result, the exact
 * error text and the files left behind. Outputs are read back through other GDAL programs such as
 * gdalinfo and ogrinfo, not through the code under test. The geoid tests share a fixture that
 * writes its own geoid model with a known formula, so the corrected heights can be computed
 * independently.
 */
#include "src/common/geotiff_transformer/geotiff_transformer.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/debug_text.h"
#include "src/common/geotiff_transformer/raster_testing.h"
#include "src/common/testing.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::GdalOutput;
using testutil::ReadFile;
using testutil::WriteFile;
using testutil::WriteSlope;

// The system's GDAL tools, started without a data environment.
const fs::path kBin = "/usr/bin";
// These four depend on kBin being defined above them: objects at namespace scope in one source
// file are initialised in the order of their definitions.
const fs::path kTranslate = kBin / "gdal_translate";
const fs::path kContour = kBin / "gdal_contour";
const fs::path kDem = kBin / "gdaldem";
const fs::path kWarp = kBin / "gdalwarp";

// A script standing in for a tool.
fs::path WriteScript(const fs::path& path, const std::string& body) {
  // The interpreter line and the executable mode set below let the path be started directly as a
  // program, the way a real tool is.
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Every case passes exactly one bad argument and good ones otherwise, so the message shows which
// check refused the call.
TEST(GeotiffTransformerTest, RefusalsBeforeAnyTool) {
  testutil::ScratchDir dir;
  const fs::path dem = WriteSlope(dir.path(), "dem", 22);
  const fs::path out = dir.path() / "lines.geojson";
  const fs::path missing = dir.path() / "none";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The call is stored as a function and runs only in the loop below; the name identifies the case
  // when an expectation fails.
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>()> run;
    std::string message;
  };
  // Builds the deferred call for one contour case. The inner lambda copies the arguments, because
  // it is run after this call has returned and its parameters are gone; the other cases may
  // capture by reference, since the locals they use outlive the loop.
  auto contours = [&](fs::path dem_path, fs::path output, double interval, fs::path contour,
                      fs::path translate) {
    return [=]() -> std::expected<void, std::string> {
      auto done = generate_contours(dem_path, std::nullopt, output, interval,
                                    ContourFormat::GeoJson, contour, translate, std::nullopt);
      // Drops the list of files on success, so that contour calls fit the same function type as
      // the operations that return nothing.
      if (!done) return std::unexpected(done.error());
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"zero", contours(dem, out, 0, kContour, kTranslate), "Invalid contour interval: 0"},
      {"negative", contours(dem, out, -2.5, kContour, kTranslate),
       "Invalid contour interval: -2.5"},
      {"nan", contours(dem, out, nan, kContour, kTranslate), "Invalid contour interval: NaN"},
      {"inf", contours(dem, out, inf, kContour, kTranslate), "Invalid contour interval: inf"},
      {"raster", contours(missing, out, 1, kContour, kTranslate),
       "Elevation raster does not exist: " + DebugPath(missing)},
      {"contour tool", contours(dem, out, 1, missing, kTranslate),
       "GDAL binary not found: " + DebugPath(missing)},
      {"translate tool", contours(dem, out, 1, kContour, missing),
       "GDAL binary not found: " + DebugPath(missing)},
      {"no parent", contours(dem, "lines.geojson", 1, kContour, kTranslate),
       "Output has no parent directory: \"lines.geojson\""},
      {"no extension", contours(dem, dir.path() / "lines", 1, kContour, kTranslate),
       "Output has no extension: " + DebugPath(dir.path() / "lines")},
      {"dsm", [&] { return generate_hillshade(missing, std::nullopt, dir.path() / "h.tif", kDem,
                                              kTranslate, std::nullopt); },
       "DSM does not exist: " + DebugPath(missing)},
      {"gdaldem", [&] { return generate_hillshade(dem, std::nullopt, dir.path() / "h.tif",
                                                  missing, kTranslate, std::nullopt); },
       "GDAL binary not found: " + DebugPath(missing)},
      {"cog input", [&] { return convert_to_cog(missing, dir.path(), kTranslate, std::nullopt); },
       "Input GeoTIFF does not exist: " + DebugPath(missing)},
      {"cog tool", [&] { return convert_to_cog(dem, dir.path(), missing, std::nullopt); },
       "gdal_translate binary not found: " + DebugPath(missing)},
      {"warp input", [&] { return reproject_geotiff(missing, 32632, std::nullopt, out, kWarp,
                                                    std::nullopt, std::nullopt, std::nullopt); },
       "Input GeoTIFF does not exist: " + DebugPath(missing)},
      {"warp tool", [&] { return reproject_geotiff(dem, 32632, std::nullopt, out, missing,
                                                   std::nullopt, std::nullopt, std::nullopt); },
       "gdalwarp binary not found: " + DebugPath(missing)},
  };
  for (const Case& c : cases) {
    auto result = c.run();
    // Has to be an ASSERT: reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
  // Nothing was started or left behind: the folder holds the raster only.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no specified order, so the names are sorted before
  // they are compared. The three expected files are those WriteSlope made.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dem.prj", "dem.tfw", "dem.tif"}));
  // The smallest positive subnormal interval passes the check.
  auto tiny = generate_contours(dem, std::nullopt, out, std::numeric_limits<double>::denorm_min(),
                                ContourFormat::GeoJson, missing, kTranslate, std::nullopt);
  // The contour tool is missing on purpose. Reaching that refusal proves that the interval check
  // let the value through, and no tool ever has to trace contours at such a tiny step.
  ASSERT_FALSE(tiny);
  EXPECT_THAT(tiny.error(), HasSubstr("GDAL binary not found"));
}

// The slope rises 4 m over 40 pixels, so an interval of 0.5 gives levels such as 100.5 and 103.5.
// Each format runs twice to the same output path.
TEST(GeotiffTransformerTest, ContoursInEachFormat) {
  testutil::ScratchDir dir;
  const fs::path dem = WriteSlope(dir.path(), "dem", 40);  // heights 100 to 104
  const fs::path prj = dir.path() / "dem.prj";
  struct Case {
    ContourFormat format;
    std::string output;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {ContourFormat::GeoJson, "site.geojson", {"site.geojson"}},
      {ContourFormat::Dxf, "site.dxf", {"site.dxf"}},
      {ContourFormat::Shapefile, "site.shp", {"site.dbf", "site.prj", "site.shp", "site.shx"}},
  };
  for (const Case& c : cases) {
    const fs::path out = dir.path() / c.output;
    for (int run = 0; run < 2; ++run) {  // the second run replaces the first's files
      auto written = generate_contours(dem, prj, out, 0.5, c.format, kContour, kTranslate,
                                       std::nullopt);
      ASSERT_TRUE(written) << written.error();
      std::vector<fs::path> expected;
      for (const std::string& name : c.written) expected.push_back(dir.path() / name);
      // Compares order as well as content: the expected names are listed alphabetically because
      // the operation answers its paths sorted.
      EXPECT_EQ(*written, expected) << c.output;
    }
    // For DXF only the list of written files is checked; the elev attribute is looked up in the
    // GeoJSON file and the shapefile.
    if (c.format == ContourFormat::Dxf) continue;
    const std::string listing = GdalOutput("ogrinfo", {"-al", "-q", out.string()});
    EXPECT_THAT(listing, HasSubstr("elev (Real) = 100.5"));
    EXPECT_THAT(listing, HasSubstr("elev (Real) = 103.5"));
    // A level such as 100.2 or 100.25 would mean that the lines were traced at a finer step than
    // the 0.5 asked for.
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("elev (Real) = 100.2")));
  }
  // Checked after all six runs, so a work folder left by any format, or by a replacing run, is
  // found here.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".contours-")) << entry.path();
  }
}

TEST(GeotiffTransformerTest, FailingToolsAndMissingContourFile) {
  testutil::ScratchDir dir;
  const fs::path dem = WriteSlope(dir.path(), "dem", 22);
  // Prints two lines to standard error and exits with 1. The expected messages below keep both
  // line breaks, including the last, which shows that the tool's text is passed on untrimmed.
  const fs::path failing = WriteScript(dir.path() / "failing",
                                       "printf 'first line\\nsecond line\\n' >&2; exit 1");
  // Writes a file of the stem "contours" but not the contour file itself.
  const fs::path stray = WriteScript(dir.path() / "stray",
                                     "for last; do :; done; touch \"${last%.*}.other\"");
  auto failed = generate_contours(dem, std::nullopt, dir.path() / "c.geojson", 1,
                                  ContourFormat::GeoJson, failing, kTranslate, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "gdal_contour failed with exit code Some(1): first line\nsecond line\n");
  // The stray script ends with success, so the exit code alone reveals nothing. Its empty loop
  // leaves the last argument in the variable, and cutting the extension turns contours.geojson
  // into contours.other. The operation must therefore look for the contour file itself and not
  // settle for some file with the right stem.
  auto none = generate_contours(dem, std::nullopt, dir.path() / "c.geojson", 1,
                                ContourFormat::GeoJson, stray, kTranslate, std::nullopt);
  ASSERT_FALSE(none);
  // Only the two ends of the message are compared, because the folder between them is a work
  // folder whose full name the test does not know.
  EXPECT_THAT(none.error(), ::testing::StartsWith("gdal_contour wrote no \""));
  EXPECT_THAT(none.error(), ::testing::EndsWith("/contours.geojson\""));

  // A failing gdaldem leaves the earlier hillshade and no work files.
  const fs::path hillshade = dir.path() / "hillshade.tif";
  // Plain text is enough here, as the old file is never read as a raster; it only has to survive
  // with its content unchanged.
  WriteFile(hillshade, "earlier");
  auto shaded = generate_hillshade(dem, std::nullopt, hillshade, failing, kTranslate,
                                   std::nullopt);
  ASSERT_FALSE(shaded);
  EXPECT_EQ(shaded.error(),
            "gdaldem hillshade failed with exit code Some(1): first line\nsecond line\n");
  EXPECT_EQ(ReadFile(hillshade), "earlier");
  for (const char* work : {"hillshade.source.vrt", "hillshade.shaded.tmp.tif",
                           "hillshade.cog.tmp.tif"}) {
    EXPECT_FALSE(fs::exists(dir.path() / work)) << work;
  }
  // Here the failing script stands in for gdal_translate, so the in-place conversion stops before
  // it can replace dem.tif, and its temporary file must be gone too.
  auto cog = convert_to_cog(dem, dir.path(), failing, std::nullopt);
  ASSERT_FALSE(cog);
  EXPECT_EQ(cog.error(),
            "gdal_translate (COG) failed with exit code Some(1): first line\nsecond line\n");
  EXPECT_FALSE(fs::exists(dir.path() / "dem.tif.tmp"));
}

TEST(GeotiffTransformerTest, HillshadeAndInPlaceCog) {
  testutil::ScratchDir dir;
  // GDAL's COG driver by default adds overviews only to rasters larger than its 512-pixel tile. At
  // 1100 pixels the check for overviews below has something to find, which the small slopes of the
  // other tests would not give.
  const fs::path dem = WriteSlope(dir.path(), "dem", 1100);
  const fs::path hillshade = dir.path() / "hillshade.tif";
  WriteFile(hillshade, "earlier");
  auto shaded = generate_hillshade(dem, dir.path() / "dem.prj", hillshade, kDem, kTranslate,
                                   std::nullopt);
  ASSERT_TRUE(shaded) << shaded.error();
  // The file held plain text before the call, so gdalinfo can report this layout only if the new
  // raster has taken its place.
  EXPECT_THAT(GdalOutput("gdalinfo", {hillshade.string()}), HasSubstr("LAYOUT=COG"));
  EXPECT_FALSE(fs::exists(dir.path() / "hillshade.cog.tmp.tif"));

  // In place, with and without the world file beside the raster.
  const fs::path plain = dir.path() / "plain";
  // The copy has to be taken before the loop converts dem in place, so that both conversions start
  // from the same raster. It gets its own .prj but no world file, and its name has no extension.
  fs::copy_file(dem, plain);
  fs::copy_file(dir.path() / "dem.prj", dir.path() / "plain.prj");
  for (const fs::path& raster : {dem, plain}) {
    auto converted = convert_to_cog(raster, dir.path(), kTranslate, std::nullopt);
    ASSERT_TRUE(converted) << converted.error();
    const std::string info = GdalOutput("gdalinfo", {raster.string()});
    EXPECT_THAT(info, HasSubstr("LAYOUT=COG"));
    EXPECT_THAT(info, HasSubstr("COMPRESSION=LZW"));
    EXPECT_THAT(info, HasSubstr("Overviews:"));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "dem.tif.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "plain.tif.tmp"));
  // The raster was rewritten in place, so its system and its origin must have come through the
  // conversion. Only dem has a world file, hence the origin is checked for it alone.
  EXPECT_THAT(GdalOutput("gdalsrsinfo", {"-o", "epsg", dem.string()}), HasSubstr("EPSG:32632"));
  EXPECT_THAT(GdalOutput("gdalinfo", {dem.string()}), HasSubstr("Origin = (500000.0"));
}

TEST(GeotiffTransformerTest, Reprojection) {
  testutil::ScratchDir dir;
  const fs::path dem = WriteSlope(dir.path(), "dem", 22);
  struct Case {
    std::optional<std::uint32_t> vertical;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "EPSG:32632"},
                                        {5773, "EPSG:32632"}}) {
    // Both cases write to the same path, so the second also shows that an existing output does not
    // stop the warp.
    const fs::path out = dir.path() / "warped.tif";
    auto done = reproject_geotiff(dem, 32632, c.vertical, out, kWarp, std::nullopt,
                                  dir.path() / "dem.prj", std::string("-9999"));
    ASSERT_TRUE(done) << done.error();
    const std::string wkt = GdalOutput("gdalsrsinfo", {"-o", "wkt", out.string()});
    // Compares two truth values: the system must be a compound one exactly when a vertical code
    // was given. EPSG:5773 is the EGM96 height system, whose name is looked for below.
    EXPECT_EQ(wkt.find("COMPOUNDCRS") != std::string::npos, c.vertical.has_value()) << wkt;
    if (c.vertical) {
      EXPECT_THAT(wkt, HasSubstr("EGM96 height"));
    }
    // Heights are only labelled: the first pixel keeps its value.
    const std::string value = GdalOutput("gdallocationinfo", {"-valonly", out.string(), "0", "0"});
    // The tolerance leaves room for resampling on the slope. A real shift between ellipsoidal and
    // EGM96 heights would be tens of metres in this area and would fail clearly.
    EXPECT_NEAR(std::stod(value), 100.0, 0.3) << value;
  }
}

}  // namespace
}  // namespace corvane::common

namespace corvane::common {
namespace {

// Geoid correction against a geoid model the test writes: undulations
// 40 + 1000 × (longitude − 9) in metres over a box of WGS84 degrees.
class GeoidRasterTest : public ::testing::Test {
 protected:
  // Writes the model as a text grid, turns it into a GeoTIFF in EPSG:4326 and returns a sampler
  // that points to it.
  geoid::GeoidSampler Model(double lon_min, double lon_max) {
    const fs::path grid = dir_.path() / "geoid.asc";
    const int columns = 20;
    const double cell = (lon_max - lon_min) / columns;
    // AAIGrid cells are squares: the rows span 45.14 to at least 45.16,
    // around the raster's latitude of 45.154.
    const int rows = static_cast<int>(0.02 / cell) + 1;
    std::string text = fmt::format("ncols {}\nnrows {}\nxllcorner {:.17g}\nyllcorner 45.14\n"
                                   "cellsize {:.17g}\n", columns, rows, lon_min, cell);
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < columns; ++col) {
        // The value is taken at the cell's centre and depends on the column alone, so the order of
        // the rows does not matter. For a model from 8.99 to 9.01 the first centre is 8.9905,
        // which gives 40 - 9.5 = 30.5 m.
        text += fmt::format("{:.17g} ", 40 + 1000 * (lon_min + (col + 0.5) * cell - 9));
      }
      text += "\n";
    }
    WriteFile(grid, text);
    // The text grid is overwritten by each call, but each model gets a new number, so a sampler
    // made earlier keeps its own raster.
    const fs::path model = dir_.path() / fmt::format("model_{}.tif", models_++);
    GdalOutput("gdal_translate", {"-q", "-a_srs", "EPSG:4326", "-ot", "Float32", grid.string(),
                                  model.string()});
    geoid::GeoidSampler sampler;
    // The quotes in the name show up escaped in the refusal message that one of the tests
    // compares.
    sampler.model.name = "Test \"geoid\"";
    sampler.raster = model;
    sampler.tools.folder = fs::path(CORVANE_RESOURCES) / "binaries/gdal-linux-x86_64";
    sampler.program = *sampler.tools.folder / "gdallocationinfo";
    return sampler;
  }

  std::expected<fs::path, std::string> Apply(const fs::path& raster,
                                             const geoid::GeoidSampler& model, double spacing) {
    // Needed before each call, since tests delete the work folder to start clean; an existing
    // folder is no error.
    fs::create_directories(work_);
    return apply_geoid_to_raster(raster, dir_.path() / "dem.prj", model, work_, kTranslate,
                                 kWarp, std::nullopt, spacing);
  }

  // A VRT raster over dem.tif with the given size, pixel size and
  // geotransform terms.
  fs::path VrtOver(const std::string& name, int x_size, int y_size, const std::string& transform) {
    const fs::path path = dir_.path() / name;
    // The source has no SrcRect, so the whole of dem.tif is stretched over the requested size, and
    // a large raster needs no large file. Its name is relative to the VRT, which must therefore
    // lie in the same folder as dem.tif.
    WriteFile(path, fmt::format(
                        "<VRTDataset rasterXSize=\"{0}\" rasterYSize=\"{1}\">\n"
                        "  <GeoTransform>{2}</GeoTransform>\n"
                        "  <VRTRasterBand dataType=\"Float32\" band=\"1\">\n"
                        "    <SimpleSource><SourceFilename relativeToVRT=\"1\">dem.tif"
                        "</SourceFilename><SourceBand>1</SourceBand>"
                        "<DstRect xOff=\"0\" yOff=\"0\" xSize=\"{0}\" ySize=\"{1}\"/>"
                        "</SimpleSource>\n"
                        "  </VRTRasterBand>\n</VRTDataset>\n",
                        x_size, y_size, transform));
    return path;
  }

  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  testutil::ScratchDir dir_;
  fs::path work_ = dir_.path() / "work";
  fs::path dem_ = WriteSlope(dir_.path(), "dem", 40);  // 100 to 104 m eastwards
  int models_ = 0;
};

TEST_F(GeoidRasterTest, CorrectedRasterIsHeightMinusUndulation) {
  auto corrected = Apply(dem_, Model(8.99, 9.01), 4);
  ASSERT_TRUE(corrected) << corrected.error();
  EXPECT_EQ(*corrected, work_ / "corrected.vrt");
  // The system and the geotransform are cut out of heights.vrt and expected verbatim in the
  // corrected file, so the test does not depend on how GDAL formats them. The added 6 and 14 are
  // the lengths of the closing SRS tag and the opening GeoTransform tag.
  const std::string heights = ReadFile(work_ / "heights.vrt");
  const std::string srs = heights.substr(heights.find("<SRS"),
                                         heights.find("</SRS>") + 6 - heights.find("<SRS"));
  const std::size_t open = heights.find("<GeoTransform>") + 14;
  const std::string transform = heights.substr(open, heights.find("</GeoTransform>") - open);
  // The order of the two sources matters: GDAL's diff function subtracts the second from the
  // first, so the heights have to precede the lattice. The bilinear resampling keeps the coarse
  // lattice cells from showing as steps in the result.
  EXPECT_EQ(ReadFile(*corrected),
            "<VRTDataset rasterXSize=\"40\" rasterYSize=\"40\">\n"
            "  " + srs + "\n"
            "  <GeoTransform>" + transform + "</GeoTransform>\n"
            "  <VRTRasterBand dataType=\"Float32\" band=\"1\" subClass=\"VRTDerivedRasterBand\">\n"
            "    <NoDataValue>nan</NoDataValue>\n"
            "    <PixelFunctionType>diff</PixelFunctionType>\n"
            "    <SimpleSource>\n"
            "      <SourceFilename relativeToVRT=\"1\">heights.vrt</SourceFilename>\n"
            "      <SourceBand>1</SourceBand>\n"
            "      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"40\" ySize=\"40\"/>\n"
            "      <DstRect xOff=\"0\" yOff=\"0\" xSize=\"40\" ySize=\"40\"/>\n"
            "    </SimpleSource>\n"
            "    <ComplexSource resampling=\"bilinear\">\n"
            "      <SourceFilename relativeToVRT=\"1\">geoid.tif</SourceFilename>\n"
            "      <SourceBand>1</SourceBand>\n"
            // The pixels are a hair over 1 m, so 40 of them need 11 cells of 4 m.
            "      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"11\" ySize=\"11\"/>\n"
            "      <DstRect xOff=\"0\" yOff=\"0\" xSize=\"40\" ySize=\"40\"/>\n"
            "    </ComplexSource>\n"
            "  </VRTRasterBand>\n"
            "</VRTDataset>\n");

  // Converted, each probed pixel holds its height minus the undulation at
  // its longitude.
  const fs::path converted = dir_.path() / "corrected.tif";
  // The corrected file holds only a recipe; this conversion makes GDAL read both sources and
  // compute the pixels.
  GdalOutput("gdal_translate", {"-q", corrected->string(), converted.string()});
  for (int col : {2, 20, 37}) {
    const double height = std::stod(
        GdalOutput("gdallocationinfo", {"-valonly", dem_.string(), std::to_string(col), "20"}));
    const double value = std::stod(GdalOutput(
        "gdallocationinfo", {"-valonly", converted.string(), std::to_string(col), "20"}));
    // The centre of the probed pixel in UTM metres: column 20 of row 20 gives 500020.5 and
    // 5000019.5.
    const std::string point = fmt::format("{} {}\n", 500000 + col + 0.5, 5000040 - 20.5);
    testutil::WriteFile(dir_.path() / "point.txt", point);
    // The shell is there for the redirection, as gdaltransform reads its points from standard
    // input.
    auto command = gdal_tools::tool_command(
        "/bin/sh", std::nullopt,
        {"-c", "gdaltransform -s_srs EPSG:32632 -t_srs EPSG:4326 -output_xy < " +
                   (dir_.path() / "point.txt").string()});
    auto out = process::output(command);
    ASSERT_TRUE(out && out->status.success());
    // The output starts with the longitude, and stod stops at the space after it.
    const double lon = std::stod(out->stdout_bytes);
    // The undulation changes by about 0.5 m over the 40 m raster, roughly 0.013 m per pixel, so
    // this tolerance would notice a lattice shifted by a whole pixel.
    EXPECT_NEAR(value, height - (40 + 1000 * (lon - 9)), 0.01) << col;
  }
}

TEST_F(GeoidRasterTest, RefusalsAndLatticeSizes) {
  // A model over only the west edge of the raster.
  auto partial = Apply(dem_, Model(8.99, 9.0001), 4);
  // The model ends at 9.0001 degrees, only about 8 m east of the raster's west edge at 9 degrees,
  // so most of the 40 m width has no undulation. The uncovered lattice values appear as nan in the
  // message.
  ASSERT_FALSE(partial);
  EXPECT_THAT(partial.error(), ::testing::StartsWith(
                                   "The geoid model \"Test \\\"geoid\\\"\" does not cover the "
                                   "whole raster (lattice values: [\""));
  EXPECT_THAT(partial.error(), HasSubstr("\"nan\""));

  // A rotated raster is refused once heights.vrt is there, before gdalwarp.
  fs::remove_all(work_);
  // The third term, 0.1, shifts each row sideways and so makes the raster a rotated one.
  const fs::path rotated = VrtOver("rotated.vrt", 40, 40, "500000, 1, 0.1, 5000040, 0, -1");
  auto refused = Apply(rotated, Model(8.99, 9.01), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Rotated rasters are not supported for geoid application");
  EXPECT_TRUE(fs::exists(work_ / "heights.vrt"));
  EXPECT_FALSE(fs::exists(work_ / "geoid.tif"));

  // Called directly because the fixture's helper always passes the existing dem.prj.
  auto no_sidecar = apply_geoid_to_raster(dem_, dir_.path() / "none.prj", Model(8.99, 9.01),
                                          work_, kTranslate, kWarp, std::nullopt, 1);
  ASSERT_FALSE(no_sidecar);
  EXPECT_EQ(no_sidecar.error(), "No CRS sidecar at " + DebugPath(dir_.path() / "none.prj") +
                                    "; the geoid cannot be placed on the raster");

  // 1000 × 800 pixels of 0.5 m at spacing 1: a 500 × 400 lattice over the
  // raster's extent.
  fs::remove_all(work_);
  const fs::path large = VrtOver("large.vrt", 1000, 800, "500000, 0.5, 0, 5000400, 0, -0.5");
  auto corrected = Apply(large, Model(8.99, 9.01), 1);
  ASSERT_TRUE(corrected) << corrected.error();
  const std::string info = GdalOutput("gdalinfo", {(work_ / "geoid.tif").string()});
  // The sides are 1000 × 0.5 = 500 m and 800 × 0.5 = 400 m, one cell per metre. The origin must
  // equal the raster's own, or the undulations would be laid over the wrong pixels.
  EXPECT_THAT(info, HasSubstr("Size is 500, 400"));
  EXPECT_THAT(info, HasSubstr("Origin = (500000.000000000000000,5000400.000000000000000)"));
  EXPECT_THAT(ReadFile(*corrected),
              HasSubstr("<SrcRect xOff=\"0\" yOff=\"0\" xSize=\"500\" ySize=\"400\"/>"));
}

// These helpers work on text and numbers alone; the path is never opened and serves only for the
// messages.
TEST(GeoidRasterTextTest, ElementsSizesAndLattices) {
  const fs::path file = "/w/heights.vrt";
  const std::string text = "<VRTDataset rasterXSize=\"+12\" rasterYSize=\"x\" bad=\"1";
  // A leading plus sign is accepted, so "+12" reads as 12.
  EXPECT_EQ(read_size_attribute(text, file, "rasterXSize").value(), 12u);
  EXPECT_EQ(read_size_attribute(text, file, "rasterYSize").error(),
            "Bad rasterYSize in \"/w/heights.vrt\": invalid digit found in string");
  EXPECT_EQ(read_size_attribute(text, file, "bad").error(),
            "Unterminated bad in \"/w/heights.vrt\"");
  EXPECT_EQ(read_size_attribute(text, file, "none").error(), "No none in \"/w/heights.vrt\"");
  // The opening text leaves out the closing bracket so that a tag with attributes matches too. The
  // span ends at the first closing tag, and the second SRS tag is ignored.
  EXPECT_EQ(find_element("a <SRS x>y</SRS> <SRS>", file, "<SRS", "</SRS>").value(),
            "<SRS x>y</SRS>");
  EXPECT_EQ(find_element("<VRTDataset>", file, "<SRS", "</SRS>").error(),
            "No <SRS in \"/w/heights.vrt\"");
  EXPECT_EQ(find_element("<SRS>", file, "<SRS", "</SRS>").error(),
            "No </SRS> in \"/w/heights.vrt\"");
  struct Lattice {
    double extent, spacing;
    std::uint64_t cells;
  };
  // 3.5 rounds up to 4, an extent of 0 is raised to the minimum of 2, and NaN counts as 0 and so
  // also gives 2. In the last case the quotient overflows to infinity and is held at the largest
  // unsigned value.
  for (const Lattice& c : std::vector<Lattice>{{500, 1, 500},
                                               {3.5, 1, 4},
                                               {1.5, 1, 2},
                                               {0, 1, 2},
                                               {std::nan(""), 1, 2},
                                               {1e300, 1e-300, UINT64_MAX}}) {
    EXPECT_EQ(lattice_cells(c.extent, c.spacing), c.cells) << c.extent;
  }
}

}  // namespace
}  // namespace corvane::common
