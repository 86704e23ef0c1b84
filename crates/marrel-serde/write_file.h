// Whole-file writes: a reader never meets a half-written file under the
// final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "crates/marrel-error/io_error.h"

namespace marrel::serde {

// Writes `bytes` to a sibling "{name}.tmp" and renames it over `path`, so
// `path` holds either its earlier content or all of `bytes`. On failure the
// temporary file is removed and the operating-system error returned.
IoResult<void> WriteFileWhole(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace marrel::serde
