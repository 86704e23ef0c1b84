/*
 * Finds the ground in a point cloud by turning the cloud upside down and letting a simulated cloth
 * fall onto it. ClothGroundFilter drives the stages in a fixed order: the nearest point per node
 * gives raw inverted heights, voids are filled so the cloth has something to land on, the cloth
 * falls and is pinned where it touches, steep slopes are optionally snapped, and nodes are classed
 * by the gap between cloth and raw height. The stages exchange row-major arrays over one
 * ClothGrid, with heights relative to the lowest point until the last step turns them back. Raw
 * heights are kept beside the filled ones because only they tell which nodes really hold a point.
 */
#include "sfmkit/mvs/dsm_terrain.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

struct Offset {
  int dc;
  int dr;
};

// The neighbours a particle is tied to, nearest ring first.
constexpr Offset kSixteenNeighbours[16] = {
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {1, -1}, {1, 0}, {0, 1}, {1, 1},
    {-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {2, -2}, {2, 0}, {0, 2}, {2, 2}};
constexpr Offset kFourNeighbours[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// Points handed to a thread at a time while rasterising.
constexpr int64_t kRasterChunk = 65536;
// Lattice nodes per simulation thread at least: below that a thread's share
// of a spring pass costs less than the barrier that ends the pass, and idle
// threads only wait. The results do not depend on the thread count.
constexpr size_t kMinNodesPerSimThread = 16384;
// Size of the colouring of the spring passes: particles of one pass are this
// many nodes apart, more than twice the reach of their springs.
constexpr int kColouring = 5;

// Nodes as (column, row) inside a width x height lattice.
struct Lattice {
  int width;
  int height;
  explicit Lattice(const ClothGrid& grid) : width(grid.width), height(grid.height) {}
  bool Inside(int i, int j) const { return i >= 0 && j >= 0 && i < width && j < height; }
  // Row-major index. The cast comes before the product, so large lattices do not overflow int.
  size_t Index(int i, int j) const { return static_cast<size_t>(j) * width + i; }
};

// Clamped node coordinate of a continuous position in nodes.
int ClampNode(float f, int count) {
  // Written as a negated comparison so that NaN also ends at node 0 instead of reaching the
  // integer cast.
  if (!(f > 0.0f)) return 0;
  // Tested before the cast, because converting a float beyond the int range is undefined.
  if (f >= static_cast<float>(count - 1)) return count - 1;
  return static_cast<int>(f);
}

}  // namespace

// The ranges the later stages rely on. For example, a class_threshold of 0 could never class a
// node as ground, since ClassifyClothNodes asks for a gap strictly below it.
void ClothGroundFilterOptions::Check() const {
  THROW_CHECK_GT(cloth_resolution, 0.0);
  THROW_CHECK_GE(rigidness, 1);
  THROW_CHECK_LE(rigidness, 3);
  THROW_CHECK_GT(time_step, 0.0);
  THROW_CHECK_GT(class_threshold, 0.0);
  THROW_CHECK_GE(max_iterations, 1);
  THROW_CHECK_GE(void_fill_max_width, 0.0);
}

// One step per possible iteration plus four for rasterising, filling, slope smoothing and
// classing; with max_iterations = 500 the last count reported is 504.
int64_t ClothGroundFilterOptions::NumProgressSteps() const {
  return static_cast<int64_t>(max_iterations) + 4;
}

ClothGrid MakeClothGrid(double min_x, double min_y, double extent_x, double extent_y, double res) {
  THROW_CHECK_GT(res, 0.0);
  THROW_CHECK(std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(extent_x) &&
              std::isfinite(extent_y))
      << "A cloth lattice needs a finite extent; the cloud has no point with finite x and y";
  const double columns = std::floor(extent_x / res) + 4;
  const double rows = std::floor(extent_y / res) + 4;
  // A count beyond 32 bits cannot be stored, let alone allocated.
  constexpr double kMaxCount = std::numeric_limits<int32_t>::max();
  THROW_CHECK(columns <= kMaxCount && rows <= kMaxCount)
      << "A cloth lattice of " << columns << " x " << rows
      << " nodes cannot be counted in 32 bits; raise the cloth resolution";
  ClothGrid grid;
  grid.origin_x = min_x - 2 * res;
  grid.origin_y = min_y - 2 * res;
  grid.res = res;
  grid.width = static_cast<int32_t>(columns);
  grid.height = static_cast<int32_t>(rows);
  return grid;
}

// Bilinear interpolation between the four nodes around the position. Positions outside the lattice
// are clamped to its edge, so they get the border height rather than an error.
float ClothGroundResult::HeightAt(double x, double y) const {
  // NaN has no node to look up (and no integer to become).
  if (!std::isfinite(x) || !std::isfinite(y)) return std::numeric_limits<float>::quiet_NaN();
  const int w = grid.width;
  const int h = grid.height;
  const double fx = std::clamp((x - grid.origin_x) / grid.res, 0.0, static_cast<double>(w - 1));
  const double fy = std::clamp((y - grid.origin_y) / grid.res, 0.0, static_cast<double>(h - 1));
  // The lower node stops at w - 2 so that a partner exists: at fx = w - 1 this gives i0 = w - 2
  // and ax = 1, which takes the last node in full. With a single column both nodes are 0.
  const int i0 = std::min(static_cast<int>(std::floor(fx)), std::max(w - 2, 0));
  const int j0 = std::min(static_cast<int>(std::floor(fy)), std::max(h - 2, 0));
  const int i1 = std::min(i0 + 1, w - 1);
  const int j1 = std::min(j0 + 1, h - 1);
  const double ax = fx - i0;
  const double ay = fy - j0;
  const auto at = [&](int i, int j) {
    return static_cast<double>(heights[static_cast<size_t>(j) * w + i]);
  };
  return static_cast<float>(at(i0, j0) * (1 - ax) * (1 - ay) + at(i1, j0) * ax * (1 - ay) +
                            at(i0, j1) * (1 - ax) * ay + at(i1, j1) * ax * ay);
}

// Gives each node the inverted height of the point nearest to it among the points that round to
// it; nodes that receive no point stay kEmptyClothHeight. Threads compete for a node through one
// 64-bit key, so the winner does not depend on their timing.
std::vector<float> RasterizeInvertedCloud(const std::vector<Eigen::Vector3d>& points,
                                          const ClothGrid& grid, double zmin, int32_t num_threads) {
  THROW_CHECK_LT(points.size(), static_cast<size_t>(std::numeric_limits<uint32_t>::max()))
      << "The cloth rasterization indexes points with 32 bits";
  const Lattice lattice(grid);
  const size_t num_particles = grid.NumParticles();
  const int threads = std::max(1, num_threads);
  // Per node: the squared distance's bit pattern above the point index. The
  // distance is never negative, so its pattern orders like its value and the
  // smallest key is the nearest point, the lower index among equals.
  constexpr uint64_t kNoPoint = ~uint64_t{0};
  std::vector<uint64_t> keys(num_particles, kNoPoint);
  const float r = static_cast<float>(grid.res);
  const int64_t num_points = static_cast<int64_t>(points.size());

#pragma omp parallel for schedule(dynamic, kRasterChunk) num_threads(threads)
  for (int64_t k = 0; k < num_points; ++k) {
    if (!points[k].allFinite()) continue;
    // The origin is subtracted in double before narrowing, so large map coordinates do not lose
    // their fine digits in float.
    const float dx = static_cast<float>(points[k].x() - grid.origin_x);
    const float dy = static_cast<float>(points[k].y() - grid.origin_y);
    const int i = ClampNode(std::floor(dx / r + 0.5f), lattice.width);
    const int j = ClampNode(std::floor(dy / r + 0.5f), lattice.height);
    const float ex = dx - static_cast<float>(i) * r;
    const float ey = dy - static_cast<float>(j) * r;
    const float d = ey * ey + ex * ex;
    const uint64_t key =
        (static_cast<uint64_t>(std::bit_cast<uint32_t>(d)) << 32) | static_cast<uint64_t>(k);
    // Lock-free minimum: a failed exchange reloads current, and the loop ends once the key is
    // stored or a smaller one is found there. Relaxed order is enough because nothing else is
    // published through the slot, and the end of the parallel loop makes the keys visible to the
    // next one.
    std::atomic_ref<uint64_t> slot(keys[lattice.Index(i, j)]);
    uint64_t current = slot.load(std::memory_order_relaxed);
    while (key < current &&
           !slot.compare_exchange_weak(current, key, std::memory_order_relaxed)) {
    }
  }

  std::vector<float> raw(num_particles, kEmptyClothHeight);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (int j = 0; j < lattice.height; ++j) {
    for (int i = 0; i < lattice.width; ++i) {
      const size_t n = lattice.Index(i, j);
      if (keys[n] == kNoPoint) continue;
      // The low half of the key is the point index. With zmin the lowest finite z, inverted
      // heights are at most 0: for zmin = 100 a point at z = 103 becomes -3 and the lowest point
      // becomes 0.
      raw[n] = static_cast<float>(zmin - points[keys[n] & 0xffffffffu].z());
    }
  }
  return raw;
}

// Gives empty nodes a height taken from points, never a blend: first along rows and columns, then
// by flooding for nodes those lines miss. If raw has no point at all, the result stays empty.
std::vector<float> FillClothVoids(const std::vector<float>& raw, const ClothGrid& grid) {
  const size_t num_particles = grid.NumParticles();
  THROW_CHECK(raw.size() == num_particles);
  const Lattice lattice(grid);
  std::vector<float> hv = raw;

  // Walks one line of nodes (a row or a column) in the given direction: an
  // empty node takes the last point height passed, if any.
  const auto sweep = [&](size_t first, ptrdiff_t stride, int count) {
    bool have = false;
    float last = 0.0f;
    for (int s = 0; s < count; ++s) {
      const size_t n = first + s * stride;
      // Only raw heights are carried on, so a value filled by an earlier sweep never spreads into
      // another line.
      if (!IsEmptyClothHeight(raw[n])) {
        have = true;
        last = raw[n];
      } else if (have && IsEmptyClothHeight(hv[n])) {
        hv[n] = last;
      }
    }
  };
  const int w = lattice.width;
  const int h = lattice.height;
  // The order of the sweeps sets the priority, as a node once filled is not overwritten: the point
  // to the right wins, then left, then lower row, then higher row. A row of (empty, -1, empty,
  // empty, -3, empty) becomes -1, -1, -3, -3, -3 in the first sweep, and the second gives the last
  // node -3.
  for (int j = 0; j < h; ++j) sweep(lattice.Index(w - 1, j), -1, w);
  for (int j = 0; j < h; ++j) sweep(lattice.Index(0, j), 1, w);
  for (int i = 0; i < w; ++i) sweep(lattice.Index(i, 0), w, h);
  for (int i = 0; i < w; ++i) sweep(lattice.Index(i, h - 1), -static_cast<ptrdiff_t>(w), h);

  if (std::none_of(hv.begin(), hv.end(), IsEmptyClothHeight)) return hv;

  // What is left lies in a row and a column without any point: flood the
  // point heights outwards over the 16 neighbours, wave by wave.
  std::vector<float> flood = raw;
  std::vector<uint8_t> collected(num_particles, 0);
  std::vector<size_t> wave;
  const auto collect_around = [&](size_t n) {
    const int i = static_cast<int>(n % w);
    const int j = static_cast<int>(n / w);
    for (const Offset& o : kSixteenNeighbours) {
      if (!lattice.Inside(i + o.dc, j + o.dr)) continue;
      const size_t m = lattice.Index(i + o.dc, j + o.dr);
      // The collected flag keeps a node from entering a wave twice when several filled nodes reach
      // it.
      if (IsEmptyClothHeight(flood[m]) && !collected[m]) {
        collected[m] = 1;
        wave.push_back(m);
      }
    }
  };
  for (size_t n = 0; n < num_particles; ++n) {
    if (!IsEmptyClothHeight(flood[n])) collect_around(n);
  }
  std::vector<float> values;
  while (!wave.empty()) {
    // Values are gathered apart and written after the whole wave is read, so nodes of one wave do
    // not feed each other and the fill does not depend on their order.
    values.assign(wave.size(), kEmptyClothHeight);
    for (size_t k = 0; k < wave.size(); ++k) {
      const int i = static_cast<int>(wave[k] % w);
      const int j = static_cast<int>(wave[k] / w);
      for (const Offset& o : kSixteenNeighbours) {
        if (!lattice.Inside(i + o.dc, j + o.dr)) continue;
        const float value = flood[lattice.Index(i + o.dc, j + o.dr)];
        if (!IsEmptyClothHeight(value)) {
          // The first filled neighbour in table order wins, so the inner ring is preferred to the
          // outer one.
          values[k] = value;
          break;
        }
      }
    }
    for (size_t k = 0; k < wave.size(); ++k) flood[wave[k]] = values[k];
    // The finished wave is moved out first because collect_around appends to wave while this list
    // is being walked.
    const std::vector<size_t> written = std::move(wave);
    wave.clear();
    for (const size_t n : written) collect_around(n);
  }
  for (size_t n = 0; n < num_particles; ++n) {
    // The flood started from raw and also covers nodes the sweeps had filled; those keep their
    // sweep value.
    if (IsEmptyClothHeight(hv[n])) hv[n] = flood[n];
  }
  return hv;
}

// Runs gravity, springs and collision in that order in every step until the cloth settles, all
// particles are pinned, or max_iterations is reached. A particle that falls below hv is set onto
// it and never moves again. The initial height should lie above the surface, since a particle that
// starts below is lifted to it in the first collision.
ClothSimState SimulateCloth(const std::vector<float>& hv, const ClothGrid& grid,
                            const ClothGroundFilterOptions& options, float initial_height,
                            int32_t num_threads, const std::function<void(int32_t)>& step_callback) {
  const size_t num_particles = grid.NumParticles();
  THROW_CHECK(hv.size() == num_particles);
  const Lattice lattice(grid);
  const int w = lattice.width;
  const int h = lattice.height;
  // One thread per 16384 nodes, within 1 and num_threads: a 256 x 256 cloth has 65536 nodes and
  // uses at most 4.
  const int threads = static_cast<int>(std::clamp<size_t>(
      num_particles / kMinNodesPerSimThread, 1, static_cast<size_t>(std::max(1, num_threads))));

  ClothSimState state;
  state.heights.assign(num_particles, initial_height);
  state.movable.assign(num_particles, 1);
  // Equal to the starting heights, so the cloth starts at rest.
  std::vector<float> previous(num_particles, initial_height);
  std::vector<float>& y = state.heights;
  std::vector<uint8_t>& movable = state.movable;

  const double dt = options.time_step;
  const float gravity = static_cast<float>(-0.2 * dt * dt * dt * dt);
  // A higher rigidness closes more of a spring's difference per pass. For rigidness 1, 2 and 3
  // single_move is 0.3, 0.51 and 0.657, and double_move is 0.3, 0.42 and 0.468 for each end.
  const float single_move = static_cast<float>(1.0 - std::pow(0.7, options.rigidness));
  const float double_move = static_cast<float>((1.0 - std::pow(0.4, options.rigidness)) * 0.5);

  // The share of a spring's difference that moves P (rows 0, 1: P fixed,
  // movable) and Q (rows 2, 3: P fixed, movable), by whether Q is movable.
  const float move_share[4][2] = {{0.0f, 0.0f},
                                  {single_move, double_move},
                                  {0.0f, single_move},
                                  {0.0f, double_move}};

  // Index steps to the 16 neighbours of a node two or more nodes inside the
  // border, in table order.
  ptrdiff_t neighbour_steps[16];
  for (int k = 0; k < 16; ++k) {
    neighbour_steps[k] = static_cast<ptrdiff_t>(kSixteenNeighbours[k].dr) * w +
                         kSixteenNeighbours[k].dc;
  }

  // One slot per thread for the step's largest displacement and count of
  // particles still moving, reduced by one thread after each step.
  std::vector<float> thread_max(threads, 0.0f);
  std::vector<int64_t> thread_movable(threads, 0);
  bool converged = false;
  std::exception_ptr callback_error;

#pragma omp parallel num_threads(threads)
  {
    const int tid = omp_get_thread_num();
    for (int32_t step = 1; step <= options.max_iterations; ++step) {
      // Motion under gravity with damping.
#pragma omp for schedule(static)
      for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
          const size_t n = lattice.Index(i, j);
          if (!movable[n]) continue;
          const float current = y[n];
          // Verlet step: the velocity is the difference of the last two heights, damped to 99
          // percent. Since previous is taken before the springs act, their corrections become part
          // of the next step's velocity.
          y[n] = (current - previous[n]) * 0.99f + current + gravity;
          previous[n] = current;
        }
      }

      // Springs, in place: particles of one pass are kColouring nodes apart,
      // so their neighbourhoods never overlap.
      for (int pass = 0; pass < kColouring * kColouring; ++pass) {
        const int first_column = pass % kColouring;
        const int first_row = pass / kColouring;
        // Rounds up the rows of this colour: with h = 12 and first_row = 3 it is (12 - 3 + 4) / 5
        // = 2, rows 3 and 8. The guard gives 0 when the lattice is too low for the colour.
        const int num_rows = h > first_row ? (h - first_row + kColouring - 1) / kColouring : 0;
#pragma omp for schedule(static)
        // The implicit barrier at the end of this loop is needed, as the next pass touches nodes
        // written by this one.
        for (int row_group = 0; row_group < num_rows; ++row_group) {
          const int j = first_row + row_group * kColouring;
          const bool inner_row = j >= 2 && j < h - 2;
          for (int i = first_column; i < w; i += kColouring) {
            const size_t p = lattice.Index(i, j);
            // A movable particle tied to a fixed one moves by single_move of
            // their difference; two movable ones each by double_move; a fixed
            // one never moves (it adds exactly 0).
            const float* own_share = move_share[movable[p] != 0];
            const float* other_share = move_share[2 + (movable[p] != 0)];
            // The height of P is held locally and updated by each tie, so later neighbours see the
            // already moved P; the order of the neighbour table therefore affects the result.
            float wp = y[p];
            const auto tie = [&](size_t q) {
              const int q_moves = movable[q] != 0;
              // With both ends movable at rigidness 1, P at 0 and Q at -1 give diff = -1, so Q
              // rises to -0.7 and P drops to -0.3.
              const float diff = y[q] - wp;
              y[q] -= diff * other_share[q_moves];
              wp += diff * own_share[q_moves];
            };
            // Two nodes from every border all 16 neighbours exist, so fixed index steps replace
            // the bounds tests. Both branches visit them in the same order.
            if (inner_row && i >= 2 && i < w - 2) {
              for (const ptrdiff_t step : neighbour_steps) tie(p + step);
            } else {
              for (const Offset& o : kSixteenNeighbours) {
                if (lattice.Inside(i + o.dc, j + o.dr)) tie(lattice.Index(i + o.dc, j + o.dr));
              }
            }
            y[p] = wp;
          }
        }
      }

      // Collision with the inverted surface.
      float largest = 0.0f;
      int64_t still_moving = 0;
#pragma omp for schedule(static)
      for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
          const size_t n = lattice.Index(i, j);
          if (!movable[n]) continue;
          // Measured before the collision, so it covers gravity and springs but not the lift onto
          // the surface.
          largest = std::max(largest, std::abs(previous[n] - y[n]));
          if (y[n] < hv[n]) {
            y[n] = hv[n];
            movable[n] = 0;
          } else {
            ++still_moving;
          }
        }
      }
      thread_max[tid] = largest;
      thread_movable[tid] = still_moving;
#pragma omp barrier
#pragma omp single
      {
        // The barrier above ensures that every thread has stored its slot before one of them sums
        // up.
        float displacement = 0.0f;
        int64_t num_movable = 0;
        for (int t = 0; t < threads; ++t) {
          displacement = std::max(displacement, thread_max[t]);
          num_movable += thread_movable[t];
          thread_max[t] = 0.0f;
          thread_movable[t] = 0;
        }
        state.iterations = step;
        // A largest displacement of exactly 0 does not count as settled; then only the absence of
        // movable particles ends the run.
        converged = (displacement != 0.0f && displacement < 0.005f) || num_movable == 0;
        // Called by whichever thread runs the single block while the others wait, so it need not
        // be the thread that called SimulateCloth, and a slow callback holds up the simulation.
        if (step_callback) {
          try {
            step_callback(step);
          } catch (...) {
            // An exception must not cross the parallel region; the run ends
            // here and the caller sees it below.
            callback_error = std::current_exception();
            converged = true;
          }
        }
      }
      // The single block ends in a barrier, so all threads read the same flag and leave in the
      // same step. If only some left, the rest would wait forever at the next shared loop.
      if (converged) break;
    }
  }
  if (callback_error) std::rethrow_exception(callback_error);
  state.converged = converged;
  return state;
}

// Snaps movable particles onto the surface where it continues gently from a pinned neighbour,
// spreading from node to node. With hv of 0, -0.2, -0.4, -0.8 in a row and the first pinned, the
// second and third follow and the fourth stays, its step being 0.4. Changes heights and movable
// flags in place.
void SmoothSteepSlopes(const std::vector<float>& hv, const ClothGrid& grid, ClothSimState* state) {
  const size_t num_particles = grid.NumParticles();
  THROW_CHECK(hv.size() == num_particles);
  const Lattice lattice(grid);
  const int w = lattice.width;
  std::vector<float>& y = state->heights;
  std::vector<uint8_t>& movable = state->movable;

  // 4-connected areas of movable particles and their sizes, as they stand
  // before any snapping.
  constexpr int32_t kNoLabel = -1;
  std::vector<int32_t> label(num_particles, kNoLabel);
  std::vector<int64_t> sizes;
  std::vector<size_t> stack;
  for (size_t seed = 0; seed < num_particles; ++seed) {
    if (!movable[seed] || label[seed] != kNoLabel) continue;
    // Fits because ClothGroundFilter keeps the particle count below the int32 limit, and there are
    // no more areas than particles.
    const int32_t id = static_cast<int32_t>(sizes.size());
    int64_t size = 0;
    // Labelled when pushed, not when popped, so each node enters the stack once and is counted
    // once.
    label[seed] = id;
    stack.push_back(seed);
    while (!stack.empty()) {
      const size_t n = stack.back();
      stack.pop_back();
      ++size;
      const int i = static_cast<int>(n % w);
      const int j = static_cast<int>(n / w);
      for (const Offset& o : kFourNeighbours) {
        if (!lattice.Inside(i + o.dc, j + o.dr)) continue;
        const size_t m = lattice.Index(i + o.dc, j + o.dr);
        if (movable[m] && label[m] == kNoLabel) {
          label[m] = id;
          stack.push_back(m);
        }
      }
    }
    sizes.push_back(size);
  }

  const auto eligible = [&](size_t n) {
    // Only areas of more than 50 particles are touched. The size is that of the original area, so
    // snapping does not disqualify the remainder. The negated comparison also turns NaN away.
    if (!movable[n] || sizes[label[n]] <= 50 || !(std::abs(y[n] - hv[n]) < 9999.0f)) return false;
    const int i = static_cast<int>(n % w);
    const int j = static_cast<int>(n / w);
    for (const Offset& o : kFourNeighbours) {
      if (!lattice.Inside(i + o.dc, j + o.dr)) continue;
      const size_t m = lattice.Index(i + o.dc, j + o.dr);
      if (!movable[m] && std::abs(hv[n] - hv[m]) < 0.3f) return true;
    }
    return false;
  };
  for (size_t n = 0; n < num_particles; ++n) {
    if (eligible(n)) stack.push_back(n);
  }
  while (!stack.empty()) {
    const size_t n = stack.back();
    stack.pop_back();
    // A node may have been pushed several times, snapped meanwhile, or pushed merely as a
    // neighbour, so it is tested again. Snapping can only make more nodes eligible, so the order
    // of the stack does not change the outcome; each node snaps at most once, which ends the loop.
    if (!eligible(n)) continue;
    y[n] = hv[n];
    movable[n] = 0;
    const int i = static_cast<int>(n % w);
    const int j = static_cast<int>(n / w);
    for (const Offset& o : kFourNeighbours) {
      if (!lattice.Inside(i + o.dc, j + o.dr)) continue;
      const size_t m = lattice.Index(i + o.dc, j + o.dr);
      if (movable[m]) stack.push_back(m);
    }
  }
}

// Classes nodes with a point by their distance to the cloth, then each connected gap of empty
// nodes by its place, width and rim. It takes the raw heights, as the filled ones would leave no
// gaps to find.
std::vector<ClothNodeClass> ClassifyClothNodes(const std::vector<float>& raw,
                                               const std::vector<float>& cloth,
                                               const ClothGrid& grid,
                                               const ClothGroundFilterOptions& options) {
  const size_t num_particles = grid.NumParticles();
  THROW_CHECK(raw.size() == num_particles);
  const std::vector<float>& y = cloth;
  THROW_CHECK(y.size() == num_particles);
  const Lattice lattice(grid);
  const int w = lattice.width;
  const int h = lattice.height;

  std::vector<ClothNodeClass> classes(num_particles, ClothNodeClass::kOtherVoid);
  const float threshold = static_cast<float>(options.class_threshold);
  for (size_t n = 0; n < num_particles; ++n) {
    if (IsEmptyClothHeight(raw[n])) continue;
    // The comparison is strict: a gap equal to the threshold makes an object.
    classes[n] = threshold > std::abs(y[n] - raw[n]) ? ClothNodeClass::kGround
                                                     : ClothNodeClass::kObject;
  }

  // 3-4 chamfer distance of every empty node to the nearest node with data.
  constexpr int32_t kFar = 1073741823;
  std::vector<int32_t> dist(num_particles);
  for (size_t n = 0; n < num_particles; ++n) dist[n] = IsEmptyClothHeight(raw[n]) ? kFar : 0;
  const auto relax = [&](int32_t* d, int i, int j, int32_t step) {
    if (lattice.Inside(i, j)) *d = std::min(*d, dist[lattice.Index(i, j)] + step);
  };
  // The first pass carries distances from the left and the rows before, the second from the right
  // and the rows after; together they cover all eight directions. A straight step costs 3 and a
  // diagonal one 4.
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      int32_t& d = dist[lattice.Index(i, j)];
      if (d == 0) continue;
      relax(&d, i - 1, j, 3);
      relax(&d, i, j - 1, 3);
      relax(&d, i - 1, j - 1, 4);
      relax(&d, i + 1, j - 1, 4);
    }
  }
  for (int j = h - 1; j >= 0; --j) {
    for (int i = w - 1; i >= 0; --i) {
      int32_t& d = dist[lattice.Index(i, j)];
      if (d == 0) continue;
      relax(&d, i + 1, j, 3);
      relax(&d, i, j + 1, 3);
      relax(&d, i + 1, j + 1, 4);
      relax(&d, i - 1, j + 1, 4);
    }
  }

  // Each 8-connected gap of empty nodes is classed as a whole.
  std::vector<uint8_t> visited(num_particles, 0);
  // The last gap that counted a node of its rim, so that each counts once.
  std::vector<int32_t> rim_seen(num_particles, -1);
  std::vector<size_t> members;
  std::vector<size_t> stack;
  int32_t gap_id = 0;
  for (size_t seed = 0; seed < num_particles; ++seed) {
    if (!IsEmptyClothHeight(raw[seed]) || visited[seed]) continue;
    members.clear();
    visited[seed] = 1;
    stack.push_back(seed);
    int32_t largest = 0;
    bool border = false;
    int64_t ground_rim = 0;
    int64_t object_rim = 0;
    while (!stack.empty()) {
      const size_t n = stack.back();
      stack.pop_back();
      members.push_back(n);
      largest = std::max(largest, dist[n]);
      const int i = static_cast<int>(n % w);
      const int j = static_cast<int>(n / w);
      border = border || i == 0 || j == 0 || i == w - 1 || j == h - 1;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if ((dc == 0 && dr == 0) || !lattice.Inside(i + dc, j + dr)) continue;
          const size_t m = lattice.Index(i + dc, j + dr);
          if (IsEmptyClothHeight(raw[m])) {
            if (!visited[m]) {
              visited[m] = 1;
              stack.push_back(m);
            }
          } else if (rim_seen[m] != gap_id) {
            // Marked with the gap's id instead of a flag, so a node between two gaps still counts
            // in the rim of both.
            rim_seen[m] = gap_id;
            if (classes[m] == ClothNodeClass::kGround) ++ground_rim;
            if (classes[m] == ClothNodeClass::kObject) ++object_rim;
          }
        }
      }
    }
    ClothNodeClass gap_class = ClothNodeClass::kOtherVoid;
    const int64_t rim = ground_rim + object_rim;
    // The greatest distance is about half the width. A strip three nodes wide has distances 3, 6,
    // 3, so 2 * 6 / 3 - 1 = 3 nodes; a strip of four has 3, 6, 6, 3 and also yields 3.
    const double width_estimate = (2.0 * largest / 3.0 - 1.0) * grid.res;
    // Touching the border takes precedence over rim and width. Otherwise at least three quarters
    // of the rim must be ground: 6 of 8 nodes pass, 5 of 8 do not.
    if (border) {
      gap_class = ClothNodeClass::kOutside;
    } else if (rim > 0 && static_cast<double>(ground_rim) >= 0.75 * static_cast<double>(rim) &&
               width_estimate <= options.void_fill_max_width) {
      gap_class = ClothNodeClass::kHiddenGround;
    }
    for (const size_t n : members) classes[n] = gap_class;
    ++gap_id;
  }
  return classes;
}

// Runs the whole filter and returns cloth heights in the cloud's own z along with the node
// classes. Points with a non-finite coordinate are ignored, but at least one finite point is
// required.
ClothGroundResult ClothGroundFilter(const std::vector<Eigen::Vector3d>& points,
                                    const ClothGrid& grid, const ClothGroundFilterOptions& options,
                                    int32_t num_threads,
                                    const std::function<void(int64_t)>& progress) {
  options.Check();
  THROW_CHECK(!points.empty());
  THROW_CHECK_GT(grid.width, 0);
  THROW_CHECK_GT(grid.height, 0);
  THROW_CHECK_LT(grid.NumParticles(), static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      << "A cloth of " << grid.width << " x " << grid.height
      << " particles is beyond the 32-bit component labels; raise the cloth resolution";
  const auto report = [&](int64_t count) {
    if (progress) progress(count);
  };

  double zmin = std::numeric_limits<double>::infinity();
  for (const Eigen::Vector3d& point : points) {
    if (point.allFinite()) zmin = std::min(zmin, point.z());
  }
  THROW_CHECK(std::isfinite(zmin)) << "The cloud has no point with finite coordinates";

  const std::vector<float> raw = RasterizeInvertedCloud(points, grid, zmin, num_threads);
  report(1);
  const std::vector<float> hv = FillClothVoids(raw, grid);
  report(2);
  // The inverted surface, filled nodes included, is nowhere above 0, so a start at 0.05 puts the
  // whole cloth just over it.
  ClothSimState state = SimulateCloth(hv, grid, options, 0.05f, num_threads,
                                      [&](int32_t step) { report(2 + static_cast<int64_t>(step)); });
  const int64_t max_iterations = options.max_iterations;
  // Brings the count to the end of the simulation's share when it stopped early; after a full run
  // this repeats the last count.
  report(max_iterations + 2);
  // Must come before the classing, which reads the heights this changes.
  if (options.slope_smooth) SmoothSteepSlopes(hv, grid, &state);
  report(max_iterations + 3);

  ClothGroundResult result;
  result.grid = grid;
  result.iterations = state.iterations;
  result.converged = state.converged;
  result.classes = ClassifyClothNodes(raw, state.heights, grid, options);
  result.heights.resize(state.heights.size());
  for (size_t n = 0; n < state.heights.size(); ++n) {
    // Undoes the inversion: with zmin = 100 a cloth height of -3 becomes 103.
    result.heights[n] = static_cast<float>(zmin - static_cast<double>(state.heights[n]));
  }
  report(max_iterations + 4);
  return result;
}

}  // namespace sfmkit
