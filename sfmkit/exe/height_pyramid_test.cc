/*
 * Checks a pyramid of block maxima over a DSM, from its construction and its sidecar file to the
 * occlusion queries that run on it. Most cases start from a MemoryDsm, which supplies both the
 * pyramid and the loader for its tile rows. A DsmTileWindow takes a pointer to that pyramid and
 * needs EnsureResident before Level0Row can be read or a ray can be tested against single cells.
 * Where a tile row is not resident, the window decides from the pyramid's maxima, which can add
 * occlusion but not remove it. The random tests hold these answers against BruteForceClearance, a
 * plain march over every crossed cell.
 */
#include "sfmkit/exe/height_pyramid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sfmkit/exe/height_pyramid_testing.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using testing_dsm::BruteForceClearance;
using testing_dsm::MakeBuildingsDsm;
using testing_dsm::MemoryDsm;
using testutil::AnyThrownMessage;
using testutil::LogCapture;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Value of a pyramid cell whose block has no data. It loses against every finite height, so
// negative heights still become maxima.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// End of every refusal message of HeightPyramid::Read. The refusal table appends it to each
// expected text, so the cases list just the part that differs.
constexpr char kHint[] =
    " Regenerate the DSM with generate_dsm, which writes the sidecar next to it, and keep the "
    "two files together.";

// Rows count from the north edge while `south` is the lower edge, so a point at y lies at row
// height - (y - south) / gsd.
RasterGrid Grid(int width, int height, double gsd = 0.5, double west = 0, double south = 0) {
  RasterGrid grid;
  grid.width = width;
  grid.height = height;
  grid.gsd = gsd;
  grid.west = west;
  grid.south = south;
  return grid;
}

std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}
// Copies the value in the host's byte order, so the expected files built from it match on a
// little-endian host.
template <typename T>
std::string Le(T value) {
  return Bytes(&value, sizeof(T));
}

// Level 0 has one cell per 8 x 8 DSM cells, rounded up, and each further level halves both sides,
// rounded up, until 1 x 1. For 1000 x 600 that is 125 x 75, then 63 x 38 and so on.
TEST(HeightPyramidTest, LevelSizesFollowTheGrid) {
  struct Case {
    int width, height;
    std::vector<std::pair<int, int>> levels;
    // A 68-byte header, then per level 8 bytes for its size and 4 per cell. For 9 x 8: 68 + (8 + 2
    // * 4) + (8 + 4) = 96.
    uint64_t file_bytes;
  };
  const Case cases[] = {
      {1, 1, {{1, 1}}, 80},
      {8, 8, {{1, 1}}, 80},
      {9, 8, {{2, 1}, {1, 1}}, 68 + 16 + 12},
      {1000, 600, {{125, 75}, {63, 38}, {32, 19}, {16, 10}, {8, 5}, {4, 3}, {2, 2}, {1, 1}}, 50508},
  };
  testutil::ScratchDir scratch;
  for (const Case& c : cases) {
    const HeightPyramid pyramid(Grid(c.width, c.height));
    ASSERT_EQ(pyramid.NumLevels(), static_cast<int>(c.levels.size())) << c.width;
    for (int i = 0; i < pyramid.NumLevels(); ++i) {
      EXPECT_EQ(pyramid.LevelWidth(i), c.levels[i].first) << c.width << " level " << i;
      EXPECT_EQ(pyramid.LevelHeight(i), c.levels[i].second) << c.width << " level " << i;
      // Before any tile row is added, every level already reads as having no data.
      for (float v : pyramid.Level(i)) ASSERT_EQ(v, kNegInf);
    }
    const std::string path = scratch.Path("p.hpyr").string();
    ASSERT_TRUE(pyramid.Write(path, 1));
    EXPECT_EQ(std::filesystem::file_size(path), c.file_bytes) << c.width;
  }
  EXPECT_THAT(AnyThrownMessage([] { HeightPyramid(Grid(0, 5)); }), HasSubstr("grid.width > 0"));
  EXPECT_THAT(AnyThrownMessage([] { HeightPyramid(Grid(5, -1)); }), HasSubstr("grid.height > 0"));
}

// Just the part after the last dot is swapped, so a.b.tif keeps its ".b"; a name without an
// extension gets one appended.
TEST(HeightPyramidTest, SidecarPathReplacesTheLastExtension) {
  EXPECT_EQ(HeightPyramidSidecarPath("/d/site_dsm.tif"), "/d/site_dsm.hpyr");
  EXPECT_EQ(HeightPyramidSidecarPath("/d/dsm"), "/d/dsm.hpyr");
  EXPECT_EQ(HeightPyramidSidecarPath("a.b.tif"), "a.b.hpyr");
}

// A DSM of 300 x 260 cells (2 x 2 tiles, both clipped): level 0 is 38 x 33.
TEST(HeightPyramidTest, MaximaPerBlockAndLevel) {
  // Starts out all NaN, so the blocks that hold a height are just those of the five cells set
  // below.
  MemoryDsm dsm(300, 260, 1, kNaN);
  dsm.At(0, 0) = 3;
  dsm.At(7, 7) = 5;        // same 8 x 8 block as (0, 0)
  dsm.At(8, 0) = -2;       // next block down
  dsm.At(259, 299) = 9;    // last cell, in the clipped corner tile
  // Block row 100 / 8 = 12 and column 200 / 8 = 25 at level 0. Each level up halves both, giving
  // (6, 12) and then (3, 6), where it is looked up at level 2.
  dsm.At(100, 200) = -7;
  HeightPyramid pyramid = dsm.Pyramid();
  ASSERT_EQ(pyramid.LevelWidth(0), 38);
  ASSERT_EQ(pyramid.LevelHeight(0), 33);
  EXPECT_EQ(pyramid.Cell(0, 0, 0), 5);
  // A maximum below zero must survive, which it would not if blocks started at 0.
  EXPECT_EQ(pyramid.Cell(0, 1, 0), -2);
  EXPECT_EQ(pyramid.Cell(0, 0, 1), kNegInf);  // a block of NaN
  EXPECT_EQ(pyramid.Cell(0, 32, 37), 9);
  EXPECT_EQ(pyramid.Cell(0, 12, 25), -7);
  // The blocks with 5 and -2 share this parent, and the larger value wins.
  EXPECT_EQ(pyramid.Cell(1, 0, 0), 5);
  EXPECT_EQ(pyramid.Cell(1, 1, 1), kNegInf);
  EXPECT_EQ(pyramid.Cell(1, 16, 18), 9);
  EXPECT_EQ(pyramid.Cell(2, 3, 6), -7);
  EXPECT_EQ(pyramid.Top(), 9);
  // At level 2 a cell spans 32 x 32 DSM cells. The five heights fall into three of them, (0, 0),
  // (3, 6) and (8, 9), and the rest must stay empty.
  int empty_upper = 0;
  for (float v : pyramid.Level(2)) empty_upper += v == kNegInf;
  EXPECT_EQ(empty_upper, pyramid.LevelWidth(2) * pyramid.LevelHeight(2) - 3);

  // Adding a row again changes nothing; tile rows below the pyramid's last
  // level-0 row are not read.
  std::vector<std::vector<float>> last_row = dsm.TileRow(1);
  // Tile row 1 begins at DSM row 256, so its row 8 is DSM row 264 = 33 * 8. That is the first row
  // past level-0 rows 0 to 32, and the 1000 would show up in the comparison if it were read.
  last_row[1][8 * 256] = 1000;  // DSM row 264: level-0 row 33 of 33
  const std::vector<float> before = pyramid.Level(0);
  pyramid.AddTileRow(1, last_row);
  EXPECT_EQ(pyramid.Level(0), before);

  // A tile row must bring one tile per tile column, and an empty list brings none.
  EXPECT_THAT(AnyThrownMessage([&] { pyramid.AddTileRow(0, {}); }),
              HasSubstr("static_cast<int>(tiles.size()) == grid_.NumTileCols()"));
  // Leaves the second tile one value short of a full tile. Clipped tiles are padded with NaN to
  // full size, so a shorter one is refused.
  last_row[1].pop_back();
  EXPECT_THAT(AnyThrownMessage([&] { pyramid.AddTileRow(1, last_row); }),
              HasSubstr("tile.size() == static_cast<size_t>(kDsmTileSize) * kDsmTileSize"));

  // A DSM without data has negative infinity everywhere.
  EXPECT_EQ(MemoryDsm(20, 20, 1, kNaN).Pyramid().Top(), kNegInf);
}

class HeightPyramidFileTest : public testutil::ScratchDirTest {
 protected:
  // 20 x 9 cells: levels 3 x 2, 2 x 1, 1 x 1.
  HeightPyramidFileTest() : dsm_(20, 9, 0.2384185791015625) {
    // MemoryDsm starts at height 0, which counts as data. Clearing it leaves three blocks with a
    // height: (0, 0) with 1.5, (0, 1) with 7 and (1, 2) with -3.
    dsm_.Fill(0, 0, 9, 20, kNaN);
    dsm_.At(0, 0) = 1.5f;
    dsm_.At(8, 19) = -3;
    dsm_.At(3, 12) = 7;
    path_ = (dir_ / "dsm.hpyr").string();
  }

  std::string Sidecar() const { return ReadFile(path_); }

  MemoryDsm dsm_;
  std::string path_;
};

TEST_F(HeightPyramidFileTest, LayoutByteForByte) {
  // Origin values that differ from each other and from zero reveal swapped or dropped header
  // fields.
  dsm_.grid.west = 500000.25;
  dsm_.grid.south = -12.5;
  const HeightPyramid pyramid = dsm_.Pyramid();
  // The DSM size does not fit in 32 bits, so a narrower field would lose its upper part.
  ASSERT_TRUE(pyramid.Write(path_, 123456789012ull));
  std::string expected = "QDHPYR01";
  // Fields in order: version, width, height, cell size, west, south, DSM size in bytes, block
  // shift (2^3 = 8 cells) and level count. With the 8 magic bytes, width starts at offset 12, cell
  // size at 28 and block shift at 60.
  expected += Le<uint32_t>(1) + Le<uint64_t>(20) + Le<uint64_t>(9) +
              Le<double>(0.2384185791015625) + Le<double>(500000.25) + Le<double>(-12.5) +
              Le<uint64_t>(123456789012ull) + Le<uint32_t>(3) + Le<uint32_t>(3);
  ASSERT_EQ(expected.size(), 68u);
  // Cells are stored row by row from the north. The parent (0, 0) holds max(1.5, 7) = 7, and the
  // odd third column gets a parent of its own with -3.
  const std::vector<std::vector<float>> cells = {
      {1.5f, 7, kNegInf, kNegInf, kNegInf, -3}, {7, -3}, {7}};
  const int sizes[3][2] = {{3, 2}, {2, 1}, {1, 1}};
  for (int i = 0; i < 3; ++i) {
    expected += Le<uint32_t>(sizes[i][0]) + Le<uint32_t>(sizes[i][1]);
    for (float v : cells[i]) expected += Le<float>(v);
  }
  EXPECT_EQ(Sidecar(), expected);
  // Stored bytes are little-endian: the version is 01 00 00 00.
  EXPECT_EQ(Sidecar().substr(8, 4), std::string("\x01\0\0\0", 4));
}

TEST_F(HeightPyramidFileTest, ReadBackBitIdenticalWithTheCallersGrid) {
  const HeightPyramid written = dsm_.Pyramid();
  ASSERT_TRUE(written.Write(path_, 4242));
  RasterGrid grid = dsm_.grid;
  grid.west += 0.00005;  // within the tolerance: the caller's grid is kept
  // The zone is not among the header fields, so it can come just from the caller's grid.
  grid.zone = 33;
  const std::optional<HeightPyramid> read = HeightPyramid::Read(path_, grid, 4242);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->grid().west, grid.west);
  EXPECT_EQ(read->grid().zone, 33);
  ASSERT_EQ(read->NumLevels(), written.NumLevels());
  for (int i = 0; i < written.NumLevels(); ++i) {
    const std::vector<float>& a = written.Level(i);
    const std::vector<float>& b = read->Level(i);
    ASSERT_EQ(a.size(), b.size());
    // Comparing the raw bytes is stricter than ==, which treats 0 and -0 as equal.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << i;
  }
  EXPECT_EQ(read->Cell(0, 0, 2), kNegInf);
}

TEST_F(HeightPyramidFileTest, EveryRefusalWithItsHint) {
  // The file is 128 bytes long and records a DSM of 1000 bytes. Each case changes the file, the
  // caller's grid or the DSM size, and the intact row proves that the starting point is accepted.
  ASSERT_TRUE(dsm_.Pyramid().Write(path_, 1000));
  const std::string good = Sidecar();
  const std::string p = path_;
  const RasterGrid g = dsm_.grid;
  const double gsd = g.gsd;
  // Messages print numbers with six significant digits, so 0.2384185791015625 appears as 0.238419.
  // A cell size just past the tolerance therefore prints the same on both sides of the message.
  const std::string grid_message = [&](const char* stored) {
    return "Height pyramid " + p + " describes a " + stored +
           " grid with cell 0.238419 m at (0, 0), but the DSM is ";
  }("20x9");
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    RasterGrid grid;
    uint64_t dsm_bytes;
    std::string message;  // empty: accepted
  };
  // Changes what the caller expects and leaves the file alone; `patched` does the reverse.
  const auto with_grid = [&](auto change) {
    RasterGrid grid = g;
    change(grid);
    return grid;
  };
  // Overwrites in place, so the length and all later offsets stay as they were. The cell size is
  // patched by 2^-22 m, which is exactly one millionth of 0.2384185791015625 m. The sum is exact
  // in a double, so that case sits right on the limit and its nextafter neighbour is the first
  // value refused.
  const auto patched = [&](size_t offset, const std::string& bytes) {
    std::string file = good;
    file.replace(offset, bytes.size(), bytes);
    return file;
  };
  // Level records start at 68 (3 x 2), 68 + 32 = 100 (2 x 1) and 116 (1 x 1).
  const std::vector<Case> cases = {
      {"intact", good, g, 1000, ""},
      {"missing", "", g, 1000, "Height pyramid sidecar not found: " + p + "."},
      {"seven bytes", good.substr(0, 7), g, 1000, p + " is not a height pyramid sidecar."},
      {"other magic", patched(7, "2"), g, 1000, p + " is not a height pyramid sidecar."},
      {"version 2", patched(8, Le<uint32_t>(2)), g, 1000,
       "Height pyramid " + p + " has version 2, expected 1."},
      {"cut in version", good.substr(0, 10), g, 1000, "Height pyramid " + p + " is truncated."},
      {"cut in header", good.substr(0, 60), g, 1000, "Height pyramid " + p + " is truncated."},
      {"width", good, with_grid([](RasterGrid& r) { r.width = 21; }), 1000,
       grid_message + "21x9 with cell 0.238419 m at (0, 0)."},
      {"height", good, with_grid([](RasterGrid& r) { r.height = 8; }), 1000,
       grid_message + "20x8 with cell 0.238419 m at (0, 0)."},
      {"gsd at the tolerance", patched(28, Le<double>(gsd + 0x1p-22)), g, 1000, ""},
      {"gsd past it", patched(28, Le<double>(std::nextafter(gsd + 0x1p-22, 1.0))), g, 1000,
       "Height pyramid " + p +
           " describes a 20x9 grid with cell 0.238419 m at (0, 0), but the DSM is 20x9 with cell "
           "0.238419 m at (0, 0)."},
      {"west at the tolerance", patched(36, Le<double>(0.0001)), g, 1000, ""},
      {"west past it", patched(36, Le<double>(std::nextafter(0.0001, 1.0))), g, 1000,
       "Height pyramid " + p +
           " describes a 20x9 grid with cell 0.238419 m at (0.0001, 0), but the DSM is 20x9 with "
           "cell 0.238419 m at (0, 0)."},
      {"south at the tolerance", patched(44, Le<double>(-0.0001)), g, 1000, ""},
      {"south past it", good, with_grid([](RasterGrid& r) { r.south = 0.00011; }), 1000,
       grid_message + "20x9 with cell 0.238419 m at (0, 0.00011)."},
      {"dsm size", good, g, 1001,
       "Height pyramid " + p +
           " was written for a DSM of 1000 bytes, but the DSM next to it has 1001 bytes: the "
           "sidecar is left over from another DSM."},
      {"block shift", patched(60, Le<uint32_t>(4)), g, 1000,
       "Height pyramid " + p + " has an unexpected level layout."},
      {"level count", patched(64, Le<uint32_t>(2)), g, 1000,
       "Height pyramid " + p + " has an unexpected level layout."},
      {"level width", patched(100, Le<uint32_t>(1)), g, 1000,
       "Height pyramid " + p + " has an unexpected level size."},
      {"cut between levels", good.substr(0, 100), g, 1000,
       "Height pyramid " + p + " has an unexpected level size."},
      {"cut in a level height", good.substr(0, 106), g, 1000,
       "Height pyramid " + p + " has an unexpected level size."},
      {"cut in cells", good.substr(0, 99), g, 1000, "Height pyramid " + p + " is truncated."},
      {"cut in last cell", good.substr(0, good.size() - 1), g, 1000,
       "Height pyramid " + p + " is truncated."},
      {"trailing bytes", good + "xyz", g, 1000, ""},
  };
  // Where the file is cut decides the message. At 99 bytes the last cell of level 0 is incomplete,
  // which reads as truncated. At 100 the cells are whole but the size of the next level is absent,
  // which reads as an unexpected level size. Bytes after the last level are ignored.
  for (const Case& c : cases) {
    // Without this the "missing" case would find the file of the case before it.
    std::filesystem::remove(path_);
    if (!c.bytes.empty()) WriteFile(path_, c.bytes);
    // A fresh capture per case, so that the comparison below sees the messages of this read alone.
    LogCapture log;
    const std::optional<HeightPyramid> read = HeightPyramid::Read(path_, c.grid, c.dsm_bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.name;
      EXPECT_TRUE(log.Errors().empty()) << c.name;
    } else {
      EXPECT_FALSE(read) << c.name;
      // Comparing the whole list also demands that a refusal logs exactly one error.
      EXPECT_EQ(log.Errors(), std::vector<std::string>{c.message + kHint}) << c.name;
    }
  }
}

TEST_F(HeightPyramidFileTest, WriteFailuresAreReported) {
  const HeightPyramid pyramid = dsm_.Pyramid();
  LogCapture log;
  // The parent directory does not exist, so the file cannot be opened.
  const std::string missing = (dir_ / "none" / "dsm.hpyr").string();
  EXPECT_FALSE(pyramid.Write(missing, 1));
  EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Cannot write height pyramid: " + missing));
  // On Linux this device opens normally but refuses all data as if the disk were full. It reaches
  // the failure after opening, and is skipped on platforms without it.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(pyramid.Write("/dev/full", 1));
    EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Failed writing height pyramid: /dev/full"));
  }
}

// A tile row spans 256 * gsd metres, and the radius is the distance over that span, rounded up,
// with a minimum of 1. At 0.1 m a row covers 25.6 m, so 25.6 m needs one row and 25.7 m needs two.
TEST(TileRowRadiusTest, CoversTheDistanceAndAtLeastOneRow) {
  struct Case {
    double distance, gsd;
    int radius;
  };
  for (const Case& c : {Case{0.5, 0.1, 1}, Case{64, 0.05, 5}, Case{0, 0.1, 1}, Case{25.7, 0.1, 2},
                        Case{25.6, 0.1, 1}}) {
    EXPECT_EQ(TileRowRadius(c.distance, Grid(10, 10, c.gsd)), c.radius) << c.distance;
  }
}

// Records every load; fails for the rows in `failing`.
struct RecordingLoader {
  const MemoryDsm* dsm;
  std::vector<int> loads;
  std::vector<int> failing;

  // The returned function captures `this`, so the loader must stay alive and in place while it is
  // used.
  DsmTileRowLoader Get() {
    return [this](int row, std::vector<std::vector<float>>* tiles) {
      // Recorded before the failure check, so failed attempts appear in `loads` too.
      loads.push_back(row);
      if (std::find(failing.begin(), failing.end(), row) != failing.end()) return false;
      *tiles = dsm->TileRow(row);
      return true;
    };
  }
};

// Lists the tile row held by each slot, with -1 for an empty one.
std::vector<int> SlotRows(const DsmTileWindow& window) {
  std::vector<int> rows;
  for (int s = 0; s < window.NumSlots(); ++s) rows.push_back(window.SlotTileRow(s));
  return rows;
}

// A window has 2 * radius + 1 slots, a negative radius counting as 0, and tile row r sits in slot
// r modulo that number. Moving from row 4 to 5 with three slots loads just row 6, which replaces
// row 3 in slot 0. Rows outside the DSM are not requested. After a failure the rows that did load
// stay, so the next call asks again for the failed one alone.
TEST(DsmTileWindowTest, ResidencySequences) {
  struct Step {
    int row;
    bool ok;
    std::vector<int> loads;
    std::vector<int> slots;
  };
  struct Case {
    const char* name;
    int tile_rows;
    int radius;
    std::vector<int> failing;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"three rows, radius 2", 3, 2, {}, {{0, true, {0, 1, 2}, {0, 1, 2, -1, -1}},
                                          {2, true, {}, {0, 1, 2, -1, -1}}}},
      {"one step down", 7, 1, {}, {{4, true, {3, 4, 5}, {3, 4, 5}}, {5, true, {6}, {6, 4, 5}}}},
      {"a jump", 9, 1, {}, {{1, true, {0, 1, 2}, {0, 1, 2}}, {7, true, {6, 7, 8}, {6, 7, 8}}}},
      {"negative radius", 4, -4, {}, {{2, true, {2}, {2}}, {3, true, {3}, {3}}}},
      {"failed load", 5, 1, {3}, {{2, false, {1, 2, 3}, {-1, 1, 2}},
                                  {2, false, {3}, {-1, 1, 2}}}},
  };
  for (const Case& c : cases) {
    // Five rows short of full tiles, so the last tile row is clipped but still counts.
    const MemoryDsm dsm(300, c.tile_rows * 256 - 5, 1);
    const HeightPyramid pyramid = dsm.Pyramid();
    DsmTileWindow window(&pyramid, c.radius);
    RecordingLoader loader{&dsm, {}, c.failing};
    for (const Step& step : c.steps) {
      // Keeps the expected loads per step, so an empty list means that everything needed was
      // already resident.
      loader.loads.clear();
      EXPECT_EQ(window.EnsureResident(step.row, loader.Get()), step.ok) << c.name;
      EXPECT_EQ(loader.loads, step.loads) << c.name << " row " << step.row;
      EXPECT_EQ(SlotRows(window), step.slots) << c.name << " row " << step.row;
    }
  }

  const MemoryDsm dsm(300, 600, 1, 4);
  const HeightPyramid pyramid = dsm.Pyramid();
  // Radius 0 gives a single slot, which holds tile row 1 once it is loaded.
  DsmTileWindow window(&pyramid, 0);
  ASSERT_TRUE(window.EnsureResident(1, dsm.Loader()));
  EXPECT_TRUE(window.IsResident(1));
  EXPECT_FALSE(window.IsResident(0));
  EXPECT_FALSE(window.IsResident(-1));
  ASSERT_EQ(window.Level0Row(1).size(), 2u);
  EXPECT_EQ(window.Level0Row(1)[0][5], 4);
  // Index 100 in the second tile is column 356, beyond the DSM's 300 columns, and so holds the NaN
  // padding.
  EXPECT_TRUE(std::isnan(window.Level0Row(1)[1][100]));
  EXPECT_EQ(AnyThrownMessage([&] { window.Level0Row(2); }),
            "Check failed: IsResident(trow) DSM tile-row 2 is not resident");
  EXPECT_EQ(AnyThrownMessage([] { DsmTileWindow(nullptr, 1); }), "'pyramid' Must be non NULL");
  // One full tile where 300 columns need two. A loader that returns true is still checked for the
  // tile count, and `small_tiles` below covers the size of each tile.
  const auto short_loader = [](int, std::vector<std::vector<float>>* tiles) {
    tiles->assign(1, std::vector<float>(kDsmTileCells));
    return true;
  };
  EXPECT_THAT(AnyThrownMessage([&] { window.EnsureResident(0, short_loader); }),
              HasSubstr("static_cast<int>(slot.level0.size()) == num_tile_cols"));
  const auto small_tiles = [](int, std::vector<std::vector<float>>* tiles) {
    tiles->assign(2, std::vector<float>(100));
    return true;
  };
  // Asks for a row that is not resident, since a resident one would not reach the loader.
  EXPECT_THAT(AnyThrownMessage([&] { window.EnsureResident(2, small_tiles); }),
              HasSubstr("l0.size() == static_cast<size_t>(kDsmTileSize) * kDsmTileSize"));
}

// A flat DSM of 256 x 768 cells of 1 m at height 0 with one 50 m spike at
// row 300, column 100 (tile row 1). Rays run north-south along a column
// from row 200.5 (tile row 0) to row 500.5, rising 0.25 m per cell.
class SpikeTest : public ::testing::Test {
 protected:
  SpikeTest() : dsm_(256, 768, 1) {
    dsm_.At(300, 100) = 50;
    // Built after the spike is set, because the maxima are taken from the cells as they are at
    // this moment.
    pyramid_ = std::make_unique<HeightPyramid>(dsm_.Pyramid());
  }

  // Subtracting from 768 turns a row into a y coordinate. The ray covers 300 cells and climbs 75
  // m.
  bool Occluded(const DsmTileWindow& window, double col, double tolerance,
                OcclusionStats* stats) const {
    const Eigen::Vector3d from(col, 768 - 200.5, 0);
    const Eigen::Vector3d to(col, 768 - 500.5, 75);
    return window.IsOccluded(from, to, tolerance, stats);
  }

  MemoryDsm dsm_;
  std::unique_ptr<HeightPyramid> pyramid_;
};

TEST_F(SpikeTest, FullResolutionAndCoarseFallback) {
  DsmTileWindow all(pyramid_.get(), 2);
  ASSERT_TRUE(all.EnsureResident(1, dsm_.Loader()));
  // Holds tile row 0 alone. The spike lies in tile row 1, so rays near it are decided by block
  // maxima.
  DsmTileWindow first_row(pyramid_.get(), 0);
  ASSERT_TRUE(first_row.EnsureResident(0, dsm_.Loader()));
  // The segment enters the spike's cell 99.5 cells out, at 24.875 m.
  struct Case {
    bool resident;
    double col;
    double tolerance;
    bool occluded;
    uint64_t coarse;
  };
  // A cell blocks when ray height plus tolerance is below its height. At 24.875 m the 50 m spike
  // needs a tolerance of 25.125 to clear. In the coarse cases the ray meets the 8 x 8 block of
  // rows 296-303 and columns 96-103 earlier, at row 296 and 23.875 m, so 25.125 still blocks (49 <
  // 50) and 26.125 just clears.
  const Case cases[] = {
      {true, 100.5, 0, true, 0},        // through the spike
      {true, 100.5, 25.12, true, 0},    // just more than the tolerance below its top
      {true, 100.5, 25.125, false, 0},  // exactly the tolerance: no block
      {true, 103.5, 0, false, 0},       // beside it, in the same 8 x 8 block
      {false, 100.5, 0, true, 1},
      {false, 103.5, 0, true, 1},       // the block's maximum decides
      {false, 103.5, 25.125, true, 1},   // entering the block at 23.875 m
      {false, 103.5, 26.125, false, 0},
      {false, 104.5, 0, false, 0},      // the next block
  };
  for (const Case& c : cases) {
    // The counters add up over calls, so each case needs its own record.
    OcclusionStats stats;
    EXPECT_EQ(Occluded(c.resident ? all : first_row, c.col, c.tolerance, &stats), c.occluded)
        << c.resident << " " << c.col << " " << c.tolerance;
    EXPECT_EQ(stats.rays_tested, 1u);
    EXPECT_EQ(stats.rays_occluded, c.occluded ? 1u : 0u);
    EXPECT_EQ(stats.rays_occluded_coarse, c.coarse) << c.resident << " " << c.col;
  }
}

TEST_F(SpikeTest, CameraLevelAboveAndFlatGround) {
  DsmTileWindow window(pyramid_.get(), 3);
  ASSERT_TRUE(window.EnsureResident(0, dsm_.Loader()));
  OcclusionStats stats;
  const Eigen::Vector3d point(10.5, 700.5, 0);
  // A camera level with the point or below it counts as occluded whatever the terrain or the
  // tolerance.
  EXPECT_TRUE(window.IsOccluded(point, Eigen::Vector3d(40, 650, 0), 1, &stats));
  EXPECT_TRUE(window.IsOccluded(point, Eigen::Vector3d(40, 650, -5), 1, &stats));
  // With almost no horizontal distance the ray crosses no other cell, so the point is visible.
  EXPECT_FALSE(window.IsOccluded(point, point + Eigen::Vector3d(1e-10, 0, 5), 0, &stats));
  EXPECT_EQ(stats.rays_tested, 3u);
  EXPECT_EQ(stats.rays_occluded, 2u);
  // Far from the spike over flat ground, tolerance 0 and a null record.
  EXPECT_FALSE(window.IsOccluded(point, Eigen::Vector3d(200, 600, 100), 0, nullptr));

  const MemoryDsm flat(300, 300, 1);
  const HeightPyramid pyramid = flat.Pyramid();
  DsmTileWindow empty(&pyramid, 0);  // nothing resident: tmax = 0 ends it first
  EXPECT_FALSE(empty.IsOccluded(Eigen::Vector3d(5, 5, 0), Eigen::Vector3d(250, 280, 100), 0,
                                &stats));
  // The record is shared with the calls above, so zero means that none of them was decided by a
  // block maximum.
  EXPECT_EQ(stats.rays_occluded_coarse, 0u);
}

// A random DSM of 600 x 560 cells of 0.5 m (3 x 3 tiles) and random rays
// from surface points up to cameras.
class RandomDsmTest : public ::testing::Test {
 protected:
  RandomDsmTest() : dsm_(MakeBuildingsDsm(600, 560, 0.5, 60, 300, 40, 11)) {
    // Set before the pyramid is built from this grid, so both use the same origin. A non-zero
    // origin exposes code that mixes world and cell coordinates.
    dsm_.grid.west = 1000;
    dsm_.grid.south = 2000;
    pyramid_ = std::make_unique<HeightPyramid>(dsm_.Pyramid());
  }

  // A cell with data at random.
  std::pair<int, int> RandomCell(std::mt19937* random) const {
    std::uniform_int_distribution<int> row(0, dsm_.grid.height - 1);
    std::uniform_int_distribution<int> col(0, dsm_.grid.width - 1);
    // Draws again on NaN, since a ray needs a surface height to start from. The loop ends because
    // the DSM has cells with data.
    while (true) {
      const int r = row(*random), c = col(*random);
      if (!std::isnan(dsm_.At(r, c))) return {r, c};
    }
  }

  // The DSM covers x 1000 to 1300 and y 2000 to 2280, so cameras can stand up to 100 m outside it
  // and rays may leave the grid. The lowest cameras can be below the tops of boxes and spikes,
  // which yields rays that do not rise.
  Eigen::Vector3d RandomCamera(std::mt19937* random) const {
    std::uniform_real_distribution<double> x(900, 1400);
    std::uniform_real_distribution<double> y(1900, 2380);
    std::uniform_real_distribution<double> z(20, 150);
    return Eigen::Vector3d(x(*random), y(*random), z(*random));
  }

  MemoryDsm dsm_;
  std::unique_ptr<HeightPyramid> pyramid_;
};

TEST_F(RandomDsmTest, RayMarchAgreesWithTheFullResolutionMarch) {
  DsmTileWindow all(pyramid_.get(), 1);
  ASSERT_TRUE(all.EnsureResident(1, dsm_.Loader()));
  // Holds the middle of the three tile rows alone, so rays that leave it have to use block maxima.
  DsmTileWindow middle(pyramid_.get(), 0);
  ASSERT_TRUE(middle.EnsureResident(1, dsm_.Loader()));
  std::mt19937 random(5);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  std::uniform_real_distribution<double> tolerance_of(0, 0.5);
  // Rays whose clearance is within 0.1 mm of zero are not judged, because rounding may tip the two
  // marches to different sides.
  constexpr double kMargin = 1e-4;
  int blocked = 0, clear = 0;
  OcclusionStats stats;
  for (int i = 0; i < 4000; ++i) {
    const auto [r, c] = RandomCell(&random);
    Eigen::Vector3d from = dsm_.CellPoint(r, c, dsm_.At(r, c));
    // Moves the point off the cell centre by at most half a cell, so it stays on the cell whose
    // height it carries.
    from.x() += jitter(random) * dsm_.grid.gsd;
    from.y() += jitter(random) * dsm_.grid.gsd;
    const Eigen::Vector3d to = RandomCamera(&random);
    const double tolerance = tolerance_of(random);
    const double clearance = BruteForceClearance(dsm_, from, to, tolerance);
    const bool full = all.IsOccluded(from, to, tolerance, nullptr);
    const bool windowed = middle.IsOccluded(from, to, tolerance, &stats);
    // A ray blocked at full resolution must be blocked in both windows, since a block maximum is
    // never below the cells it covers.
    if (clearance < -kMargin) {
      ++blocked;
      EXPECT_TRUE(full) << i;
      EXPECT_TRUE(windowed) << i;
    } else if (clearance > kMargin) {
      ++clear;
      EXPECT_FALSE(full) << i;
    }
  }
  // Both outcomes occur often, and the small window fell back to the coarse
  // level for some rays.
  EXPECT_GT(blocked, 400);
  EXPECT_GT(clear, 400);
  EXPECT_GT(stats.rays_occluded_coarse, 0u);
  EXPECT_EQ(stats.rays_tested, 4000u);
}

// The guarantee runs one way: a footprint reported clear must hide none of its cells, while one
// reported not clear proves nothing.
TEST_F(RandomDsmTest, ClearFootprintsAreClearForEveryCell) {
  DsmTileWindow window(pyramid_.get(), 1);
  ASSERT_TRUE(window.EnsureResident(1, dsm_.Loader()));
  std::mt19937 random(8);
  int clear_blocks = 0;
  for (int i = 0; i < 3000; ++i) {
    // Blocks of 16 x 16 at level 4 and of 256 x 256 (clipped) at level 8.
    const int side = i % 6 == 0 ? 256 : 16;
    const auto [r, c] = RandomCell(&random);
    DsmBlock block;
    // Integer division rounds down to a multiple of the side, so the block lines up with a cell of
    // its pyramid level. Row 300 with side 16 gives 288.
    block.first_row = r / side * side;
    block.first_col = c / side * side;
    // Blocks at the south and east edges are cut to the DSM. With side 256, one starting at row
    // 512 keeps 560 - 512 = 48 rows.
    block.num_rows = std::min(side, dsm_.grid.height - block.first_row);
    block.num_cols = std::min(side, dsm_.grid.width - block.first_col);
    // The side is 2^level cells: 2^8 = 256 and 2^4 = 16.
    block.level = side == 256 ? 8 : 4;
    // Starting from opposite infinities lets the first height set both bounds. The block contains
    // the cell drawn above, so it has at least one.
    block.min_height = std::numeric_limits<float>::infinity();
    block.max_height = -std::numeric_limits<float>::infinity();
    for (int y = block.first_row; y < block.first_row + block.num_rows; ++y) {
      for (int x = block.first_col; x < block.first_col + block.num_cols; ++x) {
        if (std::isnan(dsm_.At(y, x))) continue;
        block.min_height = std::min(block.min_height, dsm_.At(y, x));
        block.max_height = std::max(block.max_height, dsm_.At(y, x));
      }
    }
    const Eigen::Vector3d camera = RandomCamera(&random);
    // Multiples of 6 are also multiples of 3, so the 256-cell blocks meet the 0.5 m tolerance and
    // the 16-cell ones get all three.
    const double tolerance = std::array<double, 3>{0.5, 3, 8}[i % 3];
    if (!window.IsFootprintClear(block, camera, tolerance)) continue;
    ++clear_blocks;
    for (int y = block.first_row; y < block.first_row + block.num_rows; ++y) {
      for (int x = block.first_col; x < block.first_col + block.num_cols; ++x) {
        if (std::isnan(dsm_.At(y, x))) continue;
        const Eigen::Vector3d from = dsm_.CellPoint(y, x, dsm_.At(y, x));
        // No margin is allowed here: a clear footprint must stay clear by the exact march, from
        // every cell centre that has data.
        ASSERT_GE(BruteForceClearance(dsm_, from, camera, tolerance), 0)
            << "block " << i << " cell " << y << "," << x;
        ASSERT_FALSE(window.IsOccluded(from, camera, tolerance, nullptr));
      }
    }
  }
  // Ensures that enough blocks were reported clear for the checks above to mean something.
  EXPECT_GT(clear_blocks, 40);
}

TEST(FootprintTest, EdgeCases) {
  MemoryDsm dsm(512, 512, 1, 5);
  dsm.Fill(100, 300, 20, 20, 40);  // a building east of the block at rows 96-111
  const HeightPyramid pyramid = dsm.Pyramid();
  DsmTileWindow window(&pyramid, 1);
  ASSERT_TRUE(window.EnsureResident(0, dsm.Loader()));
  // Rows and columns 96 to 111 on ground at height 5, as a level 4 block.
  DsmBlock flat{96, 96, 16, 16, 4, 5, 5};
  DsmBlock empty = flat;
  // A minimum above the maximum marks a block without data. Nothing in it can be hidden, so it is
  // clear even for a camera far below the ground.
  empty.min_height = 1;
  empty.max_height = 0;
  // The line from the block's centre at 5 m to this camera at 60 m is at about 36 m when it
  // reaches the 40 m building at column 300, so it is blocked.
  const Eigen::Vector3d east = dsm.CellPoint(104, 450, 60);
  const Eigen::Vector3d west = dsm.CellPoint(104, 10, 60);
  // Stands over the block itself, so the camera falls inside the footprint's rectangle.
  const Eigen::Vector3d above = dsm.CellPoint(104, 104, 60);
  struct Case {
    const char* name;
    DsmBlock block;
    Eigen::Vector3d camera;
    double tolerance;
    bool clear;
  };
  DsmBlock high = flat;
  // Equal to the camera height, and a camera must be higher than the block's top for the footprint
  // to be clear.
  high.max_height = 60;
  DsmBlock top = flat;
  // The same height as the building, the highest in the DSM, so nothing can rise above a ray from
  // here even without tolerance.
  top.min_height = top.max_height = 40;
  const Case cases[] = {
      {"no data", empty, Eigen::Vector3d(0, 0, -100), 0, true},
      {"camera at the block's top", high, west, 0, false},
      {"building between", flat, east, 0.1, false},
      {"building behind", flat, west, 0.1, true},
      {"straight above", flat, above, 0.1, true},
      {"at the DSM's top, tolerance 0", top, east, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window.IsFootprintClear(c.block, c.camera, c.tolerance), c.clear) << c.name;
  }
}

// The hull runs counter-clockwise from the point with the smallest x, then the smallest y. Points
// inside it or along an edge are dropped, so five collinear points leave just their two ends.
TEST(ConvexHull5Test, Hulls) {
  using V = Eigen::Vector2d;
  struct Case {
    const char* name;
    std::array<V, 5> points;
    std::vector<V> hull;
  };
  const Case cases[] = {
      {"one inside", {V(0, 0), V(1, 0), V(1, 1), V(0, 1), V(0.5, 0.5)},
       {V(0, 0), V(1, 0), V(1, 1), V(0, 1)}},
      {"camera in the rectangle", {V(0.5, 0.5), V(15.5, 0.5), V(15.5, 15.5), V(0.5, 15.5), V(3, 9)},
       {V(0.5, 0.5), V(15.5, 0.5), V(15.5, 15.5), V(0.5, 15.5)}},
      {"camera outside", {V(0, 0), V(2, 0), V(2, 2), V(0, 2), V(5, 1)},
       {V(0, 0), V(2, 0), V(5, 1), V(2, 2), V(0, 2)}},
      {"camera beyond a corner", {V(0, 0), V(2, 0), V(2, 2), V(0, 2), V(4, 4)},
       {V(0, 0), V(2, 0), V(4, 4), V(0, 2)}},
      {"collinear", {V(3, 3), V(1, 1), V(0, 0), V(4, 4), V(2, 2)}, {V(0, 0), V(4, 4)}},
  };
  for (const Case& c : cases) {
    const FootprintPolygon polygon = ConvexHull5(c.points);
    ASSERT_EQ(polygon.count, static_cast<int>(c.hull.size())) << c.name;
    // Exact equality works because hull vertices are input points, not computed ones. Entries from
    // `count` on are not compared.
    for (int i = 0; i < polygon.count; ++i) EXPECT_EQ(polygon.vertices[i], c.hull[i]) << c.name;
  }
}

// Touching counts as overlap, whether along an edge, at a vertex or on the slanted side.
TEST(ConvexPolygonOverlapsRectTest, Overlaps) {
  using V = Eigen::Vector2d;
  FootprintPolygon square;
  // The array has room for five vertices and `count` says how many are used; the last entry here
  // is filler.
  square.vertices = {V(0, 0), V(1, 0), V(1, 1), V(0, 1), V(0, 0)};
  square.count = 4;
  FootprintPolygon triangle;
  // The slanted edge is x + y = 4. The rectangle from (3, 3) lies within the triangle's bounding
  // box but starts at 6, so comparing x and y ranges alone would wrongly report an overlap. The
  // one from (2, 2) touches at exactly 4.
  triangle.vertices = {V(0, 0), V(4, 0), V(0, 4), V(0, 0), V(0, 0)};
  triangle.count = 3;
  FootprintPolygon point;
  // A polygon may shrink to a single point, which then overlaps when it lies in the rectangle.
  point.vertices[0] = V(1, 1);
  point.count = 1;
  struct Case {
    const char* name;
    const FootprintPolygon* polygon;
    double x0, y0, x1, y1;
    bool overlaps;
  };
  const Case cases[] = {
      {"shared edge", &square, 1, 0, 2, 1, true},
      {"apart", &square, 1.5, 0, 2, 1, false},
      {"inside", &square, 0.2, 0.2, 0.4, 0.4, true},
      {"containing", &square, -1, -1, 3, 3, true},
      {"beyond the slanted edge", &triangle, 3, 3, 4, 4, false},
      {"touching the slanted edge", &triangle, 2, 2, 3, 3, true},
      {"touching a vertex", &triangle, 4, -1, 5, 0, true},
      {"point inside", &point, 0, 0, 2, 2, true},
      {"point outside", &point, 1.5, 0, 2, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvexPolygonOverlapsRect(*c.polygon, c.x0, c.y0, c.x1, c.y1), c.overlaps)
        << c.name;
  }
}

}  // namespace
}  // namespace sfmkit
