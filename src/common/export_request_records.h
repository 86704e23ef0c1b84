// The requests of the two export commands, sent by the front end and read
// before the command starts: the export of a chunk's products
// (`ExportRequest`, with its target system `ExportCrsOptions`, its report
// options and the format lists) and the export of a project package
// (`ExportProjectPackageRequest`).
//
// They follow the record rules of json_record.h (object or array form,
// skipped unknown keys, "missing field `<key>`", "duplicate field `<key>`",
// "struct <Name> with <N> elements"); a format is one of its names, any
// other text is an unknown variant.
//
//  - ExportRequest: "projectChunk", "destinationDir", "dtm" and "crs" are
//    required (a request without "dtm" fails even when no raster is
//    wanted); the other format lists default to the empty list (the product
//    is not exported), "lasVersion" to "1.4"; "report" may be null or
//    missing from the object (no report), the array form needs its place.
//  - ExportCrsOptions: "crs" is required; "epsgCode" (a u32) and
//    "geoidModel" may be null or missing from the object.
//  - ExportProjectPackageRequest: all five keys are required.
//
// Writing gives every key in field order (the records are written only to
// be compared and logged).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/export_report_records.h"
#include "src/common/json_record.h"
#include "src/common/package_manifest.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

enum class PointCloudFormat : std::uint8_t { kPly, kLas, kLaz };
template <>
struct EnumNames<PointCloudFormat> {
  static constexpr std::array<std::string_view, 3> kNames = {"ply", "las", "laz"};
};

// The LAS version of every "las" and "laz" point cloud of an export.
enum class LasVersion : std::uint8_t { k1_2, k1_4 };
template <>
struct EnumNames<LasVersion> {
  static constexpr std::array<std::string_view, 2> kNames = {"1.2", "1.4"};
};

enum class MeshFormat : std::uint8_t { kObj, kGlb, k3dTiles };
template <>
struct EnumNames<MeshFormat> {
  static constexpr std::array<std::string_view, 3> kNames = {"obj", "glb", "3dtiles"};
};

enum class SplatFormat : std::uint8_t { kPly, kSog, kHtml };
template <>
struct EnumNames<SplatFormat> {
  static constexpr std::array<std::string_view, 3> kNames = {"ply", "sog", "html"};
};

enum class RasterFormat : std::uint8_t { kGeoTiff };
template <>
struct EnumNames<RasterFormat> {
  static constexpr std::array<std::string_view, 1> kNames = {"geotiff"};
};

enum class VectorFormat : std::uint8_t { kDxf, kShapefile };
template <>
struct EnumNames<VectorFormat> {
  static constexpr std::array<std::string_view, 2> kNames = {"dxf", "shapefile"};
};

// The coordinate system of an export's georeferenced products.
struct ExportCrsOptions : JsonRecord<ExportCrsOptions> {
  // The front end sends "WGS84" or "SPECIFIC_EPSG".
  static constexpr std::string_view kSpecificEpsg = "SPECIFIC_EPSG";

  std::string crs;
  std::optional<std::uint32_t> epsg_code;
  std::optional<GeoidModel> geoid_model;

  // The target EPSG code: `epsg_code` when `crs` is exactly "SPECIFIC_EPSG"
  // (case-sensitive), otherwise none.
  std::optional<std::uint32_t> specific_epsg() const {
    return crs == kSpecificEpsg ? epsg_code : std::nullopt;
  }

  bool operator==(const ExportCrsOptions&) const = default;
};

// The products of one chunk to export, each list naming the formats to
// write (empty: the product is not exported).
struct ExportRequest : JsonRecord<ExportRequest> {
  ProjectChunk project_chunk;
  std::string destination_dir;  // the folder in which the export folder is made
  std::vector<PointCloudFormat> point_cloud;
  LasVersion las_version = LasVersion::k1_4;
  std::vector<MeshFormat> mesh;
  std::vector<SplatFormat> splat;
  std::vector<RasterFormat> orthophoto;
  std::vector<RasterFormat> dsm;
  std::vector<RasterFormat> dtm;
  std::vector<RasterFormat> hillshade;
  std::vector<VectorFormat> contours;
  ExportCrsOptions crs;
  std::optional<ExportReportOptions> report;  // none: no report

  bool operator==(const ExportRequest&) const = default;
};

// The segments, products and image mode of a project package to write.
struct ExportProjectPackageRequest : JsonRecord<ExportProjectPackageRequest> {
  BundleProject project;
  std::vector<ProjectChunk> project_chunks;  // in package order
  std::vector<BundleProduct> products;       // may be empty and may repeat
  ImageMode image_mode = ImageMode::kCopy;
  std::string destination;  // the package file

  bool operator==(const ExportProjectPackageRequest&) const = default;
};

extern template struct JsonRecord<ExportCrsOptions>;
extern template struct JsonRecord<ExportRequest>;
extern template struct JsonRecord<ExportProjectPackageRequest>;

}  // namespace corvane::common
