// Sampler that walks through all subsets of a fixed size.
#pragma once

#include <cstddef>
#include <vector>

#include "sfmkit/optim/sampler.h"

namespace sfmkit {

// Successive samples are all num_samples-subsets of 0 ... N - 1 in
// lexicographic order, starting again at the first after the last. A robust
// estimator bounded by MaxNumSamples therefore never tries a subset twice.
class CombinationSampler : public Sampler {
 public:
  explicit CombinationSampler(size_t num_samples);

  void Initialize(size_t total_num_samples) override;

  // The binomial coefficient C(N, num_samples); 0 before Initialize.
  size_t MaxNumSamples() override;

  void Sample(std::vector<size_t>* sampled_idxs) override;

 private:
  size_t num_samples_;
  // The first num_samples_ entries are the current subset in ascending
  // order, the rest the unchosen indices in ascending order.
  std::vector<size_t> sample_idxs_;
};

}  // namespace sfmkit
