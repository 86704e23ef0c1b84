#include "src/command/command_args.h"

#include <array>
#include <utility>

#include "src/common/json_fields.h"

namespace corvane::command {
namespace {

using common::JsonResult;

struct CommandArgs {
  std::string_view name;
  std::vector<ArgSpec> args;
};

constexpr ArgType kText = ArgType::kText;
constexpr ArgType kPath = ArgType::kPath;
constexpr ArgType kBool = ArgType::kBool;
constexpr ArgType kNumber = ArgType::kNumber;
constexpr ArgType kU32 = ArgType::kU32;
constexpr ArgType kChunk = ArgType::kProjectChunk;
constexpr bool kOptional = true;

const std::vector<CommandArgs>& Table() {
  static const std::vector<CommandArgs> table = {
      {"add_folder_based_chunk_command",
       {{"pathToProjectRoot", kText},
        {"pathToImageFolder", kText},
        {"cameraFamily", ArgType::kCameraFamily},
        {"userPriors", ArgType::kUserPriors, kOptional},
        {"imagePositionPriors", ArgType::kImagePositionPriors, kOptional}}},
      {"add_video_based_chunk_command",
       {{"pathToProjectRoot", kText},
        {"pathToVideoFileList", ArgType::kTextList},
        {"deviceType", ArgType::kDeviceType},
        {"manualTimestamp", kText, kOptional},
        {"userPriors", ArgType::kUserPriors, kOptional},
        {"isRtk", kBool, kOptional},
        {"motionProfile", ArgType::kVideoMotionProfile, kOptional}}},
      {"update_chunk_camera_command",
       {{"projectChunk", kChunk},
        {"cameraId", kU32},
        {"priors", ArgType::kCameraPriors, kOptional},
        {"updateManualTimestamp", kBool},
        {"manualTimestamp", kText, kOptional}}},
      {"quendar_sparse_reconstruction_command", {{"projectChunk", kChunk}, {"useMultiGpu", kBool}}},
      {"densify_point_cloud_command",
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"imageUndistortionQuality", ArgType::kUndistortionQuality},
        {"densifyMode", ArgType::kDensifyMode},
        {"densifyRefinement", ArgType::kDensifyRefinement},
        {"useMultiGpu", kBool}}},
      {"meshify_command",
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"skipDecimation", kBool},
        {"skipRefinement", kBool}}},
      {"velmora_generate_gaussian_splat_command",
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"trainingLevel", ArgType::kTrainingLevel},
        {"shDegree", kU32},
        {"runPreview", kBool},
        {"viewRealtimeUpdates", kBool},
        {"useMultiGpu", kBool}}},
      {"velmora_build_view_command",
       {{"projectChunk", kChunk}, {"targetAspect", ArgType::kTargetAspect}}},
      {"velmora_update_view_command",
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"chunks", ArgType::kStreamChunkRefList}}},
      {"velmora_rebuild_lod_command",
       {{"projectChunk", kChunk},
        {"targetAspect", ArgType::kTargetAspect},
        {"tiles", ArgType::kU32List}}},
      {"splat_transform_gpu_available_command", {}},
      {"splat_transform_stats_command", {{"chunkId", kText}, {"input", kPath}}},
      {"splat_transform_info_command", {{"input", kPath}}},
      {"splat_transform_merge_command",
       {{"chunkId", kText}, {"inputs", ArgType::kPathList}, {"output", kPath}}},
      {"splat_transform_convert_command",
       {{"chunkId", kText},
        {"input", kPath},
        {"outputDir", kPath},
        {"stem", kText},
        {"format", ArgType::kSplatOutputFormat},
        {"options", ArgType::kOutputOptions, kOptional}}},
      {"splat_transform_clean_command",
       {{"chunkId", kText},
        {"input", kPath},
        {"output", kPath},
        {"actions", ArgType::kCleanActionList}}},
      {"georeference_chunk_based_on_exif_command",
       {{"projectChunk", kChunk}, {"checkControlGcps", kBool, kOptional}}},
      {"georeference_chunk_based_on_nmea_command",
       {{"projectChunk", kChunk},
        {"nmeaAssignments", ArgType::kNmeaAssignmentList},
        {"checkControlGcps", kBool, kOptional}}},
      {"geoid_undulation_at_command",
       {{"models", ArgType::kGeoidModelList}, {"lat", kNumber}, {"lon", kNumber}}},
      {"import_geoid_model_command",
       {{"sourcePath", kPath}, {"name", kText}, {"verticalEpsg", kU32, kOptional}}},
      {"remove_geoid_model_command", {{"model", ArgType::kGeoidModel}}},
      {"add_gcp_command",
       {{"projectChunk", kChunk},
        {"gcpId", kText},
        {"name", kText},
        {"kind", ArgType::kGcpKind},
        {"coordinate", ArgType::kGcpCoordinate}}},
      {"remove_gcp_command", {{"projectChunk", kChunk}, {"gcpId", kText}}},
      {"set_gcp_kind_command", {{"projectChunk", kChunk}, {"gcpId", kText}}},
      {"add_gcp_observation_command",
       {{"projectChunk", kChunk},
        {"gcpId", kText},
        {"imageName", kText},
        {"pixelX", kNumber},
        {"pixelY", kNumber}}},
      {"update_gcp_observation_command",
       {{"projectChunk", kChunk},
        {"gcpId", kText},
        {"imageName", kText},
        {"pixelX", kNumber},
        {"pixelY", kNumber}}},
      {"remove_gcp_observation_command",
       {{"projectChunk", kChunk}, {"gcpId", kText}, {"imageName", kText}}},
      {"load_gcp_file_command",
       {{"projectChunk", kChunk},
        {"gcpFilePath", kPath},
        {"importConfig", ArgType::kColumnImportConfig}}},
      {"gcp_georegistration_command",
       {{"projectChunk", kChunk},
        {"minTriangulationAngleDeg", kNumber, kOptional},
        {"skipAlignment", kBool},
        {"useImageGpsSupport", kBool}}},
      {"gcp_error_estimation_command", {{"projectChunk", kChunk}}},
      {"gcp_triangulation_report_command", {{"projectChunk", kChunk}}},
      {"gcp_visibility_filter_command", {{"projectChunk", kChunk}}},
      {"export_chunk_command", {{"request", ArgType::kExportRequest}}},
      {"splat_export_sizes_command", {{"streamDir", kPath}, {"tilePlys", ArgType::kPathList}}},
      {"validate_epsg_code",
       {{"epsgCode", kU32},
        {"requireProjected", kBool, kOptional},
        {"rejectCompound", kBool, kOptional},
        {"requireVertical", kBool, kOptional}}},
      {"pointcloud_metadata", {{"plyPath", kPath}}},
      {"pointcloud_points_at", {{"plyPath", kPath}, {"sourceIndices", ArgType::kU32List}}},
      {"pointcloud_index_build", {{"plyPath", kPath}, {"enuOrigin", ArgType::kPoint3, kOptional}}},
      {"pointcloud_index_status", {{"plyPath", kPath}}},
      {"pointcloud_index_delete", {{"plyPath", kPath}}},
      {"pointcloud_classify_ground", {{"plyPath", kPath}}},
      {"pointcloud_class_build", {{"plyPath", kPath}}},
      {"pointcloud_class_status", {{"plyPath", kPath}}},
      {"pointcloud_class_debug_synthetic", {{"plyPath", kPath}}},
      {"pointcloud_measure_volume",
       {{"plyPath", kPath},
        {"polygon", ArgType::kPolygon},
        {"baseMode", ArgType::kVolumeBaseMode},
        {"gsd", kNumber}}},
      {"generate_orthophoto_command", {{"projectChunk", kChunk}, {"gsd", kNumber, kOptional}}},
      {"generate_contours_command", {{"projectChunk", kChunk}, {"interval", kNumber}}},
      {"generate_hillshade_command", {{"projectChunk", kChunk}}},
      {"export_project_package_command", {{"request", ArgType::kPackageExportRequest}}},
      {"import_project_package_command",
       {{"packagePath", kPath}, {"imageFolders", ArgType::kPathMap}}},
      {"read_project_package_command", {{"packagePath", kPath}}},
      {"check_package_image_folder_command",
       {{"folder", kPath}, {"images", ArgType::kLinkedImageList}}},
      {"system_info_command", {}},
      {"check_for_update", {{"allowPrerelease", kBool}}},
      {"download_and_install_update", {{"allowPrerelease", kBool}}},
      {"generate_support_case_command",
       {{"diagnosticsJson", kText},
        {"imagePaths", ArgType::kTextList},
        {"attachmentPaths", ArgType::kTextList}}},
      {"hardware_capability_command", {}},
      {"delete_project_files", {{"projectRootPath", kText}}},
      {"delete_chunk_files", {{"chunkPath", kText}}},
      {"cancel_running_task_command", {}},
      {"is_task_running_command", {}},
  };
  return table;
}

template <typename T>
JsonResult<ArgValue> Wrap(JsonResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return ArgValue(std::move(*read));
}

template <typename E>
JsonResult<ArgValue> ReadEnum(const nlohmann::json& value) {
  return Wrap(common::enum_from_json_value<E>(value));
}

template <typename T>
JsonResult<std::vector<T>> ReadList(const nlohmann::json& value,
                                    JsonResult<T> (*read)(const nlohmann::json&)) {
  if (!value.is_array()) return std::unexpected(common::InvalidType(value, "a sequence"));
  std::vector<T> list;
  list.reserve(value.size());
  for (const nlohmann::json& element : value) {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    list.push_back(std::move(*item));
  }
  return list;
}

JsonResult<std::map<std::string, std::string>> ReadPathMap(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(common::InvalidType(value, "a map"));
  std::map<std::string, std::string> map;
  for (auto entry = value.begin(); entry != value.end(); ++entry) {
    auto path = common::ReadPath(entry.value());
    if (!path) return std::unexpected(std::move(path.error()));
    map.emplace(entry.key(), std::move(*path));
  }
  return map;
}

std::string Invalid(const ::platform::webview::Call& call, std::string_view key,
                    const std::string& detail) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + detail;
}

}  // namespace

std::span<const ArgSpec> command_args(std::string_view name) {
  for (const CommandArgs& command : Table()) {
    if (command.name == name) return command.args;
  }
  return {};
}

JsonResult<ArgValue> read_arg(ArgType type, const nlohmann::json& value) {
  using namespace common;
  switch (type) {
    case ArgType::kText: return Wrap(ReadText(value));
    case ArgType::kPath: return Wrap(ReadPath(value));
    case ArgType::kBool: return Wrap(ReadBool(value));
    case ArgType::kNumber: return Wrap(ReadF64(value));
    case ArgType::kU32: return Wrap(ReadU32(value));
    case ArgType::kTextList: return Wrap(ReadList(value, &ReadText));
    case ArgType::kPathList: return Wrap(ReadList(value, &ReadPath));
    case ArgType::kU32List: return Wrap(ReadList(value, &ReadU32));
    case ArgType::kPathMap: return Wrap(ReadPathMap(value));
    case ArgType::kPoint3: return Wrap(fields::Array<fields::F64, 3>::Read(value));
    case ArgType::kPolygon: return Wrap(fields::List<fields::Array<fields::F64, 2>>::Read(value));
    case ArgType::kProjectChunk: return Wrap(ProjectChunk::from_json_value(value));
    case ArgType::kUserPriors: return Wrap(UserIntrinsicPriors::from_json_value(value));
    case ArgType::kCameraPriors: return Wrap(CameraPriorInput::from_json_value(value));
    case ArgType::kGeoidModel: return Wrap(GeoidModel::from_json_value(value));
    case ArgType::kGeoidModelList: return Wrap(ReadList(value, &GeoidModel::from_json_value));
    case ArgType::kLinkedImageList: return Wrap(ReadList(value, &LinkedImage::from_json_value));
    case ArgType::kCleanActionList: return Wrap(ReadList(value, &CleanAction::from_json_value));
    case ArgType::kStreamChunkRefList:
      return Wrap(ReadList(value, &StreamChunkRef::from_json_value));
    case ArgType::kGcpCoordinate: return Wrap(GcpCoordinateInput::from_json_value(value));
    case ArgType::kColumnImportConfig: return Wrap(ColumnImportConfig::from_json_value(value));
    case ArgType::kImagePositionPriors:
      return Wrap(ImagePositionPriorImport::from_json_value(value));
    case ArgType::kNmeaAssignmentList:
      return Wrap(ReadList(value, &NmeaCameraAssignment::from_json_value));
    case ArgType::kVolumeBaseMode: return Wrap(VolumeBaseMode::from_json_value(value));
    case ArgType::kCameraFamily: return ReadEnum<CameraFamily>(value);
    case ArgType::kDeviceType: return ReadEnum<DeviceType>(value);
    case ArgType::kVideoMotionProfile: return ReadEnum<VideoMotionProfile>(value);
    case ArgType::kTargetAspect: return ReadEnum<CommandTargetAspect>(value);
    case ArgType::kUndistortionQuality: return ReadEnum<ImageUndistortionQuality>(value);
    case ArgType::kDensifyMode: return ReadEnum<DensifyMode>(value);
    case ArgType::kDensifyRefinement: return ReadEnum<DensifyRefinement>(value);
    case ArgType::kSplatOutputFormat: return ReadEnum<SplatOutputFormat>(value);
    case ArgType::kGcpKind: return ReadEnum<GroundControlPointKind>(value);
    case ArgType::kTrainingLevel: return ReadEnum<SplatTrainingLevel>(value);
    case ArgType::kOutputOptions: return Wrap(OutputOptions::from_json_value(value));
    case ArgType::kExportRequest: return Wrap(ExportRequest::from_json_value(value));
    case ArgType::kPackageExportRequest:
      return Wrap(ExportProjectPackageRequest::from_json_value(value));
  }
  return std::unexpected(std::string("unknown argument type"));
}

std::expected<DecodedArgs, std::string> decode_args(const ::platform::webview::Call& call) {
  std::vector<ArgValue> values;
  for (const ArgSpec& arg : command_args(call.name)) {
    if (call.bytes) {
      return std::unexpected(Invalid(call, arg.key,
                                     "command " + call.name + " expected a value for key " +
                                         std::string(arg.key) +
                                         " but the IPC call used a bytes payload"));
    }
    const nlohmann::json* member = nullptr;
    if (call.args.is_object()) {
      if (auto found = call.args.find(arg.key); found != call.args.end()) member = &*found;
    }
    if (member == nullptr || (arg.optional && member->is_null())) {
      if (!arg.optional) {
        return std::unexpected(Invalid(call, arg.key,
                                       "command " + call.name + " missing required key " +
                                           std::string(arg.key)));
      }
      values.emplace_back(std::monostate());
      continue;
    }
    auto value = read_arg(arg.type, *member);
    if (!value) return std::unexpected(Invalid(call, arg.key, value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

void answer(::platform::webview::Call& call, std::expected<std::string, std::string> outcome) {
  if (outcome) {
    call.reply->Resolve(std::move(*outcome));
  } else {
    call.reply->RejectText(outcome.error());
  }
}

void answer_null(::platform::webview::Call& call, std::expected<void, std::string> outcome) {
  if (outcome) {
    call.reply->Resolve("null");
  } else {
    call.reply->RejectText(outcome.error());
  }
}

}  // namespace corvane::command
