/*
 * Binds the keys of the three progress records to their members and instantiates the operations
 * declared extern in the header. All rows are Required, so a record missing one key is refused
 * instead of being filled with zeros. Row order is the written key order and the array position.
 */
#include "src/common/progress_records.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<MatchingProgress> {
  static constexpr std::string_view kName = "MatchingProgress";
  static const auto& Rows() {
    using R = MatchingProgress;
    // Counters are U32 and must be JSON integers: 10 is read, 10.0 is refused.
    static const auto rows = std::tuple{
        Required<Text>("matching_type", &R::matching_type),
        Required<Text>("stage", &R::stage),
        Required<U32>("stage_idx", &R::stage_idx),
        Required<U32>("num_stages", &R::num_stages),
        Required<U32>("current", &R::current),
        Required<U32>("total", &R::total),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReconstructionProgress> {
  static constexpr std::string_view kName = "ReconstructionProgress";
  static const auto& Rows() {
    using R = ReconstructionProgress;
    // Read the paired rows left to right, then down: "sfm_type" is position 0, "stage" 1,
    // "stage_idx" 2. Unlike the counters, "progress" accepts an integer as well, and 1 is written
    // back as 1.0.
    static const auto rows = std::tuple{
        Required<Text>("sfm_type", &R::sfm_type),  Required<Text>("stage", &R::stage),
        Required<U32>("stage_idx", &R::stage_idx), Required<U32>("num_stages", &R::num_stages),
        Required<F64>("progress", &R::progress),   Required<U32>("done", &R::done),
        Required<U32>("total", &R::total),
    };
    return rows;
  }
};

template <>
struct RecordFields<RasterProgress> {
  static constexpr std::string_view kName = "RasterProgress";
  static const auto& Rows() {
    using R = RasterProgress;
    // Differs from the reconstruction rows only in its first key.
    static const auto rows = std::tuple{
        Required<Text>("raster_type", &R::raster_type), Required<Text>("stage", &R::stage),
        Required<U32>("stage_idx", &R::stage_idx),      Required<U32>("num_stages", &R::num_stages),
        Required<F64>("progress", &R::progress),        Required<U32>("done", &R::done),
        Required<U32>("total", &R::total),
    };
    return rows;
  }
};

template struct JsonRecord<MatchingProgress>;
template struct JsonRecord<ReconstructionProgress>;
template struct JsonRecord<RasterProgress>;

}  // namespace corvane::common
