// Read-only tables filled during static initialisation and only read
// afterwards, so every thread may read them without a lock.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace sfmkit {

// Bins of the radial-coverage histograms over the normalised image radius:
// bins are 0.001 wide and cover radii 0 to 1.5; larger radii land in the last.
extern const size_t kNumRadialBins;

// Vote weights of the inverted file indexed by Hamming distance d between
// signatures: exp(-d^2 / 16^2) for d <= 24, else 0. The 64-entry variant
// serves 64-bit signatures (index 0 to 64), the 8-bit one index 0 to 8.
extern const std::array<float, 65> kHammingDistanceWeights64;
extern const std::array<float, 9> kHammingDistanceWeights8;

// Fills a weight table of N entries with the rule above, in single precision.
template <size_t N>
std::array<float, N> InitHammingDistanceWeights() {
  std::array<float, N> weights{};
  for (size_t d = 0; d < N; ++d) {
    const float x = static_cast<float>(d);
    weights[d] = x <= 24.0f ? std::exp(-x * x * 0.00390625f) : 0.0f;
  }
  return weights;
}

}  // namespace sfmkit
