/*
 * Tests numeric settings of VSACOptions one by one and throws at the first value out of range.
 */
#include "sfmkit/optim/vsac_options.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

void VSACOptions::Check() const {
  THROW_CHECK_GT(num_adaptation_models, 0);
  // The overlap ratio may be exactly 0 or 1; the confidence below may not.
  THROW_CHECK_GE(model_similarity_iou, 0);
  THROW_CHECK_LE(model_similarity_iou, 1);
  THROW_CHECK_GT(non_random_confidence, 0);
  THROW_CHECK_LT(non_random_confidence, 1);
  THROW_CHECK_GT(sprt_initial_chunk_size, 0);
  THROW_CHECK_GE(sprt_chunk_growth, 1);
  THROW_CHECK_GT(sprt_verification_overhead, 0);
  THROW_CHECK_GT(lo_sample_size, 0);
}

}  // namespace sfmkit
