// The raster pass on rasters that gdal_create and gdal_translate make here
// (GeoTIFFs with their ".tfw", NaN no-data cells), with the system's GDAL
// tools found on PATH.
#include "src/export/report/raster_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::exports::report {
namespace {
namespace fs = std::filesystem;

// The report's labels join number and unit with a no-break space, so expected strings are built
// with it; a plain space would look the same in a failure message but not compare equal.
const std::string kNbsp = "\u00a0";

// Both tools are needed: the fixtures below are made with one or the other, and the previews are
// rendered with gdal_translate.
bool HaveGdal() {
  const gdal_tools::GdalTools path_tools;
  return path_tools.find("gdal_create") && path_tools.find("gdal_translate");
}

// ASSERT_EQ only returns from this helper, so the calling test carries on after a failed command
// and may report follow-up failures; the first one, which prints the command, is the one to read.
// The tools' own output is discarded.
void Run(const std::string& command) {
  ASSERT_EQ(std::system((command + " > /dev/null 2>&1").c_str()), 0) << command;
}

// The quotes keep a path with spaces as one shell argument; the path itself must not contain a
// single quote.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A 4 × 2 elevation raster of 2 m cells, two of them NaN, from the lower
// left corner (500000, 4000000) in UTM 33N, with its ".tfw".
void MakeElevation(const testutil::ScratchDir& dir, const std::string& name) {
  // The text grid stays beside the GeoTIFF, so for the name "dsm" it is the same "dsm.asc" that
  // the sampling test later writes over.
  const fs::path text = dir.Path(name + ".asc");
  // Both NaN cells lie in the upper row, leaving 6 valid cells with values from 10.5 to 17. The
  // raster covers x 500000 to 500008 and y 4000000 to 4000004, the bounds that most tests below
  // reuse.
  testutil::WriteFile(text,
                      "ncols 4\nnrows 2\nxllcorner 500000\nyllcorner 4000000\ncellsize 2\n"
                      "10.5 nan 12.25 nan\n14 15 16 17\n");
  // Float32 can hold NaN, and -a_nodata declares it as the no-data value. TFW=YES writes the
  // ".tfw" from which the native pixel size and count are worked out.
  Run("gdal_translate -q -ot Float32 -a_nodata nan -a_srs EPSG:32633 -co TFW=YES " +
      Quoted(text) + " " + Quoted(dir.Path(name + ".tif")));
}

// A sparse raster (no block written) of `size` pixels over `bounds`.
void MakeSparse(const fs::path& path, const std::string& type, const std::string& size,
                const std::string& bounds, const std::string& extra = "") {
  // `bounds` follows -a_ullr: left, top, right, bottom, so the larger y comes first. `extra`
  // stands behind the defaults, so a caller's "-bands 3" comes after "-bands 1". SPARSE_OK leaves
  // the blocks out of the file, which keeps even 10,000 × 5,000 pixels cheap to create.
  Run("gdal_create -of GTiff -outsize " + size + " -bands 1 -ot " + type +
      " -a_srs EPSG:32633 -a_ullr " + bounds + " " + extra +
      " -co COMPRESS=DEFLATE -co TILED=YES -co SPARSE_OK=TRUE -co TFW=YES " + Quoted(path));
}

// Gives each test its own scratch folder, workspace and application handle. Tests of single
// functions pass `tools_`, while tests of the whole pass go through `app_`, from which the pass
// resolves its tools itself.
class RasterPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so nothing below it can meet a
    // half-prepared fixture.
    if (!HaveGdal()) GTEST_SKIP() << "no GDAL tools on PATH";
    // The resource folder stays empty. Without a "binaries/gdal-linux-x86_64" folder in it the
    // pass is expected to work with the tools on PATH; the last test creates that folder empty and
    // expects a failure instead.
    fs::create_directories(dir_.Path("resources"));
    fs::create_directories(dir_.Path("workspace/assets"));
    app_.SetFolder(common::BaseFolder::kResource, dir_.Path("resources"));
    workspace_ = {dir_.Path("workspace"), dir_.Path("workspace/assets")};
  }

  testutil::ScratchDir dir_{"raster_pass"};
  common::RecordingAppHandle app_;
  typst::ReportWorkspace workspace_;
  gdal_tools::GdalTools tools_;
};

TEST(WorldFile, SixNumbersInFileOrder) {
  struct Case {
    std::string text;
    std::optional<WorldFile> want;
  };
  // WorldFile declares its members in file order, so each initialiser reads like the lines of the
  // file. Blank and non-numeric lines are skipped and a seventh number is ignored, but six numbers
  // on one line do not count, since each line must be a number by itself.
  const std::vector<Case> cases = {
      {"0.25\n0\n0\n-0.25\n500000.125\n4000249.875\n",
       WorldFile{0.25, 0.0, 0.0, -0.25, 500000.125, 4000249.875}},
      {"  1.5 \r\n2\r\n\r\n3\r\n-4\r\n5\r\n6", WorldFile{1.5, 2.0, 3.0, -4.0, 5.0, 6.0}},
      {"1\nheader\n2\n3\n4\n5\n6\n7\n", WorldFile{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}},
      {"1\n2\n3\n4\n5\n", std::nullopt},
      {"1 2 3 4 5 6\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_world_file(c.text), c.want) << c.text;
}

TEST(AsciiGridText, HeaderAndCells) {
  using Cell = AsciiGrid::Cell;
  // Cells are compared with their value as well as their flag, so the parser has to leave 0.0 in
  // each invalid cell, whether it came from the no-data value, nan, inf or a word.
  const Cell no{false, 0.0};
  struct Case {
    std::string name, text;
    std::uint64_t ncols, nrows;
    double xll, yll, cellsize;
    std::vector<Cell> cells;
  };
  // The first unknown key ends the header. With "dx 0.5" and "dy 0.5" the four words become cells
  // (invalid, 0.5, invalid, 0.5), followed by 1 and 2: six cells for a 2 × 2 grid, and cellsize
  // keeps its default of 1. Too few cells are padded with invalid ones up to ncols × nrows, while
  // surplus cells are kept, so the list can be longer than that product.
  const std::vector<Case> cases = {
      {"lower case",
       "ncols 3\nnrows 1\nxllcorner 10\nyllcorner 20\ncellsize 0.5\nNODATA_value -9999\n"
       "1 -9999 2.5\n",
       3, 1, 10.0, 20.0, 0.5, {{true, 1.0}, no, {true, 2.5}}},
      {"upper case, centres, CRLF",
       "NCOLS 2\r\nNROWS 1\r\nXLLCENTER 1\r\nYLLCENTER 2\r\nCELLSIZE 4\r\n\r\n7 nan\r\n", 2, 1,
       1.0, 2.0, 4.0, {{true, 7.0}, no}},
      {"dx and dy end the header", "ncols 2\nnrows 2\ndx 0.5\ndy 0.5\n1 2\n", 2, 2, 0.0, 0.0,
       1.0, {no, {true, 0.5}, no, {true, 0.5}, {true, 1.0}, {true, 2.0}}},
      {"short rows are padded", "ncols 3\nnrows 2\n1 2\n", 3, 2, 0.0, 0.0, 1.0,
       {{true, 1.0}, {true, 2.0}, no, no, no, no}},
      {"a long list is kept", "ncols 1\nnrows 1\n1 2 inf\n", 1, 1, 0.0, 0.0, 1.0,
       {{true, 1.0}, {true, 2.0}, no}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = parse_ascii_grid(c.text);
    ASSERT_TRUE(grid) << grid.error();
    EXPECT_EQ(grid->ncols, c.ncols);
    EXPECT_EQ(grid->nrows, c.nrows);
    EXPECT_EQ(grid->xll, c.xll);
    EXPECT_EQ(grid->yll, c.yll);
    EXPECT_EQ(grid->cellsize, c.cellsize);
    EXPECT_EQ(grid->cells, c.cells);
  }
  // A size of zero counts as missing, just like an absent key.
  for (const std::string text : {"nrows 2\n1 2\n", "ncols 2\n1 2\n", "ncols 0\nnrows 3\n", ""}) {
    EXPECT_EQ(parse_ascii_grid(text).error(), "the ASCII grid carries no dimensions") << text;
  }
}

TEST_F(RasterPassTest, SamplesThroughAnAsciiGrid) {
  MakeElevation(dir_, "dsm");
  // Eight cells over four source columns halve the cell size from 2 m to 1 m and double the rows
  // from 2 to 4. The source's second column in the upper row, which is NaN, therefore lands in
  // cells 2 and 3 of the first row.
  auto grid = sample_ascii_grid(tools_, dir_.Path("dsm.tif"), dir_.Path("dsm.asc"), 8);
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_EQ(grid->ncols, 8u);
  EXPECT_EQ(grid->nrows, 4u);
  EXPECT_EQ(grid->cellsize, 1.0);
  EXPECT_EQ(grid->xll, 500000.0);
  EXPECT_EQ(grid->yll, 4000000.0);
  EXPECT_EQ(grid_value_range(*grid), ValueRange(10.5, 17.0));
  EXPECT_FALSE(grid->cells[2].valid);  // the NaN cell
  EXPECT_EQ(sample_ascii_grid(tools_, dir_.Path("none.tif"), dir_.Path("x.asc"), 8).error(),
            "raster not found: " + dir_.Path("none.tif").string());
}

TEST_F(RasterPassTest, ALargeRasterGivesABoundedPreviewAndItsNativeSize) {
  // 10,000 × 5,000 pixels of 5 cm over 500 m × 250 m.
  const fs::path source = dir_.Path("large.tif");
  // 500 m over 10,000 columns and 250 m over 5,000 rows both give pixels of 0.05 m.
  MakeSparse(source, "Byte", "10000 5000", "500000 4000250 500500 4000000");
  const fs::path png = workspace_.assets / "ortho.png";
  // At 2000 pixels across, each preview pixel stands for 10,000 / 2,000 = 5 source pixels, hence 5
  // × 0.05 = 0.25 m and 5,000 / 5 = 1,000 rows.
  auto preview = render_raster_preview(tools_, source, png, 2000, std::nullopt);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->width, 2000u);
  EXPECT_EQ(preview->height, 1000u);
  EXPECT_DOUBLE_EQ(preview->pixel_size[0], 0.25);
  EXPECT_DOUBLE_EQ(preview->pixel_size[1], 0.25);
  // The world file gives the centre of the upper-left pixel, so the extent has to step out by half
  // a pixel: 500000.125 - 0.125 = 500000 on the left and 4000249.875 + 0.125 = 4000250 at the top.
  // The tolerance allows for rounding in the decimal text.
  EXPECT_NEAR(preview->extent[0], 500000.0, 1e-6);
  EXPECT_NEAR(preview->extent[1], 4000000.0, 1e-6);
  EXPECT_NEAR(preview->extent[2], 500500.0, 1e-6);
  EXPECT_NEAR(preview->extent[3], 4000250.0, 1e-6);

  // The section carries two pixel counts: the frame has that of the figure, 2,000 × 1,000, and the
  // section that of the source, worked out from its ".tfw" as 500 / 0.05 by 250 / 0.05.
  const auto section = raster_section(*preview, "assets/ortho.png", source, 0.05, "EPSG:32633",
                                      std::nullopt, 65.0, std::nullopt);
  EXPECT_EQ(section.frame.path, "assets/ortho.png");
  EXPECT_EQ(section.frame.pixel_dimensions,
            "2,000" + kNbsp + "×" + kNbsp + "1,000" + kNbsp + "px");
  EXPECT_EQ(section.frame.width_label, "500.0" + kNbsp + "m");
  EXPECT_EQ(section.frame.height_label, "250.0" + kNbsp + "m");
  EXPECT_EQ(section.pixel_dimensions, "10,000" + kNbsp + "×" + kNbsp + "5,000" + kNbsp + "px");
  EXPECT_EQ(section.gsd, "5.0" + kNbsp + "cm/px");
  EXPECT_EQ(section.requested_gsd, "5.0" + kNbsp + "cm/px");
  EXPECT_EQ(section.crs, "EPSG:32633");
  EXPECT_EQ(section.elevation_range, std::nullopt);
  // 65 seconds split into 1 minute and 5 seconds, with the seconds padded to two digits.
  EXPECT_EQ(section.generation_time, "1" + kNbsp + "min 05" + kNbsp + "s");
  EXPECT_TRUE(section.file_size.has_value());
}

TEST_F(RasterPassTest, NativeSizeNeedsAUsableTfw) {
  const std::array<double, 4> extent = {0.0, 0.0, 100.0, 50.0};
  struct Case {
    std::optional<std::string> tfw;
    std::optional<NativeRasterSize> want;
  };
  // The count is extent over pixel size: 100 / 0.5 = 200 columns and 50 / 0.25 = 200 rows, with
  // the negative pixel height turned positive. A pixel width of zero would make that division
  // meaningless, and five lines are no world file, so both give nothing.
  const std::vector<Case> cases = {
      {"0.5\n0\n0\n-0.25\n0.25\n49.875\n", NativeRasterSize{{0.5, 0.25}, 200, 200}},
      {"0\n0\n0\n-0.25\n0\n50\n", std::nullopt},
      {"0.5\n0\n0\n-0.25\n0\n", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path source = dir_.Path("native.tif");
    // Clears the file of the previous case, so that the case without a ".tfw" really has none;
    // removing an absent file is no error. "native.tif" itself is never written, as the result
    // depends only on the file beside it and the extent.
    fs::remove(dir_.Path("native.tfw"));
    if (c.tfw) testutil::WriteFile(dir_.Path("native.tfw"), *c.tfw);
    EXPECT_EQ(native_raster_size(source, extent), c.want) << c.tfw.value_or("no file");
  }
  // The last case above left no ".tfw", and this part relies on that. The capture has to exist
  // before raster_section runs, or the warning would be missed.
  log::Capture capture;
  RasterPreview preview{extent, {1.0, 1.0}, 100, 50};
  const auto section = raster_section(preview, "assets/x.png", dir_.Path("native.tif"),
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
  EXPECT_EQ(section.pixel_dimensions, std::nullopt);
  EXPECT_EQ(section.gsd, std::nullopt);
  // Two fields are left out for the one missing file, yet the warning may appear only once.
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "No world file beside " + dir_.Path("native.tif").string() +
                              ": its pixel count and GSD are left out"),
            1);
}

TEST_F(RasterPassTest, PreviewFailures) {
  EXPECT_EQ(render_raster_preview(tools_, dir_.Path("none.tif"), dir_.Path("a.png"), 10,
                                  std::nullopt)
                .error(),
            "raster not found: " + dir_.Path("none.tif").string());
  // This file exists, so the failure has to come from gdal_translate itself. Only the start of the
  // message is compared, because the rest depends on the tool.
  testutil::WriteFile(dir_.Path("broken.tif"), "not a raster");
  EXPECT_TRUE(render_raster_preview(tools_, dir_.Path("broken.tif"), dir_.Path("b.png"), 10,
                                    std::nullopt)
                  .error()
                  .starts_with("gdal_translate failed with "));
}

TEST_F(RasterPassTest, SourcesPreferTheColouredRendering) {
  MakeElevation(dir_, "grey");
  MakeSparse(dir_.Path("coloured.tif"), "Byte", "40 20", "500000 4000004 500008 4000000",
             "-bands 3");
  struct Case {
    std::string name;
    std::string coloured, grey;
    std::optional<RasterSource> want;
    bool note;
  };
  const std::string coloured = dir_.Path("coloured.tif").string();
  const std::string grey = dir_.Path("grey.tif").string();
  const std::string missing = dir_.Path("missing.tif").string();
  // The note belongs to the fallback alone: it appears when the grey file stands in for a missing
  // coloured one, not when both are absent. An empty path counts as an absent file.
  const std::vector<Case> cases = {
      {"both", coloured, grey, RasterSource{coloured, true}, false},
      {"grey only", missing, grey, RasterSource{grey, false}, true},
      {"neither", missing, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ProjectChunk chunk;
    chunk.tiling_info.has_digital_surface_model = true;
    chunk.tiling_info.colored_digital_surface_model_file_path = c.coloured;
    chunk.tiling_info.digital_surface_model_file_path = c.grey;
    model::NoteList notes;
    EXPECT_EQ(dsm_source(chunk, notes), c.want);
    EXPECT_EQ(notes.size(), c.note ? 1u : 0u);
    if (c.note) {
      EXPECT_EQ(notes[0],
                model::note("note.dsmGreyscale", model::NoteSeverity::kInfo,
                            model::ReportScope::kDsm));
    }
    // Both paths are still set here, so this shows that the flag alone decides whether the segment
    // has a surface model.
    chunk.tiling_info.has_digital_surface_model = false;
    EXPECT_EQ(dsm_source(chunk, notes), std::nullopt);
  }
}

// A segment with a grey surface model (NaN cells), a coloured terrain
// model without its grey values and an orthophoto.
common::ProjectChunk PassChunk(const testutil::ScratchDir& dir) {
  MakeElevation(dir, "dsm");
  MakeSparse(dir.Path("dtm_coloured.tif"), "Byte", "40 20", "500000 4000004 500008 4000000",
             "-bands 3");
  // 8 m over 400 columns makes pixels of 0.02 m, in line with the requested GSD set below.
  MakeSparse(dir.Path("ortho.tif"), "Byte", "400 200", "500000 4000004 500008 4000000",
             "-bands 3");
  common::ProjectChunk chunk;
  chunk.georeference_info.is_georeferenced = true;
  auto& tiling = chunk.tiling_info;
  tiling.has_digital_surface_model = true;
  tiling.digital_surface_model_file_path = dir.Path("dsm.tif").string();
  tiling.has_digital_terrain_model = true;
  // No "dtm.tif" is ever created, so the terrain model has a picture but no elevations to take a
  // range from.
  tiling.digital_terrain_model_file_path = dir.Path("dtm.tif").string();
  tiling.colored_digital_terrain_model_file_path = dir.Path("dtm_coloured.tif").string();
  tiling.has_orthophoto = true;
  tiling.orthophoto_tiff_file_path = dir.Path("ortho.tif").string();
  tiling.orthophoto_gsd = 0.02;
  // The terrain model's timing is left unset, which is why its section is expected to have no
  // generation time.
  tiling.tiling_step_timings.dsm_seconds = 42.0;
  tiling.tiling_step_timings.orthorectification_seconds = 125.0;
  return chunk;
}

TEST_F(RasterPassTest, BuildsTheSectionsTheAreaAndTheCover) {
  const common::ProjectChunk chunk = PassChunk(dir_);
  model::NoteList notes;
  const auto out =
      render_rasters(app_, chunk, workspace_, notes, [](std::string_view) { return true; }, true);

  // 6 valid cells of 2 m × 2 m, sampled 1024 across.
  ASSERT_TRUE(out.area);
  // Sampling 8 m into 1024 columns gives cells of 1/128 m. Each 2 m source cell becomes 256 × 256
  // = 65,536 of them, which add up to 4 m² again, so 6 valid cells give 24 m². A different number
  // of columns could bring in rounding.
  EXPECT_EQ(out.area->value, "24");
  EXPECT_EQ(out.area->unit_key, "unit.m2");
  EXPECT_EQ(out.area->source_key, "overview.areaFromDsm");

  ASSERT_TRUE(out.dsm);
  EXPECT_EQ(out.dsm->frame.path, "assets/dsm.png");
  // The figure is 2000 pixels across even though the source has only 4 columns; 2 rows to 4
  // columns make it 1000 high. The source's own 4 × 2 is expected in pixel_dimensions below.
  EXPECT_EQ(out.dsm->frame.width_pixels, 2000u);
  EXPECT_EQ(out.dsm->frame.height_pixels, 1000u);
  EXPECT_EQ(out.dsm->elevation_range, "10.50" + kNbsp + "m \u2013 17.00" + kNbsp + "m");
  EXPECT_EQ(out.dsm->elevation_min, 10.5);
  EXPECT_EQ(out.dsm->elevation_max, 17.0);
  EXPECT_EQ(out.dsm->pixel_dimensions, "4" + kNbsp + "×" + kNbsp + "2" + kNbsp + "px");
  EXPECT_EQ(out.dsm->crs, "EPSG:32633");
  EXPECT_EQ(out.dsm->generation_time, "42" + kNbsp + "s");
  EXPECT_EQ(out.dsm->source_key, "dsm.sourceGrey");

  // The coloured terrain model without its grey file: no range at all.
  ASSERT_TRUE(out.dtm);
  EXPECT_EQ(out.dtm->frame.path, "assets/dtm.png");
  EXPECT_EQ(out.dtm->elevation_range, std::nullopt);
  EXPECT_EQ(out.dtm->generation_time, std::nullopt);
  EXPECT_EQ(out.dtm->source_key, "dtm.sourceColoured");

  ASSERT_TRUE(out.ortho);
  EXPECT_EQ(out.ortho->frame.path, "assets/ortho.png");
  EXPECT_EQ(out.ortho->gsd, "2.0" + kNbsp + "cm/px");
  EXPECT_EQ(out.ortho->requested_gsd, "2.0" + kNbsp + "cm/px");
  EXPECT_EQ(out.ortho->generation_time, "2" + kNbsp + "min 05" + kNbsp + "s");
  EXPECT_EQ(out.ortho->source_key, std::nullopt);
  for (const char* file : {"dsm.png", "dtm.png", "ortho.png"}) {
    EXPECT_TRUE(fs::is_regular_file(workspace_.assets / file)) << file;
  }
  ASSERT_TRUE(out.cover);
  EXPECT_EQ(out.cover->path, "assets/ortho.png");
  EXPECT_EQ(out.cover->caption_key, "hero.ortho");
  // The surface model fell back to its grey file and adds the one note; the terrain model found
  // its coloured file and adds none.
  EXPECT_EQ(notes, (model::NoteList{model::note("note.dsmGreyscale", model::NoteSeverity::kInfo,
                                                model::ReportScope::kDsm)}));
}

TEST_F(RasterPassTest, TheOrthophotoIsTheCoverOnlyWithoutASuppliedOne) {
  const common::ProjectChunk chunk = PassChunk(dir_);
  struct Case {
    bool ortho_wanted, no_supplied_cover, section, cover;
  };
  // A cover needs both an orthophoto section that was built and no supplied cover. The last case
  // shows that switching the section off takes the cover away too, even when none was supplied.
  const std::vector<Case> cases = {
      {true, true, true, true},
      {true, false, true, false},
      {false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ortho_wanted << c.no_supplied_cover);
    model::NoteList notes;
    const auto out = render_rasters(
        app_, chunk, workspace_, notes,
        [&](std::string_view name) { return name == "ortho" ? c.ortho_wanted : false; },
        c.no_supplied_cover);
    EXPECT_EQ(out.ortho.has_value(), c.section);
    EXPECT_EQ(out.cover.has_value(), c.cover);
    EXPECT_FALSE(out.dsm || out.dtm);
    EXPECT_TRUE(out.area);  // sampled whatever the switches
  }
}

TEST_F(RasterPassTest, AllCellsNoDataGiveNoRange) {
  common::ProjectChunk chunk;
  const fs::path dsm = dir_.Path("empty.tif");
  // Blocks that were never written read as the no-data value, here NaN, so not one sampled cell is
  // valid.
  MakeSparse(dsm, "Float32", "40 20", "500000 4000004 500008 4000000", "-a_nodata nan");
  chunk.tiling_info.has_digital_surface_model = true;
  chunk.tiling_info.digital_surface_model_file_path = dsm.string();
  model::NoteList notes;
  const auto out =
      render_rasters(app_, chunk, workspace_, notes, [](std::string_view) { return true; }, true);
  ASSERT_TRUE(out.area);
  EXPECT_EQ(out.area->value, "0");
  // is_georeferenced keeps its default here, unlike in PassChunk, and the area comes in "unit.u2"
  // instead of "unit.m2". An area of zero is still reported, not left out.
  EXPECT_EQ(out.area->unit_key, "unit.u2");
  // Without a range there is nothing to stretch over, but the figure is still rendered and only
  // the elevation fields stay empty.
  ASSERT_TRUE(out.dsm);
  EXPECT_EQ(out.dsm->elevation_range, std::nullopt);
  EXPECT_EQ(out.dsm->elevation_min, std::nullopt);
  EXPECT_FALSE(out.dtm || out.ortho || out.cover);
}

TEST_F(RasterPassTest, MissingOrthophotoIsLoggedAndLeftOut) {
  common::ProjectChunk chunk;
  chunk.tiling_info.has_orthophoto = true;
  chunk.tiling_info.orthophoto_tiff_file_path = dir_.Path("gone.tif").string();
  log::Capture capture;
  model::NoteList notes;
  const auto out =
      render_rasters(app_, chunk, workspace_, notes, [](std::string_view) { return true; }, true);
  // no_supplied_cover is true, but without an orthophoto there is nothing to take as the cover;
  // without a surface model there is no area either.
  EXPECT_FALSE(out.ortho || out.cover || out.area);
  EXPECT_EQ(capture.Count(log::Level::kWarn, "Orthophoto section omitted: " +
                                                 dir_.Path("gone.tif").string() +
                                                 " does not exist"),
            1);
}

// A plain TEST, not one on the fixture, so it also runs on machines without GDAL.
TEST(RasterPassTools, NoGdalToolsGiveTheNoteAndNoSection) {
  testutil::ScratchDir dir("raster_pass");
  fs::create_directories(dir.Path("bundled/binaries/gdal-linux-x86_64"));
  const typst::ReportWorkspace workspace{dir.Path("ws"), dir.Path("ws/assets")};
  common::ProjectChunk chunk;
  chunk.tiling_info.has_orthophoto = true;
  chunk.tiling_info.orthophoto_tiff_file_path = dir.Path("ortho.tif").string();
  // The orthophoto exists as a file, so its absence from the output can only come from the missing
  // tools.
  testutil::WriteFile(dir.Path("ortho.tif"), "x");
  struct Case {
    std::string name;
    std::optional<fs::path> resources;
  };
  for (const auto& c : std::vector<Case>{{"no resource folder", std::nullopt},
                                         {"an empty bundled folder", dir.Path("bundled")}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a new handle, so the first really has no resource folder set.
    common::RecordingAppHandle app;
    if (c.resources) app.SetFolder(common::BaseFolder::kResource, *c.resources);
    log::Capture capture;
    model::NoteList notes;
    const auto out =
        render_rasters(app, chunk, workspace, notes, [](std::string_view) { return true; }, true);
    EXPECT_FALSE(out.dsm || out.dtm || out.ortho || out.area || out.cover);
    EXPECT_EQ(notes, (model::NoteList{model::caution_note("note.gdalUnavailable",
                                                          model::ReportScope::kOverview)}));
    // Only the start is compared, as the reason behind the colon differs between the two cases.
    EXPECT_TRUE(
        capture.Contains(log::Level::kWarn, "Raster sections omitted, GDAL is unavailable: "));
  }
  common::RecordingAppHandle app;
  app.SetFolder(common::BaseFolder::kResource, dir.Path("bundled"));
  EXPECT_EQ(resolve_gdal_tools(app).error(),
            "gdal_translate not found in " +
                dir.Path("bundled/binaries/gdal-linux-x86_64").string());
}

}  // namespace
}  // namespace corvane::exports::report
