// Field tables of the splat state, its timings and its viewer records.
#include "src/common/json_fields.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

using namespace fields;

// Rows are listed in the order the array form uses, and to_json writes its keys in that order too,
// so moving a row changes both. In map form any of the five may be absent and reads as an empty
// optional. The array form is stricter: only the defaulted last row may be left out, so four nulls
// read and three elements fail.
template <>
struct RecordFields<SplatStepTimings> {
  static constexpr std::string_view kName = "SplatStepTimings";
  static const auto& Rows() {
    using R = SplatStepTimings;
    static const auto rows = std::tuple{
        Opt<F64>("datasetPreparationSeconds", &R::dataset_preparation_seconds),
        Opt<F64>("previewSeconds", &R::preview_seconds),
        Opt<F64>("trainingSeconds", &R::training_seconds),
        Opt<F64>("cleaningSeconds", &R::cleaning_seconds),
        // Recorded by newer runs only: an array form without it reads.
        Defaulted<Optional<F64>>("conversionSeconds", &R::conversion_seconds),
    };
    return rows;
  }
};

template <>
struct RecordFields<SplatPartition> {
  static constexpr std::string_view kName = "SplatPartition";
  static const auto& Rows() {
    using R = SplatPartition;
    // Both shapes are fixed: exactly two axes of three numbers each, and one up vector of three.
    // No number may be null, so [0, 1, null] as an axis is refused, unlike a null in CoreBounds.
    static const auto rows = std::tuple{
        Required<Array<Array<F64, 3>, 2>>("axes", &R::axes),
        Required<Array<F64, 3>>("up", &R::up),
    };
    return rows;
  }
};

template <>
struct RecordFields<CoreBounds> {
  static constexpr std::string_view kName = "CoreBounds";
  static const auto& Rows() {
    using R = CoreBounds;
    // Each bound may be null on its own, which reads as an empty optional. The pair itself keeps
    // its length of two: [null, 1] reads, [null, 1, 2] fails.
    static const auto rows = std::tuple{
        Required<Array<Optional<F64>, 2>>("u", &R::u),
        Required<Array<Optional<F64>, 2>>("v", &R::v),
    };
    return rows;
  }
};

template <>
struct RecordFields<SplatTile> {
  static constexpr std::string_view kName = "SplatTile";
  static const auto& Rows() {
    using R = SplatTile;
    // Leaving out scale gives 0.0, but an explicit null is still an error, because the default
    // covers absence only. The other five rows have no fallback.
    static const auto rows = std::tuple{
        Required<U32>("index", &R::index),
        Required<Path>("ply", &R::ply),
        Required<Record<CoreBounds>>("core", &R::core),
        Required<U64>("splatCount", &R::splat_count),
        Required<Bool>("lodStale", &R::lod_stale),
        Defaulted<F64>("scale", &R::scale, 0.0),
    };
    return rows;
  }
};

template <>
struct RecordFields<StreamChunkRef> {
  static constexpr std::string_view kName = "StreamChunkRef";
  static const auto& Rows() {
    using R = StreamChunkRef;
    static const auto rows = std::tuple{
        Required<U32>("block", &R::block),
        Required<U32>("level", &R::level),
    };
    return rows;
  }
};

template <>
struct RecordFields<SplatViewInfo> {
  static constexpr std::string_view kName = "SplatViewInfo";
  // An empty array reads as a default view just as an empty object does, while SplatStepTimings
  // refuses an empty array.
  static constexpr bool kDefaultedAsWhole = true;
  static const auto& Rows() {
    using R = SplatViewInfo;
    // Every row has a default, so an array may stop early: seven elements leave
    // pendingStreamUpdate empty. For partition, null and absence both give an empty optional. New
    // rows belong at the end, or existing arrays would shift into the wrong fields.
    static const auto rows = std::tuple{
        Defaulted<Path>("viewPath", &R::view_path),
        Defaulted<Bool>("viewStale", &R::view_stale),
        Defaulted<Path>("blocksDir", &R::blocks_dir),
        Defaulted<U32>("blockCount", &R::block_count),
        Defaulted<U32>("lodLevels", &R::lod_levels),
        Defaulted<Optional<Record<SplatPartition>>>("partition", &R::partition),
        Defaulted<List<Record<SplatTile>>>("tiles", &R::tiles),
        Defaulted<List<Record<StreamChunkRef>>>("pendingStreamUpdate", &R::pending_stream_update),
    };
    return rows;
  }
};

template <>
struct RecordFields<SplatInfo> {
  static constexpr std::string_view kName = "SplatInfo";
  static const auto& Rows() {
    using R = SplatInfo;
    // Defaulted rows in the middle can be dropped only from the map form, where keys name the
    // fields. In the array form the required timings at positions 14 and 15 follow them, so just
    // the two views at 16 and 17 may be missing. When several required keys are absent, the first
    // row in this order is the one reported.
    static const auto rows = std::tuple{
        Required<Bool>("isSplatted", &R::is_splatted),
        Required<Bool>("isGeoSplatted", &R::is_geo_splatted),
        Required<Path>("generatedSplatsDirPath", &R::generated_splats_dir_path),
        Required<Path>("generatedEnuSplatsDirPath", &R::generated_enu_splats_dir_path),
        Required<List<Path>>("generatedPlySplats", &R::generated_ply_splats),
        Required<List<Path>>("generatedEnuPlySplats", &R::generated_enu_ply_splats),
        Required<Path>("finalFilteredPlySplat", &R::final_filtered_ply_splat),
        Required<Path>("finalFilteredEnuPlySplat", &R::final_filtered_enu_ply_splat),
        Required<U32>("shDegree", &R::sh_degree),
        Defaulted<U32>("lodLevels", &R::lod_levels, 0),
        Defaulted<List<Path>>("generatedLodPlySplats", &R::generated_lod_ply_splats),
        Defaulted<List<Path>>("generatedEnuLodPlySplats", &R::generated_enu_lod_ply_splats),
        Defaulted<U32>("currentTrainingIter", &R::current_training_iter, 0),
        Defaulted<U32>("currentEnuTrainingIter", &R::current_enu_training_iter, 0),
        Required<Record<SplatStepTimings>>("splatStepTimings", &R::splat_step_timings),
        Required<Record<SplatStepTimings>>("splatEnuStepTimings", &R::splat_enu_step_timings),
        Defaulted<Record<SplatViewInfo>>("splatView", &R::splat_view),
        Defaulted<Record<SplatViewInfo>>("splatEnuView", &R::splat_enu_view),
    };
    return rows;
  }
};

// The instantiations stay below the tables, because specialising RecordFields after a use has
// already instantiated it is ill-formed. For the same reason, the tables of nested records precede
// those of the records that hold them.
template struct JsonRecord<SplatStepTimings>;
template struct JsonRecord<SplatPartition>;
template struct JsonRecord<CoreBounds>;
template struct JsonRecord<SplatTile>;
template struct JsonRecord<StreamChunkRef>;
template struct JsonRecord<SplatViewInfo>;
template struct JsonRecord<SplatInfo>;

}  // namespace corvane::common
