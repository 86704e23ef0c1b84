/*
 * Declares the command-line options for the model and the dataset, and turns a finished parse back
 * into a LoadDatasetConfig. The two RegisterOptions functions must run on a command before it
 * parses, and FromParsedOptions then reads the matches by the same ids, so an id changed in one
 * place has to change in the other. Value ranges are enforced by the parsers attached at
 * registration; the read-back does no range checks of its own.
 */
#include "crates/marrel-dataset/load_config.h"

#include <fmt/format.h>

namespace marrel::dataset {
namespace {

using platform::cli::Arg;
using platform::cli::Named;

constexpr const char* kDataset = "Dataset Options";

// Refuses a step of zero on top of the plain 64-bit parse. Text that is no number keeps the error
// of ParseU64, "8" comes back as 8, and "0" fails with the range 1 to 18446744073709551615 in the
// message.
platform::cli::Parsed<uint64_t> ParseStep(std::string_view text) {
  auto value = platform::cli::ParseU64(text);
  if (value && *value == 0) {
    return std::unexpected(fmt::format("0 is outside the range 1 to {}", UINT64_MAX));
  }
  return value;
}

}  // namespace

platform::cli::Command& ModelConfig::RegisterOptions(platform::cli::Command& command) {
  command.Group("ModelConfig", {"sh_degree"});
  return command.Add(Named(platform::cli::ValueArg<uint32_t>("sh_degree", platform::cli::RangedU32(0, 4)),
                           "Model Options", "SH degree of splats", "3"));
}

platform::cli::Command& LoadDatasetConfig::RegisterOptions(platform::cli::Command& command) {
  using platform::cli::ValueArg;
  // An entry with a trailing text, such as "1920", has a default and is read back with Required.
  // Value options without one are read with Optional and stay nullopt when not given.
  const std::vector<Arg> args = {
      Named(ValueArg<uint64_t>("max_frames", platform::cli::ParseU64), kDataset,
            "Max nr. of frames of dataset to load"),
      Named(ValueArg<uint32_t>("max_resolution", platform::cli::RangedU32(0, UINT32_MAX)), kDataset,
            "Max resolution of images to load", "1920"),
      Named(ValueArg<uint64_t>("eval_split_every", ParseStep), kDataset,
            "Create an eval dataset by selecting every nth image"),
      Named(ValueArg<uint32_t>("subsample_frames", platform::cli::RangedU32(1, UINT32_MAX)),
            kDataset, "Load only every nth frame"),
      Named(ValueArg<uint32_t>("subsample_points", platform::cli::RangedU32(1, UINT32_MAX)),
            kDataset, "Load only every nth point from the initial sfm data"),
      Named(platform::cli::ChoiceArg("alpha_mode", {"masked", "transparent"}), kDataset,
            "Whether to interpret an alpha channel (or masks) as transparency or masking"),
      Named(platform::cli::FlagArg("invert_masks"), kDataset,
            "Invert mask images, so white means \"ignore this pixel\" instead of \"keep it\""),
      Named(ValueArg<float>("units_per_meter", platform::cli::ParseF32NotNan), kDataset,
            "Dataset units per metre. Camera positions and initial splats are divided by this on "
            "load so training runs in metres, and exports multiply back. E.g. 1000 for a scene "
            "reconstructed in millimetres",
            "1.0"),
      Named(ValueArg<uint64_t>("max_scene_batch_cache_size", platform::cli::ParseByteSize),
            kDataset,
            "Max size of the cache for frames of the dataset, larger values usually improve "
            "performance for large datasets at the cost of more memory usage, can be e.g. 6G, "
            "6000M, 6000MiB, 6000MB",
            "6GiB"),
  };
  return command.AddGroup("LoadDatasetConfig", args);
}

std::expected<LoadDatasetConfig, platform::cli::ParseError> LoadDatasetConfig::FromParsedOptions(
    platform::cli::Matches& m) {
  LoadDatasetConfig c;
  platform::cli::FieldReader r(m);
  // A choice option is read back as the position of the chosen word, not as the word, so it goes
  // through this local first.
  std::optional<size_t> alpha_mode;
  r.Optional(c.max_frames, "max_frames");
  r.Required(c.max_resolution, "max_resolution");
  r.Optional(c.eval_split_every, "eval_split_every");
  r.Optional(c.subsample_frames, "subsample_frames");
  r.Optional(c.subsample_points, "subsample_points");
  r.Optional(alpha_mode, "alpha_mode");
  // Position 0 is "masked" and 1 is "transparent", in the order given to ChoiceArg; reordering
  // that list would swap the modes without a compile error.
  if (alpha_mode) c.alpha_mode = *alpha_mode == 0 ? AlphaMode::kMasked : AlphaMode::kTransparent;
  r.Required(c.invert_masks, "invert_masks");
  r.Required(c.units_per_meter, "units_per_meter");
  r.Required(c.max_scene_batch_cache_size, "max_scene_batch_cache_size");
  // The reads above do not return early; a failure is kept in the reader, so this check has to
  // follow the last of them.
  if (r.error()) return std::unexpected(*r.error());
  return c;
}

}  // namespace marrel::dataset
