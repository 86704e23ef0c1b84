/*
 * Ties the members of the two raster records to their JSON keys through RecordFields
 * specializations, then instantiates JsonRecord for both. The frame's table is used as a row type
 * inside the section's table, so a section carries its frame as a nested object.
 */
#include "src/export/report/model/raster_sections.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;
using exports::report::model::RasterFrame;
using exports::report::model::RasterSection;

template <>
struct RecordFields<RasterFrame> {
  static constexpr std::string_view kName = "RasterFrame";
  static const auto& Rows() {
    using R = RasterFrame;
    static const auto rows = std::tuple{
        Required<Text>("path", &R::path),
        Required<U32>("widthPixels", &R::width_pixels),
        Required<U32>("heightPixels", &R::height_pixels),
        Required<Text>("pixelDimensions", &R::pixel_dimensions),
        Required<F64>("widthMeters", &R::width_meters),
        Required<F64>("heightMeters", &R::height_meters),
        Required<Text>("widthLabel", &R::width_label),
        Required<Text>("heightLabel", &R::height_label),
        Required<Array<F64, 4>>("extent", &R::extent),
    };
    return rows;
  }
};

template <>
struct RecordFields<RasterSection> {
  static constexpr std::string_view kName = "RasterSection";
  static const auto& Rows() {
    using R = RasterSection;
    // Only the frame is Required. The other rows wrap optional members, so a value the raster pass
    // leaves unset still has its key in the document, written as null.
    static const auto rows = std::tuple{
        Required<Record<RasterFrame>>("frame", &R::frame),
        Opt<Text>("pixelDimensions", &R::pixel_dimensions),
        Opt<Text>("gsd", &R::gsd),
        Opt<Text>("requestedGsd", &R::requested_gsd),
        Opt<Text>("crs", &R::crs),
        Opt<Text>("elevationRange", &R::elevation_range),
        Opt<F64>("elevationMin", &R::elevation_min),
        Opt<F64>("elevationMax", &R::elevation_max),
        Opt<Text>("fileSize", &R::file_size),
        Opt<Text>("generationTime", &R::generation_time),
        Opt<Text>("sourceKey", &R::source_key),
    };
    return rows;
  }
};

// The header declares these instantiations extern, so the definitions belong here, after the field
// tables they draw on.
template struct JsonRecord<RasterFrame>;
template struct JsonRecord<RasterSection>;

}  // namespace corvane::common
