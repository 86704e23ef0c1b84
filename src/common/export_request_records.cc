/*
 * Holds the row tables from which the shared record code reads and writes the export requests.
 * Nested records and format lists are rows like the others, so an error deep inside a request,
 * such as a report without a title, fails the whole read. The explicit instantiations at the end
 * match the extern declarations in the header and must stay below the tables they use.
 */
#include "src/common/export_request_records.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<ExportCrsOptions> {
  static constexpr std::string_view kName = "ExportCrsOptions";
  static const auto& Rows() {
    using R = ExportCrsOptions;
    static const auto rows = std::tuple{
        Required<Text>("crs", &R::crs),
        Opt<U32>("epsgCode", &R::epsg_code),
        Opt<Record<GeoidModel>>("geoidModel", &R::geoid_model),
    };
    return rows;
  }
};

template <>
struct RecordFields<ExportRequest> {
  static constexpr std::string_view kName = "ExportRequest";
  static const auto& Rows() {
    using R = ExportRequest;
    // In the array form, rows with a default are filled in when values run out, until a row
    // without one is reached. With only a chunk and a folder given, indexes 2 to 7 are filled and
    // dtm at index 8 fails, so the message says length 8, not 2. The report is an Opt row, so an
    // array of 12 values is refused as well.
    static const auto rows = std::tuple{
        Required<Record<ProjectChunk>>("projectChunk", &R::project_chunk),
        Required<Text>("destinationDir", &R::destination_dir),
        Defaulted<List<Enum<PointCloudFormat>>>("pointCloud", &R::point_cloud),
        Defaulted<Enum<LasVersion>>("lasVersion", &R::las_version, LasVersion::k1_4),
        Defaulted<List<Enum<MeshFormat>>>("mesh", &R::mesh),
        Defaulted<List<Enum<SplatFormat>>>("splat", &R::splat),
        Defaulted<List<Enum<RasterFormat>>>("orthophoto", &R::orthophoto),
        Defaulted<List<Enum<RasterFormat>>>("dsm", &R::dsm),
        Required<List<Enum<RasterFormat>>>("dtm", &R::dtm),
        Defaulted<List<Enum<RasterFormat>>>("hillshade", &R::hillshade),
        Defaulted<List<Enum<VectorFormat>>>("contours", &R::contours),
        Required<Record<ExportCrsOptions>>("crs", &R::crs),
        Opt<Record<ExportReportOptions>>("report", &R::report),
    };
    return rows;
  }
};

template <>
struct RecordFields<ExportProjectPackageRequest> {
  static constexpr std::string_view kName = "ExportProjectPackageRequest";
  static const auto& Rows() {
    using R = ExportProjectPackageRequest;
    // No row has a default, so an object must name all five keys and an array must hold five
    // values. An empty list is still accepted for the chunks and the products.
    static const auto rows = std::tuple{
        Required<Record<BundleProject>>("project", &R::project),
        Required<List<Record<ProjectChunk>>>("projectChunks", &R::project_chunks),
        Required<List<Enum<BundleProduct>>>("products", &R::products),
        Required<Enum<ImageMode>>("imageMode", &R::image_mode),
        Required<Text>("destination", &R::destination),
    };
    return rows;
  }
};

template struct JsonRecord<ExportCrsOptions>;
template struct JsonRecord<ExportRequest>;
template struct JsonRecord<ExportProjectPackageRequest>;

}  // namespace corvane::common
