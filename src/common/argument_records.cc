/*
 * Pairs the JSON keys of the argument records with their members and reads the tagged volume base.
 * Each RecordFields specialisation names its record and, where there are fields, lists them in
 * Rows; the explicit instantiations below build the record code from them.
 * VolumeBaseMode::from_json_value then turns one JSON value into one of three base records.
 */
#include "src/common/argument_records.h"

#include "src/common/json_fields.h"
#include "src/common/json_tagged.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<GcpCoordinateInput> {
  static constexpr std::string_view kName = "GcpCoordinateInput";
  static const auto& Rows() {
    using R = GcpCoordinateInput;
    // The tuple is static because Rows returns a reference to it; it is built once, on the first
    // call.
    static const auto rows = std::tuple{
        Required<Record<ImportSourceCrs>>("sourceCrs", &R::source_crs),
        Required<F64>("x", &R::x),
        Required<F64>("y", &R::y),
        Required<F64>("z", &R::z),
    };
    return rows;
  }
};

template <>
struct RecordFields<NmeaCameraAssignment> {
  static constexpr std::string_view kName = "NmeaCameraAssignment";
  static const auto& Rows() {
    using R = NmeaCameraAssignment;
    static const auto rows = std::tuple{
        Required<U32>("cameraId", &R::camera_id),
        Required<Text>("nmeaFilePath", &R::nmea_file_path),
    };
    return rows;
  }
};

template <>
struct RecordFields<BestFitPlaneBase> : NoFields {
  static constexpr std::string_view kName = "variant VolumeBaseMode::BestFitPlane";
};
template <>
struct RecordFields<LowestPointBase> : NoFields {
  static constexpr std::string_view kName = "variant VolumeBaseMode::LowestPoint";
};
template <>
struct RecordFields<FixedBase> {
  static constexpr std::string_view kName = "variant VolumeBaseMode::Fixed";
  static const auto& Rows() {
    static const auto rows = std::tuple{Required<F64>("elevation", &FixedBase::elevation)};
    return rows;
  }
};

// These have to stay below the specialisations, which must be declared before anything
// instantiates them. The header's extern declarations rely on the definitions made here.
template struct JsonRecord<GcpCoordinateInput>;
template struct JsonRecord<NmeaCameraAssignment>;
template struct JsonRecord<BestFitPlaneBase>;
template struct JsonRecord<LowestPointBase>;
template struct JsonRecord<FixedBase>;

JsonResult<VolumeBaseMode> VolumeBaseMode::from_json_value(const nlohmann::json& value) {
  // Listed in the order of the variant's alternatives; the call passes no other pairing, so a new
  // mode belongs at the same position in both.
  static constexpr std::array<std::string_view, 3> kModes = {"bestFitPlane", "lowestPoint",
                                                             "fixed"};
  auto base = ReadTagged<decltype(VolumeBaseMode::base)>(value, "mode", kModes,
                                                         "internally tagged enum VolumeBaseMode");
  if (!base) return std::unexpected(std::move(base.error()));
  return VolumeBaseMode{std::move(*base)};
}

}  // namespace corvane::common
