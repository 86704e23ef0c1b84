// The argument decoding of the task commands.
//
// Every command's arguments are read from the front end's JSON object by
// key, in the order of the command's row below, each by the reader of its
// type: text and path (a string), bool, number (any JSON number as a
// double), u32, list of text, path or u32, map from text to path (an object
// of strings), a point (an array of three numbers), a polygon (an array of
// [x, y] pairs), an enumeration (one variant's name, or the one-key object
// form) and records (object or array form; internally tagged ones by their
// tag). An optional argument that is missing or null is none. Members not
// named are ignored, the key "app" included; a payload that is not an
// object has no members.
//
// The first argument that fails ends the decoding with
// "invalid args `<key>` for command `<name>`: <detail>"; the detail is
// "command <name> missing required key <key>" for a missing one, "command
// <name> expected a value for key <key> but the IPC call used a bytes
// payload" for a call that carries bytes, else the reader's text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webview/host.h"
#include "src/common/app_handle.h"
#include "src/common/argument_records.h"
#include "src/common/column_import.h"
#include "src/common/command_enums.h"
#include "src/common/export_request_records.h"
#include "src/common/package_records.h"
#include "src/common/project_chunk.h"
#include "src/common/splat_output_options.h"
#include "src/common/tagged_records.h"

namespace corvane::command {

enum class ArgType : std::uint8_t {
  kText,
  kPath,
  kBool,
  kNumber,
  kU32,
  kTextList,
  kPathList,
  kU32List,
  kPathMap,
  kPoint3,
  kPolygon,
  kProjectChunk,
  kUserPriors,
  kCameraPriors,
  kGeoidModel,
  kGeoidModelList,
  kLinkedImageList,
  kCleanActionList,
  kStreamChunkRefList,
  kGcpCoordinate,
  kColumnImportConfig,
  kImagePositionPriors,
  kNmeaAssignmentList,
  kVolumeBaseMode,
  kCameraFamily,
  kDeviceType,
  kVideoMotionProfile,
  kTargetAspect,
  kUndistortionQuality,
  kDensifyMode,
  kDensifyRefinement,
  kSplatOutputFormat,
  kGcpKind,
  kTrainingLevel,
  kOutputOptions,
  kExportRequest,
  kPackageExportRequest,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// One decoded argument; std::monostate is an optional argument's none.
using ArgValue = std::variant<
    std::monostate, std::string, bool, double, std::uint32_t, std::vector<std::string>,
    std::map<std::string, std::string>, common::ProjectChunk, common::UserIntrinsicPriors,
    common::CameraPriorInput, common::GeoidModel, std::vector<common::GeoidModel>,
    common::CameraFamily, common::DeviceType, common::VideoMotionProfile,
    common::CommandTargetAspect, common::ImageUndistortionQuality, common::DensifyMode,
    common::DensifyRefinement, common::SplatOutputFormat, common::GroundControlPointKind,
    std::vector<common::LinkedImage>, std::vector<common::CleanAction>, std::vector<std::uint32_t>,
    std::array<double, 3>, std::vector<std::array<double, 2>>, std::vector<common::StreamChunkRef>,
    common::GcpCoordinateInput, common::ColumnImportConfig, common::ImagePositionPriorImport,
    std::vector<common::NmeaCameraAssignment>, common::VolumeBaseMode, common::SplatTrainingLevel,
    common::OutputOptions, common::ExportRequest, common::ExportProjectPackageRequest>;

// The arguments of command `name` in decoding order (empty for a command
// without arguments or one that is not known).
std::span<const ArgSpec> command_args(std::string_view name);

// Reads one value of `type`.
common::JsonResult<ArgValue> read_arg(ArgType type, const nlohmann::json& value);

// The decoded arguments of one call, in its command's row order.
using DecodedArgs = std::vector<ArgValue>;

// Decodes the arguments of the call by its command's row, in order.
std::expected<DecodedArgs, std::string> decode_args(const ::platform::webview::Call& call);

// The body of one command. The dispatcher decodes the call first and runs
// the body only when every argument was read; the body answers the call
// exactly once (the dispatcher rejects with the exception's text when the
// body throws).
using CommandHandler = void (*)(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                DecodedArgs& args);

// The argument at `index` of the row; T must be its decoded type.
template <typename T>
T& arg(DecodedArgs& args, std::size_t index) {
  return std::get<T>(args[index]);
}

// An optional argument at `index`: none when it was missing or null.
template <typename T>
std::optional<T> optional_arg(DecodedArgs& args, std::size_t index) {
  if (std::holds_alternative<std::monostate>(args[index])) return std::nullopt;
  return std::move(std::get<T>(args[index]));
}

// Answers with a JSON text, or rejects with a failure text.
void answer(::platform::webview::Call& call, std::expected<std::string, std::string> outcome);
// Answers null (a body whose outcome is nothing), or rejects with the text.
void answer_null(::platform::webview::Call& call, std::expected<void, std::string> outcome);

}  // namespace corvane::command
