// Records that only command arguments carry (json_record.h): a surveyed
// coordinate of a new ground control point, the log file of a camera's
// NMEA track, the base of a volume measurement.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "src/common/column_import.h"
#include "src/common/json_record.h"

namespace corvane::common {

// A coordinate in the system of `source_crs`: latitude, longitude, height
// for "WGS84"; easting, northing, height for "SPECIFIC_EPSG"; east, north,
// up metres for "LOCAL". Every field is required.
struct GcpCoordinateInput : JsonRecord<GcpCoordinateInput> {
  ImportSourceCrs source_crs;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  bool operator==(const GcpCoordinateInput&) const = default;
};

// The NMEA log that belongs to one camera of a chunk; both fields required.
struct NmeaCameraAssignment : JsonRecord<NmeaCameraAssignment> {
  std::uint32_t camera_id = 0;
  std::string nmea_file_path;

  bool operator==(const NmeaCameraAssignment&) const = default;
};

struct BestFitPlaneBase : JsonRecord<BestFitPlaneBase> {
  bool operator==(const BestFitPlaneBase&) const = default;
};
struct LowestPointBase : JsonRecord<LowestPointBase> {
  bool operator==(const LowestPointBase&) const = default;
};
struct FixedBase : JsonRecord<FixedBase> {
  double elevation = 0.0;
  bool operator==(const FixedBase&) const = default;
};

// The base a volume is measured against, internally tagged by "mode"
// (json_tagged.h): "bestFitPlane", "lowestPoint", "fixed" (with
// "elevation"). Only read.
struct VolumeBaseMode {
  std::variant<BestFitPlaneBase, LowestPointBase, FixedBase> base;

  static JsonResult<VolumeBaseMode> from_json_value(const nlohmann::json& value);

  bool operator==(const VolumeBaseMode&) const = default;
};

extern template struct JsonRecord<GcpCoordinateInput>;
extern template struct JsonRecord<NmeaCameraAssignment>;
extern template struct JsonRecord<BestFitPlaneBase>;
extern template struct JsonRecord<LowestPointBase>;
extern template struct JsonRecord<FixedBase>;

}  // namespace corvane::common
