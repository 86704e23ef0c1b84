/*
 * Declares the training options on a command and builds a TrainConfig back from the parse result.
 * RegisterOptions lists the arguments with id, heading, help and, for most, a default kept as
 * text; FromParsedOptions reads the same ids into the fields. The id string ties the two halves
 * together, so an option that is added, renamed or given another type has to change in both, and
 * in the struct. Input is refused at two points: the small builders attach a parser to the single
 * value, and the one rule that spans several options, the total step count, is checked once the
 * fields are filled.
 */
#include "crates/marrel-train/train_config.h"

#include <fmt/format.h>

#include <cmath>

namespace marrel::train {
namespace {

using platform::cli::Arg;
using platform::cli::Named;

// The heading is chosen per option and does not follow the order of the list: options under the
// training heading resume after the refine ones, from ssim_weight on.
constexpr const char* kTraining = "Training options";
constexpr const char* kRefine = "Refine options";
constexpr const char* kLod = "LOD options";

// No real option has a meaning for NaN: it would poison every splat it
// touches, so it is refused where it is given.
Arg F64(const char* id) {
  // Options built here fill the double fields of TrainConfig, which are the learning rates; those
  // built with F32 fill float fields. Keep builder and field type in step when an option moves
  // from one precision to the other.
  return platform::cli::ValueArg<double>(id, platform::cli::ParseF64NotNan);
}
// NaN is the one number this parser turns away. Infinity gets through it, which is why PositiveF32
// below tests for a finite value itself.
Arg F32(const char* id) {
  return platform::cli::ValueArg<float>(id, platform::cli::ParseF32NotNan);
}
// A depth: random splats are spread up to it on a log scale, which needs a
// positive finite value.
Arg PositiveF32(const char* id) {
  // The parser is a lambda without captures that wraps the NaN-refusing one, so the extra
  // condition is reported at the command line, before a TrainConfig exists.
  return platform::cli::ValueArg<float>(id, [](std::string_view text) -> platform::cli::Parsed<float> {
    auto value = platform::cli::ParseF32NotNan(text);
    // The range test applies to text that already parsed. NaN or malformed text skips it and keeps
    // the error of the inner parser. With a number, 2.5 passes, while 0, -2 and inf are refused.
    if (value && !(std::isfinite(*value) && *value > 0.0f)) {
      // Quotes the text as it was typed, not the parsed number, so the user recognises the input.
      return std::unexpected(fmt::format("{} is not a positive finite number", text));
    }
    return value;
  });
}
// Both bounds are inclusive. A minimum of 1 goes to the total step count, the view count and the
// intervals; the others keep 0, which for lod_levels is the way to switch the stage off.
Arg U32(const char* id, uint32_t min = 0) {
  return platform::cli::ValueArg<uint32_t>(id, platform::cli::RangedU32(min, UINT32_MAX));
}
// A flag takes no value, so --fastgs-prune=true is an error. It also has no default text: leaving
// it out reads back as false, not as a missing argument, and so the flags can be read with
// Required.
Arg Flag(const char* id) { return platform::cli::FlagArg(id); }

}  // namespace

// Ids are written with underscores here and typed with hyphens, as in --total-train-iters for
// total_train_iters. The position in the list is the declared order, which FromParsedOptions
// repeats.
platform::cli::Command& TrainConfig::RegisterOptions(platform::cli::Command& command) {
  // The last text of an entry is its default. Apart from the flags, two entries have none,
  // render_mode and random_init_scene_scale, and these are read with Optional. Another value
  // option without a default needs the same treatment, or every run that omits it ends in the
  // missing-argument error.
  const std::vector<Arg> args = {
      // A run of 0 steps trains and exports nothing, yet would end as a
      // success.
      Named(U32("total_train_iters", 1), kTraining, "Total number of steps to train for", "30000"),
      Named(platform::cli::ChoiceArg("render_mode", {"default", "mip"}), kTraining, ""),
      Named(F64("lr_mean"), kTraining, "Start learning rate for the mean parameters", "2e-5"),
      Named(F64("lr_mean_end"), kTraining,
            "Learning rate for the mean parameters at the end of training", "2e-7"),
      Named(F32("mean_noise_weight"), kTraining,
            "How much noise to add to the mean parameters of low opacity gaussians", "50.0"),
      Named(Flag("visible_only_adam"), kTraining,
            "Update only the splats in view of each step's camera, instead of all of them. Faster "
            "where a view sees a small part of the scene, but it changes training: a splat out of "
            "view keeps its momentum frozen rather than coasting on it. Experimental"),
      Named(Flag("visible_adam_catch_up"), kTraining,
            "With `--visible-only-adam`, have a splat that comes back into view take the steps it "
            "missed: its momentum decays and carries it as far as updating every splat on every "
            "step would have. This keeps the speed of the visible-only update and follows the full "
            "one closely, which matters most for splats that few views see. Not identical: a "
            "returning splat is still rendered once where it was left, before the missed steps are "
            "applied. Costs one extra value per splat. Does nothing without "
            "`--visible-only-adam`. Experimental"),
      Named(F64("lr_coeffs_dc"), kTraining, "Learning rate for the base SH (RGB) coefficients",
            "2e-3"),
      Named(F32("lr_coeffs_sh_scale"), kTraining,
            "How much to divide the learning rate by for higher SH orders", "10.0"),
      Named(F64("lr_opac"), kTraining, "Learning rate for the opacity parameter", "0.012"),
      Named(F64("lr_scale"), kTraining, "Learning rate for the scale parameters", "5e-3"),
      Named(F64("lr_rotation"), kTraining, "Learning rate for the rotation parameters", "2e-3"),
      Named(U32("max_splats"), kRefine,
            "Max nr. of splats. This is only an upper bound, the actual final number of splats is "
            "NOT determined by this",
            "10000000"),
      Named(U32("refine_every", 1), kRefine,
            "Frequency of 'refinement' where gaussians are replaced and densified. This should "
            "roughly be the number of images it takes to properly \"cover\" your scene",
            "200"),
      Named(F32("growth_grad_threshold"), kRefine,
            "Threshold to control splat growth. Lower means faster growth", "0.0025"),
      Named(F32("growth_select_fraction"), kRefine,
            "What fraction of splats that are deemed as needing to grow do actually grow. Increase "
            "this to make splats grow more aggressively",
            "0.25"),
      Named(Flag("fastgs_densify"), kRefine,
            "Multi-view consistent densification, after `FastGS`. Each refine renders "
            "`fastgs_views` training views and only grows splats that sit in badly reconstructed "
            "pixels across them, on top of the gradient threshold. Grows far fewer splats. "
            "Experimental"),
      Named(Flag("fastgs_prune"), kRefine,
            "Multi-view consistent pruning, after `FastGS`. Once growth has stopped, every "
            "`fastgs_prune_every` iterations a refine removes the splats that take the largest "
            "part in what `fastgs_views` training views get wrong, without replacing them. "
            "Experimental"),
      Named(U32("fastgs_views", 1), kRefine,
            "Training views a `FastGS` refine renders to score the splats", "10"),
      Named(F32("fastgs_loss_threshold"), kRefine,
            "A pixel counts as badly reconstructed when its L1 error, min-max normalised over the "
            "image, is above this. Lower keeps more splats",
            "0.1"),
      Named(F32("fastgs_densify_score"), kRefine,
            "`fastgs_densify` only grows a splat that is blended into more than this many badly "
            "reconstructed pixels per view, on average",
            "5"),
      Named(F32("fastgs_growth_fraction"), kRefine,
            "Fraction of the splats passing both the gradient threshold and the `fastgs_densify` "
            "gate that grow at a refine. Replaces `growth_select_fraction` on those refines: the "
            "gate already picks the splats worth growing, and `FastGS` itself grows all of them",
            "1.0"),
      Named(F32("fastgs_prune_score"), kRefine,
            "`fastgs_prune` removes a splat whose pruning score, normalised to `[0, 1]` over all "
            "splats, is above this",
            "0.9"),
      Named(U32("fastgs_prune_every", 1), kRefine,
            "Iterations between `fastgs_prune` passes; the first one comes this long after growth "
            "stops",
            "3000"),
      Named(U32("growth_start_iter"), kRefine,
            "Iteration at which splat growth starts. Clamped to `growth_stop_iter`", "0"),
      Named(U32("growth_stop_iter"), kRefine, "Period after which splat growth stops", "15000"),
      Named(F32("split_at_screen_size"), kRefine,
            "Split any splat whose max screen-space extent exceeds this fraction of the image "
            "dimension, shrinking the children so they land at (at most) this size on screen. 0 "
            "disables",
            "0.5"),
      Named(F32("ssim_weight"), kTraining, "Weight of SSIM loss (compared to l1 loss)", "0.2"),
      Named(F32("opac_decay"), kTraining, "Factor of the opacity decay", "0.004"),
      Named(F32("min_scale_factor"), kTraining,
            "Mip-Splatting 3D-filter strength (the paper's `s`): each splat gets a per-splat "
            "world-space scale floor `sqrt(min_scale_factor) · pixel size at the nearest camera`, "
            "i.e. a ~0.32px std-dev floor at the default. The pixel size is at training resolution "
            "(after `--max-resolution`). Folded into scales/opacity at render (and baked at "
            "export), never optimized. 0 disables the filter",
            "0.1"),
      Named(F32("match_alpha_weight"), kRefine,
            "Weight of l1 loss on alpha if input view has transparency", "0.1"),
      Named(F32("lpips_loss_weight"), kRefine, "", "0.0"),
      [] {
        // The value count is set on the finished Arg, so a lambda called on the spot does it and
        // the entry keeps its place in the list.
        Arg arg = Named(F32("background_color"), kTraining,
                        "Base background color (R,G,B) used during training", "0,0,0");
        // Three values belong to one use of the option, given as 1,0,0 or as three separate
        // arguments. With 1,0 the parse fails, because 3 values are needed and 2 were given.
        arg.append_count = 3;
        return arg;
      }(),
      Named(F32("background_noise_strength"), kTraining,
            "Strength of random noise added to the background color each step. Noise is uniform "
            "in [-strength, +strength], clamped to [0, 1]",
            "0.1"),
      Named(U32("lod_levels"), kLod,
            "Number of LOD levels to generate after initial training (0 = disabled)", "0"),
      Named(U32("lod_refine_steps"), kLod, "Number of refinement training steps per LOD level",
            "5000"),
      Named(U32("lod_decimation_keep"), kLod,
            "Percentage of gaussians to keep at each LOD level (1-100)", "50"),
      Named(U32("lod_image_scale"), kLod,
            "Percentage to scale source images at each LOD level (1-100)", "50"),
      Named(PositiveF32("random_init_scene_scale"), kTraining,
            "Scene scale used for random splat initialization. When no init is provided, splats "
            "are randomly placed inside camera frustums up to this depth. By default this is "
            "estimated from the camera spacing (with a 1m minimum)"),
  };
  // Passes on the reference that AddGroup returns, so registrations can be chained.
  return command.AddGroup("TrainConfig", args);
}

// Reads the fields without stopping at a failure; the reader holds the error until the single
// check after the last read. The order of the reads matters, since with several values missing the
// first one read is the one reported.
std::expected<TrainConfig, platform::cli::ParseError> TrainConfig::FromParsedOptions(
    platform::cli::Matches& m) {
  // The zeros in the struct are placeholders, not the option defaults, which come from the texts
  // in RegisterOptions. A default-constructed TrainConfig is therefore no usable set of training
  // options.
  TrainConfig c;
  platform::cli::FieldReader r(m);
  // A choice option is read back as the index of the chosen word in its list, here 0 for default
  // and 1 for mip.
  std::optional<size_t> render_mode;
  r.Required(c.total_train_iters, "total_train_iters");
  r.Optional(render_mode, "render_mode");
  // Depends on the word order given to ChoiceArg: index 0 is kDefault and any other index becomes
  // kMip, so a third mode needs its own case here. When the option is left out the field stays
  // empty, which differs from typing default.
  if (render_mode) c.render_mode = *render_mode == 0 ? SplatRenderMode::kDefault : SplatRenderMode::kMip;
  r.Required(c.lr_mean, "lr_mean");
  r.Required(c.lr_mean_end, "lr_mean_end");
  r.Required(c.mean_noise_weight, "mean_noise_weight");
  r.Required(c.visible_only_adam, "visible_only_adam");
  // Stored as typed even when visible_only_adam is off; the two flags are not checked against each
  // other here.
  r.Required(c.visible_adam_catch_up, "visible_adam_catch_up");
  r.Required(c.lr_coeffs_dc, "lr_coeffs_dc");
  r.Required(c.lr_coeffs_sh_scale, "lr_coeffs_sh_scale");
  r.Required(c.lr_opac, "lr_opac");
  r.Required(c.lr_scale, "lr_scale");
  r.Required(c.lr_rotation, "lr_rotation");
  r.Required(c.max_splats, "max_splats");
  r.Required(c.refine_every, "refine_every");
  r.Required(c.growth_grad_threshold, "growth_grad_threshold");
  r.Required(c.growth_select_fraction, "growth_select_fraction");
  r.Required(c.fastgs_densify, "fastgs_densify");
  r.Required(c.fastgs_prune, "fastgs_prune");
  r.Required(c.fastgs_views, "fastgs_views");
  r.Required(c.fastgs_loss_threshold, "fastgs_loss_threshold");
  r.Required(c.fastgs_densify_score, "fastgs_densify_score");
  r.Required(c.fastgs_growth_fraction, "fastgs_growth_fraction");
  r.Required(c.fastgs_prune_score, "fastgs_prune_score");
  r.Required(c.fastgs_prune_every, "fastgs_prune_every");
  // Start and stop are stored independently. A start of 20000 with a stop of 100 is accepted and
  // not clamped at this point.
  r.Required(c.growth_start_iter, "growth_start_iter");
  r.Required(c.growth_stop_iter, "growth_stop_iter");
  r.Required(c.split_at_screen_size, "split_at_screen_size");
  r.Required(c.ssim_weight, "ssim_weight");
  r.Required(c.opac_decay, "opac_decay");
  r.Required(c.min_scale_factor, "min_scale_factor");
  r.Required(c.match_alpha_weight, "match_alpha_weight");
  r.Required(c.lpips_loss_weight, "lpips_loss_weight");
  // Collects the values of all uses of the option in order, so the length is a multiple of three
  // and not necessarily three: 1,0,0 followed by 0 1 0 gives six floats.
  r.All(c.background_color, "background_color");
  r.Required(c.background_noise_strength, "background_noise_strength");
  r.Required(c.lod_levels, "lod_levels");
  r.Required(c.lod_refine_steps, "lod_refine_steps");
  r.Required(c.lod_decimation_keep, "lod_decimation_keep");
  r.Required(c.lod_image_scale, "lod_image_scale");
  // Empty when the option was not given, which a reader of the field must tell apart from a scale.
  r.Optional(c.random_init_scene_scale, "random_init_scene_scale");
  // Has to come before the step total, which would otherwise be computed from fields that may
  // still hold their zeros.
  if (r.error()) return std::unexpected(*r.error());
  // The run counts its steps, the main ones and the levels' after them, in
  // 32 bits; more would wrap and end the run early.
  const uint64_t steps = uint64_t{c.total_train_iters} + uint64_t{c.lod_levels} * c.lod_refine_steps;
  // The sum is exact in 64 bits: even with all three values at 4294967295 it stays below 2^64. For
  // example, 858993 levels of 5000 steps make 4294965000; with 2295 main steps that is 4294967295
  // and passes, with 30000 it is 4294995000 and is refused.
  if (steps > UINT32_MAX) {
    // No single option is at fault, so the message names all three with their values and the
    // resulting total, in the spelling used on the command line.
    return std::unexpected(platform::cli::ParseError{
        platform::cli::ParseError::Kind::kUsage,
        fmt::format("--lod-levels {} of --lod-refine-steps {} after --total-train-iters {} make {} "
                    "steps, more than the {} a run can count",
                    c.lod_levels, c.lod_refine_steps, c.total_train_iters, steps, UINT32_MAX)});
  }
  return c;
}

}  // namespace marrel::train
