// Options of the adaptive robust estimator VSAC, beside RANSACOptions.
#pragma once

#include <cstddef>

namespace sfmkit {

struct VSACOptions {
  // Enables the adaptation phase (with use_sprt), the retained dissimilar
  // models and the non-randomness test of the final model.
  bool check_non_randomness = true;
  // Length of the adaptation phase in samples and in tested models; also
  // the capacity of the list of retained models.
  size_t num_adaptation_models = 21;
  // Models whose inlier sets have an intersection over union below this are
  // dissimilar; local optimisation runs only for a dissimilar new best.
  double model_similarity_iou = 0.8;
  // Probability the final model must reach to be declared non-random.
  double non_random_confidence = 0.9999;
  // Verifies models with the SPRT after the adaptation phase and visits the
  // points in random order.
  bool use_sprt = true;
  // Time to estimate the models of one sample in units of one point
  // verification; 0 or less makes the adaptation phase measure it.
  double sprt_model_time = 150.0;
  size_t sprt_initial_chunk_size = 32;
  double sprt_chunk_growth = 2.0;
  double sprt_verification_overhead = 1.25;
  // Lets the trial count use the SPRT's expected cost.
  bool sprt_adaptive_trials = true;
  bool use_local_optimization = true;
  // Inliers one local-optimisation step draws.
  size_t lo_sample_size = 50;
  // Iterations of one local optimisation during the search.
  size_t lo_num_iterations = 10;
  // Local optimisation during the search only after this trial index.
  size_t lo_min_num_trials = 100;
  bool final_local_optimization = true;
  size_t final_lo_num_iterations = 10;
  // Runs the estimator's degeneracy test, where it has one.
  bool check_degeneracy = true;

  // Throws std::invalid_argument on the first broken condition.
  void Check() const;
};

}  // namespace sfmkit
