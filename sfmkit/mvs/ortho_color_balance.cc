/*
 * Estimates a colour correction per image by making the log values of images that see the same
 * sample agree. BalanceOrthoColors forms pairs of views, may hold some out, groups the images into
 * connected components and solves each channel by itself, with and without a gain field if the
 * choice is automatic. Each solve is a Ceres problem of LinearRow residuals over a tone curve of
 * six offsets and an optional 4 x 4 field per image. The rows keep raw pointers to the unknowns,
 * so that storage must not move until the solve is done. The chosen result becomes lookup tables
 * and gains.
 */
#include "sfmkit/mvs/ortho_color_balance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

using namespace ortho_color_balance_internal;  // NOLINT

constexpr const char* kChannelNames[3] = {"R", "G", "B"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Channels 0, 1 and 2 are r, g and b, in the same order as kChannelNames.
float ChannelValue(const OrthoColorSample& s, int channel) {
  return channel == 0 ? s.r : (channel == 1 ? s.g : s.b);
}

// ln of a channel value in single precision, widened.
double LogValue(const OrthoColorSample& s, int channel) {
  return static_cast<double>(std::log(ChannelValue(s, channel)));
}

// A logarithm needs a positive value. BuildViewPairs filters with this test, so LogValue can be
// used on the views of its pairs without further checks.
bool AllPositive(const OrthoColorSample& s) { return s.r > 0 && s.g > 0 && s.b > 0; }

// The problem takes ownership of the row, so a row must have all its terms by now and must not be
// deleted by the caller. A null loss means plain squared residuals.
void AddRow(ceres::Problem* problem, LinearRow* row, ceres::LossFunction* loss) {
  std::vector<double*> blocks(row->parameters(), row->parameters() + row->num_terms());
  problem->AddResidualBlock(row, loss, blocks);
}

bool SolveAndLogChannel(const ceres::Solver::Options& solver_options, ceres::Problem* problem,
                        int channel, const char* stage) {
  ceres::Solver::Summary summary;
  ceres::Solve(solver_options, problem, &summary);
  // Ceres also calls a solution usable when it stopped at the iteration limit, so running out of
  // iterations does not count as a failure here.
  if (summary.IsSolutionUsable()) {
    VLOG(2) << "Colour balance, channel " << kChannelNames[channel] << ", " << stage << ": "
            << summary.BriefReport();
    return true;
  }
  LOG(WARNING) << "Colour balance, channel " << kChannelNames[channel] << ", " << stage
               << " solve failed: " << summary.BriefReport();
  return false;
}

// The corrected log value of a view under one channel's result.
double CorrectedLog(const OrthoColorSample& s, int channel, const ChannelBalance* result) {
  // Curve and field are offsets added to the log value, which means factors on the colour itself.
  // A null result gives the uncorrected value. An image without training pairs has all-zero
  // offsets and keeps its value too.
  const double l = LogValue(s, channel);
  if (result == nullptr) return l;
  double g = 0.0;
  const GainFieldNodes w = GainFieldWeights(s.x, s.y);
  for (int k = 0; k < 4; ++k) g += w.weight[k] * result->fields[s.view][w.node[k]];
  return l + EvalToneCurve(result->knots, result->curves[s.view].data(), l) + g;
}

}  // namespace

bool ParseGainFieldMode(const std::string& text, GainFieldMode* mode) {
  if (text == "auto") {
    *mode = GainFieldMode::kAuto;
  } else if (text == "on") {
    *mode = GainFieldMode::kOn;
  } else if (text == "off") {
    *mode = GainFieldMode::kOff;
  } else {
    // Unknown text leaves `*mode` as it was. The comparison is case-sensitive.
    return false;
  }
  return true;
}

bool OrthoColorBalanceOptions::Check() const {
  CHECK_OPTION_GE(auto_min_gain, 0.0);
  CHECK_OPTION_LT(auto_min_gain, 1.0);
  CHECK_OPTION_GT(holdout_fraction, 0.0);
  CHECK_OPTION_LT(holdout_fraction, 0.5);
  for (size_t k = 0; k < knot_percentiles.size(); ++k) {
    CHECK_OPTION_GE(knot_percentiles[k], 0.0);
    CHECK_OPTION_LE(knot_percentiles[k], 100.0);
    // The percentiles must rise strictly, as the knots derived from them bound consecutive curve
    // segments.
    if (k >= 1) CHECK_OPTION_GT(knot_percentiles[k], knot_percentiles[k - 1]);
  }
  CHECK_OPTION_GE(lambda_curve, 0.0);
  CHECK_OPTION_GE(lambda_field, 0.0);
  // Both ridge weights must be positive because some curve knots or field nodes may be touched by
  // no pair. The ridge rows then are what keeps those unknowns determined.
  CHECK_OPTION_GT(lambda_ridge_curve, 0.0);
  CHECK_OPTION_GT(lambda_ridge_field, 0.0);
  // A group of at least 2 makes the list in BuildGaugeRows shrink from level to level, so its loop
  // ends. The upper limit leaves room in a row for the group's terms plus one auxiliary unknown.
  CHECK_OPTION_GE(gauge_group, 2);
  CHECK_OPTION_LT(gauge_group, kMaxRowTerms);
  CHECK_OPTION_GT(gauge_weight, 0.0);
  CHECK_OPTION_GT(cauchy_c, 0.0);
  CHECK_OPTION_GT(sigma_min, 0.0);
  CHECK_OPTION_GT(min_slope, 0.0);
  CHECK_OPTION_LE(min_slope, 1.0);
  CHECK_OPTION_GE(max_monotonic_passes, 0);
  CHECK_OPTION_GT(max_num_iterations, 0);
  return true;
}

// Bilinear weights on a 4 x 4 grid of nodes numbered row by row over the unit square. For u = 0.5,
// v = 1 the scaled position is (1.5, 3), the cell is column 1, row 2, the nodes are 9, 10, 13, 14
// and the weights 0, 0, 0.5, 0.5. Positions outside the square are moved to its edge.
GainFieldNodes GainFieldWeights(double u, double v) {
  const double X = 3.0 * std::clamp(u, 0.0, 1.0);
  const double Y = 3.0 * std::clamp(v, 0.0, 1.0);
  // There are three cells per axis, so the clamp to 2 puts u = 1 at the far end of the last cell
  // instead of in a fourth one with nodes outside the grid.
  const int column = std::clamp(static_cast<int>(std::floor(X)), 0, 2);
  const int row = std::clamp(static_cast<int>(std::floor(Y)), 0, 2);
  const double tx = X - column;
  const double ty = Y - row;
  const int base = column + 4 * row;
  GainFieldNodes w;
  w.node = {base, base + 1, base + 4, base + 5};
  w.weight = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
  return w;
}

// Returns the offset to add to the log value s, not the corrected value. Outside the knots t
// leaves [0, 1], so the first or last segment is extended in a straight line.
double EvalToneCurve(const std::array<double, 6>& knots, const double* y, double s) {
  double t = 0.0;
  const int k = ToneCurveSegment(knots, s, &t);
  return (1.0 - t) * y[k] + t * y[k + 1];
}

namespace ortho_color_balance_internal {

LinearRow::LinearRow(double c) : c_(c) { set_num_residuals(1); }

// The pointer serves both as the parameter block for Ceres and as the address that Value reads.
// Each term is its own block of size 1, and the same unknown must not be added twice, since Ceres
// rejects duplicate blocks in one residual.
void LinearRow::AddTerm(double* parameter, double weight) {
  THROW_CHECK_LT(n_, kMaxRowTerms);
  params_[n_] = parameter;
  // Evaluate and Value both use this rounded coefficient, so the residual reported after a solve
  // is the one that was minimised.
  coeffs_[n_] = static_cast<float>(weight);
  ++n_;
  mutable_parameter_block_sizes()->push_back(1);
}

bool LinearRow::Evaluate(double const* const* parameters, double* residuals,
                         double** jacobians) const {
  double r = c_;
  for (int i = 0; i < n_; ++i) r += static_cast<double>(coeffs_[i]) * parameters[i][0];
  residuals[0] = r;
  // The derivatives are the constant coefficients. Ceres passes a null array when it wants
  // residuals alone, and a null entry for a block whose derivative it does not need.
  if (jacobians != nullptr) {
    for (int i = 0; i < n_; ++i) {
      if (jacobians[i] != nullptr) jacobians[i][0] = coeffs_[i];
    }
  }
  return true;
}

// Evaluates the row at what the unknowns hold now and without any loss, so after a solve it gives
// the raw residual of the solution.
double LinearRow::Value() const {
  double r = c_;
  for (int i = 0; i < n_; ++i) r += static_cast<double>(coeffs_[i]) * *params_[i];
  return r;
}

// Counts the knots at or below s to find the segment. With knots 0 to 5, s = 2.5 gives k = 2 and t
// = 0.5, s = 5 gives k = 4 and t = 1, and s = -1 gives k = 0 and t = -1. The knots must be
// strictly increasing, or the division fails.
int ToneCurveSegment(const std::array<double, 6>& knots, double s, double* t) {
  int count = 0;
  for (double k : knots) count += k <= s ? 1 : 0;
  const int k = std::clamp(count - 1, 0, 4);
  *t = (s - knots[k]) / (knots[k + 1] - knots[k]);
  return k;
}

std::array<float, 256> ToneCurveTable(const std::array<double, 6>& knots, const double* y) {
  std::array<float, 256> lut{};
  // Entry 0 stays 0 because ln 0 does not exist. An offset of 0.1 at all knots scales each entry
  // by about 1.105, so 100 becomes about 110.5. Results are not limited to 255.
  for (int j = 1; j < 256; ++j) {
    const double s = std::log(static_cast<double>(j));
    lut[j] = static_cast<float>(j * std::exp(EvalToneCurve(knots, y, s)));
  }
  return lut;
}

// The residual is the corrected log value of view a minus that of view b. The segments and weights
// come from the measured values and positions, which are fixed, so the row is linear in the
// unknowns. It has 4 terms, or 12 with the field. The caller receives an owning raw pointer, to be
// handed on to AddRow.
LinearRow* NewPairRow(const OrthoColorSample& va, const OrthoColorSample& vb, double la,
                      double lb, const std::array<double, 6>& knots, double* ya, double* yb,
                      bool with_field) {
  auto* row = new LinearRow(la - lb);
  double t = 0.0;
  int k = ToneCurveSegment(knots, la, &t);
  row->AddTerm(ya + k, 1.0 - t);
  row->AddTerm(ya + k + 1, t);
  k = ToneCurveSegment(knots, lb, &t);
  row->AddTerm(yb + k, -(1.0 - t));
  row->AddTerm(yb + k + 1, -t);
  if (with_field) {
    const GainFieldNodes wa = GainFieldWeights(va.x, va.y);
    const GainFieldNodes wb = GainFieldWeights(vb.x, vb.y);
    // The 16 field nodes follow the 6 curve offsets in an image's block of unknowns.
    for (int i = 0; i < 4; ++i) row->AddTerm(ya + 6 + wa.node[i], wa.weight[i]);
    for (int i = 0; i < 4; ++i) row->AddTerm(yb + 6 + wb.node[i], -wb.weight[i]);
  }
  return row;
}

// Sorts the caller's vector in place, which must not be empty. Percentiles are interpolated
// between neighbours: with 5 values, the 30th lies at position 1.2, a fifth of the way from the
// second to the third value.
std::array<double, 6> ComputeKnots(std::vector<double>* pooled,
                                   const std::array<double, 6>& percentiles) {
  std::vector<double>& x = *pooled;
  std::sort(x.begin(), x.end());
  const size_t n = x.size();
  std::array<double, 6> knots{};
  for (int k = 0; k < 6; ++k) {
    const double pos = percentiles[k] / 100.0 * static_cast<double>(n - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    knots[k] = x[lo] + (x[std::min(lo + 1, n - 1)] - x[lo]) * (pos - static_cast<double>(lo));
  }
  // Equal values can make knots coincide, and the segment length is a divisor later. Going from
  // left to right, each knot is kept at least 0.001 above the already adjusted one before it.
  for (int k = 1; k < 6; ++k) knots[k] = std::max(knots[k], knots[k - 1] + 0.001);
  return knots;
}

// For an even count this is the upper of the two middle values, for example the third of four. The
// vector is taken by value because nth_element reorders it.
double UpperMedian(std::vector<double> values) {
  if (values.empty()) return kNaN;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// Builds rows that pull the weighted sum of the entries to zero while keeping each row short. Long
// lists are summed in a tree: 10 entries with a group of 4 give three rows for partial sums and
// one final row over the three. The auxiliary unknowns live in `aux`, which must outlast the
// solve.
std::vector<std::unique_ptr<LinearRow>> BuildGaugeRows(
    const std::vector<std::pair<double*, double>>& entries, double scale, int group,
    std::deque<double>* aux) {
  std::vector<std::unique_ptr<LinearRow>> rows;
  std::vector<std::pair<double*, double>> list = entries;
  while (list.size() > static_cast<size_t>(group)) {
    std::vector<std::pair<double*, double>> next;
    for (size_t begin = 0; begin < list.size(); begin += static_cast<size_t>(group)) {
      const size_t end = std::min(list.size(), begin + static_cast<size_t>(group));
      // A deque keeps the addresses of its elements when it grows at the end, so pointers to
      // earlier auxiliary values stay valid.
      aux->push_back(0.0);
      double* z = &aux->back();
      auto row = std::make_unique<LinearRow>(0.0);
      for (size_t i = begin; i < end; ++i) row->AddTerm(list[i].first, scale * list[i].second);
      // The row is zero when z equals the weighted sum of its group. The weights are then
      // contained in z, which goes to the next level with weight 1.
      row->AddTerm(z, -scale);
      rows.push_back(std::move(row));
      next.emplace_back(z, 1.0);
    }
    list = std::move(next);
  }
  auto row = std::make_unique<LinearRow>(0.0);
  for (const auto& [x, w] : list) row->AddTerm(x, scale * w);
  rows.push_back(std::move(row));
  return rows;
}

std::vector<ViewPair> BuildViewPairs(const OrthoColorSamples& samples, size_t num_images) {
  std::vector<ViewPair> pairs;
  const auto& views = samples.samples;
  // Written as j + 1 < size because size - 1 would wrap around for an empty offset list.
  for (size_t j = 0; j + 1 < samples.offsets.size(); ++j) {
    const uint64_t begin = samples.offsets[j];
    const uint64_t end = samples.offsets[j + 1];
    for (uint64_t k = begin; k < end; ++k) {
      const OrthoColorSample& vx = views[k];
      // Each view passes here once as k, so its image index is checked even if its colour is not
      // positive and it joins no pair.
      if (auto failure = internal::CheckLTImpl(vx.view, num_images, "vx.image < image_xy.size()")) {
        internal::CheckFailureStream(__FILE__, __LINE__, *failure).stream();
      }
      if (!AllPositive(vx)) continue;
      for (uint64_t i = k + 1; i < end; ++i) {
        // Two views of the same image are not paired. They share their unknowns, which would then
        // appear twice in one row.
        if (views[i].view != vx.view && AllPositive(views[i])) pairs.push_back({k, i});
      }
    }
  }
  return pairs;
}

// The split depends on the seed and the order of the pairs alone. The generator's output is fixed
// by the C++ standard, while that of the library distributions is not, so the uniform number is
// formed by hand.
std::vector<bool> DrawHoldOut(size_t num_pairs, uint32_t seed, double fraction) {
  std::mt19937 generator(seed);
  std::vector<bool> held(num_pairs, false);
  for (size_t p = 0; p < num_pairs; ++p) {
    const double d1 = static_cast<double>(generator());
    const double d2 = static_cast<double>(generator());
    // Joins 32 bits of the second draw with the top 21 bits of the first to a 53-bit integer and
    // scales it to [0, 1), the full precision of a double.
    const double u = (d2 * 2097152.0 + std::floor(d1 / 2048.0)) * std::ldexp(1.0, -53);
    held[p] = u < fraction;
  }
  return held;
}

// Bits of x go to the even places and bits of y to the odd ones, giving the position on a Z-order
// curve. For x = 3 and y = 1 the result is 7.
uint64_t InterleaveBits32(uint32_t x, uint32_t y) {
  uint64_t out = 0;
  for (int i = 0; i < 32; ++i) {
    out |= static_cast<uint64_t>((x >> i) & 1u) << (2 * i);
    out |= static_cast<uint64_t>((y >> i) & 1u) << (2 * i + 1);
  }
  return out;
}

// Numbers the images that occur in pairs by first appearance and joins them with union-find.
// Images outside the pairs keep the local index -1 and get no unknowns. Offsets can be compared
// only within a component, as no pair links two of them.
ImageComponents BuildImageComponents(const OrthoColorSamples& samples,
                                     const std::vector<ViewPair>& pairs,
                                     const std::vector<Eigen::Vector2d>& image_xy) {
  ImageComponents g;
  g.local_of_image.assign(image_xy.size(), -1);
  std::vector<int> parent;
  auto find = [&parent](int x) {
    while (parent[x] != x) {
      // Path halving: each visited node is linked to its grandparent, which keeps later searches
      // short.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  auto local = [&](uint32_t image) {
    if (g.local_of_image[image] < 0) {
      g.local_of_image[image] = static_cast<int32_t>(g.images.size());
      g.images.push_back(image);
      g.degree.push_back(0.0);
      parent.push_back(g.local_of_image[image]);
    }
    const int l = g.local_of_image[image];
    // Each pair adds 1 to both of its images, so the degree is the number of pairs an image takes
    // part in.
    g.degree[l] += 1.0;
    return l;
  };
  for (const ViewPair& p : pairs) {
    const int la = local(samples.samples[p.a].view);
    const int lb = local(samples.samples[p.b].view);
    const int ra = find(la);
    const int rb = find(lb);
    // The smaller index becomes the root, so the result does not depend on how the trees were
    // merged.
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::vector<int> component_of_root(g.images.size(), -1);
  for (int l = 0; l < static_cast<int>(g.images.size()); ++l) {
    const int root = find(l);
    if (component_of_root[root] < 0) {
      component_of_root[root] = static_cast<int>(g.components.size());
      g.components.emplace_back();
    }
    g.components[component_of_root[root]].push_back(l);
  }
  // Orders the images of a component along a Z-order curve of their positions. BuildGaugeRows
  // groups neighbours in this list, so its groups are mostly made of images close to each other.
  for (std::vector<int>& component : g.components) {
    const size_t n = component.size();
    auto ranks = [&](int axis) {
      std::vector<size_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      // Ranks replace the coordinates, so the range and unit of the positions do not matter. The
      // stable sort settles equal coordinates by their existing order.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return image_xy[g.images[component[a]]][axis] < image_xy[g.images[component[b]]][axis];
      });
      std::vector<uint32_t> rank(n);
      for (size_t r = 0; r < n; ++r) rank[order[r]] = static_cast<uint32_t>(r);
      return rank;
    };
    const std::vector<uint32_t> rx = ranks(0);
    const std::vector<uint32_t> ry = ranks(1);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return InterleaveBits32(rx[a], ry[a]) < InterleaveBits32(rx[b], ry[b]);
    });
    std::vector<int> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = component[order[i]];
    component = std::move(sorted);
  }
  return g;
}

// Fits one channel in stages that each start from the previous solution: least squares, a robust
// solve, then solves that hold flat segments. `pairs` must not be empty and `graph` must come from
// the same pairs. When a stage fails the result is returned early, before ok is set.
ChannelBalance SolveChannelBalance(const OrthoColorSamples& samples,
                                   const std::vector<ViewPair>& pairs,
                                   const ImageComponents& graph, int channel,
                                   bool with_field, const OrthoColorBalanceOptions& options,
                                   int num_threads, size_t num_images) {
  ChannelBalance result;
  const auto& views = samples.samples;
  const size_t W = pairs.size();
  const size_t M = graph.images.size();
  // Unknowns per image: 6 curve offsets, plus 16 field nodes if the field is used.
  const int P = with_field ? 22 : 6;

  // 1-2. Log values and knots.
  std::vector<double> la(W), lb(W);
  std::vector<double> pooled;
  pooled.reserve(2 * W);
  for (size_t p = 0; p < W; ++p) {
    la[p] = LogValue(views[pairs[p].a], channel);
    lb[p] = LogValue(views[pairs[p].b], channel);
    // The pool is a separate copy because ComputeKnots sorts it, while la and lb must stay in pair
    // order.
    pooled.push_back(la[p]);
    pooled.push_back(lb[p]);
  }
  const std::array<double, 6> K = ComputeKnots(&pooled, options.knot_percentiles);
  std::array<double, 5> h{};
  double h_mean = 0.0;
  for (int k = 0; k < 5; ++k) {
    h[k] = K[k + 1] - K[k];
    h_mean += h[k] / 5.0;
  }
  // Average number of pairs per image. The regularisation weights grow with it, so their balance
  // against the data stays similar for small and large sets. 1000 pairs over 50 images give 20.
  const double q = static_cast<double>(W) / static_cast<double>(M);

  // 3. Problem, values and the shared pair loss.
  std::vector<double> values(M * static_cast<size_t>(P), 0.0);
  std::deque<double> aux;
  auto y_of = [&](size_t local) { return values.data() + local * static_cast<size_t>(P); };
  auto g_of = [&](size_t local) { return y_of(local) + 6; };
  ceres::Problem::Options problem_options;
  // One loss object on the stack serves all the pair rows, so the problem must not delete it.
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  // An empty wrapper acts as plain squares. Its content is replaced later, which changes the loss
  // of all pair rows without rebuilding the problem.
  ceres::LossFunctionWrapper pair_loss(nullptr, ceres::TAKE_OWNERSHIP);

  // 4. Pair rows.
  std::vector<LinearRow*> pair_rows;
  pair_rows.reserve(W);
  for (size_t p = 0; p < W; ++p) {
    const OrthoColorSample& va = views[pairs[p].a];
    const OrthoColorSample& vb = views[pairs[p].b];
    double* ya = y_of(static_cast<size_t>(graph.local_of_image[va.view]));
    double* yb = y_of(static_cast<size_t>(graph.local_of_image[vb.view]));
    LinearRow* row = NewPairRow(va, vb, la[p], lb[p], K, ya, yb, with_field);
    AddRow(&problem, row, &pair_loss);
    // Borrowed pointers: the problem owns the rows, and they are read again for the residuals.
    pair_rows.push_back(row);
  }

  // 5. Regularisation rows.
  const double wc = std::sqrt(options.lambda_curve * q) * h_mean;
  const double wr = std::sqrt(options.lambda_ridge_curve * q);
  const double ws = std::sqrt(options.lambda_field * q);
  const double wx = std::sqrt(2.0) * ws;
  const double wf = std::sqrt(options.lambda_ridge_field * q);
  auto add = [&problem](std::initializer_list<std::pair<double*, double>> terms) {
    auto* row = new LinearRow(0.0);
    for (const auto& [x, w] : terms) row->AddTerm(x, w);
    AddRow(&problem, row, nullptr);
  };
  for (size_t l = 0; l < M; ++l) {
    double* y = y_of(l);
    for (int j = 2; j < 6; ++j) {
      // Penalises the change of slope between two neighbouring segments, so a straight curve costs
      // nothing here.
      add({{y + j - 2, wc / h[j - 2]},
           {y + j - 1, wc * (-1.0 / h[j - 2] - 1.0 / h[j - 1])},
           {y + j, wc / h[j - 1]}});
    }
    for (int j = 0; j < 6; ++j) add({{y + j, wr}});
    if (!with_field) continue;
    double* g = g_of(l);
    // Second differences along the rows and the columns of the grid. Together with the mixed
    // differences below they leave a constant or evenly tilted field free of cost.
    for (int m = 0; m < 4; ++m) {
      for (int s = 0; s < 2; ++s) {
        add({{g + 4 * m + s, ws}, {g + 4 * m + s + 1, -2 * ws}, {g + 4 * m + s + 2, ws}});
        add({{g + m + 4 * s, ws}, {g + m + 4 * s + 4, -2 * ws}, {g + m + 4 * s + 8, ws}});
      }
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const int n = 4 * r + c;
        // The mixed difference over one grid cell. Its weight carries the factor sqrt(2) because
        // the mixed term counts twice in the thin-plate bending energy.
        add({{g + n, wx}, {g + n + 1, -wx}, {g + n + 4, -wx}, {g + n + 5, wx}});
      }
    }
    for (int j = 0; j < 16; ++j) add({{g + j, wf}});
  }

  // 6. Gauge rows.
  const double L = options.gauge_weight * std::sqrt(static_cast<double>(W));
  for (const std::vector<int>& component : graph.components) {
    double D = 0.0;
    for (int l : component) D += graph.degree[l];
    for (int j = 0; j < 6; ++j) {
      std::vector<std::pair<double*, double>> entries;
      // Dividing by the degree sum makes the weights add up to 1, so images with many pairs count
      // more in the mean.
      for (int l : component) entries.emplace_back(y_of(l) + j, graph.degree[l] / D);
      for (auto& row : BuildGaugeRows(entries, L, options.gauge_group, &aux)) {
        AddRow(&problem, row.release(), nullptr);
      }
    }
  }

  // 7. Solver settings.
  ceres::Solver::Options solver;
  solver.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  solver.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
  solver.dense_linear_algebra_library_type = ceres::EIGEN;
  solver.logging_type = ceres::SILENT;
  solver.minimizer_progress_to_stdout = false;
  solver.max_num_iterations = options.max_num_iterations;
  solver.num_threads = num_threads;
  solver.function_tolerance = 1e-12;
  solver.gradient_tolerance = 1e-14;
  solver.parameter_tolerance = 1e-10;
  // A very large trust region leaves almost no damping, so a linear problem is solved nearly in
  // full by the first step.
  solver.initial_trust_region_radius = 1e8;

  // 8. L2.
  if (!SolveAndLogChannel(solver, &problem, channel, "L2")) return result;

  // 9-10. Robust re-solve with a Cauchy loss scaled by the L2 residuals.
  std::vector<double> r(W);
  for (size_t p = 0; p < W; ++p) r[p] = pair_rows[p]->Value();
  // The scale comes from the median absolute deviation, and 1.4826 turns it into a standard
  // deviation for normal errors. Residuals -0.02, 0, 0.01, 0.03, 0.5 have median 0.01 and median
  // deviation 0.02, so sigma is about 0.03 despite the outlier. The lower limit keeps it positive
  // when most residuals agree.
  const double m = UpperMedian(r);
  for (double& v : r) v = std::abs(v - m);
  result.sigma = std::max(options.sigma_min, 1.4826 * UpperMedian(r));
  const double a = result.sigma * options.cauchy_c;
  pair_loss.Reset(new ceres::CauchyLoss(a), ceres::TAKE_OWNERSHIP);
  if (!SolveAndLogChannel(solver, &problem, channel, "robust")) return result;

  // 11. Hold too flat segments at the minimum slope.
  std::set<std::pair<size_t, int>> held;
  if (options.max_monotonic_passes > 0) {
    int passes = 0;
    // Holding one segment can flatten another, so the search repeats after each solve. It ends
    // when no new segment is found or the passes are used up. Held rows are not taken out again.
    while (true) {
      bool added = false;
      for (size_t l = 0; l < M; ++l) {
        double* y = y_of(l);
        for (int k = 0; k < 5; ++k) {
          // The corrected value is s + y(s), hence the 1 added to the slope of the offsets.
          const double slope = (y[k + 1] - y[k]) / h[k] + 1.0;
          // The insert runs only for a segment that is too flat, and its result keeps a segment
          // already held from getting a second row.
          if (slope < options.min_slope - 1e-9 && held.insert({l, k}).second) {
            // The row is zero at exactly the minimum slope. With min_slope 0.2 and h = 0.5 the
            // offsets must differ by -0.4, which is a slope of -0.8 + 1 = 0.2.
            auto* row = new LinearRow(-L * (options.min_slope - 1.0) * h[k]);
            row->AddTerm(y + k, -L);
            row->AddTerm(y + k + 1, L);
            AddRow(&problem, row, nullptr);
            added = true;
          }
        }
      }
      if (!added) break;
      if (!SolveAndLogChannel(solver, &problem, channel, "monotonicity")) return result;
      if (++passes >= options.max_monotonic_passes) break;
    }
  }

  // 12-13. Statistics and results.
  result.num_held_segments = static_cast<int32_t>(held.size());
  std::vector<double> before(W), after(W);
  for (size_t p = 0; p < W; ++p) {
    before[p] = std::abs(la[p] - lb[p]);
    after[p] = std::abs(pair_rows[p]->Value());
  }
  result.median_before = UpperMedian(std::move(before));
  result.median_after = UpperMedian(std::move(after));
  result.knots = K;
  // Results are indexed by image, not by local number. Images outside the graph keep zeros, and so
  // do all the fields when no field was solved.
  result.curves.assign(num_images, {});
  result.fields.assign(num_images, {});
  for (size_t l = 0; l < M; ++l) {
    const uint32_t image = graph.images[l];
    std::copy(y_of(l), y_of(l) + 6, result.curves[image].begin());
    if (with_field) std::copy(g_of(l), g_of(l) + 16, result.fields[image].begin());
  }
  result.ok = true;
  return result;
}

// Pools the differences of the three channels into one median, so a model is judged as a whole.
// Null results measure the uncorrected samples.
double HeldOutMedianLogDiff(const OrthoColorSamples& samples,
                            const std::vector<ViewPair>& pairs,
                            const std::array<ChannelBalance, 3>* results) {
  std::vector<double> diffs;
  diffs.reserve(3 * pairs.size());
  for (int c = 0; c < 3; ++c) {
    const ChannelBalance* result = results == nullptr ? nullptr : &(*results)[c];
    for (const ViewPair& p : pairs) {
      diffs.push_back(std::abs(CorrectedLog(samples.samples[p.a], c, result) -
                               CorrectedLog(samples.samples[p.b], c, result)));
    }
  }
  return UpperMedian(std::move(diffs));
}

}  // namespace ortho_color_balance_internal

bool BalanceOrthoColors(const OrthoColorSamples& samples,
                        const std::vector<Eigen::Vector2d>& image_xy,
                        const OrthoColorBalanceOptions& options,
                        std::vector<OrthoColorCorrection>* corrections,
                        OrthoColorBalanceSummary* summary,
                        const std::function<void(int32_t)>& progress) {
  THROW_CHECK(options.Check());
  THROW_CHECK_NOTNULL(corrections);
  THROW_CHECK_NOTNULL(summary);
  // Reset first, so that a false return leaves default records for all images.
  corrections->assign(image_xy.size(), OrthoColorCorrection{});
  *summary = OrthoColorBalanceSummary{};
  summary->num_points = samples.offsets.empty() ? 0 : samples.offsets.size() - 1;

  // Pairs.
  std::vector<ViewPair> pairs = BuildViewPairs(samples, image_xy.size());
  summary->num_pairs = pairs.size();
  if (pairs.empty()) {
    LOG(WARNING)
        << "Colour balance: no two images see a common sample; the orthophoto is left "
           "uncorrected";
    return false;
  }

  // Hold-out split.
  bool validate = options.field_mode == GainFieldMode::kAuto;
  std::vector<ViewPair> training;
  std::vector<ViewPair> heldout;
  if (validate) {
    const std::vector<bool> held =
        DrawHoldOut(pairs.size(), options.random_seed, options.holdout_fraction);
    for (size_t p = 0; p < pairs.size(); ++p) (held[p] ? heldout : training).push_back(pairs[p]);
    // Either side can come out empty with few pairs. All pairs are then used for training, and the
    // single solve below runs without the field because the mode is not kOn.
    if (heldout.empty() || training.empty()) {
      LOG(WARNING) << "Colour balance: too few pairs (" << summary->num_pairs
                   << ") to select the gain field on held-out data; solving without it";
      training = pairs;
      heldout.clear();
      validate = false;
    }
  } else {
    training = pairs;
  }

  // Training graph.
  summary->num_training_pairs = training.size();
  // Built from the training pairs alone. An image seen only in held-out pairs gets no unknowns and
  // keeps its default record.
  const ImageComponents graph = BuildImageComponents(samples, training, image_xy);
  summary->num_images = graph.images.size();
  summary->num_components = graph.components.size();
  LOG(INFO) << "Colour balance: " << summary->num_points << " points, " << summary->num_pairs
            << " pairs (" << summary->num_training_pairs << " training), "
            << summary->num_images << " of " << image_xy.size() << " images in "
            << summary->num_components << " connected component(s)";

  std::vector<bool> choices;
  if (validate) {
    // The order matters: result 0 is the curve alone and result 1 has the field, as the comparison
    // below expects.
    choices = {false, true};
  } else {
    choices = {options.field_mode == GainFieldMode::kOn};
  }
  const int num_threads =
      options.num_threads >= 1
          ? options.num_threads
          : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));

  std::vector<std::array<ChannelBalance, 3>> results(choices.size());
  int32_t finished = 0;
  for (size_t choice = 0; choice < choices.size(); ++choice) {
    for (int c = 0; c < 3; ++c) {
      results[choice][c] = SolveChannelBalance(samples, training, graph, c, choices[choice],
                                               options, num_threads, image_xy.size());
      if (!results[choice][c].ok) {
        LOG(WARNING) << "Colour balance failed; the orthophoto is left uncorrected";
        return false;
      }
      ++finished;
      if (progress) progress(finished);
    }
  }
  // Reports the full count for the mode. In automatic mode without validation only three solves
  // ran, and this call still brings the progress to 6.
  if (progress) progress(options.field_mode == GainFieldMode::kAuto ? 6 : 3);

  // Choice of model.
  size_t chosen = 0;
  if (choices.size() == 2) {
    summary->heldout_median_uncorrected = HeldOutMedianLogDiff(samples, heldout, nullptr);
    summary->heldout_median_curve = HeldOutMedianLogDiff(samples, heldout, &results[0]);
    summary->heldout_median_field = HeldOutMedianLogDiff(samples, heldout, &results[1]);
    // The field must beat the curve by the required share. With auto_min_gain 0.05 and a curve
    // median of 0.040 it is used below 0.038.
    const bool use =
        (1.0 - options.auto_min_gain) * summary->heldout_median_curve >
        summary->heldout_median_field;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "Colour balance: held-out median |log diff| %.4f uncorrected, %.4f curve "
                  "only, %.4f with gain field -> field %s",
                  summary->heldout_median_uncorrected, summary->heldout_median_curve,
                  summary->heldout_median_field, use ? "used" : "not used");
    LOG(INFO) << line;
    chosen = use ? 1 : 0;
  }
  const std::array<ChannelBalance, 3>& best = results[chosen];
  summary->field_used = choices[chosen] ? 1 : 0;
  for (int c = 0; c < 3; ++c) {
    summary->sigma[c] = best[c].sigma;
    summary->training_median_before[c] = best[c].median_before;
    summary->training_median_after[c] = best[c].median_after;
    summary->num_held_segments[c] = best[c].num_held_segments;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "Colour balance, channel %s: training median |log diff| %.4f -> %.4f, "
                  "sigma %.4f, %d curve segment(s) held at the minimum slope",
                  kChannelNames[c], best[c].median_before, best[c].median_after, best[c].sigma,
                  best[c].num_held_segments);
    LOG(INFO) << line;
  }

  // Correction records.
  for (const uint32_t image : graph.images) {
    OrthoColorCorrection& record = (*corrections)[image];
    record.identity = 0;
    record.use_field = summary->field_used;
    for (int c = 0; c < 3; ++c) {
      record.lut[c] = ToneCurveTable(best[c].knots, best[c].curves[image].data());
      for (int n = 0; n < 16; ++n) record.gain[c][n] = static_cast<float>(best[c].fields[image][n]);
    }
  }
  return true;
}

}  // namespace sfmkit
