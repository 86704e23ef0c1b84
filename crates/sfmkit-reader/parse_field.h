// Field parsing of the engine's text model files (cameras, images,
// points3D) for the trainer's sparse-model reader.
//
// ParseField<T>(field) reads one field, cut out at white space by the
// caller and passed unchanged, as a value of T (double, float, uint8_t,
// int32_t, int64_t, uint64_t), or fails with an invalid-data error "could
// not parse {field}: {reason}", the field quoted by QuoteField. Reals: an optional sign, then digits and/or
// a point with at least one digit and an optional exponent, or inf,
// infinity, nan in any case; beyond the type's range they read as infinity.
// Integers: an optional sign ("+" only for unsigned types) and digits within
// the type's range.
//
// FormatErrorValue wraps a failure met while reading one model file into
// the loader's format error "can't parse {path}: {cause}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "crates/marrel-error/io_error.h"

namespace marrel::sfmkit_reader {

// The field in double quotes, with quotes, backslashes and control
// characters escaped by a backslash.
std::string QuoteField(std::string_view field);

template <typename T>
IoResult<T> ParseField(std::string_view field);

template <>
IoResult<double> ParseField<double>(std::string_view field);
template <>
IoResult<float> ParseField<float>(std::string_view field);
template <>
IoResult<uint8_t> ParseField<uint8_t>(std::string_view field);
template <>
IoResult<int32_t> ParseField<int32_t>(std::string_view field);
template <>
IoResult<int64_t> ParseField<int64_t>(std::string_view field);
template <>
IoResult<uint64_t> ParseField<uint64_t>(std::string_view field);

// The dataset loader's format error: a file that does not hold what its
// format requires.
struct FormatError {
  enum class Kind { kInvalidFormat };
  Kind kind = Kind::kInvalidFormat;
  std::string message;
};

// "can't parse {dir/file}: {cause}", a separator inserted unless `dir`
// already ends with one.
FormatError FormatErrorValue(const std::filesystem::path& dir, std::string_view file,
                             const IoError& cause);

}  // namespace marrel::sfmkit_reader
