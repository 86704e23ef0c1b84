/*
 * Runs RefineDsmEdges on a rendered synthetic survey and checks the refined heights, the files
 * left on disk, the reported stages and the logged errors. The suite builds the survey, its image
 * files and the ENU position of each grid cell once; the tests then derive DSMs from the known
 * boxes with BoxDsm. Refine writes such a DSM to disk, runs the refinement on it and gathers what
 * it returned and logged. ReadDsm loads the result, and ShareOnTheOutlines scores how well its
 * height steps match the true outlines.
 */
#include "sfmkit/exe/rasterize_edges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/testing/synthetic_survey.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using exe_test::ListDir;
using testutil::LogCapture;
using testutil::ScratchDir;

// Serves both as the stage list of the reporter and as the expected order of the stages seen in
// the log, so its order must be the one in which the refinement runs them.
const std::vector<const char*> kEdgeStages = {"edge_extract", "edge_views", "edge_snap",
                                              "edge_fit", "edge_rewrite"};

// Writes a tiled float DSM with its world files; returns its pyramid.
HeightPyramid WriteDsm(const std::string& path, const RasterGrid& grid,
                       const std::vector<float>& cells) {
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, path, grid.width, grid.height, 1, OIIO::TypeDesc::FLOAT, "lzw");
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
  // macros of GoogleTest.
  EXPECT_TRUE(output);
  HeightPyramid pyramid(grid);
  for (int ty = 0; ty < grid.NumTileRows(); ++ty) {
    // Tiles are written at full size. The 300 x 300 grid does not fill its 2 x 2 tiles, so the
    // cells beyond its right and bottom edges keep the NaN they start with.
    std::vector<std::vector<float>> tiles(
        grid.NumTileCols(),
        std::vector<float>(kDsmTileCells, std::numeric_limits<float>::quiet_NaN()));
    for (int y = 0; y < grid.TileRowHeight(ty); ++y) {
      const int r = ty * kDsmTileSize + y;
      for (int c = 0; c < grid.width; ++c) {
        // Grid column c lies in tile c / kDsmTileSize at column c % kDsmTileSize, while the row
        // within the tile is y, already counted from the top of the tile row.
        tiles[c / kDsmTileSize][static_cast<size_t>(y) * kDsmTileSize + c % kDsmTileSize] =
            cells[static_cast<size_t>(r) * grid.width + c];
      }
    }
    for (int tx = 0; tx < grid.NumTileCols(); ++tx) {
      EXPECT_TRUE(output->write_tile(tx * kDsmTileSize, ty * kDsmTileSize, 0,
                                     OIIO::TypeDesc::FLOAT, tiles[tx].data()));
    }
    // The pyramid takes the very tiles that were written, so the occlusion tests of the refinement
    // see the same heights as the raster on disk.
    pyramid.AddTileRow(ty, tiles);
  }
  EXPECT_TRUE(output->close());
  EXPECT_TRUE(WriteWorldFiles(path, grid.gsd, grid.west, grid.south,
                              static_cast<uint64_t>(grid.height), grid.zone, grid.north));
  // The upper levels summarise the rows added above, so this comes after the last AddTileRow. The
  // pyramid is handed back in memory; no .hpyr file is written for the coarse model.
  pyramid.BuildUpperLevels();
  return pyramid;
}

// Joins the bands of the tile rows into one row-major grid. A band is exactly grid.width wide and
// carries no tile padding, so appending is enough and the result can be compared directly with the
// vector given to WriteDsm.
std::vector<float> ReadDsm(const std::string& path, const RasterGrid& grid) {
  auto input = OIIO::ImageInput::open(path);
  EXPECT_TRUE(input);
  std::vector<float> cells;
  // EXPECT does not stop the function, so a null input has to be caught before it is used below.
  // The empty result then differs from the expected grid.
  if (!input) return cells;
  for (int ty = 0; ty < grid.NumTileRows(); ++ty) {
    std::vector<float> band;
    EXPECT_TRUE(ReadDsmBand(input.get(), grid, ty, &band));
    cells.insert(cells.end(), band.begin(), band.end());
  }
  input->close();
  return cells;
}

// One survey for the whole suite: rendered images, the true model, and the
// true and a coarse DSM over a 300 x 300 grid of 10 cm cells (2 x 2 tiles).
class RefineDsmEdgesTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. The survey must exist before
  // its files are written, and the grid must be complete before the cell centres are computed from
  // it.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir("edges");
    survey_ = new SyntheticSurvey(SyntheticSurvey::Make({}));
    SurveyCloudOptions cloud;
    cloud.spacing = 3;
    files_ = new SyntheticSurveyFiles(WriteSyntheticSurvey(*survey_, cloud, scratch_->Path("survey")));
    const GPSTransform gps(GPSTransform::WGS84);
    const Eigen::Vector3d origin = survey_->Options().origin;
    const auto [utm, zone] = gps.EllipsoidToUTM({origin});
    grid_.width = grid_.height = 300;
    grid_.gsd = 0.1;
    // 300 cells of 0.1 m span 30 m, so starting 15 m west and 15 m south of the origin puts the
    // origin in the middle of the grid.
    grid_.west = utm[0].x() - 15;
    grid_.south = utm[0].y() - 15;
    grid_.zone = zone;
    grid_.north = true;
    std::vector<Eigen::Vector3d> centres;
    for (int r = 0; r < grid_.height; ++r) {
      for (int c = 0; c < grid_.width; ++c) {
        // Row 0 is the northernmost: its centre lies (300 - 0 - 0.5) * 0.1 = 29.95 m north of the
        // south edge. The order is row-major, so the index of a centre is also the index of its
        // DSM cell.
        centres.emplace_back(grid_.west + (c + 0.5) * grid_.gsd,
                             grid_.south + (grid_.height - r - 0.5) * grid_.gsd, origin.z());
      }
    }
    const RasterEnuFrame frame = MakeRasterEnuFrame(gps, origin.x(), origin.y(), origin.z());
    enu_centres_ = new std::vector<Eigen::Vector3d>(UtmToRasterEnu(frame, gps, centres, zone, true));
  }
  static void TearDownTestSuite() {
    delete enu_centres_;
    delete files_;
    delete survey_;
    delete scratch_;
  }

  // Heights of the boxes grown by `grow` metres, blurred over 3 x 3 cells
  // when asked; metres above the ellipsoid.
  static std::vector<float> BoxDsm(double grow, bool blur, bool boxes = true) {
    // The survey gives heights relative to the ENU origin; adding the altitude of the origin turns
    // them into the vertical frame of the DSM.
    const double altitude = survey_->Options().origin.z();
    std::vector<float> cells(enu_centres_->size());
    for (size_t i = 0; i < cells.size(); ++i) {
      const Eigen::Vector3d& p = (*enu_centres_)[i];
      double z = survey_->GroundHeight(p.x(), p.y());
      if (boxes) {
        for (const SurveyBox& box : survey_->Options().boxes) {
          // Growing by 0.5 m moves a wall outward by five cells of 0.1 m. Where grown boxes
          // overlap, the later box in the list sets the height.
          if (p.x() >= box.x0 - grow && p.x() <= box.x0 + box.size_x + grow &&
              p.y() >= box.y0 - grow && p.y() <= box.y0 + box.size_y + grow) {
            z = survey_->RoofHeight(box);
          }
        }
      }
      cells[i] = static_cast<float>(z + altitude);
    }
    if (!blur) return cells;
    std::vector<float> blurred(cells.size());
    const int w = grid_.width;
    for (int r = 0; r < grid_.height; ++r) {
      for (int c = 0; c < w; ++c) {
        double sum = 0;
        int n = 0;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            // Indexes beyond the border repeat the border cells, so n is 9 everywhere. At cell (0,
            // 0) the cell itself enters the sum four times.
            const int rr = std::clamp(r + dr, 0, grid_.height - 1);
            const int cc = std::clamp(c + dc, 0, w - 1);
            sum += cells[static_cast<size_t>(rr) * w + cc];
            ++n;
          }
        }
        blurred[static_cast<size_t>(r) * w + c] = static_cast<float>(sum / n);
      }
    }
    return blurred;
  }

  // Samples every 0.2 m along the true box outlines (0.3 m clear of the
  // corners); at each, the step of the DSM is where its height first falls
  // below the box's mid-height walking outward across the outline. Returns
  // the share of samples whose step lies within one cell of the outline.
  static double ShareOnTheOutlines(const std::vector<float>& cells) {
    // ENU -> continuous cell coordinates, affine over the small grid.
    const Eigen::Vector2d p00 = (*enu_centres_)[0].head<2>();
    // ex and ey are the ENU steps of one column and one row. As the columns of a matrix they map
    // (column, row) to an ENU offset, and the inverse maps back.
    const Eigen::Vector2d ex = (*enu_centres_)[1].head<2>() - p00;
    const Eigen::Vector2d ey = (*enu_centres_)[grid_.width].head<2>() - p00;
    Eigen::Matrix2d basis;
    basis << ex, ey;
    const Eigen::Matrix2d to_cell = basis.inverse();
    const double altitude = survey_->Options().origin.z();
    const auto height_at = [&](const Eigen::Vector2d& p) {
      const Eigen::Vector2d cr = to_cell * (p - p00);
      // p00 is the centre of cell (0, 0), so whole numbers are cell centres and adding 0.5 before
      // floor picks the nearest: 2.4 gives 2 and 2.6 gives 3.
      const int c = static_cast<int>(std::floor(cr.x() + 0.5));
      const int r = static_cast<int>(std::floor(cr.y() + 0.5));
      // A point off the grid counts as far below the mid-height, so the walk across the outline
      // ends there.
      if (c < 0 || r < 0 || c >= grid_.width || r >= grid_.height) return -1e9;
      return static_cast<double>(cells[static_cast<size_t>(r) * grid_.width + c]) - altitude;
    };
    size_t total = 0, near = 0;
    for (const SurveyBox& box : survey_->Options().boxes) {
      const double mid = (survey_->RoofHeight(box) + survey_->GroundHeight(box.x0, box.y0)) / 2;
      const auto outline = SyntheticSurvey::BoxOutline(box);
      for (int k = 0; k < 4; ++k) {
        const Eigen::Vector2d a = outline[k];
        const Eigen::Vector2d d = outline[(k + 1) % 4] - a;
        const Eigen::Vector2d dir = d.normalized();
        // Turning the direction clockwise points away from the box: along the bottom side, (1, 0)
        // gives (0, -1).
        const Eigen::Vector2d out(dir.y(), -dir.x());  // counter-clockwise outline
        for (double s = 0.3; s <= d.norm() - 0.3; s += 0.2) {
          const Eigen::Vector2d p = a + s * dir;
          double crossing = 1e9;
          // The walk goes from 1 m inside to 1 m outside in steps of 1 cm. With walls pushed out
          // by 0.5 m the height falls at about t = 0.5, more than one 0.1 m cell away, so the
          // sample does not count as near. If the height does not fall at all, crossing stays at
          // 1e9 and the sample misses too.
          for (double t = -1.0; t <= 1.0; t += 0.01) {
            if (height_at(p + t * out) < mid) {
              crossing = t;
              break;
            }
          }
          ++total;
          if (std::abs(crossing) <= grid_.gsd) ++near;
        }
      }
    }
    return static_cast<double>(near) / static_cast<double>(total);
  }

  DsmEdgeRefineOptions Options() const {
    DsmEdgeRefineOptions options;
    options.reconstruction_path = files_->sparse.string();
    options.image_path = files_->images.string();
    return options;
  }

  // What one refinement returned and logged; stages holds the stage names in the order in which
  // they began.
  struct Run {
    bool ok = false;
    float min = 0, max = 0;
    std::vector<std::string> stages;
    std::vector<std::string> errors;
  };

  // Writes cells as a new DSM at dsm_path before refining, so a path can be used again. Tests read
  // the refined file themselves.
  Run Refine(const std::string& dsm_path, const std::vector<float>& cells,
             const DsmEdgeRefineOptions& options, int threads) const {
    const HeightPyramid pyramid = WriteDsm(dsm_path, grid_, cells);
    RasterStageReporter reporter("dsm", kEdgeStages, "raster_type");
    Run run;
    // Declared after the DSM is written, so messages of that setup do not end up in run.errors.
    LogCapture log;
    // The null pointer is the terrain model, which these tests do without; 0.5 is then the
    // class_threshold passed along with it. The altitude of the origin serves as the ground plane.
    run.ok = RefineDsmEdges(dsm_path, grid_, grid_.zone, grid_.north, survey_->Options().origin,
                            pyramid, survey_->Options().origin.z(), options, nullptr, 0.5,
                            &reporter, &run.min, &run.max, threads);
    for (const std::string& message : log.Messages()) {
      // A stage is noted at its message of zero progress, so later updates of the same stage do
      // not list it again.
      if (message.find("\"progress\": 0.0000") == std::string::npos) continue;
      for (const char* stage : kEdgeStages) {
        if (message.find(std::string("\"stage\": \"") + stage + "\"") != std::string::npos) {
          run.stages.push_back(stage);
        }
      }
    }
    run.errors = log.Errors();
    return run;
  }

  std::string DsmPath(const std::string& name) const { return scratch_->Path(name).string(); }

  // Set by SetUpTestSuite and then shared by the tests, which must leave them unchanged because a
  // later test relies on the same survey and grid.
  static inline ScratchDir* scratch_ = nullptr;
  static inline SyntheticSurvey* survey_ = nullptr;
  static inline SyntheticSurveyFiles* files_ = nullptr;
  static inline RasterGrid grid_;
  static inline std::vector<Eigen::Vector3d>* enu_centres_ = nullptr;
};

TEST_F(RefineDsmEdgesTest, PushedOutlinesMoveOntoTheTrueOnes) {
  std::filesystem::create_directories(scratch_->Path("refine"));
  const std::string path = DsmPath("refine/dsm.tif");
  const std::vector<float> coarse = BoxDsm(0.5, true);
  // The score of the input shows that the measure sees the pushed walls; without the limit of 0.05
  // below, a good score after refinement would prove nothing.
  const double coarse_share = ShareOnTheOutlines(coarse);
  const Run run = Refine(path, coarse, Options(), 3);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.stages, std::vector<std::string>(kEdgeStages.begin(), kEdgeStages.end()));
  EXPECT_EQ(ListDir(scratch_->Path("refine")),
            (std::vector<std::string>{"dsm.hpyr", "dsm.prj", "dsm.tfw", "dsm.tif"}));
  const std::vector<float> refined = ReadDsm(path, grid_);
  EXPECT_LT(coarse_share, 0.05);
  EXPECT_GE(ShareOnTheOutlines(refined), 0.9);
  EXPECT_GE(ShareOnTheOutlines(BoxDsm(0, false)), 0.99);  // the measure itself
  // The reported range must be that of the heights in the file, not that of the coarse input.
  EXPECT_FLOAT_EQ(run.min, *std::min_element(refined.begin(), refined.end()));
  EXPECT_FLOAT_EQ(run.max, *std::max_element(refined.begin(), refined.end()));
  RasterGrid read_grid;
  ASSERT_TRUE(ReadDsmGrid(path, &read_grid));
  EXPECT_EQ(read_grid.width, grid_.width);
  EXPECT_DOUBLE_EQ(read_grid.gsd, grid_.gsd);
  // The sidecar is read back with the size of the raster now in place, and its top must be the
  // highest refined height, which ties it to the refined model rather than to the coarse one.
  const auto pyramid = HeightPyramid::Read(HeightPyramidSidecarPath(path), grid_,
                                           std::filesystem::file_size(path));
  ASSERT_TRUE(pyramid.has_value());
  EXPECT_FLOAT_EQ(pyramid->Top(), run.max);
}

TEST_F(RefineDsmEdgesTest, SameOutputForAnyThreadCountOrImageBudget) {
  const std::vector<float> coarse = BoxDsm(0.4, true);
  struct Case {
    int threads;
    double memory_gb;
  };
  std::vector<float> first;
  // The last budget is about one kilobyte, which puts the image handling under pressure without
  // being allowed to change a height. The file name holds the thread count alone, so two cases
  // with equal counts would share a file.
  for (const Case& c : std::vector<Case>{{1, 4.0}, {8, 4.0}, {4, 1e-6}}) {
    const std::string path = DsmPath("threads_" + std::to_string(c.threads) + ".tif");
    DsmEdgeRefineOptions options = Options();
    options.image_memory_gb = c.memory_gb;
    ASSERT_TRUE(Refine(path, coarse, options, c.threads).ok);
    const std::vector<float> cells = ReadDsm(path, grid_);
    if (first.empty()) {
      first = cells;
      // Without this check, a refinement that changed nothing would pass the comparison in the
      // other cases.
      EXPECT_NE(first, coarse);
    } else {
      EXPECT_EQ(cells, first) << c.threads << " threads, " << c.memory_gb << " GB";
    }
  }
}

TEST_F(RefineDsmEdgesTest, ADsmWithoutStepsComesBackUnchanged) {
  std::filesystem::create_directories(scratch_->Path("flat"));
  const std::string path = DsmPath("flat/dsm.tif");
  // Left by an earlier failed run: replaced, then removed.
  testutil::WriteFile(scratch_->Path("flat/dsm_coarse.tif"), "stale");
  testutil::WriteFile(scratch_->Path("flat/dsm.tmp.tif"), "stale");
  // With boxes off, the model is bare ground, so the output must equal the input exactly, not just
  // nearly.
  const std::vector<float> flat = BoxDsm(0, false, false);
  const Run run = Refine(path, flat, Options(), 2);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(ReadDsm(path, grid_), flat);
  EXPECT_EQ(ListDir(scratch_->Path("flat")),
            (std::vector<std::string>{"dsm.hpyr", "dsm.prj", "dsm.tfw", "dsm.tif"}));
}

TEST_F(RefineDsmEdgesTest, FailuresLeaveTheCoarseModelAndNothingPartial) {
  struct Case {
    std::string name;
    // A folder standing where a temporary output goes, to make it fail.
    std::string blocker;
    double max_nadir_deg;
    std::string error;
  };
  // The nadir limit of 0.01 degrees leaves no usable image. The other two cases fail when the
  // temporary raster or the temporary pyramid is to be written; for the pyramid, some logged error
  // is enough.
  for (const Case& c : std::vector<Case>{
           {"views", "", 0.01, "No usable images."},
           {"raster", "dsm.tmp.tif", 25, "Cannot"},
           {"pyramid", "dsm.tmp.hpyr", 25, ""},
       }) {
    const std::filesystem::path dir = scratch_->Path("fail_" + c.name);
    std::filesystem::create_directories(dir);
    if (!c.blocker.empty()) {
      // The inner folder keeps the blocker from being empty, so a plain remove cannot delete it
      // and it must show up in the listing below.
      std::filesystem::create_directories(dir / c.blocker / "keep");
    }
    DsmEdgeRefineOptions options = Options();
    options.max_nadir_deg = c.max_nadir_deg;
    const Run run = Refine((dir / "dsm.tif").string(), BoxDsm(0.5, true), options, 2);
    EXPECT_FALSE(run.ok) << c.name;
    // ASSERT, because run.errors.front() is read further down.
    ASSERT_FALSE(run.errors.empty()) << c.name;
    if (!c.error.empty()) {
      bool seen = false;
      for (const std::string& e : run.errors) seen = seen || e.find(c.error) != std::string::npos;
      EXPECT_TRUE(seen) << c.name << ": " << run.errors.front();
    }
    // The input raster now has its coarse name, while the world files exist under both names.
    // dsm.tif must be absent.
    std::vector<std::string> expected = {"dsm.prj", "dsm.tfw", "dsm_coarse.prj", "dsm_coarse.tfw",
                                         "dsm_coarse.tif"};
    if (!c.blocker.empty()) expected.push_back(c.blocker);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(dir), expected) << c.name;
    EXPECT_EQ(ReadDsm((dir / "dsm_coarse.tif").string(), grid_), BoxDsm(0.5, true)) << c.name;
  }
}

// Works on path strings alone. Since ".tmp" stands before the extension, the sidecar functions
// applied to the temporary raster name yield temporary sidecar names.
TEST(RefineDsmEdgesPathsTest, CoarseAndTemporaryNames) {
  EXPECT_EQ(CoarseDsmPath("/a/b/dsm.tif"), "/a/b/dsm_coarse.tif");
  EXPECT_EQ(TemporaryDsmPath("/a/b/dsm.tif"), "/a/b/dsm.tmp.tif");
  EXPECT_EQ(RasterSidecarPath(TemporaryDsmPath("/a/b/dsm.tif"), ".tfw"), "/a/b/dsm.tmp.tfw");
  EXPECT_EQ(HeightPyramidSidecarPath(TemporaryDsmPath("/a/b/dsm.tif")), "/a/b/dsm.tmp.hpyr");
}

}  // namespace
}  // namespace sfmkit
