// The trainer of one run: everything that carries a run from step to step
// apart from the splats themselves. It holds a copy of the training options
// with the growth window clamped to the run, the mean learning-rate decay,
// the run's random generator, the optimiser state, the refine statistics,
// the optional LPIPS network, the scene bounds and the step counter.
//
// Also here: the per-step learning rates, the catch-up that makes every
// splat current before the splat set is changed, evaluated or exported, the
// periodic refinement (pruning, growth and splitting), the scene bounds of a
// splat set and the per-step background colour.
//
// The trainer is used from the training thread only; its GPU work is queued
// in order on the splats' device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "crates/lpips/lib.h"
#include "crates/marrel-error/error.h"
#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "crates/marrel-train/min_scale.h"
#include "crates/marrel-train/splat_init.h"
#include "crates/marrel-train/stats.h"
#include "crates/marrel-train/train.h"
#include "crates/marrel-train/train_config.h"
#include "crates/marrel-train/view_score.h"
#include "platform/random/random.h"

namespace marrel::train {

// The rates of one step: the mean rate before narrowing to f32, then the
// groups transforms, SH coefficients, opacities (indexed by ParamGroup).
struct StepLrSettings {
  double mean_lr = 0;
  std::array<GroupLrSettings, 3> groups;
};

struct RefineOutcome {
  render::Splats splats;
  uint32_t num_split = 0;
  uint32_t num_oversized = 0;
  uint32_t num_grown = 0;
  uint32_t num_pruned = 0;
  uint32_t num_non_finite = 0;
  uint32_t num_pruned_by_score = 0;
  uint32_t num_splats = 0;
};

class SplatTrainer {
 public:
  // Refuses options it cannot use (a non-positive `lr_mean`, a background
  // colour without three values, a non-finite background-noise strength)
  // and an LPIPS loss weight above 0 on a build without LPIPS weights.
  static marrel::Result<SplatTrainer> create(const TrainConfig& config, const Device& device,
                                             const SceneBounds& bounds, uint64_t seed);

  // The rates of step `iter` (the first step is 1), from the current bounds.
  StepLrSettings step_lr_settings() const;

  // Applies every pending missed step (visible-only Adam with catch-up) to
  // all splats; without a pending last-step record the splats come back
  // unchanged.
  render::Splats catch_up(render::Splats splats);

  // The periodic refinement of step `iter`. `views` may be empty (no view
  // scoring). Needs refine statistics and an optimiser state (faults
  // otherwise); afterwards the trainer holds neither statistics nor
  // pending records, the optimiser state fits the new splats, and the
  // bounds are those of the new splats.
  RefineOutcome refine(render::Splats splats, std::span<const ScoringView> views, uint32_t iter);

  TrainConfig config;
  platform::random::ChaCha12Rng rng;
  std::optional<AdamState> optimizer;
  std::optional<RefineStats> refine_stats;
  double lr_mean_decay = 1.0;
  SceneBounds bounds;
  std::vector<FloorCamera> min_scale_cameras;
  std::optional<lpips::LpipsModel> lpips;
  uint32_t iter = 0;
  // The splats' spherical-harmonics degree, recorded at the first step.
  uint32_t sh_degree = 0;
  uint32_t noise_seed = 0;
  uint32_t next_fastgs_prune_iter = 0;
  bool use_ssim = false;

 private:
  explicit SplatTrainer(uint64_t seed) : rng(platform::random::ChaCha12Rng::FromSeed(seed)) {}
};

// The upper bound of a decayed opacity: the largest f32 below 1, so that
// the raw opacity of a fully opaque splat stays finite.
inline constexpr float kLargestBelowOne = 0.99999994f;

// Draws `k` distinct indices with probability proportional to `weights`,
// without replacement (Efraimidis–Spirakis with exponential jumps). Weights
// that are not finite or not above 0 are never drawn; with fewer than `k`
// drawable weights all of them are returned.
std::vector<uint32_t> weighted_sample(std::span<const float> weights, uint32_t k,
                                      platform::random::ChaCha12Rng& rng);

// How many growth picks a refine draws: round(fraction × candidates),
// halves away from zero, saturated to u32, less the replacements already
// chosen, at least 0.
uint32_t growth_picks(float fraction, uint32_t candidates, uint32_t replaced);

// Splits every splat of `split_set` (indices below N) in two: child A over
// the parent's row, child B appended in ascending index order; both get
// zero moments. Then decays every opacity by the training progress. Puts
// `state` back into the trainer.
render::Splats split_splats(SplatTrainer& trainer, const Device& device, AdamState state,
                            render::Splats splats, const std::unordered_set<uint32_t>& split_set,
                            const Tensor& max_screen_extent, uint32_t iter);

// Per row R·v for quaternions q (w, x, y, z) [n, 4] and vectors v [n, 3];
// scaled by |q|² for a quaternion that is not of unit length.
Tensor rotate_by_quaternion(const Tensor& q, const Tensor& v);

// log(p / (1 − p)) element-wise.
Tensor inverse_sigmoid(const Tensor& p);

// The robust bounds (`bounds_from_points`) of the splat centres, read back
// from the device; `p` is the central fraction (0.8 for the trainer).
SceneBounds splat_means(const render::Splats& splats, float p);

// The background colour of one step: with s > 0 each channel gets uniform
// noise in [-s, s) from three draws of `rng`; without noise nothing is
// drawn. Every channel is clamped to [0, 1] (NaN to 0).
std::array<float, 3> noisy_background_color(const std::array<float, 3>& base, float s,
                                            platform::random::ChaCha12Rng& rng);

}  // namespace marrel::train
