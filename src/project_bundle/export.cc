/*
 * Turns a request for some segments and products into one archive. The request is checked first
 * and expanded to the products it depends on. Each segment's record is then copied, stripped of
 * results outside that selection, used to collect its files and turned into JSON with portable
 * paths. The manifest and the project text come last, because they need the ids, sizes and counts
 * gathered from the segments. The segments' kind, georeferenced or standard, is fixed once for the
 * whole request and decides at each stage which of the paired result fields count.
 */
#include "src/project_bundle/export.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/project_bundle/package_errors.h"
#include "src/project_bundle/portable_paths.h"

namespace corvane::project_bundle {

namespace fs = std::filesystem;
using common::BundleProduct;
using common::ErrorContext;
using common::FrontendErrorMessage;
using common::ProjectChunk;
using common::SegmentPath;

namespace {

using Failure = std::unexpected<FrontendErrorMessage>;

FrontendErrorMessage ExportError(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(ErrorContext::kProjectExport, true, false, code,
                                   std::move(message));
}

bool IsGeo(const ProjectChunk& chunk) { return chunk.georeference_info.is_georeferenced; }

// The kind picks which half of the record is asked. A georeferenced segment whose dense cloud
// exists only in reconstruction_info has no dense product here, because georeference_info holds
// the flag that counts.
bool HasProduct(const ProjectChunk& chunk, BundleProduct product, SegmentPath kind) {
  const bool geo = kind == SegmentPath::kGeoreferenced;
  switch (product) {
    case BundleProduct::kSparse: return chunk.reconstruction_info.is_reconstructed;
    // The georeferenced kind is itself the answer: check_export_request derives it from
    // is_georeferenced and has already made sure that the segments agree on it.
    case BundleProduct::kGeoSparse: return geo;
    case BundleProduct::kDense:
      return geo ? chunk.georeference_info.is_dense_reconstructed
                 : chunk.reconstruction_info.is_dense_reconstructed;
    case BundleProduct::kSplat:
      return geo ? chunk.splat_info.is_geo_splatted : chunk.splat_info.is_splatted;
    case BundleProduct::kRaster: return geo && chunk.tiling_info.has_orthophoto;
    case BundleProduct::kMesh:
      return geo ? chunk.georeference_info.is_meshed : chunk.reconstruction_info.is_meshed;
  }
  return false;
}

// Gives only the direct needs of a product; product_closure follows the chain. A mesh on standard
// segments answers {kDense}, and the kSparse behind it appears when kDense is expanded in turn.
std::vector<BundleProduct> Dependencies(BundleProduct product, SegmentPath kind) {
  const bool geo = kind == SegmentPath::kGeoreferenced;
  switch (product) {
    case BundleProduct::kSparse: return {};
    case BundleProduct::kGeoSparse: return {BundleProduct::kSparse};
    case BundleProduct::kDense:
    case BundleProduct::kSplat:
      // Both products are built on the sparse result of their own kind, so georeferenced segments
      // go through kGeoSparse, which then brings in kSparse.
      return {geo ? BundleProduct::kGeoSparse : BundleProduct::kSparse};
    case BundleProduct::kRaster: return {BundleProduct::kDense, BundleProduct::kGeoSparse};
    case BundleProduct::kMesh: return {BundleProduct::kDense};
  }
  return {};
}

// The selection in product order, each product once.
ProductSet Ordered(std::vector<BundleProduct> products) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It also sets
  // the product order that the missing-product check and the manifest rely on.
  std::sort(products.begin(), products.end());
  products.erase(std::unique(products.begin(), products.end()), products.end());
  return products;
}

bool Contains(const ProductSet& products, BundleProduct product) {
  return std::find(products.begin(), products.end(), product) != products.end();
}

// Maps products to the record results they stand for, one bit for each ResultKind. Whatever stays
// unset is what trim_segment_record clears, so a new product without a case here would lose its
// fields in the package.
ResultKinds KeptKinds(const ProductSet& products, SegmentPath kind) {
  const bool geo = kind == SegmentPath::kGeoreferenced;
  ResultKinds kept;
  const auto keep = [&kept](ResultKind result) { kept.set(static_cast<std::size_t>(result)); };
  for (BundleProduct product : products) {
    switch (product) {
      // One product covers two results, so in an export the orthophoto and the elevation rasters
      // are kept or dropped together.
      case BundleProduct::kRaster:
        keep(ResultKind::kOrthophoto);
        keep(ResultKind::kElevationRasters);
        break;
      // Only the result of the given kind is kept. A georeferenced export with a mesh sets
      // kGeoMesh and leaves kMesh unset, so a standard mesh in the same record is dropped.
      case BundleProduct::kMesh: keep(geo ? ResultKind::kGeoMesh : ResultKind::kMesh); break;
      case BundleProduct::kDense: keep(geo ? ResultKind::kGeoDense : ResultKind::kDense); break;
      case BundleProduct::kSplat: keep(geo ? ResultKind::kGeoSplat : ResultKind::kSplat); break;
      case BundleProduct::kSparse: keep(ResultKind::kSparse); break;
      case BundleProduct::kGeoSparse: keep(ResultKind::kGeoreferencing); break;
    }
  }
  return kept;
}

void ClearAll(std::initializer_list<std::string*> paths) {
  for (std::string* path : paths) path->clear();
}

// Works for both splat sides, since the caller passes the fields of one side by reference.
// lod_levels is the exception: the record has a single one, so clearing either side also zeroes it
// for the other.
void ResetSplatSide(bool& flag, std::string& folder, std::string& final_ply,
                    std::vector<std::string>& plys, std::vector<std::string>& lod_plys,
                    std::uint32_t& lod_levels, std::uint32_t& training_iter,
                    common::SplatStepTimings& timings, common::SplatViewInfo& view) {
  flag = false;
  folder.clear();
  final_ply.clear();
  plys.clear();
  lod_plys.clear();
  lod_levels = 0;
  training_iter = 0;
  timings = {};
  view = {};
}

// Today in milliseconds since 1970; 0 before it.
std::uint64_t NowMilliseconds() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // huge time.
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

std::string ProductNames(const ProductSet& products) {
  // Indexed by the numeric value of the product, so the names must stay in the enum's order and a
  // new product needs its entry here.
  static constexpr std::string_view kNames[] = {"Sparse", "GeoSparse", "Dense",
                                                "Splat",  "Raster",    "Mesh"};
  std::string out = "{";
  for (std::size_t i = 0; i < products.size(); ++i) {
    if (i > 0) out += ", ";
    out += kNames[static_cast<std::size_t>(products[i])];
  }
  return out + "}";
}

FrontendErrorMessage CannotSave(const std::string& destination) {
  // The lossy conversion lets a destination that is not valid UTF-8 still appear in the message.
  // The concatenation copies the text, so moving it into the parameter afterwards is fine.
  std::string text = common::ToValidUtf8Lossy(destination);
  return ExportError("155PB", "The project package can't be saved as " + text + ".")
      .with_param("path", std::move(text));
}

bool IsFolder(const fs::path& path) {
  // The error_code overload keeps an unreadable path from throwing. A failed lookup counts as "not
  // a folder".
  std::error_code error;
  return fs::is_directory(path, error);
}

// An existing regular file passes. A bare name such as "site.zip" is refused because its parent
// path is empty, and "/data/out/" is refused because it has no file name.
bool DestinationUsable(const fs::path& destination) {
  if (IsFolder(destination)) return false;
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path parent = destination.parent_path();
  return !parent.empty() && IsFolder(parent);
}

// Copies the project and narrows its three segment lists to the exported ids, so the packaged
// project refers to no segment left out of the package. The ids are compared as text and must be
// in the form that the project itself uses.
common::BundleProject PackageProject(const common::BundleProject& project,
                                     const std::vector<std::string>& ids) {
  const std::set<std::string> exported(ids.begin(), ids.end());
  common::BundleProject out = project;
  // The list is replaced rather than filtered, so it takes the order of the request. The selection
  // below is filtered and keeps the project's order.
  out.chunk_id_list = ids;
  std::erase_if(out.selected_chunk_id_list,
                [&](const std::string& id) { return !exported.contains(id); });
  std::erase_if(out.chunk_reconstruction_info,
                [&](const auto& member) { return !exported.contains(member.first); });
  return out;
}

}  // namespace

std::expected<ExportSelection, FrontendErrorMessage> check_export_request(
    const std::vector<ProjectChunk>& segments, const std::vector<BundleProduct>& selected) {
  if (segments.empty()) return Failure(ExportError("40PB", "Select at least one segment to export."));
  for (const ProjectChunk& segment : segments) {
    if (!segment.reconstruction_info.is_reconstructed) {
      return Failure(ExportError("48PB", "Segment " + segment.chunk_name +
                                             " is not reconstructed yet, so it can't be exported.")
                         .with_param("segment", segment.chunk_name));
    }
  }
  // front() relies on the empty request having been refused above. The first segment sets the
  // kind, and a segment that differs from it ends the check.
  const bool geo = IsGeo(segments.front());
  for (const ProjectChunk& segment : segments) {
    if (IsGeo(segment) != geo) {
      return Failure(ExportError(
          "57PB", "Georeferenced and non-georeferenced segments can't be exported together."));
    }
  }
  const SegmentPath kind = geo ? SegmentPath::kGeoreferenced : SegmentPath::kStandard;
  // Only the user's own selection needs this test: on standard segments no dependency leads to a
  // georeferenced product unless kRaster was selected, and that is refused here.
  if (!geo) {
    for (BundleProduct product : selected) {
      if (product == BundleProduct::kGeoSparse || product == BundleProduct::kRaster) {
        const std::string name(common::enum_name(product));
        return Failure(
            ExportError("65PB", "The " + name + " product exists only on georeferenced segments.")
                .with_param("product", name));
      }
    }
  }
  // The expanded selection is tested, not the selected one, so the error can name a product the
  // user did not pick. With a mesh selected on standard segments, a segment lacking its dense
  // cloud is reported for kDense, since that comes before kMesh. An empty selection passes with no
  // products.
  ExportSelection selection{product_closure(selected, kind), kind};
  for (BundleProduct product : selection.products) {
    for (const ProjectChunk& segment : segments) {
      if (!HasProduct(segment, product, kind)) {
        return Failure(product_missing_error(product, segment.chunk_name));
      }
    }
  }
  return selection;
}

// Works through a stack of products still to expand. For kRaster on georeferenced segments it
// takes kRaster, then kGeoSparse, kSparse and kDense; the kGeoSparse that kDense pushes again is
// skipped. Sorted, this gives kSparse, kGeoSparse, kDense, kRaster.
ProductSet product_closure(const std::vector<BundleProduct>& selected, SegmentPath kind) {
  std::vector<BundleProduct> set;
  std::vector<BundleProduct> work = selected;
  while (!work.empty()) {
    const BundleProduct product = work.back();
    work.pop_back();
    // Products reached by several routes, or selected twice, are expanded only once.
    if (Contains(set, product)) continue;
    set.push_back(product);
    for (BundleProduct needed : Dependencies(product, kind)) work.push_back(needed);
  }
  return Ordered(std::move(set));
}

// Some fields are shared by the standard and the georeferenced side: the dense and mesh timings
// and lod_levels. Dropping one side clears them even if the other is kept, so a caller that keeps
// a side has to put them back, as trim_segment_record does.
void clear_dropped_results(ProjectChunk& record, const ResultKinds& dropped) {
  const auto drops = [&dropped](ResultKind kind) {
    return dropped.test(static_cast<std::size_t>(kind));
  };
  auto& recon = record.reconstruction_info;
  auto& georef = record.georeference_info;
  auto& splat = record.splat_info;
  auto& tiling = record.tiling_info;
  // Every non-empty result of product_closure contains kSparse, so an export comes here only when
  // no product was selected.
  if (drops(ResultKind::kSparse)) {
    recon.is_reconstructed = false;
    ClearAll({&recon.db_path, &recon.sparse_dir_path, &recon.sparse_reconstruction_ply_file_path,
              &recon.cube_image_projection_export_dir_path});
    recon.visual_odometry_image_pose_list.clear();
    recon.reconstruction_step_timings.feature_extraction_seconds.reset();
    recon.reconstruction_step_timings.feature_matching_seconds.reset();
    recon.reconstruction_step_timings.sparse_reconstruction_seconds.reset();
    record.reconstruction_workflow_step = common::ReconstructionWorkflowStep::kNone;
  }
  if (drops(ResultKind::kGeoreferencing)) {
    // Read before the flag is cleared below, since the ground control part depends on the earlier
    // state.
    const bool was_georeferenced = georef.is_georeferenced;
    georef.is_georeferenced = false;
    ClearAll({&georef.sparse_enu_dir_path, &georef.sparse_reconstruction_enu_ply_file_path,
              &georef.georeference_anchor_images_dir_path});
    georef.georeferenced_image_pose_list.clear();
    georef.georeference_anchor_images_file_names.clear();
    georef.georeferenced_camera_intrinsic_list.clear();
    georef.estimated_gsd_list.clear();
    georef.enu_geo_origin = {0.0, 0.0, 0.0};
    // A record that was never georeferenced also has this result dropped in a standard export. The
    // test leaves its ground control points, reports and stale flags as they were.
    if (was_georeferenced) {
      auto& control = georef.ground_control_info;
      for (common::GroundControlPoint& point : control.gcp_list) {
        // A point counts as used only through the solve being removed, so it goes back to pending.
        // Points in other states keep them.
        if (point.status == common::GroundControlPointStatus::kUsed) {
          point.status = common::GroundControlPointStatus::kPending;
        }
      }
      control.last_error_report_list.clear();
      control.last_error_report_file_path.clear();
      control.last_solve_rmse_meters = 0.0;
      control.last_solve_rmse_pixels = 0.0;
      control.triangulation_stale = true;
      control.visibility_stale = true;
      control.error_estimation_stale = true;
    }
  }
  // The densification time is one field for both sides, so it goes when either is dropped. The
  // flags and paths are separate and are handled for each side below.
  if (drops(ResultKind::kDense) || drops(ResultKind::kGeoDense)) {
    recon.reconstruction_step_timings.densification_seconds.reset();
    record.densify_workflow_step = common::DensifyWorkflowStep::kNone;
  }
  if (drops(ResultKind::kDense)) {
    recon.is_dense_reconstructed = false;
    ClearAll({&recon.dense_dir_path, &recon.dense_reconstruction_ply_file_path});
  }
  if (drops(ResultKind::kGeoDense)) {
    georef.is_dense_reconstructed = false;
    ClearAll({&georef.dense_enu_dir_path, &georef.dense_reconstruction_enu_ply_file_path});
  }
  // The meshing timings are likewise shared by the two sides, while each side has its own flags
  // and file paths.
  if (drops(ResultKind::kMesh) || drops(ResultKind::kGeoMesh)) {
    recon.meshify_step_timings = {};
    record.meshify_workflow_step = common::MeshifyWorkflowStep::kNone;
  }
  if (drops(ResultKind::kMesh)) {
    recon.is_meshed = false;
    recon.is_decimated = false;
    ClearAll({&recon.mesh_dir_path, &recon.mesh_reconstruction_ply_file_path,
              &recon.mesh_textured_glb_file_path, &recon.mesh_textured_obj_file_path,
              &recon.mesh_decimated_strong_glb_file_path,
              &recon.mesh_decimated_strong_obj_file_path,
              &recon.mesh_decimated_medium_glb_file_path,
              &recon.mesh_decimated_medium_obj_file_path,
              &recon.mesh_decimated_light_glb_file_path, &recon.mesh_decimated_light_obj_file_path});
  }
  if (drops(ResultKind::kGeoMesh)) {
    georef.is_meshed = false;
    georef.is_decimated = false;
    ClearAll({&georef.mesh_enu_dir_path, &georef.mesh_reconstruction_enu_ply_file_path,
              &georef.mesh_textured_enu_glb_file_path, &georef.mesh_textured_enu_obj_file_path,
              &georef.mesh_decimated_strong_enu_glb_file_path,
              &georef.mesh_decimated_strong_enu_obj_file_path,
              &georef.mesh_decimated_medium_enu_glb_file_path,
              &georef.mesh_decimated_medium_enu_obj_file_path,
              &georef.mesh_decimated_light_enu_glb_file_path,
              &georef.mesh_decimated_light_enu_obj_file_path});
  }
  if (drops(ResultKind::kSplat)) {
    ResetSplatSide(splat.is_splatted, splat.generated_splats_dir_path,
                   splat.final_filtered_ply_splat, splat.generated_ply_splats,
                   splat.generated_lod_ply_splats, splat.lod_levels, splat.current_training_iter,
                   splat.splat_step_timings, splat.splat_view);
  }
  if (drops(ResultKind::kGeoSplat)) {
    ResetSplatSide(splat.is_geo_splatted, splat.generated_enu_splats_dir_path,
                   splat.final_filtered_enu_ply_splat, splat.generated_enu_ply_splats,
                   splat.generated_enu_lod_ply_splats, splat.lod_levels,
                   splat.current_enu_training_iter, splat.splat_enu_step_timings,
                   splat.splat_enu_view);
  }
  // One set of timings covers both raster results, so losing either one clears it.
  if (drops(ResultKind::kOrthophoto) || drops(ResultKind::kElevationRasters)) {
    tiling.tiling_step_timings = {};
  }
  if (drops(ResultKind::kElevationRasters)) {
    tiling.has_digital_terrain_model = false;
    tiling.has_digital_surface_model = false;
    tiling.has_hillshade = false;
    tiling.has_contours = false;
    ClearAll({&tiling.digital_terrain_model_file_path,
              &tiling.colored_digital_terrain_model_file_path,
              &tiling.digital_surface_model_file_path,
              &tiling.colored_digital_surface_model_file_path, &tiling.hillshade_file_path,
              &tiling.contours_file_path});
    tiling.contour_interval = 0.0;
    record.orthophoto_workflow_step = common::OrthophotoWorkflowStep::kNone;
  }
  if (drops(ResultKind::kOrthophoto)) {
    tiling.has_orthophoto = false;
    tiling.has_cesium_tiles = false;
    ClearAll({&tiling.orthophoto_dir_path, &tiling.orthophoto_tiff_file_path,
              &tiling.cesium_tiles_dir_path});
    tiling.orthophoto_gsd = 0.0;
    record.orthophoto_workflow_step = common::OrthophotoWorkflowStep::kNone;
  }
}

// Changes only the copy. The untouched input record is still needed below as the source for shared
// values that the clearing wipes out.
ProjectChunk trim_segment_record(const ProjectChunk& record, SegmentPath kind,
                                 const ProductSet& products) {
  ProjectChunk trimmed = record;
  // The complement covers exactly the ten result bits. For georeferenced {kSparse, kGeoSparse,
  // kDense} the kept bits are 5, 8 and 9, so bits 0 to 4, 6 and 7 are cleared.
  clear_dropped_results(trimmed, ~KeptKinds(products, kind));
  // KeptKinds keeps one splat side at most, so the other is always dropped and resets the shared
  // lod_levels. With 4 levels and a georeferenced splat exported, dropping kSplat sets 0 and this
  // line brings back 4.
  if (Contains(products, BundleProduct::kSplat)) {
    trimmed.splat_info.lod_levels = record.splat_info.lod_levels;
  }
  // The side that is not exported has just cleared the shared densification time, so it is taken
  // again from the input record.
  if (Contains(products, BundleProduct::kDense)) {
    trimmed.reconstruction_info.reconstruction_step_timings.densification_seconds =
        record.reconstruction_info.reconstruction_step_timings.densification_seconds;
  }
  // Same as for the dense time: dropping the other kind's mesh has emptied the shared timings.
  if (Contains(products, BundleProduct::kMesh)) {
    trimmed.reconstruction_info.meshify_step_timings =
        record.reconstruction_info.meshify_step_timings;
  }
  for (common::ChunkCamera& camera : trimmed.camera_list) {
    if (!camera.source_video_path) continue;
    const std::vector<std::string_view> parts = path_parts(*camera.source_video_path);
    // The empty test must come first, because back() on an empty vector is undefined. A path
    // ending in "." or ".." has no file name to keep, so the camera loses its video path
    // altogether.
    if (parts.empty() || parts.back() == "." || parts.back() == "..") {
      camera.source_video_path.reset();
    } else {
      camera.source_video_path = common::ToValidUtf8Lossy(parts.back());
    }
  }
  return trimmed;
}

std::string ExportPackageResult::to_json() const {
  common::JsonPrinter printer;
  printer.BeginObject();
  printer.Key("status");
  // Without a Done value the object holds the status alone; there are no counts to report for a
  // cancelled export.
  if (!done) {
    printer.String("cancelled");
  } else {
    printer.String("done");
    printer.Key("packagePath");
    printer.String(done->package_path);
    printer.Key("segmentCount");
    printer.Unsigned(done->segment_count);
    printer.Key("fileCount");
    printer.Unsigned(done->file_count);
    printer.Key("totalBytes");
    printer.Unsigned(done->total_bytes);
  }
  printer.EndObject();
  return printer.Take();
}

// Returns an error only for real failures. A cancelled export is a successful return whose `done`
// is empty, so callers must look at it before reading counts.
std::expected<ExportPackageResult, FrontendErrorMessage> export_package(
    const common::ExportProjectPackageRequest& request, const std::string& app_version,
    ProgressReporter& progress, const CancelTest& cancelled, const PackageSystem& system) {
  auto selection = check_export_request(request.project_chunks, request.products);
  if (!selection) return Failure(selection.error());
  const fs::path destination = request.destination;
  if (!DestinationUsable(destination)) return Failure(CannotSave(request.destination));

  // The segment texts wait here because manifest.json and project.json stand ahead of them in the
  // entry list and can be built only after the last segment is done.
  std::vector<MemoryEntry> segment_entries;
  std::vector<common::BundleSegment> segments;
  std::vector<std::string> ids;
  std::vector<FileRecord> files;
  for (const ProjectChunk& chunk : request.project_chunks) {
    const ProjectChunk trimmed = trim_segment_record(chunk, selection->kind, selection->products);
    // Collecting works on the trimmed record, where the flags and paths of dropped results are
    // already empty. It also comes before the paths are made portable, and that rewriting touches
    // only the JSON value, not the record.
    auto collected = collect_project_files(trimmed, selection->kind, selection->products,
                                           request.image_mode, system);
    if (!collected) return Failure(collected.error());

    auto value = trimmed.to_json_value();
    if (!value) return Failure(write_failed_error(value.error()));
    ExportVisitor visitor{trimmed.chunk_path, std::nullopt, {}};
    // An image folder is given to the visitor only if it lies outside the segment's own folder;
    // images inside it are covered by chunk_path.
    if (!trimmed.image_origin_path.empty() &&
        !lies_within(trimmed.image_origin_path, trimmed.chunk_path)) {
      visitor.image_folder = ExportImageFolder{trimmed.image_origin_path, request.image_mode};
    }
    // Visits the strings of the JSON value in place, so the text printed further down already has
    // the portable paths. The visitor is shared by the calls and gathers the pointers of paths
    // that stayed absolute.
    visit_json_strings(*value, [&visitor](const std::string& pointer, std::string& text) {
      make_portable(visitor, pointer, text);
    });
    // An absolute path left in the record is only logged and does not stop the export.
    for (const std::string& pointer : visitor.kept_absolute) {
      log::Warn(kExportTarget, "Project package: segment '{}' keeps an absolute path at {}",
                trimmed.chunk_name, pointer);
    }
    const std::string id = trimmed.chunk_id.ToString();
    segment_entries.push_back(
        {"segments/" + id + ".json", common::PrintJson(*value, common::JsonLayout::kIndented)});
    segments.push_back({{},
                        id,
                        trimmed.chunk_name,
                        trimmed.chunk_format_version,
                        selection->products,
                        trimmed.image_extracted_information_list.size(),
                        std::move(collected->linked_images)});
    ids.push_back(id);
    for (FileRecord& file : collected->files) files.push_back(std::move(file));
  }

  common::BundleManifest manifest;
  manifest.bundle_format_version = 1;
  manifest.app_version = app_version;
  manifest.created_at = NowMilliseconds();
  manifest.project_id = request.project.project_id;
  manifest.project_name = request.project.project_name;
  manifest.segment_path = selection->kind;
  manifest.image_mode = request.image_mode;
  // This is the user's selection before expansion, while each segment entry lists the expanded
  // one. With only a mesh selected on standard segments, the manifest has {kMesh} here and
  // {kSparse, kDense, kMesh} for each segment.
  manifest.selected_products = Ordered(request.products);
  manifest.segments = std::move(segments);
  std::uint64_t total_bytes = 0;
  // The total covers the collected files only. The JSON entries are built in memory and are not
  // counted, neither here nor in the file count of the result.
  for (const FileRecord& file : files) {
    manifest.files.push_back({{}, file.entry_name, file.size, file.mtime});
    total_bytes += file.size;
  }
  const common::BundleProject project = PackageProject(request.project, ids);

  const std::uint64_t needed = total_bytes + kFreeSpaceMargin;
  // If the free space can't be found out, the check is skipped and the export goes on. Space
  // exactly equal to the need is enough.
  if (const auto available = system.free_space(destination); available && *available < needed) {
    return Failure(not_enough_space_error(false, needed, *available));
  }
  auto manifest_text = manifest.to_pretty_json();
  if (!manifest_text) return Failure(write_failed_error(manifest_text.error()));
  auto project_text = project.to_pretty_json();
  if (!project_text) return Failure(write_failed_error(project_text.error()));
  // Texts are moved in here, so manifest_text and project_text must not be read after this point.
  std::vector<MemoryEntry> entries = {{"manifest.json", std::move(*manifest_text)},
                                      {"project.json", std::move(*project_text)}};
  for (MemoryEntry& entry : segment_entries) entries.push_back(std::move(entry));

  log::Info(kExportTarget, "Writing project package '{}': {} segment(s), {} file(s), {} bytes, products {}",
            request.destination, ids.size(), files.size(), total_bytes,
            ProductNames(selection->products));
  // The only step that receives the cancel test. The lambda holds `progress` by reference, which
  // is fine because write_zip returns before the reporter goes out of use.
  auto written = write_zip(
      destination, entries, files,
      [&progress](const ArchiveProgress& counts) { emit_package_progress(progress, counts); },
      cancelled);
  if (!written) {
    // Cancelling arrives as an error of write_zip and has to be told apart first, or the user
    // would see a write failure after stopping the export.
    if (written.error().cancelled()) return ExportPackageResult{};
    return Failure(write_failed_error(written.error().detail()));
  }
  return ExportPackageResult{ExportPackageResult::Done{request.destination, ids.size(),
                                                       files.size(), total_bytes}};
}

}  // namespace corvane::project_bundle
