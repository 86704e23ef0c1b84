// Colour balance of an orthophoto's source photographs.
//
// Input: colour samples, one row of views per ground point, each view being
// one photograph's window-mean colour at the point. Output: one correction
// record per photograph, fitted so that the two views of every pair of
// views of one ground point get the same corrected colour.
//
// Correction model, per photograph and channel (R, G, B = 0, 1, 2), on the
// natural log of 8-bit-scale values:
//   ln r' = ln r + f(ln r) + g(u, v)
// f is a piecewise-linear additive tone curve over six knots K[0..5] shared
// by all photographs of a channel (its end segments extend linearly); g is an
// optional log-gain field bilinearly interpolated from a 4 x 4 node grid over
// the photograph (u across the width, v down the height, both 0..1).
// The record stores f as a 256-entry table lut[c][j] = j * exp(f(ln j)) and g
// as its 16 nodes; the orthophoto writer applies it per source pixel.
//
// The fit is linear least squares (Ceres, sparse normal Cholesky): an L2
// solve, a Cauchy-robust re-solve scaled by the L2 residuals and re-solves
// that hold too flat curve segments at a minimum slope. In the automatic
// mode a random share of the pairs is held out to decide whether the gain
// field earns its place.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <ceres/ceres.h>

namespace sfmkit {

// Most terms of one least-squares row of the balance.
inline constexpr int kMaxRowTerms = 12;

// One photograph's observation of one ground point.
struct OrthoColorSample {
  uint32_t view = 0;  // photograph index in the image list
  float x = 0.0f;     // pixel column / photograph width (0..1)
  float y = 0.0f;     // pixel row / photograph height (0..1)
  float r = 0.0f;     // window means on the 8-bit scale
  float g = 0.0f;
  float b = 0.0f;
};

// Samples in compressed rows: point k owns samples offsets[k] up to
// offsets[k + 1]; offsets always holds at least its leading 0.
struct OrthoColorSamples {
  std::vector<OrthoColorSample> samples;
  std::vector<uint64_t> offsets{0};
};

enum class GainFieldMode : int32_t { kAuto = 0, kOn = 1, kOff = 2 };

// "auto", "on", "off", compared exactly; any other text returns false and
// leaves `mode` unchanged.
bool ParseGainFieldMode(const std::string& text, GainFieldMode* mode);

struct OrthoColorBalanceOptions {
  GainFieldMode field_mode = GainFieldMode::kAuto;
  // kAuto takes the field only when it lowers the held-out median by more
  // than this fraction.
  double auto_min_gain = 0.2;
  // kAuto: expected share of pairs held out for validation.
  double holdout_fraction = 0.1;
  uint32_t random_seed = 0;
  // Percentiles of the pooled log values at which the curve knots sit.
  std::array<double, 6> knot_percentiles{0.5, 12.0, 35.0, 65.0, 88.0, 99.5};
  double lambda_curve = 0.01;
  double lambda_field = 0.01;
  double lambda_ridge_curve = 0.0001;
  double lambda_ridge_field = 0.0001;
  // Most photographs summed by one gauge row.
  int32_t gauge_group = 8;
  // Weight of gauge and minimum-slope rows, times sqrt(training pairs).
  double gauge_weight = 1000.0;
  // Cauchy scale in units of the residual scale sigma.
  double cauchy_c = 2.0;
  double sigma_min = 0.01;
  // Least log-log slope of every tone-curve segment.
  double min_slope = 0.2;
  int32_t max_monotonic_passes = 5;
  int32_t max_num_iterations = 100;
  // Below 1: the hardware concurrency.
  int32_t num_threads = -1;

  // Tests the ranges in field order; logs the first failure and returns false.
  bool Check() const;
};

struct OrthoColorCorrection {
  uint8_t identity = 1;
  uint8_t use_field = 0;
  std::array<std::array<float, 256>, 3> lut{};
  std::array<std::array<float, 16>, 3> gain{};
};

struct OrthoColorBalanceSummary {
  uint64_t num_points = 0;
  uint64_t num_pairs = 0;
  uint64_t num_training_pairs = 0;
  uint64_t num_images = 0;
  uint64_t num_components = 0;
  uint8_t field_used = 0;
  double heldout_median_uncorrected = std::numeric_limits<double>::quiet_NaN();
  double heldout_median_curve = std::numeric_limits<double>::quiet_NaN();
  double heldout_median_field = std::numeric_limits<double>::quiet_NaN();
  std::array<double, 3> sigma{};
  std::array<double, 3> training_median_before{};
  std::array<double, 3> training_median_after{};
  std::array<int32_t, 3> num_held_segments{};
};

// Fits the corrections. Throws on invalid options, a null output or a view
// whose photograph is not below image_xy.size(). `corrections` ends with one
// record per entry of `image_xy`. Returns false (every record the identity)
// when no pair exists or a solve fails. `progress` (may be empty) gets the
// running count of finished channel solves and then the stage total, 6 for
// kAuto and 3 otherwise; after a failed solve it is not called again.
bool BalanceOrthoColors(const OrthoColorSamples& samples,
                        const std::vector<Eigen::Vector2d>& image_xy,
                        const OrthoColorBalanceOptions& options,
                        std::vector<OrthoColorCorrection>* corrections,
                        OrthoColorBalanceSummary* summary,
                        const std::function<void(int32_t)>& progress);

// Gain-field interpolation at (u, v): four node indices of the 4 x 4 grid
// (column + 4 row) and their bilinear weights; u and v are clamped to 0..1.
struct GainFieldNodes {
  std::array<int, 4> node{};
  std::array<double, 4> weight{};
};
GainFieldNodes GainFieldWeights(double u, double v);

// Tone curve f(s) with the end segments extended linearly.
double EvalToneCurve(const std::array<double, 6>& knots, const double* y, double s);

namespace ortho_color_balance_internal {

// One residual c + sum_i coefficient_i * x_i over scalar parameter blocks.
class LinearRow : public ceres::CostFunction {
 public:
  explicit LinearRow(double c = 0.0);
  // Throws when the row already holds kMaxRowTerms terms.
  void AddTerm(double* parameter, double weight);
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;
  // The residual read through the stored pointers.
  double Value() const;
  int num_terms() const { return n_; }
  double* const* parameters() const { return params_.data(); }

 private:
  double c_;
  std::array<double*, kMaxRowTerms> params_{};
  std::array<float, kMaxRowTerms> coeffs_{};
  int32_t n_ = 0;
};

// Segment k (0..4) of s and the unclamped position t on it.
int ToneCurveSegment(const std::array<double, 6>& knots, double s, double* t);

// lut[0] = 0 and lut[j] = j * exp(f(ln j)) for j = 1..255.
std::array<float, 256> ToneCurveTable(const std::array<double, 6>& knots, const double* y);

// The row of one training pair: the corrected log difference of view a
// (curve values ya, field nodes ya + 6) and view b (yb); 4 terms without the
// field, 12 with it.
LinearRow* NewPairRow(const OrthoColorSample& va, const OrthoColorSample& vb, double la,
                      double lb, const std::array<double, 6>& knots, double* ya, double* yb,
                      bool with_field);

// The knots of the pooled log values (sorted in place).
std::array<double, 6> ComputeKnots(std::vector<double>* pooled,
                                   const std::array<double, 6>& percentiles);

// Element at index floor(n / 2) in ascending order; NaN when empty.
double UpperMedian(std::vector<double> values);

// Rows holding sum_i weight_i * x_i at 0 with at most group + 1 terms per
// row, through auxiliary sums appended to `aux` (whose elements never move).
std::vector<std::unique_ptr<LinearRow>> BuildGaugeRows(
    const std::vector<std::pair<double*, double>>& entries, double scale, int group,
    std::deque<double>* aux);

struct ViewPair {
  uint64_t a = 0;
  uint64_t b = 0;
};

// Pairs of views of one point with different photographs and all channels
// positive. Throws on a view whose photograph is not below num_images.
std::vector<ViewPair> BuildViewPairs(const OrthoColorSamples& samples, size_t num_images);

// The hold-out draw of every pair: true when held out.
std::vector<bool> DrawHoldOut(size_t num_pairs, uint32_t seed, double fraction);

uint64_t InterleaveBits32(uint32_t x, uint32_t y);

struct ImageComponents {
  std::vector<int32_t> local_of_image;
  std::vector<uint32_t> images;
  std::vector<double> degree;
  std::vector<std::vector<int>> components;
};
ImageComponents BuildImageComponents(const OrthoColorSamples& samples,
                                     const std::vector<ViewPair>& pairs,
                                     const std::vector<Eigen::Vector2d>& image_xy);

struct ChannelBalance {
  bool ok = false;
  std::array<double, 6> knots{};
  std::vector<std::array<double, 6>> curves;
  std::vector<std::array<double, 16>> fields;
  double sigma = 0.0;
  int32_t num_held_segments = 0;
  double median_before = 0.0;
  double median_after = 0.0;
};

ChannelBalance SolveChannelBalance(const OrthoColorSamples& samples,
                                   const std::vector<ViewPair>& pairs,
                                   const ImageComponents& graph, int channel,
                                   bool with_field, const OrthoColorBalanceOptions& options,
                                   int num_threads, size_t num_images);

// Upper median of |corrected la - corrected lb| over the held-out pairs and
// the three channels; `results` null means uncorrected.
double HeldOutMedianLogDiff(const OrthoColorSamples& samples,
                            const std::vector<ViewPair>& pairs,
                            const std::array<ChannelBalance, 3>* results);

}  // namespace ortho_color_balance_internal
}  // namespace sfmkit
