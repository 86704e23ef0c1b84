/*
 * Sets up a training run and periodically rebuilds its splat set. Creation clamps the growth
 * window and derives values that later steps read; the rates then follow the step counter and
 * scene bounds. Refinement brings the splats up to date, takes statistics and optimiser state out
 * of the trainer, prunes, and gathers the indices to split in one shared set. The split step
 * applies that set and puts the optimiser state back. Splats, moments and statistics share one row
 * order, so dropping or adding rows must keep them aligned.
 */
#include "crates/marrel-train/trainer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;

constexpr const char* kTarget = "marrel_train::train";
constexpr uint32_t kAll = 0xFFFFFFFFu;

// The sum is formed in 64 bits, so it cannot wrap before the comparison; a period added near the
// top of the range stops at kAll instead of restarting at a small step number.
uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > kAll ? kAll : static_cast<uint32_t>(sum);
}

// Slicing keeps the column axis, so the reshape turns [n, 1] into [n], the shape the row masks and
// sampling weights use.
Tensor Column(const Tensor& t, uint64_t c) {
  return pt::Reshape(pt::Slice(t, 1, c, c + 1), {t.shape()[0]});
}

Tensor NonFiniteRows(const Tensor& t) { return pt::Any(pt::Not(pt::IsFinite(t)), 1); }

uint32_t CountOf(const Tensor& mask) {
  return static_cast<uint32_t>(pt::ReadInteger(pt::CountTrue(mask)));
}

// max(0, a - b) on splat counts.
uint64_t Budget(uint32_t max_splats, uint64_t n, uint64_t taken) {
  // Testing before subtracting keeps the unsigned difference from wrapping when the set is already
  // over the limit. With a limit of 6, 5 splats and nothing taken, one split is left.
  return max_splats > n + taken ? max_splats - (n + taken) : 0;
}

// A uniform value in (0, 1] from the generator's f32 draw.
double UnitOpen(platform::random::ChaCha12Rng& rng) {
  // The draw lies in [0, 1), so flipping it excludes 0 and keeps the logarithms in weighted_sample
  // finite.
  return 1.0 - static_cast<double>(rng.NextF32());
}

// The parameter's value as a plain tensor.
const Tensor& Value(const pt::Param& p) { return p.value().tensor(); }

}  // namespace

marrel::Result<SplatTrainer> SplatTrainer::create(const TrainConfig& config, const Device& device,
                                                  const SceneBounds& bounds, uint64_t seed) {
  // The negated comparison also refuses NaN, which a plain test for <= 0 would let through.
  if (!(config.lr_mean > 0) || !std::isfinite(config.lr_mean)) {
    return std::unexpected(
        marrel::Error(fmt::format("--lr-mean must be above 0, not {}", config.lr_mean)));
  }
  if (config.background_color.size() != 3) {
    return std::unexpected(marrel::Error(fmt::format(
        "--background-color needs three values (R,G,B), not {}", config.background_color.size())));
  }
  if (!std::isfinite(config.background_noise_strength)) {
    return std::unexpected(marrel::Error(fmt::format(
        "--background-noise-strength must be a finite number, not {}",
        config.background_noise_strength)));
  }
  SplatTrainer t(seed);
  // The factor per step that leads from lr_mean to lr_mean_end over the run: an end rate of one
  // hundredth over 30000 steps gives 0.01^(1/30000). Runs of at most one step keep a constant
  // rate, which also avoids dividing by 0.
  t.lr_mean_decay = config.total_train_iters <= 1
                        ? 1.0
                        : std::pow(config.lr_mean_end / config.lr_mean,
                                   1.0 / static_cast<double>(config.total_train_iters));
  t.config = config;
  if (config.visible_adam_catch_up && !config.visible_only_adam) {
    platform::log::Warn(kTarget, "--visible-adam-catch-up does nothing without --visible-only-adam");
  }
  if (config.lpips_loss_weight > 0) {
    auto model = lpips::LpipsModel::load(device);
    if (!model) {
      return std::unexpected(std::move(model.error())
                                 .Context("--lpips-loss-weight above 0 needs the LPIPS weights"));
    }
    t.lpips.emplace(std::move(*model));
  }
  // The stop is clamped first because the start is then clamped against the result. A run of 100
  // steps with a window of 300 to 200 ends up with 100 to 100, which is empty.
  t.config.growth_stop_iter = std::min(config.total_train_iters, config.growth_stop_iter);
  t.config.growth_start_iter = std::min(config.growth_start_iter, t.config.growth_stop_iter);
  t.next_fastgs_prune_iter = SaturatingAdd(t.config.growth_stop_iter, config.fastgs_prune_every);
  // Folds the high half of the seed into the low half, so seeds that differ only in their upper
  // bits still give different noise seeds.
  t.noise_seed = static_cast<uint32_t>(seed ^ (seed >> 32));
  t.use_ssim = config.ssim_weight > 0;
  t.bounds = bounds;
  return t;
}

StepLrSettings SplatTrainer::step_lr_settings() const {
  // The median ignores one very long or very flat axis: extents (0.5, 4, 1) give a scene size of
  // 2.
  const float scene_size = 2.0f * median_of_three(bounds.extent);
  StepLrSettings s;
  // Step 1 has exponent 0 and so the undecayed rate. The cast to a signed type comes before the
  // subtraction, so a counter still at 0 gives -1 rather than a huge exponent.
  s.mean_lr = static_cast<double>(scene_size) *
              (config.lr_mean *
               std::pow(lr_mean_decay, static_cast<double>(static_cast<int64_t>(iter) - 1)));
  // The splits follow the column layout of the transforms: 0 to 2 centre, 3 to 6 rotation, 7 to 9
  // log-scale. The decay belongs to the first range, since the centre rate is the one that changes
  // from step to step.
  s.groups[0] = GroupLrSettings{3,
                                7,
                                static_cast<float>(s.mean_lr),
                                static_cast<float>(config.lr_rotation),
                                static_cast<float>(config.lr_scale),
                                static_cast<float>(lr_mean_decay)};
  const float dc = static_cast<float>(config.lr_coeffs_dc);
  // With the second split at kAll the third range is empty, so its rate of 0 reaches no
  // coefficient.
  s.groups[1] = GroupLrSettings{3, kAll, dc, (1.0f / config.lr_coeffs_sh_scale) * dc, 0.0f, 1.0f};
  const float opac = static_cast<float>(config.lr_opac);
  s.groups[2] = GroupLrSettings{kAll, kAll, opac, opac, opac, 1.0f};
  return s;
}

mr::Splats SplatTrainer::catch_up(mr::Splats splats) {
  platform::log::Trace(kTarget, "Catch up");
  const StepLrSettings rates = step_lr_settings();
  // The rates depend on the current step and bounds, so a caller that replaces the bounds has to
  // catch up first, as refine does.
  if (!optimizer || !optimizer->pending_last_step) return splats;
  return catch_up_all_groups(std::move(splats), *optimizer, rates.groups);
}

std::array<float, 3> noisy_background_color(const std::array<float, 3>& base, float s,
                                            platform::random::ChaCha12Rng& rng) {
  std::array<float, 3> c = base;
  if (s > 0) {
    // One draw u in [0, 1) per channel becomes 2su - s, which lies in [-s, s).
    for (float& v : c) v = v + ((2 * s) * rng.NextF32() - s);
  }
  for (float& v : c) {
    // Written as a negation so that NaN, which fails every comparison, lands on 0 as well.
    if (!(v > 0)) v = 0;
    if (v > 1) v = 1;
  }
  return c;
}

SceneBounds splat_means(const mr::Splats& splats, float p) {
  const std::vector<float> centres = pt::ReadF32(pt::Slice(Value(splats.transforms), 1, 0, 3));
  return bounds_from_points(centres, p);
}

Tensor rotate_by_quaternion(const Tensor& q, const Tensor& v) {
  const Tensor w = pt::Slice(q, 1, 0, 1), x = pt::Slice(q, 1, 1, 2), y = pt::Slice(q, 1, 2, 3),
               z = pt::Slice(q, 1, 3, 4);
  const Tensor a = pt::Slice(v, 1, 0, 1), b = pt::Slice(v, 1, 1, 2), c = pt::Slice(v, 1, 2, 3);
  const Tensor ww = w * w, xx = x * x, yy = y * y, zz = z * z;
  const Tensor xy = x * y, xz = x * z, yz = y * z, wx = w * x, wy = w * y, wz = w * z;
  // The diagonal uses sums of all four squares instead of 1 - 2(yy + zz), so a quaternion that is
  // not of unit length scales the whole vector evenly instead of distorting it.
  const Tensor r0 = (ww + xx - yy - zz) * a + 2.0 * (xy - wz) * b + 2.0 * (xz + wy) * c;
  const Tensor r1 = 2.0 * (xy + wz) * a + (ww - xx + yy - zz) * b + 2.0 * (yz - wx) * c;
  const Tensor r2 = 2.0 * (xz - wy) * a + 2.0 * (yz + wx) * b + (ww - xx - yy + zz) * c;
  const Tensor parts[] = {r0, r1, r2};
  return pt::Cat(parts, 1);
}

// The result is infinite at p = 0 and p = 1, so split_splats clamps its opacities strictly inside
// that range before calling this.
Tensor inverse_sigmoid(const Tensor& p) { return pt::Log(p / (-p + 1.0)); }

std::vector<uint32_t> weighted_sample(std::span<const float> weights, uint32_t k,
                                      platform::random::ChaCha12Rng& rng) {
  std::vector<uint32_t> out;
  // Without this return the reservoir would count as full while empty, and reading its top would
  // be undefined.
  if (k == 0) return out;
  // Reservoir of the k largest keys ln(u) / w, the smallest on top.
  using Entry = std::pair<double, uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> reservoir;
  double jump = 0;  // weight still to pass before the next replacement
  for (size_t i = 0; i < weights.size(); ++i) {
    const float wf = weights[i];
    // Skipped entries use up no random numbers, so they leave the draws for the remaining weights
    // unchanged.
    if (!std::isfinite(wf) || !(wf > 0)) continue;
    const double w = wf;
    if (reservoir.size() < k) {
      // Keys are at most 0, and a heavier weight pulls its key towards 0, which makes it more
      // likely to stay among the largest.
      reservoir.emplace(std::log(UnitOpen(rng)) / w, static_cast<uint32_t>(i));
      // Both logarithms are at most 0, so the quotient is a non-negative amount of weight to skip.
      // Entries inside the jump cost no draw.
      if (reservoir.size() == k) jump = std::log(UnitOpen(rng)) / reservoir.top().first;
      continue;
    }
    jump -= w;
    if (jump > 0) continue;
    // Replace the smallest key by a key drawn above it.
    const double threshold = std::exp(w * reservoir.top().first);
    // Drawing u between the threshold and 1 puts ln(u) / w no lower than the key being replaced,
    // as if a full draw had already beaten it.
    const double u = threshold + (1.0 - threshold) * UnitOpen(rng);
    reservoir.pop();
    reservoir.emplace(std::log(u) / w, static_cast<uint32_t>(i));
    jump = std::log(UnitOpen(rng)) / reservoir.top().first;
  }
  // Indices come out by rising key, not in index order; callers that care about order have to
  // sort.
  while (!reservoir.empty()) {
    out.push_back(reservoir.top().second);
    reservoir.pop();
  }
  return out;
}

uint32_t growth_picks(float fraction, uint32_t candidates, uint32_t replaced) {
  const float wanted_f = std::round(fraction * static_cast<float>(candidates));
  // The range is checked before the cast because converting a float outside the range of uint32_t
  // is undefined. NaN and negative products give 0.
  const uint32_t wanted = !(wanted_f > 0)             ? 0
                          : wanted_f >= 4294967295.0f ? kAll
                                                      : static_cast<uint32_t>(wanted_f);
  return wanted > replaced ? wanted - replaced : 0;
}

mr::Splats split_splats(SplatTrainer& trainer, const Device& device, AdamState state,
                        mr::Splats splats, const std::unordered_set<uint32_t>& split_set,
                        const Tensor& max_screen_extent, uint32_t iter) {
  if (!split_set.empty()) {
    std::vector<uint32_t> order(split_set.begin(), split_set.end());
    // The iteration order of an unordered set is unspecified; sorting fixes which appended row
    // belongs to which parent.
    std::sort(order.begin(), order.end());
    const uint64_t n = order.size();
    const Tensor idx = Tensor::FromHost(device, std::span<const uint32_t>(order), {n});
    const Tensor transforms = Value(splats.transforms);
    const Tensor sh = Value(splats.sh_coeffs);
    const Tensor raw = Value(splats.raw_opacities);
    const Tensor tr = pt::Gather(transforms, idx);
    const Tensor mu = pt::Slice(tr, 1, 0, 3), q = pt::Slice(tr, 1, 3, 7),
                 ls = pt::Slice(tr, 1, 7, 10);
    const Tensor q_norm = pt::Sqrt(pt::Sum(q * q, 1, true));
    // The floor on the norm keeps an all-zero quaternion from dividing by 0.
    const Tensor q_hat = q / pt::ClampMin(q_norm, 1e-32);
    const Tensor s = pt::Exp(ls);
    const Tensor s2 = s * s;
    // Squared scales relative to the largest: scales (2, 1, 0.5) give (1, 0.25, 0.0625), so the
    // longest axis shrinks most and thin ones hardly change.
    const Tensor r = s2 / pt::ClampMin(pt::Max(s2, 1, true), 1e-30);
    const float screen = trainer.config.split_at_screen_size;
    Tensor f;
    if (screen > 0) {
      const Tensor e = pt::Reshape(pt::Gather(max_screen_extent, idx), {n, 1});
      // The longest axis shrinks by the ratio of allowed to seen extent, but at least to 0.7071.
      // With a limit of 0.5, an extent of 2 gives 0.25, while 0.6 gives 0.833 and is capped.
      const Tensor t = pt::ClampMax(pt::RDiv(1.0, pt::ClampMin(e, 1e-6)) * screen, 0.70710677);
      f = pt::RSub(1.0, r * pt::RSub(1.0, t));
    } else {
      f = pt::RSub(1.0, r * 0.29289323);
    }
    // Along each axis the squared child scale plus the squared offset equals the squared parent
    // scale, so the pair keeps the parent's spread. A scale of 2 with f = 0.7071 gives child scale
    // and offset 1.414. The clamp stops rounding from putting a negative number under the root.
    const Tensor d = s * pt::Sqrt(pt::ClampMin(pt::RSub(1.0, f * f), 0.0));
    const Tensor v = rotate_by_quaternion(q_hat, d);
    const Tensor child_ls = ls + pt::Log(f);
    const Tensor alpha = pt::Sigmoid(pt::Gather(raw, idx));
    // Each child is fainter than its parent, since the two overlap: 0.5 becomes 1 - 0.5^0.7071 =
    // 0.3875. The clamp keeps the raw value finite.
    const Tensor child_alpha = pt::Clamp(pt::RSub(1.0, pt::Powf(pt::RSub(1.0, alpha), 0.70710677f)),
                                         0.003921569, 0.99607843);
    const Tensor child_raw = inverse_sigmoid(child_alpha);

    // Child A keeps the stored quaternion, while child B gets the normalised one; both stand for
    // the same rotation.
    const Tensor a_parts[] = {mu - v, q, child_ls};
    const Tensor b_parts[] = {mu + v, q_hat, child_ls};
    const Tensor new_transforms[] = {pt::OverwriteRows(transforms, idx, pt::Cat(a_parts, 1)),
                                     pt::Cat(b_parts, 1)};
    const Tensor new_sh[] = {sh, pt::Gather(sh, idx)};
    const Tensor new_raw[] = {pt::OverwriteRows(raw, idx, child_raw), child_raw};
    splats.transforms = splats.transforms.WithValue(pt::Cat(new_transforms, 0));
    splats.sh_coeffs = splats.sh_coeffs.WithValue(pt::Cat(new_sh, 0));
    splats.raw_opacities = splats.raw_opacities.WithValue(pt::Cat(new_raw, 0));
    if (splats.min_scale) {
      const Tensor parts[] = {*splats.min_scale, pt::Gather(*splats.min_scale, idx)};
      splats.min_scale = pt::Cat(parts, 0);
    }
    for (AdamGroupState& group : state.groups) {
      if (!group.moments) continue;
      group.moments->moment_1 = reset_and_extend_moments(group.moments->moment_1, n, device, idx);
      group.moments->moment_2 = reset_and_extend_moments(group.moments->moment_2, n, device, idx);
    }
  }
  const float progress = static_cast<float>(iter) /
                         static_cast<float>(std::max<uint32_t>(trainer.config.total_train_iters, 1));
  // Progress is capped at 1 so that steps past the end of the run subtract nothing instead of
  // raising opacities. This part runs even when nothing was split.
  const float decay = (1.0f - std::min(progress, 1.0f)) * trainer.config.opac_decay;
  const Tensor opacity = pt::Sigmoid(Value(splats.raw_opacities)) - static_cast<double>(decay);
  splats.raw_opacities = splats.raw_opacities.WithValue(
      inverse_sigmoid(pt::Clamp(opacity, 1e-12, static_cast<double>(kLargestBelowOne))));
  trainer.optimizer = std::move(state);
  return splats;
}

RefineOutcome SplatTrainer::refine(mr::Splats splats, std::span<const ScoringView> views,
                                   uint32_t it) {
  const float progress =
      static_cast<float>(it) / static_cast<float>(std::max<uint32_t>(config.total_train_iters, 1));
  // Must come before the optimiser state is moved out below, because the pending steps are read
  // from it.
  splats = catch_up(std::move(splats));
  if (!refine_stats) Fault("Can only refine if refine stats are initialized");
  RefineStats record = std::move(*refine_stats);
  // A moved-from optional still holds a value, so it needs an explicit reset to read as absent.
  refine_stats.reset();

  const bool in_growth = config.growth_start_iter <= it && it < config.growth_stop_iter;
  const bool densify_gate = config.fastgs_densify && in_growth && !views.empty();
  const bool prune_gate = config.fastgs_prune && it >= next_fastgs_prune_iter && !views.empty();
  std::optional<Tensor> prune_score;
  if (densify_gate || prune_gate) {
    ScoringSettings scoring;
    scoring.loss_threshold = config.fastgs_loss_threshold;
    scoring.ssim_weight = use_ssim ? config.ssim_weight : 0.0f;
    for (size_t c = 0; c < 3; ++c) {
      scoring.background[c] = std::clamp(config.background_color.at(c), 0.0f, 1.0f);
    }
    // Scoring runs on the unpruned set, so both scores have one row per splat in the order the
    // pruning below expects.
    auto [densify, prune] = score_views(splats, views, scoring);
    if (densify_gate) record.densify_score = std::move(densify);
    if (prune_gate) {
      prune_score = std::move(prune);
      // The schedule advances only when score pruning ran; without views it stays due for the next
      // refinement.
      next_fastgs_prune_iter = SaturatingAdd(it, config.fastgs_prune_every);
    }
  }
  if (!optimizer) Fault("Can only refine after optimizer is initialized");
  AdamState state = std::move(*optimizer);
  optimizer.reset();

  const Device device = Value(splats.transforms).device();
  RefineOutcome out;
  const uint64_t n_before = splats.num_splats();
  {
    const Tensor& transforms = Value(splats.transforms);
    // Transparency and size are judged with the minimum scale applied, whereas distance and
    // finiteness look at the stored values.
    const auto [folded_transforms, folded_raw] = splats.apply_min_scale();
    const Tensor transparent = pt::Lt(pt::Sigmoid(folded_raw.tensor()), 1.0f / 255.0f);
    const float limit = 100.0f * std::max({bounds.extent[0], bounds.extent[1], bounds.extent[2]});
    const Tensor too_large =
        pt::Any(pt::Gt(pt::Exp(pt::Slice(folded_transforms.tensor(), 1, 7, 10)), limit), 1);
    const Tensor centre =
        Tensor::FromHost(device, std::span<const float>(bounds.centre), {1, 3});
    const Tensor too_far =
        pt::Any(pt::Gt(pt::Abs(pt::Slice(transforms, 1, 0, 3) - centre), limit), 1);
    // Comparisons with NaN are false, so the tests above would keep a NaN row; it needs a mask of
    // its own.
    const Tensor non_finite =
        pt::Or(pt::Or(NonFiniteRows(transforms),
                      NonFiniteRows(pt::Flatten(Value(splats.sh_coeffs), 1))),
               NonFiniteRows(pt::Reshape(Value(splats.raw_opacities), {n_before, 1})));
    out.num_non_finite = CountOf(non_finite);
    Tensor prune = pt::Or(pt::Or(transparent, too_large), pt::Or(too_far, non_finite));
    if (prune_score) {
      // Rows already marked are left out, so the score count and the other removals add up without
      // overlap.
      const Tensor by_score =
          pt::And(pt::Gt(*prune_score, config.fastgs_prune_score), pt::Not(prune));
      out.num_pruned_by_score = CountOf(by_score);
      prune = pt::Or(prune, by_score);
    }
    if (n_before > 0) {
      const Tensor keep = pt::Nonzero(pt::Not(prune));
      const uint64_t kept = keep.shape()[0];
      // If every row is marked, the set is left as it was and num_pruned stays 0, so training
      // never goes on with no splats.
      if (kept == 0) {
        platform::log::Warn(kTarget, "Trying to create empty splat!");
      } else if (kept < n_before) {
        splats.transforms = splats.transforms.WithValue(pt::Gather(transforms, keep));
        splats.sh_coeffs = splats.sh_coeffs.WithValue(pt::Gather(Value(splats.sh_coeffs), keep));
        splats.raw_opacities =
            splats.raw_opacities.WithValue(pt::Gather(Value(splats.raw_opacities), keep));
        if (splats.min_scale) splats.min_scale = pt::Gather(*splats.min_scale, keep);
        for (AdamGroupState& group : state.groups) {
          if (!group.moments) continue;
          group.moments->moment_1 = pt::Gather(group.moments->moment_1, keep);
          group.moments->moment_2 = pt::Gather(group.moments->moment_2, keep);
        }
        record.stats = pt::Gather(record.stats, keep);
        if (record.densify_score) record.densify_score = pt::Gather(*record.densify_score, keep);
        out.num_pruned = static_cast<uint32_t>(n_before - kept);
      }
    }
    if (out.num_pruned == 0) out.num_pruned_by_score = 0;
  }

  const uint64_t n = splats.num_splats();
  const Tensor seen = pt::Gt(Column(record.stats, 1), 0.0);
  std::unordered_set<uint32_t> split_set;
  // Removals by score are meant to shrink the set and are not made up for. Replacements need no
  // budget check, as they cannot exceed the rows just removed.
  const uint32_t replace =
      out.num_pruned > out.num_pruned_by_score ? out.num_pruned - out.num_pruned_by_score : 0;
  if (replace > 0) {
    const auto [unused, folded_raw] = splats.apply_min_scale();
    // Opaque splats are favoured, and unseen ones get weight 0, which the sampler never draws.
    const Tensor weights = pt::Sigmoid(folded_raw.tensor()) * pt::Cast(seen, pt::DType::kF32);
    for (uint32_t i : weighted_sample(pt::ReadF32(weights), replace, rng)) split_set.insert(i);
  }
  if (config.split_at_screen_size > 0) {
    const Tensor oversized =
        pt::And(pt::Gt(Column(record.stats, 2), config.split_at_screen_size), seen);
    const std::vector<uint32_t> candidates = pt::ReadU32(pt::Nonzero(oversized));
    const size_t before = split_set.size();
    uint64_t budget = Budget(config.max_splats, n, split_set.size());
    for (uint32_t i : candidates) {
      if (budget == 0) break;
      // An index already chosen as a replacement adds no row, so it costs no budget.
      if (split_set.insert(i).second) --budget;
    }
    out.num_oversized = static_cast<uint32_t>(split_set.size() - before);
  }
  if (config.growth_start_iter <= it && it < config.growth_stop_iter) {
    Tensor candidates = pt::And(pt::Gt(Column(record.stats, 0), config.growth_grad_threshold), seen);
    float fraction = config.growth_select_fraction;
    if (record.densify_score) {
      candidates = pt::And(candidates, pt::Gt(*record.densify_score, config.fastgs_densify_score));
      fraction = config.fastgs_growth_fraction;
    }
    // Replacements count towards the growth wanted: 3 picks with 2 replacements leave 1.
    const uint32_t grow = growth_picks(fraction, CountOf(candidates), replace);
    const uint64_t take = std::min<uint64_t>(Budget(config.max_splats, n, split_set.size()), grow);
    if (take > 0) {
      const Tensor weights = pt::Cast(candidates, pt::DType::kF32) * Column(record.stats, 0);
      const size_t before = split_set.size();
      for (uint32_t i :
           weighted_sample(pt::ReadF32(weights), static_cast<uint32_t>(take), rng)) {
        split_set.insert(i);
      }
      // A drawn index may already be in the set, so the number grown can be smaller than the
      // number drawn.
      out.num_grown = static_cast<uint32_t>(split_set.size() - before);
    }
  }

  out.num_split = static_cast<uint32_t>(split_set.size());
  splats = split_splats(*this, device, std::move(state), std::move(splats), split_set,
                        pt::Reshape(pt::Slice(record.stats, 1, 2, 3), {n}), it);
  bounds = splat_means(splats, 0.8f);
  // Centres and row count have just changed, so the floor is computed afresh for the new set. From
  // 90% of the run onwards the rows carried over by pruning and splitting stay as they are.
  if (progress < 0.9f && !min_scale_cameras.empty() && config.min_scale_factor > 0) {
    auto floor = min_scale_floor(Var(pt::Slice(Value(splats.transforms), 1, 0, 3)),
                                 min_scale_cameras, config.min_scale_factor);
    if (!floor) Fault(floor.error().message());
    splats.min_scale = std::move(*floor);
  }
  out.num_splats = static_cast<uint32_t>(splats.num_splats());
  out.splats = std::move(splats);
  return out;
}

}  // namespace marrel::train
