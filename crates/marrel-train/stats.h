// The refine statistics the trainer gathers between two refines: per splat
// its largest refine weight, how often it was visible and its largest extent
// on screen (columns 0, 1 and 2 of an f32 [N, 3] tensor).
#pragma once

#include <cstdint>
#include <optional>

#include "crates/marrel-train/op_frame.h"

namespace marrel::train {

struct RefineStats {
  Tensor stats;                        // f32 [N, 3]
  std::optional<Tensor> densify_score;  // f32 [N], filled by the view scoring
};

// Folds one training step into `record`, creating it as zeros [num_splats, 3]
// on `device` when absent (at the start of training and after each refine).
void gather_refine_stats(std::optional<RefineStats>& record, uint64_t num_splats,
                         const Device& device, const Tensor& compact_from_global,
                         const Tensor& refine_weight, const Tensor& visible,
                         const Tensor& max_radius);

}  // namespace marrel::train
