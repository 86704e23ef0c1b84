// Identifiers of the scene records and the sensor / data ids that tie images
// to cameras and frames.
//
// Every invalid id is the all-ones bit pattern of its type.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace sfmkit {

using camera_t = uint32_t;
using image_t = uint32_t;
using frame_t = uint32_t;
using rig_t = uint32_t;
using point2D_t = uint32_t;
using point3D_t = uint64_t;
// Two image ids in one 64-bit number (smaller id first).
using image_pair_t = uint64_t;

inline constexpr camera_t kInvalidCameraId = std::numeric_limits<camera_t>::max();
inline constexpr image_t kInvalidImageId = std::numeric_limits<image_t>::max();
inline constexpr frame_t kInvalidFrameId = std::numeric_limits<frame_t>::max();
inline constexpr rig_t kInvalidRigId = std::numeric_limits<rig_t>::max();
inline constexpr point2D_t kInvalidPoint2DIdx = std::numeric_limits<point2D_t>::max();
inline constexpr point3D_t kInvalidPoint3DId = std::numeric_limits<point3D_t>::max();

enum class SensorType : int32_t {
  INVALID = -1,
  CAMERA = 0,
  IMU = 1,
};

// "INVALID", "CAMERA" or "IMU"; any other value throws std::runtime_error
// "Unknown value: <n> for enum: SensorType".
inline std::string SensorTypeToString(SensorType type) {
  switch (type) {
    case SensorType::INVALID:
      return "INVALID";
    case SensorType::CAMERA:
      return "CAMERA";
    case SensorType::IMU:
      return "IMU";
  }
  throw std::runtime_error("Unknown value: " + std::to_string(static_cast<int32_t>(type)) +
                           " for enum: SensorType");
}

// The inverse of SensorTypeToString, exact and case-sensitive; any other text
// throws std::runtime_error "Unknown string value: <text> for enum: SensorType".
inline SensorType SensorTypeFromString(const std::string& str) {
  if (str == "INVALID") return SensorType::INVALID;
  if (str == "CAMERA") return SensorType::CAMERA;
  if (str == "IMU") return SensorType::IMU;
  throw std::runtime_error("Unknown string value: " + str + " for enum: SensorType");
}

// A sensor of a rig: its type and its id (a camera's id for a camera).
// Ordered by type (signed), then id.
struct sensor_t {
  SensorType type = SensorType::INVALID;
  uint32_t id = std::numeric_limits<uint32_t>::max();

  constexpr sensor_t() = default;
  constexpr sensor_t(SensorType type, uint32_t id) : type(type), id(id) {}

  friend constexpr auto operator<=>(const sensor_t&, const sensor_t&) = default;
  friend constexpr bool operator==(const sensor_t&, const sensor_t&) = default;
};

inline constexpr sensor_t kInvalidSensorId{SensorType::INVALID,
                                           std::numeric_limits<uint32_t>::max()};

// One piece of data captured in a frame: the sensor and the record id (an
// image id for camera data). Ordered by sensor, then id.
struct data_t {
  sensor_t sensor_id;
  uint64_t id = std::numeric_limits<uint64_t>::max();

  constexpr data_t() = default;
  constexpr data_t(const sensor_t& sensor_id, uint64_t id) : sensor_id(sensor_id), id(id) {}

  friend constexpr auto operator<=>(const data_t&, const data_t&) = default;
  friend constexpr bool operator==(const data_t&, const data_t&) = default;
};

}  // namespace sfmkit

template <>
struct std::hash<sfmkit::sensor_t> {
  size_t operator()(const sfmkit::sensor_t& s) const noexcept {
    return std::hash<uint64_t>{}((static_cast<uint64_t>(static_cast<uint32_t>(s.type)) << 32) |
                                 s.id);
  }
};

template <>
struct std::hash<sfmkit::data_t> {
  size_t operator()(const sfmkit::data_t& d) const noexcept {
    const size_t h = std::hash<sfmkit::sensor_t>{}(d.sensor_id);
    return h ^ (std::hash<uint64_t>{}(d.id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
