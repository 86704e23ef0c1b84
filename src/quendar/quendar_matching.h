// The feature matching run: the choice of one of the engine's four
// matchers for a chunk, its command line from the flag profiles, its
// progress turned into "quendar_matching_progress", and the database
// clean-up after it.
//
// Choice: a video chunk of two or more cameras (videos) takes the
// vocabulary tree matcher and one of a single video the sequential one; an
// unordered chunk takes the spatial matcher when at least 99 per cent of
// its images carry the GPS flag, otherwise the vocabulary tree matcher from
// 40 images and the exhaustive one below.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"
#include "src/common/hardware_classification.h"
#include "src/common/project_chunk.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_context.h"
#include "src/quendar/quendar_profile.h"

namespace corvane::quendar {

inline constexpr std::string_view kMatchingTarget = "corvane_lib::quendar::quendar_matching";

enum class Matcher : std::uint8_t { kExhaustive, kSequential, kVocabTree, kSpatial };

// "exhaustive_matcher", ...
std::string_view matcher_command(Matcher matcher);

// The matcher of a chunk (the reason logged at info).
Matcher choose_matcher(common::DeviceOrderType order, std::size_t camera_count,
                       std::span<const common::ImageExtractedInformation> images);

// The matcher's engine arguments after its command name, before the pose
// prior and database options.
EngineArgs matcher_profile(Matcher matcher, const common::HardwareCapability& capability,
                           common::DeviceType device_type, bool use_multi_gpu,
                           const std::filesystem::path& vocab_tree);

struct MatchingInputs {
  std::filesystem::path database;
  std::filesystem::path sparse_folder;
  common::HardwareCapability capability;
  common::DeviceOrderType order = common::DeviceOrderType::kUnordered;
  std::size_t camera_count = 0;
  std::filesystem::path vocab_tree;
  bool use_multi_gpu = false;
};

std::expected<void, StepError> match_features(
    const MatchingInputs& inputs, const EngineContext& context,
    std::span<const common::ImageExtractedInformation> images, common::AppHandleRef app);

// "database_cleaner --type post_sfm" on the database.
std::expected<void, StepError> clean_database(const std::filesystem::path& database,
                                              const std::filesystem::path& engine);

// The line handler of a matching run expecting `expected_type`.
process::LineAnswer handle_matching_progress(std::string_view expected_type,
                                             std::string_view text);

}  // namespace corvane::quendar
