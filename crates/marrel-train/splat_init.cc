/*
 * Builds the initial splats on the host, either from given points or by random draws in front of
 * the cameras, and uploads them in one call. The point path fills in absent attributes; its
 * default scales come from a k-d tree search for near neighbours, limited by a robust size of the
 * whole cloud. The random path takes its numbers from one generator in a fixed order, so a seed
 * reproduces the set only while that order stays unchanged.
 */
#include "crates/marrel-train/splat_init.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include <nanoflann.hpp>

#include "platform/log/log.h"

namespace marrel::train {
namespace {

constexpr const char* kTarget = "marrel_train::splat_init";

// The IEEE total order as a signed key: negative floats get their low 31
// bits inverted so that more negative sorts lower.
int32_t TotalOrderKey(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  // -0.0 has only the sign bit set and becomes -1, directly below the key 0 of +0.0. Without the
  // inversion, -1 would sort above -2.
  if (bits < 0) bits ^= 0x7FFFFFFF;
  return bits;
}

// max(a, b) that yields b when a is NaN.
float MaxOrFallback(float a, float b) { return a > b ? a : b; }

// The adaptor through which nanoflann reads the points. It views the floats without owning them,
// and the tree keeps a reference to it, so the points and this object must both outlive the tree.
struct PointCloud {
  std::span<const float> xyz;  // 3 per point
  size_t n = 0;
  size_t kdtree_get_point_count() const { return n; }
  float kdtree_get_pt(size_t i, size_t dim) const { return xyz[3 * i + dim]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    // False tells nanoflann to compute the bounding box from the points itself.
    return false;
  }
};

using KdTree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, PointCloud, float>, PointCloud, 3, size_t>;

// Runs fn(i) for i in [0, n) on the available cores; every result has its
// own slot, so the order of completion does not matter.
template <class Fn>
void ParallelFor(size_t n, Fn fn) {
  // hardware_concurrency may return 0, hence the lower limit of 1. The second term keeps small
  // inputs off extra threads: 4095 items stay on the calling thread, 4096 permit two workers.
  const size_t workers =
      std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), n / 4096 + 1));
  if (workers == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::vector<std::thread> threads;
  const size_t chunk = (n + workers - 1) / workers;
  for (size_t w = 0; w < workers; ++w) {
    const size_t lo = w * chunk, hi = std::min(n, lo + chunk);
    if (lo >= hi) break;
    threads.emplace_back([lo, hi, &fn] {
      for (size_t i = lo; i < hi; ++i) fn(i);
    });
  }
  // The threads hold fn by reference, so they are joined before it goes out of scope.
  for (std::thread& t : threads) t.join();
}

// Rank `k` of `v` (ascending) by selection; the part before rank k then
// holds the lower values.
float SelectRank(std::vector<float>& v, size_t k, size_t end) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k),
                   v.begin() + static_cast<std::ptrdiff_t>(end));
  return v[k];
}

// f32 value truncated toward zero into a u64 index, saturating.
uint64_t TruncIndex(float x) {
  // Written as a negation so that NaN yields 0 along with zero and negative values.
  if (!(x > 0)) return 0;
  // The literal rounds to 2^64 in f32. Converting a value that large to u64 would be undefined, so
  // it saturates here.
  if (x >= 18446744073709551615.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

float median_of_three(const std::array<float, 3>& v) {
  std::array<float, 3> s = v;
  std::sort(s.begin(), s.end(),
            [](float a, float b) { return TotalOrderKey(a) < TotalOrderKey(b); });
  return s[1];
}

SceneBounds bounds_from_points(std::span<const float> xyz, float p) {
  const size_t n = xyz.size() / 3;
  std::array<std::vector<float>, 3> axes;
  for (size_t i = 0; i < n; ++i) {
    for (size_t a = 0; a < 3; ++a) {
      const float v = xyz[3 * i + a];
      // Each axis drops its own non-finite values, so the three lists can differ in length and
      // their entries no longer line up by point.
      if (std::isfinite(v)) axes[a].push_back(v);
    }
  }
  SceneBounds b;
  for (const auto& axis : axes) {
    // One empty axis makes the whole box the default one, and the other two axes are not used.
    if (axis.empty()) return SceneBounds{};
  }
  for (size_t a = 0; a < 3; ++a) {
    std::vector<float>& v = axes[a];
    const float k = static_cast<float>(v.size());
    // Three values with p = 0.75 give 3 × 0.875 = 2.625, so rank 2, and 3 × 0.125 = 0.375, so rank
    // 0. With p = 1 the product equals the count itself, one past the end, which the minimum
    // corrects.
    const uint64_t hi_index = std::min<uint64_t>(TruncIndex(k * ((1.0f + p) / 2.0f)), v.size() - 1);
    const uint64_t lo_index = TruncIndex(k * ((1.0f - p) / 2.0f));
    const float hi = SelectRank(v, hi_index, v.size());
    // The first selection left the lower values in front of hi_index, so the second searches only
    // that part; the two calls cannot be swapped. When both ranks coincide, as for a single value,
    // that part does not hold the rank and hi serves for both.
    const float lo = lo_index < hi_index ? SelectRank(v, lo_index, hi_index) : hi;
    b.centre[a] = (hi + lo) * 0.5f;
    b.extent[a] = (hi - lo) * 0.5f;
  }
  return b;
}

std::vector<float> compute_knn_scales(std::span<const float> means) {
  platform::log::Trace(kTarget, "compute_knn_scales");
  const size_t n = means.size() / 3;
  // A point needs two others besides itself, so below nine floats there is nothing to search.
  if (means.size() < 9) return std::vector<float>(3 * n, 0.0f);

  platform::log::Trace(kTarget, "Bounds from pose");
  const SceneBounds b = bounds_from_points(means, 0.75f);
  // The median ignores one very long or one flat axis: half-extents 0.5, 1 and 0 give s = 1 and an
  // upper limit of 0.1. At the smallest s, 0.01, the upper limit meets the lower one of about
  // 0.001.
  const float s = MaxOrFallback(2.0f * median_of_three(b.extent), 0.01f);
  const float upper = s * 0.1f;

  platform::log::Trace(kTarget, "Splats KNN scale init");
  PointCloud cloud{means.first(3 * n), n};
  KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  std::vector<float> per_point(n);
  ParallelFor(n, [&](size_t i) {
    const float query[3] = {means[3 * i], means[3 * i + 1], means[3 * i + 2]};
    size_t idx[3];
    float dist_sq[3];
    // Results come in ascending order of squared distance. For a finite point entry 0 is the point
    // itself, or a duplicate at the same distance 0, so entries 1 and 2 are the neighbours.
    tree.knnSearch(query, 3, idx, dist_sq);
    const double d1 = std::sqrt(static_cast<double>(dist_sq[1]));
    const double d2 = std::sqrt(static_cast<double>(dist_sq[2]));
    // Half the mean of the two distances: 1 and 2 give 0.75. Coincident points give 0, which the
    // lower limit raises so that the logarithm stays finite.
    float v = (static_cast<float>(d2) + static_cast<float>(d1)) * 0.25f;
    if (v < 0.001f) v = 0.001f;
    if (v > upper) v = upper;
    per_point[i] = std::log(v);
  });
  std::vector<float> out(3 * n);
  for (size_t i = 0; i < n; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = per_point[i];
  return out;
}

marrel::Result<render::Splats> splats_from_init_data(InitSplatData data,
                                                     render::SplatRenderMode mode,
                                                     const platform::tensor::Device& device) {
  const size_t n = data.means.size() / 3;
  if (n == 0) return std::unexpected(marrel::Error("The initial point set holds no point"));
  // Drops one or two trailing floats, so the means match the attribute lists sized from n.
  data.means.resize(3 * n);
  if (!data.rotations) {
    data.rotations.emplace(4 * n, 0.0f);
    for (size_t i = 0; i < n; ++i) (*data.rotations)[4 * i] = 1.0f;
  }
  if (!data.log_scales) data.log_scales = compute_knn_scales(data.means);
  if (!data.sh_coeffs) data.sh_coeffs.emplace(3 * n, 0.5f);
  if (!data.raw_opacities) data.raw_opacities.emplace(n, 0.0f);
  return render::Splats::from_raw(data.means, *data.rotations, *data.log_scales,
                                  *data.sh_coeffs, *data.raw_opacities, mode, device);
}

marrel::Result<render::Splats> random_splats(uint32_t count,
                                             std::span<const render::RenderCamera> cameras,
                                             std::optional<float> scene_scale,
                                             platform::random::ChaCha12Rng& rng,
                                             render::SplatRenderMode mode,
                                             const platform::tensor::Device& device) {
  if (cameras.empty()) {
    return std::unexpected(marrel::Error("Random initial splats need at least one camera"));
  }
  if (count == 0) return std::unexpected(marrel::Error("Random initial splats need a count above 0"));
  float c = 1.0f;
  if (scene_scale) {
    c = *scene_scale;
  } else if (cameras.size() >= 2) {
    float sum = 0;
    for (size_t i = 0; i < cameras.size(); ++i) {
      float nearest = std::numeric_limits<float>::infinity();
      for (size_t j = 0; j < cameras.size(); ++j) {
        // Without this skip each camera would find itself at distance 0.
        if (j == i) continue;
        const auto& a = cameras[i].position;
        const auto& b = cameras[j].position;
        const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        nearest = std::min(nearest, std::sqrt(dx * dx + dy * dy + dz * dz));
      }
      sum += nearest;
    }
    // Two cameras 2 apart give a mean of 2 and c = 6. The lower limit keeps c at 1 when the
    // cameras share one place; a given scene scale is not raised this way.
    c = std::max(sum / static_cast<float>(cameras.size()) * 3.0f, 1.0f);
  }
  // Both logarithms are finite only for a finite c above 0. With c = 1 they are about -2.996 and
  // 0.
  const float ln_min = std::log(0.05f * c), ln_max = std::log(c);

  const size_t n = count;
  std::vector<float> means(3 * n), colours(3 * n), rotations(4 * n), opacities(n);
  for (size_t i = 0; i < n; ++i) {
    const render::RenderCamera& cam = cameras[rng.Below(cameras.size())];
    // The tangent grows without bound towards a half-angle of π/2. The cap of 1.2 rad keeps the
    // sideways offset below about 2.6 times the depth.
    const float hx = std::min(static_cast<float>(cam.fov_x * 0.5), 1.2f);
    // The draw is uniform in the angle over [-hx, hx), not in the position across the image.
    const float tan_x = std::tan(2.0f * hx * rng.NextF32() - hx);
    const float hy = std::min(static_cast<float>(cam.fov_y * 0.5), 1.2f);
    const float tan_y = std::tan(2.0f * hy * rng.NextF32() - hy);
    // Interpolating between the logarithms favours near depths: a draw of 0.5 gives about 0.22·c,
    // not the middle of the range.
    const float depth = std::exp(ln_min + (ln_max - ln_min) * rng.NextF32());
    // Columns of the camera-to-world rotation (quaternion x, y, z, w).
    const float qx = cam.rotation[0], qy = cam.rotation[1], qz = cam.rotation[2],
                qw = cam.rotation[3];
    const std::array<float, 3> ax{1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy + qw * qz),
                                  2 * (qx * qz - qw * qy)};
    const std::array<float, 3> ay{2 * (qx * qy - qw * qz), 1 - 2 * (qx * qx + qz * qz),
                                  2 * (qy * qz + qw * qx)};
    const std::array<float, 3> az{2 * (qx * qz + qw * qy), 2 * (qy * qz - qw * qx),
                                  1 - 2 * (qx * qx + qy * qy)};
    // The render counts depth along the camera's +Z, so the frustum lies
    // there.
    for (size_t a = 0; a < 3; ++a) {
      // The az term has weight 1, so depth is the distance along the viewing axis and not along
      // the slanted ray.
      means[3 * i + a] = cam.position[a] + depth * (tan_x * ax[a] + tan_y * ay[a] + az[a]);
    }
  }
  for (float& v : colours) v = rng.NextF32();
  for (size_t i = 0; i < n; ++i) {
    float q[4], norm_sq = 0;
    for (float& v : q) {
      v = 2.0f * rng.NextF32() - 1.0f;
      norm_sq += v * v;
    }
    // The lower limit prevents a division by zero if all four draws land at or very near 0.
    const float norm = std::max(std::sqrt(norm_sq), 1e-6f);
    for (size_t k = 0; k < 4; ++k) rotations[4 * i + k] = q[k] / norm;
  }
  // The raw value is a logit: -2.1972 is ln(0.1 / 0.9), and adding 1.0986 gives ln(0.25 / 0.75).
  for (float& v : opacities) v = rng.NextF32() * 1.0986123f - 2.1972246f;
  // The edge of one cell when a cube of edge c is split into n equal cells: c = 6 and n = 200 give
  // about 1.026.
  const float log_scale = std::log(c / std::cbrt(static_cast<float>(n)));
  const std::vector<float> log_scales(3 * n, log_scale);
  return render::Splats::from_raw(means, rotations, log_scales, colours, opacities, mode, device);
}

}  // namespace marrel::train
