/*
 * Derives pyramid settings from scale ratios and prepares image data for the pyramid. The ratio
 * extremes decide the flag and the level count. Padding makes a size divisible by every halving
 * between levels, and the halving routine produces one further level per call.
 */
#include "sfmkit/mvs/scale_aware_sampling.h"

#include <algorithm>
#include <cmath>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {

ScaleAwareLevels ComputeScaleAwareLevels(const std::vector<float>& ratios, double ratio_threshold) {
  THROW_CHECK_GT(ratio_threshold, 1.0);
  ScaleAwareLevels levels;
  if (ratios.empty()) return levels;
  const auto [mn_it, mx_it] = std::minmax_element(ratios.begin(), ratios.end());
  const double mx = *mx_it;
  const double mn = *mn_it;
  // The lower bound is tested in negated form so that a NaN minimum also sets the flag.
  if (ratio_threshold < mx || !(mn >= 1.0 / ratio_threshold)) levels.scale_aware = true;
  if (mx > ratio_threshold) {
    // A ratio of 1.6 gives ceil(0.68) + 1 = 2 and so 3 levels; 2.5 gives 3 and so 4.
    const int finer = static_cast<int>(std::ceil(std::log2(mx))) + 1;
    levels.num_source_levels = std::min(finer, 3) + 1;
  }
  return levels;
}

uint32_t PadToLevelMultiple(uint32_t size, int32_t levels) {
  THROW_CHECK_GE(levels, 1);
  const uint32_t m = 1u << (levels - 1);
  const uint32_t rounded = size + m - 1;
  return rounded - rounded % m;
}

void HalveGreyImage(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst) {
  const int32_t out_width = (width + 1) / 2;
  const int32_t out_height = (height + 1) / 2;
  for (int32_t r = 0; r < out_height; ++r) {
    const int32_t r0 = 2 * r;
    const int32_t r1 = std::min(2 * r + 1, height - 1);
    for (int32_t c = 0; c < out_width; ++c) {
      const int32_t c0 = 2 * c;
      const int32_t c1 = std::min(2 * c + 1, width - 1);
      uint32_t sum = 0;
      uint32_t n = 0;
      for (int32_t y = r0; y <= r1; ++y) {
        for (int32_t x = c0; x <= c1; ++x) {
          sum += src[static_cast<size_t>(y) * width + x];
          ++n;
        }
      }
      // Adding n / 2 before dividing rounds half up.
      dst[static_cast<size_t>(r) * out_width + c] = static_cast<uint8_t>((sum + n / 2) / n);
    }
  }
}

}  // namespace sfmkit::mvs
