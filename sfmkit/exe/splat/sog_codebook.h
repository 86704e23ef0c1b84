// 256-entry scalar codebooks of the SOG planes.
//
// BuildScalarCodebook quantises a group of float channels (log-scales, DC
// colours, SH palette coefficients) to one shared table of 256 ascending
// floats and labels every value with the index of its nearest entry, found by
// bisection over the midpoints (a value on a midpoint takes the upper entry).
// The centres come from ClusterScalarsWeighted, an optimal one-dimensional
// k-means by dynamic programming over at most 1024 histogram bins whose edges
// blend rank quantiles with equal value steps, each bin weighted by its count
// raised to the weight exponent. -inf and +inf get entries of their own 20
// below and above the finite range; NaN takes label 255.
#pragma once

#include <cstdint>
#include <vector>

namespace sfmkit {

struct ScalarCodebook {
  std::vector<float> codebook;               // 256 entries, ascending
  std::vector<std::vector<uint8_t>> labels;  // one per input channel
};

ScalarCodebook BuildScalarCodebook(const std::vector<std::vector<float>>& channels,
                                   double weight_exponent);

// `values` sorted ascending, finite, at least one, spread of at least 1e-20;
// returns at most k ascending centres.
std::vector<double> ClusterScalarsWeighted(const std::vector<float>& values, uint64_t k,
                                           double weight_exponent);

}  // namespace sfmkit
