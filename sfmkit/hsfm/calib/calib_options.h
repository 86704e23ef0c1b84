// The calibration block of the hierarchical mapper's options: the priors,
// sigmas and gates that the self-calibration applies to calibration groups.
#pragma once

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
};

}  // namespace sfmkit
