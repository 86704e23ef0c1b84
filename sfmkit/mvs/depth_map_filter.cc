/*
 * Cleans a depth map in place with three independent filters that share the buffers and the
 * depth-agreement test. Speckle removal is a serial flood fill; gap filling and plane-fit filling
 * run through ParallelForRange, which returns only when its tasks have ended, so one pass can rely
 * on the finished result of the previous one. Gap filling writes depth inside its tasks, each
 * within its own rows or columns. Plane-fit filling instead only collects candidates in its tasks
 * and writes them afterwards on the calling thread.
 */
#include "sfmkit/mvs/depth_map_filter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <vector>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

constexpr float kByteToUnit = 0.003921569f;

// The comparison is strict and scaled by the smaller depth: 10 and 11 at 0.07 give 0.7 > 1, so
// they disagree. With a tolerance of 0 even equal depths disagree, and a NaN agrees with nothing.
bool DepthsAgree(float a, float b, float rel_tol) {
  return std::min(a, b) * rel_tol > std::abs(a - b);
}

float Grey(const uint8_t* grey, int64_t i) { return grey[i] * kByteToUnit; }

// (row offset, column offset); 4-connectivity uses the first four.
constexpr int kSpeckleDirections[8][2] = {{0, -1},  {0, 1},  {-1, 0}, {1, 0},
                                          {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
constexpr int kPlaneFitNeighbours[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                           {0, 1},   {1, -1}, {1, 0},  {1, 1}};

}  // namespace

void ParallelForRange(ThreadPool* pool, int64_t n,
                      const std::function<void(int64_t, int64_t)>& task, int64_t grain) {
  if (n <= 0) return;
  if (pool == nullptr) {
    task(0, n);
    return;
  }
  // The division rounds down, so a chunk is not cut below the grain: n = 200 with grain 64 gives 3
  // chunks even on 4 threads.
  const int64_t chunks = std::min<int64_t>(n / std::max<int64_t>(grain, 1), pool->NumThreads());
  if (chunks <= 1) {
    task(0, n);
    return;
  }
  // Rounding up may need fewer tasks than chunks: n = 5 in 4 chunks gives size 2 and the three
  // ranges [0, 2), [2, 4), [4, 5).
  const int64_t size = (n + chunks - 1) / chunks;
  std::vector<std::future<void>> futures;
  for (int64_t begin = 0; begin < n && static_cast<int64_t>(futures.size()) < chunks;
       begin += size) {
    const int64_t end = std::min(begin + size, n);
    // The task is captured by reference, so it must outlive every queued call; the range is copied
    // because begin changes with the loop.
    futures.push_back(pool->AddTask([&task, begin, end] { task(begin, end); }));
  }
  // Wait for all before the first get(), which may rethrow: leaving earlier would unwind objects
  // that running tasks still reference. Collecting in creation order makes the error of the lowest
  // failing range win.
  for (auto& future : futures) future.wait();
  for (auto& future : futures) future.get();
}

// Grows each patch breadth-first from its first pixel in row order, tracking its bounding box,
// then keeps or clears it as a whole. The queue doubles as the patch's pixel list. Normals may be
// null.
SpeckleStats RemoveDepthSpeckles(float* depth, float* normals, int width, int height, float rel_tol,
                                 int max_size, int connectivity, int bridge_arg, int min_extent) {
  SpeckleStats stats;
  if (max_size <= 1 || width <= 0 || height <= 0) return stats;
  THROW_CHECK(connectivity == 4 || connectivity == 8);
  // As unsigned, a negative argument turns into a huge value and fails the check below.
  const uint32_t bridge = static_cast<uint32_t>(bridge_arg);
  THROW_CHECK(bridge == 0 || bridge == 1);

  const int64_t num_pixels = static_cast<int64_t>(width) * height;
  std::vector<uint8_t> visited(num_pixels, 0);
  std::vector<int64_t> queue;
  // A patch cannot exceed the image, so the queue never reallocates while it grows.
  queue.reserve(num_pixels);
  for (int64_t seed = 0; seed < num_pixels; ++seed) {
    if (visited[seed]) continue;
    visited[seed] = 1;
    // Written as a negated comparison so that NaN counts as missing, like zero and negative
    // values.
    if (!(depth[seed] > 0)) continue;
    queue.clear();
    queue.push_back(seed);
    int min_row = static_cast<int>(seed / width), max_row = min_row;
    int min_col = static_cast<int>(seed % width), max_col = min_col;
    for (size_t head = 0; head < queue.size(); ++head) {
      const int64_t p = queue[head];
      const float v = depth[p];
      const int row = static_cast<int>(p / width);
      const int col = static_cast<int>(p % width);
      for (int d = 0; d < connectivity; ++d) {
        // With bridge 1 the second step is tried only if the first pixel is inside the image and
        // has no depth.
        for (uint32_t j = 1; j <= bridge + 1; ++j) {
          const int r = row + static_cast<int>(j) * kSpeckleDirections[d][0];
          const int c = col + static_cast<int>(j) * kSpeckleDirections[d][1];
          if (r < 0 || r >= height || c < 0 || c >= width) break;
          const int64_t q = static_cast<int64_t>(r) * width + c;
          const float dq = depth[q];
          if (!(dq > 0)) continue;
          // Agreement is tested against the pixel being expanded, not the seed, so a patch may
          // drift slowly in depth, as on a slanted surface. Marking on insertion keeps a pixel
          // from being queued twice.
          if (!visited[q] && DepthsAgree(dq, v, rel_tol)) {
            queue.push_back(q);
            visited[q] = 1;
            min_row = std::min(min_row, r);
            max_row = std::max(max_row, r);
            min_col = std::min(min_col, c);
            max_col = std::max(max_col, c);
          }
          // The first pixel with depth ends this direction, even if it disagrees or was visited;
          // bridging crosses missing pixels only.
          break;
        }
      }
    }
    const uint64_t size = queue.size();
    if (size >= static_cast<uint64_t>(max_size)) continue;
    if (min_extent > 0 && std::max(max_row - min_row + 1, max_col - min_col + 1) >= min_extent) {
      ++stats.kept_by_extent;
      continue;
    }
    // Cleared during the scan, so later seeds see these pixels as missing.
    for (const int64_t p : queue) {
      depth[p] = 0;
      if (normals != nullptr) std::fill(normals + 3 * p, normals + 3 * p + 3, 0.0f);
    }
    ++stats.removed_components;
    stats.removed_pixels += size;
  }
  return stats;
}

// Fills one run after checking its two ends, and leaves the maps untouched unless it returns 0.
// Normals and grey may be null; the ends must have depth and lie count + 1 steps apart.
int FillDepthGap(float* depth, float* normals, const uint8_t* grey, float edge_threshold,
                 int64_t first, int64_t last, int count, int64_t step, float rel_tol) {
  const float a = depth[first];
  const float b = depth[last];
  if (!DepthsAgree(a, b, rel_tol)) return 1;
  if (grey != nullptr && edge_threshold > 0) {
    const float g_first = Grey(grey, first);
    const float g_last = Grey(grey, last);
    for (int k = 1; k <= count; ++k) {
      const float g = Grey(grey, first + k * step);
      // Matching either end is enough, so a brightness step inside the gap passes when each inner
      // pixel resembles one side.
      if (std::min(std::abs(g - g_last), std::abs(g - g_first)) > edge_threshold) return 2;
    }
  }
  // The count missing pixels span count + 1 intervals: from 5 to 7 with count 3 the step is 0.5,
  // giving 5.5, 6 and 6.5.
  const float delta = (b - a) / static_cast<float>(count + 1);
  float value = a;
  for (int k = 1; k <= count; ++k) {
    const int64_t i = first + k * step;
    value += delta;
    depth[i] = value;
    if (normals == nullptr) continue;
    const float t = static_cast<float>(k) / static_cast<float>(count + 1);
    float n[3];
    for (int c = 0; c < 3; ++c) n[c] = (1 - t) * normals[3 * first + c] + t * normals[3 * last + c];
    const float norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int c = 0; c < 3; ++c) {
      // Opposite or zero end normals can blend to almost nothing; the first end's normal then
      // avoids dividing by zero.
      normals[3 * i + c] = norm < 1e-12f ? normals[3 * first + c] : n[c] / norm;
    }
  }
  return 0;
}

// The column pass starts after all rows are done and treats depths filled there as valid ends, so
// the order of the passes affects the result. Each task counts locally and takes the lock once at
// its end.
GapFillStats FillDepthGaps(ThreadPool* pool, float* depth, float* normals, const uint8_t* grey,
                           int width, int height, int max_gap, float edge_threshold,
                           float rel_tol) {
  GapFillStats stats;
  std::mutex mutex;
  const auto add = [&](const GapFillStats& local) {
    std::lock_guard<std::mutex> lock(mutex);
    stats.filled_pixels += local.filled_pixels;
    stats.edge_rejected_gaps += local.edge_rejected_gaps;
  };
  // Gaps whose ends disagree (result 1) appear in neither statistic.
  const auto count = [](GapFillStats* local, int result, int run) {
    if (result == 0) local->filled_pixels += run;
    if (result == 2) ++local->edge_rejected_gaps;
  };
  ParallelForRange(
      pool, height,
      [&](int64_t begin, int64_t end) {
        GapFillStats local;
        for (int64_t row = begin; row < end; ++row) {
          const int64_t base = row * width;
          int run = 0;
          for (int j = 0; j < width; ++j) {
            if (!(depth[base + j] > 0)) {
              ++run;
              continue;
            }
            // The run covers columns j - run to j - 1, so j > run guarantees a left end at j - run
            // - 1. In a row starting with two missing pixels, j = 2 and run = 2 fail the test.
            if (run > 0 && run <= max_gap && j > run) {
              count(&local,
                    FillDepthGap(depth, normals, grey, edge_threshold, base + j - run - 1, base + j,
                                 run, 1, rel_tol),
                    run);
            }
            run = 0;
          }
        }
        add(local);
      },
      64);
  ParallelForRange(
      pool, width,
      [&](int64_t begin, int64_t end) {
        GapFillStats local;
        // One open run length per column of this chunk, which lets the columns be handled while
        // walking the image row by row.
        std::vector<int> runs(end - begin, 0);
        for (int r = 0; r < height; ++r) {
          for (int64_t col = begin; col < end; ++col) {
            int& run = runs[col - begin];
            const int64_t i = static_cast<int64_t>(r) * width + col;
            if (!(depth[i] > 0)) {
              ++run;
              continue;
            }
            if (run > 0 && run <= max_gap && run < r) {
              count(&local,
                    FillDepthGap(depth, normals, grey, edge_threshold,
                                 static_cast<int64_t>(r - run - 1) * width + col, i, run, width,
                                 rel_tol),
                    run);
            }
            run = 0;
          }
        }
        add(local);
      },
      64);
  return stats;
}

// Extends the tangent plane of each usable neighbour to this pixel's viewing ray and averages the
// resulting depths and normals. It only reads the view, so many pixels can be estimated at once.
std::optional<PlaneFitCandidate> EstimatePlaneFitCandidate(const PlaneFitView& view,
                                                           int32_t pixel) {
  if (view.depth[pixel] > 0) return std::nullopt;
  const int row = pixel / view.width;
  const int col = pixel % view.width;
  const float x = (static_cast<float>(col) - view.cx) * view.inv_fx;
  const float y = (static_cast<float>(row) - view.cy) * view.inv_fy;
  const float g = Grey(view.grey, pixel);
  float normal_sum[3] = {0, 0, 0};
  float depth_sum = 0;
  int num_support = 0;
  for (const auto& offset : kPlaneFitNeighbours) {
    const int qrow = row + offset[0];
    const int qcol = col + offset[1];
    if (qrow < 0 || qrow >= view.height || qcol < 0 || qcol >= view.width) continue;
    const int64_t q = static_cast<int64_t>(qrow) * view.width + qcol;
    const float d = view.depth[q];
    if (!(d > 0)) continue;
    if (std::abs(g - Grey(view.grey, q)) > view.edge_threshold) continue;
    const float* n = view.normals + 3 * q;
    // A zero normal means none, so it defines no plane.
    if (n[0] == 0 && n[1] == 0 && n[2] == 0) continue;
    // The plane through the neighbour's point d * (qx, qy, 1) meets the ray z * (x, y, 1) where z
    // * den equals d * (qx * n0 + qy * n1 + n2). A den near zero means the ray runs almost
    // parallel to the plane.
    const float den = n[1] * y + n[0] * x + n[2];
    if (std::abs(den) < 1e-6f) continue;
    const float qx = (static_cast<float>(qcol) - view.cx) * view.inv_fx;
    const float qy = (static_cast<float>(qrow) - view.cy) * view.inv_fy;
    const float z = (qx * n[0] + qy * n[1] + n[2]) * d / den;
    // The extrapolated depth may differ from the neighbour's by up to 2.5 tolerances: at rel_tol
    // 0.01 and d = 4, a z of 4.09 passes and 4.11 does not.
    if (!(z > 0) || !(2.5f * view.rel_tol * std::min(d, z) > std::abs(z - d))) continue;
    for (int c = 0; c < 3; ++c) normal_sum[c] += n[c];
    depth_sum += z;
    ++num_support;
  }
  if (num_support < 3) return std::nullopt;
  PlaneFitCandidate candidate;
  candidate.pixel = pixel;
  candidate.depth = (1.0f / static_cast<float>(num_support)) * depth_sum;
  const float norm = std::sqrt(normal_sum[0] * normal_sum[0] + normal_sum[1] * normal_sum[1] +
                               normal_sum[2] * normal_sum[2]);
  // When the summed normals cancel, the candidate keeps its depth with normal (0, 0, 0), and so
  // supports no neighbour later.
  if (norm > 1e-8f) {
    candidate.nx = normal_sum[0] / norm;
    candidate.ny = normal_sum[1] / norm;
    candidate.nz = normal_sum[2] / norm;
  }
  return candidate;
}

// Alternates a parallel read-only estimate with a serial write, so a round's result does not
// depend on the thread split. Normals and grey are read without a null check and must be given, as
// must nonzero focal lengths.
void FillDepthByPlaneFit(float* depth, float* normals, const uint8_t* grey, int width, int height,
                         float fx, float fy, float cx, float cy, int iterations,
                         float edge_threshold, float rel_tol, ThreadPool* pool) {
  if (iterations <= 0 || width <= 0 || height <= 0) return;
  // Holds pointers to the live maps, so each round sees what the previous one wrote.
  const PlaneFitView view{depth,     normals, grey, width,          height, 1.0f / fx,
                          1.0f / fy, cx,      cy,   edge_threshold, rel_tol};
  std::vector<int32_t> front;
  std::vector<uint8_t> in_front(static_cast<size_t>(width) * height, 0);
  for (int round = 0; round < iterations; ++round) {
    std::vector<PlaneFitCandidate> candidates;
    std::mutex mutex;
    const auto consider = [&](int64_t begin, int64_t end, bool rows) {
      std::vector<PlaneFitCandidate> local;
      for (int64_t k = begin; k < end; ++k) {
        if (rows) {
          for (int col = 0; col < width; ++col) {
            const auto c = EstimatePlaneFitCandidate(view, static_cast<int32_t>(k * width + col));
            if (c) local.push_back(*c);
          }
        } else {
          const auto c = EstimatePlaneFitCandidate(view, front[k]);
          if (c) local.push_back(*c);
        }
      }
      // Tasks append in any order, which is harmless: a pixel is estimated once per round and so
      // has at most one candidate.
      std::lock_guard<std::mutex> lock(mutex);
      candidates.insert(candidates.end(), local.begin(), local.end());
    };
    if (round == 0) {
      ParallelForRange(
          pool, height, [&](int64_t b, int64_t e) { consider(b, e, true); }, 64);
    } else {
      ParallelForRange(
          pool, static_cast<int64_t>(front.size()),
          [&](int64_t b, int64_t e) { consider(b, e, false); }, 4096);
    }
    // Without a new depth no neighbourhood has changed, so further rounds would find nothing
    // either.
    if (candidates.empty()) return;
    for (const PlaneFitCandidate& c : candidates) {
      depth[c.pixel] = c.depth;
      normals[3 * c.pixel] = c.nx;
      normals[3 * c.pixel + 1] = c.ny;
      normals[3 * c.pixel + 2] = c.nz;
    }
    front.clear();
    for (const PlaneFitCandidate& c : candidates) {
      const int row = c.pixel / width;
      const int col = c.pixel % width;
      for (const auto& offset : kPlaneFitNeighbours) {
        const int r = row + offset[0];
        const int s = col + offset[1];
        if (r < 0 || r >= height || s < 0 || s >= width) continue;
        const int32_t q = r * width + s;
        // An estimate depends only on the eight neighbours, so only holes beside new depth need
        // another try. The flag keeps a hole shared by several candidates from entering twice.
        if (depth[q] > 0 || in_front[q]) continue;
        in_front[q] = 1;
        front.push_back(q);
      }
    }
    // Resets just the flags that were set instead of clearing the whole image each round.
    for (const int32_t q : front) in_front[q] = 0;
  }
}

}  // namespace sfmkit::mvs
