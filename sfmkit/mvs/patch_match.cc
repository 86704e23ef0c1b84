/*
 * Computes depth and normal maps for a set of images by patch match on GPUs through Vulkan.
 * PatchMatchController reads the workspace and problem list, then runs a photometric pass and at
 * least one further pass, queueing one task per problem on a pool with one worker per GPU. A task
 * loads its inputs, lets PatchMatchProblemRunner solve from the coarsest level to the finest, and
 * hands the maps to a background write. The free upsampling functions carry one level's result to
 * the next. Passes exchange maps as files in the stereo folder, so a pass must finish its writes
 * before the next begins.
 */
#include "sfmkit/mvs/patch_match.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "sfmkit/mvs/delaunay.h"
#include "sfmkit/mvs/depth_map_filter.h"
#include "sfmkit/mvs/scale_aware_sampling.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit::mvs {
namespace {

constexpr float kByteToUnit = 1.0f / 255.0f;

// The four coarse neighbours of a fine pixel and their bilinear weights.
struct CoarseSample {
  // Offset of the neighbour in a row-major coarse map, row * prev_w + col. At a border the same
  // pixel can appear more than once among the four.
  int64_t index[4];
  float weight[4];
  int col[4];
  int row[4];
};

// Left/right (or top/bottom) neighbour and the weight of the second.
void SampleAxis(float u, int size, int* first, int* second, float* weight) {
  // Callers pass coordinates in which integers are pixel centres, so u can reach slightly below 0
  // or above size - 1. With size 4, u = -0.25 gives first = second = 0 and weight 0, while u =
  // 3.25 gives first = second = 3 and weight 1. Both indices therefore stay inside the axis and
  // the border value is repeated.
  const int x0 = static_cast<int>(std::floor(u));
  if (x0 + 1 < size) {
    *second = x0 + 1;
    *weight = x0 < 0 ? 0.0f : u - static_cast<float>(x0);
  } else {
    *second = size - 1;
    *weight = 1.0f;
  }
  *first = std::max(x0, 0);
}

CoarseSample SampleCoarse(int x, int y, float scale_x, float scale_y, int prev_w, int prev_h) {
  // Maps pixel centre to pixel centre: the half is added before scaling and taken off after it.
  // Going from width 4 to width 8 (scale 0.5), x = 3 gives u = 3.5 * 0.5 - 0.5 = 1.25, so columns
  // 1 and 2 get weights 0.75 and 0.25. Without the halves the result would be shifted against the
  // image.
  const float u = (static_cast<float>(x) + 0.5f) * scale_x - 0.5f;
  const float v = (static_cast<float>(y) + 0.5f) * scale_y - 0.5f;
  int x0, x1, y0, y1;
  float a, b;
  SampleAxis(u, prev_w, &x0, &x1, &a);
  SampleAxis(v, prev_h, &y0, &y1, &b);
  CoarseSample s;
  const int cols[4] = {x0, x1, x0, x1};
  const int rows[4] = {y0, y0, y1, y1};
  // The order matches cols and rows above: top left, top right, bottom left, bottom right. The
  // four weights sum to 1.
  const float weights[4] = {(1 - a) * (1 - b), a * (1 - b), (1 - a) * b, a * b};
  for (int k = 0; k < 4; ++k) {
    s.col[k] = cols[k];
    s.row[k] = rows[k];
    s.index[k] = static_cast<int64_t>(rows[k]) * prev_w + cols[k];
    s.weight[k] = weights[k];
  }
  return s;
}

// Rows cut into min(threads, h / 64) blocks, one pool task each.
void ForEachRowBlock(ThreadPool* pool, int h, const std::function<void(int64_t, int64_t)>& rows) {
  // The callback gets a half-open row range. The callers here write only to output rows inside
  // their range, which is why they share one output vector without a lock.
  ParallelForRange(pool, h, rows, 64);
}

float SquaredNorm(const float* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// What both joint bilateral upsamplers share: the sampling scales and the
// guide's range weight.
struct JointBilateral {
  // Keeps the two guide pointers without copying, so both grey images must outlive this object.
  // The coarse guide has prev_w * prev_h bytes and the fine one w * h, both row-major without
  // padding.
  JointBilateral(int prev_w, int prev_h, int w, int h, const uint8_t* prev_guide,
                 const uint8_t* guide, const PatchMatchOptions& options)
      : prev_w(prev_w),
        prev_h(prev_h),
        w(w),
        scale_x(static_cast<float>(prev_w) / static_cast<float>(w)),
        scale_y(static_cast<float>(prev_h) / static_cast<float>(h)),
        inv_two_s2(1.0f / (2 * static_cast<float>(options.upsample_sigma_color) *
                           static_cast<float>(options.upsample_sigma_color))),
        min_weight(static_cast<float>(options.upsample_min_weight)),
        prev_guide(prev_guide),
        guide(guide) {}
  CoarseSample Sample(int x, int64_t y) const {
    return SampleCoarse(x, static_cast<int>(y), scale_x, scale_y, prev_w, prev_h);
  }
  // Range weight of coarse pixel n for fine pixel (x, y), times `bilinear`.
  float Weight(int x, int64_t y, int64_t n, float bilinear) const {
    // Both grey values are brought to 0..1 first, so upsample_sigma_color is measured on that
    // scale. With a sigma of 0.1, inv_two_s2 is 50 and a grey difference of 0.1 scales the
    // bilinear weight by exp(-0.5), about 0.61.
    const float diff = guide[x + y * w] * kByteToUnit - prev_guide[n] * kByteToUnit;
    return std::exp(-(diff * diff) * inv_two_s2) * bilinear;
  }
  int prev_w, prev_h, w;
  float scale_x, scale_y, inv_two_s2, min_weight;
  const uint8_t* prev_guide;
  const uint8_t* guide;
};

}  // namespace

// Gives each fine pixel a depth from its four coarse neighbours, weighted by distance and by
// likeness in the guide image. Where the neighbours have normals, their planes are blended and cut
// with the pixel's viewing ray, which keeps slanted surfaces slanted; otherwise the weighted mean
// depth is used. A pixel without enough support, or lying across a depth jump, stays 0, the value
// for no depth. fx, fy, cx and cy belong to the fine image.
std::vector<float> UpsampleDepthJointBilateral(const std::vector<float>& depth,
                                               const std::vector<float>& normals, int prev_w,
                                               int prev_h, int w, int h, const uint8_t* prev_guide,
                                               const uint8_t* guide, float fx, float fy, float cx,
                                               float cy, const PatchMatchOptions& options,
                                               ThreadPool* pool) {
  std::vector<float> out(static_cast<size_t>(w) * h, 0.0f);
  const JointBilateral jb(prev_w, prev_h, w, h, prev_guide, guide, options);
  const float scale_x = jb.scale_x;
  const float min_weight = jb.min_weight;
  const float max_ratio = static_cast<float>(options.upsample_max_depth_ratio);
  const float cfx = scale_x * fx, cfy = scale_x * fy, ccx = scale_x * cx, ccy = scale_x * cy;
  ForEachRowBlock(pool, h, [&](int64_t begin, int64_t end) {
    for (int64_t y = begin; y < end; ++y) {
      for (int x = 0; x < w; ++x) {
        const CoarseSample n = jb.Sample(x, y);
        float weight_sum = 0, depth_sum = 0, plane_sum = 0;
        float m[3] = {0, 0, 0};
        float d_min = 0, d_max = 0;
        bool any = false;
        // Holds the usable neighbour depths, packed at the front, for the agreement test further
        // down.
        std::array<float, 4> valid{};
        int num_valid = 0;
        for (int k = 0; k < 4; ++k) {
          const float d = depth[n.index[k]];
          // The negated form also skips NaN, which d <= 0 would let through.
          if (!(d > 0)) continue;
          const float wn = jb.Weight(x, y, n.index[k], n.weight[k]);
          // The depth is recorded whatever its weight, so a neighbour with weight near 0 still
          // takes part in both depth ratio tests.
          valid[num_valid++] = d;
          d_min = any ? std::min(d_min, d) : d;
          d_max = any ? std::max(d_max, d) : d;
          any = true;
          weight_sum += wn;
          depth_sum += wn * d;
          const float* mn = &normals[3 * n.index[k]];
          // A neighbour without a normal still counts towards the mean depth but adds nothing to
          // the blended plane. m and plane_sum must cover the same neighbours, or the plane
          // equation below would not hold.
          if (SquaredNorm(mn) > 1e-8f) {
            const float X[3] = {d * (static_cast<float>(n.col[k]) + 0.5f - ccx) / cfx,
                                d * (static_cast<float>(n.row[k]) + 0.5f - ccy) / cfy, d};
            for (int c = 0; c < 3; ++c) m[c] += wn * mn[c];
            // The dot product of normal and point is the offset of that neighbour's plane, so the
            // sums describe one weighted plane m * X = plane_sum.
            plane_sum += wn * (mn[0] * X[0] + mn[1] * X[1] + mn[2] * X[2]);
          }
        }
        // weight_sum falls when neighbours are missing or their grey values differ from this
        // pixel's. Skipping leaves the 0 that out was filled with.
        if (!any || weight_sum < min_weight) continue;
        // Neighbours this far apart lie on different surfaces, and a blend would invent a depth
        // between them. With a ratio of 1.5, depths 2 and 4 are refused because 4 > 3.
        if (d_max > max_ratio * d_min) continue;
        const float mean = depth_sum / weight_sum;
        float result = mean;
        if (SquaredNorm(m) >= 1e-12f) {
          // The dot product of the pixel's ray at depth 1 with the blended normal. A point at
          // depth z on the ray meets the plane when z * c = plane_sum. Four normals (0, 0, -1) at
          // depth 2 with total weight W give c = -W and plane_sum = -2W, hence a depth of 2.
          const float c = ((static_cast<float>(x) + 0.5f - cx) / fx) * m[0] +
                          ((static_cast<float>(y) + 0.5f - cy) / fy) * m[1] + m[2];
          // A ray almost parallel to the plane would make the division blow up, so the mean is
          // kept.
          if (std::abs(c) >= 1e-6f) {
            const float plane = plane_sum / c;
            bool agrees = plane > 0;
            // The plane depth must be positive and within max_ratio of every usable neighbour. A
            // steep plane can hit the ray far from the data it came from; the mean is used then.
            for (int k = 0; k < num_valid && agrees; ++k) {
              agrees = std::max(plane, valid[k]) <= max_ratio * std::min(plane, valid[k]);
            }
            if (agrees) result = plane;
          }
        }
        out[static_cast<size_t>(y) * w + x] = result;
      }
    }
  });
  return out;
}

// Blends the coarse normals with the same weights as the depth upsampler and scales the sum back
// to unit length. Output pixels stay (0, 0, 0) when support is weak or the normals disagree. Depth
// is not consulted, so a pixel can end up with a normal and no depth, or the reverse.
std::vector<float> UpsampleNormalsJointBilateral(const std::vector<float>& normals, int prev_w,
                                                 int prev_h, int w, int h,
                                                 const uint8_t* prev_guide, const uint8_t* guide,
                                                 const PatchMatchOptions& options,
                                                 ThreadPool* pool) {
  std::vector<float> out(static_cast<size_t>(w) * h * 3, 0.0f);
  const JointBilateral jb(prev_w, prev_h, w, h, prev_guide, guide, options);
  const float min_weight = jb.min_weight;
  const float coherence = static_cast<float>(options.upsample_min_normal_coherence);
  ForEachRowBlock(pool, h, [&](int64_t begin, int64_t end) {
    for (int64_t y = begin; y < end; ++y) {
      for (int x = 0; x < w; ++x) {
        const CoarseSample n = jb.Sample(x, y);
        float m[3] = {0, 0, 0};
        float weight_sum = 0;
        for (int k = 0; k < 4; ++k) {
          const float* mn = &normals[3 * n.index[k]];
          // Zero normals mark pixels without a result. They add nothing to weight_sum either, so
          // they don't dilute the coherence test below.
          if (!(SquaredNorm(mn) > 1e-8f)) continue;
          const float wn = jb.Weight(x, y, n.index[k], n.weight[k]);
          for (int c = 0; c < 3; ++c) m[c] += wn * mn[c];
          weight_sum += wn;
        }
        const float norm = std::sqrt(SquaredNorm(m));
        // For unit normals, norm / weight_sum is 1 when they are parallel and shrinks as they
        // spread: two perpendicular ones of equal weight give about 0.71. Below the coherence
        // limit the mean direction means little. The norm > 0 test guards the division when the
        // normals cancel out.
        if (weight_sum >= min_weight && norm > 0 && norm >= weight_sum * coherence) {
          float* o = &out[3 * (static_cast<size_t>(y) * w + x)];
          for (int c = 0; c < 3; ++c) o[c] = m[c] / norm;
        }
      }
    }
  });
  return out;
}

// Plain bilinear upsampling with no guide and no test for missing values: a 0 in the input is
// blended like other numbers. Run uses it for the coarse cost map.
std::vector<float> UpsampleBilinear(const std::vector<float>& values, int prev_w, int prev_h, int w,
                                    int h, ThreadPool* pool) {
  std::vector<float> out(static_cast<size_t>(w) * h, 0.0f);
  const float scale_x = static_cast<float>(prev_w) / static_cast<float>(w);
  const float scale_y = static_cast<float>(prev_h) / static_cast<float>(h);
  // Clamping both indices repeats the border value. Past the last centre i0 and i1 are the same
  // pixel, so the fractional weight no longer matters there.
  const auto axis = [](float u, int size, int* i0, int* i1, float* weight) {
    const int f = static_cast<int>(std::floor(u));
    *weight = f < 0 ? 0.0f : u - static_cast<float>(f);
    *i0 = std::clamp(f, 0, size - 1);
    *i1 = std::clamp(f + 1, 0, size - 1);
  };
  ForEachRowBlock(pool, h, [&](int64_t begin, int64_t end) {
    for (int64_t y = begin; y < end; ++y) {
      int y0, y1;
      float b;
      axis((static_cast<float>(y) + 0.5f) * scale_y - 0.5f, prev_h, &y0, &y1, &b);
      for (int x = 0; x < w; ++x) {
        int x0, x1;
        float a;
        axis((static_cast<float>(x) + 0.5f) * scale_x - 0.5f, prev_w, &x0, &x1, &a);
        const float tl = values[static_cast<size_t>(y0) * prev_w + x0];
        const float tr = values[static_cast<size_t>(y0) * prev_w + x1];
        const float bl = values[static_cast<size_t>(y1) * prev_w + x0];
        const float br = values[static_cast<size_t>(y1) * prev_w + x1];
        out[static_cast<size_t>(y) * w + x] =
            ((1 - a) * tl + a * tr) * (1 - b) + ((1 - a) * bl + a * br) * b;
      }
    }
  });
  return out;
}

// Builds a dense prior from the pixels with a low matching cost. The cheapest pixel of each grid
// cell becomes a seed, the seeds are triangulated in the image, and each accepted triangle is
// filled with interpolated depth and its plane normal. Returns false, leaving both outputs
// untouched, when there are fewer than three seeds. Pixels outside the accepted triangles hold 0.
bool BuildConfidentPrior(const std::vector<float>& depth, const std::vector<float>& /*normals*/,
                         const std::vector<float>& costs, int w, int h, float fx, float fy,
                         float cx, float cy, const PatchMatchOptions& options,
                         std::vector<float>* prior_depth, std::vector<float>* prior_normals) {
  // Values below 2 turn thinning off: each pixel is then its own cell and all confident pixels
  // become seeds.
  const int grid = options.confident_prior_grid >= 2 ? options.confident_prior_grid : 1;
  // Rounds up so that a partial cell at the right or bottom edge gets a slot: a width of 10 with a
  // grid of 4 gives 3 cells.
  const int cells_x = (w + grid - 1) / grid;
  const int cells_y = (h + grid - 1) / grid;
  const float max_cost = static_cast<float>(options.confident_prior_max_cost);
  // Holds a pixel index per cell, -1 while the cell has no confident pixel.
  std::vector<int64_t> seed(static_cast<size_t>(cells_x) * cells_y, -1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int64_t i = static_cast<int64_t>(y) * w + x;
      // Written with negations so that a NaN depth or cost is rejected too.
      if (!(depth[i] > 0) || !(costs[i] < max_cost)) continue;
      int64_t& kept = seed[static_cast<size_t>(y / grid) * cells_x + x / grid];
      // The strict comparison keeps the first pixel in scan order when costs tie, so the choice is
      // repeatable.
      if (kept < 0 || costs[i] < costs[kept]) kept = i;
    }
  }
  std::vector<std::pair<double, double>> points;
  std::vector<double> depths;
  for (const int64_t i : seed) {
    if (i < 0) continue;
    // Seeds sit at pixel centres, matching the + 0.5 used for the query points below. points and
    // depths must grow together, since triangle vertices index both.
    points.emplace_back(static_cast<double>(i % w) + 0.5, static_cast<double>(i / w) + 0.5);
    depths.push_back(depth[i]);
  }
  if (points.size() < 3) return false;
  const std::vector<std::array<int, 3>> triangles = DelaunayTriangles2D(points);
  prior_depth->assign(static_cast<size_t>(w) * h, 0.0f);
  prior_normals->assign(static_cast<size_t>(w) * h * 3, 0.0f);
  const double max_ratio = options.delaunay_max_depth_ratio;
  for (const auto& t : triangles) {
    bool inside = true;
    // Vertices that do not refer to a seed are ignored before they are used as indices.
    for (const int v : t) inside = inside && v >= 0 && v < static_cast<int>(points.size());
    if (!inside) continue;
    const double x0 = points[t[0]].first, y0 = points[t[0]].second, d0 = depths[t[0]];
    const double x1 = points[t[1]].first, y1 = points[t[1]].second, d1 = depths[t[1]];
    const double x2 = points[t[2]].first, y2 = points[t[2]].second, d2 = depths[t[2]];
    const double d_lo = std::min({d0, d1, d2}), d_hi = std::max({d0, d1, d2});
    // A triangle spanning a depth jump would lay a false surface between foreground and
    // background. A ratio of 0 or less turns this test off.
    if (max_ratio > 0 && (d_lo <= 0 || d_hi > max_ratio * d_lo)) continue;
    // The cross product is twice the triangle's area, hence the factor 2 on the limit. Slivers
    // give unstable normals.
    if (std::abs((y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0)) <
        2 * options.delaunay_min_triangle_area) {
      continue;
    }
    double P[3][3];
    const double xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, ds[3] = {d0, d1, d2};
    for (int k = 0; k < 3; ++k) {
      // Lifts each seed from pixel position and depth to a point in camera space, so the normal
      // below is that of the real surface and not of the image triangle.
      P[k][0] = ds[k] * (xs[k] - cx) / fx;
      P[k][1] = ds[k] * (ys[k] - cy) / fy;
      P[k][2] = ds[k];
    }
    const double e1[3] = {P[1][0] - P[0][0], P[1][1] - P[0][1], P[1][2] - P[0][2]};
    const double e2[3] = {P[2][0] - P[0][0], P[2][1] - P[0][1], P[2][2] - P[0][2]};
    double nrm[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                     e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
    // Guards the division that follows when the three points are nearly on one line in space.
    if (len < 1e-12) continue;
    for (double& c : nrm) c /= len;
    // The sign of the cross product depends on the vertex order. Flipping to a z that is not
    // positive makes the normals point towards the camera, which looks along +z.
    if (nrm[2] > 0) {
      for (double& c : nrm) c = -c;
    }
    // Bounding box of the triangle, clamped to the image. Rounding outwards may include pixels
    // that don't belong to it; the barycentric test drops them.
    const int col0 = std::max(0, static_cast<int>(std::floor(std::min({x0, x1, x2}))));
    const int col1 = std::min(static_cast<int>(std::ceil(std::max({x0, x1, x2}))), w - 1);
    const int row0 = std::max(0, static_cast<int>(std::floor(std::min({y0, y1, y2}))));
    const int row1 = std::min(static_cast<int>(std::ceil(std::max({y0, y1, y2}))), h - 1);
    // Twice the signed area. Its sign follows the vertex order and cancels in l0 and l1, so both
    // orientations work.
    const double D = (x2 - x1) * (y0 - y2) + (x0 - x2) * (y1 - y2);
    if (std::abs(D) < 1e-10) continue;
    for (int py = row0; py <= row1; ++py) {
      for (int px = col0; px <= col1; ++px) {
        const double qx = px + 0.5, qy = py + 0.5;
        const double l0 = ((y1 - y2) * (qx - x2) + (x2 - x1) * (qy - y2)) / D;
        const double l1 = ((y2 - y0) * (qx - x2) + (x0 - x2) * (qy - y2)) / D;
        const double l2 = 1 - l0 - l1;
        // The small tolerance keeps pixel centres that lie exactly on an edge. Such a pixel may
        // pass in two neighbouring triangles; the later one overwrites the earlier.
        if (l0 < -1e-6 || l1 < -1e-6 || l2 < -1e-6) continue;
        // Interpolates depth linearly across the image, so at a seed it equals the seed's depth.
        // The normal, in contrast, is constant over the triangle.
        const float d = static_cast<float>(l0 * d0 + l1 * d1 + l2 * d2);
        if (!(d > 0)) continue;
        const size_t i = static_cast<size_t>(py) * w + px;
        (*prior_depth)[i] = d;
        for (int c = 0; c < 3; ++c) (*prior_normals)[3 * i + c] = static_cast<float>(nrm[c]);
      }
    }
  }
  // True means the outputs were allocated and filled as far as possible. If every triangle was
  // refused, they are all zero.
  return true;
}

// ---------------------------------------------------------------------------
// Problem run.

PatchMatchProblemRunner::~PatchMatchProblemRunner() {
  // The context belongs to the caller and may be reused for the next problem, so only the level is
  // released. This covers the last level, which Run keeps, and a Run that ended in an exception. A
  // destructor must not let an exception out, so a failure is logged.
  if (vulkan_context_ == nullptr) return;
  try {
    vulkan_context_->ReleaseLevel();
  } catch (const std::exception& error) {
    LOG(ERROR) << "Releasing the patch match level failed: " << error.what();
  }
}

// Returns width and height for each level, coarsest first. It rescales an Image built without a
// bitmap, so the rounding is that of Image::Rescale and no pixels are touched. With three levels
// the factors are 1/4, 1/2 and the unchanged full size.
std::vector<std::pair<size_t, size_t>> PatchMatchProblemRunner::LevelSizes(const Image& ref,
                                                                           int num_levels) {
  std::vector<std::pair<size_t, size_t>> sizes;
  for (int i = 0; i < num_levels; ++i) {
    Image image(ref.GetPath(), ref.GetWidth(), ref.GetHeight(), ref.GetK(), ref.GetR(), ref.GetT());
    if (i < num_levels - 1) {
      image.Rescale(1.0f / std::pow(2.0f, static_cast<float>(num_levels - 1 - i)));
    }
    sizes.emplace_back(image.GetWidth(), image.GetHeight());
  }
  return sizes;
}

// Gives different random seeds to levels and passes: level 2 with offset 3 gives 2 + 3 * 31 = 95.
// Two pairs can't collide while level stays within 0..30. The sum is unsigned because signed
// overflow would be undefined.
int32_t PatchMatchProblemRunner::LevelSeed(int level, int seed_offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(level) +
                              static_cast<uint32_t>(seed_offset) * 31u);
}

// Tests the options and inputs before any GPU work, so that Run can index images and maps without
// further checks.
void PatchMatchProblemRunner::Check() const {
  THROW_CHECK(options_.Check());
  THROW_CHECK(!options_.gpu_index.empty());
  const std::vector<int> gpu_indices = CSVToVector<int>(options_.gpu_index);
  // One runner drives one device; the controller hands it a single index. A value of -1 is
  // accepted as well.
  THROW_CHECK(gpu_indices.size() == 1);
  THROW_CHECK(gpu_indices[0] >= -1);
  THROW_CHECK_NOTNULL(problem_.images);
  // The map vectors are indexed by image, like images, so they need the same length even if most
  // entries are empty.
  if (options_.geom_consistency) {
    THROW_CHECK_NOTNULL(problem_.depth_maps);
    THROW_CHECK_NOTNULL(problem_.normal_maps);
    THROW_CHECK(problem_.depth_maps->size() == problem_.images->size());
    THROW_CHECK(problem_.normal_maps->size() == problem_.images->size());
  }
  THROW_CHECK(problem_.src_image_idxs.size() > 0);
  std::set<int> unique_image_idxs(problem_.src_image_idxs.begin(), problem_.src_image_idxs.end());
  unique_image_idxs.insert(problem_.ref_image_idx);
  // Holds only if the sources are distinct and don't include the reference. Sources {1, 2, 2} with
  // reference 0 give 4 on the left and 3 on the right, and fail.
  THROW_CHECK(problem_.src_image_idxs.size() + 1 == unique_image_idxs.size());
  for (const int image_idx : unique_image_idxs) {
    THROW_CHECK(image_idx >= 0);
    THROW_CHECK(image_idx < static_cast<int>(problem_.images->size()));
    const Image& image = problem_.images->at(image_idx);
    THROW_CHECK(image.GetBitmap().Width() > 0);
    THROW_CHECK(image.GetBitmap().Height() > 0);
    THROW_CHECK(image.GetBitmap().IsGrey());
    THROW_CHECK(image.GetWidth() == static_cast<size_t>(image.GetBitmap().Width()));
    THROW_CHECK(image.GetHeight() == static_cast<size_t>(image.GetBitmap().Height()));
    // K is row-major: indices 1, 3, 6 and 7 must be 0 and index 8 must be 1. Later steps read just
    // 0, 4, 2 and 5 as fx, fy, cx and cy, so skew would be lost silently.
    THROW_CHECK(std::abs(image.GetK()[1] - 0.0f) < 1e-6f);
    THROW_CHECK(std::abs(image.GetK()[3] - 0.0f) < 1e-6f);
    THROW_CHECK(std::abs(image.GetK()[6] - 0.0f) < 1e-6f);
    THROW_CHECK(std::abs(image.GetK()[7] - 0.0f) < 1e-6f);
    THROW_CHECK(std::abs(image.GetK()[8] - 1.0f) < 1e-6f);
    if (options_.geom_consistency) {
      THROW_CHECK(image_idx < static_cast<int>(problem_.depth_maps->size()));
      const DepthMap& depth_map = problem_.depth_maps->at(image_idx);
      THROW_CHECK(image.GetWidth() == depth_map.GetWidth());
      THROW_CHECK(image.GetHeight() == depth_map.GetHeight());
    }
  }
  // A normal map is required for the reference alone, while depth maps are required for the
  // sources too.
  if (options_.geom_consistency) {
    const Image& ref_image = problem_.images->at(problem_.ref_image_idx);
    const NormalMap& ref_normal_map = problem_.normal_maps->at(problem_.ref_image_idx);
    THROW_CHECK(ref_image.GetWidth() == ref_normal_map.GetWidth());
    THROW_CHECK(ref_image.GetHeight() == ref_normal_map.GetHeight());
  }
}

// Solves the problem level by level and leaves the result in depth_map_ and normal_map_. Each
// level is uploaded, started from the previous level's upsampled result, and run; the finest level
// is then cleaned up on the CPU. vulkan_context_ must be set beforehand, whereas thread_pool_ and
// bitmap_cache_ may be null.
void PatchMatchProblemRunner::Run() {
  Check();
  THROW_CHECK_NOTNULL(vulkan_context_);
  // A geometric run starts from full-size maps on disk, so it uses a single level. Two
  // sub-resolution levels give num_levels = 3.
  const bool multi_level = !options_.geom_consistency && options_.num_sub_resolution_levels >= 1;
  const int num_levels = multi_level ? options_.num_sub_resolution_levels + 1 : 1;
  const bool fallback = multi_level && options_.post_coarse_fallback_min_consistent > 0;
  PatchMatchVulkan& context = *vulkan_context_;
  context.Bind(options_);
  std::unique_ptr<ThreadPool> private_pool;
  ThreadPool* pool = thread_pool_;
  if (pool == nullptr) {
    // private_pool owns the threads for the length of this call when the caller gave no pool.
    private_pool = std::make_unique<ThreadPool>(GetEffectiveNumThreads(options_.num_threads));
    pool = private_pool.get();
  }

  const int ref_idx = problem_.ref_image_idx;
  // One set of images per coarse level. The finest level has no copy and uses problem_.images
  // directly.
  std::vector<std::vector<Image>> level_images(num_levels - 1);
  if (num_levels > 1) {
    for (auto& images : level_images) {
      images.reserve(problem_.images->size());
      // Copies every image's camera without its bitmap, so that indices mean the same at all
      // levels. Only the reference and the sources are rescaled below.
      for (const Image& image : *problem_.images) {
        images.emplace_back(image.GetPath(), image.GetWidth(), image.GetHeight(), image.GetK(),
                            image.GetR(), image.GetT());
      }
    }
    std::vector<int> involved = {ref_idx};
    involved.insert(involved.end(), problem_.src_image_idxs.begin(), problem_.src_image_idxs.end());
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < num_levels - 1; ++i) {
      // With three levels, level 0 gets power 2 and factor 1/4, and level 1 gets power 1 and
      // factor 1/2.
      const int power = num_levels - 1 - i;
      const float factor = 1.0f / std::pow(2.0f, static_cast<float>(power));
      for (const int index : involved) {
        tasks.push_back(pool->AddTask([this, &level_images, i, power, factor, index] {
          const Image& source = problem_.images->at(index);
          Image& target = level_images[i][index];
          if (source.GetBitmap().IsEmpty()) {
            target.Rescale(factor);
          } else if (bitmap_cache_ != nullptr) {
            // Index and power identify the scaled bitmap, so problems that use the same image can
            // share it. The shared pointer keeps the bitmap alive until the call below is done,
            // whatever the cache does meanwhile.
            const std::shared_ptr<const Bitmap> bitmap =
                bitmap_cache_->Get(index, power, source.GetBitmap(), factor);
            target.RescaleWithBitmap(*bitmap, factor);
          } else {
            target.SetBitmap(source.GetBitmap());
            target.Rescale(factor);
          }
        }));
      }
    }
    // Waits for all tasks before asking for results. get() may throw, and unwinding would destroy
    // level_images while other tasks still write to it.
    for (auto& task : tasks) task.wait();
    for (auto& task : tasks) task.get();
  }
  const auto images_of = [&](int level) -> std::vector<Image>* {
    return level < num_levels - 1 ? &level_images[level] : problem_.images;
  };

  std::vector<float> prev_depth, prev_normals, coarse_cost;
  int prev_w = 0, prev_h = 0;
  std::vector<float> prior_depth, prior_normals;
  std::vector<float> fallback_depth, fallback_normal;
  bool has_prior = false;
  for (int level = 0; level < num_levels; ++level) {
    // The copy differs from problem_ only in the images it points to; source and reference indices
    // stay valid at each level.
    PatchMatchProblem level_problem = problem_;
    level_problem.images = images_of(level);
    context.problem_ = level_problem;
    context.num_src_images_ = problem_.src_image_idxs.size();
    context.UploadReferenceImage();
    context.UploadSourceImages();
    context.UploadCameras();
    context.AllocateWorkspace();
    const Image& ref = images_of(level)->at(ref_idx);
    // Intrinsics of this level, taken from the rescaled image and not from the full-size one.
    const float fx = ref.GetK()[0], fy = ref.GetK()[4], cx = ref.GetK()[2], cy = ref.GetK()[5];
    if (level > 0) {
      const int w = static_cast<int>(ref.GetWidth());
      const int h = static_cast<int>(ref.GetHeight());
      const uint8_t* guide = ref.GetBitmap().RowMajorData().data();
      const uint8_t* prev_guide =
          images_of(level - 1)->at(ref_idx).GetBitmap().RowMajorData().data();
      std::vector<float> depth =
          UpsampleDepthJointBilateral(prev_depth, prev_normals, prev_w, prev_h, w, h, prev_guide,
                                      guide, fx, fy, cx, cy, options_, pool);
      std::vector<float> normals = UpsampleNormalsJointBilateral(prev_normals, prev_w, prev_h, w, h,
                                                                 prev_guide, guide, options_, pool);
      // Kept for the fallback after the last level. It has to be copied here because depth and
      // normals are moved into the context further down.
      if (level == num_levels - 1 && fallback) {
        fallback_depth = depth;
        fallback_normal = normals;
      }
      if (options_.use_confident_prior && has_prior) {
        // The depth must come first: it reads prior_normals at the previous size, which the next
        // call replaces. Both are upsampled at each level after the one that built them, so they
        // always match prev_w and prev_h when this point is reached.
        prior_depth =
            UpsampleDepthJointBilateral(prior_depth, prior_normals, prev_w, prev_h, w, h,
                                        prev_guide, guide, fx, fy, cx, cy, options_, pool);
        prior_normals = UpsampleNormalsJointBilateral(prior_normals, prev_w, prev_h, w, h,
                                                      prev_guide, guide, options_, pool);
        context.prior_init_depth_ = prior_depth;
        context.prior_init_normal_ = prior_normals;
      } else {
        context.prior_from_seed_ = true;
      }
      if (options_.use_upsample_reseed && !coarse_cost.empty()) {
        std::vector<float> cost = UpsampleBilinear(coarse_cost, prev_w, prev_h, w, h, pool);
        context.SetCoarseCost(cost);
      }
      context.init_depth_ = std::move(depth);
      context.init_normal_ = std::move(normals);
      // Swapping with an empty vector gives the memory back, which clear() would not. Both are
      // refilled after this level if another follows.
      std::vector<float>().swap(prev_depth);
      std::vector<float>().swap(prev_normals);
    }
    context.level_seed_ = LevelSeed(level, seed_offset_);
    context.Run();

    // Built at a single level from that level's own result and intrinsics; the finer levels
    // inherit it by upsampling. If too few pixels are confident, has_prior stays false and the
    // later levels run without it.
    if (multi_level && options_.use_confident_prior && level == options_.confident_prior_level &&
        !has_prior) {
      const DepthMap depth = context.GetDepthMap();
      const NormalMap normals = context.GetNormalMap();
      const std::vector<float> costs = context.GetCostMap();
      has_prior = BuildConfidentPrior(depth.GetData(), normals.GetData(), costs,
                                      static_cast<int>(depth.GetWidth()),
                                      static_cast<int>(depth.GetHeight()), fx, fy, cx, cy, options_,
                                      &prior_depth, &prior_normals);
    }
    // Everything the next level needs is read back before ReleaseLevel. The last level stays
    // allocated, because the maps and consistency counts are still read from it after the loop.
    if (level < num_levels - 1) {
      prev_w = static_cast<int>(ref.GetWidth());
      prev_h = static_cast<int>(ref.GetHeight());
      prev_depth = context.GetDepthMap().GetData();
      prev_normals = context.GetNormalMap().GetData();
      THROW_CHECK(prev_depth.size() == static_cast<size_t>(prev_w) * static_cast<size_t>(prev_h));
      if (options_.use_upsample_reseed) {
        coarse_cost.assign(prev_depth.size(), 0.0f);
        // The length is in bytes, four for each 32-bit float.
        context.DownloadBuffer(context.Buffer(PatchMatchVulkan::kMeanPhotometricCost),
                               coarse_cost.data(), 4 * coarse_cost.size());
      }
      context.ReleaseLevel();
    }
  }

  depth_map_ = DepthMap(context.GetDepthMap(), static_cast<float>(options_.depth_min),
                        static_cast<float>(options_.depth_max));
  normal_map_ = context.GetNormalMap();
  // The references below point into the runner's own maps, so the fallback and the post steps edit
  // the final result in place.
  const int W = static_cast<int>(depth_map_.GetWidth());
  const int H = static_cast<int>(depth_map_.GetHeight());
  std::vector<float>& depth = depth_map_.GetData();
  std::vector<float>& normals = normal_map_.GetData();

  if (fallback && !fallback_depth.empty()) {
    THROW_CHECK(fallback_depth.size() == static_cast<size_t>(W) * static_cast<size_t>(H));
    THROW_CHECK(fallback_normal.size() == fallback_depth.size() * 3);
    std::vector<uint32_t> consistent_count(depth.size());
    context.DownloadBuffer(context.Buffer(PatchMatchVulkan::kConsistentCount),
                           consistent_count.data(), 4 * consistent_count.size());
    THROW_CHECK(consistent_count.size() == fallback_depth.size());
    const uint32_t min_consistent =
        static_cast<uint32_t>(options_.post_coarse_fallback_min_consistent);
    for (size_t i = 0; i < depth.size(); ++i) {
      const uint32_t count = consistent_count[i];
      // Decides by the number of views that agree with the pixel. With a minimum of 3, a count of
      // 0 clears the pixel, 1 or 2 takes the upsampled coarse depth and normal if there is one,
      // and 3 or more keeps the fine result.
      if (count == 0) {
        depth[i] = 0;
        std::fill(&normals[3 * i], &normals[3 * i] + 3, 0.0f);
      } else if (count < min_consistent && fallback_depth[i] > 0) {
        depth[i] = fallback_depth[i];
        std::copy(&fallback_normal[3 * i], &fallback_normal[3 * i] + 3, &normals[3 * i]);
      }
    }
  }

  const Image& ref = problem_.images->at(ref_idx);
  const uint8_t* grey = ref.GetBitmap().RowMajorData().data();
  // Speckles go first, so that the two filling steps don't spread values from them. The tolerances
  // derive from one option: a post_depth_diff_threshold of 0.01 gives 0.007 here and 0.025 for the
  // gap filling.
  if (options_.post_speckle_size > 1) {
    RemoveDepthSpeckles(depth.data(), normals.data(), W, H,
                        static_cast<float>(0.7 * options_.post_depth_diff_threshold),
                        options_.post_speckle_size, options_.post_speckle_connectivity,
                        options_.post_speckle_bridge, options_.post_speckle_min_extent);
  }
  if (options_.post_gap_size > 0 && W > 0 && H > 0) {
    const float edge = static_cast<float>(options_.post_gap_edge_threshold);
    // The grey image is passed only when the edge threshold is positive; otherwise the pointer is
    // null.
    FillDepthGaps(pool, depth.data(), normals.data(), edge > 0 ? grey : nullptr, W, H,
                  options_.post_gap_size, edge,
                  static_cast<float>(2.5 * options_.post_depth_diff_threshold));
  }
  if (options_.post_plane_fit_iterations > 0) {
    // Half a pixel is taken off the principal point because elsewhere a pixel's centre is x + 0.5.
    // The shift lets whole pixel numbers be used directly, since x + 0.5 - cx equals x - (cx -
    // 0.5).
    FillDepthByPlaneFit(depth.data(), normals.data(), grey, W, H, ref.GetK()[0], ref.GetK()[4],
                        ref.GetK()[2] - 0.5f, ref.GetK()[5] - 0.5f,
                        options_.post_plane_fit_iterations,
                        static_cast<float>(options_.post_plane_fit_edge_threshold),
                        static_cast<float>(options_.post_depth_diff_threshold), pool);
  }
}

// ---------------------------------------------------------------------------
// Map files.

namespace {

const char kStereoFolder[] = "stereo";

// Reads a leading decimal number and ignores what follows it, so "20x" gives 20. Text without a
// number and values outside the long long range throw, as std::stoll would. Negative numbers are
// accepted.
int64_t ParseSourceCount(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would
  // otherwise be taken for a new one.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("invalid stoll argument");
  if (errno == ERANGE) throw std::out_of_range("stoll argument out of range");
  return value;
}

// Logs "<prefix>: <text>", or "<prefix> with an unknown exception" for an
// error without text.
void LogTaskError(const std::string& prefix, const std::exception_ptr& error) {
  // Rethrowing is the way to get the exception's type back from an exception_ptr. Nothing leaves
  // this function from the rethrow itself.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    LOG(ERROR) << prefix << ": " << e.what();
  } catch (...) {
    LOG(ERROR) << prefix << " with an unknown exception";
  }
}

}  // namespace

// Image "a.jpg" with type "geometric" gives depth_maps/a.jpg.geometric.bin and the same file name
// in the other two folders. The image's own extension stays, so a.jpg and a.png don't clash.
PatchMatchMapPaths MakePatchMatchMapPaths(const std::filesystem::path& stereo_path,
                                          const std::string& image_name, const std::string& type) {
  const std::string file = image_name + "." + type + ".bin";
  return {stereo_path / "depth_maps" / file, stereo_path / "normal_maps" / file,
          stereo_path / "consistency_graphs" / file};
}

// Writes all maps to temporary files before replacing the first final one, so a failed write
// leaves earlier maps alone. If a replacement fails midway, the files already replaced remain.
// graph may be null, and no graph file is written then.
void WritePatchMatchMaps(const DepthMap& depth_map, const NormalMap& normal_map,
                         const ConsistencyGraph* graph, const PatchMatchMapPaths& paths) {
  // The order is fixed: index 0 is depth, 1 is normal and 2 the graph, if there is one.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files = {
      {paths.depth, MakeTempPath(paths.depth)}, {paths.normal, MakeTempPath(paths.normal)}};
  if (graph != nullptr) {
    files.emplace_back(paths.consistency_graph, MakeTempPath(paths.consistency_graph));
  }
  try {
    depth_map.WriteMapFile(files[0].second);
    normal_map.WriteMapFile(files[1].second);
    if (graph != nullptr) graph->Write(files[2].second);
    for (const auto& [final_path, tmp_path] : files) ReplaceFileAtomically(final_path, tmp_path);
  } catch (...) {
    // Nothing but whole maps under their final names, and no stray files.
    for (const auto& [final_path, tmp_path] : files) {
      std::error_code ignored;
      if (!std::filesystem::is_directory(tmp_path, ignored)) {
        std::filesystem::remove(tmp_path, ignored);
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------
// Controller.

PatchMatchController::PatchMatchController(const PatchMatchOptions& options,
                                           const std::string& workspace_path,
                                           const std::string& config_path)
    : options_(options), workspace_path_(workspace_path), config_path_(config_path) {}

PatchMatchController::~PatchMatchController() {
  // Pending writes own their maps; let them end before the pools go.
  for (auto& future : write_futures_) {
    if (future.valid()) future.wait();
  }
}

// Opens the workspace and works out a depth range per image. Must run before ReadProblems and
// before the passes, which use workspace_ and depth_ranges_.
void PatchMatchController::ReadWorkspace() {
  LOG(INFO) << "Reading workspace...";
  Workspace::Options workspace_options;
  workspace_options.cache_size = options_.cache_size;
  workspace_options.max_image_size = options_.max_image_size;
  workspace_options.num_threads = -1;
  workspace_options.image_as_rgb = false;
  workspace_options.workspace_path = workspace_path_.string();
  workspace_options.input_type = "photometric";
  workspace_options.stereo_folder = kStereoFolder;
  workspace_ = CachedWorkspace::Create(workspace_options);
  depth_ranges_ = workspace_->GetModel().ComputeDepthRanges();
}

// Turns the configuration into problems_. The file holds pairs of lines, a reference image name
// and then its comma-separated sources; blank lines and lines starting with # are skipped
// anywhere. The sources may also be __all__, or __auto__ followed by a count. An empty
// config_path_ selects patch-match.cfg in the stereo folder.
void PatchMatchController::ReadProblems() {
  LOG(INFO) << "Reading configuration...";
  problems_.clear();
  const Model& model = workspace_->GetModel();
  const std::filesystem::path path =
      config_path_.empty() ? workspace_path_ / kStereoFolder / "patch-match.cfg" : config_path_;
  const std::vector<std::string> lines = ReadTextFileLines(path);

  std::vector<PatchMatchProblemConfig> configs;
  std::vector<int> ref_idxs;
  bool have_ref = false;
  PatchMatchProblemConfig config;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    if (!have_ref) {
      config.ref_image_name = line;
      have_ref = true;
    } else {
      // A pair is complete only here, so a reference line at the end of the file without a source
      // line adds no problem.
      config.src_image_names = CSVToVector<std::string>(line);
      ref_idxs.push_back(model.GetImageIdx(config.ref_image_name));
      configs.push_back(config);
      have_ref = false;
    }
  }

  // These tables cover the whole model and are filled when the first entry needs them; an empty
  // vector means not computed yet.
  std::vector<std::map<int, int>> shared_points;
  std::vector<std::map<int, float>> triangulation_angles;
  std::vector<std::map<int, float>> scale_ratios;
  // The option is in degrees and the factor is pi / 180, so 1 degree becomes about 0.01745.
  const float min_angle =
      static_cast<float>(options_.min_triangulation_angle * 0.017453292519943295);
  size_t num_scale_aware = 0;
  for (size_t k = 0; k < configs.size(); ++k) {
    const PatchMatchProblemConfig& entry = configs[k];
    PatchMatchProblem problem;
    problem.ref_image_idx = ref_idxs[k];
    const std::vector<std::string>& tokens = entry.src_image_names;
    if (tokens.size() == 1 && tokens[0] == "__all__") {
      for (int i = 0; i < static_cast<int>(model.images.size()); ++i) {
        if (i != problem.ref_image_idx) problem.src_image_idxs.push_back(i);
      }
    } else if (tokens.size() == 2 && tokens[0] == "__auto__") {
      const int64_t n = ParseSourceCount(tokens[1]);
      if (shared_points.empty()) shared_points = model.ComputeSharedPoints();
      if (triangulation_angles.empty()) triangulation_angles = model.ComputeTriangulationAngles(75);
      const std::map<int, float>& angles = triangulation_angles.at(problem.ref_image_idx);
      std::vector<std::pair<int, int>> candidates;  // (count, image)
      // Images seen under too small an angle to the reference give poor depth and are dropped
      // however many points they share. An image that shares points but has no angle is an error.
      for (const auto& [image_idx, count] : shared_points.at(problem.ref_image_idx)) {
        const auto angle = angles.find(image_idx);
        if (angle == angles.end()) throw std::out_of_range("invalid map<K, T> key");
        if (angle->second >= min_angle) candidates.emplace_back(count, image_idx);
      }
      // The cast makes a negative count huge, so "-1" selects all candidates: with 12 of them, min
      // gives 12. A count of 0 selects none, and the entry is then ignored below.
      const size_t num = std::min<uint64_t>(static_cast<uint64_t>(n), candidates.size());
      // Only the first num places need sorting, by shared points in descending order. The order
      // among equal counts is not defined.
      std::partial_sort(candidates.begin(), candidates.begin() + num, candidates.end(),
                        [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = 0; i < num; ++i) problem.src_image_idxs.push_back(candidates[i].second);
    } else {
      for (const std::string& name : tokens) {
        problem.src_image_idxs.push_back(model.GetImageIdx(name));
      }
    }
    // Skipping here means problems_ can be shorter than configs, so its positions don't match
    // those in the file.
    if (problem.src_image_idxs.empty()) {
      LOG(WARNING) << FormatString("Ignoring reference image %s, because it has no source images.",
                                   entry.ref_image_name.c_str());
      continue;
    }
    if (options_.scale_aware_sampling) {
      if (scale_ratios.empty()) scale_ratios = model.ComputeScaleRatios();
      std::vector<float> ratios;
      const std::map<int, float>& ref_ratios = scale_ratios.at(problem.ref_image_idx);
      // A source with no known ratio to the reference is left out of the level choice but stays a
      // source.
      for (const int src : problem.src_image_idxs) {
        const auto it = ref_ratios.find(src);
        if (it != ref_ratios.end()) ratios.push_back(it->second);
      }
      const ScaleAwareLevels levels =
          ComputeScaleAwareLevels(ratios, options_.scale_aware_sampling_ratio);
      problem.num_source_levels = levels.num_source_levels;
      problem.scale_aware = levels.scale_aware;
      if (problem.scale_aware) ++num_scale_aware;
    }
    problems_.push_back(problem);
  }
  LOG(INFO) << FormatString("Configuration has %zu problems...", problems_.size());
  // A workspace without images can never yield a depth map: that is a failed
  // run, not an empty success. (A configuration that lists nothing on a
  // workspace with images runs its empty passes.)
  if (problems_.empty() && model.images.empty()) {
    THROW_ERROR() << "No patch match problem in " << path.string() << ": the workspace "
                  << workspace_path_.string() << " holds no images to compute depth maps for.";
  }
  if (options_.scale_aware_sampling) {
    LOG(INFO) << FormatString(
        "Scale-aware sampling: %zu of %zu problems have sources at a different scale",
        num_scale_aware, problems_.size());
  }
}

void PatchMatchController::ReadGpuIndices() {
  gpu_indices_ = SelectDiscreteGpus(options_.use_multi_gpu, "Patch match");
  // Run sizes its pools by this number and divides the thread count by it, so zero has to stop
  // here.
  THROW_CHECK(gpu_indices_.size() > 0);
}

// Runs the whole job in a fixed order: workspace, problems, GPUs, a photometric pass, the
// remaining passes, clean-up. A pass that fails throws from RunPass, so later passes don't start
// and no map files are cleaned up.
void PatchMatchController::Run() {
  Timer timer;
  timer.Start();
  options_.Print();
  ReadWorkspace();
  EnsureStereoFormatVersion(workspace_path_ / kStereoFolder);
  ReadProblems();
  ReadGpuIndices();

  const int num_gpus = static_cast<int>(gpu_indices_.size());
  const int num_threads = GetEffectiveNumThreads(options_.num_threads);
  // One worker per GPU, so a worker's thread index doubles as its slot in gpu_indices_,
  // vulkan_contexts_, write_futures_ and gpu_thread_pools_. While a pass runs, a slot is used by
  // its own worker alone, which is why these vectors have no lock.
  thread_pool_ = std::make_unique<ThreadPool>(num_gpus);
  cpu_thread_pool_ = std::make_unique<ThreadPool>(num_threads);
  vulkan_contexts_.clear();
  vulkan_contexts_.resize(num_gpus);
  write_futures_.clear();
  write_futures_.resize(num_gpus);
  gpu_thread_pools_.clear();
  for (int k = 0; k < num_gpus; ++k) {
    // Splits the CPU threads between the GPUs, rounding down but giving at least one: 16 threads
    // and 3 GPUs make 5 each.
    gpu_thread_pools_.push_back(std::make_unique<ThreadPool>(std::max(1, num_threads / num_gpus)));
  }
  // The option is in units of 1024^3 bytes, so 2.0 becomes 2147483648 bytes.
  bitmap_cache_ = std::make_unique<ScaledBitmapCache>(
      static_cast<uint64_t>(options_.pyramid_cache_size * 1073741824.0));

  PatchMatchOptions photometric = options_;
  // Filtering and post steps are left to the last pass, so the maps saved here are the raw
  // estimates.
  photometric.geom_consistency = false;
  photometric.filter = false;
  photometric.post_speckle_size = 0;
  photometric.post_gap_size = 0;
  photometric.post_plane_fit_iterations = 0;
  RunPass(photometric, 0, 1, "photometric");
  // Frees the scaled bitmaps before the next passes. Runners get a null cache from here on, which
  // they accept.
  bitmap_cache_.reset();

  const int num_passes = std::max(1, options_.num_geom_consistency_iters);
  for (int i = 0; i < num_passes; ++i) {
    PatchMatchOptions geometric = options_;
    // With geom_consistency on and two passes, pass 0 reads photometric and writes
    // iter_0_geometric, then pass 1 reads that and writes geometric. All but the last are
    // intermediate, so they skip filtering, graphs and post steps.
    if (i < num_passes - 1) {
      geometric.filter = false;
      geometric.write_consistency_graph = false;
      geometric.post_speckle_size = 0;
      geometric.post_gap_size = 0;
      geometric.post_plane_fit_iterations = 0;
    }
    RunPass(geometric, i, num_passes, FormatString("geometric (iter %d)", i));
  }

  bitmap_cache_.reset();
  vulkan_contexts_.clear();
  gpu_thread_pools_.clear();

  // Without geometric consistency the photometric maps are the result and must not be removed, so
  // clean-up is tied to this option.
  if (options_.geom_consistency) {
    if (num_passes > 1 && options_.cleanup_geom_consistency_iters) {
      size_t removed = 0;
      for (int i = 0; i < num_passes - 1; ++i) {
        removed += RemoveMapFiles(FormatString("iter_%d_geometric", i));
      }
      LOG(INFO) << FormatString(
          "Cleaned up %zu intermediate iter_<i>_geometric.bin files across %d outer iterations.",
          removed, num_passes - 1);
    }
    if (options_.cleanup_photometric_maps) {
      LOG(INFO) << FormatString(
          "Cleaned up %zu photometric map files; the canonical .geometric.bin maps are what "
          "StereoFusion reads.",
          RemoveMapFiles("photometric"));
    }
  }
  timer.PrintMinutes();
}

void PatchMatchController::RunPass(const PatchMatchOptions& pass_options, int pass, int num_passes,
                                   const std::string& pass_name) {
  std::vector<std::future<void>> futures;
  for (size_t p = 0; p < problems_.size(); ++p) {
    // The task takes its own copy of the options, since the caller's object changes from pass to
    // pass.
    futures.push_back(thread_pool_->AddTask([this, pass_options, p, pass, num_passes] {
      ProcessProblem(pass_options, p, pass, num_passes);
    }));
  }
  thread_pool_->Wait();
  // A failed problem doesn't stop the others; its exception comes out here after the pool has
  // drained.
  FinishPass(&futures, pass_name);
}

void PatchMatchController::PrintProgress(const PatchMatchOptions& options, size_t problem_idx,
                                         int pass) const {
  if (!options.geom_consistency) {
    LOG(INFO) << FormatString(
        "QUENDAR: {\"patch_match_image_photometric_done\": %zu, "
        "\"patch_match_image_photometric_total\": %zu}",
        problem_idx + 1, problems_.size());
  } else {
    // Counts across all passes: problem index 4 of 10 in pass 1 of 2 prints 15 of 20. The figure
    // comes from the problem's index, so with several GPUs the lines may appear out of order.
    const size_t num_passes = static_cast<size_t>(std::max(1, options_.num_geom_consistency_iters));
    LOG(INFO) << FormatString(
        "QUENDAR: {\"patch_match_image_geometric_done\": %zu, "
        "\"patch_match_image_geometric_total\": %zu}",
        static_cast<size_t>(pass) * problems_.size() + problem_idx + 1,
        num_passes * problems_.size());
  }
}

// Solves one problem on the calling worker's GPU: skips it if the output exists, loads inputs,
// runs the runner and queues the write. Must run on a thread_pool_ worker, because the thread
// index selects the GPU and its slot. It returns before its maps are on disk.
void PatchMatchController::ProcessProblem(const PatchMatchOptions& options, size_t problem_idx,
                                          int pass, int num_passes) {
  // The task's own copy; only the resolved source list goes back.
  PatchMatchProblem problem = problems_[problem_idx];
  const int k = thread_pool_->GetThreadIndex();
  const int gpu_index = gpu_indices_.at(k);
  THROW_CHECK(gpu_index >= -1);

  const bool geometric = options.geom_consistency;
  const std::string output_type =
      !geometric ? "photometric"
                 : (pass == num_passes - 1 ? "geometric" : FormatString("iter_%d_geometric", pass));
  const std::string input_type =
      !geometric ? "" : (pass == 0 ? "photometric" : FormatString("iter_%d_geometric", pass - 1));
  const Model& model = workspace_->GetModel();
  const std::string& name = model.GetImageName(problem.ref_image_idx);
  const PatchMatchMapPaths paths =
      MakePatchMatchMapPaths(workspace_path_ / kStereoFolder, name, output_type);

  // Lets an interrupted run resume. The second condition skips the earlier passes for images that
  // already have final maps, whose intermediate files may have been cleaned up.
  if ((ExistsFile(paths.depth) && ExistsFile(paths.normal) &&
       (!options.write_consistency_graph || ExistsFile(paths.consistency_graph))) ||
      ((!geometric || pass < num_passes - 1) && HasGeometricMaps(name))) {
    PrintProgress(options, problem_idx, pass);
    return;
  }

  PatchMatchOptions patch_match_options = options;
  // A negative limit asks for the range worked out from the sparse model. If either is negative,
  // both are replaced.
  if (patch_match_options.depth_min < 0 || patch_match_options.depth_max < 0) {
    patch_match_options.depth_min = depth_ranges_.at(problem.ref_image_idx).first;
    patch_match_options.depth_max = depth_ranges_.at(problem.ref_image_idx).second;
    THROW_CHECK(patch_match_options.depth_min > 0 && patch_match_options.depth_max > 0)
        << " - You must manually set the minimum and maximum depth, since no sparse model is "
           "provided in the workspace.";
  }
  patch_match_options.gpu_index = std::to_string(gpu_index);
  if (patch_match_options.sigma_spatial <= 0)
    patch_match_options.sigma_spatial = patch_match_options.window_radius;

  // A copy private to this problem: bitmaps are attached to it below and freed on return, so the
  // shared model keeps none of them.
  std::vector<Image> images = model.images;
  std::vector<DepthMap> depth_maps;
  std::vector<NormalMap> normal_maps;
  if (geometric) {
    // Sized for all images so that an image index works directly, though only the reference and
    // its sources are filled.
    depth_maps.resize(images.size());
    normal_maps.resize(images.size());
  }
  problem.images = &images;
  problem.depth_maps = &depth_maps;
  problem.normal_maps = &normal_maps;
  problem.model = &model;

  // The set drops duplicate sources and includes the reference, hence size - 1 for the source
  // count below. If 2 consistent views are asked for and only one source is listed, the limit
  // becomes 1.
  std::set<int> used(problem.src_image_idxs.begin(), problem.src_image_idxs.end());
  used.insert(problem.ref_image_idx);
  patch_match_options.filter_min_num_consistent = std::min(
      patch_match_options.filter_min_num_consistent, static_cast<int32_t>(used.size() - 1));

  {
    // One problem loads at a time. The reads inside it still run in parallel on the CPU pool.
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    LOG(INFO) << "Reading inputs...";
    std::vector<int> src_image_idxs;
    std::vector<std::future<void>> reads;
    for (const int j : used) {
      const bool is_ref = j == problem.ref_image_idx;
      bool present = workspace_->HasBitmap(j);
      if (geometric) {
        present = present && ExistsFile(workspace_->GetDepthMapPath(j, input_type));
        if (is_ref) present = present && ExistsFile(workspace_->GetNormalMapPath(j, input_type));
      }
      if (!present) {
        if (options.allow_missing_files) {
          LOG(WARNING) << FormatString(
              "Skipping source image %d: %s for missing image or depth/normal map", j,
              model.GetImageName(j).c_str());
          continue;
        }
        LOG(ERROR) << FormatString("Missing image or map dependency for image %d: %s", j,
                                   model.GetImageName(j).c_str());
      }
      // The locals are captured by reference and outlive the tasks because of the waits below; j
      // and is_ref change or end with the loop, so they are copied. Each task writes only to entry
      // j, so they need no lock among themselves.
      reads.push_back(cpu_thread_pool_->AddTask([&, j, is_ref] {
        images[j].SetBitmap(*workspace_->GetBitmap(j));
        if (geometric) {
          depth_maps[j] = *workspace_->GetDepthMap(j, input_type);
          if (is_ref) normal_maps[j] = *workspace_->GetNormalMap(j, input_type);
        }
      }));
      if (!is_ref) src_image_idxs.push_back(j);
    }
    // All reads must end before the first get(), which may throw and unwind the vectors that the
    // tasks write to.
    for (auto& read : reads) read.wait();
    for (auto& read : reads) read.get();
    problem.src_image_idxs = src_image_idxs;
    // Later passes start from this reduced list. It comes out of a std::set, so the sources are
    // now in ascending index order.
    problems_[problem_idx].src_image_idxs = src_image_idxs;
  }
  THROW_CHECK(!problem.src_image_idxs.empty());

  std::unique_ptr<PatchMatchVulkan>& context = vulkan_contexts_.at(k);
  // The context is reused while the pipeline settings match. The reset comes first because plain
  // assignment would build the new context while the old one still held its GPU resources.
  if (!context || !PatchMatchVulkan::SamePipelineConfig(context->Options(), patch_match_options)) {
    context.reset();
    context = std::make_unique<PatchMatchVulkan>(patch_match_options);
  }

  // Declared after images and the map vectors, so it is destroyed before them; its problem points
  // to them. Its destructor releases the level, so the consistency graph must be read from the
  // context while it exists.
  PatchMatchProblemRunner runner;
  runner.options_ = patch_match_options;
  runner.problem_ = problem;
  PatchMatchVulkan* vulkan_context = context.get();
  runner.vulkan_context_ = THROW_CHECK_NOTNULL(vulkan_context);
  runner.bitmap_cache_ = bitmap_cache_.get();
  runner.thread_pool_ = gpu_thread_pools_.at(k).get();
  // The photometric pass has offset 0 and geometric pass i has i + 1, so repeated passes over the
  // same problem draw different random numbers.
  runner.seed_offset_ = geometric ? pass + 1 : 0;
  runner.depth_map_ = DepthMap(0, 0, -1, -1);
  runner.Run();

  LOG(INFO) << "\n" << FormatString("Writing %s output for %s", output_type.c_str(), name.c_str());
  std::shared_ptr<ConsistencyGraph> graph;
  if (patch_match_options.write_consistency_graph) {
    const Image& ref = images.at(problem.ref_image_idx);
    graph = std::make_shared<ConsistencyGraph>(ref.GetWidth(), ref.GetHeight(),
                                               context->GetConsistencyGraph());
  }
  // Finishes this slot's previous write first, so each GPU has at most one set of maps waiting and
  // memory stays bounded when the disk is slow.
  WaitForMapWrite(k);
  // Moved out of the runner and shared with the task, which keeps the maps alive after this
  // function returns.
  auto depth_map = std::make_shared<DepthMap>(std::move(runner.GetDepthMap()));
  auto normal_map = std::make_shared<NormalMap>(std::move(runner.GetNormalMap()));
  write_futures_[k] = cpu_thread_pool_->AddTask([depth_map, normal_map, graph, paths] {
    WritePatchMatchMaps(*depth_map, *normal_map, graph.get(), paths);
  });
  PrintProgress(options, problem_idx, pass);
}

// Ends the slot's pending write, if there is one. A failure is logged and stored but not thrown,
// because it belongs to an earlier problem and shouldn't abort the current one; FinishPass reports
// it.
void PatchMatchController::WaitForMapWrite(int slot) {
  std::future<void>& future = write_futures_.at(slot);
  if (!future.valid()) return;
  try {
    future.get();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    LogTaskError("Patch match map write failed", error);
    // Workers of several GPUs can get here together, and they share the error fields. Only the
    // first error is kept; the count covers them all.
    std::lock_guard<std::mutex> lock(write_error_mutex_);
    ++num_failed_writes_;
    if (!write_error_) write_error_ = error;
  }
}

// Collects every task's result before it throws, so all failures are logged and not just the
// first. It then rethrows the first error and leaves the vector empty either way.
void PatchMatchController::WaitForProblemTasks(std::vector<std::future<void>>* futures,
                                               const std::string& pass) {
  size_t num_failed = 0;
  std::exception_ptr first_error;
  for (auto& future : *futures) {
    try {
      future.get();
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      LogTaskError("Patch match " + pass + " pass worker failed", error);
      ++num_failed;
      if (!first_error) first_error = error;
    }
  }
  // Taken before clear(), since the message needs the total.
  const size_t num_tasks = futures->size();
  futures->clear();
  if (num_failed > 0) {
    LOG(ERROR) << FormatString("%zu of %zu patch match problems failed during the %s pass.",
                               num_failed, num_tasks, pass.c_str());
    std::rethrow_exception(first_error);
  }
}

// Closes a pass: after it returns, its maps are on disk and no error is pending. It must be called
// once no problem task can still start a write.
void PatchMatchController::FinishPass(std::vector<std::future<void>>* futures,
                                      const std::string& pass) {
  std::exception_ptr problem_error;
  try {
    // The error is held back so that the pending writes are still collected.
    WaitForProblemTasks(futures, pass);
  } catch (...) {
    problem_error = std::current_exception();
  }
  for (int k = 0; k < static_cast<int>(write_futures_.size()); ++k) WaitForMapWrite(k);
  std::exception_ptr write_error;
  {
    std::lock_guard<std::mutex> lock(write_error_mutex_);
    if (num_failed_writes_ > 0) {
      LOG(ERROR) << FormatString("%zu patch match map writes failed during the %s pass.",
                                 static_cast<size_t>(num_failed_writes_), pass.c_str());
    }
    // Resets the error state, so a failure in this pass isn't reported again by a later one.
    write_error = write_error_;
    write_error_ = nullptr;
    num_failed_writes_ = 0;
  }
  // A problem's error takes precedence; a write error seen in the same pass has already been
  // logged.
  if (problem_error) std::rethrow_exception(problem_error);
  if (write_error) std::rethrow_exception(write_error);
}

// The same three folders that MakePatchMatchMapPaths builds its paths from; the two must be kept
// in step or clean-up would miss files.
std::vector<std::filesystem::path> PatchMatchController::GetMapDirs() const {
  const std::filesystem::path stereo = workspace_path_ / kStereoFolder;
  return {stereo / "depth_maps", stereo / "normal_maps", stereo / "consistency_graphs"};
}

// The graph is not required here, since it is optional output.
bool PatchMatchController::HasGeometricMaps(const std::string& name) const {
  const PatchMatchMapPaths paths =
      MakePatchMatchMapPaths(workspace_path_ / kStereoFolder, name, "geometric");
  return ExistsFile(paths.depth) && ExistsFile(paths.normal);
}

// Deletes one type of map for each problem's reference image and returns the number of files
// removed. Files of other images are left alone.
size_t PatchMatchController::RemoveMapFiles(const std::string& type) const {
  size_t num_removed = 0;
  const Model& model = workspace_->GetModel();
  for (const PatchMatchProblem& problem : problems_) {
    const std::string file = model.GetImageName(problem.ref_image_idx) + "." + type + ".bin";
    for (const std::filesystem::path& dir : GetMapDirs()) {
      // remove() returns false for a file that doesn't exist, such as a graph that wasn't written,
      // so only real deletions are counted. Other failures throw.
      if (std::filesystem::remove(dir / file)) ++num_removed;
    }
  }
  return num_removed;
}

}  // namespace sfmkit::mvs
