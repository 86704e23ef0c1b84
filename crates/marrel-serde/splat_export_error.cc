/*
 * Holds each export failure as a kind plus a detail string and builds the readable text on demand.
 * Only the serialization kind puts its detail into the message; the other two have fixed sentences
 * and leave it empty.
 */
#include "crates/marrel-serde/splat_export_error.h"

namespace marrel::serde {

SplatExportError SplatExportError::Fetch() { return SplatExportError(Kind::kFetch, ""); }

SplatExportError SplatExportError::Conversion() {
  return SplatExportError(Kind::kConversion, "");
}

SplatExportError SplatExportError::Serialization(std::string writer_error) {
  return SplatExportError(Kind::kSerialization, std::move(writer_error));
}

std::string SplatExportError::Message() const {
  switch (kind_) {
    case Kind::kFetch:
      return "Failed to fetch splat data from GPU";
    case Kind::kConversion:
      return "Failed to convert tensor data to f32 - data may be corrupted";
    case Kind::kSerialization:
      return "PLY serialization failed: " + detail_;
  }
  // Reached only when kind_ holds none of the enumerators, since each case above returns.
  return {};
}

}  // namespace marrel::serde
