#include "sfmkit/optim/combination_sampler.h"

#include <numeric>

#include "sfmkit/util/logging.h"

namespace sfmkit {

CombinationSampler::CombinationSampler(const size_t num_samples)
    : num_samples_(num_samples) {}

void CombinationSampler::Initialize(const size_t total_num_samples) {
  THROW_CHECK_LE(num_samples_, total_num_samples);
  sample_idxs_.resize(total_num_samples);
  std::iota(sample_idxs_.begin(), sample_idxs_.end(), 0);
}

size_t CombinationSampler::MaxNumSamples() {
  const size_t total = sample_idxs_.size();
  if (sample_idxs_.empty() || total < num_samples_) {
    return 0;
  }
  // Each partial product r = C(n0, i) * ... is an integer, so the division is
  // exact at every step (the product wraps on overflow).
  size_t r = 1;
  size_t n = total;
  for (size_t i = 1; i <= num_samples_; ++i) {
    r = (n * r) / i;
    --n;
  }
  return r;
}

void CombinationSampler::Sample(std::vector<size_t>* sampled_idxs) {
  const size_t k = num_samples_;
  const size_t total = sample_idxs_.size();
  sampled_idxs->resize(k);
  for (size_t i = 0; i < k; ++i) {
    (*sampled_idxs)[i] = sample_idxs_[i];
  }

  // Advance the prefix to the next subset: the rightmost entry that can
  // still grow grows by one and the entries after it follow consecutively.
  size_t pos = k;
  while (pos > 0 && sample_idxs_[pos - 1] == total - k + (pos - 1)) {
    --pos;
  }
  if (pos == 0 || k == total) {
    std::iota(sample_idxs_.begin(), sample_idxs_.end(), 0);
    return;
  }
  const size_t first = sample_idxs_[pos - 1] + 1;
  for (size_t i = pos - 1; i < k; ++i) {
    sample_idxs_[i] = first + (i - (pos - 1));
  }
  // The unchosen indices follow in ascending order.
  size_t out = k;
  size_t chosen = 0;
  for (size_t idx = 0; idx < total; ++idx) {
    if (chosen < k && sample_idxs_[chosen] == idx) {
      ++chosen;
    } else {
      sample_idxs_[out++] = idx;
    }
  }
}

}  // namespace sfmkit
