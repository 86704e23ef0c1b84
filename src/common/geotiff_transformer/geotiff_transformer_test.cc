#include "src/common/geotiff_transformer/geotiff_transformer.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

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
const fs::path kTranslate = kBin / "gdal_translate";
const fs::path kContour = kBin / "gdal_contour";
const fs::path kDem = kBin / "gdaldem";
const fs::path kWarp = kBin / "gdalwarp";

// A script standing in for a tool.
fs::path WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(GeotiffTransformerTest, RefusalsBeforeAnyTool) {
  testutil::ScratchDir dir;
  const fs::path dem = WriteSlope(dir.path(), "dem", 22);
  const fs::path out = dir.path() / "lines.geojson";
  const fs::path missing = dir.path() / "none";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>()> run;
    std::string message;
  };
  auto contours = [&](fs::path dem_path, fs::path output, double interval, fs::path contour,
                      fs::path translate) {
    return [=]() -> std::expected<void, std::string> {
      auto done = generate_contours(dem_path, std::nullopt, output, interval,
                                    ContourFormat::GeoJson, contour, translate, std::nullopt);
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
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
  // Nothing was started or left behind: the folder holds the raster only.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dem.prj", "dem.tfw", "dem.tif"}));
  // The smallest positive subnormal interval passes the check.
  auto tiny = generate_contours(dem, std::nullopt, out, std::numeric_limits<double>::denorm_min(),
                                ContourFormat::GeoJson, missing, kTranslate, std::nullopt);
  ASSERT_FALSE(tiny);
  EXPECT_THAT(tiny.error(), HasSubstr("GDAL binary not found"));
}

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
      EXPECT_EQ(*written, expected) << c.output;
    }
    if (c.format == ContourFormat::Dxf) continue;
    const std::string listing = GdalOutput("ogrinfo", {"-al", "-q", out.string()});
    EXPECT_THAT(listing, HasSubstr("elev (Real) = 100.5"));
    EXPECT_THAT(listing, HasSubstr("elev (Real) = 103.5"));
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("elev (Real) = 100.2")));
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".contours-")) << entry.path();
  }
}

TEST(GeotiffTransformerTest, FailingToolsAndMissingContourFile) {
  testutil::ScratchDir dir;
  const fs::path dem = WriteSlope(dir.path(), "dem", 22);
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
  auto none = generate_contours(dem, std::nullopt, dir.path() / "c.geojson", 1,
                                ContourFormat::GeoJson, stray, kTranslate, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(), ::testing::StartsWith("gdal_contour wrote no \""));
  EXPECT_THAT(none.error(), ::testing::EndsWith("/contours.geojson\""));

  // A failing gdaldem leaves the earlier hillshade and no work files.
  const fs::path hillshade = dir.path() / "hillshade.tif";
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
  auto cog = convert_to_cog(dem, dir.path(), failing, std::nullopt);
  ASSERT_FALSE(cog);
  EXPECT_EQ(cog.error(),
            "gdal_translate (COG) failed with exit code Some(1): first line\nsecond line\n");
  EXPECT_FALSE(fs::exists(dir.path() / "dem.tif.tmp"));
}

TEST(GeotiffTransformerTest, HillshadeAndInPlaceCog) {
  testutil::ScratchDir dir;
  const fs::path dem = WriteSlope(dir.path(), "dem", 1100);
  const fs::path hillshade = dir.path() / "hillshade.tif";
  WriteFile(hillshade, "earlier");
  auto shaded = generate_hillshade(dem, dir.path() / "dem.prj", hillshade, kDem, kTranslate,
                                   std::nullopt);
  ASSERT_TRUE(shaded) << shaded.error();
  EXPECT_THAT(GdalOutput("gdalinfo", {hillshade.string()}), HasSubstr("LAYOUT=COG"));
  EXPECT_FALSE(fs::exists(dir.path() / "hillshade.cog.tmp.tif"));

  // In place, with and without the world file beside the raster.
  const fs::path plain = dir.path() / "plain";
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
    const fs::path out = dir.path() / "warped.tif";
    auto done = reproject_geotiff(dem, 32632, c.vertical, out, kWarp, std::nullopt,
                                  dir.path() / "dem.prj", std::string("-9999"));
    ASSERT_TRUE(done) << done.error();
    const std::string wkt = GdalOutput("gdalsrsinfo", {"-o", "wkt", out.string()});
    EXPECT_EQ(wkt.find("COMPOUNDCRS") != std::string::npos, c.vertical.has_value()) << wkt;
    if (c.vertical) {
      EXPECT_THAT(wkt, HasSubstr("EGM96 height"));
    }
    // Heights are only labelled: the first pixel keeps its value.
    const std::string value = GdalOutput("gdallocationinfo", {"-valonly", out.string(), "0", "0"});
    EXPECT_NEAR(std::stod(value), 100.0, 0.3) << value;
  }
}

}  // namespace
}  // namespace corvane::common
