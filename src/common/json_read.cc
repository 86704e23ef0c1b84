/*
 * Converts parsed JSON values to C++ scalars, or to a message saying what was found and what was
 * expected. The readers check the JSON type first and the range or format after it, and they build
 * most failures from the shared message functions, with DescribeJson wording the found value.
 * Enums end as an index into the caller's list of names, so the order of that list matters.
 */
#include "src/common/json_read.h"

#include <limits>

#include "src/common/json_text.h"

namespace corvane::common {
namespace {

// The string as the description of a found value shows it: quoted, with
// backslash escapes for quotes, backslashes and control characters.
std::string QuoteForDescription(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would compare below 0x20 and be
    // escaped. As an unsigned value it passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

// Reads a non-negative integer of at most `max`.
JsonResult<std::uint64_t> ReadUnsigned(const nlohmann::json& value, std::uint64_t max,
                                       std::string_view expected) {
  // is_number_integer is also true for unsigned values, so this test has to come first. Otherwise
  // 18446744073709551615 would be fetched as a signed number and turn negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) {
      return std::unexpected(InvalidValue(DescribeJson(value), expected));
    }
    return number;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to 64 unsigned bits is the largest value
    // and would pass when max is that same value.
    if (number < 0 || static_cast<std::uint64_t>(number) > max) {
      return std::unexpected(InvalidValue(DescribeJson(value), expected));
    }
    return static_cast<std::uint64_t>(number);
  }
  // Floating point numbers end here even when they are whole, so 3.0 is an invalid type and not
  // the integer 3.
  return std::unexpected(InvalidType(value, expected));
}

}  // namespace

// Scalars are shown with their value, while arrays and objects give only their kind, which keeps
// messages short for large input.
std::string DescribeJson(const nlohmann::json& found) {
  switch (found.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + FormatNumber(found.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + QuoteForDescription(found.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
  }
  return "null";
}

std::string InvalidType(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + DescribeJson(found) + ", expected " + std::string(expected);
}

// Takes the found part as ready text, so a caller can pass DescribeJson output or a fixed word
// such as "map".
std::string InvalidValue(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string InvalidLength(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string MissingField(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string DuplicateField(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// The wording follows the number of names: one gives "expected `a`", two give "expected `a` or
// `b`", three give "expected one of `a`, `b`, `c`".
std::string UnknownVariant(std::string_view variant, std::span<const std::string_view> names) {
  std::string text = "unknown variant `" + std::string(variant) + "`, ";
  if (names.empty()) return text + "there are no variants";
  text += "expected ";
  if (names.size() == 2) {
    return text + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  if (names.size() > 2) text += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return text;
}

JsonResult<bool> ReadBool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(InvalidType(value, "a boolean"));
  return value.get<bool>();
}

JsonResult<std::string> ReadText(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(InvalidType(value, "a string"));
  return value.get<std::string>();
}

// Differs from ReadText only in the wording of the failure; the text itself is not checked or
// normalized as a path.
JsonResult<std::string> ReadPath(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(InvalidType(value, "path string"));
  return value.get<std::string>();
}

JsonResult<std::uint8_t> ReadU8(const nlohmann::json& value) {
  const auto number = ReadUnsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!number) return std::unexpected(number.error());
  // The cast loses nothing, since ReadUnsigned has already refused anything above 255; 256 fails
  // with "invalid value: integer `256`, expected u8".
  return static_cast<std::uint8_t>(*number);
}

JsonResult<std::uint32_t> ReadU32(const nlohmann::json& value) {
  const auto number = ReadUnsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!number) return std::unexpected(number.error());
  return static_cast<std::uint32_t>(*number);
}

JsonResult<std::uint64_t> ReadU64(const nlohmann::json& value) {
  return ReadUnsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::int64_t> ReadI64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is refused here instead of wrapping to a negative
    // number.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(InvalidValue(DescribeJson(value), "i64"));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(InvalidType(value, "i64"));
}

JsonResult<double> ReadF64(const nlohmann::json& value) {
  if (value.is_number_float()) return value.get<double>();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return std::unexpected(InvalidType(value, "f64"));
}

JsonResult<Uuid> ReadUuid(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(InvalidType(value, "a UUID string"));
  auto uuid = Uuid::Parse(value.get_ref<const std::string&>());
  if (!uuid) return std::unexpected("UUID parsing failed: " + uuid.error());
  return *uuid;
}

JsonResult<DateTime> ReadDateTime(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(InvalidType(value, "an RFC 3339 formatted date and time string"));
  }
  return DateTime::ParseRfc3339(value.get_ref<const std::string&>());
}

// The name is looked up before the attached value is examined, so an unknown name is reported
// whatever comes with it. A null pointer means that no value was given, which is an error, while a
// pointer to a JSON null is the one accepted form.
JsonResult<std::size_t> ReadEnumVariant(std::string_view name, const nlohmann::json* attached,
                                        std::span<const std::string_view> names) {
  std::size_t index = 0;
  while (index < names.size() && names[index] != name) ++index;
  if (index == names.size()) return std::unexpected(UnknownVariant(name, names));
  if (attached == nullptr) return std::unexpected(std::string(kValueMissing));
  if (!attached->is_null()) return std::unexpected(InvalidType(*attached, "unit"));
  return index;
}

JsonResult<std::size_t> ReadEnumIndex(const nlohmann::json& value,
                                      std::span<const std::string_view> names) {
  if (value.is_string()) {
    // A bare string is treated as if null were attached, so "fusion" and {"fusion": null} give the
    // same index. Passing a null pointer instead would fail with kValueMissing.
    static const nlohmann::json kNull;
    return ReadEnumVariant(value.get_ref<const std::string&>(), &kNull, names);
  }
  if (value.is_object()) {
    // This check must precede the use of begin(), which an empty object could not satisfy.
    if (value.size() != 1) {
      return std::unexpected(InvalidValue("map", "map with a single key"));
    }
    return ReadEnumVariant(value.begin().key(), &value.begin().value(), names);
  }
  return std::unexpected(InvalidType(value, "string or map"));
}

}  // namespace corvane::common
