/*
 * Matches the features of a chunk's images with one engine run and reports its progress.
 * match_features picks the matcher from the image order, the camera count and the GPS flags, puts
 * the command line together from that matcher's profile, and starts the run with a handler that
 * lets through progress of the expected type only. Cleaning the database is a separate call that
 * drops descriptors and raw matches, so it belongs after matching. No state is kept between calls.
 */
#include "src/quendar/quendar_matching.h"

#include <fmt/format.h>

#include <array>
#include <sstream>

#include "src/common/log.h"
#include "src/quendar/engine_step_runs.h"
#include "src/quendar/quendar_progress.h"
#include "src/quendar/quendar_sparse_reconstruction.h"

namespace corvane::quendar {
namespace {

constexpr std::string_view kTarget = kMatchingTarget;
// The limit is inclusive: 39 unordered images, which make 741 pairs, are still matched
// exhaustively, and 40 take the vocabulary tree.
constexpr std::size_t kVocabTreeMinImages = 40;
// Also inclusive: of 200 images, 198 with the flag reach the share, while 197 give 0.985 and do
// not.
constexpr double kSpatialMinGpsShare = 0.99;

// Returns a share from 0 to 1. An empty chunk gives 0, which avoids dividing by zero and keeps it
// away from the spatial matcher, so an unordered empty chunk ends at the exhaustive one.
double GpsFlagShare(std::span<const common::ImageExtractedInformation> images) {
  if (images.empty()) return 0.0;
  std::size_t flagged = 0;
  for (const auto& image : images) flagged += image.has_geo_prior ? 1 : 0;
  return static_cast<double>(flagged) / static_cast<double>(images.size());
}

}  // namespace

// The enum value is the index into the table, so the names must stand in the order in which
// Matcher declares its values. A new matcher needs a name here and a case in matcher_profile.
std::string_view matcher_command(Matcher matcher) {
  static constexpr std::array<std::string_view, 4> kCommands = {
      "exhaustive_matcher", "sequential_matcher", "vocab_tree_matcher", "spatial_matcher"};
  return kCommands[static_cast<std::size_t>(matcher)];
}

// The order type is tested first, so GPS flags and image count have no say for a video chunk, and
// the camera count has none for an unordered one. The share is computed up front because the log
// line reports it in both cases.
Matcher choose_matcher(common::DeviceOrderType order, std::size_t camera_count,
                       std::span<const common::ImageExtractedInformation> images) {
  const double share = GpsFlagShare(images);
  log::Info(kTarget, "Matching selection: order_type={}, cameras={}, num_images={}, gps_coverage={:.1f}%",
            order == common::DeviceOrderType::kVideoSequence ? "VideoSequence" : "Unordered",
            camera_count, images.size(), share * 100.0);
  if (order == common::DeviceOrderType::kVideoSequence) {
    if (camera_count >= 2) {
      log::Info(kTarget,
                "Using vocab_tree_matcher ({} videos: sequential pairs would cross video "
                "boundaries)",
                camera_count);
      return Matcher::kVocabTree;
    }
    log::Info(kTarget, "Using sequential_matcher (single video sequence)");
    return Matcher::kSequential;
  }
  // Tested before the image count, so ten unordered images that all carry the flag go to the
  // spatial matcher and not to the exhaustive one.
  if (share >= kSpatialMinGpsShare) {
    log::Info(kTarget, "Using spatial_matcher (unordered, {:.1f}% GPS coverage)", share * 100.0);
    return Matcher::kSpatial;
  }
  if (images.size() >= kVocabTreeMinImages) {
    log::Info(kTarget, "Using vocab_tree_matcher (unordered, {} images >= {} limit)", images.size(),
              kVocabTreeMinImages);
    return Matcher::kVocabTree;
  }
  log::Info(kTarget, "Using exhaustive_matcher (unordered, {} images < {} limit)", images.size(),
            kVocabTreeMinImages);
  return Matcher::kExhaustive;
}

// Each case appends its flags to an empty list. The vocabulary tree path reaches only the
// sequential and vocabulary tree profiles, and the exhaustive profile does not depend on the
// device type. A matcher without a case would yield no flags at all.
EngineArgs matcher_profile(Matcher matcher, const common::HardwareCapability& capability,
                           common::DeviceType device_type, bool use_multi_gpu,
                           const std::filesystem::path& vocab_tree) {
  EngineArgs args;
  switch (matcher) {
    case Matcher::kExhaustive:
      exhaustive_matching_flags(args, capability, use_multi_gpu);
      break;
    case Matcher::kSequential:
      sequential_matching_flags(args, capability, device_type, use_multi_gpu, vocab_tree);
      break;
    case Matcher::kVocabTree:
      vocab_tree_matching_flags(args, capability, device_type, use_multi_gpu, vocab_tree);
      break;
    case Matcher::kSpatial:
      spatial_matching_flags(args, capability, device_type, use_multi_gpu);
      break;
  }
  return args;
}

std::expected<void, StepError> match_features(
    const MatchingInputs& inputs, const EngineContext& context,
    std::span<const common::ImageExtractedInformation> images, common::AppHandleRef app) {
  log::Debug(kTarget, "Database path: {}", inputs.database.string());
  const Matcher matcher = choose_matcher(inputs.order, inputs.camera_count, images);
  const std::string command_name(matcher_command(matcher));

  EngineArgs args = {command_name};
  // The returned list lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (std::string& arg : matcher_profile(matcher, inputs.capability, context.device_type,
                                          inputs.use_multi_gpu, inputs.vocab_tree)) {
    args.push_back(std::move(arg));
  }
  // Only the spatial matcher is given a file of position priors. It has to be written before the
  // run starts, and a failed write ends the step without starting a child.
  if (matcher == Matcher::kSpatial) {
    const std::filesystem::path prior_file = inputs.sparse_folder / kPosePriorFileName;
    if (auto written = write_pose_prior_file(images, prior_file); !written) {
      return std::unexpected(StepError::Process(written.error()));
    }
    args.push_back("--ref_images_path");
    args.push_back(prior_file.string());
  }
  args.push_back("--database_path");
  args.push_back(inputs.database.string());
  ::platform::process::Command command = engine_command(context.engine_path, std::move(args));
  log::Debug(kTarget, "Matching command configured");
  log::Debug(kTarget, "Command: {}", command.DebugText());

  const std::string expected_type = matching_type(command_name);
  // The lambda owns a copy of the expected type because the handler takes only a view, which must
  // stay valid for as long as lines arrive.
  return run_engine_step(
      std::move(app), EngineStep::kMatching, std::move(command),
      [expected_type](std::string_view text) { return handle_matching_progress(expected_type, text); },
      kTarget, command_name);
}

std::expected<void, StepError> clean_database(const std::filesystem::path& database,
                                              const std::filesystem::path& engine) {
  log::Info(kTarget, "Cleaning database: dropping descriptors and raw matches...");
  std::vector<std::string> args = {"database_cleaner", "--type", "post_sfm", "--database_path",
                                   database.string()};
  // Logged before the run because the arguments are moved into it below.
  log::Debug(kTarget, "Database cleaner command: {}", engine_command(engine, args).DebugText());
  auto output = run_engine_captured(engine, std::move(args), "database_cleaner failed: {}");
  if (!output) return std::unexpected(output.error());
  // The output is logged line by line, trimmed, with blank lines skipped. For "  12 rows \r" begin
  // is 2 and end is 8, so the 7 characters "12 rows" are logged.
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    const auto begin = line.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) continue;
    const auto end = line.find_last_not_of(" \t\r\n\v\f");
    log::Debug(kTarget, "database_cleaner: {}", line.substr(begin, end - begin + 1));
  }
  log::Info(kTarget, "Database cleaning completed");
  return {};
}

// Sorts a line into four answers: text that is not valid JSON, or a matching record that does not
// convert, is a parse error; JSON without a matching_type is not recognised; a record of another
// type is recognised but dropped; a record of the expected type becomes an update.
process::LineAnswer handle_matching_progress(std::string_view expected_type,
                                             std::string_view text) {
  const auto parsed = parse_json_value(text);
  if (!parsed) {
    return process::LineAnswer::ParseError(
        fmt::format("Failed to parse progress JSON: {}", parsed.error()));
  }
  const nlohmann::json& value = *parsed;
  // Checked before the conversion, so that JSON of some other kind is not reported as a broken
  // matching record.
  if (!value.is_object() || !value.contains("matching_type")) {
    return process::LineAnswer::NotRecognised();
  }
  const auto record = common::MatchingProgress::from_json_value(value);
  if (!record) {
    return process::LineAnswer::ParseError(
        fmt::format("Failed to parse progress JSON: {}", record.error()));
  }
  if (record->matching_type != expected_type) {
    log::Debug(kTarget, "Ignoring matching progress for type '{}' (expected '{}')",
               record->matching_type, expected_type);
    return process::LineAnswer::Recognised();
  }
  log::Info(kTarget, "Matching progress [{}]: stage {} ({}/{}), unit {}/{}", record->matching_type,
            record->stage, record->stage_idx, record->num_stages, record->current, record->total);
  return process::LineAnswer::MakeUpdate(sparse_progress_update(
      *record, fmt::format("MatchingProgress {{ matching_type: \"{}\", stage: \"{}\", "
                           "stage_idx: {}, num_stages: {}, current: {}, total: {} }}",
                           record->matching_type, record->stage, record->stage_idx,
                           record->num_stages, record->current, record->total)));
}

}  // namespace corvane::quendar
