/*
 * Fixes which splats each pixel composites, then measures a weighted image loss over that fixed
 * set. TraceComposite walks every pixel's tile run in single precision and stores the surviving
 * row indices with their cap flags. CompositeLoss replays those pairs in double precision, so its
 * records must keep the row numbering of the traced ones, though their values may be perturbed.
 */
#include "crates/marrel-render/backward_reference.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace marrel::render::reference {

CompositeTrace TraceComposite(std::span<const float> projected,
                              std::span<const uint32_t> compact_gid_from_isect,
                              std::span<const uint32_t> tile_offsets, const TileGrid& grid,
                              bool smooth_cutoff) {
  CompositeTrace trace;
  trace.grid = grid;
  trace.smooth_cutoff = smooth_cutoff;
  const uint32_t w = grid.img_w, h = grid.img_h, bw = grid.tile_bw();
  trace.pixels.resize(size_t{w} * h);
  for (uint32_t py = 0; py < h; ++py) {
    for (uint32_t px = 0; px < w; ++px) {
      const uint32_t tile = px / 16 + (py / 16) * bw;
      const float cx = static_cast<float>(px) + 0.5f, cy = static_cast<float>(py) + 0.5f;
      float t = 1.0f;
      auto& pairs = trace.pixels[px + size_t{py} * w];
      // Offsets come as begin and end per tile: with bw = 4, pixel (17, 3) lies in tile 1 and
      // reads words 2 and 3.
      for (uint32_t i = tile_offsets[2 * tile]; i < tile_offsets[2 * tile + 1]; ++i) {
        const uint32_t g = compact_gid_from_isect[i];
        const float* r = projected.data() + 9 * size_t{g};
        const float sigma = GaussianExponent(r[2], r[3], r[4], cx - r[0], cy - r[1]);
        const float og = r[5] * std::exp(-sigma);
        const float alpha = std::min(0.999f, og);
        const float weight = CutoffWeight(alpha, smooth_cutoff);
        // Written as negated comparisons so that a NaN exponent or weight is skipped too.
        if (!(sigma >= 0.0f) || !(weight > 0.0f)) continue;
        const float next_t = t * (1.0f - alpha * weight);
        // The splat that would spend the pixel is itself left out: t = 0.05 with alpha 0.999 would
        // leave 0.00005.
        if (next_t <= 0.0001f) break;
        pairs.push_back({g, og > 0.999f});
        t = next_t;
      }
    }
  }
  return trace;
}

double CompositeLoss(std::span<const Record> records, const CompositeTrace& trace,
                     std::span<const float> weights, const std::array<float, 3>& background,
                     std::vector<double>* per_pixel) {
  const uint32_t w = trace.grid.img_w;
  if (per_pixel) per_pixel->assign(trace.pixels.size(), 0.0);
  double loss = 0;
  for (size_t p = 0; p < trace.pixels.size(); ++p) {
    const double cx = static_cast<double>(p % w) + 0.5, cy = static_cast<double>(p / w) + 0.5;
    double t = 1;
    std::array<double, 3> colour{0, 0, 0};
    for (const CompositedPair& pair : trace.pixels[p]) {
      const Record& r = records[pair.record];
      const double dx = r[0] - cx, dy = r[1] - cy;
      const double sigma = 0.5 * (r[2] * dx * dx + r[4] * dy * dy) + r[3] * dx * dy;
      // A capped pair is a constant here, so opacity and shape have no derivative through it,
      // while colour still has.
      const double x = pair.capped ? 0.999 : r[5] * std::exp(-sigma);
      double weight = 1;
      if (trace.smooth_cutoff) {
        // Smoothstep ramp 0.001 wide: x = 0.0039215688 gives s = 0.5 and weight 0.5.
        const double s = std::clamp((x - 0.0034215688) / 0.001, 0.0, 1.0);
        weight = s * s * (3 - 2 * s);
      }
      const double alpha = x * weight;
      for (int k = 0; k < 3; ++k) colour[k] += std::max(r[6 + k], 0.0) * alpha * t;
      t *= 1 - alpha;
    }
    // The background enters the three colours only; image alpha is 1 - t.
    double share = weights[4 * p + 3] * (1 - t);
    for (int k = 0; k < 3; ++k) share += weights[4 * p + k] * (colour[k] + t * background[k]);
    if (per_pixel) (*per_pixel)[p] = share;
    loss += share;
  }
  return loss;
}

std::vector<float> RandomWeights(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> w(-1, 1);
  std::vector<float> out(count);
  for (float& v : out) v = w(rng);
  return out;
}

}  // namespace marrel::render::reference
