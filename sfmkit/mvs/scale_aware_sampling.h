// Scale-aware sampling of patch-match stereo: whether a problem's sources
// see the scene at a markedly different scale than its reference image, how
// many pyramid levels of the sources the GPU keeps, and the two small image
// routines behind the source pyramid (padding a size to the levels, halving
// a grey image with a rounded 2 x 2 box average).
#pragma once

#include <cstdint>
#include <vector>

namespace sfmkit::mvs {

struct ScaleAwareLevels {
  int32_t num_source_levels = 1;
  bool scale_aware = false;
};

// From the scale ratios of the sources relative to the reference (sources
// without a ratio left out): a source at a finer scale than the threshold
// allows adds levels (3 when the largest ratio is at most 2, else 4); one at
// a coarser scale only marks the problem scale-aware. Requires
// ratio_threshold > 1.
ScaleAwareLevels ComputeScaleAwareLevels(const std::vector<float>& ratios, double ratio_threshold);

// The smallest multiple of 2^(levels - 1) not below size; levels >= 1.
uint32_t PadToLevelMultiple(uint32_t size, int32_t levels);

// Writes the ((width + 1) / 2) x ((height + 1) / 2) half-size image of the
// row-major grey image `src` into `dst`; each output pixel is the rounded
// mean of its 2 x 2 block (of fewer pixels at odd right and bottom borders).
void HalveGreyImage(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst);

}  // namespace sfmkit::mvs
