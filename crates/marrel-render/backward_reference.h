// A CPU reference of the compositing as a function of the splats' screen
// records, for the gradient tests: the (pixel, splat) pairs a forward pass
// composites, decided once in single precision with the kernels' order of
// operations, and the loss Σ weights ⊙ image over those frozen pairs in
// double precision. With the pairs frozen the loss is smooth in the records
// (the cutoff, the termination and the 0.999 cap do not switch), which is
// the function the backward kernels differentiate.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crates/marrel-render/composite_reference.h"

namespace marrel::render::reference {

using Record = std::array<double, 9>;

struct CompositedPair {
  uint32_t record = 0;  // row of the records
  bool capped = false;  // opacity · falloff above 0.999
};

struct CompositeTrace {
  TileGrid grid;
  bool smooth_cutoff = false;
  std::vector<std::vector<CompositedPair>> pixels;  // front to back, per pixel
};

// The pairs the forward composites, from its f32 records (9 per row) and
// tile lists.
CompositeTrace TraceComposite(std::span<const float> projected,
                              std::span<const uint32_t> compact_gid_from_isect,
                              std::span<const uint32_t> tile_offsets, const TileGrid& grid,
                              bool smooth_cutoff);

// Σ weights ⊙ image (4 weights per pixel: red, green, blue, alpha) over the
// traced pairs; `per_pixel`, when given, receives each pixel's share.
double CompositeLoss(std::span<const Record> records, const CompositeTrace& trace,
                     std::span<const float> weights, const std::array<float, 3>& background,
                     std::vector<double>* per_pixel = nullptr);

// `count` loss weights, uniform in [−1, 1).
std::vector<float> RandomWeights(size_t count, uint32_t seed);

}  // namespace marrel::render::reference
