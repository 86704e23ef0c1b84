// CPU clean-up of one full-resolution depth and normal map of the
// patch-match run, in place: speckle removal deletes small isolated patches
// of depth, gap filling closes short runs of missing depth along rows and
// columns by linear interpolation, and plane-fit filling grows depth into
// holes from the tangent planes of neighbouring pixels.
//
// Buffers belong to the caller and cover one W x H image, pixel i = row * W
// + col: depth W * H floats (> 0 a depth, anything else none; the filters
// write 0), normals 3 floats per pixel (x, y, z; (0, 0, 0) none), grey one
// byte per pixel compared as byte * 0.003921569. Two depths a and b agree at
// a tolerance t when min(a, b) * t > |a - b|.
//
// Whole-image passes split their rows or columns over the pool with
// ParallelForRange; tasks write disjoint pixels. Errors of pool tasks reach
// the caller after every task of the call has ended. The speckle filter's
// argument checks are throwing checks, reached only when it would run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sfmkit/util/threading.h"

namespace sfmkit::mvs {

struct SpeckleStats {
  uint64_t removed_components = 0;
  uint64_t removed_pixels = 0;
  uint64_t kept_by_extent = 0;
};

struct GapFillStats {
  uint64_t filled_pixels = 0;
  uint64_t edge_rejected_gaps = 0;
};

struct PlaneFitCandidate {
  int32_t pixel = 0;
  float depth = 0;
  float nx = 0;
  float ny = 0;
  float nz = 0;
};

// Runs task(begin, end) over [0, n): on the calling thread without a pool or
// when fewer than two chunks of `grain` fit (at most one per pool thread);
// otherwise as that many contiguous pool tasks of ceil(n / chunks) items,
// waited for together; the first failed task's error is then rethrown.
void ParallelForRange(ThreadPool* pool, int64_t n,
                      const std::function<void(int64_t, int64_t)>& task, int64_t grain);

// Removes connected patches of agreeing depth (rel_tol) smaller than
// max_size pixels, unless their bounding box spans min_extent (> 0) rows or
// columns. connectivity 4 or 8; with bridge 1 one missing pixel between two
// depths is stepped over. Nothing happens (and nothing is checked) when
// max_size <= 1 or the image is empty.
SpeckleStats RemoveDepthSpeckles(float* depth, float* normals, int width, int height, float rel_tol,
                                 int max_size, int connectivity, int bridge, int min_extent);

// Fills the `count` missing pixels between the valid ends first and last
// (step 1 along a row, W along a column) linearly in depth and normal.
// Returns 0 when filled, 1 when the ends disagree (rel_tol), 2 when an inner
// pixel's brightness differs from both ends by more than edge_threshold
// (only with grey and edge_threshold > 0).
int FillDepthGap(float* depth, float* normals, const uint8_t* grey, float edge_threshold,
                 int64_t first, int64_t last, int count, int64_t step, float rel_tol);

// Row pass, then column pass, filling runs of at most max_gap missing pixels
// enclosed by depths; runs touching a border stay open.
GapFillStats FillDepthGaps(ThreadPool* pool, float* depth, float* normals, const uint8_t* grey,
                           int width, int height, int max_gap, float edge_threshold, float rel_tol);

// The plane-fit fill of one hole pixel from its eight neighbours, or nothing
// (pixel has depth, or fewer than three neighbours support one depth).
struct PlaneFitView {
  const float* depth;
  const float* normals;
  const uint8_t* grey;
  int width;
  int height;
  float inv_fx;
  float inv_fy;
  float cx;
  float cy;
  float edge_threshold;
  float rel_tol;
};
std::optional<PlaneFitCandidate> EstimatePlaneFitCandidate(const PlaneFitView& view, int32_t pixel);

// Grows depth into holes for `iterations` rounds: round 1 considers every
// pixel, later rounds the empty neighbours of the pixels just filled; all
// candidates of a round are computed from the maps as they were before it.
// cx, cy are the principal point minus 0.5.
void FillDepthByPlaneFit(float* depth, float* normals, const uint8_t* grey, int width, int height,
                         float fx, float fy, float cx, float cy, int iterations,
                         float edge_threshold, float rel_tol, ThreadPool* pool);

}  // namespace sfmkit::mvs
