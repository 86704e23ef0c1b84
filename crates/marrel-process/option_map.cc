/*
 * Flattens a run configuration into a sorted map of option names and JSON values, and compares
 * such values strictly by kind. Small helpers fix the JSON kind of each number, which the
 * comparison depends on. The argument writer uses both halves: it maps a record and the defaults,
 * then keeps the entries that differ.
 */
#include "crates/marrel-process/option_map.h"

#include <cmath>

namespace marrel::process {
namespace {

// JSON has no spelling for NaN or infinity, so they become null, which ConfigToArgs leaves out
// when it is an option's whole value. A float widens to double exactly: 0.1f is held as
// 0.10000000149011612 and converts back to the same float.
OptionValue Real(double value) { return std::isfinite(value) ? OptionValue(value) : OptionValue(); }

template <typename T>
OptionValue Maybe(const std::optional<T>& value) {
  // An absent value becomes null and not a missing key, so the map has the same keys for every
  // configuration.
  if (!value) return OptionValue();
  if constexpr (std::is_floating_point_v<T>) {
    return Real(*value);
  } else {
    return OptionValue(static_cast<uint64_t>(*value));
  }
}

// Forces the unsigned kind. An OptionValue built from a signed int would have the signed kind, and
// ConfigValueEq would then call 5 and 5 different.
OptionValue Unsigned(uint64_t value) { return OptionValue(value); }

}  // namespace

// ConfigToArgs puts "--" before each key and the result is parsed again, so a key must match the
// parser's option name. An option with no entry here would fall back to its default in a merge.
OptionMap ConfigToOptionMap(const TrainStreamConfig& config) {
  const auto& t = config.train_config;
  const auto& d = config.load_config;
  const auto& p = config.process_config;
  // The map sorts by key, so the order of the assignments below has no effect on the result.
  OptionMap m;
  m["total-train-iters"] = Unsigned(t.total_train_iters);
  m["render-mode"] = t.render_mode ? OptionValue(*t.render_mode == train::SplatRenderMode::kMip
                                                     ? "mip"
                                                     : "default")
                                   : OptionValue();
  m["lr-mean"] = Real(t.lr_mean);
  m["lr-mean-end"] = Real(t.lr_mean_end);
  m["mean-noise-weight"] = Real(t.mean_noise_weight);
  m["visible-only-adam"] = t.visible_only_adam;
  m["visible-adam-catch-up"] = t.visible_adam_catch_up;
  m["lr-coeffs-dc"] = Real(t.lr_coeffs_dc);
  m["lr-coeffs-sh-scale"] = Real(t.lr_coeffs_sh_scale);
  m["lr-opac"] = Real(t.lr_opac);
  m["lr-scale"] = Real(t.lr_scale);
  m["lr-rotation"] = Real(t.lr_rotation);
  m["max-splats"] = Unsigned(t.max_splats);
  m["refine-every"] = Unsigned(t.refine_every);
  m["growth-grad-threshold"] = Real(t.growth_grad_threshold);
  m["growth-select-fraction"] = Real(t.growth_select_fraction);
  m["fastgs-densify"] = t.fastgs_densify;
  m["fastgs-prune"] = t.fastgs_prune;
  m["fastgs-views"] = Unsigned(t.fastgs_views);
  m["fastgs-loss-threshold"] = Real(t.fastgs_loss_threshold);
  m["fastgs-densify-score"] = Real(t.fastgs_densify_score);
  m["fastgs-growth-fraction"] = Real(t.fastgs_growth_fraction);
  m["fastgs-prune-score"] = Real(t.fastgs_prune_score);
  m["fastgs-prune-every"] = Unsigned(t.fastgs_prune_every);
  m["growth-start-iter"] = Unsigned(t.growth_start_iter);
  m["growth-stop-iter"] = Unsigned(t.growth_stop_iter);
  m["split-at-screen-size"] = Real(t.split_at_screen_size);
  m["ssim-weight"] = Real(t.ssim_weight);
  m["opac-decay"] = Real(t.opac_decay);
  m["min-scale-factor"] = Real(t.min_scale_factor);
  m["match-alpha-weight"] = Real(t.match_alpha_weight);
  m["lpips-loss-weight"] = Real(t.lpips_loss_weight);
  OptionValue color = OptionValue::array();
  // The channels keep their order, and changing one of them makes the whole array differ from the
  // default, so all are written out together.
  for (float c : t.background_color) color.push_back(Real(c));
  m["background-color"] = color;
  m["background-noise-strength"] = Real(t.background_noise_strength);
  m["lod-levels"] = Unsigned(t.lod_levels);
  m["lod-refine-steps"] = Unsigned(t.lod_refine_steps);
  m["lod-decimation-keep"] = Unsigned(t.lod_decimation_keep);
  m["lod-image-scale"] = Unsigned(t.lod_image_scale);
  m["random-init-scene-scale"] = Maybe(t.random_init_scene_scale);
  m["sh-degree"] = Unsigned(config.model_config.sh_degree);
  m["max-frames"] = Maybe(d.max_frames);
  m["max-resolution"] = Unsigned(d.max_resolution);
  m["eval-split-every"] = Maybe(d.eval_split_every);
  m["subsample-frames"] = Maybe(d.subsample_frames);
  m["subsample-points"] = Maybe(d.subsample_points);
  m["alpha-mode"] = d.alpha_mode ? OptionValue(*d.alpha_mode == dataset::AlphaMode::kMasked
                                                   ? "masked"
                                                   : "transparent")
                                 : OptionValue();
  m["invert-masks"] = d.invert_masks;
  m["units-per-meter"] = Real(d.units_per_meter);
  m["max-scene-batch-cache-size"] = Unsigned(d.max_scene_batch_cache_size);
  m["seed"] = Unsigned(p.seed);
  m["start-iter"] = Unsigned(p.start_iter);
  m["eval-every"] = Unsigned(p.eval_every);
  m["eval-save-to-disk"] = p.eval_save_to_disk;
  m["export-every"] = Unsigned(p.export_every);
  m["export-path"] = p.export_path;
  m["export-name"] = p.export_name;
  m["write-quality-report"] = p.write_quality_report;
  return m;
}

bool ConfigValueEq(const OptionValue& a, const OptionValue& b) {
  using T = OptionValue::value_t;
  // The library's own == converts between number kinds and finds 1 equal to 1.0; testing the type
  // first makes them differ here.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null:
      return true;
    case T::boolean:
      return a.get<bool>() == b.get<bool>();
    case T::number_unsigned:
      return a.get<uint64_t>() == b.get<uint64_t>();
    case T::number_integer:
      return a.get<int64_t>() == b.get<int64_t>();
    case T::number_float:
      // A NaN would differ even from itself, but Real has already turned those into null.
      return a.get<double>() == b.get<double>();
    case T::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    // Elements are compared in order and by the same strict rule, so [1, 0] differs from [0, 1],
    // and [1] from [1.0].
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!ConfigValueEq(a[i], b[i])) return false;
      return true;
    }
    case T::object:
      return ConfigMapsEqual(a.get_ref<const OptionMap&>(), b.get_ref<const OptionMap&>());
    case T::binary:
    case T::discarded:
      break;
  }
  return a == b;
}

// Both maps are sorted, so equal maps hold the same key at each position and one pass in step is
// enough: {a, b} against {a, c} stops at the second pair. The size test also keeps ib from running
// past its end.
bool ConfigMapsEqual(const OptionMap& a, const OptionMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !ConfigValueEq(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace marrel::process
