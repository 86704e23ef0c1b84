// The argument decoding of the desktop commands.
//
// A command's signature is one `CommandRow` (the table of rows is
// src/lib/command_table.h): its name, run mode, arguments and handler. Its
// arguments are read from the front end's JSON object by key, in the order
// of the row, each by the reader of its type: text and path (a string),
// bool, number (any JSON number as a double), u32, list of text, path or
// u32, map from text to path (an object of strings), a point (an array of
// three numbers), a polygon (an array of [x, y] pairs), an enumeration (one
// variant's name, or the one-key object form) and records (object or array
// form; internally tagged ones by their tag). An optional argument that is
// missing or null is none. Members not named are ignored, the key "app"
// included; a payload that is not an object has no members.
//
// The first argument that fails ends the decoding with
// "invalid args `<key>` for command `<name>`: <detail>"; the detail is
// "command <name> missing required key <key>" for a missing one, "command
// <name> expected a value for key <key> but the IPC call used a bytes
// payload" for a call that carries bytes, else the reader's text.
//
// A handler reads the decoded arguments by their row keys
// (`DecodedArgs::get`, `DecodedArgs::get_optional`), never by position.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stdexcept>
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

// An argument's type, with the C++ type a handler reads it as.
enum class ArgType : std::uint8_t {
  kText,                  // std::string
  kPath,                  // std::string
  kBool,                  // bool
  kNumber,                // double
  kU32,                   // std::uint32_t
  kTextList,              // std::vector<std::string>
  kPathList,              // std::vector<std::string>
  kU32List,               // std::vector<std::uint32_t>
  kPathMap,               // std::map<std::string, std::string>
  kPoint3,                // std::array<double, 3>
  kPolygon,               // std::vector<std::array<double, 2>>
  kProjectChunk,          // common::ProjectChunk
  kUserPriors,            // common::UserIntrinsicPriors
  kCameraPriors,          // common::CameraPriorInput
  kGeoidModel,            // common::GeoidModel
  kGeoidModelList,        // std::vector<common::GeoidModel>
  kLinkedImageList,       // std::vector<common::LinkedImage>
  kCleanActionList,       // std::vector<common::CleanAction>
  kStreamChunkRefList,    // std::vector<common::StreamChunkRef>
  kGcpCoordinate,         // common::GcpCoordinateInput
  kColumnImportConfig,    // common::ColumnImportConfig
  kImagePositionPriors,   // common::ImagePositionPriorImport
  kNmeaAssignmentList,    // std::vector<common::NmeaCameraAssignment>
  kVolumeBaseMode,        // common::VolumeBaseMode
  kCameraFamily,          // common::CameraFamily
  kDeviceType,            // common::DeviceType
  kVideoMotionProfile,    // common::VideoMotionProfile
  kTargetAspect,          // common::CommandTargetAspect
  kUndistortionQuality,   // common::ImageUndistortionQuality
  kDensifyMode,           // common::DensifyMode
  kDensifyRefinement,     // common::DensifyRefinement
  kSplatOutputFormat,     // common::SplatOutputFormat
  kGcpKind,               // common::GroundControlPointKind
  kTrainingLevel,         // common::SplatTrainingLevel
  kOutputOptions,         // common::OutputOptions
  kExportRequest,         // common::ExportRequest
  kPackageExportRequest,  // common::ExportProjectPackageRequest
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

// Reads one value of `type`.
common::JsonResult<ArgValue> read_arg(ArgType type, const nlohmann::json& value);

class DecodedArgs;

// The body of one command. The dispatcher decodes the call first and runs
// the body only when every argument was read; the body answers the call
// exactly once (the dispatcher rejects with the exception's text when the
// body throws).
using CommandHandler = void (*)(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                DecodedArgs& args);

// Inline: decoded, run and answered on the calling thread. Task: the whole
// call moves onto a thread of its own.
enum class RunMode { kInline, kTask };

// The whole signature of one command.
struct CommandRow {
  std::string_view name;      // exactly as the front end calls it
  RunMode mode;
  std::vector<ArgSpec> args;  // in decoding order
  CommandHandler handler;     // null: the body is not part of this build
};

// The decoded arguments of one call, read by the keys of its row. A key
// that the row does not hold, or an optional argument that is none, reads
// as missing: `get` throws `std::invalid_argument` with the decoder's own
// text for a missing key. Reading an argument as another C++ type than its
// row's type (see `ArgType`) throws `std::logic_error`. The row must
// outlive the arguments.
class DecodedArgs {
 public:
  DecodedArgs(const CommandRow& row, std::vector<ArgValue> values);

  // The argument `key`; T must be its C++ type.
  template <typename T>
  T& get(std::string_view key) {
    ArgValue& value = Find(key);
    if (std::holds_alternative<std::monostate>(value)) throw Missing(key);
    T* typed = std::get_if<T>(&value);
    if (typed == nullptr) throw WrongType(key);
    return *typed;
  }

  // The optional argument `key` (moved out): none when it was missing or
  // null.
  template <typename T>
  std::optional<T> get_optional(std::string_view key) {
    ArgValue& value = Find(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    T* typed = std::get_if<T>(&value);
    if (typed == nullptr) throw WrongType(key);
    return std::move(*typed);
  }

  // How many arguments the row holds.
  std::size_t size() const { return values_.size(); }

 private:
  ArgValue& Find(std::string_view key);
  std::invalid_argument Missing(std::string_view key) const;
  std::logic_error WrongType(std::string_view key) const;

  const CommandRow* row_;
  std::vector<ArgValue> values_;  // in row order
};

// Decodes the arguments of `call` by `row`, in order (see the file comment).
std::expected<DecodedArgs, std::string> decode_args(const CommandRow& row,
                                                    const ::platform::webview::Call& call);

// Answers with a JSON text, or rejects with a failure text.
void answer(::platform::webview::Call& call, std::expected<std::string, std::string> outcome);
// Answers null (a body whose outcome is nothing), or rejects with the text.
void answer_null(::platform::webview::Call& call, std::expected<void, std::string> outcome);

}  // namespace corvane::command
