// Field tables of the raster products state and its timings.
#include "src/common/json_fields.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

using namespace fields;

// Each row here is optional: an empty object reads as a record with no timings set, and an unset
// timing is written as null instead of being left out.
template <>
struct RecordFields<TilingStepTimings> {
  static constexpr std::string_view kName = "TilingStepTimings";
  static const auto& Rows() {
    using R = TilingStepTimings;
    // Row order is part of the format, because timings may also arrive as an array matched by
    // position. In [null, 12.5, null] the 12.5 becomes dsm_seconds, so swapping rows would change
    // the meaning of such arrays.
    static const auto rows = std::tuple{
        Opt<F64>("cubicProjectionExportSeconds", &R::cubic_projection_export_seconds),
        Opt<F64>("dsmSeconds", &R::dsm_seconds),
        Opt<F64>("orthorectificationSeconds", &R::orthorectification_seconds),
    };
    return rows;
  }
};

template <>
struct RecordFields<TilingInfo> {
  static constexpr std::string_view kName = "TilingInfo";
  static const auto& Rows() {
    using R = TilingInfo;
    // Row order sets the order of the written keys and which absent key is reported first: without
    // orthophotoGsd and cesiumTilesDirPath the error names orthophotoGsd. A defaulted row accepts
    // a missing key but not a null, so a null contourInterval is still an error.
    static const auto rows = std::tuple{
        Required<Bool>("hasOrthophoto", &R::has_orthophoto),
        Required<Bool>("hasDigitalTerrainModel", &R::has_digital_terrain_model),
        Required<Bool>("hasDigitalSurfaceModel", &R::has_digital_surface_model),
        Required<Bool>("hasCesiumTiles", &R::has_cesium_tiles),
        Required<F64>("orthophotoGsd", &R::orthophoto_gsd),
        Required<Path>("orthophotoDirPath", &R::orthophoto_dir_path),
        Required<Path>("orthophotoTiffFilePath", &R::orthophoto_tiff_file_path),
        Required<Path>("digitalTerrainModelFilePath", &R::digital_terrain_model_file_path),
        Required<Path>("coloredDigitalTerrainModelFilePath",
                       &R::colored_digital_terrain_model_file_path),
        Required<Path>("digitalSurfaceModelFilePath", &R::digital_surface_model_file_path),
        Required<Path>("coloredDigitalSurfaceModelFilePath",
                       &R::colored_digital_surface_model_file_path),
        Defaulted<Bool>("hasHillshade", &R::has_hillshade, false),
        Defaulted<Path>("hillshadeFilePath", &R::hillshade_file_path),
        Defaulted<Bool>("hasContours", &R::has_contours, false),
        Defaulted<Path>("contoursFilePath", &R::contours_file_path),
        Defaulted<F64>("contourInterval", &R::contour_interval, 0.0),
        Required<Path>("cesiumTilesDirPath", &R::cesium_tiles_dir_path),
        Required<Record<TilingStepTimings>>("tilingStepTimings", &R::tiling_step_timings),
    };
    return rows;
  }
};

// The instantiations stay below both tables, since a specialization has to be declared before the
// first use that would instantiate it.
template struct JsonRecord<TilingStepTimings>;
template struct JsonRecord<TilingInfo>;

}  // namespace corvane::common
