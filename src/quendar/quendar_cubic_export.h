// The re-projection of a spherical-camera model to cube-face images
// ("sphere_cubic_reprojector", 90 degrees per face).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "src/quendar/engine_context.h"

namespace corvane::quendar {

inline constexpr std::string_view kCubicExportTarget = "corvane_lib::quendar::quendar_cubic_export";

std::expected<void, StepError> export_sphere_as_cubic(const std::filesystem::path& model,
                                                      const std::filesystem::path& images,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& engine);

}  // namespace corvane::quendar
