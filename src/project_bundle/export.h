// Writing some segments of a project, with chosen products, into one
// project package.
//
// `check_export_request` refuses, in this order (context projectExport):
//   40PB  no segments
//   48PB  a segment not reconstructed (the first, parameter "segment")
//   57PB  georeferenced and standard segments together
//   65PB  "geo-sparse" or "raster" selected for standard segments (the first
//         in selection order, parameter "product")
//   74PB  a segment without a product of the expanded selection (products in
//         product order, then segments in request order)
// and answers the selection with everything it depends on
// (`product_closure`) and the segments' kind.
//
// `trim_segment_record` makes the copy of a record that the package stores:
// the results of products not exported are cleared (flags false, paths and
// lists empty, durations none, workflow steps at their first value), and a
// camera's video path keeps only its file name.
//
// `export_package` checks the request and the destination (155PB: an
// existing folder, no file name, or no existing parent folder), trims and
// collects every segment (files.h), rewrites each record's paths into
// portable texts (portable_paths.h), checks the free space (99PB) and then
// writes the package through `write_zip`, so nothing is written before the
// last step and the destination appears whole or not at all. Cancelling is
// seen only while the archive is written.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/export_request_records.h"
#include "src/common/frontend_error_message.h"
#include "src/common/json_record.h"
#include "src/common/package_manifest.h"
#include "src/common/project_chunk.h"
#include "src/project_bundle/archive.h"
#include "src/project_bundle/files.h"
#include "src/project_bundle/package_command.h"

namespace corvane::project_bundle {

inline constexpr std::string_view kExportTarget = "corvane_lib::project_bundle::export";

// What an export request selects.
struct ExportSelection {
  ProductSet products;  // with every dependency, in product order
  common::SegmentPath kind = common::SegmentPath::kStandard;

  bool operator==(const ExportSelection&) const = default;
};

std::expected<ExportSelection, common::FrontendErrorMessage> check_export_request(
    const std::vector<common::ProjectChunk>& segments,
    const std::vector<common::BundleProduct>& selected);

// The selection with all its dependencies for segments of `kind`, in
// product order; empty for an empty selection.
ProductSet product_closure(const std::vector<common::BundleProduct>& selected,
                           common::SegmentPath kind);

// The ten results of a record that products keep.
enum class ResultKind : std::uint8_t {
  kOrthophoto,
  kElevationRasters,
  kMesh,
  kGeoMesh,
  kDense,
  kGeoDense,
  kSplat,
  kGeoSplat,
  kSparse,
  kGeoreferencing,
};
using ResultKinds = std::bitset<10>;

common::ProjectChunk trim_segment_record(const common::ProjectChunk& record,
                                         common::SegmentPath kind, const ProductSet& products);
// Clears, in place, the fields of every result in `dropped`.
void clear_dropped_results(common::ProjectChunk& record, const ResultKinds& dropped);

// The answer of an export: done with its counts, or cancelled.
struct ExportPackageResult {
  struct Done {
    std::string package_path;
    std::uint64_t segment_count = 0;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
  };
  std::optional<Done> done;  // none: cancelled

  // {"status":"done","packagePath",...,"totalBytes"} or
  // {"status":"cancelled"}, compact.
  std::string to_json() const;
};

std::expected<ExportPackageResult, common::FrontendErrorMessage> export_package(
    const common::ExportProjectPackageRequest& request, const std::string& app_version,
    ProgressReporter& progress, const CancelTest& cancelled, const PackageSystem& system = {});

}  // namespace corvane::project_bundle
