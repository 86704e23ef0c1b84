#include "src/lib/dispatcher.h"

#include <array>
#include <system_error>
#include <thread>

#include "src/app_state/app_state.h"
#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/command/command_args.h"
#include "src/epsg/validate_epsg_command.h"
#include "src/export/splat_export.h"
#include "src/geoid/geoid_command.h"
#include "src/process/process_registry.h"
#include "src/project_bundle/package_command.h"
#include "src/splat_transform_command/splat_transform_command.h"
#include "src/support_case/support_case_command.h"
#include "src/system_info/system_info_command.h"
#include "src/updater/updater_command.h"

namespace corvane::lib {
namespace {

using ::platform::webview::Call;
constexpr RunMode kTask = RunMode::kTask;
constexpr RunMode kInline = RunMode::kInline;

constexpr std::array<CommandEntry, 61> kCommands = {{
    {"add_folder_based_chunk_command", kTask,
     "pathToProjectRoot,pathToImageFolder,cameraFamily,userPriors,imagePositionPriors", nullptr},
    {"add_video_based_chunk_command", kTask,
     "pathToProjectRoot,pathToVideoFileList,deviceType,manualTimestamp,userPriors,isRtk,"
     "motionProfile",
     nullptr},
    {"update_chunk_camera_command", kTask,
     "projectChunk,cameraId,priors,updateManualTimestamp,manualTimestamp", nullptr},
    {"quendar_sparse_reconstruction_command", kTask, "projectChunk,useMultiGpu", nullptr},
    {"densify_point_cloud_command", kTask,
     "projectChunk,targetAspect,imageUndistortionQuality,densifyMode,densifyRefinement,"
     "useMultiGpu",
     nullptr},
    {"meshify_command", kTask, "projectChunk,targetAspect,skipDecimation,skipRefinement",
     nullptr},
    {"velmora_generate_gaussian_splat_command", kTask,
     "projectChunk,targetAspect,trainingLevel,shDegree,runPreview,viewRealtimeUpdates,"
     "useMultiGpu",
     nullptr},
    {"velmora_build_view_command", kTask, "projectChunk,targetAspect", nullptr},
    {"velmora_update_view_command", kTask, "projectChunk,targetAspect,chunks", nullptr},
    {"velmora_rebuild_lod_command", kTask, "projectChunk,targetAspect,tiles", nullptr},
    {"splat_transform_gpu_available_command", kTask, "",
     &splat_transform::splat_transform_gpu_available_command},
    {"splat_transform_stats_command", kTask, "chunkId,input",
     &splat_transform::splat_transform_stats_command},
    {"splat_transform_info_command", kTask, "input",
     &splat_transform::splat_transform_info_command},
    {"splat_transform_merge_command", kTask, "chunkId,inputs,output",
     &splat_transform::splat_transform_merge_command},
    {"splat_transform_convert_command", kTask, "chunkId,input,outputDir,stem,format,options",
     &splat_transform::splat_transform_convert_command},
    {"splat_transform_clean_command", kTask, "chunkId,input,output,actions",
     &splat_transform::splat_transform_clean_command},
    {"georeference_chunk_based_on_exif_command", kTask, "projectChunk,checkControlGcps",
     nullptr},
    {"georeference_chunk_based_on_nmea_command", kTask,
     "projectChunk,nmeaAssignments,checkControlGcps", nullptr},
    {"geoid_undulation_at_command", kTask, "models,lat,lon", nullptr},
    {"import_geoid_model_command", kTask, "sourcePath,name,verticalEpsg",
     &geoid::import_geoid_model_command},
    {"remove_geoid_model_command", kTask, "model", &geoid::remove_geoid_model_command},
    {"add_gcp_command", kTask, "projectChunk,gcpId,name,kind,coordinate", nullptr},
    {"remove_gcp_command", kTask, "projectChunk,gcpId", nullptr},
    {"set_gcp_kind_command", kTask, "projectChunk,gcpId", nullptr},
    {"add_gcp_observation_command", kTask, "projectChunk,gcpId,imageName,pixelX,pixelY",
     nullptr},
    {"update_gcp_observation_command", kTask, "projectChunk,gcpId,imageName,pixelX,pixelY",
     nullptr},
    {"remove_gcp_observation_command", kTask, "projectChunk,gcpId,imageName", nullptr},
    {"load_gcp_file_command", kTask, "projectChunk,gcpFilePath,importConfig", nullptr},
    {"gcp_georegistration_command", kTask,
     "projectChunk,minTriangulationAngleDeg,skipAlignment,useImageGpsSupport", nullptr},
    {"gcp_error_estimation_command", kTask, "projectChunk", nullptr},
    {"gcp_triangulation_report_command", kTask, "projectChunk", nullptr},
    {"gcp_visibility_filter_command", kTask, "projectChunk", nullptr},
    {"export_chunk_command", kTask, "request", nullptr},
    {"splat_export_sizes_command", kTask, "streamDir,tilePlys",
     &exports::splat_export_sizes_command},
    {"validate_epsg_code", kTask, "epsgCode,requireProjected,rejectCompound,requireVertical",
     &epsg::validate_epsg_code},
    {"pointcloud_metadata", kTask, "plyPath", nullptr},
    {"pointcloud_points_at", kTask, "plyPath,sourceIndices", nullptr},
    {"pointcloud_index_build", kTask, "plyPath,enuOrigin", nullptr},
    {"pointcloud_index_status", kTask, "plyPath", nullptr},
    {"pointcloud_index_delete", kTask, "plyPath", nullptr},
    {"pointcloud_classify_ground", kTask, "plyPath", nullptr},
    {"pointcloud_class_build", kTask, "plyPath", nullptr},
    {"pointcloud_class_status", kTask, "plyPath", nullptr},
    {"pointcloud_class_debug_synthetic", kTask, "plyPath", nullptr},
    {"pointcloud_measure_volume", kTask, "plyPath,polygon,baseMode,gsd", nullptr},
    {"generate_orthophoto_command", kTask, "projectChunk,gsd", nullptr},
    {"generate_contours_command", kTask, "projectChunk,interval", nullptr},
    {"generate_hillshade_command", kTask, "projectChunk", nullptr},
    {"export_project_package_command", kTask, "request", nullptr},
    {"import_project_package_command", kTask, "packagePath,imageFolders",
     &project_bundle::import_project_package_command},
    {"read_project_package_command", kTask, "packagePath",
     &project_bundle::read_project_package_command},
    {"check_package_image_folder_command", kTask, "folder,images",
     &project_bundle::check_package_image_folder_command},
    {"system_info_command", kTask, "", &system_info_command},
    {"check_for_update", kTask, "allowPrerelease", &check_for_update},
    {"download_and_install_update", kTask, "allowPrerelease", &download_and_install_update},
    {"generate_support_case_command", kTask, "diagnosticsJson,imagePaths,attachmentPaths",
     &support_case::generate_support_case_command},
    {"hardware_capability_command", kInline, "", &hardware_capability_command},
    {"delete_project_files", kInline, "projectRootPath", &delete_project_files},
    {"delete_chunk_files", kInline, "chunkPath", &delete_chunk_files},
    {"cancel_running_task_command", kInline, "", &cancel_running_task_command},
    {"is_task_running_command", kInline, "", &is_task_running_command},
}};

void NotAvailable(const Call& call) {
  call.reply->RejectText("`" + call.name + "` is not available in this build");
}

// Decodes the call and runs its body; a call that does not decode is
// refused with the decoding text and runs nothing. A command without a
// body in this build is decoded all the same.
void Run(const CommandEntry& entry, const common::AppHandleRef& app, Call& call) {
  try {
    auto decoded = command::decode_args(call);
    if (!decoded) {
      call.reply->RejectText(decoded.error());
    } else if (entry.handler == nullptr) {
      NotAvailable(call);
    } else {
      entry.handler(app, call, *decoded);
    }
  } catch (const std::exception& error) {
    call.reply->RejectText(error.what());
  }
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

bool invoke_handler(const common::AppHandleRef& app, Call& call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == RunMode::kInline) {
    Run(*entry, app, call);
    return true;
  }
  const ::platform::webview::ReplyRef reply = call.reply;
  try {
    std::thread([entry, app, call = std::move(call)]() mutable { Run(*entry, app, call); })
        .detach();
  } catch (const std::system_error& error) {
    reply->RejectText(std::string("could not start the command: ") + error.what());
  }
  return true;
}

void hardware_capability_command(const common::AppHandleRef& app, Call& call, DecodedArgs&) {
  const common::HardwareCapability capability = app_state::Get(*app)->hardware_capability();
  log::Debug(kLibTarget, "Reporting hardware capability to frontend: {}",
             capability.debug_text());
  call.reply->Resolve(capability.to_json());
}

void cancel_running_task_command(const common::AppHandleRef&, Call& call, DecodedArgs&) {
  call.reply->Resolve(process::cancel_running_task_command() ? "true" : "false");
}

void is_task_running_command(const common::AppHandleRef&, Call& call, DecodedArgs&) {
  call.reply->Resolve(process::is_task_running_command() ? "true" : "false");
}

void system_info_command(const common::AppHandleRef& app, Call& call, DecodedArgs&) {
  try {
    command::answer(call, system_info::system_info_command(*app));
  } catch (const std::exception& error) {
    call.reply->RejectText(std::string("hardware probe task failed: ") + error.what());
  }
}

void check_for_update(const common::AppHandleRef& app, Call& call, DecodedArgs& args) {
  command::answer(call, updater::check_for_update(*app, command::arg<bool>(args, 0)));
}

void download_and_install_update(const common::AppHandleRef& app, Call& call,
                                 DecodedArgs& args) {
  // Success restarts the program; only a failure answers.
  auto done = updater::download_and_install_update(*app, command::arg<bool>(args, 0));
  if (!done) call.reply->RejectText(done.error());
}

void delete_project_files(const common::AppHandleRef&, Call& call, DecodedArgs& args) {
  command::answer_null(call, common::delete_project_files(command::arg<std::string>(args, 0)));
}

void delete_chunk_files(const common::AppHandleRef&, Call& call, DecodedArgs& args) {
  command::answer_null(call, common::delete_chunk_files(command::arg<std::string>(args, 0)));
}

}  // namespace corvane::lib
