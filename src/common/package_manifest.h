// The records stored inside a project package: its manifest
// ("manifest.json": `BundleManifest` with its segments, linked image folders
// and file entries) and its project record ("project.json":
// `BundleProject`), with the enumerations they name.
//
// They follow the record rules of json_record.h (map and array form,
// skipped unknown keys, "missing field `<key>`", "struct <Name> with <N>
// elements"). Every key is written, in declaration order; an absent value is
// written as null. The package files are the indented text (two blanks per
// level), answers to the front end the compact text.
//
// A project's "chunkReconstructionInfo" is a map from text to any JSON
// value, written in byte order of its keys whatever order it was read in;
// its values and "pipelineSchema" are carried through as read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/json_record.h"
#include "src/common/package_records.h"

namespace corvane::common {

// Which of a chunk's trees a package segment carries.
enum class SegmentPath : std::uint8_t { kStandard, kGeoreferenced };
template <>
struct EnumNames<SegmentPath> {
  static constexpr std::array<std::string_view, 2> kNames = {"standard", "georeferenced"};
};

// Whether the package holds the images or only links to them.
enum class ImageMode : std::uint8_t { kCopy, kLink };
template <>
struct EnumNames<ImageMode> {
  static constexpr std::array<std::string_view, 2> kNames = {"copy", "link"};
};

// A product a package can carry.
enum class BundleProduct : std::uint8_t { kSparse, kGeoSparse, kDense, kSplat, kRaster, kMesh };
template <>
struct EnumNames<BundleProduct> {
  static constexpr std::array<std::string_view, 6> kNames = {"sparse", "geo-sparse", "dense",
                                                             "splat",  "raster",     "mesh"};
};

// The image folder of a segment whose images were linked, not copied.
struct LinkedImages : JsonRecord<LinkedImages> {
  std::string original_folder_name;
  std::string original_folder_path;
  std::vector<LinkedImage> images;

  bool operator==(const LinkedImages&) const = default;
};

// One chunk carried by the package.
struct BundleSegment : JsonRecord<BundleSegment> {
  std::string chunk_id;
  std::string chunk_name;
  std::uint64_t chunk_format_version = 0;
  std::vector<BundleProduct> exported_products;
  std::uint64_t image_count = 0;
  std::optional<LinkedImages> linked_images;

  bool operator==(const BundleSegment&) const = default;
};

// One file stored in the package: its path inside it, size in bytes and
// modification time in seconds since the epoch.
struct BundleFileEntry : JsonRecord<BundleFileEntry> {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;

  bool operator==(const BundleFileEntry&) const = default;
};

// "manifest.json": read from the parsed file.
struct BundleManifest : JsonRecord<BundleManifest> {
  std::uint32_t bundle_format_version = 0;
  std::string app_version;
  std::uint64_t created_at = 0;
  std::string project_id;
  std::string project_name;
  SegmentPath segment_path = SegmentPath::kStandard;
  ImageMode image_mode = ImageMode::kCopy;
  std::vector<BundleProduct> selected_products;
  std::vector<BundleSegment> segments;
  std::vector<BundleFileEntry> files;

  bool operator==(const BundleManifest&) const = default;
};

// "project.json": read from the file's text.
struct BundleProject : JsonRecord<BundleProject> {
  std::string project_id;
  std::string project_name;
  std::uint64_t project_create_unix_timestamp = 0;
  std::uint64_t project_last_modified_unix_timestamp = 0;
  std::vector<std::string> tags;
  std::vector<std::string> chunk_id_list;
  std::vector<std::string> selected_chunk_id_list;
  std::map<std::string, nlohmann::json> chunk_reconstruction_info;
  std::optional<std::string> pipeline_schema_name;
  bool pipeline_enabled = false;
  std::optional<nlohmann::json> pipeline_schema;

  bool operator==(const BundleProject&) const = default;
};

extern template struct JsonRecord<LinkedImages>;
extern template struct JsonRecord<BundleSegment>;
extern template struct JsonRecord<BundleFileEntry>;
extern template struct JsonRecord<BundleManifest>;
extern template struct JsonRecord<BundleProject>;

}  // namespace corvane::common
