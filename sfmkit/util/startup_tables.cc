/*
 * Defines the radial bin count and two Hamming weight tables built by one template, so shared
 * indices agree.
 */
#include "sfmkit/util/startup_tables.h"

#include <cmath>
#include <cstdint>

namespace sfmkit {

const size_t kNumRadialBins = static_cast<size_t>(std::ceil(1500.0));

const std::array<float, 65> kHammingDistanceWeights64 = InitHammingDistanceWeights<65>();
const std::array<float, 9> kHammingDistanceWeights8 = InitHammingDistanceWeights<9>();

}  // namespace sfmkit
