// Interface of the samplers that draw minimal samples for the robust
// estimators.
#pragma once

#include <cstddef>
#include <vector>

#include "sfmkit/util/logging.h"

namespace sfmkit {

// Draws samples of a fixed number of distinct indices from 0 ... N - 1.
// A sampler is owned by one robust estimator and used by one thread at a
// time.
class Sampler {
 public:
  Sampler() = default;
  virtual ~Sampler() = default;

  // Prepares sampling from the indices 0 ... total_num_samples - 1; throws
  // when the sample size exceeds total_num_samples.
  virtual void Initialize(size_t total_num_samples) = 0;

  // How many different samples the sampler can produce.
  virtual size_t MaxNumSamples() = 0;

  // Replaces the content of *sampled_idxs with the next sample.
  virtual void Sample(std::vector<size_t>* sampled_idxs) = 0;

  // Draws one sample and copies the chosen elements of X and Y into the
  // caller's lists, which hold one entry per sampled index.
  template <typename X_t, typename Y_t>
  void SampleXY(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                std::vector<X_t>* X_rand, std::vector<Y_t>* Y_rand);
};

template <typename X_t, typename Y_t>
void Sampler::SampleXY(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                       std::vector<X_t>* X_rand, std::vector<Y_t>* Y_rand) {
  THROW_CHECK_EQ(X.size(), Y.size());
  THROW_CHECK_EQ(X_rand->size(), Y_rand->size());
  // One index list per element type and thread, kept allocated so that a
  // draw allocates nothing.
  thread_local std::vector<size_t> sampled_idxs;
  Sample(&sampled_idxs);
  // Copying more elements than were drawn would read past the index list.
  THROW_CHECK_LE(X_rand->size(), sampled_idxs.size());
  for (size_t j = 0; j < X_rand->size(); ++j) {
    (*X_rand)[j] = X[sampled_idxs[j]];
    (*Y_rand)[j] = Y[sampled_idxs[j]];
  }
}

}  // namespace sfmkit
