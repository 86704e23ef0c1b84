// How cameras are named in the processing report: one display name from a
// camera's make and model, and labels that tell the cameras of one segment
// apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::exports::report::model::cameras {

// `text` without the Unicode white space at both ends.
std::string trim_white_space(std::string_view text);

// The make and model trimmed of Unicode white space and joined by one
// space; the model alone when it already holds the make (compared in lower
// case); either alone when the other is empty; the trimmed fallback when
// both are.
std::string camera_display_name(const std::optional<std::string>& make,
                                const std::optional<std::string>& model,
                                std::string_view fallback);

// A label per camera id, unique within `cameras`: the display name (or
// "Camera {id}"), and for cameras sharing one, details in parentheses
// (serial number, then lens model, then image size) at the first level that
// separates them all, else the fullest label with " · Camera {id}".
std::map<std::uint32_t, std::string> camera_labels(const std::vector<common::ChunkCamera>& cameras);

}  // namespace corvane::exports::report::model::cameras
