/*
 * Keeps the running refine statistics between refines by creating the record on first use and
 * replacing its tensor with each step's refine_stats result.
 */
#include "crates/marrel-train/stats.h"

#include "crates/marrel-train/step_ops.h"
#include "platform/log/log.h"

namespace marrel::train {

void gather_refine_stats(std::optional<RefineStats>& record, uint64_t num_splats,
                         const Device& device, const Tensor& compact_from_global,
                         const Tensor& refine_weight, const Tensor& visible,
                         const Tensor& max_radius) {
  if (!record) {
    // Zeros are the start for two maxima and a sum; num_splats and device matter only here.
    record = RefineStats{
        Tensor::Zeros(device, {num_splats, 3}, platform::tensor::DType::kF32), std::nullopt};
  }
  platform::log::Trace("marrel_train::stats", "Gather stats");
  record->stats = refine_stats(std::move(record->stats), compact_from_global, refine_weight,
                               visible, max_radius);
}

}  // namespace marrel::train
