// Failures of geo work that several operations report: sampling a geoid
// model (NMEA georeferencing, ground control, exports) and reading the
// result file of the engine's geo model alignment (EXIF and NMEA
// georeferencing, ground-control georegistration). Each becomes one fatal
// `FrontendErrorMessage` under the reporting operation's own context.
//
// Coordinates are written with exactly six decimals ("48.137155"), in the
// message and in the parameters alike (as texts, not numbers).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/common/frontend_error_message.h"

namespace corvane::common {

// A geoid model could not give a height.
struct GeoidSampleError {
  enum class Kind : std::uint8_t {
    kModelNotFound,    // 66GS
    kModelUnreadable,  // 67GS: `detail`
    kOutsideCoverage,  // 68GS: `latitude`, `longitude`
    kNoValidHeight,    // 69GS: `latitude`, `longitude`, `value`
  };
  Kind kind = Kind::kModelNotFound;
  std::string model;
  std::string detail;
  double latitude = 0.0;
  double longitude = 0.0;
  std::string value;  // what the model holds there, as read

  // The English message, which is also the record's.
  std::string text() const;
  // ("model", ...) first, then the variant's own, in message order.
  std::vector<std::pair<std::string, std::string>> params() const;
  FrontendErrorMessage into_frontend_error(ErrorContext context) const;
};

// The alignment's result file could not be used.
struct AlignmentResultError {
  enum class Kind : std::uint8_t {
    kOpen,          // 168GE: `io_error`
    kRead,          // 170GE: `io_error`
    kInvalidValue,  // 172GE: `column` of `line`
  };
  Kind kind = Kind::kOpen;
  std::string io_error;  // the system's text of the I/O error
  std::string line;      // the whole offending line
  std::string column;    // the name of the column whose value is invalid
};

FrontendErrorMessage alignment_error_record(const AlignmentResultError& error,
                                            ErrorContext context);

}  // namespace corvane::common
