// Per-splat footprint counts of one rendered view for the view scoring: how
// many of the view's pixels with an error above a threshold each splat is
// visibly blended into, and the scaling of accumulated scores by their
// maximum.
#pragma once

#include <cstdint>

#include "crates/marrel-train/op_frame.h"

namespace marrel::train {

// f32 [num_splats]: for every pixel with error > threshold, each splat in
// the pixel's composited range (its tile's intersections up to
// `pixel_last_isect`) that passes the compositing's visibility test at the
// pixel centre (sigma ≥ 0, alpha ≥ 1/255) counts one. The inputs are the
// bookkeeping of a "Backward" forward render of the same view; the error map
// holds one value per pixel, row-major.
Tensor footprint_counts(OpInput error, OpInput compact_gid_from_isect, OpInput tile_offsets,
                        OpInput pixel_last_isect, OpInput projected_splats,
                        OpInput global_from_compact_gid, uint32_t num_splats, uint32_t img_w,
                        uint32_t img_h, float threshold);

// `scores` (f32 [N]) divided by their maximum, raised to at least the
// smallest normal f32 so that all-zero scores stay zero. The maximum of
// 1024 or more values is taken over rows of 1024 and a tail.
Tensor normalise_by_max(const Tensor& scores);

}  // namespace marrel::train
