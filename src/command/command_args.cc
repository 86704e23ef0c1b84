/*
 * Turns the JSON of one call into typed values and hands them to a command by key. The decoder
 * walks the row's arguments in order, picks a reader for each type and stores the results in a
 * vector that runs parallel to the row, so a key's index in the row is also its index among the
 * values. The readers return errors as text, and the first one ends the decoding with the key and
 * the command name put in front. The same wording serves the exceptions thrown when a handler asks
 * for a key it cannot have.
 */
#include "src/command/command_args.h"

#include <array>
#include <utility>

#include "src/common/json_fields.h"

namespace corvane::command {
namespace {

using common::JsonResult;

// Lifts a typed result into the variant. An error passes through with its text unchanged; a value
// becomes the alternative of its own C++ type, which is the type a handler must later name in
// `get`.
template <typename T>
JsonResult<ArgValue> Wrap(JsonResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return ArgValue(std::move(*read));
}

template <typename E>
JsonResult<ArgValue> ReadEnum(const nlohmann::json& value) {
  return Wrap(common::enum_from_json_value<E>(value));
}

// Reads the elements in order and stops at the first that fails, so no partial list is returned.
// The element's error is passed on without its index: [4,-1] read as u32 reports just the text for
// -1. An empty array gives an empty list.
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

// Reads an object whose member values are paths; the keys are taken as they stand. One bad path
// fails the whole map, and its key does not appear in the error.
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

std::string Invalid(std::string_view name, std::string_view key, const std::string& detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) +
         "`: " + detail;
}

// The command name appears twice in the result, once in the common prefix and once in the detail.
// `DecodedArgs::Missing` uses the same text, so a handler's misread key is worded like a key
// absent from the call.
std::string MissingKey(std::string_view name, std::string_view key) {
  return Invalid(name, key,
                 "command " + std::string(name) + " missing required key " + std::string(key));
}

}  // namespace

DecodedArgs::DecodedArgs(const CommandRow& row, std::vector<ArgValue> values)
    : row_(&row), values_(std::move(values)) {
  // Keeps one value per argument of the row, which makes the index found in `Find` valid here too.
  // Slots added by the resize hold std::monostate and so read as missing.
  values_.resize(row.args.size());
}

// Compares keys exactly, case included, and returns a reference into the stored values, so a
// handler can change or move out of an argument.
ArgValue& DecodedArgs::Find(std::string_view key) {
  for (std::size_t i = 0; i < row_->args.size(); ++i) {
    if (row_->args[i].key == key) return values_[i];
  }
  throw Missing(key);
}

std::invalid_argument DecodedArgs::Missing(std::string_view key) const {
  return std::invalid_argument(MissingKey(row_->name, key));
}

std::logic_error DecodedArgs::WrongType(std::string_view key) const {
  return std::logic_error(Invalid(row_->name, key, "the command reads it as another type"));
}

// Text and path share std::string, as do their lists, so the variant does not record which of the
// two reader kinds made a value.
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
  // Reached only by a value outside the enumerators, since each one returns from the switch.
  return std::unexpected(std::string("unknown argument type"));
}

std::expected<DecodedArgs, std::string> decode_args(const CommandRow& row,
                                                    const ::platform::webview::Call& call) {
  std::vector<ArgValue> values;
  values.reserve(row.args.size());
  for (const ArgSpec& arg : row.args) {
    // Checked inside the loop, so a call with bytes fails at the row's first argument, even an
    // optional one, while a row without arguments decodes.
    if (call.bytes) {
      return std::unexpected(Invalid(call.name, arg.key,
                                     "command " + call.name + " expected a value for key " +
                                         std::string(arg.key) +
                                         " but the IPC call used a bytes payload"));
    }
    const nlohmann::json* member = nullptr;
    if (call.args.is_object()) {
      if (auto found = call.args.find(arg.key); found != call.args.end()) member = &*found;
    }
    // Null counts as missing for an optional argument only. A required argument that is null goes
    // to its reader, which decides what to make of it.
    if (member == nullptr || (arg.optional && member->is_null())) {
      if (!arg.optional) return std::unexpected(MissingKey(call.name, arg.key));
      // The placeholder keeps the later values at the index of their own argument; skipping it
      // would shift them under the wrong keys.
      values.emplace_back(std::monostate());
      continue;
    }
    auto value = read_arg(arg.type, *member);
    if (!value) return std::unexpected(Invalid(call.name, arg.key, value.error()));
    values.push_back(std::move(*value));
  }
  return DecodedArgs(row, std::move(values));
}

// The success text is sent as it is, so it must already be JSON; a plain string needs its quotes
// before it gets here.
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
