/*
 * Describes the camera models by fixed tables and derives single parameters and frame times from
 * them and from a camera's own data. One row of kModels joins a model to its name, its engine
 * number and the list of its parameter keys; the lookups below go through that table. A parameter
 * is found by taking the position of its key in the list and reading the same position of the
 * camera's parameters. The time of a frame is worked out separately, from the camera's start time
 * and frame rate.
 */
#include "src/common/chunk_helpers.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "src/common/json_text.h"

namespace corvane::common {
namespace {

using Keys = std::span<const std::string_view>;

// The order within each key list is data: a key's index is the index of its value in the camera's
// parameters. With kRadialKeys, "param.k1" is read from params[3]. Moving a key makes lookups
// return another parameter's value.
constexpr std::string_view kPinholeKeys[] = {"param.f", "param.cx", "param.cy"};
constexpr std::string_view kSimpleRadialKeys[] = {"param.f", "param.cx", "param.cy", "param.k1"};
constexpr std::string_view kRadialKeys[] = {"param.f", "param.cx", "param.cy", "param.k1",
                                            "param.k2"};
constexpr std::string_view kRadialExtendedKeys[] = {"param.f",  "param.cx", "param.cy",
                                                    "param.k1", "param.k2", "param.k3"};
constexpr std::string_view kFrameBrownKeys[] = {"param.f",  "param.cx", "param.cy", "param.k1",
                                                "param.k2", "param.k3", "param.p1", "param.p2"};
// The fourth radial term comes after the tangential ones.
constexpr std::string_view kFrameBrownFullKeys[] = {"param.f",  "param.cx", "param.cy",
                                                    "param.k1", "param.k2", "param.k3",
                                                    "param.p1", "param.p2", "param.k4"};
// Two focal lengths; the third radial term comes after the tangential ones.
constexpr std::string_view kFullOpencvKeys[] = {"param.fx", "param.fy", "param.cx", "param.cy",
                                                "param.k1", "param.k2", "param.p1", "param.p2",
                                                "param.k3", "param.k4", "param.k5", "param.k6"};
constexpr std::string_view kScaramuzzaKeys[] = {"param.f",  "param.cx", "param.cy",
                                                "param.a2", "param.a3", "param.a4",
                                                "param.c",  "param.d",  "param.e"};

// The value at the first position of `keys` that holds `key`, when the
// parameter list reaches that far.
std::optional<double> ValueOf(Keys keys, std::string_view key, std::span<const double> params) {
  // A list shorter than the model's keys counts as not having the parameter, so no read goes past
  // its end.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != key) continue;
    if (i < params.size()) return params[i];
    return std::nullopt;
  }
  return std::nullopt;
}

// A number of a log line: the JSON form when finite.
std::string NumberText(double value) {
  // JSON has no form for NaN and the infinities, so they are written out before FormatNumber is
  // asked.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return FormatNumber(value);
}

// Pinhole and sphere cameras share one key list. The engine numbers are neither contiguous nor in
// ascending order, so they cannot serve as an index.
constexpr CameraModelEntry kModels[] = {
    {CameraModel::kSimplePinhole, "SIMPLE_PINHOLE", 0, kPinholeKeys},
    {CameraModel::kSimpleRadial, "SIMPLE_RADIAL", 2, kSimpleRadialKeys},
    {CameraModel::kRadial, "RADIAL", 3, kRadialKeys},
    {CameraModel::kRadialExtended, "RADIAL_EXTENDED", 10, kRadialExtendedKeys},
    {CameraModel::kFrameBrown, "FRAME_BROWN", 11, kFrameBrownKeys},
    {CameraModel::kFrameBrownFull, "FRAME_BROWN_FULL", 12, kFrameBrownFullKeys},
    {CameraModel::kFullOpencv, "FULL_OPENCV", 5, kFullOpencvKeys},
    {CameraModel::kSphereCamera, "SPHERE_CAMERA", 7, kPinholeKeys},
    {CameraModel::kScaramuzza, "SCARAMUZZA", 13, kScaramuzzaKeys},
};
// These two checks stop the build when a kind has no row or a row stands out of place.
// camera_model_entry depends on both, as it indexes the table without a search or a range test.
static_assert(std::size(kModels) == EnumNames<CameraModel>::kNames.size());
static_assert([] {
  for (std::size_t i = 0; i < std::size(kModels); ++i) {
    if (static_cast<std::size_t>(kModels[i].model) != i) return false;
  }
  return true;
}());

}  // namespace

std::span<const CameraModelEntry> camera_model_table() { return kModels; }

const CameraModelEntry& camera_model_entry(CameraModel model) {
  // The rows follow the declaration order of the kinds.
  return kModels[static_cast<std::size_t>(model)];
}

std::optional<CameraModel> camera_model_from_engine_id(std::int64_t engine_id) {
  // Number 10 gives kRadialExtended; a number that no row holds, such as 4, gives no model.
  for (const CameraModelEntry& entry : kModels) {
    if (entry.engine_id == engine_id) return entry.model;
  }
  return std::nullopt;
}

std::span<const std::string_view> camera_parameter_keys(CameraModel model) {
  return camera_model_entry(model).keys;
}

std::optional<double> camera_model_has_parameter(const CameraIntrinsics& camera,
                                                 std::string_view key) {
  const Keys keys = camera_parameter_keys(camera.model);
  if (auto value = ValueOf(keys, key, camera.params)) return value;
  // Models with one focal length and those with two answer each other's keys: "param.f" on
  // FULL_OPENCV returns the fx value, and "param.fy" on RADIAL returns its single f.
  if (key == "param.f") return ValueOf(keys, "param.fx", camera.params);
  if (key == "param.fx" || key == "param.fy") return ValueOf(keys, "param.f", camera.params);
  return std::nullopt;
}

std::optional<DateTime> add_milliseconds(const ChunkCamera& camera, std::uint64_t frame) {
  // A manually set time wins over the one from the video; without either there is no answer.
  const std::optional<DateTime>& start = camera.manual_timestamp_override
                                             ? camera.manual_timestamp_override
                                             : camera.video_creation_timestamp;
  if (!start) return std::nullopt;
  const std::optional<double>& rate = camera.video_frame_rate;
  // Written as a negated comparison so that a NaN rate is refused along with zero and negative
  // ones.
  if (!rate || !(*rate > 0.0)) return std::nullopt;

  // Truncated toward zero; the offset is never negative, and 2^63 and more
  // saturate.
  const double offset = static_cast<double>(frame) / *rate * 1000.0;
  // The largest int64 has no exact double, so the limit is the power of two just above it. The
  // comparison must come before the cast, which is undefined for a value out of range.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  const std::int64_t millis = offset >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                               : static_cast<std::int64_t>(offset);

  // An offset below one millisecond returns the start unchanged, before the year limit is looked
  // at.
  if (millis == 0) return start;
  DateTime time = *start;
  // Sums the fractions first so that their carry can go into the seconds. Frame 45 at 30 frames
  // per second is 1500 ms; on a start with 700,000,000 ns this makes 1,200,000,000, so 2 seconds
  // are added and 200,000,000 ns remain.
  const std::int64_t nanos =
      static_cast<std::int64_t>(time.nanoseconds) + (millis % 1000) * 1'000'000;
  // A time after the year 9999 has no RFC 3339 text the front end could
  // read back.
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  const std::int64_t seconds = millis / 1000 + nanos / 1'000'000'000;
  // Compares with the seconds left until the limit, so the sum is formed only once it is known to
  // fit.
  if (time.seconds > kLastSecond || seconds > kLastSecond - time.seconds) return std::nullopt;
  time.seconds += seconds;
  time.nanoseconds = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return time;
}

// The doubled braces are fmt's escape for a literal brace; the numbers go through NumberText, so
// values that are not finite print as well.
std::string debug_text(const ScaramuzzaShape& shape) {
  return fmt::format("ScaramuzzaShape {{ a2: {}, a3: {}, a4: {}, c: {}, d: {}, e: {} }}",
                     NumberText(shape.a2), NumberText(shape.a3), NumberText(shape.a4),
                     NumberText(shape.c), NumberText(shape.d), NumberText(shape.e));
}

}  // namespace corvane::common
