// The root option set of the hierarchical mapper: the guarded refinement of
// the merged model, with its reduced bundle adjustment, retriangulation
// rounds and final points-only pass.
#pragma once

namespace sfmkit {

struct HsfmRootOptions {
  // The finalize stage runs the guarded root refinement.
  bool enabled = true;
  // Observation budget per image of the reduced bundle adjustment.
  int reduced_obs_per_image = 160;
  // Grid size (cells per side) of the reduced adjustment's choice of
  // observations.
  int reduced_grid_size = 8;
  // Track length from which the reduced adjustment counts a track as long.
  int reduced_long_track_length = 10;
  // Solver iterations of the reduced bundle adjustment.
  int reduced_max_num_iterations = 50;
  // Retriangulation rounds after the guarded rounds.
  int num_retriangulation_rounds = 3;
  // The final pass refines points only.
  bool final_dense_points_only = true;
  // Largest relative error increase a guarded round may cause.
  double round_guard_max_error_increase_frac = 0.02;
  // Attempts of one guarded round.
  int max_round_attempts = 3;

  // Logs the first failing rule at error level and returns false.
  bool Check() const;
};

}  // namespace sfmkit
