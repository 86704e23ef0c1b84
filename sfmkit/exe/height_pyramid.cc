/*
 * Builds a hierarchy of maximum heights over a DSM, saves and reloads it, and answers whether the
 * surface blocks sight lines to a camera. The constructor sizes the levels, AddTileRow fills the
 * finest one and BuildUpperLevels derives the rest, so Write and the queries need both steps done
 * first, while Read returns a finished pyramid. DsmTileWindow borrows that pyramid and keeps finer
 * tile rows in a ring that EnsureResident moves along. IsOccluded marches one ray through both
 * structures, descending where the ray may be blocked and climbing where it is not.
 * IsFootprintClear judges a whole block from the pyramid alone.
 */
#include "sfmkit/exe/height_pyramid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sidecar is written from and read into memory as little-endian");

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr char kMagic[8] = {'Q', 'D', 'H', 'P', 'Y', 'R', '0', '1'};
constexpr uint32_t kVersion = 1;
// The constructor and AddTileRow also carry the block size as literal 3, 7 and 8, and the queries
// subtract a literal 3, so this value cannot change alone.
constexpr uint32_t kBlockShift = 3;
constexpr char kReadHint[] =
    " Regenerate the DSM with generate_dsm, which writes the sidecar next to it, and keep the "
    "two files together.";

// The larger of two heights where NaN counts as no surface.
float MaxHeight(float a, float b) {
  // Two NaNs give NaN back, but callers start from negative infinity, so their running maximum
  // never becomes NaN and levels built on it can use plain std::max.
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return std::max(a, b);
}

template <typename T>
void Put(std::ofstream& file, T value) {
  file.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
bool Get(std::ifstream& file, T* value) {
  return static_cast<bool>(file.read(reinterpret_cast<char*>(value), sizeof(T)));
}

// Per-axis parameter along `u` from `start` at which the segment leaves the
// square [cell S, cell S + S) of one axis.
double AxisExit(double start, double u, int64_t cell, double size) {
  // The sign of `u` picks the far or the near edge: start 3.25, u -0.5, cell 0, size 8 gives (0 -
  // 3.25) / -0.5 = 6.5. An axis without movement returns infinity, so the other axis wins the
  // callers' std::min.
  if (u > 0) return (static_cast<double>(cell) * size + size - start) / u;
  if (u < 0) return (static_cast<double>(cell) * size - start) / u;
  return std::numeric_limits<double>::infinity();
}

// Per-axis distance to the first cell edge of a unit cell.
double FirstEdge(double start, double u) {
  // From 3.25 with u 0.5 the edge at 4 is 1.5 away. Going down from exactly 3 gives 0, because
  // cell [3, 4) is left at once.
  if (u > 0) return (std::floor(start) + 1 - start) / u;
  if (u < 0) return (std::floor(start) - start) / u;
  return std::numeric_limits<double>::infinity();
}

}  // namespace

std::string HeightPyramidSidecarPath(const std::string& dsm_path) {
  return std::filesystem::path(dsm_path).replace_extension(".hpyr").string();
}

HeightPyramid::HeightPyramid(const RasterGrid& grid) {
  THROW_CHECK(grid.width > 0);
  THROW_CHECK(grid.height > 0);
  grid_ = grid;
  // Sizes round up so that a partial block at the edge keeps a cell: a width of 100 gives 13, 7,
  // 4, 2, 1. A side that reaches 1 stays there until the other one does too.
  int w = (grid.width + 7) >> 3;
  int h = (grid.height + 7) >> 3;
  while (true) {
    widths_.push_back(w);
    heights_.push_back(h);
    levels_.emplace_back(static_cast<size_t>(w) * h, kNegInf);
    if (w == 1 && h == 1) break;
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
}

void HeightPyramid::AddTileRow(int tile_row, const std::vector<std::vector<float>>& tiles) {
  THROW_CHECK(static_cast<int>(tiles.size()) == grid_.NumTileCols());
  std::vector<float>& level = levels_[0];
  const int cells_per_tile = kDsmTileSize >> kBlockShift;
  for (size_t j = 0; j < tiles.size(); ++j) {
    const std::vector<float>& tile = tiles[j];
    THROW_CHECK(tile.size() == static_cast<size_t>(kDsmTileSize) * kDsmTileSize);
    const int first_col = cells_per_tile * static_cast<int>(j);
    // The last tile row and column may reach past the raster, so cells outside level 0 are
    // skipped.
    for (int r = cells_per_tile * tile_row;
         r < cells_per_tile * (tile_row + 1) && r < heights_[0]; ++r) {
      if (r < 0) continue;
      const int y0 = 8 * (r - cells_per_tile * tile_row);
      for (int c = first_col; c < first_col + cells_per_tile && c < widths_[0]; ++c) {
        const int x0 = 8 * (c - first_col);
        float highest = kNegInf;
        // All 64 tile values count, even past the raster's edge: at width 100 the last block spans
        // columns 96 to 103. Padding there must be NaN or low, or it raises the edge cell.
        for (int y = y0; y < y0 + 8; ++y) {
          const float* row = tile.data() + static_cast<size_t>(y) * kDsmTileSize + x0;
          for (int x = 0; x < 8; ++x) highest = MaxHeight(highest, row[x]);
        }
        level[static_cast<size_t>(r) * widths_[0] + c] = highest;
      }
    }
  }
}

void HeightPyramid::BuildUpperLevels() {
  for (size_t i = 1; i < levels_.size(); ++i) {
    const int pw = widths_[i - 1];
    const int ph = heights_[i - 1];
    const std::vector<float>& below = levels_[i - 1];
    std::vector<float>& level = levels_[i];
    for (int r = 0; r < heights_[i]; ++r) {
      for (int c = 0; c < widths_[i]; ++c) {
        float highest = kNegInf;
        // An odd level leaves its last parent with a single child row or column: of 13 columns,
        // parent 6 covers column 12 alone.
        for (int y = 2 * r; y < std::min(2 * r + 2, ph); ++y) {
          for (int x = 2 * c; x < std::min(2 * c + 2, pw); ++x) {
            highest = std::max(highest, below[static_cast<size_t>(y) * pw + x]);
          }
        }
        level[static_cast<size_t>(r) * widths_[i] + c] = highest;
      }
    }
  }
}

bool HeightPyramid::Write(const std::string& path, uint64_t dsm_bytes) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    LOG(ERROR) << "Cannot write height pyramid: " << path;
    return false;
  }
  file.write(kMagic, sizeof(kMagic));
  // Fields go out one at a time, so no struct padding enters the file; the header takes 68 bytes
  // with the magic. Read must take the same fields in the same order and widths.
  Put<uint32_t>(file, kVersion);
  Put<uint64_t>(file, static_cast<uint64_t>(grid_.width));
  Put<uint64_t>(file, static_cast<uint64_t>(grid_.height));
  Put<double>(file, grid_.gsd);
  Put<double>(file, grid_.west);
  Put<double>(file, grid_.south);
  Put<uint64_t>(file, dsm_bytes);
  Put<uint32_t>(file, kBlockShift);
  Put<uint32_t>(file, static_cast<uint32_t>(levels_.size()));
  for (size_t i = 0; i < levels_.size(); ++i) {
    Put<int32_t>(file, widths_[i]);
    Put<int32_t>(file, heights_[i]);
    file.write(reinterpret_cast<const char*>(levels_[i].data()),
               static_cast<std::streamsize>(levels_[i].size() * sizeof(float)));
  }
  // Flushing first makes errors on still buffered data show up in the stream state checked next.
  file.flush();
  if (!file.good()) {
    LOG(ERROR) << "Failed writing height pyramid: " << path;
    return false;
  }
  return true;
}

std::optional<HeightPyramid> HeightPyramid::Read(const std::string& path, const RasterGrid& grid,
                                                 uint64_t dsm_bytes) {
  const auto refuse = [&path](const std::string& message) {
    LOG(ERROR) << message << kReadHint;
    return std::nullopt;
  };
  std::ifstream file(path, std::ios::binary);
  if (!file) return refuse("Height pyramid sidecar not found: " + path + ".");
  char magic[sizeof(kMagic)];
  if (!file.read(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
    return refuse(path + " is not a height pyramid sidecar.");
  }
  uint32_t version = 0;
  if (!Get(file, &version)) return refuse("Height pyramid " + path + " is truncated.");
  if (version != kVersion) {
    std::ostringstream message;
    message << "Height pyramid " << path << " has version " << version << ", expected 1.";
    return refuse(message.str());
  }
  uint64_t width = 0, height = 0, stored_bytes = 0;
  double gsd = 0, west = 0, south = 0;
  uint32_t block_shift = 0, num_levels = 0;
  if (!Get(file, &width) || !Get(file, &height) || !Get(file, &gsd) || !Get(file, &west) ||
      !Get(file, &south) || !Get(file, &stored_bytes) || !Get(file, &block_shift) ||
      !Get(file, &num_levels)) {
    return refuse("Height pyramid " + path + " is truncated.");
  }
  // The cell size may differ by one part in a million and the origin by 0.1 mm, which absorbs
  // rounding in the georeference; the dimensions must match exactly.
  if (width != static_cast<uint64_t>(grid.width) || height != static_cast<uint64_t>(grid.height) ||
      std::abs(gsd - grid.gsd) > grid.gsd * 0.000001 || std::abs(west - grid.west) > 0.0001 ||
      std::abs(south - grid.south) > 0.0001) {
    std::ostringstream message;
    message << "Height pyramid " << path << " describes a " << width << "x" << height
            << " grid with cell " << gsd << " m at (" << west << ", " << south
            << "), but the DSM is " << grid.width << "x" << grid.height << " with cell "
            << grid.gsd << " m at (" << grid.west << ", " << grid.south << ").";
    return refuse(message.str());
  }
  if (stored_bytes != dsm_bytes) {
    std::ostringstream message;
    message << "Height pyramid " << path << " was written for a DSM of " << stored_bytes
            << " bytes, but the DSM next to it has " << dsm_bytes
            << " bytes: the sidecar is left over from another DSM.";
    return refuse(message.str());
  }
  // The levels are sized from the caller's grid. Counts and sizes in the file are compared with
  // them and never decide how much is allocated or read.
  HeightPyramid pyramid(grid);
  if (block_shift != kBlockShift || num_levels != pyramid.levels_.size()) {
    return refuse("Height pyramid " + path + " has an unexpected level layout.");
  }
  for (size_t i = 0; i < pyramid.levels_.size(); ++i) {
    uint32_t level_width = 0, level_height = 0;
    if (!Get(file, &level_width) || !Get(file, &level_height) ||
        level_width != static_cast<uint32_t>(pyramid.widths_[i]) ||
        level_height != static_cast<uint32_t>(pyramid.heights_[i])) {
      return refuse("Height pyramid " + path + " has an unexpected level size.");
    }
    std::vector<float>& cells = pyramid.levels_[i];
    if (!file.read(reinterpret_cast<char*>(cells.data()),
                   static_cast<std::streamsize>(cells.size() * sizeof(float)))) {
      return refuse("Height pyramid " + path + " is truncated.");
    }
  }
  return pyramid;
}

int TileRowRadius(double distance, const RasterGrid& grid) {
  // With 0.1 m cells a tile row spans 25.6 m, so 60 m gives ceil(2.34) = 3 rows on each side.
  return std::max(1, static_cast<int>(std::ceil(distance / (grid.gsd * kDsmTileSize))));
}

// The slot count is computed from radius_, so radius_ must stay declared before slots_ in the
// class.
DsmTileWindow::DsmTileWindow(const HeightPyramid* pyramid, int radius)
    : pyramid_(THROW_CHECK_NOTNULL(pyramid)),
      radius_(std::max(radius, 0)),
      slots_(static_cast<size_t>(2 * radius_ + 1)) {}

bool DsmTileWindow::EnsureResident(int tile_row, const DsmTileRowLoader& loader) {
  const RasterGrid& grid = pyramid_->grid();
  const int num_tile_cols = grid.NumTileCols();
  const int last = grid.NumTileRows() - 1;
  constexpr int kLevel1 = kDsmTileSize / 2;
  constexpr int kLevel2 = kDsmTileSize / 4;
  // These are at most 2 radius + 1 consecutive rows, so no two share a slot. With radius 1, moving
  // from row 4 to 5 keeps rows 4 and 5 and loads row 6 over row 3 in slot 0. References from
  // Level0Row to a replaced row then show the new data.
  for (int r = std::max(tile_row - radius_, 0); r <= std::min(tile_row + radius_, last); ++r) {
    TileSlot& slot = slots_[static_cast<size_t>(r % NumSlots())];
    if (slot.tile_row == r) continue;
    // The slot is marked empty before the loader writes into it, so a failed load cannot leave the
    // old row number on changed tiles.
    slot.tile_row = -1;
    if (!loader(r, &slot.level0)) return false;
    THROW_CHECK(static_cast<int>(slot.level0.size()) == num_tile_cols);
    slot.level1.resize(slot.level0.size());
    slot.level2.resize(slot.level0.size());
    for (size_t j = 0; j < slot.level0.size(); ++j) {
      const std::vector<float>& l0 = slot.level0[j];
      THROW_CHECK(l0.size() == static_cast<size_t>(kDsmTileSize) * kDsmTileSize);
      std::vector<float>& l1 = slot.level1[j];
      l1.assign(static_cast<size_t>(kLevel1) * kLevel1, kNegInf);
      for (int y = 0; y < kLevel1; ++y) {
        const float* top = l0.data() + static_cast<size_t>(2 * y) * kDsmTileSize;
        const float* bottom = top + kDsmTileSize;
        for (int x = 0; x < kLevel1; ++x) {
          float highest = kNegInf;
          highest = MaxHeight(highest, top[2 * x]);
          highest = MaxHeight(highest, top[2 * x + 1]);
          highest = MaxHeight(highest, bottom[2 * x]);
          highest = MaxHeight(highest, bottom[2 * x + 1]);
          l1[static_cast<size_t>(y) * kLevel1 + x] = highest;
        }
      }
      std::vector<float>& l2 = slot.level2[j];
      l2.resize(static_cast<size_t>(kLevel2) * kLevel2);
      for (int y = 0; y < kLevel2; ++y) {
        const float* top = l1.data() + static_cast<size_t>(2 * y) * kLevel1;
        const float* bottom = top + kLevel1;
        for (int x = 0; x < kLevel2; ++x) {
          // Level 1 holds negative infinity in place of NaN, so std::max is enough here.
          l2[static_cast<size_t>(y) * kLevel2 + x] =
              std::max(std::max(top[2 * x], top[2 * x + 1]),
                       std::max(bottom[2 * x], bottom[2 * x + 1]));
        }
      }
    }
    // The row number is set last, once both maxima match the new tiles.
    slot.tile_row = r;
  }
  return true;
}

bool DsmTileWindow::IsResident(int tile_row) const { return SlotFor(tile_row) != nullptr; }

const DsmTileWindow::TileSlot* DsmTileWindow::SlotFor(int tile_row) const {
  // A negative row would give a negative remainder and index outside the ring. The slot's row is
  // compared below because rows with equal remainders share a slot.
  if (tile_row < 0) return nullptr;
  const TileSlot& slot = slots_[static_cast<size_t>(tile_row % NumSlots())];
  return slot.tile_row == tile_row ? &slot : nullptr;
}

const std::vector<std::vector<float>>& DsmTileWindow::Level0Row(int trow) const {
  THROW_CHECK(IsResident(trow)) << "DSM tile-row " << trow << " is not resident";
  return SlotFor(trow)->level0;
}

bool DsmTileWindow::IsOccluded(const Eigen::Vector3d& from, const Eigen::Vector3d& to,
                               double tolerance, OcclusionStats* stats) const {
  if (stats != nullptr) ++stats->rays_tested;
  const RasterGrid& grid = pyramid_->grid();
  const double W = grid.width;
  const double H = grid.height;
  const auto [c0, r0] = grid.WorldToPixel(from.x(), from.y());
  const auto [c1, r1] = grid.WorldToPixel(to.x(), to.y());
  const double dz = to.z() - from.z();
  if (dz <= 0) {
    if (stats != nullptr) ++stats->rays_occluded;
    return true;
  }
  const double dc = c1 - c0;
  const double dr = r1 - r0;
  const double L = std::sqrt(dc * dc + dr * dr);
  // A vertical sight line crosses no other cell, and dividing by its length would fail.
  if (L < 0.000000001) return false;
  const double uc = dc / L;
  const double ur = dr / L;
  const double g = dz / L;
  const double top = pyramid_->Top();
  // Here t counts cells along the ray and g is metres of rise per cell. Starting at 10 m under a
  // top of 40 m with tolerance 0.5 and g 0.5, the march ends after 61 cells or at the camera.
  // Without data the top is negative infinity and the loop never runs.
  const double tmax = std::min((top + tolerance - from.z()) / g, L);
  double t = 0;
  if (c0 >= 0 && c0 < W && r0 >= 0 && r0 < H) {
    t = std::min(FirstEdge(c0, uc), FirstEdge(r0, ur));
  }
  const int kmax = pyramid_->NumLevels() + 2;
  int k = 3;
  while (t < tmax) {
    // The small nudge puts the sample inside the next cell instead of on the shared edge, where
    // rounding or a negative direction could select the cell just left.
    const double s = t + 0.000001;
    const double pc = c0 + s * uc;
    const double pr = r0 + s * ur;
    if (pc < 0 || pr < 0 || pc >= W || pr >= H) break;
    // The ray rises toward the camera, so its height on entering a cell is its lowest there. If
    // that clears the cell's maximum, the whole crossing is clear.
    const double z = from.z() + t * g;
    const int fc = static_cast<int>(pc);
    const int fr = static_cast<int>(pr);
    int ci = fc >> k;
    int ri = fr >> k;
    double h;
    if (k >= 3) {
      h = pyramid_->Cell(k - 3, ri, ci);
    } else {
      // A tile has n cells per side at this level: 256, 128 or 64. Row and column divided by n
      // pick the tile, the remainders the cell in it.
      const int n = kDsmTileSize >> k;
      const TileSlot* slot = SlotFor(ri / n);
      if (slot == nullptr) {
        k = 3;
        ci = fc >> 3;
        ri = fr >> 3;
        h = pyramid_->Cell(0, ri, ci);
        // No finer data is at hand, so an overlap with the 8 x 8 maximum already counts as
        // occluded. Otherwise the code below steps over this block at level 3.
        if (z + tolerance < h) {
          if (stats != nullptr) {
            ++stats->rays_occluded_coarse;
            ++stats->rays_occluded;
          }
          return true;
        }
      } else {
        const std::vector<std::vector<float>>& tiles =
            k == 0 ? slot->level0 : (k == 1 ? slot->level1 : slot->level2);
        const float value =
            tiles[static_cast<size_t>(ci / n)][static_cast<size_t>(ri % n) * n + ci % n];
        h = std::isnan(value) ? -std::numeric_limits<double>::infinity() : value;
      }
    }
    if (z + tolerance < h) {
      if (k == 0) {
        if (stats != nullptr) ++stats->rays_occluded;
        return true;
      }
      // A coarse maximum proves no hit, so the same position is tried again one level finer; level
      // 0 alone decides.
      --k;
      continue;
    }
    const double S = static_cast<double>(int64_t{1} << k);
    const double te = std::min(AxisExit(c0, uc, ci, S), AxisExit(r0, ur, ri, S));
    // Taking at least `s` guarantees progress when rounding puts the exit at or before the current
    // position.
    t = std::max(s, te);
    // Climbing after each clear cell lets the ray cross open terrain in growing steps, up to the
    // single top cell.
    k = std::min(k + 1, kmax);
  }
  return false;
}

FootprintPolygon ConvexHull5(const std::array<Eigen::Vector2d, 5>& points) {
  std::array<Eigen::Vector2d, 5> sorted = points;
  std::sort(sorted.begin(), sorted.end(), [](const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
    return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
  });
  const auto cross = [](const Eigen::Vector2d& a, const Eigen::Vector2d& b,
                        const Eigen::Vector2d& p) {
    return (b.x() - a.x()) * (p.y() - a.y()) - (p.x() - a.x()) * (b.y() - a.y());
  };
  std::array<Eigen::Vector2d, 10> chain;
  int n = 0;
  for (const Eigen::Vector2d& p : sorted) {
    while (n >= 2 && cross(chain[n - 2], chain[n - 1], p) <= 0) --n;
    chain[n++] = p;
  }
  const int lower = n;
  // The rightmost point already ends the lower chain, so the way back starts at index 3. It ends
  // on the first point again, which the count below leaves out; collinear points reduce to their
  // two ends.
  for (int i = 3; i >= 0; --i) {
    while (n >= lower + 1 && cross(chain[n - 2], chain[n - 1], sorted[i]) <= 0) --n;
    chain[n++] = sorted[i];
  }
  FootprintPolygon polygon;
  polygon.count = std::max(1, n - 1);
  for (int i = 0; i < polygon.count && i < 5; ++i) polygon.vertices[i] = chain[i];
  return polygon;
}

bool ConvexPolygonOverlapsRect(const FootprintPolygon& polygon, double x0, double y0, double x1,
                               double y1) {
  const int n = polygon.count;
  double min_x = polygon.vertices[0].x(), max_x = min_x;
  double min_y = polygon.vertices[0].y(), max_y = min_y;
  for (int i = 1; i < n; ++i) {
    min_x = std::min(min_x, polygon.vertices[i].x());
    max_x = std::max(max_x, polygon.vertices[i].x());
    min_y = std::min(min_y, polygon.vertices[i].y());
    max_y = std::max(max_y, polygon.vertices[i].y());
  }
  if (x0 > max_x || x1 < min_x || y0 > max_y || y1 < min_y) return false;
  if (n < 2) return true;
  const std::array<Eigen::Vector2d, 4> corners = {Eigen::Vector2d(x0, y0), Eigen::Vector2d(x1, y0),
                                                  Eigen::Vector2d(x1, y1), Eigen::Vector2d(x0, y1)};
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector2d& a = polygon.vertices[i];
    const Eigen::Vector2d& b = polygon.vertices[(i + 1) % n];
    // For counter-clockwise vertices this normal points outward. Triangle (0,0), (4,0), (0,4)
    // against [3,4] x [3,4]: the slanted edge has normal (4,4), the nearest corner gives 24 and
    // the edge 16, so the two are apart. Equality counts as touching.
    const Eigen::Vector2d normal(b.y() - a.y(), a.x() - b.x());
    double nearest = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector2d& q : corners) nearest = std::min(nearest, normal.dot(q));
    if (nearest > normal.dot(a)) return false;
  }
  return true;
}

bool DsmTileWindow::IsFootprintClear(const DsmBlock& block, const Eigen::Vector3d& camera,
                                     double tolerance) const {
  if (block.max_height < block.min_height) return true;
  const double dz = camera.z() - block.max_height;
  if (dz <= 0) return false;
  const RasterGrid& grid = pyramid_->grid();
  const double cl = block.first_col + 0.5;
  const double ch = block.first_col + block.num_cols - 0.5;
  const double rl = block.first_row + 0.5;
  const double rh = block.first_row + block.num_rows - 0.5;
  const auto [cc, rc] = grid.WorldToPixel(camera.x(), camera.y());
  const Eigen::Vector2d cam(cc, rc);
  const std::array<Eigen::Vector2d, 4> corners = {Eigen::Vector2d(cl, rl), Eigen::Vector2d(ch, rl),
                                                  Eigen::Vector2d(ch, rh), Eigen::Vector2d(cl, rh)};
  double D = 0;
  for (const Eigen::Vector2d& corner : corners) D = std::max(D, (corner - cam).norm());
  // This is the flattest sight line possible: least rise, from the highest cell, over the longest
  // run, to the farthest corner. A 50 m rise over 1000 cells of 0.1 m gives 0.5.
  const double m = dz / std::max(0.000000001, D * grid.gsd);
  const double rise = pyramid_->Top() + tolerance - block.min_height;
  if (rise <= 0) return true;
  // Beyond R metres even the lowest ray passes over the highest height. With slope 0.5 and a rise
  // of 30.5 m, R is 61 m.
  const double R = rise / m;
  const int Lv = std::clamp(block.level, 3, pyramid_->NumLevels() + 2);
  const double S = static_cast<double>(int64_t{1} << Lv);
  const int wL = pyramid_->LevelWidth(Lv - 3);
  const int hL = pyramid_->LevelHeight(Lv - 3);
  // In plan, sight lines from the block's cell centres to the camera stay inside this hull, so
  // cells outside it cannot block.
  const FootprintPolygon polygon =
      ConvexHull5({corners[0], corners[1], corners[2], corners[3], cam});

  const Eigen::Vector2d M((cl + ch) / 2, (rl + rh) / 2);
  const Eigen::Vector2d v = cam - M;
  const double Q = v.norm();
  const Eigen::Vector2d u = Q > 0.000000001 ? Eigen::Vector2d(v / Q) : Eigen::Vector2d(1, 0);
  // The half diagonal and two cell diagonals cover the block's extent and the 3 x 3 neighbourhood,
  // so past this limit the cells visited lie farther than R.
  const double walk_limit =
      R / grid.gsd + 0.5 * std::hypot(ch - cl, rh - rl) + 2 * std::sqrt(2.0) * S;

  const auto may_block = [&](int64_t a, int64_t b) {
    if (a < 0 || b < 0 || a >= wL || b >= hL) return false;
    const double x0 = static_cast<double>(a) * S;
    const double y0 = static_cast<double>(b) * S;
    const double gx = std::max({0.0, cl - (x0 + S), x0 - ch});
    const double gy = std::max({0.0, rl - (y0 + S), y0 - rh});
    const double d = std::sqrt(gx * gx + gy * gy) * grid.gsd;
    if (d > R) return false;
    const double h = pyramid_->Cell(Lv - 3, static_cast<int>(b), static_cast<int>(a));
    // Over the block itself d is 0, so relief of more than the tolerance above min_height is
    // enough to refuse it.
    if (!(block.min_height + tolerance + d * m < h)) return false;
    return ConvexPolygonOverlapsRect(polygon, x0, y0, x0 + S, y0 + S);
  };

  double s = 0;
  while (true) {
    // Floor keeps positions outside the DSM in negative cells, which may_block rejects; a plain
    // cast would pull -0.5 into cell 0.
    const int64_t cx = static_cast<int64_t>(std::floor((M.x() + s * u.x()) / S));
    const int64_t cy = static_cast<int64_t>(std::floor((M.y() + s * u.y()) / S));
    // A hull point lies less than half a cell from the centre line on each axis if the block fits
    // in one cell, so the direct neighbours cover the hull's width.
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (may_block(cx + dx, cy + dy)) return false;
      }
    }
    if (Q <= 0.000000001) return true;
    const double te = std::min(AxisExit(M.x(), u.x(), cx, S), AxisExit(M.y(), u.y(), cy, S));
    s = std::max(s + 0.000001, te) + 0.000001;
    if (s > Q || s > walk_limit) return true;
  }
}

}  // namespace sfmkit
