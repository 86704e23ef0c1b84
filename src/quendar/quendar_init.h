// A chunk's fresh, empty feature database: the old file is removed before
// the engine's "database_creator" runs, so a failed or cancelled run leaves
// no old database behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "src/quendar/engine_context.h"

namespace corvane::quendar {

inline constexpr std::string_view kInitTarget = "corvane_lib::quendar::quendar_init";

std::expected<void, StepError> initialize_database(const std::filesystem::path& database,
                                                   const std::filesystem::path& engine);

}  // namespace corvane::quendar
