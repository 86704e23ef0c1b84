// Sampler of uniformly random minimal samples.
#pragma once

#include <cstddef>
#include <vector>

#include "sfmkit/optim/sampler.h"

namespace sfmkit {

// Each sample is num_samples distinct indices, drawn by partially shuffling
// an index list that keeps its permutation from one sample to the next.
// Draws come from the calling thread's generator; the sampler never seeds.
class RandomSampler : public Sampler {
 public:
  explicit RandomSampler(size_t num_samples);

  void Initialize(size_t total_num_samples) override;

  // Random sampling never runs out: the largest size_t value.
  size_t MaxNumSamples() override;

  void Sample(std::vector<size_t>* sampled_idxs) override;

 private:
  size_t num_samples_;
  std::vector<size_t> sample_idxs_;
};

}  // namespace sfmkit
