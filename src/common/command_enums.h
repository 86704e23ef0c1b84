// Enumerations that only command arguments carry: how a video was filmed,
// which frame of a chunk a command works on, how long a splat is trained,
// the output format of a splat conversion. Each is an enum of plain
// variants (json_record.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "src/common/json_record.h"

namespace corvane::common {

// How the camera moved while a video was filmed.
enum class VideoMotionProfile : std::uint8_t { kWalking, kRunning, kVehicle };
// The frame a chunk command works in.
enum class CommandTargetAspect : std::uint8_t { kGeoreferenced, kNonGeoreferenced, kAuto };
// How long a splat is trained.
enum class SplatTrainingLevel : std::uint8_t { kBalanced, kIntensive };
// The output format of a splat conversion.
enum class SplatOutputFormat : std::uint8_t {
  kSog,
  kSogUnbundled,
  kStreamedSog,
  kCompressedPly,
  kVoxel,
  kHtml,
};

template <>
struct EnumNames<VideoMotionProfile> {
  static constexpr std::array<std::string_view, 3> kNames = {"walking", "running", "vehicle"};
};
template <>
struct EnumNames<CommandTargetAspect> {
  static constexpr std::array<std::string_view, 3> kNames = {"georeferenced",
                                                             "nonGeoreferenced", "auto"};
};
template <>
struct EnumNames<SplatTrainingLevel> {
  static constexpr std::array<std::string_view, 2> kNames = {"balanced", "intensive"};
};
template <>
struct EnumNames<SplatOutputFormat> {
  static constexpr std::array<std::string_view, 6> kNames = {
      "sog", "sogUnbundled", "streamedSog", "compressedPly", "voxel", "html"};
};

}  // namespace corvane::common
