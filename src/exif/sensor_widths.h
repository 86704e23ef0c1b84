// The sensor width of a camera, by make and model, for turning a focal
// length in millimetres into pixels (pixels = mm x image width / sensor
// width).
//
// The table is built into the program: makers in a fixed order, each with
// its models. Every key holds only lower-case ASCII letters and digits,
// except the maker key "konica-minolta", which the lookup never finds.
//
// Lookup: the make and the model are normalised (ASCII letters lower-cased
// and ASCII digits kept, everything else dropped); an empty make or model
// gives none. The first maker whose key equals the make is taken; among its
// models, those whose key occurs in the model are candidates, and the
// longest key wins (the first in table order among keys of one length).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::exif {

struct SensorModelRow {
  const char* key;
  double width_mm;
};

struct SensorMakerRow {
  const char* key;
  std::size_t first;  // index of its first model row
  std::size_t count;
};

// The sensor width in millimetres, or none.
std::optional<double> sensor_width_mm(std::string_view make, std::string_view model);

// The lookup's normal form: "DJI FC6310S" gives "djifc6310s".
std::string normalize_sensor_key(std::string_view text);

// The table, maker by maker, and one maker's models.
std::span<const SensorMakerRow> sensor_makers();
std::span<const SensorModelRow> sensor_models(const SensorMakerRow& maker);

namespace internal {
// Defined in the generated source.
extern const SensorModelRow kSensorModelRows[];
extern const SensorMakerRow kSensorMakerRows[];
extern const std::size_t kSensorMakerCount;
extern const std::size_t kSensorModelCount;
}  // namespace internal

}  // namespace corvane::exif
