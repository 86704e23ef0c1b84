// The reading rules of the chunk record tree's JSON values: what each kind
// of value accepts and the exact text of every failure.
//
// Readers take a value already parsed by nlohmann-json (objects are maps in
// byte order of their keys; a key repeated in the text keeps its last
// value; integers stay apart from numbers written with a fraction or an
// exponent) and return the value or one failure text. The texts reach the
// front end unchanged.
//
// A failure names what was found (DescribeJson): null, boolean `true`,
// integer `3`, floating point `1.0` (the number as the printer writes it),
// string "text" (quoted, with backslash escapes), sequence, map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/common/date_time.h"
#include "src/common/uuid.h"

namespace corvane::common {

// A value read from JSON, or the failure text.
template <typename T>
using JsonResult = std::expected<T, std::string>;

// Failure texts.
std::string DescribeJson(const nlohmann::json& found);
std::string InvalidType(const nlohmann::json& found, std::string_view expected);
std::string InvalidValue(std::string_view found, std::string_view expected);
std::string InvalidLength(std::size_t length, std::string_view expected);
std::string MissingField(std::string_view key);
std::string DuplicateField(std::string_view key);
// "unknown variant `<s>`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`".
std::string UnknownVariant(std::string_view variant, std::span<const std::string_view> names);
// The failure of writing a path that is not valid Unicode text.
inline constexpr std::string_view kPathNotUnicode = "path contains invalid UTF-8 characters";
// The failure of an enum read as the value of an object key that has none.
inline constexpr std::string_view kValueMissing = "value is missing";

// Primitive readers; `expected` texts in brackets.
JsonResult<bool> ReadBool(const nlohmann::json& value);           // "a boolean"
JsonResult<std::string> ReadText(const nlohmann::json& value);    // "a string"
JsonResult<std::string> ReadPath(const nlohmann::json& value);    // "path string"
JsonResult<std::uint8_t> ReadU8(const nlohmann::json& value);     // "u8"
JsonResult<std::uint32_t> ReadU32(const nlohmann::json& value);   // "u32"
JsonResult<std::uint64_t> ReadU64(const nlohmann::json& value);   // "u64"
JsonResult<std::int64_t> ReadI64(const nlohmann::json& value);    // "i64"
JsonResult<double> ReadF64(const nlohmann::json& value);          // "f64"
JsonResult<Uuid> ReadUuid(const nlohmann::json& value);           // "a UUID string"
JsonResult<DateTime> ReadDateTime(const nlohmann::json& value);   // "an RFC 3339 ..."

// An enum of plain variants given as a string naming a variant or as an
// object whose only key names a variant and whose value is null; the result
// is the variant's position in `names`.
JsonResult<std::size_t> ReadEnumIndex(const nlohmann::json& value,
                                      std::span<const std::string_view> names);
// The same for a variant name met as an object key, with the value that
// belongs to it (null pointer: the key has no value).
JsonResult<std::size_t> ReadEnumVariant(std::string_view name, const nlohmann::json* attached,
                                        std::span<const std::string_view> names);

}  // namespace corvane::common
