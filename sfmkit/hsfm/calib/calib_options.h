// The calibration block of the hierarchical mapper's options: the priors,
// sigmas and gates that the self-calibration applies to calibration groups.
#pragma once

#include <vector>

namespace sfmkit {

struct CalibGateOptions {
  // Log-focal prior sigma by regime (C0 nothing known, C1 stated, C2 full).
  double focal_sigma_log_c0 = 0.4;
  double focal_sigma_log_c1 = 0.05;
  double focal_sigma_log_c2 = 0.01;
  // Floor of a focal prior's log sigma estimated from image pairs.
  double focal_sigma_log_min = 0.02;
  // Principal-point prior sigma as a fraction of the image width, capped.
  double pp_sigma_frac_c0 = 0.004;
  double pp_sigma_frac_c1 = 0.003;
  double pp_sigma_max_px = 35;
  // RTK-grade pose priors: stated sigmas below these bounds for at least
  // this share of a group's images.
  bool rtk_gate_enabled = true;
  double rtk_max_horizontal_sigma_m = 0.1;
  double rtk_max_vertical_sigma_m = 0.15;
  double rtk_min_stated_frac = 0.9;
  // Default focal length as a multiple of the larger image side.
  double default_focal_factor = 1.2;
  // fx and fy differing by more than this share of their mean make a camera
  // anisotropic.
  double anisotropy_max_rel_diff = 0.01;

  // Intrinsics prior terms of an adjustment that frees intrinsics.
  // Half-width of the principal-point bounds, fraction of width and height.
  double pp_bound_frac = 0.02;
  // Radii of the radial-displacement prior, fractions of the edge radius.
  std::vector<double> rd_radius_fracs = {0.5, 0.8, 1.0};
  // Displacement sigmas, fractions of the normalising radius.
  std::vector<double> rd_sigma_fracs = {0.0085, 0.02, 0.03};
  std::vector<double> fisheye_rd_sigma_fracs = {0.02, 0.04, 0.06};
  // Displacement sigmas of fully calibrated groups, pixels.
  std::vector<double> rd_sigmas_c2_px = {1, 2, 3};
  // Radii of the monotonicity hinges, fractions of the edge radius.
  std::vector<double> hinge_radius_fracs = {0.6, 0.8, 1.0, 1.1};
  double hinge_margin = 0.05;
  double hinge_weight = 1000;
  // Per-coefficient sigmas of k1..k4 as displacement fractions of the
  // normalising radius, and of the fisheye a2..a4.
  std::vector<double> radial_sigma_fracs = {0.14, 0.0045, 0.0015, 0.0006};
  std::vector<double> fisheye_coeff_sigma_fracs = {0.14, 0.03, 0.03};
  std::vector<double> radial_sigmas_c2_px = {10, 5, 2, 1};
  // Half-widths of the k1..k4 bounds as displacement at the edge radius, and
  // of the fisheye a2..a4.
  std::vector<double> radial_bound_fracs = {0.5, 0.1, 0.03, 0.01};
  std::vector<double> fisheye_coeff_bounds = {0.5, 0.3, 0.3};
  double tangential_sigma = 0.00075;
  double tangential_sigma_c2 = 0.00015;
  // p1 and p2 stay within [-tangential_bound, +tangential_bound].
  double tangential_bound = 0.05;
  double affine_c_sigma = 0.005;
  double affine_c_sigma_c2 = 0.001;
  double affine_c_bound = 0.03;

  // Observability of a group's intrinsics.
  // Observations with a larger reprojection error are ignored; <= 0 keeps all.
  double gate_max_reproj_error_px = 4.0;
  // Observations needed for a radial extent, and the share allowed beyond it.
  int radial_extent_min_count = 50;
  double radial_extent_tail_frac = 0.001;
  // Bands of the radial gap test (normalised radius) and the observations a
  // band needs to count as observed.
  double radial_gap_band_width = 0.05;
  int radial_gap_band_min_count = 10;
  // Tail cut of the altitude range.
  double altitude_range_quantile = 0.05;

  // Calibration schedule: more registered images than these floors are
  // needed before a level unlocks.
  int focal_min_reg_images = 8;
  int k1_min_reg_images = 10;
  int k2_min_reg_images = 15;
  int k3_min_reg_images = 20;
  int pp_min_reg_images = 20;
  // Focal gate: spread of viewing directions, or depth variation with a
  // pinned altitude range.
  double f_gate_D_rot = 0.03;
  double f_gate_D_z = 0.05;
  double f_gate_min_altitude_range_m = 10.0;
  double f_gate_altitude_range_sigma_mult = 10.0;
  // Radial gates: extent, quadrants reaching it and largest radial gap.
  double k1_gate_D_r = 0.5;
  double k2_gate_D_r = 0.7;
  double k3_gate_D_r = 0.8;
  int k1_gate_min_quadrants = 3;
  int k2_gate_min_quadrants = 3;
  int k3_gate_min_quadrants = 4;
  double k1_gate_max_radial_gap = 0.25;
  double k2_gate_max_radial_gap = 0.15;
  double k3_gate_max_radial_gap = 0.15;
  double pp_gate_D_pp = 0.25;
  // Consecutive passes needed before a level unlocks (below 1 counts as 1).
  int gate_confirmations = 2;
  bool hold_focal_when_freeing_k3 = false;
  // Posterior-covariance confirmation of the first focal unlock.
  bool tier2_gate_enabled = true;
  double tier2_sigma_ratio = 0.5;
  double tier2_max_condition = 1e8;
  double tier2_retry_growth = 0.5;

  // Probability of the chi-square quantile of the arbiter's distance test.
  double fusion_chi2_probability = 0.99;

  // Stop rule of a cluster's iterative global refinement: it stops when a
  // pass improves the error by less than this share of the previous error,
  // or when the error is already below the floor (pixels).
  double global_stop_min_improvement_frac = 0.05;
  double global_stop_absolute_error_floor_px = 1.2;
};

}  // namespace sfmkit
