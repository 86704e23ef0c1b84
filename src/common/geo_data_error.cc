/*
 * Takes the variant's name from a table indexed by the numeric value of `kind`, then picks the
 * field that belongs to it.
 */
#include "src/common/geo_data_error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace corvane::common {

std::string GeoDataError::debug() const {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Io", "Parse", "NmeaCoord", "Nmea", "InsufficientData", "Json", "DateTime", "Data"};
  const std::string_view name = kNames[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Kind::kIo:
      return fmt::format("{}({} (os error {}))", name, io.message(), io.value());
    case Kind::kNmeaCoord:
    case Kind::kDateTime:
      // fmt prints the byte as a number, so 7 gives "NmeaCoord(7)".
      return fmt::format("{}({})", name, value);
    default:
      return fmt::format("{}({})", name, text);
  }
}

}  // namespace corvane::common
