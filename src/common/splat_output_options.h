// The options of a splat conversion, carried from the convert command's
// argument into the splat-transform tool's job unchanged; their meaning is
// the tool's. Every option is optional: null or a missing key means unset,
// and an absent argument means every option unset.
//
// Read by the record rules of json_record.h (object or array form, unknown
// keys ignored). The job form (`job_json`) holds only the options that are
// set, in declaration order ({} when none is).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "src/common/json_record.h"

namespace corvane::common {

struct OutputOptions : JsonRecord<OutputOptions> {
  std::optional<std::uint32_t> iterations;
  std::optional<bool> unbundled;
  std::optional<nlohmann::json> viewer_settings_json;  // any value but null
  std::optional<std::uint32_t> lod_chunk_count;
  std::optional<float> lod_chunk_extent;
  std::optional<float> voxel_resolution;
  std::optional<float> opacity_cutoff;
  std::optional<bool> collision_mesh;

  nlohmann::ordered_json job_json() const;

  bool operator==(const OutputOptions&) const = default;
};

extern template struct JsonRecord<OutputOptions>;

}  // namespace corvane::common
