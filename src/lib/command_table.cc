/*
 * Holds the program's commands as one constant list and offers two ways in: the list as a span,
 * and a lookup by exact name. The list is built on the first use of either and stays in place
 * until the program exits, so a row's address can be kept, which a task thread does while it runs.
 * A call passes from the name lookup to the row's mode, then through its arguments in the decoder,
 * and ends in its handler. Adding or removing a row, or changing a mode, also changes the totals
 * that dispatcher_test.cc checks: 61 names, 5 of them inline.
 */
#include "src/lib/command_table.h"

#include <vector>

#include "src/add_chunk/add_chunk_command.h"
#include "src/add_chunk/update_camera_command.h"
#include "src/densify/densify_command.h"
#include "src/epsg/validate_epsg_command.h"
#include "src/export/export_command_run.h"
#include "src/export/splat_export.h"
#include "src/geoid/geoid_command.h"
#include "src/geotagging/geotag_command.h"
#include "src/ground_control/ground_control_command.h"
#include "src/lib/dispatcher.h"
#include "src/meshify/meshify_command.h"
#include "src/pointcloud/classification.h"
#include "src/pointcloud/measure.h"
#include "src/pointcloud/pointcloud_command.h"
#include "src/project_bundle/package_command.h"
#include "src/quendar/quendar_command.h"
#include "src/splat_transform_command/splat_transform_command.h"
#include "src/support_case/support_case_command.h"
#include "src/tiling/contour_command.h"
#include "src/tiling/hillshade_command.h"
#include "src/tiling/tiling_command.h"
#include "src/velmora/velmora_command.h"
#include "src/velmora/velmora_view_command.h"

namespace corvane::lib {
namespace {

using command::ArgType;
// A row in this mode is decoded and run on a detached thread of its own, so its handler may run at
// the same time as other handlers and must guard whatever state it shares with them.
constexpr RunMode kTask = RunMode::kTask;
// A row in this mode holds up the calling thread until its handler returns, so a slow body here
// delays the caller. The last five rows use it; cancel_running_task_command is one of them, so a
// cancel request is carried out without first starting a thread.
constexpr RunMode kInline = RunMode::kInline;
// An argument's type here and the type its handler asks for form a pair and have to change
// together. For example, `projectRootPath` is declared kText and delete_project_files reads it
// with `get<std::string>`.
constexpr ArgType kText = ArgType::kText;
constexpr ArgType kPath = ArgType::kPath;
constexpr ArgType kBool = ArgType::kBool;
constexpr ArgType kNumber = ArgType::kNumber;
// Stricter than kNumber: it refuses a negative value and also a number written with a fraction, so
// an `epsgCode` of 4326 decodes but 4326.0 and -1 are rejected before the handler runs.
constexpr ArgType kU32 = ArgType::kU32;
// Decodes a whole project chunk, which handlers read as common::ProjectChunk. Its fields are
// checked during decoding: a `chunkId` that is not a UUID rejects the call under the key
// `projectChunk`, before the handler sees anything.
constexpr ArgType kChunk = ArgType::kProjectChunk;
// Third field of an argument entry; an entry that leaves it out is required. A missing required
// key rejects the call, while an optional one that is missing or null still decodes and reads as
// nullopt, so its handler has to use get_optional. Moving an argument from required to optional
// therefore means changing its handler too. An optional value that is present is still checked for
// its type.
constexpr bool kOptional = true;
constexpr CommandHandler kNoBody = nullptr;

// Builds the list on the first call; C++ guarantees that a function-local static is initialized
// once even when several threads arrive together. After that the vector is const, so threads can
// read it without a lock. Keeping it inside a function also avoids depending on the order in which
// globals of different source files are initialized.
const std::vector<CommandRow>& Table() {
  // A row reads name, run mode, arguments, handler. The order of the arguments decides which error
  // a bad call reports, because decoding stops at the first failure: meshify_command called with a
  // valid chunk, `targetAspect` "x" and `skipDecimation` "y" complains about `targetAspect` alone.
  // An empty argument list `{}` means the command takes nothing and decoding yields zero values. A
  // name must not occur twice, since the lookup returns the first match and a second row would be
  // unreachable.
  static const std::vector<CommandRow> table = {
      {"add_folder_based_chunk_command", kTask,
       {{"pathToProjectRoot", kText},
        {"pathToImageFolder", kText},
        {"cameraFamily", ArgType::kCameraFamily},
        {"userPriors", ArgType::kUserPriors, kOptional},
        {"imagePositionPriors", ArgType::kImagePositionPriors, kOptional}},
       &add_chunk::add_chunk_command::add_folder_based_chunk_command},
      {"add_video_based_chunk_command", kTask,
       {{"pathToProjectRoot", kText},
        {"pathToVideoFileList", ArgType::kTextList},
        {"deviceType", ArgType::kDeviceType},
        {"manualTimestamp", kText, kOptional},
        {"userPriors", ArgType::kUserPriors, kOptional},
        {"isRtk", kBool, kOptional},
        {"motionProfile", ArgType::kVideoMotionProfile, kOptional}},
       &add_chunk::add_chunk_command::add_video_based_chunk_command},
      {"update_chunk_camera_command", kTask,
       {{"projectChunk", kChunk},
        {"cameraId", kU32},
        {"priors", ArgType::kCameraPriors, kOptional},
        {"updateManualTimestamp", kBool},
        {"manualTimestamp", kText, kOptional}},
       &add_chunk::update_camera_command::update_chunk_camera_command},
      {"quendar_sparse_reconstruction_command", kTask,
       {{"projectChunk", kChunk}, {"useMultiGpu", kBool}},
       &quendar::quendar_sparse_reconstruction_command},
      {"densify_point_cloud_command", kTask,
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"imageUndistortionQuality", ArgType::kUndistortionQuality},
        {"densifyMode", ArgType::kDensifyMode},
        {"densifyRefinement", ArgType::kDensifyRefinement},
        {"useMultiGpu", kBool}},
       &densify::densify_point_cloud_command},
      {"meshify_command", kTask,
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"skipDecimation", kBool},
        {"skipRefinement", kBool}},
       &meshify::meshify_command},
      {"velmora_generate_gaussian_splat_command", kTask,
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"trainingLevel", ArgType::kTrainingLevel},
        {"shDegree", kU32},
        {"runPreview", kBool},
        {"viewRealtimeUpdates", kBool},
        {"useMultiGpu", kBool}},
       &velmora::velmora_generate_gaussian_splat_command},
      {"velmora_build_view_command", kTask,
       {{"projectChunk", kChunk}, {"targetAspect", ArgType::kTargetAspect}},
       &velmora::velmora_build_view_command},
      {"velmora_update_view_command", kTask,
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"chunks", ArgType::kStreamChunkRefList}},
       &velmora::velmora_update_view_command},
      {"velmora_rebuild_lod_command", kTask,
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"tiles", ArgType::kU32List}},
       &velmora::velmora_rebuild_lod_command},
      {"splat_transform_gpu_available_command", kTask,
       {},
       &splat_transform::splat_transform_gpu_available_command},
      {"splat_transform_stats_command", kTask,
       {{"chunkId", kText}, {"input", kPath}},
       &splat_transform::splat_transform_stats_command},
      {"splat_transform_info_command", kTask,
       {{"input", kPath}},
       &splat_transform::splat_transform_info_command},
      {"splat_transform_merge_command", kTask,
       {{"chunkId", kText}, {"inputs", ArgType::kPathList}, {"output", kPath}},
       &splat_transform::splat_transform_merge_command},
      {"splat_transform_convert_command", kTask,
       {{"chunkId", kText},
        {"input", kPath},
        {"outputDir", kPath},
        {"stem", kText},
        {"format", ArgType::kSplatOutputFormat},
        {"options", ArgType::kOutputOptions, kOptional}},
       &splat_transform::splat_transform_convert_command},
      {"splat_transform_clean_command", kTask,
       {{"chunkId", kText},
        {"input", kPath},
        {"output", kPath},
        {"actions", ArgType::kCleanActionList}},
       &splat_transform::splat_transform_clean_command},
      {"georeference_chunk_based_on_exif_command", kTask,
       {{"projectChunk", kChunk}, {"checkControlGcps", kBool, kOptional}},
       &geotagging::georeference_chunk_based_on_exif_command},
      {"georeference_chunk_based_on_nmea_command", kTask,
       {{"projectChunk", kChunk},
        {"nmeaAssignments", ArgType::kNmeaAssignmentList},
        {"checkControlGcps", kBool, kOptional}},
       &geotagging::georeference_chunk_based_on_nmea_command},
      {"geoid_undulation_at_command", kTask,
       {{"models", ArgType::kGeoidModelList}, {"lat", kNumber}, {"lon", kNumber}},
       &geoid::geoid_undulation_at_command},
      {"import_geoid_model_command", kTask,
       {{"sourcePath", kPath}, {"name", kText}, {"verticalEpsg", kU32, kOptional}},
       &geoid::import_geoid_model_command},
      {"remove_geoid_model_command", kTask,
       {{"model", ArgType::kGeoidModel}},
       &geoid::remove_geoid_model_command},
      {"add_gcp_command", kTask,
       {{"projectChunk", kChunk},
        {"gcpId", kText},
        {"name", kText},
        {"kind", ArgType::kGcpKind},
        {"coordinate", ArgType::kGcpCoordinate}},
       &ground_control::add_gcp_command},
      {"remove_gcp_command", kTask,
       {{"projectChunk", kChunk}, {"gcpId", kText}},
       &ground_control::remove_gcp_command},
      {"set_gcp_kind_command", kTask,
       {{"projectChunk", kChunk}, {"gcpId", kText}},
       &ground_control::set_gcp_kind_command},
      {"add_gcp_observation_command", kTask,
       {{"projectChunk", kChunk},
        {"gcpId", kText},
        {"imageName", kText},
        {"pixelX", kNumber},
        {"pixelY", kNumber}},
       &ground_control::add_gcp_observation_command},
      {"update_gcp_observation_command", kTask,
       {{"projectChunk", kChunk},
        {"gcpId", kText},
        {"imageName", kText},
        {"pixelX", kNumber},
        {"pixelY", kNumber}},
       &ground_control::update_gcp_observation_command},
      {"remove_gcp_observation_command", kTask,
       {{"projectChunk", kChunk}, {"gcpId", kText}, {"imageName", kText}},
       &ground_control::remove_gcp_observation_command},
      {"load_gcp_file_command", kTask,
       {{"projectChunk", kChunk},
        {"gcpFilePath", kPath},
        {"importConfig", ArgType::kColumnImportConfig}},
       &ground_control::load_gcp_file_command},
      {"gcp_georegistration_command", kTask,
       {{"projectChunk", kChunk},
        {"minTriangulationAngleDeg", kNumber, kOptional},
        {"skipAlignment", kBool},
        {"useImageGpsSupport", kBool}},
       &ground_control::gcp_georegistration_command},
      {"gcp_error_estimation_command", kTask, {{"projectChunk", kChunk}},
       &ground_control::gcp_error_estimation_command},
      {"gcp_triangulation_report_command", kTask, {{"projectChunk", kChunk}},
       &ground_control::gcp_triangulation_report_command},
      {"gcp_visibility_filter_command", kTask, {{"projectChunk", kChunk}},
       &ground_control::gcp_visibility_filter_command},
      {"export_chunk_command", kTask, {{"request", ArgType::kExportRequest}},
       &exports::export_chunk_command},
      {"splat_export_sizes_command", kTask,
       {{"streamDir", kPath}, {"tilePlys", ArgType::kPathList}},
       &exports::splat_export_sizes_command},
      {"validate_epsg_code", kTask,
       {{"epsgCode", kU32},
        {"requireProjected", kBool, kOptional},
        {"rejectCompound", kBool, kOptional},
        {"requireVertical", kBool, kOptional}},
       &epsg::validate_epsg_code},
      {"pointcloud_metadata", kTask, {{"plyPath", kPath}}, &pointcloud::pointcloud_metadata},
      {"pointcloud_points_at", kTask,
       {{"plyPath", kPath}, {"sourceIndices", ArgType::kU32List}},
       &pointcloud::pointcloud_points_at},
      {"pointcloud_index_build", kTask,
       {{"plyPath", kPath}, {"enuOrigin", ArgType::kPoint3, kOptional}},
       &pointcloud::pointcloud_index_build},
      {"pointcloud_index_status", kTask, {{"plyPath", kPath}},
       &pointcloud::pointcloud_index_status},
      {"pointcloud_index_delete", kTask, {{"plyPath", kPath}},
       &pointcloud::pointcloud_index_delete},
      {"pointcloud_classify_ground", kTask, {{"plyPath", kPath}},
       &pointcloud::pointcloud_classify_ground},
      {"pointcloud_class_build", kTask, {{"plyPath", kPath}},
       &pointcloud::pointcloud_class_build},
      {"pointcloud_class_status", kTask, {{"plyPath", kPath}},
       &pointcloud::pointcloud_class_status},
      {"pointcloud_class_debug_synthetic", kTask, {{"plyPath", kPath}},
       &pointcloud::pointcloud_class_debug_synthetic},
      {"pointcloud_measure_volume", kTask,
       {{"plyPath", kPath},
        {"polygon", ArgType::kPolygon},
        {"baseMode", ArgType::kVolumeBaseMode},
        {"gsd", kNumber}},
       &pointcloud::pointcloud_measure_volume},
      {"generate_orthophoto_command", kTask,
       {{"projectChunk", kChunk}, {"gsd", kNumber, kOptional}},
       &tiling::generate_orthophoto_command},
      {"generate_contours_command", kTask,
       {{"projectChunk", kChunk}, {"interval", kNumber}},
       &tiling::generate_contours_command},
      {"generate_hillshade_command", kTask, {{"projectChunk", kChunk}},
       &tiling::generate_hillshade_command},
      {"export_project_package_command", kTask,
       {{"request", ArgType::kPackageExportRequest}},
       &project_bundle::export_project_package_command},
      {"import_project_package_command", kTask,
       {{"packagePath", kPath}, {"imageFolders", ArgType::kPathMap}},
       &project_bundle::import_project_package_command},
      {"read_project_package_command", kTask,
       {{"packagePath", kPath}},
       &project_bundle::read_project_package_command},
      {"check_package_image_folder_command", kTask,
       {{"folder", kPath}, {"images", ArgType::kLinkedImageList}},
       &project_bundle::check_package_image_folder_command},
      {"system_info_command", kTask, {}, &system_info_command},
      {"check_for_update", kTask, {{"allowPrerelease", kBool}}, &check_for_update},
      {"download_and_install_update", kTask,
       {{"allowPrerelease", kBool}},
       &download_and_install_update},
      {"generate_support_case_command", kTask,
       {{"diagnosticsJson", kText},
        {"imagePaths", ArgType::kTextList},
        {"attachmentPaths", ArgType::kTextList}},
       &support_case::generate_support_case_command},
      {"hardware_capability_command", kInline, {}, &hardware_capability_command},
      {"delete_project_files", kInline, {{"projectRootPath", kText}}, &delete_project_files},
      {"delete_chunk_files", kInline, {{"chunkPath", kText}}, &delete_chunk_files},
      {"cancel_running_task_command", kInline, {}, &cancel_running_task_command},
      {"is_task_running_command", kInline, {}, &is_task_running_command},
  };
  // Handing out a reference matters: callers keep pointers to rows, and a copy of the vector would
  // leave them dangling once it was destroyed.
  return table;
}

}  // namespace

std::span<const CommandRow> command_table() { return Table(); }

// Returns a pointer into the static list, not a new object; the caller does not own it and may
// hand it to another thread. invoke_handler does so when it passes the row to a task.
const CommandRow* find_command(std::string_view name) {
  // Walks the rows from the start, at most 61 comparisons. The loop variable has to stay a
  // reference, because with a copy `&row` would point at a local that is gone after the return.
  for (const CommandRow& row : Table()) {
    // Compares length and bytes with no trimming or case folding: "delete_chunk_files" has 18
    // characters, so the same name with a trailing space has 19 and does not match.
    if (row.name == name) return &row;
  }
  // Null is the normal result for an unknown name, not an error; the caller has to test for it
  // before using the row.
  return nullptr;
}

}  // namespace corvane::lib
