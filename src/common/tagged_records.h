// Records that are enumerations with fields, internally tagged: one JSON
// object whose tag key names the variant and whose other keys are the
// variant's own fields; the tag may stand anywhere among the keys. An array
// holds the tag first, then the variant's fields in order.
//
// Reading fails for a value that is neither object nor array ("invalid
// type: ..., expected internally tagged enum <Name>"), for a missing tag
// ("missing field `<tag>`", also for an empty array), for a tag that names
// no variant (unknown variant, the names in order) and for the variant's
// own fields by the record rules (json_record.h), whose texts name
// "struct variant <Name>::<Variant>". Writing puts the tag first, then the
// variant's keys in order.
//
//  - CleanAction, tagged by "kind": one clean step of a splat clean job.
//  - ReconstructionSummary, tagged by "phase": a summary line of the
//    hierarchical sparse reconstruction; only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "src/common/json_record.h"

namespace corvane::common {

// A point; each coordinate is the nearest 32-bit float of the JSON number.
struct Vec3Json : JsonRecord<Vec3Json> {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  bool operator==(const Vec3Json&) const = default;
};

enum class CleanComparator : std::uint8_t { kLt, kLte, kGt, kGte, kEq, kNeq };
template <>
struct EnumNames<CleanComparator> {
  static constexpr std::array<std::string_view, 6> kNames = {"lt", "lte", "gt",
                                                             "gte", "eq", "neq"};
};

struct FilterNan : JsonRecord<FilterNan> {
  bool operator==(const FilterNan&) const = default;
};
struct FilterByValue : JsonRecord<FilterByValue> {
  std::string column_name;
  CleanComparator comparator = CleanComparator::kLt;
  float value = 0.0f;
  bool operator==(const FilterByValue&) const = default;
};
struct FilterBox : JsonRecord<FilterBox> {
  Vec3Json min;
  Vec3Json max;
  bool operator==(const FilterBox&) const = default;
};
struct FilterBands : JsonRecord<FilterBands> {
  std::uint8_t value = 0;
  bool operator==(const FilterBands&) const = default;
};
struct FilterFloaters : JsonRecord<FilterFloaters> {
  std::optional<float> voxel_resolution;
  std::optional<float> opacity_cutoff;
  std::optional<float> min_contribution;
  bool operator==(const FilterFloaters&) const = default;
};
struct FilterCluster : JsonRecord<FilterCluster> {
  std::optional<float> voxel_resolution;
  std::optional<Vec3Json> seed;
  std::optional<float> opacity_cutoff;
  std::optional<float> min_contribution;
  bool operator==(const FilterCluster&) const = default;
};
struct Decimate : JsonRecord<Decimate> {
  std::optional<std::uint32_t> count;
  std::optional<float> percent;
  bool operator==(const Decimate&) const = default;
};

// One clean step, tagged by "kind": "filterNaN", "filterByValue",
// "filterBox", "filterBands", "filterFloaters", "filterCluster",
// "decimate".
struct CleanAction {
  std::variant<FilterNan, FilterByValue, FilterBox, FilterBands, FilterFloaters, FilterCluster,
               Decimate>
      step;

  static JsonResult<CleanAction> from_json_value(const nlohmann::json& value);
  JsonResult<std::string> to_json() const;
  WriteResult write_json(nlohmann::ordered_json& out) const;
  WriteResult write_json(nlohmann::json& out) const;

  bool operator==(const CleanAction&) const = default;
};

struct HierarchicalStart : JsonRecord<HierarchicalStart> {
  std::uint32_t total_clusters = 0;
  std::uint32_t total_images = 0;
  std::uint32_t total_frames = 0;
  bool operator==(const HierarchicalStart&) const = default;
};
struct MergeComplete : JsonRecord<MergeComplete> {
  std::uint32_t total_images_registered = 0;
  std::uint64_t total_points3d = 0;
  bool operator==(const MergeComplete&) const = default;
};

// A summary line, tagged by "phase": "hierarchical_start" or
// "merge_complete".
struct ReconstructionSummary {
  std::variant<HierarchicalStart, MergeComplete> event;

  static JsonResult<ReconstructionSummary> from_json_value(const nlohmann::json& value);

  bool operator==(const ReconstructionSummary&) const = default;
};

extern template struct JsonRecord<Vec3Json>;
extern template struct JsonRecord<FilterNan>;
extern template struct JsonRecord<FilterByValue>;
extern template struct JsonRecord<FilterBox>;
extern template struct JsonRecord<FilterBands>;
extern template struct JsonRecord<FilterFloaters>;
extern template struct JsonRecord<FilterCluster>;
extern template struct JsonRecord<Decimate>;
extern template struct JsonRecord<HierarchicalStart>;
extern template struct JsonRecord<MergeComplete>;

}  // namespace corvane::common
