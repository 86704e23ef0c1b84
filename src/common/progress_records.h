// The progress records of the reconstruction engine: the JSON object that
// follows the marker of one engine progress line. Both are read from the
// parsed object and passed on to the front end as the payload of the
// matching and mapper progress events, written with the same keys in the
// same order. Keys are matched exactly; every other key is skipped. The
// summary lines of the hierarchical mapper are ReconstructionSummary
// (tagged_records.h).
#pragma once

#include <cstdint>
#include <string>

#include "src/common/json_record.h"

namespace corvane::common {

// Progress of feature matching: "matching_type", "stage", "stage_idx",
// "num_stages", "current", "total", all required.
struct MatchingProgress : JsonRecord<MatchingProgress> {
  std::string matching_type;
  std::string stage;
  std::uint32_t stage_idx = 0;
  std::uint32_t num_stages = 0;
  std::uint32_t current = 0;
  std::uint32_t total = 0;

  bool operator==(const MatchingProgress&) const = default;
};

// Progress of the hierarchical sparse reconstruction: "sfm_type", "stage",
// "stage_idx", "num_stages", "progress" (a number), "done", "total", all
// required.
struct ReconstructionProgress : JsonRecord<ReconstructionProgress> {
  std::string sfm_type;
  std::string stage;
  std::uint32_t stage_idx = 0;
  std::uint32_t num_stages = 0;
  double progress = 0.0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;

  bool operator==(const ReconstructionProgress&) const = default;
};

// Progress of the surface-model and orthophoto runs: "raster_type" ("dsm"
// or "ortho"), "stage", "stage_idx", "num_stages", "progress" (a number),
// "done", "total", all required.
struct RasterProgress : JsonRecord<RasterProgress> {
  std::string raster_type;
  std::string stage;
  std::uint32_t stage_idx = 0;
  std::uint32_t num_stages = 0;
  double progress = 0.0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;

  bool operator==(const RasterProgress&) const = default;
};

extern template struct JsonRecord<MatchingProgress>;
extern template struct JsonRecord<ReconstructionProgress>;
extern template struct JsonRecord<RasterProgress>;

}  // namespace corvane::common
