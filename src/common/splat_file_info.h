// The splat-transform tool's answer about one splat file, read from the
// parsed "data" of its info result. All eight keys are required; other keys
// are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/common/json_record.h"

namespace corvane::common {

struct SplatFileInfo : JsonRecord<SplatFileInfo> {
  std::string input;   // "input": the file inspected
  std::string format;  // "format": the file's format as the tool names it
  bool gaussian = false;
  std::uint64_t num_gaussians = 0;
  std::uint32_t num_lods = 0;
  std::vector<std::uint64_t> lod_counts;  // gaussians per level of detail
  std::uint8_t sh_bands = 0;
  std::vector<std::string> layers;

  bool operator==(const SplatFileInfo&) const = default;
};

extern template struct JsonRecord<SplatFileInfo>;

}  // namespace corvane::common
