// The "generate_ortho" command on the synthetic survey, run as the built
// program over a surface model made from the survey's true heights.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <opencv2/imgcodecs.hpp>

#include "sfmkit/exe/height_pyramid.h"
#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/rasterize.h"
#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/test_model.h"
#include "sfmkit/testing/synthetic_survey.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::CommandOutput;
using exe_test::Contains;
using exe_test::ListDir;
using exe_test::RunQuendar;
using exe_test::RunResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stands for "no height". It also fills the parts of a tile that lie outside the raster.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The survey, its files and a surface model of its true heights: 280 x 280
// cells of 0.1 m around the origin in UTM (2 x 2 tiles, the last clipped),
// with its sidecars and the ".hpyr" height pyramid.
struct OrthoSurvey {
  // Has to be set before WriteSurveyDsm runs, which takes the origin from it and fills enu, grid,
  // cells and dsm.
  SyntheticSurvey survey;
  SyntheticSurveyFiles files;
  GPSTransform gps{GPSTransform::WGS84};
  RasterEnuFrame enu;
  RasterGrid grid;
  fs::path dsm;

  // ENU positions of every cell centre, row-major.
  std::vector<Eigen::Vector3d> cells;

  // x, y and z hold latitude, longitude and altitude, the order in which OrthoArgs passes them to
  // the command.
  const Eigen::Vector3d& Origin() const { return survey.Options().origin; }
  const Eigen::Vector3d& Cell(int row, int col) const {
    // Row 0 is the northernmost row, as in the raster files. The cast comes before the
    // multiplication so that the index is computed as size_t.
    return cells[static_cast<size_t>(row) * grid.width + col];
  }
  double GroundTruth(const Eigen::Vector3d& p) const {
    const double half = survey.Options().size / 2;
    // The ground texture is addressed from 0 to 1 across the survey's side, so ENU x = -half maps
    // to 0, the origin to 0.5 and x = half to 1. Tests compare the result directly with 8-bit
    // sample values.
    return survey.Scene().Surfaces()[0].TextureValue((p.x() + half) / (2 * half),
                                                     (p.y() + half) / (2 * half));
  }
  // Horizontal distance to the nearest box footprint.
  double BoxDistance(const Eigen::Vector3d& p) const {
    // Stays infinite for a survey without boxes, so OpenGround then depends on the distance from
    // the origin alone.
    double nearest = std::numeric_limits<double>::infinity();
    for (const SurveyBox& box : survey.Options().boxes) {
      // At most one outer term is positive, and between the two sides the 0 wins. With x0 = 2 and
      // size_x = 3, a point at x = 6 gives max(-4, 0, 1) = 1. A point over the footprint gets 0 on
      // both axes and so distance 0.
      const double dx = std::max({box.x0 - p.x(), 0.0, p.x() - (box.x0 + box.size_x)});
      const double dy = std::max({box.y0 - p.y(), 0.0, p.y() - (box.y0 + box.size_y)});
      nearest = std::min(nearest, std::hypot(dx, dy));
    }
    return nearest;
  }
  // Flat ground away from the boxes and the survey's edge.
  bool OpenGround(const Eigen::Vector3d& p, double margin = 1.5) const {
    // The raster reaches 14 m from the origin, so the 13 m limit also keeps its outermost cells
    // out of the comparisons.
    return std::abs(p.x()) < 13 && std::abs(p.y()) < 13 && BoxDistance(p) > margin;
  }
};

// Writes the surface model of `survey` into `dir` ("dsm.tif"); heights come
// from `height` (ENU x, y → metres above the origin, NaN for none).
void WriteSurveyDsm(OrthoSurvey* s, const fs::path& dir,
                    const std::function<double(const Eigen::Vector3d&)>& height, int size = 280) {
  // The cell positions are computed first because the height callback takes ENU coordinates. The
  // ASSERTs below return from this helper only: the test is marked as failed, but the caller
  // carries on.
  const Eigen::Vector3d origin = s->Origin();
  const auto [utm, zone] = s->gps.EllipsoidToUTM({origin});
  s->grid.width = s->grid.height = size;
  s->grid.gsd = 0.1;
  // Half the raster's width, size * 0.1 / 2, puts the origin in the middle: 280 cells start 14 m
  // west and south of it.
  s->grid.west = utm[0].x() - size * 0.05;
  s->grid.south = utm[0].y() - size * 0.05;
  s->grid.zone = zone;
  s->enu = MakeRasterEnuFrame(s->gps, origin.x(), origin.y(), origin.z());
  std::vector<Eigen::Vector3d> centres;
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      // Rows count down from the north edge. With size 280, row 0 has its centre 27.95 m above the
      // south edge and row 279 has it 0.05 m above.
      centres.emplace_back(s->grid.west + (c + 0.5) * 0.1,
                           s->grid.south + (size - r - 0.5) * 0.1, origin.z());
    }
  }
  // The points go in row by row, and Cell relies on the result keeping that order.
  s->cells = UtmToRasterEnu(s->enu, s->gps, centres, zone, true);

  s->dsm = dir / "dsm.tif";
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, s->dsm.string(), size, size, 1, OIIO::TypeDesc::FLOAT, "lzw");
  ASSERT_TRUE(output);
  // Fed with the same tile buffers as the TIFF, so the two files describe the same heights.
  HeightPyramid pyramid(s->grid);
  for (int ty = 0; ty < s->grid.NumTileRows(); ++ty) {
    // Tiles are written at full size even where the raster ends inside them. Starting from NaN
    // keeps the cells past the edge free of heights: with size 280 the second tile column has only
    // 280 - 256 = 24 real columns.
    std::vector<std::vector<float>> row(s->grid.NumTileCols(),
                                        std::vector<float>(kDsmTileCells, kNaN));
    for (int tx = 0; tx < s->grid.NumTileCols(); ++tx) {
      for (int r = 0; r < kDsmTileSize && 256 * ty + r < size; ++r) {
        for (int c = 0; c < kDsmTileSize && 256 * tx + c < size; ++c) {
          // Heights are relative to the origin while the file stores absolute altitudes, hence the
          // added origin.z(). A NaN from the callback stays NaN through the sum.
          const double h = height(s->Cell(256 * ty + r, 256 * tx + c));
          row[tx][r * kDsmTileSize + c] = static_cast<float>(origin.z() + h);
        }
      }
      // write_tile takes the pixel position of the tile's corner, not its index, and reads a whole
      // tile from the buffer, padding included.
      ASSERT_TRUE(output->write_tile(256 * tx, 256 * ty, 0, OIIO::TypeDesc::FLOAT, row[tx].data()));
    }
    pyramid.AddTileRow(ty, row);
  }
  // Closing comes before the file_size call below, since the size is final only once the TIFF is
  // completely written.
  ASSERT_TRUE(output->close());
  ASSERT_TRUE(WriteWorldFiles(s->dsm.string(), 0.1, s->grid.west, s->grid.south, size, zone, true));
  // The upper levels summarise the base level, so they are built after the last tile row has been
  // added and before the pyramid is written.
  pyramid.BuildUpperLevels();
  ASSERT_TRUE(pyramid.Write(HeightPyramidSidecarPath(s->dsm.string()), fs::file_size(s->dsm)));
}

std::unique_ptr<OrthoSurvey> MakeOrthoSurvey(const fs::path& dir,
                                             const SyntheticSurveyOptions& options) {
  // The steps depend on each other: the survey is made first, its files are written from it, and
  // the surface model then samples its SurfaceHeight, which includes the boxes.
  auto s = std::make_unique<OrthoSurvey>();
  s->survey = SyntheticSurvey::Make(options);
  SurveyCloudOptions cloud;
  cloud.spacing = 5;
  s->files = WriteSyntheticSurvey(s->survey, cloud, dir / "survey");
  // Capturing s by reference is fine here because the callback is used only while WriteSurveyDsm
  // runs.
  WriteSurveyDsm(s.get(), dir, [&s](const Eigen::Vector3d& p) {
    return s->survey.SurfaceHeight(p.x(), p.y());
  });
  return s;
}

SyntheticSurveyOptions CheckerSurvey() {
  SyntheticSurveyOptions options;
  options.checker_size = 1;
  return options;
}

std::vector<std::string> OrthoArgs(const OrthoSurvey& s, const fs::path& output,
                                   const fs::path& dsm = {}) {
  const Eigen::Vector3d origin = s.Origin();
  // The reconstruction path has to stay at index 2, because ImageReferenceSampleTypes replaces
  // args[2] with its own model. An empty dsm selects the survey's own surface model.
  return {"generate_ortho",
          "--reconstruction_path", s.files.sparse.string(),
          "--dsm_tiff_path", (dsm.empty() ? s.dsm : dsm).string(),
          "--output_path", output.string(),
          "--origin_lat", FormatString("%.12f", origin.x()),
          "--origin_lon", FormatString("%.12f", origin.y()),
          "--origin_alt", FormatString("%.6f", origin.z())};
}

RunResult RunOrtho(const OrthoSurvey& s, const fs::path& output,
                   const std::vector<std::string>& extra, const fs::path& dsm = {}) {
  std::vector<std::string> args = OrthoArgs(s, output, dsm);
  // Extra options follow the required ones, so a test lists only what differs from a plain run.
  args.insert(args.end(), extra.begin(), extra.end());
  return RunQuendar(args);
}

// Every sample of a raster, row-major and interleaved, as u32.
std::vector<uint32_t> ReadRaster(const fs::path& path, int* channels, std::string* type) {
  // A file that does not open is reported as a test failure and gives an empty vector; channels
  // and type then keep the caller's values.
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(path.string());
  EXPECT_TRUE(input) << path;
  if (!input) return {};
  const OIIO::ImageSpec& spec = input->spec();
  *channels = spec.nchannels;
  *type = spec.format.c_str();
  const size_t count = static_cast<size_t>(spec.width) * spec.height * spec.nchannels;
  // Read in the file's own type: conversions between integer types rescale.
  const auto read = [&](auto zero) {
    std::vector<decltype(zero)> raw(count);
    EXPECT_TRUE(input->read_image(0, 0, 0, spec.nchannels, spec.format, raw.data()));
    // Widening element by element keeps the numeric value, so 200 in a uint8 file is also 200
    // here.
    return std::vector<uint32_t>(raw.begin(), raw.end());
  };
  if (spec.format == OIIO::TypeDesc::UINT8) return read(uint8_t{0});
  if (spec.format == OIIO::TypeDesc::UINT16) return read(uint16_t{0});
  return read(uint32_t{0});
}

// An orthophoto with its image reference. ids stays empty when the run wrote no reference, so Id
// may be called only after a run with --write_image_reference.
struct Ortho {
  std::vector<uint32_t> rgb;
  std::vector<uint32_t> ids;
  int width = 0;
  // Samples are interleaved, three to a cell. Looking at red alone is enough for the survey's grey
  // textures; CheckerboardOrthophoto checks that the other two channels equal it.
  uint32_t Red(int row, int col) const { return rgb[3 * (static_cast<size_t>(row) * width + col)]; }
  uint32_t Id(int row, int col) const { return ids[static_cast<size_t>(row) * width + col]; }
};

// The width is taken on trust from the caller and only serves indexing. CheckerboardOrthophoto
// compares the buffer sizes with 280 x 280 before it uses the cells.
Ortho ReadOrtho(const fs::path& output, int width) {
  Ortho ortho;
  ortho.width = width;
  int channels = 0;
  std::string type;
  ortho.rgb = ReadRaster(output, &channels, &type);
  EXPECT_EQ(channels, 3);
  EXPECT_EQ(type, "uint8");
  // Follows the command's naming: "plain.tif" is accompanied by "plain_image_reference.tif" in the
  // same folder.
  const fs::path reference =
      output.parent_path() / (output.stem().string() + "_image_reference.tif");
  if (fs::exists(reference)) {
    ortho.ids = ReadRaster(reference, &channels, &type);
    EXPECT_EQ(channels, 1);
  }
  return ortho;
}

// Stage, progress and total of every progress line.
std::vector<std::string> StageLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = text.find("QUENDAR: {", at)) != std::string::npos) {
    // Without a final newline, end is npos: the line then runs to the end of the text, and the
    // next search from npos finds nothing and ends the loop.
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const auto value = [&line](const std::string& key) {
      // The 4 covers the two quotes, the colon and the space around the key, so from points at the
      // first character of the value. Each progress line is expected to hold all three keys.
      const size_t from = line.find("\"" + key + "\": ") + key.size() + 4;
      // A value ends at the next comma or closing brace, and its quotes are then dropped: "stage":
      // "load", yields load. Values that themselves contain a comma or brace would be cut short.
      std::string v = line.substr(from, line.find_first_of(",}", from) - from);
      v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
      return v;
    };
    lines.push_back(value("stage") + " " + value("progress") + " " + value("total"));
    at = end;
  }
  return lines;
}

// The first and last line of every stage, in order.
std::vector<std::string> StageEnds(const std::string& text) {
  std::vector<std::string> ends;
  const std::vector<std::string> lines = StageLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string stage = lines[i].substr(0, lines[i].find(' '));
    // The space after the stage name makes the comparison cover the whole name, so a stage whose
    // name merely begins with another's is not taken for it.
    const bool first = i == 0 || lines[i - 1].rfind(stage + " ", 0) != 0;
    const bool last = i + 1 == lines.size() || lines[i + 1].rfind(stage + " ", 0) != 0;
    // A stage with a single line is both first and last but is added once. A stage that returns
    // after another one counts as a new run and shows up again.
    if (first || last) ends.push_back(lines[i]);
  }
  return ends;
}


bool SeenByAny(const OrthoSurvey& s, const Eigen::Vector3d& point) {
  // Views count from 0 while the image ids in the reference raster count from 1, so id 6 is view
  // 5.
  for (size_t v = 0; v < s.survey.Views().size(); ++v) {
    if (s.survey.Sees(v, point)) return true;
  }
  return false;
}

class GenerateOrthoTest : public testutil::ScratchDirTest {};

// A checkerboard ground of 1 m squares: the colours at the squares' centres
// and the squares' edges land where the survey puts them.
TEST_F(GenerateOrthoTest, CheckerboardOrthophoto) {
  const auto s = MakeOrthoSurvey(dir_, CheckerSurvey());
  const fs::path out = dir_ / "out" / "ortho.tif";
  fs::create_directories(out.parent_path());
  // Options that only matter with colour correction are not checked without
  // it; the ground sampling distance never changes the grid.
  const RunResult run =
      RunOrtho(*s, out,
               {"--write_image_reference", "true", "--color_correction_field", "AUTO",
                "--color_correction_max_views", "1", "--ground_sampling_distance", "0.5",
                "--median_views", "0", "--max_footprint_angle_deg", "90"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The list is exact, so a temporary file left in the folder would fail the test too.
  EXPECT_THAT(ListDir(out.parent_path()),
              ElementsAre("ortho.prj", "ortho.tfw", "ortho.tif", "ortho_image_reference.prj",
                          "ortho_image_reference.tfw", "ortho_image_reference.tif"));
  // The totals follow from the setup: 12 views to index and 2 x 2 raster tiles to orthorectify.
  // The two colour stages are reported with total 0 because colour correction is off.
  EXPECT_THAT(StageEnds(run.err),
              ElementsAre("load 0.0000 0", "load 1.0000 0", "dsm_scan 0.0000 1",
                          "dsm_scan 1.0000 1", "index 0.0000 12", "index 1.0000 12",
                          "color_sample 0.0000 0", "color_sample 1.0000 0",
                          "color_solve 0.0000 0", "color_solve 1.0000 0",
                          "orthorectify 0.0000 4", "orthorectify 1.0000 4"));
  // The highest image id is 12, so 16 bits are enough for the reference.
  EXPECT_TRUE(Contains(run.err, "Image reference (uint16 image_id per cell, LZW) written to " +
                                    (out.parent_path() / "ortho_image_reference.tif").string()));
  EXPECT_TRUE(Contains(run.err, "Orthophoto written to " + out.string()));
  EXPECT_TRUE(Contains(run.err, "Orthophoto generation complete."));
  EXPECT_FALSE(Contains(run.err, "Compositing: "));

  const Ortho ortho = ReadOrtho(out, 280);
  ASSERT_EQ(ortho.rgb.size(), 3u * 280 * 280);
  ASSERT_EQ(ortho.ids.size(), 280u * 280);
  // With 4 texture nodes per metre a square is flat over its first 0.75 m
  // and its edge (the middle of the ramp) lies 0.125 m before the next one.
  const double density = s->survey.Options().texture_density;
  // With a density of 4 this is (1 - 0.25) / 2 = 0.375 m from the start of a square, the middle of
  // its flat 0.75 m.
  const double plateau_centre = (1 - 1 / density) / 2;
  // 0.5 / 4 = 0.125 m, the distance by which an edge precedes the whole metre.
  const double edge_offset = 0.5 / density;
  const double half = s->survey.Options().size / 2;
  int centres = 0;
  int classified = 0;
  int misplaced = 0;
  std::vector<std::pair<int, int>> centre_cells;
  for (int r = 0; r < 280; ++r) {
    for (int c = 0; c < 280; ++c) {
      const Eigen::Vector3d& p = s->Cell(r, c);
      if (!s->OpenGround(p)) continue;
      // Open ground must be covered everywhere: id 0 means a cell without data, and the survey's
      // ids run from 1 to 12.
      EXPECT_GE(ortho.Id(r, c), 1u) << r << "," << c << " " << p.transpose();
      EXPECT_LE(ortho.Id(r, c), 12u);
      const uint32_t red = ortho.Red(r, c);
      const size_t at = 3 * (static_cast<size_t>(r) * 280 + c);
      EXPECT_EQ(ortho.rgb[at + 1], red);
      EXPECT_EQ(ortho.rgb[at + 2], red);
      // Shifted so that the survey's corner is 0 and the squares begin at whole metres.
      const double lx = p.x() + half;
      const double ly = p.y() + half;
      // Takes cells within 5 cm of a square's centre on both axes. At lx = 7.40 the fraction 0.40
      // is 0.025 from 0.375 and counts; at lx = 7.45 it is 0.075 away and does not.
      if (std::abs(lx - std::floor(lx) - plateau_centre) < 0.05 &&
          std::abs(ly - std::floor(ly) - plateau_centre) < 0.05) {
        ++centres;
        // Interpolation has no effect on the flat part of a square, so the colour itself can be
        // checked, within 8 grey levels for image coding and resampling.
        EXPECT_NEAR(red, s->GroundTruth(p), 8) << r << "," << c;
        // The first six are kept to be read again through GDAL at the end of the test.
        if (centre_cells.size() < 6) centre_cells.emplace_back(r, c);
      }
      // Adding the offset moves the edges onto whole numbers: l = 6.875 becomes 7 and gives 0,
      // while l = 6.375 becomes 6.5 and gives 0.5, the largest possible distance.
      const auto edge_distance = [edge_offset](double l) {
        const double e = l + edge_offset;
        return std::abs(e - std::round(e));
      };
      if (std::min(edge_distance(lx), edge_distance(ly)) > 0.1) {
        ++classified;
        // 90 serves as the border between dark and light squares. A cell on the wrong side of it
        // shows a neighbouring square, so the image would be shifted there by more than the 0.1 m
        // left out around the edges.
        if ((red > 90) != (s->GroundTruth(p) > 90)) ++misplaced;
      }
    }
  }
  // Minimum counts keep the test from passing because the filters above let hardly any cell
  // through.
  EXPECT_GT(centres, 300);
  EXPECT_GT(classified, 20000);
  EXPECT_EQ(misplaced, 0);

  // The rest needs the GDAL tools. Skipping returns from the test here, after the checks that do
  // without them have run.
  if (!fs::exists("/usr/bin/gdalinfo")) GTEST_SKIP() << "gdal-bin not installed";
  const std::string info = CommandOutput("gdalinfo '" + out.string() + "' 2>&1");
  EXPECT_THAT(info, HasSubstr("Size is 280, 280"));
  for (const std::string band : {"1", "2", "3"}) {
    EXPECT_THAT(info, HasSubstr("Band " + band + " Block=256x256 Type=Byte"));
  }
  EXPECT_THAT(info, ::testing::Not(HasSubstr("NoData")));
  const size_t origin_at = info.find("Origin = (");
  ASSERT_NE(origin_at, std::string::npos);
  double west = 0, north = 0;
  ASSERT_EQ(std::sscanf(info.c_str() + origin_at, "Origin = (%lf,%lf)", &west, &north), 2);
  EXPECT_NEAR(west, s->grid.west, 1e-6);
  // GDAL gives the upper left corner, while the grid stores the south edge: 280 cells of 0.1 m lie
  // between them, which is 28 m.
  EXPECT_NEAR(north, s->grid.south + 28, 1e-6);
  // 32632 is the EPSG code of WGS 84 / UTM zone 32N.
  EXPECT_THAT(CommandOutput("gdalsrsinfo -o epsg '" + RasterSidecarPath(out.string(), ".prj") +
                            "' 2>&1"),
              HasSubstr("EPSG:32632"));
  const std::string reference = (out.parent_path() / "ortho_image_reference.tif").string();
  EXPECT_THAT(CommandOutput("gdalinfo '" + reference + "' 2>&1"),
              HasSubstr("Band 1 Block=256x256 Type=UInt16"));
  ASSERT_FALSE(centre_cells.empty());
  for (const auto& [r, c] : centre_cells) {
    // gdallocationinfo expects the pixel before the line, hence column first and row second.
    const std::string values = CommandOutput("gdallocationinfo -valonly '" + out.string() + "' " +
                                             std::to_string(c) + " " + std::to_string(r));
    const std::string red = std::to_string(ortho.Red(r, c));
    EXPECT_EQ(values, red + "\n" + red + "\n" + red + "\n") << r << "," << c;
    // std::stod stops at the first newline, so this compares the first band; the line above has
    // already shown that the three bands agree.
    EXPECT_NEAR(std::stod(values), s->GroundTruth(s->Cell(r, c)), 8);
  }
}

// With the occlusion test the ground beside the 8 m building is coloured by
// views that see it, not by its wall or roof.
TEST_F(GenerateOrthoTest, OcclusionTestShowsTheGroundBesideTallBoxes) {
  const auto s = MakeOrthoSurvey(dir_, CheckerSurvey());
  const SurveyBox tall = s->survey.Options().boxes[1];
  // The distances and limits below are chosen for this box, so a change in the default boxes
  // should stop the test here.
  ASSERT_EQ(tall.height, 8);
  const fs::path open = dir_ / "open.tif";
  const fs::path tested = dir_ / "tested.tif";
  const RunResult open_run = RunOrtho(*s, open, {"--write_image_reference", "true"});
  ASSERT_EQ(open_run.status, 0) << open_run.err;
  EXPECT_FALSE(Contains(open_run.err, "Occlusion test"));
  const RunResult tested_run =
      RunOrtho(*s, tested, {"--write_image_reference", "true", "--occlusion_test", "true"});
  ASSERT_EQ(tested_run.status, 0) << tested_run.err;
  EXPECT_TRUE(Contains(tested_run.err,
                       "Occlusion test on (tolerance 0.2 m, full-resolution window \u00b164 m)"));
  // The colon tells this closing summary apart from the "Occlusion test on (" line at the start.
  const size_t hidden_at = tested_run.err.find("Occlusion test: ");
  ASSERT_NE(hidden_at, std::string::npos);
  EXPECT_THAT(tested_run.err.substr(hidden_at),
              ::testing::StartsWith("Occlusion test: "));
  EXPECT_TRUE(Contains(tested_run.err,
                       " cells were hidden from every candidate view and kept their best one"));

  const Ortho without = ReadOrtho(open, 280);
  const Ortho with = ReadOrtho(tested, 280);
  const double half = s->survey.Options().size / 2;
  const double edge_offset = 0.5 / s->survey.Options().texture_density;
  int beside = 0, ground_without = 0, ground_with = 0, checked = 0, unseen = 0;
  for (int r = 0; r < 280; ++r) {
    for (int c = 0; c < 280; ++c) {
      const Eigen::Vector3d& p = s->Cell(r, c);
      // OpenGround is not used here because the cells on and right beside the boxes are the ones
      // that matter.
      if (std::abs(p.x()) > 13 || std::abs(p.y()) > 13) continue;
      const double d = s->BoxDistance(p);
      // The view that coloured the cell sees it (cells on a box outline are
      // left out: the DSM cannot place them).
      const SurveyBox* box = s->survey.BoxAt(p.x(), p.y());
      // Leaves out a band of 0.15 m, one and a half cells, on both sides of an outline. On the
      // ground the distance to the box decides, on a roof the distance to the nearest of its four
      // sides.
      const bool off_outline =
          box == nullptr ? d > 0.15
                         : std::min({p.x() - box->x0, box->x0 + box->size_x - p.x(),
                                     p.y() - box->y0, box->y0 + box->size_y - p.y()}) > 0.15;
      if (off_outline) {
        const uint32_t id = with.Id(r, c);
        ASSERT_GE(id, 1u);
        ++checked;
        // Visibility is tested at the true surface: roof height over a box, ground height
        // elsewhere.
        const Eigen::Vector3d surface(p.x(), p.y(), s->survey.SurfaceHeight(p.x(), p.y()));
        // Cells no view sees keep the steepest hidden one.
        if (!s->survey.Sees(id - 1, surface) && SeenByAny(*s, surface)) ++unseen;
      }
      // Ground within 1 m of the tall box, away from the squares' edges.
      const double dx = std::max({tall.x0 - p.x(), 0.0, p.x() - (tall.x0 + tall.size_x)});
      const double dy = std::max({tall.y0 - p.y(), 0.0, p.y() - (tall.y0 + tall.size_y)});
      const double to_tall = std::hypot(dx, dy);
      const auto edge_distance = [edge_offset](double l) {
        const double e = l + edge_offset;
        return std::abs(e - std::round(e));
      };
      // The lower limit also drops the roof itself, where to_tall is 0. Cells close to another box
      // or to a square's edge are dropped because their colour could differ for reasons other than
      // occlusion.
      if (to_tall < 0.2 || to_tall > 1.0 || s->BoxDistance(p) < 0.2 ||
          std::min(edge_distance(p.x() + half), edge_distance(p.y() + half)) < 0.2) {
        continue;
      }
      // Ground that no view sees cannot get its own colour with or without the test, so it would
      // only blur the comparison.
      if (!SeenByAny(*s, p)) continue;
      ++beside;
      const double truth = s->GroundTruth(p);
      // 20 grey levels decide whether a cell shows the ground or something else. Both runs are
      // counted over the same cells, which makes the two totals comparable.
      if (std::abs(static_cast<double>(without.Red(r, c)) - truth) <= 20) ++ground_without;
      if (std::abs(static_cast<double>(with.Red(r, c)) - truth) <= 20) ++ground_with;
    }
  }
  EXPECT_GT(checked, 50000);
  // Allows one cell in 500: with 50000 checked cells, at most 100 may come from a view that does
  // not see them although another one does.
  EXPECT_LE(unseen, checked / 500) << unseen << " of " << checked;
  EXPECT_GT(beside, 500);
  // Integer arithmetic rounds the limit down: 97 % of 650 cells is 630.
  EXPECT_GE(ground_with, beside * 97 / 100) << ground_with << " of " << beside;
  // The test removes at least two thirds of the cells that show the box.
  EXPECT_LE(3 * (beside - ground_with), beside - ground_without)
      << ground_without << " of " << beside;
}

// Takes a copy because nth_element reorders the values. For an even count it returns the upper of
// the two middle ones: 1, 2, 3, 4 gives 3. An empty input gives NaN, which makes the comparisons
// in the expectations false, so missing data fails a test instead of passing it.
double Median(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One photograph 40 % brighter than the others: the balance levels it.
TEST_F(GenerateOrthoTest, ColourBalanceAcrossSeams) {
  const auto s = MakeOrthoSurvey(dir_, SyntheticSurveyOptions());
  // An image id, so the file name is found at index kBright - 1.
  constexpr uint32_t kBright = 6;  // view 5
  const fs::path image_path = s->files.images / s->files.image_names[kBright - 1];
  cv::Mat image = cv::imread(image_path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(image.empty());
  // Type -1 keeps the image's own sample type, and values saturate: 100 becomes 140, but 200
  // becomes 255 rather than 280. Saturated areas are therefore less than 40 % brighter.
  image.convertTo(image, -1, 1.4);
  // Overwritten before either run, so the plain and the balanced orthophoto start from the same
  // photographs.
  ASSERT_TRUE(cv::imwrite(image_path.string(), image));

  const fs::path plain_path = dir_ / "plain.tif";
  const fs::path balanced_path = dir_ / "balanced.tif";
  const RunResult plain = RunOrtho(*s, plain_path, {"--write_image_reference", "true"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const RunResult balanced = RunOrtho(
      *s, balanced_path, {"--write_image_reference", "true", "--color_correction", "true",
                          "--color_correction_max_pairs", "5000"});
  ASSERT_EQ(balanced.status, 0) << balanced.err;
  const std::vector<std::string> ends = StageEnds(balanced.err);
  // Only the two colour stages are of interest here, so other stages may appear in the list as
  // well.
  EXPECT_THAT(ends, ::testing::IsSupersetOf({"color_sample 0.0000 2", "color_sample 1.0000 2",
                                             "color_solve 0.0000 6", "color_solve 1.0000 6"}));
  EXPECT_TRUE(Contains(balanced.err, "Colour samples: lattice every 16 cells"));

  const Ortho before = ReadOrtho(plain_path, 280);
  const Ortho after = ReadOrtho(balanced_path, 280);
  // The balance may change colours but not the choice of photograph. The loop below depends on
  // this, as it uses the ids of the second run to sort the colours of both.
  ASSERT_EQ(before.ids, after.ids);
  std::vector<double> seams_before, seams_after, bright_seams_before, bright_seams_after;
  std::vector<double> ratio_bright_before, ratio_bright, ratio_others;
  // Each cell is compared with its right and lower neighbour, so each adjoining pair is met once;
  // the loops stop one short so that both neighbours exist.
  for (int r = 0; r + 1 < 280; ++r) {
    for (int c = 0; c + 1 < 280; ++c) {
      if (!s->OpenGround(s->Cell(r, c))) continue;
      const uint32_t id = after.Id(r, c);
      ASSERT_GE(id, 1u);
      // Dividing by the true value removes the texture: 1 means the colour of the ground itself,
      // and about 1.4 is expected for the brightened photograph before balancing.
      const double truth = s->GroundTruth(s->Cell(r, c));
      (id == kBright ? ratio_bright : ratio_others).push_back(after.Red(r, c) / truth);
      if (id == kBright) ratio_bright_before.push_back(before.Red(r, c) / truth);
      for (const auto& [nr, nc] : {std::pair{r, c + 1}, std::pair{r + 1, c}}) {
        const uint32_t other = after.Id(nr, nc);
        // A seam needs two different photographs, so the same id and cells without data are passed
        // over. The neighbour has to be open ground too, or a box could cause the difference.
        if (other == id || other == 0 || !s->OpenGround(s->Cell(nr, nc))) continue;
        // The cast keeps the subtraction from running in unsigned arithmetic, where 10 - 12 would
        // wrap to a huge number.
        const double diff_before =
            std::abs(static_cast<double>(before.Red(r, c)) - before.Red(nr, nc));
        const double diff_after =
            std::abs(static_cast<double>(after.Red(r, c)) - after.Red(nr, nc));
        seams_before.push_back(diff_before);
        seams_after.push_back(diff_after);
        if (id == kBright || other == kBright) {
          bright_seams_before.push_back(diff_before);
          bright_seams_after.push_back(diff_after);
        }
      }
    }
  }
  // The medians below mean little for a handful of cells, so the brightened photograph must have
  // enough seams and enough area.
  ASSERT_GT(bright_seams_before.size(), 100u);
  ASSERT_GT(ratio_bright.size(), 1000u);
  // Seams between two unchanged photographs show only the texture; those of
  // the brightened one lose at least half their difference.
  EXPECT_LT(Median(seams_after), Median(seams_before));
  EXPECT_LE(Median(bright_seams_after), 0.5 * Median(bright_seams_before))
      << Median(bright_seams_after) << " vs " << Median(bright_seams_before);
  // Mid-greys of the brightened photograph end within 10 % of the others'.
  EXPECT_GT(Median(ratio_bright_before), 1.25);
  // The quotient of the two medians ignores a change of brightness common to all photographs: 1.08
  // against 1.04 gives about 1.04 and passes.
  EXPECT_NEAR(Median(ratio_bright) / Median(ratio_others), 1.0, 0.1)
      << Median(ratio_bright) << " vs " << Median(ratio_others);

  // A fixed field mode counts three solve steps.
  const RunResult fixed = RunOrtho(*s, dir_ / "fixed.tif",
                                   {"--color_correction", "true", "--color_correction_field", "on",
                                    "--color_correction_max_pairs", "1000"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_THAT(StageEnds(fixed.err),
              ::testing::IsSupersetOf({"color_solve 0.0000 3", "color_solve 1.0000 3"}));
}

// A sparse model of the survey's views whose images carry the given ids.
fs::path WriteModelWithIds(const OrthoSurvey& s, const std::vector<uint32_t>& ids,
                           const std::string& name) {
  // The k-th entry of ids goes to the survey's image k + 1, which keeps its name and pose, so the
  // photographs are still found and only the numbering differs. No 3D points are added.
  Reconstruction model;
  const Image& first = s.files.model.Image(1);
  Camera camera = s.files.model.Camera(first.CameraId());
  // All views share one camera, renumbered to 1 because the rig, the frames and the images below
  // refer to it by that id.
  camera.camera_id = 1;
  model.AddCamera(camera);
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  for (size_t k = 0; k < ids.size(); ++k) {
    const Image& image = s.files.model.Image(static_cast<image_t>(k + 1));
    // Frames are numbered by position, independently of the ids under test, so an image id of 0
    // does not lead to a frame id of 0.
    const frame_t frame_id = static_cast<frame_t>(k + 1);
    Frame frame = test::MakeFrame(frame_id, 1, {test::CameraData(1, ids[k])});
    // The camera is the rig's reference sensor, so the rig's pose is the camera's pose.
    frame.SetRigFromWorld(image.CamFromWorld());
    model.AddFrame(frame);
    model.AddImage(test::MakeImage(ids[k], 1, frame_id, image.Name(), 0));
    // Comes last because the frame has to be part of the model, pose included, before it can be
    // registered.
    model.RegisterFrame(frame_id);
  }
  const fs::path folder = s.files.folder / name;
  fs::create_directories(folder);
  model.WriteBinary(folder.string());
  return folder;
}

TEST_F(GenerateOrthoTest, ImageReferenceSampleTypes) {
  const auto s = MakeOrthoSurvey(dir_, CheckerSurvey());
  struct Case {
    uint32_t last_id;
    uint32_t first_id;
    std::string type;  // empty: refused
  };
  // 65535 is the largest id that fits 16 bits and 65536 the first that does not. The third case
  // gives the first image the id 0.
  const Case cases[] = {{65535, 1, "uint16"}, {65536, 1, "uint32"}, {12, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_id);
    // Makes 12 ids, one per view: first_id, then 2 to 11, then last_id.
    std::vector<uint32_t> ids = {c.first_id};
    for (uint32_t k = 2; k <= 11; ++k) ids.push_back(k);
    ids.push_back(c.last_id);
    const fs::path sparse = WriteModelWithIds(*s, ids, "sparse_" + std::to_string(c.last_id));
    // A folder for each case, so the refused one can be checked for being completely empty.
    const fs::path out = dir_ / ("out" + std::to_string(c.last_id)) / "ortho.tif";
    fs::create_directories(out.parent_path());
    std::vector<std::string> args = OrthoArgs(*s, out);
    // Index 2 is the value of --reconstruction_path in OrthoArgs.
    args[2] = sparse.string();
    args.insert(args.end(), {"--write_image_reference", "true", "--compress_image_reference",
                             "false"});
    const RunResult run = RunQuendar(args);
    const fs::path reference = out.parent_path() / "ortho_image_reference.tif";
    if (c.type.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(Contains(run.err, "Image " + (s->files.images / s->files.image_names[0]).string() +
                                        " has image_id 0, which the image reference raster "
                                        "reserves for cells without data"))
          << run.err;
      // The refusal must come before the orthophoto appears, not just before the reference is
      // written.
      EXPECT_TRUE(ListDir(out.parent_path()).empty());
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "Image reference (" + c.type +
                                      " image_id per cell, uncompressed) written to " +
                                      reference.string()));
    int channels = 0;
    std::string type;
    const std::vector<uint32_t> values = ReadRaster(reference, &channels, &type);
    // OpenImageIO calls its 32-bit unsigned type "uint".
    EXPECT_EQ(type, c.type == "uint32" ? "uint" : c.type);
    // The highest id must survive unchanged: cut to 16 bits, 65536 would become 0 and look like a
    // cell without data.
    EXPECT_NE(std::find(values.begin(), values.end(), c.last_id), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), 5u), values.end());
    // A condition instead of GTEST_SKIP, so the remaining cases still run where GDAL is not
    // installed.
    if (fs::exists("/usr/bin/gdalinfo")) {
      EXPECT_THAT(CommandOutput("gdalinfo '" + reference.string() + "' 2>&1"),
                  HasSubstr(c.type == "uint16" ? "Type=UInt16" : "Type=UInt32"));
    }
  }
}

// Refused inputs end with status 1 and leave nothing under a final name.
TEST_F(GenerateOrthoTest, BadInput) {
  const auto s = MakeOrthoSurvey(dir_, CheckerSurvey());
  // The surface model without its height pyramid.
  const fs::path bare = dir_ / "bare";
  fs::create_directories(bare);
  // Copies the raster with its world file and projection but leaves out the ".hpyr" file, so that
  // only the pyramid is absent.
  for (const std::string extension : {".tif", ".tfw", ".prj"}) {
    fs::copy_file(RasterSidecarPath(s->dsm.string(), extension), bare / ("dsm" + extension));
  }
  // Another surface model with the first one's height pyramid.
  OrthoSurvey other;
  // Only the survey is needed to write a surface model. The runs still take the reconstruction and
  // the images from s.
  other.survey = s->survey;
  fs::create_directories(dir_ / "other");
  WriteSurveyDsm(&other, dir_ / "other", [](const Eigen::Vector3d&) { return 0.0; }, 200);
  // WriteSurveyDsm has already written a matching pyramid there, hence overwrite_existing.
  // Afterwards a 200 x 200 raster stands beside a pyramid made for 280 x 280.
  fs::copy_file(HeightPyramidSidecarPath(s->dsm.string()),
                HeightPyramidSidecarPath(other.dsm.string()), fs::copy_options::overwrite_existing);
  // A surface model whose strided scan meets only voids: the first tile
  // has no heights, the others do.
  OrthoSurvey voids;
  voids.survey = s->survey;
  fs::create_directories(dir_ / "voids");
  // Strips about 2.6 m wide along the east and south edges keep height 0, so the raster as a whole
  // is not empty.
  WriteSurveyDsm(&voids, dir_ / "voids", [](const Eigen::Vector3d& p) {
    return p.x() < 11.4 && p.y() > -11.4 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  });
  // A folder occupies the name of the output file, so no file can be put in its place.
  fs::create_directories(dir_ / "isdir.tif");
  fs::create_directories(dir_ / "ref" / "ortho_image_reference.tif");
  // An earlier result whose content must survive the run that fails on its image reference.
  testutil::WriteFile((dir_ / "ref" / "ortho.tif").string(), "old");

  struct Case {
    std::string name;
    fs::path output;
    std::vector<std::string> extra;
    // Empty selects the survey's own surface model.
    fs::path dsm;
    std::string message;
    // Whether the run gets as far as reading the reconstruction. False means that it has to be
    // refused earlier, from the options or the height pyramid alone.
    bool reads_model;
  };
  const fs::path out = dir_ / "out" / "ortho.tif";
  fs::create_directories(out.parent_path());
  const Case cases[] = {
      {"occlusion test without a height pyramid", out, {"--occlusion_test", "true"},
       bare / "dsm.tif", "Height pyramid sidecar not found: " + (bare / "dsm.hpyr").string(),
       false},
      {"a height pyramid of another surface model", out, {"--occlusion_test", "true"},
       other.dsm, " describes a 280x280 grid with cell 0.1 m", false},
      {"negative occlusion tolerance", out, {"--view_occlusion_tol", "-0.1"}, {},
       "Check failed: view_occlusion_tol >= 0.0 (-0.1 vs. 0)", false},
      {"occlusion window", out, {"--occlusion_window_m", "0"}, {},
       "Check failed: occlusion_window_m > 0.0 (0 vs. 0)", false},
      {"upper-case field mode", out, {"--color_correction", "true", "--color_correction_field",
                                       "AUTO"}, {},
       "color_correction_field must be auto, on or off, got 'AUTO'", false},
      {"one view per point", out, {"--color_correction", "true", "--color_correction_max_views",
                                    "1"}, {},
       "Check failed: color_correction_max_views >= 2 (1 vs. 2)", false},
      {"no pairs", out, {"--color_correction", "true", "--color_correction_max_pairs", "0"}, {},
       "Check failed: color_correction_max_pairs > 0 (0 vs. 0)", false},
      {"an option that does not convert", out, {"--median_views", "many"}, {},
       "Failed to parse options", false},
      {"a strided scan of voids", out, {}, voids.dsm,
       "DSM has no valid elevations in the strided scan; it is probably empty or all-NaN.", true},
      {"a missing output folder", dir_ / "missing" / "ortho.tif", {}, {},
       "Failed to create output TIFF: " + (dir_ / "missing" / "ortho.tif").string(), true},
      {"a folder in the output's place", dir_ / "isdir.tif", {}, {},
       "Failed to create output TIFF: " + (dir_ / "isdir.tif").string(), true},
      {"an image reference that cannot be created", dir_ / "ref" / "ortho.tif",
       {"--write_image_reference", "true"}, {},
       "Failed to create image reference TIFF: " +
           (dir_ / "ref" / "ortho_image_reference.tif").string(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunOrtho(*s, c.output, c.extra, c.dsm);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    // Compared for equality, so a check that moves to the other side of reading the model fails
    // the test in either direction.
    EXPECT_EQ(Contains(run.err, "Reading reconstruction..."), c.reads_model);
    // Checked after each case, so a leftover file is reported under the name of the case that
    // caused it.
    EXPECT_TRUE(ListDir(out.parent_path()).empty());
  }
  // The orthophoto's own name was usable in that case, yet the old file must stay because the run
  // as a whole failed.
  EXPECT_EQ(testutil::ReadFile((dir_ / "ref" / "ortho.tif").string()), "old");
  EXPECT_THAT(ListDir(dir_ / "ref"), ElementsAre("ortho.tif", "ortho_image_reference.tif"));
  // Covers the cases whose output lies directly in the scratch folder, such as "isdir.tif", where
  // a temporary file would be left beside it.
  EXPECT_THAT(ListDir(dir_), ::testing::Not(::testing::Contains(HasSubstr(".tmp"))));
}

}  // namespace
}  // namespace sfmkit
