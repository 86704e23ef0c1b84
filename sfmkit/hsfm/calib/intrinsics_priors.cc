/*
 * Turns what a calibration group knows about a camera into constraints for the solver that refines
 * it. AddIntrinsicsPriorTerms lists the constant positions first, then adds terms for focal,
 * principal point, radial, affine and tangential parameters in that order. Camera and group may
 * use different models, so each has its own layout, and a group value is looked up by slot instead
 * of by position. A fitted group value replaces a prior when its floored sigma is the tighter one.
 * The remaining functions evaluate the prior's distortion polynomials, freeze the cameras of a
 * configuration and measure the error of a reconstruction.
 */
#include "sfmkit/hsfm/calib/intrinsics_priors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <sstream>

#include "sfmkit/scene/projection.h"

namespace sfmkit {
namespace {

// Empty when the group's model lacks the slot or its vector is too short, as for k1 in a group
// still held as SIMPLE_PINHOLE while the camera already has radial terms.
std::optional<double> GroupValue(const CalibrationGroup& group, const CameraParamLayout& layout,
                                 IntrinsicSlot slot) {
  const int32_t pos = layout.IndexOfSlot(slot);
  if (pos < 0 || static_cast<size_t>(pos) >= group.params.size()) return std::nullopt;
  return group.params[static_cast<size_t>(pos)];
}

// The group's value and deviation of a slot, when both exist.
bool GroupValueAndStdDev(const CalibrationGroup& group, const CameraParamLayout& layout,
                         IntrinsicSlot slot, double* value, double* std_dev) {
  const std::optional<double> g = GroupValue(group, layout, slot);
  const std::optional<double> d = group.ParamStdDev(layout.IndexOfSlot(slot));
  // On failure the outputs are left untouched, so a caller's initial zeros remain.
  if (!g || !d) return false;
  *value = *g;
  *std_dev = *d;
  return true;
}

// Hands out a reference into the prior, which must outlive it. Indices past 3 fall back to k4.
const std::optional<double>& PriorRadial(const CalibrationPrior& prior, size_t i) {
  const std::array<const std::optional<double>*, 4> radial = {&prior.k1, &prior.k2, &prior.k3,
                                                              &prior.k4};
  return *radial[std::min<size_t>(i, 3)];
}

}  // namespace

// The cap at 4 keeps the index clamp in PriorRadial from counting k4 twice. With k1 = 0.1 and k2 =
// 0.01 at r = 0.5 the sum is 0.025 + 0.000625 = 0.025625.
double SeedRadialDisplacement(const CalibrationPrior& prior, size_t n, double r) {
  double sum = 0;
  for (size_t i = 0; i < std::min<size_t>(n, 4); ++i) {
    sum += PriorRadial(prior, i).value_or(0.0) * std::pow(r, 2.0 * static_cast<double>(i + 1));
  }
  return sum;
}

// The prior's k1, k2, k3 hold a2, a3, a4 for a fisheye. Each coefficient falls back on its own, so
// a prior with just k1 set is mixed with the default a3 and a4.
double FisheyeSeedCoefficient(const CalibrationPrior& prior, size_t i) {
  const std::optional<double>& value = PriorRadial(prior, i);
  if (value) return *value;
  const std::array<double, 3> defaults = {-1.0 / 3.0, 0.0, -1.0 / 45.0};
  return defaults[std::min<size_t>(i, 2)];
}

// With g(r) = 1 + sum a r^(i+2), each term of g - r g' carries the factor 1 - (i+2) = -(i+1),
// hence the subtraction. The slope of r / g(r) has the sign of this value, so the mapping folds
// back where it drops to 0. The default coefficients give 1 + r^2/3 + r^4/15, about 1.4 at r = 1.
double FisheyeMonotonicityFactor(const CalibrationPrior& prior, size_t n, double r) {
  double factor = 1;
  for (size_t i = 0; i < std::min<size_t>(n, 3); ++i) {
    factor -= static_cast<double>(i + 1) * FisheyeSeedCoefficient(prior, i) *
              std::pow(r, static_cast<double>(i + 2));
  }
  return factor;
}

CameraIntrinsicsPrior AddIntrinsicsPriorTerms(const Camera& camera, const CalibrationGroup& group,
                                              const IntrinsicsFreeMask& mask,
                                              const CalibGateOptions& options) {
  CameraIntrinsicsPrior record;
  // L indexes the camera's parameters and G the group's. Mixing them up would read the wrong
  // parameter whenever the two models differ.
  const CameraParamLayout L(camera.model_id);
  const CameraParamLayout G(group.model_id);
  const CalibrationPrior& prior = group.prior;
  const std::vector<double>& x = camera.params;
  const size_t n_p = x.size();
  const std::vector<uint64_t> free = FreeIntrinsicIndices(camera, mask);
  // The binary search needs the free indices in ascending order. The sign test comes first because
  // -1 cast to an unsigned type would become a huge index.
  auto is_free = [&free](int32_t pos) {
    return pos >= 0 && std::binary_search(free.begin(), free.end(), static_cast<uint64_t>(pos));
  };
  auto value = [&x](int32_t pos) {
    return pos >= 0 && static_cast<size_t>(pos) < x.size() ? x[static_cast<size_t>(pos)] : 0.0;
  };
  for (size_t i = 0; i < n_p; ++i) {
    if (!is_free(static_cast<int32_t>(i))) record.constant_param_idxs.push_back(static_cast<int32_t>(i));
  }
  // The list of constants is already complete here, so a camera with nothing to refine still comes
  // back fully fixed.
  if (free.empty()) return record;
  const double width = static_cast<double>(camera.width);
  const double height = static_cast<double>(camera.height);
  const bool c2 = group.regime == CalibRegime::kC2;
  const bool fisheye = group.lens_kind == LensKind::kFisheye;

  // Focal length.
  if (L.focal >= 0 && is_free(L.focal)) {
    // Without a stated focal the prior is centred on the camera's present value, so the record
    // depends on the state in which the camera is passed in.
    double f0 = prior.f.value_or(value(L.focal));
    double s = prior.focal_sigma_log;
    double g = 0;
    double d = 0;
    if (G.IndexOfSlot(IntrinsicSlot::kFocal) >= 0 &&
        GroupValueAndStdDev(group, G, IntrinsicSlot::kFocal, &g, &d) && g > 0 && s > 0) {
      // d / g is the relative deviation, which approximates a sigma in log space. The floor of a
      // fiftieth keeps an overconfident fit from freezing the focal: g = 1000, d = 1 and s = 0.4
      // give max(0.001, 0.008) = 0.008.
      const double t = std::max(d / g, s / 50);
      if (s > t) {
        f0 = g;
        s = t;
      }
    }
    if (f0 > 0 && s > 0) record.log_focal = LogFocalPrior{L.focal, f0, s};
  }

  // Principal point.
  if (mask.pp && L.cx >= 0 && L.cy >= 0) {
    double s = prior.pp_sigma_px;
    // Negating the comparison also catches a NaN sigma. The fallback stays at 1 px or more,
    // however narrow the image.
    if (!(s > 0)) s = std::max(1.0, std::min(width * options.pp_sigma_frac_c1, options.pp_sigma_max_px));
    struct Axis {
      int32_t pos;
      IntrinsicSlot slot;
      double centre;
      double half_width;
    };
    const std::array<Axis, 2> axes = {
        Axis{L.cx, IntrinsicSlot::kCx, prior.cx.value_or(width / 2), options.pp_bound_frac * width},
        Axis{L.cy, IntrinsicSlot::kCy, prior.cy.value_or(height / 2),
             options.pp_bound_frac * height}};
    for (const Axis& axis : axes) {
      double mean = axis.centre;
      double sigma = s;
      double g = 0;
      double d = 0;
      // Deviations are in pixels here, so they compare directly with s, without the division by
      // the value that the focal needs.
      if (GroupValueAndStdDev(group, G, axis.slot, &g, &d)) {
        const double t = std::max(d, s / 50);
        if (s > t) {
          mean = g;
          sigma = t;
        }
      }
      const double current = value(axis.pos);
      record.param_priors.push_back({axis.pos, mean, sigma});
      // The box spans both the prior centre and the current value before the margin is added, so
      // the start lies inside it. It stays tied to the prior centre even when the mean has moved
      // to the group value.
      record.param_bounds.push_back({axis.pos, std::min(axis.centre, current) - axis.half_width,
                                     std::max(axis.centre, current) + axis.half_width});
    }
  }

  // Radial coefficients.
  const size_t n_r = L.radial.size();
  if ((mask.k1 || mask.k2 || mask.k3 || mask.k4) && n_r > 0) {
    const double R = NormalizingRadius(group.lens_kind, camera.width, camera.height);
    // rho is the normalizing radius in focal units: R = 3605.55 px and a focal of 4800 give
    // 0.7512. Without a positive focal, pixels cannot be related to coefficients, and just the box
    // bounds are produced.
    const double h = L.focal >= 0 ? std::max(0.0, value(L.focal)) : 0.0;
    const double rho = h > 0 ? R / h : 0.0;
    bool active = h > 0 && rho > 0;
    // The fisheye terms below divide by the monotonicity factor, so a prior that folds must not
    // reach them. Sampling runs to the largest radius used by either set of fractions, and the
    // negated comparison rejects NaN too.
    if (active && fisheye) {
      double rho_max = rho;
      for (double q : options.rd_radius_fracs) rho_max = std::max(rho_max, rho * q);
      for (double q : options.hinge_radius_fracs) rho_max = std::max(rho_max, rho * q);
      for (int k = 1; k <= 32; ++k) {
        if (!(FisheyeMonotonicityFactor(prior, n_r, k * rho_max / 32) > options.hinge_margin)) {
          active = false;
          break;
        }
      }
    }
    std::vector<double> exponents;
    std::vector<double> multipliers;
    // A coefficient a of r^(i+2) enters g - r g' with weight 1 - (i+2), so the multipliers run -1,
    // -2, -3. Both lists stay empty for perspective lenses.
    if (fisheye) {
      for (size_t i = 0; i < n_r; ++i) {
        exponents.push_back(static_cast<double>(i + 2));
        multipliers.push_back(1.0 - static_cast<double>(i + 2));
      }
    }
    if (active) {
      RadialDisplacementPrior rd;
      rd.radial_idxs = L.radial;
      rd.exponents = exponents;
      for (size_t j = 0; j < 3 && j < options.rd_radius_fracs.size(); ++j) {
        // C2 sigmas are absolute pixels. The others are fractions of R and so grow with the image
        // size.
        const double sigma = c2 ? options.rd_sigmas_c2_px[j]
                                : R * (fisheye ? options.fisheye_rd_sigma_fracs[j]
                                               : options.rd_sigma_fracs[j]);
        const double r = rho * options.rd_radius_fracs[j];
        // Converts a relative displacement to pixels: at r = 0.3756 and h = 4800, a value of 0.01
        // means 18 px. For a fisheye, a change of g at a fixed viewing angle shifts the radius by
        // r / (g - r g') times that change, hence the division.
        double scale = r * h;
        if (fisheye) scale /= FisheyeMonotonicityFactor(prior, n_r, r);
        rd.radii.push_back(r);
        rd.sigmas.push_back(sigma);
        rd.scales.push_back(scale);
        // A fisheye is pulled towards its seed polynomial in each regime, and a perspective lens
        // towards its own calibration in C2. In the other regimes target_deltas stays empty.
        if (fisheye) {
          double target = 0;
          for (size_t i = 0; i < std::min<size_t>(n_r, 3); ++i) {
            target += FisheyeSeedCoefficient(prior, i) * std::pow(r, static_cast<double>(i + 2));
          }
          rd.target_deltas.push_back(target);
        } else if (c2) {
          rd.target_deltas.push_back(SeedRadialDisplacement(prior, n_r, r));
        }
      }
      record.radial_displacement = rd;
      for (double q : options.hinge_radius_fracs) {
        record.hinges.push_back(MonotonicityHinge{L.radial, rho * q, options.hinge_margin,
                                                  options.hinge_weight, exponents, multipliers});
      }
    }
    const std::array<bool, 4> radial_free = {mask.k1, mask.k2, mask.k3, mask.k4};
    for (size_t i = 0; i < n_r; ++i) {
      const int32_t w = L.radial[i];
      if (i >= radial_free.size() || !radial_free[i] || !is_free(w)) continue;
      const size_t A = std::min<size_t>(i, 3);
      double p = fisheye ? std::pow(rho, static_cast<double>(i + 2))
                         : std::pow(rho, 2.0 * static_cast<double>(i + 1));
      // Without a usable radius the coefficient is bounded directly, as if the edge were at r = 1.
      if (!active) p = 1;
      const double base_mean = fisheye ? FisheyeSeedCoefficient(prior, i)
                                       : (c2 ? PriorRadial(prior, A).value_or(0.0) : 0.0);
      if (active) {
        // Pixels of shift at the edge per unit of coefficient, used to turn pixel sigmas into
        // coefficient sigmas. For k1 with R = 3605.55 and rho^2 = 0.5642, a is about 2034, so 0.14
        // R becomes a sigma of about 0.248.
        double a = rho * h * p;
        if (fisheye) a /= FisheyeMonotonicityFactor(prior, n_r, rho);
        double sigma_px =
            c2 ? options.radial_sigmas_c2_px[A]
               : R * (fisheye ? options.fisheye_coeff_sigma_fracs[std::min<size_t>(A, 2)]
                              : options.radial_sigma_fracs[A]);
        double mean = base_mean;
        double g = 0;
        double d = 0;
        // Relies on the slots kK1 to kK4 having consecutive values.
        const auto slot = static_cast<IntrinsicSlot>(static_cast<int>(IntrinsicSlot::kK1) +
                                                     static_cast<int>(A));
        if (GroupValueAndStdDev(group, G, slot, &g, &d)) {
          // The group's deviation is multiplied by a to compare it in pixels, and the division by
          // a further down turns the winner back into coefficient units.
          const double t = std::max(a * d, sigma_px / 50);
          if (sigma_px > t) {
            mean = g;
            sigma_px = t;
          }
        }
        record.param_priors.push_back({w, mean, sigma_px / a});
      }
      // The option limits the term's relative displacement at the edge; dividing by p gives the
      // limit on the coefficient. For k1, 0.5 / 0.5642 is about 0.886.
      const double b = (fisheye ? options.fisheye_coeff_bounds[std::min<size_t>(A, 2)]
                                : options.radial_bound_fracs[A]) /
                       p;
      const double centre = fisheye ? base_mean : 0.0;
      const double current = value(w);
      // Widens just far enough to include the current value, with no extra margin beyond it.
      record.param_bounds.push_back({w, std::min(current, centre - b), std::max(current, centre + b)});
    }
  }

  // SCARAMUZZA's affine c.
  if (mask.c && L.affine_c >= 0 && is_free(L.affine_c)) {
    // An affine c of 1 means no stretch, the natural centre when the prior states none.
    const double mean = prior.c.value_or(1.0);
    const double sigma = c2 ? options.affine_c_sigma_c2 : options.affine_c_sigma;
    const double current = value(L.affine_c);
    record.param_priors.push_back({L.affine_c, mean, sigma});
    record.param_bounds.push_back({L.affine_c, std::min(current, mean - options.affine_c_bound),
                                   std::max(current, mean + options.affine_c_bound)});
  }

  // Tangential coefficients: a fixed bound around 0, never widened.
  if (mask.p1p2) {
    // Gathers both coefficients so that one camera logs a single line at most.
    std::ostringstream outside;
    const std::array<const std::optional<double>*, 2> tangential_prior = {&prior.p1, &prior.p2};
    const std::array<const char*, 2> names = {"p1", "p2"};
    for (size_t i = 0; i < L.tangential.size() && i < 2; ++i) {
      const int32_t pos = L.tangential[i];
      if (!is_free(pos)) continue;
      const double mean = tangential_prior[i]->value_or(0.0);
      const double sigma = c2 ? options.tangential_sigma_c2 : options.tangential_sigma;
      record.param_priors.push_back({pos, mean, sigma});
      record.param_bounds.push_back({pos, -options.tangential_bound, options.tangential_bound});
      const double current = value(pos);
      if (std::abs(current) > options.tangential_bound) {
        outside << " " << names[i] << "=" << current;
      }
    }
    if (!outside.str().empty()) {
      LOG(WARNING) << "Camera " << camera.camera_id
                   << ": tangential coefficient outside the bound of +-"
                   << options.tangential_bound << ", the adjustment starts from the clamped value:"
                   << outside.str();
    }
  }
  return record;
}

void SetConfiguredCamerasConstant(const Reconstruction& reconstruction,
                                  BundleAdjustmentConfig* config) {
  for (image_t image_id : config->Images()) {
    // Image ids absent from the reconstruction are skipped. Images that share a camera repeat the
    // same request.
    if (reconstruction.ExistsImage(image_id)) {
      config->SetConstantCamIntrinsics(reconstruction.Image(image_id).CameraId());
    }
  }
}

namespace hsfm {

double MeanReprojectionError(const Reconstruction& reconstruction) {
  double sum = 0;
  size_t count = 0;
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    for (const TrackElement& element : point3D.track.Elements()) {
      if (!reconstruction.ExistsImage(element.image_id)) continue;
      const Image& image = reconstruction.Image(element.image_id);
      // The projection below needs a pose, so unposed images leave both the sum and the count
      // unchanged.
      if (!image.HasPose()) continue;
      const Camera& camera = reconstruction.Camera(image.CameraId());
      // The root is taken per observation, which makes this a mean distance and not an RMS: errors
      // of 1 and 3 px average to 2, where an RMS would give 2.24.
      sum += std::sqrt(CalculateSquaredReprojectionError(image.Point2D(element.point2D_idx).xy,
                                                         point3D.xyz, image.CamFromWorld(),
                                                         camera));
      ++count;
    }
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

}  // namespace hsfm
}  // namespace sfmkit
