/*
 * Draws a sample by shuffling only the front of a persistent index list and copying it out.
 * Initialize must run first, because the shuffle throws when the list is shorter than the sample.
 */
#include "sfmkit/optim/random_sampler.h"

#include <limits>
#include <numeric>

#include "sfmkit/optim/random_draw.h"

namespace sfmkit {

RandomSampler::RandomSampler(const size_t num_samples)
    : num_samples_(num_samples) {}

void RandomSampler::Initialize(const size_t total_num_samples) {
  THROW_CHECK_LE(num_samples_, total_num_samples);
  sample_idxs_.resize(total_num_samples);
  // Restoring ascending order discards earlier shuffles, so equal seeds give equal samples.
  std::iota(sample_idxs_.begin(), sample_idxs_.end(), 0);
}

size_t RandomSampler::MaxNumSamples() {
  return std::numeric_limits<size_t>::max();
}

void RandomSampler::Sample(std::vector<size_t>* sampled_idxs) {
  UniformShufflePrefix(static_cast<uint32_t>(num_samples_), &sample_idxs_);
  sampled_idxs->resize(num_samples_);
  for (size_t i = 0; i < num_samples_; ++i) {
    (*sampled_idxs)[i] = sample_idxs_[i];
  }
}

}  // namespace sfmkit
