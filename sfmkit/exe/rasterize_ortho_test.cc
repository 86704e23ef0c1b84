/*
 * Checks the image cache, the tile renderer, the pixel samplers and the colour sampling on small
 * synthetic inputs whose results can be worked out by hand. Cache tests write image files to a
 * scratch directory and compare pixel addresses to tell a hit from a new decode. Renderer and
 * sampling tests build a TinySite, alter its heights, index or image paths where a case needs it,
 * and pass pointers into it to the code under test, so the site must outlive the call. Its images
 * are uniform, so the brightness of a cell reveals the view it came from. Many expected log lines
 * and check messages are compared word for word.
 */
#include "sfmkit/exe/rasterize_ortho.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testutil::AnyThrownMessage;
using testutil::LogCapture;

// Marks a cell without a height; all cells of a TinySite start with it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Writes a uniform image whose format follows the file extension, so a .png keeps the exact colour
// while a .jpg need not. A failed write only returns from this helper; the calling test carries
// on.
void WriteImage(const fs::path& path, int width, int height, const cv::Scalar& bgr) {
  ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(height, width, CV_8UC3, bgr)));
}

// --- Image cache ---

class ImageCacheTest : public testutil::ScratchDirTest {};

TEST_F(ImageCacheTest, ReduceMustBeOneTwoFourOrEight) {
  for (const int reduce : {3, 0, 16, -1}) {
    EXPECT_EQ(AnyThrownMessage([&] { ImageCache cache(100, reduce); }),
              "Check failed: reduce == 1 || reduce == 2 || reduce == 4 || reduce == 8 "
              "ImageCache: reduce must be 1, 2, 4 or 8, got " +
                  std::to_string(reduce));
  }
  for (const int reduce : {1, 2, 4, 8}) EXPECT_NO_THROW(ImageCache(100, reduce));
}

// Hits share the pixels and never decode again; a budget below two images
// (0 included) keeps only the latest; an evicted image stays readable.
TEST_F(ImageCacheTest, HitsEvictionAndHeldImages) {
  WriteImage(dir_ / "a.png", 10, 8, cv::Scalar(1, 2, 3));
  WriteImage(dir_ / "b.png", 10, 8, cv::Scalar(4, 5, 6));
  const std::string a = (dir_ / "a.png").string();
  const std::string b = (dir_ / "b.png").string();
  // Three bytes for each of 10 x 8 pixels make 240, so the budgets 0, 240 and 241 all fall short
  // of the 480 bytes that two images need.
  constexpr uint64_t kOneImage = 3 * 10 * 8;
  for (const uint64_t budget : {uint64_t{0}, kOneImage, kOneImage + 1}) {
    SCOPED_TRACE(budget);
    LogCapture log;
    ImageCache cache(budget, 1);
    // Holding this image keeps its pixel buffer alive through cv::Mat's reference count. The
    // address comparison further down rests on that: a new decode cannot land on a buffer still in
    // use.
    const cv::Mat first = cache.Get(1, a, 10, 8);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(cache.Get(1, a, 10, 8).data, first.data);
    const cv::Mat other = cache.Get(2, b, 10, 8);
    // Row 7, column 9 is the last pixel of 8 rows by 10 columns.
    EXPECT_EQ(other.at<cv::Vec3b>(7, 9), cv::Vec3b(4, 5, 6));
    // Key 1 was evicted: its holder still reads it, the cache decodes anew.
    EXPECT_EQ(first.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    EXPECT_NE(cache.Get(1, a, 10, 8).data, first.data);
    EXPECT_TRUE(log.Warnings().empty());
  }
  // Room for both: nothing is decoded twice.
  ImageCache cache(2 * kOneImage, 1);
  const cv::Mat first = cache.Get(1, a, 10, 8);
  cache.Get(2, b, 10, 8);
  EXPECT_EQ(cache.Get(1, a, 10, 8).data, first.data);
}

// The failure is remembered under its key: the second request again returns an empty image but
// adds no second warning.
TEST_F(ImageCacheTest, MissingFileWarnsOnce) {
  LogCapture log;
  ImageCache cache(1000, 1);
  const std::string missing = (dir_ / "missing.png").string();
  EXPECT_TRUE(cache.Get(3, missing, 10, 8).empty());
  EXPECT_TRUE(cache.Get(3, missing, 10, 8).empty());
  EXPECT_EQ(log.Warnings(), std::vector<std::string>{
                                "Cannot decode image, skipping all views from it: " + missing});
}

TEST_F(ImageCacheTest, DecodedSizeMustMatchTheCamera) {
  struct Case {
    int file_width, file_height, camera_width, camera_height, reduce;
    bool accepted;
  };
  // The camera's size is divided by reduce before it is compared. Width 44 at reduce 4 gives 11,
  // one off the decoded 10, and passes; width 48 gives 12, two off, and fails. At reduce 1 a
  // difference of one pixel is already refused.
  const Case cases[] = {
      {4000, 3000, 4000, 3001, 1, false},
      {4000, 3000, 4000, 3000, 1, true},
      // Decoded 501 x 375 against 500.125 x 375.
      {4001, 3000, 4001, 3000, 8, true},
      // 10 x 8 decoded against 11 x 8: exactly the tolerance.
      {40, 32, 44, 32, 4, true},
      {40, 32, 48, 32, 4, false},
  };
  // File names carry only the width and reduce, so cases sharing both rewrite the same file at the
  // same size. The files stay on disk, and the checks after the loop read two of them again.
  for (const Case& c : cases) {
    const std::string path = (dir_ / ("image" + std::to_string(c.file_width) + "x" +
                                      std::to_string(c.reduce) + ".jpg"))
                                 .string();
    WriteImage(path, c.file_width, c.file_height, cv::Scalar(90, 90, 90));
    LogCapture log;
    // A new cache per case keeps a refusal of key 0 from carrying over to the next case.
    ImageCache cache(uint64_t{1} << 30, c.reduce);
    const cv::Mat image = cache.Get(0, path, c.camera_width, c.camera_height);
    EXPECT_EQ(!image.empty(), c.accepted) << path;
    EXPECT_EQ(log.Warnings().size(), c.accepted ? 0u : 1u) << path;
    if (c.accepted) {
      EXPECT_EQ(image.type(), CV_8UC3);
    }
  }
  LogCapture log;
  ImageCache cache(uint64_t{1} << 30, 1);
  const std::string path = (dir_ / "image4000x1.jpg").string();
  EXPECT_TRUE(cache.Get(0, path, 4000, 3001).empty());
  EXPECT_EQ(log.Warnings(),
            std::vector<std::string>{
                "Image " + path +
                " is 4000x3000 (decoded at 1/1) but its camera model declares 4000x3001; "
                "skipping all views from it. Are these the undistorted images the "
                "reconstruction was built from?"});
  // The refusal of key 0 leaves key 1 unaffected. This file was decoded at reduce 8 in the loop
  // and is now read at full size, hence 4001 columns and not 501.
  EXPECT_EQ(cache.Get(1, (dir_ / "image4001x8.jpg").string(), 4001, 3000).cols, 4001);
}

TEST_F(ImageCacheTest, ThreadsAskingForTheSameKeysDecodeEachOnce) {
  constexpr int kKeys = 6;
  for (int k = 0; k < kKeys; ++k) {
    WriteImage(dir_ / (std::to_string(k) + ".png"), 64, 48, cv::Scalar(k, k, k));
  }
  ImageCache cache(uint64_t{1} << 30, 1);
  // Each thread writes only to its own row, so no lock is needed. Bare addresses are enough to
  // compare because the budget keeps all images cached: 6 x 64 x 48 x 3 = 55296 bytes against 1
  // GiB.
  std::vector<std::vector<const uint8_t*>> seen(8, std::vector<const uint8_t*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Thread t starts at key t modulo 6, so threads 0 and 6 both begin with key 0 and threads
        // 1 and 7 with key 1, which invites overlapping requests for one key.
        const int k = (i + t) % kKeys;
        seen[t][k] = cache.Get(k, (dir_ / (std::to_string(k) + ".png")).string(), 64, 48).data;
      }
    });
  }
  // All threads must have ended before the addresses are read and before the cache is destroyed.
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
}

// --- A tiny flat site with nadir views ---
//
// size x size cells of `gsd` metres around the ENU origin in UTM, every cell
// at the origin's height; views look straight down from 50 m above the
// centre cell shifted by their offsets, each with a uniform grey image of
// 200 x 200 pixels (focal length 100: the image covers +-50 m).
struct TinySite {
  GPSTransform gps{GPSTransform::WGS84};
  Eigen::Vector3d origin{47.3769, 8.5417, 410};
  RasterGrid grid;
  RasterEnuFrame enu;
  // A deque keeps its elements in place when it grows, so the camera pointers stored in the views
  // stay valid; a vector could move the cameras. A copied site would still point at the cameras of
  // its source.
  std::deque<Camera> cameras;
  std::vector<RasterView> views;
  TileViewIndex index;
  // Heights of a single tile row, one entry per tile column, each stored row by row from the
  // north.
  std::vector<std::vector<float>> tiles;

  // Offset is east and north in metres. A negative grey leaves the image file unwritten, which
  // gives a view that cannot be decoded.
  struct ViewSpec {
    Eigen::Vector2d offset;
    int grey;
  };

  TinySite(const fs::path& dir, int size, double gsd, const std::vector<ViewSpec>& specs) {
    fs::create_directories(dir);
    const auto [utm, zone] = gps.EllipsoidToUTM({origin});
    grid.width = grid.height = size;
    grid.gsd = gsd;
    // Puts the origin at the middle of the raster. With 9 cells of 1 m it is the centre of cell
    // (4, 4); with 40 cells of 0.5 m it is a cell corner, and the centre of cell (20, 20) lies
    // 0.25 m east and 0.25 m south of it.
    grid.west = utm[0].x() - size * gsd / 2;
    grid.south = utm[0].y() - size * gsd / 2;
    grid.zone = zone;
    enu = MakeRasterEnuFrame(gps, origin.x(), origin.y(), origin.z());
    tiles.assign(grid.NumTileCols(), std::vector<float>(kDsmTileCells, kNaN));
    for (int r = 0; r < size; ++r) {
      for (int c = 0; c < size; ++c) SetHeight(r, c, static_cast<float>(origin.z()));
    }
    // Needs the finished grid and enu. Aiming from the centre of the cell, not from the origin,
    // makes the offsets exact for even sizes too.
    const Eigen::Vector3d target = CellEnu(size / 2, size / 2);
    for (size_t i = 0; i < specs.size(); ++i) {
      cameras.push_back(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 100, 200, 200));
      const Eigen::Vector3d eye = target + Eigen::Vector3d(specs[i].offset.x(), specs[i].offset.y(), 50);
      RasterView view;
      // Ids start at 1 because 0 in the rendered references means that no image was used.
      view.image_id = static_cast<uint32_t>(i + 1);
      // The view direction is vertical, so the up vector has to be a horizontal one; north is
      // used.
      view.cam_from_world = LookAt(eye, eye - Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitY());
      view.camera = &cameras.back();
      view.image_path = (dir / ("view" + std::to_string(i) + ".png")).string();
      view.center = eye;
      const int g = specs[i].grey;
      if (g >= 0) WriteImage(view.image_path, 200, 200, cv::Scalar(g, g, g));
      views.push_back(view);
    }
    // Fills in utm_center for every view, so it has to come after the loop that adds them.
    CheckViewUtmZone(gps, origin.x(), origin.y(), origin.z(), zone, true, &views);
    // Every tile lists every view in the order of the specs, not by distance, so any ranking seen
    // in the results comes from the code under test.
    std::vector<uint64_t> all(views.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    index.assign(static_cast<size_t>(grid.NumTileCols()) * grid.NumTileRows(), all);
  }

  // Row must stay below kDsmTileSize, since the site stores one tile row; the column selects the
  // tile and then the place within it.
  void SetHeight(int row, int col, float height) {
    tiles[col / kDsmTileSize][static_cast<size_t>(row) * kDsmTileSize + col % kDsmTileSize] =
        height;
  }

  // Centre of a cell at the origin's height, whatever SetHeight has stored there. Row 0 is the
  // northernmost, so northing falls as the row grows: with 9 rows of 1 m, row 4 lies 9 - 4 - 0.5 =
  // 4.5 m above the south edge.
  Eigen::Vector3d CellEnu(int row, int col) const {
    const Eigen::Vector3d utm(grid.west + (col + 0.5) * grid.gsd,
                              grid.south + (grid.height - row - 0.5) * grid.gsd, origin.z());
    return UtmToRasterEnu(enu, gps, {utm}, grid.zone, grid.north)[0];
  }

  // Hands out a copy of the same tile row whatever row is asked for. The loader captures this site
  // by pointer, so the site must outlive it.
  DsmTileRowLoader Loader() const {
    return [this](int, std::vector<std::vector<float>>* out) {
      *out = tiles;
      return true;
    };
  }
};

// The rendered tile 0 of a one-tile site.
struct RenderedTile {
  std::vector<std::vector<uint8_t>> colors;
  std::vector<std::vector<uint32_t>> references;
  std::vector<uint64_t> hidden;

  // Reads the red byte only, which is enough for grey images without a colour correction.
  int Grey(int row, int col) const { return colors[0][3 * (row * kDsmTileSize + col)]; }
  uint32_t Id(int row, int col) const { return references[0][row * kDsmTileSize + col]; }
};

RenderedTile Render(const TinySite& site, int median_views, double min_camera_distance = 0,
                    const std::vector<OrthoColorCorrection>& corrections = {},
                    const DsmTileWindow* occluder = nullptr) {
  RenderedTile out;
  // Colours and references start at zero, so a cell the renderer never writes reads as black with
  // image id 0.
  out.colors.assign(1, std::vector<uint8_t>(3 * kDsmTileCells, 0));
  out.references.assign(1, std::vector<uint32_t>(kDsmTileCells, 0));
  out.hidden.assign(1, 0);
  // The cache lives for one call, so each render decodes its images again and may repeat a
  // warning.
  ImageCache cache(uint64_t{1} << 30, 1);
  OrthoTileRowInputs in;
  in.grid = &site.grid;
  in.heights = &site.tiles;
  in.views = &site.views;
  in.index = &site.index;
  in.gps = &site.gps;
  in.enu = &site.enu;
  in.cache = &cache;
  in.median_views = median_views;
  in.min_camera_distance = min_camera_distance;
  in.occluder = occluder;
  in.corrections = &corrections;
  in.colors = &out.colors;
  in.references = &out.references;
  in.hidden = &out.hidden;
  RenderOrthoTile(in, 0);
  return out;
}

class OrthoTileTest : public testutil::ScratchDirTest {};

// Views ranked by steepness over the centre cell (their offset from it);
// the kept views' median brightness wins, of two middle ones the steeper.
TEST_F(OrthoTileTest, MedianViewChoiceAndSpacing) {
  // Ranks 0-3 with brightness 20, 40, 30, 10: in brightness order the
  // ranks are 3, 0, 2, 1.
  const std::vector<TinySite::ViewSpec> ranked = {
      {{0, 0}, 20}, {{2, 0}, 40}, {{0, -4}, 30}, {{-6, 0}, 10}};
  // A second view 0.2 m from the first, then two farther ones.
  const std::vector<TinySite::ViewSpec> close = {
      {{0, 0}, 20}, {{0.2, 0}, 40}, {{3, 0}, 30}, {{0, 5}, 10}};
  // Equal scores: the earlier candidate ranks first.
  const std::vector<TinySite::ViewSpec> tied = {{{3, 0}, 50}, {{-3, 0}, 90}};
  struct Case {
    const std::vector<TinySite::ViewSpec>* views;
    int median_views;
    double min_camera_distance;
    int grey;
  };
  // Three ranked views have brightness 20, 40 and 30, median 30. Four have 20 and 30 in the
  // middle, and 20 is the steeper. Asking for 9 uses the four there are, and 0 acts like 1. In the
  // close set a spacing of 0.25 m drops the view 0.2 m away, which leaves 20, 30 and 10 with
  // median 20; a spacing of -0.25 gives the same result.
  const Case cases[] = {
      {&ranked, 1, 0, 20}, {&ranked, 0, 0, 20},  {&ranked, 2, 0, 20}, {&ranked, 3, 0, 30},
      {&ranked, 4, 0, 20}, {&ranked, 9, 0, 20},  {&close, 3, 0, 30},  {&close, 3, 0.25, 20},
      {&close, 3, -0.25, 20}, {&close, 1, 0.25, 20}, {&close, 2, 0.25, 20}, {&tied, 1, 0, 50},
  };
  int k = 0;
  for (const Case& c : cases) {
    // The counter is raised here already, so the failure messages below number the cases from 1.
    const TinySite site(dir_ / std::to_string(k++), 9, 1.0, *c.views);
    const RenderedTile tile = Render(site, c.median_views, c.min_camera_distance);
    EXPECT_NEAR(tile.Grey(4, 4), c.grey, 1)
        << "case " << k << " median_views " << c.median_views << " spacing "
        << c.min_camera_distance;
    // Brightness values are distinct within each list, so the expected grey identifies one spec,
    // and its position plus one is the image id.
    const int chosen = std::find_if(c.views->begin(), c.views->end(),
                                    [&](const TinySite::ViewSpec& v) { return v.grey == c.grey; }) -
                       c.views->begin();
    EXPECT_EQ(tile.Id(4, 4), static_cast<uint32_t>(chosen + 1)) << "case " << k;
  }
}

TEST_F(OrthoTileTest, CellsWithoutHeightViewOrImageStayBlack) {
  TinySite site(dir_, 9, 1.0, {{{0, 0}, 120}});
  site.SetHeight(2, 3, kNaN);
  RenderedTile tile = Render(site, 1);
  EXPECT_NEAR(tile.Grey(4, 4), 120, 1);
  EXPECT_EQ(tile.Grey(2, 3), 0);
  EXPECT_EQ(tile.Id(2, 3), 0u);
  // Beyond the raster's columns nothing is written either.
  EXPECT_EQ(tile.Id(4, 9), 0u);

  // Without candidates in the index the tile has no view to take colours from, although its
  // heights and image are still there.
  site.index[0].clear();
  tile = Render(site, 1);
  EXPECT_EQ(tile.Grey(4, 4), 0);
  EXPECT_EQ(tile.Id(4, 4), 0u);

  // Only an undecodable image sees the cells: black, image id 0.
  const TinySite unreadable(dir_ / "none", 9, 1.0, {{{0, 0}, -1}});
  LogCapture log;
  tile = Render(unreadable, 1);
  EXPECT_EQ(tile.Grey(4, 4), 0);
  EXPECT_EQ(tile.Id(4, 4), 0u);
  // All 81 cells ask for the same broken image, yet the cache warns once.
  EXPECT_EQ(log.Warnings().size(), 1u);
}

TEST_F(OrthoTileTest, ColourCorrections) {
  const TinySite site(dir_, 9, 1.0, {{{0, 0}, 100}});
  // The default correction is flagged as identity. Should its curves be applied after all, the
  // cell would read 7 instead of 100.
  OrthoColorCorrection identity;
  for (auto& curve : identity.lut) curve.fill(7);  // Never read.
  OrthoColorCorrection clamped;
  // Covers both clamps and a plain curve: 300.2 becomes 255, -3 becomes 0, and grey 100 maps to
  // 0.5 x 100 = 50.
  clamped.identity = 0;
  clamped.lut[0].fill(300.2f);
  clamped.lut[1].fill(-3.0f);
  for (int j = 0; j < 256; ++j) clamped.lut[2][j] = 0.5f * j;
  // The curves map each value to itself, so only the field acts. Gains are natural logarithms: log
  // 2 on the red channel doubles 100 to 200, while the other two channels keep their default gain.
  OrthoColorCorrection field;
  field.identity = 0;
  field.use_field = 1;
  for (auto& curve : field.lut) {
    for (int j = 0; j < 256; ++j) curve[j] = static_cast<float>(j);
  }
  field.gain[0].fill(static_cast<float>(std::log(2.0)));
  struct Case {
    OrthoColorCorrection correction;
    std::array<int, 3> rgb;
  };
  const Case cases[] = {
      {identity, {100, 100, 100}}, {clamped, {255, 0, 50}}, {field, {200, 100, 100}}};
  for (const Case& c : cases) {
    const RenderedTile tile = Render(site, 1, 0, {c.correction});
    // The sampled grey is 100 or, truncated, 99.
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(tile.colors[0][3 * (4 * kDsmTileSize + 4) + k], c.rgb[k], 2) << k;
    }
  }
}

// A ring of cells 100 m high (above the cameras) around the centre: the
// centre cell is hidden from every view and takes the steepest hidden one.
TEST_F(OrthoTileTest, CellsHiddenFromEveryViewTakeTheSteepest) {
  // No camera stands right above the centre cell, because such a view would look past the ring.
  // The steepest one is 1 m to the side and 50 m up, so its ray crosses into the ring cell 0.5 m
  // away at a height of 25 m, well below the 100 m of that cell.
  TinySite site(dir_, 15, 1.0, {{{1, 0}, 20}, {{0, -2.5}, 40}, {{-4, 0}, 30}, {{0, 6}, 10}});
  for (int r = 5; r <= 9; ++r) {
    for (int c = 5; c <= 9; ++c) {
      if (r != 7 || c != 7) site.SetHeight(r, c, static_cast<float>(site.origin.z() + 100));
    }
  }
  // The order matters: tile rows are added first, then the upper levels are built from them, and
  // the tiles must be resident in the window before it serves as occluder. The window keeps a
  // pointer to the pyramid.
  HeightPyramid pyramid(site.grid);
  pyramid.AddTileRow(0, site.tiles);
  pyramid.BuildUpperLevels();
  DsmTileWindow window(&pyramid, 1);
  ASSERT_TRUE(window.EnsureResident(0, site.Loader()));

  // Without an occluder the three steepest views, 20, 40 and 30, compete as usual and the median
  // 30 wins.
  const RenderedTile open = Render(site, 3);
  EXPECT_NEAR(open.Grey(7, 7), 30, 1);
  EXPECT_EQ(open.hidden[0], 0u);
  // With every view hidden no median is formed; the cell takes view 1, the steepest, with
  // brightness 20.
  const RenderedTile tested = Render(site, 3, 0, {}, &window);
  EXPECT_NEAR(tested.Grey(7, 7), 20, 1);
  EXPECT_EQ(tested.Id(7, 7), 1u);
  // The centre and the 24 ring cells, which lie above every camera.
  EXPECT_GE(tested.hidden[0], 25u);
}

// --- Samplers ---

TEST(FootprintFilterTest, RadiusFromTheFootprint) {
  // The values agree with half the footprint rounded to the nearest integer: 2.9 gives 1.45 and so
  // 1, 3.0 gives 1.5 and so 2. Footprints up to 1 and NaN give 0, and 8 is the upper limit.
  const std::pair<double, int> cases[] = {{0.9, 0},  {1.0, 0}, {1.01, 1}, {2.9, 1},
                                          {3.0, 2},  {5.0, 3}, {17.0, 8}, {40.0, 8},
                                          {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& [footprint, radius] : cases) {
    EXPECT_EQ(FootprintFilterRadius(footprint), radius) << footprint;
  }
}

TEST(FootprintFilterTest, SamplesInRedGreenBlue) {
  // Blue rises along x, green along y, red stays 200.
  cv::Mat image(40, 60, CV_8UC3);
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) image.at<cv::Vec3b>(r, c) = cv::Vec3b(2 * c, 3 * r, 200);
  }
  // Small footprints are bilinear at pixel-centre coordinates.
  const std::array<uint8_t, 3> bgr = SampleBilinearColor(image, 10.25, 5.5);
  // Here whole numbers are pixel centres, so blue is 2 x 10.25 = 20.5 and green 3 x 5.5 = 16.5,
  // both truncated. The footprint sampler puts pixel centres at halves, hence the same spot at
  // (10.75, 6.0), and returns the channels in the reverse order.
  EXPECT_EQ(bgr, (std::array<uint8_t, 3>{20, 16, 200}));
  EXPECT_EQ(SampleFootprintColor(image, 10.75, 6.0, 0.9, 60, 40),
            (std::array<uint8_t, 3>{200, 16, 20}));
  // A linear ramp keeps its value under the symmetric cubic filter, up to
  // the truncation.
  for (const double footprint : {3.0, 10.0, 40.0}) {
    // Position (30.5, 20.5) is the centre of column 30, row 20, where blue is 2 x 30 and green 3 x
    // 20. Even the largest radius, 8, stays within the image here, so no border pixel disturbs the
    // ramp.
    const std::array<uint8_t, 3> rgb = SampleFootprintColor(image, 30.5, 20.5, footprint, 60, 40);
    EXPECT_NEAR(rgb[0], 200, 1) << footprint;
    EXPECT_NEAR(rgb[1], 60, 1) << footprint;
    EXPECT_NEAR(rgb[2], 60, 1) << footprint;
  }
  // At the corner the edge pixels repeat.
  const std::array<uint8_t, 3> corner = SampleFootprintColor(image, 0.5, 0.5, 40.0, 60, 40);
  // Red would drop below 200 if pixels outside the image counted as black.
  EXPECT_NEAR(corner[0], 200, 1);
  EXPECT_LT(corner[2], 10);
  // Bilinear clamps outside the image; a single row reads the nearest pixel.
  EXPECT_EQ(SampleBilinearColor(image, -5, -5), (std::array<uint8_t, 3>{0, 0, 200}));
  EXPECT_EQ(SampleBilinearColor(image, 100, 100), (std::array<uint8_t, 3>{118, 117, 200}));
  // On a single row x = 4.7 reads column 4, so blue is 8 and not an interpolated 9.4.
  EXPECT_EQ(SampleBilinearColor(image.row(3).clone(), 4.7, 0.2),
            (std::array<uint8_t, 3>{8, 9, 200}));
  EXPECT_EQ(SampleBilinearColor(cv::Mat(), 1, 1), (std::array<uint8_t, 3>{0, 0, 0}));
}

TEST(OrthoColorSamplerTest, WindowMeanAndClipping) {
  // An image of half the camera's size: a 3 x 3 block of (B, G, R) =
  // (30, 60, 90) at columns and rows 9-11, one saturated pixel at (2, 30).
  cv::Mat image(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
  image(cv::Rect(9, 9, 3, 3)).setTo(cv::Scalar(30, 60, 90));
  image.at<cv::Vec3b>(2, 19) = cv::Vec3b(250, 10, 10);
  const Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 20, 40, 40);
  OrthoColorSamplingOptions options;
  struct Case {
    Eigen::Vector2d point;
    double radius;
    bool inside;
    bool clipped;
    Eigen::Vector3f color;
  };
  // Points are in camera pixels and are halved for this image, as is the radius. For (3, 20) the
  // centre is 1.5 - 0.5 = 1, so columns 0 to 2 are read; they lie inside the image but are black,
  // which counts as clipped.
  const Case cases[] = {
      // Centre 9.5: columns lround(8.5) = 9 to lround(10.5) = 11.
      {{20, 20}, 2, true, false, {90, 60, 30}},
      // Columns 11-13 hold one third of the block.
      {{24, 20}, 2, true, false, {30, 20, 10}},
      // The left end lround(-0.5) = -1 leaves the image.
      {{2, 20}, 2, false, false, {-1, -1, -1}},
      {{3, 20}, 2, true, true, {0, 0, 0}},
      // Radius 0 is clamped to a half-size of 0.5: a 2 x 2 window.
      {{20, 20}, 0, true, false, {90, 60, 30}},
      // The right end lround(19.5) = 20 leaves the image.
      {{38, 20}, 2, false, false, {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    // Both outputs start with values that expose a missing write: the colour must stay -1 for a
    // window outside the image, while clipped must be reset to false even then.
    Eigen::Vector3f color(-1, -1, -1);
    bool clipped = true;
    EXPECT_EQ(
        OrthoColorSampler::SamplePixel(image, camera, c.point, c.radius, options, &color, &clipped),
        c.inside)
        << c.point.transpose();
    EXPECT_EQ(clipped, c.clipped) << c.point.transpose();
    EXPECT_LT((color - c.color).norm(), 1e-4) << c.point.transpose() << ": " << color.transpose();
  }
  // A window mean of exactly dark_dn is dark; one value of saturated_dn in
  // the window saturates it.
  cv::Mat dark(20, 20, CV_8UC3, cv::Scalar(2, 100, 100));
  cv::Mat bright(20, 20, CV_8UC3, cv::Scalar(100, 100, 100));
  // Row 11, column 11 is the last pixel of the window, which spans 9 to 11 both ways, so this also
  // checks that its far end is read.
  bright.at<cv::Vec3b>(11, 11) = cv::Vec3b(100, 250, 100);
  struct Limits {
    const cv::Mat* image;
    int dark_dn, saturated_dn;
    bool clipped;
  };
  // One channel is enough to clip: only blue is dark in the first image and only green is bright
  // in the second.
  const Limits limits[] = {{&dark, 2, 250, true},
                           {&dark, 1, 250, false},
                           {&bright, 2, 250, true},
                           {&bright, 2, 251, false}};
  for (const Limits& l : limits) {
    options.dark_dn = l.dark_dn;
    options.saturated_dn = l.saturated_dn;
    Eigen::Vector3f color;
    // Starts as the opposite of the expected value, so the check fails if the sampler leaves it
    // unset.
    bool clipped = !l.clipped;
    EXPECT_TRUE(
        OrthoColorSampler::SamplePixel(*l.image, camera, {20, 20}, 2, options, &color, &clipped));
    EXPECT_EQ(clipped, l.clipped) << l.dark_dn << " " << l.saturated_dn;
  }
}

// --- Colour samples ---

TEST(OrthoColorSamplingOptionsTest, CheckStopsAtTheFirstBrokenRule) {
  struct Case {
    std::function<void(OrthoColorSamplingOptions*)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](OrthoColorSamplingOptions*) {}, ""},
      {[](OrthoColorSamplingOptions* o) { o->max_views = 1; },
       "Check failed: max_views >= 2 (1 vs. 2)"},
      {[](OrthoColorSamplingOptions* o) { o->max_pairs = 0; },
       "Check failed: max_pairs > 0 (0 vs. 0)"},
      {[](OrthoColorSamplingOptions* o) { o->max_block_relief = 0; },
       "Check failed: max_block_relief > 0.0 (0.000000 vs. 0.000000)"},
      {[](OrthoColorSamplingOptions* o) { o->image_reduce = 3; },
       "Check failed: image_reduce == 1 || image_reduce == 2 || image_reduce == 4 || "
       "image_reduce == 8"},
      {[](OrthoColorSamplingOptions* o) {
         o->dark_dn = 250;
         o->saturated_dn = 250;
       },
       "Check failed: dark_dn < saturated_dn (250 vs. 250)"},
      {[](OrthoColorSamplingOptions* o) {
         // Two rules are broken at once, 300 being above 255 as well, but only the first one
         // reached is logged.
         o->dark_dn = -1;
         o->saturated_dn = 300;
       },
       "Check failed: dark_dn >= 0 (-1 vs. 0)"},
      {[](OrthoColorSamplingOptions* o) { o->saturated_dn = 256; },
       "Check failed: saturated_dn <= 255 (256 vs. 255)"},
  };
  for (const Case& c : cases) {
    OrthoColorSamplingOptions options;
    c.change(&options);
    LogCapture log;
    EXPECT_EQ(options.Check(), c.message.empty()) << c.message;
    EXPECT_EQ(log.Errors(), c.message.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.message});
  }
}

class OrthoColorSamplingTest : public testutil::ScratchDirTest {
 protected:
  // Runs the sampling over the site; the two log lines are returned.
  std::vector<std::string> Sample(const TinySite& site, const OrthoColorSamplingOptions& options,
                                  OrthoColorSamples* samples) {
    OrthoColorSamplingInput input;
    input.views = &site.views;
    input.index = &site.index;
    input.grid = &site.grid;
    input.gps = &site.gps;
    input.enu = &site.enu;
    input.zone = site.grid.zone;
    input.north = site.grid.north;
    input.tile_row_reader = site.Loader();
    LogCapture log;
    std::vector<uint64_t> progress;
    // The site is one tile row high, so progress is reported once, with 1, although two tasks are
    // requested.
    EXPECT_TRUE(SampleOrthoColors(input, options, 2,
                                  [&](uint64_t done) { progress.push_back(done); }, samples));
    EXPECT_EQ(progress, std::vector<uint64_t>{1});
    // The rows are compressed: offsets from 0 to the sample count.
    EXPECT_EQ(samples->offsets.front(), 0u);
    // Samples of point p lie from offsets[p] up to, but not including, offsets[p + 1]. Without any
    // point the single offset 0 remains.
    EXPECT_EQ(samples->offsets.back(), samples->samples.size());
    return log.Take("Colour samples: ");
  }
};

TEST_F(OrthoColorSamplingTest, LatticeFlatnessAndViews) {
  // 40 x 40 cells of 0.5 m; the centre cell (20, 20) is seen steepest by
  // view 0, then 1, then 2.
  const std::vector<TinySite::ViewSpec> three = {{{0, 0}, 100}, {{2, 0}, 110}, {{0, 3}, 120}};
  struct Case {
    std::string name;
    std::vector<TinySite::ViewSpec> views;
    int max_views;
    uint64_t max_pairs;
    int block_cells;
    // Applied to the finished site, so it can break an image path, the index or single heights.
    std::function<void(TinySite*)> change;
    std::string lattice_line;
    std::string result_line;
    // The views of the first point's samples, when checked.
    std::vector<uint32_t> first_views;
  };
  const auto none = [](TinySite*) {};
  // The steps agree with the square root of cells x pairs per point / max_pairs, rounded up and
  // limited to the raster: 1600 x 3 / 6 = 800 gives 29, and 1600 x 6 / 15 = 640 gives 26. The
  // first point lies half a step in. A view 90 m away misses the site, as an image covers 50 m to
  // each side. A tile with one candidate contributes no lattice points at all, hence 0 of 0.
  const Case cases[] = {
      {"3 views, 6 pairs", three, 3, 6, 8, none,
       "lattice every 29 cells (14.5 m), 8-cell blocks, up to 3 views per point, images decoded "
       "at 1/4",
       "1 of 1 lattice points seen by at least 2 images, 3 views (0 clipped and 0 occluded views "
       "dropped)",
       {}},
      {"a single point at the centre", three, 6, 10, 8, none,
       "lattice every 40 cells (20 m), 8-cell blocks, up to 6 views per point, images decoded at "
       "1/4",
       "1 of 1 lattice points seen by at least 2 images, 3 views (0 clipped and 0 occluded views "
       "dropped)",
       {0, 1, 2}},
      {"max_views 2 takes the two steepest", three, 2, 1, 8, none, "",
       "1 of 1 lattice points seen by at least 2 images, 2 views (0 clipped and 0 occluded views "
       "dropped)",
       {0, 1}},
      {"a third view only for one that gives no sample", three, 2, 1, 8,
       [](TinySite* s) { s->views[0].image_path += ".missing"; }, "",
       "1 of 1 lattice points seen by at least 2 images, 2 views (0 clipped and 0 occluded views "
       "dropped)",
       {1, 2}},
      {"a dark window is clipped", {{{0, 0}, 2}, {{2, 0}, 110}, {{0, 3}, 120}}, 2, 1, 8, none, "",
       "1 of 1 lattice points seen by at least 2 images, 2 views (1 clipped and 0 occluded views "
       "dropped)",
       {1, 2}},
      {"seen by one image only", {{{0, 0}, 100}, {{90, 0}, 110}}, 2, 1, 8, none, "",
       "0 of 1 lattice points seen by at least 2 images, 0 views (0 clipped and 0 occluded views "
       "dropped)",
       {}},
      {"a tile with one candidate", three, 2, 1, 8, [](TinySite* s) { s->index[0] = {0}; }, "",
       "0 of 0 lattice points seen by at least 2 images, 0 views (0 clipped and 0 occluded views "
       "dropped)",
       {}},
      // Step 26: points at rows and columns 13 and 39; the window of (39, 39)
      // is clipped to 2 x 2 cells.
      {"three quarters of a window hold heights", three, 4, 15, 2,
       [](TinySite* s) { s->SetHeight(38, 38, kNaN); },
       "lattice every 26 cells (13 m), 2-cell blocks, up to 4 views per point, images decoded at "
       "1/4",
       "4 of 4 lattice points seen by at least 2 images, 12 views (0 clipped and 0 occluded views "
       "dropped)",
       {}},
      {"half of a window holds heights", three, 4, 15, 2,
       [](TinySite* s) {
         // Empties two of the four cells in the window of point (39, 39). Three filled cells were
         // enough in the case before; two are not, so this point is lost and the other three stay.
         s->SetHeight(38, 38, kNaN);
         s->SetHeight(38, 39, kNaN);
       },
       "", "3 of 4 lattice points", {}},
      {"relief at the limit", three, 4, 15, 2,
       [](TinySite* s) { s->SetHeight(13, 14, static_cast<float>(s->origin.z() + 0.5)); }, "",
       "4 of 4 lattice points", {}},
      {"relief above the limit", three, 4, 15, 2,
       [](TinySite* s) { s->SetHeight(13, 14, static_cast<float>(s->origin.z() + 0.5001)); }, "",
       "3 of 4 lattice points", {}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinySite site(dir_ / std::to_string(k++), 40, 0.5, c.views);
    c.change(&site);
    OrthoColorSamplingOptions options;
    options.max_views = c.max_views;
    options.max_pairs = c.max_pairs;
    options.block_cells = c.block_cells;
    OrthoColorSamples samples;
    const std::vector<std::string> lines = Sample(site, options, &samples);
    ASSERT_EQ(lines.size(), 2u);
    if (!c.lattice_line.empty()) {
      EXPECT_EQ(lines[0], "Colour samples: " + c.lattice_line);
    }
    // A substring match, since the last cases give only the start of the line.
    EXPECT_THAT(lines[1], HasSubstr("Colour samples: " + c.result_line));
    // The prefix is 16 characters long, and stoull stops at the first character that is not a
    // digit, so "4 of 4" reads as 4.
    const uint64_t accepted = std::stoull(lines[1].substr(16));
    EXPECT_EQ(samples.offsets.size(), accepted + 1);
    if (!c.first_views.empty()) {
      ASSERT_GE(samples.offsets.size(), 2u);
      std::vector<uint32_t> first;
      for (uint64_t i = samples.offsets[0]; i < samples.offsets[1]; ++i) {
        first.push_back(samples.samples[i].view);
      }
      EXPECT_EQ(first, c.first_views);
      // Window means of the uniform images, and normalised positions.
      const OrthoColorSample& sample = samples.samples[samples.offsets[0]];
      // A sample's view is the position in the list of views, counted from 0, unlike the image
      // ids, which start at 1.
      EXPECT_FLOAT_EQ(sample.r, static_cast<float>(c.views[sample.view].grey));
      // The views checked here are at most 3 m off the point and an image spans 100 m, so the
      // position stays within about 0.03 of the middle.
      EXPECT_NEAR(sample.x, 0.5, 0.1);
      EXPECT_NEAR(sample.y, 0.5, 0.1);
    }
  }
}

TEST_F(OrthoColorSamplingTest, Preconditions) {
  const TinySite site(dir_, 8, 1.0, {{{0, 0}, 100}});
  // Only the grid is set. Both calls have to throw before they touch the views, the index or the
  // reader.
  OrthoColorSamplingInput input;
  input.grid = &site.grid;
  OrthoColorSamplingOptions options;
  options.max_views = 1;
  OrthoColorSamples samples;
  LogCapture log;
  EXPECT_EQ(AnyThrownMessage([&] { SampleOrthoColors(input, options, 1, {}, &samples); }),
            "Check failed: options.Check() ");
  EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Check failed: max_views >= 2 (1 vs. 2)"));
  EXPECT_EQ(AnyThrownMessage([&] {
              SampleOrthoColors(input, OrthoColorSamplingOptions(), 1, {}, nullptr);
            }),
            "'samples' Must be non NULL");
}

}  // namespace
}  // namespace sfmkit
