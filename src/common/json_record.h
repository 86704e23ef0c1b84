// The operations every record and enum of the chunk record tree offers.
//
// A record R derives from JsonRecord<R> and has a field table,
// RecordFields<R> (see json_fields.h), written beside its definitions. The
// table fixes the declaration order of the fields: the order of the array
// form, of the written keys and of the missing-field check.
//
// Reading (from_json_value) takes a parsed value: an object is read in the
// map form, an array in the array form, anything else fails with
// "invalid type: <found>, expected struct <R>".
//  - Map form: entries are visited in byte order of their keys; a key that
//    names no field is skipped whatever its value; the first value that
//    fails ends the read. Then the fields without a value are completed in
//    declaration order: an optional field becomes none, a defaulted field
//    takes its default, and the first other one fails with
//    "missing field `<key>`".
//  - Array form: element i is field i. When the array ends before a field
//    without a default, the read fails with "invalid length <i>, expected
//    struct <R> with <N> elements"; elements beyond the last field fail with
//    "invalid length <m>, expected fewer elements in array". An optional
//    field needs its position like any other (it may hold null).
//  - A record defaulted as a whole takes every missing field from R{}.
// Writing gives an object with every key: to_json as compact text and
// to_pretty_json as indented text (json_text.h), both in declaration order,
// to_json_value as a value tree whose keys are in byte order. A non-finite
// number is written as null; the only failure is a path that is not valid
// Unicode ("path contains invalid UTF-8 characters").
//
// An enum E of plain variants has EnumNames<E>::kNames, its variant names in
// declaration order (the ordinal is the position); it is read as a string
// naming a variant or an object whose only key names one and whose value is
// null, and written as its name.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/common/json_read.h"

namespace corvane::common {

class JsonPrinter;  // json_text.h

// Success, or the failure text of a write.
using WriteResult = std::expected<void, std::string>;

// The field table of record R; specialised beside R's operations.
template <typename R>
struct RecordFields;

template <typename R>
struct JsonRecord {
  static JsonResult<R> from_json_value(const nlohmann::json& value);
  // Parses `text` (one JSON value, nothing but blanks around it) and reads
  // it; a text that does not parse fails with the parser's message.
  static JsonResult<R> from_json_text(std::string_view text);
  // The compact JSON text of the map form, keys in declaration order.
  JsonResult<std::string> to_json() const;
  // The same, one member or element per line, indented by two blanks.
  JsonResult<std::string> to_pretty_json() const;
  // The map form as a value tree (keys in byte order).
  JsonResult<nlohmann::json> to_json_value() const;

  // The position of the field named exactly `key`, or the number of fields
  // ("ignore") for any other text.
  static std::size_t field_from_key(std::string_view key);

  // Writes the map form into `out` (used for records nested in others).
  WriteResult write_json(nlohmann::ordered_json& out) const;
  WriteResult write_json(nlohmann::json& out) const;
  // Prints the map form straight to text, as write_json then printing the
  // tree would.
  WriteResult print_json(JsonPrinter& out) const;

  bool operator==(const JsonRecord&) const = default;
};

// The variant names of enum E in declaration order; specialised per enum.
template <typename E>
struct EnumNames;

template <typename E>
std::string_view enum_name(E value) {
  return EnumNames<E>::kNames[static_cast<std::size_t>(value)];
}

template <typename E>
JsonResult<E> enum_from_json_value(const nlohmann::json& value) {
  const auto index = ReadEnumIndex(value, EnumNames<E>::kNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// Reads E from a variant name met as an object key and the value that
// belongs to it (null pointer: the key has none, "value is missing").
template <typename E>
JsonResult<E> enum_from_variant(std::string_view name, const nlohmann::json* attached) {
  const auto index = ReadEnumVariant(name, attached, EnumNames<E>::kNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// Reads E from its exact variant name (no other case, no white space).
template <typename E>
JsonResult<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::unexpected(UnknownVariant(name, names));
}

template <typename E>
nlohmann::json enum_to_json_value(E value) {
  return std::string(enum_name(value));
}

}  // namespace corvane::common
