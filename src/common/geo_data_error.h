// The failure of the geodata readers (NMEA logs and the other position
// files of georeferencing).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace corvane::common {

struct GeoDataError {
  enum class Kind : std::uint8_t {
    kIo,                // an operating-system input-output error: `io`
    kParse,             // `text`
    kNmeaCoord,         // `value`
    kNmea,              // `text`
    kInsufficientData,  // `text`
    kJson,              // the JSON reader's message: `text`
    kDateTime,          // `value`
    kData,              // `text`
  };
  Kind kind = Kind::kData;
  std::error_code io;
  std::string text;
  std::uint8_t value = 0;

  static GeoDataError Io(std::error_code error) { return {Kind::kIo, error, {}, 0}; }
  static GeoDataError InsufficientData(std::string text) {
    return {Kind::kInsufficientData, {}, std::move(text), 0};
  }

  // The variant's name with its payload in parentheses:
  // InsufficientData(NMEA file contained no usable GGA fixes).
  std::string debug() const;
};

}  // namespace corvane::common
